'use strict';
// Files stamped too close to the moment they were hashed: a change within the same clock tick
// would leave their stat fields as they were, so the stored entry must not vouch for them.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const addon = require('../lib/native.js');
const { fixtureDir } = require('./helpers/hashing.js');
const { mountWholeSeconds } = require('./helpers/whole-seconds.js');
const { changeJustBefore } = require('./helpers/platform.js');
const { STATUS, stateFor, rootArg, readCacheFile, encodePaths, open } = require('./helpers/cache.js');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function writeNew(cachePath, dir, names) {
  const state = stateFor(cachePath, { fileCount: names.length });
  assert.strictEqual(await addon.cacheWriteNew(state, encodePaths(names), rootArg(dir), null, null), 0);
}

test('files changed less than 2 s before a write are stored without ctime until they settle', async (t) => {
  const { dir, file } = fixtureDir(t, 'racy');
  const names = ['a', 'b', 'c', 'd'];
  const cachePath = path.join(dir, 'cache.bin');
  // Changed before the write was called (else it would not vouch for them at all), and less
  // than 2 s before it.
  await changeJustBefore(20, () => { for (const n of names) file(n, `racy ${n}`); });

  await writeNew(cachePath, dir, names);
  assert.deepStrictEqual(readCacheFile(cachePath).entries.map((e) => e.ctimeNs), [0n, 0n, 0n, 0n]);
  const state = stateFor(cachePath);
  const first = await open(state, names, dir);
  assert.strictEqual(first.status, STATUS.StatRefreshed, 'hashed again, found unchanged');
  addon.cacheClose(state);

  // mtime can be set back, ctime cannot: only time makes these files old.
  const old = new Date(Date.now() - 3600e3);
  for (const n of names) fs.utimesSync(path.join(dir, n), old, old);
  const touched = Date.now();  // the ctime utimes gave them
  await sleep(touched + 2200 - Date.now());
  await writeNew(cachePath, dir, names);
  const stored = readCacheFile(cachePath).entries;
  for (const [i, n] of names.entries()) {
    assert.strictEqual(stored[i].ctimeNs, fs.statSync(path.join(dir, n), { bigint: true }).ctimeNs, n);
  }
  const second = await open(state, names, dir);
  assert.strictEqual(second.status, STATUS.Unchanged);
  addon.cacheClose(state);
});

// ext4 with 128-byte inodes keeps whole seconds: a change within the second after the write
// leaves mtime, ctime and size exactly as the write saw them.
test('on a file system of whole seconds, a same-size change in the same second is never Unchanged', async (t) => {
  const mnt = mountWholeSeconds(t);
  if (!mnt) return;

  const names = ['one', 'two'];
  const cachePath = path.join(mnt, 'cache.bin');
  let sameSecond = 0;
  for (let attempt = 0; attempt < 5 && sameSecond < 2; attempt++) {
    // Start just after a second begins, so that all of it fits in that second.
    await sleep(1000 - (Date.now() % 1000) + 5);
    for (const n of names) fs.writeFileSync(path.join(mnt, n), `first ${n}`);
    const before = fs.statSync(path.join(mnt, 'two'), { bigint: true });
    await writeNew(cachePath, mnt, names);
    fs.writeFileSync(path.join(mnt, 'two'), 'other two');  // same size, other bytes
    const after = fs.statSync(path.join(mnt, 'two'), { bigint: true });
    if (after.mtimeNs !== before.mtimeNs || after.ctimeNs !== before.ctimeNs) continue;
    sameSecond++;
    const state = stateFor(cachePath);
    const opened = await open(state, names, mnt);
    addon.cacheClose(state);
    assert.notStrictEqual(opened.status, STATUS.Unchanged);
    assert.strictEqual(opened.status, STATUS.Changed);
  }
  assert.ok(sameSecond > 0, 'no attempt fitted in one second');
});
