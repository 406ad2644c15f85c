'use strict';
// The tarvik command itself: help, version, unknown commands, and what it needs of the add-on.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { version } = require('../package.json');

const root = path.join(__dirname, '..');
const bin = path.join(root, 'bin', 'tarvik.js');
const tarvik = (args, env = {}) => spawnSync(process.execPath, [bin, ...args],
  { encoding: 'utf8', env: { ...process.env, ...env } });

test('help and version on standard output, usage errors on standard error', () => {
  for (const flag of ['--version', '-V']) {
    const r = tarvik([flag]);
    assert.deepStrictEqual([r.status, r.stdout, r.stderr], [0, `tarvik ${version}\n`, ''], flag);
  }
  for (const flag of ['--help', '-h', 'help']) {
    const r = tarvik([flag]);
    assert.strictEqual(r.status, 0, flag);
    assert.match(r.stdout, /^usage: tarvik <command>/);
    assert.match(r.stdout, /-V, --version/);
    assert.strictEqual(r.stderr, '');
  }
  for (const [args, message] of [[[], 'tarvik: missing command\n'], [['frobnicate'], "tarvik: unknown command 'frobnicate'\n"],
    [['--bogus'], "tarvik: unknown command '--bogus'\n"]]) {
    const r = tarvik(args);
    assert.strictEqual(r.status, 2, args.join(' '));
    assert.strictEqual(r.stdout, '', args.join(' '));
    assert.ok(r.stderr.startsWith(`${message}usage: tarvik <command>`), r.stderr);
  }
});

test('help works before the add-on is built; a command that needs it says so once', () => {
  const unbuilt = { TARVIK_ADDON: path.join(root, 'build', 'no-such-dir', 'tarvik.node') };
  for (const args of [['--help'], ['--version'], ['hash', '--help'], ['root', '--help'], ['lz4', '--help'],
    ['changed', '--help'], ['hash', '--bogus']]) {
    const r = tarvik(args, unbuilt);
    assert.strictEqual(r.status, args[1] === '--bogus' ? 2 : 0, `${args.join(' ')}: ${r.stderr}`);
    assert.doesNotMatch(r.stderr, /not built/, args.join(' '));
  }
  for (const args of [['hash', 'package.json'], ['root'], ['lz4', 'compress', 'package.json', '-'],
    ['changed', '--cache', path.join(os.tmpdir(), 'tarvik-unbuilt.cache'), 'package.json']]) {
    const r = tarvik(args, unbuilt);
    assert.strictEqual(r.status, 1, args.join(' '));
    assert.match(r.stderr, /^tarvik: the native add-on is not built \(/, args.join(' '));
  }
});

test("the README's main-job command works as written in a fresh clone", { skip: spawnSync('xxh128sum', ['--version']).status !== 0 && 'xxh128sum is not installed' }, () => {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const line = readme.split('\n').find((l) => l.startsWith('npx tarvik hash '));
  assert.ok(line, 'the README shows the command');
  const args = line.replace(/\s+#.*$/, '').slice('npx tarvik hash '.length);
  const files = spawnSync('sh', ['-c', `for f in ${args}; do [ -f "$f" ] && echo "$f"; done`], { cwd: root, encoding: 'utf8' })
    .stdout.split('\n').filter(Boolean);
  assert.ok(files.length > 0, `${args} names files`);
  const ours = spawnSync('sh', ['-c', `exec "$0" "$1" hash ${args}`, process.execPath, bin], { cwd: root });
  const theirs = spawnSync('sh', ['-c', `exec xxh128sum ${args}`], { cwd: root });
  assert.strictEqual(ours.status, 0, ours.stderr.toString());
  assert.ok(ours.stdout.equals(theirs.stdout));
});
