'use strict';
// File hashing: a source-tree-like list of small files to one digest, and one large file.
// Peers run side by side in this process; the native limit is a plain C++ loop over the same
// files with the same number of threads (bench/native/files_limit.cc).
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pipeline } = require('node:stream/promises');
const { spawnSync } = require('node:child_process');
const { QUICK, DATA, report, tree, bestOf, interleaved } = require('./lib.js');
const addon = require('../lib/native.js');
const tarvik = require('../lib/index.js');

const FILE_COUNT = QUICK ? 48 : 10000;
const BIG_SIZE = QUICK ? 4 << 20 : 256 << 20;
const BUILD = path.resolve(__dirname, '..', process.env.TARVIK_BUILD_DIR || 'build');
const LIMIT = path.join(BUILD, 'bench', 'native', 'files_limit');

function bigFile(size) {
  const file = path.join(DATA, `big-${size}.bin`);
  if (!fs.existsSync(file) || fs.statSync(file).size !== size) {
    fs.mkdirSync(DATA, { recursive: true });
    const tmp = `${file}.tmp`;
    const fd = fs.openSync(tmp, 'w');
    const chunk = Buffer.alloc(8 << 20);
    for (let at = 0; at < size; at += chunk.length) {
      crypto.randomFillSync(chunk);
      fs.writeSync(fd, chunk, 0, Math.min(chunk.length, size - at));
    }
    fs.closeSync(fd);
    fs.renameSync(tmp, file);
  }
  return file;
}

async function smallFiles() {
  const { paths, bytes } = tree(FILE_COUNT);
  const group = `${FILE_COUNT.toLocaleString('en-US')} files of 1-16 KiB (${(bytes / 1048576).toFixed(1)} MiB) -> one digest`;
  const list = Buffer.from(paths.map((p) => `${p}\0`).join(''));
  for (const p of paths) fs.readFileSync(p);  // warm the page cache
  const out = new Uint8Array(16);
  const jobs = Math.max(1, Math.min(10, Math.max(os.availableParallelism(), 2), Math.ceil(paths.length / 4)));

  const listFile = path.join(DATA, `tree-${FILE_COUNT}.list`);
  fs.writeFileSync(listFile, list);
  const [tarvik, native] = await interleaved(() => addon.encodedPathsDigestFilesParallelTo(list, 0, out), LIMIT,
    ['--list', listFile, '--threads', String(jobs)], QUICK ? 1 : 8, QUICK ? 1 : 12);
  report({ group, name: 'tarvik encodedPathsDigestFilesParallelTo', value: tarvik, unit: 's/op', base: true, note: `${jobs} jobs` });

  const runs = QUICK ? 1 : 5;
  const readFileSha1 = await bestOf(async () => {
    const digests = [];
    for (let i = 0; i < paths.length; i += 64) {
      const contents = await Promise.all(paths.slice(i, i + 64).map((p) => fs.promises.readFile(p)));
      for (const c of contents) digests.push(crypto.createHash('sha1').update(c).digest());
    }
    return crypto.createHash('sha1').update(Buffer.concat(digests)).digest();
  }, runs);
  report({ group, name: '(a) fs.promises.readFile x64 + crypto sha1', value: readFileSha1, unit: 's/op' });

  const { createXXHash128 } = require('hash-wasm');
  const wasm = await createXXHash128();
  const readSyncWasm = await bestOf(() => {
    const digests = Buffer.alloc(paths.length * 16);
    for (let i = 0; i < paths.length; i++) {
      wasm.init();
      wasm.update(fs.readFileSync(paths[i]));
      digests.set(wasm.digest('binary'), i * 16);
    }
    wasm.init();
    wasm.update(digests);
    return wasm.digest('binary');
  }, runs);
  report({ group, name: '(b) fs.readFileSync + hash-wasm xxhash128', value: readSyncWasm, unit: 's/op' });

  const { xxh3 } = require('@node-rs/xxhash');
  const readSyncNapi = await bestOf(() => {
    let acc = 0n;
    for (const p of paths) acc ^= xxh3.xxh128(fs.readFileSync(p));
    return acc;
  }, runs);
  report({ group, name: '    fs.readFileSync + @node-rs/xxhash xxh128', value: readSyncNapi, unit: 's/op' });

  if (native) {
    report({ group, name: '(c) native open/read/XXH3/close loop (limit)', value: native.seconds, unit: 's/op', note: `${native.threads} threads` });
    const mine = Buffer.from(out).toString('hex');
    if (native.digest !== mine) console.error(`files bench: limit digest ${native.digest} differs from tarvik's ${mine}`);
  }
}

// One small file per call, 64 calls in flight as a build tool would issue them: what the
// package's checks and its new Buffer add to the flat call. (One call at a time, each call's
// wait for a pool thread varies more from run to run than the checks cost.)
async function oneSmallFile() {
  const file = path.join(DATA, 'small-4096.bin');
  fs.mkdirSync(DATA, { recursive: true });
  fs.writeFileSync(file, crypto.randomBytes(4096));
  const group = 'one 4 KiB file -> digest, 64 calls in flight';
  const batches = QUICK ? 1 : 50;
  const each = (fn) => async () => {
    for (let b = 0; b < batches; b++) {
      const pending = [];
      for (let i = 0; i < 64; i++) pending.push(fn());
      await Promise.all(pending);
    }
  };
  const flat = each(() => addon.digestFileTo(file, Buffer.alloc(16)));
  const checked = each(() => tarvik.digestFile(file));
  let flatBest = Infinity;
  let checkedBest = Infinity;
  for (let r = 0; r < (QUICK ? 1 : 20); r++) {
    flatBest = Math.min(flatBest, await bestOf(flat, 1));
    checkedBest = Math.min(checkedBest, await bestOf(checked, 1));
  }
  const calls = batches * 64;
  report({ group, name: 'tarvik digestFileTo', value: flatBest / calls, unit: 's/op', base: true, note: 'tarvik/native' });
  report({ group, name: 'tarvik digestFile, checked', value: checkedBest / calls, unit: 's/op', note: "require('tarvik')" });
}

async function oneBigFile() {
  const file = bigFile(BIG_SIZE);
  const group = `one ${BIG_SIZE >> 20} MiB file -> digest (page cache warm)`;
  fs.readFileSync(file);
  const out = new Uint8Array(16);
  const blocks = QUICK ? 1 : 5;
  const runs = QUICK ? 1 : 6;
  const [tarvik, native] = await interleaved(() => addon.digestFileTo(file, out), LIMIT, ['--file', file], blocks, runs);
  report({ group, name: 'tarvik digestFileTo', value: BIG_SIZE / tarvik, unit: 'B/s', base: true });

  const sha1 = await bestOf(() => pipeline(fs.createReadStream(file), crypto.createHash('sha1')), QUICK ? 1 : 3);
  report({ group, name: 'fs.createReadStream | crypto sha1', value: BIG_SIZE / sha1, unit: 'B/s' });

  if (spawnSync('xxh128sum', ['--version']).status === 0) {
    let line = '';
    const cli = await bestOf(() => {
      line = spawnSync('xxh128sum', [file], { encoding: 'utf8' }).stdout;
    }, blocks * runs);
    report({ group, name: 'xxh128sum (whole process)', value: BIG_SIZE / cli, unit: 'B/s' });
    const mine = Buffer.from(out).toString('hex');
    if (!line.startsWith(mine)) console.error(`files bench: xxh128sum printed ${line.trim()}, tarvik ${mine}`);
  }
  if (native) {
    report({ group, name: 'native read/XXH3 loop (limit)', value: BIG_SIZE / native.seconds, unit: 'B/s', note: '128 KiB aligned buffer' });
    const mine = Buffer.from(out).toString('hex');
    if (native.digest !== mine) console.error(`files bench: limit digest ${native.digest} differs from tarvik's ${mine}`);
  }
}

(async () => {
  await smallFiles();
  await oneSmallFile();
  await oneBigFile();
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
