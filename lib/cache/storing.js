'use strict';
// How a FileHashCache is stored: the files' values gathered into one list for the add-on (each
// file's end, then the bytes), the write through the lock the open or lock-only open took, and
// the error of a write that failed. The add-on lays the file out: the write takes the list,
// payloads, values and the header's version, fingerprint and user header as arguments.
const native = require('../native.js');

const MAX_VALUES = 134217728;

function writeFailed(who, file) {
  const err = new Error(`${who}: the cache file ${file} could not be written`);
  err.code = 'TARVIK_CACHE_WRITE_FAILED';
  err.path = file;
  return err;
}

const tooMuch = (who) => new RangeError(`${who}: the files' values hold more than 128 MiB`);

// The values of `n` files as the add-on takes them: `ends` (a Uint32Array, each file's end in
// `data`) and `data`, or null when no file has one. `valueOf(k)` gives file k's value: a
// string (stored as UTF-8), bytes, null for none, or undefined for the one in `stored` at
// [storedFrom[k], storedTo[k]) (none when storedFrom[k] is -1 or there is no `stored`).
function valueList(who, n, valueOf, stored = null, storedFrom = null, storedTo = null) {
  const values = new Array(n);
  let room = 0;
  let strings = 0;
  for (let k = 0; k < n; k++) {
    const v = valueOf(k);
    if (v === null) {
      if (storedFrom !== null) storedFrom[k] = -1;
    } else if (v !== undefined) {
      values[k] = v;
      if (typeof v === 'string') strings++;
      room += typeof v === 'string' ? 3 * v.length : v.length;
    } else if (storedFrom !== null && storedFrom[k] >= 0) {
      room += storedTo[k] - storedFrom[k];
    }
  }
  if (room === 0) return null;
  const ends = new Uint32Array(n);
  // Every value a string set now (as setJSON leaves them), all of them ASCII: one write of
  // them all, their lengths the ends.
  if (strings === n) {
    const all = values.join('');
    if (Buffer.byteLength(all, 'utf8') === all.length) {
      if (all.length > MAX_VALUES) throw tooMuch(who);
      let at = 0;
      for (let k = 0; k < n; k++) ends[k] = at += values[k].length;
      return { ends, data: Buffer.from(all, 'latin1') };
    }
  }
  const data = Buffer.allocUnsafe(room);
  let at = 0;
  for (let k = 0; k < n; k++) {
    const v = values[k];
    if (v !== undefined) at += typeof v === 'string' ? data.write(v, at, 'utf8') : v.copy(data, at);
    else if (storedFrom !== null && storedFrom[k] >= 0) at += stored.copy(data, at, storedFrom[k], storedTo[k]);
    ends[k] = at;
  }
  if (at > MAX_VALUES) throw tooMuch(who);
  return at === 0 ? null : { ends, data: data.subarray(0, at) };
}

// Stores the cache under the lock `state` holds (taking it over, and releasing it once
// written): `image` is the open's (null: a new cache of `list`). Resolves true when written.
// Arguments the add-on refuses throw here, before the lock has changed hands.
function store(state, image, list, root, { compressed, payload, values, version, fingerprint, userHeader }) {
  return native.cacheSessionWrite(state, image, list.encoded, list.paths.length, root.encoded, compressed, payload,
    values?.ends ?? null, values?.data ?? null, version, fingerprint, userHeader ?? null).then((result) => result === 0);
}

module.exports = { valueList, store, writeFailed, MAX_VALUES };
