'use strict';
// FileHashCache: a persistent record of the stat fields and XXH3-128 digests of a list of files
// under one root, plus the caller's own payloads, in one cache file locked with flock. This is
// the class over the add-on's flat cache functions: it fills the state buffer and the path
// lists, turns statuses into errors where a caller could not go on, and releases locks that a
// caller forgot. The add-on alone reads and writes cache files; what the class reads is the
// image an open hands over (the regions below), never a file.
const fs = require('fs');
const os = require('os');
const path = require('path');
const native = require('./native.js');
const { isUtf8 } = require('buffer');
const { relativePathList, hintList, sortNames, nameOf, pathKey } = require('./paths.js');
const v = require('./validate.js');

// The state buffer: 96 fixed bytes, then the cache path and a NUL.
const STATE_HEADER = 96;
const S_VERSION = 16;
const S_LOCK_TIMEOUT = 20;
const S_STATUS = 24;
const S_LOCK_HANDLE = 28;
const S_USER_HEADER = 48;
const S_FILE_COUNT = 84;
const S_OPEN_FLAGS = 88;
const S_WRITE_FLAGS = 92;
const REPORT_CHANGES = 1;
const MAX_PATH_BYTES = 4095;

const STATUS = ['unchanged', 'changed', 'fingerprintMismatch', 'noCache', 'statRefreshed', 'lockFailed',
  'versionMismatch'];
const LOCK_FAILED = 5;
// Statuses under which the stored entries, payloads and user header belong to this caller.
const VALID = new Set(['unchanged', 'statRefreshed', 'changed']);

const MAX_ITEMS = 1048576;
const MAX_PAYLOAD = 134217728;

// The image an open resolves with: an 80-byte header, the uncompressed payload (E u32 ends, T
// bytes), then C entries of 48 bytes, V u32 ends, C u32 path ends, W path bytes, U compressed
// payload bytes. An open that reports changes leaves in each entry's marks (the top three bits
// of its first word) what it found, and puts the stored paths the list no longer has after
// the image, each followed by a NUL.
const HEADER = 80;
const ENTRY = 48;
const INODE_MASK = (1n << 61n) - 1n;

function regionsOf(img) {
  // No Buffer at all: a terminating environment makes no promise, and `await` gives undefined.
  if (!Buffer.isBuffer(img) || img.length < HEADER || img[0] !== 0x54 || img[1] !== 0x56 || img[2] !== 0x4b) return null;
  const C = img.readUInt32LE(8);
  const V = img.readUInt32LE(12);
  const W = img.readUInt32LE(64);
  const U = img.readUInt32LE(68);
  const E = img.readUInt32LE(72);
  const T = img.readUInt32LE(76);
  const F = HEADER + 4 * E + T;
  const end = F + 52 * C + 4 * V + W + U;
  if (end > img.length) return null;
  return { C, V, U, E, T, F, end, compressedData: end - U };
}

// The items of a payload as views of the image: `count` u32 ends at `endsAt`, data at `dataAt`.
function payloadItems(img, count, endsAt, dataAt, total) {
  const items = new Array(count);
  let start = 0;
  for (let i = 0; i < count; i++) {
    const end = Math.min(Math.max(img.readUInt32LE(endsAt + 4 * i), start), total);
    items[i] = img.subarray(dataAt + start, dataAt + end);
    start = end;
  }
  return Object.freeze(items);
}

// What an entry's marks say, for an open that reported changes.
const KIND_ADDED = 0;
const KIND_UNCHANGED = 1;
const KIND_CHANGED = 2;
const KIND_REMOVED = 3;
function kindAt(img, at) {
  const marks = img[at + 7] >>> 5;  // Pending, Current, Modified
  if ((marks & 6) === 0) return KIND_ADDED;
  if ((marks & 6) === 2) return marks & 1 ? KIND_CHANGED : KIND_UNCHANGED;
  if ((marks & 6) === 6) return recordsNoFile(img, at) ? KIND_REMOVED : KIND_CHANGED;
  return KIND_CHANGED;  // Pending: never examined, so nothing vouches for it
}
// An entry stored unvouched: what the write that stored it found may not be what that build
// read (a file changed or gone during the build, or reached another way). Told by its digest,
// 16 bytes of 0xff: the add-on's one test for it (isUnvouched in src/cache/format.h, which
// says why the digest and not the size), read here on the same bytes.
function isUnvouched(img, at) {
  return img.readBigUInt64LE(at + 32) === 0xffffffffffffffffn && img.readBigUInt64LE(at + 40) === 0xffffffffffffffffn;
}
// Stat fields all zero (marks aside): the entry records no file.
function recordsNoFile(img, at) {
  for (let i = 0; i < 32; i++) {
    if ((i === 7 ? img[at + i] & 0x1f : img[at + i]) !== 0) return false;
  }
  return true;
}

// The NUL-terminated paths of `img` from `from` to its end: strings, and Buffers for names
// that are not UTF-8.
function trailingPaths(img, from) {
  if (from >= img.length) return [];
  const region = img.subarray(from, img.length - 1);
  if (isUtf8(region)) return region.toString('utf8').split('\0');
  const names = [];
  for (let start = 0; start <= region.length;) {
    let end = region.indexOf(0, start);
    if (end < 0) end = region.length;
    const bytes = region.subarray(start, end);
    names.push(isUtf8(bytes) ? bytes.toString('utf8') : Buffer.from(bytes));
    start = end + 1;
  }
  return names;
}

// Copies of the Buffers among `names`: what a caller is handed can never change the cache's own.
const handedOut = (names) => names.map((n) => (typeof n === 'string' ? n : Buffer.from(n)));

function misuse(who, message) {
  const err = new Error(`${who}: ${message}`);
  err.code = 'TARVIK_CACHE_CLOSED';
  return err;
}

// The cache file as an absolute path and its UTF-8 bytes.
function cacheFileOf(cachePath) {
  const file = path.resolve(v.nonEmptyFilePath('cachePath', cachePath));
  v.pathBytes('cachePath', file, MAX_PATH_BYTES);
  return { file, bytes: Buffer.from(file, 'utf8') };
}

// The root directory: absolute path, its bytes with a NUL (as the add-on takes it), and how many
// bytes a relative path may have once joined to it.
function rootOf(root) {
  const dir = path.resolve(root === undefined ? process.cwd() : v.nonEmptyFilePath('options.root', root));
  const bytes = v.pathBytes('options.root', dir, MAX_PATH_BYTES - 2);
  const prefix = dir === '/' ? 1 : bytes + 1;
  return { dir, encoded: Buffer.from(`${dir}\0`, 'utf8'), room: MAX_PATH_BYTES - prefix };
}

const versionOf = (version) => (version === undefined ? 0 : v.integer('options.version', version));

// 16 bytes; a string is hashed to them. All zero means none.
function fingerprintOf(fingerprint) {
  if (fingerprint === undefined || fingerprint === null) return Buffer.alloc(16);
  if (typeof fingerprint === 'string') return native.digestStringTo(fingerprint, Buffer.alloc(16));
  if (!(fingerprint instanceof Uint8Array)) {
    throw v.invalidType('options.fingerprint', 'of type string or an instance of Uint8Array', fingerprint);
  }
  return Buffer.from(v.sizedBytes('options.fingerprint', fingerprint, 16));
}

const payloadOf = (name, list) => v.chunkList(`options.${name}`, list, MAX_ITEMS, MAX_PAYLOAD);

function userHeaderOf(header) {
  const out = Buffer.alloc(32);
  out.set(v.sizedBytes('options.userHeader', header, 32, { atMost: true }));
  return out;
}

// What open and create share: the options object, the cache file, the root and the list.
function listOptions(cachePath, options) {
  const o = v.options(options) ?? {};
  const file = cacheFileOf(cachePath);
  const root = rootOf(o.root);
  return { o, file, root, ...relativePathList(o.files, 'options.files', root.room) };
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
// afterwards points at the file itself, and a probe that creates nothing (openFault) tells
// what its open meets.
function lockError(who, file, timeoutMs) {
  const cause = native.cacheIsLocked(file) ? null : openFault(file);
  if (cause) {
    const err = cause.code === 'ELOOP'
      ? new Error(`${who}: the cache file ${file} is a symbolic link; cache files are never opened through one`,
        { cause })
      : new Error(`${who}: cannot open or create the cache file: ${cause.message}`, { cause });
    err.code = cause.code;
    err.errno = cause.errno;
    err.syscall = cause.syscall;
    err.path = file;
    return err;
  }
  const err = new Error(`${who}: ${file} stayed locked by another user of the cache for ${timeoutMs} ms`);
  err.code = 'TARVIK_LOCK_TIMEOUT';
  err.path = file;
  err.timeoutMs = timeoutMs;
  return err;
}

// Why the cache file cannot be opened or created now, or null; creates nothing. An existing
// file must open for writing; for a missing one, the nearest existing ancestor must be a
// directory this process may write. The error is the one the add-on's open would have met:
// the open itself in the file's own folder, the first mkdir above it.
const FAULT_TEXT = { EACCES: 'permission denied', ENOTDIR: 'not a directory' };
function openFault(file) {
  try {
    // As the add-on opens it: never through a symbolic link.
    fs.closeSync(fs.openSync(file, fs.constants.O_RDWR | fs.constants.O_NONBLOCK | fs.constants.O_NOFOLLOW));
    return null;
  } catch (err) {
    if (err.code !== 'ENOENT') return err;
  }
  const parent = path.dirname(path.resolve(file));
  for (let dir = parent; ; dir = path.dirname(dir)) {
    const [syscall, target] = dir === parent ? ['open', file] : ['mkdir', path.dirname(file)];
    const fault = (code) => Object.assign(new Error(`${code}: ${FAULT_TEXT[code]}, ${syscall} '${target}'`),
      { code, errno: -os.constants.errno[code], syscall });
    try {
      if (!fs.statSync(dir).isDirectory()) return fault('ENOTDIR');
      fs.accessSync(dir, fs.constants.W_OK | fs.constants.X_OK);
      return null;
    } catch (err) {
      if (err.code === 'EACCES') return fault('EACCES');
      if (err.code !== 'ENOENT' || dir === path.dirname(dir)) return err;
    }
  }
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
  #regions;
  #file;
  #root;
  #paths;
  #bytes;  // whether some listed name is a Buffer (not UTF-8)
  #encoded;
  #status;
  #version;
  #fingerprint;
  #payload;  // both payloads are views made on first need: a file may hold a million items
  #compressedPayload;
  #userHeader;
  #phase = 'open';  // 'open' -> 'writing' -> 'written', or 'open' -> 'closed'
  #writing = null;
  #index;  // path -> entry index, on first need
  #changes;  // the answer of changes(), once computed

  constructor(token, fields) {
    if (token !== CONSTRUCT) throw Object.assign(new TypeError('FileHashCache: use FileHashCache.open() to get a cache'), { code: 'ERR_ILLEGAL_CONSTRUCTOR' });
    this.#state = fields.state;
    this.#image = fields.image;
    this.#regions = fields.regions;
    this.#file = fields.file;
    this.#root = fields.root;
    this.#paths = fields.paths;  // frozen
    this.#bytes = fields.bytes;
    this.#encoded = fields.encoded;
    this.#status = fields.status;
    this.#version = fields.version;
    this.#fingerprint = fields.fingerprint;
    const valid = VALID.has(fields.status);
    if (!valid) this.#payload = this.#compressedPayload = Object.freeze([]);
    this.#userHeader = valid ? Buffer.from(fields.image.subarray(32, 64)) : Buffer.alloc(32);
    forgotten.register(this, fields.state, this);
  }

  // Locks the cache file (creating it and its folders when missing), reads it and checks every
  // listed file against it. Resolves with a cache that holds the lock until write() or close().
  static async open(cachePath, options) {
    const who = 'FileHashCache.open';
    const { o, file, root, paths, encoded, bytes } = listOptions(cachePath, options);
    const version = versionOf(o.version);
    const fingerprint = fingerprintOf(o.fingerprint);
    const lockTimeoutMs = v.timeoutMs('options.lockTimeoutMs', o.lockTimeoutMs);
    const hints = o.hints === undefined ? undefined : hintList(o.hints, 'options.hints', root.dir);
    const signal = v.signal('options.signal', o.signal);
    const state = newState(file, { fingerprint, version, lockTimeoutMs, fileCount: paths.length });
    state.writeUInt32LE(REPORT_CHANGES, S_OPEN_FLAGS);

    const img = await cancellable(signal, state, () => (hints === undefined
      ? native.cacheOpen(state, encoded, root.encoded)
      : native.cacheOpen(state, encoded, root.encoded, hints.encoded, hints.count)));
    const code = state.readUInt32LE(S_STATUS);
    if (signal && signal.aborted) {
      native.cacheClose(state);
      throw signal.reason;
    }
    if (code === LOCK_FAILED) throw lockError(who, file.file, lockTimeoutMs);
    const regions = regionsOf(img);
    if (!regions || !(code in STATUS) || (VALID.has(STATUS[code]) && regions.C !== paths.length)) {
      native.cacheClose(state);
      throw new Error(`${who}: the add-on returned an unreadable cache image`);
    }
    return new FileHashCache(CONSTRUCT, {
      state, image: img, regions, file, root, paths, encoded, bytes, status: STATUS[code], version, fingerprint,
    });
  }

  // Stores a new cache for `files`, hashing every file, without reading what was there.
  static async create(cachePath, options) {
    const who = 'FileHashCache.create';
    const { o, file, root, paths, encoded } = listOptions(cachePath, options);
    const payload = o.payload === undefined ? [] : payloadOf('payload', o.payload);
    const compressedPayload = o.compressedPayload === undefined ? []
      : payloadOf('compressedPayload', o.compressedPayload);
    const userHeader = o.userHeader === undefined ? undefined : userHeaderOf(o.userHeader);
    const lockTimeoutMs = v.timeoutMs('options.lockTimeoutMs', o.lockTimeoutMs);
    const signal = v.signal('options.signal', o.signal);
    const state = newState(file, {
      fingerprint: fingerprintOf(o.fingerprint), version: versionOf(o.version), lockTimeoutMs,
      fileCount: paths.length, userHeader,
    });
    await cancellable(signal, state, async () => {
      // With the list and root, the lock's open records the folders on the way to each file,
      // so that the write can tell a folder swapped while it waited.
      await native.cacheOpenLockOnly(state, encoded, root.encoded);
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
    return native.cacheIsLocked(cacheFileOf(cachePath).file);
  }

  // Resolves true once nobody holds the cache file's lock (or there is no file), false when it
  // stayed held for `timeoutMs` (default: no limit).
  static async waitUnlocked(cachePath, options) {
    const o = v.options(options) ?? {};
    const file = cacheFileOf(cachePath);
    const timeoutMs = v.timeoutMs('options.timeoutMs', o.timeoutMs);
    const signal = v.signal('options.signal', o.signal);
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
  // The listed files, in the order the cache stores them (ascending byte order): strings, and
  // Buffers for names that are not UTF-8.
  get files() {
    return this.#bytes ? Object.freeze(handedOut(this.#paths)) : this.#paths;
  }
  get payload() {
    const R = this.#regions;
    this.#payload ??= payloadItems(this.#image, R.E, HEADER, HEADER + 4 * R.E, R.T);
    return this.#payload;
  }
  get compressedPayload() {
    const R = this.#regions;
    this.#compressedPayload ??= payloadItems(this.#image, R.V, R.F + ENTRY * R.C, R.compressedData, R.U);
    return this.#compressedPayload;
  }
  get userHeader() {
    return Buffer.from(this.#userHeader);
  }
  // True until write() has stored the cache or close() has let it go.
  get locked() {
    return this.#phase === 'open' || this.#phase === 'writing';
  }

  // What the cache holds for a listed file after the open's checks, or undefined when it holds
  // nothing for it (an unknown path, a file not yet recorded, or one that could not be read).
  get(file) {
    const name = typeof file === 'string' ? file : nameOf(file);
    if (name === undefined) {
      throw v.invalidType('path', 'of type string or an instance of Uint8Array', file);
    }
    if (!VALID.has(this.#status)) return undefined;
    this.#index ??= new Map(this.#paths.map((p, i) => [pathKey(p), i]));
    const i = this.#index.get(pathKey(name));
    if (i === undefined) return undefined;
    const img = this.#image;
    const at = this.#regions.F + ENTRY * i;
    // An entry stored unvouched holds no digest of content the build is known to have read
    // (the open may have put the file's new stat beside it).
    if (recordsNoFile(img, at) || isUnvouched(img, at)) return undefined;
    const mtimeNs = img.readBigUInt64LE(at + 8);
    return {
      digest: Buffer.from(img.subarray(at + 32, at + 48)).reverse(),
      size: Number(img.readBigUInt64LE(at + 24)),
      mtimeMs: Number(mtimeNs) / 1e6,
      mtimeNs,
      ctimeNs: img.readBigUInt64LE(at + 16),
      ino: img.readBigUInt64LE(at) & INODE_MASK,
      current: img[at + 7] >>> 6 === 1,
    };
  }

  // Since the cache was stored: the listed files that are new (to the list, or there now where
  // none was), those whose content changed, and those gone (from the list or from the disk),
  // each in stored order. After 'noCache' or a mismatch every listed file is added. Writes
  // nothing.
  async changes() {
    const { added, changed, removed } = this.#changesFor('changes');
    return { added: handedOut(added), changed: handedOut(changed), removed: handedOut(removed) };
  }

  // Every path that changes() names, in stored order.
  async changedFiles() {
    const { added, changed, removed } = this.#changesFor('changedFiles');
    if (removed.length === 0 && (added.length === 0 || changed.length === 0)) return handedOut([...added, ...changed]);
    return sortNames(handedOut([...added, ...changed, ...removed]));
  }

  // The changes, computed once while the lock is held; `method` names the caller in errors.
  #changesFor(method) {
    if (!this.#changes && this.#phase !== 'open') {
      throw misuse(`FileHashCache.${method}`,
        `the cache no longer holds its lock; call ${method}() before write() or close()`);
    }
    this.#changes ??= this.#computeChanges();
    return this.#changes;
  }

  #computeChanges() {
    const none = { added: [], changed: [], removed: [] };
    if (this.#status === 'unchanged' || this.#status === 'statRefreshed') return none;
    if (this.#status !== 'changed') return { ...none, added: this.#paths.slice() };
    const img = this.#image;
    const { F, end } = this.#regions;
    const kinds = [[], [], [], []];
    for (let i = 0; i < this.#paths.length; i++) kinds[kindAt(img, F + ENTRY * i)].push(this.#paths[i]);
    const removed = kinds[KIND_REMOVED];
    for (const p of trailingPaths(img, end)) removed.push(p);
    return { added: kinds[KIND_ADDED], changed: kinds[KIND_CHANGED], removed: sortNames(removed) };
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
    const o = v.options(options) ?? {};
    const list = o.files === undefined ? { paths: this.#paths, encoded: this.#encoded }
      : relativePathList(o.files, 'options.files', this.#root.room);
    const payload = o.payload === undefined ? this.payload : payloadOf('payload', o.payload);
    const compressed = o.compressedPayload === undefined ? this.compressedPayload
      : payloadOf('compressedPayload', o.compressedPayload);
    const userHeader = o.userHeader === undefined ? this.#userHeader : userHeaderOf(o.userHeader);

    // The stored header carries this caller's version and fingerprint, never ones read from the
    // file (a cache stored under a foreign fingerprint would otherwise never match again).
    const img = this.#image;
    const state = this.#state;
    img.writeUInt32LE(this.#version, 4);
    this.#fingerprint.copy(img, 16);
    userHeader.copy(img, 32);
    userHeader.copy(state, S_USER_HEADER);
    state.writeUInt32LE(list.paths.length, S_FILE_COUNT);
    state.writeUInt32LE(0, S_WRITE_FLAGS);

    let pending;
    // A write with an empty list keeps the image's paths; a cache of no files is a new one.
    if (list.paths.length === 0 && this.#regions.C > 0) {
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
