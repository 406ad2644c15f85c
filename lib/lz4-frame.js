'use strict';
// LZ4 frame files (what the `lz4` command reads and writes) as the package exports them:
// arguments checked first, every fault a rejection, and a failed system call worded as fs
// words it, with `path`, `code`, `errno` and `syscall`. The add-on streams the frame on its
// pool (src/lz4/frame.h).
const util = require('util');
const native = require('./native.js');
const v = require('./validate.js');

// A path, or a descriptor the caller keeps open (0 for standard input, 1 for output).
function end(name, value) {
  if (typeof value === 'number') return v.integer(name, value, 0x7fffffff);
  if (typeof value !== 'string') throw v.invalidType(name, 'of type string or number', value);
  return v.filePath(name, value);
}

function setMessage(err, message) {
  const head = `${err.name}: ${err.message}`;
  if (typeof err.stack === 'string' && err.stack.startsWith(head)) err.stack = `${err.name}: ${message}${err.stack.slice(head.length)}`;
  err.message = message;
}

// The add-on's text stays in `nativeMessage`; the file the failure was about goes in `path`
// (a descriptor in `fd`).
function annotate(err, input, output) {
  if (!(err instanceof Error) || (err.side !== 'input' && err.side !== 'output')) return err;
  const at = err.side === 'input' ? input : output;
  err.nativeMessage = err.message;
  if (typeof at === 'number') err.fd = at;
  else err.path = at;
  const where = typeof at === 'number' ? `fd ${at}` : `'${at}'`;
  if (typeof err.errno === 'number' && err.syscall) {
    err.code = util.getSystemErrorName(err.errno);
    const entry = util.getSystemErrorMap().get(err.errno);
    setMessage(err, `${err.code}: ${entry ? entry[1] : 'unknown error'}, ${err.syscall} ${where}`);
  } else {
    setMessage(err, `${err.message.replace(/^\w+: /, '')}: ${where}`);
  }
  return err;
}

async function run(fn, input, output) {
  const from = end('input', input);
  const to = end('output', output);
  return native[fn](from, to).catch((err) => { throw annotate(err, from, to); });
}

module.exports = {
  async lz4FrameCompressFile(input, output) {
    return run('lz4FrameCompressFile', input, output);
  },
  async lz4FrameDecompressFile(input, output) {
    return run('lz4FrameDecompressFile', input, output);
  },
};
