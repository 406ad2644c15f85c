'use strict';
// How a FileHashCache comes to hold its cache: the session the add-on keeps for one cache
// file, its open and lock-only open, their cancellation by an AbortSignal, the errors of a lock
// that could not be had, and what an open's answer says (the payloads, the stored values that
// are still their files', the changes). The add-on decodes the image: an answer is plain
// values and views (node/cache/answer_binding.h), so nothing here knows a byte of the format.
const util = require('util');
const { isAscii } = require('buffer');
const native = require('../native.js');
const { namesOfList, sortNames } = require('../paths.js');

// Statuses under which the stored entries, payloads and user header belong to this caller.
const VALID = new Set(['unchanged', 'statRefreshed', 'changed']);

// What an open that reported changes found for each entry (answer.kinds).
const KIND_ADDED = 0;
const KIND_UNCHANGED = 1;
const KIND_REMOVED = 3;
// 2 (changed) and 4 (stored as changed: see isUnvouched in src/cache/format.h) are both
// changed to the caller.

// A Buffer over the bytes of a view the add-on handed out.
const asBuffer = (view) => Buffer.from(view.buffer, view.byteOffset, view.byteLength);

// The add-on's handle of one cache file: what it needs to find the lock and to cancel.
const session = (file, lockTimeoutMs = -1) => native.cacheSession(file, lockTimeoutMs);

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

const FILE_TYPES = { 0o010000: 'a FIFO', 0o020000: 'a character device', 0o060000: 'a block device',
  0o140000: 'a socket', 0o040000: 'a directory' };
const MADE_UP = { 0x9fa0: 'proc', 0x62656572: 'sysfs', 0x64626720: 'debugfs', 0x74726163: 'tracefs',
  0x73636673: 'securityfs', 0xf97cff8c: 'selinuxfs', 0x43415d53: 'smackfs', 0x27e0eb: 'cgroup',
  0x63677270: 'cgroup2', 0xcafe4a11: 'bpf', 0x6165676c: 'pstore', 0xde5e81e4: 'efivarfs',
  0x42494e4d: 'binfmt_misc', 0x6e736673: 'nsfs', 0x62656570: 'configfs', 0x65735543: 'fusectl' };

// The error of a lock that could not be had, from the answer's `fault`: what stands at the path
// instead of a regular file, the call that failed (as fs words it), or, with no fault, a lock
// that stayed held.
function lockError(who, file, timeoutMs, fault) {
  if (fault && fault.fileType !== undefined) {
    const what = fault.fsMagic !== 0
      ? `a file the kernel makes up (${MADE_UP[fault.fsMagic] ?? `file system 0x${fault.fsMagic.toString(16)}`})`
      : FILE_TYPES[fault.fileType] ?? 'not a file';
    const err = new Error(`${who}: the cache file ${file} is ${what}, not a regular file; a cache file is ` +
      'either a regular file or absent');
    err.code = 'TARVIK_CACHE_NOT_A_FILE';
    err.path = file;
    return err;
  }
  if (fault) {
    const { syscall, errno, path: target } = fault;
    // The path is the file, or (mkdir) the folder that could not be made.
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

// Locks the cache file, reads it and checks every listed file against it, reporting changes.
// Resolves with the state (holding the lock) and the answer; rejects with the signal's reason,
// a lock error, or an error for an answer that does not fit the list.
async function openCache(who, { file, root, paths, encoded, version, fingerprint, lockTimeoutMs, hints, signal }) {
  const state = session(file.file, lockTimeoutMs);
  const answer = await cancellable(signal, state, () => (hints === undefined
    ? native.cacheSessionOpen(state, encoded, paths.length, root.encoded, version, fingerprint)
    : native.cacheSessionOpen(state, encoded, paths.length, root.encoded, version, fingerprint, hints.encoded,
      hints.count)));
  if (signal && signal.aborted) {
    native.cacheClose(state);
    throw signal.reason;
  }
  // No answer at all: a terminating environment makes no promise, and `await` gives undefined.
  if (answer?.status === 'lockFailed') throw lockError(who, file.file, lockTimeoutMs, answer.fault);
  if (!answer?.image || (VALID.has(answer.status) && answer.entries !== paths.length)) {
    native.cacheClose(state);
    throw new Error(`${who}: the add-on returned an unreadable cache image`);
  }
  return { state, answer };
}

// Locks the cache file and checks the files it records as if they had been listed, reporting
// changes: the open of a caller that learns its list later. Resolves as openCache does, the
// answer's `stored` being the list the open took (an EncodedPathList over the image) or null
// when it took none (see cacheSessionOpenStored).
async function openStoredCache(who, { file, root, version, fingerprint, lockTimeoutMs }) {
  const state = session(file.file, lockTimeoutMs);
  const answer = await native.cacheSessionOpenStored(state, root.encoded, version, fingerprint);
  if (answer?.status === 'lockFailed') throw lockError(who, file.file, lockTimeoutMs, answer.fault);
  if (!answer?.image || answer.stored === undefined) {
    native.cacheClose(state);
    throw new Error(`${who}: the add-on returned an unreadable cache image`);
  }
  return { state, answer };
}

// Takes the cache file's lock without reading it, for a cache to be created under it: with the
// list and root, the folders on the way to each file are recorded, so that the write can tell
// a folder swapped while it waited. Resolves with the state; the caller is inside `cancellable`.
async function lockCache(who, { file, root, encoded, lockTimeoutMs, signal }, state) {
  const answer = await native.cacheSessionLock(state, encoded, root.encoded);
  if (signal && signal.aborted) {
    native.cacheClose(state);
    throw signal.reason;
  }
  if (answer?.status === 'lockFailed') throw lockError(who, file.file, lockTimeoutMs, answer.fault);
}

// The items of a payload view ({ends, data}) as Buffers over the image.
function payloadItems({ ends, data }) {
  const bytes = asBuffer(data);
  const total = bytes.length;
  const items = new Array(ends.length);
  let start = 0;
  for (let i = 0; i < ends.length; i++) {
    const end = Math.min(Math.max(ends[i], start), total);
    items[i] = bytes.subarray(start, end);
    start = end;
  }
  return Object.freeze(items);
}

// The stored values that are still their files': for each entry, where its value starts and
// ends in `data`, start -1 for none (empty, or its file changed since the store). `text`: the
// value bytes as one string when they are ASCII (JSON mostly is), so that each value is a
// slice of it; null otherwise.
function storedValues(answer, status) {
  const C = answer.entries;
  const starts = new Int32Array(C).fill(-1);
  const ends = new Int32Array(C);
  const values = VALID.has(status) ? answer.values : null;
  if (!values) return { starts, ends, data: Buffer.alloc(0), text: null };
  const stored = values.ends;
  const kinds = status === 'changed' ? answer.kinds : null;
  let start = 0;
  for (let i = 0; i < C; i++) {
    const end = stored[i];
    if (end > start && (kinds === null || kinds[i] === KIND_UNCHANGED)) {
      starts[i] = start;
      ends[i] = end;
    }
    start = end;
  }
  const data = asBuffer(values.data);
  return { starts, ends, data, text: isAscii(data) ? data.toString('latin1') : null };
}

// Since the cache was stored: the listed files that are new, those whose content changed, and
// those gone (from the list or from the disk), each in stored order. After 'noCache' or a
// mismatch every listed file is added.
function changesOf(answer, status, paths) {
  const none = { added: [], changed: [], removed: [] };
  if (status === 'unchanged' || status === 'statRefreshed') return none;
  if (status !== 'changed') return { ...none, added: paths.slice() };
  const kinds = answer.kinds;
  const { added, changed } = none;
  const removed = [];
  for (let i = 0; i < paths.length; i++) {
    const kind = kinds[i];
    if (kind === KIND_UNCHANGED) continue;
    if (kind === KIND_ADDED) added.push(paths[i]);
    else if (kind === KIND_REMOVED) removed.push(paths[i]);
    else changed.push(paths[i]);
  }
  for (const p of namesOfList(answer.removed)) removed.push(p);
  return { added, changed, removed: sortNames(removed) };
}

module.exports = {
  VALID, asBuffer, session, cancellable, lockError, openCache, openStoredCache, lockCache, payloadItems, storedValues,
  changesOf,
};
