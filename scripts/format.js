#!/usr/bin/env node
'use strict';
// Applies .clang-format to the native sources; --check only reports (used by CI).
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
process.exit(r.status);
