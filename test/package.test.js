'use strict';
// The package as a user gets it: `npm pack` (which makes the prebuilt binary), then an offline
// install of the tarball into an empty project whose PATH has node, npm and sh but no compiler,
// CMake or Ninja; then use from CommonJS, ES modules and TypeScript.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawnSync, execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { promisify } = require('node:util');
const { inspectBinary, refusal } = require('../scripts/prebuild.js');

const root = path.join(__dirname, '..');
const tsc = path.join(root, 'node_modules', '.bin', 'tsc');
// Packing is a release build; under a sanitizer run the packaging has nothing new to show.
const skip = process.env.TARVIK_SANITIZED ? 'packaging is tested by the plain run' : false;

let work;
let project;
let bare; // environment with a PATH of node, npm and sh only

function npm(args, options) {
  return spawnSync('npm', args, { encoding: 'utf8', ...options });
}

test.before(() => {
  if (skip) return;
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-package-'));
  const bin = path.join(work, 'bin');
  fs.mkdirSync(bin);
  const npmCli = fs.realpathSync(execFileSync('sh', ['-c', 'command -v npm'], { encoding: 'utf8' }).trim());
  fs.symlinkSync(process.execPath, path.join(bin, 'node'));
  fs.symlinkSync(npmCli, path.join(bin, 'npm'));
  fs.symlinkSync(execFileSync('sh', ['-c', 'command -v sh'], { encoding: 'utf8' }).trim(), path.join(bin, 'sh'));
  bare = { HOME: os.homedir(), PATH: bin, npm_config_update_notifier: 'false' };
  project = path.join(work, 'project');
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'), '{ "name": "user-project", "private": true }\n');
});
test.after(() => {
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

let tarball;
test('npm pack ships the prebuilt binary, the sources and no tests, benchmarks or development scripts',
  { skip }, () => {
    const env = { ...process.env };
    delete env.TARVIK_ADDON;
    const r = npm(['pack', '--json', '--pack-destination', work], { cwd: root, env });
    assert.strictEqual(r.status, 0, r.stderr);
    const [info] = JSON.parse(r.stdout);
    tarball = path.join(work, info.filename);
    const files = info.files.map((f) => f.path);
    for (const f of ['prebuilds/linux-x64/tarvik.node', 'LICENSE', 'README.md', 'lib/index.mjs', 'lib/index.d.mts',
      'lib/native.d.ts', 'CMakeLists.txt', 'scripts/build.js', 'scripts/install.js',
      'node_modules/node-addon-api/napi.h']) {
      assert.ok(files.includes(f), `${f} is missing from the package`);
    }
    const shipped = files.filter((f) => /^(test|bench|build[^/]*)\/|^scripts\/(?!build\.js$|install\.js$)/.test(f));
    assert.deepStrictEqual(shipped, []);

    const binary = path.join(root, 'prebuilds', 'linux-x64', 'tarvik.node');
    assert.strictEqual(refusal(binary), null);
    assert.ok(!inspectBinary(binary).needed.some((lib) => /stdc\+\+|gcc_s/.test(lib)));
  });

test('the tarball installs offline with no build tools on PATH and loads the prebuilt binary', { skip }, () => {
  assert.ok(tarball, 'packing failed');
  for (const tool of ['cmake', 'ninja', 'g++', 'cc']) {
    assert.notStrictEqual(spawnSync('sh', ['-c', `command -v ${tool}`], { env: bare }).status, 0, `${tool} on PATH`);
  }
  const r = npm(['install', '--offline', '--no-audit', '--no-fund', tarball], { cwd: project, env: bare });
  assert.strictEqual(r.status, 0, r.stderr);
  const installed = path.join(project, 'node_modules', 'tarvik');
  assert.ok(!fs.existsSync(path.join(installed, 'build')), 'the install built from source');

  const cjs = `
    const assert = require('assert');
    const tarvik = require('tarvik');
    const native = require('tarvik/native');
    const out = tarvik.digestBufferTo(Buffer.from('abc'), Buffer.alloc(16));
    assert.strictEqual(out.toString('hex'), '06b05ab6733a618578af5f94892f3950');
    assert.strictEqual(Object.keys(native).length, 45);
    assert.throws(() => tarvik.digestBufferTo('abc', out), TypeError);
    assert.strictEqual(require.resolve('tarvik/native'), ${JSON.stringify(path.join(installed, 'lib', 'native.js'))});
    tarvik.digestFile('package.json').then((d) => process.stdout.write(d.toString('hex')));
  `;
  const c = spawnSync(process.execPath, ['-e', cjs], { cwd: project, env: bare, encoding: 'utf8' });
  assert.strictEqual(c.status, 0, c.stderr);
  assert.match(c.stdout, /^[0-9a-f]{32}$/);
  const cli = spawnSync(path.join(project, 'node_modules', '.bin', 'tarvik'), ['hash', 'package.json'],
    { cwd: project, env: bare, encoding: 'utf8' });
  assert.strictEqual(cli.stdout, `${c.stdout}  package.json\n`, cli.stderr);

  const esm = `
    import assert from 'node:assert';
    import { createRequire } from 'node:module';
    import tarvik, * as named from 'tarvik';
    import native, * as nativeNamed from 'tarvik/native';
    import { digestStringTo, XxHash128Stream, findProjectRootSync } from 'tarvik';
    const require = createRequire(import.meta.url);
    assert.strictEqual(tarvik, require('tarvik'));
    assert.strictEqual(native, require('tarvik/native'));
    const names = (ns) => Object.keys(ns).filter((k) => k !== 'default').sort();
    assert.deepStrictEqual(names(named), Object.keys(tarvik).sort());
    assert.deepStrictEqual(names(nativeNamed), Object.keys(native).sort());
    for (const k of Object.keys(tarvik)) assert.strictEqual(named[k], tarvik[k], k);
    const d = Buffer.from(digestStringTo('abc', new Uint8Array(16))).toString('hex');
    assert.strictEqual(d, new XxHash128Stream().update('abc').digest('hex'));
    assert.strictEqual(findProjectRootSync('.').nearestPackageJson, ${JSON.stringify(path.join(fs.realpathSync(project), 'package.json'))});
  `;
  const e = spawnSync(process.execPath, ['--input-type=module', '-e', esm], { cwd: project, env: bare, encoding: 'utf8' });
  assert.strictEqual(e.status, 0, e.stderr);
});

test('a build from source of the installed package says what it is missing, and configures without tests',
  { skip }, () => {
    assert.ok(fs.existsSync(path.join(project, 'node_modules', 'tarvik')), 'install failed');
    const r = npm(['rebuild', 'tarvik', '--build-from-source', '--foreground-scripts'], { cwd: project, env: bare });
    assert.notStrictEqual(r.status, 0);
    assert.match(r.stdout + r.stderr, /missing cmake, ninja, g\+\+/);

    // With the tools, the packaged CMake project (no test/, no bench/) configures.
    const installed = path.join(project, 'node_modules', 'tarvik');
    const c = spawnSync('cmake', ['-S', installed, '-B', path.join(work, 'configure'), '-G', 'Ninja', '--log-level=WARNING'],
      { cwd: installed, encoding: 'utf8' });
    assert.strictEqual(c.status, 0, c.stderr);
  });

// Every runtime export is declared and every declared value exists: the object literal must
// name exactly the keys of the module's type (missing and excess properties are both errors).
function exactKeys(typeExpr, keys) {
  return `const _every: { [K in ${typeExpr}]: true } = { ${keys.map((k) => `${k}: true`).join(', ')} };\n`;
}

function typeSample(kind, withNode, keys, nativeKeys) {
  const importLines = kind === 'cjs'
    ? "import tarvik = require('tarvik');\nimport native = require('tarvik/native');\n" +
      "const { digestBufferTo, digestFile, XxHash128Stream } = tarvik;\n"
    : "import tarvik, * as named from 'tarvik';\nimport native, { cacheAbiVersion } from 'tarvik/native';\n" +
      "import { digestBufferTo, digestFile, XxHash128Stream, type ProjectRoot, type FileError } from 'tarvik';\n" +
      "const _same: typeof tarvik.digestFile = named.digestFile;\nconst _v: 1 = cacheAbiVersion;\n" +
      "const _root: ProjectRoot | undefined = undefined;\nconst _err: FileError | undefined = undefined;\n";
  const moduleKeys = kind === 'cjs' ? 'keyof typeof tarvik' : "Exclude<keyof typeof named, 'default'>";
  return `${importLines}
${exactKeys(moduleKeys, keys)}${exactKeys('keyof typeof native', nativeKeys).replace('_every', '_nativeEvery')}
export async function use(): Promise<number> {
  const out = digestBufferTo(new Uint16Array(4), new Uint8Array(32), 16);
  const stream = new XxHash128Stream(1n).update(new DataView(new ArrayBuffer(8)));
  const hex: string = stream.digest('hex');
  // @ts-expect-error a string is not bytes
  digestBufferTo('abc', out);
  const digest = await digestFile('package.json');
  ${withNode ? "const text: string = digest.toString('hex');" : 'const bytes: Uint8Array = digest;'}
  native.poolTrim();
  const one: string = tarvik.xxh128(stream.update('ff', 'hex').digest(), 'hex');
  const wide: bigint = tarvik.xxh128('abc', 'bigint') + stream.digest('bigint');
  ${withNode ? "await (await import('node:stream/promises')).pipeline(process.stdin, stream.writable());"
    : 'const _sink: object = stream.writable();'}
  return out.length + hex.length + one.length + Number(wide & 1n);
}
`;
}

test('the declarations compile under --strict with node16, nodenext and bundler resolution, with and without @types/node',
  { skip }, async () => {
    assert.ok(fs.existsSync(path.join(project, 'node_modules', 'tarvik')), 'install failed');
    const keys = Object.keys(require('../lib/index.js'));
    const nativeKeys = Object.keys(require('../lib/native.js'));
    const configs = [];
    for (const [resolution, module, files] of [
      ['node16', 'node16', ['esm.mts', 'cjs.cts']],
      ['nodenext', 'nodenext', ['esm.mts', 'cjs.cts']],
      ['bundler', 'esnext', ['esm.ts']],
    ]) {
      for (const withNode of [true, false]) configs.push({ resolution, module, files, withNode });
    }
    const run = promisify(execFile);
    const failures = await Promise.all(configs.map(async ({ resolution, module, files, withNode }) => {
      const dir = path.join(project, `ts-${resolution}-${withNode ? 'node' : 'plain'}`);
      fs.mkdirSync(dir);
      for (const f of files) {
        fs.writeFileSync(path.join(dir, f), typeSample(f.startsWith('cjs') ? 'cjs' : 'esm', withNode, keys, nativeKeys));
      }
      const compilerOptions = {
        strict: true, noEmit: true, target: 'es2022', lib: ['es2022'], module, moduleResolution: resolution,
        skipLibCheck: false, noUnusedLocals: false,
        types: withNode ? ['node'] : [],
        ...(withNode ? { typeRoots: [path.join(root, 'node_modules', '@types')] } : {}),
      };
      fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({ compilerOptions, files }));
      try {
        await run(tsc, ['-p', dir], { cwd: dir, encoding: 'utf8' });
        return null;
      } catch (err) {
        return `${resolution}, ${withNode ? 'with' : 'without'} @types/node:\n${err.stdout}${err.stderr}`;
      }
    }));
    assert.deepStrictEqual(failures.filter(Boolean), []);
  });
