'use strict';
// tarvik root [PATH]: where the project around PATH begins, as findProjectRootSync sees it.
const fs = require('fs');
const { strerror } = require('./support/os-error.js');
const { writeAll } = require('./support/output.js');
const { isVersionFlag, versionLine, complain } = require('./support/command.js');

const usage = `usage: tarvik root [--json] [PATH]

Prints the project discovered from PATH (a file or directory, default: the current
directory): git root and outer git root, nearest and outermost package.json,
tsconfig.json and node_modules, and the lockfile beside the outermost package.json.
One "key: value" line each, "-" where nothing was found. A PATH that does not exist is
an error.

options:
  --json         print one JSON object instead (null where nothing was found)
  -h, --help     print this help
  -V, --version  print the version

Exit status: 0 when the path was looked up, 1 when it does not exist or standard output
could not be written, 2 for a usage error.`;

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
      writeAll(1, `${usage}\n`);
      return 0;
    } else if (isVersionFlag(arg)) {
      writeAll(1, versionLine());
      return 0;
    } else {
      complain(`tarvik root: unknown option '${arg}'\n${usage}\n`);
      return 2;
    }
  }
  if (paths.length > 1) {
    complain(`tarvik root: one PATH at most\n${usage}\n`);
    return 2;
  }
  const start = paths.length ? paths[0] : '.';
  // Discovery answers for a missing path from its nearest existing ancestor; a command given a
  // path that is not there says so, as coreutils tools do.
  try {
    if (start !== '') fs.statSync(start);  // the empty path has its own error
  } catch (err) {
    complain(`tarvik root: cannot access '${start}': ${strerror(err)}\n`);
    return 1;
  }
  const { findProjectRootSync } = require('../native.js');
  const found = findProjectRootSync(start);
  if (json) {
    writeAll(1, `${JSON.stringify(found, null, 2)}\n`);
  } else {
    const lines = Object.entries(found).map(([key, value]) => `${key}: ${value === null ? '-' : value}`);
    writeAll(1, `${lines.join('\n')}\n`);
  }
  return 0;
}

module.exports = { summary: 'show the project roots, config files and lockfile of a path', usage, main };
