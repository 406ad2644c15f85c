#!/usr/bin/env node
'use strict';
// npm run bench [-- --quick] [-- name-filter]: runs every bench/*.bench.js in a fresh process
// and prints one table. Groups compare rows measured side by side in the same process.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const args = process.argv.slice(2);
const quick = args.includes('--quick');
const filters = args.filter((a) => !a.startsWith('--'));
const dir = __dirname;
const files = fs.readdirSync(dir).filter((f) => f.endsWith('.bench.js') &&
  (filters.length === 0 || filters.some((x) => f.includes(x)))).sort();

function fmt(value, unit) {
  if (unit === 's/op') {
    if (value < 1e-6) return `${(value * 1e9).toFixed(1)} ns`;
    if (value < 1e-3) return `${(value * 1e6).toFixed(2)} us`;
    if (value < 1) return `${(value * 1e3).toFixed(2)} ms`;
    return `${value.toFixed(2)} s`;
  }
  if (unit === 'B/s') {
    if (value >= 1e9) return `${(value / 1e9).toFixed(2)} GB/s`;
    return `${(value / 1e6).toFixed(1)} MB/s`;
  }
  if (unit === 'op/s') return `${Math.round(value).toLocaleString('en-US')} op/s`;
  return `${value} ${unit || ''}`.trim();
}

let failed = false;
const rows = [];
for (const f of files) {
  const r = spawnSync(process.execPath, ['--expose-gc', path.join(dir, f)], {
    encoding: 'utf8', maxBuffer: 64 << 20,
    env: { ...process.env, TARVIK_BENCH_QUICK: quick ? '1' : '0' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  for (const line of (r.stdout || '').split('\n')) {
    if (line.startsWith('@@tarvik-bench ')) rows.push({ file: f, ...JSON.parse(line.slice(15)) });
  }
  if (r.status !== 0) {
    console.error(`bench: ${f} exited with status ${r.status}`);
    failed = true;
  }
}

const byGroup = new Map();
for (const row of rows) {
  if (!byGroup.has(row.group)) byGroup.set(row.group, []);
  byGroup.get(row.group).push(row);
}
const nameWidth = Math.max(20, ...rows.map((r) => r.name.length));
for (const [group, list] of byGroup) {
  console.log(`\n${group}`);
  // Ratios against the first row of the group whose `base` is true (tarvik's own row).
  const base = list.find((r) => r.base) || list[0];
  for (const row of list) {
    let ratio = '';
    if (base && base !== row && base.unit === row.unit && row.value > 0 && ['s/op', 'B/s', 'op/s'].includes(row.unit)) {
      const x = row.unit === 's/op' ? row.value / base.value : base.value / row.value;
      ratio = `${x.toFixed(2)}x tarvik's time`;
    }
    console.log(`  ${row.name.padEnd(nameWidth)}  ${fmt(row.value, row.unit).padStart(14)}  ${ratio.padEnd(20)} ${row.note || ''}`);
  }
}
if (rows.length === 0) console.log('bench: no rows');
process.exit(failed ? 1 : 0);
