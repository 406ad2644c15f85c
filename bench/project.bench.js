'use strict';
// Project root discovery from 8 levels below a repository root that has package.json and
// tsconfig.json at two levels: tarvik's walk against the same nine answers got with find-up,
// find-up-simple, a plain fs.statSync loop (the JavaScript floor) and a C loop of the same
// stat probes (the limit).
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { QUICK, measure, measureAsync, report } = require('./lib.js');
const { findProjectRoot, findProjectRootSync } = require('../lib/native.js');

const base = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-bench-project-')));
const repo = path.join(base, 'repo');
const mid = path.join(repo, 'packages', 'app', 'src', 'lib');
const start = path.join(mid, 'a', 'b', 'c', 'd');
fs.mkdirSync(start, { recursive: true });
fs.mkdirSync(path.join(repo, '.git'));
fs.mkdirSync(path.join(repo, 'node_modules'));
for (const dir of [repo, mid]) {
  fs.writeFileSync(path.join(dir, 'package.json'), '{}');
  fs.writeFileSync(path.join(dir, 'tsconfig.json'), '{}');
}
fs.writeFileSync(path.join(repo, 'package-lock.json'), '{}');
process.on('exit', () => fs.rmSync(base, { recursive: true, force: true }));

// The lockfile beside the outermost package.json, as tarvik chooses it (newest, ties to the
// earlier name); find-up has no say in this part.
function newestLockfile(dir) {
  let best = null;
  let bestTime = -1n;
  for (const name of ['pnpm-lock.yaml', 'yarn.lock', 'package-lock.json']) {
    const st = fs.statSync(path.join(dir, name), { throwIfNoEntry: false, bigint: true });
    if (st && st.isFile() && (best === null || st.mtimeNs > bestTime)) {
      best = path.join(dir, name);
      bestTime = st.mtimeNs;
    }
  }
  return best;
}

function answers(gitDir, superDirs, packages, tsconfigs, modules) {
  const gitRoot = gitDir ? path.dirname(gitDir) : null;
  const outer = superDirs.length ? path.dirname(superDirs[superDirs.length - 1]) : null;
  const rootPackageJson = packages.length ? packages[packages.length - 1] : null;
  return {
    gitRoot, gitSuperRoot: outer,
    nearestPackageJson: packages[0] || null, rootPackageJson,
    nearestTsconfigJson: tsconfigs[0] || null, rootTsconfigJson: tsconfigs[tsconfigs.length - 1] || null,
    nearestNodeModules: modules[0] || null, rootNodeModules: modules[modules.length - 1] || null,
    rootLockfile: rootPackageJson && newestLockfile(path.dirname(rootPackageJson)),
  };
}

// find-up: one walk per marker, bounded by the git root found first. (Only a .git directory
// is looked for; a .git file would take another walk.)
function findUpSyncAnswers(fu, cwd) {
  const gitDir = fu.findUpSync('.git', { cwd, type: 'directory' });
  const gitRoot = gitDir ? path.dirname(gitDir) : undefined;
  const superDirs = gitRoot ? fu.findUpMultipleSync('.git', { cwd: path.dirname(gitRoot), type: 'directory' }) : [];
  return answers(gitDir, superDirs,
    fu.findUpMultipleSync('package.json', { cwd, stopAt: gitRoot }),
    fu.findUpMultipleSync('tsconfig.json', { cwd, stopAt: gitRoot }),
    fu.findUpMultipleSync('node_modules', { cwd, stopAt: gitRoot, type: 'directory' }));
}
async function findUpAsyncAnswers(fu, cwd) {
  const gitDir = await fu.findUp('.git', { cwd, type: 'directory' });
  const gitRoot = gitDir ? path.dirname(gitDir) : undefined;
  const [superDirs, packages, tsconfigs, modules] = await Promise.all([
    gitRoot ? fu.findUpMultiple('.git', { cwd: path.dirname(gitRoot), type: 'directory' }) : [],
    fu.findUpMultiple('package.json', { cwd, stopAt: gitRoot }),
    fu.findUpMultiple('tsconfig.json', { cwd, stopAt: gitRoot }),
    fu.findUpMultiple('node_modules', { cwd, stopAt: gitRoot, type: 'directory' }),
  ]);
  return answers(gitDir, superDirs, packages, tsconfigs, modules);
}

// find-up-simple finds one match per walk: the outermost ones take a walk per match.
function allUp(findUp, name, cwd, options) {
  const found = [];
  for (let hit = findUp(name, { cwd, ...options }); hit; ) {
    found.push(hit);
    const dir = path.dirname(hit);
    if (dir === options.stopAt || dir === path.dirname(dir)) break;
    hit = findUp(name, { cwd: path.dirname(dir), ...options });
  }
  return found;
}
async function allUpAsync(findUp, name, cwd, options) {
  const found = [];
  for (let hit = await findUp(name, { cwd, ...options }); hit; ) {
    found.push(hit);
    const dir = path.dirname(hit);
    if (dir === options.stopAt || dir === path.dirname(dir)) break;
    hit = await findUp(name, { cwd: path.dirname(dir), ...options });
  }
  return found;
}
function simpleSyncAnswers(fs2, cwd) {
  const gitDir = fs2.findUpSync('.git', { cwd, type: 'directory' });
  const gitRoot = gitDir ? path.dirname(gitDir) : undefined;
  const superDirs = gitRoot ? allUp(fs2.findUpSync, '.git', path.dirname(gitRoot), { type: 'directory' }) : [];
  return answers(gitDir, superDirs,
    allUp(fs2.findUpSync, 'package.json', cwd, { stopAt: gitRoot }),
    allUp(fs2.findUpSync, 'tsconfig.json', cwd, { stopAt: gitRoot }),
    allUp(fs2.findUpSync, 'node_modules', cwd, { stopAt: gitRoot, type: 'directory' }));
}
async function simpleAsyncAnswers(fs2, cwd) {
  const gitDir = await fs2.findUp('.git', { cwd, type: 'directory' });
  const gitRoot = gitDir ? path.dirname(gitDir) : undefined;
  const [superDirs, packages, tsconfigs, modules] = await Promise.all([
    gitRoot ? allUpAsync(fs2.findUp, '.git', path.dirname(gitRoot), { type: 'directory' }) : [],
    allUpAsync(fs2.findUp, 'package.json', cwd, { stopAt: gitRoot }),
    allUpAsync(fs2.findUp, 'tsconfig.json', cwd, { stopAt: gitRoot }),
    allUpAsync(fs2.findUp, 'node_modules', cwd, { stopAt: gitRoot, type: 'directory' }),
  ]);
  return answers(gitDir, superDirs, packages, tsconfigs, modules);
}

// The JavaScript floor: the very probes tarvik makes, one fs.statSync each.
function statLoopAnswers(cwd) {
  const r = { gitRoot: null, gitSuperRoot: null, nearestPackageJson: null, rootPackageJson: null,
    nearestTsconfigJson: null, rootTsconfigJson: null, nearestNodeModules: null, rootNodeModules: null,
    rootLockfile: null };
  const opts = { throwIfNoEntry: false };
  let outer = null;
  for (let dir = cwd, n = 0; n < 128; n++) {
    const git = fs.statSync(path.join(dir, '.git'), opts);
    if (git && (git.isDirectory() || git.isFile())) {
      if (r.gitRoot === null) r.gitRoot = dir;
      if (git.isDirectory()) outer = dir;
    }
    if (r.gitRoot === null || r.gitRoot === dir) {
      const pkg = path.join(dir, 'package.json');
      if (fs.statSync(pkg, opts)?.isFile()) { r.nearestPackageJson ??= pkg; r.rootPackageJson = pkg; }
      const ts = path.join(dir, 'tsconfig.json');
      if (fs.statSync(ts, opts)?.isFile()) { r.nearestTsconfigJson ??= ts; r.rootTsconfigJson = ts; }
      const nm = path.join(dir, 'node_modules');
      if (fs.statSync(nm, opts)?.isDirectory()) { r.nearestNodeModules ??= nm; r.rootNodeModules = nm; }
    }
    const up = path.dirname(dir);
    if (up === dir) break;
    dir = up;
  }
  if (outer !== r.gitRoot) r.gitSuperRoot = outer;
  if (r.rootPackageJson) r.rootLockfile = newestLockfile(path.dirname(r.rootPackageJson));
  return r;
}

async function main() {
  const fu = await import('find-up');
  const fs2 = await import('find-up-simple');
  const want = findProjectRootSync(start);
  assert.strictEqual(want.nearestPackageJson, path.join(mid, 'package.json'));
  assert.strictEqual(want.rootLockfile, path.join(repo, 'package-lock.json'));
  // Every contender must give the same nine answers before it is timed.
  assert.deepStrictEqual(await findProjectRoot(start), want);
  assert.deepStrictEqual(findUpSyncAnswers(fu, start), want);
  assert.deepStrictEqual(await findUpAsyncAnswers(fu, start), want);
  assert.deepStrictEqual(simpleSyncAnswers(fs2, start), want);
  assert.deepStrictEqual(await simpleAsyncAnswers(fs2, start), want);
  assert.deepStrictEqual(statLoopAnswers(start), want);

  const group = 'project root: 9 answers from 8 levels below the repository root';
  const note = `${start.split('/').length - 1} directories deep`;
  const buildDir = path.resolve(__dirname, '..', process.env.TARVIK_BUILD_DIR || 'build');
  const limit = path.join(buildDir, 'bench', 'native', 'project_limit');
  const haveLimit = fs.existsSync(limit);
  // The walk and its C limit are timed in turns, best of each, so that a busy moment of the
  // machine does not land on one side only.
  let sync = Infinity;
  const native = { 'stat probes': Infinity, findRoot: Infinity };
  for (let pass = 0; pass < (QUICK ? 1 : 3); pass++) {
    sync = Math.min(sync, measure(() => findProjectRootSync(start)));
    if (!haveLimit) continue;
    const r = spawnSync(limit, [start, QUICK ? '0.02' : '0.2'], { encoding: 'utf8' });
    assert.strictEqual(r.status, 0, r.stderr);
    for (const line of r.stdout.trim().split('\n')) {
      const { name, value } = JSON.parse(line);
      native[name] = Math.min(native[name], value);
    }
  }
  report({ group, name: 'tarvik findProjectRootSync', value: sync, unit: 's/op', base: true, note });
  report({ group, name: 'find-up sync', value: measure(() => findUpSyncAnswers(fu, start)), unit: 's/op' });
  report({ group, name: 'find-up-simple sync', value: measure(() => simpleSyncAnswers(fs2, start)), unit: 's/op' });
  report({ group, name: 'fs.statSync loop (JS floor)', value: measure(() => statLoopAnswers(start)), unit: 's/op' });
  if (haveLimit) {
    report({ group, name: 'C stat loop (limit)', value: native['stat probes'], unit: 's/op', note: 'same probes, no realpath' });
    report({ group, name: 'tarvik walk in C, no JS', value: native.findRoot, unit: 's/op' });
  } else {
    report({ group, name: 'C stat loop (limit)', value: 0, unit: 's/op', note: `not built: ${limit}` });
  }

  const agroup = 'project root, asynchronous: one call awaited at a time';
  report({ group: agroup, name: 'tarvik findProjectRoot', value: await measureAsync(() => findProjectRoot(start)), unit: 's/op', base: true });
  report({ group: agroup, name: 'find-up async', value: await measureAsync(() => findUpAsyncAnswers(fu, start)), unit: 's/op' });
  report({ group: agroup, name: 'find-up-simple async', value: await measureAsync(() => simpleAsyncAnswers(fs2, start)), unit: 's/op' });
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
