'use strict';
// FileHashCache: a persistent record of the stat fields and XXH3-128 digests of a list of files
// under one root, plus the caller's own payloads, in one cache file locked with flock. This is
// the class over the add-on's flat cache functions: it fills the state buffer and the path
// lists, turns statuses into errors where a caller could not go on, and releases locks that a
// caller forgot.
const fs = require('fs');
const path = require('path');
const native = require('./native.js');
const { relativePathList, encodeList, sortUtf8 } = require('./paths.js');
const image = require('./cache-image.js');
// Every TypeError and RangeError here is about an argument, and carries Node's code for it.
const { ArgumentTypeError: TypeError, ArgumentRangeError: RangeError } = require('./validate.js');

// The state buffer: 96 fixed bytes, then the cache path and a NUL.
const STATE_HEADER = 96;
const S_VERSION = 16;
const S_LOCK_TIMEOUT = 20;
const S_STATUS = 24;
const S_LOCK_HANDLE = 28;
const S_USER_HEADER = 48;
const S_FILE_COUNT = 84;
const S_WRITE_FLAGS = 92;
const MAX_PATH_BYTES = 4095;

const STATUS = ['unchanged', 'changed', 'fingerprintMismatch', 'noCache', 'statRefreshed', 'lockFailed',
  'versionMismatch'];
const LOCK_FAILED = 5;
// Statuses under which the stored entries, payloads and user header belong to this caller.
const VALID = new Set(['unchanged', 'statRefreshed', 'changed']);

const MAX_ITEMS = 1048576;
const MAX_PAYLOAD = 134217728;
const MAX_TIMEOUT = 2147483647;
const HASH_IN_FLIGHT = 64;

const describe = (v) => (v === null ? 'null' : Array.isArray(v) ? 'an array' : typeof v);

function misuse(who, message) {
  const err = new Error(`${who}: ${message}`);
  err.code = 'TARVIK_CACHE_CLOSED';
  return err;
}

function optionsOf(who, options) {
  if (options === undefined) return {};
  if (options === null || typeof options !== 'object') {
    throw new TypeError(`${who}: options must be an object, got ${describe(options)}`);
  }
  return options;
}

// The cache file as an absolute path and its UTF-8 bytes.
function cacheFileOf(who, cachePath) {
  if (typeof cachePath !== 'string' || cachePath.length === 0) {
    throw new TypeError(`${who}: cachePath must be a non-empty string, got ${describe(cachePath)}`);
  }
  if (cachePath.includes('\0')) throw new TypeError(`${who}: cachePath contains a NUL character`, 'ERR_INVALID_ARG_VALUE');
  const file = path.resolve(cachePath);
  const bytes = Buffer.from(file, 'utf8');
  if (bytes.length > MAX_PATH_BYTES) throw new RangeError(`${who}: cachePath is longer than 4095 bytes`);
  return { file, bytes };
}

// The root directory: absolute path, its bytes with a NUL (as the add-on takes it), and how many
// bytes a relative path may have once joined to it.
function rootOf(who, root) {
  if (root === undefined) root = process.cwd();
  if (typeof root !== 'string' || root.length === 0) {
    throw new TypeError(`${who}: root must be a non-empty string, got ${describe(root)}`);
  }
  if (root.includes('\0')) throw new TypeError(`${who}: root contains a NUL character`, 'ERR_INVALID_ARG_VALUE');
  const dir = path.resolve(root);
  const bytes = Buffer.byteLength(dir);
  if (bytes > MAX_PATH_BYTES - 2) throw new RangeError(`${who}: root is longer than 4093 bytes`);
  const prefix = dir === '/' ? 1 : bytes + 1;
  return { dir, encoded: Buffer.from(`${dir}\0`, 'utf8'), room: MAX_PATH_BYTES - prefix };
}

function versionOf(who, version) {
  if (version === undefined) return 0;
  if (!Number.isInteger(version) || version < 0 || version > 0xffffffff) {
    throw new RangeError(`${who}: version must be an integer from 0 to 4294967295, got ${String(version)}`);
  }
  return version;
}

// 16 bytes; a string is hashed to them. All zero means none.
function fingerprintOf(who, fingerprint) {
  if (fingerprint === undefined || fingerprint === null) return Buffer.alloc(16);
  if (typeof fingerprint === 'string') return native.digestStringTo(fingerprint, Buffer.alloc(16));
  if (fingerprint instanceof Uint8Array) {
    if (fingerprint.length !== 16) {
      throw new RangeError(`${who}: a fingerprint Uint8Array must have 16 bytes, got ${fingerprint.length}`);
    }
    return Buffer.from(fingerprint);
  }
  throw new TypeError(`${who}: fingerprint must be a 16-byte Uint8Array or a string, got ${describe(fingerprint)}`);
}

// Milliseconds as the add-on takes them: -1 for no limit.
function timeoutOf(who, name, value) {
  if (value === undefined || value === Infinity) return -1;
  if (typeof value !== 'number' || Number.isNaN(value)) {
    throw new TypeError(`${who}: ${name} must be a number of milliseconds, got ${describe(value)}`);
  }
  if (value < 0) return -1;
  if (value > MAX_TIMEOUT) throw new RangeError(`${who}: ${name} must be at most 2147483647 (or Infinity)`);
  return Math.floor(value);
}

function signalOf(who, signal) {
  if (signal === undefined) return undefined;
  if (signal === null || typeof signal !== 'object' || typeof signal.aborted !== 'boolean' ||
      typeof signal.addEventListener !== 'function') {
    throw new TypeError(`${who}: signal must be an AbortSignal, got ${describe(signal)}`);
  }
  return signal;
}

// A payload list: typed arrays, or strings (stored as UTF-8).
function payloadOf(who, name, list) {
  if (list === null) return [];
  if (!Array.isArray(list)) {
    throw new TypeError(`${who}: ${name} must be an array of Uint8Arrays or strings, got ${describe(list)}`);
  }
  if (list.length > MAX_ITEMS) throw new RangeError(`${who}: ${name} has more than 1048576 items`);
  let total = 0;
  const items = new Array(list.length);
  for (let i = 0; i < list.length; i++) {
    let item = list[i];
    if (typeof item === 'string') item = Buffer.from(item, 'utf8');
    else if (!ArrayBuffer.isView(item) || item instanceof DataView) {
      throw new TypeError(`${who}: ${name}[${i}] must be a Uint8Array (or another typed array) or a string, ` +
        `got ${describe(item)}`);
    }
    total += item.byteLength;
    if (total > MAX_PAYLOAD) throw new RangeError(`${who}: ${name} holds more than 128 MiB`);
    items[i] = item;
  }
  return items;
}

function userHeaderOf(who, header) {
  if (!(header instanceof Uint8Array)) {
    throw new TypeError(`${who}: userHeader must be a Uint8Array of at most 32 bytes, got ${describe(header)}`);
  }
  if (header.length > 32) throw new RangeError(`${who}: userHeader must have at most 32 bytes, got ${header.length}`);
  const out = Buffer.alloc(32);
  out.set(header);
  return out;
}

// What open and create share: the options object, the cache file, the root and the list.
function listOptions(who, cachePath, options) {
  const o = optionsOf(who, options);
  const file = cacheFileOf(who, cachePath);
  const root = rootOf(who, o.root);
  if (o.files === undefined) throw new TypeError(`${who}: options.files (an array of relative paths) is required`);
  return { o, file, root, ...relativePathList(o.files, who, root.room) };
}

function newState(file, { fingerprint, version = 0, lockTimeoutMs = -1, fileCount = 0, userHeader } = {}) {
  const state = Buffer.alloc(STATE_HEADER + file.bytes.length + 1);
  if (fingerprint) fingerprint.copy(state, 0);
  state.writeUInt32LE(version, S_VERSION);
  state.writeInt32LE(lockTimeoutMs, S_LOCK_TIMEOUT);
  state.writeInt32LE(-1, S_LOCK_HANDLE);
  if (userHeader) userHeader.copy(state, S_USER_HEADER);
  state.writeUInt32LE(fileCount, S_FILE_COUNT);
  file.bytes.copy(state, STATE_HEADER);
  return state;
}

// Runs `run()` with `signal` wired to the add-on's cancellation of everything in flight on
// `state`. Rejects at once with the signal's reason when it is already aborted.
async function cancellable(signal, state, run) {
  if (!signal) return run();
  if (signal.aborted) throw signal.reason;
  const onAbort = () => native.cacheFireCancel(state);
  signal.addEventListener('abort', onAbort, { once: true });
  try {
    return await run();
  } finally {
    signal.removeEventListener('abort', onAbort);
  }
}

// Why a lock could not be had. The add-on only says that it failed; a lock that is free right
// afterwards points at the file itself, whose open (the add-on creates it and its folders)
// tells what is wrong with it.
function lockError(who, file, timeoutMs) {
  if (!native.cacheIsLocked(file)) {
    const create = () => fs.closeSync(fs.openSync(file, fs.constants.O_RDWR | fs.constants.O_CREAT, 0o666));
    try {
      try {
        create();
      } catch (err) {
        if (err.code !== 'ENOENT') throw err;
        fs.mkdirSync(path.dirname(file), { recursive: true });
        create();
      }
    } catch (cause) {
      const err = new Error(`${who}: cannot open or create the cache file: ${cause.message}`, { cause });
      err.code = cause.code;
      err.errno = cause.errno;
      err.syscall = cause.syscall;
      err.path = file;
      return err;
    }
  }
  const err = new Error(`${who}: ${file} stayed locked by another user of the cache for ${timeoutMs} ms`);
  err.code = 'TARVIK_LOCK_TIMEOUT';
  err.path = file;
  err.timeoutMs = timeoutMs;
  return err;
}

function writeFailed(who, file) {
  const err = new Error(`${who}: the cache file ${file} could not be written`);
  err.code = 'TARVIK_CACHE_WRITE_FAILED';
  err.path = file;
  return err;
}

// A forgotten cache releases its lock when collected. The held value is the state buffer alone,
// which the add-on needs to find the lock; it never refers back to the cache.
const forgotten = new FinalizationRegistry((state) => {
  if (state.readInt32LE(S_LOCK_HANDLE) !== -1) native.cacheClose(state);
});

const CONSTRUCT = Symbol('FileHashCache');

class FileHashCache {
  #state;
  #image;
  #layout;
  #file;
  #root;
  #paths;
  #encoded;
  #status;
  #version;
  #fingerprint;
  #payload;
  #compressedPayload;
  #userHeader;
  #phase = 'open';  // 'open' -> 'writing' -> 'written', or 'open' -> 'closed'
  #writing = null;
  #aligned;  // whether the image's paths are #paths (computed on first need)
  #found;  // where get() looks, and its path index (set up on first need)
  #changed;  // the answer of changedFiles, once computed

  constructor(token, fields) {
    if (token !== CONSTRUCT) throw new TypeError('FileHashCache: use FileHashCache.open() to get a cache', 'ERR_ILLEGAL_CONSTRUCTOR');
    this.#state = fields.state;
    this.#image = fields.image;
    this.#layout = fields.layout;
    this.#file = fields.file;
    this.#root = fields.root;
    this.#paths = fields.paths;  // frozen
    this.#encoded = fields.encoded;
    this.#status = fields.status;
    this.#version = fields.version;
    this.#fingerprint = fields.fingerprint;
    const valid = VALID.has(fields.status);
    const payloads = valid ? image.payloadsOf(fields.image, fields.layout) : null;
    this.#payload = Object.freeze(payloads ? payloads.payload : []);
    this.#compressedPayload = Object.freeze(payloads ? payloads.compressedPayload : []);
    this.#userHeader = valid ? Buffer.from(fields.image.subarray(32, 64)) : Buffer.alloc(32);
    forgotten.register(this, fields.state, this);
  }

  // Locks the cache file (creating it and its folders when missing), reads it and checks every
  // listed file against it. Resolves with a cache that holds the lock until write() or close().
  static async open(cachePath, options) {
    const who = 'FileHashCache.open';
    const { o, file, root, paths, encoded } = listOptions(who, cachePath, options);
    const version = versionOf(who, o.version);
    const fingerprint = fingerprintOf(who, o.fingerprint);
    const lockTimeoutMs = timeoutOf(who, 'lockTimeoutMs', o.lockTimeoutMs);
    const hints = o.hints === undefined ? undefined : encodeList(o.hints, who, 'hints');
    const signal = signalOf(who, o.signal);
    const state = newState(file, { fingerprint, version, lockTimeoutMs, fileCount: paths.length });

    const img = await cancellable(signal, state, () => (hints === undefined
      ? native.cacheOpen(state, encoded, root.encoded)
      : native.cacheOpen(state, encoded, root.encoded, hints, o.hints.length)));
    const code = state.readUInt32LE(S_STATUS);
    if (signal && signal.aborted) {
      native.cacheClose(state);
      throw signal.reason;
    }
    if (code === LOCK_FAILED) throw lockError(who, file.file, lockTimeoutMs);
    const layout = image.layoutOf(img);
    if (!layout || !(code in STATUS)) {
      native.cacheClose(state);
      throw new Error(`${who}: the add-on returned an unreadable cache image`);
    }
    let status = STATUS[code];
    // An empty list makes the add-on take the stored list as the caller's; for this class it
    // means a cache of no files, which a stored list does not match.
    if (paths.length === 0 && layout.C > 0 && VALID.has(status)) status = 'changed';
    return new FileHashCache(CONSTRUCT, {
      state, image: img, layout, file, root, paths, encoded, status, version, fingerprint,
    });
  }

  // Stores a new cache for `files`, hashing every file, without reading what was there.
  static async create(cachePath, options) {
    const who = 'FileHashCache.create';
    const { o, file, root, paths, encoded } = listOptions(who, cachePath, options);
    const payload = o.payload === undefined ? [] : payloadOf(who, 'payload', o.payload);
    const compressedPayload = o.compressedPayload === undefined ? []
      : payloadOf(who, 'compressedPayload', o.compressedPayload);
    const userHeader = o.userHeader === undefined ? undefined : userHeaderOf(who, o.userHeader);
    const lockTimeoutMs = timeoutOf(who, 'lockTimeoutMs', o.lockTimeoutMs);
    const signal = signalOf(who, o.signal);
    const state = newState(file, {
      fingerprint: fingerprintOf(who, o.fingerprint), version: versionOf(who, o.version), lockTimeoutMs,
      fileCount: paths.length, userHeader,
    });
    await cancellable(signal, state, async () => {
      await native.cacheOpenLockOnly(state);
      if (signal && signal.aborted) {
        native.cacheClose(state);
        throw signal.reason;
      }
      if (state.readUInt32LE(S_STATUS) === LOCK_FAILED) throw lockError(who, file.file, lockTimeoutMs);
      const result = await native.cacheWriteNew(state, encoded, root.encoded, compressedPayload, payload, true);
      if (result !== 0) {
        if (signal && signal.aborted) throw signal.reason;
        throw writeFailed(who, file.file);
      }
    });
  }

  // Whether anybody (this process included) holds the lock of the cache file.
  static isLocked(cachePath) {
    return native.cacheIsLocked(cacheFileOf('FileHashCache.isLocked', cachePath).file);
  }

  // Resolves true once nobody holds the cache file's lock (or there is no file), false when it
  // stayed held for `timeoutMs` (default: no limit).
  static async waitUnlocked(cachePath, options) {
    const who = 'FileHashCache.waitUnlocked';
    const o = optionsOf(who, options);
    const file = cacheFileOf(who, cachePath);
    const timeoutMs = timeoutOf(who, 'timeoutMs', o.timeoutMs);
    const signal = signalOf(who, o.signal);
    const state = newState(file);
    const free = await cancellable(signal, state, () => native.cacheWaitUnlocked(state, timeoutMs));
    if (signal && signal.aborted) throw signal.reason;
    return free;
  }

  get status() {
    return this.#status;
  }
  get path() {
    return this.#file.file;
  }
  get root() {
    return this.#root.dir;
  }
  get version() {
    return this.#version;
  }
  // The listed files, in the order the cache stores them (ascending UTF-8 byte order).
  get files() {
    return this.#paths;
  }
  get payload() {
    return this.#payload;
  }
  get compressedPayload() {
    return this.#compressedPayload;
  }
  get userHeader() {
    return Buffer.from(this.#userHeader);
  }
  // True until write() has stored the cache or close() has let it go.
  get locked() {
    return this.#phase === 'open' || this.#phase === 'writing';
  }

  #isAligned() {
    if (this.#aligned === undefined) {
      this.#aligned = image.samePaths(this.#image, this.#layout, this.#encoded, this.#paths.length);
    }
    return this.#aligned;
  }

  // Where get() looks: the image, or, when the open validated nothing because it found another
  // list (its image may then hold no entries at all), the file as stored. Only listed files are
  // answered for.
  #lookup() {
    if (this.#found === undefined) {
      let img = this.#image;
      let L = this.#layout;
      if (this.#status === 'changed' && this.#phase === 'open' && L.C > 0 &&
          image.markOf(img, L.F) === image.MARK.none) {
        const stored = image.readCacheFile(this.#file.file);
        if (stored) ({ image: img, layout: L } = stored);
      }
      let index;
      if (img === this.#image && this.#isAligned()) {
        index = new Map(this.#paths.map((name, i) => [name, i]));
      } else {
        const listed = new Set(this.#paths);
        index = new Map();
        (image.pathsOf(img, L) || []).forEach((name, i) => { if (listed.has(name)) index.set(name, i); });
      }
      this.#found = { img, L, index };
    }
    return this.#found;
  }

  // What the cache holds for a listed file after the open's checks, or undefined when it holds
  // nothing for it (an unknown path, a file not yet recorded, or one that could not be read).
  get(file) {
    if (typeof file !== 'string') throw new TypeError(`FileHashCache.get: path must be a string, got ${describe(file)}`);
    if (!VALID.has(this.#status)) return undefined;
    const { img, L, index } = this.#lookup();
    const i = index.get(file);
    if (i === undefined || image.recordsNoFile(img, L.F + image.ENTRY * i)) return undefined;
    return image.entryRecord(img, L, i);
  }

  // Every path whose content changed, that was added to the list or that vanished (from the
  // list or from the disk) since the cache was stored, in stored order. Writes nothing.
  async changedFiles() {
    const who = 'FileHashCache.changedFiles';
    if (this.#changed) return this.#changed.slice();
    if (this.#phase !== 'open') throw misuse(who, 'the cache no longer holds its lock; call changedFiles() before write() or close()');
    this.#changed = await this.#computeChanged();
    return this.#changed.slice();
  }

  async #computeChanged() {
    if (this.#status === 'unchanged' || this.#status === 'statRefreshed') return [];
    if (this.#status !== 'changed') return this.#paths.slice();
    // An open stops at the first proven change and overwrites the entries it examined: the
    // reference is the file as stored, which nobody can rewrite while this cache holds the lock.
    const stored = image.readCacheFile(this.#file.file);
    const storedPaths = stored && image.pathsOf(stored.image, stored.layout);
    if (!storedPaths) return this.#paths.slice();
    const storedIndex = new Map(storedPaths.map((p, i) => [p, i]));
    const aligned = this.#isAligned();
    const changed = [];
    const toCheck = [];
    const img = this.#image;
    const F = this.#layout.F;
    const sImg = stored.image;
    const sF = stored.layout.F;
    for (let i = 0; i < this.#paths.length; i++) {
      const p = this.#paths[i];
      const s = storedIndex.get(p);
      if (s === undefined) {
        changed.push(p);
        continue;
      }
      storedIndex.delete(p);
      const at = F + image.ENTRY * i;
      const sAt = sF + image.ENTRY * s;
      if (aligned && image.markOf(img, at) === image.MARK.current) {
        // Checked by the open: its digest is the file's content now. A file recorded as absent
        // has appeared, whatever its digest.
        if (image.recordsNoFile(sImg, sAt) || img.compare(sImg, sAt + 32, sAt + 48, at + 32, at + 48) !== 0) {
          changed.push(p);
        }
      } else {
        toCheck.push([p, sAt]);
      }
    }
    for (const p of storedIndex.keys()) changed.push(p);

    // The rest: the stat fields decide when they match what was stored; otherwise the content.
    const toHash = [];
    for (const [p, sAt] of toCheck) {
      const st = fs.statSync(path.join(this.#root.dir, p), { bigint: true, throwIfNoEntry: false });
      if (st === undefined || image.recordsNoFile(sImg, sAt)) {
        // Vanished, or appeared: a change unless it is as absent as it was.
        if (st !== undefined || !image.recordsNoFile(sImg, sAt)) changed.push(p);
      } else if (!image.statMatches(sImg, sAt, st)) {
        toHash.push([p, sAt]);
      }
    }
    for (let start = 0; start < toHash.length; start += HASH_IN_FLIGHT) {
      const batch = toHash.slice(start, start + HASH_IN_FLIGHT);
      const digests = await Promise.all(batch.map(([p]) =>
        native.digestFileTo(path.join(this.#root.dir, p), Buffer.alloc(16), 0, false)));
      batch.forEach(([p, sAt], k) => {
        if (!digests[k].equals(image.digestOf(sImg, sAt))) changed.push(p);
      });
    }
    return sortUtf8(changed);
  }

  // Stores the cache: every entry the open did not confirm is brought up to date with the file
  // system, the payloads and user header replace the stored ones, and the lock is released.
  // `files` replaces the list (entries of files on both lists are kept); an omitted payload or
  // userHeader keeps what the cache holds (an empty one after a mismatch or no cache).
  async write(options) {
    const who = 'FileHashCache.write';
    if (this.#phase === 'writing') throw misuse(who, 'this cache is being written already');
    if (this.#phase === 'written') throw misuse(who, 'this cache was written already; open it again to write once more');
    if (this.#phase === 'closed') throw misuse(who, 'this cache was closed; open it again to write');
    const o = optionsOf(who, options);
    const list = o.files === undefined ? { paths: this.#paths, encoded: this.#encoded }
      : relativePathList(o.files, who, this.#root.room);
    const payload = o.payload === undefined ? this.#payload : payloadOf(who, 'payload', o.payload);
    const compressed = o.compressedPayload === undefined ? this.#compressedPayload
      : payloadOf(who, 'compressedPayload', o.compressedPayload);
    const userHeader = o.userHeader === undefined ? this.#userHeader : userHeaderOf(who, o.userHeader);

    // An open that found another list validated nothing and may hand back an image of zero
    // entries; the stored file keeps every entry worth keeping, and the add-on merges it into
    // the new list (re-checking kept entries by stat, hashing only what is new).
    let img = this.#image;
    if (this.#status === 'changed' && this.#layout.C > 0 && image.markOf(img, this.#layout.F) === image.MARK.none) {
      const stored = image.readCacheFile(this.#file.file);
      if (stored) img = stored.image;
    }
    if (img === this.#image && this.#status === 'changed') image.pendVanished(img, this.#layout);
    // The stored header carries this caller's version and fingerprint, never ones read from the
    // file (a cache stored under a foreign fingerprint would otherwise never match again).
    const state = this.#state;
    img.writeUInt32LE(this.#version, 4);
    this.#fingerprint.copy(img, 16);
    userHeader.copy(img, 32);
    userHeader.copy(state, S_USER_HEADER);
    state.writeUInt32LE(list.paths.length, S_FILE_COUNT);
    state.writeUInt32LE(0, S_WRITE_FLAGS);

    let pending;
    // A write with an empty list keeps the image's paths; a cache of no files is a new one.
    if (list.paths.length === 0 && this.#layout.C > 0) {
      pending = native.cacheWriteNew(state, list.encoded, this.#root.encoded, compressed, payload, true);
    } else {
      pending = native.cacheWrite(state, img, list.encoded, this.#root.encoded, compressed, payload);
    }
    this.#phase = 'writing';
    forgotten.unregister(this);
    this.#writing = pending.finally(() => { this.#phase = 'written'; });
    if ((await this.#writing) !== 0) throw writeFailed(who, this.#file.file);
  }

  // Releases the lock without writing. Does nothing once the cache was written or closed.
  close() {
    if (this.#phase !== 'open') return;
    this.#phase = 'closed';
    forgotten.unregister(this);
    native.cacheClose(this.#state);
  }

  [Symbol.dispose]() {
    this.close();
  }

  // Also waits for a write in flight, so that the lock is gone when the disposal settles.
  async [Symbol.asyncDispose]() {
    this.close();
    if (this.#writing) await this.#writing.catch(() => {});
  }
}

module.exports = { FileHashCache };
