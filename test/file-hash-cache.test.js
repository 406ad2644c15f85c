'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const util = require('node:util');
const { spawn, spawnSync } = require('node:child_process');
const { setTimeout: sleep } = require('node:timers/promises');
const tarvik = require('../lib/index.js');
const { relativePathList, encodedPathList, sortUtf8 } = require('../lib/paths.js');
const { xxh128, pattern } = require('./helpers/hashing.js');
const { unprivileged, unprivilegedUnavailable } = require('./helpers/unprivileged.js');
const { windowsLacks, installPackage, settleMs, settleSync, changeJustBefore } = require('./helpers/platform.js');

const { FileHashCache } = tarvik;
const LIB = path.join(__dirname, '..', 'lib', 'index.js');

// A temp root holding `files` ({ relative path: content }) and the path of a cache file in it.
function fixture(t, files) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-fhc-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  for (const [name, content] of Object.entries(files)) write(root, name, content);
  return { root, cachePath: path.join(root, '.cache', 'files.tvk') };
}
function write(root, name, content) {
  fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
  fs.writeFileSync(path.join(root, name), content);
}
// Entries of files changed in the last 2 s are stored to be hashed again on the next open (file
// times are too coarse to trust them); a fixture meant to open 'unchanged' must be older.
const settle = () => sleep(2100);

// A child process running `script` with `tarvik` in scope; resolves once it printed `ready`.
function child(script, ...args) {
  const proc = spawn(process.execPath, ['-e', `const tarvik = require(${JSON.stringify(LIB)});\n${script}`, ...args],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const ready = new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      if (out.includes('ready')) resolve();
    });
    proc.on('exit', (code) => reject(new Error(`child exited with ${code} before it was ready: ${out}`)));
  });
  return { proc, ready };
}
// Holds the lock of `cachePath` through the flat function until its stdin closes.
const LOCK_HOLDER = `
  const p = Buffer.from(process.argv[1]);
  const state = Buffer.alloc(97 + p.length); p.copy(state, 96); state.writeInt32LE(-1, 20);
  tarvik.cacheOpenLockOnly(state).then(() => {
    if (state.readInt32LE(28) < 0) process.exit(3);
    process.stdout.write('ready');
    process.stdin.on('data', () => {}).on('end', () => process.exit(0));
  });`;

test('paths are sorted in UTF-8 byte order, whatever the UTF-16 order says', () => {
  const names = ['b', 'a/b', 'a', 'a.b', 'ab', '\u{1f600}', '\uffff', '\ue000x', 'Z', 'a\u00e9', '\u00e9', '', '\u{10000}a'];
  const expected = names.slice().sort((x, y) => Buffer.compare(Buffer.from(x), Buffer.from(y)));
  assert.deepStrictEqual(sortUtf8(names.slice()), expected);
  assert.deepStrictEqual(sortUtf8(names.slice().reverse()), expected);
  // Random strings across the planes, against Buffer.compare.
  let x = 7;
  const rnd = () => (x = (Math.imul(x, 1664525) + 1013904223) >>> 0);
  const pick = [0x41, 0x7a, 0xe9, 0x4e2d, 0xd7ff, 0xe000, 0xfffd, 0x10000, 0x1f600, 0x10ffff];
  const words = Array.from({ length: 500 }, () =>
    String.fromCodePoint(...Array.from({ length: 1 + (rnd() % 4) }, () => pick[rnd() % pick.length])));
  assert.deepStrictEqual(sortUtf8(words.slice()),
    words.slice().sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b))));
});

// Node's code for an argument fault, as its wording tells: a wrong or missing type ('The "x" argument
// must be ...'), a number out of range ('The value of "x" is out of range'), or a value of the right
// type that is refused ("The argument 'x' ...").
const argumentCode = (err) => (/^The value of "[^"]+" is out of range/.test(err.message) ? 'ERR_OUT_OF_RANGE'
  : /^The "[^"]+" (argument|property) must be /.test(err.message) ? 'ERR_INVALID_ARG_TYPE'
    : /^The (argument|property) '[^']+' /.test(err.message) ? 'ERR_INVALID_ARG_VALUE' : 'none');
const refusal = (type, message) => (err) => err instanceof type && message.test(err.message) && err.code === argumentCode(err);

test('path lists: what the class refuses before it touches a file, and what it accepts', () => {
  const refused = [
    [['a', 'b', 'a'], TypeError, /'files' lists "a" twice/],
    [['x', '../a'], TypeError, /'files\[1\]' is not a path inside the root .*Received '\.\.\/a'/],
    [['..'], TypeError, /inside the root/],
    [['..\\a'], TypeError, /inside the root/],
    [['a/../b'], TypeError, /inside the root/],
    [['a/..'], TypeError, /inside the root/],
    [['a\\..'], TypeError, /inside the root/],
    [['/etc/passwd'], TypeError, /inside the root/],
    [['\\a'], TypeError, /inside the root/],
    [['c:x'], TypeError, /inside the root/],
    [[''], TypeError, /'files\[0\]' must be a non-empty path/],
    [['a\0b'], TypeError, /null bytes/],
    [['\ud800'], TypeError, /lone surrogate/],
    [['a', 3], TypeError, /"files\[1\]" argument must be of type string or an instance of Uint8Array\. Received type number/],
    ['a', TypeError, /"files" argument must be an instance of Array/],
    [['x'.repeat(4096)], RangeError, /"files\[0\]\.length" is out of range/],
    // Another spelling of a shorter path would be a second entry for the same file.
    [['./a.js'], TypeError, /'files\[0\]' is not in canonical form \(write it as "a\.js"\)\. Received '\.\/a\.js'/],
    [['a/./b'], TypeError, /write it as "a\/b"/],
    [['a//b'], TypeError, /write it as "a\/b"/],
    [['a/'], TypeError, /write it as "a"/],
    [['a/.'], TypeError, /write it as "a"/],
    [['.'], TypeError, /canonical form/],
    // Bytes keep the same rules; a byte before ':' is a drive letter, whatever byte it is.
    [[Buffer.from('\xe9:x', 'latin1')], TypeError, /'files\[0\]' is not a path inside the root .*Received "\\xe9:x"/],
    [[Buffer.from('a/../\xe9', 'latin1')], TypeError, /inside the root/],
    [[Buffer.from('./\xe9', 'latin1')], TypeError, /is not in canonical form \(write it as "\\xe9"\)\. Received "\.\/\\xe9"/],
    [[Buffer.from('\xe9/', 'latin1')], TypeError, /write it as "\\xe9"/],
    [[Buffer.from('\xe9', 'latin1'), 'a', new Uint8Array([0xe9])], TypeError, /lists "\\xe9" twice/],
    [['caf\u00e9', Buffer.from('caf\u00e9')], TypeError, /lists "caf\u00e9" twice/],
    [[new Uint8Array(0)], TypeError, /'files\[0\]' must be a non-empty path/],
    [[Buffer.from('\xe9\0', 'latin1')], TypeError, /'files\[0\]' must be a path without null bytes/],
    [[Buffer.alloc(4096, 0xe9)], RangeError, /"files\[0\]\.length" is out of range/],
    [['a', new Uint16Array(1)], TypeError, /"files\[1\]" argument must be of type string or an instance of Uint8Array\. Received an instance of Uint16Array/],
  ];
  for (const [files, type, message] of refused) {
    assert.throws(() => relativePathList(files, 'files'), refusal(type, message), JSON.stringify(files));
  }
  // A backslash is part of a name, except on Windows, where it separates as '/' does: there a
  // name spelt with it is another spelling of a stored path.
  if (process.platform === 'win32') {
    for (const [files, message] of [[['a\\b'], /write it as "a\/b"/], [['.\\a'], /write it as "a"/],
      [[Buffer.from('\xe9\\b', 'latin1')], /write it as "\\xe9\/b"/]]) {
      assert.throws(() => relativePathList(files, 'files'), refusal(TypeError, message), JSON.stringify(files));
    }
  }
  const names = ['..a', 'a/..b', '.a', 'a/.b/c.', '\u00e9:x', 'b', 'a', ...(process.platform === 'win32' ? [] : ['a\\b', '.\\a'])];
  const { paths, encoded } = relativePathList(names, 'files');
  assert.deepStrictEqual(paths, ['..a', ...(process.platform === 'win32' ? [] : ['.\\a']), '.a', 'a', 'a/..b', 'a/.b/c.',
    ...(process.platform === 'win32' ? [] : ['a\\b']), 'b', '\u00e9:x']);
  assert.deepStrictEqual(encoded, Buffer.from(`${paths.join('\0')}\0`));
  // The room left by a long root.
  assert.throws(() => relativePathList(['abcd'], 'files', 3), RangeError);
  assert.doesNotThrow(() => relativePathList(['abc'], 'files', 3));
  // The same array again is recognised, but never once it changed, nor for a longer root.
  const list = ['b', 'a'];
  assert.strictEqual(relativePathList(list, 'files'), relativePathList(list, 'files'));
  list.push('../x');
  assert.throws(() => relativePathList(list, 'files'), /inside the root/);
  list[2] = 'b';
  assert.throws(() => relativePathList(list, 'files'), /lists "b" twice/);
  list.pop();
  assert.deepStrictEqual(relativePathList(list, 'files').paths, ['a', 'b']);
  assert.throws(() => relativePathList(list, 'files', 0), RangeError);
});

test('an encoded list is taken as it is only when its names are the list relativePathList makes of them', () => {
  // [NUL-terminated names, room]: each may be taken only as the checked, sorted list of its names.
  const taken = [
    ['a\0', 4095],
    ['.a\0a\0a-b\0a/..b\0a/b\0a/b/c\0b\0', 4095],  // '-' sorts before '/'; a prefix first
    ['ab\0abc\0', 3],  // fits the room exactly
  ];
  for (const [text, room] of taken) {
    const encoded = Buffer.from(text, 'latin1');
    const list = encodedPathList(encoded, room);
    assert.ok(list, JSON.stringify(text));
    const checked = relativePathList(text.split('\0').slice(0, -1), 'files', room);
    assert.deepStrictEqual([list.paths, list.encoded, list.bytes], [checked.paths, checked.encoded, checked.bytes]);
    assert.strictEqual(list.encoded, encoded, 'the bytes as they came');
    assert.ok(Object.isFrozen(list.paths));
    assert.strictEqual(relativePathList(list.paths, 'files', room), list, 'known without a second pass');
  }
  // A shorter room checks the names again.
  const long = encodedPathList(Buffer.from('abc\0'), 3);
  assert.throws(() => relativePathList(long.paths, 'files', 2), RangeError);
  // Whatever the names one by one would sort, refuse, reject as too long or read as UTF-8.
  const declined = [
    ['b\0a\0'], ['a/b\0a-b\0'], ['a\0a\0'], ['a\0\0b\0'], ['\0a\0'], ['a\0b'], [''], ['\0'],
    ['../x\0'], ['a/../b\0'], ['/abs\0'], ['c:x\0'], ['a\\..\\b\0'], ['nested/\0'], ['a//b\0'],
    ['./a\0'], ['a/./b\0'], ['.\0'], ['caf\xc3\xa9\0'], ['\xe9\0'], ['abcd\0', 3], ['a\0abcd\0', 3],
  ];
  for (const [text, room = 4095] of declined) {
    assert.strictEqual(encodedPathList(Buffer.from(text, 'latin1'), room), null, JSON.stringify(text));
  }
});

test('bad arguments are refused with a clear error and leave no file behind', async (t) => {
  const { root, cachePath } = fixture(t, { a: 'a' });
  const ok = { root, files: ['a'] };
  const cases = [
    [undefined, ok, TypeError, /"cachePath" argument must be of type string/],
    ['', ok, TypeError, /cachePath/],
    [cachePath, null, TypeError, /"options" argument must be of type object/],
    [cachePath, { root }, TypeError, /"options\.files" property must be .* Received undefined/],
    [cachePath, { ...ok, files: 'a' }, TypeError, /"options\.files" property must be an instance of Array/],
    [cachePath, { ...ok, files: [{}] }, TypeError, /"options\.files\[0\]" property must be of type string/],
    [cachePath, { ...ok, version: '1' }, TypeError, /"options\.version" property must be of type number/],
    [cachePath, { ...ok, version: -1 }, RangeError, /"options\.version" is out of range/],
    [cachePath, { ...ok, version: 2 ** 32 }, RangeError, /version/],
    [cachePath, { ...ok, version: 1.5 }, RangeError, /version/],
    [cachePath, { ...ok, fingerprint: new Uint8Array(15) }, RangeError, /"options\.fingerprint\.length" is out of range\. It must be 16\. Received 15/],
    [cachePath, { ...ok, fingerprint: 7 }, TypeError, /"options\.fingerprint" property must be/],
    [cachePath, { ...ok, lockTimeoutMs: '10' }, TypeError, /lockTimeoutMs/],
    [cachePath, { ...ok, lockTimeoutMs: 2 ** 31 }, RangeError, /lockTimeoutMs/],
    [cachePath, { ...ok, signal: {} }, TypeError, /"options\.signal" property must be an instance of AbortSignal/],
    [cachePath, { ...ok, root: 5 }, TypeError, /"options\.root" property must be/],
    [cachePath, { ...ok, hints: [1] }, TypeError, /hints/],
  ];
  for (const [p, options, type, message] of cases) {
    await assert.rejects(FileHashCache.open(p, options), refusal(type, message), `${p} ${JSON.stringify(options)}`);
  }
  for (const [extra, type, message] of [
    [{ payload: [[1, 2]] }, TypeError, /"options\.payload\[0\]" property must be of type string or an instance of Buffer/],
    [{ compressedPayload: 'x' }, TypeError, /"options\.compressedPayload" property must be an instance of Array/],
    [{ payload: [new DataView(new ArrayBuffer(2))] }, TypeError, /payload\[0\]/],
    [{ userHeader: new Uint8Array(33) }, RangeError, /"options\.userHeader\.length" is out of range\. It must be <= 32/],
  ]) {
    await assert.rejects(FileHashCache.create(cachePath, { ...ok, ...extra }), refusal(type, message), JSON.stringify(extra));
  }
  await assert.rejects(FileHashCache.waitUnlocked(cachePath, { timeoutMs: 'soon' }), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
  assert.throws(() => FileHashCache.isLocked(42), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
  assert.throws(() => new FileHashCache(), { name: 'TypeError', code: 'ERR_ILLEGAL_CONSTRUCTOR', message: /use FileHashCache\.open\(\)/ });
  assert.strictEqual(fs.existsSync(path.dirname(cachePath)), false);
});

test('waitUnlocked and isLocked against a lock held by another process; abort rejects with the reason',
  async (t) => {
    const { cachePath } = fixture(t, {});
    assert.strictEqual(FileHashCache.isLocked(cachePath), false);
    assert.strictEqual(await FileHashCache.waitUnlocked(cachePath, { timeoutMs: 0 }), true);  // no file at all
    const holder = child(LOCK_HOLDER, cachePath);
    t.after(() => holder.proc.kill());
    await holder.ready;
    assert.strictEqual(FileHashCache.isLocked(cachePath), true);
    assert.strictEqual(await FileHashCache.waitUnlocked(cachePath, { timeoutMs: 30 }), false);

    const reason = new Error('build cancelled');
    const controller = new AbortController();
    const started = Date.now();
    const waiting = FileHashCache.waitUnlocked(cachePath, { signal: controller.signal });
    setTimeout(() => controller.abort(reason), 50);
    await assert.rejects(waiting, (err) => err === reason);
    assert.ok(Date.now() - started < 2000, 'the wait ended soon after the abort');
    // An aborted signal rejects before anything waits; a default abort reason is an AbortError.
    await assert.rejects(FileHashCache.waitUnlocked(cachePath, { signal: AbortSignal.abort() }), { name: 'AbortError' });

    const released = FileHashCache.waitUnlocked(cachePath);
    holder.proc.stdin.end();
    assert.strictEqual(await released, true);
    assert.strictEqual(FileHashCache.isLocked(cachePath), false);
  });

test('every status, from real situations', async (t) => {
  const files = { 'a.txt': 'alpha', 'b.txt': 'bravo', 'c/d.txt': 'charlie', 'e.txt': 'echo' };
  const { root, cachePath } = fixture(t, files);
  const list = Object.keys(files).reverse();  // any order
  const open = (extra) => FileHashCache.open(cachePath, { root, files: list, version: 3, fingerprint: 'cfg', ...extra });
  await settle();

  let cache = await open();
  assert.strictEqual(cache.status, 'noCache');
  assert.deepStrictEqual(cache.files, ['a.txt', 'b.txt', 'c/d.txt', 'e.txt']);
  assert.strictEqual(cache.get('a.txt'), undefined);
  assert.strictEqual(FileHashCache.isLocked(cachePath), true);
  await cache.write();
  assert.strictEqual(cache.locked, false);
  assert.strictEqual(FileHashCache.isLocked(cachePath), false);

  cache = await open();
  assert.strictEqual(cache.status, 'unchanged');
  const entry = cache.get('c/d.txt');
  const st = fs.statSync(path.join(root, 'c/d.txt'), { bigint: true });
  assert.deepStrictEqual(entry.digest, xxh128(Buffer.from('charlie')));
  assert.deepStrictEqual([entry.size, entry.mtimeNs, entry.ctimeNs, entry.ino, entry.current],
    [7, st.mtimeNs, st.ctimeNs, st.ino, true]);
  assert.strictEqual(cache.get('nope'), undefined);
  assert.throws(() => cache.get(1), TypeError);

  // Held here: another open waits for it, and gives up with a coded error.
  for (const lockTimeoutMs of [0, 60]) {
    const started = Date.now();
    await assert.rejects(open({ lockTimeoutMs }), (err) => err.code === 'TARVIK_LOCK_TIMEOUT' && err.path === cachePath);
    assert.ok(Date.now() - started >= lockTimeoutMs - 5);
  }
  cache.close();

  for (const [extra, status] of [[{ version: 4 }, 'versionMismatch'], [{ fingerprint: 'other' }, 'fingerprintMismatch'],
    [{ fingerprint: undefined }, 'fingerprintMismatch'], [{ files: ['a.txt'] }, 'changed']]) {
    cache = await open(extra);
    assert.strictEqual(cache.status, status, JSON.stringify(extra));
    cache.close();
  }

  // Another list: the files on both are checked; 'new.txt' is not there, so it is no change.
  cache = await open({ files: ['a.txt', 'b.txt', 'new.txt'] });
  const kept = cache.get('a.txt');
  assert.deepStrictEqual([cache.status, kept.digest, kept.current], ['changed', xxh128(Buffer.from('alpha')), true]);
  assert.deepStrictEqual(await cache.changes(), { added: [], changed: [], removed: ['c/d.txt', 'e.txt'] });
  assert.deepStrictEqual([cache.get('new.txt'), cache.get('c/d.txt')], [undefined, undefined]);
  cache.close();

  fs.utimesSync(path.join(root, 'b.txt'), new Date(), new Date(Date.now() - 5000));
  // Hints name the only files that may have changed: none, or others, and nothing is looked at.
  for (const hints of [[], ['a.txt', 'not listed']]) {
    cache = await open({ hints });
    assert.strictEqual(cache.status, 'unchanged', JSON.stringify(hints));
    cache.close();
  }
  cache = await open({ hints: ['b.txt'] });
  assert.strictEqual(cache.status, 'statRefreshed');
  cache.close();
  cache = await open();
  assert.strictEqual(cache.status, 'statRefreshed');
  assert.deepStrictEqual(await cache.changedFiles(), []);
  cache.close();

  // The change lies before the open's moment (one in the same tick might follow it, and would
  // make the write store the file to be built again), and less than 2 s before the write.
  await changeJustBefore(20, () => write(root, 'c/d.txt', 'CHARLIE'));  // same size
  cache = await open();
  assert.strictEqual(cache.status, 'changed');
  assert.deepStrictEqual(await cache.changedFiles(), ['c/d.txt']);
  await cache.write();
  cache = await open();
  assert.strictEqual(cache.status, 'statRefreshed');  // just written, so hashed once more
  assert.deepStrictEqual(cache.get('c/d.txt').digest, xxh128(Buffer.from('CHARLIE')));
  cache.close();
});

test('changes and changedFiles: every change since the store, and the status says the same', async (t) => {
  // Many files, so that changes are spread over several jobs' chunks; past a few hundred the
  // files are stat'ed while the cache file is read, and the jobs take those fields.
  for (const count of [40, 300]) {
    const names = Array.from({ length: count }, (_, i) => `f${String(i).padStart(2, '0')}`);
    const base = { ...Object.fromEntries(names.map((n, i) => [n, pattern(100 + i, i)])), 'd/x': 'x' };
    // Every cache lists a file that does not exist when it is stored.
    const stored = [...names, 'd/x', 'missing'];
    const none = { added: [], changed: [], removed: [] };
    const cases = [
      ['nothing', () => {}, stored, none],
      ['touched only', (r) => { for (const n of names) fs.utimesSync(path.join(r, n), new Date(), new Date()); }, stored, none],
      ['first and last content, same size', (r) => { write(r, 'f00', pattern(100, 99)); write(r, 'f39', pattern(139, 98)); },
        stored, { ...none, changed: ['f00', 'f39'] }],
      ['size change and removal', (r) => { write(r, 'f05', 'short'); fs.rmSync(path.join(r, 'f20')); }, stored,
        { ...none, changed: ['f05'], removed: ['f20'] }],
      ['added to the list', (r) => write(r, 'new', 'n'), [...stored, 'new'], { ...none, added: ['new'] }],
      ['added to the list, not there', () => {}, [...stored, 'ghost'], none],
      ['the absent file appears, empty', (r) => write(r, 'missing', ''), stored, { ...none, added: ['missing'] }],
      ['dropped from the list', () => {}, stored.slice(1), { ...none, removed: ['f00'] }],
      ['the absent file dropped from the list', () => {}, stored.filter((n) => n !== 'missing'), none],
      ['renamed', (r) => fs.renameSync(path.join(r, 'f10'), path.join(r, 'g10')),
        [...stored.filter((n) => n !== 'f10'), 'g10'], { ...none, added: ['g10'], removed: ['f10'] }],
      ['renamed over another', (r) => fs.renameSync(path.join(r, 'f11'), path.join(r, 'f12')), stored,
        { ...none, changed: ['f12'], removed: ['f11'] }],
      // Stat errors other than ENOENT mean the same: no file there.
      ['its folder became a file (ENOTDIR)', (r) => { fs.rmSync(path.join(r, 'd'), { recursive: true }); write(r, 'd', 'd'); },
        stored, { ...none, removed: ['d/x'] }],
      ['a link loop in its place (ELOOP)', (r) => { fs.rmSync(path.join(r, 'f30')); fs.symlinkSync('f30', path.join(r, 'f30')); },
        stored, { ...none, removed: ['f30'] }],
      // A folder has no content: a file that became one is gone, and a listed folder is no file.
      ['a folder in its place', (r) => { fs.rmSync(path.join(r, 'f31')); fs.mkdirSync(path.join(r, 'f31')); },
        stored, { ...none, removed: ['f31'] }],
      ['added to the list, a folder there', () => {}, [...stored, 'd'], none],
    ];
    for (const c of cases) c[0] = `${c[0]}, ${count} files`;
    const roots = [];
    for (const [name] of cases) {
      const f = fixture(t, { ...base });
      roots.push(f);
      await FileHashCache.create(f.cachePath, { root: f.root, files: stored }).catch((err) => {
        throw new Error(`${name}: ${err.message}`);
      });
    }
    await settle();
    for (const { root, cachePath } of roots) {
      // Files stamped in the tick the create began are stored as changed: one write settles them.
      await (await FileHashCache.open(cachePath, { root, files: stored })).write();
      const cache = await FileHashCache.open(cachePath, { root, files: stored });
      assert.deepStrictEqual(await cache.changes(), none);  // the missing file is no change, every time
      cache.close();
    }
    for (let i = 0; i < cases.length; i++) {
      const [name, change, files, expected] = cases[i];
      const { root, cachePath } = roots[i];
      change(root);
      const before = fs.readFileSync(cachePath);
      const cache = await FileHashCache.open(cachePath, { root, files });
      const union = sortUtf8([...expected.added, ...expected.changed, ...expected.removed]);
      assert.deepStrictEqual(await cache.changes(), expected, name);
      assert.deepStrictEqual(await cache.changedFiles(), union, name);
      assert.deepStrictEqual(await cache.changedFiles(), union, `${name}, asked again`);
      const quiet = name.startsWith('touched only,') ? 'statRefreshed' : 'unchanged';
      assert.strictEqual(cache.status, union.length ? 'changed' : quiet, name);
      cache.close();
      assert.ok(fs.readFileSync(cachePath).equals(before), `${name}: changes wrote nothing`);
    }
    // Before a store, and after a mismatch, nothing stored is this caller's: every file is added.
    const { root, cachePath } = roots[0];
    for (const [extra, status] of [[{ version: 2 }, 'versionMismatch'], [{ fingerprint: 'x' }, 'fingerprintMismatch'],
      [{ cachePath: path.join(root, 'other.tvk') }, 'noCache']]) {
      const cache = await FileHashCache.open(extra.cachePath || cachePath, { root, files: ['f00', 'missing'], ...extra });
      assert.deepStrictEqual([cache.status, await cache.changes(), await cache.changedFiles()],
        [status, { ...none, added: ['f00', 'missing'] }, ['f00', 'missing']]);
      cache.close();
    }
  }
});

// tarvik changed opens its cache while git lists the files, for the files the cache recorded:
// kept only when git lists those very files, so that open must be the one that list gives.
test('an open of the recorded files is the open of that list, or nothing when no list of the class could be it', async (t) => {
  const { openStored } = require('../lib/cache/file-hash-cache.js');
  const { cacheFile } = require('./helpers/cache-file.js');
  const names = ['a', 'b', 'd/c', 'gone'];
  const encoded = Buffer.from(`${names.join('\0')}\0`);
  const none = { added: [], changed: [], removed: [] };
  const rows = [
    ['nothing changed', () => {}, 'unchanged', none],
    ['a touch', (r) => fs.utimesSync(path.join(r, 'a'), new Date(), new Date(2001, 1, 1)), 'statRefreshed', none],
    ['new content of the same size', (r) => write(r, 'b', 'B'), 'changed', { ...none, changed: ['b'] }],
    ['another size, and a removal', (r) => { write(r, 'a', 'aaa'); fs.rmSync(path.join(r, 'd/c')); }, 'changed',
      { ...none, changed: ['a'], removed: ['d/c'] }],
    ['the file recorded absent appears', (r) => write(r, 'gone', 'g'), 'changed', { ...none, added: ['gone'] }],
  ];
  const fixtures = [];
  for (const row of rows) {
    const f = fixture(t, { a: 'a', b: 'b', 'd/c': 'c' });
    await FileHashCache.create(f.cachePath, { root: f.root, files: names });
    fixtures.push(f);
  }
  await settle();
  const seen = async (cache) => [cache.status, await cache.changes(), cache.files, String(cache.getValue('a'))];
  // Files stamped in the tick the create began are stored as changed: one write settles them,
  // and the values set with it are the stored ones.
  for (const { root, cachePath } of fixtures) {
    const cache = await FileHashCache.open(cachePath, { root, files: names });
    cache.setValue('a', 'value of a');
    await cache.write();
  }
  for (let i = 0; i < rows.length; i++) {
    const [name, change, status, expected] = rows[i];
    const { root, cachePath } = fixtures[i];
    change(root);
    // Stamped a tick of the file-system clock before the open, so that the write below keeps
    // what the open confirmed (a stamp at the open's moment is stored to be proven again).
    await sleep(settleMs(50));
    const early = await openStored(cachePath, { root });
    assert.ok(early, name);
    assert.ok(early.list.equals(encoded), name);
    const got = await seen(early.cache);
    early.cache.close();
    const cache = await FileHashCache.open(cachePath, { root, files: names });
    const want = await seen(cache);
    cache.close();
    assert.deepStrictEqual(got, want, name);
    assert.deepStrictEqual(got.slice(0, 2), [status, expected], name);
    // What it records is what the open of the list would: the next open finds nothing new.
    const again = await openStored(cachePath, { root });
    await again.cache.write();
    const after = await FileHashCache.open(cachePath, { root, files: names });
    assert.deepStrictEqual([await after.changes(), String(after.getValue('a'))], [none, want[3]], name);
    after.close();
  }

  const { root, cachePath } = fixture(t, { a: 'a', b: 'b' });
  const longRoot = path.join(os.tmpdir(), 'r'.repeat(3900));
  const refused = [
    ['no cache file', () => {}],
    ['another version', () => FileHashCache.create(cachePath, { root, files: ['a'], version: 2 })],
    ['no files', () => FileHashCache.create(cachePath, { root, files: [] })],
    ['names out of byte order', () => fs.writeFileSync(cachePath, cacheFile({ paths: ['b', 'a'], entries: [{}, {}] }))],
    ['a name that is not ASCII', () => FileHashCache.create(cachePath, { root, files: ['caf\u00e9'] })],
    ['a name longer than the root leaves room for', () => FileHashCache.create(cachePath, { root, files: ['n'.repeat(300)] }),
      longRoot],
  ];
  for (const [name, make, other] of refused) {
    fs.rmSync(cachePath, { force: true });
    fs.mkdirSync(path.dirname(cachePath), { recursive: true });
    await make();
    assert.strictEqual(await openStored(cachePath, { root: other ?? root }), null, name);
    assert.strictEqual(FileHashCache.isLocked(cachePath), false, `${name}: nothing held`);
  }
});

test('changedFiles treats a file in a folder it may not search (EACCES) as gone, and never rejects',
  { skip: unprivilegedUnavailable() || false }, (t) => {
    const nobody = unprivileged();
    const script = `
      const { FileHashCache } = require(${JSON.stringify(path.join(nobody.root, 'lib', 'index.js'))});
      const fs = require('fs'), os = require('os'), path = require('path');
      const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-eacces-'));
      fs.mkdirSync(path.join(root, 'locked'));
      fs.writeFileSync(path.join(root, 'locked', 'x'), 'x');
      fs.writeFileSync(path.join(root, 'a'), 'a');
      const cachePath = path.join(root, 'c.tvk');
      const files = ['a', 'locked/x'];
      (async () => {
        // Files stamped in the tick the create begins would be stored as changed.
        await new Promise((resolve) => setTimeout(resolve, 50));
        await FileHashCache.create(cachePath, { root, files });
        fs.chmodSync(path.join(root, 'locked'), 0);
        const cache = await FileHashCache.open(cachePath, { root, files });
        const out = [cache.status, await cache.changes(), await cache.changedFiles()];
        await cache.write();
        out.push((await FileHashCache.open(cachePath, { root, files })).status);
        fs.chmodSync(path.join(root, 'locked'), 0o700);
        fs.rmSync(root, { recursive: true });
        console.log(JSON.stringify(out));
      })();`;
    const r = spawnSync(nobody.node, ['-e', script], { ...nobody, encoding: 'utf8' });
    assert.strictEqual(r.status, 0, r.stderr);
    const [status, changes, changed, next] = JSON.parse(r.stdout);
    assert.deepStrictEqual([status, changes, changed], ['changed', { added: [], changed: [], removed: ['locked/x'] }, ['locked/x']]);
    assert.ok(next === 'unchanged' || next === 'statRefreshed', next);  // recorded as absent
  });

test('names given as bytes: those that are not UTF-8 are recorded and come back as Buffers, in byte order among the strings', { skip: windowsLacks('rawNames') }, async (t) => {
  const { root, cachePath } = fixture(t, { a: 'a', b: 'b', 'caf\u00e9': 'utf-8' });
  const latin1 = Buffer.from('caf\xe9', 'latin1');
  const odd = Buffer.from('z\xff', 'latin1');
  const inRoot = (name) => Buffer.concat([Buffer.from(`${root}/`), name]);
  fs.writeFileSync(inRoot(latin1), 'latin-1');
  fs.writeFileSync(inRoot(odd), 'odd');
  // Bytes that are UTF-8 name the same file as their string; a Uint8Array comes back a Buffer.
  const files = ['b', latin1, Buffer.from('caf\u00e9'), 'a', new Uint8Array(odd)];
  const stored = ['a', 'b', 'caf\u00e9', latin1, odd];
  // Files stamped as the store begins are stored to be hashed again; these are older.
  await settle();
  await FileHashCache.create(cachePath, { root, files });
  let cache = await FileHashCache.open(cachePath, { root, files: files.slice().reverse() });
  assert.deepStrictEqual([cache.status, await cache.changedFiles()], ['unchanged', []]);
  assert.deepStrictEqual(cache.files, stored);
  const digestOf = (name) => cache.get(name)?.digest;
  assert.deepStrictEqual(digestOf(latin1), xxh128(Buffer.from('latin-1')));
  assert.deepStrictEqual(digestOf(new Uint8Array(latin1)), digestOf(latin1));
  assert.deepStrictEqual(digestOf('caf\u00e9'), xxh128(Buffer.from('utf-8')), 'the string is the UTF-8 file');
  assert.deepStrictEqual(digestOf(Buffer.from('caf\u00e9')), digestOf('caf\u00e9'));
  assert.strictEqual(cache.get(Buffer.from('caf\xe8', 'latin1')), undefined);
  cache.close();

  // A changed byte name is reported as its bytes, by a hint too, absolute or relative; what a
  // caller is handed is its own.
  fs.writeFileSync(inRoot(latin1), 'Latin-1 edited');
  for (const hints of [undefined, [inRoot(latin1)], [Buffer.from('./caf\xe9', 'latin1')]]) {
    cache = await FileHashCache.open(cachePath, { root, files, hints });
    const changed = await cache.changedFiles();
    assert.deepStrictEqual([cache.status, changed], ['changed', [latin1]], String(hints));
    changed[0].fill(0x41);
    cache.files[3].fill(0x41);
    assert.deepStrictEqual(await cache.changes(), { added: [], changed: [latin1], removed: [] });
    assert.deepStrictEqual(cache.files, stored);
    cache.close();
  }
  await assert.rejects(FileHashCache.open(cachePath, { root, files, hints: [Buffer.from('/elsewhere/caf\xe9', 'latin1')] }),
    (err) => err instanceof TypeError && /'options\.hints\[0\]' is not a path inside the root .*Received "\/elsewhere\/caf\\xe9"/.test(err.message));

  // Names dropped from the list come back from the file as they were stored.
  cache = await FileHashCache.open(cachePath, { root, files: ['a'] });
  assert.deepStrictEqual(await cache.changes(), { added: [], changed: [], removed: stored.slice(1) });
  assert.deepStrictEqual(await cache.changedFiles(), stored.slice(1));
  cache.close();
});

test('hints are paths as files are: other spellings of a listed file count, paths outside the root are refused', async (t) => {
  const { root, cachePath } = fixture(t, { a: 'alpha', 'b/c': 'charlie' });
  const files = ['a', 'b/c'];
  await settle();  // 'b/c' lies behind the build, or no hint could leave it out
  await FileHashCache.create(cachePath, { root, files });
  await settle();
  write(root, 'a', 'ALPHA');  // same size
  // A watcher reports absolute paths; people write the others. On Windows a backslash
  // separates too, and a drive letter may be written in either case.
  const windows = process.platform === 'win32';
  const spellings = [path.join(root, 'a'), './a', 'a/', 'b/../a', 'a//', `${root}/./b/../a`,
    ...(windows ? ['.\\a', 'b\\..\\a', `${root}\\b\\..\\a`, root.replace(/\\/g, '/') + '/a',
      root.charAt(0).toLowerCase() + root.slice(1) + '\\a'] : [])];
  for (const hint of spellings) {
    const cache = await FileHashCache.open(cachePath, { root, files, hints: [hint] });
    assert.deepStrictEqual([cache.status, await cache.changedFiles()], ['changed', ['a']], hint);
    cache.close();
  }
  const outside = ['/elsewhere/a', '../a', 'b/../../a', root, '.', '', 7,
    ...(windows ? ['..\\a', `${root}\\..\\a`, 'C:a', `${root.charAt(0) === 'Q' ? 'R' : 'Q'}:\\a`] : [])];
  for (const hint of outside) {
    await assert.rejects(FileHashCache.open(cachePath, { root, files, hints: [hint] }),
      (err) => err instanceof TypeError && /hints\[0\]/.test(err.message), String(hint));
  }
  assert.strictEqual(FileHashCache.isLocked(cachePath), false);
});

test('an open costs about its image, however many payload items the file claims', async (t) => {
  // 4 MiB of empty items: a million of each kind, each a Buffer of its own once asked for.
  const { cacheFile } = require('./helpers/cache-file.js');
  const { root, cachePath } = fixture(t, {});
  const items = new Array(1048576).fill(Buffer.alloc(0));
  fs.mkdirSync(path.dirname(cachePath));
  fs.writeFileSync(cachePath, cacheFile({ paths: ['a'], entries: [{}], uncompressed: items, compressed: items,
    storage: 'lz4', compress: (b) => tarvik.lz4CompressBlock(b) }));
  const script = `
    const { FileHashCache } = require(${JSON.stringify(LIB)});
    (async () => {
      global.gc();
      const before = process.memoryUsage().heapUsed;
      const cache = await FileHashCache.open(process.argv[1], { root: process.argv[2], files: ['a'] });
      const grown = process.memoryUsage().heapUsed - before;
      console.log(JSON.stringify([cache.status, grown, cache.payload.length, cache.compressedPayload.length]));
      cache.close();
    })();`;
  const r = spawnSync(process.execPath, ['--expose-gc', '-e', script, cachePath, root], { encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stderr);
  const [status, grown, payloadItems, compressedItems] = JSON.parse(r.stdout);
  assert.deepStrictEqual([status, payloadItems, compressedItems], ['unchanged', 1048576, 1048576]);
  assert.ok(grown < 16 * 2 ** 20, `the open grew the heap by ${grown} bytes`);
});

test("the README's build step works as written: first run, no change, an edit, a deleted output, a removal", (t) => {
  const readme = fs.readFileSync(path.join(__dirname, '..', 'README.md'), 'utf8');
  const section = readme.slice(readme.indexOf('## Caching a build step'));
  const start = section.indexOf('```js\n') + 6;
  const code = section.slice(start, section.indexOf('\n```', start));
  const { root: dir } = fixture(t, { 'src/a.js': 'a();\n', 'src/lib/b.js': 'b();\n', 'build.mjs': code });
  installPackage(dir);
  const run = () => {
    const r = spawnSync(process.execPath, ['build.mjs'], { cwd: dir, encoding: 'utf8' });
    assert.strictEqual(r.status, 0, r.stderr);
    return r.stdout.trim();
  };
  const built = (f) => fs.readFileSync(path.join(dir, 'dist', f), 'utf8');
  // On Windows files younger than the run's two-second moment are built again on the next run.
  settleSync();
  assert.strictEqual(run(), '2 of 2 files rebuilt (noCache)');
  assert.strictEqual(built('src/lib/b.js'), '// built\nb();\n');
  assert.match(run(), /^0 of 2 files rebuilt \((unchanged|statRefreshed)\)$/);
  write(dir, 'src/a.js', 'a(1);\n');
  settleSync();
  assert.strictEqual(run(), '1 of 2 files rebuilt (changed)');
  assert.strictEqual(built('src/a.js'), '// built\na(1);\n');
  // The cache tracks inputs only: an output deleted by hand is made again all the same.
  fs.rmSync(path.join(dir, 'dist', 'src', 'lib', 'b.js'));
  assert.match(run(), /^1 of 2 files rebuilt \((unchanged|statRefreshed)\)$/);
  assert.strictEqual(built('src/lib/b.js'), '// built\nb();\n');
  fs.rmSync(path.join(dir, 'src', 'lib', 'b.js'));
  assert.strictEqual(run(), '0 of 1 files rebuilt (changed)');
  assert.strictEqual(fs.existsSync(path.join(dir, 'dist', 'src', 'lib', 'b.js')), false);
});

test("the README's lint step with per-file values works as written: it reads only what changed", async (t) => {
  const readme = fs.readFileSync(path.join(__dirname, '..', 'README.md'), 'utf8');
  const section = readme.slice(readme.indexOf('**Per-file values.**'));
  const start = section.indexOf('```js\n') + 6;
  const code = section.slice(start, section.indexOf('\n  ```', start)).replace(/^ {2}/gm, '');
  const { root: dir } = fixture(t, { 'src/a.js': `${'x'.repeat(120)}\nshort\n`, 'src/b.js': 'b();\n', 'lint.js': code });
  installPackage(dir);
  const run = () => {
    const r = spawnSync(process.execPath, ['lint.js'], { cwd: dir, encoding: 'utf8' });
    assert.strictEqual(r.status, 0, r.stderr);
    return r.stdout.trim().split('\n');
  };
  await settle();  // files younger than 2 s are read again on the next run (see Coarse clocks)
  assert.deepStrictEqual(run(), ['src/a.js: 1 long lines', '2 of 2 files read']);
  assert.deepStrictEqual(run(), ['src/a.js: 1 long lines', '0 of 2 files read']);
  write(dir, 'src/b.js', `${'y'.repeat(101)}\n${'z'.repeat(101)}\n`);
  assert.deepStrictEqual(run(), ['src/a.js: 1 long lines', 'src/b.js: 2 long lines', '1 of 2 files read']);
});

test('payloads, user header, a new file list: a round trip, and what a write keeps', async (t) => {
  const { root, cachePath } = fixture(t, { a: 'a', b: 'bb' });
  write(root, 'c', 'ccc');  // listed by the write only; there before the open began
  await sleep(settleMs(20));
  const f64 = new Float64Array([1.5, -2]);
  await FileHashCache.create(cachePath, {
    root, files: ['b', 'a'], version: 9, payload: [Buffer.from([1]), '', 'xy', f64],
    compressedPayload: [Buffer.alloc(5000, 7)], userHeader: Buffer.from('tool v1'),
  });
  let cache = await FileHashCache.open(cachePath, { root, files: ['a', 'b'], version: 9 });
  assert.notStrictEqual(cache.status, 'noCache');
  assert.deepStrictEqual(cache.payload.map((b) => Buffer.from(b)),
    [Buffer.from([1]), Buffer.alloc(0), Buffer.from('xy'), Buffer.from(f64.buffer)]);
  assert.deepStrictEqual(cache.compressedPayload.map((b) => Buffer.from(b)), [Buffer.alloc(5000, 7)]);
  assert.deepStrictEqual(cache.userHeader, Buffer.concat([Buffer.from('tool v1'), Buffer.alloc(25)]));
  await cache.write({ files: ['a', 'b', 'c'], compressedPayload: null });  // payload and header kept

  cache = await FileHashCache.open(cachePath, { root, files: ['c', 'b', 'a'], version: 9 });
  assert.deepStrictEqual(cache.payload.map((b) => b.toString('latin1')), ['\x01', '', 'xy', Buffer.from(f64.buffer).toString('latin1')]);
  assert.deepStrictEqual(cache.compressedPayload, []);
  assert.deepStrictEqual(cache.userHeader.subarray(0, 7), Buffer.from('tool v1'));
  assert.deepStrictEqual(cache.get('c').digest, xxh128(Buffer.from('ccc')));
  await cache.write({ payload: [], userHeader: new Uint8Array(0) });

  cache = await FileHashCache.open(cachePath, { root, files: ['a', 'b', 'c'], version: 9 });
  assert.deepStrictEqual([cache.payload, cache.userHeader], [[], Buffer.alloc(32)]);
  await cache.write({ payload: ['p'], compressedPayload: ['q'], userHeader: Buffer.from('h') });
  // A list of another length is still this caller's cache: the payloads and header are the
  // stored ones, and a write that omits them keeps them.
  write(root, 'd', 'dd');
  for (const files of [['a', 'b', 'c', 'd'], ['a']]) {
    cache = await FileHashCache.open(cachePath, { root, files, version: 9 });
    assert.deepStrictEqual([cache.status, cache.payload.map(String), cache.compressedPayload.map(String),
      cache.userHeader.subarray(0, 1).toString()], ['changed', ['p'], ['q'], 'h'], files.join());
    await cache.write({ files: ['a', 'b', 'c'] });
  }
  cache = await FileHashCache.open(cachePath, { root, files: ['a', 'b', 'c'], version: 9 });
  assert.deepStrictEqual([cache.payload.map(String), cache.compressedPayload.map(String)], [['p'], ['q']]);
  cache.close();
  // A list of none: every stored file is removed; a cache of no files has no body, so no room
  // for the compressed payload.
  cache = await FileHashCache.open(cachePath, { root, files: [], version: 9 });
  assert.deepStrictEqual([cache.status, await cache.changes(), cache.payload.map(String), cache.compressedPayload],
    ['changed', { added: [], changed: [], removed: ['a', 'b', 'c'] }, ['p'], []]);
  await cache.write();
  cache = await FileHashCache.open(cachePath, { root, files: [], version: 9 });
  assert.deepStrictEqual([cache.status, cache.payload.map(String)], ['unchanged', ['p']]);
  cache.close();
  // Another version: the stored payloads are not this caller's.
  cache = await FileHashCache.open(cachePath, { root, files: ['a', 'b', 'c'], version: 10 });
  assert.deepStrictEqual([cache.status, cache.payload, cache.compressedPayload], ['versionMismatch', [], []]);
  await cache.write({ payload: ['v10'] });
  // A write stores this caller's version and fingerprint, whatever the file held before.
  cache = await FileHashCache.open(cachePath, { root, files: ['a', 'b', 'c'], version: 10 });
  assert.notStrictEqual(cache.status, 'versionMismatch');
  assert.deepStrictEqual(cache.payload.map(String), ['v10']);
  cache.close();
  // So does a write of no files, which stores a new cache of none: not the version it found.
  cache = await FileHashCache.open(cachePath, { root, files: ['a', 'b', 'c'], version: 11 });
  assert.strictEqual(cache.status, 'versionMismatch');
  await cache.write({ files: [] });
  cache = await FileHashCache.open(cachePath, { root, files: [], version: 11 });
  assert.strictEqual(cache.status, 'unchanged');
  cache.close();
});

test('a new list after a size change stores the digest of what the file holds now', async (t) => {
  const { root, cachePath } = fixture(t, { a: 'a', b: 'b', c: 'c' });
  await sleep(settleMs(20));
  await FileHashCache.create(cachePath, { root, files: ['a', 'b'] });
  write(root, 'a', 'a, resized');
  await sleep(settleMs(20));
  let cache = await FileHashCache.open(cachePath, { root, files: ['a', 'b'] });
  assert.strictEqual(cache.status, 'changed');
  await cache.write({ files: ['a', 'b', 'c'] });
  await sleep(settleMs(20));
  for (let open = 0; open < 2; open++) {
    cache = await FileHashCache.open(cachePath, { root, files: ['a', 'b', 'c'] });
    assert.deepStrictEqual(cache.get('a').digest, xxh128(Buffer.from('a, resized')), `open ${open}`);
    assert.deepStrictEqual(await cache.changedFiles(), []);
    await cache.write();
  }
});

test('payloads and user header stay the caller\'s when the list changes, whatever its length', async (t) => {
  const stored = { payload: ['p1', 'p2'], compressedPayload: [Buffer.alloc(3000, 5)], userHeader: Buffer.from('tool') };
  const want = (cache, name) => {
    assert.deepStrictEqual(cache.payload.map(String), stored.payload, name);
    assert.deepStrictEqual(cache.compressedPayload, stored.compressedPayload, name);
    assert.deepStrictEqual(cache.userHeader.subarray(0, 4), stored.userHeader, name);
  };
  for (const [name, before, listed] of [
    ['a longer list', ['a', 'b'], ['a', 'b', 'c']],
    ['a shorter list', ['a', 'b', 'c'], ['a', 'b']],
    ['as many, other names', ['a', 'b'], ['a', 'c']],
  ]) {
    const { root, cachePath } = fixture(t, { a: 'a', b: 'b', c: 'c' });
    await FileHashCache.create(cachePath, { root, files: before, ...stored });
    let cache = await FileHashCache.open(cachePath, { root, files: listed });
    assert.strictEqual(cache.status, 'changed', name);
    want(cache, name);
    await cache.write();  // none of them given: the stored ones are kept
    cache = await FileHashCache.open(cachePath, { root, files: listed });
    want(cache, `${name}, written`);
    cache.close();
  }
});

test('misuse: writing twice, after close, or while writing; close and dispose are idempotent', async (t) => {
  const { root, cachePath } = fixture(t, { a: 'a' });
  const opts = { root, files: ['a'] };
  let cache = await FileHashCache.open(cachePath, opts);
  const writing = cache.write();
  await assert.rejects(cache.write(), { code: 'TARVIK_CACHE_CLOSED', message: /being written/ });
  await writing;
  await assert.rejects(cache.write(), { code: 'TARVIK_CACHE_CLOSED', message: /written already/ });
  cache.close();

  cache = await FileHashCache.open(cachePath, opts);
  cache[Symbol.dispose]();
  cache.close();
  assert.strictEqual(FileHashCache.isLocked(cachePath), false);
  await assert.rejects(cache.write(), { code: 'TARVIK_CACHE_CLOSED', message: /closed/ });
  await assert.rejects(cache.changedFiles(), { code: 'TARVIK_CACHE_CLOSED' });

  cache = await FileHashCache.open(cachePath, opts);
  await assert.rejects(cache.write({ payload: [1] }), TypeError);  // refused before anything is written
  assert.strictEqual(cache.locked, true);
  const pending = cache.write();
  await cache[Symbol.asyncDispose]();  // waits for the write
  assert.strictEqual(FileHashCache.isLocked(cachePath), false);
  await pending;

  // A cache file that cannot be opened or created says why, not that it was locked.
  // errno is fs's number for the code, which differs by system. Under a file, Windows says
  // only that the path is not found.
  const byName = (code) => [...util.getSystemErrorMap()].find(([, [name]]) => name === code)[0];
  await assert.rejects(FileHashCache.open(root, opts), { code: 'EISDIR', errno: byName('EISDIR'), syscall: 'open', path: root });
  await assert.rejects(FileHashCache.create(path.join(root, 'a', 'x.cache'), opts), process.platform === 'win32'
    ? { code: 'ENOENT', errno: byName('ENOENT'), syscall: 'open' }
    : { code: 'ENOTDIR', errno: byName('ENOTDIR'), syscall: 'open' });
  // Finding out why creates nothing. The add-on refuses to take the lock here (as it refuses a
  // link in the cache's place, say) although the folders could be made: they stay missing.
  const native = require('../lib/native.js');
  const { cacheSessionOpen, cacheSessionLock } = native;
  const refuse = async () => ({ status: 'lockFailed', fault: null });
  const unmade = path.join(root, 'new', 'folders', 'x.cache');
  try {
    native.cacheSessionOpen = refuse;
    native.cacheSessionLock = refuse;
    await assert.rejects(FileHashCache.create(unmade, { ...opts, lockTimeoutMs: 0 }), { path: unmade });
    await assert.rejects(FileHashCache.open(unmade, { ...opts, lockTimeoutMs: 0 }), { path: unmade });
  } finally {
    Object.assign(native, { cacheSessionOpen, cacheSessionLock });
  }
  assert.strictEqual(fs.existsSync(path.join(root, 'new')), false);
  // An empty list after a stored one: a cache of no files, which is a change; get answers for
  // listed files only.
  cache = await FileHashCache.open(cachePath, { root, files: [] });
  assert.deepStrictEqual([cache.status, cache.get('a'), await cache.changedFiles()], ['changed', undefined, ['a']]);
  await cache.write();
  cache = await FileHashCache.open(cachePath, { root, files: [] });
  assert.deepStrictEqual([cache.status, await cache.changedFiles()], ['unchanged', []]);
  cache.close();
});

test('an open waiting for a lock held by another process is aborted with the signal\'s reason', async (t) => {
  const { root, cachePath } = fixture(t, { a: 'a' });
  const holder = child(LOCK_HOLDER, cachePath);
  t.after(() => holder.proc.kill());
  await holder.ready;
  const controller = new AbortController();
  const reason = { why: 'user pressed ctrl-c' };
  const opening = FileHashCache.open(cachePath, { root, files: ['a'], signal: controller.signal });
  setTimeout(() => controller.abort(reason), 50);
  await assert.rejects(opening, (err) => err === reason);
  await assert.rejects(FileHashCache.create(cachePath, { root, files: ['a'], signal: AbortSignal.timeout(40) }),
    { name: 'TimeoutError' });
  holder.proc.stdin.end();
  await new Promise((resolve) => holder.proc.on('exit', resolve));
  const cache = await FileHashCache.open(cachePath, { root, files: ['a'], lockTimeoutMs: 1000 });
  assert.strictEqual(cache.status, 'noCache');
  cache.close();
});

// Each contender adds one to a counter kept in the payload, `rounds` times.
const COUNTER = `
  const [cachePath, root, rounds] = process.argv.slice(-3);  // a child's or a Worker's
  (async () => {
    for (let i = 0; i < Number(rounds); i++) {
      const cache = await tarvik.FileHashCache.open(cachePath, { root, files: ['a'] });
      const n = cache.payload.length ? cache.payload[0].readUInt32LE(0) : 0;
      const next = Buffer.alloc(4);
      next.writeUInt32LE(n + 1);
      await cache.write({ payload: [next] });
    }
    process.stdout.write('ready');
  })();`;

test('contending processes and Workers serialise through the lock: no increment is lost', async (t) => {
  const { root, cachePath } = fixture(t, { a: 'a' });
  const rounds = 40;
  const procs = [0, 1].map(() => child(COUNTER, cachePath, root, String(rounds)));
  const { Worker } = require('node:worker_threads');
  const workers = [0, 1].map(() => new Worker(`const tarvik = require(${JSON.stringify(LIB)});\n${COUNTER}`,
    { eval: true, argv: [cachePath, root, String(rounds)], stdout: true }));
  await Promise.all([...procs.map((p) => p.ready),
    ...workers.map((w) => new Promise((resolve, reject) => { w.on('exit', resolve); w.on('error', reject); }))]);
  const cache = await FileHashCache.open(cachePath, { root, files: ['a'] });
  assert.strictEqual(cache.payload[0].readUInt32LE(0), 4 * rounds);
  cache.close();
});

test('a cache that is collected while holding its lock releases it', (t) => {
  const { root, cachePath } = fixture(t, { a: 'a' });
  const r = spawnSync(process.execPath, ['--expose-gc', '-e', `
    const { FileHashCache } = require(${JSON.stringify(LIB)});
    const [cachePath, root] = process.argv.slice(1);
    // Opens a cache and drops it: nothing refers to it once this returns.
    async function openAndForget() {
      await FileHashCache.open(cachePath, { root, files: ['a'] });
      return FileHashCache.isLocked(cachePath);
    }
    (async () => {
      const before = await openAndForget();
      let rounds = 0;
      while (FileHashCache.isLocked(cachePath) && rounds++ < 50) {
        globalThis.gc();
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
      console.log(before, FileHashCache.isLocked(cachePath));
    })();
  `, cachePath, root], { encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(r.stdout.trim(), 'true false', 'locked while the cache lived, free once it was collected');
});

test('the declarations compile under --strict against a sample using every member', { skip: windowsLacks('typescript') }, (t) => {
  let tsc;
  try {
    tsc = path.join(path.dirname(require.resolve('typescript/package.json')), 'bin', 'tsc');
  } catch {
    t.skip('typescript (a devDependency) is not installed');
    return;
  }
  const sample = path.join(__dirname, 'fixtures', 'file-hash-cache-sample.ts');
  const r = spawnSync(process.execPath, [tsc, '--strict', '--noEmit', '--module', 'nodenext', '--target', 'es2022',
    '--lib', 'es2022,esnext.disposable', '--types', 'node', sample], { encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
});

test('the flat cache functions of tarvik refuse wrong types and otherwise keep the add-on\'s conventions', async (t) => {
  const { root, cachePath } = fixture(t, { a: 'a' });
  const p = Buffer.from(cachePath);
  const state = new Uint8Array(97 + p.length);
  state.set(p, 96);
  const list = Buffer.from('a\0');
  const dir = Buffer.from(`${root}\0`);
  for (const [call, message] of [
    [() => tarvik.cacheOpen(state, ['a'], dir), /^The "fileList" argument must be/],
    [() => tarvik.cacheOpen(state, list, dir, 'a'), /^The "hints" argument must be/],
    [() => tarvik.cacheOpen(state, list, dir, null, '1'), /^The "hintCount" argument must be of type number/],
    [() => tarvik.cacheWrite(state, new Uint8Array(80), null, dir, 'x', null), /^The "compressed" argument must be an instance of Array/],
    [() => tarvik.cacheWriteNew(state, list, dir, null, null, 1), /^The "useHeldLock" argument must be of type boolean/],
    [() => tarvik.cacheWaitUnlocked(state, '5'), /^The "timeoutMs" argument must be of type number/],
    [() => tarvik.cacheOpenLockOnly('state'), /^The "state" argument must be/],
  ]) {
    await assert.rejects(call(), (err) => err instanceof TypeError && message.test(err.message), String(message));
  }
  assert.throws(() => tarvik.cacheIsLocked(`${cachePath}\0x`), TypeError);
  assert.throws(() => tarvik.cacheClose({}), /^TypeError: The "state" argument must be/);
  // What the add-on does with its own conventions stays: a short state is no state, a DataView
  // is a view of the same bytes, a negative timeout waits without limit.
  assert.strictEqual(tarvik.cacheClose(new Uint8Array(95)), false);
  assert.strictEqual(tarvik.cacheStatHash(new DataView(state.buffer)), true);
  assert.strictEqual(await tarvik.cacheWaitUnlocked(new DataView(state.buffer), -1), true);  // no file yet
  assert.strictEqual(fs.existsSync(cachePath), false);
});

test('FileHashCache is a named export of the ES module entry, the same class', () => {
  const url = require('node:url').pathToFileURL(path.join(__dirname, '..', 'lib', 'index.mjs')).href;
  const r = spawnSync(process.execPath, ['--input-type=module', '-e', `
    import { createRequire } from 'node:module';
    import tarvik, { FileHashCache } from ${JSON.stringify(url)};
    const cjs = createRequire(import.meta.url)(${JSON.stringify(LIB)});
    console.log(FileHashCache === cjs.FileHashCache, tarvik.FileHashCache === FileHashCache, typeof FileHashCache.open);
  `], { encoding: 'utf8' });
  assert.strictEqual(r.stdout.trim(), 'true true function', r.stderr);
});

test('a Worker that ends while its cache is being written takes neither the process nor the lock with it', async (t) => {
  const { root, cachePath } = fixture(t, { a: 'a' });
  settleSync();  // a write that completes vouches for 'a' (on Windows, only once it is 2 s old)
  const { Worker } = require('node:worker_threads');
  // The image the open handed over is the add-on's memory, which the Worker's end frees while
  // the write still stores it; a large payload keeps the write busy at that moment.
  for (let round = 0; round < 3; round++) {
    const w = new Worker(`
      const { FileHashCache } = require(${JSON.stringify(LIB)});
      const { parentPort, workerData: [cachePath, root] } = require('node:worker_threads');
      FileHashCache.open(cachePath, { root, files: ['a'] }).then((cache) => {
        cache.write({ payload: [Buffer.alloc(64 << 20, 1)] });
        parentPort.postMessage('writing');
      });`, { eval: true, workerData: [cachePath, root] });
    await new Promise((resolve) => w.once('message', resolve));
    await w.terminate();
  }
  const cache = await FileHashCache.open(cachePath, { root, files: ['a'], lockTimeoutMs: 0 });
  assert.ok(['noCache', 'statRefreshed', 'unchanged'].includes(cache.status), cache.status);
  cache.close();
});

test('what an open reads from a cache file written elsewhere, and what it refuses', async (t) => {
  const { cacheFile } = require('./helpers/cache-file.js');
  const { root, cachePath } = fixture(t, {});
  const digest = Buffer.from('00112233445566778899aabbccddeeff', 'hex');
  const valid = {
    paths: ['a', 'b/c'], entries: [{ inode: 5, mtimeNs: 7, ctimeNs: 9, size: 3, digest }, {}],
    uncompressed: [Buffer.from([1]), Buffer.alloc(0), Buffer.from('xy')], compressed: [Buffer.alloc(300, 7)],
  };
  const lz4 = (b) => tarvik.lz4CompressBlock(b);
  // Empty hints: nothing is looked at, so the entries are the stored ones.
  const open = (bytes) => {
    fs.mkdirSync(path.dirname(cachePath), { recursive: true });
    fs.writeFileSync(cachePath, bytes);
    return FileHashCache.open(cachePath, { root, files: ['a', 'b/c'], hints: [] });
  };
  for (const storage of ['raw', 'lz4']) {
    const cache = await open(cacheFile({ ...valid, storage, compress: lz4 }));
    assert.strictEqual(cache.status, 'unchanged', storage);
    assert.deepStrictEqual([cache.payload.map(String), cache.compressedPayload], [['\x01', '', 'xy'], [Buffer.alloc(300, 7)]]);
    const e = cache.get('a');
    assert.deepStrictEqual([e.digest, e.size, e.mtimeNs, e.ctimeNs, e.ino, e.current], [digest, 3, 7n, 9n, 5n, true]);
    assert.strictEqual(cache.get('b/c'), undefined);  // recorded absent
    cache.close();
  }
  const whole = cacheFile({ ...valid, storage: 'lz4', compress: lz4 });
  for (const [name, bytes] of [
    ['empty', Buffer.alloc(0)],
    ['storage flag 4', cacheFile({ ...valid, flag: 4 })],
    ['the first revision of the format, which had no checksum', cacheFile({ ...valid, revision: 1 })],
    ['raw body one byte short', cacheFile(valid).subarray(0, -1)],
    ['raw body one byte long', Buffer.concat([cacheFile(valid), Buffer.alloc(1)])],
    ['LZ4 body cut', whole.subarray(0, -3)],
    ['1048577 entries', cacheFile({ ...valid, counts: { entryCount: 1048577 } })],
    ['path bytes past their limit', cacheFile({ ...valid, counts: { pathBytes: 134217729 } })],
    ['a body too small to expand to its size', cacheFile({ ...valid, storage: 'lz4', compress: lz4, counts: { compressedBytes: 1 << 20 } })],
    ['not TVK', Buffer.concat([Buffer.from('XVK'), cacheFile(valid).subarray(3)])],
    ['an unsafe stored path', cacheFile({ ...valid, paths: ['../a', 'b/c'] })],
  ]) {
    const cache = await open(bytes);
    assert.deepStrictEqual([cache.status, cache.payload, cache.get('a')], ['noCache', [], undefined], name);
    assert.deepStrictEqual(await cache.changes(), { added: ['a', 'b/c'], changed: [], removed: [] }, name);
    cache.close();
  }
});

// Power loss, a disk fault or a damaged copy from an artefact store: a cache file that is not
// exactly what a write stored hands out nothing. Every bit of two small caches (three files,
// both payloads, a user header, files' values) is flipped in turn: one that a write stored (its body
// LZ4-compressed), and the same cache with its body raw (which the add-on stores only when LZ4
// saves too little, so the format's test writer makes it).
test('a cache file with any single bit flipped opens as noCache and hands out nothing of it', async (t) => {
  const { cacheFile, entryOf } = require('./helpers/cache-file.js');
  const { root, cachePath } = fixture(t, { 'a.js': 'one', 'lib/b.js': 'two two', 'lib/c.ts': 'three' });
  const files = ['a.js', 'lib/b.js', 'lib/c.ts'];
  await settle();
  const payload = ['p1', Buffer.from([0, 255])];
  const compressedPayload = [Buffer.alloc(200, 'z'), 'second'];
  const userHeader = Buffer.from('a user header of 32 bytes.......');
  const values = ['value of a', 'b', 'value of c'];  // all strings: stored in one piece
  const first = await FileHashCache.open(cachePath, { root, files });
  files.forEach((f, i) => first.setValue(f, values[i]));
  await first.write({ payload, compressedPayload, userHeader });
  const written = fs.readFileSync(cachePath);
  const bytes = (x) => Buffer.from(x);
  const raw = cacheFile({
    paths: files, entries: files.map((f) => entryOf(path.join(root, f))), storage: 'raw', userHeader,
    uncompressed: payload.map(bytes), compressed: compressedPayload.map(bytes), values: values.map(bytes),
  });
  const wanted = files.map((f) => xxh128(fs.readFileSync(path.join(root, f))));
  const zeroHeader = Buffer.alloc(32);

  for (const [storage, stored] of [['lz4', written], ['raw', raw]]) {
    assert.strictEqual((stored[3] & 1) === 0 ? 'lz4' : 'raw', storage);
    // The intact file gives everything back.
    fs.writeFileSync(cachePath, stored);
    const intact = await FileHashCache.open(cachePath, { root, files });
    assert.strictEqual(intact.status, 'unchanged', storage);
    assert.deepStrictEqual(files.map((f) => intact.get(f).digest), wanted, storage);
    assert.deepStrictEqual(intact.userHeader, userHeader, storage);
    assert.deepStrictEqual([intact.payload.length, intact.compressedPayload.length], [2, 2], storage);
    assert.deepStrictEqual(files.map((f) => intact.getValue(f)?.toString()), values);
    intact.close();

    const believed = [];
    for (let at = 0; at < stored.length; at++) {
      for (let bit = 0; bit < 8; bit++) {
        const flipped = Buffer.from(stored);
        flipped[at] ^= 1 << bit;
        fs.writeFileSync(cachePath, flipped);
        const cache = await FileHashCache.open(cachePath, { root, files });
        const handed = [cache.payload.length, cache.compressedPayload.length, ...files.map((f) => cache.get(f)),
          ...files.map((f) => cache.getValue(f))];
        const header = cache.userHeader;
        const { added } = await cache.changes();
        cache.close();
        if (cache.status !== 'noCache' || handed.some((x) => x !== 0 && x !== undefined) ||
            !header.equals(zeroHeader) || added.length !== files.length) {
          believed.push(`byte ${at} bit ${bit}: ${cache.status}`);
        }
      }
    }
    assert.deepStrictEqual(believed, [], `${storage}: ${believed.length} of ${8 * stored.length} flips believed`);
  }
});

// Each file's own value comes back while the file is unchanged since the write that stored it,
// and only then. One stored cache, opened after each edit of the tree and closed again: the
// edits add up, and so do the values they take away.
test('a file\'s value comes back while the file is unchanged, and not once it changed, went or left the list', async (t) => {
  // Values of ASCII only are read as slices of one string, others one by one: both ways.
  for (const [kind, suffix, byte] of [['ASCII', '', 1], ['UTF-8 and other bytes', ' \u2713', 0xff]]) await t.test(kind, async (t) => {
    const lintOf = (f) => ({ lint: f + suffix, problems: [f.length] });
    const kept = [0, byte, 2, 0];
    const names = ['touched', 'rewritten', 'grown', 'removed', 'leaves', 'kept', 'renewed'];
    const files = names.map((n) => `src/${n}.js`);
    const { root, cachePath } = fixture(t, Object.fromEntries([...files, 'src/joins.js'].map((f) => [f, `content of ${f}`])));
    await settle();
    const base = await FileHashCache.open(cachePath, { root, files });
    for (const f of files) base.setJSON(f, lintOf(f));
    base.setValue('src/kept.js', Buffer.from(kept));
    // What is set since the open is what the cache has, before any write.
    assert.deepStrictEqual(base.getValue('src/kept.js'), Buffer.from(kept));
    assert.deepStrictEqual(base.getJSON('src/grown.js'), lintOf('src/grown.js'));
    await base.write();
    const p = (n) => path.join(root, 'src', `${n}.js`);
    const all = (list) => Object.fromEntries(list.map((f) => [f, f === 'src/kept.js' ? kept : lintOf(f)]));

    const gone = new Set();
    const rows = [
      { name: 'nothing changed', status: 'unchanged' },
      { name: 'a touch with the same content', edit: () => fs.utimesSync(p('touched'), new Date(), new Date(2001, 1, 1)), status: 'statRefreshed' },
      { name: 'new content of the same size', edit: () => fs.writeFileSync(p('rewritten'), 'CONTENT of src/rewritten.js'), lost: ['src/rewritten.js'] },
      { name: 'another size', edit: () => fs.appendFileSync(p('grown'), '!'), lost: ['src/grown.js'] },
      { name: 'removed', edit: () => fs.rmSync(p('removed')), lost: ['src/removed.js'] },
      { name: 'a shorter list', list: files.filter((f) => f !== 'src/leaves.js') },
      { name: 'a longer list', list: [...files, 'src/joins.js'].sort() },
      { name: 'another version', version: 2, status: 'versionMismatch' },
      { name: 'another fingerprint', fingerprint: 'other', status: 'fingerprintMismatch' },
    ];
    for (const row of rows) {
      row.edit?.();
      for (const f of row.lost ?? []) gone.add(f);
      const list = row.list ?? files;
      const cache = await FileHashCache.open(cachePath, { root, files: list, version: row.version, fingerprint: row.fingerprint });
      if (row.status) assert.strictEqual(cache.status, row.status, row.name);
      const got = Object.fromEntries(list.map((f) => [f, f === 'src/kept.js' ? [...(cache.getValue(f) ?? [])] : cache.getJSON(f)]));
      const want = row.status?.endsWith('Mismatch') ? {} : all(list.filter((f) => !gone.has(f) && f !== 'src/joins.js'));
      for (const f of list) if (!(f in want)) want[f] = f === 'src/kept.js' ? [] : undefined;
      assert.deepStrictEqual(got, want, row.name);
      // A file off the list has no value, whatever the cache holds for it.
      if (!list.includes('src/leaves.js')) assert.strictEqual(cache.getValue('src/leaves.js'), undefined, row.name);
      cache.close();
    }

    // A write onto another list keeps the values of the files on both; one removed during the
    // build, one set anew and one file the write adds.
    const next = [...files.filter((f) => f !== 'src/leaves.js'), 'src/joins.js'].sort();
    let cache = await FileHashCache.open(cachePath, { root, files });
    cache.setValue('src/touched.js', null);
    cache.setJSON('src/renewed.js', 'set again');
    await cache.write({ files: next });
    cache = await FileHashCache.open(cachePath, { root, files: next });
    const overrides = { 'src/touched.js': undefined, 'src/renewed.js': 'set again', 'src/joins.js': undefined, 'src/kept.js': kept };
    assert.deepStrictEqual(next.map((f) => (f === 'src/kept.js' ? [...cache.getValue(f)] : cache.getJSON(f))),
      next.map((f) => (f in overrides ? overrides[f] : gone.has(f) ? undefined : lintOf(f))));
    // Values are the listed files' own.
    assert.throws(() => cache.setValue('src/leaves.js', 'x'), RangeError);
    assert.throws(() => cache.setValue('src/kept.js', 42), TypeError);
    await cache.write();
    assert.throws(() => cache.setJSON('src/kept.js', 1), { code: 'TARVIK_CACHE_CLOSED' });

    // create() stores values given by path, handed back like any other.
    await FileHashCache.create(cachePath, {
      root, files: next, values: new Map([['src/kept.js', Buffer.from(kept)], [Buffer.from('src/renewed.js'), 'plain']]),
    });
    cache = await FileHashCache.open(cachePath, { root, files: next });
    assert.deepStrictEqual([[...cache.getValue('src/kept.js')], cache.getValue('src/renewed.js')?.toString(), cache.getValue('src/grown.js')],
      [kept, 'plain', undefined]);
    cache.close();
    await assert.rejects(FileHashCache.create(cachePath, { root, files: next, values: { 'src/leaves.js': 'x' } }), RangeError);
    await assert.rejects(FileHashCache.create(cachePath, { root, files: next, values: { 'src/kept.js': 7 } }), TypeError);
  });
});

// A write that finds no room for the new file fails before it touches the old one, which
// then opens as it was stored, payloads and all; once there is room again, writes work.
test('a write on a full disk fails and leaves the old cache whole', async (t) => {
  const { mountSmall, fillUp } = require('./helpers/small-fs.js');
  for (const kind of ['tmpfs', 'ext4']) {
    await t.test(kind, async (t) => {
      const mnt = mountSmall(t, kind, 4 << 20);
      if (!mnt) return;
      const root = path.join(mnt, 'tree');
      for (const [name, content] of Object.entries({ 'a.js': 'one', 'lib/b.js': 'two' })) write(root, name, content);
      const files = ['a.js', 'lib/b.js'];
      const cachePath = path.join(mnt, '.cache', 'files.tvk');
      const old = [pattern(200000, 1)];
      await (await FileHashCache.open(cachePath, { root, files })).write({ payload: old, userHeader: Buffer.from('old') });
      const before = fs.readFileSync(cachePath);
      const filler = fillUp(mnt);

      const cache = await FileHashCache.open(cachePath, { root, files });
      assert.deepStrictEqual(cache.payload, old);
      await assert.rejects(cache.write({ payload: [pattern(600000, 2)] }), { code: 'TARVIK_CACHE_WRITE_FAILED' });
      assert.strictEqual(FileHashCache.isLocked(cachePath), false);
      assert.ok(fs.readFileSync(cachePath).equals(before), 'the old file is as it was');
      // Files this young are stored to be hashed again, so 'changed' is as good as 'unchanged' here.
      const again = await FileHashCache.open(cachePath, { root, files });
      assert.ok(['unchanged', 'statRefreshed', 'changed'].includes(again.status), again.status);
      assert.deepStrictEqual([again.payload, again.userHeader.subarray(0, 3).toString()], [old, 'old']);

      fs.rmSync(filler);
      await again.write({ payload: [pattern(600000, 2)] });
      const after = await FileHashCache.open(cachePath, { root, files });
      assert.deepStrictEqual(after.payload, [pattern(600000, 2)]);
      after.close();
    });
  }
});

test('a cache file its user may not create is EACCES, with errno, syscall and path as fs gives them',
  { skip: unprivilegedUnavailable() || false }, (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-fhc-perm-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    fs.chmodSync(dir, 0o755);
    const cachePath = path.join(dir, 'x.cache');
    const nobody = unprivileged();
    const script = `
      const { FileHashCache } = require(${JSON.stringify(path.join(nobody.root, 'lib', 'index.js'))});
      FileHashCache.open(${JSON.stringify(cachePath)}, { root: ${JSON.stringify(dir)}, files: [] }).then(
        () => console.log('opened'),
        (e) => console.log(JSON.stringify({ code: e.code, errno: e.errno, syscall: e.syscall, path: e.path, message: e.message })));`;
    const r = spawnSync(nobody.node, ['-e', script], { ...nobody, encoding: 'utf8' });
    assert.strictEqual(r.status, 0, r.stderr);
    const err = JSON.parse(r.stdout);
    assert.deepStrictEqual({ ...err, message: undefined },
      { code: 'EACCES', errno: -os.constants.errno.EACCES, syscall: 'open', path: cachePath, message: undefined });
    assert.match(err.message, new RegExp(`EACCES: permission denied, open '${cachePath}'$`));
  });

test('an open that gets no image (a terminating environment makes no promise) fails with its own error', async (t) => {
  const { root, cachePath } = fixture(t, { 'a.txt': 'a' });
  const native = require('../lib/native.js');
  const real = native.cacheSessionOpen;
  // What the add-on returns when the environment refuses to make a promise: no value at all.
  native.cacheSessionOpen = () => undefined;
  try {
    await assert.rejects(FileHashCache.open(cachePath, { files: ['a.txt'], root }),
      { name: 'Error', message: 'FileHashCache.open: the add-on returned an unreadable cache image' });
  } finally {
    native.cacheSessionOpen = real;
  }
  // Nothing was left locked.
  assert.strictEqual(FileHashCache.isLocked(cachePath), false);
});
