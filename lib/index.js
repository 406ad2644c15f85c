'use strict';
// The public package. Every function checks its arguments before it reaches the add-on
// (lib/api.js); `require('tarvik/native')` gives the add-on's flat functions unchecked.
// An export added here is also named in index.mjs and declared in index.d.ts.
const api = require('./api.js');
const { XxHash128Stream, encodePaths } = require('./stream.js');
const { digestFile, digestFiles, digestFilesSequential, digestEachFile } = require('./files.js');
const { FileHashCache } = require('./cache/file-hash-cache.js');

module.exports = {
  // The add-on's functions and numbers, in its order.
  ...api,
  // Streaming hashes.
  XxHash128Stream,
  encodePaths,
  // File digests as new Buffers.
  digestFile,
  digestFiles,
  digestFilesSequential,
  digestEachFile,
  // The file-hash cache.
  FileHashCache,
};
