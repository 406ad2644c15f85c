'use strict';
// lz4ReadAndCompress on a source-like file, against reading the file in JavaScript and then
// compressing it, against the lz4 command-line tool, and against a plain C loop (the limit).
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { QUICK, measureRows, noiseNote, report } = require('./lib.js');
const tarvik = require('../lib/native.js');

const SIZE = QUICK ? 1 << 20 : 64 << 20;
const label = QUICK ? '1 MiB' : '64 MiB';
const group = `lz4ReadAndCompress, ${label} source-like file (page cache warm)`;

// Deterministic text that compresses about as well as real source code (~2.5x with LZ4).
function makeSource(size) {
  const words = ('const let function return if else for while import export from require ' +
    'module exports this new class extends async await try catch throw null undefined true ' +
    'false length push map filter reduce Object keys values JSON stringify parse Buffer fs path ' +
    'readFile writeFile options callback error result value index item node_modules package ' +
    'tsconfig lockfile digest hash cache entry stat size mtime ino dev mode uid gid')
    .split(' ');
  let seed = 0x9e3779b9;
  const rand = () => {
    seed ^= seed << 13; seed >>>= 0;
    seed ^= seed >>> 17;
    seed ^= seed << 5; seed >>>= 0;
    return seed;
  };
  const out = Buffer.alloc(size);
  let pos = 0;
  while (pos < size) {
    const r = rand();
    let token;
    if ((r & 15) === 0) token = '\n' + ' '.repeat((r >>> 4) & 7);
    else if ((r & 15) === 1) token = String(r >>> 8);
    else if ((r & 15) === 2) token = '(' + words[(r >>> 4) % words.length] + ');';
    else token = words[(r >>> 4) % words.length];
    pos += out.write(token + ' ', pos);
  }
  return out;
}

function sourceFile() {
  const dir = path.join(__dirname, '.data');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `lz4-source-${SIZE}.txt`);
  if (!fs.existsSync(file) || fs.statSync(file).size !== SIZE) fs.writeFileSync(file, makeSource(SIZE));
  return file;
}

function blockExports() {
  try {
    tarvik.lz4CompressBound(0);
    return true;
  } catch {
    return false;
  }
}

function have(cmd) {
  return spawnSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' }).status === 0;
}

async function main() {
  const file = sourceFile();
  const first = await tarvik.lz4ReadAndCompress(file);
  const ratio = `ratio ${(SIZE / first.data.length).toFixed(2)}`;
  const opts = QUICK ? {} : { seconds: 1, rounds: 5 };

  // [name, row for measureRows, note, tarvik's own row]
  const rows = [['tarvik lz4ReadAndCompress', { fn: () => tarvik.lz4ReadAndCompress(file), isAsync: true }, ratio, true]];
  if (blockExports()) {
    rows.push(['readFile + tarvik lz4CompressBlock',
      { fn: async () => tarvik.lz4CompressBlock(await fs.promises.readFile(file)), isAsync: true }]);
    rows.push(['readFile + tarvik lz4CompressBlockAsync',
      { fn: async () => tarvik.lz4CompressBlockAsync(await fs.promises.readFile(file)), isAsync: true }]);
  }

  let lz4napi = null;
  try { lz4napi = require('lz4-napi'); } catch { /* optional */ }
  if (lz4napi) {
    rows.push(['readFile + lz4-napi compress',
      { fn: async () => lz4napi.compress(await fs.promises.readFile(file)), isAsync: true }, 'lz4_flex block with a size prefix']);
  }

  if (have('lz4')) {
    // A frame (4 MiB blocks, content checksum) written to /dev/null; includes the process start.
    const run = () => {
      const r = spawnSync('lz4', ['-1', '-q', '-c', file], { stdio: ['ignore', 'ignore', 'inherit'] });
      if (r.status !== 0) throw new Error('lz4 failed');
    };
    rows.push(['lz4 -1 -c FILE > /dev/null', { fn: run }, 'frame, one process per run']);
  }

  const limit = path.resolve(__dirname, '..', process.env.TARVIK_BUILD_DIR || 'build', 'bench', 'native', 'lz4_file_limit');
  if (fs.existsSync(limit)) {
    const native = () => {
      const r = spawnSync(limit, [file, String(opts.seconds ?? 0.02), '1'], { encoding: 'utf8' });
      return r.status === 0 ? Number(r.stdout) : null;
    };
    rows.push(['C loop read + LZ4_compress_default (limit)', { native }, 'no JavaScript, no pool']);
  }

  const measured = await measureRows(rows.map(([, row]) => row), opts);
  rows.forEach(([name, , note, base], i) => {
    if (!measured[i]) return;
    report({ group, name, value: SIZE / measured[i].best, unit: 'B/s', base,
      note: [note, noiseNote(measured[i])].filter(Boolean).join('; ') });
  });
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
