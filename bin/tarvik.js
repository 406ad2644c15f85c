#!/usr/bin/env node
'use strict';
// The tarvik command: each subcommand lives in lib/cli/<name>.js and exports
// { summary, usage, main(argv, rawArgv) -> exit code (or a promise of one) }. argv holds the
// arguments as Node decoded them; rawArgv the same arguments as the bytes the process was given
// (file names need not be UTF-8): a CommandLine (lib/cli/support/command-line.js), which gives
// them one by one (at, slice, iteration) or, when all are UTF-8, as texts with their bytes in one
// list. Commands load the add-on only when they have work for it, so help and version work before
// it is built.
// tarvik changed lists the files with git: started first, git runs while the rest loads, and
// the cache is opened beside it.
if (process.argv[2] === 'changed') {
  require('../lib/cli/support/git-listing.js').startEarly(process.argv.slice(3));
  require('../lib/cli/changed.js').startEarly(process.argv.slice(3));
}
const fs = require('fs');
const path = require('path');
const { writeAll } = require('../lib/cli/support/output.js');
const { isVersionFlag, versionLine, complain } = require('../lib/cli/support/command.js');
const { commandLine } = require('../lib/cli/support/command-line.js');

const cliDir = path.join(__dirname, '..', 'lib', 'cli');
const commands = Object.fromEntries(fs.readdirSync(cliDir).filter((f) => f.endsWith('.js'))
  .map((f) => [path.basename(f, '.js'), path.join(cliDir, f)]));

function help() {
  const lines = ['usage: tarvik <command> [options]', '       tarvik --version', '', 'commands:'];
  for (const name of Object.keys(commands).sort()) {
    lines.push(`  ${name.padEnd(10)} ${require(commands[name]).summary}`);
  }
  lines.push('', 'options:', '  -h, --help     show this help', '  -V, --version  print the version',
    '', "Run 'tarvik <command> --help' for a command's options and exit statuses; every command",
    'also takes -V, --version. A command whose reader goes away (a closed pipe) ends at once,',
    'killed by SIGPIPE (status 141 in a shell), as coreutils do; on Windows, which has no',
    'SIGPIPE, it exits with status 141.');
  return lines.join('\n');
}

async function main() {
  // One copy of the arguments, the command's: a copy of 10,000 file names costs a garbage
  // collection of them all.
  const name = process.argv[2];
  const rest = process.argv.slice(3);
  if (name === '--help' || name === '-h' || name === 'help') {
    writeAll(1, `${help()}\n`);
    return 0;
  }
  if (isVersionFlag(name)) {
    writeAll(1, versionLine());
    return 0;
  }
  if (name === undefined) {
    complain(`tarvik: missing command\n${help()}\n`);
    return 2;
  }
  if (!Object.prototype.hasOwnProperty.call(commands, name)) {
    complain(`tarvik: unknown command '${name}'\n${help()}\n`);
    return 2;
  }
  return require(commands[name]).main(rest, commandLine(rest));
}

// Every command writes its output synchronously and has awaited all its work by now: the
// process ends here, without the environment's teardown (the add-on's pool and the heap taken
// apart piece by piece), which costs a command that opened a cache a few milliseconds more than
// its own work after it. Locks go with the process.
main().then((code) => { process.exit(code); }, (err) => {
  const message = String(err && err.message ? err.message : err);
  // The add-on's loader already names the package.
  complain(`${message.startsWith('tarvik: ') ? '' : 'tarvik: '}${message}\n`);
  process.exitCode = 1;
});
