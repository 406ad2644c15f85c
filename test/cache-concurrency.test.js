'use strict';
// The full cycle between processes, Workers and tasks of one thread: open, read the payload,
// write it back. The cache file's lock is the only thing that keeps them apart.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawn } = require('node:child_process');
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

test("a lock holder's write queued behind an open that waits for its lock still runs", { timeout: 30000 }, async (t) => {
  const { dir } = fixtureDir(t, 'queued');
  const cachePath = path.join(dir, 'cache.bin');
  const holder = stateFor(cachePath);
  const image = await addon.cacheOpen(holder, new Uint8Array(0), Buffer.from('/\0'));
  addon.poolTrim();  // no idle worker is left to take the write
  const waiter = stateFor(cachePath, { lockTimeoutMs: -1 });
  const waiting = addon.cacheOpen(waiter, new Uint8Array(0), Buffer.from('/\0'));
  const write = addon.cacheWrite(holder, image, null, Buffer.from('/\0'), null, [Buffer.from('w')]);
  assert.strictEqual(await write, 0);
  const seen = await waiting;
  assert.strictEqual(status(waiter), STATUS.Unchanged);
  assert.deepStrictEqual(readCacheFile(cachePath).uncompressed, [Buffer.from('w')]);
  assert.strictEqual(seen.readUInt32LE(72), 1);
  addon.cacheClose(waiter);
});
