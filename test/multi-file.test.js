'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const addon = require('../lib/native.js');
const { xxh128, encode, fixtureDir, pattern, EMPTY_DIGEST } = require('./helpers/hashing.js');

const parallel = (list, concurrency = 0, ...rest) =>
  addon.encodedPathsDigestFilesParallelTo(list, concurrency, new Uint8Array(16), ...rest).then(Buffer.from);
const sequential = (list, ...rest) =>
  addon.encodedPathsDigestFilesSequentialTo(list, new Uint8Array(16), ...rest).then(Buffer.from);

// What the two digests are by definition: XXH3-128 of the concatenated per-file Digest128s
// (zeros for an empty or unreadable entry), and XXH3-128 of the concatenated contents.
const parallelOf = (contents) => xxh128(Buffer.concat(contents.map((c) => (c === null ? Buffer.alloc(16) : xxh128(c)))));
const sequentialOf = (contents) => xxh128(Buffer.concat(contents.filter((c) => c !== null)));

function tree(t, count) {
  const { dir, file } = fixtureDir(t, 'multi');
  const files = [];
  for (let i = 0; i < count; i++) {
    // Mostly small files, one past the 131072-byte chunk, names with spaces and UTF-8.
    const size = i === 3 ? 131072 * 2 + 5 : (i * 977) % 5000;
    const bytes = pattern(size, i);
    files.push({ path: file(`f ${i} é.txt`, bytes), bytes });
  }
  return { dir, file, files };
}

test('the sequential digest is xxh128sum of the files concatenated', async (t) => {
  const { files } = tree(t, 6);
  const list = encode(files.map((f) => f.path));
  const got = await sequential(list);
  assert.deepStrictEqual(got, sequentialOf(files.map((f) => f.bytes)));
  const cli = spawnSync('xxh128sum', ['-'], { input: Buffer.concat(files.map((f) => f.bytes)), encoding: 'utf8' });
  if (cli.status === 0) assert.strictEqual(got.toString('hex'), cli.stdout.split(' ')[0]);
  // One file: the same as digestFileTo of it.
  assert.deepStrictEqual(await sequential(encode([files[3].path])),
    Buffer.from(await addon.digestFileTo(files[3].path, new Uint8Array(16))));
});

test('the parallel digest hashes the per-file digests, whatever the concurrency', async (t) => {
  const { files } = tree(t, 70);
  // List lengths that give one job, a few jobs with batches of 1, and several larger batches.
  for (const n of [1, 5, 33, 70]) {
    const chosen = files.slice(0, n);
    const expected = parallelOf(chosen.map((f) => f.bytes));
    for (const concurrency of [-1, 0, 1, 2, 3, 7, 10, 64]) {
      assert.deepStrictEqual(await parallel(encode(chosen.map((f) => f.path)), concurrency), expected, `n=${n} concurrency=${concurrency}`);
    }
  }
  // Many calls at once share the pool without mixing up their results.
  const lists = [files.slice(0, 9), files.slice(20, 70), files.slice(5, 6)];
  const results = await Promise.all(lists.map((l) => parallel(encode(l.map((f) => f.path)), 4)));
  results.forEach((r, i) => assert.deepStrictEqual(r, parallelOf(lists[i].map((f) => f.bytes))));
});

test('EncodedPathList entries: empty entries, trailing bytes, views into a larger buffer', async (t) => {
  const { file } = fixtureDir(t, 'entries');
  const a = file('a', 'alpha');
  const b = file('b', 'bravo');
  const cases = [
    ['empty buffer', Buffer.alloc(0), [], []],
    ['no NUL at all', Buffer.from(a), [], []],
    ['trailing bytes without NUL are ignored', Buffer.from(`${a}\0${b}\0${a}`), ['alpha', 'bravo'], ['alpha', 'bravo']],
    ['empty entry first', Buffer.from(`\0${a}\0`), [null, 'alpha'], ['alpha']],
    ['empty entries in a row', Buffer.from(`${a}\0\0\0${b}\0`), ['alpha', null, null, 'bravo'], ['alpha', 'bravo']],
    ['a single NUL', Buffer.from([0]), [null], []],
  ];
  for (const [name, list, par, seq] of cases) {
    const bytes = (xs) => xs.map((x) => (x === null ? null : Buffer.from(x)));
    const p = par.length === 0 ? EMPTY_DIGEST : parallelOf(bytes(par));
    assert.deepStrictEqual(await parallel(list, 0), p, `parallel: ${name}`);
    assert.deepStrictEqual(await sequential(list), sequentialOf(bytes(seq)), `sequential: ${name}`);
  }
  // A view that begins inside its buffer: parsing starts at the view, not at the buffer.
  const backing = Buffer.from(`junk\0${a}\0${b}\0`);
  const view = backing.subarray(5);
  assert.deepStrictEqual(await parallel(view, 2), parallelOf([Buffer.from('alpha'), Buffer.from('bravo')]));
  assert.deepStrictEqual(await sequential(view), sequentialOf([Buffer.from('alpha'), Buffer.from('bravo')]));
  // More entries than the table's first allocation (16), so it has to grow.
  const many = Array.from({ length: 100 }, (_, i) => (i % 2 ? a : b));
  assert.deepStrictEqual(await parallel(encode(many), 3), parallelOf(many.map((p) => Buffer.from(p === a ? 'alpha' : 'bravo'))));
});

test('unreadable entries, with throwOnError both ways', async (t) => {
  const { dir, files } = tree(t, 3);
  const [f0, f1] = files;
  const missing = path.join(dir, 'missing');
  const cases = [
    ['missing file', missing, 'hashFilesSequential: cannot open file'],
    ['directory', dir, 'hashFilesSequential: read error'],
  ];
  for (const [name, bad, seqMessage] of cases) {
    const list = encode([f0.path, bad, f1.path]);
    await assert.rejects(parallel(list, 2), { message: 'digestFilesParallelTo: one or more files could not be read' }, name);
    await assert.rejects(sequential(list), { message: seqMessage }, name);
    assert.deepStrictEqual(await parallel(list, 2, 0, false), parallelOf([f0.bytes, null, f1.bytes]), name);
    assert.deepStrictEqual(await sequential(list, 0, false), sequentialOf([f0.bytes, f1.bytes]), name);
  }
  // A rejected call writes nothing.
  const out = Buffer.alloc(16, 0x5a);
  await assert.rejects(addon.encodedPathsDigestFilesParallelTo(encode([missing]), 1, out));
  await assert.rejects(addon.encodedPathsDigestFilesSequentialTo(encode([missing]), out));
  assert.deepStrictEqual(out, Buffer.alloc(16, 0x5a));
});

test('list digests: output offsets and argument errors', async (t) => {
  const { files } = tree(t, 2);
  const list = encode(files.map((f) => f.path));
  const out = Buffer.alloc(24, 0xcc);
  assert.strictEqual(await addon.encodedPathsDigestFilesParallelTo(list, 1, out, 8), out);
  const expected = Buffer.alloc(24, 0xcc);
  parallelOf(files.map((f) => f.bytes)).copy(expected, 8);
  assert.deepStrictEqual(out, expected);
  out.fill(0xcc);
  assert.strictEqual(await addon.encodedPathsDigestFilesSequentialTo(list, out, 8), out);
  expected.fill(0xcc);
  sequentialOf(files.map((f) => f.bytes)).copy(expected, 8);
  assert.deepStrictEqual(out, expected);

  // An offset past the end throws; one that leaves less than 16 bytes rejects.
  assert.throws(() => addon.encodedPathsDigestFilesParallelTo(list, 0, new Uint8Array(16), 17),
    { name: 'RangeError', message: 'encodedPathsDigestFilesParallelTo: outputOffset exceeds output buffer size' });
  assert.throws(() => addon.encodedPathsDigestFilesSequentialTo(list, new Uint8Array(16), 17),
    { name: 'RangeError', message: 'encodedPathsDigestFilesSequentialTo: outputOffset exceeds output buffer size' });
  await assert.rejects(addon.encodedPathsDigestFilesParallelTo(list, 0, new Uint8Array(16), 1),
    { message: 'digestFilesParallelTo: output buffer too small' });
  await assert.rejects(addon.encodedPathsDigestFilesSequentialTo(list, new Uint8Array(16), 1),
    { message: 'hashFilesSequential: output buffer too small' });
  await assert.rejects(addon.encodedPathsDigestFilesParallelTo(list, 0, new Uint8Array(15)),
    { message: 'digestFilesParallelTo: output buffer too small' });

  // concurrency is required and must be a number.
  for (const bad of [undefined, '4', null]) {
    assert.throws(() => addon.encodedPathsDigestFilesParallelTo(list, bad, new Uint8Array(16)), { name: 'TypeError' });
  }
  assert.throws(() => addon.encodedPathsDigestFilesParallelTo(list), { name: 'TypeError' });
  // Lists and outputs that are not typed arrays.
  assert.throws(() => addon.encodedPathsDigestFilesParallelTo('a\0', 0, new Uint8Array(16)), { message: 'Invalid argument' });
  assert.throws(() => addon.encodedPathsDigestFilesParallelTo(list, 0, {}), { message: 'Invalid argument' });
  assert.throws(() => addon.encodedPathsDigestFilesSequentialTo([1], new Uint8Array(16)), { message: 'Invalid argument' });
  assert.throws(() => addon.encodedPathsDigestFilesSequentialTo(list, null), { message: 'Invalid argument' });
});

test('package helpers: digestFile, digestFiles, digestFilesSequential', async (t) => {
  const { digestFile, digestFiles, digestFilesSequential } = require('../lib/index.js');
  const { dir, files } = tree(t, 4);
  const paths = files.map((f) => f.path);
  const one = await digestFile(paths[3]);
  assert.ok(Buffer.isBuffer(one));
  assert.deepStrictEqual(one, xxh128(files[3].bytes));
  assert.deepStrictEqual(await digestFiles(paths, { concurrency: 2 }), parallelOf(files.map((f) => f.bytes)));
  assert.deepStrictEqual(await digestFiles(encode(paths)), parallelOf(files.map((f) => f.bytes)));
  assert.deepStrictEqual(await digestFilesSequential(paths), sequentialOf(files.map((f) => f.bytes)));
  const missing = path.join(dir, 'missing');
  await assert.rejects(digestFile(missing),
    { message: `ENOENT: no such file or directory, open '${missing}'`, nativeMessage: 'hashFile: cannot open file' });
  assert.deepStrictEqual(await digestFile(missing, { throwOnError: false }), Buffer.alloc(16));
  assert.deepStrictEqual(await digestFiles([missing, paths[0]], { throwOnError: false }), parallelOf([null, files[0].bytes]));
  assert.deepStrictEqual(await digestFilesSequential([missing, paths[0]], { throwOnError: false }), xxh128(files[0].bytes));
});

test('per-file digests: every entry\'s own digest and status, in list order, whatever the concurrency', async (t) => {
  const { dir, files } = tree(t, 70);
  const missing = path.join(dir, 'missing');
  // [name, entries]: a path, or [path, expected status] for one that cannot be read.
  const cases = [
    ['no entries', []],
    ['one file', [files[3]]],
    ['unreadable entries among readable ones', [files[0], [missing, 1], files[3], [dir, 2], ['', 1], files[1]]],
    ['enough for several batches', files],
  ];
  for (const [name, entries] of cases) {
    const paths = entries.map((e) => (Array.isArray(e) ? e[0] : e.path));
    const status = Buffer.from(entries.map((e) => (Array.isArray(e) ? e[1] : 0)));
    const digests = Buffer.concat(entries.map((e) => (Array.isArray(e) ? Buffer.alloc(16) : xxh128(e.bytes))));
    for (const concurrency of [-1, 0, 1, 3, 10]) {
      const r = await addon.encodedPathsDigestEachFile(encode(paths), concurrency);
      assert.deepStrictEqual(Object.keys(r), ['digests', 'status'], name);
      assert.ok(Buffer.isBuffer(r.digests) && Buffer.isBuffer(r.status), name);
      assert.deepStrictEqual(r.digests, digests, `${name}, concurrency ${concurrency}`);
      assert.deepStrictEqual(r.status, status, `${name}, concurrency ${concurrency}`);
    }
    // The list digest is the digest of these digests.
    const list = encode(paths);
    const { digests: each } = await addon.encodedPathsDigestEachFile(list, 0);
    assert.deepStrictEqual(await parallel(list, 0, 0, false), xxh128(each), name);
  }
  // Calls at once keep their results apart; a view inside a larger buffer is read from its start.
  const lists = [files.slice(0, 9), files.slice(20, 70), files.slice(5, 6)];
  const results = await Promise.all(lists.map((l) => addon.encodedPathsDigestEachFile(encode(l.map((f) => f.path)), 4)));
  results.forEach((r, i) => assert.deepStrictEqual(r.digests, Buffer.concat(lists[i].map((f) => xxh128(f.bytes)))));
  const view = Buffer.concat([Buffer.from('junk\0'), encode([files[2].path])]).subarray(5);
  assert.deepStrictEqual((await addon.encodedPathsDigestEachFile(view, 1)).digests, xxh128(files[2].bytes));
  // concurrency is required and must be a number; the list must be a typed array.
  for (const bad of [undefined, '4', null]) {
    assert.throws(() => addon.encodedPathsDigestEachFile(encode([files[0].path]), bad), { name: 'TypeError' });
  }
  assert.throws(() => addon.encodedPathsDigestEachFile('a\0', 0), { message: 'Invalid argument' });
});

test('package helper digestEachFile: paths or an encoded list; an unreadable file rejects unless told not to', async (t) => {
  const { digestEachFile } = require('../lib/index.js');
  const { dir, files } = tree(t, 4);
  const paths = files.map((f) => f.path);
  const digests = Buffer.concat(files.map((f) => xxh128(f.bytes)));
  for (const input of [paths, encode(paths)]) {
    const r = await digestEachFile(input, { concurrency: 2 });
    assert.deepStrictEqual(r.digests, digests);
    assert.deepStrictEqual(r.status, Buffer.alloc(4));
  }
  const missing = path.join(dir, 'missing');
  for (const [bad, code] of [[missing, 'ENOENT'], [dir, 'EISDIR']]) {
    for (const input of [[paths[0], bad], encode([paths[0], bad])]) {
      await assert.rejects(digestEachFile(input),
        { nativeMessage: 'digestEachFile: one or more files could not be read', path: bad, code }, bad);
    }
  }
  const r = await digestEachFile([missing, paths[1], dir], { throwOnError: false });
  assert.deepStrictEqual(r.status, Buffer.from([1, 0, 2]));
  assert.deepStrictEqual(r.digests, Buffer.concat([Buffer.alloc(16), xxh128(files[1].bytes), Buffer.alloc(16)]));
  // The flat form as the package checks it: the list and the concurrency.
  await assert.rejects(require('../lib/index.js').encodedPathsDigestEachFile(encode(paths), -1),
    { name: 'RangeError', message: /^The value of "concurrency" is out of range/ });
  await assert.rejects(digestEachFile(paths, { concurrency: '2' }), { name: 'TypeError', message: /^The "options\.concurrency" property/ });
});

test('an environment torn down while list digests run exits cleanly', async (t) => {
  // The pool stops under running jobs: they stop reading, the task is dropped unsettled, and
  // nothing may touch freed memory (the ASan pass runs this too).
  const { Worker } = require('node:worker_threads');
  const { files } = tree(t, 30);
  const list = encode(Array.from({ length: 6000 }, (_, i) => files[i % files.length].path));
  const source = `
    const { workerData, parentPort } = require('node:worker_threads');
    const addon = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native.js'))});
    for (let i = 0; i < 4; i++) addon.encodedPathsDigestFilesParallelTo(workerData, 0, new Uint8Array(16));
    addon.streamAddFilesParallel(addon.streamAllocState(), workerData, 3);
    addon.encodedPathsDigestEachFile(workerData, 0);
    addon.encodedPathsDigestFilesSequentialTo(workerData, new Uint8Array(16));
    parentPort.postMessage('started');`;
  for (const how of ['terminate', 'exit']) {
    const worker = new Worker(how === 'exit' ? `${source}\nprocess.exit(0);` : source, { eval: true, workerData: list });
    const exited = new Promise((resolve) => worker.on('exit', resolve));
    if (how === 'terminate') {
      await new Promise((resolve) => worker.once('message', resolve));
      await worker.terminate();
    }
    assert.strictEqual(typeof (await exited), 'number', how);
  }
  // The main environment's pool is untouched.
  assert.deepStrictEqual(await parallel(encode([files[0].path]), 1), parallelOf([files[0].bytes]));
});
