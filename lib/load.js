'use strict';
// Finds and loads tarvik.node: the file named by TARVIK_ADDON (a sanitizer build, a test
// build) when it is set, and nothing else then; otherwise the first that loads of a build from
// source in this package (build/tarvik.node, made by BUILD_COMMAND) and the binary prebuilt
// for this platform and shipped in the package. When none loads, the error says what was
// tried and why each failed, and how to build from source. Nothing runs at install time.
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');
// The platforms the package ships a binary for, and the oldest glibc each loads on: the newest
// symbol version it asks for (checked when the package is packed, see scripts/prebuild.js).
const GLIBC_FLOORS = { 'linux-x64': '2.34', 'linux-arm64': '2.34' };
// The musl (Alpine) binaries, and the oldest musl each is proven to load on: every symbol it
// imports from the C library is in that release (Debian's musl, see scripts/musl.js).
const MUSL_FLOORS = { 'linux-x64-musl': '1.2.3', 'linux-arm64-musl': '1.2.3' };
// Windows on x86-64 (10 or newer: the add-on calls Windows 10's API), cross-built with mingw-w64
// and linked against nothing but node.exe and Windows' own DLLs (scripts/windows.js).
const WINDOWS = ['win32-x64'];
const PLATFORMS = [...Object.keys(GLIBC_FLOORS), ...Object.keys(MUSL_FLOORS), ...WINDOWS];
// Where no binary ships (none has run there) but a build from source in the package loads.
const FROM_SOURCE = ['darwin-x64', 'darwin-arm64'];

// Asked only when the loaded objects do not tell: the report costs about 10 ms.
function systemGlibc() {
  const header = process.report && process.report.getReport().header;
  return header && header.glibcVersionRuntime;
}

// Which C library this Linux process runs on: the dynamic loader mapped into it (musl's is
// ld-musl-<arch>.so.1, glibc's ld-linux-*.so.*), read from /proc/self/maps in a fraction of a
// millisecond. Without /proc, or for a Node linked statically, the process report decides:
// only a glibc build of Node reports a glibcVersionRuntime.
function systemLibc() {
  try {
    const maps = fs.readFileSync('/proc/self/maps', 'latin1');
    if (/\/ld-musl-[^/\s]*\.so|\/libc\.musl-[^/\s]*\.so/.test(maps)) return 'musl';
    if (/\/ld-linux[^/\s]*\.so|\/libc\.so\.6\s*$/m.test(maps)) return 'glibc';
  } catch {
    // No /proc: ask the report.
  }
  return systemGlibc() ? 'glibc' : 'musl';
}

const libc = process.platform === 'linux' ? systemLibc() : null;
const platform = `${process.platform}-${process.arch}${libc === 'musl' ? '-musl' : ''}`;
const sourceBuild = path.join(root, 'build', 'tarvik.node');
const prebuiltFor = (name) => path.join(root, 'prebuilds', name, 'tarvik.node');
const prebuilt = prebuiltFor(platform);

const BUILD_COMMAND = 'npm explore tarvik -- npm run build';
const BUILD_HINT = `build it from source with '${BUILD_COMMAND}' (needs cmake, ninja, g++, liblz4-dev and ` +
  'libxxhash-dev; on Debian: apt-get install cmake ninja-build g++ liblz4-dev libxxhash-dev)';
const DARWIN_BUILD_HINT = `build it from source with '${BUILD_COMMAND}' (needs the Xcode command-line tools, ` +
  'cmake, ninja, lz4 and xxhash; with Homebrew: xcode-select --install; brew install cmake ninja lz4 xxhash)';
// Windows' binary is cross-built on Linux; no build from source on Windows is provided.
const WINDOWS_HINT = 'reinstall the package, whose prebuilt binary for win32-x64 is how tarvik runs on Windows ' +
  '(it is built on Linux with mingw-w64: node scripts/windows.js build in a checkout)';
const hint = () => (process.platform === 'win32' ? WINDOWS_HINT : BUILD_HINT);
const ARCHES = { x64: 'x86-64', arm64: 'arm64' };
const floors = (table, name) => Object.entries(table)
  .map(([key, floor]) => `${ARCHES[key.split('-')[1]]} (${name} ${floor} or newer)`).join(' and ');
const SUPPORTED = `tarvik runs on Linux with glibc, on ${floors(GLIBC_FLOORS, 'glibc')}, ` +
  `on Linux with musl libc (Alpine Linux), on ${floors(MUSL_FLOORS, 'musl')}, and on Windows 10 or newer, on x86-64`;
const SYSTEMS = { darwin: 'macOS', win32: 'Windows', freebsd: 'FreeBSD', openbsd: 'OpenBSD', aix: 'AIX', sunos: 'SunOS' };

// What to tell the user about one binary that exists but did not load.
function explain(file, err) {
  const message = String(err && err.message);
  const version = /version [`']GLIBC_([0-9.]+)' not found/.exec(message);
  if (version) {
    const have = systemGlibc();
    return `${file} needs glibc ${version[1]} or newer; this system has ${have ? `glibc ${have}` : 'no glibc'}`;
  }
  // musl's loader names the first symbol it cannot find.
  const symbol = libc === 'musl' && /Error relocating [^:]*: ([^:\s]+): symbol not found/.exec(message);
  if (symbol) {
    return `${file} needs ${symbol[1]}, which this system's musl libc lacks (it needs musl ` +
      `${MUSL_FLOORS[platform] || MUSL_FLOORS['linux-x64-musl']} or newer): ${message}`;
  }
  return `${file} does not load: ${message}`;
}

function loadFailure(message, code, causes) {
  const err = new Error(message);
  err.code = code;
  if (causes.length) err.cause = causes[0];
  return err;
}

// The add-on, or a thrown Error with code TARVIK_NOT_BUILT (nothing to load: no build, or no
// binary for this platform) or TARVIK_LOAD_FAILED (something exists but none of it loads).
function loadAddon(env = process.env) {
  if (env.TARVIK_ADDON) {
    const file = path.resolve(env.TARVIK_ADDON);
    try {
      return require(file);
    } catch (err) {
      if (err && err.code === 'MODULE_NOT_FOUND') {
        throw loadFailure(`tarvik: the native add-on is not built (TARVIK_ADDON names ${file}, which does not exist)`,
          'TARVIK_NOT_BUILT', [err]);
      }
      throw loadFailure(`tarvik: TARVIK_ADDON names a binary that cannot be used: ${explain(file, err)}`,
        'TARVIK_LOAD_FAILED', [err]);
    }
  }
  if (FROM_SOURCE.includes(platform)) return loadSourceBuild();
  if (!PLATFORMS.includes(platform)) {
    const name = process.platform === 'linux' ? `Linux on ${process.arch}` : SYSTEMS[process.platform] || process.platform;
    throw loadFailure(`tarvik: ${name} is not supported (this is ${platform}); ${SUPPORTED}.`, 'TARVIK_NOT_BUILT', []);
  }
  const reasons = [];
  const causes = [];
  for (const file of [sourceBuild, prebuilt]) {
    if (!fs.existsSync(file)) continue;
    try {
      return require(file);
    } catch (err) {
      reasons.push(explain(file, err));
      causes.push(err);
    }
  }
  if (reasons.length) {
    throw loadFailure(`tarvik: the native add-on does not load here. ${reasons.join('. ')}. ` +
      `Instead, ${hint()}.`, 'TARVIK_LOAD_FAILED', causes);
  }
  throw loadFailure(`tarvik: the native add-on is not built (neither a build from source, ${sourceBuild}, ` +
    `nor the prebuilt binary, ${prebuilt}, exists). ${process.platform === 'win32' ? `Instead, ${WINDOWS_HINT}` :
      `Reinstall the package, or ${BUILD_HINT}`}.`, 'TARVIK_NOT_BUILT', []);
}

// macOS: the build from source or nothing.
function loadSourceBuild() {
  const system = SYSTEMS[process.platform] || process.platform;
  if (!fs.existsSync(sourceBuild)) {
    throw loadFailure(`tarvik: no prebuilt binary ships for ${system} (this is ${platform}), and there is no build from ` +
      `source (${sourceBuild}); ${DARWIN_BUILD_HINT}.`, 'TARVIK_NOT_BUILT', []);
  }
  try {
    return require(sourceBuild);
  } catch (err) {
    throw loadFailure(`tarvik: the native add-on does not load here. ${explain(sourceBuild, err)}. ` +
      `Instead, ${DARWIN_BUILD_HINT}.`, 'TARVIK_LOAD_FAILED', [err]);
  }
}

module.exports = {
  loadAddon, GLIBC_FLOORS, MUSL_FLOORS, WINDOWS, PLATFORMS, BUILD_COMMAND, libc, platform, sourceBuild, prebuilt, prebuiltFor, root,
};
