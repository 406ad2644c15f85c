'use strict';
// The source-tree-like fixture of the file benchmarks, built once and kept under bench/.data.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const DATA = path.join(__dirname, '.data');

// Deterministic sizes between 1 and 16 KiB, skewed towards the small end as source files are.
function* sizes(count) {
  let x = 0x2545f491;
  for (let i = 0; i < count; i++) {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    const u = x / 2 ** 32;
    yield Math.round(1024 * 16 ** (u * u));
  }
}

// A tree of `count` files in directories of 100, built once and kept under bench/.data.
function tree(count) {
  const root = path.join(DATA, `tree-${count}`);
  const done = path.join(root, '.complete');
  const paths = [];
  let bytes = 0;
  let i = 0;
  for (const size of sizes(count)) {
    paths.push(path.join(root, `pkg${String(Math.floor(i / 100)).padStart(3, '0')}`, `module-${i}.js`));
    bytes += size;
    i++;
  }
  if (!fs.existsSync(done)) {
    fs.rmSync(root, { recursive: true, force: true });
    const pool = crypto.randomBytes(1 << 20);
    i = 0;
    for (const size of sizes(count)) {
      fs.mkdirSync(path.dirname(paths[i]), { recursive: true });
      const at = (i * 7919) % (pool.length - size);
      fs.writeFileSync(paths[i], pool.subarray(at, at + size));
      i++;
    }
    fs.writeFileSync(done, '');
  }
  return { paths, bytes };
}

module.exports = { DATA, tree };
