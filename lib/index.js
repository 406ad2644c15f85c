'use strict';
// The public package: the add-on's flat functions, plus the classes built on them.
const native = require('./native.js');
const { XxHash128Stream, encodePaths } = require('./stream.js');
const { digestFile, digestFiles, digestFilesSequential } = require('./files.js');
const { FileHashCache } = require('./cache.js');

module.exports = { ...native, XxHash128Stream, encodePaths, digestFile, digestFiles, digestFilesSequential, FileHashCache };
