'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const addon = require('../lib/native.js');

const bin = path.join(__dirname, '..', 'bin', 'tarvik.js');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-cli-lz4-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
const at = (...parts) => path.join(tmp, ...parts);
const tarvik = (...args) => spawnSync(process.execPath, [bin, ...args], { encoding: 'utf8', cwd: tmp });

const content = Buffer.concat([Buffer.alloc(70000, 'block '), Buffer.from([0, 1, 2, 3, 255])]);
fs.writeFileSync(at('in.bin'), content);

test('--raw: compress then decompress round-trips and prints the size decompress needs', async () => {
  const c = tarvik('lz4', 'compress', '--raw', 'in.bin', 'in.lz4');
  assert.strictEqual(c.status, 0, c.stderr);
  const block = fs.readFileSync(at('in.lz4'));
  assert.strictEqual(c.stdout, `uncompressedSize: ${content.length}\ncompressedSize: ${block.length}\n`);
  // The block file is exactly the export's raw block.
  const { data } = await addon.lz4ReadAndCompress(at('in.bin'));
  assert.ok(block.equals(data));

  for (const sizeArgs of [['--size', String(content.length)], [`--size=${content.length}`]]) {
    const out = at('deep', sizeArgs.length === 1 ? 'eq' : 'sp', 'out.bin');
    const d = tarvik('lz4', 'decompress', '--raw', 'in.lz4', out, ...sizeArgs);
    assert.strictEqual(d.status, 0, d.stderr);
    assert.strictEqual(d.stdout, '');
    assert.ok(fs.readFileSync(out).equals(content));
  }
});

test('usage errors exit 2 with the usage on stderr', () => {
  const cases = [
    [[], 'missing compress or decompress'],
    [['squash', 'a', 'b'], "unknown mode 'squash'"],
    [['compress', 'in.bin'], 'missing IN or OUT'],
    [['compress', 'in.bin', 'o', 'extra'], "unexpected argument 'extra'"],
    [['compress', 'in.bin', 'o', '--raw', '--size', '5'], '--size applies to decompress only'],
    [['decompress', 'in.lz4', 'o', '--size', '5'], '--size applies to raw blocks only'],
    [['decompress', 'in.lz4', 'o', '--raw'], 'decompress --raw needs --size N'],
    [['decompress', 'in.lz4', 'o', '--raw', '--size'], '--size needs a whole number'],
    [['decompress', 'in.lz4', 'o', '--raw', '--size', '-1'], '--size needs a whole number'],
    [['decompress', 'in.lz4', 'o', '--raw', '--size', '1.5'], '--size needs a whole number'],
    [['decompress', 'in.lz4', 'o', '--raw', '--size', '536870913'], '--size needs a whole number'],
    [['decompress', 'in.lz4', '', '--raw', '--size', '3'], 'IN and OUT must not be empty'],
    [['decompress', 'in.lz4', ''], 'IN and OUT must not be empty'],
    [['compress', '--fast', 'in.bin', 'o'], "unknown option '--fast'"],
  ];
  for (const [args, message] of cases) {
    const r = tarvik('lz4', ...args);
    assert.strictEqual(r.status, 2, args.join(' '));
    assert.ok(r.stderr.startsWith(`tarvik lz4: ${message}`), `${args.join(' ')}: ${r.stderr}`);
    assert.match(r.stderr, /usage: tarvik lz4 compress IN OUT/);
    assert.strictEqual(r.stdout, '');
  }
  assert.ok(!fs.existsSync(at('o')), 'nothing written');
});

test('--help prints the usage and exits 0', () => {
  for (const flag of ['--help', '-h']) {
    const r = tarvik('lz4', flag);
    assert.strictEqual(r.status, 0);
    assert.match(r.stdout, /^usage: tarvik lz4 compress IN OUT \[--raw\]\n\s+tarvik lz4 decompress IN OUT\n\s+tarvik lz4 decompress IN OUT --raw --size N\n/);
  }
  assert.match(tarvik('--help').stdout, /\n {2}lz4 +compress or decompress a file as an LZ4 frame \(\.lz4\) or a raw block\n/);
});

test('--raw: operation failures exit 1, name the file, and leave an existing output alone', () => {
  fs.writeFileSync(at('keep.bin'), 'keep');
  tarvik('lz4', 'compress', '--raw', 'in.bin', 'in.lz4');
  fs.mkdirSync(at('adir'));
  const cases = [
    // The operating system's reason, not the function that met it.
    [['compress', '--raw', 'missing.bin', 'keep.bin'], 'tarvik lz4: missing.bin: No such file or directory\n'],
    [['compress', '--raw', 'in.bin', 'adir/x/y'], 'tarvik lz4: adir/x/y: No such file or directory\n'],
    [['decompress', '--raw', 'in.lz4', 'keep.bin', '--size', String(content.length - 1)],
      'tarvik lz4: in.lz4: decompression failed\n'],
    [['decompress', '--raw', 'missing.lz4', 'keep.bin', '--size', '4'], 'tarvik lz4: missing.lz4: No such file or directory\n'],
  ];
  for (const [args, message] of cases) {
    const r = tarvik('lz4', ...args);
    assert.strictEqual(r.status, 1, args.join(' '));
    assert.strictEqual(r.stderr, message, args.join(' '));
    assert.strictEqual(fs.readFileSync(at('keep.bin'), 'utf8'), 'keep');
  }
  const r = tarvik('lz4', 'decompress', '--raw', 'in.lz4', 'in.bin', '--size', '4');
  assert.strictEqual(r.status, 1);
  const w = tarvik('lz4', 'decompress', '--raw', 'in.lz4', 'adir', '--size', String(content.length));
  assert.strictEqual(w.status, 1);
  assert.strictEqual(w.stderr, 'tarvik lz4: adir: Is a directory\n');
});

test('compress --raw refuses what decompress could not restore, before reading it', () => {
  const big = at('sparse.bin');
  fs.closeSync(fs.openSync(big, 'w'));
  fs.truncateSync(big, 536870913);  // sparse: nothing is written
  const r = tarvik('lz4', 'compress', '--raw', 'sparse.bin', 'sparse.lz4');
  assert.strictEqual(r.status, 1);
  assert.strictEqual(r.stderr,
    'tarvik lz4: sparse.bin: larger than 536870912 bytes (512 MiB), which decompress could not restore\n');
  assert.ok(!fs.existsSync(at('sparse.lz4')));
  fs.rmSync(big);
});

test('--raw: a file over 256 MiB compresses and comes back whole', async () => {
  const size = 268435457;
  const big = at('large.bin');
  const fd = fs.openSync(big, 'w');
  fs.writeSync(fd, 'end', size - 3);  // sparse up to its last bytes
  fs.closeSync(fd);
  const c = tarvik('lz4', 'compress', '--raw', 'large.bin', 'large.lz4');
  assert.strictEqual(c.status, 0, c.stderr);
  assert.match(c.stdout, new RegExp(`^uncompressedSize: ${size}\n`));
  const d = tarvik('lz4', 'decompress', '--raw', 'large.lz4', 'large.out', '--size', String(size));
  assert.strictEqual(d.status, 0, d.stderr);
  assert.strictEqual(await addon.filesEqual(big, at('large.out')), true);
  for (const f of ['large.bin', 'large.lz4', 'large.out']) fs.rmSync(at(f));
});

test('--raw: - is standard input as IN and standard output as OUT', () => {
  const pipe = (args, input) => spawnSync(process.execPath, [bin, 'lz4', '--raw', ...args], { cwd: tmp, input });
  const block = addon.lz4CompressBlock(content);
  const c = pipe(['compress', '-', '-'], content);
  assert.strictEqual(c.status, 0, c.stderr.toString());
  assert.ok(c.stdout.equals(block));
  // Standard output holds the block, so the sizes go to standard error.
  assert.strictEqual(c.stderr.toString(), `uncompressedSize: ${content.length}\ncompressedSize: ${block.length}\n`);
  const toFile = pipe(['compress', '-', 'piped.lz4'], content);
  assert.strictEqual(toFile.status, 0);
  assert.ok(fs.readFileSync(at('piped.lz4')).equals(block));
  const d = pipe(['decompress', '-', '-', '--size', String(content.length)], block);
  assert.strictEqual(d.status, 0, d.stderr.toString());
  assert.ok(d.stdout.equals(content));
  const fromFile = pipe(['decompress', 'piped.lz4', '-', '--size', String(content.length)]);
  assert.ok(fromFile.stdout.equals(content));
  const bad = pipe(['decompress', '-', '-', '--size', String(content.length + 1)], block);
  assert.strictEqual(bad.status, 1);
  assert.strictEqual(bad.stderr.toString(), 'tarvik lz4: standard input: decompression failed\n');
});

// Frames, the default: what the lz4 command writes and reads. Skipped where it is not installed.
const crypto = require('node:crypto');
const { windowsLacks } = require('./helpers/platform.js');
const lz4Missing = spawnSync('lz4', ['--version']).status !== 0 && 'the lz4 command is not installed';
// Outputs of several MiB: spawnSync keeps only 1 MiB by default.
const lz4 = (args, input) => spawnSync('lz4', args, { cwd: tmp, input, maxBuffer: 1 << 26 });
const run = (args, input) => spawnSync(process.execPath, [bin, 'lz4', ...args], { cwd: tmp, input, maxBuffer: 1 << 26 });

// Contents that cross the frame's 4 MiB blocks, and one block that cannot shrink (stored as is).
const frameContents = [
  ['empty', Buffer.alloc(0)],
  ['text', Buffer.from('hello, hello, hello, world\n')],
  ['9 MiB mixed', Buffer.concat([Buffer.alloc(5 << 20, 'tarvik frame '), crypto.randomBytes(4 << 20)])],
  ['random 300 KiB', crypto.randomBytes(300 << 10)],
];
for (const [name, bytes] of frameContents) fs.writeFileSync(at(`frame-${name}`), bytes);

// The content size a frame header records (FLG bit 3), or undefined when it records none.
function recordedSize(frame) {
  assert.strictEqual(frame.readUInt32LE(0), 0x184d2204, 'LZ4 frame magic');
  return frame[4] & 0x08 ? Number(frame.readBigUInt64LE(6)) : undefined;
}

test('frames: what compress writes, lz4 -d reads, from files and through pipes', { skip: lz4Missing }, () => {
  for (const [name, bytes] of frameContents) {
    const input = `frame-${name}`;
    const c = run(['compress', input, `${input}.lz4`]);
    assert.deepStrictEqual([c.status, c.stdout.toString(), c.stderr.toString()], [0, '', ''], name);
    const frame = fs.readFileSync(at(`${input}.lz4`));
    // The size and the content checksum are in the frame: lz4 checks both.
    // An empty content records none, as liblz4 writes it.
    assert.strictEqual(recordedSize(frame), bytes.length || undefined, name);
    assert.strictEqual(frame[4] & 0x04, 0x04, `${name}: content checksum flag`);
    const d = lz4(['-d', '-c', `${input}.lz4`]);
    assert.strictEqual(d.status, 0, `${name}: ${d.stderr}`);
    assert.ok(d.stdout.equals(bytes), name);

    // From a pipe longer than a block the size is known only at the end: a file output gets it
    // written back into the header, standard output goes without.
    const piped = run(['compress', '-', `${input}.piped.lz4`], bytes);
    assert.strictEqual(piped.status, 0, piped.stderr.toString());
    const pipedFrame = fs.readFileSync(at(`${input}.piped.lz4`));
    assert.strictEqual(recordedSize(pipedFrame), bytes.length || undefined, name);
    assert.ok(lz4(['-d', '-c', `${input}.piped.lz4`]).stdout.equals(bytes), name);
    const streamed = run(['compress', '-', '-'], bytes);
    assert.strictEqual(streamed.status, 0, streamed.stderr.toString());
    assert.strictEqual(recordedSize(streamed.stdout), bytes.length > 4 << 20 ? undefined : bytes.length || undefined, name);
    assert.ok(lz4(['-d', '-c'], streamed.stdout).stdout.equals(bytes), name);
  }
});

test('frames: byte for byte what lz4 --content-size writes, from a file and through pipes', { skip: lz4Missing }, () => {
  // The block size follows a known content size (64 KiB, 256 KiB, 1 MiB or 4 MiB) as liblz4
  // chooses it; blocks that do not shrink are stored; 9 MiB crosses three blocks.
  const sizes = [1, 65536, 65537, 262145, 1048577, 4194305];
  const cases = [...frameContents, ...sizes.map((n) => [`${n} bytes`, frameContents[2][1].subarray(0, n)])];
  for (const [name, bytes] of cases) {
    fs.writeFileSync(at('same.bin'), bytes);
    assert.strictEqual(run(['compress', 'same.bin', 'same.lz4']).status, 0, name);
    const theirs = lz4(['-q', '-c', '--content-size', 'same.bin']);
    assert.ok(fs.readFileSync(at('same.lz4')).equals(theirs.stdout), name);
    // A stream that ends within its first block is known whole before the header goes out, so
    // it gets the file's frame (lz4 records no size from a pipe); a longer one cannot record
    // its size on standard output, and is then what lz4 makes of the pipe.
    const piped = run(['compress', '-', '-'], bytes);
    const expected = bytes.length > 4 << 20 ? lz4(['-q', '-c'], bytes).stdout : theirs.stdout;
    assert.ok(piped.stdout.equals(expected), `${name} through pipes`);
  }
});

test('frames: decompress reads what lz4 writes, whatever its options', { skip: lz4Missing }, () => {
  const [, bytes] = frameContents[2];
  // Linked blocks, 64 KiB blocks, block checksums, no content checksum, a recorded size, -9.
  const variants = [[], ['-BD'], ['-B4'], ['-BX'], ['--no-frame-crc'], ['--content-size'], ['-9'], ['-B4', '-BD', '-BX']];
  for (const options of variants) {
    const frame = lz4([...options, '-c'], bytes).stdout;
    fs.writeFileSync(at('theirs.lz4'), frame);
    const d = run(['decompress', 'theirs.lz4', 'theirs.out']);
    assert.strictEqual(d.status, 0, `${options}: ${d.stderr}`);
    assert.ok(fs.readFileSync(at('theirs.out')).equals(bytes), options.join(' '));
    const p = run(['decompress', '-', '-'], frame);
    assert.ok(p.stdout.equals(bytes), `${options} through pipes`);
  }
  // Frames one after another decode to their contents in order, as lz4 -d gives them.
  const text = frameContents[1][1];
  const two = Buffer.concat([lz4(['-c'], text).stdout, lz4(['-c'], bytes).stdout]);
  const both = run(['decompress', '-', '-'], two);
  assert.strictEqual(both.status, 0, both.stderr.toString());
  assert.ok(both.stdout.equals(Buffer.concat([text, bytes])));
});

test('frames: a damaged or truncated frame fails, as lz4 -d fails it, and OUT stays as it was', { skip: lz4Missing }, () => {
  // Random bytes do not shrink: their block is stored as is, so a flipped byte still "decodes"
  // and only the content checksum can tell.
  const bytes = crypto.randomBytes(100000);
  const frame = run(['compress', '-', '-'], bytes).stdout;
  const flip = (at) => { const b = Buffer.from(frame); b[at] ^= 0x20; return b; };
  const cases = [
    ['a byte of a stored block', flip(5000), 'damaged frame: content checksum mismatch'],
    ['the content checksum', flip(frame.length - 2), 'damaged frame: content checksum mismatch'],
    ['the header checksum', flip(6), 'damaged frame: header checksum mismatch'],
    ['cut inside the header', frame.subarray(0, 5), 'truncated frame'],
    ['cut inside the block', frame.subarray(0, 50000), 'truncated frame'],
    ['cut before the checksum', frame.subarray(0, frame.length - 4), 'truncated frame'],
    ['a raw block', addon.lz4CompressBlock(content), 'not an LZ4 frame (unknown magic number); a raw block needs --raw --size N'],
    ['an empty file', Buffer.alloc(0), 'not an LZ4 frame (empty input)'],
  ];
  const dir = at('damaged');
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'keep.bin'), 'keep');
  for (const [name, damaged, message] of cases) {
    fs.writeFileSync(path.join(dir, 'in.lz4'), damaged);
    const r = run(['decompress', 'damaged/in.lz4', 'damaged/keep.bin']);
    assert.deepStrictEqual([r.status, r.stderr.toString()], [1, `tarvik lz4: damaged/in.lz4: ${message}\n`], name);
    assert.strictEqual(fs.readFileSync(path.join(dir, 'keep.bin'), 'utf8'), 'keep', name);
    const fresh = run(['decompress', 'damaged/in.lz4', 'damaged/new.bin']);
    assert.strictEqual(fresh.status, 1, name);
    assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['in.lz4', 'keep.bin'], `${name}: nothing created or left over`);
    // lz4 -d takes an empty input for no frames at all; an empty .lz4 file is more likely a
    // failed write than a compressed empty file.
    if (damaged.length) assert.notStrictEqual(lz4(['-d', '-c', 'damaged/in.lz4']).status, 0, `${name}: lz4 -d agrees`);
    const piped = run(['decompress', '-', '-'], damaged);
    assert.deepStrictEqual([piped.status, piped.stderr.toString()], [1, `tarvik lz4: standard input: ${message}\n`], name);
  }
});

test('frames: OUT is replaced whole, through a link, keeping its mode; a device is written, never replaced', { skip: windowsLacks('links') }, () => {
  const dir = at('outputs');
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'target'), 'old contents, longer than the new ones');
  fs.chmodSync(path.join(dir, 'target'), 0o640);
  fs.symlinkSync('target', path.join(dir, 'link'));
  fs.writeFileSync(path.join(dir, 'in.txt'), 'new');
  assert.strictEqual(run(['compress', 'outputs/in.txt', 'outputs/in.lz4']).status, 0);
  const d = run(['decompress', 'outputs/in.lz4', 'outputs/link']);
  assert.strictEqual(d.status, 0, d.stderr.toString());
  assert.ok(fs.lstatSync(path.join(dir, 'link')).isSymbolicLink());
  assert.strictEqual(fs.readFileSync(path.join(dir, 'target'), 'utf8'), 'new');
  assert.strictEqual(fs.statSync(path.join(dir, 'target')).mode & 0o777, 0o640);
  assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['in.lz4', 'in.txt', 'link', 'target']);

  assert.strictEqual(run(['decompress', 'outputs/in.lz4', '/dev/null']).status, 0);
  assert.ok(fs.statSync('/dev/null').isCharacterDevice());
  const nested = run(['compress', 'outputs/in.txt', 'outputs/a/b/c.lz4']);
  assert.strictEqual(nested.status, 0, nested.stderr.toString());
  const failures = [
    [['compress', 'missing.bin', 'outputs/x.lz4'], 'tarvik lz4: missing.bin: No such file or directory\n'],
    [['compress', 'outputs', 'outputs/x.lz4'], 'tarvik lz4: outputs: Is a directory\n'],
    [['compress', 'outputs/in.txt', 'outputs'], 'tarvik lz4: outputs: Is a directory\n'],
    [['decompress', 'outputs/in.lz4', 'outputs/in.txt/x'], 'tarvik lz4: outputs/in.txt/x: Not a directory\n'],
  ];
  for (const [args, message] of failures) {
    const r = run(args);
    assert.deepStrictEqual([r.status, r.stderr.toString()], [1, message], args.join(' '));
  }
  assert.ok(!fs.existsSync(path.join(dir, 'x.lz4')));
});

test('frames: a command killed halfway leaves no file behind (on Windows, its named temporary only)', async (t) => {
  const { spawn } = require('node:child_process');
  const dir = at('killed');
  fs.mkdirSync(dir);
  const child = spawn(process.execPath, [bin, 'lz4', 'compress', '-', path.join(dir, 'out.lz4')], { stdio: ['pipe', 'ignore', 'ignore'] });
  t.after(() => child.kill('SIGKILL'));
  child.stdin.on('error', () => {});  // the write may still be in flight when the child dies
  child.stdin.write(Buffer.alloc(1 << 20, 'partial '));  // less than a block: it waits for more
  // Until its output is open: one of its descriptors names a file in `dir`. Windows has no
  // /proc, nor files without a name: there the output shows as a file in `dir`.
  const opened = () => {
    if (process.platform === 'win32') return fs.readdirSync(dir).length > 0;
    try {
      return fs.readdirSync(`/proc/${child.pid}/fd`).some((fd) => {
        try { return fs.readlinkSync(`/proc/${child.pid}/fd/${fd}`).startsWith(dir); } catch { return false; }
      });
    } catch { return false; }
  };
  const deadline = Date.now() + 20000;
  while (!opened()) {
    assert.ok(Date.now() < deadline, 'the output was never opened');
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGKILL');
  await exited;
  const left = fs.readdirSync(dir);
  if (process.platform === 'win32') {
    // Windows has no file without a name: the output was a named temporary beside the target,
    // which a kill leaves behind. The target itself is never made.
    assert.strictEqual(left.length, 1, left.join());
    assert.match(left[0], /^\.out\.lz4\.tarvik-\d+-\d+-[0-9a-f]+$/);
  } else {
    assert.deepStrictEqual(left, []);
  }
});

test('frames: out of memory is a failure of the command, not a crash', { skip: windowsLacks('preload') }, (t) => {
  const shim = path.join(__dirname, '..', process.env.TARVIK_BUILD_DIR || 'build', 'test', 'native', 'fail_malloc.so');
  if (process.env.TARVIK_SANITIZED) return t.skip('the sanitizer runtime owns malloc');
  if (!fs.existsSync(shim)) return t.skip(`${shim} is not built`);
  // A frame's block buffers are the only allocations of exactly 4 MiB.
  const env = { ...process.env, LD_PRELOAD: shim, TARVIK_FAIL_MALLOC_SIZE: String(4 << 20) };
  fs.writeFileSync(at('oom.lz4'), run(['compress', '-', '-'], content).stdout);
  for (const args of [['compress', 'in.bin', 'oom-out'], ['decompress', 'oom.lz4', 'oom-out']]) {
    const r = spawnSync(process.execPath, [bin, 'lz4', ...args], { cwd: tmp, env, encoding: 'utf8' });
    assert.deepStrictEqual([r.status, r.stderr], [1, 'tarvik lz4: out of memory\n'], args.join(' '));
    assert.ok(!fs.existsSync(at('oom-out')));
  }
});
