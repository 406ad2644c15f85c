#!/usr/bin/env node
'use strict';
// The tarvik command: each subcommand lives in lib/cli/<name>.js and exports
// { summary, usage, main(argv) -> exit code (or a promise of one) }.
const fs = require('fs');
const path = require('path');

const cliDir = path.join(__dirname, '..', 'lib', 'cli');
const commands = Object.fromEntries(fs.readdirSync(cliDir).filter((f) => f.endsWith('.js'))
  .map((f) => [path.basename(f, '.js'), path.join(cliDir, f)]));

function help() {
  const lines = ['usage: tarvik <command> [options]', '', 'commands:'];
  for (const name of Object.keys(commands).sort()) {
    lines.push(`  ${name.padEnd(10)} ${require(commands[name]).summary}`);
  }
  lines.push('', "Run 'tarvik <command> --help' for a command's options.");
  return lines.join('\n');
}

async function main(argv) {
  const [name, ...rest] = argv;
  if (!name || name === '--help' || name === '-h' || name === 'help') {
    process.stdout.write(help() + '\n');
    return name ? 0 : 2;
  }
  if (!Object.prototype.hasOwnProperty.call(commands, name)) {
    process.stderr.write(`tarvik: unknown command '${name}'\n${help()}\n`);
    return 2;
  }
  return require(commands[name]).main(rest);
}

main(process.argv.slice(2)).then((code) => { process.exitCode = code; }, (err) => {
  process.stderr.write(`tarvik: ${err && err.message ? err.message : err}\n`);
  process.exitCode = 1;
});
