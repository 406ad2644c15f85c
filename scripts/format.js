#!/usr/bin/env node
'use strict';
// Applies .clang-format to the native sources; --check only reports (npm test runs it last).
const { spawnSync } = require('child_process');
const path = require('path');

const root = path.resolve(__dirname, '..');
const check = process.argv.includes('--check');
const list = spawnSync('git', ['ls-files', '--cached', '--others', '--exclude-standard', '*.cc', '*.c', '*.h'],
  { cwd: root, encoding: 'utf8' });
const files = list.stdout.split('\n').filter((f) => f && !f.startsWith('node_modules/'));
if (!files.length) process.exit(0);
const r = spawnSync('clang-format', [check ? '--dry-run' : '-i', ...(check ? ['-Werror'] : []), ...files],
  { cwd: root, stdio: 'inherit' });
if (r.error) {
  console.error('tarvik format: clang-format is not installed (apt-get install clang-format)');
  process.exit(1);
}
if (check && r.status !== 0) console.error('tarvik format: the files above are not formatted: run npm run format');
process.exit(r.status);
