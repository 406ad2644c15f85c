'use strict';
// tarvik hash --tree: one digest for each directory tree, over the digests of its regular files
// in byte order of their relative paths.
const fs = require('fs');
const { walkTree } = require('../support/files.js');
const { native, strerror, openError, bytes, listDigests } = require('./common.js');

function hex(digest, littleEndian) {
  return littleEndian ? Buffer.from(digest).reverse().toString('hex') : digest.toString('hex');
}

function formatLine(name, digest, opts) {
  const h = hex(digest, opts.littleEndian);
  const nameBytes = typeof name === 'string' ? Buffer.from(name, 'utf8') : name;
  if (opts.tag) {
    return Buffer.concat([Buffer.from(`XXH128${opts.littleEndian ? '_LE' : ''} (`), nameBytes,
      Buffer.from(`) = ${h}\n`)]);
  }
  return Buffer.concat([Buffer.from(`${h}  `), nameBytes, Buffer.from('\n')]);
}

// Regular files under `root` (raw bytes), as relative paths in raw bytes, in ascending byte order.
function treeFiles(root) {
  return walkTree(root).sort(Buffer.compare);
}
const SLASH = Buffer.from('/');
const ZERO = Buffer.from([0]);

// Standard output gets only the digest line, so that runs over the same tree print the same
// bytes; the count, the time and the files that could not be read go to standard error.
async function hashTrees(opts, out, err) {
  let status = 0;
  for (const root of opts.files) {
    const started = process.hrtime.bigint();
    let files;
    try {
      if (!fs.statSync(root).isDirectory()) throw Object.assign(new Error(), { code: 'ENOTDIR' });
      files = treeFiles(root);
    } catch (e) {
      out.flush();
      err.write(bytes('tarvik hash: ', root, `: ${strerror(e)}\n`));
      err.flush();
      status = 1;
      continue;
    }
    const paths = files.map((f) => Buffer.concat([root, SLASH, f]));
    const digest = Buffer.alloc(16);
    try {
      await native().encodedPathsDigestFilesParallelTo(Buffer.concat(paths.flatMap((p) => [p, ZERO])), 0,
        digest, 0, true);
    } catch {
      out.flush();
      // Which ones: each file again, one by one.
      const digestOf = listDigests(paths);
      const results = await Promise.all(paths.map((p, j) => digestOf(j)));
      const unreadable = paths.filter((p, i) => results[i].error);
      for (const p of unreadable) {
        const reason = openError(p);
        err.write(bytes('tarvik hash: ', p, `: ${reason === 'Unknown error' ? 'a failure occurred reading the file' : reason}\n`));
      }
      err.write(bytes('tarvik hash: ', root, ': no digest, ',
        unreadable.length ? `${unreadable.length} of ${files.length} files could not be read\n` : 'files changed while read\n'));
      err.flush();
      status = 1;
      continue;
    }
    const ms = Number(process.hrtime.bigint() - started) / 1e6;
    out.write(formatLine(root, digest, opts));
    out.flush();
    err.write(bytes(root, `: ${files.length} ${files.length === 1 ? 'file' : 'files'} in ${ms.toFixed(1)} ms\n`));
    err.flush();
  }
  return status;
}

module.exports = { hashTrees };
