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
const platform = `${process.platform}-${process.arch}`;
const sourceBuild = path.join(root, 'build', 'tarvik.node');
const prebuiltFor = (name) => path.join(root, 'prebuilds', name, 'tarvik.node');
const prebuilt = prebuiltFor(platform);

const BUILD_COMMAND = 'npm explore tarvik -- npm run build';
const BUILD_HINT = `build it from source with '${BUILD_COMMAND}' (needs cmake, ninja, g++, liblz4-dev and ` +
  'libxxhash-dev; on Debian: apt-get install cmake ninja-build g++ liblz4-dev libxxhash-dev)';
const ARCHES = { x64: 'x86-64', arm64: 'arm64' };
const SUPPORTED = 'tarvik runs on Linux with glibc, on ' + Object.entries(GLIBC_FLOORS)
  .map(([name, floor]) => `${ARCHES[name.split('-')[1]]} (glibc ${floor} or newer)`).join(' and ');
const SYSTEMS = { darwin: 'macOS', win32: 'Windows', freebsd: 'FreeBSD', openbsd: 'OpenBSD', aix: 'AIX', sunos: 'SunOS' };

// Asked only once a binary has failed to load: the report costs milliseconds.
function systemGlibc() {
  const header = process.report && process.report.getReport().header;
  return header && header.glibcVersionRuntime;
}

// What to tell the user about one binary that exists but did not load.
function explain(file, err) {
  const version = /version [`']GLIBC_([0-9.]+)' not found/.exec(String(err && err.message));
  if (version) {
    const have = systemGlibc();
    return `${file} needs glibc ${version[1]} or newer; this system has ${have ? `glibc ${have}` : 'no glibc'}`;
  }
  if (process.platform === 'linux' && !systemGlibc()) {
    return `${file} is for Linux with glibc, and this is Linux without glibc (musl libc, as on Alpine Linux), ` +
      `where no prebuilt binary runs (${err && err.message})`;
  }
  return `${file} does not load: ${err && err.message}`;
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
  if (!GLIBC_FLOORS[platform]) {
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
      `Instead, ${BUILD_HINT}.`, 'TARVIK_LOAD_FAILED', causes);
  }
  throw loadFailure(`tarvik: the native add-on is not built (neither a build from source, ${sourceBuild}, ` +
    `nor the prebuilt binary, ${prebuilt}, exists). Reinstall the package, or ${BUILD_HINT}.`, 'TARVIK_NOT_BUILT', []);
}

module.exports = { loadAddon, GLIBC_FLOORS, BUILD_COMMAND, platform, sourceBuild, prebuilt, prebuiltFor, root };
