'use strict';
// Standard input read whole and synchronously: the commands that take it (a list, a block to
// decompress, a file to compress) need all of it before they can start.
const fs = require('fs');

// Everything standard input holds, or null once it holds more than `limit` bytes. A
// non-blocking descriptor (a terminal or pipe Node set up) answers EAGAIN until data comes.
function readStdin(limit = Infinity) {
  const chunks = [];
  let size = 0;
  const buffer = Buffer.allocUnsafe(1 << 20);
  for (;;) {
    let n;
    try {
      n = fs.readSync(0, buffer, 0, buffer.length, null);
    } catch (e) {
      if (e.code === 'EAGAIN') continue;
      if (e.code === 'EOF') break;
      throw e;
    }
    if (n === 0) break;
    size += n;
    if (size > limit) return null;
    chunks.push(Buffer.from(buffer.subarray(0, n)));
  }
  return Buffer.concat(chunks, size);
}

// The names of a list, one per `separator` byte (a newline, or NUL for -0); empty ones are
// skipped. Each name is a view of `data`, its bytes as they stand.
function splitNames(data, separator) {
  const names = [];
  for (let start = 0; start < data.length;) {
    let end = data.indexOf(separator, start);
    if (end < 0) end = data.length;
    if (end > start) names.push(data.subarray(start, end));
    start = end + 1;
  }
  return names;
}

module.exports = { readStdin, splitNames };
