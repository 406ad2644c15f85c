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

test('compress then decompress round-trips and prints the size decompress needs', async () => {
  const c = tarvik('lz4', 'compress', 'in.bin', 'in.lz4');
  assert.strictEqual(c.status, 0, c.stderr);
  const block = fs.readFileSync(at('in.lz4'));
  assert.strictEqual(c.stdout, `uncompressedSize: ${content.length}\ncompressedSize: ${block.length}\n`);
  // The block file is exactly the export's raw block.
  const { data } = await addon.lz4ReadAndCompress(at('in.bin'));
  assert.ok(block.equals(data));

  for (const sizeArgs of [['--size', String(content.length)], [`--size=${content.length}`]]) {
    const out = at('deep', sizeArgs.length === 1 ? 'eq' : 'sp', 'out.bin');
    const d = tarvik('lz4', 'decompress', 'in.lz4', out, ...sizeArgs);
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
    [['compress', 'in.bin', 'o', '--size', '5'], '--size applies to decompress only'],
    [['decompress', 'in.lz4', 'o'], 'decompress needs --size N'],
    [['decompress', 'in.lz4', 'o', '--size'], '--size needs a whole number'],
    [['decompress', 'in.lz4', 'o', '--size', '-1'], '--size needs a whole number'],
    [['decompress', 'in.lz4', 'o', '--size', '1.5'], '--size needs a whole number'],
    [['decompress', 'in.lz4', 'o', '--size', '536870913'], '--size needs a whole number'],
    [['decompress', 'in.lz4', '', '--size', '3'], 'IN and OUT must not be empty'],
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
    assert.match(r.stdout, /^usage: tarvik lz4 compress IN OUT\n\s+tarvik lz4 decompress IN OUT --size N\n/);
  }
  assert.match(tarvik('--help').stdout, /\n {2}lz4 +compress or decompress a file as a raw LZ4 block\n/);
});

test('operation failures exit 1, name the file, and leave an existing output alone', () => {
  fs.writeFileSync(at('keep.bin'), 'keep');
  tarvik('lz4', 'compress', 'in.bin', 'in.lz4');
  fs.mkdirSync(at('adir'));
  const cases = [
    // The operating system's reason, not the function that met it.
    [['compress', 'missing.bin', 'keep.bin'], 'tarvik lz4: missing.bin: No such file or directory\n'],
    [['compress', 'in.bin', 'adir/x/y'], 'tarvik lz4: adir/x/y: No such file or directory\n'],
    [['decompress', 'in.lz4', 'keep.bin', '--size', String(content.length - 1)],
      'tarvik lz4: in.lz4: decompression failed\n'],
    [['decompress', 'missing.lz4', 'keep.bin', '--size', '4'], 'tarvik lz4: missing.lz4: No such file or directory\n'],
  ];
  for (const [args, message] of cases) {
    const r = tarvik('lz4', ...args);
    assert.strictEqual(r.status, 1, args.join(' '));
    assert.strictEqual(r.stderr, message, args.join(' '));
    assert.strictEqual(fs.readFileSync(at('keep.bin'), 'utf8'), 'keep');
  }
  const r = tarvik('lz4', 'decompress', 'in.lz4', 'in.bin', '--size', '4');
  assert.strictEqual(r.status, 1);
  const w = tarvik('lz4', 'decompress', 'in.lz4', 'adir', '--size', String(content.length));
  assert.strictEqual(w.status, 1);
  assert.strictEqual(w.stderr, 'tarvik lz4: adir: Is a directory\n');
});

test('compress refuses what decompress could not restore, before reading it', () => {
  const big = at('sparse.bin');
  fs.closeSync(fs.openSync(big, 'w'));
  fs.truncateSync(big, 536870913);  // sparse: nothing is written
  const r = tarvik('lz4', 'compress', 'sparse.bin', 'sparse.lz4');
  assert.strictEqual(r.status, 1);
  assert.strictEqual(r.stderr,
    'tarvik lz4: sparse.bin: larger than 536870912 bytes (512 MiB), which decompress could not restore\n');
  assert.ok(!fs.existsSync(at('sparse.lz4')));
  fs.rmSync(big);
});

test('a file over 256 MiB compresses and comes back whole', async () => {
  const size = 268435457;
  const big = at('large.bin');
  const fd = fs.openSync(big, 'w');
  fs.writeSync(fd, 'end', size - 3);  // sparse up to its last bytes
  fs.closeSync(fd);
  const c = tarvik('lz4', 'compress', 'large.bin', 'large.lz4');
  assert.strictEqual(c.status, 0, c.stderr);
  assert.match(c.stdout, new RegExp(`^uncompressedSize: ${size}\n`));
  const d = tarvik('lz4', 'decompress', 'large.lz4', 'large.out', '--size', String(size));
  assert.strictEqual(d.status, 0, d.stderr);
  assert.strictEqual(await addon.filesEqual(big, at('large.out')), true);
  for (const f of ['large.bin', 'large.lz4', 'large.out']) fs.rmSync(at(f));
});

test('- is standard input as IN and standard output as OUT', () => {
  const pipe = (args, input) => spawnSync(process.execPath, [bin, 'lz4', ...args], { cwd: tmp, input });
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
