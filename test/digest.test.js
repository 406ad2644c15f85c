'use strict';
// One-shot digests against xxh128sum (Debian's xxhash package), an independent implementation
// that prints XXH3-128 in the same canonical byte order, plus every range rule and message.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const addon = require('../lib/native.js');
const { xxh128: reference } = require('./helpers/hashing.js');
const { windowsLacks } = require('./helpers/platform.js');

const { digestBufferTo, digestBufferRangeTo, digestStringTo, digestHex } = addon;
const EMPTY = '99aa06d3014798d86001c324468d497f';
const addonFile = path.resolve(process.env.TARVIK_ADDON || path.join(__dirname, '..', 'build', 'tarvik.node'));

const hex = (bytes) => Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString('hex');
function pattern(n) {
  const b = Buffer.allocUnsafe(n);
  for (let i = 0; i < n; i++) b[i] = (i * 131 + (i >>> 9)) & 0xff;
  return b;
}

// Digests of many inputs from one xxh128sum run; where there is no xxh128sum (Windows), from
// the tests' other independent implementation.
function oracle(inputs) {
  if (windowsLacks('posixTools')) return inputs.map((bytes) => reference(bytes).toString('hex'));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-digest-'));
  try {
    const files = inputs.map((bytes, i) => {
      const f = path.join(dir, String(i));
      fs.writeFileSync(f, bytes);
      return f;
    });
    const out = execFileSync('xxh128sum', files, { encoding: 'utf8', maxBuffer: 1 << 24 });
    const byFile = new Map(out.trim().split('\n').map((l) => {
      const [digest, file] = l.split(/\s+/);
      return [file, digest];
    }));
    return files.map((f) => byFile.get(f));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// XXH3's internal boundaries: the short cases up to 240 bytes, 64-byte stripes, 1024-byte
// blocks, and a size that leaves a partial stripe and block behind.
const BUFFER_SIZES = [0, 1, 3, 4, 8, 9, 16, 17, 128, 129, 240, 241, 255, 256, 257, 1023, 1024,
  1025, 4096, 65537, (1 << 20) + 7];

test('digests of buffers equal xxh128sum at every internal boundary', () => {
  const inputs = BUFFER_SIZES.map(pattern);
  const expected = oracle(inputs);
  const out = new Uint8Array(16);
  inputs.forEach((input, i) => {
    assert.strictEqual(hex(digestBufferTo(input, out)), expected[i], `digestBufferTo, ${input.length} bytes`);
    // The same bytes seen as a range in the middle of a larger buffer.
    const padded = Buffer.concat([Buffer.from([1, 2, 3]), input, Buffer.from([4])]);
    digestBufferRangeTo(padded, 3, input.length, out);
    assert.strictEqual(hex(out), expected[i], `digestBufferRangeTo, ${input.length} bytes`);
    // A subarray's data pointer already includes its byte offset.
    assert.strictEqual(hex(digestBufferTo(padded.subarray(3, 3 + input.length), out)), expected[i]);
    assert.strictEqual(digestHex(input), expected[i], `digestHex, ${input.length} bytes`);
    assert.strictEqual(digestHex(padded, 3, input.length), expected[i], `digestHex range, ${input.length} bytes`);
    assert.strictEqual(digestHex(padded.subarray(0, 3 + input.length), 3), expected[i], `digestHex from an offset`);
  });
  assert.strictEqual(expected[0], EMPTY);
});

// Strings whose UTF-8 form has a given length, with the multi-byte characters placed so that
// they straddle the reading boundaries (8191 bytes fit the first buffer, 65535 the second).
function stringOf(bytes, char) {
  const w = Buffer.byteLength(char);
  const count = Math.floor(bytes / w);
  return 'a'.repeat(bytes - count * w) + char.repeat(count);
}
const STRING_CASES = [];
for (const n of [0, 1, 8186, 8187, 8190, 8191, 8192, 8193, 65535, 65536, 65537, 200003]) {
  STRING_CASES.push([`${n} ASCII bytes`, 'b'.repeat(n)]);
}
for (const char of ['\u00e9', '\u20ac', '\u{1f600}']) {
  for (const n of [8186, 8187, 8188, 8189, 8190, 8191, 8192, 8194, 65534, 65535, 65536, 65538, 100001]) {
    const s = stringOf(n, char);
    STRING_CASES.push([`${Buffer.byteLength(s)} bytes ending in U+${char.codePointAt(0).toString(16)}`, s]);
  }
}
// A first read that stops before a four-byte character at 8188, 8189 and 8190 bytes in.
for (const lead of [8188, 8189, 8190]) STRING_CASES.push([`emoji after ${lead} bytes`, 'c'.repeat(lead) + '\u{1f680}' + 'tail']);
STRING_CASES.push(['lone surrogates', 'x\ud800y\udfffz'.repeat(3000)]);

test('digests of strings equal xxh128sum over their UTF-8 bytes', () => {
  const expected = oracle(STRING_CASES.map(([, s]) => Buffer.from(s, 'utf8')));
  const out = new Uint8Array(16);
  STRING_CASES.forEach(([label, s], i) => {
    assert.strictEqual(hex(digestStringTo(s, out)), expected[i], label);
    assert.strictEqual(hex(digestBufferTo(Buffer.from(s, 'utf8'), out)), expected[i], label);
    assert.strictEqual(digestHex(s), expected[i], `digestHex, ${label}`);
  });
});

test('empty input in every form hashes as the empty string', () => {
  const out = new Uint8Array(16);
  const empties = [
    () => digestBufferTo(new Uint8Array(0), out),
    () => digestBufferTo('not an array', out),
    () => digestBufferTo(undefined, out),
    () => digestBufferRangeTo(pattern(10), 10, 0, out),
    () => digestBufferRangeTo(pattern(10), 0, null, out),
    () => digestStringTo('', out),
    ...[undefined, null, 42, {}, Buffer.from('abc'), Symbol('s')].map((v) => () => digestStringTo(v, out)),
  ];
  for (const call of empties) {
    out.fill(0);
    assert.strictEqual(call(), out);
    assert.strictEqual(hex(out), EMPTY, call.toString());
  }
});

// [description, size of out, arguments after out, offset the digest lands at or RangeError message]
const OUT_CASES = (name, call) => [
  ['exactly 16 bytes, no offset', 16, [], 0],
  ['offset at length - 16', 20, [4], 4],
  ['offset one past length - 16', 20, [5], `${name}: outOffset + 16 exceeds output buffer size`],
  ['offset equal to the length', 20, [20], `${name}: outOffset + 16 exceeds output buffer size`],
  ['offset beyond the end', 20, [1000], `${name}: outOffset + 16 exceeds output buffer size`],
  ['offset -1 reads as 4294967295', 20, [-1], `${name}: outOffset + 16 exceeds output buffer size`],
  ['offset 2^32 + 4 reads as 4', 20, [2 ** 32 + 4], 4],
  ['fractional offset is truncated', 24, [3.9], 3],
  ['non-number offsets read as 0', 20, ['4'], 0],
  ['null offset reads as 0', 20, [null], 0],
  ['NaN offset reads as 0', 20, [NaN], 0],
  ['15-byte output', 15, [], `${name}: outOffset + 16 exceeds output buffer size`],
].map(([label, size, rest, want]) => [label, (out) => call(out, ...rest), size, want]);

const FUNCTIONS = [
  ['digestBufferTo', (out, ...rest) => digestBufferTo(pattern(5), out, ...rest)],
  ['digestBufferRangeTo', (out, ...rest) => digestBufferRangeTo(pattern(9), 2, 5, out, ...rest)],
  ['digestStringTo', (out, ...rest) => digestStringTo('h\u00e9llo', out, ...rest)],
];

test('the output rules: offsets, lengths and untouched bytes', () => {
  for (const [name, call] of FUNCTIONS) {
    const reference = hex(call(new Uint8Array(16)));
    assert.notStrictEqual(reference, hex(new Uint8Array(16)));
    for (const [label, run, size, want] of OUT_CASES(name, call)) {
      const out = new Uint8Array(size).fill(0xee);
      if (typeof want === 'string') {
        assert.throws(() => run(out), (err) => err instanceof RangeError && err.message === want &&
          err.code === undefined, `${name}: ${label}`);
        assert.ok(out.every((b) => b === 0xee), `${name}: ${label} wrote into out`);
        continue;
      }
      assert.strictEqual(run(out), out, `${name}: ${label} returns out`);
      const expected = Buffer.alloc(size, 0xee);
      Buffer.from(reference, 'hex').copy(expected, want);
      assert.strictEqual(hex(out), expected.toString('hex'), `${name}: ${label}`);
    }
  }
});

test('an output that is not a byte array of 16 elements fails the output check', () => {
  for (const [name, call] of FUNCTIONS) {
    const message = `${name}: outOffset + 16 exceeds output buffer size`;
    // A Float64Array of 2 elements is 16 bytes long but reads as 2.
    for (const out of [undefined, null, [], {}, 'sixteen chars!!!', new ArrayBuffer(16), new Float64Array(2)]) {
      assert.throws(() => call(out), { name: 'RangeError', message }, `${name} with ${Object.prototype.toString.call(out)}`);
    }
  }
  // Element counts stand for bytes: a Float64Array of 16 elements takes the digest in its
  // first 16 bytes, and one of 2 elements hashes as 2 bytes.
  const wide = new Float64Array(16);
  digestBufferTo(pattern(5), wide);
  assert.strictEqual(hex(new Uint8Array(wide.buffer, 0, 16)), hex(digestBufferTo(pattern(5), new Uint8Array(16))));
  assert.ok(new Uint8Array(wide.buffer, 16).every((b) => b === 0));
  const f64 = new Float64Array([1.5, -2]);
  const bytes = new Uint8Array(f64.buffer);
  assert.strictEqual(hex(digestBufferTo(f64, new Uint8Array(16))), hex(digestBufferTo(bytes.subarray(0, 2), new Uint8Array(16))));
});

test('digestBufferRangeTo: range rules, checked before the output, without wrapping', () => {
  const input = pattern(10);
  const RANGE = 'digestBufferRangeTo: offset + length exceeds buffer size';
  const OUT = 'digestBufferRangeTo: outOffset + 16 exceeds output buffer size';
  const digestOf = (bytes) => hex(digestBufferTo(bytes, new Uint8Array(16)));
  const cases = [
    // [offset, length, expected digest input or message]
    [0, 10, input],
    [3, 7, input.subarray(3)],
    [10, 0, Buffer.alloc(0)],
    [4, 7, RANGE],
    [0, 11, RANGE],
    [11, 0, RANGE],
    [0xffffffff, 2, RANGE], // offset + length wraps to 1 in 32 bits
    [2, 0xffffffff, RANGE],
    [-1, 0, RANGE],
    [2, -1, RANGE],
    ['3', 4, input.subarray(0, 4)], // a string offset reads as 0
    [3, undefined, Buffer.alloc(0)], // the length is required: missing reads as 0
  ];
  for (const [offset, length, want] of cases) {
    const out = new Uint8Array(16).fill(0xee);
    const label = `offset ${String(offset)}, length ${String(length)}`;
    if (typeof want === 'string') {
      assert.throws(() => digestBufferRangeTo(input, offset, length, out), { name: 'RangeError', message: want }, label);
      // With both wrong, the range is reported.
      assert.throws(() => digestBufferRangeTo(input, offset, length, new Uint8Array(1)), { message: want }, label);
      assert.ok(out.every((b) => b === 0xee));
    } else {
      assert.strictEqual(hex(digestBufferRangeTo(input, offset, length, out)), digestOf(want), label);
    }
  }
  // The output offset is read only from a fifth argument.
  assert.throws(() => digestBufferRangeTo(input, 0, 1, new Uint8Array(16), 1), { message: OUT });
  assert.strictEqual(hex(digestBufferRangeTo(input, 0, 1, new Uint8Array(16), undefined)), digestOf(input.subarray(0, 1)));
});

test('digestHex: the same range rules, a string of 32 digits, and empty input for anything else', () => {
  const input = pattern(10);
  const RANGE = 'digestHex: offset + length exceeds buffer size';
  const digestOf = (bytes) => hex(digestBufferTo(bytes, new Uint8Array(16)));
  const cases = [
    // [arguments after the input, expected digest input or message]
    [[], input], [[3], input.subarray(3)], [[10], Buffer.alloc(0)], [[3, 4], input.subarray(3, 7)],
    [[10, 0], Buffer.alloc(0)], [[11], RANGE], [[4, 7], RANGE], [[0, 11], RANGE], [[0xffffffff, 2], RANGE],
    [[2, 0xffffffff], RANGE], [[-1], RANGE],
    [[3, undefined], Buffer.alloc(0)], // a length argument that is not a number reads as 0
  ];
  for (const [rest, want] of cases) {
    const label = `digestHex(input, ${rest.map(String).join(', ')})`;
    if (typeof want === 'string') assert.throws(() => digestHex(input, ...rest), { name: 'RangeError', message: want }, label);
    else assert.strictEqual(digestHex(input, ...rest), digestOf(want), label);
  }
  for (const other of [undefined, null, 42, {}, Symbol('s')]) assert.strictEqual(digestHex(other), EMPTY);
  assert.match(digestHex('abc'), /^[0-9a-f]{32}$/);

  // The package's form: any view by its bytes; a string takes no range.
  const tarvik = require('../lib/index.js');
  const words = new Uint16Array([1, 2, 3]);
  assert.strictEqual(tarvik.digestHex(words), digestOf(Buffer.from(words.buffer)));
  assert.strictEqual(tarvik.digestHex(words, 2, 2), digestOf(Buffer.from(words.buffer, 2, 2)));
  assert.strictEqual(tarvik.digestHex('abc'), '06b05ab6733a618578af5f94892f3950');
  assert.throws(() => tarvik.digestHex('abc', 1), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
  assert.throws(() => tarvik.digestHex(input, -1), { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' });
  assert.throws(() => tarvik.digestHex(input, 0, 11), { name: 'RangeError', message: RANGE });
});

test('calls with missing arguments throw the output error and never crash', () => {
  for (const [name, fn] of [['digestBufferTo', digestBufferTo], ['digestBufferRangeTo', digestBufferRangeTo],
    ['digestStringTo', digestStringTo]]) {
    assert.throws(() => fn(), { name: 'RangeError', message: `${name}: outOffset + 16 exceeds output buffer size` });
  }
  // Extra arguments beyond the ones read change nothing.
  const out = new Uint8Array(16);
  digestStringTo('abc', out, 0, 1, 2, 3, 4, 5, 6, 7);
  assert.strictEqual(hex(out), hex(digestBufferTo(Buffer.from('abc'), new Uint8Array(16))));
});

test('a long string whose buffer cannot be allocated throws instead of hashing something else', (t) => {
  if (process.env.TARVIK_SANITIZED) {
    t.skip('the sanitizer runtime owns malloc, so the failing allocator cannot be preloaded');
    return;
  }
  const shim = path.join(path.dirname(addonFile), 'test', 'native', 'fail_malloc.so');
  if (!fs.existsSync(shim)) {
    t.skip(`${shim} is not built`);
    return;
  }
  // A string of n UTF-8 bytes above 65535 is read into a heap buffer of exactly n + 1 bytes;
  // a string one byte shorter needs a different size and must still hash.
  // [label, character, repeat, tail]: the child builds the same string (argv cannot carry it).
  for (const recipe of [['65536 ASCII bytes', 'q', 65536, ''], ['123457 bytes of two-byte characters', '\u00e9', 61728, 'x']]) {
    const [label, char, count, tail] = recipe;
    const long = char.repeat(count) + tail;
    const bytes = Buffer.byteLength(long);
    const script = `
      const addon = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native.js'))});
      const [, char, count, tail] = JSON.parse(process.argv[1]);
      const long = char.repeat(count) + tail;
      const shorter = long.slice(0, -1);
      const out = new Uint8Array(20).fill(0xee);
      const result = {};
      try { addon.digestStringTo(long, out, 2); result.threw = false; }
      catch (e) { result.threw = true; result.kind = e.constructor.name; result.message = e.message; result.code = e.code; }
      result.untouched = out.every((b) => b === 0xee);
      result.shorter = Buffer.from(addon.digestStringTo(shorter, new Uint8Array(16))).toString('hex');
      console.log(JSON.stringify(result));`;
    const shorter = long.slice(0, -1);
    const r = spawnSync(process.execPath, ['-e', script, JSON.stringify(recipe)], {
      encoding: 'utf8',
      env: { ...process.env, LD_PRELOAD: shim, TARVIK_FAIL_MALLOC_SIZE: String(bytes + 1) },
    });
    assert.strictEqual(r.status, 0, `${label}: ${r.stderr}`);
    const result = JSON.parse(r.stdout);
    assert.deepStrictEqual(
      { threw: result.threw, kind: result.kind, message: result.message, code: result.code, untouched: result.untouched },
      { threw: true, kind: 'Error', message: 'digestStringTo: out of memory', code: undefined, untouched: true }, label);
    assert.strictEqual(result.shorter, hex(digestBufferTo(Buffer.from(shorter), new Uint8Array(16))), label);
  }
});

// The allocating one-shot digest, against an independent implementation (test/helpers/hashing.js),
// in each form crypto.hash gives a digest.
test('xxh128(data, encoding): strings and every view, as a Buffer, a string in any encoding or a bigint', () => {
  const { xxh128 } = require('../lib/index.js');
  const words = new Uint16Array([1, 2, 0xffff, 4]);
  const big = pattern(1 << 20);
  // [label, input, its bytes]
  const inputs = [
    ['empty string', '', Buffer.alloc(0)], ['ASCII', 'abc', Buffer.from('abc')],
    ['UTF-8', 'h\u00e9llo \u4e2d \u{1f600}', Buffer.from('h\u00e9llo \u4e2d \u{1f600}')],
    ['a lone surrogate, as Buffer.from reads it', 'a\ud800b', Buffer.from('a\ud800b')],
    ['Buffer', big, big], ['empty Uint8Array', new Uint8Array(0), Buffer.alloc(0)],
    ['Uint8Array at an offset', big.subarray(3, 300), big.subarray(3, 300)],
    ['Uint16Array, by its bytes', words, Buffer.from(words.buffer)],
    ['Float64Array', new Float64Array([1.5, -2]), Buffer.from(new Float64Array([1.5, -2]).buffer)],
    ['DataView of a range', new DataView(words.buffer, 2, 5), Buffer.from(words.buffer, 2, 5)],
  ];
  for (const [label, input, bytes] of inputs) {
    const expected = reference(bytes);
    const value = BigInt(`0x${expected.toString('hex')}`);
    const digest = xxh128(input);
    assert.ok(Buffer.isBuffer(digest) && digest.equals(expected), label);
    assert.ok(xxh128(input, 'buffer').equals(expected), `${label}, buffer`);
    assert.strictEqual(xxh128(input, 'bigint'), value, `${label}, bigint`);
    for (const encoding of ['hex', 'HEX', 'base64', 'base64url', 'latin1', 'binary']) {
      assert.strictEqual(xxh128(input, encoding), expected.toString(encoding), `${label}, ${encoding}`);
    }
  }
  // A new Buffer each time, however it is asked for.
  const a = xxh128('abc');
  const b = xxh128('abc', 'buffer');
  a.fill(0);
  assert.strictEqual(b.toString('hex'), '06b05ab6733a618578af5f94892f3950');
  assert.strictEqual(xxh128('abc', 'hex'), '06b05ab6733a618578af5f94892f3950');
  assert.strictEqual(xxh128('', 'hex'), EMPTY);

  for (const data of [undefined, null, 5, {}, [1, 2], new ArrayBuffer(4), Symbol('x')]) {
    assert.throws(() => xxh128(data), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE', message: /^The "data" argument must be of type string or an instance of Buffer/ });
  }
  for (const encoding of ['bogus', 'BIGINT', '', 5, null]) {
    assert.throws(() => xxh128('abc', encoding), { name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE', message: /^The argument 'encoding' must be/ });
  }
});
