'use strict';
// What a promise task costs by itself: queue on the JavaScript thread, run on a pool thread,
// settle back on the JavaScript thread. The cheapest real task is LZ4 of an empty buffer; the
// yardstick is what a user's own async code pays through libuv's pool, fs.promises.stat of one
// file, measured in the same process.
const fs = require('fs');
const { QUICK, measureAsync, report } = require('./lib.js');
const addon = require('../lib/native.js');

const empty = Buffer.alloc(0);
const IN_FLIGHT = QUICK ? 100 : 1000;

const contenders = [
  { name: 'tarvik lz4CompressBlockAsync(empty)', base: true, run: () => addon.lz4CompressBlockAsync(empty) },
  { name: 'fs.promises.stat (one file)', base: false, run: () => fs.promises.stat(__filename) },
];

async function main() {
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
