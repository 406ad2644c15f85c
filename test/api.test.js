'use strict';
// The public package checks what it is given before the add-on reads it leniently: wrong types,
// views that are not bytes, numbers that would wrap, and file errors that say which file and why.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const util = require('node:util');
const { spawnSync } = require('node:child_process');
const tarvik = require('../lib/index.js');
const native = require('../lib/native.js');
const { unprivileged, unprivilegedUnavailable } = require('./helpers/unprivileged.js');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-api-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
const hex = (b) => Buffer.from(b.buffer, b.byteOffset, b.byteLength).toString('hex');

// Unchanged on purpose: no arguments to check.
const RAW = new Set(['getCpuFeatures', 'poolTrim']);
const PROMISED = new Set(['cacheOpen', 'cacheOpenLockOnly', 'cacheWrite', 'cacheWriteNew', 'cacheWaitUnlocked',
  'encodedPathsDigestFilesParallelTo', 'encodedPathsDigestFilesSequentialTo', 'digestFileTo',
  'encodedPathsDigestEachFile', 'streamAddFile', 'streamAddFilesParallel', 'streamAddFilesSequential', 'filesEqual', 'findProjectRoot',
  'findNearestProjectFiles', 'lz4CompressBlockAsync', 'lz4DecompressBlockAsync', 'lz4ReadAndCompress',
  'lz4DecompressAndWrite', 'lz4FrameCompressFile', 'lz4FrameDecompressFile', 'digestFile', 'digestFiles', 'digestFilesSequential', 'digestEachFile']);

test('every checked function refuses a wrong first argument with Node\'s TypeError, raised in itself; promises reject', async () => {
  // Classes (XxHash128Stream, ...) check their methods' arguments; they are tested below.
  const checked = Object.keys(tarvik).filter((k) => typeof tarvik[k] === 'function' && !RAW.has(k) && !/^[A-Z]/.test(k));
  assert.ok(checked.length >= 34, checked.join(' '));
  // Node's wording names the argument; the function is the one the stack shows raising it.
  const refused = (name, err) => err instanceof TypeError && err.code === 'ERR_INVALID_ARG_TYPE' &&
    /^The "\w+" argument must be /.test(err.message) && new RegExp(`\\b${name} `).test(err.stack);
  for (const name of checked) {
    let result;
    try {
      result = tarvik[name](Symbol('wrong'), Symbol('wrong'), Symbol('wrong'), Symbol('wrong'));
    } catch (err) {
      assert.ok(!PROMISED.has(name), `${name} threw instead of rejecting`);
      assert.ok(refused(name, err), `${name}: ${err.stack}`);
      continue;
    }
    assert.ok(PROMISED.has(name) && result instanceof Promise, `${name} accepted a Symbol`);
    await assert.rejects(result, (err) => refused(name, err), name);
  }
  for (const name of RAW) assert.strictEqual(tarvik[name], native[name], name);
});

test('wrong types and numbers out of range name the argument, in Node\'s words', async () => {
  const out = Buffer.alloc(32);
  const block = native.lz4CompressBlock(Buffer.from('hello hello'));
  const state = tarvik.streamAllocState();
  // [call, error kind, message start]
  const cases = [
    [() => tarvik.digestBufferTo('abc', out), TypeError, 'The "input" argument must be an instance of Buffer, TypedArray, or DataView'],
    [() => tarvik.digestBufferTo(out, [0]), TypeError, 'The "out" argument must be'],
    [() => tarvik.digestStringTo(123, out), TypeError, 'The "input" argument must be of type string'],
    [() => tarvik.digestBufferTo(out, out, '0'), TypeError, 'The "outOffset" argument must be of type number'],
    // The add-on would take 2^32 as 0 and -1 as 2^32 - 1.
    [() => tarvik.digestBufferTo(out, out, 2 ** 32), RangeError, 'The value of "outOffset" is out of range'],
    [() => tarvik.digestBufferTo(out, out, -1), RangeError, 'The value of "outOffset" is out of range'],
    [() => tarvik.digestBufferTo(out, out, 1.5), RangeError, 'The value of "outOffset" is out of range'],
    [() => tarvik.digestBufferRangeTo(out, NaN, 1, out), RangeError, 'The value of "offset" is out of range'],
    [() => tarvik.digestBufferRangeTo(out, 0, undefined, out), TypeError, 'The "length" argument must be of type number'],
    [() => tarvik.lz4CompressBlock('hello'), TypeError, 'The "input" argument must be'],
    [() => tarvik.lz4CompressBlock(out, 0, null), TypeError, 'The "length" argument must be of type number'],
    [() => tarvik.lz4CompressBound(Infinity), RangeError, 'The value of "size" is out of range. It must be an integer'],
    [() => tarvik.lz4DecompressBlock(block, '11'), TypeError, 'The "uncompressedSize" argument must be of type number'],
    [() => tarvik.lz4DecompressBlockTo(block, 11, out, 2 ** 32 + 1), RangeError, 'The value of "outputOffset" is out of range'],
    [() => tarvik.streamAddBuffer(state, out, 0, -1), RangeError, 'The value of "length" is out of range'],
    [() => tarvik.streamReset(null), TypeError, 'The "state" argument must be a stream state'],
    [() => tarvik.findProjectRootSync('.', 42), TypeError, 'The "stopPath" argument must be of type string'],
    [() => tarvik.findProjectRootSync('a\0b'), TypeError, 'The argument \'startPath\' must be a string without null'],
    [() => new tarvik.XxHash128Stream().update(out, 2 ** 32), RangeError, 'The value of "offset" is out of range'],
    [() => new tarvik.XxHash128Stream().digest(out, -16), RangeError, 'The value of "outOffset" is out of range'],
    [() => tarvik.encodePaths(['a', 1]), TypeError, 'The "paths[1]" argument must be of type string'],
    [() => tarvik.digestFile('package.json', { throwOnError: 0 }), TypeError, 'The "options.throwOnError" property must be of type boolean'],
    [() => tarvik.digestFile('package.json', true), TypeError, 'The "options" argument must be of type object'],
    [() => tarvik.digestFiles(['package.json'], { concurrency: -1 }), RangeError, 'The value of "options.concurrency" is out of range'],
    [() => tarvik.digestFiles('package.json'), TypeError, 'The "paths" argument must be an instance of Array'],
    [() => tarvik.digestFileTo('package.json', out, 17), RangeError, 'digestFileTo: outOffset + 16 exceeds'],
    [() => tarvik.encodedPathsDigestFilesParallelTo(Buffer.from('a\0'), undefined, out), TypeError,
      'The "concurrency" argument must be of type number'],
    [() => tarvik.lz4DecompressAndWrite(block, 11, path.join(tmp, 'x\0y')), TypeError, 'The argument \'path\' must'],
    [() => new tarvik.XxHash128Stream().addFile(7), TypeError, 'The "path" argument must be of type string'],
  ];
  for (const [call, kind, start] of cases) {
    let result;
    try {
      result = call();
    } catch (err) {
      assert.ok(err instanceof kind && err.message.startsWith(start), `${start}: got ${err}`);
      continue;
    }
    await assert.rejects(result, (err) => err instanceof kind && err.message.startsWith(start), start);
  }
  assert.strictEqual(out.toString('hex'), '0'.repeat(64), 'a refused call wrote into out');
});

test('every ArrayBufferView is read by its bytes, offsets count bytes, and the given view is returned', async () => {
  const bytes = Buffer.from('0123456789abcdefghijklmnopqrstuv');
  const backing = new ArrayBuffer(40);
  new Uint8Array(backing).set(bytes, 8);
  const views = [
    new Uint8Array(backing, 8, 32), new Int8Array(backing, 8, 32), new Uint8ClampedArray(backing, 8, 32),
    new Uint16Array(backing, 8, 16), new Int32Array(backing, 8, 8), new Float64Array(backing, 8, 4),
    new BigUint64Array(backing, 8, 4), new DataView(backing, 8, 32), Buffer.from(backing, 8, 32),
  ];
  const digest = (input) => hex(native.digestBufferTo(input, new Uint8Array(16)));
  const want = digest(bytes);
  const wantRange = hex(native.digestBufferRangeTo(bytes, 4, 20, new Uint8Array(16)));
  const block = native.lz4CompressBlock(bytes);
  for (const view of views) {
    const kind = view.constructor.name;
    assert.strictEqual(hex(tarvik.digestBufferTo(view, new Uint8Array(16))), want, kind);
    assert.strictEqual(hex(tarvik.digestBufferRangeTo(view, 4, 20, new Uint8Array(16))), wantRange, kind);
    assert.strictEqual(new tarvik.XxHash128Stream().update(view).digest('hex'), want, kind);
    assert.ok(tarvik.lz4CompressBlock(view).equals(block), kind);
    assert.ok(tarvik.lz4DecompressBlock(tarvik.lz4CompressBlock(view, 8), 24).equals(bytes.subarray(8)), kind);
    assert.ok((await tarvik.lz4CompressBlockAsync(view)).equals(block), kind);
    // As output: 16 bytes at byte offset 16 of a 32-byte view, the rest untouched.
    const outBacking = new ArrayBuffer(40);
    const out = new view.constructor(outBacking, 8, view.byteLength / (view.BYTES_PER_ELEMENT || 1));
    assert.strictEqual(tarvik.digestBufferTo(bytes, out, 16), out, kind);
    const written = Buffer.from(outBacking);
    assert.strictEqual(written.subarray(24).toString('hex'), want, kind);
    assert.strictEqual(written.subarray(0, 24).toString('hex'), '0'.repeat(48), kind);
  }
  // The digest of 8 bytes, not of the 4 elements the add-on alone would read.
  const u16 = new Uint16Array([0x3130, 0x3332, 0x3534, 0x3736]);
  assert.strictEqual(hex(tarvik.digestBufferTo(u16, new Uint8Array(16))), digest(Buffer.from('01234567')));
  assert.strictEqual(hex(native.digestBufferTo(u16, new Uint8Array(16))), digest(Buffer.from('0123')));
});

// fs's answer for the same file, to compare codes with.
function fsCode(fn) {
  try {
    fn();
  } catch (err) {
    return err.code;
  }
  return null;
}

test('file errors carry the code, path and message fs would give, and keep the add-on\'s text', async () => {
  const good = path.join(tmp, 'good');
  fs.writeFileSync(good, 'contents');
  const missing = path.join(tmp, 'missing');
  const dir = path.join(tmp, 'dir');
  fs.mkdirSync(dir);
  const underFile = path.join(good, 'child');
  assert.strictEqual(fsCode(() => fs.readFileSync(dir)), 'EISDIR');
  // A path under a file: ENOTDIR on POSIX systems, ENOENT (ERROR_PATH_NOT_FOUND) on Windows.
  const notDir = fsCode(() => fs.openSync(underFile, 'r'));
  assert.strictEqual(notDir, process.platform === 'win32' ? 'ENOENT' : 'ENOTDIR');
  const block = native.lz4CompressBlock(Buffer.from('restored'));
  const listOf = (...paths) => Buffer.from(paths.map((p) => `${p}\0`).join(''));
  // [name, call, message, code, path]
  const cases = [
    ['digestFile missing', () => tarvik.digestFile(missing), 'hashFile: cannot open file', 'ENOENT', missing],
    ['digestFile directory', () => tarvik.digestFile(dir), 'hashFile: read error', 'EISDIR', dir],
    ['digestFile under a file', () => tarvik.digestFile(underFile), 'hashFile: cannot open file', notDir, underFile],
    ['digestFileTo missing', () => tarvik.digestFileTo(missing, new Uint8Array(16)), 'hashFile: cannot open file', 'ENOENT', missing],
    ['digestFiles: the first of two that fail', () => tarvik.digestFiles([good, dir, missing]),
      'digestFilesParallelTo: one or more files could not be read', 'EISDIR', dir],
    ['digestFiles past a batch of good files', () => tarvik.digestFiles([...Array(40).fill(good), missing]),
      'digestFilesParallelTo: one or more files could not be read', 'ENOENT', missing],
    ['digestFilesSequential', () => tarvik.digestFilesSequential([good, missing, dir]),
      'hashFilesSequential: cannot open file', 'ENOENT', missing],
    ['encodedPathsDigestFilesSequentialTo', () => tarvik.encodedPathsDigestFilesSequentialTo(listOf(good, dir), new Uint8Array(16)),
      'hashFilesSequential: read error', 'EISDIR', dir],
    ['XxHash128Stream.addFile', () => new tarvik.XxHash128Stream().addFile(missing), 'updateFile: cannot open file', 'ENOENT', missing],
    ['XxHash128Stream.addFiles', () => new tarvik.XxHash128Stream().addFiles([good, dir]), null, 'EISDIR', dir],
    ['XxHash128Stream.addFileDigests', () => new tarvik.XxHash128Stream().addFileDigests([missing, good]), null, 'ENOENT', missing],
    ['streamAddFile', () => tarvik.streamAddFile(tarvik.streamAllocState(), dir), 'updateFile: read error', 'EISDIR', dir],
    ['lz4ReadAndCompress missing', () => tarvik.lz4ReadAndCompress(missing), 'lz4ReadAndCompress: cannot open file', 'ENOENT', missing],
    ['lz4ReadAndCompress directory', () => tarvik.lz4ReadAndCompress(dir), 'lz4ReadAndCompress: read error', 'EISDIR', dir],
    ['lz4DecompressAndWrite onto a directory', () => tarvik.lz4DecompressAndWrite(block, 8, dir),
      'lz4DecompressAndWrite: failed to open file for writing', 'EISDIR', dir],
    ['lz4DecompressAndWrite under a file', () => tarvik.lz4DecompressAndWrite(block, 8, path.join(underFile, 'x')),
      'lz4DecompressAndWrite: failed to open file for writing', notDir, path.join(underFile, 'x')],
  ];
  // What fs says of the same file: an open that fails, or (a directory) the read after it.
  const fsMessage = (file, flags = 'r') => {
    try {
      fs.closeSync(fs.openSync(file, flags));
    } catch (e) {
      return e.message;
    }
    return `EISDIR: illegal operation on a directory, read '${file}'`;
  };
  assert.strictEqual(fsMessage(missing), `ENOENT: no such file or directory, open '${missing}'`);
  for (const [name, call, message, code, file] of cases) {
    const err = await call().then(() => null, (e) => e);
    assert.ok(err instanceof Error, `${name}: resolved`);
    if (message) assert.strictEqual(err.nativeMessage, message, name);
    assert.strictEqual(err.code, code, name);
    assert.strictEqual(err.path, file, name);
    // fs's number for the code, which differs by system (ENOTDIR: -20 on Linux, -4052 on Windows).
    assert.strictEqual(util.getSystemErrorName(err.errno), code, name);
    assert.strictEqual(err.syscall, code === 'EISDIR' && !name.startsWith('lz4DecompressAndWrite') ? 'read' : 'open', name);
    // Written files are opened for writing, which a directory refuses at once.
    const expected = name === 'lz4DecompressAndWrite onto a directory' ? `EISDIR: illegal operation on a directory, open '${file}'`
      : name === 'lz4DecompressAndWrite under a file' ? fsMessage(file, 'w') : fsMessage(file);
    assert.strictEqual(err.message, expected, name);
    assert.strictEqual(err.stack.split('\n')[0], `Error: ${expected}`, name);
  }
  // Errors that are not about a file stay as they are.
  const err = await tarvik.lz4DecompressBlockAsync(Buffer.from([0xff]), 8).then(() => null, (e) => e);
  assert.strictEqual(err.message, 'lz4DecompressBlockAsync: decompression failed');
  assert.strictEqual(err.code, undefined);
  assert.strictEqual(err.path, undefined);
});

test('permission errors carry EACCES', { skip: unprivilegedUnavailable() || false }, (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-api-perm-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.chmodSync(dir, 0o755);
  const secret = path.join(dir, 'secret');
  fs.writeFileSync(secret, 'x', { mode: 0o600 });
  const locked = path.join(dir, 'locked');
  fs.mkdirSync(locked, { mode: 0o755 });
  const nobody = unprivileged();
  const script = `
    const t = require(${JSON.stringify(path.join(nobody.root, 'lib', 'index.js'))});
    const pick = (e) => ({ code: e.code, path: e.path, syscall: e.syscall, errno: e.errno, message: e.nativeMessage });
    Promise.all([
      t.digestFile(${JSON.stringify(secret)}).catch(pick),
      t.digestFiles([${JSON.stringify(locked)}, ${JSON.stringify(secret)}]).catch(pick),
      t.lz4DecompressAndWrite(t.lz4CompressBlock(Buffer.from('x')), 1, ${JSON.stringify(path.join(locked, 'a', 'b'))}).catch(pick),
    ]).then((r) => console.log(JSON.stringify(r)));`;
  const r = spawnSync(nobody.node, ['-e', script], { ...nobody, encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(JSON.parse(r.stdout), [
    { code: 'EACCES', path: secret, syscall: 'open', errno: os.constants.errno.EACCES * -1, message: 'hashFile: cannot open file' },
    { code: 'EISDIR', path: locked, syscall: 'read', errno: os.constants.errno.EISDIR * -1,
      message: 'digestFilesParallelTo: one or more files could not be read' },
    { code: 'EACCES', path: path.join(locked, 'a', 'b'), syscall: 'access', errno: os.constants.errno.EACCES * -1,
      message: 'lz4DecompressAndWrite: failed to open file for writing' },
  ]);
});
