'use strict';
// What the modes of tarvik hash share: the add-on and the helpers that only failures need,
// loaded on first use; messages that print names as given; standard input as a file; and the
// named files sent to the add-on in lists, one list hashed while the one before is used.
const fs = require('fs');
const { DASH } = require('../support/files.js');

// The add-on, loaded on first use: help and usage errors need none. So are the helpers that
// only failures and lists need: a short run pays for every module it loads.
const native = () => require('../../native.js');
const strerror = (e) => require('../support/os-error.js').strerror(e);
const openError = (p, flags) => require('../support/os-error.js').openError(p, flags);
const splitNames = (data, separator) => require('../support/stdin.js').splitNames(data, separator);

// Text and raw names joined into the bytes of one message: names are printed as given.
function bytes(...parts) {
  return Buffer.concat(parts.map((x) => (typeof x === 'string' ? Buffer.from(x) : x)));
}
const STDIN = Buffer.from('stdin');

// Standard input, streamed through one state. Resolves to the digest, or null on a read error.
async function digestStdin() {
  const { XxHash128Stream } = require('../../stream.js');
  const h = new XxHash128Stream();
  try {
    for await (const chunk of fs.createReadStream('', { fd: 0, autoClose: false, highWaterMark: 1 << 20 })) {
      h.update(chunk);
    }
  } catch {
    return null;
  }
  return h.digest();
}

// Each read of standard input waits for the one before and takes what it left, as xxh128sum's
// do: '- -' hashes the input, then nothing; so does a second "stdin" line of a list.
let stdinTurn = Promise.resolve();
function hashStdin() {
  const turn = stdinTurn.then(digestStdin);
  stdinTurn = turn;
  return turn.then((d) => (d ? { digest: d } : { error: 'read' }));
}

// Files go to the add-on in lists of about this many, one list after the other: the pool hashes
// one while the lines of the one before are written (bench/NOTES.md has the measured sizes).
const HASH_BATCH = 4096;

// Every file of an EncodedPathList, hashed in one call: { digests, status }, in order (status 0
// read, 1 could not be opened, 2 a read failed).
function hashList(list) {
  return native().encodedPathsDigestEachFile(list, 0);
}

// names[from, to) less standard input as an EncodedPathList. Names cut from one buffer (the
// command line, a NUL-separated list) lie one after the other, each followed by its NUL: a
// list already.
function encodedList(names, from, to, isStdin) {
  const first = names[from];
  const all = new Uint8Array(first.buffer);
  let end = first.byteOffset;
  for (let i = from; i < to; i++) {
    const name = names[i];
    if (name.buffer !== first.buffer || name.byteOffset !== end || isStdin(name) || all[end + name.length] !== 0) break;
    end += name.length + 1;
    if (i === to - 1) return Buffer.from(first.buffer, first.byteOffset, end - first.byteOffset);
  }
  let size = 0;
  for (let i = from; i < to; i++) if (!isStdin(names[i])) size += names[i].length + 1;
  const list = Buffer.allocUnsafe(size);
  let at = 0;
  for (let i = from; i < to; i++) {
    const name = names[i];
    if (isStdin(name)) continue;
    at += name.copy(list, at);
    list[at++] = 0;
  }
  return list;
}

// The digest of names[j] as { digest } or { error: 'open' | 'read' }, the names hashed a list of
// HASH_BATCH at a time: each list when the first of its names is asked for, or when the list
// before it is back, so that the pool hashes one while the lines of the one before are checked.
function listDigests(names) {
  const lists = [];
  const start = (b) => {
    if (!lists[b]) {
      const from = b * HASH_BATCH;
      lists[b] = hashList(encodedList(names, from, Math.min(from + HASH_BATCH, names.length), () => false));
    }
    return lists[b];
  };
  return (j) => {
    const b = Math.floor(j / HASH_BATCH);
    const k = j - b * HASH_BATCH;
    return start(b).then(({ digests, status }) => {
      if ((b + 1) * HASH_BATCH < names.length) start(b + 1);
      return status[k] === 0 ? { digest: digests.subarray(16 * k, 16 * k + 16) } : { error: status[k] === 1 ? 'open' : 'read' };
    });
  };
}

module.exports = {
  native, strerror, openError, splitNames, bytes, DASH, STDIN, hashStdin, HASH_BATCH, hashList, encodedList,
  listDigests,
};
