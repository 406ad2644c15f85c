'use strict';
// digestBufferTo against Node's crypto, @node-rs/xxhash, hash-wasm, a native XXH3 loop (the
// limit) and an empty Node-API call (the floor for small inputs), all in this one process.
const crypto = require('node:crypto');
const path = require('node:path');
const { QUICK, measure, report } = require('./lib.js');
const { digestBufferTo } = require('../lib/native.js');
// The package's exports: the same call behind its argument checks, and the allocating one-shot.
const { digestBufferTo: checkedDigestBufferTo, xxh128 } = require('../lib/index.js');

const buildDir = path.resolve(__dirname, '..', process.env.TARVIK_BUILD_DIR || 'build');
const MiB = 1 << 20;

// `lead` bytes past a 64-byte line when the line offset can be measured: where the input starts
// changes the wide kernels' speed, so both places are measured.
function fill(bytes, lead) {
  let b = Buffer.allocUnsafe(bytes);
  if (lead !== undefined && floor) {
    const room = Buffer.allocUnsafe(bytes + 64);
    const at = (lead - floor.lineOffset(room) + 64) % 64;
    b = room.subarray(at, at + bytes);
  }
  for (let i = 0; i < bytes; i++) b[i] = (i * 131 + (i >>> 9)) & 0xff;
  return b;
}

function optional(load) {
  try {
    return load();
  } catch {
    return null;
  }
}
const nodeRs = optional(() => require('@node-rs/xxhash'));
const hashWasm = optional(() => require('hash-wasm'));
// Taken out of their module like digestBufferTo, so all calls cost the same to reach.
const floor = optional(() => require(path.join(buildDir, 'bench', 'native', 'empty_addon.node')));

// The native XXH3 loop, run in this process on the same Buffer as tarvik (bench/native/xxh3_limit.cc).
const limit = require(path.join(buildDir, 'bench', 'native', 'xxh3_limit.node'));

const sorted = (list) => [...list].sort((x, y) => x - y);
const median = (list) => sorted(list)[(list.length - 1) >> 1];
const gbps = (bytes, perOp) => `${(bytes / perOp / 1e9).toFixed(1)}`;

const oneShot = typeof crypto.hash === 'function'
  ? (alg) => (b) => crypto.hash(alg, b, 'buffer')
  : (alg) => (b) => crypto.createHash(alg).update(b).digest();

async function main() {
  const wasm128 = hashWasm ? await hashWasm.createXXHash128() : null;
  const out = new Uint8Array(16);

  // name, bytes, unit, lead: large buffers are reported as throughput, small ones as calls per
  // second. Large buffers run twice: starting on a 64-byte line, and 16 bytes into one, where
  // Buffer.allocUnsafe puts them (after the C library's 16-byte block header).
  const cases = QUICK
    ? [['256 KiB', 256 << 10, 'B/s', 0], ['16 KiB', 16 << 10, 'B/s', 0], ['16 B', 16, 'op/s'],
       ['256 B', 256, 'op/s'], ['4 KiB', 4096, 'op/s']]
    : [['64 MiB', 64 * MiB, 'B/s', 0], ['64 MiB', 64 * MiB, 'B/s', 16], ['1 MiB', MiB, 'B/s', 0],
       ['1 MiB', MiB, 'B/s', 16], ['16 B', 16, 'op/s'], ['256 B', 256, 'op/s'], ['4 KiB', 4096, 'op/s']];

  for (const [label, bytes, unit, lead] of cases) {
    const input = fill(bytes, lead);
    const offset = floor ? floor.lineOffset(input) : 0;
    const where = lead === undefined || !floor ? '' : offset === 0 ? ', on a 64-byte line' : `, ${offset} B into a line`;
    const group = unit === 'B/s' ? `digestBufferTo, ${label} buffer${where}` : `digestBufferTo, ${label} input`;
    // Enough calls per timed slice that the clock reads do not count on tiny inputs.
    const inner = bytes <= 4096 ? 256 : 1;
    const seconds = QUICK ? 0.01 : (bytes >= 64 * MiB ? 0.5 : 0.2);
    const time = (fn, rounds) => measure(() => {
      for (let i = 0; i < inner; i++) fn();
    }, { inner, seconds, rounds });
    const value = (perOp) => (unit === 'B/s' ? bytes / perOp : 1 / perOp);
    const row = (name, fn, extra = {}) => {
      report({ group, name, value: value(time(fn, QUICK ? 1 : 3)), unit, ...extra });
    };

    // tarvik and the native loop take turns, slice by slice, over the same bytes: at 64 MiB the
    // hash waits for memory, whose speed here moves by up to 1.8x from one slice to the next. Both
    // get the same number of slices of the same length, and the order flips every round, so the
    // best and the median of each side are drawn alike. The limit is its fastest variant by
    // median (taking the best of every variant's best would give it three tries to tarvik's one).
    // Many short slices: the best of each side is then its speed in the machine's quiet moments,
    // which a short slice catches more often than a long one.
    const slices = QUICK ? 1 : (unit === 'B/s' ? 48 : 16);
    const sliceSeconds = QUICK ? 0.01 : (unit === 'B/s' ? 0.025 : 0.05);
    const slice = (fn) => measure(() => {
      for (let i = 0; i < inner; i++) fn();
    }, { inner, seconds: sliceSeconds, rounds: 1, warmup: 1 });
    const kernels = limit.kernels();
    const variants = bytes > 240 ? kernels.length : 1;  // shorter inputs never reach a kernel
    const ours = [];
    const theirs = kernels.slice(0, variants).map(() => []);
    const mine = { checked: [], budget: [], allocating: [], allocatingHex: [] };
    const native = () => {
      for (let k = 0; k < variants; k++) theirs[k].push(limit.slice(input, k, sliceSeconds));
    };
    for (let k = 0; k < variants; k++) limit.slice(input, k, sliceSeconds / 2);  // warm-up
    for (let r = 0; r < slices; r++) {
      if (r % 2 === 1) native();
      ours.push(slice(() => digestBufferTo(input, out)));
      if (unit === 'op/s') {
        mine.checked.push(slice(() => checkedDigestBufferTo(input, out)));
        // What xxh128 may cost: the flat call into a Buffer allocated for it.
        mine.budget.push(slice(() => digestBufferTo(input, Buffer.allocUnsafe(16))));
        mine.allocating.push(slice(() => xxh128(input)));
        mine.allocatingHex.push(slice(() => xxh128(input, 'hex')));
      }
      if (r % 2 === 0) native();
    }
    let chosen = 0;
    for (let k = 1; k < variants; k++) if (median(theirs[k]) < median(theirs[chosen])) chosen = k;
    const best = (list) => sorted(list)[0];
    const limitTime = best(theirs[chosen]);
    // Each of tarvik's slices against the limit's next to it in time: the median of these is the
    // ratio least moved by the machine's load.
    const paired = median(ours.map((t, r) => theirs[chosen][r] / t));
    const medianNote = (list) => `median ${unit === 'B/s' ? `${gbps(bytes, median(list))} GB/s` : `${Math.round(1 / median(list)).toLocaleString('en-US')} op/s`}`;
    report({
      group, name: 'tarvik digestBufferTo', value: value(best(ours)), unit, base: true,
      note: `tarvik/native; ${medianNote(ours)}; slice by slice ${paired.toFixed(2)}x the limit's speed (median)`,
    });
    if (unit === 'op/s') {
      report({ group, name: 'tarvik digestBufferTo, checked', value: value(best(mine.checked)), unit, note: "require('tarvik')" });
      report({ group, name: 'tarvik digestBufferTo + Buffer.allocUnsafe(16)', value: value(best(mine.budget)), unit,
        note: "what xxh128 may cost" });
      report({ group, name: 'tarvik xxh128(data)', value: value(best(mine.allocating)), unit, note: 'new Buffer, like crypto.hash' });
      report({ group, name: "tarvik xxh128(data, 'hex')", value: value(best(mine.allocatingHex)), unit, note: 'string result' });
    }
    const each = variants > 1
      ? ` (best/median GB/s: ${theirs.map((t, k) => `${kernels[k]} ${gbps(bytes, best(t))}/${gbps(bytes, median(t))}`).join(', ')})`
      : '';
    report({
      group, name: 'native XXH3-128 loop (limit)', value: value(limitTime), unit,
      note: `${variants > 1 ? kernels[chosen] : 'scalar'} kernel${each}; ${medianNote(theirs[chosen])}; same Buffer, ${slices} slices of ${sliceSeconds} s each`,
    });
    if (unit === 'op/s' && floor) {
      const { empty, typedArrays } = floor;
      row('empty Node-API call (floor)', () => empty(input, out), { note: 'two arguments, returns' });
      row('Node-API reads of both arrays', () => typedArrays(input, out),
        { note: 'napi_get_cb_info + 2x napi_get_typedarray_info, no hash' });
    }
    for (const alg of ['md5', 'sha1', 'sha256']) row(`node:crypto ${alg}`, () => oneShot(alg)(input));
    if (nodeRs) row('@node-rs/xxhash xxh3.xxh128', () => nodeRs.xxh3.xxh128(input), { note: 'returns a BigInt' });
    if (wasm128) row('hash-wasm xxhash128', () => wasm128.init().update(input).digest('binary'));
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
