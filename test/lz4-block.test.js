'use strict';
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const { spawnSync } = require('node:child_process');
const addon = require('../lib/native.js');

const {
  lz4CompressBlock, lz4CompressBlockTo, lz4CompressBlockAsync,
  lz4DecompressBlock, lz4DecompressBlockTo, lz4DecompressBlockAsync, lz4CompressBound,
} = addon;

const MAX_INPUT = 2113929216;
const MIB = 1 << 20;

// A copy in an array buffer of its own: Buffer.from() of small data shares an 8 KiB pool, which
// would hide a read or write past the end from the address sanitizer.
function exact(bytes) {
  const copy = new Uint8Array(bytes.length);
  copy.set(bytes);
  return copy;
}

// Seeded, so a failure can be replayed.
function pseudoRandom(length, seed = 1) {
  const out = Buffer.alloc(length);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < length; i++) {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    out[i] = x & 0xff;
  }
  return out;
}

// Text-like and mostly compressible, with incompressible stretches, so both the match and the
// literal paths of the codec run over the whole size.
function mixed(length) {
  const out = Buffer.alloc(length);
  const words = ['const ', 'function ', 'return ', 'export ', '{ ', '} ', '=> ', 'import ', '\n  '];
  const noise = crypto.randomBytes(64 * 1024);
  let pos = 0;
  let i = 0;
  while (pos < length) {
    if (i % 97 === 0) pos += noise.copy(out, pos, 0, Math.min(noise.length, 4096 + (i % 13) * 100));
    else pos += out.write(words[i % words.length] + (i % 1000), pos);
    i++;
  }
  return out;
}

const CONTENTS = [
  ['empty', Buffer.alloc(0)],
  ['one byte', Buffer.from([0x41])],
  ['incompressible random, 100 KiB', crypto.randomBytes(100 * 1024)],
  ['highly repetitive, 1 MiB', Buffer.alloc(MIB, 'abcabcab')],
  ['text-like with noise, 300 KiB', mixed(300 * 1024)],
  ['mixed, 64 MiB', mixed(64 * MIB)],
];

test('round trips: every form agrees and restores the bytes', async () => {
  for (const [name, data] of CONTENTS) {
    const block = lz4CompressBlock(data);
    assert.ok(Buffer.isBuffer(block), name);
    if (data.length === 0) assert.strictEqual(block.length, 0, name);
    assert.ok(block.length <= lz4CompressBound(data.length), name);

    const asyncBlock = await lz4CompressBlockAsync(data);
    assert.ok(Buffer.isBuffer(asyncBlock), name);
    assert.ok(asyncBlock.equals(block), `${name}: async block differs`);

    // Into a caller's buffer at an offset, with exactly the room the block needs: the bytes
    // around it stay as they were.
    const out = Buffer.alloc(block.length + 7, 0xee);
    assert.strictEqual(lz4CompressBlockTo(data, out, 3), block.length, name);
    assert.ok(out.subarray(3, 3 + block.length).equals(block), name);
    assert.ok(out.subarray(0, 3).equals(Buffer.alloc(3, 0xee)), name);
    assert.ok(out.subarray(3 + block.length).equals(Buffer.alloc(4, 0xee)), name);

    const restored = lz4DecompressBlock(block, data.length);
    assert.strictEqual(restored.length, data.length, name);
    assert.ok(restored.equals(data), `${name}: sync restore differs`);
    const restoredAsync = await lz4DecompressBlockAsync(block, data.length);
    assert.ok(Buffer.isBuffer(restoredAsync), name);
    assert.ok(restoredAsync.equals(data), `${name}: async restore differs`);
    const target = Buffer.alloc(data.length + 5, 0xee);
    assert.strictEqual(lz4DecompressBlockTo(block, data.length, target, 2), data.length, name);
    assert.ok(target.subarray(2, 2 + data.length).equals(data), name);
    assert.ok(target.subarray(0, 2).equals(Buffer.alloc(2, 0xee)), name);
    assert.ok(target.subarray(2 + data.length).equals(Buffer.alloc(3, 0xee)), name);

    // The block decodes to exactly its size: one byte more or less is corrupt input.
    if (data.length > 0) {
      for (const size of [data.length - 1, data.length + 1]) {
        if (size === 0) continue;
        assert.throws(() => lz4DecompressBlock(block, size),
          { name: 'Error', message: 'lz4DecompressBlock: decompression failed' }, name);
        await assert.rejects(lz4DecompressBlockAsync(block, size),
          { name: 'Error', message: 'lz4DecompressBlockAsync: decompression failed' }, name);
      }
    }
  }
});

// The lz4 tool writes frames; with independent 4 MiB blocks and no checksums, the first block of
// a compressible input is a raw block made by the same library, so it is a reference for
// LZ4_compress_default's output. The `lz4` npm binding, where it is installed, is a second one.
function referenceBlocks(data) {
  const refs = [];
  const cli = spawnSync('lz4', ['-q', '-1', '-BI', '-B7', '--no-frame-crc', '-c'], { input: data, maxBuffer: 64 * MIB });
  if (cli.status === 0) {
    const frame = cli.stdout;
    const size = frame.readUInt32LE(7);  // after magic, FLG, BD and header checksum
    assert.strictEqual(size & 0x80000000, 0, 'the reference input must be compressible');
    refs.push(['lz4 tool', frame.subarray(11, 11 + size)]);
  }
  try {
    const lz4js = require('lz4');
    const out = Buffer.alloc(lz4js.encodeBound(data.length));
    refs.push(['lz4 npm binding', out.subarray(0, lz4js.encodeBlock(data, out))]);
  } catch {
    // optional devDependency
  }
  return refs;
}

test('compressed bytes are LZ4_compress_default\'s', (t) => {
  const inputs = [
    Buffer.from('abcd'.repeat(20) + 'tail'),
    Buffer.from(crypto.randomBytes(3000).toString('hex').repeat(3)),
    mixed(3 * MIB),
  ];
  let compared = 0;
  for (const data of inputs) {
    const ours = lz4CompressBlock(data);
    for (const [who, ref] of referenceBlocks(data)) {
      assert.ok(ours.equals(ref), `differs from the ${who} on ${data.length} bytes`);
      compared++;
    }
  }
  if (compared === 0) t.skip('neither the lz4 tool nor the lz4 npm binding is available');
});

// From 8 MiB on the synchronous form compresses into a worst-case-sized Buffer and returns the
// part of it that holds the block; below, it copies the block into a Buffer of its own. Both
// sides of that switch give LZ4_compress_default's bytes and a Buffer of exactly their length.
test('large inputs on both sides of the in-place switch', async () => {
  const data = mixed(8 * MIB + 1);
  for (const length of [8 * MIB - 1, 8 * MIB, 8 * MIB + 1]) {
    const input = data.subarray(0, length);
    const block = lz4CompressBlock(input);
    assert.ok(Buffer.isBuffer(block), `${length}`);
    const reference = await lz4CompressBlockAsync(input);
    assert.strictEqual(block.length, reference.length, `${length}`);
    assert.ok(block.equals(reference), `${length}: sync and promise blocks differ`);
    // The block outlives the allocations that follow it.
    lz4CompressBlock(data);
    assert.ok(lz4DecompressBlock(block, length).equals(input), `${length}`);
  }
});

test('lz4CompressBound', () => {
  const cases = [
    [[0], 16], [[255], 272], [[1000], 1019], [[MAX_INPUT], 2122219150], [[MAX_INPUT + 1], 0],
    [[], 16], [[-1], 0], [[3.9], 19], [['100'], 16], [[null], 16], [[2 ** 32 + 255], 272],
  ];
  for (const [args, expected] of cases) {
    assert.strictEqual(lz4CompressBound(...args), expected, `lz4CompressBound(${args.map(String)})`);
  }
});

// Each export with its range arguments last, so one table of (offset, length) cases serves all.
const data = exact(mixed(2000));
const block = lz4CompressBlock(data);
const padded = exact(Buffer.concat([Buffer.from([1, 2, 3]), block, Buffer.from([9, 9, 9, 9, 9])]));
const RANGED = [
  ['lz4CompressBlock', data, (input, range) => lz4CompressBlock(input, ...range)],
  ['lz4CompressBlockTo', data, (input, range) => {
    const out = Buffer.alloc(lz4CompressBound(input.length) + 1);
    const n = lz4CompressBlockTo(input, out, 1, ...range);
    return out.subarray(1, 1 + n);
  }],
  ['lz4CompressBlockAsync', data, (input, range) => lz4CompressBlockAsync(input, ...range)],
  ['lz4DecompressBlock', padded, (input, range) => lz4DecompressBlock(input, data.length, ...range)],
  ['lz4DecompressBlockTo', padded, (input, range) => {
    const out = Buffer.alloc(data.length);
    lz4DecompressBlockTo(input, data.length, out, 0, ...range);
    return out;
  }],
  ['lz4DecompressBlockAsync', padded, (input, range) => lz4DecompressBlockAsync(input, data.length, ...range)],
];

// What a call settles with: its bytes, or its error's kind and message.
async function outcome(fn) {
  try {
    const bytes = Buffer.from(await fn());
    return { length: bytes.length, sha1: crypto.createHash('sha1').update(bytes).digest('hex') };
  } catch (e) {
    return { error: `${e.name}: ${e.message}` };
  }
}

test('byte ranges: each form works on exactly the slice its offset and length name', async () => {
  for (const [name, input, call] of RANGED) {
    const n = input.length;
    const blockRange = [3, block.length];  // the valid block inside `padded`
    // [range arguments, the slice they stand for]
    const cases = [
      [[], [0, n]],
      [[0], [0, n]],
      [[3], [3, n]],
      [[3, undefined], [3, n]],
      [[3, null], [3, 3]],
      [[n], [n, n]],
      [[n, 0], [n, n]],
      [[0, n], [0, n]],
      [[undefined, 10], [0, 10]],
      [[null, 10], [0, 10]],
      [['7', 10], [0, 10]],
      [[3.7, 10.2], [3, 13]],
      [[17, 400], [17, 417]],
    ];
    if (input === padded) cases.push([blockRange, [3, 3 + block.length]]);
    for (const [range, [a, b]] of cases) {
      const got = await outcome(() => call(input, range));
      const want = await outcome(() => call(exact(input.subarray(a, b)), []));
      assert.deepStrictEqual(got, want, `${name}(${range.map(String)})`);
    }
    // The valid block itself decodes, so the success path is part of the comparison above.
    if (input === padded) {
      const restored = await outcome(() => call(input, blockRange));
      assert.deepStrictEqual(restored, await outcome(() => data), name);
    }

    const offsetError = 'RangeError: offset exceeds buffer length';
    const lengthError = 'RangeError: offset + length exceeds buffer length';
    const errors = [
      [[n + 1], offsetError],
      [[n + 1, undefined], offsetError],
      [[n + 1, 0], offsetError],
      [[-1], offsetError],
      [[n + 1, n + 5], offsetError],
      [[2, n], lengthError],
      [[0, n + 1], lengthError],
      [[n, 1], lengthError],
      [[0, -1], lengthError],
      [[1, 2 ** 32 - 1], lengthError],
    ];
    for (const [range, message] of errors) {
      // Thrown by the call itself, also by the promise forms.
      let thrown;
      try {
        call(input, range);
      } catch (e) {
        thrown = `${e.name}: ${e.message}`;
      }
      assert.strictEqual(thrown, message, `${name}(${range.map(String)})`);
    }
  }
});

test('missing and non-array arguments: the sync forms see empty input, the promise forms throw', async () => {
  assert.strictEqual(lz4CompressBlock().length, 0);
  assert.strictEqual(lz4CompressBlock('some text').length, 0);
  assert.strictEqual(lz4CompressBlock({ length: 5 }).length, 0);
  assert.strictEqual(lz4CompressBlockTo(), 0);
  assert.strictEqual(lz4CompressBlockTo([1, 2, 3], Buffer.alloc(10)), 0);
  assert.strictEqual(lz4DecompressBlock().length, 0);
  assert.strictEqual(lz4DecompressBlockTo(), 0);
  assert.throws(() => lz4DecompressBlock('text', 4), { message: 'lz4DecompressBlock: decompression failed' });
  for (const fn of [lz4CompressBlockAsync, lz4DecompressBlockAsync]) {
    for (const value of [undefined, 'text', [1, 2], new ArrayBuffer(4)]) {
      assert.throws(() => fn(value, 4), (e) => e instanceof Error && e.constructor === Error && e.message === 'Invalid argument');
    }
  }
  // Any typed array serves, element count taken as byte count.
  const wide = new Float64Array(data.buffer, 0, 8);
  assert.ok(lz4DecompressBlock(lz4CompressBlock(wide), 8).equals(Buffer.from(data.buffer, 0, 8)));
  assert.ok((await lz4CompressBlockAsync(wide)).equals(lz4CompressBlock(data.subarray(0, 8))));
});

test('empty work: empty Buffers and zero counts, without reading the input', async () => {
  const garbage = exact(Buffer.from('not a block at all'));
  const empties = [
    lz4CompressBlock(data, data.length),
    lz4CompressBlock(data, 3, null),
    await lz4CompressBlockAsync(new Uint8Array(0)),
    await lz4CompressBlockAsync(data, 5, 0),
    lz4DecompressBlock(garbage, 0),
    lz4DecompressBlock(garbage),
    await lz4DecompressBlockAsync(garbage, 0),
  ];
  for (const b of empties) {
    assert.ok(Buffer.isBuffer(b));
    assert.strictEqual(b.length, 0);
  }
  const out = Buffer.alloc(4, 7);
  assert.strictEqual(lz4CompressBlockTo(data, out, 0, data.length), 0);
  assert.strictEqual(lz4CompressBlockTo(new Uint8Array(0), new Uint8Array(0)), 0);
  assert.strictEqual(lz4DecompressBlockTo(garbage, 0, out, 4), 0);
  assert.ok(out.equals(Buffer.alloc(4, 7)));
});

test('output buffers: offsets, room and sizes', () => {
  const out = new Uint8Array(block.length);
  const cases = [
    [() => lz4CompressBlockTo(data, out, out.length + 1), 'RangeError', 'outputOffset exceeds output buffer'],
    [() => lz4CompressBlockTo(data, out, -1), 'RangeError', 'outputOffset exceeds output buffer'],
    [() => lz4CompressBlockTo(data, out, 1), 'Error', 'lz4CompressBlockTo: output buffer too small or compression failed'],
    [() => lz4CompressBlockTo(data, new Uint8Array(block.length - 1)), 'Error', 'lz4CompressBlockTo: output buffer too small or compression failed'],
    [() => lz4CompressBlockTo(data, out, out.length), 'Error', 'lz4CompressBlockTo: output buffer too small or compression failed'],
    [() => lz4DecompressBlockTo(block, 1, out, out.length + 1), 'RangeError', 'outputOffset exceeds output buffer'],
    [() => lz4DecompressBlockTo(block, 1, out, out.length), 'RangeError', 'lz4DecompressBlockTo: uncompressedSize exceeds output space'],
    [() => lz4DecompressBlockTo(block, data.length, new Uint8Array(data.length + 3), 4), 'RangeError', 'lz4DecompressBlockTo: uncompressedSize exceeds output space'],
    [() => lz4DecompressBlockTo(block, 2 ** 32 - 1, new Uint8Array(data.length)), 'RangeError', 'lz4DecompressBlockTo: uncompressedSize exceeds output space'],
    // The input range is checked before the output.
    [() => lz4CompressBlockTo(data, out, out.length + 1, data.length + 1), 'RangeError', 'offset exceeds buffer length'],
    [() => lz4DecompressBlockTo(block, 1, out, out.length + 1, block.length + 1), 'RangeError', 'offset exceeds buffer length'],
  ];
  for (const [fn, name, message] of cases) assert.throws(fn, { name, message }, String(fn));

  // Exactly enough room works, also at the very end of the output.
  const tight = new Uint8Array(block.length + 2);
  assert.strictEqual(lz4CompressBlockTo(data, tight, 2), block.length);
  assert.ok(Buffer.from(tight.buffer, 2).equals(block));
  const end = new Uint8Array(data.length + 9);
  assert.strictEqual(lz4DecompressBlockTo(block, data.length, end, 9), data.length);
  assert.ok(Buffer.from(end.buffer, 9).equals(data));
  // The decoder is given room for N bytes only, even when the output has more.
  const roomy = new Uint8Array(data.length * 2).fill(0xab);
  assert.throws(() => lz4DecompressBlockTo(block, data.length - 1, roomy), { message: 'lz4DecompressBlockTo: decompression failed' });
  assert.ok(roomy.subarray(data.length - 1).every((b) => b === 0xab));
});

test('size limits', async () => {
  const one = lz4CompressBlock(Buffer.from([5]));
  assert.throws(() => lz4DecompressBlock(one, 536870913), { name: 'RangeError', message: 'lz4DecompressBlock: size exceeds 512 MiB' });
  assert.throws(() => lz4DecompressBlockAsync(one, 536870913), { name: 'RangeError', message: 'lz4DecompressBlockAsync: size exceeds 512 MiB' });
  assert.throws(() => lz4DecompressBlockAsync(one, -1), { name: 'RangeError', message: 'lz4DecompressBlockAsync: size exceeds 512 MiB' });
  // The caller's output has no such limit: the size is accepted and the block then found short.
  const big = new Uint8Array(268435457);  // zero pages, never touched beyond the first byte
  assert.throws(() => lz4DecompressBlockTo(one, 268435457, big), { name: 'Error', message: 'lz4DecompressBlockTo: decompression failed' });
  assert.strictEqual(lz4DecompressBlockTo(one, 1, big, big.length - 1), 1);
  assert.strictEqual(big[big.length - 1], 5);

  // Inputs past the codec's limits are refused before anything reads them.
  const huge = new Uint8Array(MAX_INPUT + 1);
  assert.throws(() => lz4CompressBlock(huge), { name: 'RangeError', message: 'lz4CompressBlock: input exceeds LZ4_MAX_INPUT_SIZE' });
  assert.throws(() => lz4CompressBlockTo(huge, new Uint8Array(16)), { name: 'RangeError', message: 'lz4CompressBlockTo: input exceeds LZ4_MAX_INPUT_SIZE' });
  await assert.rejects(lz4CompressBlockAsync(huge), (e) => e.constructor === Error && e.message === 'lz4CompressBlockAsync: input exceeds LZ4_MAX_INPUT_SIZE' && e.code === undefined);
  // A range inside the huge array is fine.
  assert.strictEqual(lz4CompressBlock(huge, MAX_INPUT + 1 - 4).length, lz4CompressBlock(new Uint8Array(4)).length);
  const over = new Uint8Array(2 ** 31);
  assert.throws(() => lz4DecompressBlock(over, 10), { name: 'RangeError', message: 'lz4DecompressBlock: input exceeds 2 GiB' });
  assert.throws(() => lz4DecompressBlockTo(over, 1, new Uint8Array(1)), { name: 'RangeError', message: 'lz4DecompressBlockTo: input exceeds 2 GiB' });
  await assert.rejects(lz4DecompressBlockAsync(over, 10), (e) => e.constructor === Error && e.message === 'lz4DecompressBlockAsync: size exceeds INT_MAX');
  // One byte less reaches the decoder, which finds zeros no block.
  assert.throws(() => lz4DecompressBlock(over, 10, 1), { message: 'lz4DecompressBlock: decompression failed' });
});

test('corrupt and truncated blocks fail with the decompression message, within bounds', async () => {
  const small = exact(mixed(600));
  const packed = lz4CompressBlock(small);
  // Hand-made blocks: a match reaching before the output, a literal run longer than the input,
  // a match running past the declared size, and a block that ends inside a length byte.
  const crafted = [
    [Buffer.from([0x1f, 0x41, 0x05, 0x00]), 100],
    [Buffer.from([0xf0, 0xff, 0xff, 0x41]), 100],
    [Buffer.from([0x1f, 0x41, 0x01, 0x00, 0xff, 0xff, 0x10, 0x41]), 40],
    [Buffer.from([0xf0]), 20],
  ];
  const cases = [...crafted];
  for (let cut = 0; cut < packed.length; cut++) cases.push([packed.subarray(0, cut), small.length]);
  for (const [input, size] of cases) {
    const bytes = exact(input);
    assert.throws(() => lz4DecompressBlock(bytes, size), { name: 'Error', message: 'lz4DecompressBlock: decompression failed' });
    assert.throws(() => lz4DecompressBlockTo(bytes, size, new Uint8Array(size)), { message: 'lz4DecompressBlockTo: decompression failed' });
    await assert.rejects(lz4DecompressBlockAsync(bytes, size), { message: 'lz4DecompressBlockAsync: decompression failed' });
  }
  // A flipped byte either still decodes to exactly the size (a literal changed) or fails with
  // the message; it never yields another length or escapes its buffers.
  let failures = 0;
  for (let i = 0; i < packed.length; i++) {
    for (const flip of [0x01, 0x80, 0xff]) {
      const bad = exact(packed);
      bad[i] ^= flip;
      const target = new Uint8Array(small.length);
      try {
        assert.strictEqual(lz4DecompressBlockTo(bad, small.length, target), small.length);
      } catch (e) {
        assert.strictEqual(e.message, 'lz4DecompressBlockTo: decompression failed');
        failures++;
      }
    }
  }
  assert.ok(failures > 0);
});

test('the promise forms pin their input and settle in any order', async () => {
  const inputs = [mixed(200 * 1024), crypto.randomBytes(50 * 1024), Buffer.alloc(70000, 'x')];
  const blocks = inputs.map((x) => lz4CompressBlock(x));
  const pending = [];
  for (let i = 0; i < 30; i++) {
    const k = i % inputs.length;
    // The only reference to the input is the one the task holds.
    pending.push(lz4CompressBlockAsync(Buffer.from(inputs[k])).then((b) => assert.ok(b.equals(blocks[k]))));
    pending.push(lz4DecompressBlockAsync(Buffer.from(blocks[k]), inputs[k].length).then((b) => assert.ok(b.equals(inputs[k]))));
  }
  // Collect while the tasks run: an input the task failed to pin would be freed under it.
  require('node:v8').setFlagsFromString('--expose-gc');
  require('node:vm').runInNewContext('gc')();
  await Promise.all(pending);
});

// Results behave as Node's own Buffers. Small results of the synchronous forms (up to the bound
// of 4 KiB) share a small slab, as Buffer.allocUnsafe's do Node's pool, and a transfer of their
// `buffer` copies it and moves nothing; larger ones own an ArrayBuffer of exactly their size,
// which a transfer moves. Either way (in the package's checked functions and in the flat ones,
// after compressions and decompressions, by postMessage and by structuredClone) every other
// result keeps its bytes and every later call works: many small calls afterwards round-trip.
test('results can be transferred without touching any other result or later call', async () => {
  const { MessageChannel } = require('node:worker_threads');
  const checked = require('../lib/index.js');
  const transfers = {
    async postMessage(buffer) {
      const { port1, port2 } = new MessageChannel();
      try {
        const received = new Promise((resolve) => port2.once('message', resolve));
        port1.postMessage(buffer, [buffer]);
        return await received;
      } finally {
        port1.close();
        port2.close();
      }
    },
    async structuredClone(buffer) {
      return structuredClone(buffer, { transfer: [buffer] });
    },
  };
  const sizes = [20, 700, 4096, 4097, 7000, 9000];
  const inputs = sizes.map((n) => exact(mixed(n)));
  for (const [entry, api] of [['tarvik', checked], ['tarvik/native', addon]]) {
    for (const op of ['compress', 'decompress']) {
      for (const [how, transfer] of Object.entries(transfers)) {
        const name = `${entry}, ${op}, ${how}`;
        const make = (i) => (op === 'compress'
          ? api.lz4CompressBlock(inputs[i])
          : api.lz4DecompressBlock(lz4CompressBlock(inputs[i]), inputs[i].length));
        const want = (i) => (op === 'compress' ? lz4CompressBlock(inputs[i]) : Buffer.from(inputs[i]));
        // Pooled: outputs whose room is at most the bound of 4 KiB (for a compressor, the bound
        // of its input).
        const pooled = (i) => (op === 'compress' ? lz4CompressBound(inputs[i].length) : inputs[i].length) <= 4128;
        const kept = inputs.map((_, i) => make(i));
        for (const i of inputs.keys()) {
          const r = make(i);
          const bytes = Buffer.from(r);
          let arrived;
          try {
            arrived = await transfer(r.buffer);
          } catch (err) {
            // From Node 22 on, a buffer marked untransferable is refused, as Node's own pool is;
            // Node 20 copies it. Either way it is never moved.
            assert.ok(pooled(i) && err.name === 'DataCloneError', `${name}: ${i}: ${err.stack}`);
          }
          if (pooled(i)) {
            assert.ok(r.equals(bytes), `${name}: a pooled result ${i} is copied, not moved`);
            if (arrived) assert.ok(Buffer.from(arrived, r.byteOffset, r.length).equals(bytes), `${name}: ${i} arrived`);
          } else {
            assert.strictEqual(r.length, 0, `${name}: result ${i} is moved`);
            assert.ok(Buffer.from(arrived).equals(bytes), `${name}: ${i} arrived whole`);
          }
        }
        for (let round = 0; round < 200; round++) {
          inputs.forEach((input, i) => {
            const block = api.lz4CompressBlock(input);
            assert.ok(api.lz4DecompressBlock(block, input.length).equals(input), `${name}: call ${round}/${i}`);
          });
        }
        kept.forEach((r, i) => {
          assert.ok(r.equals(want(i)), `${name}: result ${i} kept its bytes`);
          assert.strictEqual(r.buffer.byteLength, pooled(i) ? 32768 : r.length, `${name}: result ${i}`);
        });
      }
    }
  }
});

// The package serves small results itself and hands everything else to the flat functions: on
// either side of the pooled sizes, and for every range or block the flat functions refuse, it
// returns the same bytes and throws the same errors as they do.
test('the package\'s small results and errors are the flat functions\'', () => {
  const checked = require('../lib/index.js');
  const data = exact(mixed(5000));
  const small = exact(data.subarray(0, 300));
  const block = lz4CompressBlock(small);
  const framed = Buffer.alloc(block.length + 50, 0xee);
  block.copy(framed, 37);
  // Blocks that decode to the largest pooled size and to one byte more.
  const edge = (n) => [lz4CompressBlock(data.subarray(0, n)), n];
  const [block4128, size4128] = edge(4128);
  const [block4129, size4129] = edge(4129);
  const cases = [
    ['compress', [small]], ['compress', [small, 3]], ['compress', [small, 3, undefined]],
    ['compress', [small, 0, 0]], ['compress', [small, small.length]], ['compress', [small, 7, 1]],
    ['compress', [small, small.length + 1]], ['compress', [small, 2, small.length]],
    ['compress', [small, small.length + 1, 0]], ['compress', [data, 0, 4096]], ['compress', [data, 1, 4096]],
    ['compress', [data, 904]], ['compress', [data, 903]], ['compress', [data, 0, 4097]], ['compress', [data]],
    ['decompress', [block, 300]], ['decompress', [block, 299]], ['decompress', [block, 301]],
    ['decompress', [block, 0]], ['decompress', [block, 1]], ['decompress', [framed, 300, 37, block.length]],
    ['decompress', [framed, 300, 37]], ['decompress', [block, 300, block.length + 1]],
    ['decompress', [block, 300, 2, block.length]], ['decompress', [block, 300, 0, 0]],
    ['decompress', [Buffer.from([0xff]), 8]], ['decompress', [new Uint8Array(0), 5]],
    ['decompress', [block4128, size4128]], ['decompress', [block4128, size4128 - 1]],
    ['decompress', [block4129, size4129]], ['decompress', [block4129, size4129 + 1]],
  ];
  const outcome = (fn) => {
    try {
      return { value: fn() };
    } catch (err) {
      return { error: `${err.name}: ${err.message}` };
    }
  };
  const kept = [];
  for (const [op, args] of cases) {
    const name = `${op}(${args.map((a) => (typeof a === 'number' ? a : a?.length)).join(', ')})`;
    const fn = op === 'compress' ? 'lz4CompressBlock' : 'lz4DecompressBlock';
    const want = outcome(() => addon[fn](...args));
    const got = outcome(() => checked[fn](...args));
    assert.strictEqual(got.error, want.error, name);
    if (want.error) continue;
    assert.strictEqual(Object.getPrototypeOf(got.value), Buffer.prototype, name);
    assert.ok(got.value.equals(want.value), name);
    kept.push([name, got.value, Buffer.from(want.value)]);
  }
  for (const [name, got, want] of kept) assert.ok(got.equals(want), `${name} kept its bytes`);
});

// JavaScript can detach a pooled result's `buffer` (on Node 22, ArrayBuffer.prototype.transfer,
// which the untransferable mark does not stop there; V8's own detach on Node 20 and 22), and
// with it every result in that slab, as with Node's pool; from Node 24 on the mark refuses
// both with a TypeError. A detached slab is never written again: later calls, from either
// entry, get results of their own with the right bytes.
test('a slab detached by JavaScript is never written again', () => {
  const checked = require('../lib/index.js');
  require('node:v8').setFlagsFromString('--allow-natives-syntax');
  const detaches = [['V8 detach', new Function('buffer', '%ArrayBufferDetach(buffer)')]];
  if (typeof ArrayBuffer.prototype.transfer === 'function') detaches.push(['transfer()', (buffer) => buffer.transfer()]);
  const inputs = [20, 700, 3000, 4096].map((n) => exact(mixed(n)));
  for (const [entry, api] of [['tarvik', checked], ['tarvik/native', addon]]) {
    for (const op of ['compress', 'decompress']) {
      for (const [how, detach] of detaches) {
        const name = `${entry}, ${op}, ${how}`;
        const make = (i) => (op === 'compress'
          ? api.lz4CompressBlock(inputs[i])
          : api.lz4DecompressBlock(lz4CompressBlock(inputs[i]), inputs[i].length));
        const want = (i) => (op === 'compress' ? lz4CompressBlock(inputs[i]) : Buffer.from(inputs[i]));
        const first = make(0);
        const neighbour = make(1);
        assert.strictEqual(neighbour.buffer, first.buffer, `${name}: the results share a slab`);
        let detached = true;
        try {
          detach(first.buffer);
        } catch (err) {
          assert.strictEqual(err.name, 'TypeError', `${name}: ${err.stack}`);
          detached = false;
        }
        if (detached) assert.strictEqual(neighbour.length, 0, `${name}: its neighbour went with it`);
        else assert.ok(neighbour.equals(want(1)), `${name}: a slab that cannot be detached keeps its results`);
        const later = [];
        for (let round = 0; round < 40; round++) inputs.forEach((_, i) => later.push([i, make(i)]));
        for (const [i, r] of later) assert.ok(r.equals(want(i)), `${name}: a later result of input ${i}`);
      }
    }
  }
});

// Pooled views are made with Buffer's own view class, looked up once per thread. Where that
// lookup gives something else (a program replaced Buffer[Symbol.species]), results are still
// Buffers, with the right bytes, from either entry.
test('small results are Buffers even when Buffer[Symbol.species] is replaced', () => {
  const script = `
    Object.defineProperty(Buffer, Symbol.species, { configurable: true, get: () => Uint8Array });
    const checked = require(${JSON.stringify(require.resolve('../lib/index.js'))});
    const addon = require(${JSON.stringify(require.resolve('../lib/native.js'))});
    const input = Buffer.from('abcd'.repeat(200));
    const results = [];
    for (const api of [checked, addon]) {
      const block = api.lz4CompressBlock(input);
      const back = api.lz4DecompressBlock(block, input.length);
      for (const r of [block, back]) results.push(Object.getPrototypeOf(r) === Buffer.prototype);
      results.push(back.equals(input));
    }
    process.stdout.write(JSON.stringify(results));`;
  const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.strictEqual(run.status, 0, run.stderr);
  assert.deepStrictEqual(JSON.parse(run.stdout), Array(6).fill(true));
});

// Pooled results keep exactly their own bytes whatever calls follow, including failed ones, and
// an input read from the slab's free room (through a result's `buffer`) is not overwritten.
test('pooled results keep their own bytes, and an input in the free room is read as it is', () => {
  const checked = require('../lib/index.js');
  const inputs = Array.from({ length: 40 }, (_, i) => exact(mixed(100 + 97 * i)));  // over several slabs
  for (const [name, compress, decompress] of [
    ['flat', lz4CompressBlock, lz4DecompressBlock],
    ['checked', checked.lz4CompressBlock, checked.lz4DecompressBlock],
  ]) {
    const blocks = [];
    const outs = [];
    for (const input of inputs) {
      const block = compress(input);
      blocks.push(block);
      assert.throws(() => decompress(block, input.length - 1), /decompression failed/, name);
      outs.push(decompress(block, input.length));
    }
    inputs.forEach((input, i) => {
      assert.ok(outs[i].equals(input), `${name}: result ${i}`);
      assert.ok(blocks[i].equals(lz4CompressBlock(input)), `${name}: block ${i}`);
    });
    assert.ok(outs.some((o, i) => i > 0 && o.buffer === outs[i - 1].buffer), `${name}: results share a slab`);
    const last = outs[outs.length - 1];
    const source = exact(mixed(3000));
    const block = lz4CompressBlock(source);
    const free = new Uint8Array(last.buffer, (last.byteOffset + last.length + 7) & ~7, block.length);
    free.set(block);
    assert.ok(decompress(free, source.length).equals(source), `${name}: input in the free room`);
    assert.ok(decompress(compress(free), free.length).equals(block), `${name}: compressed from the free room`);
  }
});

// A result never shows more memory than its own bytes, at any size and from every allocating
// form: `buffer` is exactly the result (no huge-page slack, no worst-case tail), so copying it
// or zero-filling it costs what the result does.
test('large results own an ArrayBuffer of exactly their size', async () => {
  const checked = require('../lib/index.js');
  const fs = require('node:fs');
  const file = require('node:path').join(require('node:os').tmpdir(), `tarvik-large-result-${process.pid}`);
  for (const size of [2 * MIB - 1, 2 * MIB, 2 * MIB + 4097, 9 * MIB]) {
    const data = mixed(size);
    const block = lz4CompressBlock(data);
    fs.writeFileSync(file, data);
    const fromFile = (await addon.lz4ReadAndCompress(file)).data;
    fs.rmSync(file);
    const results = [
      ['lz4ReadAndCompress', block, fromFile],
      ['lz4CompressBlock', block, lz4CompressBlock(data)],
      ['lz4CompressBlockAsync', block, await lz4CompressBlockAsync(data)],
      ['checked lz4CompressBlock', block, checked.lz4CompressBlock(data)],
      ['lz4DecompressBlock', data, lz4DecompressBlock(block, size)],
      ['lz4DecompressBlockAsync', data, await lz4DecompressBlockAsync(block, size)],
      ['checked lz4DecompressBlock', data, checked.lz4DecompressBlock(block, size)],
    ];
    for (const [name, want, r] of results) {
      assert.ok(r.equals(want), `${name} ${size}`);
      assert.strictEqual(r.byteOffset, 0, `${name} ${size}`);
      assert.strictEqual(r.buffer.byteLength, r.length, `${name} ${size}: its buffer is the result`);
    }
  }
});

// From 8 MiB on, pool threads fault the output of the allocating decompressors in while the
// decoder writes it. Around that size and past whole huge pages, both forms restore the bytes
// into results of their own, from inputs given as views into larger buffers.
test('large outputs around the size where pool threads fault them in', async () => {
  const data = mixed(10 * MIB + 1);
  const results = [];
  for (const length of [8 * MIB - 1, 8 * MIB, 8 * MIB + 1, 10 * MIB + 1]) {
    const input = data.subarray(0, length);
    const block = lz4CompressBlock(input);
    const framed = Buffer.alloc(block.length + 100, 0xee);
    block.copy(framed, 37);
    const sync = lz4DecompressBlock(framed, length, 37, block.length);
    assert.ok(Buffer.isBuffer(sync), `${length}`);
    assert.strictEqual(sync.length, length);
    assert.ok(sync.byteOffset + sync.length <= sync.buffer.byteLength, `${length}`);
    assert.ok(sync.equals(input), `${length}: sync restore differs`);
    const promised = await lz4DecompressBlockAsync(framed, length, 37, block.length);
    assert.strictEqual(promised.length, length);
    assert.ok(promised.equals(input), `${length}: async restore differs`);
    results.push([sync, promised, input]);
  }
  // No result shares memory with another: writing one changes no other.
  for (const [sync, promised] of results) {
    sync.fill(1);
    promised.fill(2);
  }
  for (const [sync, promised, input] of results) {
    assert.ok(sync.every((b) => b === 1) && promised.every((b) => b === 2), `${input.length}`);
  }
});

// A block that goes wrong half-way through fails with the pool threads still faulting in the
// rest of the output; the output then goes to the collector at once, so no thread may touch it
// after the call.
test('a large block that fails mid-way, with the output being faulted in', async () => {
  const data = CONTENTS.find(([name]) => name === 'mixed, 64 MiB')[1];
  const block = lz4CompressBlock(data);
  const truncated = block.subarray(0, block.length >> 1);
  // Tokens read in the middle announce literal runs longer than what follows.
  const corrupt = Buffer.from(block);
  corrupt.fill(0xff, block.length >> 1, (block.length >> 1) + 65536);
  require('node:v8').setFlagsFromString('--expose-gc');
  const gc = require('node:vm').runInNewContext('gc');
  for (let round = 0; round < 3; round++) {
    for (const bad of [truncated, corrupt]) {
      assert.throws(() => lz4DecompressBlock(bad, data.length),
        { name: 'Error', message: 'lz4DecompressBlock: decompression failed' });
    }
    await assert.rejects(lz4DecompressBlockAsync(truncated, data.length),
      { name: 'Error', message: 'lz4DecompressBlockAsync: decompression failed' });
    gc();
  }
  assert.ok(lz4DecompressBlock(block, data.length).equals(data));
});

// Workers, each with its own pool kept busy by promise tasks (whose outputs are faulted in on
// the same pool, so jobs start late), decompress large blocks synchronously at the same time;
// one is terminated in the middle of its calls.
test('large decompressions from Workers whose pools are busy', async () => {
  const { Worker } = require('node:worker_threads');
  const size = 12 * MIB;
  const data = mixed(size);
  const block = lz4CompressBlock(data);
  const digest = crypto.createHash('sha256').update(data).digest('hex');
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const crypto = require('node:crypto');
    const addon = require(${JSON.stringify(require.resolve('../lib/native.js'))});
    const { block, size, digest, calls } = workerData;
    const check = (out) => {
      if (out.length !== size || crypto.createHash('sha256').update(out).digest('hex') !== digest) {
        throw new Error('wrong bytes');
      }
    };
    (async () => {
      const pending = [];
      for (let i = 0; i < 12; i++) pending.push(addon.lz4DecompressBlockAsync(block, size).then(check));
      parentPort.postMessage('busy');
      for (let i = 0; i < calls; i++) check(addon.lz4DecompressBlock(block, size));
      await Promise.all(pending);
      parentPort.postMessage('done');
    })().catch((err) => parentPort.postMessage(String(err)));
  `;
  const run = (calls) => new Worker(source, { eval: true, workerData: { block, size, digest, calls } });
  const workers = [run(8), run(8), run(8), run(1000)];
  const finished = workers.slice(0, 3).map((w) => new Promise((resolve, reject) => {
    w.on('message', (m) => m !== 'busy' && resolve(m));
    w.on('error', reject);
  }));
  const doomed = workers[3];
  await new Promise((resolve) => doomed.once('message', resolve));
  for (let i = 0; i < 4; i++) assert.ok(lz4DecompressBlock(block, size).equals(data));
  await doomed.terminate();
  assert.deepStrictEqual(await Promise.all(finished), ['done', 'done', 'done']);
});
