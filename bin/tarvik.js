#!/usr/bin/env node
'use strict';
// The tarvik command: each subcommand lives in lib/cli/<name>.js and exports
// { summary, usage, main(argv, rawArgv) -> exit code (or a promise of one) }. argv holds the
// arguments as Node decoded them; rawArgv the same arguments as the bytes the process was given
// (file names need not be UTF-8). Commands load the add-on only when they have work for it, so
// help and version work before it is built.
const fs = require('fs');
const path = require('path');
const { writeAll } = require('../lib/cli/support/output.js');
const { isVersionFlag, versionLine, complain } = require('../lib/cli/support/command.js');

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
    'killed by SIGPIPE (status 141 in a shell), as coreutils do.');
  return lines.join('\n');
}

// The arguments after the script as raw bytes. Node decodes argv as UTF-8, replacing what is
// not; /proc/self/cmdline still holds the bytes. Each one is used only when it decodes to the
// argument Node reports, so a command line that has been rewritten cannot shift names.
function rawArguments(args) {
  let raw;
  try {
    raw = fs.readFileSync('/proc/self/cmdline');
  } catch {
    return args.map((a) => Buffer.from(a));
  }
  // Usually every argument is its bytes decoded, and one comparison of the whole tail tells
  // (a NUL is one byte and decodes alone, so the pieces match one by one); piece by piece,
  // 10,000 names cost several milliseconds more. A replacement character never stands for more
  // bytes than it encodes to, so a tail as long as the names' encodings is cut at their lengths.
  const lengths = args.map((a) => Buffer.byteLength(a));
  let size = 0;
  for (const n of lengths) size += n + 1;
  const from = raw.length - size;
  if (from >= 0 && (from === 0 || raw[from - 1] === 0) && raw.toString('utf8', from) === `${args.join('\0')}\0`) {
    const out = new Array(args.length);
    for (let i = 0, at = from; i < args.length; at += lengths[i] + 1, i++) out[i] = raw.subarray(at, at + lengths[i]);
    return out;
  }
  const parts = [];
  for (let start = 0; start < raw.length;) {
    const end = raw.indexOf(0, start);
    parts.push(raw.subarray(start, end < 0 ? raw.length : end));
    start = end < 0 ? raw.length : end + 1;
  }
  const tail = parts.slice(Math.max(0, parts.length - args.length));
  return args.map((a, i) => (tail.length === args.length && tail[i].toString() === a ? tail[i] : Buffer.from(a)));
}

async function main(argv) {
  const [name, ...rest] = argv;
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
  return require(commands[name]).main(rest, rawArguments(argv).slice(1));
}

main(process.argv.slice(2)).then((code) => { process.exitCode = code; }, (err) => {
  const message = String(err && err.message ? err.message : err);
  // The add-on's loader already names the package.
  complain(`${message.startsWith('tarvik: ') ? '' : 'tarvik: '}${message}\n`);
  process.exitCode = 1;
});
