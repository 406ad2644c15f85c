'use strict';
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { unprivileged } = require('./helpers/unprivileged.js');
const { spawnSync } = require('node:child_process');
const { filesEqual } = require('../lib/index.js');
const native = require('../lib/native.js');
const { windowsLacks } = require('./helpers/platform.js');

test('filesEqual over a table of file pairs', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-equal-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = (name, bytes) => {
    const p = path.join(dir, name);
    fs.writeFileSync(p, bytes);
    return p;
  };
  const big = crypto.randomBytes(200000);  // chunks of 65536 x 3 and 3392
  const lastDiffers = Buffer.from(big);
  lastDiffers[lastDiffers.length - 1] ^= 1;
  const firstChunkEnd = Buffer.from(big);
  firstChunkEnd[65535] ^= 0x80;
  const block = crypto.randomBytes(65536);

  const cases = [
    ['two empty files', file('e1', ''), file('e2', ''), true],
    ['a file and itself', file('self', big), path.join(dir, 'self'), true],
    ['200,000-byte copies', file('big1', big), file('big2', big), true],
    ['last byte differs', path.join(dir, 'big1'), file('big-last', lastDiffers), false],
    ['byte at a chunk boundary differs', path.join(dir, 'big1'), file('big-edge', firstChunkEnd), false],
    ['sizes differ by one byte', file('block', block), file('block+1', Buffer.concat([block, Buffer.from('x')])), false],
    ['empty and non-empty', path.join(dir, 'e1'), file('one', 'x'), false],
    ['missing first', path.join(dir, 'missing'), path.join(dir, 'e1'), false],
    ['missing second', path.join(dir, 'e1'), path.join(dir, 'missing'), false],
    ['a directory and itself', dir, dir, false],
    ['a directory and a file', dir, path.join(dir, 'big1'), false],
    ['a name with UTF-8', file('caf\u00e9 \u{1f600}', big), path.join(dir, 'big2'), true],
    // open() would stop at the NUL and compare big1 with itself; no file has this name.
    ['a path with a NUL', `${path.join(dir, 'big1')}\0x`, path.join(dir, 'big1'), false],
    ['a second path with a NUL', path.join(dir, 'big1'), `${path.join(dir, 'big1')}\0x`, false],
    // Files that report size 0 without being empty are compared by what they yield.
    ['two different /proc files', '/proc/self/status', '/proc/self/maps', false],
    // Devices (and FIFOs) are not opened at all: whatever they would yield, they are unreadable.
    ['two different devices', '/dev/zero', '/dev/urandom', false],
    ['one /proc file under two names', '/proc/self/cmdline', `/proc/${process.pid}/cmdline`, true],
    ['a /proc file and a copy of its bytes', '/proc/self/cmdline',
      windowsLacks('proc') ? '' : file('cmdline', fs.readFileSync('/proc/self/cmdline')), true],
    ['a /proc file and an empty file', '/proc/self/cmdline', path.join(dir, 'e1'), false],
    ['an empty device and an empty file', '/dev/null', path.join(dir, 'e1'), false],
    ['an endless device and itself', '/dev/zero', '/dev/zero', false],
  ].filter(([name]) => !(/\/proc|device/.test(name) && windowsLacks('proc')));
  const results = await Promise.all(cases.map(([, a, b]) => filesEqual(a, b)));
  cases.forEach(([name, , , expected], i) => assert.strictEqual(results[i], expected, name));
});

test('filesEqual: a file of the process that is readable but not owned compares by content', (t) => {
  if (process.getuid?.() !== 0) {
    t.skip('needs root to hand the files to another user');
    return;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-equal-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.chmodSync(dir, 0o755);
  const a = path.join(dir, 'a');
  const b = path.join(dir, 'b');
  fs.writeFileSync(a, 'same bytes', { mode: 0o644 });
  fs.writeFileSync(b, 'same bytes', { mode: 0o644 });
  // Owned by root, opened by nobody: O_NOATIME fails with EPERM and the plain open is retried.
  const nobody = unprivileged();
  const script = `require(${JSON.stringify(path.join(nobody.root, 'lib', 'index.js'))})
    .filesEqual(${JSON.stringify(a)}, ${JSON.stringify(b)}).then((r) => console.log(r))`;
  const r = spawnSync(nobody.node, ['-e', script], { ...nobody, encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(r.stdout.trim(), 'true');
});

test('filesEqual: a path that is not a string is a TypeError, thrown by the add-on, a rejection of the package',
  async () => {
    for (const args of [[1, 'b'], ['a', undefined], [], ['a', Buffer.from('b')]]) {
      assert.throws(() => native.filesEqual(...args), { name: 'TypeError' }, JSON.stringify(args));
      await assert.rejects(filesEqual(...args), { name: 'TypeError', message: /^The "path[AB]" argument must be of type string/ },
        JSON.stringify(args));
    }
  });
