'use strict';
// The frame every subcommand shares: usage errors, --help, --version, and the end of its
// output. Output failures end a command as lib/cli/support/output.js describes.
const { Output, OutputError, writeAll } = require('./output.js');

class UsageError extends Error {}

// True for the arguments that ask any command for its version.
const isVersionFlag = (arg) => arg === '--version' || arg === '-V';
// The package's manifest is read only when asked for.
const versionLine = () => `tarvik ${require('../../../package.json').version}\n`;

// Writes `text` to standard error, best effort: it reports a failure already, and a second
// one (standard error closed too) has nowhere to go.
function complain(text) {
  try {
    writeAll(2, text);
  } catch (e) {
    if (!(e instanceof OutputError)) throw e;
  }
}

// Parses (a UsageError exits `usageStatus` with a hint), answers --help and --version
// (`opts.help`, `opts.version`), runs, and flushes both outputs whatever happens.
// `run(opts, out, err)` resolves with the exit status; an output failure exits
// `failureStatus` after saying so on standard error.
async function runCommand(name, usageText, parse, run, argv, raw, { usageStatus = 2, failureStatus = 1 } = {}) {
  const out = new Output(1);
  const err = new Output(2);
  let opts;
  try {
    opts = parse(argv, raw);
  } catch (e) {
    if (!(e instanceof UsageError)) throw e;
    complain(`tarvik ${name}: ${e.message}\nTry 'tarvik ${name} --help'.\n`);
    return usageStatus;
  }
  try {
    if (opts.help || opts.version) {
      out.write(opts.help ? `${usageText}\n` : versionLine());
      out.flush();
      return 0;
    }
    let status;
    try {
      status = await run(opts, out, err);
    } catch (e) {
      // What was printed before the fault is kept; an output that fails as well gives way to
      // the fault itself.
      for (const output of [out, err]) {
        try {
          output.flush();
        } catch (f) {
          if (!(f instanceof OutputError)) throw f;
        }
      }
      throw e;
    }
    out.flush();
    err.flush();
    return status;
  } catch (e) {
    if (!(e instanceof OutputError)) throw e;
    complain(`tarvik ${name}: ${e.message}\n`);
    return failureStatus;
  }
}

module.exports = { UsageError, runCommand, isVersionFlag, versionLine, complain };
