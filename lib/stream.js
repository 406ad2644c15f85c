'use strict';
// XxHash128Stream: an incremental XXH3-128 hash over the add-on's stream state. Bytes, strings
// and whole files can be fed in any mix; digests are Digest128 (16 bytes, big-endian).
const native = require('./native.js');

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
  throw new TypeError(`XxHash128Stream: seed must be a number or a bigint, got ${typeof seed}`);
}

// An EncodedPathList: each path's UTF-8 bytes followed by one NUL. A Uint8Array is taken as
// already encoded.
function encodePaths(paths) {
  if (paths instanceof Uint8Array) return paths;
  if (!Array.isArray(paths)) {
    throw new TypeError('XxHash128Stream: paths must be an array of strings or an encoded Uint8Array');
  }
  const parts = [];
  for (const p of paths) {
    if (typeof p !== 'string') throw new TypeError('XxHash128Stream: every path must be a string');
    if (p.includes('\0')) throw new TypeError('XxHash128Stream: a path cannot contain a NUL character');
    parts.push(p, '\0');
  }
  return Buffer.from(parts.join(''), 'utf8');
}

function throwOnErrorOf(options) {
  return options === undefined || options.throwOnError === undefined ? true : Boolean(options.throwOnError);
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

  // Feeds bytes (a Uint8Array, optionally a range of it) or a string's UTF-8 bytes.
  update(data, offset, length) {
    if (typeof data === 'string') {
      native.streamAddString(this.#state, data);
    } else if (ArrayBuffer.isView(data)) {
      const bytes = data instanceof Uint8Array ? data
        : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
      // A length without an offset is a prefix: it must not be dropped with the offset.
      if (length !== undefined) native.streamAddBuffer(this.#state, bytes, offset === undefined ? 0 : offset, length);
      else if (offset !== undefined) native.streamAddBuffer(this.#state, bytes, offset);
      else native.streamAddBuffer(this.#state, bytes);
    } else {
      throw new TypeError('XxHash128Stream.update: expected a string, Buffer, TypedArray or DataView');
    }
    return this;
  }

  // digest() -> new 16-byte Buffer; digest(encoding) -> string ('hex', 'base64', ...);
  // digest(out, outOffset = 0) -> writes the 16 bytes into `out` and returns it. The stream
  // may go on being fed afterwards.
  digest(out, outOffset = 0) {
    if (out === undefined || typeof out === 'string') {
      const buffer = native.streamDigestTo(this.#state, Buffer.allocUnsafe(16), 0);
      return out === undefined ? buffer : buffer.toString(out);
    }
    if (!(out instanceof Uint8Array)) {
      throw new TypeError('XxHash128Stream.digest: out must be a Uint8Array');
    }
    return native.streamDigestTo(this.#state, out, outOffset);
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
      throw new TypeError('XxHash128Stream.copyFrom: expected an XxHash128Stream');
    }
    native.streamClone(this.#state, other.#state);
    this.#seed = other.#seed;
    return this;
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
    await native.streamAddFile(this.#state, path, throwOnErrorOf(options));
    return this;
  }

  // Feeds the contents of every file, in order, as if they were one file.
  async addFiles(paths, options) {
    await native.streamAddFilesSequential(this.#state, encodePaths(paths), throwOnErrorOf(options));
    return this;
  }

  // Feeds the Digest128 of every file (16 bytes each, in list order; 16 zero bytes for an
  // unreadable file when throwOnError is false), hashing the files in parallel.
  // `concurrency`: wanted number of jobs, 0 for automatic.
  async addFileDigests(paths, options) {
    const concurrency = options && options.concurrency !== undefined ? options.concurrency : 0;
    await native.streamAddFilesParallel(this.#state, encodePaths(paths), concurrency,
      throwOnErrorOf(options));
    return this;
  }
}

module.exports = { XxHash128Stream, encodePaths };
