'use strict';
// Inputs that JavaScript detaches while a promise task still works on them: a transfer
// (structuredClone with `transfer`, postMessage to a Worker) moves an ArrayBuffer's memory to a
// new owner, which may free it at once. Every promise export must then neither read nor write
// memory that is gone (the address sanitizer watches), still settle, and give the answer for
// the bytes the input held when the call was made.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const addon = require('../lib/native.js');
const { stateFor, status, rootArg, encodePaths, STATUS } = require('./helpers/cache.js');

require('node:v8').setFlagsFromString('--expose-gc');
const gc = require('node:vm').runInNewContext('gc');
const MIB = 1 << 20;

// Moves the memory of `view` to an ArrayBuffer that is dropped at once and collected with the
// next collection: the view is left detached (length 0). What Node cannot transfer (its Buffer
// pool, external Buffers) Node 20 copies and later releases refuse (DataCloneError): false then.
function detach(view, mustDetach = true) {
  try {
    structuredClone(view.buffer, { transfer: [view.buffer] });
  } catch (err) {
    if (mustDetach || err.name !== 'DataCloneError') throw err;
  }
  if (mustDetach) assert.strictEqual(view.byteLength, 0, 'the view is detached');
  return view.byteLength === 0;
}

// Keeps every pool thread busy for a while (two rounds of compressions per thread, read in
// place from a SharedArrayBuffer), so that a task queued next starts only after the collection
// that follows its call: it then reads what a detach left behind, not the bytes before it.
const blockerBytes = new Uint8Array(new SharedArrayBuffer(6 * MIB));
function occupyPool() {
  return Promise.all(Array.from({ length: 2 * os.availableParallelism() },
    () => addon.lz4CompressBlockAsync(blockerBytes)));
}

// Collects, and lets the pool run, while the task is under way; memory freed meanwhile is
// handed out again and overwritten, so that a task still reading it would see other bytes.
async function collectWhile(promise) {
  for (let i = 0; i < 6; i++) {
    gc();
    for (const size of [4096, 65536, MIB, 8 * MIB]) Buffer.alloc(size, 0xa5);
    await new Promise((resolve) => setImmediate(resolve));
  }
  return promise;
}

// In an ArrayBuffer of its own (not Node's shared pool, which cannot be transferred).
function own(bytes) {
  const copy = Buffer.alloc(bytes.length);
  bytes.copy(copy);
  return copy;
}

function textLike(length, seed) {
  const words = ['const ', 'function ', 'return ', '=> ', '{\n', '}\n', 'import ', 'x'];
  const noise = crypto.createHash('sha256').update(String(seed)).digest();
  const out = Buffer.alloc(length);
  let at = 0;
  let i = 0;
  while (at < length) {
    at += out.write(words[(noise[i % 32] + i) % words.length], at);
    if (i % 7 === 0 && at < length) out[at++] = noise[(i >> 3) % 32];
    i++;
  }
  return out;
}

// Past glibc's largest mmap threshold (32 MiB): freed, the input's pages are unmapped.
const data = textLike(40 * MIB, 1);
blockerBytes.set(data.subarray(0, blockerBytes.length));
const block = addon.lz4CompressBlock(data);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-detach-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
const names = Array.from({ length: 400 }, (_, i) => `f${String(i).padStart(4, '0')}.txt`);
names.forEach((name, i) => fs.writeFileSync(path.join(dir, name), textLike(16384 + i, i)));
const absolute = names.map((n) => path.join(dir, n));
const pathList = () => own(encodePaths(absolute));

// Each LZ4 promise export with its input detached right after the call: from a Buffer of the
// caller's (copied when the call is made) and from a result of the add-on's own (read in place,
// its memory kept until the task is gone).
test('LZ4 promise exports with their input detached mid-task', async () => {
  const fromAddon = await addon.lz4CompressBlockAsync(own(data));
  assert.ok(fromAddon.equals(block));
  const cases = [
    ['lz4CompressBlockAsync, a Buffer of the caller', () => own(data),
      (input) => addon.lz4CompressBlockAsync(input), (r) => assert.ok(r.equals(block))],
    ['lz4CompressBlockAsync, a range', () => own(data),
      (input) => addon.lz4CompressBlockAsync(input, 5, data.length - 9),
      (r) => assert.ok(r.equals(addon.lz4CompressBlock(data, 5, data.length - 9)))],
    ['lz4DecompressBlockAsync, a Buffer of the caller', () => own(block),
      (input) => addon.lz4DecompressBlockAsync(input, data.length), (r) => assert.ok(r.equals(data))],
    ['lz4DecompressBlockAsync, a result of the add-on', () => fromAddon,
      (input) => addon.lz4DecompressBlockAsync(input, data.length), (r) => assert.ok(r.equals(data))],
    ['lz4DecompressAndWrite', () => own(block),
      (input) => addon.lz4DecompressAndWrite(input, data.length, path.join(dir, 'out', 'restored')),
      (r) => {
        assert.strictEqual(r, true);
        assert.ok(fs.readFileSync(path.join(dir, 'out', 'restored')).equals(data));
      }],
  ];
  for (const [name, make, call, check] of cases) {
    const input = make();
    const busy = occupyPool();
    const pending = call(input);
    detach(input, input !== fromAddon);
    check(await collectWhile(pending), name);
    await busy;
  }
});

// The file-digest exports: the path list and the output buffer detached while the files are
// read. A detached output receives nothing; a detached list was copied and gives the answer.
test('file digest exports with their path list or output detached mid-task', async () => {
  const each = await addon.encodedPathsDigestEachFile(pathList(), 4);
  const parallel = await addon.encodedPathsDigestFilesParallelTo(pathList(), 4, Buffer.alloc(16));
  const sequential = await addon.encodedPathsDigestFilesSequentialTo(pathList(), Buffer.alloc(16));
  const first = await addon.digestFileTo(absolute[0], Buffer.alloc(16));
  const cases = [
    ['encodedPathsDigestEachFile', (list) => addon.encodedPathsDigestEachFile(list, 4),
      (r) => assert.deepStrictEqual(r, each)],
    ['encodedPathsDigestFilesParallelTo, list', (list) => addon.encodedPathsDigestFilesParallelTo(list, 4, Buffer.alloc(16)),
      (r) => assert.ok(r.equals(parallel))],
    ['encodedPathsDigestFilesSequentialTo, list', (list) => addon.encodedPathsDigestFilesSequentialTo(list, Buffer.alloc(16)),
      (r) => assert.ok(r.equals(sequential))],
  ];
  for (const [name, call, check] of cases) {
    const list = pathList();
    const busy = occupyPool();
    const pending = call(list);
    detach(list);
    check(await collectWhile(pending), name);
    await busy;
  }
  for (const [name, call] of [
    ['encodedPathsDigestFilesParallelTo, output', (out) => addon.encodedPathsDigestFilesParallelTo(pathList(), 4, out)],
    ['encodedPathsDigestFilesSequentialTo, output', (out) => addon.encodedPathsDigestFilesSequentialTo(pathList(), out)],
    ['digestFileTo, output', (out) => addon.digestFileTo(absolute[0], out)],
  ]) {
    const out = Buffer.alloc(4096);
    const busy = occupyPool();
    const pending = call(out);
    detach(out);
    await collectWhile(pending);
    await busy;
    assert.strictEqual(out.length, 0, name);
  }
  assert.strictEqual(first.length, 16);
});

// Feeding files into a stream state: the list detached while the files are read.
test('stream file exports with their path list detached mid-task', async () => {
  const digestOf = async (feed) => {
    const state = addon.streamAllocState();
    await feed(state);
    return addon.streamDigestTo(state, Buffer.alloc(16)).toString('hex');
  };
  for (const [name, feed] of [
    ['streamAddFilesSequential', (s, list) => addon.streamAddFilesSequential(s, list)],
    ['streamAddFilesParallel', (s, list) => addon.streamAddFilesParallel(s, list, 4)],
  ]) {
    const want = await digestOf((s) => feed(s, pathList()));
    const got = await digestOf(async (s) => {
      const list = pathList();
      const busy = occupyPool();
      const pending = feed(s, list);
      detach(list);
      await collectWhile(pending);
      await busy;
    });
    assert.strictEqual(got, want, name);
  }
});

// The cache exports: lists, root, payload items, the image an open lent, and the state buffer
// itself detached while the pool works on them. What was copied gives the answer; a detached
// state receives no answer, and its promise settles all the same.
test('cache exports with their inputs detached mid-task', async () => {
  const cacheFile = path.join(dir, 'detach.cache');
  const payload = textLike(3 * MIB, 7);
  const raw = textLike(MIB, 8);
  const write = (state, detachAll) => {
    const list = own(encodePaths(names));
    const root = own(rootArg(dir));
    const items = [own(payload)];
    const plain = [own(raw)];
    const busy = occupyPool();
    const pending = addon.cacheWriteNew(state, list, root, items, plain);
    if (detachAll) [list, root, ...items, ...plain].forEach((view) => detach(view));
    return Promise.all([pending, busy]).then(([written]) => written);
  };
  assert.strictEqual(await collectWhile(write(stateFor(cacheFile, { fileCount: names.length }), true)), 0);

  // The open sees the cache as written from the bytes at call time.
  const state = stateFor(cacheFile, { fileCount: names.length });
  const list = own(encodePaths(names));
  const root = own(rootArg(dir));
  let busy = occupyPool();
  const opening = addon.cacheOpen(state, list, root);
  detach(list);
  detach(root);
  const image = await collectWhile(opening);
  await busy;
  // Files written moments ago are re-hashed (racy stat times): refreshed, not changed.
  const unchanged = [STATUS.Unchanged, STATUS.StatRefreshed];
  assert.ok(unchanged.includes(status(state)), `status ${status(state)}`);
  assert.ok(image.includes(raw));

  // The lent image, detached while the write stores it, and its list and payloads as well.
  const payloads = [[own(payload)], [own(raw)]];
  busy = occupyPool();
  const writing = addon.cacheWrite(state, image, null, rootArg(dir), ...payloads);
  detach(image, false);
  payloads.flat().forEach((item) => detach(item));
  assert.strictEqual(await collectWhile(writing), 0);
  await busy;
  const check = stateFor(cacheFile, { fileCount: names.length });
  const reopened = await addon.cacheOpen(check, encodePaths(names), rootArg(dir));
  assert.ok(unchanged.includes(status(check)), `status ${status(check)}`);
  assert.ok(reopened.includes(raw));
  addon.cacheClose(check);

  // State buffers detached: the promises settle; the lock taken for a detached state is given
  // back rather than lost.
  for (const call of [(st) => addon.cacheOpenLockOnly(st), (st) => addon.cacheWaitUnlocked(st, 5000),
    (st) => addon.cacheOpen(st, encodePaths(names), rootArg(dir))]) {
    const st = own(stateFor(cacheFile, { fileCount: names.length }));
    busy = occupyPool();
    const pending = call(st);
    detach(st);
    await collectWhile(pending);
    await busy;
  }
  const last = stateFor(cacheFile, { fileCount: names.length });
  assert.strictEqual(await addon.cacheWriteNew(last, encodePaths(names), rootArg(dir), null, null), 0);
});
