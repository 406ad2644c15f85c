'use strict';
// XxHash128Stream where bundlers use it: webpack's own createHash with output.hashFunction set
// to the class, against webpack's built-in hashes (xxhash64 and md4 in WebAssembly, crypto's
// md5) driven by the same createHash, in both shapes webpack hashes in (many hashes of a few
// short strings, and fewer hashes of one large string); and what a synchronous loop of hashes
// leaves in memory, each kind in a fresh process.
const os = require('node:os');
const { spawnSync } = require('node:child_process');
const { QUICK, measureRows, pairedRatio, report } = require('./lib.js');
const { XxHash128Stream } = require('../lib/index.js');

let createHash;
try {
  ({ createHash } = require('webpack').util);
} catch {
  console.error('stream bench: webpack is not installed (npm ci installs it)');
  process.exit(0);
}

const SHORT_HASHES = QUICK ? 1000 : 100000;
const LARGE_HASHES = QUICK ? 50 : 2000;
const LARGE_SIZE = 20000;

// What webpack feeds a module's hash: the type, the identifier, separators, flags and numbers.
const identifiers = Array.from({ length: SHORT_HASHES }, (_, i) => `./src/pkg${i % 97}/module-${i}.js`);
const numbers = Array.from({ length: SHORT_HASHES }, (_, i) => String(i * 7919));
function shortHashes(algorithm) {
  let length = 0;
  for (let i = 0; i < SHORT_HASHES; i++) {
    const h = createHash(algorithm);
    h.update('javascript/auto');
    h.update(identifiers[i]);
    h.update('|');
    h.update('esm');
    h.update(numbers[i]);
    h.update('runtime:main');
    length += h.digest('hex').length;
  }
  return length;
}

// One 20 KB string of source text, a new hash for each.
const source = Array.from({ length: LARGE_SIZE }, (_, i) => String.fromCharCode(32 + ((i * 7) % 95))).join('');
function largeHashes(algorithm) {
  let length = 0;
  for (let i = 0; i < LARGE_HASHES; i++) length += createHash(algorithm).update(source).digest('hex').length;
  return length;
}

// The speed Node writes strings into memory, inside webpack's createHash: a "hash" that keeps its
// strings and, at the digest, writes them into a reused Buffer with utf8Write, hashing nothing.
const written = Buffer.allocUnsafeSlow(4 * LARGE_SIZE);
class WritesStrings {
  constructor() {
    this.text = '';
  }
  update(data) {
    this.text += data;
    return this;
  }
  digest() {
    return written.utf8Write(this.text, 0, written.length);
  }
}

const KINDS = [
  ['tarvik XxHash128Stream', XxHash128Stream, true],
  ["webpack 'xxhash64' (WebAssembly)", 'xxhash64'],
  ["webpack 'md4' (WebAssembly)", 'md4'],
  ["webpack 'md5' (node:crypto)", 'md5'],
  ['the text written with utf8Write, no hash (reference)', WritesStrings],
];

async function timed(title, run) {
  const load = os.loadavg()[0];
  const rows = KINDS.map(([, algorithm]) => ({ fn: () => run(algorithm) }));
  const measured = await measureRows(rows, { seconds: QUICK ? 0.02 : 0.3, rounds: QUICK ? 1 : 9 });
  const after = os.loadavg()[0];
  const ours = measured[0];
  const xx = measured[1];
  const sorted = (m) => m.byRound.filter((t) => t !== null).sort((a, b) => a - b);
  const median = (m) => { const s = sorted(m); return s[(s.length - 1) >> 1]; };
  KINDS.forEach(([name], i) => {
    const m = measured[i];
    const paired = i === 0 ? pairedRatio(ours, xx) : pairedRatio(m, ours);
    const vs = i === 0 ? `${paired.ratio.toFixed(2)}x xxhash64's time, round by round (median)`
      : `tarvik ${(1 / paired.ratio).toFixed(2)}x its time, round by round (median)`;
    report({ group: title, name, value: m.best, unit: 's/op', base: KINDS[i][2],
      note: `median ${(median(m) * 1e3).toFixed(2)} ms; ${vs}; load ${load.toFixed(2)}-${after.toFixed(2)}` });
  });
}

// RSS of a fresh process before a synchronous loop of 200,000 hashes, right after it, and once
// the loop has yielded (finalizers have run then): each kind in a process of its own.
function memory() {
  const count = QUICK ? 20000 : 200000;
  const title = `RSS growth over ${count.toLocaleString('en-US')} hashes in one synchronous loop (fresh process each)`;
  const kinds = [
    ['tarvik XxHash128Stream, two strings', 'new XxHash128Stream()', '', true],
    ['tarvik XxHash128Stream, two strings and bytes (a state each)', 'new XxHash128Stream()', 'h.update(bytes);'],
    ["node:crypto createHash('md5'), the same", "crypto.createHash('md5')", 'h.update(bytes);'],
    ["webpack createHash('xxhash64'), the same", "createHash('xxhash64')", 'h.update(bytes);'],
  ];
  const lib = JSON.stringify(require.resolve('../lib/index.js'));
  for (const [name, make, extra, base] of kinds) {
    const script = `
      const crypto = require('node:crypto');
      const { createHash } = require('webpack').util;
      const { XxHash128Stream } = require(${lib});
      const bytes = Buffer.from('module source bytes');
      const rss = () => process.memoryUsage().rss / 1048576;
      const before = rss();
      let length = 0;
      for (let i = 0; i < ${count}; i++) {
        const h = ${make};
        h.update('javascript/auto');
        h.update('./src/module-' + i + '.js');
        ${extra}
        length += h.digest('hex').length;
      }
      const loop = rss();
      setImmediate(() => setTimeout(() => console.log(JSON.stringify({ before, loop, yielded: rss(), length })), 50));`;
    const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', cwd: __dirname });
    if (r.status !== 0) {
      console.error(`stream bench: ${name}: ${r.stderr}`);
      continue;
    }
    const { before, loop, yielded } = JSON.parse(r.stdout);
    report({ group: title, name, value: Number((yielded - before).toFixed(1)), unit: 'MiB', base,
      note: `${before.toFixed(0)} MiB before, ${loop.toFixed(0)} MiB at the loop's end, ${yielded.toFixed(0)} MiB once it yielded` });
  }
}

(async () => {
  // webpack's wrapper must hand the class the input unchanged.
  const viaWebpack = createHash(XxHash128Stream).update(source).digest('hex');
  if (viaWebpack !== new XxHash128Stream().update(source).digest('hex')) console.error('stream bench: digests differ');
  await timed(`webpack createHash: ${SHORT_HASHES.toLocaleString('en-US')} hashes of six short strings, hex digests`,
    shortHashes);
  await timed(`webpack createHash: ${LARGE_HASHES.toLocaleString('en-US')} hashes of one ${LARGE_SIZE / 1000} KB string, hex digests`,
    largeHashes);
  memory();
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
