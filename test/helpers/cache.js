'use strict';
// Cache state buffers, images and files for the cache tests: what a caller fills in, and an
// independent reading of what the add-on stores.
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const addon = require('../../lib/native.js');
const { xxh128 } = require('./hashing.js');

const { Status: STATUS, stateBuffer } = require('./cache-file.js');

const MARK = { Pending: 1n << 63n, Current: 1n << 62n, Stale: 3n << 62n, Modified: 1n << 61n };
const INODE_MASK = (1n << 61n) - 1n;

// A CacheStateBuffer for `cachePath`, with the fields the writes read besides. A lock that a
// test forgot to release makes its next open fail rather than hang.
function stateFor(cachePath, { lockTimeoutMs = 10000, userHeader, writeFlags = 0, ...rest } = {}) {
  const state = stateBuffer(cachePath, { lockTimeoutMs, ...rest });
  if (userHeader) state.set(userHeader, 48);
  state.writeUInt32LE(writeFlags, 92);
  return state;
}

const field = (state, offset) => new DataView(state.buffer, state.byteOffset).getUint32(offset, true);
const setField = (state, offset, value) =>
  new DataView(state.buffer, state.byteOffset).setUint32(offset, value, true);
const status = (state) => field(state, 24);
const lockHandle = (state) => new DataView(state.buffer, state.byteOffset).getInt32(28, true);

// Root directory argument: the path's bytes and a NUL.
const rootArg = (dir) => Buffer.from(`${dir}\0`);

// A CacheImage (or a stored file once its body is raw) taken apart.
function parseImage(bytes, body = null) {
  const b = Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length);
  const u32 = (o) => b.readUInt32LE(o);
  const header = {
    magic: b.subarray(0, 3).toString('latin1'), storage: b[3], version: u32(4),
    entryCount: u32(8), compressedCount: u32(12), fingerprint: Buffer.from(b.subarray(16, 32)),
    userHeader: Buffer.from(b.subarray(32, 64)), pathBytes: u32(64), compressedBytes: u32(68),
    uncompressedCount: u32(72), uncompressedBytes: u32(76),
  };
  const { entryCount: C, compressedCount: V, pathBytes: W, uncompressedCount: E } = header;
  const items = (ends, data) => {
    const out = [];
    let start = 0;
    for (const end of ends) {
      out.push(Buffer.from(data.subarray(start, end)));
      start = end;
    }
    return out;
  };
  const F = 80 + 4 * E + header.uncompressedBytes;
  const uEnds = Array.from({ length: E }, (_, i) => u32(80 + 4 * i));
  const uncompressed = items(uEnds, b.subarray(80 + 4 * E, F));
  const raw = body || b.subarray(F);
  const r = (o) => raw.readUInt32LE(o);
  const entries = [];
  for (let i = 0; i < C; i++) {
    const e = raw.subarray(48 * i, 48 * i + 48);
    const word = e.readBigUInt64LE(0);
    entries.push({
      marks: word & ~INODE_MASK, inode: word & INODE_MASK, mtimeNs: e.readBigUInt64LE(8),
      ctimeNs: e.readBigUInt64LE(16), size: e.readBigUInt64LE(24),
      // As a Digest128 (what xxh128sum prints): the stored bytes reversed.
      digest: Buffer.from(e.subarray(32, 48)).reverse().toString('hex'),
    });
  }
  const cEnds = Array.from({ length: V }, (_, i) => r(48 * C + 4 * i));
  const pEnds = Array.from({ length: C }, (_, i) => r(48 * C + 4 * V + 4 * i));
  const pathsAt = 52 * C + 4 * V;
  const paths = items(pEnds, raw.subarray(pathsAt, pathsAt + W)).map((p) => p.toString());
  const compressed = items(cEnds, raw.subarray(pathsAt + W, pathsAt + W + header.compressedBytes));
  return { header, uncompressed, entries, paths, compressed };
}

const bodyOffsetOf = (b) => 80 + 4 * b.readUInt32LE(72) + b.readUInt32LE(76);

// A stored cache file taken apart, its body decompressed. `storage` is how the body is stored
// (0 LZ4, 1 raw, as in an image), `flag` the file's byte, `values` the entries' values (the end
// of the body), `checksum` the file's last 16 bytes.
function readCacheFile(file) {
  const bytes = fs.readFileSync(file);
  const u32 = (o) => bytes.readUInt32LE(o);
  const C = u32(8);
  const H = 52 * C + 4 * u32(12) + u32(64) + u32(68);
  const valueBytes = u32(bytes.length - 20);
  const stored = bytes.subarray(bodyOffsetOf(bytes), bytes.length - 20);
  const lz4 = (bytes[3] & 1) === 0;
  const body = lz4 && H + valueBytes > 0 ? addon.lz4DecompressBlock(stored, H + valueBytes) : stored;
  const parsed = parseImage(bytes, body);
  parsed.header.flag = bytes[3];
  parsed.header.storage = bytes[3] & 1;
  const values = [];
  if (valueBytes > 0) {
    let start = 0;
    for (let i = 0; i < C; i++) {
      const end = body.readUInt32LE(H + 4 * i);
      values.push(Buffer.from(body.subarray(H + 4 * C + start, H + 4 * C + end)));
      start = end;
    }
  }
  return { ...parsed, values, size: bytes.length, storedBody: stored.length, checksum: bytes.subarray(-16), bytes };
}

// The stat fields an entry must hold for `file`, and its digest as xxh128sum prints it.
// Where there is no xxh128sum (Windows), the digests come from the tests' other independent
// implementation.
function expectedEntries(dir, names) {
  const sums = process.platform === 'win32'
    ? new Map(names.map((name) => [name, xxh128(fs.readFileSync(path.join(dir, name))).toString('hex')]))
    : new Map(execFileSync('xxh128sum', names, { cwd: dir, encoding: 'utf8' })
      .trim().split('\n').map((line) => [line.slice(34), line.slice(0, 32)]));
  return names.map((name) => {
    const st = fs.statSync(path.join(dir, name), { bigint: true });
    return { inode: st.ino & INODE_MASK, mtimeNs: st.mtimeNs, ctimeNs: st.ctimeNs, size: st.size,
      digest: sums.get(name) };
  });
}

const withoutMarks = ({ marks, ...fields }) => fields;

// cacheOpen with its result taken apart; `hints` as the export takes them.
async function open(state, names, dir, ...hints) {
  setField(state, 84, names.length);
  const image = await addon.cacheOpen(state, encodePaths(names), rootArg(dir), ...hints);
  return { status: status(state), image, parsed: image.length >= 80 ? parseImage(image) : null };
}

function encodePaths(names) {
  return Buffer.from(names.map((n) => `${n}\0`).join(''));
}

// Sets the marks of entry i of an image in place.
function setMarks(image, i, marks) {
  const at = bodyOffsetOf(image) + 48 * i;
  const word = image.readBigUInt64LE(at);
  image.writeBigUInt64LE((word & INODE_MASK) | marks, at);
}

module.exports = { STATUS, MARK, INODE_MASK, stateFor, field, setField, status, lockHandle,
  rootArg, parseImage, readCacheFile, expectedEntries, withoutMarks, open, encodePaths, setMarks };
