'use strict';
// The add-on's flat functions as the package exports them: each checks its arguments first
// (lib/validate.js), takes any ArrayBufferView by its bytes, and, when it returns a promise,
// reports every fault, argument faults included, by rejecting it. File errors gain `path` and
// `code` (lib/file-errors.js). Functions that take no arguments pass through unchanged.
const native = require('./native.js');
const v = require('./validate.js');
const { readFailure, writeFailure } = require('./file-errors.js');

// An optional unsigned 32-bit argument: undefined keeps the add-on's default.
const optU32 = (fn, name, value) => (value === undefined ? value : v.integer(fn, name, value));
const optBoolean = (fn, name, value) => (value === undefined ? value : v.boolean(fn, name, value));
const optBytes = (fn, name, value) => (value instanceof Uint8Array ? value : v.bytes(fn, name, value));
// A stream state is an ArrayBuffer from streamAllocState; the add-on tells it from other buffers.
function state(fn, name, value) {
  if (typeof value !== 'object' || value === null) throw v.typeError(fn, name, 'a stream state from streamAllocState', value);
  return value;
}

const digest = {
  digestBufferTo(input, out, outOffset) {
    const fn = 'digestBufferTo';
    const data = input instanceof Uint8Array ? input : v.bytes(fn, 'input', input);
    const target = out instanceof Uint8Array ? out : v.bytes(fn, 'out', out);
    if (outOffset === undefined) native.digestBufferTo(data, target);
    else native.digestBufferTo(data, target, v.integer(fn, 'outOffset', outOffset));
    return out;
  },
  digestBufferRangeTo(input, offset, length, out, outOffset) {
    const fn = 'digestBufferRangeTo';
    native.digestBufferRangeTo(v.bytes(fn, 'input', input), v.integer(fn, 'offset', offset),
      v.integer(fn, 'length', length), v.bytes(fn, 'out', out), optU32(fn, 'outOffset', outOffset));
    return out;
  },
  digestStringTo(input, out, outOffset) {
    const fn = 'digestStringTo';
    v.string(fn, 'input', input);
    const target = out instanceof Uint8Array ? out : v.bytes(fn, 'out', out);
    if (outOffset === undefined) native.digestStringTo(input, target);
    else native.digestStringTo(input, target, v.integer(fn, 'outOffset', outOffset));
    return out;
  },
  digestHex(input, offset, length) {
    const fn = 'digestHex';
    if (typeof input === 'string') {
      if (offset !== undefined || length !== undefined) {
        throw v.typeError(fn, offset !== undefined ? 'offset' : 'length', 'undefined for a string input',
          offset !== undefined ? offset : length);
      }
      return native.digestHex(input);
    }
    const data = input instanceof Uint8Array ? input : v.bytes(fn, 'input', input);
    if (offset === undefined && length === undefined) return native.digestHex(data);
    const from = offset === undefined ? 0 : v.integer(fn, 'offset', offset);
    if (length === undefined) return native.digestHex(data, from);
    return native.digestHex(data, from, v.integer(fn, 'length', length));
  },
};

const files = {
  async digestFileTo(path, out, outOffset, throwOnError) {
    const fn = 'digestFileTo';
    v.filePath(fn, 'path', path);
    const target = v.bytes(fn, 'out', out);
    await native.digestFileTo(path, target, optU32(fn, 'outOffset', outOffset), optBoolean(fn, 'throwOnError', throwOnError))
      .catch((err) => readFailure(err, path));
    return out;
  },
  async encodedPathsDigestFilesParallelTo(encodedPaths, concurrency, out, outputOffset, throwOnError) {
    const fn = 'encodedPathsDigestFilesParallelTo';
    const list = v.bytes(fn, 'encodedPaths', encodedPaths);
    await native.encodedPathsDigestFilesParallelTo(list, v.integer(fn, 'concurrency', concurrency, 0x7fffffff),
      v.bytes(fn, 'out', out), optU32(fn, 'outputOffset', outputOffset), optBoolean(fn, 'throwOnError', throwOnError))
      .catch((err) => readFailure(err, list));
    return out;
  },
  // An unreadable file is part of the answer (its status byte), never a rejection.
  async encodedPathsDigestEachFile(encodedPaths, concurrency) {
    const fn = 'encodedPathsDigestEachFile';
    return native.encodedPathsDigestEachFile(v.bytes(fn, 'encodedPaths', encodedPaths),
      v.integer(fn, 'concurrency', concurrency, 0x7fffffff));
  },
  async encodedPathsDigestFilesSequentialTo(encodedPaths, out, outputOffset, throwOnError) {
    const fn = 'encodedPathsDigestFilesSequentialTo';
    const list = v.bytes(fn, 'encodedPaths', encodedPaths);
    await native.encodedPathsDigestFilesSequentialTo(list, v.bytes(fn, 'out', out),
      optU32(fn, 'outputOffset', outputOffset), optBoolean(fn, 'throwOnError', throwOnError))
      .catch((err) => readFailure(err, list));
    return out;
  },
  // A path with a NUL names no file: the add-on answers false for it, as for any other.
  async filesEqual(pathA, pathB) {
    return native.filesEqual(v.string('filesEqual', 'pathA', pathA), v.string('filesEqual', 'pathB', pathB));
  },
};

const stream = {
  streamAllocState(seedLow, seedHigh) {
    const fn = 'streamAllocState';
    return native.streamAllocState(optU32(fn, 'seedLow', seedLow), optU32(fn, 'seedHigh', seedHigh));
  },
  streamReset(st, seedLow, seedHigh) {
    const fn = 'streamReset';
    return native.streamReset(state(fn, 'state', st), optU32(fn, 'seedLow', seedLow), optU32(fn, 'seedHigh', seedHigh));
  },
  streamAddBuffer(st, data, offset, length) {
    const fn = 'streamAddBuffer';
    state(fn, 'state', st);
    const bytes = optBytes(fn, 'data', data);
    // The add-on tells an absent length (the rest) from a given one by the argument count.
    if (length !== undefined) {
      return native.streamAddBuffer(st, bytes, offset === undefined ? 0 : v.integer(fn, 'offset', offset),
        v.integer(fn, 'length', length));
    }
    if (offset !== undefined) return native.streamAddBuffer(st, bytes, v.integer(fn, 'offset', offset));
    return native.streamAddBuffer(st, bytes);
  },
  streamAddString(st, input) {
    return native.streamAddString(state('streamAddString', 'state', st), v.string('streamAddString', 'input', input));
  },
  streamDigestTo(st, out, outOffset) {
    const fn = 'streamDigestTo';
    native.streamDigestTo(state(fn, 'state', st), optBytes(fn, 'out', out), optU32(fn, 'outOffset', outOffset));
    return out;
  },
  async streamAddFile(st, path, throwOnError) {
    const fn = 'streamAddFile';
    return native.streamAddFile(state(fn, 'state', st), v.filePath(fn, 'path', path),
      optBoolean(fn, 'throwOnError', throwOnError)).catch((err) => readFailure(err, path));
  },
  async streamAddFilesParallel(st, encodedPaths, concurrency, throwOnError) {
    const fn = 'streamAddFilesParallel';
    const list = v.bytes(fn, 'encodedPaths', encodedPaths);
    return native.streamAddFilesParallel(state(fn, 'state', st), list, v.integer(fn, 'concurrency', concurrency, 0x7fffffff),
      optBoolean(fn, 'throwOnError', throwOnError)).catch((err) => readFailure(err, list));
  },
  async streamAddFilesSequential(st, encodedPaths, throwOnError) {
    const fn = 'streamAddFilesSequential';
    const list = v.bytes(fn, 'encodedPaths', encodedPaths);
    return native.streamAddFilesSequential(state(fn, 'state', st), list, optBoolean(fn, 'throwOnError', throwOnError))
      .catch((err) => readFailure(err, list));
  },
  streamIsBusy(st) {
    return native.streamIsBusy(state('streamIsBusy', 'state', st));
  },
  streamClone(target, source) {
    return native.streamClone(state('streamClone', 'target', target), state('streamClone', 'source', source));
  },
};

function projectArgs(fn, startPath, stopPath, secondStopPath) {
  return [v.filePath(fn, 'startPath', startPath), v.optionalFilePath(fn, 'stopPath', stopPath),
    v.optionalFilePath(fn, 'secondStopPath', secondStopPath)];
}
const project = {
  async findProjectRoot(...args) {
    return native.findProjectRoot(...projectArgs('findProjectRoot', ...args));
  },
  findProjectRootSync(...args) {
    return native.findProjectRootSync(...projectArgs('findProjectRootSync', ...args));
  },
  async findNearestProjectFiles(...args) {
    return native.findNearestProjectFiles(...projectArgs('findNearestProjectFiles', ...args));
  },
  findNearestProjectFilesSync(...args) {
    return native.findNearestProjectFilesSync(...projectArgs('findNearestProjectFilesSync', ...args));
  },
};

// Optional offset and length of an input range. `undefined` is the add-on's own default (0,
// the rest); anything else must be an integer, so a null length cannot quietly mean 0 bytes.
function range(fn, offset, length) {
  return [optU32(fn, 'offset', offset), optU32(fn, 'length', length)];
}
// Below this size the checked lz4DecompressBlock allocates its output in JavaScript; from here
// on the add-on's own allocation (whole huge pages) is the faster one.
const JS_ALLOCATED_OUTPUT = 2 * 1024 * 1024;
// Small outputs are carved from one slab, as Buffer.allocUnsafe's pool serves small Buffers: a
// fresh Buffer costs more than coding 4 KiB. Each result keeps its slab alive and shares
// `buffer` with its neighbours; an input reaching into the slab's free room (through a result's
// `buffer`) takes the add-on's own path.
const SLAB_SIZE = 65536;
const SLAB_PIECE = 8192;
let slab = null;
let slabUsed = 0;
function slabRoom(reserve, input) {
  if (reserve > SLAB_PIECE) return -1;
  if (slab !== null && input.buffer === slab.buffer && input.byteOffset + input.byteLength > slabUsed) return -1;
  if (slab === null || SLAB_SIZE - slabUsed < reserve) {
    slab = Buffer.allocUnsafeSlow(SLAB_SIZE);
    slabUsed = 0;
  }
  return slabUsed;
}
function takeFromSlab(at, size) {
  slabUsed = (at + size + 7) & ~7;
  return slab.subarray(at, at + size);
}
// A failure of the To form, in the name of the allocating function.
function renamed(err, from, to) {
  if (typeof err?.message === 'string' && err.message.startsWith(`${from}:`)) err.message = to + err.message.slice(from.length);
  return err;
}
const lz4 = {
  lz4CompressBound(size) {
    return native.lz4CompressBound(v.integer('lz4CompressBound', 'size', size));
  },
  lz4CompressBlock(input, offset, length) {
    const fn = 'lz4CompressBlock';
    const bytes = v.bytes(fn, 'input', input);
    const [from, count] = range(fn, offset, length);
    const n = bytes.length;
    const at = n === 0 ? -1 : slabRoom(n + Math.floor(n / 255) + 16, bytes);
    if (at < 0) return native.lz4CompressBlock(bytes, from, count);
    let size;
    try {
      size = native.lz4CompressBlockTo(bytes, slab, at, from, count);
    } catch (err) {
      if (err?.message === 'lz4CompressBlockTo: output buffer too small or compression failed') {
        err.message = 'lz4CompressBlock: compression failed';
      }
      throw err;
    }
    return takeFromSlab(at, size);
  },
  lz4CompressBlockTo(input, output, outputOffset, offset, length) {
    const fn = 'lz4CompressBlockTo';
    return native.lz4CompressBlockTo(v.bytes(fn, 'input', input), v.bytes(fn, 'output', output),
      optU32(fn, 'outputOffset', outputOffset), ...range(fn, offset, length));
  },
  async lz4CompressBlockAsync(input, offset, length) {
    const fn = 'lz4CompressBlockAsync';
    return native.lz4CompressBlockAsync(v.bytes(fn, 'input', input), ...range(fn, offset, length));
  },
  lz4DecompressBlock(input, uncompressedSize, offset, length) {
    const fn = 'lz4DecompressBlock';
    const bytes = v.bytes(fn, 'input', input);
    const size = v.integer(fn, 'uncompressedSize', uncompressedSize);
    const [from, count] = range(fn, offset, length);
    if (size === 0 || size >= JS_ALLOCATED_OUTPUT) return native.lz4DecompressBlock(bytes, size, from, count);
    // A Buffer made in JavaScript costs about half a microsecond less than one made through
    // Node-API, a tenth of a small block's whole decompression, and a view into the slab less
    // still. Its bytes are never seen unless the block decodes to exactly `size` bytes: the
    // native side throws otherwise, and the slab's room is then used again.
    const at = slabRoom(size, bytes);
    // Not allocUnsafe: from Node 24 on its pool serves up to 32 KiB, and a result above the
    // slab's pieces would share `buffer` with unrelated Buffers.
    const out = at < 0 ? Buffer.allocUnsafeSlow(size) : slab;
    try {
      native.lz4DecompressBlockTo(bytes, size, out, at < 0 ? 0 : at, from, count);
    } catch (err) {
      throw renamed(err, 'lz4DecompressBlockTo', fn);
    }
    return at < 0 ? out : takeFromSlab(at, size);
  },
  lz4DecompressBlockTo(input, uncompressedSize, output, outputOffset, offset, length) {
    const fn = 'lz4DecompressBlockTo';
    return native.lz4DecompressBlockTo(v.bytes(fn, 'input', input), v.integer(fn, 'uncompressedSize', uncompressedSize),
      v.bytes(fn, 'output', output), optU32(fn, 'outputOffset', outputOffset), ...range(fn, offset, length));
  },
  async lz4DecompressBlockAsync(input, uncompressedSize, offset, length) {
    const fn = 'lz4DecompressBlockAsync';
    return native.lz4DecompressBlockAsync(v.bytes(fn, 'input', input),
      v.integer(fn, 'uncompressedSize', uncompressedSize), ...range(fn, offset, length));
  },
  async lz4ReadAndCompress(path) {
    v.filePath('lz4ReadAndCompress', 'path', path);
    return native.lz4ReadAndCompress(path).catch((err) => readFailure(err, path));
  },
  async lz4DecompressAndWrite(input, uncompressedSize, path) {
    const fn = 'lz4DecompressAndWrite';
    const bytes = v.bytes(fn, 'input', input);
    const size = v.integer(fn, 'uncompressedSize', uncompressedSize);
    v.filePath(fn, 'path', path);
    return native.lz4DecompressAndWrite(bytes, size, path).catch((err) => writeFailure(err, path));
  },
};

// The flat cache functions keep the add-on's conventions (statuses and -1 in place of errors, a
// short state buffer as no state): only types are checked here. FileHashCache calls the raw ones.
const cacheState = (fn, value) => v.bytes(fn, 'state', value);
const optBytesOrNull = (fn, name, value) => (value === undefined || value === null ? value : v.bytes(fn, name, value));
function payloadList(fn, name, value) {
  if (value !== undefined && value !== null && !Array.isArray(value)) {
    throw v.typeError(fn, name, 'an array of typed arrays, null or undefined', value);
  }
  return value;
}
const cache = {
  async cacheOpen(state, fileList, rootDir, hints, hintCount) {
    const fn = 'cacheOpen';
    const args = [cacheState(fn, state), v.bytes(fn, 'fileList', fileList), v.bytes(fn, 'rootDir', rootDir)];
    if (hints !== undefined || hintCount !== undefined) args.push(optBytesOrNull(fn, 'hints', hints));
    if (hintCount !== undefined) args.push(v.integer(fn, 'hintCount', hintCount));
    return native.cacheOpen(...args);
  },
  async cacheOpenLockOnly(state) {
    return native.cacheOpenLockOnly(cacheState('cacheOpenLockOnly', state));
  },
  async cacheWrite(state, image, fileList, rootDir, compressed, uncompressed) {
    const fn = 'cacheWrite';
    return native.cacheWrite(cacheState(fn, state), v.bytes(fn, 'image', image), optBytesOrNull(fn, 'fileList', fileList),
      v.bytes(fn, 'rootDir', rootDir), payloadList(fn, 'compressed', compressed),
      payloadList(fn, 'uncompressed', uncompressed));
  },
  async cacheWriteNew(state, fileList, rootDir, compressed, uncompressed, useHeldLock) {
    const fn = 'cacheWriteNew';
    const args = [cacheState(fn, state), v.bytes(fn, 'fileList', fileList), v.bytes(fn, 'rootDir', rootDir),
      payloadList(fn, 'compressed', compressed), payloadList(fn, 'uncompressed', uncompressed)];
    if (useHeldLock !== undefined) args.push(v.boolean(fn, 'useHeldLock', useHeldLock));
    return native.cacheWriteNew(...args);
  },
  cacheClose(state) {
    return native.cacheClose(cacheState('cacheClose', state));
  },
  cacheIsLocked(cachePath) {
    return native.cacheIsLocked(v.filePath('cacheIsLocked', 'cachePath', cachePath));
  },
  async cacheWaitUnlocked(state, timeoutMs) {
    const fn = 'cacheWaitUnlocked';
    const s = cacheState(fn, state);
    if (timeoutMs === undefined || timeoutMs === null) return native.cacheWaitUnlocked(s);
    // Negative waits without limit, as the add-on reads it; only the type is checked.
    if (typeof timeoutMs !== 'number') throw v.typeError(fn, 'timeoutMs', 'a number', timeoutMs);
    return native.cacheWaitUnlocked(s, timeoutMs);
  },
  cacheFireCancel(state) {
    return native.cacheFireCancel(cacheState('cacheFireCancel', state));
  },
  cacheStatHash(state) {
    return native.cacheStatHash(cacheState('cacheStatHash', state));
  },
  cacheFileStatGet(state) {
    return native.cacheFileStatGet(cacheState('cacheFileStatGet', state));
  },
};

const checked = { ...digest, ...files, ...stream, ...project, ...lz4, ...cache };

// Every export of the add-on, in its order: the checked form where there is one. Functions
// without arguments stay as they are.
const api = {};
for (const key of Object.keys(native)) api[key] = Object.hasOwn(checked, key) ? checked[key] : native[key];

// The digest of an encoded result is taken here and converted, so that only the result is
// allocated. Touched only inside one synchronous call of xxh128.
const scratch = Buffer.alloc(16);

function digestEncoding(fn, value) {
  const err = new TypeError(`${fn}: encoding must be 'buffer', 'bigint' or a Buffer encoding ('hex', 'base64', ...), ` +
    `got ${v.describe(value)}`);
  err.code = 'ERR_INVALID_ARG_VALUE';
  return err;
}

// The one-shot digest as crypto.hash gives one: of a string's UTF-8 bytes or of a view's bytes,
// as a new 16-byte Buffer (Digest128), or in `encoding`: 'hex' and the other Buffer encodings
// give a string, 'bigint' the 128-bit number (the high half first, as the bytes read).
function xxh128(data, encoding) {
  const fn = 'xxh128';
  // Hex, the form most asked for, is made by the add-on in the same call.
  if (encoding === 'hex' && (typeof data === 'string' || data instanceof Uint8Array)) return native.digestHex(data);
  const out = encoding === undefined || encoding === 'buffer' ? Buffer.allocUnsafe(16) : scratch;
  if (typeof data === 'string') {
    native.digestStringTo(data, out);
  } else if (data instanceof Uint8Array) {
    native.digestBufferTo(data, out);
  } else if (ArrayBuffer.isView(data)) {
    native.digestBufferTo(v.bytes(fn, 'data', data), out);
  } else {
    throw v.typeError(fn, 'data', 'a string, Buffer, TypedArray or DataView', data);
  }
  if (out !== scratch) return out;
  if (encoding === 'hex') return scratch.toString('hex');
  if (encoding === 'bigint') return (scratch.readBigUInt64BE(0) << 64n) | scratch.readBigUInt64BE(8);
  if (typeof encoding !== 'string' || !Buffer.isEncoding(encoding)) throw digestEncoding(fn, encoding);
  return scratch.toString(encoding);
}
api.xxh128 = xxh128;

module.exports = api;
