'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { parseArgs, defaultCachePath, rootRelative } = require('../lib/cli/changed.js');
const { unprivileged, unprivilegedUnavailable, NOBODY } = require('./helpers/unprivileged.js');
const { Agent } = require('./helpers/cache-agent.js');
const { FileHashCache } = require('../lib/cache/file-hash-cache.js');
const { windowsLacks, settle, settleSync } = require('./helpers/platform.js');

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
  // [platform, environment, the folder of the cache]: a relative XDG_CACHE_HOME or
  // LOCALAPPDATA is no cache home.
  const home = os.homedir();
  const homes = [
    ['linux', { XDG_CACHE_HOME: '/var/cache/me' }, '/var/cache/me/tarvik'],
    ['linux', { XDG_CACHE_HOME: 'rel' }, path.posix.join(home, '.cache', 'tarvik')],
    ['darwin', {}, path.posix.join(home, '.cache', 'tarvik')],
    ['win32', { LOCALAPPDATA: 'C:\\Users\\me\\AppData\\Local' }, 'C:\\Users\\me\\AppData\\Local\\tarvik'],
    ['win32', { LOCALAPPDATA: 'C:\\Users\\me\\AppData\\Local', XDG_CACHE_HOME: 'D:\\cache' }, 'D:\\cache\\tarvik'],
    ['win32', { LOCALAPPDATA: 'rel' }, path.win32.join(home, 'AppData', 'Local', 'tarvik')],
  ];
  for (const [platform, env, folder] of homes) {
    const p = platform === 'win32' ? path.win32 : path.posix;
    const file = defaultCachePath(plain, env, platform);
    assert.strictEqual(p.dirname(file), folder, `${platform} ${JSON.stringify(env)}`);
    assert.match(p.basename(file), /^changed-[0-9a-f]{32}\.cache$/);
    assert.notStrictEqual(file, defaultCachePath(other, env, platform), 'keyed by the root');
  }

  // [root, cwd, platform, names and what they become; names that are not under the root]
  const rules = [
    ['/r', '/r/sub', 'linux', { a: 'sub/a', './b': 'sub/b', '../c': 'c', '/r/d/e': 'd/e', 'f//g/': 'sub/f/g', 'h\\i': 'sub/h\\i' },
      ['../../x', '/r', '/elsewhere/y']],
    ['/r', '/r', 'linux', { 'a/b.js': 'a/b.js' }, []],
    // On Windows a backslash separates, the result is '/'-separated, and another drive is
    // outside the root.
    ['C:\\r', 'C:\\r\\sub', 'win32',
      { a: 'sub/a', '.\\b': 'sub/b', '..\\c': 'c', 'C:\\r\\d\\e': 'd/e', 'c:/r/d/e': 'd/e', 'f\\\\g\\': 'sub/f/g', 'h/i\\j': 'sub/h/i/j' },
      ['..\\..\\x', 'C:\\r', 'D:\\r\\y', 'D:y', '\\\\server\\share\\r\\z']],
    ['C:\\r', 'C:\\r', 'win32', { 'a/b.js': 'a/b.js', 'a\\b.js': 'a/b.js', 'dir\\..\\x': 'x' }, ['D:x']],
  ];
  for (const [root, cwd, platform, names, outside] of rules) {
    const toRoot = rootRelative(root, cwd, platform);
    for (const [name, rel] of Object.entries(names)) assert.strictEqual(toRoot(name), rel, `${platform}: ${name}`);
    for (const name of outside) assert.throws(() => toRoot(name), /is not a file under the root/, `${platform}: ${name}`);
  }
});

test('tarvik changed: no change, one change, removal, addition; exit codes; the walk', (t) => {
  const root = project(t, { 'a.js': 'a', 'lib/b.js': 'b', 'lib/c.js': 'c', '.git/HEAD': 'x' });
  fs.mkdirSync(path.join(root, 'node_modules'));
  const run = (...args) => changed(args, { cwd: root });
  const lines = (r) => r.stdout.split('\n').filter(Boolean);
  // Each change lies before the run that records it (on Windows, before its two-second moment):
  // else that run records it to be reported again.
  settleSync();

  let r = run();
  assert.deepStrictEqual([r.status, lines(r)], [1, ['a.js', 'lib/b.js', 'lib/c.js']], r.stderr);
  assert.ok(fs.statSync(path.join(root, 'node_modules/.cache/tarvik/changed.cache')).size > 80);
  r = run();
  assert.deepStrictEqual([r.status, r.stdout], [0, ''], r.stderr);  // the cache file is not one of the files

  fs.writeFileSync(path.join(root, 'lib/b.js'), 'B');
  fs.utimesSync(path.join(root, 'a.js'), new Date(), new Date());  // touched, same content
  settleSync();
  r = run();
  assert.deepStrictEqual([r.status, lines(r)], [1, ['lib/b.js']], r.stderr);
  assert.deepStrictEqual(run().status, 0);

  fs.rmSync(path.join(root, 'lib/c.js'));
  fs.writeFileSync(path.join(root, 'd.js'), 'd');
  settleSync();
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
  settleSync();  // the files lie before the run that records them (see Coarse clocks)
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
  settleSync();  // 'a' and 'b' lie before the run that records them (see Coarse clocks)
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

// A run with the cache given, from the root, whose output is kept as bytes.
function changedIn(root, args, options = {}) {
  const r = spawnSync(process.execPath, [TARVIK, 'changed', ...args], { cwd: root, ...options });
  if (r.error) throw r.error;
  return { status: r.status, stdout: r.stdout, stderr: String(r.stderr) };
}

test('tarvik changed records only what it printed: an output that fails leaves the cache as it was', { skip: windowsLacks('posixTools') }, async (t) => {
  const root = project(t, { a: 'a', b: 'b' });
  const cache = path.join(root, '..', `${path.basename(root)}.cache`);
  t.after(() => fs.rmSync(cache, { force: true }));
  assert.strictEqual(changedIn(root, ['--cache', cache]).status, 1);
  fs.writeFileSync(path.join(root, 'b'), 'B');
  const recorded = fs.readFileSync(cache);

  // A full disk is reported, status 2.
  let r = spawnSync('sh', ['-c', 'exec "$@" > /dev/full', 'sh', process.execPath, TARVIK, 'changed', '--cache', cache],
    { cwd: root, encoding: 'utf8' });
  assert.strictEqual(r.status, 2, r.stderr);
  assert.strictEqual(r.stderr, 'tarvik changed: write error: No space left on device\n');
  assert.ok(fs.readFileSync(cache).equals(recorded), 'a full disk: the cache is as it was');

  // A closed pipe ends the run by SIGPIPE, as it ends every command. The lock, held elsewhere
  // until the reader is gone, makes sure the run prints only then.
  const holder = new Agent();
  t.after(() => holder.close());
  await holder.run('held.s = cache.stateFor(args.path); await addon.cacheOpenLockOnly(held.s);', { path: cache });
  const proc = spawn(process.execPath, [TARVIK, 'changed', '--cache', cache], { cwd: root, stdio: ['ignore', 'pipe', 'pipe'] });
  proc.stdout.destroy();
  await new Promise((resolve) => setTimeout(resolve, 200));
  await holder.run('addon.cacheClose(held.s);');
  const [status, signal] = await new Promise((resolve) => proc.on('exit', (...end) => resolve(end)));
  assert.deepStrictEqual([status, signal], [null, 'SIGPIPE']);
  assert.ok(fs.readFileSync(cache).equals(recorded), 'a closed pipe: the cache is as it was');

  r = changed(['--cache', cache], { cwd: root });
  assert.deepStrictEqual([r.status, r.stdout], [1, 'b\n'], 'the next run prints the same change');
  assert.strictEqual(changed(['--cache', cache], { cwd: root }).status, 0);
});

test('tarvik changed: names that are not UTF-8 are recorded; those the cache cannot record are printed on every run, never fatal', { skip: windowsLacks('rawNames') }, (t) => {
  const root = project(t, { 'ok.txt': 'o', 'q:notes.txt': 'q', 'dir\\..\\x': 'x' });
  const latin1 = Buffer.from('caf\xe9.txt', 'latin1');
  const latin1Path = Buffer.concat([Buffer.from(`${root}/`), latin1]);
  fs.writeFileSync(latin1Path, 'c');
  const cache = path.join(root, '..', `${path.basename(root)}.cache`);
  t.after(() => fs.rmSync(cache, { force: true }));
  const unrecordable = [Buffer.from('dir\\..\\x'), Buffer.from('q:notes.txt')];
  const all = [latin1, Buffer.from('dir\\..\\x'), Buffer.from('ok.txt'), Buffer.from('q:notes.txt')];
  const ways = [
    ['the walk', '\n', () => changedIn(root, ['--cache', cache])],
    // Node passes its arguments on as UTF-8: a shell's printf makes the Latin-1 byte.
    ['arguments', '\n', () => {
      const r = spawnSync('sh', ['-c', `exec "$@" ok.txt "$(printf 'caf\\351.txt')" 'q:notes.txt' 'dir\\..\\x'`,
        'sh', process.execPath, TARVIK, 'changed', '--cache', cache], { cwd: root });
      return { status: r.status, stdout: r.stdout, stderr: String(r.stderr) };
    }],
    ['-0 - on standard input', '\0', () => changedIn(root, ['--cache', cache, '-0', '-'], {
      input: Buffer.concat([Buffer.from('ok.txt\0'), latin1, Buffer.from('\0q:notes.txt\0dir\\..\\x\0')]),
    })],
  ];
  for (const [how, end, run] of ways) {
    fs.rmSync(cache, { force: true });
    fs.writeFileSync(latin1Path, 'c');
    const printed = (names) => Buffer.concat(names.flatMap((n) => [n, Buffer.from(end)]));
    let r = run();
    assert.strictEqual(r.status, 1, `${how}: ${r.stderr}`);
    assert.deepStrictEqual(r.stdout, printed(all), how);
    assert.strictEqual(r.stderr.match(/not recorded/g).length, 2, r.stderr);
    assert.match(r.stderr, /q:notes.txt: not recorded \(its name reads as absolute, a drive letter or a '\.\.' segment\)/);
    assert.doesNotMatch(r.stderr, /caf/, `${how}: the Latin-1 name is recorded`);
    r = run();
    assert.strictEqual(r.status, 1, how);
    assert.deepStrictEqual(r.stdout, printed(unrecordable), `${how}: the recorded names are quiet, the others are not`);
    fs.writeFileSync(latin1Path, 'C');
    r = run();
    assert.deepStrictEqual([r.status, r.stdout], [1, printed([latin1, ...unrecordable])], `${how}: the edit, as the name's bytes`);
    r = run();
    assert.deepStrictEqual(r.stdout, printed(unrecordable), `${how}: the edit was recorded`);
  }
  // Gone from the walk: the name the cache stored comes back as its bytes.
  fs.rmSync(latin1Path);
  const r = changedIn(root, ['--cache', cache, '--status']);
  assert.deepStrictEqual(r.stdout, Buffer.concat([Buffer.from('D '), latin1, Buffer.from('\nM dir\\..\\x\nM q:notes.txt\n')]),
    r.stderr);
});

test('tarvik changed in a git work tree: what git lists, on one cache with git ls-files; --status beside git status',
  { skip: !haveGit && 'git is not installed' }, (t) => {
    const root = project(t, { '.gitignore': 'ignored/\n', a: 'a', b: 'b', c: 'c', 'ignored/x': 'x', u: 'u' });
    const git = (...args) => spawnSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@t', ...args],
      { cwd: root, encoding: 'utf8' });
    git('init', '-q');
    git('add', '.gitignore', 'a', 'b', 'c');
    git('commit', '-qm', 'x');
    const cache = ['--cache', path.join(root, '..', `${path.basename(root)}.cache`)];
    t.after(() => fs.rmSync(cache[1], { force: true }));
    let r = changed(cache, { cwd: root });
    assert.deepStrictEqual([r.status, r.stdout], [1, '.gitignore\na\nb\nc\nu\n'], r.stderr);
    // git's own list on the same cache is the same list: nothing was removed.
    const list = spawnSync('git', ['ls-files', '-z', '--cached', '--others', '--exclude-standard'], { cwd: root }).stdout;
    r = changed([...cache, '-0', '-'], { cwd: root, input: list });
    assert.deepStrictEqual([r.status, r.stdout], [0, ''], r.stderr);

    fs.writeFileSync(path.join(root, 'b'), 'B');
    fs.rmSync(path.join(root, 'c'));
    fs.writeFileSync(path.join(root, 'd'), 'd');
    fs.writeFileSync(path.join(root, 'ignored', 'y'), 'y');
    // git marks against the last commit; u, untracked there, was recorded here already.
    const porcelain = git('status', '--porcelain').stdout.split('\n').filter((line) => line && line !== '?? u')
      .map((line) => `${{ '??': 'A', ' M': 'M', ' D': 'D' }[line.slice(0, 2)]} ${line.slice(3)}`);
    r = changed([...cache, '--status', '--dry-run'], { cwd: root });
    assert.deepStrictEqual([r.status, r.stdout], [1, 'M b\nD c\nA d\n'], r.stderr);
    assert.deepStrictEqual(r.stdout.split('\n').filter(Boolean), porcelain);
    r = changed([...cache, '-s', '-0'], { cwd: root });
    assert.deepStrictEqual([r.status, r.stdout], [1, 'M b\0D c\0A d\0'], r.stderr);
    // A deleted file git still tracks stays listed: recorded as gone, it is no change again.
    assert.deepStrictEqual(changed(cache, { cwd: root }).status, 0);
    fs.writeFileSync(path.join(root, 'c'), 'c');
    r = changed([...cache, '-s'], { cwd: root });
    assert.deepStrictEqual([r.status, r.stdout], [1, 'A c\n'], 'back where none was: added');
    // Files that leave the list are removed too.
    r = changed([...cache, '-s', 'a', 'c'], { cwd: root });
    assert.deepStrictEqual([r.status, r.stdout], [1, 'D .gitignore\nD b\nD d\nD u\n'], r.stderr);
  });

// The cache is opened and its files checked while git lists them. A file that changes after
// that check and before git's listing was seen as it was: this run may miss the change, the
// next must report it, whatever this one records.
test('tarvik changed: a file changed while git lists the files is reported by this run or the next, never lost',
  { skip: (!haveGit || process.platform === 'win32') && 'git is not installed' }, (t) => {
    const realGit = spawnSync('sh', ['-c', 'command -v git'], { encoding: 'utf8' }).stdout.trim();
    const rows = [
      ['new content of the same size', 'printf B > b', 'M b'],
      ['another size', 'printf bbbb > b', 'M b'],
      ['a tracked file deleted', 'rm c', 'D c'],
      ['an untracked file added', 'printf n > n', 'A n'],
      ['an untracked file removed', 'rm u', 'D u'],
    ];
    for (const [what, edit, line] of rows) {
      // With and without another change before the run: a run that records, and one that does not.
      for (const before of [null, 'printf A > a']) {
        const name = `${what}${before ? ', after another change' : ''}`;
        const root = project(t, { a: 'a', b: 'b', c: 'c', u: 'u' });
        const git = (...args) => spawnSync(realGit, ['-c', 'user.name=t', '-c', 'user.email=t@t', ...args], { cwd: root });
        git('init', '-q');
        git('add', 'a', 'b', 'c');
        git('commit', '-qm', 'x');
        const cache = ['--cache', path.join(root, '..', `${path.basename(root)}.cache`)];
        t.after(() => fs.rmSync(cache[1], { force: true }));
        assert.strictEqual(changed(cache, { cwd: root }).status, 1, name);
        // A git that gives the open time to check every file, then changes one and lists.
        const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-git-'));
        t.after(() => fs.rmSync(bin, { recursive: true, force: true }));
        fs.writeFileSync(path.join(bin, 'git'), `#!/bin/sh\nsleep 0.5\n${edit}\nexec ${realGit} "$@"\n`, { mode: 0o755 });
        if (before) spawnSync('sh', ['-c', before], { cwd: root });
        const first = changed([...cache, '-s'], { cwd: root, env: { ...process.env, PATH: `${bin}:${process.env.PATH}` } });
        const second = changed([...cache, '-s'], { cwd: root });
        const lines = (r) => r.stdout.split('\n').filter(Boolean);
        const reported = [...lines(first), ...lines(second)];
        const file = line.slice(2);
        const mine = reported.filter((l) => l.slice(2) === file);
        // Reported as what happened; a file stamped just before its run's open is stored to be
        // proven again, and may be reported changed once more.
        assert.strictEqual(mine[0], line, `${name}: ${first.stdout} / ${second.stdout}`);
        assert.ok(mine.length <= 2 && mine.slice(1).every((l) => l === `M ${file}`), `${name}: ${mine}`);
        assert.deepStrictEqual(reported.filter((l) => l.slice(2) !== file), before ? ['M a'] : [], name);
        assert.deepStrictEqual(changed(cache, { cwd: root }), { status: 0, stdout: '', stderr: '' }, `${name}: then nothing`);
      }
    }
  });

test('tarvik changed in a clean git work tree leaves out its own cache file when git tracks it',
  { skip: !haveGit && 'git is not installed' }, (t) => {
    const root = project(t, { a: 'a', 'b/c': 'c' });
    const git = (...args) => spawnSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@t', ...args], { cwd: root });
    git('init', '-q');
    git('add', '.');
    git('commit', '-qm', 'x');
    const cache = ['--cache', 'b.cache'];
    let r = changed(cache, { cwd: root });
    assert.deepStrictEqual([r.status, r.stdout], [1, 'a\nb/c\n'], r.stderr);
    // Now git lists it, among names in byte order: still never a file the cache records.
    git('add', 'b.cache');
    git('commit', '-qm', 'cache');
    for (let run = 0; run < 2; run++) {
      r = changed(cache, { cwd: root });
      assert.deepStrictEqual([r.status, r.stdout], [0, ''], r.stderr);
    }
    fs.writeFileSync(path.join(root, 'a'), 'A');
    r = changed([...cache, '-s'], { cwd: root });
    assert.deepStrictEqual([r.status, r.stdout], [1, 'M a\n'], r.stderr);
  });

test('tarvik changed in a git work tree lists what git lists under the root it is given, from any folder',
  { skip: !haveGit && 'git is not installed' }, (t) => {
    const root = project(t, { a: 'a', 'lib/b': 'b', 'lib/c/d': 'd' });
    spawnSync('git', ['init', '-q'], { cwd: root });
    spawnSync('git', ['add', '.'], { cwd: root });
    const cases = [
      [['--root', 'lib'], root, 'b\nc/d\n'],
      [['--root=lib', '-s'], root, 'A b\nA c/d\n'],
      [['--root', '..'], path.join(root, 'lib'), 'a\nlib/b\nlib/c/d\n'],
      [['--root', 'lib', '--root', '.'], root, 'a\nlib/b\nlib/c/d\n'],
      [['--root', '../..', '--root', '..'], path.join(root, 'lib', 'c'), 'b\nc/d\n'],
      [[], path.join(root, 'lib'), 'b\nc/d\n'],
    ];
    for (const [i, [args, cwd, expected]] of cases.entries()) {
      const cache = path.join(root, '..', `${path.basename(root)}-${i}.cache`);
      t.after(() => fs.rmSync(cache, { force: true }));
      const r = changed(['--cache', cache, ...args], { cwd });
      assert.deepStrictEqual([r.status, r.stdout], [1, expected], `${args.join(' ')} in ${cwd}: ${r.stderr}`);
    }
  });

test('tarvik changed in a work tree with submodules lists their tracked files, and never a folder',
  { skip: !haveGit && 'git is not installed' }, (t) => {
    const top = project(t, { 'sub/a': 'a', 'sub/b': 'b', 'super/t': 't', 'super/u': 'u', 'super/nested/n': 'n' });
    const git = (cwd, ...args) => {
      const r = spawnSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@t', '-c', 'protocol.file.allow=always', ...args],
        { cwd: path.join(top, cwd), encoding: 'utf8' });
      assert.strictEqual(r.status, 0, r.stderr);
      return r;
    };
    git('sub', 'init', '-q');
    git('sub', 'add', 'a', 'b');
    git('sub', 'commit', '-qm', 'sub');
    git('super', 'init', '-q');
    git('super', 'submodule', '--quiet', 'add', '../sub', 'sub');
    git('super', 'add', 't');
    git('super', 'commit', '-qm', 'super');
    // A repository inside the tree that git does not track: git lists it as 'nested/'.
    git('super/nested', 'init', '-q');
    const root = path.join(top, 'super');
    const cache = ['--cache', path.join(top, 'changed.cache')];
    let r = changed(cache, { cwd: root });
    assert.deepStrictEqual([r.status, r.stdout, r.stderr], [1, '.gitmodules\nsub/a\nsub/b\nt\nu\n', '']);
    assert.deepStrictEqual(changed(cache, { cwd: root }).status, 0);

    // git status says ' M sub'; this names the file.
    fs.writeFileSync(path.join(root, 'sub', 'a'), 'A, longer');
    assert.match(git('.', '-C', 'super', 'status', '--porcelain').stdout, /^ M sub$/m);
    r = changed([...cache, '-s'], { cwd: root });
    assert.deepStrictEqual([r.status, r.stdout], [1, 'M sub/a\n'], r.stderr);
    // Run from a folder of the submodule, the root's own files are those under it.
    r = changed(['--cache', path.join(top, 'sub-only.cache')], { cwd: path.join(root, 'sub') });
    assert.deepStrictEqual([r.status, r.stdout], [1, 'a\nb\n'], r.stderr);

    // A tracked file that became a folder is gone; what the folder holds is new.
    fs.rmSync(path.join(root, 't'));
    fs.mkdirSync(path.join(root, 't'));
    fs.writeFileSync(path.join(root, 't', 'inner'), 'i');
    r = changed([...cache, '-s'], { cwd: root });
    assert.deepStrictEqual([r.status, r.stdout], [1, 'D t\nA t/inner\n'], r.stderr);
    assert.deepStrictEqual(changed(cache, { cwd: root }).status, 0);
  });

test('tarvik changed in a work tree with a merge conflict lists the conflicted file once',
  { skip: !haveGit && 'git is not installed' }, (t) => {
    const root = project(t, { a: 'base', b: 'b' });
    const git = (...args) => spawnSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@t', ...args],
      { cwd: root, encoding: 'utf8' });
    git('init', '-q', '-b', 'main');
    git('add', 'a', 'b');
    git('commit', '-qm', 'base');
    git('checkout', '-qb', 'other');
    fs.writeFileSync(path.join(root, 'a'), 'other');
    git('commit', '-qam', 'other');
    git('checkout', '-q', 'main');
    fs.writeFileSync(path.join(root, 'a'), 'main');
    git('commit', '-qam', 'main');
    git('merge', '-q', 'other');
    // git lists the conflicted file once per stage.
    const listed = git('ls-files', '--cached').stdout.split('\n').filter(Boolean);
    assert.deepStrictEqual(listed, ['a', 'a', 'a', 'b']);
    const cache = ['--cache', path.join(root, '..', `${path.basename(root)}.cache`)];
    t.after(() => fs.rmSync(cache[1], { force: true }));
    const r = changed(cache, { cwd: root });
    assert.deepStrictEqual([r.status, r.stdout, r.stderr], [1, 'a\nb\n', '']);
    assert.deepStrictEqual(changed(cache, { cwd: root }).status, 0);
  });

test('tarvik changed outside a git work tree walks every regular file, ignored or not', (t) => {
  const root = project(t, { '.gitignore': 'ignored/\n', 'ignored/x': 'x', a: 'a' });
  const cache = path.join(root, '..', `${path.basename(root)}.cache`);
  t.after(() => fs.rmSync(cache, { force: true }));
  // GIT_CEILING_DIRECTORIES keeps git from finding a work tree around the temporary folder.
  const r = changed(['--cache', cache], { cwd: root, env: { ...process.env, GIT_CEILING_DIRECTORIES: path.dirname(root) } });
  assert.deepStrictEqual([r.status, r.stdout], [1, '.gitignore\na\nignored/x\n'], r.stderr);
});

// A project without node_modules, whose default cache goes to a cache home of the test's own.
function homeless(t) {
  const root = project(t, { a: 'a' });
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-home-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  const env = { ...process.env, XDG_CACHE_HOME: path.join(home, 'cache'), GIT_CEILING_DIRECTORIES: path.dirname(root) };
  const folder = path.join(home, 'cache', 'tarvik');
  const file = defaultCachePath(root, env);
  return { root, env, home, folder, file, run: (...args) => changed(args, { cwd: root, env }) };
}

test('tarvik changed: the default cache folder is made private, and used only when it is the user\'s', { skip: windowsLacks('modes') }, (t) => {
  let h = homeless(t);
  assert.strictEqual(h.run().status, 1);
  assert.strictEqual(fs.statSync(h.folder).mode & 0o777, 0o700);
  assert.strictEqual(fs.statSync(path.join(h.home, 'cache')).mode & 0o777, 0o700, 'a missing cache home too');
  assert.strictEqual(fs.statSync(h.file).mode & 0o777, 0o600);
  // The user's own folder, once open to others, is closed again.
  fs.chmodSync(h.folder, 0o777);
  assert.strictEqual(h.run().status, 0);
  assert.strictEqual(fs.statSync(h.folder).mode & 0o777, 0o700);

  for (const [what, plant] of [
    ['owned by another user', (folder) => { fs.mkdirSync(folder, { recursive: true }); fs.chownSync(folder, NOBODY, NOBODY); }],
    ['a symbolic link', (folder, home) => {
      fs.mkdirSync(path.join(home, 'elsewhere'));
      fs.mkdirSync(path.dirname(folder), { recursive: true });
      fs.symlinkSync(path.join(home, 'elsewhere'), folder);
    }],
  ]) {
    h = homeless(t);
    plant(h.folder, h.home);
    for (const args of [[], ['--dry-run']]) {
      const r = h.run(...args);
      assert.strictEqual(r.status, 2, `${what} ${args}`);
      assert.match(r.stderr, new RegExp(`the cache folder ${h.folder} (belongs to user ${NOBODY}|is a symbolic link)`));
    }
    assert.deepStrictEqual(fs.readdirSync(fs.realpathSync(h.folder)), [], `${what}: nothing made in it`);
  }
});

test('tarvik changed never opens a cache file through a symbolic link', { skip: windowsLacks('links') }, (t) => {
  for (const [what, target] of [['to a file of the victim', 'profile'], ['dangling', 'made-by-the-planter']]) {
    const h = homeless(t);
    fs.writeFileSync(path.join(h.home, 'profile'), 'export A=1\n');
    const link = path.join(h.home, 'link.cache');
    fs.symlinkSync(path.join(h.home, target), link);
    fs.mkdirSync(h.folder, { recursive: true, mode: 0o700 });
    fs.symlinkSync(path.join(h.home, target), h.file);
    for (const args of [[], ['--cache', link]]) {
      const r = h.run(...args);
      assert.strictEqual(r.status, 2, `${what} ${args}`);
      assert.match(r.stderr, /is a symbolic link; cache files are never opened through one/);
    }
    assert.strictEqual(fs.readFileSync(path.join(h.home, 'profile'), 'utf8'), 'export A=1\n', what);
    assert.strictEqual(fs.existsSync(path.join(h.home, 'made-by-the-planter')), false, what);
  }
});

// A cache file this process may read but not write: another user's (the run is made as nobody),
// or one on a file system mounted read-only. Each gives { run(...args), code } or a reason to skip.
const readOnlyCaches = [
  ['a file of another user', (t, cache) => {
    const why = unprivilegedUnavailable();
    if (why) return why;
    fs.chmodSync(cache, 0o644);  // others may read it, not open it for writing
    const u = unprivileged();
    const run = (args, cwd) => spawnSync(u.node, [path.join(u.root, 'bin', 'tarvik.js'), 'changed', ...args],
      { cwd, env: u.env, uid: u.uid, gid: u.gid, encoding: 'utf8' });
    return { run, code: 'EACCES', file: cache };
  }],
  ['a read-only file system', (t, cache) => {
    if (process.getuid?.() !== 0) return 'mounting a file system needs root';
    const mnt = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-ro-'));
    const mount = spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=1m', 'tmpfs', mnt], { encoding: 'utf8' });
    t.after(() => {
      if (mount.status === 0) spawnSync('umount', [mnt]);
      fs.rmSync(mnt, { recursive: true, force: true });
    });
    if (mount.status !== 0) return `mount -t tmpfs was refused: ${mount.error?.message ?? mount.stderr.trim()}`;
    // The recorded cache moves there, out of the root.
    fs.copyFileSync(cache, path.join(mnt, 'state.cache'));
    fs.rmSync(cache);
    if (spawnSync('mount', ['-o', 'remount,ro', mnt]).status !== 0) return 'remounting read-only was refused';
    const run = (args, cwd) => spawnSync(process.execPath, [TARVIK, 'changed',
      ...args.map((a) => (a === cache ? path.join(mnt, 'state.cache') : a))], { cwd, encoding: 'utf8' });
    return { run, code: 'EROFS', file: path.join(mnt, 'state.cache') };
  }],
];

for (const [what, setUp] of readOnlyCaches) {
  test(`tarvik changed --dry-run reads a cache it may not write (${what}), without the lock, and says so`, (t) => {
    const root = project(t, { a: 'a', b: 'b' });
    fs.chmodSync(root, 0o755);
    for (const f of ['a', 'b']) fs.chmodSync(path.join(root, f), 0o644);
    const cache = path.join(root, 'state.cache');
    assert.strictEqual(changed(['--cache', cache], { cwd: root }).status, 1);
    fs.writeFileSync(path.join(root, 'b'), 'B');
    const ro = setUp(t, cache);
    if (typeof ro === 'string') return t.skip(ro);
    const recorded = fs.readFileSync(ro.file);
    let r = ro.run(['--cache', cache, '--dry-run'], root);
    assert.deepStrictEqual([r.status, r.stdout], [1, 'b\n'], r.stderr);
    assert.match(r.stderr, new RegExp(`cannot lock .*state\\.cache \\(${ro.code}\\); reading it without its lock`));
    r = ro.run(['--cache', cache, '--dry-run', '--status'], root);
    assert.deepStrictEqual([r.status, r.stdout], [1, 'M b\n'], r.stderr);
    r = ro.run(['--cache', cache], root);
    assert.strictEqual(r.status, 2, 'a run that records needs to write');
    assert.match(r.stderr, new RegExp(ro.code));
    assert.ok(fs.readFileSync(ro.file).equals(recorded));
    // A record in progress elsewhere (flock(1) holding the lock) is waited for, and said to be.
    if (spawnSync('flock', ['--version']).status !== 0) return;
    const holder = holdLock(ro.file);
    try {
      while (!FileHashCache.isLocked(ro.file)) spawnSync('sleep', ['0.02']);
      r = ro.run(['--cache', cache, '--dry-run', '--timeout', '1.2'], root);
    } finally {
      holder.release();  // before the file system is unmounted
    }
    assert.strictEqual(r.status, 2, r.stderr);
    assert.match(r.stderr, /waiting for the lock on .*state\.cache, which another run holds\n.*stayed locked by another run for 1\.2 s/s);
  });
}

// Another run holding the lock of `file`: flock(1), whose command shares its descriptor, so both
// go at once.
function holdLock(file) {
  const proc = spawn('flock', ['-x', file, 'sleep', '60'], { detached: true, stdio: 'ignore' });
  let held = true;
  return {
    release() {
      if (held) process.kill(-proc.pid, 'SIGTERM');
      held = false;
    },
  };
}

// A run that ends, with what it wrote to standard error as it went.
function started(args, options) {
  const proc = spawn(process.execPath, [TARVIK, 'changed', ...args], options);
  let stderr = '';
  let stdout = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  proc.stdout.on('data', (d) => { stdout += d; });
  const done = new Promise((resolve) => proc.on('close', (status) => resolve({ status, stdout, stderr })));
  return { proc, done, stderr: () => stderr };
}

test('tarvik changed says that it waits for another run\'s lock, and --timeout bounds the wait',
  { skip: spawnSync('flock', ['--version']).status !== 0 && 'flock(1) is not installed' }, async (t) => {
    const root = project(t, { a: 'a' });
    const cache = path.join(root, 'state.cache');
    const holder = holdLock(cache);
    t.after(() => holder.release());
    while (!FileHashCache.isLocked(cache)) await new Promise((resolve) => setTimeout(resolve, 5));

    for (const [timeout, notice] of [['0', false], ['0.3', false], ['1.4', true]]) {
      const r = await started(['--cache', cache, '--timeout', timeout], { cwd: root }).done;
      assert.strictEqual(r.status, 2, timeout);
      assert.match(r.stderr, new RegExp(`state\\.cache stayed locked by another run for ${timeout.replace('.', '\\.')} s`));
      assert.strictEqual(/waiting for the lock on .*state\.cache, which another run holds/.test(r.stderr), notice, timeout);
    }
    // No limit: the run waits, says so, and goes on once the holder is gone.
    const run = started(['--cache', cache], { cwd: root });
    while (!run.stderr().includes('waiting for the lock')) await new Promise((resolve) => setTimeout(resolve, 20));
    holder.release();
    const r = await run.done;
    assert.deepStrictEqual([r.status, r.stdout], [1, 'a\n'], r.stderr);
  });

// A file saved while the run prints (its lock held, the list of changes not yet recorded) was
// not what the run reported on; the next run must report it.
test('tarvik changed: a file edited between the open and the record is reported by the next run', async (t) => {
  // Every file is printed, and 4000 lines of 200 bytes are more than a pipe holds whatever part
  // the test has read: a run whose output is not read waits in its print, lock held.
  const names = Array.from({ length: 4000 }, (_, i) => `${String(i).padStart(5, '0')}.txt`.padStart(200, 'n'));
  const root = project(t, Object.fromEntries(names.map((n) => [n, n])));
  const cache = path.join(root, '..', `${path.basename(root)}.cache`);
  t.after(() => fs.rmSync(cache, { force: true }));
  const edited = path.join(root, names.at(-1));
  for (const before of ['no cache', 'a cache of other contents']) {
    fs.rmSync(cache, { force: true });
    if (before !== 'no cache') {
      assert.strictEqual(changed(['--cache', cache], { cwd: root }).status, 1);
      for (const n of names) fs.writeFileSync(path.join(root, n), n.toUpperCase());
    }
    await settle();  // the files lie before the run (on Windows, before its two-second moment)
    const proc = spawn(process.execPath, [TARVIK, 'changed', '--cache', cache], { cwd: root });
    proc.stdout.once('data', () => {
      proc.stdout.pause();
      // Past its open and blocked in its print: the file changes (same size), then the run goes on.
      fs.writeFileSync(edited, 'e'.repeat(200));
      setTimeout(() => proc.stdout.resume(), 100);
    });
    const status = await new Promise((resolve) => proc.on('close', resolve));
    assert.strictEqual(status, 1, before);
    const r = changed(['--cache', cache], { cwd: root });
    assert.deepStrictEqual([r.status, r.stdout], [1, `${names.at(-1)}\n`], before);
  }
});
