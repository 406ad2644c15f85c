'use strict';
// Shared by the benchmark files. Each file is a plain script run in its own process by
// bench/run.js; it reports rows with report() and never asserts a figure.
const QUICK = process.env.TARVIK_BENCH_QUICK === '1';

// Calls fn repeatedly (fn may do `inner` operations per call) for about `seconds`, after a
// warm-up, and returns seconds per operation (best of `rounds`).
function measure(fn, { seconds = QUICK ? 0.02 : 0.5, rounds = QUICK ? 1 : 5, inner = 1 } = {}) {
  for (let i = 0; i < 3; i++) fn();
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
async function measureAsync(fn, { seconds = QUICK ? 0.02 : 0.5, rounds = QUICK ? 1 : 5, inner = 1 } = {}) {
  for (let i = 0; i < 3; i++) await fn();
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

// One row of the table. group: the benchmark's title; name: what ran; value + unit: the figure
// (unit 's/op' is shown as time per operation, 'B/s' as throughput); note: free text.
function report(row) {
  process.stdout.write(`@@tarvik-bench ${JSON.stringify(row)}\n`);
}

module.exports = { QUICK, measure, measureAsync, report };
