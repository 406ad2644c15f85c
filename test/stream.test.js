'use strict';
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { xxhash128 } = require('hash-wasm');
const addon = require('../lib/native.js');
const { XxHash128Stream } = require('../lib/index.js');

// Builds a C fixture from test/fixtures into a temporary directory: { path } or { reason }.
const fixtureDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-fixture-'));
test.after(() => fs.rmSync(fixtureDir, { recursive: true, force: true }));
function buildFixture(name) {
  const output = path.join(fixtureDir, `${name}.so`);
  const r = spawnSync('cc', ['-shared', '-fPIC', '-O1', `-I${path.resolve(process.execPath, '../../include/node')}`,
    '-o', output, path.join(__dirname, 'fixtures', `${name}.c`)], { encoding: 'utf8' });
  if (r.error || r.status !== 0) return { reason: `cannot compile ${name}.c: ${r.error ? r.error.message : r.stderr}` };
  return { path: output };
}

const BUSY = 'XxHash128Stream: cannot use state while an async operation is pending \u2014 await it first';
const INVALID = 'Invalid stream state: expected object from streamAllocState()';
const EMPTY = '99aa06d3014798d86001c324468d497f';

const digestHex = (state) => addon.streamDigestTo(state, Buffer.alloc(16)).toString('hex');
// hash-wasm's xxhash128 prints the canonical form, i.e. the Digest128 bytes in hex.
const reference = (data, low = 0, high = 0) => xxhash128(data, low, high);

test('fresh states digest to the seeded hash of empty input; seeds 1 and 2^32 differ', async () => {
  const seeds = [[0, 0], [1, 0], [0, 1], [0xffffffff, 0xffffffff], [0x9e3779b9, 0x7f4a7c15]];
  const seen = new Set();
  for (const [low, high] of seeds) {
    const got = digestHex(addon.streamAllocState(low, high));
    assert.strictEqual(got, await reference(new Uint8Array(0), low, high), `seed ${high}:${low}`);
    seen.add(got);
  }
  assert.strictEqual(digestHex(addon.streamAllocState()), EMPTY);
  assert.strictEqual(seen.size, seeds.length);
  // Seeds as the class takes them: a number above 2^32 and a bigint split the same way.
  assert.strictEqual(new XxHash128Stream(2 ** 32).digest('hex'), await reference(new Uint8Array(0), 0, 1));
  assert.strictEqual(new XxHash128Stream((1n << 64n) - 1n).digest('hex'),
    await reference(new Uint8Array(0), 0xffffffff, 0xffffffff));
  for (const bad of [-1, 1.5, 2 ** 53, -1n, 1n << 64n]) assert.throws(() => new XxHash128Stream(bad), RangeError);
  assert.throws(() => new XxHash128Stream('1'), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
});

test('feeding in pieces equals feeding at once, for every seed and string size class', async () => {
  // Strings around the reader's size classes: 8186/8187 bytes, 65535/65536 bytes, and mixed
  // multi-byte characters (including ones outside the BMP) so byte and code-unit counts differ.
  const strings = ['', 'ab', 'x'.repeat(8186), 'y'.repeat(8187), 'z'.repeat(65535), 'w'.repeat(65536),
    '\u00e9\u4e2d\u{1f600}'.repeat(3000), 'q'.repeat(200000)];
  const bytes = crypto.randomBytes(300000);
  for (const [low, high] of [[0, 0], [1, 0], [0, 1]]) {
    const state = addon.streamAllocState(low, high);
    const whole = [];
    for (const s of strings) {
      addon.streamAddString(state, s);
      whole.push(Buffer.from(s, 'utf8'));
    }
    // Byte ranges of every shape: whole, offset only, offset + length, an empty tail.
    addon.streamAddBuffer(state, bytes.subarray(0, 1000));
    addon.streamAddBuffer(state, bytes, 1000, 130000);
    addon.streamAddBuffer(state, bytes, 131000, undefined);
    addon.streamAddBuffer(state, bytes, bytes.length);
    whole.push(bytes);
    assert.strictEqual(digestHex(state), await reference(Buffer.concat(whole), low, high), `seed ${high}:${low}`);
  }
  const abc = addon.streamAllocState();
  addon.streamAddString(abc, 'ab');
  addon.streamAddString(abc, 'c');
  assert.strictEqual(digestHex(abc), '06b05ab6733a618578af5f94892f3950');
  // A non-string feeds nothing.
  addon.streamAddString(abc, 42);
  assert.strictEqual(digestHex(abc), '06b05ab6733a618578af5f94892f3950');
});

test('digesting is non-destructive and writes only its 16 bytes', async () => {
  const state = addon.streamAllocState();
  addon.streamAddString(state, 'hello ');
  const out = Buffer.alloc(40, 0xee);
  assert.strictEqual(addon.streamDigestTo(state, out, 24), out);
  assert.ok(out.subarray(0, 24).every((b) => b === 0xee));
  assert.strictEqual(out.subarray(24).toString('hex'), await reference('hello '));
  assert.strictEqual(digestHex(state), await reference('hello '));
  addon.streamAddString(state, 'world');
  assert.strictEqual(digestHex(state), await reference('hello world'));
});

test('range errors leave the state unchanged', async () => {
  const data = Buffer.from('0123456789');
  const cases = [
    [[data, 11], 'streamAddBuffer: offset exceeds buffer size'],
    [[data, -1], 'streamAddBuffer: offset exceeds buffer size'],
    [[data, 5, 6], 'streamAddBuffer: offset + length exceeds buffer size'],
    [[data, 0, 11], 'streamAddBuffer: offset + length exceeds buffer size'],
    [[data, 0xffffffff, 2], 'streamAddBuffer: offset + length exceeds buffer size'],
  ];
  const state = addon.streamAllocState();
  addon.streamAddString(state, 'kept');
  for (const [args, message] of cases) {
    assert.throws(() => addon.streamAddBuffer(state, ...args), { name: 'RangeError', message }, String(args.slice(1)));
  }
  for (const [out, offset] of [[Buffer.alloc(15)], [Buffer.alloc(16), 1], [Buffer.alloc(32), -1], [{}]]) {
    assert.throws(() => addon.streamDigestTo(state, out, offset),
      { name: 'RangeError', message: 'streamDigestTo: offset + 16 exceeds output buffer size' });
  }
  // Accepted edges: offset at the end with no length, a zero-length range there, null length.
  addon.streamAddBuffer(state, data, 10);
  addon.streamAddBuffer(state, data, 10, 0);
  addon.streamAddBuffer(state, data, 4, null);  // not a number: the rest of the buffer
  assert.strictEqual(digestHex(state), await reference('kept456789'));
  assert.strictEqual(addon.streamDigestTo(state, Buffer.alloc(32), 16).length, 32);
});

test('clones are independent; cloning into itself changes nothing; reset discards input', async () => {
  const source = addon.streamAllocState(7, 0);
  addon.streamAddString(source, 'common ');
  const target = addon.streamAllocState();
  addon.streamClone(target, source);
  addon.streamAddString(target, 'tail');
  assert.strictEqual(digestHex(source), await reference('common ', 7));
  assert.strictEqual(digestHex(target), await reference('common tail', 7));
  addon.streamAddString(source, 'tail');
  assert.strictEqual(digestHex(source), digestHex(target));
  addon.streamClone(source, source);
  assert.strictEqual(digestHex(source), digestHex(target));
  assert.strictEqual(addon.streamReset(source, 0, 1), undefined);
  assert.strictEqual(digestHex(source), await reference('', 0, 1));
  addon.streamReset(target);
  assert.strictEqual(digestHex(target), EMPTY);
});

// Every function that validates its state, as (state) => call.
const VALIDATING = {
  streamReset: (s) => addon.streamReset(s),
  streamAddBuffer: (s) => addon.streamAddBuffer(s, Buffer.alloc(4)),
  streamAddString: (s) => addon.streamAddString(s, 'x'),
  streamDigestTo: (s) => addon.streamDigestTo(s, Buffer.alloc(16)),
  streamIsBusy: (s) => addon.streamIsBusy(s),
  'streamClone (target)': (s) => addon.streamClone(s, addon.streamAllocState()),
  'streamClone (source)': (s) => addon.streamClone(addon.streamAllocState(), s),
};

test('anything but a state from streamAllocState is rejected with the TypeError', () => {
  const foreign = buildFixture('foreign-external');
  const values = [{}, 42, null, undefined, 'state', Buffer.alloc(584), () => {}];
  if (foreign.path) {
    const mod = { exports: {} };
    process.dlopen(mod, foreign.path);
    values.push(mod.exports.makeExternal());
  } else {
    test.diagnostic(`foreign external not tested: ${foreign.reason}`);
  }
  for (const [name, call] of Object.entries(VALIDATING)) {
    for (const value of values) {
      assert.throws(() => call(value), { name: 'TypeError', message: INVALID }, `${name}(${typeof value})`);
    }
  }
  // The common validation comes before any other argument is looked at.
  assert.throws(() => addon.streamDigestTo({}, Buffer.alloc(0)), { name: 'TypeError', message: INVALID });
});

test('a pending file ingestion makes the state busy for every synchronous function', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-stream-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'f');
  const content = crypto.randomBytes(200000);
  fs.writeFileSync(file, content);

  const state = addon.streamAllocState();
  const pending = addon.streamAddFile(state, file);
  assert.strictEqual(addon.streamIsBusy(state), true);
  for (const [name, call] of Object.entries(VALIDATING)) {
    if (name === 'streamIsBusy') continue;
    assert.throws(() => call(state), (e) => e.constructor === Error && e.message === BUSY, name);
  }
  assert.throws(() => addon.streamAddFile(state, file), { message: BUSY });
  // Settling returns the state to idle before any reaction runs.
  await pending.then(() => assert.strictEqual(addon.streamIsBusy(state), false));
  assert.strictEqual(digestHex(state), await reference(content));

  // A rejected ingestion leaves it usable too.
  await assert.rejects(addon.streamAddFile(state, path.join(dir, 'missing')), { message: 'updateFile: cannot open file' });
  assert.strictEqual(addon.streamIsBusy(state), false);
  assert.strictEqual(digestHex(state), await reference(content));
});

test('streamAddString reports a heap buffer it cannot get instead of feeding nothing', (t) => {
  // One chosen allocation must fail: under ASan its allocator is told to refuse large blocks;
  // otherwise a preloaded malloc refuses exactly the string's size.
  let env;
  let length;
  if ((process.env.TARVIK_SANITIZED || '').includes('address')) {
    length = 3000000;
    env = { ...process.env,
      ASAN_OPTIONS: `${process.env.ASAN_OPTIONS || ''}:allocator_may_return_null=1:max_allocation_size_mb=2` };
  } else {
    // Built beside the add-on by the native test build.
    const addonFile = process.env.TARVIK_ADDON || path.join(__dirname, '..', 'build', 'tarvik.node');
    const shim = { path: path.join(path.dirname(addonFile), 'test', 'native', 'fail_malloc.so') };
    if (!fs.existsSync(shim.path)) {
      t.skip(`${shim.path} is not built`);
      return;
    }
    length = 300007;  // an exact size nothing else in the child is likely to ask for
    env = { ...process.env, LD_PRELOAD: [process.env.LD_PRELOAD, shim.path].filter(Boolean).join(':'),
      TARVIK_FAIL_MALLOC_SIZE: String(length + 1) };
  }
  const script = `
    const addon = require(${JSON.stringify(require.resolve('../lib/native.js'))});
    const state = addon.streamAllocState();
    const out = Buffer.alloc(16);
    try { addon.streamAddString(state, 'a'.repeat(${length})); console.log('fed'); }
    catch (e) { console.log(e.constructor.name + ': ' + e.message); }
    console.log(addon.streamDigestTo(state, out).toString('hex'));`;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', env });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(r.stdout.trim().split('\n'), ['Error: streamAddString: out of memory', EMPTY]);
});

test('XxHash128Stream: update, digest forms, reset, clone, copyFrom', async () => {
  const h = new XxHash128Stream();
  assert.strictEqual(h.update('ab').update(Buffer.from('c')), h);
  assert.strictEqual(h.digest('hex'), '06b05ab6733a618578af5f94892f3950');
  assert.ok(h.digest().equals(Buffer.from('06b05ab6733a618578af5f94892f3950', 'hex')));
  const out = new Uint8Array(20);
  assert.strictEqual(h.digest(out, 4), out);
  assert.strictEqual(Buffer.from(out.subarray(4)).toString('hex'), '06b05ab6733a618578af5f94892f3950');

  // Non-byte views are fed as their bytes; ranges of a Uint8Array as given.
  const words = new Uint32Array([1, 2, 3]);
  const v = new XxHash128Stream().update(words).update(new DataView(words.buffer, 4, 4))
    .update(Buffer.from('xyz'), 1, 1).update(Buffer.from('pqr'), undefined, 2);
  assert.strictEqual(v.digest('hex'), await reference(Buffer.concat([Buffer.from(words.buffer),
    Buffer.from(words.buffer, 4, 4), Buffer.from('y'), Buffer.from('pq')])));
  assert.throws(() => h.update(123), TypeError);
  assert.throws(() => h.copyFrom({}), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });

  const seeded = new XxHash128Stream(5).update('abc');
  const copy = seeded.clone().update('def');
  assert.strictEqual(seeded.digest('hex'), await reference('abc', 5));
  assert.strictEqual(copy.digest('hex'), await reference('abcdef', 5));
  assert.strictEqual(copy.reset().digest('hex'), await reference('', 5));  // keeps its seed
  assert.strictEqual(copy.reset(0).digest('hex'), EMPTY);
  assert.strictEqual(copy.copyFrom(seeded).digest('hex'), await reference('abc', 5));
  assert.strictEqual(copy.seed, 5);
  assert.strictEqual(h.busy, false);
});

test('XxHash128Stream: files, file lists and their digests', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-stream-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const a = path.join(dir, 'a');
  const b = path.join(dir, 'b \u00e9');
  const bytesA = crypto.randomBytes(140000);
  const bytesB = Buffer.from('second file');
  fs.writeFileSync(a, bytesA);
  fs.writeFileSync(b, bytesB);

  const h = new XxHash128Stream().update('head:');
  const pending = h.addFile(a);
  assert.strictEqual(h.busy, true);
  assert.throws(() => h.update('x'), { message: BUSY });
  assert.strictEqual(await pending, h);
  assert.strictEqual(h.digest('hex'), await reference(Buffer.concat([Buffer.from('head:'), bytesA])));

  assert.strictEqual((await new XxHash128Stream().addFiles([a, b])).digest('hex'),
    await reference(Buffer.concat([bytesA, bytesB])));

  const perFile = Buffer.from((await reference(bytesA)) + (await reference(bytesB)), 'hex');
  for (const concurrency of [undefined, 1, 3]) {
    const d = await new XxHash128Stream().addFileDigests([a, b], { concurrency });
    assert.strictEqual(d.digest('hex'), await reference(perFile), `concurrency ${concurrency}`);
  }

  const missing = path.join(dir, 'missing');
  await assert.rejects(new XxHash128Stream().addFile(missing),
    { message: `ENOENT: no such file or directory, open '${missing}'`, nativeMessage: 'updateFile: cannot open file' });
  const lenient = await new XxHash128Stream().addFileDigests([missing, a], { throwOnError: false });
  assert.strictEqual(lenient.digest('hex'),
    await reference(Buffer.concat([Buffer.alloc(16), Buffer.from(await reference(bytesA), 'hex')])));
  assert.throws(() => require('../lib/stream.js').encodePaths(['a\0b']), TypeError);
});

// hash.update(string, encoding) reads the string in the encoding; so does update here, and an
// encoding Buffer does not know is refused rather than read as UTF-8.
test('XxHash128Stream.update(string, encoding) reads the string as Buffer.from does; digest("bigint")', async () => {
  const cases = [['ff00aa', 'hex'], ['FF', 'hex'], ['aGVsbG8=', 'base64'], ['aGVsbG8', 'base64url'], ['h\u00e9', 'latin1'],
    ['h\u00e9', 'binary'], ['h\u00e9', 'utf8'], ['h\u00e9', 'utf-8'], ['h\u00e9', 'UTF8'], ['h\u00e9', 'utf16le'],
    ['h\u00e9', 'ucs2'], ['h\u00e9\u4e2d', 'ascii'], ['\u{1f600}', undefined]];
  for (const [text, encoding] of cases) {
    const ours = new XxHash128Stream().update('<').update(text, encoding).digest('hex');
    assert.strictEqual(ours, await reference(Buffer.concat([Buffer.from('<'), Buffer.from(text, encoding)])), `${text} ${encoding}`);
  }
  // Changing the hash needs no second look: one byte, not the two characters.
  assert.notStrictEqual(new XxHash128Stream().update('ff', 'hex').digest('hex'), new XxHash128Stream().update('ff').digest('hex'));
  for (const encoding of ['bogus', 'hexx']) {
    assert.throws(() => new XxHash128Stream().update('ff', encoding), { name: 'TypeError', code: 'ERR_UNKNOWN_ENCODING' });
  }
  for (const encoding of [null, 0, {}]) {
    assert.throws(() => new XxHash128Stream().update('ff', encoding), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
  }
  const h = new XxHash128Stream().update('abc');
  assert.strictEqual(h.digest('bigint'), BigInt(`0x${h.digest('hex')}`));
  assert.strictEqual(new XxHash128Stream().digest('bigint'), BigInt(`0x${EMPTY}`));
});

test('XxHash128Stream.writable(): where Node streams go, with pipeline and plain writes', async (t) => {
  const { pipeline } = require('node:stream/promises');
  const { Readable } = require('node:stream');
  const { fixtureDir } = require('./helpers/hashing.js');
  const bytes = crypto.randomBytes(300000);
  const file = fixtureDir(t, 'writable').file('f', bytes);

  const h = new XxHash128Stream().update('head:');
  await pipeline(fs.createReadStream(file, { highWaterMark: 7000 }), h.writable());
  assert.strictEqual(h.digest('hex'), await reference(Buffer.concat([Buffer.from('head:'), bytes])));

  // Strings with their encodings, views of any kind, corked writes.
  const w = new XxHash128Stream();
  const sink = w.writable();
  sink.cork();
  sink.write('ff', 'hex');
  sink.write(new Uint16Array([0x6261]));
  sink.write('c\u00e9');
  process.nextTick(() => sink.uncork());
  sink.end(Buffer.from('!'));
  await new Promise((resolve, reject) => sink.on('finish', resolve).on('error', reject));
  assert.strictEqual(w.digest('hex'), await reference(Buffer.concat([Buffer.from([0xff]), Buffer.from('abc\u00e9!')])));

  // What the hash refuses fails the pipeline with its error: a chunk that is not bytes, a write
  // while a file is being added.
  await assert.rejects(pipeline(Readable.from([{ not: 'bytes' }]), new XxHash128Stream().writable({ objectMode: true })),
    { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
  const busy = new XxHash128Stream();
  const adding = busy.addFile(file);
  await assert.rejects(pipeline(Readable.from([Buffer.from('x')]), busy.writable()), { message: BUSY });
  await adding;
  assert.throws(() => new XxHash128Stream().writable(5), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
});
