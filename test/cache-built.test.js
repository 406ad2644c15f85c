'use strict';
// What a write stores for a file is never newer than what the caller could have built from:
// a file changed after the open began (or after create() was called) is found changed by the
// next open and listed by its changedFiles(), whichever way the build reached its write.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { setTimeout: sleep } = require('node:timers/promises');
const { FileHashCache } = require('../lib/index.js');
const { fixtureDir } = require('./helpers/hashing.js');
const { mountWholeSeconds } = require('./helpers/whole-seconds.js');
const { windowsLacks, settleMs } = require('./helpers/platform.js');

const FILES = ['a', 'lib/m', 'src/z'];  // stored order: an open that stops at 'a' never looks at 'src/z'
const Z = 'content of src/z';
const OLDER_Z = 'an older src/z';  // what a swap puts at 'src/z': older than the build, and other

// Each way to a write. `edit` is the build's moment: it runs between the open (or the call to
// create) and the write. `hashes` are the files that write hashes itself (the others the open
// confirmed); `files` the list of the next open.
const WAYS = [
  {
    name: 'no cache: a cold build',
    hashes: FILES,
    async build({ cachePath, root, edit }) {
      const cache = await FileHashCache.open(cachePath, { root, files: FILES });
      assert.strictEqual(cache.status, 'noCache');
      edit();
      await cache.write();
    },
  },
  {
    name: 'an open that stopped at the first change',
    stored: FILES,
    hashes: ['a'],
    async build({ cachePath, root, edit, file, settle }) {
      file('a', 'alpha, longer now');
      await settle();
      const cache = await FileHashCache.open(cachePath, { root, files: FILES });
      assert.strictEqual(cache.status, 'changed');
      edit();
      await cache.write();
    },
  },
  {
    name: 'after changedFiles()',
    stored: FILES,
    hashes: ['a'],
    async build({ cachePath, root, edit, file, settle }) {
      file('a', 'alpha, longer now');
      await settle();
      const cache = await FileHashCache.open(cachePath, { root, files: FILES });
      assert.deepStrictEqual(await cache.changedFiles(), ['a']);
      edit();
      await cache.write();
    },
  },
  {
    name: 'a write that gives a new files list',
    stored: FILES,
    hashes: ['n'],
    files: [...FILES, 'n'],
    async build({ cachePath, root, edit, file }) {
      const cache = await FileHashCache.open(cachePath, { root, files: FILES });
      assert.notStrictEqual(cache.status, 'changed');
      edit();
      file('n', 'new since the open');
      await cache.write({ files: [...FILES, 'n'] });
      return ['n'];
    },
  },
  {
    name: 'a version mismatch',
    stored: FILES,
    hashes: FILES,
    async build({ cachePath, root, edit }) {
      const cache = await FileHashCache.open(cachePath, { root, files: FILES, version: 2 });
      assert.strictEqual(cache.status, 'versionMismatch');
      edit();
      await cache.write();
    },
    version: 2,
  },
  {
    name: 'a file new to the list',
    stored: ['a', 'lib/m'],
    hashes: ['src/z'],
    async build({ cachePath, root, edit }) {
      const cache = await FileHashCache.open(cachePath, { root, files: FILES });
      assert.deepStrictEqual(await cache.changes(), { added: ['src/z'], changed: [], removed: [] });
      edit();
      await cache.write();
    },
  },
  {
    name: 'a file the write adds with write({ files })',
    stored: ['a', 'lib/m'],
    hashes: ['src/z'],
    async build({ cachePath, root, edit }) {
      const cache = await FileHashCache.open(cachePath, { root, files: ['a', 'lib/m'] });
      edit();
      await cache.write({ files: FILES });
    },
  },
  {
    name: 'create()',
    hashes: FILES,
    async build({ cachePath, root, edit }) {
      // The lock is held elsewhere, so create() waits after it was called: the file changes
      // before create() hashes it, but after the call.
      const holder = await FileHashCache.open(cachePath, { root, files: [] });
      const creating = FileHashCache.create(cachePath, { root, files: FILES });
      await sleep(50);
      edit();
      holder.close();
      await creating;
    },
  },
];

const inRoot = (root, name) => path.join(root, name);
const mkfifo = (p) => assert.strictEqual(spawnSync('mkfifo', [p]).status, 0, `mkfifo ${p}`);
// A symbolic link put in place as `ln -sfn` does: made aside, then renamed over the name.
function relink(target, at) {
  fs.symlinkSync(target, `${at}.new`);
  fs.renameSync(`${at}.new`, at);
}

// What happens to 'src/z' between the build's read and the write. `prepare` lays out what an
// edit needs before anything is stored (so it is older than every build); `expect` is how the
// next open must report 'src/z'.
const EDITS = [
  {
    name: 'rewritten: same size, other bytes',
    edit: (root) => fs.writeFileSync(inRoot(root, 'src/z'), 'CONTENT OF SRC/Z'),
    expect: 'changed',
  },
  {
    name: 'deleted',
    edit: (root) => fs.unlinkSync(inRoot(root, 'src/z')),
    expect: 'removed',
  },
  {
    name: 'deleted, and there again at the next open',
    edit: (root) => fs.unlinkSync(inRoot(root, 'src/z')),
    beforeNext: (root) => fs.writeFileSync(inRoot(root, 'src/z'), 'something else now'),
    expect: 'changed',
  },
  {
    name: 'turned into a FIFO',
    needs: 'fifos',
    edit: (root) => {
      fs.unlinkSync(inRoot(root, 'src/z'));
      mkfifo(inRoot(root, 'src/z'));
    },
    expect: 'removed',
  },
  {
    name: 'replaced by a symbolic link to an older file',
    needs: 'links',
    prepare: (root) => {
      fs.mkdirSync(inRoot(root, 'old'));
      fs.writeFileSync(inRoot(root, 'old/z'), OLDER_Z);
    },
    edit: (root) => relink('../old/z', inRoot(root, 'src/z')),
    expect: 'changed',
  },
  {
    name: 'its folder swapped for an older one with mv',
    prepare: (root) => {
      fs.mkdirSync(inRoot(root, 'src.old'));
      fs.writeFileSync(inRoot(root, 'src.old/z'), OLDER_Z);
    },
    edit: (root) => {
      fs.renameSync(inRoot(root, 'src'), inRoot(root, 'src.prev'));
      fs.renameSync(inRoot(root, 'src.old'), inRoot(root, 'src'));
    },
    expect: 'changed',
  },
  {
    name: 'its folder a symbolic link, flipped to an older folder',
    needs: 'links',
    prepare: (root) => {
      for (const v of ['src.v1', 'src.v2']) fs.mkdirSync(inRoot(root, v));
      fs.writeFileSync(inRoot(root, 'src.v1/z'), OLDER_Z);
      fs.symlinkSync('src.v2', inRoot(root, 'src'));
    },
    edit: (root) => relink('src.v1', inRoot(root, 'src')),
    expect: 'changed',
  },
  {
    name: 'the root swapped for an older tree',
    cacheOutside: true,
    prepare: (root) => {
      const older = `${root}.old`;
      for (const [name, content] of [['a', 'content of a'], ['lib/m', 'content of lib/m'], ['src/z', OLDER_Z]]) {
        fs.mkdirSync(path.dirname(path.join(older, name)), { recursive: true });
        fs.writeFileSync(path.join(older, name), content);
      }
    },
    edit: (root) => {
      fs.renameSync(root, `${root}.prev`);
      fs.renameSync(`${root}.old`, root);
    },
    expect: 'changed',
    // What the write hashed (or checked again) in the older tree is not what the build read:
    // the other files may be reported too, though their content is the same.
    mayAlsoChange: ['a', 'lib/m'],
  },
];

// Runs every way with every edit, each on its own root under `base`, side by side. `tick` is
// how long a change must lie before a moment to be older than it on this file system.
async function everyWay(t, base, tick) {
  const settle = () => sleep(tick);
  // An edit this system cannot make is left out, and said.
  const edits = EDITS.filter((change) => !(change.needs && windowsLacks(change.needs)));
  for (const change of EDITS) if (!edits.includes(change)) t.diagnostic(`left out: ${change.name} (${windowsLacks(change.needs)})`);
  const runs = await Promise.allSettled(WAYS.flatMap((way, i) => edits.map(async (change, j) => {
    const what = `${way.name}; src/z ${change.name}`;
    const home = path.join(base, `way${i}-${j}`);
    const root = path.join(home, 'tree');
    fs.mkdirSync(root, { recursive: true });
    const file = (name, content) => {
      fs.mkdirSync(path.dirname(inRoot(root, name)), { recursive: true });
      fs.writeFileSync(inRoot(root, name), content);
    };
    if (change.prepare) change.prepare(root);
    for (const f of FILES) file(f, f === 'src/z' ? Z : `content of ${f}`);
    const cachePath = change.cacheOutside ? path.join(home, 'files.tvk') : path.join(root, '.cache', 'files.tvk');
    await settle();
    if (way.stored) {
      await FileHashCache.create(cachePath, { root, files: way.stored });
      await settle();
    }
    const added = await way.build({ cachePath, root, file, settle, edit: () => change.edit(root) }) ?? [];

    if (change.beforeNext) change.beforeNext(root);
    const files = way.files ?? FILES;
    await settle();  // the next build begins once the changes lie behind it
    const next = await FileHashCache.open(cachePath, { root, files, version: way.version });
    assert.strictEqual(next.status, 'changed', what);
    const { added: a, changed: c, removed: r } = await next.changes();
    const tolerated = new Set(change.mayAlsoChange ?? []);
    const changedOrAdded = [...a, ...c].filter((f) => !tolerated.has(f)).sort();
    const expected = change.expect === 'removed'
      ? { changedOrAdded: added, removed: ['src/z'] }
      : { changedOrAdded: [...added, 'src/z'].sort(), removed: [] };
    assert.deepStrictEqual({ changedOrAdded, removed: r }, expected, what);
    // Found changed, then built: the write after that build vouches for it again.
    await next.write();
    await settle();
    const after = await FileHashCache.open(cachePath, { root, files, version: way.version });
    assert.notStrictEqual(after.status, 'changed', `${what}, once rebuilt`);
    assert.deepStrictEqual(await after.changedFiles(), [], `${what}, once rebuilt`);
    after.close();
  })));
  // Every failing pair at once: one alone rarely tells which rule is missing.
  const failed = runs.filter((r) => r.status === 'rejected').map((r) => r.reason);
  if (failed.length === 1) throw failed[0];
  if (failed.length > 1) throw new AggregateError(failed, failed.map((e) => e.message.split('\n')[0]).join('\n'));
}

test('a file changed, gone or reached another way during the build is found changed next time, on every way to a write', async (t) => {
  const { dir } = fixtureDir(t, 'built');
  await everyWay(t, dir, settleMs(20));  // nanosecond stamps: a few ticks of the kernel's clock
});

test('the same on tmpfs', { skip: windowsLacks('proc') }, async (t) => {
  if (!fs.existsSync('/dev/shm')) return t.skip('no tmpfs at /dev/shm');
  const dir = fs.mkdtempSync('/dev/shm/tarvik-built-');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  await everyWay(t, dir, 20);
});

test('the same on a file system of whole seconds', async (t) => {
  const mnt = mountWholeSeconds(t);
  if (!mnt) return;
  await everyWay(t, mnt, 2100);
});

// A file the build read with some bytes and that is empty again, or back to the content the
// cache holds, at the write: its digest then matches what the cache says, but not what the
// build read. `before` runs before the open (the open must find the file just changed, within
// the stamps' tick or two), `during` is the build: its first step is what the build reads.
const ABA = [
  {
    name: 'confirmed empty just after a touch, then filled, then recreated empty',
    stored: '',
    before: (f) => fs.writeFileSync(f, ''),
    during: [(f) => fs.writeFileSync(f, 'abcd'), (f) => fs.unlinkSync(f), (f) => fs.writeFileSync(f, '')],
  },
  {
    name: 'found emptied by the open, then filled, then recreated empty',
    stored: 'ab',
    before: (f) => fs.writeFileSync(f, ''),
    during: [(f) => fs.writeFileSync(f, 'abcd'), (f) => fs.unlinkSync(f), (f) => fs.writeFileSync(f, '')],
  },
  {
    name: 'confirmed just after a touch, then rewritten, then back to the stored content',
    stored: 'v1',
    before: (f) => fs.writeFileSync(f, 'v1'),
    during: [(f) => fs.writeFileSync(f, 'v2'), (f) => fs.writeFileSync(f, 'v1')],
  },
];

// `tick`: the time between two steps for their stamps to differ; `settle`: for a change to lie
// before the next open's moment.
async function emptiedAndBack(t, base, tick, settle) {
  await Promise.all(ABA.map(async (c, i) => {
    const root = path.join(base, `aba${i}`);
    fs.mkdirSync(root);
    const f = path.join(root, 'f');
    fs.writeFileSync(f, c.stored);
    fs.writeFileSync(path.join(root, 'g'), 'another file');
    const cachePath = path.join(root, '.cache', 'files.tvk');
    const files = ['f', 'g'];
    // 'g' stays as it is: create() must vouch for it, so it lies before the call's moment.
    await sleep(settleMs(tick));
    await FileHashCache.create(cachePath, { root, files });
    await sleep(tick);
    c.before(f);
    const cache = await FileHashCache.open(cachePath, { root, files });
    for (const step of c.during) {
      await sleep(tick);
      step(f);
    }
    await cache.write();
    await sleep(settle);
    const next = await FileHashCache.open(cachePath, { root, files });
    assert.deepStrictEqual(await next.changedFiles(), ['f'], c.name);
    await next.write();
    await sleep(settle);
    const after = await FileHashCache.open(cachePath, { root, files });
    assert.deepStrictEqual(await after.changedFiles(), [], `${c.name}, once rebuilt`);
    after.close();
  }));
}

test('a file emptied or changed back during the build is found changed next time', async (t) => {
  const { dir } = fixtureDir(t, 'built-aba');
  await emptiedAndBack(t, dir, 20, settleMs(20));
  if (!windowsLacks('proc') && fs.existsSync('/dev/shm')) {
    const shm = fs.mkdtempSync('/dev/shm/tarvik-aba-');
    t.after(() => fs.rmSync(shm, { recursive: true, force: true }));
    await emptiedAndBack(t, shm, 20, 20);
  }
  const mnt = mountWholeSeconds(t);
  if (mnt) await emptiedAndBack(t, mnt, 1100, 2100);
});

test('hints cannot vouch for a file that changed or went during the build', async (t) => {
  const cases = [
    { name: 'rewritten', edit: (f) => fs.writeFileSync(f, 'CONTENT OF SRC/Z'), kind: 'changed' },
    { name: 'deleted', edit: (f) => fs.unlinkSync(f), kind: 'removed' },
  ];
  for (const c of cases) {
    const { dir: root } = fixtureDir(t, 'built-hints');
    for (const f of FILES) {
      fs.mkdirSync(path.dirname(path.join(root, f)), { recursive: true });
      fs.writeFileSync(path.join(root, f), `content of ${f}`);
    }
    const cachePath = path.join(root, '.cache', 'files.tvk');
    await sleep(settleMs(20));
    const cache = await FileHashCache.open(cachePath, { root, files: FILES });
    c.edit(path.join(root, 'src/z'));
    await cache.write();
    await sleep(settleMs(20));
    // A watcher started after that write saw nothing: its hints leave 'src/z' out.
    for (const hints of [[], ['a']]) {
      const what = `${c.name}, hints ${JSON.stringify(hints)}`;
      const next = await FileHashCache.open(cachePath, { root, files: FILES, hints });
      assert.strictEqual(next.status, 'changed', what);
      const changes = await next.changes();
      assert.deepStrictEqual(changes[c.kind], ['src/z'], what);
      assert.deepStrictEqual(await next.changedFiles(), ['src/z'], what);
      assert.strictEqual(next.get('src/z'), undefined, 'no digest of content the build may not have read');
      assert.strictEqual(next.get('lib/m').current, true, 'left out by the hints, and vouched for');
      next.close();
    }
  }
});
