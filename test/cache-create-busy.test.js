'use strict';
// create() on a busy pool: the folders its write vouches through are the ones its caller saw
// when it called, however late a pool thread gets to the call. Every pool thread is held on a
// read from an empty pipe while the caller swaps a folder, or the whole root, for an older
// one; only then are the threads let go.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { fixtureDir } = require('./helpers/hashing.js');

// Run in a child on one processor, so that its pool has two threads to hold.
const CHILD = String.raw`
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { FileHashCache, lz4FrameCompressFile } = require(process.env.TARVIK_LIB);
const [base, swap] = process.argv.slice(1);
const root = path.join(base, 'tree');
const FILES = ['a', 'src/z'];
(async () => {
  const cachePath = path.join(base, 'files.tvk');
  const holder = await FileHashCache.open(cachePath, { root, files: [] });
  // A FIFO's write end opened read-write does not wait for a reader, and its read end then
  // needs no wait for a writer; a read from it waits until the write end is closed.
  const pipes = [0, 1].map((i) => {
    const p = path.join(base, 'pipe' + i);
    if (spawnSync('mkfifo', [p]).status !== 0) throw new Error('mkfifo');
    const writer = fs.openSync(p, 'r+');
    return { writer, reader: fs.openSync(p, 'r') };
  });
  const held = pipes.map(({ reader }, i) => lz4FrameCompressFile(reader, path.join(base, 'held' + i + '.lz4')));
  await new Promise((resolve) => setTimeout(resolve, 200));  // both threads are in their read
  const creating = FileHashCache.create(cachePath, { root, files: FILES });
  if (swap === 'folder') {
    fs.renameSync(path.join(root, 'src'), path.join(root, 'src.prev'));
    fs.renameSync(path.join(root, 'src.old'), path.join(root, 'src'));
  } else {
    fs.renameSync(root, root + '.prev');
    fs.renameSync(root + '.old', root);
  }
  holder.close();
  for (const { writer } of pipes) fs.closeSync(writer);  // the reads end: the threads are free
  await Promise.allSettled(held);
  for (const { reader } of pipes) fs.closeSync(reader);
  await creating;
  await new Promise((resolve) => setTimeout(resolve, 30));
  const next = await FileHashCache.open(cachePath, { root, files: FILES });
  process.stdout.write(JSON.stringify({ status: next.status, changed: await next.changedFiles() }));
  next.close();
})().catch((err) => { console.error(err); process.exit(1); });
`;

const put = (file, content) => {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content);
};

test('create() picked up late by a busy pool still finds a folder or root swapped after the call', {
  skip: process.platform !== 'linux' ? 'FIFOs and taskset: Linux' :
    spawnSync('taskset', ['-c', '0', 'true']).status !== 0 ? 'no taskset' : false,
}, async (t) => {
  const cases = [
    { swap: 'folder', want: ['src/z'] },
    // Another root: nothing in it is what the caller read, whatever its content.
    { swap: 'root', want: ['a', 'src/z'] },
  ];
  for (const c of cases) {
    const { dir } = fixtureDir(t, `busy-${c.swap}`);
    const root = path.join(dir, 'tree');
    put(path.join(root, 'a'), 'content of a');
    put(path.join(root, 'src/z'), 'content of src/z');
    const older = c.swap === 'folder' ? path.join(root, 'src.old') : path.join(`${root}.old`, 'src');
    put(path.join(older, 'z'), 'an older src/z');
    if (c.swap === 'root') put(path.join(`${root}.old`, 'a'), 'an older a');
    // Everything above lies well before the call.
    await new Promise((resolve) => setTimeout(resolve, 50));
    const r = spawnSync('taskset', ['-c', '0', process.execPath, '-e', CHILD, dir, c.swap], {
      encoding: 'utf8', env: { ...process.env, TARVIK_LIB: path.join(__dirname, '..', 'lib', 'index.js') },
    });
    assert.strictEqual(r.status, 0, r.stderr);
    const got = JSON.parse(r.stdout);
    assert.deepStrictEqual({ status: got.status, changed: got.changed.sort() }, { status: 'changed', changed: c.want }, c.swap);
  }
});
