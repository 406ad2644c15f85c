'use strict';
// XxHash128Stream: an incremental XXH3-128 hash over the add-on's stream state. Bytes, strings
// and whole files can be fed in any mix; digests are Digest128 (16 bytes, big-endian).
const native = require('./native.js');
const v = require('./validate.js');
const { readFailure } = require('./file-errors.js');

// An EncodedPathList: each path's UTF-8 bytes followed by one NUL. Bytes (any ArrayBufferView)
// are taken as already encoded.
function encodePaths(paths) {
  return v.pathList('paths', paths);
}

class XxHash128Stream {
  #state;
  #seed;

  // `seed`: a number (up to 2^53 - 1) or a bigint below 2^64; 0 is xxHash's default secret.
  constructor(seed = 0) {
    const [low, high] = v.seed('seed', seed);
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
        native.streamAddBuffer(this.#state, Buffer.from(data, v.encoding('encoding', offset)));
      }
    } else if (ArrayBuffer.isView(data)) {
      const bytes = v.bytes('data', data);
      // A length without an offset is a prefix: it must not be dropped with the offset.
      if (length !== undefined) {
        native.streamAddBuffer(this.#state, bytes, offset === undefined ? 0 : v.integer('offset', offset),
          v.integer('length', length));
      } else if (offset !== undefined) {
        native.streamAddBuffer(this.#state, bytes, v.integer('offset', offset));
      } else {
        native.streamAddBuffer(this.#state, bytes);
      }
    } else {
      throw v.invalidType('data', `of type string or ${v.VIEW}`, data);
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
    native.streamDigestTo(this.#state, v.bytes('out', out), v.integer('outOffset', outOffset));
    return out;
  }

  // Back to empty. Without an argument the stream keeps the seed it was created or last
  // reset with.
  reset(seed = this.#seed) {
    const [low, high] = v.seed('seed', seed);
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
      throw v.invalidType('other', 'an instance of XxHash128Stream', other);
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
    const opts = v.options(options);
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
    v.filePath('path', path);
    const throwOnError = v.throwOnErrorOption(v.options(options));
    await native.streamAddFile(this.#state, path, throwOnError).catch((err) => readFailure(err, path));
    return this;
  }

  // Feeds the contents of every file, in order, as if they were one file.
  async addFiles(paths, options) {
    const list = v.pathList('paths', paths);
    const throwOnError = v.throwOnErrorOption(v.options(options));
    await native.streamAddFilesSequential(this.#state, list, throwOnError)
      .catch((err) => readFailure(err, list));
    return this;
  }

  // Feeds the Digest128 of every file (16 bytes each, in list order; 16 zero bytes for an
  // unreadable file when throwOnError is false), hashing the files in parallel.
  // `concurrency`: wanted number of jobs, 0 for automatic.
  async addFileDigests(paths, options) {
    const list = v.pathList('paths', paths);
    const opts = v.options(options);
    await native.streamAddFilesParallel(this.#state, list, v.concurrencyOption(opts), v.throwOnErrorOption(opts))
      .catch((err) => readFailure(err, list));
    return this;
  }
}

module.exports = { XxHash128Stream, encodePaths };
