'use strict';
// tarvik lz4 compress|decompress IN OUT [--size N]: raw LZ4 blocks to and from files. A raw
// block does not record its uncompressed size, so compress prints it and decompress needs it.
const fs = require('fs');
const path = require('path');
const { strerror, openError } = require('./support/os-error.js');
const { readStdin } = require('./support/stdin.js');
const { writeAll, OutputError } = require('./support/output.js');
const { isVersionFlag, versionLine, complain } = require('./support/command.js');

// The most lz4ReadAndCompress reads, and as much as lz4DecompressAndWrite restores.
const MAX_SIZE = 536870912;

const usage = `usage: tarvik lz4 compress IN OUT
       tarvik lz4 decompress IN OUT --size N

Raw LZ4 blocks (no frame, no checksum, no stored size), as the lz4* functions make them.

  compress IN OUT     compress the file IN (at most ${MAX_SIZE} bytes, 512 MiB: what
                      decompress can restore) into the block file OUT and print
                      "uncompressedSize: N" and "compressedSize: M" (on standard error
                      when OUT is -)
  decompress IN OUT   decode the block file IN into OUT, creating OUT's missing parent
                      directories; OUT is left untouched when the block does not decode
  --size N            the exact uncompressed size (required by decompress; at most ${MAX_SIZE})
  -                   as IN: standard input; as OUT: standard output
  -h, --help          show this help
  -V, --version       print the version

Exit status: 0 on success, 1 when a file could not be read or written or a block did not
decode, 2 for a usage error.`;

function parse(argv) {
  const positional = [];
  let size;
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '-h' || arg === '--help') return { help: true };
    if (isVersionFlag(arg)) return { version: true };
    if (arg === '--size' || arg.startsWith('--size=')) {
      const text = arg === '--size' ? argv[++i] : arg.slice('--size='.length);
      if (text === undefined || !/^\d+$/.test(text) || Number(text) > MAX_SIZE) {
        return { error: `--size needs a whole number from 0 to ${MAX_SIZE}` };
      }
      size = Number(text);
    } else if (arg === '--') {
      positional.push(...argv.slice(i + 1));
      break;
    } else if (arg.startsWith('-') && arg !== '-') {
      return { error: `unknown option '${arg}'` };
    } else {
      positional.push(arg);
    }
  }
  const [mode, input, output, ...extra] = positional;
  if (mode !== 'compress' && mode !== 'decompress') {
    return { error: mode === undefined ? 'missing compress or decompress' : `unknown mode '${mode}'` };
  }
  if (input === undefined || output === undefined) return { error: 'missing IN or OUT' };
  if (input === '' || output === '') return { error: 'IN and OUT must not be empty' };
  if (extra.length) return { error: `unexpected argument '${extra[0]}'` };
  if (mode === 'decompress' && size === undefined) {
    return { error: 'decompress needs --size N (a raw block does not record its size)' };
  }
  if (mode === 'compress' && size !== undefined) {
    return { error: '--size applies to decompress only' };
  }
  return { mode, input, output, size };
}

// Why `file` cannot be opened for writing, asked without creating or truncating it.
function writeError(file) {
  try {
    fs.closeSync(fs.openSync(file, fs.constants.O_WRONLY));
  } catch (e) {
    if (e.code !== 'ENOENT') return strerror(e);
    try {
      fs.accessSync(path.dirname(file), fs.constants.W_OK);
    } catch (d) {
      return strerror(d);
    }
  }
  return 'Unknown error';
}

class Failure extends Error {}
const fail = (file, reason) => new Failure(`${file}: ${reason}`);
// An error of the add-on (its message begins with the function's name) or of fs, as
// "<file>: <reason>".
function about(file, err, openReason) {
  if (err.code) return fail(file, strerror(err));
  if (openReason && /cannot open file|failed to open file for writing/.test(err.message)) {
    return fail(file, openReason(file));
  }
  return fail(file, err.message.replace(/^\w+: /, ''));
}

const TOO_LARGE = `larger than ${MAX_SIZE} bytes (512 MiB), which decompress could not restore`;

async function compress(native, { input, output }) {
  let data;
  let size;
  if (input === '-') {
    const bytes = readStdin(MAX_SIZE);
    if (bytes === null) throw fail('standard input', TOO_LARGE);
    data = await native.lz4CompressBlockAsync(bytes);
    size = bytes.length;
  } else {
    // Checked before reading and after: the file may grow in between.
    let st;
    try {
      st = fs.statSync(input);
    } catch (e) {
      throw about(input, e);
    }
    if (st.size > MAX_SIZE) throw fail(input, TOO_LARGE);
    ({ data, uncompressedSize: size } =
      await native.lz4ReadAndCompress(input).catch((e) => { throw about(input, e, openError); }));
    if (size > MAX_SIZE) throw fail(input, TOO_LARGE);
  }
  const sizes = `uncompressedSize: ${size}\ncompressedSize: ${data.length}\n`;
  if (output === '-') {
    writeAll(1, data);
    writeAll(2, sizes);  // standard output holds the block
    return;
  }
  try {
    fs.writeFileSync(output, data);
  } catch (e) {
    throw about(output, e);
  }
  writeAll(1, sizes);
}

async function decompress(native, { input, output, size }) {
  let block;
  try {
    block = input === '-' ? readStdin(Infinity) : fs.readFileSync(input);
  } catch (e) {
    throw about(input === '-' ? 'standard input' : input, e);
  }
  const shownInput = input === '-' ? 'standard input' : input;
  if (output === '-') {
    writeAll(1, await native.lz4DecompressBlockAsync(block, size).catch((e) => { throw about(shownInput, e); }));
    return;
  }
  await native.lz4DecompressAndWrite(block, size, output).catch((e) => {
    throw /decompression/.test(e.message) ? about(shownInput, e) : about(output, e, writeError);
  });
}

async function main(argv) {
  const args = parse(argv);
  if (args.help || args.version) {
    writeAll(1, args.help ? `${usage}\n` : versionLine());
    return 0;
  }
  if (args.error) {
    complain(`tarvik lz4: ${args.error}\n${usage}\n`);
    return 2;
  }
  // Loaded here, not at the top: `tarvik --help` reads every command's summary, and must work
  // before the add-on is built.
  const native = require('../native.js');
  try {
    await (args.mode === 'compress' ? compress : decompress)(native, args);
  } catch (err) {
    if (!(err instanceof Failure || err instanceof OutputError)) throw err;
    complain(`tarvik lz4: ${err.message}\n`);
    return 1;
  }
  return 0;
}

module.exports = { summary: 'compress or decompress a file as a raw LZ4 block', usage, main };
