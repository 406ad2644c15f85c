'use strict';
// XxHash128Stream: an incremental XXH3-128 hash over the add-on's stream state. Bytes, strings
// and whole files can be fed in any mix; digests are Digest128 (16 bytes, big-endian).
const native = require('./native.js');
const v = require('./validate.js');
const { readFailure } = require('./file-errors.js');

const TWO_32 = 2 ** 32;
const MAX_SEED = (1n << 64n) - 1n;

// [low, high] unsigned 32-bit halves of a seed given as a number or a bigint.
function seedHalves(seed) {
  if (seed === undefined) return [0, 0];
  if (typeof seed === 'number') {
    if (!Number.isSafeInteger(seed) || seed < 0) {
      throw new RangeError(`XxHash128Stream: seed must be a non-negative safe integer or a bigint, got ${seed}`);
    }
    return [seed % TWO_32, Math.floor(seed / TWO_32)];
  }
  if (typeof seed === 'bigint') {
    if (seed < 0n || seed > MAX_SEED) {
      throw new RangeError(`XxHash128Stream: seed must be in [0, 2^64), got ${seed}`);
    }
    return [Number(seed & 0xffffffffn), Number(seed >> 32n)];
  }
  throw new v.ArgumentTypeError(`XxHash128Stream: seed must be a number or a bigint, got ${typeof seed}`);
}

function inputEncoding(encoding) {
  if (typeof encoding === 'string' && Buffer.isEncoding(encoding)) return encoding;
  const err = new TypeError(`XxHash128Stream.update: encoding must be a Buffer encoding ('utf8', 'hex', 'base64', ...), ` +
    `got ${v.describe(encoding)}`);
  err.code = typeof encoding === 'string' ? 'ERR_UNKNOWN_ENCODING' : 'ERR_INVALID_ARG_TYPE';
  throw err;
}

// An EncodedPathList: each path's UTF-8 bytes followed by one NUL. Bytes (any ArrayBufferView)
// are taken as already encoded.
function encodePaths(paths) {
  return v.pathList('encodePaths', 'paths', paths);
}

class XxHash128Stream {
  #state;
  #seed;

  // `seed`: a number (up to 2^53 - 1) or a bigint below 2^64; 0 is xxHash's default secret.
  constructor(seed = 0) {
    const [low, high] = seedHalves(seed);
    this.#seed = seed;
    this.#state = native.streamAllocState(low, high);
  }

  // Feeds bytes (any ArrayBufferView, optionally a range of it) or a string, read as UTF-8 or,
  // as hash.update reads it, in the Buffer encoding given second: update('ff', 'hex') feeds one
  // byte. An encoding Buffer does not know is a TypeError, never UTF-8 by default.
  update(data, offset, length) {
    if (typeof data === 'string') {
      if (offset === undefined || offset === 'utf8' || offset === 'utf-8') {
        native.streamAddString(this.#state, data);
      } else {
        native.streamAddBuffer(this.#state, Buffer.from(data, inputEncoding(offset)));
      }
    } else if (ArrayBuffer.isView(data)) {
      const fn = 'XxHash128Stream.update';
      const bytes = v.bytes(fn, 'data', data);
      // A length without an offset is a prefix: it must not be dropped with the offset.
      if (length !== undefined) {
        native.streamAddBuffer(this.#state, bytes, offset === undefined ? 0 : v.integer(fn, 'offset', offset),
          v.integer(fn, 'length', length));
      } else if (offset !== undefined) {
        native.streamAddBuffer(this.#state, bytes, v.integer(fn, 'offset', offset));
      } else {
        native.streamAddBuffer(this.#state, bytes);
      }
    } else {
      throw v.typeError('XxHash128Stream.update', 'data', 'a string, Buffer, TypedArray or DataView', data);
    }
    return this;
  }

  // digest() -> new 16-byte Buffer; digest(encoding) -> string ('hex', 'base64', ...);
  // digest('bigint') -> the 128-bit number; digest(out, outOffset = 0) -> writes the 16 bytes
  // into `out` and returns it. The stream may go on being fed afterwards.
  digest(out, outOffset = 0) {
    if (out === undefined || typeof out === 'string') {
      const buffer = native.streamDigestTo(this.#state, Buffer.allocUnsafe(16), 0);
      if (out === undefined) return buffer;
      if (out === 'bigint') return (buffer.readBigUInt64BE(0) << 64n) | buffer.readBigUInt64BE(8);
      return buffer.toString(out);
    }
    const fn = 'XxHash128Stream.digest';
    native.streamDigestTo(this.#state, v.bytes(fn, 'out', out), v.integer(fn, 'outOffset', outOffset));
    return out;
  }

  // Back to empty. Without an argument the stream keeps the seed it was created or last
  // reset with.
  reset(seed = this.#seed) {
    const [low, high] = seedHalves(seed);
    native.streamReset(this.#state, low, high);
    this.#seed = seed;
    return this;
  }

  // An independent stream that continues from exactly where this one stands.
  clone() {
    const copy = new XxHash128Stream(this.#seed);
    native.streamClone(copy.#state, this.#state);
    return copy;
  }

  // Makes this stream continue from where `other` stands.
  copyFrom(other) {
    if (!(other instanceof XxHash128Stream)) {
      throw new v.ArgumentTypeError('XxHash128Stream.copyFrom: expected an XxHash128Stream');
    }
    native.streamClone(this.#state, other.#state);
    this.#seed = other.#seed;
    return this;
  }

  // A stream.Writable that feeds what is written to it into this hash, for the places Node
  // streams go: `await pipeline(fs.createReadStream(f), h.writable()); h.digest()`. Strings
  // written with an encoding are read in it. A chunk the hash refuses (a non-byte object, a
  // write while a file is being added) fails the writable with the hash's error. `options`
  // are stream.Writable's (highWaterMark, signal, ...), not its write functions.
  writable(options) {
    const { Writable } = require('stream');
    const opts = v.options('XxHash128Stream.writable', options);
    const hash = this;
    return new Writable({
      ...opts,
      decodeStrings: false,
      write(chunk, encoding, callback) {
        try {
          hash.update(chunk, typeof chunk === 'string' ? encoding : undefined);
        } catch (err) {
          callback(err);
          return;
        }
        callback();
      },
      // The hash's own write is the whole of this stream's work.
      writev: undefined,
      final: undefined,
      construct: undefined,
      destroy: undefined,
    });
  }

  // True while a file ingestion is running; every other method then throws until it settles.
  get busy() {
    return native.streamIsBusy(this.#state);
  }

  get seed() {
    return this.#seed;
  }

  // Feeds a file's contents. With throwOnError false an unreadable file feeds nothing (or what
  // was read before a read error) and the promise resolves.
  async addFile(path, options) {
    const fn = 'XxHash128Stream.addFile';
    v.filePath(fn, 'path', path);
    const throwOnError = v.throwOnErrorOption(fn, v.options(fn, options));
    await native.streamAddFile(this.#state, path, throwOnError).catch((err) => readFailure(err, path));
    return this;
  }

  // Feeds the contents of every file, in order, as if they were one file.
  async addFiles(paths, options) {
    const fn = 'XxHash128Stream.addFiles';
    const list = v.pathList(fn, 'paths', paths);
    const throwOnError = v.throwOnErrorOption(fn, v.options(fn, options));
    await native.streamAddFilesSequential(this.#state, list, throwOnError)
      .catch((err) => readFailure(err, list));
    return this;
  }

  // Feeds the Digest128 of every file (16 bytes each, in list order; 16 zero bytes for an
  // unreadable file when throwOnError is false), hashing the files in parallel.
  // `concurrency`: wanted number of jobs, 0 for automatic.
  async addFileDigests(paths, options) {
    const fn = 'XxHash128Stream.addFileDigests';
    const list = v.pathList(fn, 'paths', paths);
    const opts = v.options(fn, options);
    await native.streamAddFilesParallel(this.#state, list, v.concurrencyOption(fn, opts), v.throwOnErrorOption(fn, opts))
      .catch((err) => readFailure(err, list));
    return this;
  }
}

module.exports = { XxHash128Stream, encodePaths };
