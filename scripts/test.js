#!/usr/bin/env node
'use strict';
// npm test: installs what is missing, builds, runs the native and the JavaScript tests, then
// checks the format of the native sources.
//   node scripts/test.js                      release build, every test
//   node scripts/test.js --sanitize=address,undefined   the same against an ASan+UBSan build
//   node scripts/test.js --sanitize=thread    native tests under TSan
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const root = path.resolve(__dirname, '..');
const args = process.argv.slice(2);
const sanitizeArg = args.find((a) => a.startsWith('--sanitize='));
const sanitize = sanitizeArg ? sanitizeArg.slice('--sanitize='.length) : '';

function run(cmd, argv, options = {}) {
  console.log(`$ ${cmd} ${argv.join(' ')}`);
  const r = spawnSync(cmd, argv, { stdio: 'inherit', cwd: root, ...options });
  if (r.status !== 0) process.exit(r.status || 1);
}
function have(cmd) {
  return spawnSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' }).status === 0;
}

// What the build and the tests need from Debian, and how to tell it is there.
const debian = [
  ['cmake', () => have('cmake')],
  ['ninja-build', () => have('ninja')],
  ['g++', () => have('g++')],
  ['liblz4-dev', () => fs.existsSync('/usr/include/lz4.h')],
  ['libxxhash-dev', () => fs.existsSync('/usr/include/xxhash.h')],
  ['libgtest-dev', () => fs.existsSync('/usr/include/gtest/gtest.h')],
  ['xxhash', () => have('xxh128sum')],
  ['lz4', () => have('lz4')],
  ['git', () => have('git')],
  ['util-linux', () => have('flock')],  // flock(1) holds a shared lock in the cache-lock tests
  ['clang-format', () => have('clang-format')],  // the native sources' format, checked last
  // The package test packs, which cross-builds the arm64 binary.
  ['g++-aarch64-linux-gnu', () => have('aarch64-linux-gnu-g++')],
  ['liblz4-dev:arm64', () => fs.existsSync('/usr/lib/aarch64-linux-gnu/liblz4.a')],
  // ... and the musl binaries (scripts/musl.js): LZ4 through apt-get source, each binary's
  // imports checked against musl's libc.so and loaded by musl's loader (arm64 under qemu-user).
  ['dpkg-dev', () => have('dpkg-source')],
  ['musl', () => fs.existsSync('/usr/lib/x86_64-linux-musl/libc.so')],
  ['musl:arm64', () => fs.existsSync('/usr/lib/aarch64-linux-musl/libc.so')],
  ['qemu-user-static', () => have('qemu-aarch64-static')],
];
const missing = debian.filter(([, ok]) => !ok()).map(([pkg]) => pkg);
if (missing.length) {
  if (process.getuid && process.getuid() === 0) {
    const foreign = spawnSync('dpkg', ['--print-foreign-architectures'], { encoding: 'utf8' }).stdout || '';
    if (missing.some((pkg) => pkg.endsWith(':arm64')) && !/^arm64$/m.test(foreign)) {
      run('dpkg', ['--add-architecture', 'arm64']);
    }
    run('apt-get', ['update', '-qq']);
    run('apt-get', ['install', '-y', '-qq', '--no-install-recommends', ...missing], {
      env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' },
    });
  } else {
    console.error(`tarvik test: missing Debian packages: ${missing.join(' ')}\n` +
      `An administrator can install them once with: apt-get install ${missing.join(' ')}`);
    process.exit(1);
  }
}

if (!fs.existsSync(path.join(root, 'node_modules', 'node-addon-api'))) {
  run('npm', [fs.existsSync(path.join(root, 'package-lock.json')) ? 'ci' : 'install']);
}

const buildDir = sanitize ? `build-${sanitize.replace(/,/g, '-')}` : 'build';
run(process.execPath, ['scripts/build.js', ...(sanitize ? [`--sanitize=${sanitize}`] : [])]);

const nativeEnv = { ...process.env };
if (sanitize === 'thread') nativeEnv.TSAN_OPTIONS = 'halt_on_error=1 second_deadlock_stack=1';
if (sanitize.includes('undefined')) nativeEnv.UBSAN_OPTIONS = 'halt_on_error=1 print_stacktrace=1';
run('ctest', ['--test-dir', buildDir, '--output-on-failure', '-j', '4'], { env: nativeEnv });

if (sanitize === 'thread') process.exit(0);  // Node itself does not run under TSan

const jsEnv = { ...process.env };
if (sanitize) {
  const gccLib = (name) =>
    spawnSync('gcc', [`-print-file-name=${name}`], { encoding: 'utf8' }).stdout.trim();
  jsEnv.TARVIK_ADDON = path.join(root, buildDir, 'tarvik.node');
  jsEnv.TARVIK_SANITIZED = sanitize;
  // Only the test processes get the runtime; Node itself is not leak-clean.
  jsEnv.LD_PRELOAD = [sanitize.includes('address') && gccLib('libasan.so'),
    sanitize.includes('undefined') && gccLib('libubsan.so')].filter(Boolean).join(':');
  jsEnv.ASAN_OPTIONS = 'detect_leaks=0 abort_on_error=1';
  jsEnv.UBSAN_OPTIONS = 'halt_on_error=1 print_stacktrace=1';
}
// Only *.test.js files are tests; test/helpers and test/fixtures hold what they share.
const testFiles = fs.readdirSync(path.join(root, 'test')).filter((f) => f.endsWith('.test.js'))
  .sort().map((f) => path.join('test', f));
run(process.execPath, ['--test', ...testFiles], { env: jsEnv });

// The native sources as .clang-format lays them out (`npm run format` applies it); a sanitizer
// run tests the same sources, so the plain run alone checks them.
if (!sanitize) run(process.execPath, ['scripts/format.js', '--check']);
