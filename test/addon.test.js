'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const addon = require('../lib/native.js');
const { refusal, GLIBC_OBJECTS } = require('../scripts/prebuild.js');

const EXPORTS = [
  'getCpuFeatures', 'digestBufferTo', 'digestBufferRangeTo', 'digestStringTo',
  'encodedPathsDigestFilesParallelTo', 'encodedPathsDigestFilesSequentialTo', 'digestFileTo',
  'encodedPathsDigestEachFile', 'streamAllocState', 'streamReset', 'streamAddBuffer', 'streamAddString', 'streamDigestTo',
  'streamAddFile', 'streamAddFilesParallel', 'streamAddFilesSequential', 'streamIsBusy',
  'streamClone', 'cacheOpen', 'cacheOpenLockOnly', 'cacheWrite', 'cacheWriteNew',
  'cacheAbiVersion', 'cacheAbiStateHeaderSize', 'cacheAbiHeaderSize', 'cacheClose',
  'cacheIsLocked', 'cacheWaitUnlocked', 'cacheFireCancel', 'cacheStatHash', 'cacheFileStatGet',
  'filesEqual', 'findProjectRoot', 'findProjectRootSync', 'findNearestProjectFiles',
  'findNearestProjectFilesSync', 'poolTrim', 'lz4CompressBlock', 'lz4CompressBlockTo',
  'lz4CompressBlockAsync', 'lz4DecompressBlock', 'lz4DecompressBlockTo',
  'lz4DecompressBlockAsync', 'lz4CompressBound', 'lz4ReadAndCompress', 'lz4DecompressAndWrite',
];

test('export object: 46 properties in registration order, nameless functions', () => {
  assert.deepStrictEqual(Object.keys(addon), EXPORTS);
  for (const key of EXPORTS) {
    if (key.startsWith('cacheAbi')) continue;
    assert.strictEqual(typeof addon[key], 'function', key);
    assert.strictEqual(addon[key].name, '', key);
  }
  assert.strictEqual(addon.cacheAbiVersion, 1);
  assert.strictEqual(addon.cacheAbiStateHeaderSize, 96);
  assert.strictEqual(addon.cacheAbiHeaderSize, 80);
});

test('getCpuFeatures ignores its arguments and returns a fresh object', () => {
  const a = addon.getCpuFeatures(1, 2, 3);
  const b = addon.getCpuFeatures();
  assert.deepStrictEqual(Object.keys(a), ['avx2', 'avx512']);
  assert.strictEqual(typeof a.avx2, 'boolean');
  assert.strictEqual(typeof a.avx512, 'boolean');
  assert.notStrictEqual(a, b);
  assert.deepStrictEqual(a, b);
});

test('the shared object exports only the two Node-API entry points', () => {
  const file = process.env.TARVIK_ADDON || path.join(__dirname, '..', 'build', 'tarvik.node');
  const out = execFileSync('nm', ['-D', '--defined-only', file], { encoding: 'utf8' });
  const symbols = out.trim().split('\n').map((l) => l.trim().split(/\s+/).pop()).sort();
  assert.deepStrictEqual(symbols, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
  if (!process.env.TARVIK_SANITIZED) {
    // The C++ runtime is linked in: glibc alone, no newer than the README states.
    assert.strictEqual(refusal(file), null);
    return;
  }
  const needed = execFileSync('readelf', ['-d', file], { encoding: 'utf8' })
    .split('\n').filter((l) => l.includes('(NEEDED)')).map((l) => /\[(.*)\]/.exec(l)[1]);
  for (const lib of needed) {
    if (/lib(asan|ubsan|tsan)/.test(lib)) continue;
    assert.ok([...GLIBC_OBJECTS, 'libstdc++.so.6', 'libgcc_s.so.1'].includes(lib), `unexpected dependency ${lib}`);
  }
});

test('a process that loads the add-on and queues nothing exits at once', () => {
  const script = `require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native.js'))}); setTimeout(() => {}, 0);`;
  // A referenced handle would keep the child alive until the timeout kills it, which throws.
  execFileSync(process.execPath, ['-e', script], { timeout: 10000 });
});
