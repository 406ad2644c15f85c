#!/usr/bin/env node
'use strict';
// Fuzzes the cache file reader and the path rules for a fixed time with libFuzzer and ASan.
//   node scripts/fuzz.js [--seconds=45]
// Builds build-fuzz with clang, writes a seed corpus with the test writer of the format, runs
// the target and prints the executions; exits non-zero when it finds anything.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const root = path.resolve(__dirname, '..');
const secondsArg = process.argv.find((a) => a.startsWith('--seconds='));
const seconds = secondsArg ? Number(secondsArg.slice(10)) : 45;
const dir = path.join(root, 'build-fuzz');

function run(cmd, argv, options = {}) {
  console.log(`$ ${cmd} ${argv.join(' ')}`);
  const r = spawnSync(cmd, argv, { stdio: 'inherit', cwd: root, ...options });
  if (r.status !== 0) process.exit(r.status || 1);
  return r;
}

if (spawnSync('sh', ['-c', 'command -v clang++'], { stdio: 'ignore' }).status !== 0) {
  console.error('tarvik fuzz: clang++ is missing (apt-get install clang libclang-rt-14-dev)');
  process.exit(1);
}
// The seeds are compressed with the add-on's own LZ4 export.
if (!fs.existsSync(path.join(root, 'build', 'tarvik.node'))) run(process.execPath, ['scripts/build.js']);

run('cmake', ['-S', root, '-B', dir, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=RelWithDebInfo',
  '-DCMAKE_C_COMPILER=clang', '-DCMAKE_CXX_COMPILER=clang++', '-DTARVIK_FUZZ=ON',
  '-DTARVIK_TESTS=OFF', '-DTARVIK_BENCH=OFF',
  `-DNODE_INCLUDE_DIR=${path.resolve(process.execPath, '..', '..', 'include', 'node')}`,
  `-DNODE_ADDON_API_DIR=${path.resolve(root, require('node-addon-api').include_dir)}`,
  '--log-level=WARNING']);
run('cmake', ['--build', dir, '--target', 'cache_reader_fuzz']);

const seeds = path.join(dir, 'seeds');
const corpus = path.join(dir, 'corpus');
fs.rmSync(corpus, { recursive: true, force: true });
fs.mkdirSync(corpus, { recursive: true });
run(process.execPath, ['test/fuzz/make-seeds.js', seeds]);

const r = spawnSync(path.join(dir, 'test', 'fuzz', 'cache_reader_fuzz'), [
  `-max_total_time=${seconds}`, '-print_final_stats=1', '-max_len=65536', '-timeout=10',
  `-artifact_prefix=${dir}/`, corpus, seeds,
], { cwd: root, encoding: 'utf8', env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=1' } });
const output = `${r.stdout}${r.stderr}`;
const runs = /stat::number_of_executed_units:\s*(\d+)/.exec(output);
const found = output.split('\n').filter((l) => /ERROR|SUMMARY|crash-|Test unit written/.test(l));
console.log(`tarvik fuzz: ${runs ? Number(runs[1]).toLocaleString('en-US') : 'unknown'} executions in ${seconds} s; ` +
  `${found.length ? 'FOUND:' : 'nothing found'}`);
for (const l of found) console.log(`  ${l}`);
if (r.status !== 0) {
  console.log(output.split('\n').slice(-60).join('\n'));
  process.exit(1);
}
