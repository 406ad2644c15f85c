'use strict';
// The root of the flat cache functions: one that cannot be named whole is refused, never cut
// down to a prefix, which would name another folder.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const addon = require('../lib/native.js');
const { STATUS, stateFor, status, lockHandle, rootArg, encodePaths } = require('./helpers/cache.js');
const { windowsLacks } = require('./helpers/platform.js');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-cache-root-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

// A folder whose path is 4088 bytes, holding a.txt: the longest paths still fit after it.
function deepFolder() {
  let dir = tmp;
  while (Buffer.byteLength(dir) < 4088 - 250) dir = path.join(dir, 'd'.repeat(200));
  dir = path.join(dir, 'e'.repeat(4088 - Buffer.byteLength(dir) - 1));
  assert.strictEqual(Buffer.byteLength(dir), 4088);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'a.txt'), 'a');
  return dir;
}

test('a root over 4094 bytes is refused by cacheOpen, cacheWriteNew and cacheWrite; 4094 is not', { skip: windowsLacks('longPaths') }, async () => {
  const deep = deepFolder();
  const names = ['a.txt'];
  const cases = [
    // [root, refused]
    [deep, false],
    [`${deep}/`, false],
    [`${deep}/xxxxx`, false],              // 4094 bytes: no such folder, but a root that fits
    [`${deep}/xxxxx/`, false],             // one trailing '/' does not count
    [`${deep}/xxxxxx`, true],              // 4095 bytes: cut, it would name `${deep}/xxxxx`
    [`${deep}/xxxxxx/`, true],
    [`${deep}/${'x'.repeat(300)}`, true],
  ];
  for (const [root, refused] of cases) {
    const name = `root of ${Buffer.byteLength(root)} bytes`;
    const cachePath = path.join(tmp, `c-${Buffer.byteLength(root)}-${root.endsWith('/')}.cache`);
    const writer = stateFor(cachePath, { fileCount: names.length });
    assert.strictEqual(await addon.cacheWriteNew(writer, encodePaths(names), rootArg(root), null, null),
      refused ? -1 : 0, `${name}: cacheWriteNew`);
    assert.strictEqual(fs.existsSync(cachePath), !refused, `${name}: a cache file was made`);

    const opener = stateFor(cachePath, { fileCount: names.length });
    const image = await addon.cacheOpen(opener, encodePaths(names), rootArg(root));
    assert.strictEqual(lockHandle(opener) >= 0, !refused, `${name}: the open took the lock`);
    if (refused) assert.strictEqual(status(opener), STATUS.NoCache, `${name}: cacheOpen`);
    const result = await addon.cacheWrite(opener, image, null, rootArg(root), null, null);
    assert.strictEqual(result, refused ? -1 : 0, `${name}: cacheWrite`);
    addon.cacheClose(opener);
  }
});
