'use strict';
// FileHashCache: a persistent record of the stat fields and XXH3-128 digests of a list of files
// under one root, plus the caller's own payloads, in one cache file locked with flock. This is
// the class over the add-on's flat cache functions: it fills the state buffer and the path
// lists, turns statuses into errors where a caller could not go on, and releases locks that a
// caller forgot. The add-on alone reads and writes cache files; what the class reads is the
// image an open hands over (the regions below), never a file.
const path = require('path');
const util = require('util');
const native = require('./native.js');
const { isUtf8, isAscii } = require('buffer');
const { relativePathList, encodedPathList, hintList, sortNames, nameOf, pathKey } = require('./paths.js');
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
const STORED_LIST = 2;
const MAX_PATH_BYTES = 4095;

const STATUS = ['unchanged', 'changed', 'fingerprintMismatch', 'noCache', 'statRefreshed', 'lockFailed',
  'versionMismatch'];
const LOCK_FAILED = 5;
// Statuses under which the stored entries, payloads and user header belong to this caller.
const VALID = new Set(['unchanged', 'statRefreshed', 'changed']);

const MAX_ITEMS = 1048576;
const MAX_PAYLOAD = 134217728;
const MAX_VALUES = 134217728;
// After an open that got the lock: how many bytes at the end of its image are the entries'
// values (one u32 end per entry, then the bytes), moved with their entries onto the caller's
// list.
const S_VALUE_BYTES = 48;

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

// The NUL-terminated paths of `img` from `from` to `to`: strings, and Buffers for names that
// are not UTF-8.
function trailingPaths(img, from, to) {
  if (from >= to) return [];
  const region = img.subarray(from, to - 1);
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

// A file argument of get, getValue, setValue: its name, or a TypeError.
function nameFor(file) {
  const name = typeof file === 'string' ? file : nameOf(file);
  if (name === undefined) throw v.invalidType('path', 'of type string or an instance of Uint8Array', file);
  return name;
}
const describeName = (file) => (typeof file === 'string' ? `'${file}'` : 'the path given');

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

// A value as setValue takes it: bytes, a string (UTF-8), or null/undefined/empty for none.
function valueBytesOf(name, value) {
  if (value === null || value === undefined) return null;
  let bytes;
  if (typeof value === 'string') bytes = Buffer.from(value, 'utf8');
  else if (ArrayBuffer.isView(value) && !(value instanceof DataView)) bytes = Buffer.from(value.buffer, value.byteOffset, value.byteLength);
  else throw v.invalidType(name, 'of type string or an instance of TypedArray', value);
  return bytes.length > 0 ? bytes : null;
}

// create's `values` (a Map or an object from listed paths to values) as the value region of
// `paths`, or null when none has a value.
function createValuesOf(values, paths) {
  let entries;
  if (values instanceof Map) entries = values.entries();
  else if (typeof values === 'object' && !Array.isArray(values)) entries = Object.entries(values);
  else throw v.invalidType('options.values', 'an instance of Map or of type object', values);
  const index = new Map(paths.map((p, i) => [pathKey(p), i]));
  const chosen = new Array(paths.length);
  let total = 0;
  for (const [file, value] of entries) {
    const i = index.get(pathKey(nameFor(file)));
    if (i === undefined) {
      // Not of the wrong type: of a range, the listed files, as setValue refuses it too.
      throw Object.assign(new RangeError(`The property 'options.values' names ${describeName(file)}, which is not one of the files`),
        { code: 'ERR_INVALID_ARG_VALUE' });
    }
    const bytes = valueBytesOf(`options.values[${describeName(file)}]`, value);
    if (bytes === null) continue;
    total += bytes.length - (chosen[i]?.length ?? 0);
    chosen[i] = bytes;
  }
  if (total === 0) return null;
  if (total > MAX_VALUES) throw v.outOfRange('options.values', 'at most 128 MiB in all', total);
  const n = paths.length;
  const region = Buffer.allocUnsafe(4 * n + total);
  let at = 4 * n;
  for (let k = 0; k < n; k++) {
    if (chosen[k] !== undefined) at += chosen[k].copy(region, at);
    region.writeUInt32LE(at - 4 * n, 4 * k);
  }
  return region;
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

// Why a lock could not be had, as the add-on tells it with LockFailed (over the state's user
// header field): the call that failed, its errno and how much of the cache path it was about,
// or what stands at the path instead of a regular file; nothing when the lock stayed held.
const S_FAULT_CALL = 48;
const S_FAULT_ERRNO = 52;
const S_FAULT_PATH_BYTES = 56;
const S_FAULT_FILE_TYPE = 60;
const S_FAULT_FS_MAGIC = 64;
const FAULT_CALLS = [null, 'open', 'mkdir', 'stat', 'flock'];
const NOT_REGULAR = 5;
const FILE_TYPES = { 0o010000: 'a FIFO', 0o020000: 'a character device', 0o060000: 'a block device',
  0o140000: 'a socket', 0o040000: 'a directory' };
const MADE_UP = { 0x9fa0: 'proc', 0x62656572: 'sysfs', 0x64626720: 'debugfs', 0x74726163: 'tracefs',
  0x73636673: 'securityfs', 0xf97cff8c: 'selinuxfs', 0x43415d53: 'smackfs', 0x27e0eb: 'cgroup',
  0x63677270: 'cgroup2', 0xcafe4a11: 'bpf', 0x6165676c: 'pstore', 0xde5e81e4: 'efivarfs',
  0x42494e4d: 'binfmt_misc', 0x6e736673: 'nsfs', 0x62656570: 'configfs', 0x65735543: 'fusectl' };

function lockError(who, file, timeoutMs, state) {
  const call = state.readUInt32LE(S_FAULT_CALL);
  if (call === NOT_REGULAR) {
    const magic = state.readUInt32LE(S_FAULT_FS_MAGIC);
    const what = magic !== 0
      ? `a file the kernel makes up (${MADE_UP[magic] ?? `file system 0x${magic.toString(16)}`})`
      : FILE_TYPES[state.readUInt32LE(S_FAULT_FILE_TYPE)] ?? 'not a file';
    const err = new Error(`${who}: the cache file ${file} is ${what}, not a regular file; a cache file is ` +
      'either a regular file or absent');
    err.code = 'TARVIK_CACHE_NOT_A_FILE';
    err.path = file;
    return err;
  }
  const syscall = FAULT_CALLS[call];
  if (syscall) {
    const errno = state.readUInt32LE(S_FAULT_ERRNO);
    const bytes = state.readUInt32LE(S_FAULT_PATH_BYTES);
    // The path is the file, or (mkdir) the folder that could not be made.
    const target = state.subarray(STATE_HEADER, STATE_HEADER + bytes).toString('utf8');
    const [code, text] = util.getSystemErrorMap().get(-errno) ?? [`Unknown system error ${errno}`, 'unknown error'];
    const cause = Object.assign(new Error(`${code}: ${text}, ${syscall} '${target}'`),
      { code, errno: -errno, syscall, path: target });
    const err = code === 'ELOOP' && syscall === 'open'
      ? new Error(`${who}: the cache file ${file} is a symbolic link; cache files are never opened through one`,
        { cause })
      : new Error(`${who}: cannot open or create the cache file: ${cause.message}`, { cause });
    return Object.assign(err, { code, errno: -errno, syscall, path: file });
  }
  const err = new Error(timeoutMs < 0
    ? `${who}: ${file} could not be locked`
    : `${who}: ${file} stayed locked by another user of the cache for ${timeoutMs} ms`);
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
  #next = 0;  // the index after the one #indexOf found last
  #changes;  // the answer of changes(), once computed
  #valueBytes;  // the value region at the image's end
  #newValues = null;  // see #setValueOf
  #stored;  // #storedValues(), on first need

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
    this.#valueBytes = VALID.has(fields.status) && fields.valueBytes >= 4 * fields.regions.C ? fields.valueBytes : 0;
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
    const valueBytes = state.readUInt32LE(S_VALUE_BYTES);
    if (signal && signal.aborted) {
      native.cacheClose(state);
      throw signal.reason;
    }
    if (code === LOCK_FAILED) throw lockError(who, file.file, lockTimeoutMs, state);
    const regions = regionsOf(img);
    if (!regions || !(code in STATUS) || (VALID.has(STATUS[code]) && regions.C !== paths.length)) {
      native.cacheClose(state);
      throw new Error(`${who}: the add-on returned an unreadable cache image`);
    }
    return new FileHashCache(CONSTRUCT, {
      state, image: img, regions, file, root, paths, encoded, bytes, status: STATUS[code], version, fingerprint, valueBytes,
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
    const values = o.values === undefined || o.values === null ? null : createValuesOf(o.values, paths);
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
      if (state.readUInt32LE(S_STATUS) === LOCK_FAILED) throw lockError(who, file.file, lockTimeoutMs, state);
      const result = values === null
        ? await native.cacheWriteNew(state, encoded, root.encoded, compressedPayload, payload, true)
        : await native.cacheWriteNew(state, encoded, root.encoded, compressedPayload, payload, true, values);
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
    const name = nameFor(file);
    if (!VALID.has(this.#status)) return undefined;
    const i = this.#indexOf(name);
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

  // The entry index of a listed name, or undefined. Callers mostly go through the files in
  // stored order, asking about each once or twice in a row: those are found without the map.
  #indexOf(name) {
    const paths = this.#paths;
    const next = this.#next;
    if (typeof name === 'string') {
      if (next < paths.length && paths[next] === name) {
        this.#next = next + 1;
        return next;
      }
      if (next > 0 && paths[next - 1] === name) return next - 1;
    }
    if (this.#index === undefined) {
      const index = new Map();
      for (let i = 0; i < paths.length; i++) index.set(pathKey(paths[i]), i);
      this.#index = index;
    }
    const i = this.#index.get(pathKey(name));
    if (i !== undefined) this.#next = i + 1;
    return i;
  }

  // The value a listed file has: set since the open, or stored and still the file's (the file
  // unchanged since the build that stored it). A Buffer, or undefined.
  getValue(file) {
    const i = this.#indexOf(nameFor(file));
    if (i === undefined) return undefined;
    const set = this.#newValues?.[i];
    if (set !== undefined) return set === null ? undefined : typeof set === 'string' ? Buffer.from(set, 'utf8') : set;
    const stored = this.#stored ??= this.#storedValues();
    const start = stored.starts[i];
    return start < 0 ? undefined : this.#image.subarray(stored.data + start, stored.data + stored.ends[i]);
  }

  // Gives a listed file a value of its own for write() to store: bytes (copied) or a string
  // (stored as UTF-8); null, undefined or an empty one removes it. The next open hands it back
  // while the file stays unchanged.
  setValue(file, value) {
    const who = 'FileHashCache.setValue';
    // A string is kept as it is (encoded once, by write), bytes are copied.
    const bytes = typeof value === 'string' ? value : valueBytesOf('value', value);
    this.#setValueOf(who, file, bytes === null || bytes.length === 0 ? null
      : typeof bytes === 'string' ? bytes : Buffer.from(bytes));
  }

  // getValue and setValue through JSON.
  getJSON(file) {
    const i = this.#indexOf(nameFor(file));
    if (i === undefined) return undefined;
    const set = this.#newValues?.[i];
    if (set !== undefined) return set === null ? undefined : JSON.parse(typeof set === 'string' ? set : set.toString('utf8'));
    const stored = this.#stored ??= this.#storedValues();
    const start = stored.starts[i];
    if (start < 0) return undefined;
    const end = stored.ends[i];
    return JSON.parse(stored.text !== null ? stored.text.slice(start, end)
      : this.#image.toString('utf8', stored.data + start, stored.data + end));
  }
  setJSON(file, value) {
    const text = value === undefined ? undefined : JSON.stringify(value);
    this.#setValueOf('FileHashCache.setJSON', file, text === undefined || text.length === 0 ? null : text);
  }

  // Values set since the open, by entry index: a string (stored as UTF-8), a Buffer, or null
  // for none; undefined where nothing was set.
  #setValueOf(who, file, value) {
    const i = this.#indexOf(nameFor(file));
    if (i === undefined) throw new RangeError(`${who}: ${describeName(file)} is not one of the cache's files`);
    if (this.#phase !== 'open') throw misuse(who, 'the cache no longer holds its lock; set values before write()');
    this.#newValues ??= new Array(this.#paths.length);
    this.#newValues[i] = value;
  }

  // The stored values that are still their files': for each entry, where its value starts and
  // ends in the value bytes (which begin at `data` in the image), start -1 for none (empty, or
  // its file changed since the store). `text`: the value bytes as one string when they are
  // ASCII (JSON mostly is), so that each value is a slice of it; null otherwise.
  #storedValues() {
    const C = this.#regions.C;
    const starts = new Int32Array(C).fill(-1);
    const ends = new Int32Array(C);
    const vb = this.#valueBytes;
    const img = this.#image;
    const data = img.length - vb + 4 * C;
    if (vb === 0) return { starts, ends, data, text: null };
    const changed = this.#status === 'changed';
    let start = 0;
    for (let i = 0; i < C; i++) {
      const end = img.readUInt32LE(img.length - vb + 4 * i);
      if (end > start && (!changed || kindAt(img, this.#regions.F + ENTRY * i) === KIND_UNCHANGED)) {
        starts[i] = start;
        ends[i] = end;
      }
      start = end;
    }
    const bytes = img.subarray(data);
    return { starts, ends, data, text: isAscii(bytes) ? bytes.toString('latin1') : null };
  }

  // The value region write() stores for `paths` (the image's list, or `sameList` false: a new
  // one), or null when no file of it has a value.
  #valueRegionFor(who, paths, sameList) {
    if (this.#valueBytes === 0 && this.#newValues === null) return null;
    const n = paths.length;
    const set = this.#newValues;
    const stored = this.#stored ??= this.#storedValues();
    // Each value as set (a string or Buffer), or as stored (from, to: where in the image).
    const values = new Array(n);
    const from = new Int32Array(n).fill(-1);
    const to = new Int32Array(n);
    let room = 0;
    let strings = 0;
    for (let k = 0; k < n; k++) {
      const i = sameList ? k : this.#indexOf(paths[k]);
      if (i === undefined) continue;
      const v = set?.[i];
      if (v === undefined) {
        if (stored.starts[i] < 0) continue;
        from[k] = stored.data + stored.starts[i];
        to[k] = stored.data + stored.ends[i];
        room += to[k] - from[k];
      } else if (v !== null) {
        values[k] = v;
        if (typeof v === 'string') strings++;
        room += typeof v === 'string' ? 3 * v.length : v.length;
      }
    }
    if (room === 0) return null;
    const region = Buffer.allocUnsafe(4 * n + room);
    let at = 4 * n;
    // Every value a string set now (as setJSON leaves them), all of them ASCII: one write of
    // them all, their lengths the ends.
    if (strings === n) {
      const all = values.join('');
      if (Buffer.byteLength(all, 'utf8') === all.length) {
        if (all.length > MAX_VALUES) throw new RangeError(`${who}: the files' values hold more than 128 MiB`);
        region.write(all, at, 'latin1');
        for (let k = 0; k < n; k++) {
          at += values[k].length;
          region.writeUInt32LE(at - 4 * n, 4 * k);
        }
        return region.subarray(0, at);
      }
    }
    const img = this.#image;
    for (let k = 0; k < n; k++) {
      const v = values[k];
      if (v !== undefined) at += typeof v === 'string' ? region.write(v, at, 'utf8') : v.copy(region, at);
      else if (from[k] >= 0) at += img.copy(region, at, from[k], to[k]);
      region.writeUInt32LE(at - 4 * n, 4 * k);
    }
    if (at - 4 * n > MAX_VALUES) throw new RangeError(`${who}: the files' values hold more than 128 MiB`);
    return at === 4 * n ? null : region.subarray(0, at);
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
    for (const p of trailingPaths(img, end, img.length - this.#valueBytes)) removed.push(p);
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
    const values = this.#valueRegionFor(who, list.paths, o.files === undefined);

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
    } else if (values === null) {
      pending = native.cacheWrite(state, img, list.encoded, this.#root.encoded, compressed, payload);
    } else {
      pending = native.cacheWrite(state, img, list.encoded, this.#root.encoded, compressed, payload, values);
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

// For a caller that learns its list only after it could have opened (tarvik changed, while git
// lists the work tree): the cache as FileHashCache.open gives it for the files the cache file
// itself records, locked, checked and reporting changes, and those files as the EncodedPathList
// the open took. A caller whose list turns out to be the same bytes keeps the cache: it is the
// one an open with that list gives, only checked earlier. Any other caller closes it and opens
// with its own list. null, with nothing held, when the file records no files in the form a list
// of the caller's would take (none at all, another version, not ASCII, not in byte order, a name
// too long for the root): no list of the caller's can be that one.
async function openStored(cachePath, options) {
  const who = 'FileHashCache.open';
  const o = v.options(options) ?? {};
  const file = cacheFileOf(cachePath);
  const root = rootOf(o.root);
  const version = versionOf(o.version);
  const lockTimeoutMs = v.timeoutMs('options.lockTimeoutMs', o.lockTimeoutMs);
  const state = newState(file, { version, lockTimeoutMs });
  state.writeUInt32LE(REPORT_CHANGES | STORED_LIST, S_OPEN_FLAGS);
  const full = await native.cacheOpen(state, NO_FILES, root.encoded);
  const code = state.readUInt32LE(S_STATUS);
  if (code === LOCK_FAILED) throw lockError(who, file.file, lockTimeoutMs, state);
  const valueBytes = state.readUInt32LE(S_VALUE_BYTES);
  const whole = regionsOf(full);
  // The stored list follows everything else: its path bytes and a NUL after each.
  const listBytes = whole ? full.readUInt32LE(64) + whole.C : 0;
  const img = whole && full.subarray(0, full.length - listBytes);
  const regions = img && img.length - valueBytes >= whole.end ? regionsOf(img) : null;
  if (!regions || !(code in STATUS)) {
    native.cacheClose(state);
    throw new Error(`${who}: the add-on returned an unreadable cache image`);
  }
  // The add-on took the stored list only in byte order, every name fitting the root.
  const list = VALID.has(STATUS[code]) && regions.C > 0
    ? encodedPathList(full.subarray(img.length), root.room, true) : null;
  if (list === null || list.paths.length !== regions.C) {
    native.cacheClose(state);
    return null;
  }
  const cache = new FileHashCache(CONSTRUCT, {
    state, image: img, regions, file, root, paths: list.paths, encoded: list.encoded, bytes: false, status: STATUS[code],
    version, fingerprint: fingerprintOf(undefined), valueBytes,
  });
  return { cache, list: list.encoded };
}
const NO_FILES = new Uint8Array(0);

module.exports = { FileHashCache, openStored };
