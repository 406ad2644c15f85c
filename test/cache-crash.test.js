'use strict';
// A writer killed at any moment leaves the old cache, no cache, or the new one: never a file
// that reads as valid but mixes two versions.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const addon = require('../lib/native.js');
const { fixtureDir } = require('./helpers/hashing.js');
const { STATUS, MARK, INODE_MASK, stateFor, field, readCacheFile } = require('./helpers/cache.js');

const ROOT = Buffer.from('/\0');

// An image of `paths` whose entries are all Current (stored as they are, no file looked at)
// and random: LZ4 cannot shrink the body, so it is stored raw, the storage in which a torn
// file could pass the reader's checks.
function image(version, paths) {
  const C = paths.length;
  const W = paths.reduce((n, p) => n + p.length, 0);
  const b = Buffer.alloc(80 + 52 * C + W);
  b.write('TVK', 0, 'latin1');
  b.writeUInt32LE(version, 4);
  b.writeUInt32LE(C, 8);
  b.writeUInt32LE(W, 64);
  crypto.randomFillSync(b, 80, 48 * C);
  for (let i = 0; i < C; i++) {
    const at = 80 + 48 * i;
    b.writeBigUInt64LE((b.readBigUInt64LE(at) & INODE_MASK) | MARK.Current, at);
  }
  let end = 0;
  let at = 80 + 52 * C;
  paths.forEach((p, i) => {
    end += p.length;
    b.writeUInt32LE(end, 80 + 48 * C + 4 * i);
    at += b.write(p, at, 'latin1');
  });
  return b;
}

const randomPaths = (n) => Array.from({ length: n }, () => crypto.randomBytes(8).toString('hex')).sort();

// What an open gives back of an image: its body as stored, the marks cleared.
function storedBody(img) {
  const body = Buffer.from(img.subarray(80));
  const C = img.readUInt32LE(8);
  for (let i = 0; i < C; i++) body.writeBigUInt64LE(body.readBigUInt64LE(48 * i) & INODE_MASK, 48 * i);
  return body;
}

// Which of `images` (versions 1, 2, ...) the cache file holds, or 'NoCache'. Anything else, a
// header of one with the body of another, fails. Expected version 0 matches none of them, so
// the open hands the image back as read and tells the version it found.
async function found(cachePath, images, what) {
  const state = stateFor(cachePath);
  const got = await addon.cacheOpen(state, new Uint8Array(0), ROOT, Buffer.alloc(0), 0);
  const s = field(state, 24);
  addon.cacheClose(state);
  if (s === STATUS.NoCache) return 'NoCache';
  assert.strictEqual(s, STATUS.VersionMismatch, `${what}: status ${s}`);
  const version = field(state, 16);
  assert.ok(version >= 1 && version <= images.length, `${what}: version ${version}`);
  assert.ok(got.subarray(80).equals(images[version - 1].body), `${what}: the file mixes two caches`);
  return version;
}

async function store(cachePath, img) {
  const state = stateFor(cachePath);
  await addon.cacheOpenLockOnly(state);
  // The store changes the image it is given: each write gets its own copy.
  assert.strictEqual(await addon.cacheWrite(state, Buffer.from(img), null, ROOT, null, null), 0);
}

const WRITER = (loop) => `
  const addon = require(${JSON.stringify(require.resolve('../lib/native.js'))});
  const { stateFor } = require(${JSON.stringify(require.resolve('./helpers/cache.js'))});
  const fs = require('node:fs');
  const [cachePath, ...files] = process.argv.slice(1);
  const images = files.map((f) => fs.readFileSync(f));
  const state = stateFor(cachePath);
  (async () => {
    for (let i = 0; ${loop ? 'true' : 'i < 1'}; i++) {
      await addon.cacheOpenLockOnly(state);
      if (await addon.cacheWrite(state, Buffer.from(images[i % images.length]), null,
        Buffer.from('/\\0'), null, null) !== 0) process.exit(2);
      if (i === 1) process.stdout.write('writing\\n');
    }
  })();`;

function saved(dir, images) {
  return images.map((img, i) => {
    const f = path.join(dir, `image${i}`);
    fs.writeFileSync(f, img);
    return f;
  });
}

test('a writer killed at random moments never leaves a mixture of two caches', { timeout: 180000 }, async (t) => {
  const entries = 20000;
  const kills = process.env.TARVIK_SANITIZED ? 100 : 200;
  const { dir } = fixtureDir(t, 'crash');
  const paths = randomPaths(entries);
  const images = [image(1, paths), image(2, paths)].map((bytes) => ({ bytes, body: storedBody(bytes) }));
  const files = saved(dir, images.map((i) => i.bytes));
  const outcomes = { NoCache: 0, 1: 0, 2: 0 };
  // Four caches side by side, one writer each at a time: the kills cost mostly process starts.
  const lanes = 4;
  await Promise.all(Array.from({ length: lanes }, async (_, lane) => {
    const cachePath = path.join(dir, `cache${lane}.bin`);
    await store(cachePath, images[0].bytes);
    assert.strictEqual(readCacheFile(cachePath).header.storage, 1);
    for (let kill = lane; kill < kills; kill += lanes) {
      await new Promise((resolve, reject) => {
        const child = spawn(process.execPath, ['-e', WRITER(true), cachePath, ...files],
          { stdio: ['ignore', 'pipe', 'inherit'] });
        child.stdout.once('data', () => setTimeout(() => child.kill('SIGKILL'), Math.random() * 30));
        child.on('error', reject);
        child.on('exit', (code, signal) =>
          (signal === 'SIGKILL' ? resolve() : reject(new Error(`writer ended by itself: ${code}`))));
      });
      outcomes[await found(cachePath, images, `kill ${kill}`)]++;
    }
  }));
  t.diagnostic(`${kills} kills: ${outcomes.NoCache} NoCache, ${outcomes[1]} first image, ${outcomes[2]} second`);
});

// Random kills rarely land inside a write, which the page cache finishes in microseconds: here
// the writer dies at chosen points of its writes instead, cut where a signal may cut a write.
test('a writer killed at any point of its writes leaves the old cache, no cache or the new one', async (t) => {
  if (process.env.TARVIK_SANITIZED) return t.skip('the sanitizer runtime must be preloaded first');
  const addonFile = process.env.TARVIK_ADDON || path.join(__dirname, '..', 'build', 'tarvik.node');
  const shim = path.join(path.dirname(addonFile), 'test', 'native', 'kill_write.so');
  if (!fs.existsSync(shim)) return t.skip(`${shim} is not built`);
  const { dir } = fixtureDir(t, 'cut');
  const cachePath = path.join(dir, 'cache.bin');
  const many = randomPaths(3000);
  const cases = [
    { name: 'same size', old: image(1, many), next: image(2, many) },
    { name: 'longer to shorter', old: image(1, many), next: image(2, many.slice(0, 2000)) },
    { name: 'shorter to longer', old: image(1, many.slice(0, 2000)), next: image(2, many) },
  ];
  for (const c of cases) {
    const images = [c.old, c.next].map((bytes) => ({ bytes, body: storedBody(bytes) }));
    const files = saved(dir, [c.next]);
    await store(cachePath, c.next);
    const stored = fs.statSync(cachePath).size - 80;  // what follows the header
    // Budget units: 4 for the spoilt magic, the payload and body, 1 for the truncation, 80
    // for the header (a write that fits its budget completes).
    const all = 4 + stored + 1 + 80;
    const budgets = [0, 2, 4, 5, 4 + 4016, 4 + 4016 + 4096, 4 + (stored >> 1), 4 + stored - 1,
      4 + stored, 4 + stored + 1, 4 + stored + 1 + 40, all];
    const seen = new Set();
    for (const budget of budgets) {
      await store(cachePath, c.old);
      const r = spawnSync(process.execPath, ['-e', WRITER(false), cachePath, ...files], {
        env: { ...process.env, LD_PRELOAD: [process.env.LD_PRELOAD, shim].filter(Boolean).join(':'),
          TARVIK_KILL_BUDGET: String(budget) },
      });
      assert.strictEqual(r.signal ?? 'exit', budget < all ? 'SIGKILL' : 'exit', `${c.name}, budget ${budget}`);
      seen.add(await found(cachePath, images, `${c.name}, budget ${budget}`));
    }
    assert.deepStrictEqual([...seen].sort(), [1, 2, 'NoCache'], c.name);
  }
});
