#!/usr/bin/env node
'use strict';
// Configures and builds tarvik.node with CMake and Ninja against the running Node's headers.
//   node scripts/build.js [--debug] [--sanitize=address,undefined|thread] [--dir=build-x] [--addon-only]
// --addon-only builds tarvik.node alone, without the native tests and benchmark tools (the
// package ships neither; the install script and the prebuilt binary use it).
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
const addonOnly = args.includes('--addon-only');
const onOff = (dir) => (!addonOnly && fs.existsSync(path.join(root, dir)) ? 'ON' : 'OFF');

const ADMIN_HINT =
  'An administrator can install the build tools once with:\n' +
  '  apt-get install cmake ninja-build g++ liblz4-dev libxxhash-dev';

function have(cmd) {
  return spawnSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' }).status === 0;
}

const missing = ['cmake', 'ninja', 'g++'].filter((c) => !have(c));
for (const [header, pkg] of [['/usr/include/lz4.h', 'liblz4-dev'], ['/usr/include/xxhash.h', 'libxxhash-dev']]) {
  if (!fs.existsSync(header)) missing.push(`${header} (${pkg})`);
}
if (missing.length) {
  console.error(`tarvik build: missing ${missing.join(', ')}.\n${ADMIN_HINT}`);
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
  '--log-level=WARNING',
]);
run('cmake', ['--build', buildDir]);
