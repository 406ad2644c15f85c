'use strict';
// Writes the fuzzer's seed corpus into the directory named by the first argument: valid cache
// files of each storage kind and shape, and hostile ones one mistake away from valid.
const fs = require('node:fs');
const path = require('node:path');
const { cacheFile } = require('../helpers/cache-file.js');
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
  flag2: cacheFile({ ...full, flag: 2 }),
  overCount: cacheFile({ ...full, counts: { entryCount: 1048577 } }),
  claimsMax: Buffer.concat([cacheFile({ flag: 0, counts: { entryCount: 1048576, pathBytes: 134217728 } }), Buffer.alloc(64, 0x1f)]),
  list: Buffer.from('a.js\0lib/b.js\0\0../x\0'),
};
for (const [name, bytes] of Object.entries(seeds)) fs.writeFileSync(path.join(out, name), bytes);
