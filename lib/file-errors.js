'use strict';
// The add-on's file errors carry fixed messages and no path ("hashFile: cannot open file").
// On that failure path only, this finds which file failed and why, by trying it again through
// fs, and puts `path`, `code` ("ENOENT", "EACCES", "EISDIR", ...), `errno` and `syscall` on
// the error as fs errors have them, and words the message as fs does ("ENOENT: no such file or
// directory, open 'x'"). The add-on's fixed text stays in `nativeMessage`. A file that reads
// fine on the second try (it changed meanwhile) gets `path` but no code, when the path is known.
const fs = require('fs');
const path = require('path');
const util = require('util');

const READ_FAILURE = /cannot open file|cannot stat file|read error|could not be read/;
const WRITE_FAILURE = /failed to open file for writing|failed to truncate file|write error/;
const PROBE_BATCH = 32;

function fsFields(err) {
  return err && typeof err.code === 'string' ? { code: err.code, errno: err.errno, syscall: err.syscall } : null;
}

// Why reading `file` fails now (open, then one byte: a directory opens but does not read), or
// null when it reads. Opened as the add-on opens it, without waiting (a FIFO would hold the
// open until a writer came); what is neither a file nor a directory is refused with no code.
async function readFault(file) {
  let handle;
  try {
    handle = await fs.promises.open(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    const stat = await handle.stat();
    if (!stat.isFile() && !stat.isDirectory()) return { code: undefined };
    await handle.read(Buffer.alloc(1), 0, 1, 0);
    return null;
  } catch (err) {
    return fsFields(err) || { code: undefined };
  } finally {
    if (handle) await handle.close().catch(() => {});
  }
}

// Why writing `file` fails now, without creating anything: an existing file is opened for
// writing; for a missing one, the nearest existing ancestor must be a writable directory.
async function writeFault(file) {
  try {
    const handle = await fs.promises.open(file, 'r+');
    // Windows may open a directory for writing; it is still no file to write.
    const directory = (await handle.stat().finally(() => handle.close())).isDirectory();
    return directory ? { code: 'EISDIR', errno: errnoOf('EISDIR'), syscall: 'open' } : null;
  } catch (err) {
    if (err.code !== 'ENOENT') return fsFields(err);
  }
  let dir = path.resolve(String(file));
  for (;;) {
    const parent = path.dirname(dir);
    if (parent === dir) return null;
    dir = parent;
    let stat;
    try {
      stat = await fs.promises.stat(dir);
    } catch (err) {
      if (err.code === 'ENOENT') continue;
      return fsFields(err);
    }
    // What fs says of a path under a file: ENOTDIR, and on Windows ENOENT (the system reports
    // ERROR_PATH_NOT_FOUND) for the open itself.
    if (!stat.isDirectory()) {
      return process.platform === 'win32' ? { code: 'ENOENT', errno: errnoOf('ENOENT'), syscall: 'open' }
        : { code: 'ENOTDIR', errno: errnoOf('ENOTDIR'), syscall: 'mkdir' };
    }
    try {
      await fs.promises.access(dir, fs.constants.W_OK | fs.constants.X_OK);
      return null;
    } catch (err) {
      return fsFields(err);
    }
  }
}

// The errno fs gives for `code`: libuv's numbers differ by system (ENOTDIR is -20 on Linux and
// -4052 on Windows).
function errnoOf(code) {
  for (const [errno, [name]] of util.getSystemErrorMap()) if (name === code) return errno;
  return undefined;
}

// libuv's words for an errno, which fs messages use ("no such file or directory").
function reason(fault) {
  const entry = typeof fault.errno === 'number' ? util.getSystemErrorMap().get(fault.errno) : undefined;
  return entry ? entry[1] : 'unknown error';
}

// The stack begins with the message it was made with: it reads as the new one too.
function setMessage(err, message) {
  const head = `${err.name}: ${err.message}`;
  if (typeof err.stack === 'string' && err.stack.startsWith(head)) err.stack = `${err.name}: ${message}${err.stack.slice(head.length)}`;
  err.message = message;
}

function annotate(err, file, fault) {
  err.path = typeof file === 'string' ? file : Buffer.from(file).toString('utf8');
  if (fault && fault.code !== undefined) {
    err.code = fault.code;
    if (fault.errno !== undefined) err.errno = fault.errno;
    if (fault.syscall !== undefined) err.syscall = fault.syscall;
    setMessage(err, `${fault.code}: ${reason(fault)}, ${fault.syscall || 'open'} '${err.path}'`);
  } else {
    setMessage(err, `${err.nativeMessage}: '${err.path}'`);
  }
  return err;
}

// An add-on file error not yet annotated; it then keeps the add-on's text in `nativeMessage`.
function isFileError(err, pattern) {
  if (!(err instanceof Error) || err.path !== undefined || err.nativeMessage !== undefined || !pattern.test(err.message)) {
    return false;
  }
  err.nativeMessage = err.message;
  return true;
}

// The paths of an EncodedPathList, as Buffers (fs takes them as they are, UTF-8 or not).
function splitEncoded(list) {
  const paths = [];
  let start = 0;
  for (let i = 0; i < list.length; i++) {
    if (list[i] !== 0) continue;
    paths.push(Buffer.from(list.buffer, list.byteOffset + start, i - start));
    start = i + 1;
  }
  if (start < list.length) paths.push(Buffer.from(list.buffer, list.byteOffset + start, list.length - start));
  return paths;
}

// Rethrows `err` with the fields of the first file of `paths` that does not read; `paths` is
// one path or an EncodedPathList.
async function readFailure(err, paths) {
  if (!isFileError(err, READ_FAILURE)) throw err;
  if (typeof paths === 'string') throw annotate(err, paths, await readFault(paths));
  const list = splitEncoded(paths);
  for (let i = 0; i < list.length; i += PROBE_BATCH) {
    const batch = list.slice(i, i + PROBE_BATCH);
    const faults = await Promise.all(batch.map(readFault));
    const at = faults.findIndex((f) => f !== null);
    if (at >= 0) throw annotate(err, batch[at], faults[at]);
  }
  throw err;
}

async function writeFailure(err, file) {
  if (!isFileError(err, WRITE_FAILURE)) throw err;
  throw annotate(err, file, await writeFault(file));
}

module.exports = { readFailure, writeFailure };
