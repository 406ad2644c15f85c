'use strict';
// The cache as users meet it. FileHashCache against the flat calls it wraps (open and write of
// the 10,000-file tree, nothing changed), and `tarvik changed` as a whole process against
// `git status --porcelain` on the same tree committed in a repository and against a script
// doing the same job with file-entry-cache; a cycle with a value on every file against
// file-entry-cache's `meta.data`; get() on each file of an open cache. Rows of one group are
// measured interleaved.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { QUICK, DATA, tree, report } = require('./lib.js');
const native = require('../lib/native.js');
const { FileHashCache } = require('../lib/cache/file-hash-cache.js');

const COUNT = QUICK ? 48 : 10000;
const TARVIK = path.join(__dirname, '..', 'bin', 'tarvik.js');
const BLOCKS = QUICK ? 1 : 6;
const RUNS = QUICK ? 1 : 5;

// Best run of each contender, alternating blocks of runs so that load changes hit all alike.
// `all`, when given, receives every run's seconds per contender.
async function interleaved(contenders, all = contenders.map(() => [])) {
  const best = contenders.map(() => Infinity);
  for (const c of contenders) await c.run();  // warm-up
  for (let b = 0; b < BLOCKS; b++) {
    for (let i = 0; i < contenders.length; i++) {
      for (let r = 0; r < RUNS; r++) {
        const t0 = process.hrtime.bigint();
        await contenders[i].run();
        const t = Number(process.hrtime.bigint() - t0) / 1e9;
        all[i].push(t);
        best[i] = Math.min(best[i], t);
      }
    }
  }
  return best;
}

const median = (times) => [...times].sort((a, b) => a - b)[Math.floor((times.length - 1) / 2)];

// Files stored within 2 s of a change are hashed again on the next open; the benchmark wants
// the steady state, where nothing is.
async function settled(root) {
  const age = Date.now() - fs.statSync(path.join(root, '.complete')).ctimeMs;
  if (age < 2500) await new Promise((resolve) => setTimeout(resolve, 2500 - age));
}

async function classAgainstFlat(root, files) {
  const group = `FileHashCache open + write, ${COUNT.toLocaleString('en-US')} files, nothing changed`;
  const flatPath = path.join(DATA, `cache-flat-${COUNT}.tvk`);
  const classPath = path.join(DATA, `cache-class-${COUNT}.tvk`);
  const list = Buffer.from(files.map((f) => `${f}\0`).join(''));
  const rootDir = Buffer.from(`${root}\0`);
  const state = Buffer.alloc(97 + Buffer.byteLength(flatPath));
  state.write(flatPath, 96);
  state.writeInt32LE(-1, 20);
  state.writeUInt32LE(files.length, 84);

  let flatStatus = -1;
  const flat = async () => {
    const image = await native.cacheOpen(state, list, rootDir);
    flatStatus = state.readUInt32LE(24);
    if ((await native.cacheWrite(state, image, list, rootDir, null, null)) !== 0) throw new Error('cacheWrite failed');
  };
  let classStatus = '';
  const viaClass = async () => {
    const cache = await FileHashCache.open(classPath, { root, files });
    classStatus = cache.status;
    await cache.write();
  };
  // A new array each time is checked again, and sorted when it is not in order (the same
  // array is recognised).
  const viaClassNewList = (order) => async () => {
    const cache = await FileHashCache.open(classPath, { root, files: order(files.slice()) });
    await cache.write();
  };
  const [f, c, n, u] = await interleaved([{ run: flat }, { run: viaClass }, { run: viaClassNewList((l) => l) },
    { run: viaClassNewList((l) => l.reverse()) }]);
  report({ group, name: 'flat cacheOpen + cacheWrite', value: f, unit: 's/op', base: true, note: `status ${flatStatus}` });
  report({ group, name: 'FileHashCache.open + write', value: c, unit: 's/op', note: `status ${classStatus}` });
  report({ group, name: 'FileHashCache.open + write, a new list each time', value: n, unit: 's/op',
    note: 'in order: checked' });
  report({ group, name: 'FileHashCache.open + write, a new list in reverse', value: u, unit: 's/op',
    note: 'checked and sorted' });
}

// A lint-like cycle with a value on every file: open, read each file's value back, give each
// file a value again, store. file-entry-cache doing the same with `meta.data` (metadata
// strategy, its default) in the same process, interleaved.
async function valuesCycle(root, files) {
  const group = `a cycle with a value on each of ${COUNT.toLocaleString('en-US')} files, nothing changed`;
  const cachePath = path.join(DATA, `cache-values-${COUNT}.tvk`);
  const value = (f, round) => ({ problems: [f.length % 7], config: 'c0ffee', round });
  let round = 0;
  let tarvikSeen = 0;
  const tarvik = async () => {
    const cache = await FileHashCache.open(cachePath, { root, files });
    round++;
    tarvikSeen = 0;
    for (const f of files) {
      if (cache.getJSON(f) !== undefined) tarvikSeen++;
      cache.setJSON(f, value(f, round));
    }
    await cache.write();
  };
  const fec = require('file-entry-cache');
  const abs = files.map((f) => path.join(root, f));
  let fecSeen = 0;
  const fileEntryCache = async () => {
    const cache = fec.create(`bench-values-${COUNT}`, DATA);
    round++;
    fecSeen = 0;
    for (const f of abs) {
      const d = cache.getFileDescriptor(f);
      if (!d.changed && d.meta.data !== undefined) fecSeen++;
      d.meta.data = value(f, round);
    }
    cache.reconcile();
  };
  const [t, e] = await interleaved([{ run: tarvik }, { run: fileEntryCache }]);
  if (tarvikSeen !== files.length || fecSeen !== files.length) {
    console.error(`cache-class bench: values seen: tarvik ${tarvikSeen}, file-entry-cache ${fecSeen} of ${files.length}`);
  }
  report({ group, name: 'FileHashCache open, getJSON + setJSON on each file, write', value: t, unit: 's/op', base: true });
  report({ group, name: 'file-entry-cache create, meta.data on each file, reconcile', value: e, unit: 's/op',
    note: `tarvik ${(e / t).toFixed(1)}x faster` });
}

// What a build tool asks of each file after the open: get() on every listed file of an open
// cache, per call.
async function getEach(root, files) {
  const group = `FileHashCache.get on each of ${COUNT.toLocaleString('en-US')} files, nothing changed`;
  const cachePath = path.join(DATA, `cache-get-${COUNT}.tvk`);
  await FileHashCache.create(cachePath, { root, files });
  const cache = await FileHashCache.open(cachePath, { root, files });
  let found = 0;
  const all = [];
  const [best] = await interleaved([{
    run: async () => {
      found = 0;
      for (const f of files) if (cache.get(f) !== undefined) found++;
    },
  }], [all]);
  cache.close();
  report({ group, name: 'FileHashCache.get, per call', value: best / files.length, unit: 's/op', base: true,
    note: `median ${((median(all) / files.length) * 1e9).toFixed(0)} ns; ${found} of ${files.length} found` });
}

function run(cmd, args, options) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 64 << 20, ...options });
  if (r.error) throw r.error;
  return r;
}

// The tree committed in a repository of its own (a copy, so that the tree stays as it is).
function gitCopy(root) {
  const repo = path.join(DATA, `git-tree-${COUNT}`);
  if (!fs.existsSync(path.join(repo, '.complete'))) {
    fs.rmSync(repo, { recursive: true, force: true });
    fs.cpSync(root, repo, { recursive: true });
    const git = (...args) => run('git', ['-c', 'user.name=bench', '-c', 'user.email=bench@example.invalid', ...args],
      { cwd: repo });
    git('init', '-q');
    git('add', '-A');
    git('commit', '-q', '-m', 'tree');
  }
  return repo;
}

// The same job with file-entry-cache: walk the tree, print what changed, save the cache.
const FEC_SCRIPT = `
  const fs = require('fs');
  const fec = require(${JSON.stringify(require.resolve('file-entry-cache'))});
  const [root, cacheFile, checksum] = process.argv.slice(1);
  const files = [];
  const walk = (dir, prefix) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      if (e.name === '.git') continue;
      const rel = prefix ? prefix + '/' + e.name : e.name;
      if (e.isDirectory()) walk(dir + '/' + e.name, rel);
      else if (e.isFile()) files.push(rel);
    }
  };
  walk(root, '');
  const cache = fec.createFromFile(cacheFile, { cwd: root, useCheckSum: checksum === '1' });
  const changed = cache.getUpdatedFiles(files);
  process.stdout.write(changed.map((f) => f + '\\n').join(''));
  cache.reconcile();
  process.exitCode = changed.length ? 1 : 0;
`;

async function changedCommand(root) {
  const group = `tarvik changed, ${COUNT.toLocaleString('en-US')} files, nothing changed (whole process)`;
  const repo = gitCopy(root);
  const cache = path.join(DATA, `changed-${COUNT}.cache`);
  const fecCache = (mode) => path.join(DATA, `fec-${mode}-${COUNT}.json`);
  const tarvik = () => run(process.execPath, [TARVIK, 'changed', '--cache', cache], { cwd: repo });
  const piped = () => run('sh', ['-c', `git ls-files -z | "${process.execPath}" "${TARVIK}" changed -0 --cache "${cache}.list" -`],
    { cwd: repo });
  const fec = (checksum) => () => run(process.execPath, ['-e', FEC_SCRIPT, repo, fecCache(checksum), checksum]);
  const git = () => run('git', ['status', '--porcelain'], { cwd: repo });
  const startup = () => run(process.execPath, ['-e', '0']);
  const contenders = [tarvik, piped, git, fec('0'), fec('1'), startup];
  // Record the steady state first: every cache knows the tree, and git's index is fresh.
  for (let i = 0; i < 2; i++) for (const c of contenders) c();
  const check = tarvik();
  if (check.status !== 0) console.error(`cache bench: tarvik changed exited ${check.status}: ${check.stdout.slice(0, 200)}${check.stderr}`);
  const all = contenders.map(() => []);
  const best = await interleaved(contenders.map((c) => ({ run: c })), all);
  const names = ['tarvik changed (lists with git)', 'git ls-files -z | tarvik changed -0 -', 'git status --porcelain',
    'node + file-entry-cache, metadata', 'node + file-entry-cache, checksum', 'node -e 0 (start-up alone)'];
  names.forEach((name, i) => report({ group, name, value: best[i], unit: 's/op', base: i === 0,
    note: `median ${(median(all[i]) * 1e3).toFixed(2)} ms` }));
  // What tarvik adds to Node's bare start, against git status: best against best, median
  // against median (the start and git measured in the same blocks).
  const [mine, , gitStatus, , , start] = all;
  const beyond = { best: best[0] - best[5], median: median(mine) - median(start) };
  const gitTime = { best: best[2], median: median(gitStatus) };
  report({ group, name: 'tarvik changed less node -e 0', value: beyond.best, unit: 's/op',
    note: `median ${(beyond.median * 1e3).toFixed(2)} ms; ${(beyond.best / gitTime.best).toFixed(2)}x git status best, ` +
      `${(beyond.median / gitTime.median).toFixed(2)}x median` });
}

(async () => {
  const { root, paths } = tree(COUNT);
  const files = paths.map((p) => path.relative(root, p)).sort();
  await settled(root);
  await classAgainstFlat(root, files);
  await valuesCycle(root, files);
  await getEach(root, files);
  await changedCommand(root);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
