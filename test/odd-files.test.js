'use strict';
// Files that are not regular files in the lists of files to hash or read: a FIFO (whose open
// would wait for a writer) and a link to /dev/zero (whose reading never ends). Each is a file
// that cannot be read, at once, wherever a file's contents are read; the timeouts turn a hang
// into a failure.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');
const tarvik = require('../lib/index.js');
const { xxh128 } = require('./helpers/hashing.js');
const { windowsLacks, settleMs } = require('./helpers/platform.js');

const { FileHashCache } = tarvik;
const TIMEOUT = { timeout: 30000 };
const ZERO = Buffer.alloc(16);

function fixture(t) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-odd-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  fs.writeFileSync(path.join(root, 'a'), 'alpha');
  if (windowsLacks('fifos')) return root;  // the tests that need them are skipped there
  execFileSync('mkfifo', [path.join(root, 'fifo')]);
  fs.symlinkSync('/dev/zero', path.join(root, 'zero'));
  return root;
}

const ODD = ['fifo', 'zero'];

test('digests, streams, comparisons and LZ4 reads treat a FIFO and /dev/zero as unreadable', { ...TIMEOUT, skip: windowsLacks('fifos') }, async (t) => {
  const root = fixture(t);
  const a = path.join(root, 'a');
  for (const name of ODD) {
    const p = path.join(root, name);
    await assert.rejects(tarvik.digestFile(p), { message: /^hashFile: cannot open file/, path: p }, name);
    assert.deepStrictEqual(await tarvik.digestFile(p, { throwOnError: false }), ZERO, name);
    await assert.rejects(tarvik.digestFiles([a, p]), /one or more files could not be read/, name);
    const digests = Buffer.concat([xxh128(Buffer.from('alpha')), ZERO]);
    assert.deepStrictEqual(await tarvik.digestFiles([a, p], { throwOnError: false }), xxh128(digests), name);
    await assert.rejects(tarvik.digestFilesSequential([a, p]), /cannot open file/, name);
    assert.deepStrictEqual(await tarvik.digestFilesSequential([p, a], { throwOnError: false }),
      xxh128(Buffer.from('alpha')), name);

    const stream = new tarvik.XxHash128Stream();
    await assert.rejects(stream.addFile(p), /cannot open file/, name);
    await stream.addFile(p, { throwOnError: false });
    await stream.addFiles([p, a], { throwOnError: false });
    await stream.addFileDigests([a, p], { throwOnError: false });
    const expected = new tarvik.XxHash128Stream();
    expected.update(Buffer.from('alpha'));
    expected.update(digests);
    assert.deepStrictEqual(stream.digest(), expected.digest(), name);

    assert.strictEqual(await tarvik.filesEqual(p, p), false, name);
    assert.strictEqual(await tarvik.filesEqual(a, p), false, name);
    await assert.rejects(tarvik.lz4ReadAndCompress(p), /lz4ReadAndCompress: cannot open file/, name);
  }
});

test('a cache listing a FIFO and /dev/zero opens, writes and reports them without waiting', { ...TIMEOUT, skip: windowsLacks('fifos') }, async (t) => {
  const root = fixture(t);
  const cachePath = path.join(root, '.cache', 'files.tvk');
  const files = ['a', ...ODD];
  // A file stamped in the clock tick the create starts in is stored as not vouched for: let
  // the coarse clock move past the fixture first.
  await new Promise((resolve) => setTimeout(resolve, 30));
  await FileHashCache.create(cachePath, { root, files });
  assert.ok(fs.statSync(cachePath).size > 0);
  let cache = await FileHashCache.open(cachePath, { root, files });
  assert.notStrictEqual(cache.status, 'noCache');
  for (const name of ODD) assert.strictEqual(cache.get(name), undefined, name);
  assert.deepStrictEqual(cache.get('a').digest, xxh128(Buffer.from('alpha')));
  await cache.changedFiles();
  await cache.write();

  fs.writeFileSync(path.join(root, 'a'), 'alpha, longer');
  cache = await FileHashCache.open(cachePath, { root, files });
  assert.strictEqual(cache.status, 'changed');
  assert.ok((await cache.changedFiles()).includes('a'));
  await cache.write();
  assert.strictEqual(FileHashCache.isLocked(cachePath), false);
});

test('tarvik changed with a FIFO and /dev/zero among its files finishes', { ...TIMEOUT, skip: windowsLacks('fifos') }, async (t) => {
  const root = fixture(t);
  const run = () => new Promise((resolve) => {
    const proc = spawn(process.execPath, [path.join(__dirname, '..', 'bin', 'tarvik.js'), 'changed', 'a', ...ODD],
      { cwd: root, env: { ...process.env, XDG_CACHE_HOME: path.join(root, '.xdg') } });
    let stdout = '';
    proc.stdout.on('data', (d) => { stdout += d; });
    proc.on('close', (status) => resolve({ status, stdout }));
  });
  const first = await run();
  assert.ok([0, 1].includes(first.status), `status ${first.status}`);
  assert.ok(first.stdout.split('\n').includes('a'), first.stdout);
  const second = await run();
  assert.ok([0, 1].includes(second.status), `status ${second.status}`);
  assert.ok(!second.stdout.split('\n').includes('a'), second.stdout);
});

test('a FIFO holding what a writer left is unreadable everywhere, and keeps its bytes', { ...TIMEOUT, skip: windowsLacks('fifos') }, async (t) => {
  const root = fixture(t);
  const p = path.join(root, 'fifo');
  const a = path.join(root, 'a');
  // Read through the add-on, the bytes would be gone and hashed as a file's.
  const cases = [
    ['digestFile', () => tarvik.digestFile(p, { throwOnError: false }), ZERO],
    ['digestEachFile', async () => {
      const { digests, status } = await tarvik.digestEachFile([p], { throwOnError: false });
      return [digests, [...status]];
    }, [ZERO, [1]]],
    ['digestFiles', () => tarvik.digestFiles([p], { throwOnError: false }), xxh128(ZERO)],
    ['digestFilesSequential', () => tarvik.digestFilesSequential([p, a], { throwOnError: false }),
      xxh128(Buffer.from('alpha'))],
    ['stream.addFile', async () => {
      const s = new tarvik.XxHash128Stream();
      await s.addFile(p, { throwOnError: false });
      return s.digest();
    }, new tarvik.XxHash128Stream().digest()],
    ['filesEqual', () => tarvik.filesEqual(p, p), false],
  ];
  for (const [name, call, expected] of cases) {
    // A reader keeps the FIFO's buffer alive; the writer leaves its bytes and goes.
    const reader = fs.openSync(p, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    try {
      const writer = fs.openSync(p, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
      fs.writeSync(writer, 'left behind');
      fs.closeSync(writer);
      assert.deepStrictEqual(await call(), expected, name);
      const rest = Buffer.alloc(64);
      const n = fs.readSync(reader, rest);
      assert.strictEqual(rest.subarray(0, n).toString(), 'left behind', `${name} drained the FIFO`);
    } finally {
      fs.closeSync(reader);
    }
  }
});

test('a cache listing a folder records no file there, on every path that stores it', TIMEOUT, async (t) => {
  const root = fixture(t);
  fs.mkdirSync(path.join(root, 'dir'));
  // The caches' folder exists before any store: a root that gains an entry during a store
  // leaves what is not a file there unvouched for (reported once), which is not this test's case.
  fs.mkdirSync(path.join(root, '.cache'), { recursive: true });
  const files = ['a', 'dir'];
  await new Promise((resolve) => setTimeout(resolve, settleMs(30)));
  const none = { added: [], changed: [], removed: [] };
  // Stored by a create, by a write after no cache, and by a write of a file new to the list.
  const stores = {
    create: (cachePath) => FileHashCache.create(cachePath, { root, files }),
    'write after no cache': async (cachePath) => (await FileHashCache.open(cachePath, { root, files })).write(),
    'write of a new list': async (cachePath) => {
      await FileHashCache.create(cachePath, { root, files: ['a'] });
      const cache = await FileHashCache.open(cachePath, { root, files: ['a'] });
      await cache.write({ files });
    },
  };
  for (const [how, store] of Object.entries(stores)) {
    const cachePath = path.join(root, '.cache', `${how}.tvk`);
    await store(cachePath);
    const cache = await FileHashCache.open(cachePath, { root, files });
    assert.strictEqual(cache.get('dir'), undefined, how);
    assert.deepStrictEqual(await cache.changes(), none, `${how}: the folder is no change`);
    await cache.write();
  }
  // A file in the folder's place is new.
  fs.rmdirSync(path.join(root, 'dir'));
  fs.writeFileSync(path.join(root, 'dir'), 'now a file');
  for (const how of Object.keys(stores)) {
    const cache = await FileHashCache.open(path.join(root, '.cache', `${how}.tvk`), { root, files });
    assert.deepStrictEqual(await cache.changes(), { ...none, added: ['dir'] }, how);
    cache.close();
  }
});
