'use strict';
// Shared by the benchmark files. Each file is a plain script run in its own process by
// bench/run.js; it reports rows with report() and never asserts a figure.
const QUICK = process.env.TARVIK_BENCH_QUICK === '1';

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
// the best seconds per operation and its noise: how far the median round lies above the best.
async function measureRows(rows, { seconds = QUICK ? 0.02 : 0.5, rounds = QUICK ? 1 : 5, inner = 1 } = {}) {
  const times = rows.map(() => []);
  for (let r = 0; r < rounds; r++) {
    for (let k = 0; k < rows.length; k++) {
      const i = (r + k) % rows.length;
      const { fn, isAsync, native } = rows[i];
      if (global.gc) global.gc();
      const opts = { seconds, rounds: 1, inner, warmup: r === 0 ? 3 : 1 };
      let t;
      if (native) t = native();
      else t = isAsync ? await measureAsync(fn, opts) : measure(fn, opts);
      if (t !== null && t !== undefined) times[i].push(t);
    }
  }
  return times.map((list) => {
    if (list.length === 0) return null;
    const sorted = [...list].sort((a, b) => a - b);
    const best = sorted[0];
    return { best, noise: sorted[Math.floor((sorted.length - 1) / 2)] / best - 1 };
  });
}

const noiseNote = (m) => `noise ${(m.noise * 100).toFixed(1)}%`;

// One row of the table. group: the benchmark's title; name: what ran; value + unit: the figure
// (unit 's/op' is shown as time per operation, 'B/s' as throughput); note: free text.
function report(row) {
  process.stdout.write(`@@tarvik-bench ${JSON.stringify(row)}\n`);
}

module.exports = { QUICK, measure, measureAsync, measureRows, noiseNote, report };
