'use strict';
// XxHash128Stream: an incremental XXH3-128 hash. Bytes, strings and whole files can be fed in
// any mix; digests are Digest128 (16 bytes, big-endian).
//
// Text does not cross into the add-on one update at a time: it is gathered here as one string
// and written out as UTF-8 only when it grows long, when bytes or a file follow it, or at the
// digest. A hash fed nothing but text up to that length (most of a bundler's hashes) then has no
// add-on state at all, and its digest is the one-shot digest of the text's bytes, which is the
// same XXH3-128 value the stream would give. When a state is needed it lives in an ArrayBuffer
// (streamAllocState), which the collector frees as it frees any buffer.
const native = require('./native.js');
const v = require('./validate.js');
const { readFailure } = require('./file-errors.js');

const BUSY = 'XxHash128Stream: cannot use state while an async operation is pending \u2014 await it first';

// The most text gathered, in UTF-16 code units. Each unit takes at most 3 bytes of UTF-8 (a
// surrogate pair takes 4 for its two), so the scratch area below always holds it whole.
const TEXT_UNITS = 65536;
// Text up to this long is handed to the add-on as a string: it reads it in one pass into a
// buffer of its own (8 KiB, which 2048 units always fit), one call where writing it out here
// first would take two. Longer text is written into the scratch area, which costs no second
// pass (the add-on would measure such a string before reading it).
const SHORT_TEXT = 2048;
// Shared by every stream of this thread, and only ever used within one call: text is written
// there just before the add-on reads it, and nothing stays there in between.
const scratch = Buffer.allocUnsafeSlow(3 * TEXT_UNITS);
const digestScratch = Buffer.allocUnsafeSlow(16);
// Buffer's own writers without the argument handling of buf.write and buf.toString, where the
// running Node has them.
const writeText = typeof scratch.utf8Write === 'function'
  ? (text) => scratch.utf8Write(text, 0, scratch.length)
  : (text) => scratch.write(text, 0, scratch.length, 'utf8');
const digestHex = typeof digestScratch.hexSlice === 'function'
  ? () => digestScratch.hexSlice(0, 16)
  : () => digestScratch.toString('hex');

// An EncodedPathList: each path's UTF-8 bytes followed by one NUL. Bytes (any ArrayBufferView)
// are taken as already encoded.
function encodePaths(paths) {
  return v.pathList('paths', paths);
}

class XxHash128Stream {
  #seed;
  #low = 0;
  #high = 0;
  // Text fed after everything the state holds, not yet written out.
  #text = '';
  // The add-on's state, made when bytes first have to reach it; null while all input is #text.
  #state = null;
  // While a file is being added: every method but the getters throws until it settles.
  #busy = false;

  // `seed`: a number (up to 2^53 - 1) or a bigint below 2^64; 0 is xxHash's default secret.
  constructor(seed = 0) {
    if (seed !== 0) [this.#low, this.#high] = v.seed('seed', seed);
    this.#seed = seed;
  }

  // Feeds bytes (any ArrayBufferView, optionally a range of it) or a string, read as UTF-8 or,
  // as hash.update reads it, in the Buffer encoding given second: update('ff', 'hex') feeds one
  // byte. An encoding Buffer does not know is a TypeError, never UTF-8 by default.
  update(data, offset, length) {
    if (this.#busy) throw new Error(BUSY);
    if (typeof data === 'string') {
      if (offset === undefined || offset === 'utf8' || offset === 'utf-8') {
        this.#addText(data);
      } else {
        native.streamAddBuffer(this.#stateWithText(), Buffer.from(data, v.encoding('encoding', offset)));
      }
    } else if (ArrayBuffer.isView(data)) {
      const bytes = v.bytes('data', data);
      // A length without an offset is a prefix: it must not be dropped with the offset.
      if (length !== undefined) {
        const from = offset === undefined ? 0 : v.integer('offset', offset);
        native.streamAddBuffer(this.#stateWithText(), bytes, from, v.integer('length', length));
      } else if (offset !== undefined) {
        const from = v.integer('offset', offset);
        native.streamAddBuffer(this.#stateWithText(), bytes, from);
      } else {
        native.streamAddBuffer(this.#stateWithText(), bytes);
      }
    } else {
      throw v.invalidType('data', `of type string or ${v.VIEW}`, data);
    }
    return this;
  }

  #addText(data) {
    const text = this.#text;
    // Each update is its own UTF-8: a high surrogate that ends one and a low one that starts
    // the next are two U+FFFD, as hash.update would have it, not the pair they would make
    // joined. Such text is written out before the next is gathered.
    if (text.length + data.length <= TEXT_UNITS && !((data.charCodeAt(0) & 0xfc00) === 0xdc00 &&
        (text.charCodeAt(text.length - 1) & 0xfc00) === 0xd800)) {
      this.#text = text + data;
      return;
    }
    this.#stateWithText();
    // Longer than the scratch area: in pieces, none of which ends between the two halves of a
    // surrogate pair (each half alone would be written as U+FFFD).
    let at = 0;
    while (data.length - at > TEXT_UNITS) {
      let end = at + TEXT_UNITS;
      if ((data.charCodeAt(end - 1) & 0xfc00) === 0xd800) end--;
      native.streamAddBuffer(this.#state, scratch, 0, writeText(data.slice(at, end)));
      at = end;
    }
    this.#text = at === 0 ? data : data.slice(at);
  }

  // The state, made if need be, with the gathered text written into it: what must come before
  // bytes, a file or a digest taken from the state.
  #stateWithText() {
    if (this.#state === null) this.#state = native.streamAllocState(this.#low, this.#high);
    const text = this.#text;
    if (text.length !== 0) {
      if (text.length <= SHORT_TEXT) native.streamAddString(this.#state, text);
      else native.streamAddBuffer(this.#state, scratch, 0, writeText(text));
      this.#text = '';
    }
    return this.#state;
  }

  // Whether the digest is the one-shot digest of #text: no state, and the seed the one-shot
  // digests use.
  #textOnly() {
    return this.#state === null && this.#low === 0 && this.#high === 0;
  }

  #digestTo(out, offset) {
    if (!this.#textOnly()) {
      native.streamDigestTo(this.#stateWithText(), out, offset);
    } else if (this.#text.length <= SHORT_TEXT) {
      native.digestStringTo(this.#text, out, offset);
    } else {
      native.digestBufferRangeTo(scratch, 0, writeText(this.#text), out, offset);
    }
  }

  #digestHex() {
    if (!this.#textOnly()) {
      native.streamDigestTo(this.#stateWithText(), digestScratch, 0);
      return digestHex();
    }
    if (this.#text.length <= SHORT_TEXT) return native.digestHex(this.#text);
    return native.digestHex(scratch, 0, writeText(this.#text));
  }

  // digest() -> new 16-byte Buffer; digest(encoding) -> string ('hex', 'base64', ...);
  // digest('bigint') -> the 128-bit number; digest(out, outOffset = 0) -> writes the 16 bytes
  // into `out` and returns it. The stream may go on being fed afterwards.
  digest(out, outOffset = 0) {
    if (this.#busy) throw new Error(BUSY);
    if (out === undefined) {
      const buffer = Buffer.allocUnsafe(16);
      this.#digestTo(buffer, 0);
      return buffer;
    }
    if (out === 'hex') return this.#digestHex();
    if (typeof out === 'string') {
      this.#digestTo(digestScratch, 0);
      if (out === 'bigint') return (digestScratch.readBigUInt64BE(0) << 64n) | digestScratch.readBigUInt64BE(8);
      return digestScratch.toString(out);
    }
    const bytes = v.bytes('out', out);
    const at = v.integer('outOffset', outOffset);
    if (bytes.length < 16 || at > bytes.length - 16) {
      throw v.outOfRange('outOffset', `>= 0 && <= out.byteLength - 16 (${bytes.length - 16})`, at);
    }
    this.#digestTo(bytes, at);
    return out;
  }

  // Back to empty. Without an argument the stream keeps the seed it was created or last
  // reset with.
  reset(seed = this.#seed) {
    if (this.#busy) throw new Error(BUSY);
    const [low, high] = v.seed('seed', seed);
    // An empty stream needs no state: the collector takes the old one.
    this.#state = null;
    this.#text = '';
    this.#seed = seed;
    this.#low = low;
    this.#high = high;
    return this;
  }

  // An independent stream that continues from exactly where this one stands.
  clone() {
    if (this.#busy) throw new Error(BUSY);
    return new XxHash128Stream(this.#seed).copyFrom(this);
  }

  // Makes this stream continue from where `other` stands.
  copyFrom(other) {
    if (!(other instanceof XxHash128Stream)) {
      throw v.invalidType('other', 'an instance of XxHash128Stream', other);
    }
    if (this.#busy || other.#busy) throw new Error(BUSY);
    if (other.#state === null) {
      this.#state = null;
    } else {
      if (this.#state === null) this.#state = native.streamAllocState();
      native.streamClone(this.#state, other.#state);
    }
    this.#text = other.#text;
    this.#seed = other.#seed;
    this.#low = other.#low;
    this.#high = other.#high;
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
    return this.#busy;
  }

  get seed() {
    return this.#seed;
  }

  // Feeds a file's contents. With throwOnError false an unreadable file feeds nothing (or what
  // was read before a read error) and the promise resolves.
  async addFile(path, options) {
    v.filePath('path', path);
    const throwOnError = v.throwOnErrorOption(v.options(options));
    return this.#whileBusy(() => native.streamAddFile(this.#stateWithText(), path, throwOnError)
      .catch((err) => readFailure(err, path)));
  }

  // Feeds the contents of every file, in order, as if they were one file.
  async addFiles(paths, options) {
    const list = v.pathList('paths', paths);
    const throwOnError = v.throwOnErrorOption(v.options(options));
    return this.#whileBusy(() => native.streamAddFilesSequential(this.#stateWithText(), list, throwOnError)
      .catch((err) => readFailure(err, list)));
  }

  // Feeds the Digest128 of every file (16 bytes each, in list order; 16 zero bytes for an
  // unreadable file when throwOnError is false), hashing the files in parallel.
  // `concurrency`: wanted number of jobs, 0 for automatic.
  async addFileDigests(paths, options) {
    const list = v.pathList('paths', paths);
    const opts = v.options(options);
    const concurrency = v.concurrencyOption(opts);
    const throwOnError = v.throwOnErrorOption(opts);
    return this.#whileBusy(() => native.streamAddFilesParallel(this.#stateWithText(), list, concurrency, throwOnError)
      .catch((err) => readFailure(err, list)));
  }

  // Runs one ingestion with the stream busy from the call until it settles. The add-on keeps
  // its state busy as well; this flag is what stops text, which never reaches it, meanwhile.
  async #whileBusy(start) {
    if (this.#busy) throw new Error(BUSY);
    this.#busy = true;
    try {
      await start();
    } finally {
      this.#busy = false;
    }
    return this;
  }
}

module.exports = { XxHash128Stream, encodePaths };
