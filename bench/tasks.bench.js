'use strict';
// What a promise task costs by itself: queue on the JavaScript thread, run on a pool thread,
// settle back on the JavaScript thread. The cheapest real task is LZ4 of an empty buffer; the
// yardstick is what a user's own async code pays through libuv's pool, fs.promises.stat of one
// file, measured in the same process. Then how long a small task waits when large work is
// queued ahead of it.
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { QUICK, DATA, measureAsync, report } = require('./lib.js');
const addon = require('../lib/native.js');
const tarvik = require('../lib/index.js');

const empty = Buffer.alloc(0);
const IN_FLIGHT = QUICK ? 100 : 1000;

const contenders = [
  { name: 'tarvik lz4CompressBlockAsync(empty)', base: true, run: () => addon.lz4CompressBlockAsync(empty) },
  { name: 'fs.promises.stat (one file)', base: false, run: () => fs.promises.stat(__filename) },
];

// A small digest queued behind large work: LARGE tasks in all, half 1 MiB LZ4 compressions,
// half digests of a 64 MiB file (read from the page cache after the first), then one digest of
// a short file. Figures per round: when the small digest settled and when everything had.
const LARGE = QUICK ? 200 : 5000;
const ROUNDS = QUICK ? 1 : 3;
function largeInputs() {
  const dir = path.join(DATA, 'tasks');
  fs.mkdirSync(dir, { recursive: true });
  const long = path.join(dir, 'long-64m');
  if (!fs.existsSync(long) || fs.statSync(long).size !== 64 << 20) {
    fs.writeFileSync(long, crypto.randomBytes(64 << 20));
  }
  const short = path.join(dir, 'short');
  fs.writeFileSync(short, 'a short file');
  const block = crypto.randomBytes(1 << 20);
  return { long, short, block };
}

async function behindLarge({ long, short, block }, withLarge) {
  const t0 = process.hrtime.bigint();
  const large = [];
  if (withLarge) {
    for (let i = 0; i < LARGE / 2; i++) {
      large.push(addon.lz4CompressBlockAsync(block), tarvik.digestFile(long));
    }
  }
  const small = tarvik.digestFile(short).then(() => process.hrtime.bigint());
  const smallAt = await small;
  await Promise.all(large);
  const end = process.hrtime.bigint();
  return { small: Number(smallAt - t0) / 1e9, all: Number(end - t0) / 1e9 };
}

async function smallBehindLarge() {
  const inputs = largeInputs();
  await tarvik.digestFile(inputs.long);  // into the page cache
  for (const [name, withLarge, base] of [['small digest, pool idle', false, true],
    [`small digest behind ${LARGE.toLocaleString('en-US')} large tasks`, true, false]]) {
    const runs = [];
    for (let r = 0; r < ROUNDS; r++) runs.push(await behindLarge(inputs, withLarge));
    const small = runs.map((x) => x.small).sort((a, b) => a - b);
    const all = runs.map((x) => x.all).sort((a, b) => a - b);
    const median = (list) => list[Math.floor(list.length / 2)];
    report({
      group: 'a small task while large work is queued (time to settle)', name, value: small[0],
      unit: 's/op', base,
      note: `best ${(small[0] * 1e3).toFixed(2)} ms, median ${(median(small) * 1e3).toFixed(2)} ms` +
        (withLarge ? `, of runs taking ${(median(all) * 1e3).toFixed(0)} ms (median)` : ''),
    });
  }
}

async function main() {
  await smallBehindLarge();
  for (const c of contenders) {
    const s = await measureAsync(c.run);
    report({
      group: 'promise task round trip, one at a time', name: c.name, value: 1 / s, unit: 'op/s',
      base: c.base, note: `${(s * 1e6).toFixed(2)} us per task`,
    });
  }
  for (const c of contenders) {
    const batch = () => {
      const all = new Array(IN_FLIGHT);
      for (let i = 0; i < IN_FLIGHT; i++) all[i] = c.run();
      return Promise.all(all);
    };
    const s = await measureAsync(batch, { inner: IN_FLIGHT });
    report({
      group: `promise tasks, ${IN_FLIGHT.toLocaleString('en-US')} in flight`, name: c.name,
      value: 1 / s, unit: 'op/s', base: c.base, note: `${(s * 1e9).toFixed(0)} ns per task`,
    });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
