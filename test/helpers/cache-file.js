'use strict';
// The cache file format written and read independently of the add-on, for tests that need
// cache files the add-on did not make (valid, stale or hostile) and that inspect its images.
//
//   header (80) | E u32 ends, T bytes | body: C entries (48), V u32 ends, C u32 path ends, W, U,
//   and the entries' values when there are any (C u32 ends, the bytes) | u32 length of those
//   values | checksum (16): XXH3-128 of every byte before it, low half first
//
// The storage flag of a file: 2 = LZ4 body, 3 = raw body. 0 and 1 are the first revision of the
// format, which had no checksum; today's readers take such files for no cache.
const fs = require('node:fs');
const { xxh128 } = require('./hashing.js');

const HEADER = 80;
const STATE = 96;
const MARK = { none: 0n, pending: 2n, current: 1n, stale: 3n };
const MARK_NAMES = ['none', 'current', 'pending', 'stale'];
const INODE_MASK = (1n << 61n) - 1n;

const Status = {
  Unchanged: 0, Changed: 1, FingerprintMismatch: 2, NoCache: 3,
  StatRefreshed: 4, LockFailed: 5, VersionMismatch: 6,
};

// A CacheStateBuffer for `cachePath`.
function stateBuffer(cachePath, { version = 0, fingerprint, lockTimeoutMs = 0, fileCount = 0 } = {}) {
  const p = Buffer.from(cachePath);
  const s = Buffer.alloc(STATE + p.length + 1);
  if (fingerprint) Buffer.from(fingerprint).copy(s, 0);
  s.writeUInt32LE(version, 16);
  s.writeInt32LE(lockTimeoutMs, 20);
  s.writeInt32LE(-1, 28);
  s.writeUInt32LE(fileCount, 84);
  p.copy(s, STATE);
  return s;
}

function readState(s) {
  return {
    version: s.readUInt32LE(16),
    status: s.readUInt32LE(24),
    lockHandle: s.readInt32LE(28),
    statHash: [s.readBigUInt64LE(32), s.readBigUInt64LE(40)],
  };
}

const ns = (t) => BigInt(t);  // bigint stat times are already nanoseconds

// The entry a file has now: its stat fields and content digest, as an open would find them.
function entryOf(file) {
  const st = fs.statSync(file, { bigint: true });
  return {
    inode: st.ino & INODE_MASK, mtimeNs: ns(st.mtimeNs), ctimeNs: ns(st.ctimeNs), size: st.size,
    digest: xxh128(fs.readFileSync(file)),
  };
}

// Digest128 (big-endian, high half first) <-> the entry's {low64, high64} little-endian form.
function storedDigest(digest128) {
  return Buffer.from(digest128).reverse();
}

// The body and its regions, in order.
function body({ entries, paths, compressed = [], values = [] }) {
  const pathBufs = paths.map((p) => Buffer.from(p));
  const e = Buffer.alloc(48 * entries.length);
  entries.forEach((x, i) => {
    const at = 48 * i;
    e.writeBigUInt64LE(BigInt(x.inode || 0) | (BigInt(x.marks || 0) << 61n), at);
    e.writeBigUInt64LE(BigInt(x.mtimeNs || 0), at + 8);
    e.writeBigUInt64LE(BigInt(x.ctimeNs || 0), at + 16);
    e.writeBigUInt64LE(BigInt(x.size || 0), at + 24);
    if (x.digest) storedDigest(x.digest).copy(e, at + 32);
  });
  return Buffer.concat([e, ends(compressed), ends(pathBufs), ...pathBufs, ...compressed, valueRegion(values)]);
}

// The entries' values as a file and an image hold them: none, or one u32 end per entry and the
// bytes.
function valueRegion(values) {
  return values.length === 0 ? Buffer.alloc(0) : Buffer.concat([ends(values), ...values]);
}

function ends(items) {
  const b = Buffer.alloc(4 * items.length);
  let end = 0;
  items.forEach((x, i) => { end += x.length; b.writeUInt32LE(end, 4 * i); });
  return b;
}

// A whole cache file. `storage`: 'raw' (flag 3) or 'lz4' (flag 2, compressed with `compress`,
// a function from bytes to one raw LZ4 block). `counts` overrides header fields after they are
// computed, `flag` the storage byte, so hostile files are one option away; the checksum is
// computed over whatever that made, so they get past it. `values`: one Buffer per entry.
// `revision: 1` writes the first revision (flag 1 or 0, no values, no checksum).
function cacheFile({
  entries = [], paths = [], compressed = [], uncompressed = [], values = [], version = 0, fingerprint,
  userHeader, storage = 'raw', compress, counts = {}, flag, revision = 2,
} = {}) {
  const b = body({ entries, paths, compressed, values: revision === 1 ? [] : values });
  const stored = storage === 'raw' || b.length === 0 ? b : compress(b);
  const h = Buffer.alloc(HEADER);
  h.write('TVK', 0, 'latin1');
  h[3] = flag !== undefined ? flag : (storage === 'raw' ? 1 : 0) + (revision === 1 ? 0 : 2);
  const fields = {
    version, entryCount: entries.length, compressedCount: compressed.length,
    pathBytes: paths.reduce((n, p) => n + Buffer.byteLength(p), 0),
    compressedBytes: compressed.reduce((n, x) => n + x.length, 0),
    uncompressedCount: uncompressed.length,
    uncompressedBytes: uncompressed.reduce((n, x) => n + x.length, 0),
    ...counts,
  };
  h.writeUInt32LE(fields.version >>> 0, 4);
  h.writeUInt32LE(fields.entryCount >>> 0, 8);
  h.writeUInt32LE(fields.compressedCount >>> 0, 12);
  if (fingerprint) Buffer.from(fingerprint).copy(h, 16);
  if (userHeader) Buffer.from(userHeader).copy(h, 32);
  h.writeUInt32LE(fields.pathBytes >>> 0, 64);
  h.writeUInt32LE(fields.compressedBytes >>> 0, 68);
  h.writeUInt32LE(fields.uncompressedCount >>> 0, 72);
  h.writeUInt32LE(fields.uncompressedBytes >>> 0, 76);
  const file = Buffer.concat([h, ends(uncompressed), ...uncompressed, stored]);
  if (revision === 1) return file;
  const valueBytes = Buffer.alloc(4);
  valueBytes.writeUInt32LE(valueRegion(values).length);
  return withChecksum(Buffer.concat([file, valueBytes]));
}

// `bytes` followed by their checksum, as a file ends.
function withChecksum(bytes) {
  return Buffer.concat([bytes, storedDigest(xxh128(bytes))]);
}

// An image (or file stored raw) taken apart.
function parseImage(img) {
  const buf = Buffer.from(img.buffer, img.byteOffset, img.length);
  const C = buf.readUInt32LE(8);
  const V = buf.readUInt32LE(12);
  const E = buf.readUInt32LE(72);
  const T = buf.readUInt32LE(76);
  const F = HEADER + 4 * E + T;
  const entries = [];
  for (let i = 0; i < C; i++) {
    const at = F + 48 * i;
    const w = buf.readBigUInt64LE(at);
    entries.push({
      inode: w & INODE_MASK, mark: MARK_NAMES[Number(w >> 62n)], modified: ((w >> 61n) & 1n) === 1n,
      mtimeNs: buf.readBigUInt64LE(at + 8), ctimeNs: buf.readBigUInt64LE(at + 16),
      size: buf.readBigUInt64LE(at + 24),
      digest: Buffer.from(buf.subarray(at + 32, at + 48)).reverse(),
    });
  }
  const pathEnds = F + 48 * C + 4 * V;
  const pathData = pathEnds + 4 * C;
  const paths = [];
  let start = 0;
  for (let i = 0; i < C; i++) {
    const end = buf.readUInt32LE(pathEnds + 4 * i);
    paths.push(buf.subarray(pathData + start, pathData + end).toString());
    start = end;
  }
  return {
    magic: buf.subarray(0, 3).toString('latin1'), flag: buf[3], version: buf.readUInt32LE(4),
    fingerprint: Buffer.from(buf.subarray(16, 32)), entries, paths, length: buf.length,
  };
}

module.exports = {
  HEADER, STATE, MARK, Status, stateBuffer, readState, entryOf, cacheFile, withChecksum, parseImage, storedDigest,
};
