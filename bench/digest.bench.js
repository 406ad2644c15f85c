'use strict';
// digestBufferTo against Node's crypto, @node-rs/xxhash, hash-wasm, a native XXH3 loop (the
// limit) and an empty Node-API call (the floor for small inputs), all in this one process.
const crypto = require('node:crypto');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { QUICK, measure, report } = require('./lib.js');
const { digestBufferTo } = require('../lib/native.js');
// The package's exports: the same call behind its argument checks, and the allocating one-shot.
const { digestBufferTo: checkedDigestBufferTo, xxh128 } = require('../lib/index.js');

const buildDir = path.resolve(__dirname, '..', process.env.TARVIK_BUILD_DIR || 'build');
const MiB = 1 << 20;

// `lead` bytes past a 64-byte line when the line offset can be measured: where the input starts
// changes the wide kernels' speed, and tarvik and the limit must hash from the same place.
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

function nativeLimit(bytes, seconds, rounds, offset) {
  const exe = path.join(buildDir, 'bench', 'native', 'xxh3_limit');
  const out = execFileSync(exe, [String(bytes), String(seconds), String(rounds), String(offset)], { encoding: 'utf8' });
  return JSON.parse(out);
}

const gbps = (bytes, perOp) => `${(bytes / perOp / 1e9).toFixed(1)}`;
function limitNote(limit) {
  const kernels = Object.entries(limit.kernels);
  const each = kernels.length > 1 ? ` (${kernels.map(([k, t]) => `${k} ${gbps(limit.bytes, t)}`).join(', ')} GB/s)` : '';
  return `${limit.kernel} kernel${each}, input ${limit.offset} B into a line, separate process`;
}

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

    // tarvik and the native loop take turns, so that both see the same background load (the
    // 64 MiB case is bound by memory bandwidth, which other processes share); each keeps its
    // best slice.
    let ours = Infinity;
    let checked = Infinity;
    let budget = Infinity;
    let allocating = Infinity;
    let allocatingHex = Infinity;
    let limit = null;
    for (let r = 0; r < (QUICK ? 1 : 5); r++) {
      ours = Math.min(ours, time(() => digestBufferTo(input, out), 2));
      if (unit === 'op/s') {
        checked = Math.min(checked, time(() => checkedDigestBufferTo(input, out), 2));
        // What xxh128 may cost: the flat call into a Buffer allocated for it.
        budget = Math.min(budget, time(() => digestBufferTo(input, Buffer.allocUnsafe(16)), 2));
        allocating = Math.min(allocating, time(() => xxh128(input), 2));
        allocatingHex = Math.min(allocatingHex, time(() => xxh128(input, 'hex'), 2));
      }
      // Twice the slices of tarvik's: the limit is the best the machine gives, not a match.
      const l = nativeLimit(bytes, seconds, 4, offset);
      if (!limit || l.secondsPerOp < limit.secondsPerOp) limit = l;
    }
    report({ group, name: 'tarvik digestBufferTo', value: value(ours), unit, base: true, note: 'tarvik/native' });
    if (unit === 'op/s') {
      report({ group, name: 'tarvik digestBufferTo, checked', value: value(checked), unit, note: "require('tarvik')" });
      report({ group, name: 'tarvik digestBufferTo + Buffer.allocUnsafe(16)', value: value(budget), unit,
        note: "what xxh128 may cost" });
      report({ group, name: 'tarvik xxh128(data)', value: value(allocating), unit, note: 'new Buffer, like crypto.hash' });
      report({ group, name: "tarvik xxh128(data, 'hex')", value: value(allocatingHex), unit, note: 'string result' });
    }
    report({
      group, name: 'native XXH3-128 loop (limit)', value: value(limit.secondsPerOp), unit,
      note: limitNote(limit),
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
