'use strict';
// The worker pool seen from JavaScript. Each case runs in a fresh process: the idle timeout is
// read once per process, and pool threads are counted from /proc/self/task against the count
// the process had before its first task.
const test = require('node:test');
const assert = require('node:assert');
const { execFile } = require('node:child_process');
const path = require('node:path');
const { windowsLacks } = require('./helpers/platform.js');

const NATIVE = path.join(__dirname, '..', 'lib', 'native.js');

// The child's toolkit: thread count and states, sleeping without libuv's thread pool, polling.
const PRELUDE = `
const fs = require('fs');
const addon = require(${JSON.stringify(NATIVE)});
const threads = () => fs.readdirSync('/proc/self/task').length;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function until(done, limitMs) {
  const start = Date.now();
  while (!done()) {
    if (Date.now() - start > limitMs) return false;
    await sleep(5);
  }
  return true;
}
function untilSync(done, limitMs) {
  const start = Date.now();
  while (!done()) if (Date.now() - start > limitMs) return false;
  return true;
}
const report = (value) => process.stdout.write(JSON.stringify(value));
// The state of one of this process's threads, from /proc/self/task/<id>/stat: 'R' running or
// runnable, 'S' asleep, null once it has left. A pool worker asleep after its promise settled
// is in its idle wait: nothing else on its way back there sleeps.
function threadState(id) {
  let text;
  try { text = fs.readFileSync('/proc/self/task/' + id + '/stat', 'utf8'); } catch { return null; }
  return text[text.lastIndexOf(')') + 2];
}
const taskIds = () => fs.readdirSync('/proc/self/task');
const named = (id) => {
  try { return fs.readFileSync('/proc/self/task/' + id + '/comm', 'utf8').trim() === 'tarvik-pool'; } catch { return false; }
};
const asleepOrGone = (id) => { const state = threadState(id); return state === null || state === 'S'; };
`;

// Runs `body` (an async function body) in a new Node process and returns what it reported.
// An `env` entry that is undefined removes the variable.
function child(body, env = {}) {
  const script = `${PRELUDE}\n(async () => {\n${body}\n})().catch((e) => { console.error(e); process.exit(1); });`;
  const childEnv = { ...process.env, ...env };
  for (const [key, value] of Object.entries(childEnv)) if (value === undefined) delete childEnv[key];
  return new Promise((resolve, reject) => {
    execFile(process.execPath, ['-e', script], { env: childEnv, timeout: 60000 },
      (error, stdout, stderr) => {
        if (error) reject(new Error(`child failed: ${error.message}\n${stderr}`));
        else resolve(JSON.parse(stdout));
      });
  });
}

test('an idle worker leaves after TARVIK_POOL_IDLE_TIMEOUT_MS, read once per process', { skip: windowsLacks('threadCount') }, async (t) => {
  const r = await child(`
    const base = threads();
    const first = addon.lz4CompressBlockAsync(Buffer.alloc(4096, 1));
    const withTask = threads();  // the worker starts inside the call
    await first;
    const started = Date.now();
    const gone = await until(() => threads() === base, 10000);
    const goneAfterMs = Date.now() - started;
    // Too late to matter: the timeout was fixed when the first worker started.
    process.env.TARVIK_POOL_IDLE_TIMEOUT_MS = '3600000';
    const second = addon.lz4CompressBlockAsync(Buffer.alloc(16));
    const again = threads();
    await second;
    const goneAgain = await until(() => threads() === base, 10000);
    report({ base, withTask, gone, goneAfterMs, again, goneAgain });
  `, { TARVIK_POOL_IDLE_TIMEOUT_MS: '100' });
  t.diagnostic(`worker left about ${r.goneAfterMs} ms after its last task settled`);
  assert.strictEqual(r.withTask, r.base + 1, 'one task, one worker');
  assert.ok(r.gone, 'the idle worker left');
  assert.strictEqual(r.again, r.base + 1);
  assert.ok(r.goneAgain, 'a changed variable has no effect once read');
});

test('TARVIK_POOL_IDLE_TIMEOUT_MS parsing', { skip: windowsLacks('threadCount') }, async () => {
  // Each child keeps one worker idle and watches it for 3 s: a parsed short timeout lets it go,
  // anything out of range or unparsable means the 15 s default, so it stays.
  const cases = [
    ['250ms', true], ['  +150', true], ['200', true],
    ['0', false], ['-5', false], ['abc', false], ['', false], ['3600001', false],
    ['3600000', false], [undefined, false],
  ];
  const results = await Promise.all(cases.map(([value]) => child(`
    const base = threads();
    const task = addon.lz4CompressBlockAsync(Buffer.alloc(64, 2));
    const busy = threads();
    await task;
    const gone = await until(() => threads() === base, 3000);
    report({ busy: busy - base, gone });
  `, { TARVIK_POOL_IDLE_TIMEOUT_MS: value })));
  cases.forEach(([value, leaves], i) => {
    const name = value === undefined ? '(unset)' : JSON.stringify(value);
    assert.strictEqual(results[i].busy, 1, name);
    assert.strictEqual(results[i].gone, leaves, `${name}: the worker ${leaves ? 'should leave' : 'should stay'}`);
  });
});

test('poolTrim retires idle workers and returns undefined for any arguments', { skip: windowsLacks('threadCount') }, async () => {
  const r = await child(`
    const baseIds = taskIds();
    const base = baseIds.length;
    const trimmedEmpty = addon.poolTrim();  // no worker yet: nothing to do
    await addon.lz4CompressBlockAsync(Buffer.alloc(1 << 16, 3));
    const before = threads();
    // A worker idle in its wait: the plain case.
    const [worker] = taskIds().filter((id) => !baseIds.includes(id));
    const waited = await until(() => asleepOrGone(worker), 10000);
    const result = addon.poolTrim(1, 'two', {});
    const gone = await until(() => threads() === base, 10000);
    // The pool grows again on demand, and a trim as soon as the promise settles, before its
    // worker is back waiting, retires that worker too.
    const block = await addon.lz4CompressBlockAsync(Buffer.alloc(100, 4));
    addon.poolTrim();
    const goneAtOnce = await until(() => threads() === base, 10000);
    const roundTrip = addon.lz4DecompressBlock(block, 100).equals(Buffer.alloc(100, 4));
    report({ trimmedEmpty: typeof trimmedEmpty, result: typeof result, before: before - base, waited, gone, goneAtOnce, roundTrip });
  `);
  assert.deepStrictEqual(r, {
    trimmedEmpty: 'undefined', result: 'undefined', before: 1, waited: true, gone: true, goneAtOnce: true, roundTrip: true,
  });
});

test('poolTrim leaves a busy worker alone; a later trim retires it', { skip: windowsLacks('threadCount') }, async (t) => {
  // The trim comes once the new worker carries its name, that is once it has taken the
  // generation the trim moves on, and before it can be done with its task of 50 ms or more
  // unless this thread is descheduled that long. Then the worker is idle by the trim and
  // rightly leaves; JavaScript cannot hold it inside the task, so such an attempt is repeated.
  // A pool that retires busy workers fails every attempt; a sound one keeps the worker in
  // nearly all of them.
  const r = await child(`
    const baseIds = taskIds();
    const base = baseIds.length;
    // Random bytes: 50 ms or more of LZ4 work.
    const input = require('crypto').randomBytes(64 << 20);
    const back = Buffer.alloc(input.length);
    const attempts = [];
    for (let attempt = 1; attempt <= 20; attempt++) {
      const pending = addon.lz4CompressBlockAsync(input);
      const started = taskIds().filter((id) => !baseIds.includes(id));
      // Watched without yielding: every pause here is time the task runs before the trim.
      const ready = untilSync(() => named(started[0]), 10000);
      addon.poolTrim();  // the only worker is busy with the task, unless this thread stalled
      const block = await pending;
      // Into a Buffer of its own: an allocating decompression this large has pool threads fault
      // its output in, which would add workers to the count.
      addon.lz4DecompressBlockTo(block, input.length, back);
      const roundTrip = back.equals(input);
      // Back in its idle wait, where a worker that took the trim for itself would leave.
      const waited = await until(() => asleepOrGone(started[0]), 10000);
      const stayed = threadState(started[0]) === null ? 0 : threads() - base;
      attempts.push({ started: started.length, ready, roundTrip, waited, stayed });
      if (stayed === 0) {
        if (!(await until(() => threads() === base, 10000))) break;
        continue;
      }
      addon.poolTrim();
      const gone = await until(() => threads() === base, 10000);
      return report({ attempts, gone });
    }
    report({ attempts, gone: null });
  `);
  t.diagnostic(`${r.attempts.length} attempt(s), the worker staying in ${r.attempts.filter((a) => a.stayed).length}`);
  const last = r.attempts[r.attempts.length - 1];
  for (const a of r.attempts) {
    assert.deepStrictEqual({ ...a, stayed: 0 }, { started: 1, ready: true, roundTrip: true, waited: true, stayed: 0 });
  }
  assert.strictEqual(last.stayed, 1, `the worker left in all ${r.attempts.length} attempts`);
  assert.strictEqual(r.gone, true, 'a later trim retires the idle worker');
});

test('tasks queued while every worker is busy start more threads, up to the cap', { skip: windowsLacks('threadCount') }, async () => {
  const r = await child(`
    const os = require('os');
    const cap = Math.min(Math.max(os.cpus().length, 2), 32);
    const base = threads();
    const input = Buffer.alloc(8 << 20, 5);
    const first = addon.lz4CompressBlockAsync(input);
    const rest = [];
    for (let i = 0; i < 50; i++) rest.push(addon.lz4CompressBlockAsync(Buffer.alloc(1000 + i, i)));
    const blocks = await Promise.all([first, ...rest]);
    const ok = blocks.slice(1).every((b, i) => addon.lz4DecompressBlock(b, 1000 + i).equals(Buffer.alloc(1000 + i, i)));
    const after = threads() - base;
    report({ grew: after >= 2, withinCap: after <= cap, ok });
  `);
  // The first worker takes the big task with 50 more queued behind it: the queue never waits
  // for it alone, and never grows the pool past one thread per processor.
  assert.deepStrictEqual(r, { grew: true, withinCap: true, ok: true });
});

test('with no pool thread to be had, every task rejects with EAGAIN and the process goes on', async (t) => {
  // The preloaded shim refuses exactly the pool's threads (their stack size), as a pids limit
  // would once Node's own threads are running; a Worker gets the same.
  const addonFile = process.env.TARVIK_ADDON || path.join(__dirname, '..', 'build', 'tarvik.node');
  const shim = path.join(path.dirname(addonFile), 'test', 'native', 'fail_thread.so');
  if (!require('node:fs').existsSync(shim)) {
    t.skip(`${shim} is not built`);
    return;
  }
  const calls = `
    const tarvik = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'index.js'))});
    const file = ${JSON.stringify(__filename)};
    const dir = require('fs').mkdtempSync(require('path').join(require('os').tmpdir(), 'tarvik-nothread-'));
    const outcome = (p) => p.then(() => 'resolved', (e) => [e.code, e.syscall].join(' '));
    const run = async () => ({
      compress: await outcome(addon.lz4CompressBlockAsync(Buffer.alloc(4096, 1))),
      digest: await outcome(tarvik.digestFile(file)),
      open: await outcome(tarvik.FileHashCache.open(dir + '/c.cache', { files: ['x'], root: dir })),
      sync: tarvik.xxh128('abc').length,
    });
  `;
  const r = await child(`
    ${calls}
    const main = await run();
    const { Worker } = require('worker_threads');
    const worker = new Worker(\`const addon = require(\${JSON.stringify(${JSON.stringify(NATIVE)})});
      \${${JSON.stringify(calls)}}
      run().then((r) => require('worker_threads').parentPort.postMessage(r));\`, { eval: true });
    const [inWorker] = await require('events').once(worker, 'message');
    await worker.terminate();
    report({ main, inWorker, threads: threads() });
  `, { LD_PRELOAD: [process.env.LD_PRELOAD, shim].filter(Boolean).join(':'), TARVIK_FAIL_THREAD_STACK: '262144' });
  const refused = 'EAGAIN pthread_create';
  const expected = { compress: refused, digest: refused, open: refused, sync: 16 };
  assert.deepStrictEqual(r.main, expected);
  assert.deepStrictEqual(r.inWorker, expected);
});

test('a small task queued behind many large ones settles before most of them', async (t) => {
  // Large LZ4 blocks and digests of a long file, then one digest of a short file: it must not
  // wait for its turn behind all of them (the order of settling, not a time, is asserted).
  const dir = require('node:fs').mkdtempSync(path.join(require('node:os').tmpdir(), 'tarvik-lanes-'));
  t.after(() => require('node:fs').rmSync(dir, { recursive: true, force: true }));
  const long = path.join(dir, 'long');
  const short = path.join(dir, 'short');
  require('node:fs').writeFileSync(long, Buffer.alloc(16 << 20, 7));
  require('node:fs').writeFileSync(short, 'short');
  const r = await child(`
    const tarvik = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'index.js'))});
    // Shared memory is read in place; any other input would be copied as it is queued, and the
    // pool could finish the large blocks before the small digest is even asked for.
    const block = Buffer.from(new SharedArrayBuffer(4 << 20));
    for (let i = 0; i < block.length; i += 64) block[i] = i & 0xff;
    let settled = 0;
    const large = [];
    for (let i = 0; i < 150; i++) {
      large.push(addon.lz4CompressBlockAsync(block).then(() => { settled++; }));
      large.push(tarvik.digestFile(${JSON.stringify(long)}).then(() => { settled++; }));
    }
    let before = -1;
    const small = tarvik.digestFile(${JSON.stringify(short)}).then((d) => { before = settled; return d; });
    const digest = await small;
    await Promise.all(large);
    report({ before, total: settled, digest: digest.equals(tarvik.xxh128('short')) });
  `);
  t.diagnostic(`the small digest settled after ${r.before} of ${r.total} large tasks`);
  assert.strictEqual(r.digest, true);
  assert.strictEqual(r.total, 300);
  assert.ok(r.before < r.total / 2, `the small digest waited for ${r.before} of ${r.total} large tasks`);
});
