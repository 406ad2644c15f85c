'use strict';
// Opening a file-hash cache of the files benchmark's tree: nothing changed, one file touched,
// one file's content changed at the same size; against the native limit (read the cache file,
// fstatat every file under the root on every processor: bench/native/cache_open_limit.cc) and
// file-entry-cache reconciling the same files in-process. Then trees of 100,000 real files
// against the same limit, and (full runs only) 1,000,000 real files in a fresh process, for
// time per entry and memory growth.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { QUICK, DATA, report, tree, bestOf, interleaved, nativeLimit } = require('./lib.js');
const addon = require('../lib/native.js');
const { FileHashCache } = require('../lib/cache.js');
const { cacheFile, entryOf, stateBuffer, Status } = require('../test/helpers/cache-file.js');

const THREADS = String(Math.max(os.availableParallelism(), 1));

const FILE_COUNT = QUICK ? 48 : 10000;
const BUILD = path.resolve(__dirname, '..', process.env.TARVIK_BUILD_DIR || 'build');
const LIMIT = path.join(BUILD, 'bench', 'native', 'cache_open_limit');
const lz4 = (b) => addon.lz4CompressBlock(b);
const encode = (paths) => Buffer.from(paths.map((p) => `${p}\0`).join(''));

// The tree's relative paths in ascending byte order, and their entries as they are now.
function treeCache(count) {
  const { paths } = tree(count);
  const root = path.join(DATA, `tree-${count}`);
  const rel = paths.map((p) => path.relative(root, p)).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  const entries = rel.map((r) => entryOf(path.join(root, r)));
  return { root, rel, entries };
}

function writeCache(file, entries, paths) {
  fs.writeFileSync(file, cacheFile({ entries, paths, storage: 'lz4', compress: lz4 }));
}

// An open as a build tool makes it: state buffer kept between runs (so its stat hash is
// remembered), lock released right after.
function opener(cachePath, list, root, count) {
  const state = stateBuffer(cachePath, { fileCount: count });
  const rootBuf = Buffer.from(`${root}\0`);
  const open = async () => {
    const image = await addon.cacheOpen(state, list, rootBuf);
    addon.cacheClose(state);
    return image;
  };
  return { state, open, status: () => state.readUInt32LE(24) };
}

// file-entry-cache as a build tool drives it: load, ask about every file, save.
function fileEntryCacheRun(dir, files, useCheckSum) {
  const fec = require('file-entry-cache');
  return () => {
    const cache = fec.create(`bench-${useCheckSum ? 'sum' : 'meta'}`, dir, { useCheckSum });
    let changed = 0;
    for (const f of files) if (cache.getFileDescriptor(f).changed) changed++;
    cache.reconcile();
    return changed;
  };
}

async function tenThousand() {
  const { root, rel, entries } = treeCache(FILE_COUNT);
  const n = FILE_COUNT.toLocaleString('en-US');
  const dir = path.join(DATA, `cache-open-${FILE_COUNT}`);
  fs.mkdirSync(dir, { recursive: true });
  const cachePath = path.join(dir, 'unchanged.bin');
  writeCache(cachePath, entries, rel);
  const list = encode(rel);
  const listFile = path.join(dir, 'list');
  fs.writeFileSync(listFile, list);

  const group = `cacheOpen of a ${n}-file cache, nothing changed (stat hash remembered)`;
  const o = opener(cachePath, list, root, rel.length);
  const [mine, native] = await interleaved(o.open, LIMIT, ['--root', root, '--list', listFile, '--cache', cachePath,
    '--threads', THREADS], QUICK ? 1 : 6, QUICK ? 1 : 15);
  if (o.status() !== Status.Unchanged) console.error(`cache-open bench: status ${o.status()}, not Unchanged`);
  report({ group, name: 'tarvik cacheOpen', value: mine, unit: 's/op', base: true });
  if (native) {
    report({ group, name: '(a) native read + fstatat on every processor (limit)', value: native.seconds, unit: 's/op',
      note: `${native.threads} threads; tarvik ${(mine / native.seconds).toFixed(2)}x the limit` });
  }
  const abs = rel.map((r) => path.join(root, r));
  for (const [label, sum] of [['(b) file-entry-cache, metadata (default)', false], ['    file-entry-cache, checksum', true]]) {
    const run = fileEntryCacheRun(dir, abs, sum);
    run();  // the cache on disk now describes every file
    const changed = run();
    if (changed !== 0) console.error(`cache-open bench: file-entry-cache saw ${changed} changed files`);
    const t = await bestOf(run, QUICK ? 1 : 5);
    report({ group, name: label, value: t, unit: 's/op' });
  }

  // One stored entry off from its file: its file is hashed again on every open.
  const one = `cacheOpen of a ${n}-file cache, one file changed`;
  const i = rel.length >> 1;
  const touched = entries.map((e, k) => (k === i ? { ...e, mtimeNs: e.mtimeNs - 1000n } : e));
  const rewritten = entries.map((e, k) => (k === i ? { ...e, mtimeNs: e.mtimeNs - 1000n, digest: Buffer.alloc(16, 1) } : e));
  report({ group: one, name: 'tarvik cacheOpen, nothing changed', value: mine, unit: 's/op', base: true });
  for (const [label, stored, status] of [['tarvik cacheOpen, one file touched (same content)', touched, Status.StatRefreshed],
    ['tarvik cacheOpen, one file changed at the same size', rewritten, Status.Changed]]) {
    const file = path.join(dir, `${status}.bin`);
    writeCache(file, stored, rel);
    const oc = opener(file, list, root, rel.length);
    const t = await bestOf(oc.open, QUICK ? 1 : 60);
    if (oc.status() !== status) console.error(`cache-open bench: ${label}: status ${oc.status()}`);
    report({ group: one, name: label, value: t, unit: 's/op' });
  }
}

// A tree of `count` real files of a few bytes each, in folders of 100, kept under bench/.data,
// and a cache of it written by the add-on once the files are too old to be racy. Every file
// has its own inode, so an open meets what a big tree's opens meet (no path seen twice).
async function statTree(count) {
  const root = path.join(DATA, `stat-tree-${count}`);
  const rel = [];
  for (let i = 0; i < count; i++) rel.push(`d${String(Math.floor(i / 100)).padStart(5, '0')}/f${i}.js`);
  rel.sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  const done = path.join(root, '.complete');
  if (!fs.existsSync(done)) {
    fs.rmSync(root, { recursive: true, force: true });
    for (let i = 0; i < count; i += 100) fs.mkdirSync(path.join(root, `d${String(i / 100).padStart(5, '0')}`), { recursive: true });
    for (const r of rel) fs.writeFileSync(path.join(root, r), r);
    fs.writeFileSync(done, '');
  }
  const age = Date.now() - fs.statSync(done).mtimeMs;
  if (age < 2500) await new Promise((resolve) => setTimeout(resolve, 2500 - age));
  const cachePath = path.join(DATA, `stat-tree-${count}.tvk`);
  const listFile = `${cachePath}.list`;
  const list = encode(rel);
  fs.writeFileSync(listFile, list);
  await FileHashCache.create(cachePath, { root, files: rel });
  return { root, rel, list, listFile, cachePath };
}

// Opens of a real tree of `count` files, nothing changed: the flat open and the class's,
// against the limit, interleaved.
async function realTree(count) {
  const t = await statTree(count);
  const n = count.toLocaleString('en-US');
  const group = `cacheOpen of ${n} real files, nothing changed`;
  const o = opener(t.cachePath, t.list, t.root, t.rel.length);
  const blocks = QUICK ? 1 : 6;
  const runs = QUICK ? 1 : count > 50000 ? 5 : 15;
  const [mine, native] = await interleaved(o.open, LIMIT, ['--root', t.root, '--list', t.listFile, '--cache', t.cachePath,
    '--threads', THREADS], blocks, runs);
  const viaClass = async () => (await FileHashCache.open(t.cachePath, { root: t.root, files: t.rel })).close();
  const [cls] = await interleaved(viaClass, LIMIT, ['--root', t.root, '--list', t.listFile, '--cache', t.cachePath,
    '--threads', THREADS], blocks, runs);
  if (o.status() !== Status.Unchanged) console.error(`cache-open bench: ${n} real files: status ${o.status()}`);
  const ratio = (x) => (native ? `; ${(x / native.seconds).toFixed(2)}x the limit` : '');
  report({ group, name: 'tarvik cacheOpen', value: mine, unit: 's/op', base: true, note: `${(mine / count * 1e9).toFixed(0)} ns/entry${ratio(mine)}` });
  report({ group, name: 'FileHashCache.open + close (reports changes)', value: cls, unit: 's/op', note: ratio(cls).slice(2) });
  if (native) {
    report({ group, name: 'native read + fstatat on every processor (limit)', value: native.seconds, unit: 's/op',
      note: `${native.threads} threads` });
  }
}

// A million real files: time per entry and what the open adds to the process, in a child that
// opens nothing else.
async function million(count) {
  const t = await statTree(count);
  const group = `cacheOpen of ${count.toLocaleString('en-US')} real files, nothing changed (a fresh process)`;
  const r = spawnSync(process.execPath, ['--expose-gc', __filename, '--scale-child', t.cachePath, t.listFile, t.root, String(count)],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
  if (r.status !== 0) {
    console.error(`cache-open bench: child for ${count} failed`);
    return;
  }
  const m = JSON.parse(r.stdout);
  const native = nativeLimit(LIMIT, ['--root', t.root, '--list', t.listFile, '--cache', t.cachePath, '--threads', THREADS,
    '--rounds', '3']);
  const mb = (x) => (x / 1048576).toFixed(1);
  report({
    group, name: 'tarvik cacheOpen', value: m.seconds, unit: 's/op', base: true,
    note: `${(m.seconds / count * 1e9).toFixed(0)} ns/entry; image ${mb(m.imageBytes)} MiB, memory growth ${mb(m.growthBytes)} MiB (${(m.growthBytes / m.imageBytes).toFixed(2)}x image)`,
  });
  if (native) report({ group, name: 'native read + fstatat on every processor (limit)', value: native.seconds, unit: 's/op', note: `${native.threads} threads` });
  report({ group, name: 'tarvik cacheOpen, no cache file (a cold build)', value: m.coldSeconds, unit: 's/op',
    note: 'no file is looked at; the folder of every file is, once per folder, for the write' });
}

async function scaleChild([file, listFile, root, countText]) {
  const count = Number(countText);
  const list = fs.readFileSync(listFile);
  const o = opener(file, list, root, count);
  global.gc();
  // Resident size, not the peak: a child's peak starts at its parent's.
  const before = process.memoryUsage().rss;
  const first = await o.open();
  const growth = process.memoryUsage().rss - before;
  const imageBytes = first.length;
  if (o.status() !== Status.Unchanged) console.error(`cache-open bench: ${count} entries: status ${o.status()}`);
  let best = Infinity;
  for (let i = 0; i < (QUICK ? 1 : 5); i++) {
    global.gc();
    const t0 = process.hrtime.bigint();
    await o.open();
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
  }
  // A cold build's open, as FileHashCache asks it (changes reported), of a cache not there yet.
  const coldPath = `${file}.cold`;
  let cold = Infinity;
  for (let i = 0; i < (QUICK ? 1 : 5); i++) {
    fs.rmSync(coldPath, { force: true });
    const c = opener(coldPath, list, root, count);
    c.state.writeUInt32LE(1, 88);
    global.gc();
    const t0 = process.hrtime.bigint();
    await c.open();
    cold = Math.min(cold, Number(process.hrtime.bigint() - t0) / 1e9);
    if (c.status() !== Status.NoCache) console.error(`cache-open bench: cold open: status ${c.status()}`);
  }
  fs.rmSync(coldPath, { force: true });
  process.stdout.write(JSON.stringify({ seconds: best, imageBytes, growthBytes: growth, coldSeconds: cold }));
}

if (process.argv[2] === '--scale-child') {
  scaleChild(process.argv.slice(3)).catch((e) => { console.error(e); process.exit(1); });
} else {
  (async () => {
    await tenThousand();
    await realTree(QUICK ? 480 : 100000);
    // A million files take a minute to make and 4 GB of disk: full runs only.
    if (!QUICK) await million(1000000);
  })().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
