'use strict';
// Which binary the package loads, and what it says when none loads: a package laid out in a
// temporary folder with the loader and chosen files in build/ and prebuilds/<platform>/, loaded
// in a child that may pretend to be another platform.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { windowsLacks } = require('./helpers/platform.js');

const root = path.join(__dirname, '..');
const realAddon = process.env.TARVIK_ADDON || path.join(root, 'build', 'tarvik.node');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-load-'));
test.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

// A shared object that asks libc.so.6 for a symbol version no glibc has, as the prebuilt binary
// does on a system older than the glibc it was built for.
function futureGlibcObject() {
  const dir = path.join(tmp, 'glibc-99');
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'stub.c'), 'int tarvik_future(void) { return 1; }\n');
  fs.writeFileSync(path.join(dir, 'stub.map'), 'GLIBC_99.0 { global: tarvik_future; local: *; };\n');
  fs.writeFileSync(path.join(dir, 'user.c'), 'int tarvik_future(void);\nint use(void) { return tarvik_future(); }\n');
  const cc = (args) => execFileSync('gcc', args, { cwd: dir });
  cc(['-shared', '-fPIC', '-o', 'libc.so.6', 'stub.c', '-Wl,--version-script=stub.map', '-Wl,-soname,libc.so.6']);
  cc(['-shared', '-fPIC', '-o', 'future.node', 'user.c', '-L.', '-l:libc.so.6']);
  return path.join(dir, 'future.node');
}

let count = 0;
// Runs the loader of a package holding `files` ({ relative path: source file }); returns the
// binaries it loaded, or the error it threw. `fake` makes the child report another platform,
// processor or C library before the loader looks: { platform, arch, libc: 'musl' }, where musl
// shows as its loader in /proc/self/maps and as a process report without glibc; with
// `maps: false` /proc/self/maps cannot be read and the report alone tells. `relocation` is
// the symbol musl's loader says it cannot find in a musl binary.
function load(files, env = {}, fake = {}) {
  const pkg = path.join(tmp, `pkg-${count++}`);
  fs.mkdirSync(path.join(pkg, 'lib'), { recursive: true });
  for (const f of ['load.js', 'native.js']) fs.copyFileSync(path.join(root, 'lib', f), path.join(pkg, 'lib', f));
  for (const [rel, source] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(pkg, rel)), { recursive: true });
    if (source === 'garbage') fs.writeFileSync(path.join(pkg, rel), 'not a shared object');
    else fs.copyFileSync(source, path.join(pkg, rel));
  }
  const script = `
    const fake = ${JSON.stringify(fake)};
    const fs = require('fs');
    if (fake.platform) Object.defineProperty(process, 'platform', { value: fake.platform });
    if (fake.arch) Object.defineProperty(process, 'arch', { value: fake.arch });
    if (fake.libc === 'musl' || fake.maps === false) {
      const readFileSync = fs.readFileSync;
      fs.readFileSync = function (file, ...rest) {
        if (file !== '/proc/self/maps') return readFileSync.call(this, file, ...rest);
        if (fake.maps === false) throw Object.assign(new Error('ENOENT: /proc/self/maps'), { code: 'ENOENT' });
        return '7f0000000000-7f0000001000 r-xp 00000000 08:01 1234 /lib/ld-musl-x86_64.so.1\\n';
      };
    }
    if (fake.libc === 'musl') {
      // A report without glibc, and what musl's loader says of the glibc prebuilt binaries (the
      // musl ones and the source build here are the real add-on, which loads).
      process.report.getReport = () => ({ header: { osName: 'Linux' } });
      const dlopen = process.dlopen;
      process.dlopen = (module, file, ...rest) => {
        if (file.includes('/prebuilds/') && !file.includes('-musl/')) {
          throw new Error('Error loading shared library ld-linux-x86-64.so.2: No such file or directory (needed by ' + file + ')');
        }
        if (fake.relocation) throw new Error('Error relocating ' + file + ': ' + fake.relocation + ': symbol not found');
        return dlopen(module, file, ...rest);
      };
    }
    try {
      require('./lib/native.js');
      const loaded = Object.keys(require.cache).filter((k) => k.endsWith('.node'));
      console.log(JSON.stringify({ loaded: loaded.map((k) => require('path').relative(process.cwd(), k)) }));
    } catch (e) {
      console.log(JSON.stringify({ code: e.code, message: e.message }));
    }`;
  const childEnv = { ...process.env, ...env };
  if (!env.TARVIK_ADDON) delete childEnv.TARVIK_ADDON;
  const r = spawnSync(process.execPath, ['-e', script], { cwd: pkg, env: childEnv, encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

test('the loader takes a source build first, then the prebuilt binary, and TARVIK_ADDON over both', { skip: windowsLacks('linuxLoader') }, () => {
  const build = 'build/tarvik.node';
  const prebuilt = 'prebuilds/linux-x64/tarvik.node';
  assert.deepStrictEqual(load({ [build]: realAddon, [prebuilt]: realAddon }), { loaded: [build] });
  assert.deepStrictEqual(load({ [prebuilt]: realAddon }), { loaded: [prebuilt] });
  // A source build that no longer loads does not hide a good prebuilt binary.
  assert.deepStrictEqual(load({ [build]: 'garbage', [prebuilt]: realAddon }), { loaded: [prebuilt] });
  // An explicit choice is never replaced by another binary.
  const explicit = load({ [build]: realAddon }, { TARVIK_ADDON: path.join(tmp, 'nowhere.node') });
  assert.strictEqual(explicit.code, 'TARVIK_NOT_BUILT');
  assert.match(explicit.message, /^tarvik: the native add-on is not built \(TARVIK_ADDON names .*nowhere\.node, which does not exist/);
});

test('when nothing loads, the error says what was tried and why', { skip: windowsLacks('linuxLoader') }, () => {
  const none = load({});
  assert.strictEqual(none.code, 'TARVIK_NOT_BUILT');
  assert.match(none.message, /^tarvik: the native add-on is not built \(neither a build from source, .*build\/tarvik\.node, nor the prebuilt binary/);
  assert.match(none.message, /build it from source with 'npm explore tarvik -- npm run build'/);

  const glibc = process.report.getReport().header.glibcVersionRuntime;
  const old = load({ 'prebuilds/linux-x64/tarvik.node': futureGlibcObject() });
  assert.strictEqual(old.code, 'TARVIK_LOAD_FAILED');
  assert.match(old.message, new RegExp(`prebuilds/linux-x64/tarvik\\.node needs glibc 99\\.0 or newer; this system has glibc ${glibc.replace('.', '\\.')}`));
  assert.match(old.message, /apt-get install cmake ninja-build g\+\+/);

  const broken = load({ 'build/tarvik.node': 'garbage' });
  assert.strictEqual(broken.code, 'TARVIK_LOAD_FAILED');
  assert.match(broken.message, /build\/tarvik\.node does not load: .*(file too short|invalid ELF header)/);
});

test('a platform without a prebuilt binary fails at require, naming it and where tarvik runs', { skip: windowsLacks('linuxLoader') }, () => {
  const runsOn = 'tarvik runs on Linux with glibc, on x86-64 \\(glibc 2\\.34 or newer\\) and arm64 \\(glibc 2\\.34 or newer\\), ' +
    'on Linux with musl libc \\(Alpine Linux\\), on x86-64 \\(musl 1\\.2\\.3 or newer\\) and arm64 \\(musl 1\\.2\\.3 or newer\\), ' +
    'and on Windows 10 or newer, on x86-64\\.$';
  const both = { 'prebuilds/linux-x64/tarvik.node': realAddon, 'prebuilds/linux-arm64/tarvik.node': realAddon };
  for (const [fake, code, message] of [
    [{ platform: 'darwin', arch: 'arm64' }, 'TARVIK_NOT_BUILT',
      "^tarvik: no prebuilt binary ships for macOS \\(this is darwin-arm64\\), and there is no build from source .*build/tarvik\\.node\\); build it from source with 'npm explore tarvik -- npm run build' \\(needs the Xcode"],
    [{ platform: 'win32', arch: 'arm64' }, 'TARVIK_NOT_BUILT', `^tarvik: Windows is not supported \\(this is win32-arm64\\); ${runsOn}`],
    [{ platform: 'win32', arch: 'x64' }, 'TARVIK_NOT_BUILT',
      "nor the prebuilt binary, .*prebuilds/win32-x64/tarvik\\.node, exists\\)\\. Instead, reinstall the package, whose prebuilt binary for win32-x64"],
    [{ platform: 'linux', arch: 'ia32' }, 'TARVIK_NOT_BUILT', `^tarvik: Linux on ia32 is not supported \\(this is linux-ia32\\); ${runsOn}`],
  ]) {
    const r = load(both, {}, fake);
    assert.strictEqual(r.code, code, JSON.stringify(fake));
    assert.match(r.message, new RegExp(message), JSON.stringify(fake));
  }
  // On Windows x64 the binary prebuilt for it is what loads, never a Linux one.
  assert.deepStrictEqual(load({ ...both, 'prebuilds/win32-x64/tarvik.node': realAddon }, {}, { platform: 'win32', arch: 'x64' }),
    { loaded: ['prebuilds/win32-x64/tarvik.node'] });
  // On macOS a build from source is what loads, and the Linux binaries are never tried.
  for (const arch of ['x64', 'arm64']) {
    assert.deepStrictEqual(load({ ...both, 'build/tarvik.node': realAddon }, {}, { platform: 'darwin', arch }),
      { loaded: ['build/tarvik.node'] });
  }
  const broken = load({ ...both, 'build/tarvik.node': 'garbage' }, {}, { platform: 'darwin', arch: 'x64' });
  assert.strictEqual(broken.code, 'TARVIK_LOAD_FAILED');
  assert.match(broken.message, /build\/tarvik\.node does not load: .*brew install cmake ninja lz4 xxhash/);
});

test('the loader takes the prebuilt binary of the running processor, and says which one is missing', { skip: windowsLacks('linuxLoader') }, () => {
  assert.deepStrictEqual(load({ 'prebuilds/linux-x64/tarvik.node': 'garbage', 'prebuilds/linux-arm64/tarvik.node': realAddon },
    {}, { arch: 'arm64' }), { loaded: ['prebuilds/linux-arm64/tarvik.node'] });
  const none = load({ 'prebuilds/linux-x64/tarvik.node': realAddon }, {}, { arch: 'arm64' });
  assert.strictEqual(none.code, 'TARVIK_NOT_BUILT');
  assert.match(none.message, /nor the prebuilt binary, .*prebuilds\/linux-arm64\/tarvik\.node, exists\)\. Reinstall the package, or build it from source with 'npm explore tarvik -- npm run build'/);
});

test('the loader tells musl from glibc and takes the binary for the running C library', { skip: windowsLacks('linuxLoader') }, () => {
  const glibcX64 = 'prebuilds/linux-x64/tarvik.node';
  const muslX64 = 'prebuilds/linux-x64-musl/tarvik.node';
  const muslArm64 = 'prebuilds/linux-arm64-musl/tarvik.node';
  const all = { [glibcX64]: realAddon, 'prebuilds/linux-arm64/tarvik.node': realAddon, [muslX64]: realAddon, [muslArm64]: realAddon };
  for (const [fake, files, loaded] of [
    [{ libc: 'musl' }, all, muslX64],
    [{ libc: 'musl', arch: 'arm64' }, all, muslArm64],
    // Without /proc the report says which: no glibcVersionRuntime on musl.
    [{ libc: 'musl', maps: false }, all, muslX64],
    [{ maps: false }, all, glibcX64],
    // glibc here: the musl binary is never taken.
    [{}, all, glibcX64],
    // A source build still comes first on musl.
    [{ libc: 'musl' }, { 'build/tarvik.node': realAddon, [muslX64]: realAddon }, 'build/tarvik.node'],
  ]) {
    assert.deepStrictEqual(load(files, {}, fake), { loaded: [loaded] }, JSON.stringify(fake));
  }

  // On musl the glibc binaries are not the answer: it says which one is missing.
  const none = load({ [glibcX64]: realAddon }, {}, { libc: 'musl' });
  assert.strictEqual(none.code, 'TARVIK_NOT_BUILT');
  assert.match(none.message, /nor the prebuilt binary, .*prebuilds\/linux-x64-musl\/tarvik\.node, exists\)/);
  const onGlibc = load({ [muslX64]: realAddon });
  assert.strictEqual(onGlibc.code, 'TARVIK_NOT_BUILT');
  assert.match(onGlibc.message, /nor the prebuilt binary, .*prebuilds\/linux-x64\/tarvik\.node, exists\)/);

  // An older musl without a symbol the binary imports: named, with the release it needs.
  const old = load({ [muslX64]: realAddon }, {}, { libc: 'musl', relocation: 'qsort_r' });
  assert.strictEqual(old.code, 'TARVIK_LOAD_FAILED');
  assert.match(old.message, /prebuilds\/linux-x64-musl\/tarvik\.node needs qsort_r, which this system's musl libc lacks \(it needs musl 1\.2\.3 or newer\)/);
});
