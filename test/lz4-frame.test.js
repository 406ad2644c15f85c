'use strict';
// LZ4 frame files through the package's functions: what they resolve, the errors they reject
// with, and the ends a caller may hand them (paths and descriptors). The command's tests
// (cli-lz4.test.js) check the frames against the lz4 command itself.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const util = require('node:util');
const tarvik = require('../lib/index.js');
const native = require('../lib/native.js');
const { windowsLacks } = require('./helpers/platform.js');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-lz4-frame-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
const at = (...parts) => path.join(tmp, ...parts);
const bytes = Buffer.concat([Buffer.alloc(6 << 20, 'frame '), crypto.randomBytes(1 << 16)]);
fs.writeFileSync(at('in.bin'), bytes);

test('a round trip resolves with the sizes on both sides', async () => {
  const c = await tarvik.lz4FrameCompressFile(at('in.bin'), at('in.lz4'));
  const frameSize = fs.statSync(at('in.lz4')).size;
  assert.deepStrictEqual(c, { uncompressedSize: bytes.length, compressedSize: frameSize });
  const d = await tarvik.lz4FrameDecompressFile(at('in.lz4'), at('out.bin'));
  assert.deepStrictEqual(d, c);
  assert.ok(fs.readFileSync(at('out.bin')).equals(bytes));
});

test('descriptors are read from where they stand and written in place; the caller keeps them open', async () => {
  const input = fs.openSync(at('in.bin'), 'r');
  const output = fs.openSync(at('fd.lz4'), 'w');
  try {
    fs.readSync(input, Buffer.alloc(1000), 0, 1000, null);  // the first 1000 bytes are read already
    const c = await tarvik.lz4FrameCompressFile(input, output);
    assert.strictEqual(c.uncompressedSize, bytes.length - 1000);
    fs.writeSync(output, 'after');  // still open
  } finally {
    fs.closeSync(input);
    fs.closeSync(output);
  }
  const frame = fs.readFileSync(at('fd.lz4'));
  assert.strictEqual(frame.subarray(-5).toString(), 'after');
  fs.writeFileSync(at('fd-only.lz4'), frame.subarray(0, -5));
  await tarvik.lz4FrameDecompressFile(at('fd-only.lz4'), at('fd.out'));
  assert.ok(fs.readFileSync(at('fd.out')).equals(bytes.subarray(1000)));
});

test('a file that reports size 0 is read to its end', { skip: windowsLacks('proc') }, async () => {
  // Files under /proc report size 0 and still hold bytes.
  const c = await tarvik.lz4FrameCompressFile('/proc/self/status', at('status.lz4'));
  assert.ok(c.uncompressedSize > 0);
  await tarvik.lz4FrameDecompressFile(at('status.lz4'), at('status.txt'));
  assert.match(fs.readFileSync(at('status.txt'), 'utf8'), /^Name:/);
});

test('failures reject with code, the failing end and, for system calls, fs fields', async () => {
  fs.writeFileSync(at('raw.bin'), native.lz4CompressBlock(bytes));
  await tarvik.lz4FrameCompressFile(at('in.bin'), at('cut.lz4'));
  fs.truncateSync(at('cut.lz4'), 4096);
  fs.mkdirSync(at('dir'));
  const cases = [
    // [call, code, syscall, path, message]
    [() => tarvik.lz4FrameCompressFile(at('missing'), at('x.lz4')), 'ENOENT', 'open', at('missing'),
      `ENOENT: no such file or directory, open '${at('missing')}'`],
    [() => tarvik.lz4FrameCompressFile(at('dir'), at('x.lz4')), 'EISDIR', 'read', at('dir'),
      `EISDIR: illegal operation on a directory, read '${at('dir')}'`],
    // Under a file: ENOTDIR, and on Windows ENOENT (ERROR_PATH_NOT_FOUND), as fs says.
    process.platform === 'win32'
      ? [() => tarvik.lz4FrameCompressFile(at('in.bin'), at('in.bin', 'x')), 'ENOENT', 'open', at('in.bin', 'x'),
        `ENOENT: no such file or directory, open '${at('in.bin', 'x')}'`]
      : [() => tarvik.lz4FrameCompressFile(at('in.bin'), at('in.bin', 'x')), 'ENOTDIR', 'open', at('in.bin', 'x'),
        `ENOTDIR: not a directory, open '${at('in.bin', 'x')}'`],
    [() => tarvik.lz4FrameDecompressFile(at('raw.bin'), at('x')), 'TARVIK_LZ4_NOT_A_FRAME', undefined, at('raw.bin'),
      `not an LZ4 frame (unknown magic number): '${at('raw.bin')}'`],
    [() => tarvik.lz4FrameDecompressFile(at('cut.lz4'), at('x')), 'TARVIK_LZ4_DAMAGED_FRAME', undefined, at('cut.lz4'),
      `truncated frame: '${at('cut.lz4')}'`],
    [() => tarvik.lz4FrameCompressFile(at('in.bin'), 1 << 30), 'EBADF', 'write', undefined,
      'EBADF: bad file descriptor, write fd 1073741824'],
  ];
  for (const [call, code, syscall, file, message] of cases) {
    await assert.rejects(call(), (err) => {
      assert.strictEqual(err.code, code, message);
      assert.strictEqual(err.syscall, syscall, message);
      assert.strictEqual(err.path, file, message);
      assert.strictEqual(err.message, message);
      assert.match(err.nativeMessage, /^lz4Frame(Compress|Decompress)File: /);
      // fs's number for the code, which differs by system (libuv's own on Windows).
      if (syscall) assert.strictEqual(util.getSystemErrorName(err.errno), code);
      return true;
    });
  }
  assert.ok(!fs.existsSync(at('x')) && !fs.existsSync(at('x.lz4')));
  assert.deepStrictEqual(fs.readdirSync(tmp).filter((f) => f.includes('.tarvik-')), [], 'no file left behind');
});

test('ends are paths or descriptors; anything else is refused before any work', async () => {
  const cases = [
    [[at('in.bin'), null], TypeError, 'The "output" argument must be of type string or number. Received null'],
    [[at('in.bin'), -1], RangeError, 'The value of "output" is out of range.'],
    [[at('in.bin'), 1.5], RangeError, 'The value of "output" is out of range. It must be an integer.'],
    [['a\0b', at('o')], TypeError, "The argument 'input' must be a string without null bytes."],
  ];
  for (const [args, kind, start] of cases) {
    await assert.rejects(tarvik.lz4FrameCompressFile(...args), (err) => err instanceof kind && err.message.startsWith(start));
  }
  // The unchecked export throws at once, as the other promise functions of tarvik/native do.
  assert.throws(() => native.lz4FrameDecompressFile({}, 'x'), { message: 'lz4FrameDecompressFile: input must be a path or a file descriptor' });
  assert.throws(() => native.lz4FrameDecompressFile('x', -3), RangeError);
  assert.ok(!fs.existsSync(at('o')));
});
