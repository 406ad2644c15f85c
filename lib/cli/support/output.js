'use strict';
// What the commands write, and what becomes of them when it cannot be written. A reader that
// went away (`tarvik hash big/* | head -1`) ends the process as it ends coreutils: killed by
// SIGPIPE, at once, whatever work is left (on Windows, which has no SIGPIPE: status 141). Any other failure (a full disk, an I/O error) is an
// OutputError, which the command reports; no command reports success after one.
const fs = require('fs');
// Loaded when a write fails: the commands start faster without it.
const strerror = (e) => require('./os-error.js').strerror(e);

class OutputError extends Error {
  constructor(cause) {
    super(`write error: ${strerror(cause)}`, { cause });
    this.code = cause.code;
  }
}

// Node ignores SIGPIPE so that a closed pipe is an EPIPE error; giving the signal its default
// action back (libuv does when the last listener goes) and raising it ends the process the way
// a shell expects of a pipeline's writer. Another thread may take the signal: wait for it.
// Windows has no SIGPIPE: there the process exits at once with 141, the status a shell reports
// for a writer that SIGPIPE killed, so that a script tells it from success and from a failure.
function endByClosedPipe() {
  if (process.platform !== 'win32') {
    const listener = () => {};
    process.on('SIGPIPE', listener);
    process.removeListener('SIGPIPE', listener);
    process.kill(process.pid, 'SIGPIPE');
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1000);
  }
  process.exit(128 + 13);
}

// Whether a failed write means that the reader went away. Windows reports a pipe whose reader
// closed it as EPIPE or, for a pipe that is broken, as EOF (libuv's name for ERROR_BROKEN_PIPE).
function isClosedPipe(err) {
  return err.code === 'EPIPE' || (process.platform === 'win32' && err.code === 'EOF');
}

// Writes all of `data` (a string or bytes) to `fd` and returns only once every byte is out.
// Throws an OutputError when the descriptor fails; never returns on a closed pipe.
function writeAll(fd, data) {
  const bytes = typeof data === 'string' ? Buffer.from(data, 'utf8') : data;
  let off = 0;
  while (off < bytes.length) {
    try {
      off += fs.writeSync(fd, bytes, off);
    } catch (err) {
      // A descriptor Node made non-blocking (a terminal, a pipe it set up) answers EAGAIN
      // while the reader is behind.
      if (err.code === 'EAGAIN') continue;
      if (isClosedPipe(err)) endByClosedPipe();
      throw new OutputError(err);
    }
  }
}

// Whole lines collected and written in large pieces, in order. After a failure the rest is
// dropped, so that a command's final flush does not report the same failure twice.
class Output {
  constructor(fd) {
    this.fd = fd;
    this.parts = [];
    this.size = 0;
    this.failed = false;
  }
  write(text) {
    const b = typeof text === 'string' ? Buffer.from(text, 'utf8') : text;
    this.parts.push(b);
    this.size += b.length;
    if (this.size >= 1 << 16) this.flush();
  }
  // Returns once everything written so far is out; throws an OutputError when it cannot be.
  flush() {
    if (this.size === 0 || this.failed) return;
    const data = this.parts.length === 1 ? this.parts[0] : Buffer.concat(this.parts, this.size);
    this.parts = [];
    this.size = 0;
    try {
      writeAll(this.fd, data);
    } catch (err) {
      this.failed = true;
      throw err;
    }
  }
}

module.exports = { Output, OutputError, writeAll, endByClosedPipe, isClosedPipe };
