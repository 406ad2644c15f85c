'use strict';
// Promise tasks end to end: the event loop stays alive exactly while tasks are pending,
// completions are delivered in batches, and environments (Workers) tear down cleanly. Every
// case runs in a fresh process so that nothing else shares its pool, its threads or the
// add-on's shared object.
const test = require('node:test');
const assert = require('node:assert');
const { execFile, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { windowsLacks } = require('./helpers/platform.js');

const NATIVE = path.join(__dirname, '..', 'lib', 'native.js');
const ADDON_FILE = process.env.TARVIK_ADDON
  ? path.resolve(process.env.TARVIK_ADDON)
  : path.join(__dirname, '..', 'build', 'tarvik.node');

const PRELUDE = `
const fs = require('fs');
const threads = () => fs.readdirSync('/proc/self/task').length;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const NATIVE = ${JSON.stringify(NATIVE)};
`;

// Runs `script` in a new Node process; resolves with its exit status and output.
function run(script, env = {}, timeout = 120000) {
  return new Promise((resolve) => {
    execFile(process.execPath, ['-e', `${PRELUDE}\n${script}`],
      { env: { ...process.env, ...env }, timeout, maxBuffer: 1 << 20 },
      (error, stdout, stderr) => resolve({
        code: error ? error.code : 0, signal: error ? error.signal : null, stdout, stderr,
      }));
  });
}

function reported(r) {
  assert.strictEqual(r.signal, null, `child killed by ${r.signal}\n${r.stderr}`);
  assert.strictEqual(r.code, 0, `child exited with ${r.code}\n${r.stderr}`);
  return JSON.parse(r.stdout);
}

test('pending tasks keep the process alive until they settle, then let it exit', async () => {
  // Nothing but the tasks holds the event loop: if the async handle were not referenced the
  // process would exit first; if it stayed referenced the process would never exit.
  const cases = [
    ['one large task', `
      const input = Buffer.alloc(32 << 20, 9);
      addon.lz4CompressBlockAsync(input).then((block) =>
        done(addon.lz4DecompressBlock(block, input.length).equals(input)));`],
    ['a thousand small tasks', `
      const all = [];
      for (let i = 0; i < 1000; i++) all.push(addon.lz4CompressBlockAsync(Buffer.alloc(i, i)));
      Promise.all(all).then((blocks) => done(blocks.length === 1000));`],
    ['a rejected task', `
      addon.lz4DecompressBlockAsync(Buffer.from([0xff, 0xff, 0xff]), 1000).catch((e) =>
        done(e.message === 'lz4DecompressBlockAsync: decompression failed'));`],
    ['a task settled, then another queued from its handler', `
      addon.lz4CompressBlockAsync(Buffer.alloc(10)).then(() =>
        addon.lz4CompressBlockAsync(Buffer.alloc(20)).then((b) => done(b.length > 0)));`],
  ];
  const results = await Promise.all(cases.map(([, body]) => run(`
    const addon = require(NATIVE);
    const done = (ok) => process.stdout.write(JSON.stringify({ ok }));
    ${body}
  `, {}, 30000)));
  cases.forEach(([name], i) => assert.deepStrictEqual(reported(results[i]), { ok: true }, name));
});

test('completions before the loop turns settle in one callback, in the order they finished, reactions after all', async () => {
  const r = reported(await run(`
    const asyncHooks = require('async_hooks');
    const util = require('util');
    let resourceId = -1;
    let callbacks = 0;
    asyncHooks.createHook({
      init(id, type) { if (type === 'tarvik') resourceId = id; },
      before(id) { if (id === resourceId) callbacks++; },
    }).enable();
    const addon = require(NATIVE);

    // Each is queued once the one before has had time to finish, with the JavaScript thread
    // blocked throughout, so they complete as a, b, c whichever threads run them.
    const pause = () => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 150);
    const promises = {};
    promises.a = addon.lz4CompressBlockAsync(Buffer.alloc(1 << 20, 1));
    pause();
    promises.b = addon.lz4CompressBlockAsync(Buffer.alloc(1000, 2));
    pause();
    promises.c = addon.lz4CompressBlockAsync(Buffer.alloc(10, 3));
    const order = [];
    const pendingSeen = [];
    for (const [name, p] of Object.entries(promises)) {
      p.then(() => {
        order.push(name);
        for (const [other, q] of Object.entries(promises)) {
          if (util.inspect(q).includes('<pending>')) pendingSeen.push(name + ' saw ' + other + ' pending');
        }
      });
    }
    // Block the JavaScript thread while the last one finishes on the pool.
    pause();
    Promise.all(Object.values(promises)).then(() => setImmediate(() =>
      process.stdout.write(JSON.stringify({ order, pendingSeen, callbacks, resourceFound: resourceId > 0 }))));
  `));
  assert.deepStrictEqual(r, { order: ['a', 'b', 'c'], pendingSeen: [], callbacks: 1, resourceFound: true });
});

// A Worker that loads the add-on, runs `warm` tasks so its pool has a thread, then waits for
// orders from the main thread.
const WORKER = `
const { parentPort } = require('worker_threads');
const addon = require(NATIVE);
parentPort.on('message', async (order) => {
  if (order === 'warm') {
    await addon.lz4CompressBlockAsync(Buffer.alloc(1000, 1));
    parentPort.postMessage('warm');
  } else if (order === 'flood') {
    // Work for the pool, then a JavaScript thread that never turns its loop again: nothing
    // can settle before the termination, and teardown must not settle anything either.
    const input = Buffer.alloc(4 << 20);
    for (let i = 0; i < input.length; i += 64) input[i] = i & 0xff;
    for (let i = 0; i < 16; i++) {
      addon.lz4CompressBlockAsync(input).then(() => parentPort.postMessage('settled'));
    }
    parentPort.postMessage('flooded');
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0);
  } else if (order === 'check') {
    const input = Buffer.alloc(1 << 20, 7);
    const block = await addon.lz4CompressBlockAsync(input);
    const back = await addon.lz4DecompressBlockAsync(block, input.length);
    parentPort.postMessage(back.equals(input) ? 'healthy' : 'corrupt');
  }
});
`;

test('terminating a Worker joins its pool and never settles its promises; another Worker is untouched', { skip: windowsLacks('threadCount') }, async () => {
  const r = reported(await run(`
    const { Worker } = require('worker_threads');
    const messages = [];
    function start() {
      const w = new Worker(${JSON.stringify(`const NATIVE = ${JSON.stringify(NATIVE)};\n${WORKER}`)}, { eval: true });
      w.on('message', (m) => messages.push(m));
      return w;
    }
    const ask = (w, order, answer) => new Promise((resolve) => {
      const onMessage = (m) => { if (m === answer) { w.off('message', onMessage); resolve(); } };
      w.on('message', onMessage);
      w.postMessage(order);
    });
    (async () => {
      const base = threads();
      const keeper = start();
      await ask(keeper, 'warm', 'warm');
      const withKeeper = threads();

      const victim = start();
      await ask(victim, 'warm', 'warm');
      const withVictim = threads();
      await ask(victim, 'flood', 'flooded');
      const exited = new Promise((resolve) => victim.once('exit', resolve));
      await victim.terminate();
      await exited;
      const afterVictim = threads();

      await ask(keeper, 'check', 'healthy');
      const keeperAfterCheck = threads();
      await keeper.terminate();
      await sleep(100);  // let the last messages of the victim arrive, if it sent any
      process.stdout.write(JSON.stringify({
        keeperThreads: withKeeper - base,
        victimThreads: withVictim - withKeeper,
        afterVictim: afterVictim - withKeeper,
        keeperAfterCheck: keeperAfterCheck - withKeeper,
        settled: messages.filter((m) => m === 'settled').length,
      }));
    })();
  `));
  // A Worker is its own thread plus one pool thread after one task.
  assert.strictEqual(r.keeperThreads, 2);
  assert.strictEqual(r.victimThreads, 2);
  assert.strictEqual(r.afterVictim, 0, "the victim's pool thread was joined before its exit");
  assert.strictEqual(r.keeperAfterCheck, 0, "the keeper's pool thread was never touched");
  assert.strictEqual(r.settled, 0, 'no promise of the terminated Worker settled');
});

test('a Worker terminated in the middle of export calls does not take the process down', async () => {
  // Termination makes the environment refuse throws and promises mid-call; neither refusal may
  // become a fatal error or an invalid return value.
  const loops = [
    ['a throwing export', 'try { addon.lz4CompressBlock(input, 20); } catch {}'],
    ['a promise-returning export', 'addon.lz4CompressBlockAsync(input);'],
  ];
  const results = await Promise.all(loops.map(([, call]) => {
    const source = `
      const { parentPort } = require('worker_threads');
      const addon = require(${JSON.stringify(NATIVE)});
      const input = Buffer.alloc(10);
      parentPort.postMessage('running');
      for (;;) { ${call} }
    `;
    return run(`
      const { Worker } = require('worker_threads');
      (async () => {
        let rounds = 0;
        for (; rounds < 20; rounds++) {
          const w = new Worker(${JSON.stringify(source)}, { eval: true });
          await new Promise((resolve) => w.once('message', resolve));
          await sleep(rounds % 3);
          await w.terminate();
        }
        process.stdout.write(JSON.stringify({ rounds }));
      })();
    `);
  }));
  loops.forEach(([name], i) => assert.deepStrictEqual(reported(results[i]), { rounds: 20 }, name));
});

test('a Worker that ends while a task reads a Buffer the add-on made does not free it under the task', async () => {
  // A Worker's end frees its external Buffers before the add-on's teardown has joined the pool:
  // the block that lz4ReadAndCompress handed over is still being decompressed and written.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-ext-'));
  try {
    fs.writeFileSync(path.join(dir, 'in'), crypto.randomBytes(32 << 20));
    const source = `
      const { parentPort } = require('worker_threads');
      const addon = require(${JSON.stringify(NATIVE)});
      addon.lz4ReadAndCompress(${JSON.stringify(path.join(dir, 'in'))}).then(({ data, uncompressedSize }) => {
        for (let i = 0; i < 4; i++) addon.lz4DecompressAndWrite(data, uncompressedSize, ${JSON.stringify(dir)} + '/out' + i);
        parentPort.postMessage('writing');
      });`;
    const r = await run(`
      const { Worker } = require('worker_threads');
      (async () => {
        let rounds = 0;
        for (; rounds < 6; rounds++) {
          const w = new Worker(${JSON.stringify(source)}, { eval: true });
          await new Promise((resolve) => w.once('message', resolve));
          await w.terminate();
        }
        process.stdout.write(JSON.stringify({ rounds }));
      })();
    `);
    assert.deepStrictEqual(reported(r), { rounds: 6 });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a second load of the add-on in a Worker: both work, and its end frees no Buffer one load made under the other', async () => {
  // A module registry reset (Jest's resetModules) loads the shared object again in the same
  // environment: the Buffer that one load handed over is still being written by the other's
  // pool when the Worker ends.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-reload-'));
  try {
    fs.writeFileSync(path.join(dir, 'in'), crypto.randomBytes(32 << 20));
    const source = `
      const { parentPort } = require('worker_threads');
      const first = require(${JSON.stringify(NATIVE)});
      const again = { exports: {} };
      process.dlopen(again, ${JSON.stringify(ADDON_FILE)});
      const second = again.exports;
      (async () => {
        const small = Buffer.alloc(1000, 5);
        const a = await first.lz4CompressBlockAsync(small);
        const b = await second.lz4CompressBlockAsync(small);
        const same = first.lz4DecompressBlock(b, 1000).equals(second.lz4DecompressBlock(a, 1000));
        const { data, uncompressedSize } = await first.lz4ReadAndCompress(${JSON.stringify(path.join(dir, 'in'))});
        for (let i = 0; i < 4; i++) second.lz4DecompressAndWrite(data, uncompressedSize, ${JSON.stringify(dir)} + '/out' + i);
        parentPort.postMessage(same ? 'writing' : 'loads disagree');
      })();`;
    const r = await run(`
      const { Worker } = require('worker_threads');
      (async () => {
        const said = [];
        for (let round = 0; round < 6; round++) {
          const w = new Worker(${JSON.stringify(source)}, { eval: true });
          said.push(await new Promise((resolve) => w.once('message', resolve)));
          await w.terminate();
        }
        process.stdout.write(JSON.stringify({ said: [...new Set(said)] }));
      })();
    `);
    assert.deepStrictEqual(reported(r), { said: ['writing'] });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('dropped results are freed while an unrelated task waits', async () => {
  // One waitUnlocked on a lock that stays held is a task pending all along; the Buffers that
  // lz4DecompressBlockAsync hands over are collected meanwhile and must give their memory back.
  // Large allocations are mapped on their own, so a free shows in the resident size.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-pins-'));
  try {
    const cachePath = path.join(dir, 'held.cache');
    const r = reported(await run(`
      const addon = require(NATIVE);
      const { FileHashCache } = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'index.js'))});
      const cachePath = ${JSON.stringify(cachePath)};
      const settle = async () => { for (let i = 0; i < 3; i++) { global.gc(); await sleep(10); } };
      (async () => {
        const p = Buffer.from(cachePath);
        const state = Buffer.alloc(97 + p.length); p.copy(state, 96); state.writeInt32LE(-1, 20);
        await addon.cacheOpenLockOnly(state);
        if (state.readInt32LE(28) < 0) throw new Error('lock not taken');
        let released = false;
        const waiting = FileHashCache.waitUnlocked(cachePath).then((free) => { released = free; });
        const input = Buffer.alloc(4 << 20);
        for (let i = 0; i < input.length; i += 512) input.writeUInt32LE((i * 2654435761) >>> 0, i);
        const block = addon.lz4CompressBlock(input);
        await settle();
        const before = process.memoryUsage().rss;
        for (let i = 0; i < 200; i++) {
          const out = await addon.lz4DecompressBlockAsync(block, input.length);
          if (out.length !== input.length) throw new Error('short output');
          if (i % 10 === 9) await settle();
        }
        await settle();
        const grownMiB = (process.memoryUsage().rss - before) / 2 ** 20;
        const stillWaiting = !released;
        addon.cacheClose(state);
        await waiting;
        process.stdout.write(JSON.stringify({ stillWaiting, released, grownMiB }));
      })();
    `, {
      MALLOC_MMAP_THRESHOLD_: '65536',
      NODE_OPTIONS: '--expose-gc',
      // The address sanitizer's allocator keeps freed memory in quarantine unless told not to.
      ...(process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: `${process.env.ASAN_OPTIONS} quarantine_size_mb=0` } : {}),
    }));
    assert.strictEqual(r.stillWaiting, true, 'the wait was pending throughout');
    assert.strictEqual(r.released, true);
    // 200 results of 4 MiB held until the wait ends would be 800 MiB.
    assert.ok(r.grownMiB < 160, `resident size grew by ${r.grownMiB} MiB`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the shared object cannot be unloaded under a retiring pool thread', async () => {
  // Node.js closes an add-on when the last Worker that loaded it ends; a pool thread that has
  // just retired may still be returning through the add-on's code then. The add-on is linked
  // to stay mapped: 200 Workers in a row, each the only user, terminated mid-work while its
  // workers retire every millisecond.
  if (!windowsLacks('elf')) {
    const dynamic = execFileSync('readelf', ['-d', ADDON_FILE], { encoding: 'utf8' });
    assert.match(dynamic, /FLAGS_1\)\s+Flags:.*\bNODELETE\b/);
  }

  const r = reported(await run(`
    const { Worker } = require('worker_threads');
    const source = ${JSON.stringify(`
      const { parentPort } = require('worker_threads');
      const addon = require(${JSON.stringify(NATIVE)});
      (async () => {
        for (let k = 0; ; k++) {
          const tasks = [];
          for (let i = 0; i < 4; i++) tasks.push(addon.lz4CompressBlockAsync(Buffer.alloc(1 << 14, k + i)));
          await Promise.all(tasks);
          if (k === 0) parentPort.postMessage('running');
          await new Promise((resolve) => setTimeout(resolve, k % 3));
        }
      })();
    `)};
    // The process report lists the loaded shared objects on every system (Linux: /proc/self/maps).
    const mapped = () => process.report.getReport().sharedObjects.some((p) => p.endsWith(${JSON.stringify(path.basename(ADDON_FILE))}));
    (async () => {
      let rounds = 0;
      for (; rounds < 200; rounds++) {
        const w = new Worker(source, { eval: true });
        await new Promise((resolve) => w.once('message', resolve));
        await sleep(rounds % 4);
        await w.terminate();
      }
      const stillMapped = mapped();
      // The main thread, healthy: it loads the add-on itself and round-trips a buffer.
      const addon = require(NATIVE);
      const input = Buffer.alloc(1 << 16, 42);
      const block = await addon.lz4CompressBlockAsync(input);
      const healthy = addon.lz4DecompressBlock(block, input.length).equals(input);
      process.stdout.write(JSON.stringify({ rounds, stillMapped, healthy }));
    })();
  `, { TARVIK_POOL_IDLE_TIMEOUT_MS: '1' }, 300000));
  assert.deepStrictEqual(r, { rounds: 200, stillMapped: true, healthy: true });
});

// A view of a resizable ArrayBuffer or a growable SharedArrayBuffer is copied when its promise
// function is called: shrinking the buffer releases its pages, which a pool thread reading in
// place would fault on, and bytes written into it afterwards must not reach the result.
test('promise functions take the bytes of resizable and growable buffers at the call', async () => {
  const r = await run(`
    const os = require('os');
    const path = require('path');
    const t = require(NATIVE);
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-resizable-'));
    const data = Buffer.alloc(48 << 20);
    for (let i = 0; i < data.length; i += 4096) data.writeUInt32LE((i * 2654435761) >>> 0, i);
    const block = t.lz4CompressBlock(data);
    const files = ['a', 'b', 'c'].map((n, i) => { const p = path.join(dir, n); fs.writeFileSync(p, data.subarray(i << 20, (i + 1) << 20)); return p; });
    const list = Buffer.concat(files.map((p) => Buffer.from(p + '\\0')));
    const streamDigest = (add) => async (view) => {
      const s = t.streamAllocState(0, 0);
      await add(s, view);
      return t.streamDigestTo(s, Buffer.alloc(16), 0);
    };
    (async () => {
      const parallel = await t.encodedPathsDigestFilesParallelTo(list, 0, Buffer.alloc(16), 0, true);
      const sequential = await t.encodedPathsDigestFilesSequentialTo(list, Buffer.alloc(16), 0, true);
      // Each case: [name, input bytes, call(view) -> promise of the bytes made, expected bytes].
      const cases = [
        ['lz4CompressBlockAsync', data, (v) => t.lz4CompressBlockAsync(v), block],
        ['lz4CompressBlockAsync range', data, (v) => t.lz4CompressBlockAsync(v, 4096, 1 << 20),
          t.lz4CompressBlock(data, 4096, 1 << 20)],
        ['lz4DecompressBlockAsync', block, (v) => t.lz4DecompressBlockAsync(v, data.length), data],
        ['lz4DecompressAndWrite', block, async (v) => {
          await t.lz4DecompressAndWrite(v, data.length, path.join(dir, 'out'));
          return fs.readFileSync(path.join(dir, 'out'));
        }, data],
        ['encodedPathsDigestFilesParallelTo', list,
          (v) => t.encodedPathsDigestFilesParallelTo(v, 0, Buffer.alloc(16), 0, true), parallel],
        ['encodedPathsDigestFilesSequentialTo', list,
          (v) => t.encodedPathsDigestFilesSequentialTo(v, Buffer.alloc(16), 0, true), sequential],
        ['streamAddFilesSequential', list,
          streamDigest((s, v) => t.streamAddFilesSequential(s, v, true)), sequential],
        ['streamAddFilesParallel', list,
          streamDigest((s, v) => t.streamAddFilesParallel(s, v, 0, true)), parallel],
      ];
      const report = [];
      for (const [name, bytes, call, expected] of cases) {
        for (const kind of ['resizable', 'growable']) {
          const buffer = kind === 'resizable'
            ? new ArrayBuffer(bytes.length, { maxByteLength: bytes.length })
            : new SharedArrayBuffer(bytes.length, { maxByteLength: bytes.length + 4096 });
          const view = new Uint8Array(buffer);
          view.set(bytes);
          const promise = call(view);
          // Taken away (or overwritten) while the task may be reading it.
          if (kind === 'resizable') buffer.resize(0); else view.fill(0x5a);
          report.push([name, kind, Buffer.from(await promise).equals(expected)]);
        }
      }
      fs.rmSync(dir, { recursive: true, force: true });
      console.log(JSON.stringify(report));
    })();
  `);
  for (const [name, kind, same] of reported(r)) assert.ok(same, `${name} over a ${kind} buffer`);
});

test('a result that cannot be built rejects its promise with the error, never an uncaught one', async () => {
  // An inherited setter that throws makes setting a property of the result fail, as running
  // out of memory or a terminating environment would.
  const r = reported(await run(`
    const tarvik = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'index.js'))});
    const file = ${JSON.stringify(__filename)};
    const uncaught = [];
    process.on('uncaughtException', (e) => uncaught.push(e.message));
    const cases = {
      digestEachFile: ['digests', () => tarvik.digestEachFile([file])],
      'digestEachFile of no files': ['digests', () => tarvik.digestEachFile([])],
      lz4ReadAndCompress: ['data', () => tarvik.lz4ReadAndCompress(file)],
    };
    (async () => {
      const outcome = {};
      for (const [name, [key, call]] of Object.entries(cases)) {
        Object.defineProperty(Object.prototype, key, { set() { throw new Error('no ' + key); }, configurable: true });
        const settled = call().then(() => 'resolved', (e) => 'rejected: ' + e.message);
        const limit = new Promise((resolve) => setTimeout(resolve, 5000, 'never settled'));
        outcome[name] = await Promise.race([settled, limit]);
        delete Object.prototype[key];
      }
      // Nothing broken for the next call.
      outcome.after = (await tarvik.digestEachFile([file])).digests.length;
      process.stdout.write(JSON.stringify({ outcome, uncaught }));
    })();
  `));
  assert.deepStrictEqual(r, {
    outcome: {
      digestEachFile: 'rejected: no digests',
      'digestEachFile of no files': 'rejected: no digests',
      lz4ReadAndCompress: 'rejected: no data',
      after: 16,
    },
    uncaught: [],
  });
});
