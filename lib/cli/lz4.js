'use strict';
// tarvik lz4 compress|decompress IN OUT [--size N]: raw LZ4 blocks to and from files. A raw
// block does not record its uncompressed size, so compress prints it and decompress needs it.
const fs = require('fs');

const MAX_SIZE = 268435456;

const usage = `usage: tarvik lz4 compress IN OUT
       tarvik lz4 decompress IN OUT --size N

Raw LZ4 blocks (no frame, no checksum, no stored size), as the lz4* functions make them.

  compress IN OUT     compress the file IN (at most 512 MiB) into the block file OUT and print
                      "uncompressedSize: N" and "compressedSize: M"
  decompress IN OUT   decode the block file IN into OUT, creating OUT's missing parent
                      directories; OUT is left untouched when the block does not decode
  --size N            the exact uncompressed size (required by decompress; at most ${MAX_SIZE})
  -h, --help          show this help`;

function parse(argv) {
  const positional = [];
  let size;
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '-h' || arg === '--help') return { help: true };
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

async function main(argv) {
  const args = parse(argv);
  if (args.help) {
    process.stdout.write(usage + '\n');
    return 0;
  }
  if (args.error) {
    process.stderr.write(`tarvik lz4: ${args.error}\n${usage}\n`);
    return 2;
  }
  // Loaded here, not at the top: `tarvik --help` reads every command's summary, and must work
  // before the add-on is built.
  const native = require('../native.js');
  // The add-on's messages name no path; say which file they are about.
  const fail = (file) => (err) => {
    throw new Error(err.code ? err.message : `${file}: ${err.message}`);
  };
  try {
    if (args.mode === 'compress') {
      const { data, uncompressedSize } =
        await native.lz4ReadAndCompress(args.input).catch(fail(args.input));
      await fs.promises.writeFile(args.output, data);
      process.stdout.write(`uncompressedSize: ${uncompressedSize}\ncompressedSize: ${data.length}\n`);
    } else {
      const block = await fs.promises.readFile(args.input);
      await native.lz4DecompressAndWrite(block, args.size, args.output).catch((err) =>
        fail(/decompression/.test(err.message) ? args.input : args.output)(err));
    }
  } catch (err) {
    process.stderr.write(`tarvik lz4: ${err.message}\n`);
    return 1;
  }
  return 0;
}

module.exports = { summary: 'compress or decompress a file as a raw LZ4 block', usage, main };
