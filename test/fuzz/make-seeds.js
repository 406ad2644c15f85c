'use strict';
// Writes the fuzzer's seed corpus into the directory named by the first argument: valid cache
// files of each storage kind and shape, and hostile ones one mistake away from valid (their
// checksums match what they hold, so each is refused for its own mistake).
const fs = require('node:fs');
const path = require('node:path');
const { cacheFile, withChecksum } = require('../helpers/cache-file.js');
const { pattern } = require('../helpers/hashing.js');
const addon = require('../../lib/native.js');

const out = process.argv[2];
fs.mkdirSync(out, { recursive: true });
const lz4 = (b) => addon.lz4CompressBlock(b);
const entry = (i) => ({ inode: 100 + i, mtimeNs: 1e18 + i, ctimeNs: 2e18 + i, size: i * 7, digest: pattern(16, i) });
const paths = ['a.js', 'lib/b.js', 'lib/deep/c.ts', './d', 'e..f'];
const full = { entries: paths.map((_, i) => entry(i)), paths, compressed: [Buffer.from('meta')], uncompressed: [Buffer.from('u1'), Buffer.from('u22')] };
const seeds = {
  empty: cacheFile(),
  raw: cacheFile({ ...full, storage: 'raw' }),
  lz4: cacheFile({ ...full, storage: 'lz4', compress: lz4 }),
  many: cacheFile({ entries: Array.from({ length: 40 }, (_, i) => entry(i)), paths: Array.from({ length: 40 }, (_, i) => `src/m${i}.js`), storage: 'lz4', compress: lz4 }),
  unsafe: cacheFile({ entries: [entry(0), entry(1)], paths: ['a', '../b'] }),
  flag4: cacheFile({ ...full, flag: 4 }),
  firstRevision: cacheFile({ ...full, storage: 'lz4', compress: lz4, revision: 1 }),
  overCount: cacheFile({ ...full, counts: { entryCount: 1048577 } }),
  claimsMax: withChecksum(Buffer.concat([cacheFile({ flag: 2, counts: { entryCount: 1048576, pathBytes: 134217728 } }).subarray(0, 80), Buffer.alloc(64, 0x1f)])),
  values: cacheFile({ ...full, storage: 'lz4', compress: lz4, values: paths.map((p) => Buffer.from(`v ${p}`)) }),
  // An LZ4 flag, nothing to decode, yet bytes stored: once read in front of its buffer.
  lz4NothingStored: withChecksum(Buffer.concat([cacheFile({ flag: 2 }).subarray(0, 80), Buffer.alloc(8, 0x1f), Buffer.alloc(4)])),
  list: Buffer.from('a.js\0lib/b.js\0\0../x\0'),
};
for (const [name, bytes] of Object.entries(seeds)) fs.writeFileSync(path.join(out, name), bytes);
