'use strict';
// How cache files are opened and created: never through a symbolic link (another user who can
// write to the cache's folder could otherwise aim a cache at a file of theirs or the caller's),
// and readable by their owner only, since they describe files that may be private.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const util = require('node:util');
const { spawnSync } = require('node:child_process');
const { FileHashCache } = require('../lib/cache/file-hash-cache.js');
const { windows, windowsLacks } = require('./helpers/platform.js');

function tree(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-cache-file-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, 'a'), 'a');
  fs.writeFileSync(path.join(dir, 'victim'), 'do not overwrite');
  return dir;
}

test('a cache path that is a symbolic link is refused by every open, and nothing is made through it', { skip: windowsLacks('links') }, async (t) => {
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

test('a new cache file is readable and writable by its owner only, whatever the umask allows', { skip: windowsLacks('modes') }, (t) => {
  const dir = tree(t);
  // umask 000 in a child of its own: the mode the add-on asks for is then the mode it gets.
  const script = `
    process.umask(0);
    const { FileHashCache } = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'cache', 'file-hash-cache.js'))});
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

// What stands at a cache path is a regular file or nothing: anything else is refused by open
// and create alike, before a byte of it is read, and left as it was. A FIFO is never opened
// (it would wait for a writer), nor is a device (opening one may act).
test('a cache path that is neither a regular file nor absent is refused with what is there', { skip: windowsLacks('fifos') }, async (t) => {
  const net = require('node:net');
  const dir = tree(t);
  const fifo = path.join(dir, 'fifo');
  const mkfifo = spawnSync('mkfifo', [fifo]);
  const socket = path.join(dir, 'socket');
  const server = net.createServer().listen(socket);
  await new Promise((resolve) => server.once('listening', resolve));
  t.after(() => server.close());
  const cases = [
    [fifo, /is a FIFO, not a regular file/, mkfifo.status !== 0 && 'mkfifo is missing'],
    [socket, /is a socket, not a regular file/],
    ['/dev/null', /is a character device, not a regular file/],
    ['/proc/self/status', /is a file the kernel makes up \(proc\), not a regular file/],
    ['/sys/kernel/mm/transparent_hugepage/enabled', /is a file the kernel makes up \(sysfs\)/,
      !fs.existsSync('/sys/kernel/mm/transparent_hugepage/enabled') && 'no such sysfs file here'],
  ];
  for (const [file, message, skip] of cases) {
    if (skip) {
      t.diagnostic(`${file}: ${skip}`);
      continue;
    }
    const before = fs.lstatSync(file);
    const options = { root: dir, files: ['a'], lockTimeoutMs: 0 };
    for (const [call, run] of [
      ['open', () => FileHashCache.open(file, options)],
      ['create', () => FileHashCache.create(file, options)],
    ]) {
      await assert.rejects(run(), (err) => {
        assert.deepStrictEqual([err.code, err.path], ['TARVIK_CACHE_NOT_A_FILE', file], `${call} ${file}`);
        assert.match(err.message, message, `${call} ${file}`);
        return true;
      });
    }
    const after = fs.lstatSync(file);
    assert.deepStrictEqual([after.ino, after.mode, after.size], [before.ino, before.mode, before.size], file);
  }
});

// The error a cache path that cannot be made gives is the one the failing call met, with that
// call and the folder or file it was about: never a lock timeout, root or not.
test('a cache path that cannot be created says which call failed and why', async (t) => {
  const { mountSmall } = require('./helpers/small-fs.js');
  const dir = tree(t);
  // A path under a file: the open fails with ENOTDIR; on Windows the open says only that the
  // path is not found, and then the folder cannot be made (ENOENT, as fs.mkdirSync says).
  const underFile = path.join(dir, 'a', 'sub', 'x.cache');
  const cases = [
    windows ? ['a folder under a file', underFile, 'ENOENT', 'mkdir', path.dirname(underFile)]
      : ['a folder under a file', underFile, 'ENOTDIR', 'open', underFile],
  ];
  if (!windowsLacks('proc')) {
    cases.push(['a file under /proc', '/proc/tarvik-no-such-entry', 'ENOENT', 'open', '/proc/tarvik-no-such-entry']);
    cases.push(['a folder under /proc', '/proc/tarvik-no-such-entry/sub/x.cache', 'ENOENT', 'mkdir', '/proc/tarvik-no-such-entry']);
  }
  if (process.getuid?.() === 0) {
    cases.push(['a file under /sys', '/sys/tarvik-no-such-entry', 'EACCES', 'open', '/sys/tarvik-no-such-entry']);
    cases.push(['a folder under /sys', '/sys/tarvik-no-such-entry/x.cache', 'EPERM', 'mkdir', '/sys/tarvik-no-such-entry']);
    const mnt = mountSmall(t, 'tmpfs', 1 << 20);
    if (mnt && spawnSync('mount', ['-o', 'remount,ro', mnt]).status === 0) {
      cases.push(['a read-only file system', path.join(mnt, 'x.cache'), 'EROFS', 'open', path.join(mnt, 'x.cache')]);
      cases.push(['a folder on a read-only file system', path.join(mnt, 'd', 'x.cache'), 'EROFS', 'mkdir', path.join(mnt, 'd')]);
    }
  }
  for (const [what, file, code, syscall, target] of cases) {
    for (const [call, run] of [
      ['open', () => FileHashCache.open(file, { root: dir, files: ['a'] })],
      ['create', () => FileHashCache.create(file, { root: dir, files: ['a'] })],
    ]) {
      await assert.rejects(run(), (err) => {
        // errno is fs's number for the code, which differs by system (libuv's own on Windows).
        assert.deepStrictEqual([err.code, util.getSystemErrorName(err.errno), err.syscall, err.path], [code, code, syscall, file],
          `${call}: ${what}`);
        assert.ok(err.message.endsWith(`${code}: ${util.getSystemErrorMap().get(err.errno)[1]}, ` +
          `${syscall} '${target}'`), `${call}: ${what}: ${err.message}`);
        return true;
      });
    }
  }
});
