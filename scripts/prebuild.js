#!/usr/bin/env node
'use strict';
// npm's prepack step: the release build of tarvik.node for every platform the package ships,
// stripped, into prebuilds/<platform>/, where the loader finds it. On x86-64 it builds them all:
// linux-x64 natively, linux-arm64 with Debian's cross compiler, linux-x64-musl and
// linux-arm64-musl with Zig (scripts/musl.js), and win32-x64 with mingw-w64 (scripts/windows.js,
// which also checks it: an x86-64 DLL importing only from node.exe and Windows' own DLLs,
// exporting only the entry points, that loads in node.exe under wine). Refuses a binary for the wrong processor, one
// that needs more than its C library, one that asks for a newer glibc than the one the README
// and the loader state, a musl one that imports anything musl's libc.so does not define besides
// Node's own functions, or one that exports more than the two Node-API entry points.
//   node scripts/prebuild.js
const { execFileSync, spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { GLIBC_FLOORS, MUSL_FLOORS, PLATFORMS, prebuiltFor } = require('../lib/load.js');
const musl = require('./musl.js');
const windows = require('./windows.js');

const root = path.resolve(__dirname, '..');
const ENTRY_POINTS = ['napi_register_module_v1', 'node_api_module_get_api_version_v1'];
// Per platform: binutils for its objects, what objdump calls its processor, and its C library:
// glibc's own objects (the C++ runtime and libgcc are linked in, see TARVIK_STATIC_RUNTIME),
// or musl's libc.so, which is also its loader (Zig links its C++ runtime in).
const TARGETS = {
  'linux-x64': {
    arch: 'x64', tools: '', machine: 'i386:x86-64', buildDir: 'build-release',
    glibcObjects: ['libc.so.6', 'libm.so.6', 'ld-linux-x86-64.so.2'],
  },
  'linux-arm64': {
    arch: 'arm64', tools: 'aarch64-linux-gnu-', machine: 'aarch64', buildDir: 'build-release-arm64',
    glibcObjects: ['libc.so.6', 'libm.so.6', 'ld-linux-aarch64.so.1'],
  },
  'linux-x64-musl': {
    arch: 'x64', tools: '', machine: 'i386:x86-64', buildDir: 'build-release-musl-x64', musl: true,
  },
  'linux-arm64-musl': {
    arch: 'arm64', tools: 'aarch64-linux-gnu-', machine: 'aarch64', buildDir: 'build-release-musl-arm64', musl: true,
  },
  'win32-x64': {
    arch: 'x64', tools: 'x86_64-w64-mingw32-', machine: 'i386:x86-64', buildDir: 'build-release-win', windows: true,
  },
};

const versionKey = (v) => v.split('.').map(Number);
function newer(a, b) {
  const [x, y] = [versionKey(a), versionKey(b)];
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) > (y[i] || 0);
  }
  return false;
}

// The processor a binary is for, its program interpreter (a shared object has none), the
// shared objects it needs, the newest GLIBC_x.y symbol version it asks for, the symbols it
// exports and those it imports.
function inspectBinary(file, target = TARGETS['linux-x64']) {
  const dump = execFileSync(`${target.tools}objdump`, ['-f', '-p', '-T', file], { encoding: 'utf8' });
  const machine = (/^architecture: ([^,\s]+)/m.exec(dump) || [])[1];
  const needed = [...dump.matchAll(/^\s*NEEDED\s+(\S+)/gm)].map((m) => m[1]);
  let glibc = '0';
  for (const m of dump.matchAll(/GLIBC_([0-9][0-9.]*)/g)) if (newer(m[1], glibc)) glibc = m[1];
  // Dynamic symbols: "ADDRESS FLAGS SECTION SIZE [VERSION] NAME", flags of 7 columns (g global,
  // w weak); defined ones in a section other than *UND*.
  const exported = [];
  const imported = [];
  for (const m of dump.matchAll(/^[0-9a-f]+ (.{7}) (\S+)\s+[0-9a-f]+\s+(?:\S+\s+)?(\S+)$/gm)) {
    if (m[2] === '*UND*') {
      if (!/w/.test(m[1])) imported.push(m[3]);  // a weak import may stay undefined
    } else if (/[gw]/.test(m[1])) exported.push(m[3]);
  }
  exported.sort();
  imported.sort();
  const headers = execFileSync(`${target.tools}readelf`, ['-l', '-W', file], { encoding: 'utf8' });
  const interpreter = (/\[Requesting program interpreter: ([^\]]+)\]/.exec(headers) || [])[1] || null;
  return { machine, interpreter, needed, glibc, exported, imported };
}

// The functions a musl libc.so defines (Debian's musl for that processor). The binary loads on
// the musl the README and the loader state only if that is the release checked against.
const muslDefined = new Map();
function muslSymbols(target, platform) {
  if (!muslDefined.has(target.arch)) {
    const libc = musl.LIBC[target.arch];
    const pkg = musl.MUSL_PACKAGES[target.arch];
    if (!fs.existsSync(libc)) fail(`${libc} is missing: apt-get install ${pkg}`);
    const query = spawnSync('dpkg-query', ['-W', '-f=${Version}', `musl:${target.arch === 'x64' ? 'amd64' : target.arch}`],
      { encoding: 'utf8' });
    const version = (query.stdout || '').replace(/-[^-]*$/, '');  // without Debian's revision
    if (!version || newer(version, MUSL_FLOORS[platform])) {
      fail(`${libc} is musl ${version || 'of no known release'}; the imports must be checked against the stated ` +
        `minimum ${MUSL_FLOORS[platform]}`);
    }
    muslDefined.set(target.arch, new Set(inspectBinary(libc, target).exported));
  }
  return muslDefined.get(target.arch);
}

// Why the binary cannot ship as the one for `platform`, or null.
function refusal(file, platform = 'linux-x64') {
  const target = TARGETS[platform];
  if (target.windows) return windows.refusal(file);
  // A Windows DLL is no ELF object: say so rather than let readelf fail.
  const head = Buffer.alloc(4);
  const fd = fs.openSync(file, 'r');
  fs.readSync(fd, head, 0, 4, 0);
  fs.closeSync(fd);
  if (head.readUInt32BE(0) !== 0x7f454c46) return `${file} is no ELF shared object`;
  const { machine, interpreter, needed, glibc, exported, imported } = inspectBinary(file, target);
  if (machine !== target.machine) return `${file} is for ${machine}, not ${target.machine}`;
  if (interpreter) return `${file} asks for the program interpreter ${interpreter}: it is not a shared object`;
  if (target.musl) {
    const foreign = needed.filter((lib) => lib !== 'libc.so');
    if (foreign.length || !needed.length) return `${file} needs ${needed.join(', ') || 'nothing'}, not musl's libc.so alone`;
    if (glibc !== '0') return `${file} asks for GLIBC_${glibc}: it was linked against glibc`;
    const defined = muslSymbols(target, platform);
    const missing = imported.filter((name) => !musl.nodeSymbol(name) && !defined.has(name));
    if (missing.length) return `${file} imports ${missing.join(', ')}, which musl's libc.so does not define`;
  } else {
    const foreign = needed.filter((lib) => !target.glibcObjects.includes(lib));
    if (foreign.length) return `${file} needs ${foreign.join(', ')} besides glibc`;
    const floor = GLIBC_FLOORS[platform];
    if (newer(glibc, floor)) return `${file} needs GLIBC_${glibc}, newer than the stated minimum ${floor}`;
  }
  if (exported.join() !== ENTRY_POINTS.join()) return `${file} exports ${exported.join(', ')}; only ${ENTRY_POINTS.join(', ')} may leave it`;
  return null;
}

function fail(message) {
  console.error(`tarvik prebuild: ${message}`);
  process.exit(1);
}

// Builds, strips, checks, loads and installs the binary for one platform.
function prebuild(platform) {
  const target = TARGETS[platform];
  const buildDir = path.join(root, target.buildDir);
  // Its output goes to stderr: `npm pack --json` prints its result on stdout.
  const build = target.windows
    ? spawnSync(process.execPath, [path.join(__dirname, 'windows.js'), 'build', `--dir=${buildDir}`],
      { cwd: root, stdio: ['ignore', 2, 2] })
    : spawnSync(process.execPath,
      [path.join(__dirname, 'build.js'), '--addon-only', `--dir=${buildDir}`, `--arch=${target.arch}`,
        ...(target.musl ? ['--libc=musl'] : [])],
      { cwd: root, stdio: ['ignore', 2, 2] });
  if (build.status !== 0) process.exit(build.status || 1);

  const prebuilt = prebuiltFor(platform);
  fs.mkdirSync(path.dirname(prebuilt), { recursive: true });
  const staged = path.join(path.dirname(prebuilt), 'staged-tarvik.node');
  execFileSync(`${target.tools}strip`, ['--strip-unneeded', '-o', staged, path.join(buildDir, 'tarvik.node')]);
  const why = refusal(staged, platform) ?? loadFailure(staged, target);
  if (why) {
    fs.rmSync(staged, { force: true });
    fail(why);
  }
  fs.renameSync(staged, prebuilt);
}

// Why the stripped binary does not load where this machine can load it, or null.
function loadFailure(staged, target) {
  if (target.windows) {
    // node.exe under wine.
    const loads = windows.loadCheck(staged);
    return loads === null ? null : `the stripped binary does not load in node.exe under wine:\n${loads}`;
  }
  if (target.musl) {
    // No musl Node runs here: musl's own loader opens the musl binaries beside stand-ins for
    // Node's functions, which proves every import from the C library (arm64 under qemu-user).
    const r = spawnSync(process.execPath, [path.join(__dirname, 'musl.js'), 'load', staged, `--arch=${target.arch}`],
      { encoding: 'utf8' });
    return r.status === 0 ? null : `the stripped binary does not load under musl:\n${r.stderr}`;
  }
  // The arm64 binary cannot load here; .ci/run loads it under qemu (test/package.test.js).
  if (target.arch !== process.arch) return null;
  const load = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(staged)}).getCpuFeatures()`],
    { encoding: 'utf8' });
  return load.status === 0 ? null : `the stripped binary does not load:\n${load.stderr}`;
}

function main() {
  if (`${process.platform}-${process.arch}` !== 'linux-x64') {
    fail(`the package's binaries are built on linux-x64; this is ${process.platform}-${process.arch}`);
  }
  // Packs of one checkout (the package test on several Node versions at once) share the build
  // folders and prebuilds/: one prebuild at a time, under flock(1).
  if (!process.env.TARVIK_PREBUILD_LOCKED) {
    const lock = path.join(root, 'build-release', '.prebuild-lock');
    fs.mkdirSync(path.dirname(lock), { recursive: true });
    const r = spawnSync('flock', [lock, process.execPath, __filename],
      { stdio: ['ignore', 2, 2], env: { ...process.env, TARVIK_PREBUILD_LOCKED: '1' } });
    if (r.error) fail(`flock(1) (util-linux) is needed: ${r.error.message}`);
    process.exit(r.status === null ? 1 : r.status);
  }
  for (const platform of PLATFORMS) prebuild(platform);
}

if (require.main === module) main();
// GLIBC_OBJECTS: glibc's own objects on linux-x64, where the tests run.
module.exports = { inspectBinary, refusal, TARGETS, GLIBC_OBJECTS: TARGETS['linux-x64'].glibcObjects };
