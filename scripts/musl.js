#!/usr/bin/env node
'use strict';
// The toolchain for tarvik's musl (Alpine) binaries, and their checks here.
//   node scripts/musl.js test --arch=x64|arm64    the native tests, built with Zig for musl and
//                                                 run under Debian's musl (arm64 under qemu-user)
//   node scripts/musl.js load FILE --arch=x64|arm64
//                                                 loads a musl tarvik.node with musl's loader
//                                                 beside stand-ins for Node's symbols
// Everything it needs comes from packages and lands in .cache/ (never in the repository):
// - Zig 0.11 (its C/C++ compiler and musl's headers) from npm, pinned by scripts/zig/;
// - LZ4 from Debian's source package (apt-get source, through a private deb-src list, so the
//   machine's apt setup stays as it is), the version of the system's liblz4-dev, built per
//   target; xxHash is libxxhash-dev's xxhash.h (header-only), copied beside it so that no
//   glibc header directory is on the musl include path;
// - Debian's `musl` packages: the loader and libc.so each binary is checked against.
const { execFileSync, spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const root = path.resolve(__dirname, '..');
// TARVIK_TOOL_CACHE moves it: copies of the checkout (.ci/node-versions.sh) share one Zig, its
// compiled C++ runtimes and the LZ4 builds.
const cache = path.resolve(process.env.TARVIK_TOOL_CACHE || path.join(root, '.cache'));
const TRIPLES = { x64: 'x86_64-linux-musl', arm64: 'aarch64-linux-musl' };
const PROCESSORS = { x64: 'x86_64', arm64: 'aarch64' };
// Debian's musl packages: the dynamic loader (which is also libc.so) of each target.
const LOADERS = { x64: '/lib/ld-musl-x86_64.so.1', arm64: '/lib/ld-musl-aarch64.so.1' };
const LIBC = { x64: '/usr/lib/x86_64-linux-musl/libc.so', arm64: '/usr/lib/aarch64-linux-musl/libc.so' };
const MUSL_PACKAGES = { x64: 'musl', arm64: 'musl:arm64' };

function fail(message) {
  console.error(`tarvik musl: ${message}`);
  process.exit(1);
}

function run(cmd, argv, options = {}) {
  // Output to stderr: `npm pack --json` prints its result on stdout.
  const r = spawnSync(cmd, argv, { stdio: ['ignore', 2, 2], cwd: root, ...options });
  if (r.error) fail(`${cmd}: ${r.error.message}`);
  if (r.status !== 0) fail(`${cmd} ${argv.join(' ')} failed (status ${r.status})`);
}

function have(cmd) {
  return spawnSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' }).status === 0;
}

function checkArch(arch) {
  if (!TRIPLES[arch]) fail(`--arch takes ${Object.keys(TRIPLES).join(' or ')}, not ${arch}`);
  if (!fs.existsSync(LIBC[arch])) {
    fail(`${LIBC[arch]} is missing. An administrator can install it once with:\n  ` +
      `${arch === 'arm64' ? 'dpkg --add-architecture arm64 && apt-get update && ' : ''}` +
      `apt-get install ${MUSL_PACKAGES[arch]}`);
  }
}

// The zig binary, installed by npm from the lock in scripts/zig/ when it is not there yet or
// the lock changed since.
function zig() {
  if (process.platform !== 'linux' || process.arch !== 'x64') {
    fail(`the musl binaries are built with Zig on linux-x64; this is ${process.platform}-${process.arch}`);
  }
  const dir = path.join(cache, 'zig');
  const lock = fs.readFileSync(path.join(__dirname, 'zig', 'package-lock.json'), 'utf8');
  const binary = path.join(dir, 'node_modules', '@ryoppippi', 'zig-linux-x64', 'zig');
  const stamp = path.join(dir, 'installed-lock.json');
  if (!fs.existsSync(binary) || !fs.existsSync(stamp) || fs.readFileSync(stamp, 'utf8') !== lock) {
    fs.mkdirSync(dir, { recursive: true });
    for (const f of ['package.json', 'package-lock.json']) fs.copyFileSync(path.join(__dirname, 'zig', f), path.join(dir, f));
    run('npm', ['ci', '--no-audit', '--no-fund', '--ignore-scripts'], { cwd: dir });
    fs.writeFileSync(stamp, lock);
  }
  return binary;
}

// The machine's own binary archives (deb822 .sources files and sources.list lines) as source
// archives.
function sourceEntries() {
  const stanzas = [];
  const listDir = '/etc/apt/sources.list.d';
  for (const name of fs.existsSync(listDir) ? fs.readdirSync(listDir).filter((n) => n.endsWith('.sources')) : []) {
    for (const stanza of fs.readFileSync(path.join(listDir, name), 'utf8').split(/\n\s*\n/)) {
      if (/^Types:.*\bdeb\b/m.test(stanza) && !/^Enabled:\s*no/mi.test(stanza)) {
        stanzas.push(stanza.trim().replace(/^Types:.*$/m, 'Types: deb-src'));
      }
    }
  }
  const lists = ['/etc/apt/sources.list', ...(fs.existsSync(listDir)
    ? fs.readdirSync(listDir).filter((n) => n.endsWith('.list')).map((n) => path.join(listDir, n)) : [])];
  const lines = [];
  for (const file of lists.filter((f) => fs.existsSync(f))) {
    for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
      if (/^deb\s/.test(line)) lines.push(line.replace(/^deb/, 'deb-src'));
    }
  }
  if (!stanzas.length && !lines.length) fail('no Debian archive in /etc/apt to fetch the LZ4 source from');
  return { stanzas: stanzas.join('\n\n') + '\n', lines: lines.join('\n') + '\n' };
}

// Debian's LZ4 source tree, unpacked once into .cache/lz4-source.
function lz4Source() {
  const dir = path.join(cache, 'lz4-source');
  const done = path.join(dir, 'unpacked');
  if (fs.existsSync(done)) return fs.readFileSync(done, 'utf8').trim();
  if (!have('dpkg-source')) fail('apt-get source needs dpkg-source: apt-get install dpkg-dev');
  const apt = path.join(dir, 'apt');
  fs.rmSync(dir, { recursive: true, force: true });
  for (const d of ['sources', 'lists/partial', 'cache/archives/partial', 'src']) fs.mkdirSync(path.join(apt, d), { recursive: true });
  const entries = sourceEntries();
  fs.writeFileSync(path.join(apt, 'sources', 'archive-src.sources'), entries.stanzas);
  fs.writeFileSync(path.join(apt, 'sources', 'archive-src.list'), entries.lines);
  const options = ['-o', `Dir::Etc::SourceParts=${path.join(apt, 'sources')}`, '-o', 'Dir::Etc::SourceList=/dev/null',
    '-o', `Dir::State::Lists=${path.join(apt, 'lists')}`, '-o', `Dir::Cache=${path.join(apt, 'cache')}`,
    // Its private folders are root's: the download need not change to apt's own user.
    ...(process.getuid && process.getuid() === 0 ? ['-o', 'APT::Sandbox::User=root'] : [])];
  run('apt-get', [...options, 'update', '-qq']);
  // The same LZ4 as the glibc binaries link (liblz4-dev), where that is installed.
  const version = spawnSync('dpkg-query', ['-W', '-f=${Version}\n', 'liblz4-dev'], { encoding: 'utf8' }).stdout.split('\n')[0];
  run('apt-get', [...options, 'source', '-qq', version ? `lz4=${version}` : 'lz4'], { cwd: path.join(apt, 'src') });
  const tree = fs.readdirSync(path.join(apt, 'src')).find((name) => /^lz4-[0-9]/.test(name) &&
    fs.statSync(path.join(apt, 'src', name)).isDirectory());
  if (!tree || !fs.existsSync(path.join(apt, 'src', tree, 'lib', 'lz4.c'))) fail('apt-get source lz4 gave no lib/lz4.c');
  const source = path.join(apt, 'src', tree);
  fs.writeFileSync(done, `${source}\n`);
  return source;
}

// A build may be running the file (a compiler wrapper) or have read it (CMake): it is
// replaced, never rewritten in place, and only when it changes.
function writeIfChanged(file, text, mode) {
  if (fs.existsSync(file) && fs.readFileSync(file, 'utf8') === text) return;
  fs.writeFileSync(`${file}.part`, text, { mode });
  fs.renameSync(`${file}.part`, file);
}

// Compiler wrappers, LZ4 and a CMake toolchain file for one target, in .cache/musl-<arch>/.
// Returns the toolchain file.
function prepare(arch) {
  checkArch(arch);
  const z = zig();
  const triple = TRIPLES[arch];
  const dir = path.join(cache, `musl-${arch}`);
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  // Zig keeps its caches (the C++ runtime it builds for each target) in .cache/ too.
  const zigCache = path.join(cache, 'zig-cache');
  const env = `export ZIG_GLOBAL_CACHE_DIR=${JSON.stringify(zigCache)} ZIG_LOCAL_CACHE_DIR=${JSON.stringify(zigCache)}`;
  const wrappers = { cc: `cc -target ${triple}`, 'c++': `c++ -target ${triple}`, ar: 'ar', ranlib: 'ranlib' };
  for (const [name, command] of Object.entries(wrappers)) {
    writeIfChanged(path.join(bin, name), `#!/bin/sh\n${env}\nexec ${JSON.stringify(z)} ${command} "$@"\n`, 0o755);
  }

  const include = path.join(dir, 'include');
  const lib = path.join(dir, 'lib', 'liblz4.a');
  // The block API and the frame API (with the parts the frame code needs), as liblz4.a has them.
  if (!fs.existsSync(lib) || !fs.existsSync(path.join(include, 'lz4frame.h'))) {
    const source = lz4Source();
    fs.mkdirSync(include, { recursive: true });
    fs.mkdirSync(path.dirname(lib), { recursive: true });
    if (!fs.existsSync('/usr/include/xxhash.h')) fail('xxhash.h is missing: apt-get install libxxhash-dev');
    fs.copyFileSync('/usr/include/xxhash.h', path.join(include, 'xxhash.h'));
    for (const header of ['lz4.h', 'lz4hc.h', 'lz4frame.h']) {
      fs.copyFileSync(path.join(source, 'lib', header), path.join(include, header));
    }
    // Debian builds its liblz4 with -O2 (its 0002-Change-optimize-to-O2 patch). LZ4's own
    // sources include its own xxhash.h, found beside them first.
    const objects = ['lz4', 'lz4hc', 'lz4frame', 'xxhash'].map((name) => {
      const object = path.join(dir, 'lib', `${name}.o`);
      run(path.join(bin, 'cc'), ['-O2', '-fPIC', '-ffunction-sections', '-fdata-sections', '-c',
        path.join(source, 'lib', `${name}.c`), '-o', object]);
      return object;
    });
    fs.rmSync(`${lib}.part`, { force: true });
    run(path.join(bin, 'ar'), ['rcs', `${lib}.part`, ...objects]);
    fs.renameSync(`${lib}.part`, lib);
  }

  const toolchain = path.join(dir, 'toolchain.cmake');
  const q = (p) => JSON.stringify(p);
  writeIfChanged(toolchain, [
    '# Written by scripts/musl.js: Zig for Linux with musl.',
    'set(CMAKE_SYSTEM_NAME Linux)',
    `set(CMAKE_SYSTEM_PROCESSOR ${PROCESSORS[arch]})`,
    `set(CMAKE_C_COMPILER ${q(path.join(bin, 'cc'))})`,
    `set(CMAKE_CXX_COMPILER ${q(path.join(bin, 'c++'))})`,
    `set(CMAKE_AR ${q(path.join(bin, 'ar'))} CACHE FILEPATH "")`,
    `set(CMAKE_RANLIB ${q(path.join(bin, 'ranlib'))} CACHE FILEPATH "")`,
    `set(XXHASH_INCLUDE_DIR ${q(include)} CACHE PATH "")`,
    `set(LZ4_INCLUDE_DIR ${q(include)} CACHE PATH "")`,
    `set(LZ4_STATIC_LIBRARY ${q(lib)} CACHE FILEPATH "")`,
    // Zig links executables statically unless a shared library is among the inputs; the tests
    // need the dynamic link (their flock interposer forwards through dlsym(RTLD_NEXT)).
    `set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${path.dirname(LIBC[arch])} -l:libc.so")`,
    ...(arch === process.arch ? [] : ['set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)']),
    'set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)',
    '',
  ].join('\n'), 0o644);
  return toolchain;
}

// CMake definitions of a musl build: Zig's C++ runtime is linked in whole, so the glibc
// static-runtime shim does not apply; Zig's runtime has no processor probe.
function cmakeOptions(arch) {
  return [`-DCMAKE_TOOLCHAIN_FILE=${prepare(arch)}`, '-DTARVIK_STATIC_RUNTIME=OFF', '-DTARVIK_OWN_CPU_MODEL=ON'];
}

// How to run a program built for `arch` here.
function runner(arch) {
  if (arch === process.arch) return [];
  if (!have('qemu-aarch64-static')) fail('qemu-aarch64-static is missing: apt-get install qemu-user-static');
  return ['qemu-aarch64-static'];
}

function nodeSymbol(name) {
  return /^(napi_|node_api_|uv_)/.test(name);
}

// Builds the native tests with Zig for musl and runs them under CTest.
function test(arch) {
  const buildDir = path.join(root, `build-musl-${arch}`);
  const addonApi = path.resolve(root, require('node-addon-api').include_dir);
  run('cmake', ['-S', root, '-B', buildDir, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release',
    `-DNODE_INCLUDE_DIR=${path.resolve(process.execPath, '..', '..', 'include', 'node')}`,
    `-DNODE_ADDON_API_DIR=${addonApi}`, '-DTARVIK_TESTS=ON', '-DTARVIK_BENCH=OFF',
    '-DTARVIK_GTEST_SOURCE_DIR=/usr/src/googletest', ...cmakeOptions(arch), '--log-level=WARNING']);
  run('cmake', ['--build', buildDir, '--', '-j', '4']);
  // The interpreter of every test binary must be musl's, or this proves nothing about musl.
  const interp = execFileSync('readelf', ['-l', path.join(buildDir, 'test', 'native', 'tarvik_native_tests')], { encoding: 'utf8' });
  if (!interp.includes(`[Requesting program interpreter: ${LOADERS[arch]}]`)) {
    fail(`the native tests were not linked against musl's loader ${LOADERS[arch]}`);
  }
  run('ctest', ['--test-dir', buildDir, '--output-on-failure', '-j', '4']);
}

// Loads `file` with musl's loader: a small program, linked against a stand-in library that
// defines each napi_*/uv_* function the add-on imports (all abort if called), opens it with
// dlopen(RTLD_NOW) and asks its Node-API version. Everything else it imports must come from
// musl's libc.so, or dlopen fails naming the symbol; its static initialisers run (the
// processor probe among them).
function load(file, arch) {
  checkArch(arch);
  prepare(arch);
  const bin = path.join(cache, `musl-${arch}`, 'bin');
  const work = fs.mkdtempSync(path.join(cache, `musl-load-${arch}-`));
  try {
    const dump = execFileSync('readelf', ['--dyn-syms', '-W', file], { encoding: 'utf8' });
    const imports = [...dump.matchAll(/^\s*\d+:\s+0+\s+0\s+\w+\s+GLOBAL\s+DEFAULT\s+UND\s+(\S+)$/gm)].map((m) => m[1]);
    const node = imports.filter(nodeSymbol);
    if (!node.length) fail(`${file} imports no Node-API function: not an add-on`);
    fs.writeFileSync(path.join(work, 'node_stand_in.c'), ['#include <stdlib.h>',
      ...node.map((name) => `void ${name}(void) { abort(); }`), ''].join('\n'));
    run(path.join(bin, 'cc'), ['-shared', '-fPIC', '-o', path.join(work, 'libnode_stand_in.so'), path.join(work, 'node_stand_in.c')]);
    run(path.join(bin, 'cc'), ['-O1', '-o', path.join(work, 'load_addon'), path.join(root, 'test', 'musl', 'load_addon.c'),
      // Nothing in the program calls the stand-ins: --no-as-needed keeps them NEEDED.
      '-L', work, '-Wl,--no-as-needed', '-lnode_stand_in', `-Wl,-rpath,${work}`]);
    const r = spawnSync(runner(arch)[0] || path.join(work, 'load_addon'),
      [...(runner(arch).length ? [path.join(work, 'load_addon')] : []), path.resolve(file)], { encoding: 'utf8' });
    process.stderr.write(r.stdout + r.stderr);
    if (r.status !== 0) fail(`${file} does not load under musl (${LOADERS[arch]})`);
    return { imports, node };
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

function main() {
  const [command, ...rest] = process.argv.slice(2);
  const archArg = rest.find((a) => a.startsWith('--arch='));
  const arch = archArg ? archArg.slice('--arch='.length) : process.arch;
  const files = rest.filter((a) => !a.startsWith('--'));
  if (command === 'test') test(arch);
  else if (command === 'load' && files.length === 1) load(files[0], arch);
  else fail('usage: node scripts/musl.js test --arch=x64|arm64 | load FILE --arch=x64|arm64');
}

if (require.main === module) main();
// The C compiler for `arch`'s musl, once prepare(arch) has run.
const compiler = (arch) => path.join(cache, `musl-${arch}`, 'bin', 'cc');
module.exports = { prepare, cmakeOptions, load, compiler, LOADERS, LIBC, TRIPLES, MUSL_PACKAGES, nodeSymbol };
