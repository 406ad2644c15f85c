'use strict';
// Cache writes: a new cache of the files benchmark's tree against the native limit (hash every
// file, write a file of the image's size: bench/native/cache_write_limit.cc); the incremental
// build cycle (open with one file changed, ask what changed, write) against file-entry-cache's
// reconcile of the same change; and the store of a cache of the format's maximum size.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const fileEntryCache = require('file-entry-cache');
const { QUICK, DATA, report, tree, interleaved, threadCounts } = require('./lib.js');
const addon = require('../lib/native.js');
const { FileHashCache } = require('../lib/cache/file-hash-cache.js');

const FILE_COUNT = QUICK ? 48 : 10000;
const BUILD = path.resolve(__dirname, '..', process.env.TARVIK_BUILD_DIR || 'build');
const LIMIT = path.join(BUILD, 'bench', 'native', 'cache_write_limit');
const WORK = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-bench-cache-'));
process.on('exit', () => fs.rmSync(WORK, { recursive: true, force: true }));

function stateFor(cachePath, fileCount) {
  const p = Buffer.from(cachePath);
  const state = Buffer.alloc(96 + p.length + 1);
  state.writeInt32LE(-1, 20);
  state.writeInt32LE(-1, 28);
  state.writeUInt32LE(fileCount, 84);
  p.copy(state, 96);
  return state;
}

// The tree as the cache sees it: the root and the relative paths in ascending byte order.
function relativeTree() {
  const { paths } = tree(FILE_COUNT);
  const root = path.join(DATA, `tree-${FILE_COUNT}`);
  const names = paths.map((p) => path.relative(root, p)).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  for (const p of paths) fs.readFileSync(p);  // warm the page cache
  return { root, names, list: Buffer.from(names.map((n) => `${n}\0`).join('')) };
}

async function writeNew({ root, names, list }) {
  const group = `cacheWriteNew of ${FILE_COUNT.toLocaleString('en-US')} files (the files benchmark's tree)`;
  const cachePath = path.join(WORK, 'new.bin');
  const rootArg = Buffer.from(`${root}\0`);
  const run = async () => {
    const r = await addon.cacheWriteNew(stateFor(cachePath, names.length), list, rootArg, null, null);
    if (r !== 0) throw new Error(`cacheWriteNew resolved ${r}`);
  };
  const imageSize = 80 + 52 * names.length + list.length - names.length;
  const listFile = path.join(WORK, 'list');
  fs.writeFileSync(listFile, list);
  // The limit is the best of several thread counts, all cores among them.
  const [mine, native, stats] = await interleaved(run, LIMIT, ['--root', root, '--list', listFile,
    '--out', path.join(WORK, 'limit.bin'), '--size', String(imageSize)],
  QUICK ? 1 : 6, QUICK ? 1 : 8, threadCounts());
  const ms = (s) => `${(s * 1e3).toFixed(2)} ms`;
  report({ group, name: 'tarvik cacheWriteNew (lock, hash, store)', value: mine, unit: 's/op', base: true,
    note: `median ${ms(stats.mineMedian)}; file ${fs.statSync(cachePath).size} B; load ${os.loadavg()[0].toFixed(2)}` });
  if (native) {
    report({ group, name: 'native open/fstat/read/XXH3 loop + write of the image size (limit)', value: native.seconds,
      unit: 's/op', note: `median ${ms(stats.nativeMedian)}; best at ${native.threads} threads ` +
        `(${Object.entries(native.byThreads).map(([t, s]) => `${t}: ${ms(s)}`).join(', ')}), ${imageSize} B` });
  }
}

// One build cycle after one file changed: what a build tool does between two builds.
async function incremental({ root, names, list }) {
  const group = `incremental cycle over ${FILE_COUNT.toLocaleString('en-US')} files, one file changed`;
  const changing = path.join(root, names[Math.floor(names.length / 2)]);
  const original = fs.readFileSync(changing);
  let flip = 0;
  const change = () => {
    const b = Buffer.from(original);
    b[0] ^= ++flip & 1 ? 0xff : 0;  // same size, content alternating
    fs.writeFileSync(changing, b);
  };
  const runs = QUICK ? 2 : 15;
  try {
    const cachePath = path.join(WORK, 'cycle.bin');
    const rootArg = Buffer.from(`${root}\0`);
    await addon.cacheWriteNew(stateFor(cachePath, names.length), list, rootArg, null, null);
    const state = stateFor(cachePath, names.length);
    const statuses = new Set();
    const cycle = async () => {
      const image = await addon.cacheOpen(state, list, rootArg);
      statuses.add(state.readUInt32LE(24));
      if (await addon.cacheWrite(state, image, null, rootArg, null, null) !== 0) throw new Error('cacheWrite failed');
    };
    const tarvik = await timedCycles(change, cycle, runs);
    report({ group, name: 'tarvik cacheOpen -> cacheWrite', value: tarvik, unit: 's/op', base: true,
      note: `statuses ${[...statuses].join(',')}` });

    // The class as a build tool drives it, with and without asking what changed.
    const classPath = path.join(WORK, 'cycle-class.bin');
    await FileHashCache.create(classPath, { root, files: names });
    const asked = [];
    const classCycle = (ask) => async () => {
      const cache = await FileHashCache.open(classPath, { root, files: names });
      if (ask) asked.push((await cache.changedFiles()).length);
      await cache.write();
    };
    const plain = await timedCycles(change, classCycle(false), runs);
    const withChanges = await timedCycles(change, classCycle(true), runs);
    report({ group, name: 'FileHashCache open -> write', value: plain, unit: 's/op' });

    const cacheDir = path.join(WORK, 'fec');
    const fec = () => {
      const cache = fileEntryCache.create('bench', cacheDir, { cwd: root });
      const changed = cache.getUpdatedFiles(names);
      cache.reconcile();
      return changed.length;
    };
    fec();
    const peer = await timedCycles(change, fec, QUICK ? 1 : 5);
    report({ group, name: 'FileHashCache open -> changedFiles -> write', value: withChanges, unit: 's/op',
      note: `${(withChanges / plain).toFixed(2)}x open -> write; ${(peer / withChanges).toFixed(1)}x faster than ` +
        `file-entry-cache; changed ${[...new Set(asked)].join(',')}` });
    report({ group, name: 'file-entry-cache create -> getUpdatedFiles -> reconcile', value: peer, unit: 's/op' });
  } finally {
    fs.writeFileSync(changing, original);
  }
}

// Best time of `runs` cycles, each after its own change (the change itself is not timed).
async function timedCycles(change, cycle, runs) {
  change();
  await cycle();
  let best = Infinity;
  for (let i = 0; i < runs; i++) {
    change();
    const t0 = process.hrtime.bigint();
    await cycle();
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
  }
  return best;
}

// An image of `count` entries, all Current, with realistic fields: inode and times close
// together, sizes of source files, digests random. Paths like the tree's.
function bigImage(count) {
  const names = [];
  for (let i = 0; i < count; i++) names.push(`pkg${String(Math.floor(i / 100)).padStart(5, '0')}/module-${String(i).padStart(7, '0')}.js`);
  const W = names.reduce((n, p) => n + p.length, 0);
  const b = Buffer.alloc(80 + 52 * count + W);
  b.write('TVK', 0, 'latin1');
  b.writeUInt32LE(count, 8);
  b.writeUInt32LE(W, 64);
  const base = 1700000000000000000n;
  const digests = require('node:crypto').randomBytes(16 * count);
  for (let i = 0; i < count; i++) {
    const at = 80 + 48 * i;
    b.writeBigUInt64LE((1n << 62n) | BigInt(5000000 + i), at);
    b.writeBigUInt64LE(base + BigInt(i) * 1000003n, at + 8);
    b.writeBigUInt64LE(base + BigInt(i) * 1000003n, at + 16);
    b.writeBigUInt64LE(BigInt(1024 + ((i * 7919) % 15000)), at + 24);
    digests.copy(b, at + 32, 16 * i, 16 * i + 16);
  }
  let end = 0;
  let at = 80 + 52 * count;
  names.forEach((n, i) => {
    end += n.length;
    b.writeUInt32LE(end, 80 + 48 * count + 4 * i);
    at += b.write(n, at, 'latin1');
  });
  return b;
}

async function bigStore() {
  const count = QUICK ? 1000 : 1048576;
  const group = `store of a ${count.toLocaleString('en-US')}-entry image (the format's maximum)`;
  const image = bigImage(count);
  const cachePath = path.join(WORK, 'big.bin');
  const state = stateFor(cachePath, 0);
  let best = Infinity;
  for (let i = 0; i < (QUICK ? 1 : 5); i++) {
    await addon.cacheOpenLockOnly(state);
    const copy = Buffer.from(image);  // the store clears the marks of the image it is given
    const t0 = process.hrtime.bigint();
    if (await addon.cacheWrite(state, copy, null, Buffer.from('/\0'), null, null) !== 0) throw new Error('store failed');
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
  }
  const size = fs.statSync(cachePath).size;
  const body = image.length - 80;
  report({ group, name: 'tarvik cacheWrite (nothing to refresh)', value: best, unit: 's/op', base: true,
    note: `image ${(image.length / 1048576).toFixed(1)} MiB, file ${(size / 1048576).toFixed(1)} MiB, body LZ4 ratio ${(body / (size - 80)).toFixed(2)}` });
}

(async () => {
  const t = relativeTree();
  await writeNew(t);
  await incremental(t);
  await bigStore();
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
