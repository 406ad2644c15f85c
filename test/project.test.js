'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { windows, windowsLacks } = require('./helpers/platform.js');
const {
  findProjectRoot, findProjectRootSync, findNearestProjectFiles, findNearestProjectFilesSync,
  cacheOpenLockOnly, cacheFireCancel, cacheClose,
} = require('../lib/native.js');

const ROOT_KEYS = ['gitRoot', 'gitSuperRoot', 'nearestPackageJson', 'rootPackageJson',
  'nearestTsconfigJson', 'rootTsconfigJson', 'nearestNodeModules', 'rootNodeModules',
  'rootLockfile'];
const NEAREST_KEYS = ['packageJson', 'tsconfigJson', 'nodeModules'];

// Fixtures live in one temporary directory (resolved, since /tmp may itself be a link). Walks
// are bounded by its parent so that whatever lies above it cannot change a result.
const base = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-project-')));
const above = path.dirname(base);
test.after(() => fs.rmSync(base, { recursive: true, force: true }));

let fixtureCount = 0;
// Builds a tree from entries relative to a fresh directory: "x/" is a directory, anything
// else a file (its parents made as needed). Returns the directory.
function tree(entries) {
  const dir = path.join(base, `t${fixtureCount++}`);
  fs.mkdirSync(dir);
  for (const entry of entries) {
    const full = path.join(dir, entry);
    if (entry.endsWith('/')) fs.mkdirSync(full, { recursive: true });
    else {
      fs.mkdirSync(path.dirname(full), { recursive: true });
      fs.writeFileSync(full, '{}');
    }
  }
  return dir;
}

// Expected answers: every key null unless given, given ones relative to `dir` ('.' for itself).
function expectRoot(dir, given) {
  return Object.fromEntries(ROOT_KEYS.map((k) => [k, given[k] === undefined ? null : path.join(dir, given[k])]));
}

// Both forms must agree; returns the answer.
async function root(...args) {
  const sync = findProjectRootSync(...args);
  assert.deepStrictEqual(Object.keys(sync), ROOT_KEYS);
  assert.deepStrictEqual(await findProjectRoot(...args), sync);
  return sync;
}
async function nearest(...args) {
  const sync = findNearestProjectFilesSync(...args);
  assert.deepStrictEqual(Object.keys(sync), NEAREST_KEYS);
  assert.deepStrictEqual(await findNearestProjectFiles(...args), sync);
  return sync;
}

test('project root of typical layouts', async () => {
  const cases = [
    {
      name: 'a plain repository',
      entries: ['.git/', 'package.json', 'tsconfig.json', 'node_modules/', 'src/lib/'],
      start: 'src/lib',
      want: {
        gitRoot: '.', nearestPackageJson: 'package.json', rootPackageJson: 'package.json',
        nearestTsconfigJson: 'tsconfig.json', rootTsconfigJson: 'tsconfig.json',
        nearestNodeModules: 'node_modules', rootNodeModules: 'node_modules',
      },
    },
    {
      name: 'a monorepo started in a package; nothing above the repository is reported',
      entries: ['package.json', 'tsconfig.json', 'node_modules/', 'repo/.git/', 'repo/package.json',
        'repo/node_modules/', 'repo/packages/app/package.json', 'repo/packages/app/tsconfig.json',
        'repo/packages/app/node_modules/', 'repo/packages/app/src/'],
      start: 'repo/packages/app/src',
      want: {
        gitRoot: 'repo', nearestPackageJson: 'repo/packages/app/package.json',
        rootPackageJson: 'repo/package.json', nearestTsconfigJson: 'repo/packages/app/tsconfig.json',
        rootTsconfigJson: 'repo/packages/app/tsconfig.json',
        nearestNodeModules: 'repo/packages/app/node_modules', rootNodeModules: 'repo/node_modules',
      },
    },
    {
      name: '.git as a file inside an outer repository',
      entries: ['outer/.git/', 'outer/package.json', 'outer/mods/lib/.git',
        'outer/mods/lib/package.json', 'outer/mods/lib/src/'],
      start: 'outer/mods/lib/src',
      want: {
        gitRoot: 'outer/mods/lib', gitSuperRoot: 'outer',
        nearestPackageJson: 'outer/mods/lib/package.json', rootPackageJson: 'outer/mods/lib/package.json',
      },
    },
    {
      name: 'nested .git directories: the outermost is the super root',
      entries: ['a/.git/', 'a/b/.git/', 'a/b/c/.git/', 'a/b/c/d/'],
      start: 'a/b/c/d',
      want: { gitRoot: 'a/b/c', gitSuperRoot: 'a' },
    },
    {
      name: 'no repository: everything up to the top of the walk',
      entries: ['package.json', 'node_modules/', 'a/package.json', 'a/tsconfig.json', 'a/b/c/'],
      start: 'a/b/c',
      want: {
        nearestPackageJson: 'a/package.json', rootPackageJson: 'package.json',
        nearestTsconfigJson: 'a/tsconfig.json', rootTsconfigJson: 'a/tsconfig.json',
        nearestNodeModules: 'node_modules', rootNodeModules: 'node_modules',
      },
    },
    {
      name: 'inside node_modules/pkg/lib: the node_modules on the walk is itself the answer',
      entries: ['node_modules/', 'proj/package.json', 'proj/node_modules/pkg/package.json',
        'proj/node_modules/pkg/lib/'],
      start: 'proj/node_modules/pkg/lib',
      want: {
        nearestPackageJson: 'proj/node_modules/pkg/package.json', rootPackageJson: 'proj/package.json',
        nearestNodeModules: 'proj/node_modules', rootNodeModules: 'node_modules',
      },
    },
    {
      name: 'markers of the wrong kind do not count',
      entries: ['x/package.json/', 'x/tsconfig.json/', 'x/node_modules', 'x/.git/x', 'x/y/'],
      start: 'x/y',
      want: { gitRoot: 'x' },
    },
  ];
  for (const c of cases) {
    const dir = tree(c.entries);
    const got = await root(path.join(dir, c.start), above);
    assert.deepStrictEqual(got, expectRoot(dir, c.want), c.name);
  }
});

test('a .git entry that is neither a directory nor a regular file marks nothing', { skip: windowsLacks('fifos') }, async () => {
  const dir = tree(['repo/.git/', 'repo/package.json', 'repo/dangling/', 'repo/fifo/']);
  fs.symlinkSync('/nonexistent-target', path.join(dir, 'repo/dangling/.git'));
  assert.strictEqual(spawnSync('mkfifo', [path.join(dir, 'repo/fifo/.git')]).status, 0);
  for (const start of ['repo/dangling', 'repo/fifo']) {
    const got = await root(path.join(dir, start), above);
    assert.strictEqual(got.gitRoot, path.join(dir, 'repo'), start);
    assert.strictEqual(got.nearestPackageJson, path.join(dir, 'repo/package.json'), start);
  }
});

const haveGit = spawnSync('git', ['--version']).status === 0;
test('submodule and linked work tree agree with git', { skip: !haveGit && 'git is not installed' }, async () => {
  const dir = tree([]);
  const env = { ...process.env, HOME: dir, GIT_CONFIG_NOSYSTEM: '1', GIT_AUTHOR_NAME: 't',
    GIT_AUTHOR_EMAIL: 't@t', GIT_COMMITTER_NAME: 't', GIT_COMMITTER_EMAIL: 't@t' };
  const git = (cwd, ...args) => {
    const r = spawnSync('git', ['-c', 'protocol.file.allow=always', '-c', 'init.defaultBranch=main', ...args],
      { cwd, env, encoding: 'utf8' });
    assert.strictEqual(r.status, 0, `git ${args.join(' ')}: ${r.stderr}`);
    return r.stdout.trim();
  };
  for (const name of ['lib', 'outer']) {
    fs.mkdirSync(path.join(dir, name));
    git(path.join(dir, name), 'init', '-q');
    fs.writeFileSync(path.join(dir, name, 'package.json'), '{}');
    git(path.join(dir, name), 'add', 'package.json');
    git(path.join(dir, name), 'commit', '-qm', 'start');
  }
  const outer = path.join(dir, 'outer');
  git(outer, 'submodule', 'add', '-q', path.join(dir, 'lib'), 'mods/lib');
  git(outer, 'worktree', 'add', '-q', 'trees/side');
  const sub = path.join(outer, 'mods/lib');
  const side = path.join(outer, 'trees/side');
  fs.mkdirSync(path.join(sub, 'src'));
  fs.mkdirSync(path.join(side, 'src'));

  for (const start of [path.join(sub, 'src'), path.join(side, 'src')]) {
    const got = await root(start, above);
    assert.strictEqual(got.gitRoot, git(start, 'rev-parse', '--show-toplevel'));
    assert.strictEqual(got.gitSuperRoot, outer);
    assert.strictEqual(got.rootPackageJson, path.join(got.gitRoot, 'package.json'));
  }
  // git names the superproject of a submodule only; a linked work tree has none.
  assert.strictEqual(git(path.join(sub, 'src'), 'rev-parse', '--show-superproject-working-tree'), outer);
  assert.strictEqual(git(outer, 'rev-parse', '--show-toplevel'), (await root(outer, above)).gitRoot);
});

test('lockfile: the newest of the three beside the outermost package.json, earlier names on ties', async () => {
  const cases = [
    { mtimes: { 'pnpm-lock.yaml': 100, 'yarn.lock': 200 }, want: 'yarn.lock' },
    { mtimes: { 'pnpm-lock.yaml': 200, 'yarn.lock': 200 }, want: 'pnpm-lock.yaml' },
    { mtimes: { 'pnpm-lock.yaml': 300, 'yarn.lock': 100, 'package-lock.json': 200 }, want: 'pnpm-lock.yaml' },
    { mtimes: { 'yarn.lock': 100, 'package-lock.json': 100 }, want: 'yarn.lock' },
    { mtimes: { 'package-lock.json': 1 }, want: 'package-lock.json' },
    // Nanoseconds count: one apart is enough. Windows stamps in 100 ns, and Node's conversion
    // of a time to that loses about 2 us: there 10 us apart.
    windows ? { mtimes: { 'pnpm-lock.yaml': 500.00001, 'yarn.lock': 500.00002 }, want: 'yarn.lock' }
      : { mtimes: { 'pnpm-lock.yaml': 500.000001, 'yarn.lock': 500.000002 }, want: 'yarn.lock' },
    { mtimes: {}, want: null },
  ];
  for (const c of cases) {
    const dir = tree(['package.json', 'pkg/package.json', 'pkg/yarn.lock']);
    for (const [name, seconds] of Object.entries(c.mtimes)) {
      const file = path.join(dir, name);
      fs.writeFileSync(file, '');
      fs.utimesSync(file, seconds, seconds);
    }
    const got = await root(path.join(dir, 'pkg'), above);
    assert.strictEqual(got.rootLockfile, c.want && path.join(dir, c.want), JSON.stringify(c.mtimes));
  }
  // A directory with a lockfile's name does not count.
  const dir = tree(['package.json', 'pnpm-lock.yaml/', 'yarn.lock']);
  assert.strictEqual((await root(dir, above)).rootLockfile, path.join(dir, 'yarn.lock'));
});

test('stop paths: equal to, above and beside the start, missing, second, file', async () => {
  const dir = tree(['package.json', 'a/package.json', 'a/b/package.json', 'a/b/c/', 'side/']);
  const start = path.join(dir, 'a/b/c');
  const pkg = (rel) => path.join(dir, rel, 'package.json');
  const cases = [
    { stops: [start], nearest: null, root: null },
    { stops: [path.join(dir, 'a')], nearest: pkg('a/b'), root: pkg('a/b') },
    { stops: [path.join(dir, 'a/')], nearest: pkg('a/b'), root: pkg('a/b') },
    // Beside the start: the walk ends at their common ancestor.
    { stops: [path.join(dir, 'a/side')], nearest: pkg('a/b'), root: pkg('a/b') },
    { stops: [path.join(dir, 'side')], nearest: pkg('a/b'), root: pkg('a') },
    // A missing stop path is its nearest existing ancestor.
    { stops: [path.join(dir, 'a/gone/deeper')], nearest: pkg('a/b'), root: pkg('a/b') },
    { stops: [path.join(dir, 'a/b/package.json')], nearest: null, root: null },
    { stops: [above, path.join(dir, 'a')], nearest: pkg('a/b'), root: pkg('a/b') },
    { stops: ['', path.join(dir, 'a')], nearest: pkg('a/b'), root: pkg('a/b') },
    { stops: [42, path.join(dir, 'a')], nearest: pkg('a/b'), root: pkg('a/b') },
    { stops: [above, 7], nearest: pkg('a/b'), root: pkg('.') },
    // A NUL ends no path early: such a stop names no directory, so it bounds nothing.
    { stops: [`${path.join(dir, 'a')}\0/x`, above], nearest: pkg('a/b'), root: pkg('.') },
    // A stop below the start makes the start one of its ancestors.
    { stops: [path.join(start, 'deeper'), above], nearest: null, root: null },
  ];
  for (const c of cases) {
    const got = await root(start, ...c.stops);
    assert.strictEqual(got.nearestPackageJson, c.nearest, JSON.stringify(c.stops));
    assert.strictEqual(got.rootPackageJson, c.root, JSON.stringify(c.stops));
    const near = await nearest(start, ...c.stops);
    assert.strictEqual(near.packageJson, c.nearest, JSON.stringify(c.stops));
  }
  // A stop equal to the start examines nothing at all.
  assert.deepStrictEqual(await root(start, start), expectRoot(dir, {}));
  assert.deepStrictEqual(await nearest(start, start), { packageJson: null, tsconfigJson: null, nodeModules: null });
});

test('start paths: a file, a link, a missing path, a relative path, a trailing slash', { skip: windowsLacks('links') }, async () => {
  const dir = tree(['.git/', 'package.json', 'src/index.js', 'src/package.json', 'other/']);
  fs.symlinkSync(path.join(dir, 'src'), path.join(dir, 'other/link'));
  fs.symlinkSync(path.join(dir, 'src/index.js'), path.join(dir, 'other/file-link'));
  fs.symlinkSync(path.join(dir, 'nowhere'), path.join(dir, 'src/dangling'));
  const want = expectRoot(dir, { gitRoot: '.', nearestPackageJson: 'src/package.json', rootPackageJson: 'package.json' });
  const starts = [
    path.join(dir, 'src'),
    path.join(dir, 'src/'),
    path.join(dir, 'src/index.js'),
    path.join(dir, 'other/link'),
    path.join(dir, 'other/file-link'),
    path.join(dir, 'src/missing/deeper/still'),
    path.join(dir, 'src/dangling'),
    path.join(dir, 'src//missing//'),
    path.join(dir, 'other/../src'),
    path.relative(process.cwd(), path.join(dir, 'src')),
    path.relative(process.cwd(), path.join(dir, 'src/missing')),
    `${dir}/other/link/../src/missing`,
  ];
  for (const start of starts) {
    assert.deepStrictEqual(await root(start, above), want, start);
    const near = await nearest(start, above);
    assert.strictEqual(near.packageJson, want.nearestPackageJson, start);
  }
  // A start that is a file's impossible child is cut back to the file's directory.
  assert.deepStrictEqual(await root(path.join(dir, 'src/index.js/x'), above), want);
});

test('the walk budget: the 128th directory is examined, the 129th is not', async () => {
  const parts = Array.from({ length: 130 }, () => 'd');
  const dir = tree([]);
  const deep = path.join(dir, ...parts);
  fs.mkdirSync(deep, { recursive: true });
  // Levels counted from the start: level 0 is the start, level 127 the last examined.
  const level = (n) => path.join(dir, ...parts.slice(0, parts.length - n));
  fs.writeFileSync(path.join(level(127), 'package.json'), '{}');
  fs.writeFileSync(path.join(level(128), 'package.json'), '{}');
  fs.writeFileSync(path.join(level(128), 'tsconfig.json'), '{}');
  fs.mkdirSync(path.join(level(127), 'node_modules'));
  const got = await root(deep, above);
  assert.strictEqual(got.rootPackageJson, path.join(level(127), 'package.json'));
  assert.strictEqual(got.nearestTsconfigJson, null);
  const near = await nearest(deep, above);
  assert.deepStrictEqual(near, {
    packageJson: path.join(level(127), 'package.json'), tsconfigJson: null,
    nodeModules: path.join(level(127), 'node_modules'),
  });
});

test('a marker whose full path would not fit in 4096 bytes is not probed', { skip: windowsLacks('longPaths') }, async () => {
  // A directory of 4082 bytes: "/package.json" and its NUL just fit, "/tsconfig.json" does not.
  const dir = tree([]);
  let deep = dir;
  while (deep.length < 4082 - 201) deep = path.join(deep, 'x'.repeat(200));
  deep = path.join(deep, 'y'.repeat(4082 - deep.length - 1));
  assert.strictEqual(deep.length, 4082);
  fs.mkdirSync(deep, { recursive: true });
  // The second name is too long for a path of its own: made from inside the directory.
  const home = process.cwd();
  process.chdir(deep);
  try {
    fs.writeFileSync('package.json', '{}');
    fs.writeFileSync('tsconfig.json', '{}');
  } finally {
    process.chdir(home);
  }
  const got = await root(deep, above);
  assert.strictEqual(got.nearestPackageJson, path.join(deep, 'package.json'));
  assert.strictEqual(got.nearestTsconfigJson, null);
  assert.strictEqual(got.rootLockfile, null);
  const near = await nearest(deep, dir);
  assert.strictEqual(near.packageJson, path.join(deep, 'package.json'));
  assert.strictEqual(near.tsconfigJson, null);
  process.chdir(deep);
  fs.unlinkSync('tsconfig.json');  // nor can the cleanup remove it by its full path
  process.chdir(home);
});

test('nearest project files: first of each, ending where the last is found', async () => {
  const dir = tree(['node_modules/', 'package.json', 'a/tsconfig.json', 'a/b/package.json', 'a/b/c/',
    'all/package.json', 'all/tsconfig.json', 'all/node_modules/', 'p/node_modules/pkg/',
    'q/node_modules/pkg/node_modules/', 'w/x\\node_modules/pkg/']);
  const cases = [
    { start: 'a/b/c', want: ['a/b/package.json', 'a/tsconfig.json', 'node_modules'] },
    { start: 'all', want: ['all/package.json', 'all/tsconfig.json', 'all/node_modules'] },
    { start: 'p/node_modules/pkg', want: ['package.json', null, 'p/node_modules'] },
    { start: 'q/node_modules/pkg', want: ['package.json', null, 'q/node_modules/pkg/node_modules'] },
    // A backslash before the name marks a node_modules directory on the walk as well.
    { start: 'w/x\\node_modules/pkg', want: ['package.json', null, 'w/x\\node_modules'] },
  ];
  for (const c of cases) {
    const got = await nearest(path.join(dir, c.start), above);
    assert.deepStrictEqual(got, Object.fromEntries(NEAREST_KEYS.map((k, i) => [k, c.want[i] && path.join(dir, c.want[i])])), c.start);
  }
  // No git handling: a repository boundary does not stop it.
  const repo = tree(['package.json', 'repo/.git/', 'repo/src/']);
  assert.strictEqual((await nearest(path.join(repo, 'repo/src'), above)).packageJson, path.join(repo, 'package.json'));
});

test('no stop path: the walk goes on above the fixture to the root', async () => {
  const dir = tree(['a/package.json', 'a/b/']);
  const got = findProjectRootSync(path.join(dir, 'a/b'));
  assert.strictEqual(got.nearestPackageJson, path.join(dir, 'a/package.json'));
  // Whatever lies above the fixture can only make rootPackageJson an ancestor's.
  const rootDir = path.dirname(got.rootPackageJson);
  assert.ok(path.join(dir, 'a').startsWith(rootDir), got.rootPackageJson);
  const clean = [above, ...ancestors(above)].every((d) => !fs.existsSync(path.join(d, 'package.json')));
  if (clean) assert.strictEqual(got.rootPackageJson, path.join(dir, 'a/package.json'));
});

// Every answer names an entry of a folder on the way up from the start, in this system's
// spelling: the walk stops at the root of the file system, which on Windows is the root of the
// start's drive (it never goes on to another drive, nor to the current folder).
test('a walk ends at the root of the file system, or of the drive it started on', async () => {
  const top = path.parse(base).root;  // '/', or 'C:\\'
  const under = (start, answer) => {
    const folder = path.dirname(answer);
    return folder === start || start.startsWith(folder.endsWith(path.sep) ? folder : `${folder}${path.sep}`);
  };
  const fixture = tree(['x/package.json', 'x/y/']);
  const fixtureStart = path.join(fixture, 'x', 'y');
  assert.strictEqual((await nearest(fixtureStart)).packageJson, path.join(fixture, 'x', 'package.json'));
  for (const start of [top, fixtureStart]) {
    const answers = [...Object.values(await root(start)), ...Object.values(await nearest(start))];
    for (const answer of answers.filter((a) => a !== null)) {
      assert.ok(under(start, answer), `from ${start}: ${answer}`);
      assert.strictEqual(path.parse(answer).root, top, `from ${start}: ${answer}`);
    }
  }
});

function ancestors(p) {
  const out = [];
  for (let d = path.dirname(p); d !== p; p = d, d = path.dirname(d)) out.push(d);
  return out;
}

test('argument errors of all four functions', async () => {
  const forms = [
    ['findProjectRoot', findProjectRoot, findProjectRootSync, 'findProjectRootSync', 'findProjectRoot'],
    ['findNearestProjectFiles', findNearestProjectFiles, findNearestProjectFilesSync,
      'findNearestProjectFilesSync', 'findNearestProjectFiles'],
  ];
  for (const [name, async, sync, syncName, walkName] of forms) {
    for (const args of [[], [42], [null], [undefined, '/'], [{}], [Buffer.from('/tmp')]]) {
      assert.throws(() => sync(...args), { name: 'TypeError', message: `${syncName}: startPath must be a string` });
      let promise;
      assert.doesNotThrow(() => { promise = async(...args); });
      await assert.rejects(promise, (e) => e instanceof TypeError && e.message === `${name}: startPath must be a string` && e.code === undefined);
    }
    assert.throws(() => sync(''), (e) => e.constructor === Error && e.message === `${walkName}: start path is empty`);
    await assert.rejects(async(''), (e) => e.constructor === Error && e.message === `${walkName}: start path is empty`);
    // An empty start is an error even when the stop paths are fine.
    assert.throws(() => sync('', '/'), { message: `${walkName}: start path is empty` });
  }
});

test('a start that cannot be resolved gives nulls, not errors', async () => {
  const dir = tree(['.git/', 'package.json', 'x/y/']);
  // A start holding a NUL names no directory at all, not the part before the NUL.
  for (const start of [`/${'x'.repeat(4095)}`, `${dir}\0/x/y`, `${dir}/x/y\0`, '\0']) {
    assert.deepStrictEqual(await root(start), Object.fromEntries(ROOT_KEYS.map((k) => [k, null])), JSON.stringify(start));
    assert.deepStrictEqual(await nearest(start), { packageJson: null, tsconfigJson: null, nodeModules: null },
      JSON.stringify(start));
  }
});

test('the async form resolves a relative path when its pool step runs', (t) => {
  const one = tree(['rel/package.json']);
  const two = tree(['rel/package.json']);
  if (spawnSync('taskset', ['--version']).status !== 0) return t.skip('taskset (util-linux) is not installed');
  // On one processor the pool has two threads. Lock waits give their thread back, so what keeps
  // the relative tasks queued until after the chdir below is a long queue ahead of them: small
  // compressions of shared memory (read in place, queued in a moment, each a fraction of a
  // millisecond to run), about half a second of work in all.
  const script = `
    const native = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native.js'))});
    const [one, two, above] = process.argv.slice(1);
    const block = Buffer.from(new SharedArrayBuffer(192 << 10));
    for (let i = 0; i < block.length; i += 8) block[i] = (i * 2654435761) >>> 24;
    process.chdir(one);
    const ahead = Array.from({ length: 3000 }, () => native.lz4CompressBlockAsync(block));
    const later = native.findProjectRoot('rel', above);
    const laterNearest = native.findNearestProjectFiles('rel', above);
    const now = native.findProjectRootSync('rel', above);
    process.chdir(two);
    Promise.all([later, laterNearest, ...ahead]).then(([l, n]) => {
      process.stdout.write(JSON.stringify({ now: now.nearestPackageJson, later: l.nearestPackageJson, nearest: n.packageJson }));
    });
  `;
  const r = spawnSync('taskset', ['-c', '0', process.execPath, '-e', script, one, two, above], { encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stderr);
  const got = JSON.parse(r.stdout);
  assert.strictEqual(got.now, path.join(one, 'rel/package.json'));
  assert.strictEqual(got.later, path.join(two, 'rel/package.json'));
  assert.strictEqual(got.nearest, path.join(two, 'rel/package.json'));
});

test('a current directory that is gone: relative paths resolve to nothing', { skip: windowsLacks('cwdGone') }, () => {
  const dir = tree(['gone/']);
  const script = `
    const { findProjectRootSync } = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native.js'))});
    process.chdir(${JSON.stringify(path.join(dir, 'gone'))});
    require('fs').rmdirSync(${JSON.stringify(path.join(dir, 'gone'))});
    const r = ['x', '.'].map((p) => Object.values(findProjectRootSync(p, ${JSON.stringify(above)})));
    process.stdout.write(JSON.stringify(r));`;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(JSON.parse(r.stdout), [ROOT_KEYS.map(() => null), ROOT_KEYS.map(() => null)]);
});

test('results are fresh plain objects, in worker threads too', async () => {
  const { Worker } = require('node:worker_threads');
  const dir = tree(['package.json', 'src/']);
  const a = findProjectRootSync(path.join(dir, 'src'), above);
  const b = findProjectRootSync(path.join(dir, 'src'), above);
  assert.notStrictEqual(a, b);
  for (const value of [a, await findProjectRoot(dir, above), findNearestProjectFilesSync(dir, above)]) {
    assert.strictEqual(Object.getPrototypeOf(value), Object.prototype);
    for (const key of Object.keys(value)) {
      const d = Object.getOwnPropertyDescriptor(value, key);
      assert.ok(d.writable && d.enumerable && d.configurable, key);
    }
  }
  a.gitRoot = 'changed';
  assert.strictEqual(findProjectRootSync(path.join(dir, 'src'), above).gitRoot, null);
  // Each environment builds its results on its own; one that ends leaves the others working.
  const script = `
    const { parentPort, workerData } = require('node:worker_threads');
    const addon = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native.js'))});
    addon.findProjectRoot(workerData.start, workerData.stop).then((r) =>
      parentPort.postMessage([r, addon.findNearestProjectFilesSync(workerData.start, workerData.stop)]));`;
  for (let round = 0; round < 2; round++) {
    const worker = new Worker(script, { eval: true, workerData: { start: path.join(dir, 'src'), stop: above } });
    // Listen for the exit first: a worker that ends before its message was read emits both
    // at once, before an await on the message alone would resume.
    const exited = new Promise((resolve) => worker.once('exit', resolve));
    const [r, n] = await new Promise((resolve, reject) => worker.once('message', resolve).once('error', reject));
    await exited;
    assert.deepStrictEqual(r, b);
    assert.strictEqual(n.packageJson, path.join(dir, 'package.json'));
    assert.deepStrictEqual(findProjectRootSync(path.join(dir, 'src'), above), b);
  }
});
