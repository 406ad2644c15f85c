#!/usr/bin/env node
'use strict';
// npm's prepack step: the release build of tarvik.node, stripped, into prebuilds/<platform>/,
// where the loader finds it. Refuses a binary that needs more than glibc, or a glibc newer
// than the one the README and the loader state.
//   node scripts/prebuild.js
const { execFileSync, spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { MIN_GLIBC, prebuilt, platform } = require('../lib/load.js');

const root = path.resolve(__dirname, '..');
// glibc's own objects; the C++ runtime and libgcc are linked in (TARVIK_STATIC_RUNTIME).
const GLIBC_OBJECTS = ['libc.so.6', 'libm.so.6', 'ld-linux-x86-64.so.2'];

const versionKey = (v) => v.split('.').map(Number);
function newer(a, b) {
  const [x, y] = [versionKey(a), versionKey(b)];
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) > (y[i] || 0);
  }
  return false;
}

// The shared objects a binary needs and the newest GLIBC_x.y symbol version it asks for.
function inspectBinary(file) {
  const dump = execFileSync('objdump', ['-p', '-T', file], { encoding: 'utf8' });
  const needed = [...dump.matchAll(/^\s*NEEDED\s+(\S+)/gm)].map((m) => m[1]);
  let glibc = '0';
  for (const m of dump.matchAll(/GLIBC_([0-9][0-9.]*)/g)) if (newer(m[1], glibc)) glibc = m[1];
  return { needed, glibc };
}

// Why the binary cannot ship, or null.
function refusal(file) {
  const { needed, glibc } = inspectBinary(file);
  const foreign = needed.filter((lib) => !GLIBC_OBJECTS.includes(lib));
  if (foreign.length) return `${file} needs ${foreign.join(', ')} besides glibc`;
  if (newer(glibc, MIN_GLIBC)) return `${file} needs GLIBC_${glibc}, newer than the stated minimum ${MIN_GLIBC}`;
  return null;
}

function main() {
  if (platform !== 'linux-x64') {
    console.error(`tarvik prebuild: the package ships a linux-x64 binary; this is ${platform}`);
    process.exit(1);
  }
  const buildDir = path.join(root, 'build-release');
  const build = spawnSync(process.execPath, [path.join(__dirname, 'build.js'), '--addon-only', `--dir=${buildDir}`],
    // Its output goes to stderr: `npm pack --json` prints its result on stdout.
    { cwd: root, stdio: ['ignore', 2, 2] });
  if (build.status !== 0) process.exit(build.status || 1);

  fs.mkdirSync(path.dirname(prebuilt), { recursive: true });
  const staged = path.join(path.dirname(prebuilt), 'staged-tarvik.node');
  execFileSync('strip', ['--strip-unneeded', '-o', staged, path.join(buildDir, 'tarvik.node')]);
  const why = refusal(staged);
  if (why) {
    fs.rmSync(staged, { force: true });
    console.error(`tarvik prebuild: ${why}`);
    process.exit(1);
  }
  const load = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(staged)}).getCpuFeatures()`],
    { encoding: 'utf8' });
  if (load.status !== 0) {
    fs.rmSync(staged, { force: true });
    console.error(`tarvik prebuild: the stripped binary does not load:\n${load.stderr}`);
    process.exit(1);
  }
  fs.renameSync(staged, prebuilt);
}

if (require.main === module) main();
module.exports = { inspectBinary, refusal, GLIBC_OBJECTS };
