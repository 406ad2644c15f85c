'use strict';
// The CPU-bound work (XXH3-128 digests, LZ4 blocks) through the package alone, with no peer and
// no native limit, so that the same file runs wherever the add-on loads: `node
// scripts/windows.js bench` runs it with the Windows binary in node.exe under wine and here
// with the Linux one, one after the other, to set the two side by side. No file system is
// involved (under wine a file-system call costs about 1 ms, which says nothing of Windows).
const fs = require('node:fs');
const path = require('node:path');
const { QUICK, measure, report } = require('./lib.js');
const tarvik = require('../lib/native.js');

const MiB = 1 << 20;
const system = `${process.platform}-${process.arch}`;
const sorted = (list) => [...list].sort((x, y) => x - y);

// Rounds of one operation: its best and median seconds.
function rounds(fn, bytes) {
  const seconds = QUICK ? 0.01 : 0.2;
  const times = [];
  for (let r = 0; r < (QUICK ? 1 : 7); r++) times.push(measure(fn, { seconds, rounds: 1, warmup: r === 0 ? 3 : 0 }));
  const s = sorted(times);
  return { best: bytes / s[0], median: bytes / s[(s.length - 1) >> 1] };
}

// Text like a build tool's input: the package's own sources, repeated to `size` bytes.
function corpus(size) {
  const root = path.join(__dirname, '..');
  const parts = [];
  for (const dir of ['lib', 'src/cache', 'src/hash', 'src/lz4', 'src/node', 'test']) {
    for (const name of fs.readdirSync(path.join(root, dir)).sort()) {
      const file = path.join(root, dir, name);
      if (fs.statSync(file).isFile()) parts.push(fs.readFileSync(file));
    }
  }
  const one = Buffer.concat(parts);
  const out = Buffer.allocUnsafe(size);
  for (let at = 0; at < size; at += one.length) one.copy(out, at, 0, Math.min(one.length, size - at));
  return out;
}

async function main() {
  const out = new Uint8Array(16);
  for (const [label, bytes] of QUICK ? [['256 KiB', 256 << 10]] : [['64 MiB', 64 * MiB], ['1 MiB', MiB]]) {
    const input = Buffer.alloc(bytes, 0x5a);
    for (let i = 0; i < bytes; i += 4096) input[i] = i & 0xff;
    const r = rounds(() => tarvik.digestBufferTo(input, out), bytes);
    report({ group: `digestBufferTo, ${label} buffer (CPU only)`, name: system, value: r.best, unit: 'B/s',
      note: `median ${(r.median / 1e9).toFixed(2)} GB/s` });
  }

  const text = corpus(QUICK ? MiB / 4 : 16 * MiB);
  const packed = tarvik.lz4CompressBlock(text);
  const c = rounds(() => tarvik.lz4CompressBlock(text), text.length);
  report({ group: `lz4CompressBlock, ${text.length / MiB} MiB of sources (CPU only)`, name: system, value: c.best,
    unit: 'B/s', note: `median ${(c.median / 1e6).toFixed(0)} MB/s; ratio ${(text.length / packed.length).toFixed(2)}` });
  const d = rounds(() => tarvik.lz4DecompressBlock(packed, text.length), text.length);
  report({ group: `lz4DecompressBlock, ${text.length / MiB} MiB of sources (CPU only)`, name: system, value: d.best,
    unit: 'B/s', note: `median ${(d.median / 1e9).toFixed(2)} GB/s; a new output each call` });
  // Into one kept buffer: the decoder alone, without the fresh pages of a new output.
  const kept = Buffer.alloc(text.length);
  const k = rounds(() => tarvik.lz4DecompressBlockTo(packed, text.length, kept), text.length);
  report({ group: `lz4DecompressBlockTo, ${text.length / MiB} MiB of sources into a kept buffer (CPU only)`, name: system,
    value: k.best, unit: 'B/s', note: `median ${(k.median / 1e9).toFixed(2)} GB/s` });
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
