'use strict';
// How cache files are opened and created: never through a symbolic link (another user who can
// write to the cache's folder could otherwise aim a cache at a file of theirs or the caller's),
// and readable by their owner only, since they describe files that may be private.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { FileHashCache } = require('../lib/cache.js');

function tree(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-cache-file-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, 'a'), 'a');
  fs.writeFileSync(path.join(dir, 'victim'), 'do not overwrite');
  return dir;
}

test('a cache path that is a symbolic link is refused by every open, and nothing is made through it', async (t) => {
  const dir = tree(t);
  const cases = [
    ['a link to an existing file', 'victim'],
    ['a dangling link', 'made-by-the-planter'],
    ['a dangling link into a missing folder', 'missing/made'],
  ];
  for (const [what, target] of cases) {
    const link = path.join(dir, `link-${cases.findIndex((c) => c[1] === target)}`);
    fs.symlinkSync(path.join(dir, target), link);
    const options = { root: dir, files: ['a'], lockTimeoutMs: 0 };
    for (const [call, run] of [
      ['open', () => FileHashCache.open(link, options)],
      ['create', () => FileHashCache.create(link, options)],
    ]) {
      await assert.rejects(run(), (err) => {
        assert.strictEqual(err.code, 'ELOOP', `${call}, ${what}`);
        assert.match(err.message, /is a symbolic link/);
        assert.strictEqual(err.path, link);
        return true;
      });
    }
    assert.strictEqual(fs.lstatSync(link).isSymbolicLink(), true, what);
    assert.strictEqual(FileHashCache.isLocked(link), false);
  }
  assert.strictEqual(fs.readFileSync(path.join(dir, 'victim'), 'utf8'), 'do not overwrite');
  assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['a', 'link-0', 'link-1', 'link-2', 'victim']);
});

test('a new cache file is readable and writable by its owner only, whatever the umask allows', (t) => {
  const dir = tree(t);
  // umask 000 in a child of its own: the mode the add-on asks for is then the mode it gets.
  const script = `
    process.umask(0);
    const { FileHashCache } = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'cache.js'))});
    (async () => {
      await FileHashCache.create(process.argv[1] + '/made.cache', { root: process.argv[1], files: ['a'] });
      const c = await FileHashCache.open(process.argv[1] + '/sub/opened.cache', { root: process.argv[1], files: ['a'] });
      await c.write();
    })();`;
  const r = spawnSync(process.execPath, ['-e', script, dir], { encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stderr);
  for (const name of ['made.cache', 'sub/opened.cache']) {
    assert.strictEqual(fs.statSync(path.join(dir, name)).mode & 0o777, 0o600, name);
  }
  // Folders keep the umask's word: they hold no digests.
  assert.strictEqual(fs.statSync(path.join(dir, 'sub')).mode & 0o777, 0o777);
});
