'use strict';
// The tarvik command itself: help, version, unknown commands, and what it needs of the add-on.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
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
    ['changed', '--help'], ['hash', '--bogus'], ['hash', '--version'], ['changed', '-V']]) {
    const r = tarvik(args, unbuilt);
    // An unknown option of hash is status 1, as it is for xxh128sum.
    assert.strictEqual(r.status, args[1] === '--bogus' ? 1 : 0, `${args.join(' ')}: ${r.stderr}`);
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

// Every command's output, in the three ways it can end: written, a reader that went away, a
// descriptor that fails. The fixture is one small file and a cache beside it.
function outputFixture(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-out-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, 'f'), 'some bytes\n');
  fs.writeFileSync(path.join(dir, 'sums'), '03c5d4b4c8a9a4e8d1bba5a3f0e7a0ba  f\n');
  return dir;
}
// [arguments, exit status when standard output cannot be written]
const COMMANDS = [
  [['--help'], 1], [['--version'], 1], [['version'], 1],
  [['hash', 'f'], 1], [['hash', '-c', 'sums'], 1], [['hash', '--tree', '.'], 1], [['hash', '--help'], 1],
  [['root', '.'], 1], [['root', '--version'], 1], [['lz4', 'compress', 'f', '-'], 1],
  [['changed', '--cache', 'c.cache', '--dry-run', 'f'], 2],
];

test('--version and -V on every command: the package version on standard output', () => {
  for (const name of ['hash', 'changed', 'root', 'lz4', 'version']) {
    for (const flag of ['--version', '-V']) {
      const r = tarvik(name === 'version' ? [name] : [name, flag]);
      assert.deepStrictEqual([r.status, r.stdout, r.stderr], [0, `tarvik ${version}\n`, ''], `${name} ${flag}`);
    }
  }
});

// The child's standard output is a pipe whose reader is gone before the child starts writing,
// so every write it makes fails as 'cmd | head -1' makes the late ones fail.
function withClosedStdout(command, args, cwd) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.destroy();
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('error', reject);
    child.on('close', (status, signal) => resolve({ status, signal, stderr }));
  });
}

test('a closed pipe ends every command as it ends coreutils: killed by SIGPIPE (on Windows: status 141), nothing said', async (t) => {
  const cwd = outputFixture(t);
  const ended = process.platform === 'win32' ? { status: 141, signal: null } : { status: null, signal: 'SIGPIPE' };
  for (const [args] of COMMANDS) {
    const r = await withClosedStdout(process.execPath, [bin, ...args], cwd);
    assert.deepStrictEqual(r, { ...ended, stderr: '' }, args.join(' '));
  }
  if (process.platform === 'win32') return;  // no shell pipelines to compare with
  // In a shell: status 141. The reader closes its end long before Node has started.
  const sh = spawnSync('bash', ['-c', '"$0" "$1" hash f f f | (exec <&-); echo "${PIPESTATUS[0]}"', process.execPath, bin],
    { cwd, encoding: 'utf8' });
  assert.strictEqual(sh.stdout, '141\n', sh.stderr);
  if (spawnSync('xxh128sum', ['--version']).status === 0) {
    // xxh128sum starts fast enough to write before a reader spawned beside it has closed its
    // end, so it waits here until the reader is surely gone.
    const theirs = spawnSync('bash', ['-c', '{ sleep 0.2; xxh128sum f; } | (exec <&-); echo "${PIPESTATUS[0]}"'],
      { cwd, encoding: 'utf8' });
    assert.strictEqual(theirs.stdout, '141\n', 'xxh128sum, side by side');
  }
});

test('an output that fails otherwise is reported, and no command reports success', { skip: !fs.existsSync('/dev/full') && 'no /dev/full' }, (t) => {
  const cwd = outputFixture(t);
  for (const [args, status] of COMMANDS) {
    const full = fs.openSync('/dev/full', 'w');
    const r = spawnSync(process.execPath, [bin, ...args], { cwd, stdio: ['ignore', full, 'pipe'], encoding: 'utf8' });
    fs.closeSync(full);
    assert.strictEqual(r.status, status, `${args.join(' ')}: ${r.stderr}`);
    assert.match(r.stderr, /^tarvik( \w+)?: write error: No space left on device\n$/, args.join(' '));
  }
});
