'use strict';
// FileHashCache: a persistent record of the stat fields and XXH3-128 digests of a list of files
// under one root, plus the caller's own payloads and values, in one cache file locked with
// flock. This is the class itself: its argument checks, its path lists and its lifetime (the
// lock held from the open to write() or close(), and released when a caller forgot it). The
// add-on alone knows the cache format: the open's answer and the write are in opening.js and
// storing.js, and an entry's record comes from the add-on (cacheSessionEntryTo).
const path = require('path');
const native = require('../native.js');
const { relativePathList, encodedPathList, hintList, sortNames, nameOf, pathKey } = require('../paths.js');
const v = require('../validate.js');
const {
  VALID, asBuffer, session, cancellable, openCache, openStoredCache, lockCache, payloadItems, storedValues, changesOf,
} = require('./opening.js');
const { valueList, store, writeFailed, MAX_VALUES } = require('./storing.js');

const MAX_PATH_BYTES = 4095;
const MAX_ITEMS = 1048576;
const MAX_PAYLOAD = 134217728;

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

// The cache file as an absolute path.
function cacheFileOf(cachePath) {
  const file = path.resolve(v.nonEmptyFilePath('cachePath', cachePath));
  v.pathBytes('cachePath', file, MAX_PATH_BYTES);
  return { file };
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

// create's `values` (a Map or an object from listed paths to values) as the values of
// `paths` (storing.js valueList), or null when none has a value.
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
  return valueList('FileHashCache.create', paths.length, (k) => chosen[k]);
}

// What open and create share: the options object, the cache file, the root and the list.
function listOptions(cachePath, options) {
  const o = v.options(options) ?? {};
  const file = cacheFileOf(cachePath);
  const root = rootOf(o.root);
  return { o, file, root, ...relativePathList(o.files, 'options.files', root.room) };
}

// A forgotten cache releases its lock when collected. The held value is the state buffer alone,
// which the add-on needs to find the lock; it never refers back to the cache.
const forgotten = new FinalizationRegistry((state) => native.cacheClose(state));

// One entry's record as the add-on reads it for get() (cacheSessionEntryTo): inode, mtimeNs,
// ctimeNs and size, then the digest. Touched only inside one get() call.
const RECORD = new Uint8Array(48);
const RECORD_STATS = new BigUint64Array(RECORD.buffer, 0, 4);
const RECORD_DIGEST = RECORD.subarray(32, 48);

const CONSTRUCT = Symbol('FileHashCache');

class FileHashCache {
  #state;  // the add-on's handle of the cache file and its lock
  #answer;  // what the open found (opening.js); its image goes back to the add-on with write()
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
  #newValues = null;  // see #setValueOf
  #stored;  // storedValues(), on first need

  constructor(token, fields) {
    if (token !== CONSTRUCT) throw Object.assign(new TypeError('FileHashCache: use FileHashCache.open() to get a cache'), { code: 'ERR_ILLEGAL_CONSTRUCTOR' });
    this.#state = fields.state;
    this.#answer = fields.answer;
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
    this.#userHeader = valid ? fields.answer.userHeader : Buffer.alloc(32);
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
    const { state, answer } = await openCache(who, {
      file, root, paths, encoded, version, fingerprint, lockTimeoutMs, hints, signal,
    });
    return new FileHashCache(CONSTRUCT, {
      state, answer, file, root, paths, encoded, bytes, status: answer.status, version, fingerprint,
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
    const header = { compressed: compressedPayload, payload, values, version: versionOf(o.version),
      fingerprint: fingerprintOf(o.fingerprint), userHeader };
    const state = session(file.file, lockTimeoutMs);
    await cancellable(signal, state, async () => {
      await lockCache(who, { file, root, encoded, lockTimeoutMs, signal }, state);
      if (!(await store(state, null, { paths, encoded }, root, header))) {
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
    const state = session(file.file);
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
    this.#payload ??= payloadItems(this.#answer.payload);
    return this.#payload;
  }
  get compressedPayload() {
    this.#compressedPayload ??= payloadItems(this.#answer.compressedPayload);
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
    // Nothing for an entry that records no file, or one stored unvouched, which holds no digest
    // of content the build is known to have read (the open may have put the file's new stat
    // beside it): the add-on tells (isUnvouched in src/cache/format.h).
    const kind = native.cacheSessionEntryTo(this.#answer.image, i, RECORD);
    if (kind === 0) return undefined;
    const mtimeNs = RECORD_STATS[1];
    return {
      digest: Buffer.from(RECORD_DIGEST),
      size: Number(RECORD_STATS[3]),
      mtimeMs: Number(mtimeNs) / 1e6,
      mtimeNs,
      ctimeNs: RECORD_STATS[2],
      ino: RECORD_STATS[0],
      current: kind === 2,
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
    const stored = this.#storedValues();
    const start = stored.starts[i];
    return start < 0 ? undefined : stored.data.subarray(start, stored.ends[i]);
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
    const stored = this.#storedValues();
    const start = stored.starts[i];
    if (start < 0) return undefined;
    const end = stored.ends[i];
    return JSON.parse(stored.text !== null ? stored.text.slice(start, end) : stored.data.toString('utf8', start, end));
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

  #storedValues() {
    this.#stored ??= storedValues(this.#answer, this.#status);
    return this.#stored;
  }

  // The values write() stores for `paths` (the open's list, or `sameList` false: a new one),
  // or null when no file of it has a value.
  #valuesFor(who, paths, sameList) {
    const set = this.#newValues;
    if (set === null && !(VALID.has(this.#status) && this.#answer.values)) return null;
    const n = paths.length;
    const stored = this.#storedValues();
    // Each value as set (a string or Buffer, null for none), or as stored (from, to: where in
    // the stored value bytes).
    const index = sameList ? null : paths.map((p) => this.#indexOf(p));
    const from = new Int32Array(n).fill(-1);
    const to = new Int32Array(n);
    for (let k = 0; k < n; k++) {
      const i = sameList ? k : index[k];
      if (i === undefined || stored.starts[i] < 0) continue;
      from[k] = stored.starts[i];
      to[k] = stored.ends[i];
    }
    return valueList(who, n, (k) => {
      const i = sameList ? k : index[k];
      return i === undefined ? null : set?.[i];
    }, stored.data, from, to);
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
    return changesOf(this.#answer, this.#status, this.#paths);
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
    const values = this.#valuesFor(who, list.paths, o.files === undefined);

    const pending = store(this.#state, this.#answer.image, list, this.#root, {
      compressed, payload, values, version: this.#version, fingerprint: this.#fingerprint, userHeader,
    });
    this.#phase = 'writing';
    forgotten.unregister(this);
    this.#writing = pending.finally(() => { this.#phase = 'written'; });
    if (!(await this.#writing)) throw writeFailed(who, this.#file.file);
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
  const fingerprint = fingerprintOf(undefined);
  const lockTimeoutMs = v.timeoutMs('options.lockTimeoutMs', o.lockTimeoutMs);
  const { state, answer } = await openStoredCache(who, { file, root, version, fingerprint, lockTimeoutMs });
  // The add-on took the stored list only in byte order, every name fitting the root; the class
  // takes it as given only when it is ASCII as well.
  const list = VALID.has(answer.status) && answer.stored !== null
    ? encodedPathList(asBuffer(answer.stored), root.room, true) : null;
  if (list === null || list.paths.length !== answer.entries) {
    native.cacheClose(state);
    return null;
  }
  const cache = new FileHashCache(CONSTRUCT, {
    state, answer, file, root, paths: list.paths, encoded: list.encoded, bytes: false, status: answer.status,
    version, fingerprint,
  });
  return { cache, list: list.encoded };
}

module.exports = { FileHashCache, openStored };
