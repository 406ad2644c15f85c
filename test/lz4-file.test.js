'use strict';
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { unprivileged } = require('./helpers/unprivileged.js');
const { spawnSync } = require('node:child_process');
const addon = require('../lib/native.js');
const { windowsLacks } = require('./helpers/platform.js');

// An independent block decoder, to show the output is a standard raw LZ4 block.
let lz4js = null;
try { lz4js = require('lz4'); } catch { /* optional peer */ }
const hasBlockExports = (() => {
  try { addon.lz4CompressBound(0); return true; } catch { return false; }
})();

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-lz4-file-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
let counter = 0;
const fresh = (name = 'f') => path.join(tmp, `${counter++}-${name}`);
function file(content) {
  const p = fresh();
  fs.writeFileSync(p, content);
  return p;
}

const fixtures = [
  ['one byte', Buffer.from('x')],
  ['short text', Buffer.from('hello, hello, hello, world\n')],
  ['repetitive 1 MiB', Buffer.alloc(1 << 20, 'tarvik lz4 ')],
  ['random 200 KiB (incompressible)', crypto.randomBytes(200 * 1024)],
  ['mixed 3 MiB', Buffer.concat([crypto.randomBytes(1 << 20), Buffer.alloc(2 << 20, 7)])],
];

test('round trip: lz4ReadAndCompress then lz4DecompressAndWrite recreates the file', async () => {
  for (const [name, content] of fixtures) {
    const src = file(content);
    const result = await addon.lz4ReadAndCompress(src);
    assert.deepStrictEqual(Object.keys(result), ['data', 'uncompressedSize'], name);
    assert.ok(Buffer.isBuffer(result.data), name);
    assert.strictEqual(result.uncompressedSize, content.length, name);
    assert.ok(result.data.length > 0 && result.data.length <= content.length + content.length / 255 + 16, name);

    if (lz4js) {
      const out = Buffer.alloc(content.length);
      assert.strictEqual(lz4js.decodeBlock(result.data, out), content.length, name);
      assert.ok(out.equals(content), `${name}: independent decoder`);
    }
    if (hasBlockExports) {
      assert.ok(addon.lz4CompressBlock(content).equals(result.data), `${name}: same block as lz4CompressBlock`);
      assert.ok(addon.lz4DecompressBlock(result.data, content.length).equals(content), name);
    }

    const dst = fresh();
    assert.strictEqual(await addon.lz4DecompressAndWrite(result.data, result.uncompressedSize, dst), true);
    assert.ok(fs.readFileSync(dst).equals(content), `${name}: written file`);
  }
});

test('a file over 256 MiB that lz4ReadAndCompress takes comes back through every decompressor', async (t) => {
  const size = 300 << 20;
  // The compression holds the file and a worst-case block; each restore holds one more copy.
  if (os.freemem() < 3 * size) {
    t.skip(`needs about ${3 * size >> 20} MiB of free memory, ${os.freemem() >> 20} MiB free`);
    return;
  }
  const src = fresh('sparse');
  fs.writeFileSync(src, 'head');
  fs.truncateSync(src, size);  // a hole up to the tail written next
  const fd = fs.openSync(src, 'r+');
  fs.writeSync(fd, Buffer.from('tail'), 0, 4, size - 4);
  fs.closeSync(fd);
  const sample = (b) => [b.length, b.toString('latin1', 0, 4), b.toString('latin1', size - 4), b[size >> 1]];
  const expected = [size, 'head', 'tail', 0];

  const { data, uncompressedSize } = await addon.lz4ReadAndCompress(src);
  assert.strictEqual(uncompressedSize, size);
  const dst = fresh('restored');
  assert.strictEqual(await addon.lz4DecompressAndWrite(data, uncompressedSize, dst), true);
  assert.strictEqual(await addon.filesEqual(src, dst), true);
  fs.rmSync(dst);
  assert.deepStrictEqual(sample(await addon.lz4DecompressBlockAsync(data, uncompressedSize)), expected);
  assert.deepStrictEqual(sample(addon.lz4DecompressBlock(data, uncompressedSize)), expected);
});

test('lz4DecompressAndWrite reads the whole view it is given, at the view\'s offset', async () => {
  const content = Buffer.alloc(5000, 'abcdefgh');
  const { data } = await addon.lz4ReadAndCompress(file(content));
  const backing = Buffer.alloc(data.length + 64, 0xff);
  data.copy(backing, 32);
  const dst = fresh();
  await addon.lz4DecompressAndWrite(new Uint8Array(backing.buffer, backing.byteOffset + 32, data.length), 5000, dst);
  assert.ok(fs.readFileSync(dst).equals(content));
  // The trailing garbage of a longer view is part of the block, so decoding fails.
  await assert.rejects(addon.lz4DecompressAndWrite(backing.subarray(32), 5000, fresh()),
    { message: 'lz4DecompressAndWrite: decompression failed' });
});

test('lz4ReadAndCompress: empty files and files reporting size 0 give an empty block', async () => {
  for (const p of [file(Buffer.alloc(0)), ...(windowsLacks('proc') ? [] : ['/proc/self/status'])]) {
    const r = await addon.lz4ReadAndCompress(p);
    assert.ok(Buffer.isBuffer(r.data), p);
    assert.strictEqual(r.data.length, 0, p);
    assert.strictEqual(r.uncompressedSize, 0, p);
  }
});

test('lz4ReadAndCompress rejects what it cannot read whole', async () => {
  const sparse = fresh('sparse');
  fs.writeFileSync(sparse, '');
  fs.truncateSync(sparse, 512 * 1024 * 1024 + 1);
  const dir = fresh('dir');
  fs.mkdirSync(dir);
  const cases = [
    [path.join(tmp, 'missing'), 'lz4ReadAndCompress: cannot open file'],
    ['', 'lz4ReadAndCompress: cannot open file'],
    [path.join(file('x'), 'below-a-file'), 'lz4ReadAndCompress: cannot open file'],
    [`${file('exists')}\0.txt`, 'lz4ReadAndCompress: cannot open file'],
    [dir, 'lz4ReadAndCompress: read error'],
    [sparse, 'lz4ReadAndCompress: file exceeds 512 MiB limit'],
  ];
  for (const [p, message] of cases) {
    await assert.rejects(addon.lz4ReadAndCompress(p), (err) => {
      assert.strictEqual(err.constructor, Error, p);
      assert.strictEqual(err.message, message, p);
      assert.strictEqual(err.code, undefined, p);
      return true;
    });
  }
});

test('lz4ReadAndCompress resolves relative paths against the current directory', async () => {
  const content = Buffer.from('relative path content');
  const p = file(content);
  const cwd = process.cwd();
  process.chdir(path.dirname(p));
  try {
    const r = await addon.lz4ReadAndCompress(path.basename(p));
    assert.strictEqual(r.uncompressedSize, content.length);
  } finally {
    process.chdir(cwd);
  }
});

test('lz4ReadAndCompress reads a file of another owner (no O_NOATIME for non-owners)', (t) => {
  if (process.getuid?.() !== 0) return t.skip('needs root to run a child as another user');
  const dir = fresh('shared');
  fs.mkdirSync(dir);
  fs.chmodSync(tmp, 0o755);
  fs.chmodSync(dir, 0o755);
  const p = path.join(dir, 'root-owned');
  fs.writeFileSync(p, Buffer.alloc(10000, 'q'), { mode: 0o644 });
  const nobody = unprivileged();
  const script = `require(${JSON.stringify(path.join(nobody.root, 'lib', 'native.js'))})
    .lz4ReadAndCompress(${JSON.stringify(p)})
    .then((r) => console.log(r.uncompressedSize), (e) => console.log(e.message));`;
  const r = spawnSync(nobody.node, ['-e', script], { ...nobody, encoding: 'utf8' });
  assert.strictEqual(r.stdout.trim(), '10000', r.stderr);
});

test('lz4DecompressAndWrite creates missing parent directories, absolute and relative', async () => {
  const content = Buffer.from('nested');
  const { data } = await addon.lz4ReadAndCompress(file(content));
  const base = fresh('tree');
  const target = path.join(base, 'a', 'b', 'c', 'out.bin');
  assert.strictEqual(await addon.lz4DecompressAndWrite(data, content.length, target), true);
  assert.ok(fs.readFileSync(target).equals(content));

  const cwd = process.cwd();
  process.chdir(base);
  try {
    await addon.lz4DecompressAndWrite(data, content.length, 'x/y/rel.bin');
  } finally {
    process.chdir(cwd);
  }
  assert.ok(fs.readFileSync(path.join(base, 'x', 'y', 'rel.bin')).equals(content));
});

test('lz4DecompressAndWrite replaces a longer existing file', async () => {
  const dst = file(Buffer.alloc(100000, 'old'));
  const content = Buffer.from('short new content');
  const { data } = await addon.lz4ReadAndCompress(file(content));
  await addon.lz4DecompressAndWrite(data, content.length, dst);
  assert.ok(fs.readFileSync(dst).equals(content));
});

test('lz4DecompressAndWrite with size 0 creates or empties the file without decoding', async () => {
  const garbage = Buffer.from([0xff, 0xff, 0xff]);
  const existing = file('previous contents');
  const created = path.join(fresh('zero'), 'sub', 'new');
  for (const p of [existing, created]) {
    assert.strictEqual(await addon.lz4DecompressAndWrite(garbage, 0, p), true);
    assert.strictEqual(fs.statSync(p).size, 0, p);
  }
  // A missing size reads as 0.
  const absent = fresh();
  fs.writeFileSync(absent, 'x');
  await addon.lz4DecompressAndWrite(garbage, undefined, absent);
  assert.strictEqual(fs.statSync(absent).size, 0);
});

test('lz4DecompressAndWrite failures before opening leave an existing file untouched', async () => {
  const content = Buffer.alloc(4096, 'payload ');
  const { data } = await addon.lz4ReadAndCompress(file(content));
  const corrupt = Buffer.from(data);
  corrupt[0] = 0xff;  // a literal run longer than the block
  const cases = [
    [data, content.length - 1, 'one byte short'],
    [data, content.length + 1, 'one byte over'],
    [corrupt, content.length, 'corrupt block'],
    [new Uint8Array(0), 10, 'empty block'],
    [data, 536870912, 'largest size accepted, still wrong'],
  ];
  for (const [block, size, why] of cases) {
    const dst = file('keep me');
    const before = fs.statSync(dst);
    await assert.rejects(addon.lz4DecompressAndWrite(block, size, dst), (err) => {
      assert.strictEqual(err.constructor, Error, why);
      assert.strictEqual(err.message, 'lz4DecompressAndWrite: decompression failed', why);
      return true;
    });
    assert.strictEqual(fs.readFileSync(dst, 'utf8'), 'keep me', why);
    assert.strictEqual(fs.statSync(dst).mtimeMs, before.mtimeMs, why);
  }
  const missingDir = path.join(fresh('untouched'), 'sub');
  await assert.rejects(addon.lz4DecompressAndWrite(data, 1, path.join(missingDir, 'f')));
  assert.strictEqual(fs.existsSync(path.dirname(missingDir)), false, 'no directory made for a failed decode');
});

test('lz4DecompressAndWrite: paths that cannot be opened for writing', async () => {
  const dir = fresh('isdir');
  fs.mkdirSync(dir);
  const cases = [
    ['', 'empty path'],
    [dir, 'a directory'],
    [path.join(file('plain'), 'below'), 'below a regular file'],
    ['/' + 'n'.repeat(300), 'a name longer than the file system allows'],
    [`${path.join(tmp, 'nul')}\0.bin`, 'a NUL byte, which would cut the path short'],
  ];
  for (const [p, why] of cases) {
    for (const size of [0, 4]) {
      const block = size ? Buffer.from([0x40, 0x61, 0x62, 0x63, 0x64]) : Buffer.alloc(0);
      await assert.rejects(addon.lz4DecompressAndWrite(block, size, p),
        { message: 'lz4DecompressAndWrite: failed to open file for writing' }, `${why}, size ${size}`);
    }
  }
  assert.strictEqual(fs.existsSync(path.join(tmp, 'nul')), false);
});

test('argument errors are thrown synchronously', () => {
  const block = Buffer.from([0x10, 0x61]);
  const cases = [
    [() => addon.lz4ReadAndCompress(), TypeError],
    [() => addon.lz4ReadAndCompress(Buffer.from('p')), TypeError],
    [() => addon.lz4DecompressAndWrite(), Error],
    [() => addon.lz4DecompressAndWrite('not an array', 1, fresh()), Error],
    [() => addon.lz4DecompressAndWrite(new ArrayBuffer(4), 1, fresh()), Error],
    [() => addon.lz4DecompressAndWrite(block, 536870913, fresh()), RangeError,
      'lz4DecompressAndWrite: size exceeds 512 MiB'],
    [() => addon.lz4DecompressAndWrite(block, -1, fresh()), RangeError,
      'lz4DecompressAndWrite: size exceeds 512 MiB'],
    [() => addon.lz4DecompressAndWrite(block, 1), TypeError],
    [() => addon.lz4DecompressAndWrite(block, 1, 42), TypeError],
  ];
  for (const [call, kind, message] of cases) {
    assert.throws(call, (err) => {
      assert.strictEqual(err.constructor, kind, String(call));
      if (message) assert.strictEqual(err.message, message);
      return true;
    });
  }
});

test('a Worker terminated with lz4DecompressAndWrite pending still writes every file whole', async () => {
  // Teardown runs what is queued instead of abandoning it, so no file is left half-written,
  // and settles nothing: the Worker's JavaScript never turns its loop again.
  const { Worker } = require('node:worker_threads');
  const content = Buffer.alloc(8 << 20);
  for (let i = 0; i < content.length; i += 512) content.writeUInt32LE((i * 2654435761) >>> 0, i);
  const { data } = await addon.lz4ReadAndCompress(file(content));
  const base = fresh('terminated');
  const targets = Array.from({ length: 12 }, (_, i) => path.join(base, `d${i}`, 'out.bin'));
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const addon = require(${JSON.stringify(require.resolve('../lib/native.js'))});
    for (const target of workerData.targets) {
      addon.lz4DecompressAndWrite(workerData.block, workerData.size, target)
        .then(() => parentPort.postMessage('settled'));
    }
    parentPort.postMessage('queued');
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0);
  `, { eval: true, workerData: { block: data, size: content.length, targets } });
  const messages = [];
  worker.on('message', (m) => messages.push(m));
  await new Promise((resolve) => worker.once('message', resolve));
  await worker.terminate();
  for (const target of targets) assert.ok(fs.readFileSync(target).equals(content), target);
  assert.deepStrictEqual(messages, ['queued']);
});
