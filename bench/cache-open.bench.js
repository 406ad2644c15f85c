'use strict';
// Opening a file-hash cache of the files benchmark's tree: nothing changed, one file touched,
// one file's content changed at the same size; against the native limit (read the cache file,
// fstatat every file under the root on 4 threads: bench/native/cache_open_limit.cc) and
// file-entry-cache reconciling the same files in-process. Then opens of synthetic caches of
// 100,000 and 1,000,000 entries, each in a fresh process, for time and memory growth.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { QUICK, DATA, report, tree, bestOf, interleaved } = require('./lib.js');
const addon = require('../lib/native.js');
const { cacheFile, entryOf, stateBuffer, Status } = require('../test/helpers/cache-file.js');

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
    '--threads', '4'], QUICK ? 1 : 6, QUICK ? 1 : 15);
  if (o.status() !== Status.Unchanged) console.error(`cache-open bench: status ${o.status()}, not Unchanged`);
  report({ group, name: 'tarvik cacheOpen', value: mine, unit: 's/op', base: true });
  if (native) {
    report({ group, name: '(a) native read + fstatat x4 threads (limit)', value: native.seconds, unit: 's/op', note: `${native.threads} threads` });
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

// A synthetic cache of `count` entries: the tree's paths over and over, every entry matching
// its file, so nothing changed and every entry is stat'ed.
function scale(counts) {
  const base = treeCache(QUICK ? 48 : 10000);
  const group = 'cacheOpen of synthetic caches, nothing changed (each in a fresh process)';
  for (const count of counts) {
    const file = path.join(DATA, `cache-open-synthetic-${count}.bin`);
    const listFile = `${file}.list`;
    const rel = [];
    const entries = [];
    for (let k = 0; k < count; k++) {
      rel.push(base.rel[k % base.rel.length]);
      entries.push(base.entries[k % base.rel.length]);
    }
    writeCache(file, entries, rel);
    fs.writeFileSync(listFile, encode(rel));
    const r = spawnSync(process.execPath, ['--expose-gc', __filename, '--scale-child', file, listFile, base.root, String(count)],
      { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
    if (r.status !== 0) {
      console.error(`cache-open bench: scale child for ${count} failed`);
      continue;
    }
    const m = JSON.parse(r.stdout);
    const mb = (x) => (x / 1048576).toFixed(1);
    report({
      group, name: `${count.toLocaleString('en-US')} entries`, value: m.seconds, unit: 's/op', base: count === counts[0],
      note: `${(m.seconds / count * 1e9).toFixed(0)} ns/entry; image ${mb(m.imageBytes)} MiB, memory growth ${mb(m.growthBytes)} MiB (${(m.growthBytes / m.imageBytes).toFixed(2)}x image)`,
    });
  }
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
  process.stdout.write(JSON.stringify({ seconds: best, imageBytes, growthBytes: growth }));
}

if (process.argv[2] === '--scale-child') {
  scaleChild(process.argv.slice(3)).catch((e) => { console.error(e); process.exit(1); });
} else {
  (async () => {
    await tenThousand();
    scale(QUICK ? [480, 4800] : [100000, 1000000]);
  })().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
