'use strict';
// What a write stores for a file is never newer than what the caller could have built from:
// a file changed after the open began (or after create() was called) is found changed by the
// next open and listed by its changedFiles(), whichever way the build reached its write.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');
const { FileHashCache } = require('../lib/index.js');
const { fixtureDir } = require('./helpers/hashing.js');
const { mountWholeSeconds } = require('./helpers/whole-seconds.js');

const FILES = ['a', 'm', 'z'];  // stored order: an open that stops at 'a' never looks at 'z'

// Each way to a write. `edit` is the build's moment: it runs between the open (or the call to
// create) and the write, and returns what the next open must list.
const WAYS = [
  {
    name: 'no cache: a cold build',
    async build({ cachePath, root, edit }) {
      const cache = await FileHashCache.open(cachePath, { root, files: FILES });
      assert.strictEqual(cache.status, 'noCache');
      const changed = edit();
      await cache.write();
      return changed;
    },
  },
  {
    name: 'an open that stopped at the first change',
    stored: true,
    async build({ cachePath, root, edit, file, settle }) {
      file('a', 'alpha, longer now');
      await settle();
      const cache = await FileHashCache.open(cachePath, { root, files: FILES });
      assert.strictEqual(cache.status, 'changed');
      const changed = edit();
      await cache.write();
      return changed;
    },
  },
  {
    name: 'after changedFiles()',
    stored: true,
    async build({ cachePath, root, edit, file, settle }) {
      file('a', 'alpha, longer now');
      await settle();
      const cache = await FileHashCache.open(cachePath, { root, files: FILES });
      assert.deepStrictEqual(await cache.changedFiles(), ['a']);
      const changed = edit();
      await cache.write();
      return changed;
    },
  },
  {
    name: 'a write that gives a new files list',
    stored: true,
    async build({ cachePath, root, edit, file }) {
      const cache = await FileHashCache.open(cachePath, { root, files: FILES });
      assert.notStrictEqual(cache.status, 'changed');
      const changed = edit();
      file('n', 'new since the open');
      await cache.write({ files: [...FILES, 'n'] });
      return [...changed, 'n'].sort();
    },
  },
  {
    name: 'create()',
    async build({ cachePath, root, edit }) {
      // The lock is held elsewhere, so create() waits after it was called: the file changes
      // before create() hashes it, but after the call.
      const holder = await FileHashCache.open(cachePath, { root, files: [] });
      const creating = FileHashCache.create(cachePath, { root, files: FILES });
      await sleep(50);
      const changed = edit();
      holder.close();
      await creating;
      return changed;
    },
  },
];

// Runs every way on its own root under `base`, side by side. `tick` is how long a change must
// lie before a moment to be older than it on this file system.
async function everyWay(t, base, tick) {
  const settle = () => sleep(tick);
  await Promise.all(WAYS.map(async (way, i) => {
    const root = path.join(base, `way${i}`);
    fs.mkdirSync(root);
    const file = (name, content) => fs.writeFileSync(path.join(root, name), content);
    for (const f of FILES) file(f, `content of ${f}`);
    const cachePath = path.join(root, '.cache', 'files.tvk');
    await settle();
    if (way.stored) {
      await FileHashCache.create(cachePath, { root, files: FILES });
      await settle();
    }
    const edit = () => {
      file('z', 'CONTENT OF Z');  // same size, other bytes: only a hash tells them apart
      return ['z'];
    };
    const expected = await way.build({ cachePath, root, edit, file, settle });

    const files = (await fs.promises.readdir(root)).filter((f) => f !== '.cache').sort();
    await settle();  // the next build begins once the changes lie behind it
    const next = await FileHashCache.open(cachePath, { root, files });
    assert.strictEqual(next.status, 'changed', way.name);
    assert.deepStrictEqual(await next.changedFiles(), expected, way.name);
    // Found changed, then built: the write after that build vouches for it again.
    await next.write();
    await settle();
    const after = await FileHashCache.open(cachePath, { root, files });
    assert.notStrictEqual(after.status, 'changed', `${way.name}, once rebuilt`);
    assert.deepStrictEqual(await after.changedFiles(), [], `${way.name}, once rebuilt`);
    after.close();
  }));
}

test('a file changed during the build is found changed next time, on every way to a write', async (t) => {
  const { dir } = fixtureDir(t, 'built');
  await everyWay(t, dir, 20);  // nanosecond stamps: a few ticks of the kernel's clock
});

test('the same on a file system of whole seconds', async (t) => {
  const mnt = mountWholeSeconds(t);
  if (!mnt) return;
  await everyWay(t, mnt, 2100);
});

test('hints cannot vouch for a file that changed during the build', async (t) => {
  const { dir: root } = fixtureDir(t, 'built-hints');
  for (const f of FILES) fs.writeFileSync(path.join(root, f), `content of ${f}`);
  const cachePath = path.join(root, '.cache', 'files.tvk');
  await sleep(20);
  const cache = await FileHashCache.open(cachePath, { root, files: FILES });
  fs.writeFileSync(path.join(root, 'z'), 'CONTENT OF Z');
  await cache.write();
  await sleep(20);
  // A watcher started after that write saw nothing: its hints leave 'z' out.
  for (const hints of [[], ['a']]) {
    const next = await FileHashCache.open(cachePath, { root, files: FILES, hints });
    assert.strictEqual(next.status, 'changed', JSON.stringify(hints));
    assert.deepStrictEqual(await next.changedFiles(), ['z'], JSON.stringify(hints));
    assert.strictEqual(next.get('z'), undefined, 'no digest of content the build may not have read');
    assert.strictEqual(next.get('m').current, true, 'left out by the hints, and vouched for');
    next.close();
  }
});
