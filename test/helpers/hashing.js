'use strict';
// Reference digests and small file fixtures for the file-hashing tests.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { xxh3 } = require('@node-rs/xxhash');

// XXH3-128 of `bytes` as a Digest128 (high 64 bits, then low 64 bits, each big-endian), from an
// independent implementation.
function xxh128(bytes) {
  return Buffer.from(xxh3.xxh128(Buffer.from(bytes)).toString(16).padStart(32, '0'), 'hex');
}

// An EncodedPathList: each path's UTF-8 bytes and one NUL.
function encode(paths) {
  return Buffer.from(paths.map((p) => `${p}\0`).join(''), 'utf8');
}

// A fresh directory removed after the test; file(name, bytes) writes into it and returns the path.
function fixtureDir(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `tarvik-${prefix}-`));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = (name, bytes) => {
    const p = path.join(dir, name);
    fs.writeFileSync(p, bytes);
    return p;
  };
  return { dir, file };
}

// Deterministic bytes (no fixture needs to be random to show a fault).
function pattern(size, salt = 0) {
  const b = Buffer.alloc(size);
  let x = (0x9e3779b9 ^ salt) >>> 0;
  for (let i = 0; i < size; i++) {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    b[i] = x >>> 24;
  }
  return b;
}

const EMPTY_DIGEST = Buffer.from('99aa06d3014798d86001c324468d497f', 'hex');

module.exports = { xxh128, encode, fixtureDir, pattern, EMPTY_DIGEST };
