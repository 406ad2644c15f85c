'use strict';
// Finds and loads tarvik.node: the file named by TARVIK_ADDON (a sanitizer build, a test
// build) when it is set, and nothing else then; otherwise the first that loads of a build from
// source in this package (build/tarvik.node, made by `npm run build` or the install script)
// and the binary prebuilt for this platform and shipped in the package. When none loads, the
// error says what was tried and why each failed.
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');
const platform = `${process.platform}-${process.arch}`;
// The oldest glibc the prebuilt binary loads on: the newest symbol version it asks for (checked
// when the package is packed, see scripts/prebuild.js).
const MIN_GLIBC = '2.34';
const sourceBuild = path.join(root, 'build', 'tarvik.node');
const prebuilt = path.join(root, 'prebuilds', platform, 'tarvik.node');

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
  if (!systemGlibc() && process.platform === 'linux') {
    return `${file} needs glibc, which this system does not have (${err.message})`;
  }
  return `${file} does not load: ${err && err.message}`;
}

const BUILD_HINT = `build it from source with 'npm rebuild tarvik --build-from-source' (needs cmake, ninja, ` +
  'g++, liblz4-dev and libxxhash-dev; on Debian: apt-get install cmake ninja-build g++ liblz4-dev libxxhash-dev)';

function loadFailure(message, code, causes) {
  const err = new Error(message);
  err.code = code;
  if (causes.length) err.cause = causes[0];
  return err;
}

// The add-on, or a thrown Error with code TARVIK_NOT_BUILT (nothing to load) or
// TARVIK_LOAD_FAILED (something exists but none of it loads).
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
  const what = platform === 'linux-x64'
    ? `neither a build from source, ${sourceBuild}, nor the prebuilt binary, ${prebuilt}, exists`
    : `the package has a prebuilt binary for linux-x64 only, and this is ${platform}`;
  throw loadFailure(`tarvik: the native add-on is not built (${what}). Reinstall the package, or ${BUILD_HINT}.`,
    'TARVIK_NOT_BUILT', []);
}

module.exports = { loadAddon, MIN_GLIBC, platform, sourceBuild, prebuilt, root };
