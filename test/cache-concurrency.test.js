'use strict';
// The full cycle between processes, Workers and tasks of one thread: open, read the payload,
// write it back. The cache file's lock is the only thing that keeps them apart.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const addon = require('../lib/native.js');
const { fixtureDir, pattern } = require('./helpers/hashing.js');
const { STATUS, stateFor, status, readCacheFile, encodePaths } = require('./helpers/cache.js');

const HELPERS = JSON.stringify(require.resolve('./helpers/cache.js'));
const NATIVE = JSON.stringify(require.resolve('../lib/native.js'));

// One participant: `cycles` times open without a timeout, read the counter from the
// uncompressed payload, write counter + 1. Prints how many writes succeeded.
const COUNTER = `
  const addon = require(${NATIVE});
  const { stateFor } = require(${HELPERS});
  async function count(cachePath, cycles) {
    const root = Buffer.from('/\\0');
    let written = 0;
    for (let i = 0; i < cycles; i++) {
      const state = stateFor(cachePath, { lockTimeoutMs: -1 });
      const image = await addon.cacheOpen(state, new Uint8Array(0), root);
      const E = image.readUInt32LE(72);
      const counter = E > 0 && image.readUInt32LE(80) === 4 ? image.readUInt32LE(84) : 0;
      const next = Buffer.alloc(4);
      next.writeUInt32LE(counter + 1);
      if (await addon.cacheWrite(state, image, null, root, null, [next]) === 0) written++;
    }
    return written;
  }`;

const counterIn = (cachePath) => readCacheFile(cachePath).uncompressed[0].readUInt32LE(0);

test('8 processes x 100 open-read-write cycles count to 800', { timeout: 120000 }, async (t) => {
  const { dir } = fixtureDir(t, 'processes');
  const cachePath = path.join(dir, 'cache.bin');
  const script = `${COUNTER}\ncount(process.argv[1], 100).then((n) => console.log(n));`;
  const runs = Array.from({ length: 8 }, () => new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', script, cachePath], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve(Number(out)) : reject(new Error(`exit ${code}`))));
  }));
  assert.deepStrictEqual(await Promise.all(runs), new Array(8).fill(100));
  assert.strictEqual(counterIn(cachePath), 800);
});

test('8 Workers x 100 cycles in one process count to 800', { timeout: 120000 }, async (t) => {
  const { dir } = fixtureDir(t, 'workers');
  const cachePath = path.join(dir, 'cache.bin');
  const source = `${COUNTER}
    const { parentPort, workerData } = require('node:worker_threads');
    count(workerData, 100).then((n) => parentPort.postMessage(n));`;
  const runs = Array.from({ length: 8 }, () => new Promise((resolve, reject) => {
    const w = new Worker(source, { eval: true, workerData: cachePath });
    w.once('message', resolve);
    w.once('error', reject);
  }));
  assert.deepStrictEqual(await Promise.all(runs), new Array(8).fill(100));
  assert.strictEqual(counterIn(cachePath), 800);
});

// Terminating a Worker frees the memory of its external Buffers (the images its opens lent it)
// before the add-on's teardown runs: the writes still working on them must be stopped first.
test('a Worker terminated with writes and held locks in flight lets go of every lock', async (t) => {
  const { dir, file } = fixtureDir(t, 'terminate');
  const names = Array.from({ length: 400 }, (_, i) => `f${String(i).padStart(4, '0')}`);
  for (const n of names) file(n, pattern(20000, names.indexOf(n)));
  const caches = ['held.bin', 'written.bin', 'new.bin', 'lent.bin'].map((n) => path.join(dir, n));
  const source = `
    const addon = require(${NATIVE});
    const { stateFor } = require(${HELPERS});
    const { parentPort, workerData: { caches, dir, list, count } } = require('node:worker_threads');
    (async () => {
      const root = Buffer.from(dir + '\\0');
      const held = stateFor(caches[0]);
      await addon.cacheOpenLockOnly(held);  // kept until the Worker ends
      const written = stateFor(caches[1], { fileCount: count });
      const image = await addon.cacheOpen(written, list, root);
      const lender = stateFor(caches[3], { fileCount: count });
      const lent = await addon.cacheOpen(lender, list, root);
      addon.cacheClose(lender);
      addon.cacheWrite(written, image, null, root, null, [Buffer.alloc(1 << 20)]);
      // A payload item inside another lent image.
      addon.cacheWriteNew(stateFor(caches[2], { fileCount: count }), list, root, [lent.subarray(10)], null);
      parentPort.postMessage('in flight');
    })();`;
  for (let round = 0; round < 12; round++) {
    const w = new Worker(source, { eval: true,
      workerData: { caches, dir, list: encodePaths(names), count: names.length } });
    const exited = new Promise((resolve) => w.once('exit', resolve));
    await new Promise((resolve) => w.once('message', resolve));
    await w.terminate();
    await exited;
    for (const cachePath of caches) {
      const state = stateFor(cachePath, { lockTimeoutMs: 0 });
      await addon.cacheOpenLockOnly(state);
      assert.strictEqual(status(state), STATUS.NoCache, `${path.basename(cachePath)}, round ${round}`);
      assert.strictEqual(addon.cacheClose(state), true);
    }
  }
});

// A Worker terminated while it is inside cacheWrite: Node-API calls fail from then on, and a
// payload list they could not read must fail the write rather than be stored as none.
test('a Worker terminated around its writes never leaves a cache without its payloads', async (t) => {
  const { dir, file } = fixtureDir(t, 'payloads');
  file('a', 'a');
  const cachePath = path.join(dir, 'cache.bin');
  const PAYLOADS = [[Buffer.from('compressed item')], [Buffer.from('uncompressed item')]];
  const writer = stateFor(cachePath, { fileCount: 1 });
  assert.strictEqual(await addon.cacheWriteNew(writer, encodePaths(['a']), Buffer.from(`${dir}\0`), ...PAYLOADS), 0);
  const source = `
    const addon = require(${NATIVE});
    const { stateFor, encodePaths } = require(${HELPERS});
    const { parentPort, workerData: { cachePath, dir } } = require('node:worker_threads');
    // A root argument of 16 MiB in a buffer that can grow: the add-on copies it before it reads
    // the payload lists, which keeps the call going long enough for a termination to land in it.
    const root = new Uint8Array(new ArrayBuffer(16 << 20, { maxByteLength: 32 << 20 }));
    root.set(Buffer.from(dir + '\0'));
    (async () => {
      const list = encodePaths(['a']);
      for (;;) {
        const state = stateFor(cachePath, { fileCount: 1 });
        const image = await addon.cacheOpen(state, list, root, Buffer.alloc(0), 0);  // all Current
        parentPort.postMessage('writing');
        await addon.cacheWrite(state, image, null, root,
          [Buffer.from('compressed item')], [Buffer.from('uncompressed item')]);
      }
    })();`;
  const rounds = 12;
  let valid = 0;
  for (let round = 0; round < rounds; round++) {
    const w = new Worker(source, { eval: true, workerData: { cachePath, dir } });
    const exited = new Promise((resolve) => w.once('exit', resolve));
    // Terminated on its first, second, ... write: a little later into the call each time.
    const writes = 1 + (round % 3);
    await new Promise((resolve) => {
      let seen = 0;
      w.on('message', () => { if (++seen === writes) resolve(); });
    });
    await w.terminate();
    await exited;
    // A store cut short reads as no cache, which is allowed.
    if (fs.readFileSync(cachePath).subarray(0, 3).toString('latin1') !== 'TVK') continue;
    const stored = readCacheFile(cachePath);
    valid++;
    assert.deepStrictEqual([stored.compressed, stored.uncompressed], PAYLOADS, `round ${round}`);
  }
  assert.ok(valid > 0, 'no round left a readable cache');
});

// In a process of its own, so that the pool has exactly the one thread the first open started:
// the waiter takes it, and the write queued behind can only run on a thread started for it.
test("a lock holder's write queued behind an open that waits for its lock still runs", (t) => {
  const { dir } = fixtureDir(t, 'queued');
  const script = `
    const addon = require(${NATIVE});
    const { stateFor, readCacheFile } = require(${HELPERS});
    const root = Buffer.from('/\\0');
    const cachePath = process.argv[1];
    (async () => {
      const holder = stateFor(cachePath);
      const image = await addon.cacheOpen(holder, new Uint8Array(0), root);
      const waiter = stateFor(cachePath, { lockTimeoutMs: -1 });
      const waiting = addon.cacheOpen(waiter, new Uint8Array(0), root);
      await new Promise((r) => setTimeout(r, 50));  // the waiter is in its lock wait
      const written = await addon.cacheWrite(holder, image, null, root, null, [Buffer.from('w')]);
      const seen = await waiting;
      console.log(written, waiter.readUInt32LE(24), seen.readUInt32LE(72),
        readCacheFile(cachePath).uncompressed[0].toString());
      addon.cacheClose(waiter);
    })();`;
  const r = spawnSync(process.execPath, ['-e', script, path.join(dir, 'cache.bin')],
    { encoding: 'utf8', timeout: 20000 });
  assert.strictEqual(r.signal, null, 'the write never ran');
  assert.strictEqual(r.stdout.trim(), `0 ${STATUS.Unchanged} 1 w`, r.stderr);
});
