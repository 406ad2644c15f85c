#!/usr/bin/env node
'use strict';
// Configures and builds tarvik.node with CMake and Ninja against the running Node's headers.
//   node scripts/build.js [--debug] [--sanitize=address,undefined|thread] [--dir=build-x] [--addon-only]
//                         [--arch=arm64] [--libc=musl]
// --addon-only builds tarvik.node alone, without the native tests and benchmark tools, for the
// prebuilt binaries. An installed package has neither folder, so its build is the add-on alone.
// --arch=arm64 cross-builds it for Linux on arm64 with Debian's aarch64 compiler (addon only).
// --libc=musl builds it for Linux with musl (Alpine) with Zig, for --arch=x64 or arm64 (addon
// only; scripts/musl.js installs the toolchain into .cache/ and runs the native tests).
// On macOS it builds with the system compiler (Xcode's command-line tools) and CMake, Ninja,
// LZ4 and xxHash from Homebrew or MacPorts.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const root = path.resolve(__dirname, '..');
const args = process.argv.slice(2);
const opt = (name) => {
  const hit = args.find((a) => a.startsWith(`--${name}=`));
  return hit ? hit.slice(name.length + 3) : undefined;
};
const sanitize = opt('sanitize') || '';
const buildDir = path.resolve(root, opt('dir') || (sanitize ? `build-${sanitize.replace(/,/g, '-')}` : 'build'));
const buildType = args.includes('--debug') ? 'Debug' : sanitize ? 'RelWithDebInfo' : 'Release';
const arch = opt('arch') || process.arch;
const musl = opt('libc') === 'musl';
if (opt('libc') && !musl) {
  console.error(`tarvik build: --libc takes musl (glibc is the default), not ${opt('libc')}.`);
  process.exit(2);
}
const cross = arch !== process.arch || musl;
const addonOnly = args.includes('--addon-only') || cross;
const onOff = (dir) => (!addonOnly && fs.existsSync(path.join(root, dir)) ? 'ON' : 'OFF');

// What a build needs from Debian, per target: [command or file, package].
const NEEDS = {
  host: [['cmake', 'cmake'], ['ninja', 'ninja-build'], ['g++', 'g++'],
    ['/usr/include/lz4.h', 'liblz4-dev'], ['/usr/include/xxhash.h', 'libxxhash-dev']],
  musl: [['cmake', 'cmake'], ['ninja', 'ninja-build'], ['dpkg-source', 'dpkg-dev'],
    ['/usr/include/xxhash.h', 'libxxhash-dev']],
  arm64: [['cmake', 'cmake'], ['ninja', 'ninja-build'], ['aarch64-linux-gnu-g++', 'g++-aarch64-linux-gnu'],
    ['/usr/include/lz4.h', 'liblz4-dev:arm64'], ['/usr/lib/aarch64-linux-gnu/liblz4.a', 'liblz4-dev:arm64'],
    ['/usr/include/xxhash.h', 'libxxhash-dev:arm64']],
};
if (cross && !musl && !NEEDS[arch]) {
  console.error(`tarvik build: cannot build for ${arch} on ${process.arch}; --arch takes arm64 on x64.`);
  process.exit(2);
}
// macOS: the package manager's prefix holds the libraries (Homebrew's /opt/homebrew on arm64,
// /usr/local on x64; MacPorts' /opt/local).
const darwin = process.platform === 'darwin' && !cross;
const darwinPrefix = darwin
  ? [process.env.HOMEBREW_PREFIX, '/opt/homebrew', '/usr/local', '/opt/local']
    .find((p) => p && fs.existsSync(path.join(p, 'include', 'lz4.h'))) || '/opt/homebrew'
  : '';
if (darwin) {
  NEEDS.host = [['cmake', 'cmake'], ['ninja', 'ninja'], ['c++', 'the command-line tools: xcode-select --install'],
    [`${darwinPrefix}/include/lz4.h`, 'lz4'], [`${darwinPrefix}/lib/liblz4.a`, 'lz4'],
    [`${darwinPrefix}/include/xxhash.h`, 'xxhash']];
}
const needs = musl ? NEEDS.musl : cross ? NEEDS[arch] : NEEDS.host;

function have(cmd) {
  return spawnSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' }).status === 0;
}

const missing = needs.filter(([what]) => !(what.startsWith('/') ? fs.existsSync(what) : have(what)));
if (missing.length) {
  const names = missing.map(([what, pkg]) => (what.startsWith('/') ? `${what} (${pkg})` : what));
  const pkgs = [...new Set(missing.map(([, pkg]) => pkg))];
  const multiarch = cross ? `dpkg --add-architecture ${arch} && apt-get update && ` : '';
  if (darwin) {
    const brew = pkgs.filter((p) => !p.startsWith('the '));
    console.error(`tarvik build: missing ${names.join(', ')}.\n` +
      (pkgs.length > brew.length ? `Install ${pkgs.find((p) => p.startsWith('the '))}\n` : '') +
      (brew.length ? `With Homebrew: brew install ${brew.join(' ')} (MacPorts: port install ${brew.join(' ')})` : ''));
    process.exit(1);
  }
  console.error(`tarvik build: missing ${names.join(', ')}.
` +
    `An administrator can install the build tools once with:
  ${multiarch}apt-get install ${pkgs.join(' ')}`);
  process.exit(1);
}
const nodeInclude = path.resolve(process.execPath, '..', '..', 'include', 'node');
if (!fs.existsSync(path.join(nodeInclude, 'node_api.h'))) {
  console.error(`tarvik build: Node's headers are not in ${nodeInclude}; this Node installation lacks include/node.`);
  process.exit(1);
}
let addonApi;
try {
  addonApi = path.resolve(root, require('node-addon-api').include_dir);
} catch {
  console.error("tarvik build: node-addon-api is not installed; run 'npm ci' first.");
  process.exit(1);
}

function run(cmd, argv) {
  const r = spawnSync(cmd, argv, { stdio: 'inherit', cwd: root });
  if (r.status !== 0) process.exit(r.status || 1);
}

run('cmake', [
  '-S', root, '-B', buildDir, '-G', 'Ninja',
  `-DCMAKE_BUILD_TYPE=${buildType}`,
  `-DNODE_INCLUDE_DIR=${nodeInclude}`,
  `-DNODE_ADDON_API_DIR=${addonApi}`,
  `-DTARVIK_SANITIZE=${sanitize}`,
  `-DTARVIK_TESTS=${onOff('test/native')}`,
  `-DTARVIK_BENCH=${onOff('bench/native')}`,
  ...(musl ? require('./musl.js').cmakeOptions(arch)
    : cross ? [`-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'aarch64-linux-gnu.cmake')}`] : []),
  ...(darwin ? [`-DCMAKE_PREFIX_PATH=${darwinPrefix}`] : []),
  '--log-level=WARNING',
]);
run('cmake', ['--build', buildDir]);
