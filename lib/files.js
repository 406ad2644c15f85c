'use strict';
// Promise helpers over the add-on's file digests. Every digest is a Digest128: 16 bytes, the
// high 64 bits then the low 64 bits of XXH3-128, each big-endian (what xxh128sum prints).
const native = require('./native.js');
const v = require('./validate.js');
const { readFailure } = require('./file-errors.js');

// The Digest128 of one file's contents, as a new 16-byte Buffer. With throwOnError false an
// unreadable file resolves with 16 zero bytes instead of rejecting.
async function digestFile(path, options) {
  v.filePath('path', path);
  const throwOnError = v.throwOnErrorOption(v.options(options));
  return native.digestFileTo(path, Buffer.alloc(16), 0, throwOnError).catch((err) => readFailure(err, path));
}

// One digest for a list of files, hashed in parallel: XXH3-128 of the files' Digest128s in
// list order (16 zero bytes for an unreadable file when throwOnError is false). The result does
// not depend on `concurrency` (wanted number of jobs, 0 for automatic).
async function digestFiles(paths, options) {
  const list = v.pathList('paths', paths);
  const opts = v.options(options);
  return native.encodedPathsDigestFilesParallelTo(list, v.concurrencyOption(opts), Buffer.alloc(16), 0,
    v.throwOnErrorOption(opts)).catch((err) => readFailure(err, list));
}

// One digest of the files' contents concatenated in list order, read on one thread: the same as
// xxh128sum over `cat` of the files. With throwOnError false unreadable files are skipped.
async function digestFilesSequential(paths, options) {
  const list = v.pathList('paths', paths);
  const throwOnError = v.throwOnErrorOption(v.options(options));
  return native.encodedPathsDigestFilesSequentialTo(list, Buffer.alloc(16), 0, throwOnError)
    .catch((err) => readFailure(err, list));
}

// Every file's own Digest128, the files hashed in parallel: { digests, status }, with file i's
// digest at bytes 16 i to 16 i + 16 of `digests` and status[i] 0 when it was read, 1 when it
// could not be opened, 2 when reading it failed (its digest is then 16 zero bytes). With
// throwOnError (the default) such a file rejects the promise instead, naming the first one.
async function digestEachFile(paths, options) {
  const fn = 'digestEachFile';
  const list = v.pathList('paths', paths);
  const opts = v.options(options);
  const concurrency = v.concurrencyOption(opts);
  const throwOnError = v.throwOnErrorOption(opts);
  const result = await native.encodedPathsDigestEachFile(list, concurrency);
  if (throwOnError) {
    const { status } = result;
    for (let i = 0; i < status.length; i++) {
      if (status[i] !== 0) {
        const err = new Error(`${fn}: one or more files could not be read`);
        return readFailure(err, Array.isArray(paths) ? paths[i] : entry(list, i));
      }
    }
  }
  return result;
}

// Entry i of an EncodedPathList, as its bytes (an empty one as '').
function entry(list, i) {
  let start = 0;
  for (let k = 0; k < i; k++) start = list.indexOf(0, start) + 1;
  const bytes = list.subarray(start, list.indexOf(0, start));
  return bytes.length === 0 ? '' : bytes;
}

module.exports = { digestFile, digestFiles, digestFilesSequential, digestEachFile };
