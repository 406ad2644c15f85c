'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { unprivileged } = require('./helpers/unprivileged.js');
const { spawnSync } = require('node:child_process');
const addon = require('../lib/native.js');
const { xxh128, fixtureDir, pattern, EMPTY_DIGEST } = require('./helpers/hashing.js');

test('digestFileTo hashes whole files across the one-chunk boundary', async (t) => {
  const { file } = fixtureDir(t, 'digest');
  // 131072 is the chunk: below it one read and a one-shot hash, from it on the streaming path.
  for (const size of [0, 1, 131071, 131072, 131073, 3 * 131072 + 17]) {
    const bytes = pattern(size, size);
    const out = new Uint8Array(16);
    const result = await addon.digestFileTo(file(`f${size}`, bytes), out);
    assert.strictEqual(result, out, `size ${size}: resolves with out`);
    assert.deepStrictEqual(Buffer.from(out), xxh128(bytes), `size ${size}`);
  }
  const out = Buffer.alloc(16, 0xee);
  await addon.digestFileTo(file('empty', ''), out);
  assert.deepStrictEqual(out, EMPTY_DIGEST);
});

test('digestFileTo writes 16 bytes at outOffset and nothing else', async (t) => {
  const { file } = fixtureDir(t, 'digest');
  const p = file('a', 'hello');
  const out = Buffer.alloc(40, 0xaa);
  await addon.digestFileTo(p, out, 7);
  const expected = Buffer.alloc(40, 0xaa);
  xxh128('hello').copy(expected, 7);
  assert.deepStrictEqual(out, expected);
  // The last possible offset, and a typed-array view that starts inside its buffer.
  const backing = new Uint8Array(64).fill(1);
  const view = new Uint8Array(backing.buffer, 8, 32);
  await addon.digestFileTo(p, view, 16);
  assert.deepStrictEqual(Buffer.from(backing.subarray(24, 40)), xxh128('hello'));
  assert.ok(backing.subarray(0, 24).every((b) => b === 1) && backing.subarray(40).every((b) => b === 1));
});

test('digestFileTo checks its output synchronously', () => {
  const message = 'digestFileTo: outOffset + 16 exceeds output buffer size';
  for (const [name, out, ...rest] of [
    ['15 bytes', new Uint8Array(15)],
    ['offset one past the last fit', new Uint8Array(32), 17],
    ['offset past the end', new Uint8Array(16), 100],
    ['offset -1 (4294967295)', new Uint8Array(32), -1],
  ]) {
    assert.throws(() => addon.digestFileTo(__filename, out, ...rest), { name: 'RangeError', message }, name);
  }
  // Not a typed array: the failed Node-API query's own error.
  assert.throws(() => addon.digestFileTo(__filename, [0, 0]), { name: 'Error', message: 'Invalid argument' });
  assert.throws(() => addon.digestFileTo(42, new Uint8Array(16)), { name: 'TypeError' });
});

test('digestFileTo on files it cannot read, with throwOnError both ways', async (t) => {
  const { dir } = fixtureDir(t, 'digest');
  const cases = [
    ['missing file', path.join(dir, 'nope'), 'hashFile: cannot open file'],
    ['directory', dir, 'hashFile: read error'],
    ['empty path', '', 'hashFile: cannot open file'],
    // open() would stop at the NUL and hash the directory's sibling "x"; no file has this name.
    ['path with a NUL', `${__filename}\0x`, 'hashFile: cannot open file'],
  ];
  for (const [name, p, message] of cases) {
    const out = Buffer.alloc(20, 0xff);
    await assert.rejects(addon.digestFileTo(p, out), (e) => {
      assert.strictEqual(e.constructor, Error, name);
      assert.strictEqual(e.message, message, name);
      assert.strictEqual(e.code, undefined, name);
      return true;
    });
    assert.deepStrictEqual(out, Buffer.alloc(20, 0xff), `${name}: nothing written on rejection`);
    for (const flag of [false, 0]) {
      // false, and a non-boolean (which leaves the default, true) behave differently.
      const promise = addon.digestFileTo(p, out, 2, flag);
      if (flag === false) {
        assert.strictEqual(await promise, out);
        assert.deepStrictEqual(out, Buffer.concat([Buffer.alloc(2, 0xff), Buffer.alloc(16), Buffer.alloc(2, 0xff)]), name);
      } else {
        await assert.rejects(promise, { message });
      }
      out.fill(0xff);
    }
  }
});

test('digestFileTo resolves without writing when its output was detached meanwhile', async () => {
  const out = new Uint8Array(16);
  const promise = addon.digestFileTo(__filename, out);
  structuredClone(out.buffer, { transfer: [out.buffer] });
  assert.strictEqual(await promise, out);
  assert.strictEqual(out.length, 0);
});

test('files readable but not owned are hashed by every file digest', { skip: process.getuid?.() !== 0 && 'needs root to drop privileges' }, (t) => {
  // O_NOATIME is refused (EPERM) on files the process does not own; the open must fall back.
  const { dir, file } = fixtureDir(t, 'notowned');
  fs.chmodSync(dir, 0o755);
  const big = pattern(200000, 3);
  const a = file('a', 'owned by root');
  const b = file('b', big);
  for (const p of [a, b]) fs.chmodSync(p, 0o644);
  const nobody = unprivileged();
  const script = `
    const addon = require(${JSON.stringify(path.join(nobody.root, 'lib', 'native.js'))});
    const hex = (b) => Buffer.from(b).toString('hex');
    (async () => {
      const list = Buffer.from(${JSON.stringify(`${a}\0${b}\0`)});
      const s = addon.streamAllocState();
      await addon.streamAddFile(s, ${JSON.stringify(b)});
      console.log(JSON.stringify({
        uid: process.getuid(),
        file: hex(await addon.digestFileTo(${JSON.stringify(b)}, new Uint8Array(16))),
        parallel: hex(await addon.encodedPathsDigestFilesParallelTo(list, 0, new Uint8Array(16))),
        sequential: hex(await addon.encodedPathsDigestFilesSequentialTo(list, new Uint8Array(16))),
        stream: hex(addon.streamDigestTo(s, new Uint8Array(16))),
      }));
    })().catch((e) => { console.log(JSON.stringify({ error: e.message })); });`;
  const r = spawnSync(nobody.node, ['-e', script], { ...nobody, encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stderr);
  const got = JSON.parse(r.stdout);
  assert.deepStrictEqual(got, {
    uid: 65534,
    file: xxh128(big).toString('hex'),
    parallel: xxh128(Buffer.concat([xxh128('owned by root'), xxh128(big)])).toString('hex'),
    sequential: xxh128(Buffer.concat([Buffer.from('owned by root'), big])).toString('hex'),
    stream: xxh128(big).toString('hex'),
  });
});
