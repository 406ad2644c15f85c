'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const bin = path.join(__dirname, '..', 'bin', 'tarvik.js');
const tarvik = (args, options = {}) => spawnSync(process.execPath, [bin, 'root', ...args], { encoding: 'utf8', ...options });

const KEYS = ['gitRoot', 'gitSuperRoot', 'nearestPackageJson', 'rootPackageJson', 'nearestTsconfigJson',
  'rootTsconfigJson', 'nearestNodeModules', 'rootNodeModules', 'rootLockfile'];

// A repository with a package inside; the fixture sits in a fresh temporary directory, and
// only the answers inside it are compared (what lies above it is not ours).
const base = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-cli-root-')));
test.after(() => fs.rmSync(base, { recursive: true, force: true }));
for (const dir of ['repo/.git', 'repo/node_modules', 'repo/pkg/src']) fs.mkdirSync(path.join(base, dir), { recursive: true });
for (const file of ['repo/package.json', 'repo/yarn.lock', 'repo/pkg/package.json', 'repo/pkg/src/index.js']) fs.writeFileSync(path.join(base, file), '{}');
const repo = path.join(base, 'repo');
const want = {
  gitRoot: repo, gitSuperRoot: null, nearestPackageJson: path.join(repo, 'pkg/package.json'),
  rootPackageJson: path.join(repo, 'package.json'), nearestTsconfigJson: null, rootTsconfigJson: null,
  nearestNodeModules: path.join(repo, 'node_modules'), rootNodeModules: path.join(repo, 'node_modules'),
  rootLockfile: path.join(repo, 'yarn.lock'),
};

test('tarvik root prints the nine answers, "-" for none, from PATH or the current directory', () => {
  const lines = KEYS.map((k) => `${k}: ${want[k] === null ? '-' : want[k]}`).join('\n') + '\n';
  for (const [args, cwd] of [[[path.join(repo, 'pkg/src')]], [[], path.join(repo, 'pkg/src')],
    [['src'], path.join(repo, 'pkg')], [['--', path.join(repo, 'pkg/src/index.js')]]]) {
    const r = tarvik(args, { cwd });
    assert.strictEqual(r.status, 0, r.stderr);
    assert.strictEqual(r.stdout, lines, JSON.stringify(args));
  }
});

test('tarvik root --json prints one object with nulls', () => {
  const r = tarvik(['--json', path.join(repo, 'pkg/src')]);
  assert.strictEqual(r.status, 0, r.stderr);
  const got = JSON.parse(r.stdout);
  assert.deepStrictEqual(Object.keys(got), KEYS);
  assert.deepStrictEqual(got, want);
});

test('tarvik root: help, bad options and too many paths', () => {
  const help = tarvik(['--help']);
  assert.strictEqual(help.status, 0);
  assert.match(help.stdout, /^usage: tarvik root/);
  for (const args of [['--nope'], ['a', 'b']]) {
    const r = tarvik(args);
    assert.strictEqual(r.status, 2, JSON.stringify(args));
    assert.strictEqual(r.stdout, '');
    assert.match(r.stderr, /^tarvik root: .*\nusage: tarvik root/);
  }
  const list = spawnSync(process.execPath, [bin, '--help'], { encoding: 'utf8' });
  assert.match(list.stdout, /^ {2}root +\S/m);
});

test('tarvik root: an empty PATH is an error, not a walk', () => {
  const r = tarvik(['']);
  assert.strictEqual(r.status, 1);
  assert.strictEqual(r.stderr, 'tarvik: findProjectRoot: start path is empty\n');
});

test('tarvik root: a PATH that does not exist is an error, not the answers of an ancestor', () => {
  for (const missing of [path.join(repo, 'pkg/nothing'), path.join(repo, 'package.json/x')]) {
    const r = tarvik([missing]);
    assert.strictEqual(r.status, 1, missing);
    assert.strictEqual(r.stdout, '');
    const shown = missing.replace(/[\\^$.*+?()[\]{}|]/g, '\\$&');  // a Windows path holds backslashes
    assert.match(r.stderr, new RegExp(`^tarvik root: cannot access '${shown}': (No such file or directory|Not a directory)\\n$`));
  }
});
