'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const addon = require('../lib/native.js');
const { refusal, GLIBC_OBJECTS } = require('../scripts/prebuild.js');
const { windowsLacks } = require('./helpers/platform.js');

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
  'lz4FrameCompressFile', 'lz4FrameDecompressFile', 'digestHex',
];

test('export object: 49 properties in registration order, nameless functions', () => {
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

// The names a Windows DLL exports, read from its PE export directory.
function peExports(file) {
  const b = fs.readFileSync(file);
  const pe = b.readUInt32LE(0x3c);
  assert.strictEqual(b.toString('latin1', pe, pe + 4), 'PE\0\0', `${file} is no PE image`);
  const optional = pe + 24;
  assert.strictEqual(b.readUInt16LE(optional), 0x20b, 'a PE32+ (64-bit) image');
  const exportRva = b.readUInt32LE(optional + 112);  // data directory 0: the export table
  const sections = optional + b.readUInt16LE(pe + 20);
  const offsetOf = (rva) => {
    for (let i = 0; i < b.readUInt16LE(pe + 6); i++) {
      const h = sections + 40 * i;
      const start = b.readUInt32LE(h + 12);
      if (rva >= start && rva < start + Math.max(b.readUInt32LE(h + 8), b.readUInt32LE(h + 16))) {
        return rva - start + b.readUInt32LE(h + 20);
      }
    }
    throw new Error(`RVA ${rva} lies in no section`);
  };
  if (exportRva === 0) return [];
  const dir = offsetOf(exportRva);
  const names = offsetOf(b.readUInt32LE(dir + 32));
  return Array.from({ length: b.readUInt32LE(dir + 24) }, (_, i) => {
    const at = offsetOf(b.readUInt32LE(names + 4 * i));
    return b.toString('latin1', at, b.indexOf(0, at));
  });
}

test('the shared object exports only the two Node-API entry points', () => {
  const file = process.env.TARVIK_ADDON || path.join(__dirname, '..', 'build', 'tarvik.node');
  if (process.platform === 'win32') {
    assert.deepStrictEqual(peExports(file).sort(), ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
    return;
  }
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

// Runs `body` as the first code after loading the add-on in a new process (nothing has warmed
// the environment); its last expression's value comes back as JSON.
function firstCalls(body, env = {}) {
  const script = `
    const addon = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native.js'))});
    const outcome = (call) => {
      try {
        const r = call();
        if (r instanceof Promise) r.catch(() => {});
        return { returned: r instanceof Promise ? 'promise' : typeof r };
      } catch (e) {
        return { threw: e.constructor.name, message: e.message };
      }
    };
    process.stdout.write(JSON.stringify((() => { ${body} })()));`;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 30000, env: { ...process.env, ...env } });
  assert.strictEqual(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

test('an argument that cannot be read throws at once, even as the first call of a process', async () => {
  // [export call, error class]: each the very first call in its own process.
  const cases = [
    ['addon.digestFileTo(42, new Uint8Array(16))', 'TypeError'],
    ['addon.digestFileTo(42, new Uint8Array(16), 0, false)', 'TypeError'],
    ['addon.lz4DecompressAndWrite(addon.lz4CompressBlock(Buffer.from("ab")), 2, 42)', 'TypeError'],
    ['addon.encodedPathsDigestFilesParallelTo(Buffer.from("a\\0"), "four", new Uint8Array(16))', 'TypeError'],
    ['addon.streamAddFilesParallel(addon.streamAllocState(0, 0), Buffer.from("a\\0"), "four")', 'TypeError'],
    ['addon.streamAddFile(addon.streamAllocState(0, 0), 42)', 'TypeError'],
    ['addon.lz4ReadAndCompress(42)', 'TypeError'],
    ['addon.findProjectRootSync(42)', 'TypeError'],
  ];
  for (const [call, kind] of cases) {
    assert.deepStrictEqual(firstCalls(`return outcome(() => ${call}).threw;`), kind, call);
  }
});

test('a resizable buffer that cannot be copied fails its call only', { skip: windowsLacks('preload') }, (t) => {
  if (process.env.TARVIK_SANITIZED) {
    t.skip('the sanitizer runtime owns malloc, so the failing allocator cannot be preloaded');
    return;
  }
  const file = process.env.TARVIK_ADDON || path.join(__dirname, '..', 'build', 'tarvik.node');
  const shim = path.join(path.dirname(file), 'test', 'native', 'fail_malloc.so');
  if (!fs.existsSync(shim)) {
    t.skip(`${shim} is not built`);
    return;
  }
  // The copy of a resizable view is the one allocation of exactly this size (128 MiB and a byte,
  // left untouched). Each call gets the Error, queues nothing, and the calls after it (with and
  // without a TypeError of their own) behave as ever.
  const size = 134217729;
  const r = firstCalls(`
    const resizable = () => {
      const view = new Uint8Array(new ArrayBuffer(${size}, { maxByteLength: ${size} * 2 }));
      view.fill(97, 0, 100);
      return view;
    };
    const { stateFor } = require(${JSON.stringify(path.join(__dirname, 'helpers', 'cache.js'))});
    const blockView = resizable();
    blockView.set(addon.lz4CompressBlock(Buffer.alloc(1000, 1)));
    return [
      outcome(() => addon.lz4CompressBlockAsync(resizable())),
      outcome(() => addon.lz4DecompressAndWrite(blockView, 1000, '/nonexistent/x')),
      outcome(() => addon.encodedPathsDigestFilesParallelTo(resizable(), 0, new Uint8Array(16))),
      outcome(() => addon.encodedPathsDigestFilesSequentialTo(resizable(), new Uint8Array(16))),
      outcome(() => addon.streamAddFilesSequential(addon.streamAllocState(0, 0), resizable())),
      // Past 128 MiB a payload list is refused with a RangeError, which must not meet the
      // copy's exception still pending.
      outcome(() => addon.cacheWriteNew(stateFor('/nonexistent/x.cache'), new Uint8Array(0), Buffer.from('/\\0'),
        [resizable()], null)),
      outcome(() => addon.digestFileTo(42, new Uint8Array(16))),
      outcome(() => addon.lz4CompressBlockAsync(Buffer.alloc(10))),
    ];`, { LD_PRELOAD: shim, TARVIK_FAIL_MALLOC_SIZE: String(size) });
  const failed = { threw: 'Error', message: 'out of memory copying an input' };
  assert.deepStrictEqual(r, [failed, failed, failed, failed, failed, failed,
    { threw: 'TypeError', message: r[6].message }, { returned: 'promise' }]);
});
