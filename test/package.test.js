'use strict';
// The package as a user gets it: `npm pack` (which makes the prebuilt binaries), then an offline
// install of the tarball into an empty project whose PATH has node and npm and nothing else (no
// shell: there is no install script to run); then use from CommonJS, ES modules and TypeScript,
// on x86-64 and, under qemu, on arm64; then a build from source with the documented command.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawnSync, execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { promisify } = require('node:util');
const { inspectBinary, refusal, TARGETS } = require('../scripts/prebuild.js');
const { BUILD_COMMAND } = require('../lib/load.js');
const { windowsLacks } = require('./helpers/platform.js');

const root = path.join(__dirname, '..');
const tsc = path.join(root, 'node_modules', '.bin', 'tsc');
// Packing is a release build; under a sanitizer run the packaging has nothing new to show.
const skip = process.env.TARVIK_SANITIZED ? 'packaging is tested by the plain run' : windowsLacks('packing');

// An arm64 Node to run the arm64 binary under qemu-user: .ci/arm64-node.sh prepares one.
const arm64Node = path.resolve(process.env.TARVIK_ARM64_NODE || path.join(root, '.cache', 'arm64-node'));
const qemu = !skip && spawnSync('sh', ['-c', 'command -v qemu-aarch64-static'], { encoding: 'utf8' }).stdout.trim();
const arm64Skip = skip || (fs.existsSync(path.join(arm64Node, 'root', 'usr', 'bin', 'node')) && qemu
  ? false : `no arm64 Node under qemu-user here; prepare one with: bash .ci/arm64-node.sh ${arm64Node}`);

let work;
let project;
let bare; // environment with a PATH of node and npm only
let withShell; // the same and sh

function npm(args, options) {
  return spawnSync('npm', args, { encoding: 'utf8', ...options });
}

test.before(() => {
  if (skip) return;
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-package-'));
  const bin = path.join(work, 'bin');
  const shBin = path.join(work, 'bin-sh');
  const npmCli = fs.realpathSync(execFileSync('sh', ['-c', 'command -v npm'], { encoding: 'utf8' }).trim());
  for (const dir of [bin, shBin]) {
    fs.mkdirSync(dir);
    fs.symlinkSync(process.execPath, path.join(dir, 'node'));
    fs.symlinkSync(npmCli, path.join(dir, 'npm'));
  }
  fs.symlinkSync(execFileSync('sh', ['-c', 'command -v sh'], { encoding: 'utf8' }).trim(), path.join(shBin, 'sh'));
  bare = { HOME: os.homedir(), PATH: bin, npm_config_update_notifier: 'false' };
  withShell = { ...bare, PATH: shBin };
  project = path.join(work, 'project');
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'), '{ "name": "user-project", "private": true }\n');
});
test.after(() => {
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

let tarball;
test('npm pack ships both prebuilt binaries, the sources, no install script and no tests, benchmarks or development scripts',
  { skip }, () => {
    const env = { ...process.env };
    delete env.TARVIK_ADDON;
    const r = npm(['pack', '--json', '--pack-destination', work], { cwd: root, env });
    assert.strictEqual(r.status, 0, r.stderr);
    const [info] = JSON.parse(r.stdout);
    tarball = path.join(work, info.filename);
    const files = info.files.map((f) => f.path);
    for (const f of ['prebuilds/linux-x64/tarvik.node', 'prebuilds/linux-arm64/tarvik.node',
      'prebuilds/linux-x64-musl/tarvik.node', 'prebuilds/linux-arm64-musl/tarvik.node', 'prebuilds/win32-x64/tarvik.node',
      'LICENSE', 'README.md',
      'lib/index.mjs', 'lib/index.d.mts', 'lib/native.d.ts', 'CMakeLists.txt', 'cmake/aarch64-linux-gnu.cmake',
      'scripts/build.js', 'src/node/exports.darwin', 'node_modules/node-addon-api/napi.h']) {
      assert.ok(files.includes(f), `${f} is missing from the package`);
    }
    const shipped = files.filter((f) => /^(test|bench|build[^/]*)\/|^scripts\/(?!build\.js$)|^prebuilds\/.*(?<!\/tarvik\.node)$/.test(f));
    assert.deepStrictEqual(shipped, []);
    const manifest = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
    assert.deepStrictEqual(Object.keys(manifest.scripts).filter((s) => /install/.test(s)), []);

    // XXH3's vector kernels are in: NEON's widening multiply-accumulate on arm64, AVX2's on x86-64.
    const code = (platform) => execFileSync(`${TARGETS[platform].tools}objdump`,
      ['-d', '--no-show-raw-insn', path.join(root, 'prebuilds', platform, 'tarvik.node')], { encoding: 'utf8', maxBuffer: 1 << 28 });
    for (const platform of ['linux-x64', 'linux-arm64', 'linux-x64-musl', 'linux-arm64-musl']) {
      const binary = path.join(root, 'prebuilds', platform, 'tarvik.node');
      assert.strictEqual(refusal(binary, platform), null);
      const { needed, exported } = inspectBinary(binary, TARGETS[platform]);
      assert.ok(!needed.some((lib) => /stdc\+\+|gcc_s|c\+\+/.test(lib)), `${platform}: ${needed}`);
      assert.deepStrictEqual(exported, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
    }
    // Each C library's binary is refused as the other's.
    assert.match(refusal(path.join(root, 'prebuilds', 'linux-x64', 'tarvik.node'), 'linux-x64-musl'),
      /needs libc\.so\.6, ld-linux-x86-64\.so\.2, not musl's libc\.so alone/);
    assert.match(refusal(path.join(root, 'prebuilds', 'linux-x64-musl', 'tarvik.node'), 'linux-x64'),
      /needs libc\.so besides glibc/);
    // The musl processor probe is in: AVX2's kernel is chosen through CPUID there too.
    assert.match(code('linux-x64-musl'), /\bcpuid\b/);
    assert.match(code('linux-x64-musl'), /\bvpmuludq\s+.*%ymm/);
    assert.match(code('linux-arm64-musl'), /\bumlal2?\s+v\d+\.2d/);
    assert.match(code('linux-arm64'), /\bumlal2?\s+v\d+\.2d/);
    assert.match(code('linux-x64'), /\bvpmuludq\s+.*%ymm/);
    // A musl binary that imports what musl does not define (here glibc's own function) is refused.
    const glibcOnly = path.join(work, 'glibc-only.c');
    fs.writeFileSync(glibcOnly, '#include <stdio.h>\nconst char *gnu_get_libc_version(void);\n' +
      'int f(void) { return puts(gnu_get_libc_version()); }\n');
    execFileSync(require('../scripts/musl.js').compiler('x64'), ['-shared', '-fPIC', '-o', `${glibcOnly}.so`, glibcOnly]);
    assert.match(refusal(`${glibcOnly}.so`, 'linux-x64-musl'), /imports gnu_get_libc_version, which musl's libc\.so does not define/);
    // The check refuses a binary for the other processor.
    assert.match(refusal(path.join(root, 'prebuilds', 'linux-arm64', 'tarvik.node'), 'linux-x64'), /is for .*, not i386:x86-64/);

    // Windows: the DLL passes (the pack loaded it in node.exe under wine), holds XXH3's AVX2
    // kernel, and each system's binary is refused as the other's; so is a DLL that imports
    // beyond node.exe and Windows' own DLLs, or exports beyond the entry points.
    const win = path.join(root, 'prebuilds', 'win32-x64', 'tarvik.node');
    assert.strictEqual(refusal(win, 'win32-x64'), null);
    assert.match(execFileSync('x86_64-w64-mingw32-objdump', ['-d', '--no-show-raw-insn', win],
      { encoding: 'utf8', maxBuffer: 1 << 28 }), /\bvpmuludq\s+.*%ymm/);
    assert.match(refusal(win, 'linux-x64'), /is no ELF shared object/);
    assert.match(refusal(path.join(root, 'prebuilds', 'linux-x64', 'tarvik.node'), 'win32-x64'),
      /is in the format elf64-x86-64, not a Windows x64 DLL's/);
    const dll = (name, source, libs = []) => {
      const c = path.join(work, `${name}.c`);
      fs.writeFileSync(c, source);
      execFileSync('x86_64-w64-mingw32-gcc-posix', ['-shared', '-o', `${c}.dll`, c, ...libs]);
      return `${c}.dll`;
    };
    const entry = '__declspec(dllexport) void *napi_register_module_v1(void *e, void *x) { return x; }\n' +
      '__declspec(dllexport) int node_api_module_get_api_version_v1(void) { return 8; }\n';
    assert.match(refusal(dll('no-node', entry), 'win32-x64'), /imports nothing from node\.exe/);
    const winsock = '#include <winsock2.h>\nint napi_get_undefined(void *, void **);\n' + entry +
      '__declspec(dllexport) int use(void) { void *u; napi_get_undefined(0, &u); return WSAGetLastError(); }\n';
    const importLib = require('../scripts/windows.js').importLibrary();
    assert.match(refusal(dll('winsock', winsock, [importLib, '-lws2_32']), 'win32-x64'),
      /imports from ws2_32\.dll, beyond node\.exe and Windows' own DLLs/);
    const extra = '#include <windows.h>\nint napi_get_undefined(void *, void **);\n' + entry +
      '__declspec(dllexport) int more(void) { void *u; return napi_get_undefined(0, &u) + (int)GetTickCount(); }\n';
    assert.match(refusal(dll('extra', extra, [importLib]), 'win32-x64'),
      /exports more, napi_register_module_v1, node_api_module_get_api_version_v1; only napi_register_module_v1/);
  });

test('the tarball installs offline with only node and npm on PATH, runs nothing, and loads the prebuilt binary',
  { skip }, () => {
  assert.ok(tarball, 'packing failed');
  assert.deepStrictEqual(fs.readdirSync(bare.PATH).sort(), ['node', 'npm']);
  const r = npm(['install', '--offline', '--no-audit', '--no-fund', '--foreground-scripts', tarball],
    { cwd: project, env: bare });
  assert.strictEqual(r.status, 0, r.stderr);
  // No script: nothing to approve, nothing spawned, and npm says nothing about scripts.
  assert.doesNotMatch(r.stdout + r.stderr, /script|spawn|warn/i);
  const lock = JSON.parse(fs.readFileSync(path.join(project, 'package-lock.json'), 'utf8'));
  assert.strictEqual(lock.packages['node_modules/tarvik'].hasInstallScript, undefined);
  const installed = path.join(project, 'node_modules', 'tarvik');
  assert.ok(!fs.existsSync(path.join(installed, 'build')), 'the install built from source');

  const cjs = `
    const assert = require('assert');
    const tarvik = require('tarvik');
    const native = require('tarvik/native');
    const out = tarvik.digestBufferTo(Buffer.from('abc'), Buffer.alloc(16));
    assert.strictEqual(out.toString('hex'), '06b05ab6733a618578af5f94892f3950');
    assert.strictEqual(Object.keys(native).length, 49);
    assert.throws(() => tarvik.digestBufferTo('abc', out), TypeError);
    assert.strictEqual(require.resolve('tarvik/native'), ${JSON.stringify(path.join(installed, 'lib', 'native.js'))});
    assert.deepStrictEqual(Object.keys(require.cache).filter((k) => k.endsWith('.node')),
      [${JSON.stringify(path.join(installed, 'prebuilds', 'linux-x64', 'tarvik.node'))}]);
    tarvik.digestFile('package.json').then((d) => process.stdout.write(d.toString('hex')));
  `;
  const c = spawnSync(process.execPath, ['-e', cjs], { cwd: project, env: bare, encoding: 'utf8' });
  assert.strictEqual(c.status, 0, c.stderr);
  assert.match(c.stdout, /^[0-9a-f]{32}$/);
  const cli = spawnSync(path.join(project, 'node_modules', '.bin', 'tarvik'), ['hash', 'package.json'],
    { cwd: project, env: bare, encoding: 'utf8' });
  assert.strictEqual(cli.stdout, `${c.stdout}  package.json\n`, cli.stderr);

  const esm = `
    import assert from 'node:assert';
    import { createRequire } from 'node:module';
    import tarvik, * as named from 'tarvik';
    import native, * as nativeNamed from 'tarvik/native';
    import { digestStringTo, XxHash128Stream, findProjectRootSync } from 'tarvik';
    const require = createRequire(import.meta.url);
    assert.strictEqual(tarvik, require('tarvik'));
    assert.strictEqual(native, require('tarvik/native'));
    const names = (ns) => Object.keys(ns).filter((k) => k !== 'default').sort();
    assert.deepStrictEqual(names(named), Object.keys(tarvik).sort());
    assert.deepStrictEqual(names(nativeNamed), Object.keys(native).sort());
    for (const k of Object.keys(tarvik)) assert.strictEqual(named[k], tarvik[k], k);
    const d = Buffer.from(digestStringTo('abc', new Uint8Array(16))).toString('hex');
    assert.strictEqual(d, new XxHash128Stream().update('abc').digest('hex'));
    assert.strictEqual(findProjectRootSync('.').nearestPackageJson, ${JSON.stringify(path.join(fs.realpathSync(project), 'package.json'))});
  `;
  const e = spawnSync(process.execPath, ['--input-type=module', '-e', esm], { cwd: project, env: bare, encoding: 'utf8' });
  assert.strictEqual(e.status, 0, e.stderr);
});

// What a user on arm64 runs, under qemu-user with an arm64 Node: the installed package (the
// same files) picks prebuilds/linux-arm64 and its XXH3 (NEON), LZ4, cache and discovery agree
// with x86-64 and with xxh128sum.
test('on arm64 the installed package loads its arm64 binary: digests match xxh128sum, LZ4 round trips, a cache cycles, discovery answers',
  { skip: arm64Skip }, () => {
    assert.ok(fs.existsSync(path.join(project, 'node_modules', 'tarvik')), 'install failed');
    const data = path.join(project, 'arm64-data');
    fs.mkdirSync(data);
    // Sizes around XXH3's short, mid and long paths, its 64-byte stripes and 1 KiB blocks.
    const sizes = [0, 1, 3, 16, 17, 128, 129, 240, 241, 1023, 1024, 1025, 4096 + 63, 1 << 20];
    let seed = 7;
    const names = sizes.map((n) => {
      const bytes = Buffer.alloc(n);
      for (let i = 0; i < n; i++) bytes[i] = (seed = (seed * 1103515245 + 12345) >>> 0) >>> 24;
      const name = `arm64-data/f${n}`;
      fs.writeFileSync(path.join(project, name), bytes);
      return name;
    });
    const sums = execFileSync('xxh128sum', names, { cwd: project, encoding: 'utf8' });
    const expected = Object.fromEntries(sums.trim().split('\n').map((l) => l.split(/ {2}/).reverse()));
    // A parallel list digest is the digest of the per-file digests; a sequential one, of the contents.
    const sumOf = (bytes) => execFileSync('xxh128sum', ['-'], { input: bytes, encoding: 'utf8' }).split(' ')[0];
    const listDigest = sumOf(Buffer.from(names.map((n) => expected[n]).join(''), 'hex'));
    const catDigest = sumOf(Buffer.concat(names.map((n) => fs.readFileSync(path.join(project, n)))));
    const arm64 = (args) => spawnSync(qemu, ['-L', path.join(arm64Node, 'root'),
      path.join(arm64Node, 'root', 'usr', 'bin', 'node'), ...args], { cwd: project, env: bare, encoding: 'utf8' });

    const cjs = `
      const assert = require('assert');
      const fs = require('fs');
      const path = require('path');
      const t = require('tarvik');
      const expected = ${JSON.stringify(expected)};
      const names = Object.keys(expected);
      assert.strictEqual(process.arch, 'arm64');
      assert.deepStrictEqual(Object.keys(require.cache).filter((k) => k.endsWith('.node')),
        [${JSON.stringify(path.join(project, 'node_modules', 'tarvik', 'prebuilds', 'linux-arm64', 'tarvik.node'))}]);
      assert.deepStrictEqual(require('tarvik/native').getCpuFeatures(), { avx2: false, avx512: false });
      (async () => {
        for (const name of names) {
          const bytes = fs.readFileSync(name);
          assert.strictEqual((await t.digestFile(name)).toString('hex'), expected[name], name);
          assert.strictEqual(t.digestBufferTo(bytes, Buffer.alloc(16)).toString('hex'), expected[name], name);
          const stream = new t.XxHash128Stream();
          for (let at = 0; at < bytes.length; at += 1000) stream.update(bytes.subarray(at, at + 1000));
          assert.strictEqual(stream.digest('hex'), expected[name], name);
          const block = t.lz4CompressBlock(bytes);
          assert.ok(t.lz4DecompressBlock(block, bytes.length).equals(bytes), name);
        }
        assert.strictEqual((await t.digestFiles(names)).toString('hex'), ${JSON.stringify(listDigest)});
        assert.strictEqual((await t.digestFilesSequential(names)).toString('hex'), ${JSON.stringify(catDigest)});
        const text = Buffer.from('tarvik '.repeat(5000));
        const packed = await t.lz4CompressBlockAsync(text);
        assert.ok(packed.length < text.length / 10);
        assert.ok((await t.lz4DecompressBlockAsync(packed, text.length)).equals(text));
        // Frames: one to hand to the host's lz4 command, and one it made, read back here.
        await t.lz4FrameCompressFile(names.at(-1), 'arm64-frame.lz4');
        await t.lz4FrameDecompressFile('host-frame.lz4', 'host-frame.out');
        assert.ok(fs.readFileSync('host-frame.out').equals(fs.readFileSync(names.at(-1))));

        const cacheFile = 'node_modules/.cache/arm64.cache';
        const open = () => t.FileHashCache.open(cacheFile, { files: names, version: 1 });
        let cache = await open();
        assert.strictEqual(cache.status, 'noCache');
        await cache.write({ payload: ['first'] });
        cache = await open();
        // Files written within the last moments are confirmed by content, not by stat alone.
        assert.ok(['unchanged', 'statRefreshed'].includes(cache.status), cache.status);
        assert.deepStrictEqual(await cache.changedFiles(), []);
        assert.deepStrictEqual(cache.payload.map(String), ['first']);
        cache.close();
        fs.writeFileSync(names[3], Buffer.alloc(16, 1));
        cache = await open();
        assert.strictEqual(cache.status, 'changed');
        assert.deepStrictEqual(await cache.changedFiles(), [names[3]]);
        cache.close();

        const found = t.findProjectRootSync('arm64-data');
        assert.strictEqual(found.nearestPackageJson, path.resolve('package.json'));
        assert.strictEqual(found.nearestNodeModules, path.resolve('node_modules'));
        assert.deepStrictEqual(await t.findProjectRoot('arm64-data'), found);
        process.stdout.write('arm64 ok');
      })().catch((e) => { console.error(e); process.exit(1); });
    `;
    execFileSync('lz4', ['-q', '-f', names.at(-1), 'host-frame.lz4'], { cwd: project });
    const c = arm64(['-e', cjs]);
    assert.strictEqual(c.status, 0, c.stderr);
    assert.strictEqual(c.stdout, 'arm64 ok');
    assert.ok(execFileSync('lz4', ['-d', '-c', 'arm64-frame.lz4'], { cwd: project, maxBuffer: 1 << 24 })
      .equals(fs.readFileSync(path.join(project, names.at(-1)))));

    const esm = `
      import assert from 'node:assert';
      import tarvik, { digestStringTo } from 'tarvik';
      import native from 'tarvik/native';
      assert.strictEqual(Buffer.from(digestStringTo('abc', new Uint8Array(16))).toString('hex'),
        '06b05ab6733a618578af5f94892f3950');
      assert.deepStrictEqual(Object.keys(native), ${JSON.stringify(Object.keys(require('../lib/native.js')))});
      assert.strictEqual(typeof tarvik.FileHashCache, 'function');
    `;
    const e = arm64(['--input-type=module', '-e', esm]);
    assert.strictEqual(e.status, 0, e.stderr);
  });

test(`the documented build from source, '${BUILD_COMMAND}', says what it is missing, and builds with the tools`,
  { skip }, () => {
    const installed = path.join(project, 'node_modules', 'tarvik');
    assert.ok(fs.existsSync(installed), 'install failed');
    const [cmd, ...args] = BUILD_COMMAND.split(' ');
    assert.strictEqual(cmd, 'npm');
    const r = npm(args, { cwd: project, env: withShell });
    assert.notStrictEqual(r.status, 0);
    assert.match(r.stdout + r.stderr, /missing cmake, ninja, g\+\+/);

    // With the tools, the packaged CMake project (no test/, no bench/) builds tarvik.node,
    // which the package then loads before its prebuilt binary.
    try {
      const b = npm(args, { cwd: project, env: { ...process.env, npm_config_update_notifier: 'false' } });
      assert.strictEqual(b.status, 0, b.stdout + b.stderr);
      assert.deepStrictEqual(fs.readdirSync(path.join(installed, 'build')).filter((f) => /^(test|bench)$/.test(f)), []);
      const loaded = spawnSync(process.execPath, ['-p',
        "require('tarvik').digestFile; Object.keys(require.cache).filter((k) => k.endsWith('.node')).join()"],
      { cwd: project, env: bare, encoding: 'utf8' });
      assert.strictEqual(loaded.stdout.trim(), path.join(installed, 'build', 'tarvik.node'), loaded.stderr);
    } finally {
      fs.rmSync(path.join(installed, 'build'), { recursive: true, force: true });
    }
  });

// Every runtime export is declared and every declared value exists: the object literal must
// name exactly the keys of the module's type (missing and excess properties are both errors).
function exactKeys(typeExpr, keys) {
  return `const _every: { [K in ${typeExpr}]: true } = { ${keys.map((k) => `${k}: true`).join(', ')} };\n`;
}

function typeSample(kind, withNode, keys, nativeKeys) {
  const importLines = kind === 'cjs'
    ? "import tarvik = require('tarvik');\nimport native = require('tarvik/native');\n" +
      "const { digestBufferTo, digestFile, XxHash128Stream } = tarvik;\n"
    : "import tarvik, * as named from 'tarvik';\nimport native, { cacheAbiVersion } from 'tarvik/native';\n" +
      "import { digestBufferTo, digestFile, XxHash128Stream, type ProjectRoot, type FileError } from 'tarvik';\n" +
      "const _same: typeof tarvik.digestFile = named.digestFile;\nconst _v: 1 = cacheAbiVersion;\n" +
      "const _root: ProjectRoot | undefined = undefined;\nconst _err: FileError | undefined = undefined;\n";
  const moduleKeys = kind === 'cjs' ? 'keyof typeof tarvik' : "Exclude<keyof typeof named, 'default'>";
  return `${importLines}
${exactKeys(moduleKeys, keys)}${exactKeys('keyof typeof native', nativeKeys).replace('_every', '_nativeEvery')}
export async function use(): Promise<number> {
  const out = digestBufferTo(new Uint16Array(4), new Uint8Array(32), 16);
  const stream = new XxHash128Stream(1n).update(new DataView(new ArrayBuffer(8)));
  const hex: string = stream.digest('hex');
  // @ts-expect-error a string is not bytes
  digestBufferTo('abc', out);
  const digest = await digestFile('package.json');
  ${withNode ? "const text: string = digest.toString('hex');" : 'const bytes: Uint8Array = digest;'}
  native.poolTrim();
  const one: string = tarvik.xxh128(stream.update('ff', 'hex').digest(), 'hex');
  const wide: bigint = tarvik.xxh128('abc', 'bigint') + stream.digest('bigint');
  ${withNode ? "await (await import('node:stream/promises')).pipeline(process.stdin, stream.writable());"
    : 'const _sink: object = stream.writable();'}
  return out.length + hex.length + one.length + Number(wide & 1n);
}
`;
}

test('the declarations compile under --strict with node16, nodenext and bundler resolution, with and without @types/node',
  { skip: windowsLacks('typescript') || skip }, async () => {
    assert.ok(fs.existsSync(path.join(project, 'node_modules', 'tarvik')), 'install failed');
    const keys = Object.keys(require('../lib/index.js'));
    const nativeKeys = Object.keys(require('../lib/native.js'));
    const configs = [];
    for (const [resolution, module, files] of [
      ['node16', 'node16', ['esm.mts', 'cjs.cts']],
      ['nodenext', 'nodenext', ['esm.mts', 'cjs.cts']],
      ['bundler', 'esnext', ['esm.ts']],
    ]) {
      for (const withNode of [true, false]) configs.push({ resolution, module, files, withNode });
    }
    const run = promisify(execFile);
    const failures = await Promise.all(configs.map(async ({ resolution, module, files, withNode }) => {
      const dir = path.join(project, `ts-${resolution}-${withNode ? 'node' : 'plain'}`);
      fs.mkdirSync(dir);
      for (const f of files) {
        fs.writeFileSync(path.join(dir, f), typeSample(f.startsWith('cjs') ? 'cjs' : 'esm', withNode, keys, nativeKeys));
      }
      const compilerOptions = {
        strict: true, noEmit: true, target: 'es2022', lib: ['es2022'], module, moduleResolution: resolution,
        skipLibCheck: false, noUnusedLocals: false,
        types: withNode ? ['node'] : [],
        ...(withNode ? { typeRoots: [path.join(root, 'node_modules', '@types')] } : {}),
      };
      fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({ compilerOptions, files }));
      try {
        await run(tsc, ['-p', dir], { cwd: dir, encoding: 'utf8' });
        return null;
      } catch (err) {
        return `${resolution}, ${withNode ? 'with' : 'without'} @types/node:\n${err.stdout}${err.stderr}`;
      }
    }));
    assert.deepStrictEqual(failures.filter(Boolean), []);
  });
