'use strict';
// Opening a file-hash cache of the files benchmark's tree: nothing changed, one file touched,
// one file's content changed at the same size; against the native limit (read the cache file,
// fstatat every file under the root on every processor: bench/native/cache_open_limit.cc) and
// file-entry-cache reconciling the same files in-process. Then trees of 10,000 and 100,000
// real files against the same limit, and (full runs only) 1,000,000 real files in a fresh
// process, for time per entry and memory growth; each of them also against git on the same
// files. Ratios are given on best and on median.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { QUICK, DATA, report, tree, bestOf, interleaved, nativeLimit } = require('./lib.js');
const addon = require('../lib/native.js');
const { FileHashCache } = require('../lib/cache/file-hash-cache.js');
const { cacheFile, entryOf, stateBuffer, Status } = require('../test/helpers/cache-file.js');

const THREADS = String(Math.max(os.availableParallelism(), 1));

const FILE_COUNT = QUICK ? 48 : 10000;
const BUILD = path.resolve(__dirname, '..', process.env.TARVIK_BUILD_DIR || 'build');
const LIMIT = path.join(BUILD, 'bench', 'native', 'cache_open_limit');
const lz4 = (b) => addon.lz4CompressBlock(b);
const encode = (paths) => Buffer.from(paths.map((p) => `${p}\0`).join(''));

// Best and median of a list of seconds.
function spread(times) {
  const sorted = [...times].sort((a, b) => a - b);
  return { best: sorted[0], median: sorted[Math.floor((sorted.length - 1) / 2)] };
}
const ms = (s) => `${(s * 1e3).toFixed(2)} ms`;
const ratioNote = (mine, other, what) =>
  `${(mine.best / other.best).toFixed(2)}x ${what} best, ${(mine.median / other.median).toFixed(2)}x median`;

// Every run of `fn` and every round of the limit, alternating blocks of each so that a change
// of load hits both alike: { mine: { best, median }, limit: { best, median, threads } | null }.
async function againstLimit(fn, limitArgs, blocks, runs) {
  await fn();
  const mine = [];
  const limit = [];
  let threads = 0;
  for (let b = 0; b < blocks; b++) {
    for (let i = 0; i < runs; i++) {
      const t0 = process.hrtime.bigint();
      await fn();
      mine.push(Number(process.hrtime.bigint() - t0) / 1e9);
    }
    const r = nativeLimit(LIMIT, [...limitArgs, '--rounds', String(runs)]);
    if (r) {
      limit.push(...(r.rounds || [r.seconds]));
      threads = r.threads;
    }
  }
  return { mine: spread(mine), limit: limit.length ? { ...spread(limit), threads } : null };
}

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
  const limitArgs = ['--root', t.root, '--list', t.listFile, '--cache', t.cachePath, '--threads', THREADS];
  const flat = await againstLimit(o.open, limitArgs, blocks, runs);
  const viaClass = async () => (await FileHashCache.open(t.cachePath, { root: t.root, files: t.rel })).close();
  const cls = await againstLimit(viaClass, limitArgs, blocks, runs);
  if (o.status() !== Status.Unchanged) console.error(`cache-open bench: ${n} real files: status ${o.status()}`);
  const ratio = (x, l) => (l ? `; ${ratioNote(x, l, 'the limit')}` : '');
  report({ group, name: 'tarvik cacheOpen', value: flat.mine.best, unit: 's/op', base: true,
    note: `median ${ms(flat.mine.median)}; ${(flat.mine.best / count * 1e9).toFixed(0)} ns/entry${ratio(flat.mine, flat.limit)}` });
  report({ group, name: 'FileHashCache.open + close (reports changes)', value: cls.mine.best, unit: 's/op',
    note: `median ${ms(cls.mine.median)}${ratio(cls.mine, cls.limit)}` });
  if (flat.limit) {
    report({ group, name: 'native read + fstatat on every processor (limit)', value: flat.limit.best, unit: 's/op',
      note: `median ${ms(flat.limit.median)}; ${flat.limit.threads} threads` });
  }
  await againstGit(t, count);
}

// The same tree committed in a git repository of its own (made once, kept under bench/.data),
// and FileHashCache against git as build tools meet both: an open of the unchanged tree
// against `git update-index -q --refresh`, and one file edited then open -> changes() ->
// write against `git status --porcelain -uno` after the same edit. git runs as a whole
// process; its start (a few ms) is part of its figure.
async function againstGit(t, count) {
  const repo = path.join(DATA, `stat-git-${count}`);
  const git = (...args) => spawnSync('git', ['-c', 'user.name=bench', '-c', 'user.email=bench@example.invalid', ...args],
    { cwd: repo, encoding: 'utf8', maxBuffer: 1 << 30 });
  if (!fs.existsSync(path.join(repo, '.complete'))) {
    fs.rmSync(repo, { recursive: true, force: true });
    fs.mkdirSync(repo, { recursive: true });
    if (git('init', '-q').status !== 0) return;  // no git here
    // The repository's work tree is the tree itself, so both read the same files.
    git('config', 'core.worktree', t.root);
    git('add', '-A');
    git('commit', '-qm', 'tree');
    fs.writeFileSync(path.join(repo, '.complete'), '');
  }
  const gitDir = ['--git-dir', path.join(repo, '.git')];
  const refresh = () => git(...gitDir, 'update-index', '-q', '--refresh');
  const status = () => git(...gitDir, 'status', '--porcelain', '-uno');
  const n = count.toLocaleString('en-US');
  const cachePath = path.join(DATA, `stat-git-${count}.tvk`);
  await FileHashCache.create(cachePath, { root: t.root, files: t.rel });
  const open = async () => (await FileHashCache.open(cachePath, { root: t.root, files: t.rel })).close();
  // One file rewritten with other content of the same size before each cycle, for each side.
  const edited = path.join(t.root, t.rel[t.rel.length >> 1]);
  const original = fs.readFileSync(edited);
  let flip = 0;
  const edit = () => fs.writeFileSync(edited, (flip ^= 1) ? original.toString().toUpperCase() : original);
  const cycle = async () => {
    const cache = await FileHashCache.open(cachePath, { root: t.root, files: t.rel });
    await cache.changes();
    await cache.write();
  };
  refresh();
  status();
  const rounds = QUICK ? 1 : count > 500000 ? 5 : 9;
  const times = { open: [], refresh: [], cycle: [], status: [] };
  const time = async (key, fn) => {
    const t0 = process.hrtime.bigint();
    await fn();
    times[key].push(Number(process.hrtime.bigint() - t0) / 1e9);
  };
  await open();
  for (let r = 0; r < rounds; r++) {
    await time('open', open);
    await time('refresh', refresh);
    edit();
    await time('cycle', cycle);
    edit();
    await time('status', status);
  }
  fs.writeFileSync(edited, original);
  refresh();
  const s = Object.fromEntries(Object.entries(times).map(([k, v]) => [k, spread(v)]));
  const group = `FileHashCache against git, ${n} real files`;
  report({ group, name: 'FileHashCache.open + close, nothing changed', value: s.open.best, unit: 's/op', base: true,
    note: `median ${ms(s.open.median)}; ${ratioNote(s.open, s.refresh, 'git')}` });
  report({ group, name: 'git update-index -q --refresh (whole process)', value: s.refresh.best, unit: 's/op',
    note: `median ${ms(s.refresh.median)}` });
  report({ group, name: 'FileHashCache open -> changes() -> write, one file edited', value: s.cycle.best, unit: 's/op',
    note: `median ${ms(s.cycle.median)}; ${ratioNote(s.cycle, s.status, 'git')}` });
  report({ group, name: 'git status --porcelain -uno, one file edited (whole process)', value: s.status.best, unit: 's/op',
    note: `median ${ms(s.status.median)}` });
}

// A million real files: time per entry and what the open adds to the process, in a child that
// opens nothing else.
async function million(count) {
  const t = await statTree(count);
  const group = `cacheOpen of ${count.toLocaleString('en-US')} real files, nothing changed (a fresh process)`;
  // Fresh processes and the limit in turn, so that a change of load hits both alike.
  const children = [];
  const limitRounds = [];
  let native = null;
  for (let b = 0; b < (QUICK ? 1 : 3); b++) {
    const r = spawnSync(process.execPath, ['--expose-gc', __filename, '--scale-child', t.cachePath, t.listFile, t.root, String(count)],
      { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
    if (r.status !== 0) {
      console.error(`cache-open bench: child for ${count} failed`);
      return;
    }
    children.push(JSON.parse(r.stdout));
    const l = nativeLimit(LIMIT, ['--root', t.root, '--list', t.listFile, '--cache', t.cachePath, '--threads', THREADS,
      '--rounds', String(children[b].times.length)]);
    if (l) {
      native = l;
      limitRounds.push(...(l.rounds || [l.seconds]));
    }
  }
  const m = { ...children[0], first: spread(children.map((c) => c.first)).median };
  const mine = spread(children.flatMap((c) => c.times));
  const limit = limitRounds.length ? spread(limitRounds) : null;
  const mb = (x) => (x / 1048576).toFixed(1);
  report({
    group, name: 'tarvik cacheOpen', value: mine.best, unit: 's/op', base: true,
    note: `median ${ms(mine.median)}; first open of a process ${ms(m.first)} (median); ${(mine.best / count * 1e9).toFixed(0)} ns/entry; ` +
      `image ${mb(m.imageBytes)} MiB, memory growth ${mb(m.growthBytes)} MiB (${(m.growthBytes / m.imageBytes).toFixed(2)}x image)` +
      (limit ? `; ${ratioNote(mine, limit, 'the limit')}` : ''),
  });
  if (limit) {
    report({ group, name: 'native read + fstatat on every processor (limit)', value: limit.best, unit: 's/op',
      note: `median ${ms(limit.median)}; ${native.threads} threads` });
  }
  report({ group, name: 'tarvik cacheOpen, no cache file (a cold build)', value: m.coldSeconds, unit: 's/op',
    note: 'no file is looked at; the folder of every file is, once per folder, for the write' });
  await againstGit(t, count);
}

async function scaleChild([file, listFile, root, countText]) {
  const count = Number(countText);
  const list = fs.readFileSync(listFile);
  const o = opener(file, list, root, count);
  global.gc();
  // Resident size, not the peak: a child's peak starts at its parent's.
  const before = process.memoryUsage().rss;
  const start = process.hrtime.bigint();
  const first = await o.open();
  const firstSeconds = Number(process.hrtime.bigint() - start) / 1e9;
  const growth = process.memoryUsage().rss - before;
  const imageBytes = first.length;
  if (o.status() !== Status.Unchanged) console.error(`cache-open bench: ${count} entries: status ${o.status()}`);
  const times = [];
  for (let i = 0; i < (QUICK ? 1 : 7); i++) {
    global.gc();
    const t0 = process.hrtime.bigint();
    await o.open();
    times.push(Number(process.hrtime.bigint() - t0) / 1e9);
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
  process.stdout.write(JSON.stringify({ times, first: firstSeconds, imageBytes, growthBytes: growth, coldSeconds: cold }));
}

if (process.argv[2] === '--scale-child') {
  scaleChild(process.argv.slice(3)).catch((e) => { console.error(e); process.exit(1); });
} else {
  (async () => {
    await tenThousand();
    await realTree(QUICK ? 480 : 10000);
    await realTree(QUICK ? 960 : 100000);
    // A million files take a minute to make and 4 GB of disk: full runs only.
    if (!QUICK) await million(1000000);
  })().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
