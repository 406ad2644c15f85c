'use strict';
// The add-on's flat functions as the package exports them: each checks its arguments first
// (lib/validate.js), takes any ArrayBufferView by its bytes, and, when it returns a promise,
// reports every fault, argument faults included, by rejecting it. File errors gain `path` and
// `code` (lib/file-errors.js). Functions that take no arguments pass through unchanged.
const native = require('./native.js');
const v = require('./validate.js');
const { readFailure, writeFailure } = require('./file-errors.js');
const frame = require('./lz4-frame.js');
const slab = require('./lz4-slab.js');

// An optional unsigned 32-bit argument: undefined keeps the add-on's default.
const optU32 = (name, value) => (value === undefined ? value : v.integer(name, value));
const optBoolean = (name, value) => (value === undefined ? value : v.boolean(name, value));
const optBytes = (name, value) => (value instanceof Uint8Array ? value : v.bytes(name, value));
// A stream state is an ArrayBuffer from streamAllocState; the add-on tells it from other buffers.
function state(name, value) {
  if (typeof value !== 'object' || value === null) throw v.invalidType(name, 'a stream state from streamAllocState()', value);
  return value;
}

const digest = {
  digestBufferTo(input, out, outOffset) {
    const data = input instanceof Uint8Array ? input : v.bytes('input', input);
    const target = out instanceof Uint8Array ? out : v.bytes('out', out);
    if (outOffset === undefined) native.digestBufferTo(data, target);
    else native.digestBufferTo(data, target, v.integer('outOffset', outOffset));
    return out;
  },
  digestBufferRangeTo(input, offset, length, out, outOffset) {
    native.digestBufferRangeTo(v.bytes('input', input), v.integer('offset', offset),
      v.integer('length', length), v.bytes('out', out), optU32('outOffset', outOffset));
    return out;
  },
  digestStringTo(input, out, outOffset) {
    v.string('input', input);
    const target = out instanceof Uint8Array ? out : v.bytes('out', out);
    if (outOffset === undefined) native.digestStringTo(input, target);
    else native.digestStringTo(input, target, v.integer('outOffset', outOffset));
    return out;
  },
  digestHex(input, offset, length) {
    if (typeof input === 'string') {
      if (offset !== undefined || length !== undefined) {
        const name = offset !== undefined ? 'offset' : 'length';
        throw v.invalidType(name, 'undefined for a string input', offset !== undefined ? offset : length);
      }
      return native.digestHex(input);
    }
    const data = input instanceof Uint8Array ? input : v.bytes('input', input);
    if (offset === undefined && length === undefined) return native.digestHex(data);
    const from = offset === undefined ? 0 : v.integer('offset', offset);
    if (length === undefined) return native.digestHex(data, from);
    return native.digestHex(data, from, v.integer('length', length));
  },
};

const files = {
  async digestFileTo(path, out, outOffset, throwOnError) {
    v.filePath('path', path);
    const target = v.bytes('out', out);
    await native.digestFileTo(path, target, optU32('outOffset', outOffset), optBoolean('throwOnError', throwOnError))
      .catch((err) => readFailure(err, path));
    return out;
  },
  async encodedPathsDigestFilesParallelTo(encodedPaths, concurrency, out, outputOffset, throwOnError) {
    const list = v.bytes('encodedPaths', encodedPaths);
    await native.encodedPathsDigestFilesParallelTo(list, v.integer('concurrency', concurrency, 0x7fffffff),
      v.bytes('out', out), optU32('outputOffset', outputOffset), optBoolean('throwOnError', throwOnError))
      .catch((err) => readFailure(err, list));
    return out;
  },
  // An unreadable file is part of the answer (its status byte), never a rejection.
  async encodedPathsDigestEachFile(encodedPaths, concurrency) {
    return native.encodedPathsDigestEachFile(v.bytes('encodedPaths', encodedPaths),
      v.integer('concurrency', concurrency, 0x7fffffff));
  },
  async encodedPathsDigestFilesSequentialTo(encodedPaths, out, outputOffset, throwOnError) {
    const list = v.bytes('encodedPaths', encodedPaths);
    await native.encodedPathsDigestFilesSequentialTo(list, v.bytes('out', out),
      optU32('outputOffset', outputOffset), optBoolean('throwOnError', throwOnError))
      .catch((err) => readFailure(err, list));
    return out;
  },
  // A path with a NUL names no file: the add-on answers false for it, as for any other.
  async filesEqual(pathA, pathB) {
    return native.filesEqual(v.string('pathA', pathA), v.string('pathB', pathB));
  },
};

const stream = {
  streamAllocState(seedLow, seedHigh) {
    return native.streamAllocState(optU32('seedLow', seedLow), optU32('seedHigh', seedHigh));
  },
  streamReset(st, seedLow, seedHigh) {
    return native.streamReset(state('state', st), optU32('seedLow', seedLow), optU32('seedHigh', seedHigh));
  },
  streamAddBuffer(st, data, offset, length) {
    state('state', st);
    const bytes = optBytes('data', data);
    // The add-on tells an absent length (the rest) from a given one by the argument count.
    if (length !== undefined) {
      return native.streamAddBuffer(st, bytes, offset === undefined ? 0 : v.integer('offset', offset),
        v.integer('length', length));
    }
    if (offset !== undefined) return native.streamAddBuffer(st, bytes, v.integer('offset', offset));
    return native.streamAddBuffer(st, bytes);
  },
  streamAddString(st, input) {
    return native.streamAddString(state('state', st), v.string('input', input));
  },
  streamDigestTo(st, out, outOffset) {
    native.streamDigestTo(state('state', st), optBytes('out', out), optU32('outOffset', outOffset));
    return out;
  },
  async streamAddFile(st, path, throwOnError) {
    return native.streamAddFile(state('state', st), v.filePath('path', path),
      optBoolean('throwOnError', throwOnError)).catch((err) => readFailure(err, path));
  },
  async streamAddFilesParallel(st, encodedPaths, concurrency, throwOnError) {
    const list = v.bytes('encodedPaths', encodedPaths);
    return native.streamAddFilesParallel(state('state', st), list, v.integer('concurrency', concurrency, 0x7fffffff),
      optBoolean('throwOnError', throwOnError)).catch((err) => readFailure(err, list));
  },
  async streamAddFilesSequential(st, encodedPaths, throwOnError) {
    const list = v.bytes('encodedPaths', encodedPaths);
    return native.streamAddFilesSequential(state('state', st), list, optBoolean('throwOnError', throwOnError))
      .catch((err) => readFailure(err, list));
  },
  streamIsBusy(st) {
    return native.streamIsBusy(state('state', st));
  },
  streamClone(target, source) {
    return native.streamClone(state('target', target), state('source', source));
  },
};

function projectArgs(startPath, stopPath, secondStopPath) {
  return [v.filePath('startPath', startPath), v.optionalFilePath('stopPath', stopPath),
    v.optionalFilePath('secondStopPath', secondStopPath)];
}
const project = {
  async findProjectRoot(startPath, stopPath, secondStopPath) {
    return native.findProjectRoot(...projectArgs(startPath, stopPath, secondStopPath));
  },
  findProjectRootSync(startPath, stopPath, secondStopPath) {
    return native.findProjectRootSync(...projectArgs(startPath, stopPath, secondStopPath));
  },
  async findNearestProjectFiles(startPath, stopPath, secondStopPath) {
    return native.findNearestProjectFiles(...projectArgs(startPath, stopPath, secondStopPath));
  },
  findNearestProjectFilesSync(startPath, stopPath, secondStopPath) {
    return native.findNearestProjectFilesSync(...projectArgs(startPath, stopPath, secondStopPath));
  },
};

// Optional offset and length of an input range. `undefined` is the add-on's own default (0,
// the rest); anything else must be an integer, so a null length cannot quietly mean 0 bytes.
function range(offset, length) {
  return [optU32('offset', offset), optU32('length', length)];
}
const lz4 = {
  lz4CompressBound(size) {
    return native.lz4CompressBound(v.integer('size', size));
  },
  // Small results come from the package's slab (lib/lz4-slab.js), the rest from the add-on
  // (src/lz4/output.h).
  lz4CompressBlock(input, offset, length) {
    return slab.compress(v.bytes('input', input), optU32('offset', offset), optU32('length', length));
  },
  lz4CompressBlockTo(input, output, outputOffset, offset, length) {
    return native.lz4CompressBlockTo(v.bytes('input', input), v.bytes('output', output),
      optU32('outputOffset', outputOffset), ...range(offset, length));
  },
  async lz4CompressBlockAsync(input, offset, length) {
    return native.lz4CompressBlockAsync(v.bytes('input', input), ...range(offset, length));
  },
  lz4DecompressBlock(input, uncompressedSize, offset, length) {
    return slab.decompress(v.bytes('input', input), v.integer('uncompressedSize', uncompressedSize),
      optU32('offset', offset), optU32('length', length));
  },
  lz4DecompressBlockTo(input, uncompressedSize, output, outputOffset, offset, length) {
    return native.lz4DecompressBlockTo(v.bytes('input', input), v.integer('uncompressedSize', uncompressedSize),
      v.bytes('output', output), optU32('outputOffset', outputOffset), ...range(offset, length));
  },
  async lz4DecompressBlockAsync(input, uncompressedSize, offset, length) {
    return native.lz4DecompressBlockAsync(v.bytes('input', input),
      v.integer('uncompressedSize', uncompressedSize), ...range(offset, length));
  },
  async lz4ReadAndCompress(path) {
    v.filePath('path', path);
    return native.lz4ReadAndCompress(path).catch((err) => readFailure(err, path));
  },
  async lz4DecompressAndWrite(input, uncompressedSize, path) {
    const bytes = v.bytes('input', input);
    const size = v.integer('uncompressedSize', uncompressedSize);
    v.filePath('path', path);
    return native.lz4DecompressAndWrite(bytes, size, path).catch((err) => writeFailure(err, path));
  },
};

// The flat cache functions keep the add-on's conventions (statuses and -1 in place of errors, a
// short state buffer as no state): only types are checked here. FileHashCache calls the raw ones.
const cacheState = (value) => v.bytes('state', value);
const optBytesOrNull = (name, value) => (value === undefined || value === null ? value : v.bytes(name, value));
function payloadList(name, value) {
  if (value !== undefined && value !== null && !Array.isArray(value)) {
    throw v.invalidType(name, 'an instance of Array, null or undefined', value);
  }
  return value;
}
const cache = {
  async cacheOpen(state, fileList, rootDir, hints, hintCount) {
    const args = [cacheState(state), v.bytes('fileList', fileList), v.bytes('rootDir', rootDir)];
    if (hints !== undefined || hintCount !== undefined) args.push(optBytesOrNull('hints', hints));
    if (hintCount !== undefined) args.push(v.integer('hintCount', hintCount));
    return native.cacheOpen(...args);
  },
  async cacheOpenLockOnly(state, fileList, rootDir) {
    if (fileList === undefined && rootDir === undefined) return native.cacheOpenLockOnly(cacheState(state));
    return native.cacheOpenLockOnly(cacheState(state), v.bytes('fileList', fileList), v.bytes('rootDir', rootDir));
  },
  async cacheWrite(state, image, fileList, rootDir, compressed, uncompressed, values) {
    const args = [cacheState(state), v.bytes('image', image), optBytesOrNull('fileList', fileList),
      v.bytes('rootDir', rootDir), payloadList('compressed', compressed),
      payloadList('uncompressed', uncompressed)];
    if (values !== undefined) args.push(optBytesOrNull('values', values));
    return native.cacheWrite(...args);
  },
  async cacheWriteNew(state, fileList, rootDir, compressed, uncompressed, useHeldLock, values) {
    const args = [cacheState(state), v.bytes('fileList', fileList), v.bytes('rootDir', rootDir),
      payloadList('compressed', compressed), payloadList('uncompressed', uncompressed)];
    if (useHeldLock !== undefined || values !== undefined) {
      args.push(useHeldLock === undefined ? false : v.boolean('useHeldLock', useHeldLock));
    }
    if (values !== undefined) args.push(optBytesOrNull('values', values));
    return native.cacheWriteNew(...args);
  },
  cacheClose(state) {
    return native.cacheClose(cacheState(state));
  },
  cacheIsLocked(cachePath) {
    return native.cacheIsLocked(v.filePath('cachePath', cachePath));
  },
  async cacheWaitUnlocked(state, timeoutMs) {
    const s = cacheState(state);
    if (timeoutMs === undefined || timeoutMs === null) return native.cacheWaitUnlocked(s);
    // Negative waits without limit, as the add-on reads it; only the type is checked.
    if (typeof timeoutMs !== 'number') throw v.invalidType('timeoutMs', 'of type number', timeoutMs);
    return native.cacheWaitUnlocked(s, timeoutMs);
  },
  cacheFireCancel(state) {
    return native.cacheFireCancel(cacheState(state));
  },
  cacheStatHash(state) {
    return native.cacheStatHash(cacheState(state));
  },
  cacheFileStatGet(state) {
    return native.cacheFileStatGet(cacheState(state));
  },
};

const checked = { ...digest, ...files, ...stream, ...project, ...lz4, ...frame, ...cache };

// Every export of the add-on, in its order: the checked form where there is one. Functions
// without arguments stay as they are.
const api = {};
for (const key of Object.keys(native)) api[key] = Object.hasOwn(checked, key) ? checked[key] : native[key];

// The digest of an encoded result is taken here and converted, so that only the result is
// allocated. Touched only inside one synchronous call of xxh128.
const scratch = Buffer.alloc(16);

// The one-shot digest as crypto.hash gives one: of a string's UTF-8 bytes or of a view's bytes,
// as a new 16-byte Buffer (Digest128), or in `encoding`: 'hex' and the other Buffer encodings
// give a string, 'bigint' the 128-bit number (the high half first, as the bytes read).
function xxh128(data, encoding) {
  // Hex, the form most asked for, is made by the add-on in the same call.
  if (encoding === 'hex' && (typeof data === 'string' || data instanceof Uint8Array)) return native.digestHex(data);
  const out = encoding === undefined || encoding === 'buffer' ? Buffer.allocUnsafe(16) : scratch;
  if (typeof data === 'string') {
    native.digestStringTo(data, out);
  } else if (data instanceof Uint8Array) {
    native.digestBufferTo(data, out);
  } else if (ArrayBuffer.isView(data)) {
    native.digestBufferTo(v.bytes('data', data), out);
  } else {
    throw v.invalidType('data', `of type string or ${v.VIEW}`, data);
  }
  if (out !== scratch) return out;
  if (encoding === 'hex') return scratch.toString('hex');
  if (encoding === 'bigint') return (scratch.readBigUInt64BE(0) << 64n) | scratch.readBigUInt64BE(8);
  return scratch.toString(v.encoding('encoding', encoding, ['buffer', 'bigint']));
}
api.xxh128 = xxh128;

module.exports = api;
