'use strict';
// tarvik lz4 compress|decompress IN OUT [--raw [--size N]]: LZ4 frames (the .lz4 files of the
// lz4 command) streamed between files by default; raw LZ4 blocks, as the lz4* functions make
// them, with --raw. A raw block does not record its uncompressed size, so compress prints it
// and decompress needs it.
const fs = require('fs');
const path = require('path');
const { strerror, openError } = require('./support/os-error.js');
const { readStdin } = require('./support/stdin.js');
const { writeAll, OutputError, endByClosedPipe, isClosedPipe } = require('./support/output.js');
const { isVersionFlag, versionLine, complain } = require('./support/command.js');

// The most lz4ReadAndCompress reads, and as much as lz4DecompressAndWrite restores.
const MAX_SIZE = 536870912;

const usage = `usage: tarvik lz4 compress IN OUT [--raw]
       tarvik lz4 decompress IN OUT
       tarvik lz4 decompress IN OUT --raw --size N

LZ4 frames, the .lz4 format of the lz4 command: the content size, 4 MiB blocks and a
checksum of the content; lz4 -d reads what compress writes, and decompress reads what lz4
writes. Files of any size are streamed through in pieces.

  compress IN OUT     compress the file IN into the frame file OUT
  decompress IN OUT   decode the frames of IN into OUT, failing on a damaged or truncated
                      frame (its checksum, size and end are checked)
  --raw               a raw LZ4 block instead (no frame, no checksum, no stored size), as
                      the lz4* functions make them: compress takes at most ${MAX_SIZE} bytes
                      (512 MiB: what decompress can restore) and prints "uncompressedSize: N"
                      and "compressedSize: M" (on standard error when OUT is -)
  --size N            the exact uncompressed size of a raw block (required by decompress
                      --raw; at most ${MAX_SIZE})
  -                   as IN: standard input; as OUT: standard output
  -h, --help          show this help
  -V, --version       print the version

A file OUT is written as a new file that takes its place once complete (missing parent
directories are created), so OUT is left untouched when IN does not decode; standard output
may have received part of the data by then.

Exit status: 0 on success, 1 when a file could not be read or written or did not decode, 2
for a usage error.`;

function parse(argv) {
  const positional = [];
  let size;
  let raw = false;
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '-h' || arg === '--help') return { help: true };
    if (isVersionFlag(arg)) return { version: true };
    if (arg === '--raw') {
      raw = true;
    } else if (arg === '--size' || arg.startsWith('--size=')) {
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
  if (!raw) {
    if (size !== undefined) return { error: '--size applies to raw blocks only (decompress --raw)' };
    return { mode, input, output, raw };
  }
  if (mode === 'decompress' && size === undefined) {
    return { error: 'decompress --raw needs --size N (a raw block does not record its size)' };
  }
  if (mode === 'compress' && size !== undefined) {
    return { error: '--size applies to decompress only' };
  }
  return { mode, input, output, size, raw };
}

// Why `file` cannot be opened for writing, asked without creating or truncating it.
function writeError(file) {
  try {
    const fd = fs.openSync(file, fs.constants.O_WRONLY);
    // Windows may open a directory for writing; it is still no file to write.
    const directory = fs.fstatSync(fd).isDirectory();
    fs.closeSync(fd);
    if (directory) return strerror({ code: 'EISDIR' });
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
  // The add-on's fixed texts for an end that could not be opened (on Windows a directory may
  // open for writing and fail at the truncation): the file system says why.
  if (openReason && /cannot open file|failed to open file for writing|failed to truncate file/.test(err.message)) {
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

// A frame streamed between files, or descriptors 0 and 1 for -.
async function frame(tarvik, { mode, input, output }) {
  const fn = mode === 'compress' ? tarvik.lz4FrameCompressFile : tarvik.lz4FrameDecompressFile;
  await fn(input === '-' ? 0 : input, output === '-' ? 1 : output).catch((e) => {
    // Out of memory belongs to neither end.
    if (e.side !== 'input' && e.side !== 'output') throw typeof e.code === 'string' ? new Failure(e.message.replace(/^\w+: /, '')) : e;
    if (e.side === 'output' && output === '-' && e.syscall === 'write') {
      if (isClosedPipe(e)) endByClosedPipe();
      throw new OutputError(e);  // worded as every command words it
    }
    const end = e.side === 'input' ? input : output;
    const shown = end !== '-' ? end : e.side === 'input' ? 'standard input' : 'standard output';
    let reason = typeof e.syscall === 'string' ? strerror(e) : e.nativeMessage.replace(/^\w+: /, '');
    if (e.code === 'TARVIK_LZ4_NOT_A_FRAME' && /magic/.test(reason)) reason += '; a raw block needs --raw --size N';
    throw fail(shown, reason);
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
    if (!args.raw) await frame(require('../lz4-frame.js'), args);
    else await (args.mode === 'compress' ? compress : decompress)(native, args);
  } catch (err) {
    if (!(err instanceof Failure || err instanceof OutputError)) throw err;
    complain(`tarvik lz4: ${err.message}\n`);
    return 1;
  }
  return 0;
}

module.exports = { summary: 'compress or decompress a file as an LZ4 frame (.lz4) or a raw block', usage, main };
