'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const addon = require('../lib/native.js');
const { xxh128, encode, fixtureDir, pattern } = require('./helpers/hashing.js');

const BUSY = 'XxHash128Stream: cannot use state while an async operation is pending \u2014 await it first';
const INVALID = 'Invalid stream state: expected object from streamAllocState()';
const digestOf = (state) => Buffer.from(addon.streamDigestTo(state, new Uint8Array(16)));

function files(t) {
  const { dir, file } = fixtureDir(t, 'stream');
  const bytes = { small: Buffer.from('small file'), big: pattern(131072 * 2 + 9, 1), chunk: pattern(131072, 2) };
  return { dir, bytes, small: file('small', bytes.small), big: file('big', bytes.big), chunk: file('chunk', bytes.chunk), empty: file('empty', '') };
}

test('streamAddFile feeds a file as streamAddBuffer would feed its bytes', async (t) => {
  const f = files(t);
  for (const [name, p, bytes] of [['small', f.small, f.bytes.small], ['exactly one chunk', f.chunk, f.bytes.chunk],
    ['several chunks', f.big, f.bytes.big], ['empty', f.empty, Buffer.alloc(0)]]) {
    const s = addon.streamAllocState();
    assert.strictEqual(await addon.streamAddFile(s, p), undefined);
    assert.deepStrictEqual(digestOf(s), Buffer.from(await addon.digestFileTo(p, new Uint8Array(16))), name);
    // Seeded, and after other input: the file continues the stream.
    const seeded = addon.streamAllocState(1, 0);
    const byBuffer = addon.streamAllocState(1, 0);
    addon.streamAddString(seeded, 'prefix');
    addon.streamAddString(byBuffer, 'prefix');
    await addon.streamAddFile(seeded, p);
    addon.streamAddBuffer(byBuffer, bytes);
    assert.deepStrictEqual(digestOf(seeded), digestOf(byBuffer), name);
  }
});

test('streamAddFilesSequential and streamAddFilesParallel match the list digests', async (t) => {
  const f = files(t);
  const list = encode([f.small, f.big, '', f.empty, f.chunk]);
  const seq = addon.streamAllocState();
  assert.strictEqual(await addon.streamAddFilesSequential(seq, list), null);
  assert.deepStrictEqual(digestOf(seq), Buffer.from(await addon.encodedPathsDigestFilesSequentialTo(list, new Uint8Array(16))));

  for (const concurrency of [0, 1, 3]) {
    const par = addon.streamAllocState();
    assert.strictEqual(await addon.streamAddFilesParallel(par, list, concurrency), null);
    assert.deepStrictEqual(digestOf(par), Buffer.from(await addon.encodedPathsDigestFilesParallelTo(list, 0, new Uint8Array(16))));
  }
  // After other input, the parallel form feeds exactly the 16-byte digests, in list order.
  const after = addon.streamAllocState();
  addon.streamAddString(after, 'head');
  await addon.streamAddFilesParallel(after, list, 2);
  const perFile = [f.bytes.small, f.bytes.big, null, Buffer.alloc(0), f.bytes.chunk].map((b) => (b ? xxh128(b) : Buffer.alloc(16)));
  assert.deepStrictEqual(digestOf(after), xxh128(Buffer.concat([Buffer.from('head'), ...perFile])));

  // Empty lists feed nothing.
  for (const empty of [Buffer.alloc(0), Buffer.from('no terminator')]) {
    const s = addon.streamAllocState();
    addon.streamAddString(s, 'x');
    assert.strictEqual(await addon.streamAddFilesSequential(s, empty), null);
    assert.strictEqual(await addon.streamAddFilesParallel(s, empty, 0), null);
    assert.deepStrictEqual(digestOf(s), xxh128('x'));
  }
});

test('the state is busy while an ingestion runs, and idle when it settles', async (t) => {
  const f = files(t);
  const list = encode([f.big, f.small]);
  const starts = [
    ['streamAddFile', (s) => addon.streamAddFile(s, f.big)],
    ['streamAddFilesSequential', (s) => addon.streamAddFilesSequential(s, list)],
    ['streamAddFilesParallel', (s) => addon.streamAddFilesParallel(s, list, 2)],
  ];
  for (const [name, start] of starts) {
    const s = addon.streamAllocState();
    const other = addon.streamAllocState();
    const promise = start(s);
    assert.strictEqual(addon.streamIsBusy(s), true, name);
    const refused = [
      () => addon.streamAddBuffer(s, Buffer.from('x')),
      () => addon.streamAddString(s, 'x'),
      () => addon.streamDigestTo(s, new Uint8Array(16)),
      () => addon.streamReset(s),
      () => addon.streamClone(s, other),
      () => addon.streamClone(other, s),
      ...starts.map(([, again]) => () => again(s)),
    ];
    for (const call of refused) assert.throws(call, { name: 'Error', message: BUSY }, name);
    let idleInThen;
    await promise.then(() => { idleInThen = addon.streamIsBusy(s) === false; });
    assert.strictEqual(idleInThen, true, name);
    // The refused calls changed nothing: the digest is that of the files alone.
    const fresh = addon.streamAllocState();
    await start(fresh);
    assert.deepStrictEqual(digestOf(s), digestOf(fresh), name);
  }
});

test('a rejected ingestion leaves the state usable, holding what was fed', async (t) => {
  const f = files(t);
  const missing = path.join(f.dir, 'missing');
  const cases = [
    ['streamAddFile, missing', (s) => addon.streamAddFile(s, missing), 'updateFile: cannot open file', Buffer.alloc(0)],
    ['streamAddFile, directory', (s) => addon.streamAddFile(s, f.dir), 'updateFile: read error', Buffer.alloc(0)],
    ['streamAddFilesSequential, missing', (s) => addon.streamAddFilesSequential(s, encode([f.small, missing, f.big])),
      'hashFilesSequential: cannot open file', f.bytes.small],
    ['streamAddFilesSequential, directory', (s) => addon.streamAddFilesSequential(s, encode([f.small, f.dir])),
      'hashFilesSequential: read error', f.bytes.small],
    ['streamAddFilesParallel', (s) => addon.streamAddFilesParallel(s, encode([f.small, missing]), 0),
      'hash_files: one or more files could not be read', Buffer.alloc(0)],
  ];
  for (const [name, start, message, fed] of cases) {
    const s = addon.streamAllocState();
    addon.streamAddString(s, 'before');
    await assert.rejects(start(s), (e) => e.constructor === Error && e.message === message, name);
    assert.strictEqual(addon.streamIsBusy(s), false, name);
    assert.deepStrictEqual(digestOf(s), xxh128(Buffer.concat([Buffer.from('before'), fed])), name);
    addon.streamAddString(s, 'after');  // usable again
  }
});

test('unreadable files with throwOnError false', async (t) => {
  const f = files(t);
  const missing = path.join(f.dir, 'missing');
  const s = addon.streamAllocState();
  assert.strictEqual(await addon.streamAddFile(s, missing, false), undefined);
  assert.strictEqual(await addon.streamAddFilesSequential(s, encode([missing, f.small, f.dir]), false), null);
  assert.deepStrictEqual(digestOf(s), xxh128(f.bytes.small));
  const p = addon.streamAllocState();
  assert.strictEqual(await addon.streamAddFilesParallel(p, encode([missing, f.small]), 1, false), null);
  assert.deepStrictEqual(digestOf(p), xxh128(Buffer.concat([Buffer.alloc(16), xxh128(f.bytes.small)])));
});

test('argument errors never leave the state busy', () => {
  const s = addon.streamAllocState();
  const list = encode([__filename]);
  const cases = [
    ['path not a string', () => addon.streamAddFile(s, 42), 'TypeError'],
    ['path missing', () => addon.streamAddFile(s), 'TypeError'],
    ['list not a typed array', () => addon.streamAddFilesSequential(s, 'a\0'), 'Error'],
    ['parallel list not a typed array', () => addon.streamAddFilesParallel(s, [1], 1), 'Error'],
    ['concurrency missing', () => addon.streamAddFilesParallel(s, list), 'TypeError'],
    ['concurrency not a number', () => addon.streamAddFilesParallel(s, list, '2'), 'TypeError'],
  ];
  for (const [name, call, kind] of cases) {
    assert.throws(call, { name: kind }, name);
    assert.strictEqual(addon.streamIsBusy(s), false, name);
  }
  for (const notState of [{}, 7, null, Buffer.alloc(584)]) {
    for (const call of [() => addon.streamAddFile(notState, __filename), () => addon.streamAddFilesSequential(notState, list),
      () => addon.streamAddFilesParallel(notState, list, 1)]) {
      assert.throws(call, { name: 'TypeError', message: INVALID });
    }
  }
  assert.deepStrictEqual(digestOf(s), xxh128(Buffer.alloc(0)));
});

test('a state nobody else references survives its ingestion', async (t) => {
  const f = files(t);
  // Only the task holds the external while it runs; collecting it would free the state under
  // the pool thread.
  const ws = [];
  for (let i = 0; i < 8; i++) ws.push(addon.streamAddFilesParallel(addon.streamAllocState(), encode([f.big, f.chunk]), 2));
  require('node:v8').setFlagsFromString('--expose-gc');
  require('node:vm').runInNewContext('gc')();
  assert.deepStrictEqual(await Promise.all(ws), ws.map(() => null));
});
