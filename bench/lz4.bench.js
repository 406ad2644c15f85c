'use strict';
// LZ4 block compression and decompression: tarvik against the native liblz4 loop (the limit),
// the LZ4 peers and zlib level 1, on a corpus of real JavaScript/TypeScript/JSON sources, as
// one large block and as 4 KiB pieces.
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const { QUICK, measureRows, pairedRatio, noiseNote, report } = require('./lib.js');
const tarvik = require('../lib/native.js');
const checked = require('../lib/index.js');

const MIB = 1 << 20;
const CORPUS_SIZE = QUICK ? MIB / 4 : 64 * MIB;
const PIECE = 4096;
const PIECES = QUICK ? 64 : 1024;
const root = path.join(__dirname, '..');
const buildDir = path.resolve(root, process.env.TARVIK_BUILD_DIR || 'build');

function optional(name) {
  try {
    return require(name);
  } catch {
    return null;
  }
}
const lz4napi = optional('lz4-napi');
const lz4js = optional('lz4');

// Source files of the installed packages (the project's and Node's own), in a fixed order.
function sourceFiles() {
  const dirs = [path.join(root, 'node_modules'), path.resolve(process.execPath, '../../lib/node_modules')];
  const files = [];
  const walk = (dir) => {
    let entries;
    try {
      entries = fs.readdirSync(dir, { withFileTypes: true });
    } catch {
      return;
    }
    for (const e of entries) {
      const p = path.join(dir, e.name);
      if (e.isDirectory() || (e.isSymbolicLink() && fs.statSync(p, { throwIfNoEntry: false })?.isDirectory())) walk(p);
      else if (/\.(m?js|cjs|ts|json)$/.test(e.name)) files.push(p);
    }
  };
  for (const d of dirs) walk(fs.realpathSync(d));
  return files.sort();
}

// The corpus: those files concatenated, round after round in a shuffled order, up to the size.
// LZ4 sees only 64 KiB back, so later rounds compress like the first. Cached between runs.
function corpus() {
  const cache = path.join(__dirname, '.data', `lz4-corpus-${CORPUS_SIZE}.bin`);
  if (fs.existsSync(cache) && fs.statSync(cache).size === CORPUS_SIZE) return cache;
  const files = sourceFiles();
  const contents = files.map((f) => fs.readFileSync(f)).filter((b) => b.length > 0);
  const out = Buffer.allocUnsafe(CORPUS_SIZE);
  let pos = 0;
  let seed = 12345;
  while (pos < CORPUS_SIZE) {
    const order = contents.map((_, i) => i);
    for (let i = order.length - 1; i > 0; i--) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      const j = seed % (i + 1);
      [order[i], order[j]] = [order[j], order[i]];
    }
    for (const i of order) {
      if (pos >= CORPUS_SIZE) break;
      pos += contents[i].copy(out, pos);
    }
  }
  fs.mkdirSync(path.dirname(cache), { recursive: true });
  fs.writeFileSync(`${cache}.tmp`, out);
  fs.renameSync(`${cache}.tmp`, cache);
  return cache;
}

const file = corpus();
const whole = fs.readFileSync(file);
const pieces = [];
for (let i = 0; i < PIECES; i++) pieces.push(Uint8Array.prototype.slice.call(whole, i * PIECE, (i + 1) * PIECE));
// Ten rounds: the allocating forms are also compared with the To form round by round, and a
// median of pairs needs more than a handful.
const seconds = QUICK ? 0.02 : 0.25;
const rounds = QUICK ? 1 : 10;
// Calls on pieces are short and their figures swing with the garbage collector: more, shorter
// rounds give each row more chances at an undisturbed one in the same time.
const pieceSeconds = QUICK ? 0.02 : 0.25;
const pieceRounds = QUICK ? 1 : 10;

const limitBin = path.join(buildDir, 'bench', 'native', 'lz4_limit');
const piecesFile = path.join(__dirname, '.data', `lz4-pieces-${PIECES}.bin`);

// One round of the native limit for `op`, as a row of measureRows; null without the program.
// The limit reads only the bytes the JavaScript rows use. `output` is how it gets its outputs:
// '' (malloc), 'huge' (fresh, on whole huge pages) or 'reused' (one made beforehand), and
// 'state' has the compressor keep one state for every call.
function nativeLimit(pieceSize, output, op, perRound = seconds) {
  if (!fs.existsSync(limitBin)) return null;
  const input = pieceSize ? piecesFile : file;
  if (pieceSize) fs.writeFileSync(input, whole.subarray(0, PIECES * PIECE));
  let ratio = 0;
  const native = () => {
    const out = execFileSync(limitBin, [input, String(pieceSize), String(perRound), '1', ...(output ? output.split(' ') : []), op], { encoding: 'utf8' });
    const r = JSON.parse(out.trim());
    ratio = r.ratio;
    return r.secondsPerCall;
  };
  return { native, ratio: () => ratio };
}

const ratioNote = (raw, packed) => `ratio ${(raw / packed).toFixed(2)}`;

// One large block: throughput in input (compress) or output (decompress) bytes per second.
async function largeRows() {
  const n = whole.length;
  const label = `${(n / MIB).toFixed(n < MIB ? 2 : 0)} MiB JS/TS/JSON corpus`;
  const block = tarvik.lz4CompressBlock(whole);
  const into = Buffer.alloc(tarvik.lz4CompressBound(n), 1);  // touched: no fresh memory

  // [name, call, compressed size, tarvik's own row, returns a promise]
  const compress = [
    ['tarvik lz4CompressBlock', () => tarvik.lz4CompressBlock(whole), block.length, true],
    ['tarvik lz4CompressBlockAsync', () => tarvik.lz4CompressBlockAsync(whole), block.length, false, true],
    ['tarvik lz4CompressBlockTo (preallocated)', () => tarvik.lz4CompressBlockTo(whole, into), block.length],
  ];
  const decompress = [
    ['tarvik lz4DecompressBlock', () => tarvik.lz4DecompressBlock(block, n), block.length, true],
    ['tarvik lz4DecompressBlockAsync', () => tarvik.lz4DecompressBlockAsync(block, n), block.length, false, true],
    ['tarvik lz4DecompressBlockTo (preallocated)', () => tarvik.lz4DecompressBlockTo(block, n, into), block.length],
  ];
  if (lz4napi) {
    const packed = lz4napi.compressSync(whole);
    compress.push(['lz4-napi compressSync', () => lz4napi.compressSync(whole), packed.length]);
    decompress.push(['lz4-napi uncompressSync', () => lz4napi.uncompressSync(packed), packed.length]);
  }
  if (lz4js) {
    const enc = () => {
      const out = Buffer.allocUnsafe(lz4js.encodeBound(n));
      return out.subarray(0, lz4js.encodeBlock(whole, out));
    };
    compress.push(['lz4 (npm) encodeBlock', enc, enc().length]);
    decompress.push(['lz4 (npm) decodeBlock', () => {
      const out = Buffer.allocUnsafe(n);
      lz4js.decodeBlock(block, out);
      return out;
    }, block.length]);
  }
  const deflated = zlib.deflateSync(whole, { level: 1 });
  compress.push(['zlib.deflateSync level 1', () => zlib.deflateSync(whole, { level: 1 }), deflated.length]);
  decompress.push(['zlib.inflateSync', () => zlib.inflateSync(deflated), deflated.length]);

  for (const [group, rows, op] of [[`lz4 compress, ${label}`, compress, 'compress'], [`lz4 decompress, ${label}`, decompress, 'decompress']]) {
    // A fresh output's first touch costs more than the decoding when it falls on small pages:
    // the limit of the allocating forms is the fastest fresh memory, and that of the To forms
    // an output made beforehand. A decoder can also have a second thread fault its fresh
    // output in ahead of it, as tarvik's allocating decompressors do.
    const limits = [['native liblz4 loop (fresh output, whole huge pages)', nativeLimit(0, 'huge', op)],
      ...(op === 'decompress'
        ? [['native liblz4 loop (fresh output, faulted in ahead by a second thread)', nativeLimit(0, 'prefaulted', op)]]
        : []),
      ['native liblz4 loop (preallocated output)', nativeLimit(0, 'reused', op)]]
      .filter(([, limit]) => limit);
    const measured = await measureRows([
      ...rows.map(([, fn, , , isAsync]) => ({ fn, isAsync })),
      ...limits.map(([, limit]) => limit),
    ], { seconds, rounds });
    // The allocating forms against the To form (row 2), round by round.
    const toForm = measured[2];
    rows.forEach(([name, , packed, base], i) => {
      let note = `${ratioNote(n, packed)}; ${noiseNote(measured[i])}`;
      const paired = i < 2 && toForm ? pairedRatio(measured[i], toForm) : null;
      if (paired) note += `; ${paired.ratio.toFixed(2)}x the To form's time in the same round (median of ${paired.rounds})`;
      report({ group, name, value: n / measured[i].best, unit: 'B/s', base, note });
    });
    const reused = measured[rows.length + limits.length - 1];
    limits.forEach(([name, limit], i) => {
      const m = measured[rows.length + i];
      let note = `the limit; ratio ${limit.ratio().toFixed(2)}; ${noiseNote(m)}`;
      const paired = i < limits.length - 1 && reused ? pairedRatio(m, reused) : null;
      if (paired) note += `; ${paired.ratio.toFixed(2)}x the preallocated loop's time in the same round`;
      report({ group, name, value: n / m.best, unit: 'B/s', note });
    });
  }
}

// 4 KiB pieces, one call per piece: time per call.
async function pieceRows() {
  const blocks = pieces.map((p) => tarvik.lz4CompressBlock(p));
  const into = Buffer.allocUnsafe(tarvik.lz4CompressBound(PIECE));
  // [name, per-piece call (compressors return their output), tarvik's own row]
  const compress = [
    ['tarvik lz4CompressBlock', (i) => tarvik.lz4CompressBlock(pieces[i]), true],
    ['tarvik lz4CompressBlockTo (no allocation)', (i) => into.subarray(0, tarvik.lz4CompressBlockTo(pieces[i], into))],
    ['tarvik lz4CompressBlock, checked (package entry)', (i) => checked.lz4CompressBlock(pieces[i])],
  ];
  // The promise form, time per piece: one call awaited after another (a round trip to a pool
  // thread each), and every piece in flight at once on the pool's threads.
  const promisedRows = [
    ['tarvik lz4CompressBlockAsync, one at a time', async () => {
      for (let i = 0; i < PIECES; i++) await tarvik.lz4CompressBlockAsync(pieces[i]);
    }],
    [`tarvik lz4CompressBlockAsync, ${PIECES} in flight`,
      () => Promise.all(pieces.map((p) => tarvik.lz4CompressBlockAsync(p)))],
  ];
  const decompress = [
    ['tarvik lz4DecompressBlock', (i) => tarvik.lz4DecompressBlock(blocks[i], PIECE), true],
    ['tarvik lz4DecompressBlockTo (no allocation)', (i) => tarvik.lz4DecompressBlockTo(blocks[i], PIECE, into)],
    ['tarvik lz4DecompressBlock, checked (package entry)', (i) => checked.lz4DecompressBlock(blocks[i], PIECE)],
  ];
  if (lz4napi) {
    const napiBlocks = pieces.map((p) => lz4napi.compressSync(p));
    compress.push(['lz4-napi compressSync', (i) => lz4napi.compressSync(pieces[i])]);
    decompress.push(['lz4-napi uncompressSync', (i) => lz4napi.uncompressSync(napiBlocks[i])]);
  }
  if (lz4js) {
    const bound = lz4js.encodeBound(PIECE);
    compress.push(['lz4 (npm) encodeBlock', (i) => {
      const out = Buffer.allocUnsafe(bound);
      return out.subarray(0, lz4js.encodeBlock(pieces[i], out));
    }]);
    decompress.push(['lz4 (npm) decodeBlock', (i) => lz4js.decodeBlock(blocks[i], Buffer.allocUnsafe(PIECE))]);
  }
  const deflated = pieces.map((p) => zlib.deflateSync(p, { level: 1 }));
  compress.push(['zlib.deflateSync level 1', (i) => zlib.deflateSync(pieces[i], { level: 1 })]);
  decompress.push(['zlib.inflateSync', (i) => zlib.inflateSync(deflated[i])]);
  // What a fresh Buffer costs here by itself, before any coding: from JavaScript, and through
  // Node-API (an empty range, for which tarvik returns a new empty Buffer).
  const floor = ['Buffer.allocUnsafeSlow(4096) alone', () => Buffer.allocUnsafeSlow(PIECE)];
  const apiFloor = ['tarvik lz4CompressBlock, empty range', (i) => tarvik.lz4CompressBlock(pieces[i], 0, 0)];
  compress.push(floor, apiFloor);
  decompress.push(floor, apiFloor);

  for (const [group, rows, op] of [['lz4 compress, 4 KiB pieces', compress, 'compress'], ['lz4 decompress, 4 KiB pieces', decompress, 'decompress']]) {
    const limit = nativeLimit(PIECE, '', op, pieceSeconds);
    // liblz4 keeping one state for every call, as tarvik's compressor does on each thread.
    const kept = op === 'compress' ? nativeLimit(PIECE, 'state', op, pieceSeconds) : null;
    const promised = op === 'compress' ? promisedRows : [];
    const measured = await measureRows([
      ...rows.map(([, call]) => ({
        fn: () => {
          for (let i = 0; i < PIECES; i++) call(i);
        },
      })),
      ...(limit ? [limit] : []),
      ...(kept ? [kept] : []),
      ...promised.map(([, fn]) => ({ fn, isAsync: true })),
    ], { seconds: pieceSeconds, rounds: pieceRounds, inner: PIECES });
    const keptRow = kept ? measured[rows.length + (limit ? 1 : 0)] : null;
    const promisedAt = rows.length + (limit ? 1 : 0) + (kept ? 1 : 0);
    rows.forEach(([name, call, base], i) => {
      let note = noiseNote(measured[i]);
      const againstKept = keptRow && i < 3 ? pairedRatio(measured[i], keptRow) : null;
      if (againstKept) {
        note += `; ${(measured[i].best / keptRow.best).toFixed(2)}x best, ${againstKept.ratio.toFixed(2)}x median ` +
          `(${againstKept.rounds} rounds) the time of liblz4 with a kept state`;
      }
      if (op === 'compress' && call !== floor[1] && call !== apiFloor[1]) {
        let packed = 0;
        for (let j = 0; j < PIECES; j++) packed += call(j).length;
        note = `${ratioNote(PIECES * PIECE, packed)}; ${note}`;
      }
      report({ group, name, value: measured[i].best, unit: 's/op', base, note });
    });
    if (limit) report({ group, name: 'native liblz4 loop (malloc)', value: measured[rows.length].best, unit: 's/op', note: `the limit; ${noiseNote(measured[rows.length])}` });
    if (keptRow) report({ group, name: 'native liblz4 loop (malloc, one state kept for every call)', value: keptRow.best, unit: 's/op', note: `the limit; ${noiseNote(keptRow)}` });
    promised.forEach(([name], k) => {
      const m = measured[promisedAt + k];
      const againstKept = keptRow ? pairedRatio(m, keptRow) : null;
      let note = noiseNote(m);
      if (againstKept) {
        note += `; ${(m.best / keptRow.best).toFixed(2)}x best, ${againstKept.ratio.toFixed(2)}x median ` +
          `(${againstKept.rounds} rounds) the time of liblz4 with a kept state on one thread`;
      }
      report({ group, name, value: m.best, unit: 's/op', note });
    });
  }
}

largeRows().then(pieceRows).catch((err) => {
  console.error(err);
  process.exit(1);
});
