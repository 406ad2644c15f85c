'use strict';
// Shared by the benchmark files. Each file is a plain script run in its own process by
// bench/run.js; it reports rows with report() and never asserts a figure.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const QUICK = process.env.TARVIK_BENCH_QUICK === '1';
// Inputs built once and kept between runs.
const DATA = path.join(__dirname, '.data');

// Calls fn repeatedly (fn may do `inner` operations per call) for about `seconds`, after a
// warm-up, and returns seconds per operation (best of `rounds`).
function measure(fn, { seconds = QUICK ? 0.02 : 0.5, rounds = QUICK ? 1 : 5, inner = 1, warmup = 3 } = {}) {
  for (let i = 0; i < warmup; i++) fn();
  let best = Infinity;
  for (let r = 0; r < rounds; r++) {
    let calls = 0;
    const start = process.hrtime.bigint();
    const limit = start + BigInt(Math.round(seconds * 1e9));
    let now = start;
    do {
      fn();
      calls++;
      if ((calls & 7) === 0 || calls < 8) now = process.hrtime.bigint();
    } while (now < limit);
    now = process.hrtime.bigint();
    best = Math.min(best, Number(now - start) / 1e9 / (calls * inner));
  }
  return best;
}

// The same for a function returning a promise.
async function measureAsync(fn, { seconds = QUICK ? 0.02 : 0.5, rounds = QUICK ? 1 : 5, inner = 1, warmup = 3 } = {}) {
  for (let i = 0; i < warmup; i++) await fn();
  let best = Infinity;
  for (let r = 0; r < rounds; r++) {
    let calls = 0;
    const start = process.hrtime.bigint();
    const limit = start + BigInt(Math.round(seconds * 1e9));
    let now = start;
    do {
      await fn();
      calls++;
      now = process.hrtime.bigint();
    } while (now < limit);
    best = Math.min(best, Number(now - start) / 1e9 / (calls * inner));
  }
  return best;
}

// Measures rows that are compared with each other round by round: every round runs each row
// once for about `seconds`, so a change of load on the machine hits all rows alike instead of
// the ones that happened to run then; each round starts one row further on, so no row always
// follows the same one. A row is { fn, isAsync } or { native }, where native()
// runs one round of a native limit and returns its seconds per operation. Returns, per row,
// the best seconds per operation and its noise: how far the median round lies above the best;
// `byRound` keeps each round's figure (null where none), for pairedRatio().
async function measureRows(rows, { seconds = QUICK ? 0.02 : 0.5, rounds = QUICK ? 1 : 5, inner = 1 } = {}) {
  const times = rows.map(() => []);
  const byRound = rows.map(() => new Array(rounds).fill(null));
  for (let r = 0; r < rounds; r++) {
    for (let k = 0; k < rows.length; k++) {
      const i = (r + k) % rows.length;
      const { fn, isAsync, native } = rows[i];
      if (global.gc) global.gc();
      const opts = { seconds, rounds: 1, inner, warmup: r === 0 ? 3 : 1 };
      let t;
      if (native) t = native();
      else t = isAsync ? await measureAsync(fn, opts) : measure(fn, opts);
      if (t !== null && t !== undefined) {
        times[i].push(t);
        byRound[i][r] = t;
      }
    }
  }
  return times.map((list, i) => {
    if (list.length === 0) return null;
    const sorted = [...list].sort((a, b) => a - b);
    const best = sorted[0];
    return { best, noise: sorted[Math.floor((sorted.length - 1) / 2)] / best - 1, byRound: byRound[i] };
  });
}

// The median, over the rounds both rows ran in, of a's time over b's: on a machine whose speed
// drifts between rounds, two rows measured in the same round meet the same conditions, which
// their best rounds (often far apart) need not. { ratio, rounds }, or null.
function pairedRatio(a, b) {
  const ratios = [];
  a.byRound.forEach((t, r) => {
    if (t !== null && b.byRound[r] !== null) ratios.push(t / b.byRound[r]);
  });
  if (ratios.length === 0) return null;
  ratios.sort((x, y) => x - y);
  return { ratio: ratios[Math.floor((ratios.length - 1) / 2)], rounds: ratios.length };
}

const noiseNote = (m) => `noise ${(m.noise * 100).toFixed(1)}%`;

// Best single run of `runs` (after one warm-up): on a shared machine the fastest run is the one
// least disturbed, and every row of a group uses the same statistic, the limit included.
async function bestOf(fn, runs) {
  await fn();
  let best = Infinity;
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    await fn();
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
  }
  return best;
}

// Runs a native limit program (bench/native) and parses the JSON line it prints; null when it
// is not built or fails.
function nativeLimit(program, args) {
  if (!fs.existsSync(program)) return null;
  const r = spawnSync(program, args, { encoding: 'utf8' });
  if (r.status !== 0) return null;
  return JSON.parse(r.stdout);
}

// Thread counts a limit is tried with: a native loop is not always fastest on every core (on a
// loaded machine fewer threads may win), so the limit is the best of several, all cores among
// them.
function threadCounts() {
  const cores = require('node:os').availableParallelism();
  return [...new Set([4, 8, 10, 12, 16, 24, 32].filter((n) => n < cores).concat(cores))];
}

const medianOf = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  return sorted[(sorted.length - 1) >> 1];
};

// Alternates blocks of the add-on's runs with blocks of the limit's, so that a change of load
// on the machine hits both alike. With `counts`, each block runs the limit once per thread
// count (`--threads N`) and the limit is the best of them. Returns [tarvik seconds, best limit
// result or null, { mineMedian, nativeMedian }], the medians over the blocks' bests; the limit
// result gets `byThreads`, each count's best.
async function interleaved(fn, program, limitArgs, blocks, runsPerBlock, counts = null) {
  const mine = [];
  const limits = [];
  let native = null;
  const byThreads = {};
  for (let b = 0; b < blocks; b++) {
    mine.push(await bestOf(fn, runsPerBlock));
    let blockBest = null;
    for (const threads of counts || [null]) {
      const args = threads === null ? limitArgs : [...limitArgs, '--threads', String(threads)];
      const r = nativeLimit(program, [...args, '--rounds', String(runsPerBlock)]);
      if (!r) continue;
      if (threads !== null) byThreads[threads] = Math.min(byThreads[threads] ?? Infinity, r.seconds);
      if (blockBest === null || r.seconds < blockBest) blockBest = r.seconds;
      if (native === null || r.seconds < native.seconds) native = r;
    }
    if (blockBest !== null) limits.push(blockBest);
  }
  if (native && counts) native.byThreads = byThreads;
  return [Math.min(...mine), native, { mineMedian: medianOf(mine), nativeMedian: limits.length ? medianOf(limits) : null }];
}

// One row of the table. group: the benchmark's title; name: what ran; value + unit: the figure
// (unit 's/op' is shown as time per operation, 'B/s' as throughput); note: free text.
function report(row) {
  process.stdout.write(`@@tarvik-bench ${JSON.stringify(row)}\n`);
}

// Deterministic sizes between 1 and 16 KiB, skewed towards the small end as source files are.
function* sizes(count) {
  let x = 0x2545f491;
  for (let i = 0; i < count; i++) {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    const u = x / 2 ** 32;
    yield Math.round(1024 * 16 ** (u * u));
  }
}

// A tree of `count` files in directories of 100, built once and kept under bench/.data: the
// source-tree-like input of the files and cache benchmarks. Returns { root, paths, bytes }.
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
  return { root, paths, bytes };
}

module.exports = {
  QUICK, DATA, measure, measureAsync, measureRows, pairedRatio, noiseNote, report, tree, bestOf, nativeLimit, interleaved,
  threadCounts,
};
