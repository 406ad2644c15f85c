'use strict';
// Reading cache images and cache files from JavaScript. An image is the 80-byte header, the
// uncompressed payload (E u32 end offsets, then T bytes) and the body (C entries of 48 bytes,
// V u32 end offsets, C u32 path ends, W path bytes, U compressed payload bytes); a file is the
// same with the body stored raw (storage flag 1) or as one LZ4 block (flag 0). Little-endian.
const fs = require('fs');
const native = require('./native.js');

const HEADER = 80;
const ENTRY = 48;
const MAX_COUNT = 1048576;
const MAX_BYTES = 134217728;
const MAX_FILE = 536870912;
const INODE_MASK = (1n << 61n) - 1n;
const MARK_SHIFT = 62n;
// Entry marks (bits 63 and 62 of an entry's first word), as the open leaves them.
const MARK = { none: 0, pending: 2, current: 1, stale: 3 };

// Offsets of every region, or null when the counts break the format's limits or do not fit in
// `length` bytes (the image then holds the body as the file stores it: `bodyStored` bytes).
function layoutOf(buf, length = buf.length) {
  if (length < HEADER || buf[0] !== 0x54 || buf[1] !== 0x56 || buf[2] !== 0x4b || buf[3] > 1) return null;
  const C = buf.readUInt32LE(8);
  const V = buf.readUInt32LE(12);
  const W = buf.readUInt32LE(64);
  const U = buf.readUInt32LE(68);
  const E = buf.readUInt32LE(72);
  const T = buf.readUInt32LE(76);
  if (C > MAX_COUNT || W > MAX_BYTES || V > MAX_COUNT || U > MAX_BYTES || E > MAX_COUNT || T > MAX_BYTES) return null;
  const F = HEADER + 4 * E + T;
  const H = 52 * C + 4 * V + W + U;
  if (F > length) return null;
  const pathEnds = F + ENTRY * C + 4 * V;
  const pathData = pathEnds + 4 * C;
  return { C, V, W, U, E, T, F, H, flag: buf[3], pathEnds, pathData, compressedData: pathData + W };
}

// The items of an E/T (or V/U) payload: `ends` at `endsAt`, data at `dataAt`. Views, no copies.
function payloadItems(buf, count, endsAt, dataAt, total) {
  const items = new Array(count);
  let start = 0;
  for (let i = 0; i < count; i++) {
    const end = buf.readUInt32LE(endsAt + 4 * i);
    if (end < start || end > total) return null;
    items[i] = buf.subarray(dataAt + start, dataAt + end);
    start = end;
  }
  return items;
}

// { payload, compressedPayload } of a full image (body raw), or null when an offset is broken.
function payloadsOf(buf, L) {
  const payload = payloadItems(buf, L.E, HEADER, HEADER + 4 * L.E, L.T);
  const compressedPayload = payloadItems(buf, L.V, L.F + ENTRY * L.C, L.compressedData, L.U);
  return payload && compressedPayload ? { payload, compressedPayload } : null;
}

// The C paths of an image as strings, or null when the path ends are inconsistent.
function pathsOf(buf, L) {
  const paths = new Array(L.C);
  let start = 0;
  for (let i = 0; i < L.C; i++) {
    const end = buf.readUInt32LE(L.pathEnds + 4 * i);
    if (end < start || end > L.W) return null;
    paths[i] = buf.toString('utf8', L.pathData + start, L.pathData + end);
    start = end;
  }
  return paths;
}

// Whether the image's paths are exactly `encoded` (paths each followed by a NUL), in order.
function samePaths(buf, L, encoded, count) {
  if (L.C !== count || L.W + count !== encoded.length) return false;
  let start = 0;
  let at = 0;
  for (let i = 0; i < count; i++) {
    const end = buf.readUInt32LE(L.pathEnds + 4 * i);
    const nul = at + (end - start);
    if (end < start || end > L.W || nul >= encoded.length || encoded[nul] !== 0) return false;
    if (buf.compare(encoded, at, nul, L.pathData + start, L.pathData + end) !== 0) return false;
    at = nul + 1;
    start = end;
  }
  return true;
}

const markOf = (buf, at) => buf[at + 7] >>> 6;
// The entry's content digest as a Digest128 (the image stores it byte-reversed).
const digestOf = (buf, at) => Buffer.from(buf.subarray(at + 32, at + 48)).reverse();
// An entry that records no file: stat fields all zero (marks aside). Its digest may be zero
// or, after a refresh of a file that was gone, the digest of empty content.
function recordsNoFile(buf, at) {
  for (let i = 0; i < 32; i++) {
    if ((i === 7 ? buf[at + i] & 0x1f : buf[at + i]) !== 0) return false;
  }
  return true;
}

// Hands the entries that an open found gone (Stale with zero stat fields) back as Pending. The
// refresh before a write gives a Stale entry of size 0 the digest of empty content; stored so,
// a file that later appears empty would match it and open as unchanged in content. Pending,
// the refresh finds it gone again and stores it as absent.
function pendVanished(buf, L) {
  for (let i = 0; i < L.C; i++) {
    const at = L.F + ENTRY * i;
    if (markOf(buf, at) === MARK.stale && recordsNoFile(buf, at)) buf[at + 7] = (buf[at + 7] & 0x3f) | 0x80;
  }
}

// The record of entry `i`, as `FileHashCache.get` returns it.
function entryRecord(buf, L, i) {
  const at = L.F + ENTRY * i;
  const mtimeNs = buf.readBigUInt64LE(at + 8);
  return {
    digest: digestOf(buf, at),
    size: Number(buf.readBigUInt64LE(at + 24)),
    mtimeMs: Number(mtimeNs) / 1e6,
    mtimeNs,
    ctimeNs: buf.readBigUInt64LE(at + 16),
    ino: buf.readBigUInt64LE(at) & INODE_MASK,
    current: markOf(buf, at) === MARK.current,
  };
}

// Whether a bigint stat of the file matches the stat fields of the entry at `at`. A stored
// change time of 0 (an entry written while its file was still changing) never matches.
function statMatches(buf, at, st) {
  const ctimeNs = buf.readBigUInt64LE(at + 16);
  return ctimeNs !== 0n && ctimeNs === st.ctimeNs && buf.readBigUInt64LE(at + 8) === st.mtimeNs &&
    buf.readBigUInt64LE(at + 24) === st.size && (buf.readBigUInt64LE(at) & INODE_MASK) === (st.ino & INODE_MASK);
}

// Reads the cache file at `file` as the add-on's reader does and returns it as a full image
// (body decompressed) with its layout, or null when the file is missing, empty or invalid.
function readCacheFile(file) {
  let data;
  try {
    data = fs.readFileSync(file);
  } catch {
    return null;
  }
  if (data.length < HEADER || data.length > MAX_FILE) return null;
  const L = layoutOf(data);
  if (!L) return null;
  const stored = data.length - L.F;
  if (L.flag === 1 ? stored !== L.H : stored === 0 && L.H !== 0) return null;
  if (L.flag === 1 || L.H === 0) return { image: data.subarray(0, L.F + L.H), layout: L };
  // An LZ4 block expands at most about 255 times: anything smaller cannot be the body.
  if (stored * 255 + 16 < L.H) return null;
  const image = Buffer.allocUnsafe(L.F + L.H);
  data.copy(image, 0, 0, L.F);
  try {
    native.lz4DecompressBlockTo(data, L.H, image, L.F, L.F, stored);
  } catch {
    return null;
  }
  return { image, layout: L };
}

module.exports = {
  HEADER, ENTRY, MARK, layoutOf, payloadsOf, pathsOf, samePaths, markOf, digestOf, recordsNoFile, pendVanished,
  entryRecord, statMatches, readCacheFile,
};
