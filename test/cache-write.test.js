'use strict';
// Cache writes through the exports: what cacheWriteNew and cacheWrite store, read back by an
// open and by an independent reading of the file, their refresh pass, and their refusals.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const addon = require('../lib/native.js');
const { fixtureDir, pattern, EMPTY_DIGEST } = require('./helpers/hashing.js');
const {
  STATUS, MARK, stateFor, setField, status, lockHandle, rootArg, readCacheFile, expectedEntries,
  withoutMarks, open, encodePaths, setMarks, parseImage,
} = require('./helpers/cache.js');
const { settleMs, changeJustBefore } = require('./helpers/platform.js');

const EMPTY = EMPTY_DIGEST.toString('hex');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const REFRESH_ONLY = 1;

// Files whose stat fields are older than the racy window (2 s). A ctime cannot be set back,
// so every fixture that needs old files is made when this file loads, and a test that uses
// one waits until it is old enough.
const agedBase = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-cache-aged-'));
process.on('exit', () => fs.rmSync(agedBase, { recursive: true, force: true }));
function agedDir(name, files) {
  const dir = path.join(agedBase, name);
  for (const [file, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    fs.writeFileSync(path.join(dir, file), content);
  }
  return dir;
}
const ROUND_NAMES = ['a.txt', 'big.bin', 'empty', 'sub/b.js', 'sub/c.js'];
const REFRESH_NAMES = ['deleted', 'grown', 'new', 'same', 'stale-empty', 'touched', 'was-a-file'];
const AGED = {
  round: agedDir('round', { 'a.txt': 'alpha\n', 'big.bin': pattern(300001, 1), empty: '',
    'sub/b.js': 'module.exports = 1;\n', 'sub/c.js': 'module.exports = 2;\n' }),
  refresh: agedDir('refresh', Object.fromEntries(REFRESH_NAMES.map((n) => [n, `content of ${n}`]))),
  relist: agedDir('relist', { a: 'file a', b: 'file b', c: 'file c', d: 'file d' }),
};
// Counted from the last write: on a loaded machine writing the fixtures takes a while.
const agedReady = Date.now() + 2100;
async function aged(name) {
  if (Date.now() < agedReady) await sleep(agedReady - Date.now());
  return AGED[name];
}

function cacheIn(t) {
  const { dir } = fixtureDir(t, 'cache-file');
  return path.join(dir, 'nested', 'cache.bin');
}

test('cacheWriteNew stores every field; an open gives them back', async (t) => {
  const dir = await aged('round');
  const names = ROUND_NAMES;
  const file = cacheIn(t);
  const fingerprint = Buffer.from('00112233445566778899aabbccddeeff', 'hex');
  const userHeader = pattern(32, 7);
  const state = stateFor(file, { version: 42, fingerprint, fileCount: names.length, userHeader });
  const floats = new Float64Array([1.5, -2]);
  const compressed = [Buffer.from('first'), floats, new Uint16Array([1, 2, 3])];
  const uncompressed = [Buffer.from([1]), new Uint8Array(0), Buffer.from([2, 3])];
  assert.strictEqual(await addon.cacheWriteNew(state, encodePaths(names), rootArg(dir), compressed,
    uncompressed), 0);
  assert.strictEqual(addon.cacheStatHash(state), false, 'the stat hash describes the new file');
  assert.strictEqual(addon.cacheIsLocked(file), false);

  const want = expectedEntries(dir, names);
  assert.strictEqual(want[2].digest, EMPTY);
  const stored = readCacheFile(file);
  assert.deepStrictEqual(stored.header.fingerprint, fingerprint);
  assert.deepStrictEqual(stored.header.userHeader, Buffer.from(userHeader));
  assert.strictEqual(stored.header.version, 42);
  assert.deepStrictEqual(stored.paths, names);
  assert.deepStrictEqual(stored.entries.map(withoutMarks), want);
  assert.ok(stored.entries.every((e) => e.marks === 0n));
  // The 1, 0, 2 example: ends 1, 1, 3, then the three data bytes, right after the header.
  assert.deepStrictEqual([...stored.bytes.subarray(72, 80)], [3, 0, 0, 0, 3, 0, 0, 0]);
  assert.deepStrictEqual([...stored.bytes.subarray(80, 95)],
    [1, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3]);
  const itemBytes = compressed.map((c) => Buffer.from(c.buffer, c.byteOffset, c.byteLength));
  assert.strictEqual(itemBytes[1].length, 16, 'a Float64Array item is its 8 bytes per element');
  assert.deepStrictEqual(stored.compressed, itemBytes);

  const reader = stateFor(file, { version: 42, fingerprint });
  const opened = await open(reader, names, dir);
  addon.cacheClose(reader);
  assert.strictEqual(opened.status, STATUS.Unchanged);
  assert.deepStrictEqual(opened.parsed.entries.map(withoutMarks), want);
  assert.ok(opened.parsed.entries.every((e) => e.marks === MARK.Current));
  assert.deepStrictEqual(opened.parsed.uncompressed, uncompressed.map((u) => Buffer.from(u)));
  assert.deepStrictEqual(opened.parsed.compressed, itemBytes);
  assert.deepStrictEqual(opened.parsed.header.userHeader, Buffer.from(userHeader));
});

test('the body is stored raw unless LZ4 saves at least 17 bytes', async (t) => {
  const file = cacheIn(t);
  const cases = [
    { name: 'nothing at all', items: [], storage: 1, size: 80 + 4 + 16 },
    { name: 'a 17-byte body', items: [Buffer.alloc(13)], storage: 1 },
    { name: 'an 18-byte body that LZ4 cannot shrink by 17', items: [Buffer.alloc(14)], storage: 1 },
    { name: 'a compressible body', items: [Buffer.alloc(4000)], storage: 0 },
    { name: 'an incompressible body', items: [pattern(4000, 3)], storage: 1 },
  ];
  for (const c of cases) {
    const state = stateFor(file, { version: 3 });
    assert.strictEqual(await addon.cacheWriteNew(state, new Uint8Array(0), rootArg('/'), c.items, null),
      0, c.name);
    const stored = readCacheFile(file);
    assert.strictEqual(stored.header.storage, c.storage, c.name);
    assert.strictEqual(stored.header.flag, c.storage + 2, c.name);  // and the file's revision
    if (c.size !== undefined) assert.strictEqual(stored.size, c.size, c.name);
    if (c.storage === 1) assert.strictEqual(stored.storedBody, 4 * c.items.length + (c.items[0]?.length ?? 0));
    const reader = stateFor(file, { version: 3 });
    const opened = await open(reader, [], '/');
    addon.cacheClose(reader);
    assert.strictEqual(opened.status, STATUS.Unchanged, c.name);
    assert.deepStrictEqual(opened.parsed.compressed, c.items.map((i) => Buffer.from(i)), c.name);
  }
});

test('a store over a longer file leaves none of its bytes behind', async (t) => {
  const file = cacheIn(t);
  const state = stateFor(file);
  assert.strictEqual(await addon.cacheWriteNew(state, new Uint8Array(0), rootArg('/'), null,
    [pattern(100000, 5)]), 0);
  assert.ok(fs.statSync(file).size > 100000);
  assert.strictEqual(await addon.cacheWriteNew(state, new Uint8Array(0), rootArg('/'), null,
    [Buffer.from('xy')]), 0);
  const bytes = fs.readFileSync(file);
  assert.strictEqual(bytes.length, 80 + 4 + 2 + 4 + 16);  // header, payload, no values, checksum
  assert.deepStrictEqual(readCacheFile(file).uncompressed, [Buffer.from('xy')]);
  assert.strictEqual(addon.cacheStatHash(state), false);
});

// What the refresh does with each mark, seen in the image that refreshOnly leaves to
// JavaScript; the file and the lock are not touched.
test('cacheWrite with refreshOnly refreshes the image in place and only that', async (t) => {
  const dir = await aged('refresh');
  const names = REFRESH_NAMES;
  const cacheFile = path.join(dir, 'cache.bin');
  const writer = stateFor(cacheFile, { fileCount: names.length });
  assert.strictEqual(await addon.cacheWriteNew(writer, encodePaths(names), rootArg(dir), null, null), 0);

  // Changed before the open began: the refresh may vouch for them, with their ctimes forgotten.
  await changeJustBefore(20, () => {
    fs.unlinkSync(path.join(dir, 'deleted'));
    fs.appendFileSync(path.join(dir, 'grown'), '!');
    fs.writeFileSync(path.join(dir, 'new'), 'content of NEW');  // same size, other bytes
    // A time in whole milliseconds reads as coarse when it ends in zeros (a stamp of .700 s may
    // stand for anything up to 200 ms later): one that ends in 3 ms is as fine as it looks.
    const now = Date.now();
    const touchedAt = new Date(now - (now % 10) - 7);
    fs.utimesSync(path.join(dir, 'touched'), touchedAt, touchedAt);
    fs.writeFileSync(path.join(dir, 'stale-empty'), '');
    fs.unlinkSync(path.join(dir, 'was-a-file'));
    fs.mkdirSync(path.join(dir, 'was-a-file'));
  });

  const state = stateFor(cacheFile);
  const { status: s, image } = await open(state, names, dir, Buffer.alloc(0), 0);
  assert.strictEqual(s, STATUS.Unchanged);  // empty hints: every entry Current, nothing looked at
  const before = fs.readFileSync(cacheFile);
  const handle = lockHandle(state);
  assert.ok(handle >= 0);

  const marks = { deleted: MARK.Pending, grown: MARK.Pending, new: 0n, same: MARK.Pending,
    'stale-empty': MARK.Stale, touched: MARK.Pending, 'was-a-file': MARK.Pending };
  names.forEach((n, i) => setMarks(image, i, marks[n]));
  // Stale keeps its stat fields: an open would have stored those of the file it found empty.
  const staleAt = 80 + 48 * names.indexOf('stale-empty');
  const seen = fs.statSync(path.join(dir, 'stale-empty'), { bigint: true });
  image.writeBigUInt64LE(seen.ino | MARK.Stale, staleAt);
  image.writeBigUInt64LE(seen.mtimeNs, staleAt + 8);
  image.writeBigUInt64LE(seen.ctimeNs, staleAt + 16);
  image.writeBigUInt64LE(0n, staleAt + 24);

  setField(state, 84, names.length);
  setField(state, 92, REFRESH_ONLY);
  assert.strictEqual(await addon.cacheWrite(state, image, null, rootArg(dir), null, null), 0);
  assert.deepStrictEqual(fs.readFileSync(cacheFile), before, 'the file is not written');
  assert.strictEqual(lockHandle(state), handle, 'the lock stays registered and held');
  assert.strictEqual(addon.cacheIsLocked(cacheFile), true);

  const files = names.filter((n) => n !== 'deleted' && n !== 'was-a-file');
  const current = Object.fromEntries(expectedEntries(dir, files).map((e, i) => [files[i], e]));
  const got = Object.fromEntries(parseImage(image).entries.map((e, i) => [names[i], e]));
  // Deleted: all zero, the Modified bit alone.
  assert.deepStrictEqual(got.deleted, { marks: MARK.Modified, inode: 0n, mtimeNs: 0n, ctimeNs: 0n,
    size: 0n, digest: '0'.repeat(32) });
  // Stat changed and content hashed again: new fields, new digest, Modified; each was written
  // just now, so its ctime is forgotten.
  for (const n of ['grown', 'new']) {
    assert.deepStrictEqual(got[n], { ...current[n], ctimeNs: 0n, marks: MARK.Modified }, n);
  }
  // Touched, content equal: new fields, no Modified.
  assert.deepStrictEqual(got.touched, { ...current.touched, ctimeNs: 0n, marks: 0n });
  // Stat unchanged: nothing read, nothing changed.
  assert.strictEqual(got.same.marks, 0n);
  assert.strictEqual(got.same.digest, current.same.digest);
  assert.strictEqual(got.same.ctimeNs, current.same.ctimeNs);
  // Stale of size 0: read like any other file, which gives the empty digest; its marks stay,
  // Modified added.
  assert.strictEqual(got['stale-empty'].digest, EMPTY);
  assert.strictEqual(got['stale-empty'].marks, MARK.Stale | MARK.Modified);
  // Now a directory: it stats, but reading it fails: a zero digest, Modified.
  assert.strictEqual(got['was-a-file'].digest, '0'.repeat(32));
  assert.strictEqual(got['was-a-file'].marks, MARK.Modified);

  // The same image stored: the marks are gone from the file, the entries as refreshed.
  setField(state, 92, 0);
  assert.strictEqual(await addon.cacheWrite(state, image, null, rootArg(dir), null, null), 0);
  assert.strictEqual(addon.cacheIsLocked(cacheFile), false);
  const stored = readCacheFile(cacheFile);
  assert.ok(stored.entries.every((e) => e.marks === 0n));
  assert.strictEqual(stored.entries[names.indexOf('new')].digest, current.new.digest);
});

// The changes pass before a write (refresh only) and the write itself share one rule: a file
// stamped since the open began is never vouched for, whichever of them hashes it.
test('a refresh-only pass leaves a file changed since the open unvouched, and the store keeps it so', async (t) => {
  const { dir, file } = fixtureDir(t, 'unvouched');
  for (const n of ['a', 'z']) file(n, `content of ${n}`);
  await sleep(settleMs(20));
  const cacheFile = path.join(dir, 'cache.bin');
  assert.strictEqual(await addon.cacheWriteNew(stateFor(cacheFile, { fileCount: 2 }), encodePaths(['a', 'z']),
    rootArg(dir), null, null), 0);
  file('a', 'a, resized');
  await sleep(settleMs(20));  // before the open: the refresh may vouch for what it reads of 'a'
  const state = stateFor(cacheFile);
  const { status: s, image } = await open(state, ['a', 'z'], dir);
  assert.strictEqual(s, STATUS.Changed);  // stopped at 'a': 'z' is still to be looked at
  file('z', 'CONTENT OF Z');  // during the build

  setField(state, 84, 2);
  setField(state, 92, REFRESH_ONLY);
  assert.strictEqual(await addon.cacheWrite(state, image, null, rootArg(dir), null, null), 0);
  const [a, z] = parseImage(image).entries;
  const [nowA] = expectedEntries(dir, ['a']);
  assert.deepStrictEqual([a.digest, a.marks], [nowA.digest, MARK.Stale | MARK.Modified]);
  const UNVOUCHED = { size: (1n << 64n) - 1n, digest: 'f'.repeat(32), marks: MARK.Modified };
  assert.deepStrictEqual({ size: z.size, digest: z.digest, marks: z.marks }, UNVOUCHED);

  setField(state, 92, 0);
  assert.strictEqual(await addon.cacheWrite(state, image, null, rootArg(dir), null, null), 0);
  const stored = readCacheFile(cacheFile).entries;
  assert.deepStrictEqual({ size: stored[1].size, digest: stored[1].digest }, { size: UNVOUCHED.size, digest: UNVOUCHED.digest });
  const next = await open(state, ['a', 'z'], dir);
  assert.strictEqual(next.status, STATUS.Changed);
  addon.cacheClose(state);
});

test('a new file list keeps the old entries and hashes only the added files', async (t) => {
  const dir = await aged('relist');
  const cacheFile = path.join(dir, 'cache.bin');
  assert.strictEqual(await addon.cacheWriteNew(stateFor(cacheFile, { fileCount: 3 }),
    encodePaths(['a', 'c', 'd']), rootArg(dir), [Buffer.from('kept?')], null), 0);

  const state = stateFor(cacheFile);
  const { status: s, image } = await open(state, ['a', 'c', 'd'], dir);
  assert.strictEqual(s, STATUS.Unchanged);
  // A digest that only the image holds: the store keeps it only if 'a' is not read again.
  const aDigest = 80 + 32;
  image.fill(0xab, aDigest, aDigest + 16);
  setField(state, 84, 3);
  const list = encodePaths(['a', 'b', 'c']);
  assert.strictEqual(await addon.cacheWrite(state, image, list, rootArg(dir), null, null), 0);

  const stored = readCacheFile(cacheFile);
  const want = expectedEntries(dir, ['a', 'b', 'c']);
  assert.deepStrictEqual(stored.paths, ['a', 'b', 'c']);
  assert.strictEqual(stored.entries[0].digest, 'ab'.repeat(16), "'a' kept its old entry");
  assert.deepStrictEqual(stored.entries.slice(1).map(withoutMarks), want.slice(1));
  assert.deepStrictEqual(stored.compressed, [], 'an absent payload list stores none');
});

test('a path list that would store an unusable cache is rejected, the lock released', async (t) => {
  const { dir, file } = fixtureDir(t, 'reject');
  file('a', 'a');
  const cacheFile = path.join(dir, 'cache.bin');
  const cases = [
    { name: 'an empty path', list: 'a\0\0', count: 2 },
    { name: 'an empty path first', list: '\0a\0', count: 2 },
    { name: 'a first segment of two dots', list: '../a\0', count: 1 },
    { name: 'more paths than the count', list: 'a\0b\0', count: 1 },
    { name: 'fewer paths than the count', list: 'a\0', count: 2 },
    { name: 'a last path without its NUL', list: 'a\0bc', count: 2 },
  ];
  for (const c of cases) {
    await assert.rejects(addon.cacheWriteNew(stateFor(cacheFile, { fileCount: c.count }),
      Buffer.from(c.list), rootArg(dir), null, null), { message: 'CacheWriteNew: failed to build dataBuf' }, c.name);
    assert.strictEqual(addon.cacheIsLocked(cacheFile), false, c.name);
  }
  assert.strictEqual(await addon.cacheWriteNew(stateFor(cacheFile, { fileCount: 1 }),
    encodePaths(['a']), rootArg(dir), null, null), 0);
  const before = fs.readFileSync(cacheFile);
  for (const c of cases) {
    const state = stateFor(cacheFile);
    const { image } = await open(state, ['a'], dir);
    setField(state, 84, c.count);
    await assert.rejects(addon.cacheWrite(state, image, Buffer.from(c.list), rootArg(dir), null, null),
      { message: 'cacheWrite: failed to build dataBuf' }, c.name);
    assert.strictEqual(addon.cacheIsLocked(cacheFile), false, c.name);
    assert.deepStrictEqual(fs.readFileSync(cacheFile), before, c.name);
  }
  // An open of a list with an empty path builds its image from that list; the same list given
  // back with that image is refused all the same.
  const state = stateFor(cacheFile, { fileCount: 2 });
  const image = await addon.cacheOpen(state, Buffer.from('a\0\0'), rootArg(dir));
  assert.strictEqual(status(state), STATUS.Changed);
  await assert.rejects(addon.cacheWrite(state, image, Buffer.from('a\0\0'), rootArg(dir), null, null),
    { message: 'cacheWrite: failed to build dataBuf' });
  assert.deepStrictEqual(fs.readFileSync(cacheFile), before);
});

// A list of paths whose count says none would rebuild an image with room for no payload; the
// image's compressed payload must not be carried into it.
test('a new file list counted as none is refused, whatever payload the image holds', async (t) => {
  const { dir, file } = fixtureDir(t, 'uncounted');
  file('a', 'a');
  const cacheFile = path.join(dir, 'cache.bin');
  assert.strictEqual(await addon.cacheWriteNew(stateFor(cacheFile, { fileCount: 1 }), encodePaths(['a']),
    rootArg(dir), [Buffer.alloc(4096, 1), Buffer.alloc(4096, 2)], null), 0);
  const state = stateFor(cacheFile);
  const { image } = await open(state, ['a'], dir);
  const before = fs.readFileSync(cacheFile);
  setField(state, 84, 0);
  await assert.rejects(addon.cacheWrite(state, image, encodePaths(['a', 'b']), rootArg(dir), null, null),
    { message: 'cacheWrite: failed to build dataBuf' });
  assert.deepStrictEqual(fs.readFileSync(cacheFile), before);
  assert.strictEqual(addon.cacheIsLocked(cacheFile), false);
});

test('cacheWrite without a lock of its own writes nothing and resolves -1', async (t) => {
  const { dir } = fixtureDir(t, 'nolock');
  const cacheFile = path.join(dir, 'cache.bin');
  const state = stateFor(cacheFile);
  const { image } = await open(state, [], dir);
  const first = addon.cacheWrite(state, image, null, rootArg(dir), null, [Buffer.from('one')]);
  const second = addon.cacheWrite(state, Buffer.from(image), null, rootArg(dir), null,
    [Buffer.from('two')]);
  assert.deepStrictEqual(await Promise.all([first, second]), [0, -1]);
  assert.deepStrictEqual(readCacheFile(cacheFile).uncompressed, [Buffer.from('one')]);

  // Refused arguments: -1 at once, the lock of a fresh open left where it was.
  const again = stateFor(cacheFile);
  await open(again, [], dir);
  const handle = lockHandle(again);
  for (const args of [[new Uint8Array(95)], [again, image, null, rootArg(dir), null],
    [again, 'image', null, rootArg(dir), null, null], [again, image, null, 'dir', null, null]]) {
    assert.strictEqual(await addon.cacheWrite(...args), -1);
  }
  assert.strictEqual(lockHandle(again), handle);
  assert.strictEqual(addon.cacheClose(again), true);
  // An image that is no image: the lock is released all the same.
  await open(again, [], dir);
  assert.strictEqual(await addon.cacheWrite(again, Buffer.from('TVK\x02'.padEnd(80, '\0')), null,
    rootArg(dir), null, null), -1);
  assert.strictEqual(addon.cacheIsLocked(cacheFile), false);
  assert.deepStrictEqual(readCacheFile(cacheFile).uncompressed, [Buffer.from('one')]);
});

test('a cancel during the refresh writes nothing, resolves -1 and releases the lock', async (t) => {
  // A helper holds the refresh inside the open of one file (a permission watch) until the
  // cancel has been fired.
  const addonFile = process.env.TARVIK_ADDON || require.resolve('../build/tarvik.node');
  const holder = path.join(path.dirname(addonFile), 'test', 'native', 'hold_open');
  if (!fs.existsSync(holder)) {
    t.skip(`${holder} is not built`);
    return;
  }
  const { dir, file } = fixtureDir(t, 'cancel');
  const names = ['a', 'held', 'z'];
  for (const n of names) file(n, n);
  const cacheFile = path.join(dir, 'cache.bin');
  assert.strictEqual(await addon.cacheWriteNew(stateFor(cacheFile, { fileCount: names.length }),
    encodePaths(names), rootArg(dir), null, [Buffer.from('before')]), 0);
  const before = fs.readFileSync(cacheFile);
  const state = stateFor(cacheFile);
  const { image } = await open(state, names, dir, Buffer.alloc(0), 0);  // all Current, no stat
  const hold = spawn(holder, [path.join(dir, 'held')], { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => hold.stdin.destroyed || hold.stdin.end());
  const lines = [];
  let wake = () => {};
  hold.stdout.on('data', (d) => {
    lines.push(...String(d).split('\n').filter(Boolean));
    wake();
  });
  const seen = (word) => new Promise((resolve) => {
    wake = () => lines.includes(word) || lines.includes('unavailable') ? resolve() : undefined;
    wake();
  });
  await seen('ready');
  if (lines.includes('unavailable')) {
    addon.cacheClose(state);
    t.skip('fanotify permission events are not available here (CAP_SYS_ADMIN needed)');
    return;
  }
  // A Stale entry of one byte is read again: its open waits for the helper.
  setMarks(image, 1, MARK.Stale);
  const pending = addon.cacheWrite(state, image, null, rootArg(dir), null, null);
  await seen('opened');
  addon.cacheFireCancel(state);
  hold.stdin.end('go\n');
  assert.strictEqual(await pending, -1);
  assert.deepStrictEqual(fs.readFileSync(cacheFile), before);
  assert.strictEqual(addon.cacheIsLocked(cacheFile), false);
});

test('payload lists that cannot be stored throw before anything is queued', async (t) => {
  const { dir } = fixtureDir(t, 'payload');
  const cacheFile = path.join(dir, 'cache.bin');
  const state = stateFor(cacheFile);
  await open(state, [], dir);
  const image = Buffer.alloc(80);
  const big = new Uint8Array(64 * 1024 * 1024);
  const tooMany = new Array(1048577).fill(new Uint8Array(0));
  const cases = [
    [[[1, 2]], TypeError, 'items must be Uint8Array'],
    [['ab'], TypeError, 'items must be Uint8Array'],
    [[new Uint8Array(1), , new Uint8Array(1)], TypeError, 'items must be Uint8Array'],
    [[big, big, new Uint8Array(1)], RangeError, null],
    [tooMany, RangeError, null],
  ];
  for (const [list, type, text] of cases) {
    for (const [name, slot] of [['compressed', 0], ['uncompressed', 1]]) {
      const lists = slot === 0 ? [list, null] : [null, list];
      const message = text ? `FileHashCache: ${name} payload ${text}`
        : list === tooMany ? `FileHashCache: too many ${name} payload items`
          : `FileHashCache: total ${name} payload size exceeds 128 MiB`;
      assert.throws(() => addon.cacheWrite(state, image, null, rootArg(dir), ...lists),
        (e) => e instanceof type && e.message === message);
      assert.throws(() => addon.cacheWriteNew(state, new Uint8Array(0), rootArg(dir), ...lists),
        (e) => e instanceof type && e.message === message);
    }
  }
  assert.ok(lockHandle(state) >= 0, 'the lock stays registered');
  // Exactly 128 MiB is a list that can be stored (the image here is refused later: -1).
  assert.strictEqual(await addon.cacheWrite(state, new Uint8Array(10), null, rootArg(dir),
    [big, big], null), -1);
  assert.strictEqual(addon.cacheIsLocked(cacheFile), false);
});

test('a payload item table that cannot be allocated is an out-of-memory Error', (t) => {
  const items = 200000;  // 16 bytes each: an allocation of 3200000 bytes
  let env;
  if ((process.env.TARVIK_SANITIZED || '').includes('address')) {
    env = { ...process.env,
      ASAN_OPTIONS: `${process.env.ASAN_OPTIONS || ''}:allocator_may_return_null=1:max_allocation_size_mb=3` };
  } else {
    const addonFile = process.env.TARVIK_ADDON || path.join(__dirname, '..', 'build', 'tarvik.node');
    const shim = path.join(path.dirname(addonFile), 'test', 'native', 'fail_malloc.so');
    if (!fs.existsSync(shim)) {
      t.skip(`${shim} is not built`);
      return;
    }
    env = { ...process.env, LD_PRELOAD: [process.env.LD_PRELOAD, shim].filter(Boolean).join(':'),
      TARVIK_FAIL_MALLOC_SIZE: String(16 * items) };
  }
  const script = `
    const addon = require(${JSON.stringify(require.resolve('../lib/native.js'))});
    const state = new Uint8Array(128);
    const list = new Array(${items}).fill(new Uint8Array(1));
    for (const [name, call] of [['cacheWrite', () => addon.cacheWrite(state, new Uint8Array(80), null, new Uint8Array(0), list, null)],
      ['cacheWriteNew', () => addon.cacheWriteNew(state, new Uint8Array(0), new Uint8Array(0), null, list)]]) {
      try { call(); console.log(name + ' queued'); }
      catch (e) { console.log(e.constructor.name + ': ' + e.message); }
    }`;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', env });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(r.stdout.trim().split('\n'),
    ['Error: cacheWrite: out of memory', 'Error: cacheWriteNew: out of memory']);
});

test('cacheWriteNew takes over the lock an open left, or takes the lock itself', async (t) => {
  const { dir, file } = fixtureDir(t, 'lock');
  file('a', 'a');
  const cacheFile = path.join(dir, 'cache.bin');
  const list = encodePaths(['a']);
  const holder = stateFor(cacheFile, { fileCount: 1, version: 1 });
  await addon.cacheOpenLockOnly(holder);
  assert.ok(lockHandle(holder) >= 0);

  // Held elsewhere (another descriptor, as another process would hold it), one attempt: -1.
  const other = stateFor(cacheFile, { fileCount: 1, version: 2, lockTimeoutMs: 0 });
  assert.strictEqual(await addon.cacheWriteNew(other, list, rootArg(dir), null, null), -1);
  assert.strictEqual(fs.statSync(cacheFile).size, 0);

  const taken = addon.cacheWriteNew(holder, list, rootArg(dir), null, null, 'yes');
  assert.strictEqual(lockHandle(holder), -1, 'handed over at the call');
  assert.strictEqual(await taken, 0);
  assert.strictEqual(addon.cacheIsLocked(cacheFile), false);
  assert.strictEqual(readCacheFile(cacheFile).header.version, 1);

  // Nothing registered to take over: it locks the file itself.
  assert.strictEqual(await addon.cacheWriteNew(other, list, rootArg(dir), null, null, true), 0);
  assert.strictEqual(readCacheFile(cacheFile).header.version, 2);
  assert.strictEqual(addon.cacheIsLocked(cacheFile), false);
});
