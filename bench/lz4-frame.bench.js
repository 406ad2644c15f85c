'use strict';
// The tarvik lz4 command against the lz4 command on a 64 MiB source-like file, each run a whole
// process (Node's start included for tarvik), in both directions: LZ4 frames between files in
// the page cache. The same call inside this process, and Node's start alone, show where a
// tarvik row's time goes.
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { QUICK, measureRows, noiseNote, report } = require('./lib.js');
const tarvik = require('../lib/native.js');

const SIZE = QUICK ? 1 << 20 : 64 << 20;
const label = QUICK ? '1 MiB' : '64 MiB';
const bin = path.join(__dirname, '..', 'bin', 'tarvik.js');
const dir = path.join(__dirname, '.data');

// Deterministic source-like text (identifiers, numbers, indentation), about 2.5x with LZ4.
function makeSource(size) {
  const words = ('const let function return if else for while import export from require module ' +
    'exports this new class async await try catch throw null undefined true false length push map ' +
    'filter reduce Object keys JSON Buffer fs path options callback error result value index').split(' ');
  let seed = 0x2545f491;
  const out = Buffer.alloc(size);
  for (let pos = 0; pos < size;) {
    seed ^= seed << 13; seed >>>= 0; seed ^= seed >>> 17; seed ^= seed << 5; seed >>>= 0;
    const kind = seed & 15;
    const token = kind === 0 ? '\n' + ' '.repeat((seed >>> 4) & 7)
      : kind === 1 ? String(seed >>> 8) : words[(seed >>> 4) % words.length];
    pos += out.write(token + ' ', pos);
  }
  return out;
}

function run(cmd, args) {
  const r = spawnSync(cmd, args, { stdio: ['ignore', 'ignore', 'inherit'] });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} failed`);
}

async function main() {
  if (spawnSync('lz4', ['--version'], { stdio: 'ignore' }).status !== 0) {
    console.error('lz4-frame bench: the lz4 command is not installed; skipped');
    return;
  }
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `lz4-frame-source-${SIZE}.txt`);
  if (!fs.existsSync(file) || fs.statSync(file).size !== SIZE) fs.writeFileSync(file, makeSource(SIZE));
  const frame = path.join(dir, `lz4-frame-source-${SIZE}.lz4`);
  run('lz4', ['-q', '-f', file, frame]);
  const out = path.join(dir, 'lz4-frame-out');
  const opts = QUICK ? {} : { seconds: 1, rounds: 7 };
  const node = ['node -e 0 (Node start alone)', { fn: () => run(process.execPath, ['-e', '0']) }, 'the floor of a tarvik row'];
  const groups = [
    [`tarvik lz4 compress, ${label} source-like file to a frame file, whole process`, [
      ['tarvik lz4 compress IN OUT', { fn: () => run(process.execPath, [bin, 'lz4', 'compress', file, out]) }, '', true],
      ['lz4 -q -f IN OUT', { fn: () => run('lz4', ['-q', '-f', file, out]) }, 'liblz4 1.9.4, same frame settings'],
      ['lz4FrameCompressFile in this process', { fn: () => tarvik.lz4FrameCompressFile(file, out), isAsync: true },
        'the command less its process'],
      node,
    ]],
    [`tarvik lz4 decompress, ${label} frame file (made by lz4) to a file, whole process`, [
      ['tarvik lz4 decompress IN OUT', { fn: () => run(process.execPath, [bin, 'lz4', 'decompress', frame, out]) }, '', true],
      ['lz4 -d -q -f IN OUT', { fn: () => run('lz4', ['-d', '-q', '-f', frame, out]) }, 'liblz4 1.9.4'],
      ['lz4FrameDecompressFile in this process', { fn: () => tarvik.lz4FrameDecompressFile(frame, out), isAsync: true },
        'the command less its process'],
      node,
    ]],
  ];
  for (const [group, rows] of groups) {
    const measured = await measureRows(rows.map(([, row]) => row), opts);
    rows.forEach(([name, , note, base], i) => {
      if (!measured[i]) return;
      const unit = name.startsWith('node') ? 's/op' : 'B/s';
      const value = unit === 's/op' ? measured[i].best : SIZE / measured[i].best;
      const median = measured[i].best * (1 + measured[i].noise);
      report({ group, name, value, unit, base,
        note: [note, `best ${(measured[i].best * 1e3).toFixed(0)} ms, median ${(median * 1e3).toFixed(0)} ms`,
          noiseNote(measured[i])].filter(Boolean).join('; ') });
    });
  }
  fs.rmSync(out, { force: true });
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
