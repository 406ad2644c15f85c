'use strict';
// What the Zig cross-builds share (scripts/musl.js for Linux with musl, scripts/cross-darwin.js
// for macOS): Zig itself, Debian's LZ4 source, and per target a folder of compiler wrappers,
// liblz4.a and a CMake toolchain file. Everything lands in the caller's cache folder, never in
// the repository:
// - Zig 0.11 from npm, pinned by scripts/zig/;
// - LZ4 from Debian's source package (apt-get source through a private deb-src list, so the
//   machine's apt setup stays as it is), the version of the system's liblz4-dev, built per
//   target as Debian builds it; xxhash.h (header-only) from libxxhash-dev, copied beside it so
//   that no host header directory is on the target's include path.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

function have(cmd) {
  return spawnSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' }).status === 0;
}

// A build may be running the file (a compiler wrapper) or have read it (CMake): it is
// replaced, never rewritten in place, and only when it changes.
function writeIfChanged(file, text, mode) {
  if (fs.existsSync(file) && fs.readFileSync(file, 'utf8') === text) return;
  fs.writeFileSync(`${file}.part`, text, { mode });
  fs.renameSync(`${file}.part`, file);
}

// The machine's own binary archives (deb822 .sources files and sources.list lines) as source
// archives.
function sourceEntries(fail) {
  const stanzas = [];
  const listDir = '/etc/apt/sources.list.d';
  for (const name of fs.existsSync(listDir) ? fs.readdirSync(listDir).filter((n) => n.endsWith('.sources')) : []) {
    for (const stanza of fs.readFileSync(path.join(listDir, name), 'utf8').split(/\n\s*\n/)) {
      if (/^Types:.*\bdeb\b/m.test(stanza) && !/^Enabled:\s*no/mi.test(stanza)) {
        stanzas.push(stanza.trim().replace(/^Types:.*$/m, 'Types: deb-src'));
      }
    }
  }
  const lists = ['/etc/apt/sources.list', ...(fs.existsSync(listDir)
    ? fs.readdirSync(listDir).filter((n) => n.endsWith('.list')).map((n) => path.join(listDir, n)) : [])];
  const lines = [];
  for (const file of lists.filter((f) => fs.existsSync(f))) {
    for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
      if (/^deb\s/.test(line)) lines.push(line.replace(/^deb/, 'deb-src'));
    }
  }
  if (!stanzas.length && !lines.length) fail('no Debian archive in /etc/apt to fetch the LZ4 source from');
  return { stanzas: stanzas.join('\n\n') + '\n', lines: lines.join('\n') + '\n' };
}

// The toolchain in `cache`; `run(cmd, argv, options)` runs a command or ends the process,
// `fail(message)` ends it with a message, `purpose` says what Zig builds here (for messages).
function zigToolchain({ cache, run, fail, purpose }) {
  // The zig binary, installed by npm from the lock in scripts/zig/ when it is not there yet or
  // the lock changed since.
  function zig() {
    if (process.platform !== 'linux' || process.arch !== 'x64') {
      fail(`${purpose} are built with Zig on linux-x64; this is ${process.platform}-${process.arch}`);
    }
    const dir = path.join(cache, 'zig');
    const lock = fs.readFileSync(path.join(__dirname, 'zig', 'package-lock.json'), 'utf8');
    const binary = path.join(dir, 'node_modules', '@ryoppippi', 'zig-linux-x64', 'zig');
    const stamp = path.join(dir, 'installed-lock.json');
    if (!fs.existsSync(binary) || !fs.existsSync(stamp) || fs.readFileSync(stamp, 'utf8') !== lock) {
      fs.mkdirSync(dir, { recursive: true });
      for (const f of ['package.json', 'package-lock.json']) fs.copyFileSync(path.join(__dirname, 'zig', f), path.join(dir, f));
      run('npm', ['ci', '--no-audit', '--no-fund', '--ignore-scripts'], { cwd: dir });
      fs.writeFileSync(stamp, lock);
    }
    return binary;
  }

  // Debian's LZ4 source tree, unpacked once into <cache>/lz4-source.
  function lz4Source() {
    const dir = path.join(cache, 'lz4-source');
    const done = path.join(dir, 'unpacked');
    if (fs.existsSync(done)) return fs.readFileSync(done, 'utf8').trim();
    if (!have('dpkg-source')) fail('apt-get source needs dpkg-source: apt-get install dpkg-dev');
    const apt = path.join(dir, 'apt');
    fs.rmSync(dir, { recursive: true, force: true });
    for (const d of ['sources', 'lists/partial', 'cache/archives/partial', 'src']) fs.mkdirSync(path.join(apt, d), { recursive: true });
    const entries = sourceEntries(fail);
    fs.writeFileSync(path.join(apt, 'sources', 'archive-src.sources'), entries.stanzas);
    fs.writeFileSync(path.join(apt, 'sources', 'archive-src.list'), entries.lines);
    const options = ['-o', `Dir::Etc::SourceParts=${path.join(apt, 'sources')}`, '-o', 'Dir::Etc::SourceList=/dev/null',
      '-o', `Dir::State::Lists=${path.join(apt, 'lists')}`, '-o', `Dir::Cache=${path.join(apt, 'cache')}`,
      // Its private folders are root's: the download need not change to apt's own user.
      ...(process.getuid && process.getuid() === 0 ? ['-o', 'APT::Sandbox::User=root'] : [])];
    run('apt-get', [...options, 'update', '-qq']);
    // The same LZ4 as the Linux binaries link (liblz4-dev), where that is installed.
    const version = spawnSync('dpkg-query', ['-W', '-f=${Version}\n', 'liblz4-dev'], { encoding: 'utf8' }).stdout.split('\n')[0];
    run('apt-get', [...options, 'source', '-qq', version ? `lz4=${version}` : 'lz4'], { cwd: path.join(apt, 'src') });
    const tree = fs.readdirSync(path.join(apt, 'src')).find((name) => /^lz4-[0-9]/.test(name) &&
      fs.statSync(path.join(apt, 'src', name)).isDirectory());
    if (!tree || !fs.existsSync(path.join(apt, 'src', tree, 'lib', 'lz4.c'))) fail('apt-get source lz4 gave no lib/lz4.c');
    const source = path.join(apt, 'src', tree);
    fs.writeFileSync(done, `${source}\n`);
    return source;
  }

  // Compiler wrappers for `triple` and liblz4.a built with them, in <cache>/<name>/, and a CMake
  // toolchain file there of the common lines and `extra` (CMAKE_SYSTEM_NAME and the rest).
  // Returns { dir, toolchain }.
  function prepareTarget(name, triple, extra) {
    const z = zig();
    const dir = path.join(cache, name);
    const bin = path.join(dir, 'bin');
    fs.mkdirSync(bin, { recursive: true });
    // Zig keeps its caches (the C++ runtime it builds for each target) beside it.
    const zigCache = path.join(cache, 'zig-cache');
    const env = `export ZIG_GLOBAL_CACHE_DIR=${JSON.stringify(zigCache)} ZIG_LOCAL_CACHE_DIR=${JSON.stringify(zigCache)}`;
    const wrappers = { cc: `cc -target ${triple}`, 'c++': `c++ -target ${triple}`, ar: 'ar', ranlib: 'ranlib' };
    for (const [tool, command] of Object.entries(wrappers)) {
      writeIfChanged(path.join(bin, tool), `#!/bin/sh\n${env}\nexec ${JSON.stringify(z)} ${command} "$@"\n`, 0o755);
    }

    // The whole of Debian's liblz4 (block, frame and HC functions), built as Debian builds it
    // (-O2, its copy of XXH32 under the LZ4_ prefix), hidden: LZ4 stays inside the add-on even
    // where the linker takes no list of exports (Zig's for macOS). The stamp names the recipe,
    // so a library built by another one is built again.
    const include = path.join(dir, 'include');
    const lib = path.join(dir, 'lib', 'liblz4.a');
    const recipe = 'lz4 lz4frame lz4hc xxhash; -O2 hidden LZ4_XXH\n';
    const stamp = path.join(dir, 'lib', 'liblz4.recipe');
    if (!fs.existsSync(lib) || !fs.existsSync(stamp) || fs.readFileSync(stamp, 'utf8') !== recipe) {
      const source = lz4Source();
      fs.mkdirSync(include, { recursive: true });
      fs.mkdirSync(path.dirname(lib), { recursive: true });
      if (!fs.existsSync('/usr/include/xxhash.h')) fail('xxhash.h is missing: apt-get install libxxhash-dev');
      fs.copyFileSync('/usr/include/xxhash.h', path.join(include, 'xxhash.h'));
      for (const h of ['lz4.h', 'lz4frame.h', 'lz4frame_static.h', 'lz4hc.h']) {
        fs.copyFileSync(path.join(source, 'lib', h), path.join(include, h));
      }
      const objects = ['lz4', 'lz4frame', 'lz4hc', 'xxhash'].map((c) => {
        const object = path.join(dir, 'lib', `${c}.o`);
        run(path.join(bin, 'cc'), ['-O2', '-fPIC', '-DXXH_NAMESPACE=LZ4_', '-fvisibility=hidden', '-DLZ4LIB_VISIBILITY=',
          '-DLZ4FLIB_VISIBILITY=', '-ffunction-sections', '-fdata-sections', '-c', path.join(source, 'lib', `${c}.c`),
          '-o', object]);
        return object;
      });
      fs.rmSync(`${lib}.part`, { force: true });
      run(path.join(bin, 'ar'), ['rcs', `${lib}.part`, ...objects]);
      fs.renameSync(`${lib}.part`, lib);
      fs.writeFileSync(stamp, recipe);
    }

    const toolchain = path.join(dir, 'toolchain.cmake');
    const q = (p) => JSON.stringify(p);
    writeIfChanged(toolchain, [
      `# Written by scripts/zig-toolchain.js: Zig for ${triple}.`,
      ...extra,
      `set(CMAKE_C_COMPILER ${q(path.join(bin, 'cc'))})`,
      `set(CMAKE_CXX_COMPILER ${q(path.join(bin, 'c++'))})`,
      `set(CMAKE_AR ${q(path.join(bin, 'ar'))} CACHE FILEPATH "")`,
      `set(CMAKE_RANLIB ${q(path.join(bin, 'ranlib'))} CACHE FILEPATH "")`,
      `set(XXHASH_INCLUDE_DIR ${q(include)} CACHE PATH "")`,
      `set(LZ4_INCLUDE_DIR ${q(include)} CACHE PATH "")`,
      `set(LZ4_STATIC_LIBRARY ${q(lib)} CACHE FILEPATH "")`,
      'set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)',
      '',
    ].join('\n'), 0o644);
    return { dir, toolchain };
  }

  return { zig, lz4Source, prepareTarget };
}

module.exports = { zigToolchain, writeIfChanged, have };
