'use strict';
// Cache locks, lock probes, cancellation and stat-hash queries through the exports. Locks held
// "elsewhere" are held by another process (test/helpers/cache-agent.js, or flock(1) for a
// shared lock), as they would be by another build.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
const { Worker } = require('node:worker_threads');
const addon = require('../lib/native.js');
const { Agent, stateFor, status, lockHandle, statWords, setTimeoutMs, STATUS } = require('./helpers/cache-agent.js');
const { windowsLacks, settleMs } = require('./helpers/platform.js');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-cache-lock-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
let counter = 0;
// A cache path in a directory that does not exist yet.
const fresh = () => path.join(tmp, `${counter++}`, 'c.cache');
function existing(content = 'cache bytes') {
  const p = fresh();
  fs.mkdirSync(path.dirname(p));
  fs.writeFileSync(p, content);
  return p;
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const elapsedSince = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const now = () => process.hrtime.bigint();

// Agent call bodies.
const HOLD = 'held.s = cache.stateFor(args.path); await addon.cacheOpenLockOnly(held.s); return cache.status(held.s);';
const RELEASE = 'return addon.cacheClose(held.s);';
const TRY_LOCK = `const s = cache.stateFor(args.path); await addon.cacheOpenLockOnly(s);
  const result = cache.status(s); addon.cacheClose(s); return result;`;

async function holdElsewhere(p) {
  const agent = new Agent();
  assert.strictEqual(await agent.run(HOLD, { path: p }), STATUS.NoCache);
  return agent;
}

async function lockOnly(p, timeoutMs) {
  const s = stateFor(p, { timeoutMs });
  assert.strictEqual(await addon.cacheOpenLockOnly(s), undefined);
  return s;
}

test('cacheOpenLockOnly takes the lock, creating the file and its parents; cacheClose releases it once', async () => {
  const p = fresh();
  const s = stateFor(p);
  const dv = new DataView(s.buffer);
  dv.setUint32(16, 77, true);            // version
  dv.setBigUint64(32, 0x1234n, true);    // stat hash words
  dv.setBigUint64(40, 0x5678n, true);
  await addon.cacheOpenLockOnly(s);
  assert.strictEqual(status(s), STATUS.NoCache, 'nothing was read');
  const fd = lockHandle(s);
  assert.ok(fd >= 0);
  assert.strictEqual(fs.statSync(p).size, 0);
  if (!windowsLacks('handles')) assert.strictEqual(fs.fstatSync(fd).ino, fs.statSync(p).ino, 'lockHandle is the locked descriptor');
  assert.deepStrictEqual([dv.getUint32(16, true), ...statWords(s)], [77, 0x1234n, 0x5678n], 'left alone');
  assert.strictEqual(addon.cacheIsLocked(p), true);

  // Another open file description in this process conflicts like another process.
  const other = await lockOnly(p, 0);
  assert.deepStrictEqual([status(other), lockHandle(other)], [STATUS.LockFailed, -1]);

  assert.strictEqual(addon.cacheClose(s), true);
  assert.strictEqual(lockHandle(s), -1);
  assert.strictEqual(addon.cacheIsLocked(p), false);
  assert.strictEqual(addon.cacheClose(s), false);
});

test('a lock published under the number of a descriptor closed behind the add-on keeps its lock', { skip: windowsLacks('handles') }, async (t) => {
  const [first, second] = [fresh(), fresh()];
  const s1 = await lockOnly(first, 0);
  const n = lockHandle(s1);
  fs.closeSync(n);  // a caller's mistake: the entry in the add-on's table now names a free number
  const s2 = await lockOnly(second, 0);
  if (lockHandle(s2) !== n) {
    t.diagnostic(`the second lock got descriptor ${lockHandle(s2)}, not ${n}: nothing to show`);
  } else {
    assert.strictEqual(addon.cacheIsLocked(second), true, 'publishing the new lock closed it');
  }
  assert.strictEqual(addon.cacheClose(s2), true);
  assert.strictEqual(addon.cacheIsLocked(second), false);
  assert.strictEqual(addon.cacheClose(s1), true);
});

test('a state buffer is a typed array of at least 96 bytes; anything else is no state', async () => {
  const notState = [[], [undefined], [{}], [new Array(200).fill(0)], [new ArrayBuffer(200)],
    [new Uint8Array(95).fill(0xab)], [new Float32Array(23)]];
  for (const args of notState) {
    const name = args.length ? Object.prototype.toString.call(args[0]) : '(none)';
    assert.strictEqual(await addon.cacheOpenLockOnly(...args), undefined, name);
    assert.strictEqual(await addon.cacheWaitUnlocked(...args), false, name);
    assert.strictEqual(addon.cacheClose(...args), false, name);
    assert.strictEqual(addon.cacheFireCancel(...args), undefined, name);
    assert.strictEqual(addon.cacheStatHash(...args), true, name);
    assert.strictEqual(addon.cacheFileStatGet(...args), undefined, name);
  }
  assert.ok(notState[5][0].every((b) => b === 0xab), 'a 95-byte buffer is never written');

  // 96 bytes of any element type are a state (with an empty cache path).
  for (const s of [new Uint8Array(96), new Float64Array(12), new Uint16Array(48)]) {
    const bytes = new Uint8Array(s.buffer);
    await addon.cacheOpenLockOnly(s);
    assert.deepStrictEqual([status(bytes), lockHandle(bytes)], [STATUS.LockFailed, -1]);
    addon.cacheFireCancel(s);
    assert.strictEqual(new DataView(s.buffer).getUint32(80, true), 1);
  }
});

test('a cache path with no NUL inside the buffer, or over 4095 bytes, names no file', async () => {
  const present = existing();            // a reader past the buffer could find this file
  const absent = fresh();                // and this directory must never be made
  const longPath = path.join(tmp, 'x'.repeat(4096 - tmp.length - 1));
  assert.strictEqual(Buffer.byteLength(longPath), 4096);
  const unterminated = (p) => {
    const bytes = Buffer.from(p);
    const s = new Uint8Array(96 + bytes.length);  // the last byte is the path's own
    s.set(bytes, 96);
    return s;
  };
  const cases = [['no NUL, file exists', unterminated(present)], ['no NUL, no file', unterminated(absent)],
    ['4096 bytes', stateFor(longPath)]];
  for (const [name, s] of cases) {
    setTimeoutMs(s, 100);
    await addon.cacheOpenLockOnly(s);
    assert.deepStrictEqual([status(s), lockHandle(s)], [STATUS.LockFailed, -1], name);
    assert.strictEqual(await addon.cacheWaitUnlocked(s), true, name);
    assert.strictEqual(addon.cacheStatHash(s), true, name);
    s.fill(0xff, 32, 48);
    addon.cacheFileStatGet(s);
    assert.deepStrictEqual(statWords(s), [0n, 0n], name);
  }
  assert.strictEqual(fs.existsSync(path.dirname(absent)), false, 'nothing created');
  assert.strictEqual(addon.cacheIsLocked(present), false);
});

test('a lock held by another process: timeout 0 fails at once, a timeout fails when it expires', async () => {
  const p = fresh();
  const agent = await holdElsewhere(p);
  try {
    assert.strictEqual(addon.cacheIsLocked(p), true);
    const once0 = await lockOnly(p, 0);
    assert.deepStrictEqual([status(once0), lockHandle(once0)], [STATUS.LockFailed, -1]);

    let t0 = now();
    const timed = await lockOnly(p, 150);
    assert.ok(elapsedSince(t0) >= 150, `gave up after ${elapsedSince(t0)} ms`);
    assert.deepStrictEqual([status(timed), lockHandle(timed)], [STATUS.LockFailed, -1]);

    const s = stateFor(p);
    assert.strictEqual(await addon.cacheWaitUnlocked(s, 0), false);
    t0 = now();
    assert.strictEqual(await addon.cacheWaitUnlocked(s, 100), false);
    assert.ok(elapsedSince(t0) >= 100);

    // Waits without a limit end when the holder lets go; the lock then goes to one waiter.
    const waiting = stateFor(p, { timeoutMs: -1 });
    const lockPromise = addon.cacheOpenLockOnly(waiting);
    const unlocked = addon.cacheWaitUnlocked(stateFor(p), null);  // null: no limit
    await sleep(50);
    assert.strictEqual(await agent.run(RELEASE), true);
    await lockPromise;
    assert.strictEqual(status(waiting), STATUS.NoCache);
    assert.strictEqual(await agent.run(TRY_LOCK, { path: p }), STATUS.LockFailed, 'held here now');
    addon.cacheClose(waiting);
    assert.strictEqual(await unlocked, true);
  } finally {
    await agent.close();
  }
});

test('cancelling a lock wait: cacheFireCancel, or byte 80 set by JavaScript', async () => {
  const p = fresh();
  const agent = await holdElsewhere(p);
  try {
    const fired = stateFor(p, { timeoutMs: -1 });
    const firedOpen = addon.cacheOpenLockOnly(fired);
    const waitState = stateFor(p);
    const wait = addon.cacheWaitUnlocked(waitState);
    const byte = stateFor(p, { timeoutMs: -1 });
    const byteOpen = addon.cacheOpenLockOnly(byte);
    await sleep(30);
    addon.cacheFireCancel(fired);
    addon.cacheFireCancel(waitState);
    byte[80] = 1;
    await Promise.all([firedOpen, byteOpen]);
    assert.deepStrictEqual([status(fired), lockHandle(fired)], [STATUS.LockFailed, -1]);
    assert.deepStrictEqual([status(byte), lockHandle(byte)], [STATUS.LockFailed, -1]);
    assert.strictEqual(await wait, false);
    assert.strictEqual(new DataView(fired.buffer).getUint32(80, true), 1, 'the add-on never clears it');

    // The byte stays set: the next open on the buffer fails at once, unlimited timeout or not.
    await addon.cacheOpenLockOnly(fired);
    assert.strictEqual(status(fired), STATUS.LockFailed);

    // The newest task on a buffer stays cancelled even when JavaScript clears the byte again:
    // freed later, the lock must not go to it.
    const cleared = stateFor(p, { timeoutMs: -1 });
    const clearedOpen = addon.cacheOpenLockOnly(cleared);
    await sleep(30);
    addon.cacheFireCancel(cleared);
    cleared[80] = 0;
    await sleep(200);
    assert.strictEqual(await agent.run(RELEASE), true);
    await clearedOpen;
    assert.deepStrictEqual([status(cleared), lockHandle(cleared)], [STATUS.LockFailed, -1]);

    // With the byte back at 0 the buffer works again.
    await addon.cacheOpenLockOnly(cleared);
    assert.strictEqual(status(cleared), STATUS.NoCache);
    addon.cacheClose(cleared);
  } finally {
    await agent.close();
  }
});

test('a state buffer that can change size: cancelled by cacheFireCancel, shrunk without harm', async () => {
  const p = fresh();
  const agent = await holdElsewhere(p);
  const resizable = () => {
    const s = new Uint8Array(new ArrayBuffer(512, { maxByteLength: 1024 }));
    s.set(stateFor(p, { timeoutMs: -1 }));
    return s;
  };
  try {
    const cancelled = resizable();
    const open = addon.cacheOpenLockOnly(cancelled);
    await sleep(30);
    addon.cacheFireCancel(cancelled);
    await open;
    assert.deepStrictEqual([status(cancelled), lockHandle(cancelled)], [STATUS.LockFailed, -1]);

    // Shrunk to nothing while it waits: the wait goes on unharmed, and the lock it then wins
    // has nowhere to be published, so it is let go.
    const shrunk = resizable();
    const waiting = addon.cacheOpenLockOnly(shrunk);
    await sleep(30);
    shrunk.buffer.resize(0);
    assert.strictEqual(await agent.run(RELEASE), true);
    await waiting;
    assert.strictEqual(addon.cacheIsLocked(p), false);
  } finally {
    await agent.close();
  }
});

test('cacheWaitUnlocked waits for exclusive holders only; cacheIsLocked sees shared ones too', { skip: windowsLacks('posixTools') }, async () => {
  const p = existing();
  const holder = spawn('flock', ['--shared', p, '-c', 'echo ready; read line'], { stdio: ['pipe', 'pipe', 'inherit'] });
  await once(holder.stdout, 'data');
  try {
    const s = stateFor(p);
    assert.strictEqual(await addon.cacheWaitUnlocked(s, 0), true);
    assert.strictEqual(await addon.cacheWaitUnlocked(s), true);
    assert.strictEqual(addon.cacheIsLocked(p), true);
    const exclusive = await lockOnly(p, 0);
    assert.strictEqual(status(exclusive), STATUS.LockFailed);
  } finally {
    holder.stdin.end();
    await once(holder, 'exit');
  }
  assert.strictEqual(addon.cacheIsLocked(p), false);

  const missing = fresh();
  assert.strictEqual(await addon.cacheWaitUnlocked(stateFor(missing), 0), true);
  assert.strictEqual(addon.cacheIsLocked(missing), false);
  assert.strictEqual(fs.existsSync(path.dirname(missing)), false, 'probes never create');
});

test('cacheIsLocked takes a string naming one file, never a cut or truncated one', { skip: windowsLacks('longPaths') }, async () => {
  for (const bad of [[], [42], [null], [Buffer.from('x')]]) {
    assert.throws(() => addon.cacheIsLocked(...bad), { name: 'TypeError', message: 'cacheIsLocked: expected (cachePath: string)' });
  }
  assert.strictEqual(addon.cacheIsLocked(''), false);

  // A locked file whose path is exactly 4095 bytes: a longer name must not be cut down to it,
  // nor a name with a NUL be read up to the NUL.
  let dir = tmp;
  while (Buffer.byteLength(dir) < 4095 - 250) dir = path.join(dir, 'd'.repeat(200));
  fs.mkdirSync(dir, { recursive: true });
  const p = path.join(dir, 'c'.repeat(4095 - Buffer.byteLength(dir) - 1));
  assert.strictEqual(Buffer.byteLength(p), 4095);
  const s = await lockOnly(p, 0);
  assert.strictEqual(status(s), STATUS.NoCache);
  try {
    assert.strictEqual(addon.cacheIsLocked(p), true);
    assert.strictEqual(addon.cacheIsLocked(`${p}x`), false);
    assert.strictEqual(addon.cacheIsLocked(`${p}\0x`), false);
  } finally {
    addon.cacheClose(s);
  }
});

// The holder changes what the path names, then lets go, while this process waits for the lock.
const REPLACE = {
  unlink: 'fs.unlinkSync(args.path);',
  'rename away': 'fs.renameSync(args.path, `${args.path}.old`);',
  'rename over': 'fs.writeFileSync(`${args.path}.new`, "new"); fs.renameSync(`${args.path}.new`, args.path);',
};

test('a lock won on a file its holder unlinked or replaced is taken again on the file the path names', { skip: windowsLacks('openFiles') }, async () => {
  for (const [name, change] of Object.entries(REPLACE)) {
    const p = fresh();
    const holder = await holdElsewhere(p);
    const third = new Agent();
    try {
      const s = stateFor(p, { timeoutMs: 20000 });
      const open = addon.cacheOpenLockOnly(s);
      await sleep(50);  // waiting on the holder's file
      assert.strictEqual(await holder.run(`${change} return addon.cacheClose(held.s);`, { path: p }), true);
      await open;
      assert.strictEqual(status(s), STATUS.NoCache, name);
      if (!windowsLacks('handles')) {
        assert.strictEqual(fs.fstatSync(lockHandle(s)).ino, fs.statSync(p).ino, `${name}: locked what the path names`);
      }
      assert.strictEqual(await third.run('return addon.cacheIsLocked(args.path);', { path: p }), true, name);
      assert.strictEqual(await third.run(TRY_LOCK, { path: p }), STATUS.LockFailed, name);
      addon.cacheClose(s);
      assert.strictEqual(await third.run(TRY_LOCK, { path: p }), STATUS.NoCache, name);
    } finally {
      await Promise.all([holder.close(), third.close()]);
    }
  }
});

test('cacheStatHash and cacheFileStatGet follow touch, append, chmod and rename', () => {
  const p = existing('0123456789');
  const s = stateFor(p);
  assert.strictEqual(addon.cacheStatHash(s), true, 'nothing remembered yet');
  addon.cacheFileStatGet(s);
  const first = statWords(s);
  assert.notDeepStrictEqual(first, [0n, 0n]);
  assert.strictEqual(addon.cacheStatHash(s), false);
  assert.strictEqual(addon.cacheStatHash(s), false);

  const changes = [
    ['touch', () => fs.utimesSync(p, new Date(), new Date(Date.now() + 5000))],
    ['append', () => fs.appendFileSync(p, 'x')],
    ['chmod (ctime only)', () => fs.chmodSync(p, 0o600)],
    ['rename over with the same bytes and times', () => {
      const st = fs.statSync(p);
      fs.copyFileSync(p, `${p}.copy`);
      fs.utimesSync(`${p}.copy`, st.atime, st.mtime);
      fs.renameSync(`${p}.copy`, p);
    }],
  ];
  for (const [name, change] of changes) {
    change();
    assert.strictEqual(addon.cacheStatHash(s), true, name);
    addon.cacheFileStatGet(s);
    assert.strictEqual(addon.cacheStatHash(s), false, `${name}: remembered again`);
  }
  assert.notDeepStrictEqual(statWords(s), first);

  fs.unlinkSync(p);
  assert.strictEqual(addon.cacheStatHash(s), true, 'missing file');
  addon.cacheFileStatGet(s);
  assert.deepStrictEqual(statWords(s), [0n, 0n]);
});

test('a stat hash whose half is a NaN pattern still matches its file', () => {
  const p = existing();
  const s = stateFor(p);
  const dv = new DataView(s.buffer);
  const isNaNPattern = (w) => ((w >> 52n) & 0x7ffn) === 0x7ffn && (w & ((1n << 52n) - 1n)) !== 0n;
  let found = false;
  // About one file version in a thousand has such a half.
  for (let i = 0; i < 200000 && !found; i++) {
    fs.utimesSync(p, 1e9 + i, 1e9 + i);
    addon.cacheFileStatGet(s);
    found = statWords(s).some(isNaNPattern);
  }
  assert.ok(found, 'no NaN-pattern stat hash found');
  assert.ok(Number.isNaN(dv.getFloat64(32, true)) || Number.isNaN(dv.getFloat64(40, true)));
  assert.strictEqual(addon.cacheStatHash(s), false, 'the untouched file looks changed');
});

test('promises queued while lock waits occupy the pool settle at once', async () => {
  const p = fresh();
  const agent = await holdElsewhere(p);
  const cap = Math.min(Math.max(os.cpus().length, 2), 32);
  // Every thread but one waits for the lock; the other work needs only the last.
  const states = Array.from({ length: cap - 1 }, () => stateFor(p, { timeoutMs: -1 }));
  const waits = states.map((s) => addon.cacheOpenLockOnly(s));
  const cancelAll = () => states.forEach((s) => addon.cacheFireCancel(s));
  const safety = setTimeout(cancelAll, 10000);  // without which a failure would hang
  try {
    await sleep(50);
    const file = existing('digest me');
    const work = Promise.all([addon.digestFileTo(file, new Uint8Array(16)), addon.lz4CompressBlockAsync(Buffer.alloc(1000, 1))]);
    let waitsEnded = 0;
    for (const w of waits) w.then(() => { waitsEnded++; });
    await work;
    assert.strictEqual(waitsEnded, 0, 'the digest waited for the lock waits to end');
    cancelAll();
    await Promise.all(waits);
    for (const s of states) assert.strictEqual(status(s), STATUS.LockFailed);
  } finally {
    clearTimeout(safety);
    await agent.close();
  }
});

test('a Worker ended during lock waits releases every lock it held or was waiting for', async () => {
  const [held, contended, free] = [fresh(), fresh(), fresh()];
  const agent = await holdElsewhere(contended);
  try {
    const worker = new Worker(`
      const { parentPort, workerData } = require('node:worker_threads');
      const addon = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native.js'))});
      const cache = require(${JSON.stringify(path.join(__dirname, 'helpers', 'cache-agent.js'))});
      (async () => {
        const held = cache.stateFor(workerData.held);
        await addon.cacheOpenLockOnly(held);
        addon.cacheOpenLockOnly(cache.stateFor(workerData.contended, { timeoutMs: -1 }));
        addon.cacheWaitUnlocked(cache.stateFor(workerData.contended));
        addon.cacheOpenLockOnly(cache.stateFor(workerData.free));  // may complete, never delivered
        parentPort.postMessage(cache.status(held));
      })();
    `, { eval: true, workerData: { held, contended, free } });
    const exited = once(worker, 'exit');
    const [heldStatus] = await once(worker, 'message');
    assert.strictEqual(heldStatus, STATUS.NoCache);
    assert.strictEqual(addon.cacheIsLocked(held), true);
    await sleep(30);
    await worker.terminate();
    await exited;

    for (const p of [held, free]) {
      const s = await lockOnly(p, 0);
      assert.strictEqual(status(s), STATUS.NoCache, `${p} was left locked`);
      addon.cacheClose(s);
    }
    // The Worker's waits ended with it: when the holder lets go, nobody takes the lock.
    assert.strictEqual(await agent.run(RELEASE), true);
    await sleep(100);
    assert.strictEqual(addon.cacheIsLocked(contended), false);
  } finally {
    await agent.close();
  }
});

// Opens that wait for a lock this same thread holds, more of them than the pool has threads:
// the holder's write and any other work must still run, and each waiter then gets the lock in
// turn. Run in a child process so that a pool pinned by lock waits shows as a time-out, not a
// hung suite; `cpus` confines the child (and so its pool) to that many processors.
function waitersScenario(cpus) {
  const script = `
    const fs = require('node:fs');
    const path = require('node:path');
    const { FileHashCache, digestFile } = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'index.js'))});
    (async () => {
      const dir = fs.mkdtempSync(${JSON.stringify(path.join(tmp, 'waiters-'))});
      fs.writeFileSync(path.join(dir, 'a.txt'), 'a');
      await new Promise((resolve) => setTimeout(resolve, ${settleMs(50)}));  // no racy stamp: the cache vouches for it
      const cachePath = path.join(dir, 'c.cache');
      const options = { files: ['a.txt'], root: dir };
      const pool = require('node:os').availableParallelism();
      const holder = await FileHashCache.open(cachePath, options);
      const order = [];
      const waiters = Array.from({ length: pool + 3 }, (_, i) => FileHashCache.open(cachePath, options)
        .then(async (cache) => { order.push(i); await cache.write(); cache.close(); return cache.status; }));
      await new Promise((resolve) => setTimeout(resolve, 100));  // every waiter is waiting by now
      const digest = await digestFile(path.join(dir, 'a.txt'));
      await holder.write();
      holder.close();
      const statuses = await Promise.all(waiters);
      process.stdout.write(JSON.stringify({ pool, digest: digest.length, statuses, waited: order.length }));
    })().catch((e) => { console.error(e); process.exit(1); });
  `;
  const [file, args] = cpus ? ['taskset', ['-c', `0-${cpus - 1}`, process.execPath, '-e', script]]
    : [process.execPath, ['-e', script]];
  return new Promise((resolve, reject) => {
    require('node:child_process').execFile(file, args, { timeout: 30000 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`${error.killed ? 'hung' : 'failed'}: ${error.message}\n${stderr}`));
      else resolve(JSON.parse(stdout));
    });
  });
}

test('opens waiting on a lock this thread holds never take the pool from the holder', async () => {
  // taskset(1) confines the child to two processors; Windows has none to run it with.
  const cases = [['all processors', 0], ...(windowsLacks('posixTools') ? [] : [['two processors', 2]])];
  const results = await Promise.all(cases.map(([, cpus]) => waitersScenario(cpus)));
  cases.forEach(([name, cpus], i) => {
    const r = results[i];
    if (cpus) assert.strictEqual(r.pool, cpus, `${name}: the child runs on ${cpus} processors`);
    assert.strictEqual(r.digest, 16, name);
    assert.strictEqual(r.waited, r.pool + 3, `${name}: every waiter got the lock`);
    // The holder wrote a cache for the same list before letting go: each waiter read it whole.
    for (const s of r.statuses) assert.ok(s === 'unchanged' || s === 'statRefreshed', `${name}: ${s}`);
  });
});
