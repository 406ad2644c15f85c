'use strict';
// cacheOpen against real files and cache files written by the test writer: every status from
// the situation that produces it, the entries' marks and fields, hints, racy entries and
// hostile cache files.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const addon = require('../lib/native.js');
const { encode, fixtureDir, xxh128, EMPTY_DIGEST } = require('./helpers/hashing.js');
const { windowsLacks } = require('./helpers/platform.js');
const {
  Status, stateBuffer, readState, entryOf, cacheFile, parseImage,
} = require('./helpers/cache-file.js');

const ZERO16 = Buffer.alloc(16);
const lz4 = (b) => addon.lz4CompressBlock(b);

// A root with `names` files, a cache file describing them as they are, and an open of it.
function fixture(t, names = ['a.js', 'b.js', 'lib/c.js', 'lib/d.js', 'e.txt']) {
  // Kept locks are released before the folder goes (hooks run in the order they were added):
  // Windows removes no folder that holds an open file.
  const kept = [];
  t.after(() => kept.forEach((s) => addon.cacheClose(s)));
  const { dir } = fixtureDir(t, 'cache-open');
  const root = path.join(dir, 'root');
  for (const n of names) {
    fs.mkdirSync(path.dirname(path.join(root, n)), { recursive: true });
    fs.writeFileSync(path.join(root, n), `content of ${n}\n`);
  }
  const cachePath = path.join(dir, 'cache', 'files.bin');
  const f = {
    dir, root, names, cachePath,
    at: (n) => path.join(root, n),
    // Writes the cache as the files are now; `edit(entries)` may change what is stored.
    store({ edit, storage = 'lz4', version = 0, fingerprint, paths = names, revision } = {}) {
      const entries = paths.map((n) => entryOf(path.join(root, n)));
      if (edit) edit(entries);
      fs.mkdirSync(path.dirname(cachePath), { recursive: true });
      fs.writeFileSync(cachePath, cacheFile({ entries, paths, storage, compress: lz4, version, fingerprint, revision }));
      return entries;
    },
    // Opens and, unless `keep`, releases the lock again at once.
    async open({ list = names, state, version = 0, fingerprint, hints, hintCount, keep } = {}) {
      const s = state || stateBuffer(cachePath, { version, fingerprint, fileCount: list.length });
      const args = [s, encode(list), Buffer.from(`${root}\0`)];
      if (hints !== undefined) args.push(hints, hintCount);
      const image = await addon.cacheOpen(...args);
      const st = readState(s);
      if (keep) kept.push(s);
      else addon.cacheClose(s);
      return { s, image, st, img: parseImage(image) };
    },
  };
  return f;
}

test('an untouched tree opens Unchanged, every entry Current with the stored fields', async (t) => {
  for (const storage of ['lz4', 'raw']) {
    const f = fixture(t);
    const stored = f.store({ storage, version: 3 });
    const { s, st, img } = await f.open({ version: 3, keep: true });
    assert.strictEqual(st.status, Status.Unchanged, storage);
    assert.ok(st.lockHandle >= 0);
    assert.strictEqual(st.version, 3);
    assert.notDeepStrictEqual(st.statHash, [0n, 0n]);
    assert.strictEqual(img.magic, 'TVK');
    assert.strictEqual(img.flag, 0);
    assert.deepStrictEqual(img.paths, f.names);
    img.entries.forEach((e, i) => {
      assert.strictEqual(e.mark, 'current');
      for (const k of ['inode', 'mtimeNs', 'ctimeNs', 'size']) assert.strictEqual(e[k], stored[i][k]);
      assert.ok(e.digest.equals(stored[i].digest));
    });
    assert.strictEqual(addon.cacheIsLocked(f.cachePath), true, 'the lock is held for JavaScript');
    assert.strictEqual(addon.cacheClose(s), true);
    assert.strictEqual(addon.cacheIsLocked(f.cachePath), false);
  }
});

// Each row changes the tree (or the call) after the cache was stored, with few files (full
// paths) and with many (through the root's descriptor).
const situations = [
  {
    name: 'touch, same content', status: Status.StatRefreshed,
    change: (f) => fs.utimesSync(f.at('b.js'), 1e6, 1e6),
    check: (f, img, stored) => {
      const e = img.entries[1];
      assert.strictEqual(e.mark, 'current');
      assert.strictEqual(e.mtimeNs, 1000000n * 1000000000n);
      assert.ok(e.digest.equals(stored[1].digest), 'hashed again, same digest');
    },
  },
  {
    name: 'same-size content change', status: Status.Changed,
    change: (f) => fs.writeFileSync(f.at('b.js'), 'CONTENT OF b.js\n'),
    check: (f, img) => {
      assert.strictEqual(img.entries[1].mark, 'current');
      assert.ok(img.entries[1].digest.equals(xxh128(Buffer.from('CONTENT OF b.js\n'))));
    },
  },
  {
    name: 'size change', status: Status.Changed,
    change: (f) => fs.appendFileSync(f.at('b.js'), 'more'),
    check: (f, img, stored) => {
      const e = img.entries[1];
      assert.strictEqual(e.mark, 'stale');
      assert.strictEqual(e.size, stored[1].size + 4n);
      assert.ok(e.digest.equals(stored[1].digest), 'the old digest stays');
    },
  },
  {
    name: 'deleted file', status: Status.Changed,
    change: (f) => fs.rmSync(f.at('b.js')),
    check: (f, img) => {
      const e = img.entries[1];
      assert.strictEqual(e.mark, 'stale');
      assert.deepStrictEqual([e.inode, e.mtimeNs, e.ctimeNs, e.size], [0n, 0n, 0n, 0n]);
      assert.ok(e.digest.equals(ZERO16));
    },
  },
  {
    name: 'file replaced by another inode with equal content', status: Status.StatRefreshed,
    change: (f) => {
      const tmp = `${f.at('b.js')}.new`;
      fs.writeFileSync(tmp, fs.readFileSync(f.at('b.js')));
      fs.renameSync(tmp, f.at('b.js'));
    },
    check: (f, img) => assert.strictEqual(img.entries[1].inode, entryOf(f.at('b.js')).inode),
  },
];

test('each change of the tree gives its status and marks the entry', async (t) => {
  for (const names of [['a.js', 'b.js'], ['a.js', 'b.js', 'lib/c.js', 'lib/d.js', 'e.txt']]) {
    for (const row of situations) {
      const f = fixture(t, names);
      const stored = f.store();
      row.change(f);
      const { st, img } = await f.open();
      const label = `${row.name} (${names.length} files)`;
      assert.strictEqual(st.status, row.status, label);
      assert.ok(st.lockHandle >= 0, label);
      row.check(f, img, stored);
      assert.strictEqual(img.entries[0].mark, 'current', `${label}: an untouched file`);
    }
  }
});

test('an empty file whose stat changed gets the empty digest; a FIFO fails without being opened', { timeout: 20000 }, async (t) => {
  // [kind, stored digest, status, digest in the image]. A FIFO has size 0, and opening it to read
  // would block until a writer comes: it is no file to hash, and fails as a missing one does.
  const rows = [
    ['file', EMPTY_DIGEST, Status.StatRefreshed, EMPTY_DIGEST], ['file', ZERO16, Status.Changed, EMPTY_DIGEST],
    ['fifo', EMPTY_DIGEST, Status.Changed, ZERO16], ['fifo', ZERO16, Status.Changed, ZERO16],
  ];
  for (const [kind, storedDigest, status, digest] of rows) {
    if (kind === 'fifo' && windowsLacks('fifos')) continue;
    const f = fixture(t, ['a.js', 'empty']);
    fs.rmSync(f.at('empty'));
    if (kind === 'fifo') execFileSync('mkfifo', [f.at('empty')]);
    else fs.writeFileSync(f.at('empty'), '');
    const st0 = fs.statSync(f.at('empty'), { bigint: true });
    const empty = { inode: st0.ino, mtimeNs: st0.mtimeNs - 1n, ctimeNs: st0.ctimeNs, size: 0n, digest: storedDigest };
    fs.mkdirSync(path.dirname(f.cachePath), { recursive: true });
    const entries = [entryOf(f.at('a.js')), empty];
    fs.writeFileSync(f.cachePath, cacheFile({ entries, paths: f.names }));
    const { st, img } = await f.open();
    const name = `${kind}, stored ${storedDigest.toString('hex')}`;
    assert.strictEqual(st.status, status, name);
    assert.ok(img.entries[1].digest.equals(digest), name);
  }
});

test('lists, versions and fingerprints that do not match the file', async (t) => {
  const fp = Buffer.from('0123456789abcdef');
  const other = Buffer.from('fedcba9876543210');
  const names = ['a.js', 'b.js', 'lib/c.js'];
  const rows = [
    {
      name: 'reordered list', status: Status.Changed, open: { list: ['b.js', 'a.js', 'lib/c.js'] },
      // Same count: the file's image comes back, in the file's order.
      image: (img) => assert.deepStrictEqual(img.paths, names),
    },
    {
      name: 'longer list', status: Status.Changed, open: { list: [...names, 'z.js'] },
      image: (img) => {
        assert.deepStrictEqual(img.paths, [...names, 'z.js']);
        assert.ok(img.entries.every((e) => e.mark === 'none' && e.size === 0n && e.digest.equals(ZERO16)));
      },
    },
    {
      name: 'version mismatch', status: Status.VersionMismatch, store: { version: 9 }, open: { version: 2 },
      state: (st) => assert.strictEqual(st.version, 9, 'the version found is reported'),
      image: (img) => {
        assert.strictEqual(img.version, 2, 'the image carries the caller\'s version');
        assert.deepStrictEqual(img.paths, names);
      },
    },
    {
      name: 'fingerprint mismatch', status: Status.FingerprintMismatch,
      store: { fingerprint: fp }, open: { fingerprint: other },
      image: (img) => assert.ok(img.fingerprint.equals(other)),
    },
    {
      name: 'fingerprint expected, none stored', status: Status.FingerprintMismatch, open: { fingerprint: fp },
    },
    {
      name: 'fingerprint stored, none expected', status: Status.FingerprintMismatch, store: { fingerprint: fp },
      image: (img) => assert.ok(img.fingerprint.equals(fp), 'without an expected one, the file\'s stays'),
    },
    {
      name: 'matching fingerprint', status: Status.Unchanged, store: { fingerprint: fp }, open: { fingerprint: fp },
    },
    {
      name: 'fileCount 0 with a list', status: Status.Changed, state: () => {},
      open: { fileCount: 0 },
    },
  ];
  for (const row of rows) {
    const f = fixture(t, names);
    f.store(row.store);
    const opts = { ...row.open };
    if (opts.fileCount !== undefined) {
      opts.state = stateBuffer(f.cachePath, { fileCount: opts.fileCount });
    }
    const { st, img } = await f.open(opts);
    assert.strictEqual(st.status, row.status, row.name);
    assert.ok(st.lockHandle >= 0, row.name);
    if (row.state) row.state(st);
    if (row.image) row.image(img);
  }
});

test('a missing, an empty and an invalid cache file are NoCache with a fresh image, lock held', async (t) => {
  const rows = [
    ['missing (created by the lock)', (f) => fs.rmSync(path.dirname(f.cachePath), { recursive: true, force: true })],
    ['zero-length', (f) => fs.writeFileSync(f.cachePath, '')],
    ['storage flag 4', (f) => fs.writeFileSync(f.cachePath, cacheFile({ flag: 4 }))],
    ['the first revision of the format (no checksum)', (f) => f.store({ revision: 1 })],
    ['truncated LZ4 body', (f) => fs.truncateSync(f.cachePath, fs.statSync(f.cachePath).size - 2)],
    ['entry count over the limit', (f) => fs.writeFileSync(f.cachePath, cacheFile({ counts: { entryCount: 1048577 } }))],
  ];
  for (const [name, spoil] of rows) {
    const f = fixture(t);
    f.store();
    spoil(f);
    const { st, img } = await f.open();
    assert.strictEqual(st.status, Status.NoCache, name);
    assert.ok(st.lockHandle >= 0, name);
    assert.ok(fs.existsSync(f.cachePath), name);
    assert.deepStrictEqual(img.paths, f.names, name);
    assert.ok(img.entries.every((e) => e.mark === 'none' && e.digest.equals(ZERO16)), name);
  }
});

test('a tiny file that claims the largest body is refused before its header is trusted', async (t) => {
  const f = fixture(t);
  const file = cacheFile({
    version: 77, flag: 0, counts: { entryCount: 1048576, pathBytes: 134217728, compressedBytes: 134217728 },
  });
  fs.mkdirSync(path.dirname(f.cachePath), { recursive: true });
  fs.writeFileSync(f.cachePath, Buffer.concat([file, Buffer.alloc(300, 0x1f)]));
  const { st } = await f.open({ version: 5 });
  assert.strictEqual(st.status, Status.NoCache);
  assert.strictEqual(st.version, 5, 'the version of a header that failed its checks is not reported');
});

test('a cache naming a file outside the root is refused on every open, stat hash or not', async (t) => {
  const f = fixture(t, ['a.js', 'b.js', 'lib/c.js', 'lib/d.js']);
  fs.writeFileSync(path.join(f.dir, 'secret'), 'outside');
  const paths = ['a.js', '../secret', 'lib/c.js', 'lib/d.js'];
  const entries = paths.map((p) => ({ inode: 1, size: 7, digest: ZERO16 }));
  fs.mkdirSync(path.dirname(f.cachePath), { recursive: true });
  fs.writeFileSync(f.cachePath, cacheFile({ entries, paths }));
  const state = stateBuffer(f.cachePath, { fileCount: paths.length });
  const first = await f.open({ list: paths, state });
  assert.strictEqual(first.st.status, Status.NoCache);
  assert.notDeepStrictEqual(first.st.statHash, [0n, 0n], 'the file\'s stat hash is reported');
  addon.cacheClose(state);
  // The state now remembers this file's stat hash; it must not let the file through.
  const second = await f.open({ list: paths, state });
  assert.strictEqual(second.st.status, Status.NoCache);
  assert.ok(second.img.entries.every((e) => e.size === 0n), 'nothing outside the root was examined');
});

test('hints: only hinted entries are examined', async (t) => {
  const f = fixture(t);
  f.store();
  fs.appendFileSync(f.at('a.js'), 'x');        // changed, not hinted
  fs.utimesSync(f.at('lib/c.js'), 1e6, 1e6);  // touched, hinted
  const hints = encode(['nowhere.js', 'lib/c.js']);
  const { st, img } = await f.open({ hints, hintCount: 2 });
  assert.strictEqual(st.status, Status.StatRefreshed);
  assert.deepStrictEqual(img.entries.map((e) => e.mark), ['current', 'current', 'current', 'current', 'current']);
  assert.strictEqual(img.entries[2].mtimeNs, 1000000n * 1000000000n);
  assert.strictEqual(img.entries[0].size, entryOf(f.at('b.js')).size, 'a.js was not stat\'ed');

  const hinted = await f.open({ hints: encode(['a.js']), hintCount: 1 });
  assert.strictEqual(hinted.st.status, Status.Changed);

  // Hints given but empty: the caller knows nothing changed.
  fs.rmSync(f.at('b.js'));
  const none = await f.open({ hints: Buffer.alloc(0), hintCount: 0 });
  assert.strictEqual(none.st.status, Status.Unchanged);
  // A plain array is no hint list: every entry is examined.
  const plain = await f.open({ hints: ['a.js'], hintCount: 1 });
  assert.strictEqual(plain.st.status, Status.Changed);
});

test('an entry hashed again within 2 s of its change keeps ctimeNs 0; an older one keeps its ctime', { skip: windowsLacks('posixRoot') }, async (t) => {
  // Files of the checkout have not changed for far longer than the racy window.
  const repo = path.join(__dirname, '..');
  const old = ['package.json', 'CMakeLists.txt', 'README.md', '.clang-format']
    .filter((n) => Date.now() - fs.statSync(path.join(repo, n)).ctimeMs > 3000);
  if (old.length === 0) return t.skip('every candidate file changed within the last 3 s');
  const { dir } = fixtureDir(t, 'cache-racy');
  const fresh = path.join(dir, 'fresh.txt');
  fs.writeFileSync(fresh, 'just written');
  const cachePath = path.join(dir, 'files.bin');
  const list = [...old.map((n) => path.join(repo, n).slice(1)), fresh.slice(1)];
  // Stored with a stale mtime and the right digest: each is hashed again, with the same result.
  const entries = list.map((p) => ({ ...entryOf(`/${p}`), mtimeNs: 5n }));
  fs.writeFileSync(cachePath, cacheFile({ entries, paths: list }));
  const s = stateBuffer(cachePath, { fileCount: list.length });
  const img = parseImage(await addon.cacheOpen(s, encode(list), Buffer.from('\0')));
  t.after(() => addon.cacheClose(s));
  assert.strictEqual(readState(s).status, Status.StatRefreshed, 'the status is that of the real fields');
  img.entries.forEach((e, i) => {
    const real = entryOf(`/${list[i]}`);
    assert.strictEqual(e.mark, 'current');
    assert.ok(e.digest.equals(real.digest));
    assert.strictEqual(e.mtimeNs, real.mtimeNs);
    assert.strictEqual(e.ctimeNs, i === list.length - 1 ? 0n : real.ctimeNs, list[i]);
  });
});

test('a root longer than the path buffer is refused: NoCache, nothing locked', async (t) => {
  const f = fixture(t, ['a.js', 'b.js', 'c.js', 'd.js']);
  f.store();
  const s = stateBuffer(f.cachePath, { fileCount: 4 });
  const longRoot = Buffer.from(`${'/x'.repeat(2100)}\0`);
  await addon.cacheOpen(s, encode(f.names), longRoot);
  t.after(() => addon.cacheClose(s));
  assert.strictEqual(readState(s).status, Status.NoCache);
  assert.strictEqual(readState(s).lockHandle, -1);
});

test('a lock held elsewhere: LockFailed after one attempt, after the timeout, or on cancel', async (t) => {
  const f = fixture(t);
  f.store();
  const holder = await f.open({ keep: true });
  assert.strictEqual(holder.st.status, Status.Unchanged);

  const attempt = async (lockTimeoutMs, during) => {
    const s = stateBuffer(f.cachePath, { lockTimeoutMs, fileCount: f.names.length });
    s.writeBigUInt64LE(123n, 32);
    const t0 = Date.now();
    const p = addon.cacheOpen(s, encode(f.names), Buffer.from(`${f.root}\0`));
    if (during) during(s);
    const image = await p;
    const st = readState(s);
    assert.strictEqual(st.status, Status.LockFailed);
    assert.strictEqual(st.lockHandle, -1);
    assert.deepStrictEqual(st.statHash, [0n, 0n]);
    assert.ok(Buffer.from(image).equals(Buffer.alloc(80)));
    return Date.now() - t0;
  };
  await attempt(0);
  assert.ok(await attempt(60) >= 55, 'waited for the timeout');
  const cancelled = await attempt(-1, (s) => setTimeout(() => addon.cacheFireCancel(s), 30));
  assert.ok(cancelled < 2000, `a cancelled wait ends promptly (${cancelled} ms)`);
});

test('unusable arguments: no state, or no list and root', async (t) => {
  const short = Buffer.alloc(95, 7);
  const image = await addon.cacheOpen(short, encode(['a']), Buffer.from('/\0'));
  assert.ok(Buffer.from(image).equals(Buffer.alloc(80)));
  assert.ok(short.equals(Buffer.alloc(95, 7)), 'a 95-byte array is not a state buffer');

  const { dir } = fixtureDir(t, 'cache-args');
  for (const args of [[], [encode(['a'])], [[], Buffer.from('/\0')]]) {
    const s = stateBuffer(path.join(dir, 'c.bin'));
    s.writeUInt32LE(99, 24);
    const img = await addon.cacheOpen(s, ...args);
    assert.ok(Buffer.from(img).equals(Buffer.alloc(80)));
    assert.strictEqual(readState(s).status, Status.NoCache);
    assert.strictEqual(readState(s).lockHandle, -1);
  }
});

test('the cache class\'s entry reader reads entries of an image only, and anything else as nothing', async (t) => {
  const f = fixture(t, ['a.js', 'b.js']);
  f.store();
  const { image } = await f.open();
  const record = new Uint8Array(48);
  const stats = new BigUint64Array(record.buffer, 0, 4);
  assert.strictEqual(addon.cacheSessionEntryTo(image, 1, record), 2);
  const st = fs.statSync(f.at('b.js'), { bigint: true });
  assert.deepStrictEqual([...stats], [st.ino, st.mtimeNs, st.ctimeNs, st.size]);
  assert.deepStrictEqual(Buffer.from(record.subarray(32)), xxh128(fs.readFileSync(f.at('b.js'))));
  const cut = (n) => Buffer.from(image.subarray(0, image.length - n));
  const untouched = new Uint8Array(48);
  for (const [what, args] of [
    ['an index past the entries', [image, 2, record]], ['no index', [image, undefined, record]],
    ['a negative index', [image, -1, record]], ['an image cut short', [cut(1), 0, record]],
    ['a header alone', [image.subarray(0, 80), 0, record]], ['80 zero bytes', [Buffer.alloc(80), 0, record]],
    ['no image', [null, 0, record]], ['no record', [image, 0]], ['a record too short', [image, 0, record.subarray(0, 47)]],
    ['nothing at all', []],
  ]) {
    record.fill(0);
    assert.strictEqual(addon.cacheSessionEntryTo(...args), 0, what);
    assert.deepStrictEqual(record, untouched, what);
  }
});
