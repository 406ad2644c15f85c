#!/usr/bin/env node
'use strict';
// The toolchain for tarvik's musl (Alpine) binaries, and their checks here.
//   node scripts/musl.js test --arch=x64|arm64    the native tests, built with Zig for musl and
//                                                 run under Debian's musl (arm64 under qemu-user)
//   node scripts/musl.js load FILE --arch=x64|arm64
//                                                 loads a musl tarvik.node with musl's loader
//                                                 beside stand-ins for Node's symbols
// Everything it needs comes from packages and lands in .cache/ (never in the repository): Zig,
// with musl's headers, and LZ4 built from Debian's source (scripts/zig-toolchain.js); Debian's
// `musl` packages: the loader and libc.so each binary is checked against.
const { execFileSync, spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { zigToolchain, have } = require('./zig-toolchain.js');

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

function checkArch(arch) {
  if (!TRIPLES[arch]) fail(`--arch takes ${Object.keys(TRIPLES).join(' or ')}, not ${arch}`);
  if (!fs.existsSync(LIBC[arch])) {
    fail(`${LIBC[arch]} is missing. An administrator can install it once with:\n  ` +
      `${arch === 'arm64' ? 'dpkg --add-architecture arm64 && apt-get update && ' : ''}` +
      `apt-get install ${MUSL_PACKAGES[arch]}`);
  }
}

const toolchain = zigToolchain({ cache, run, fail, purpose: 'the musl binaries' });
const { zig } = toolchain;

// Compiler wrappers, LZ4 and a CMake toolchain file for one target, in .cache/musl-<arch>/.
// Returns the toolchain file.
function prepare(arch) {
  checkArch(arch);
  return toolchain.prepareTarget(`musl-${arch}`, TRIPLES[arch], [
    'set(CMAKE_SYSTEM_NAME Linux)',
    `set(CMAKE_SYSTEM_PROCESSOR ${PROCESSORS[arch]})`,
    // Zig links executables statically unless a shared library is among the inputs; the tests
    // need the dynamic link (their flock interposer forwards through dlsym(RTLD_NEXT)).
    `set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${path.dirname(LIBC[arch])} -l:libc.so")`,
    ...(arch === process.arch ? [] : ['set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)']),
  ]).toolchain;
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
