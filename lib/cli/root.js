'use strict';
// tarvik root [PATH]: where the project around PATH begins, as findProjectRootSync sees it.
const fs = require('fs');
const { strerror } = require('./support/os-error.js');

const usage = `usage: tarvik root [--json] [PATH]

Prints the project discovered from PATH (a file or directory, default: the current
directory): git root and outer git root, nearest and outermost package.json,
tsconfig.json and node_modules, and the lockfile beside the outermost package.json.
One "key: value" line each, "-" where nothing was found. A PATH that does not exist is
an error (exit status 1).

options:
  --json     print one JSON object instead (null where nothing was found)
  -h, --help print this help`;

function main(argv) {
  let json = false;
  const paths = [];
  let optionsDone = false;
  for (const arg of argv) {
    if (optionsDone || arg === '-' || !arg.startsWith('-')) {
      paths.push(arg);
    } else if (arg === '--') {
      optionsDone = true;
    } else if (arg === '--json') {
      json = true;
    } else if (arg === '--help' || arg === '-h') {
      process.stdout.write(`${usage}\n`);
      return 0;
    } else {
      process.stderr.write(`tarvik root: unknown option '${arg}'\n${usage}\n`);
      return 2;
    }
  }
  if (paths.length > 1) {
    process.stderr.write(`tarvik root: one PATH at most\n${usage}\n`);
    return 2;
  }
  const start = paths.length ? paths[0] : '.';
  // Discovery answers for a missing path from its nearest existing ancestor; a command given a
  // path that is not there says so, as coreutils tools do.
  try {
    if (start !== '') fs.statSync(start);  // the empty path has its own error
  } catch (err) {
    process.stderr.write(`tarvik root: cannot access '${start}': ${strerror(err)}\n`);
    return 1;
  }
  const { findProjectRootSync } = require('../native.js');
  const found = findProjectRootSync(start);
  if (json) {
    process.stdout.write(`${JSON.stringify(found, null, 2)}\n`);
  } else {
    const lines = Object.entries(found).map(([key, value]) => `${key}: ${value === null ? '-' : value}`);
    process.stdout.write(`${lines.join('\n')}\n`);
  }
  return 0;
}

module.exports = { summary: 'show the project roots, config files and lockfile of a path', usage, main };
