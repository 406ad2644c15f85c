'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { parseArgs, defaultCachePath, rootRelative } = require('../lib/cli/changed.js');

const TARVIK = path.join(__dirname, '..', 'bin', 'tarvik.js');
const haveGit = spawnSync('git', ['--version']).status === 0;

function changed(args, options = {}) {
  const r = spawnSync(process.execPath, [TARVIK, 'changed', ...args], { encoding: 'utf8', ...options });
  if (r.error) throw r.error;
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

function project(t, files) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-changed-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  for (const [name, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), content);
  }
  return root;
}

test('tarvik changed: options, and usage errors exit 2', () => {
  assert.deepStrictEqual(parseArgs(['--cache', 'c', '--root=r', '-n', '-s', '--timeout', '1.5', '-0', '--', '-x']),
    { cache: 'c', root: 'r', dryRun: true, status: true, timeoutMs: 1500, nul: true, help: false,
      files: [Buffer.from('-x')] });
  assert.deepStrictEqual(parseArgs(['-']).files, [Buffer.from('-')]);
  // Names come from the raw arguments, options from the decoded ones.
  assert.deepStrictEqual(parseArgs(['--status', 'caf\ufffd'], [Buffer.from('--status'), Buffer.from('caf\xe9', 'latin1')]).files,
    [Buffer.from('caf\xe9', 'latin1')]);
  for (const [text, ms] of [['0', 0], ['2', 2000], ['.25', 250], ['3.', 3000]]) {
    assert.strictEqual(parseArgs([`--timeout=${text}`]).timeoutMs, ms, text);
  }
  assert.strictEqual(parseArgs([]).timeoutMs, -1, 'no limit by default');
  for (const [args, message] of [
    [['--cache'], /'--cache' needs a value/],
    [['--root='], /needs a non-empty value/],
    [['--dry-run=1'], /takes no value/],
    [['--bogus'], /unknown option '--bogus'/],
    [['-', 'a'], /cannot be combined/],
    [['--timeout', '-1'], /--timeout takes a number of seconds/],
    [['--timeout=1e3'], /--timeout takes a number of seconds/],
    [['--timeout', 'soon'], /--timeout takes a number of seconds/],
    [['--timeout', '9999999'], /from 0 to 2147483/],
  ]) {
    const r = changed(args);
    assert.strictEqual(r.status, 2, args.join(' '));
    assert.match(r.stderr, message);
    assert.strictEqual(r.stdout, '');
  }
  const help = changed(['--help']);
  assert.strictEqual(help.status, 0);
  assert.match(help.stdout, /usage: tarvik changed .*--dry-run/);
  assert.match(help.stdout, /Exit status: 0 when nothing changed, 1 when something did \(as with 'git diff --exit-code'/);
  assert.match(help.stdout, /inside a git work tree, the files git would list/);
  assert.match(help.stdout, /-s, --status +print A \(added\), M \(changed\) or D \(removed\)/);
  assert.match(help.stdout, /--timeout SECONDS/);
});

test('tarvik changed: the default cache path and names taken relative to the root', (t) => {
  const withModules = project(t, { 'node_modules/x/package.json': '{}' });
  assert.strictEqual(defaultCachePath(withModules),
    path.join(withModules, 'node_modules', '.cache', 'tarvik', 'changed.cache'));
  const plain = project(t, {});
  const other = project(t, {});
  const inXdg = defaultCachePath(plain, { XDG_CACHE_HOME: '/var/cache/me' });
  assert.match(inXdg, /^\/var\/cache\/me\/tarvik\/changed-[0-9a-f]{32}\.cache$/);
  assert.notStrictEqual(inXdg, defaultCachePath(other, { XDG_CACHE_HOME: '/var/cache/me' }), 'keyed by the root');
  // A relative XDG_CACHE_HOME is not a cache home.
  assert.strictEqual(path.dirname(defaultCachePath(plain, { XDG_CACHE_HOME: 'rel' })), path.join(os.homedir(), '.cache', 'tarvik'));

  const toRoot = rootRelative('/r', '/r/sub');
  assert.deepStrictEqual(['a', './b', '../c', '/r/d/e', 'f//g/'].map(toRoot), ['sub/a', 'sub/b', 'c', 'd/e', 'sub/f/g']);
  for (const name of ['../../x', '/r', '/elsewhere/y']) assert.throws(() => toRoot(name), /is not a file under the root/);
  assert.strictEqual(rootRelative('/r', '/r')('a/b.js'), 'a/b.js');
});

test('tarvik changed: no change, one change, removal, addition; exit codes; the walk', (t) => {
  const root = project(t, { 'a.js': 'a', 'lib/b.js': 'b', 'lib/c.js': 'c', '.git/HEAD': 'x' });
  fs.mkdirSync(path.join(root, 'node_modules'));
  const run = (...args) => changed(args, { cwd: root });
  const lines = (r) => r.stdout.split('\n').filter(Boolean);

  let r = run();
  assert.deepStrictEqual([r.status, lines(r)], [1, ['a.js', 'lib/b.js', 'lib/c.js']], r.stderr);
  assert.ok(fs.statSync(path.join(root, 'node_modules/.cache/tarvik/changed.cache')).size > 80);
  r = run();
  assert.deepStrictEqual([r.status, r.stdout], [0, ''], r.stderr);  // the cache file is not one of the files

  fs.writeFileSync(path.join(root, 'lib/b.js'), 'B');
  fs.utimesSync(path.join(root, 'a.js'), new Date(), new Date());  // touched, same content
  r = run();
  assert.deepStrictEqual([r.status, lines(r)], [1, ['lib/b.js']], r.stderr);
  assert.deepStrictEqual(run().status, 0);

  fs.rmSync(path.join(root, 'lib/c.js'));
  fs.writeFileSync(path.join(root, 'd.js'), 'd');
  r = run();
  assert.deepStrictEqual([r.status, lines(r)], [1, ['d.js', 'lib/c.js']], r.stderr);
  assert.strictEqual(run().status, 0);

  // Names on the command line, relative to the current directory, printed relative to the root.
  const cache = path.join(root, 'explicit.cache');
  r = changed(['--cache', cache, '--root', root, 'b.js'], { cwd: path.join(root, 'lib') });
  assert.deepStrictEqual([r.status, lines(r)], [1, ['lib/b.js']], r.stderr);
  r = changed(['--cache', cache, '--root', '..', 'b.js'], { cwd: path.join(root, 'lib') });
  assert.deepStrictEqual([r.status, r.stdout], [0, ''], r.stderr);
  r = changed(['--cache', cache, '../../outside'], { cwd: path.join(root, 'lib') });
  assert.strictEqual(r.status, 2);
  assert.match(r.stderr, /not a file under the root/);
  r = changed(['--root', path.join(root, 'missing')], { cwd: root });
  assert.strictEqual(r.status, 2);
});

test('tarvik changed -0 - reads git ls-files -z and prints NUL-terminated names',
  { skip: !haveGit && 'git is not installed' }, (t) => {
    const root = project(t, { 'a b.js': 'a', 'new\nline.js': 'n', 'src/x.js': 'x', 'untracked.js': 'u' });
    const git = (...args) => spawnSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@t', ...args],
      { cwd: root, encoding: 'utf8' });
    git('init', '-q');
    git('add', 'a b.js', 'new\nline.js', 'src/x.js');
    const list = spawnSync('git', ['ls-files', '-z'], { cwd: root }).stdout;
    const cache = ['--cache', path.join(root, '..', `${path.basename(root)}.cache`)];
    t.after(() => fs.rmSync(cache[1], { force: true }));
    let r = changed([...cache, '-0', '-'], { cwd: root, input: list });
    assert.deepStrictEqual([r.status, r.stdout], [1, 'a b.js\0new\nline.js\0src/x.js\0'], r.stderr);
    fs.writeFileSync(path.join(root, 'new\nline.js'), 'N');
    r = changed([...cache, '-0', '-'], { cwd: root, input: list });
    assert.deepStrictEqual([r.status, r.stdout], [1, 'new\nline.js\0'], r.stderr);
    // Newline-separated input: the other two names have left the list.
    r = changed([...cache, '-'], { cwd: root, input: 'src/x.js\n' });
    assert.deepStrictEqual([r.status, r.stdout], [1, 'a b.js\nnew\nline.js\n']);
  });

test('two tarvik changed at once on one cache: one records, the other finds it recorded', async (t) => {
  const root = project(t, Object.fromEntries(Array.from({ length: 200 }, (_, i) => [`f${i}`, `${i}`])));
  const cache = path.join(root, '.state.cache');
  const run = () => new Promise((resolve) => {
    const proc = spawn(process.execPath, [TARVIK, 'changed', '--cache', cache], { cwd: root });
    let out = '';
    proc.stdout.on('data', (d) => { out += d; });
    proc.on('exit', (status) => resolve([status, out.split('\n').filter(Boolean).length]));
  });
  const results = (await Promise.all([run(), run()])).sort();
  assert.deepStrictEqual(results, [[0, 0], [1, 200]]);
});

test('tarvik changed --dry-run reports and leaves the cache as it was', (t) => {
  const root = project(t, { a: 'a', b: 'b' });
  const cache = path.join(root, 'sub', 'state.cache');
  let r = changed(['--dry-run', '--cache', cache], { cwd: root });
  assert.deepStrictEqual([r.status, r.stdout], [1, 'a\nb\n'], r.stderr);
  assert.strictEqual(fs.existsSync(path.join(root, 'sub')), false, 'nothing created');

  assert.strictEqual(changed(['--cache', cache], { cwd: root }).status, 1);
  const before = fs.readFileSync(cache);
  const mtime = fs.statSync(cache).mtimeMs;
  fs.writeFileSync(path.join(root, 'b'), 'B');
  for (let i = 0; i < 2; i++) {
    r = changed(['-n', '--cache', cache], { cwd: root });
    assert.deepStrictEqual([r.status, r.stdout], [1, 'b\n'], r.stderr);
  }
  assert.ok(fs.readFileSync(cache).equals(before));
  assert.strictEqual(fs.statSync(cache).mtimeMs, mtime);
  assert.deepStrictEqual(changed(['--cache', cache], { cwd: root }).stdout, 'b\n');
});
