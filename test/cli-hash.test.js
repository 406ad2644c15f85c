'use strict';
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { xxhash128 } = require('hash-wasm');
const { unprivileged } = require('./helpers/unprivileged.js');
const { windowsLacks } = require('./helpers/platform.js');

const TARVIK = path.join(__dirname, '..', 'bin', 'tarvik.js');
const haveXxhsum = spawnSync('xxh128sum', ['--version']).status === 0;
const needXxhsum = haveXxhsum ? {} : { skip: 'xxh128sum (Debian package xxhash) is not installed' };

function run(cmd, args, options = {}) {
  const r = spawnSync(cmd, args, { encoding: 'buffer', ...options });
  if (r.error) throw r.error;
  return { status: r.status, stdout: r.stdout, stderr: r.stderr.toString() };
}
const tarvik = (args, options) => run(process.execPath, [TARVIK, 'hash', ...args], options);

// Names that trip up checksum tools: spaces, UTF-8, backslashes, newlines, a leading dash.
const NAMES = ['plain', 'with space', '  two leading spaces', 'caf\u00e9 \u4e2d\u6587 \u{1f600}', 'back\\slash',
  'new\nline', 'both\\\nmixed', '-dash', 'empty', 'big'];

function makeDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-cli-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const name of NAMES) {
    let content = Buffer.from(`content of ${name}\n`);
    if (name === 'empty') content = Buffer.alloc(0);
    if (name === 'big') content = crypto.randomBytes(131072 * 2 + 7);
    fs.writeFileSync(path.join(dir, name), content);
  }
  fs.mkdirSync(path.join(dir, 'sub'));
  return dir;
}

test('tarvik hash prints what xxh128sum prints, byte for byte', needXxhsum, (t) => {
  const cwd = makeDir(t);
  for (const flags of [[], ['--tag'], ['--little-endian'], ['--tag', '--little-endian']]) {
    const ours = tarvik([...flags, '--', ...NAMES], { cwd });
    const theirs = run('xxh128sum', [...flags, '--', ...NAMES], { cwd });
    assert.strictEqual(ours.status, 0, ours.stderr);
    assert.ok(ours.stdout.equals(theirs.stdout), `${flags}: ${ours.stdout}\n---\n${theirs.stdout}`);
  }
  // Standard input, as no argument and as '-'.
  const input = fs.readFileSync(path.join(cwd, 'big'));
  for (const args of [[], ['-']]) {
    const ours = tarvik(args, { input });
    assert.ok(ours.stdout.equals(run('xxh128sum', args, { input }).stdout), `stdin ${args}`);
  }
});

test('many names: order, standard input and missing files across the lists the add-on is given', needXxhsum, (t) => {
  const cwd = makeDir(t);
  // Several thousand names, missing files on both sides of where one list of names ends and
  // the next begins, and standard input in the middle (xxh128sum reads it only where it is
  // alone, so its line is put in by hand).
  const names = Array.from({ length: 5000 }, (_, i) => NAMES[i % NAMES.length]);
  const missing = [0, 2499, 2500, 4095, 4096, 4999];
  for (const at of missing) names[at] = `missing-${at}`;
  const shown = missing.map((at) => `missing-${at}`);
  const input = Buffer.from('from standard input\n');
  const ours = tarvik(['--', ...names.slice(0, 4097), '-', ...names.slice(4097)], { cwd, input });
  const before = run('xxh128sum', ['--', ...names.slice(0, 4097)], { cwd });
  const after = run('xxh128sum', ['--', ...names.slice(4097)], { cwd });
  const stdinLine = run('xxh128sum', ['-'], { input }).stdout;
  assert.strictEqual(ours.status, 1);
  assert.ok(ours.stdout.equals(Buffer.concat([before.stdout, stdinLine, after.stdout])), 'the same lines in the same order');
  assert.deepStrictEqual(ours.stderr.match(/missing-\d+/g), shown);
  // Without standard input the names go to the add-on as the command line's own bytes, and its
  // lists are cut by size: the same lines and messages, in plain and BSD form.
  for (const flags of [[], ['--tag']]) {
    const whole = tarvik([...flags, '--', ...names], { cwd });
    const expected = run('xxh128sum', [...flags, '--', ...names], { cwd });
    assert.strictEqual(whole.status, 1);
    assert.ok(whole.stdout.equals(expected.stdout), `${flags}: the same lines in the same order`);
    assert.deepStrictEqual(whole.stderr.match(/missing-\d+/g), shown);
  }
  // The same names as a checksum list: one line tampered with, one naming a missing file, on
  // either side of where one list of files ends and the next begins.
  const lines = run('xxh128sum', ['--', ...names], { cwd }).stdout.toString().split('\n').slice(0, -1);
  lines[4095] = `${'0'.repeat(32)}${lines[4095].slice(32)}`;
  lines.splice(4097, 0, `${'1'.repeat(32)}  missing-here`);
  fs.writeFileSync(path.join(cwd, 'SUMS'), `${lines.join('\n')}\n`);
  const checked = tarvik(['-c', 'SUMS'], { cwd });
  const expected = run('xxh128sum', ['-c', 'SUMS'], { cwd });
  assert.strictEqual(checked.status, expected.status);
  assert.ok(checked.stdout.equals(expected.stdout), '--check: the same report');
});

test('directories and unreadable files go to stderr, the others are still printed, status 1', needXxhsum, (t) => {
  const cwd = makeDir(t);
  const args = ['plain', 'missing', 'sub', 'empty'];
  const ours = tarvik(args, { cwd });
  const theirs = run('xxh128sum', args, { cwd });
  assert.strictEqual(ours.status, 1);
  assert.strictEqual(theirs.status, 1);
  assert.ok(ours.stdout.equals(theirs.stdout), ours.stdout.toString());
  assert.match(ours.stderr, /Could not open 'missing': No such file or directory/);
  assert.match(ours.stderr, /sub: Is a directory/);

  if (process.getuid?.() === 0) {
    fs.chmodSync(cwd, 0o755);
    fs.chmodSync(path.join(cwd, 'plain'), 0o600);
    const nobody = unprivileged();
    const asNobody = { cwd, uid: nobody.uid, gid: nobody.gid, env: nobody.env };
    const r = run(nobody.node, [path.join(nobody.root, 'bin', 'tarvik.js'), 'hash', 'plain', 'empty'], asNobody);
    assert.strictEqual(r.status, 1);
    assert.match(r.stderr, /Could not open 'plain': Permission denied/);
    assert.ok(r.stdout.equals(run('xxh128sum', ['plain', 'empty'], asNobody).stdout));
  } else {
    test.diagnostic('permission case skipped: needs root to run as another user');
  }
});

test('--check agrees with xxh128sum -c on good, tampered and malformed lists', needXxhsum, (t) => {
  const cwd = makeDir(t);
  const good = run('xxh128sum', NAMES.filter((n) => !n.includes('\n')), { cwd }).stdout;
  fs.writeFileSync(path.join(cwd, 'good.xxh'), good);
  fs.writeFileSync(path.join(cwd, 'bsd.xxh'), run('xxh128sum', ['--tag', 'plain', 'big'], { cwd }).stdout);
  fs.writeFileSync(path.join(cwd, 'le.xxh'), run('xxh128sum', ['--little-endian', 'plain'], { cwd }).stdout);
  const lines = good.toString().split('\n');
  const upper = lines[0].slice(0, 32).toUpperCase() + lines[0].slice(32);
  fs.writeFileSync(path.join(cwd, 'mixed.xxh'), [
    'not a checksum line', lines[0], upper, `${lines[1].slice(0, 32)} single-space`,
    `${'0'.repeat(31)}  plain`, `${'g'.repeat(32)}  plain`, '', `${'0'.repeat(32)}  missing`,
    `${lines[2]}\r`, `XXH128 (plain) = ${lines[0].slice(0, 32)}`, lines[3]].join('\n'));
  fs.writeFileSync(path.join(cwd, 'garbage.xxh'), 'nothing\nhere\n');
  // A NUL ends the line where it stands: the name before it, or a line that no longer parses.
  fs.writeFileSync(path.join(cwd, 'nul.xxh'), `${lines[0]}\0junk\nXXH128 (plain\0) = ${lines[0].slice(0, 32)}\n` +
    `${lines[0].slice(0, 36)}\0in\n`);
  fs.writeFileSync(path.join(cwd, 'empty.xxh'), '');

  const cases = [
    [['good.xxh']], [['bsd.xxh']], [['mixed.xxh']], [['garbage.xxh']], [['empty.xxh']], [['no-such-list']],
    [['good.xxh', 'garbage.xxh']], [['sub', 'good.xxh']], [['-q', 'mixed.xxh']], [['--status', 'mixed.xxh']], [['--status', 'good.xxh']],
    [['--strict', 'mixed.xxh']], [['--warn', 'mixed.xxh']], [['le.xxh']], [['--little-endian', 'le.xxh']], [['nul.xxh']],
    [[], good], [['-'], good],
  ];
  const verify = (label) => {
    for (const [args, input] of cases) {
      const ours = tarvik(['-c', ...args], { cwd, input });
      const theirs = run('xxh128sum', ['-c', ...args], { cwd, input });
      const name = `${label} ${args.join(' ') || 'stdin'}`;
      assert.strictEqual(ours.status, theirs.status, `${name}: status\n${ours.stdout}${ours.stderr}`);
      assert.ok(ours.stdout.equals(theirs.stdout), `${name}:\n${ours.stdout}---\n${theirs.stdout}`);
    }
  };
  verify('intact');
  assert.match(tarvik(['--check', '--warn', 'mixed.xxh'], { cwd }).stderr,
    /mixed\.xxh:1: Error: Improperly formatted checksum line\./);

  // Tampering: change one file's bytes (same size), remove another, truncate a third.
  fs.writeFileSync(path.join(cwd, 'plain'), 'CONTENT of plain\n');
  fs.rmSync(path.join(cwd, 'with space'));
  fs.truncateSync(path.join(cwd, 'big'), 131072);
  verify('tampered');
  const r = tarvik(['-c', 'good.xxh'], { cwd });
  assert.match(r.stdout.toString(), /^plain: FAILED$/m);
  assert.match(r.stdout.toString(), /good\.xxh:2: Could not open or read 'with space': No such file or directory\./);

  // A listed directory stops the check at once, as xxh128sum does.
  fs.writeFileSync(path.join(cwd, 'dir.xxh'), `${lines[0]}\n${'0'.repeat(32)}  sub\n${lines[0]}\n`);
  const ours = tarvik(['-c', 'dir.xxh'], { cwd });
  const theirs = run('xxh128sum', ['-c', 'dir.xxh'], { cwd });
  assert.deepStrictEqual([ours.status, ours.stdout.toString()], [theirs.status, theirs.stdout.toString()]);
});

test('--tree: one digest over the sorted regular files, links not followed, .git skipped', { skip: windowsLacks('links') }, async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-tree-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const files = { 'b.txt': 'b', 'a/z': 'z', 'a/b/c': crypto.randomBytes(200000), 'a-b': 'dash', 'A': 'upper',
    '\u00e9': 'utf8', 'a/.gitignore': 'kept', 'empty': '' };
  for (const [rel, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.writeFileSync(path.join(root, rel), content);
  }
  fs.mkdirSync(path.join(root, '.git'));
  fs.writeFileSync(path.join(root, '.git', 'HEAD'), 'skipped');
  fs.writeFileSync(path.join(root, 'a', '.git'), 'gitdir: skipped too');
  fs.symlinkSync('b.txt', path.join(root, 'link'));
  fs.symlinkSync('a', path.join(root, 'linkdir'));

  // Byte order of the relative paths: 'A' < 'a-b' < 'a/...' < 'b.txt' < 'empty' < 'é'.
  const sorted = Object.keys(files).sort((x, y) => Buffer.compare(Buffer.from(x), Buffer.from(y)));
  const perFile = await Promise.all(sorted.map((rel) => xxhash128(Buffer.from(files[rel]))));
  const expected = await xxhash128(Buffer.from(perFile.join(''), 'hex'));

  const r = tarvik(['--tree', root]);
  assert.strictEqual(r.status, 0, r.stderr);
  // Standard output is the digest line alone, the same on every run; the rest is on stderr.
  assert.strictEqual(r.stdout.toString(), `${expected}  ${root}\n`);
  assert.match(r.stderr, new RegExp(`^${root}: ${sorted.length} files in \\d+\\.\\d ms\n$`));
  assert.ok(tarvik(['--tree', root]).stdout.equals(r.stdout));

  const bad = tarvik(['--tree', path.join(root, 'b.txt')]);
  assert.strictEqual(bad.status, 1);
  assert.match(bad.stderr, /Not a directory/);
});

test('--help documents every option and exit status; option errors are status 1, as for xxh128sum', needXxhsum, () => {
  const help = tarvik(['--help']);
  assert.strictEqual(help.status, 0);
  for (const option of ['--check', '-c,', '--tag', '--little-endian', '-H128', '--tree', '--quiet', '-q,',
    '--status', '--strict', '--warn', '--help', '-h,', '-V, --version', '--files-from', '-0, --null', '--  ']) {
    assert.ok(help.stdout.includes(option), option);
  }
  for (const status of ['0 ', '1 ', '141 ']) assert.match(help.stdout.toString(), new RegExp(`\n  ${status}`), status);
  // [arguments, whether xxh128sum has the same case]
  for (const [args, shared] of [[['--bogus'], true], [['-H7', 'x'], true], [['-H64', 'x'], false], [['--tree'], false],
    [['--tree', '--check', '.'], false], [['-0', 'x'], false], [['--files-from'], false],
    [['--files-from', 'list', 'x'], false], [['--check', '--files-from', 'list'], false]]) {
    const r = tarvik(args);
    assert.strictEqual(r.status, 1, args.join(' '));
    assert.strictEqual(r.stdout.length, 0, args.join(' '));
    assert.match(r.stderr, /^tarvik hash: .*\nTry 'tarvik hash --help'\.\n$/, args.join(' '));
    if (shared) assert.strictEqual(run('xxh128sum', args).status, 1, `xxh128sum ${args.join(' ')}`);
  }
  for (const flag of ['-V', '--version', '-h', '--help']) {
    assert.strictEqual(tarvik([flag]).status, 0, flag);
    assert.strictEqual(run('xxh128sum', [flag]).status, 0, `xxh128sum ${flag}`);
  }
});

// xxh128sum names standard input "stdin" in what it prints, and checks standard input for a
// list line of that name, whatever files are around; each such line takes what is left of it.
test('--check of a line naming stdin checks standard input, as xxh128sum -c does', needXxhsum, (t) => {
  const cwd = makeDir(t);
  const input = fs.readFileSync(path.join(cwd, 'big'));
  const sums = run('xxh128sum', [], { input }).stdout;
  assert.match(sums.toString(), /  stdin\n$/);
  fs.writeFileSync(path.join(cwd, 'stdin.xxh'), sums);
  fs.writeFileSync(path.join(cwd, 'tag.xxh'), run('xxh128sum', ['--tag'], { input }).stdout);
  fs.writeFileSync(path.join(cwd, 'twice.xxh'), Buffer.concat([sums, sums]));
  fs.writeFileSync(path.join(cwd, 'mixed.xxh'), Buffer.concat([run('xxh128sum', ['plain'], { cwd }).stdout, sums]));
  const cases = [[['stdin.xxh'], input], [['tag.xxh'], input], [['twice.xxh'], input], [['mixed.xxh'], input],
    [['stdin.xxh'], Buffer.from('other bytes')], [['stdin.xxh'], Buffer.alloc(0)], [['-'], sums], [[], sums],
    [['-q', 'stdin.xxh'], input], [['--status', 'stdin.xxh'], Buffer.alloc(0)]];
  const verify = (label) => {
    for (const [args, stdin] of cases) {
      const ours = tarvik(['-c', ...args], { cwd, input: stdin });
      const theirs = run('xxh128sum', ['-c', ...args], { cwd, input: stdin });
      const name = `${label} -c ${args.join(' ')} (${stdin.length} bytes in)`;
      assert.strictEqual(ours.status, theirs.status, `${name}: status\n${ours.stdout}${ours.stderr}`);
      assert.ok(ours.stdout.equals(theirs.stdout), `${name}:\n${ours.stdout}---\n${theirs.stdout}`);
    }
  };
  verify('no file named stdin');
  assert.strictEqual(tarvik(['-c', 'stdin.xxh'], { cwd, input }).stdout.toString(), 'stdin: OK\n');
  // A file named stdin changes nothing.
  fs.writeFileSync(path.join(cwd, 'stdin'), input);
  verify('a file named stdin');
  assert.strictEqual(tarvik(['-c', 'stdin.xxh'], { cwd, input: Buffer.from('x') }).status, 1);
});

// Names as bytes, one a line or NUL-separated, from a file or standard input: the same lines
// as xxh128sum prints for the same names as arguments.
test('--files-from: the names of a list, hashed as xxh128sum hashes them given as arguments', needXxhsum, (t) => {
  const cwd = makeDir(t);
  const nul = (names) => Buffer.concat(names.map((n) => Buffer.from(`${n}\0`)));
  const lines = (names) => Buffer.from(names.map((n) => `${n}\n`).join(''));
  const oneLine = NAMES.filter((n) => !n.includes('\n'));
  fs.writeFileSync(path.join(cwd, '-'), 'a file named dash');
  fs.writeFileSync(path.join(cwd, 'names'), lines(['plain', 'missing', 'with space']));
  // [label, tarvik's arguments, standard input, the names given to xxh128sum, status]
  const cases = [
    ['lines from a file', ['--files-from', 'names'], undefined, ['plain', 'missing', 'with space'], 1],
    ['lines from stdin', ['--files-from', '-'], lines(oneLine), oneLine, 0],
    ['--files-from=', ['--files-from=-'], lines(oneLine), oneLine, 0],
    ['NUL-separated', ['--files-from', '-', '-0'], nul(NAMES), NAMES, 0],
    ['--null, --tag', ['--tag', '--null', '--files-from', '-'], nul(NAMES), ['--tag', '--', ...NAMES], 0],
    ['a name - is a file', ['--files-from', '-'], lines(['plain', '-']), ['plain', './-'], 0],
    ['empty names skipped', ['--files-from', '-'], Buffer.from('\nplain\n\n\nempty'), ['plain', 'empty'], 0],
    ['a directory', ['--files-from', '-'], lines(['plain', 'sub', 'empty']), ['plain', 'sub', 'empty'], 1],
  ];
  for (const [label, args, input, names, status] of cases) {
    const ours = tarvik(args, { cwd, input });
    const theirs = run('xxh128sum', names, { cwd });
    assert.strictEqual(ours.status, status, `${label}: ${ours.stderr}`);
    assert.strictEqual(theirs.status, status, `xxh128sum, ${label}`);
    const expected = label === 'a name - is a file' ? Buffer.from(theirs.stdout.toString().replace('./-', '-')) : theirs.stdout;
    assert.ok(ours.stdout.equals(expected), `${label}:\n${ours.stdout}---\n${expected}`);
  }
  const empty = tarvik(['--files-from', '-'], { cwd, input: '' });
  assert.deepStrictEqual([empty.status, empty.stdout.length, empty.stderr], [0, 0, '']);
  const missing = tarvik(['--files-from', 'no-such-list'], { cwd });
  assert.deepStrictEqual([missing.status, missing.stdout.length, missing.stderr],
    [1, 0, "tarvik hash: Could not open 'no-such-list': No such file or directory\n"]);

  // Names that are not UTF-8, in the list and as the list's own name.
  const sh = (command) => run('sh', ['-c', command, 'sh', process.execPath, TARVIK], { cwd });
  assert.strictEqual(sh(`printf 'x' > "$(printf 'n\\377')" && printf 'n\\377\\nplain\\n' > "$(printf 'l\\377')"`).status, 0);
  const ours = sh(`exec "$1" "$2" hash --files-from "$(printf 'l\\377')"`);
  const theirs = sh(`exec xxh128sum "$(printf 'n\\377')" plain`);
  assert.strictEqual(ours.status, 0, ours.stderr);
  assert.ok(ours.stdout.equals(theirs.stdout), `${ours.stdout}---\n${theirs.stdout}`);
});

// A process title rewrites the command line the raw names are read from: names then fall back
// to what Node decoded, so a name that is not UTF-8 is not found, and no name is taken from
// another argument's bytes.
test('with a changed process title, names are the decoded texts: a raw name is not found, the others still hash', { skip: windowsLacks('rawNames') }, async (t) => {
  const cwd = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-title-'));
  t.after(() => fs.rmSync(cwd, { recursive: true, force: true }));
  fs.writeFileSync(path.join(cwd, 'plain'), 'plain');
  fs.writeFileSync(Buffer.concat([Buffer.from(`${cwd}/raw`), Buffer.from([0xff])]), 'raw');
  const sh = (title) => run('sh', ['-c', `exec "$1" ${title} "$2" hash plain "$(printf 'raw\\377')" plain`, 'sh',
    process.execPath, TARVIK], { cwd });
  const plainLine = `${await xxhash128('plain')}  plain\n`;
  const rawLine = Buffer.concat([Buffer.from(`${await xxhash128('raw')}  raw`), Buffer.from([0xff, 0x0a])]);
  const untitled = sh('');
  assert.strictEqual(untitled.status, 0, untitled.stderr.toString());
  assert.ok(untitled.stdout.equals(Buffer.concat([Buffer.from(plainLine), rawLine, Buffer.from(plainLine)])));
  const titled = sh('--title=renamed');
  assert.strictEqual(titled.status, 1);
  assert.strictEqual(titled.stdout.toString(), plainLine + plainLine);
  assert.match(titled.stderr.toString(), /^tarvik hash: Could not open 'raw\ufffd': No such file or directory\n$/);
});

test('--tree names the files it could not read and prints no digest', (t) => {
  if (process.getuid?.() !== 0) {
    t.skip('needs root to run as another user');
    return;
  }
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-tree-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  fs.chmodSync(root, 0o755);
  for (const [name, mode] of [['readable', 0o644], ['secret', 0o600], ['also-secret', 0o600]]) {
    fs.writeFileSync(path.join(root, name), name, { mode });
  }
  const nobody = unprivileged();
  const r = run(nobody.node, [path.join(nobody.root, 'bin', 'tarvik.js'), 'hash', '--tree', root],
    { uid: nobody.uid, gid: nobody.gid, env: nobody.env });
  assert.strictEqual(r.status, 1);
  assert.strictEqual(r.stdout.length, 0);
  assert.strictEqual(r.stderr, `tarvik hash: ${root}/also-secret: Permission denied\n` +
    `tarvik hash: ${root}/secret: Permission denied\n` +
    `tarvik hash: ${root}: no digest, 2 of 3 files could not be read\n`);
});

// Node decodes arguments as UTF-8, replacing what is not; the names must reach the files as
// the bytes they are. The shell passes them, since spawn() takes strings only.
test('names that are not UTF-8: files, checksum lists and trees, as xxh128sum sees them', needXxhsum, async (t) => {
  const cwd = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-bytes-'));
  t.after(() => fs.rmSync(cwd, { recursive: true, force: true }));
  const sh = (command) => run('sh', ['-c', command, 'sh', process.execPath, TARVIK], { cwd });
  const ours = (args) => sh(`exec "$1" "$2" hash ${args}`);
  const theirs = (args) => sh(`exec xxh128sum ${args}`);
  const name = `"$(printf 'inv\\377name')"`;
  const list = `"$(printf 'l\\377.xxh')"`;
  const dir = `"$(printf 'd\\351')"`;
  // Cut short after three bytes of four: one replacement character, as many bytes as it encodes to.
  const cut = `"$(printf 'cut\\360\\237\\230')"`;
  assert.strictEqual(sh(`printf 'contents' > ${name} && xxh128sum ${name} > ${list} && mkdir ${dir} && ` +
    `printf 'x' > "$(printf 'd\\351/f\\377')" && printf 'y' > ${cut}`).status, 0);
  for (const args of [name, `--tag ${name} "$(printf 'missing\\377')"`, `-c ${list}`, `${cut} ${name} ${cut}`]) {
    const a = ours(args);
    const b = theirs(args);
    assert.strictEqual(a.status, b.status, `${args}: ${a.stderr}`);
    assert.ok(a.stdout.equals(b.stdout), `${args}:\n${a.stdout}---\n${b.stdout}`);
  }
  // The tree of one file: XXH3-128 of that file's digest, under the tree's raw name.
  const tree = ours(`--tree ${dir}`);
  assert.strictEqual(tree.status, 0, tree.stderr);
  const fileDigest = theirs(`"$(printf 'd\\351/f\\377')"`).stdout.subarray(0, 32).toString();
  const expected = await xxhash128(Buffer.from(fileDigest, 'hex'));
  assert.ok(tree.stdout.equals(Buffer.from(`${expected}  d\xe9\n`, 'latin1')), tree.stdout.toString('latin1'));
});
