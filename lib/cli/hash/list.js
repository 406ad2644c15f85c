'use strict';
// tarvik hash FILE... and --files-from: the digest lines of the named files, written in the
// order given while the pool hashes the next list of them.
const fs = require('fs');
const { readList } = require('../support/files.js');
const {
  strerror, openError, splitNames, bytes, DASH, STDIN, hashStdin, HASH_BATCH, hashList, encodedList,
} = require('./common.js');

function isDirectory(p) {
  try {
    return fs.statSync(p).isDirectory();
  } catch {
    return false;
  }
}

// The names of a --files-from list, as bytes, or null (said on `err`) when it cannot be read.
function namesFrom(list, nul, err) {
  let data;
  try {
    data = readList(list);
  } catch (e) {
    err.write(bytes('tarvik hash: Could not open \'', list.equals(DASH) ? STDIN : list, `': ${strerror(e)}\n`));
    return null;
  }
  return splitNames(data, nul ? 0 : 0x0a);
}

// Checksum lines written straight into large Buffers, never built from pieces per line.
const HEX_DIGITS = Buffer.from('0123456789abcdef');
const LINE_CHUNK = 1 << 16;
class LineWriter {
  constructor(out, opts) {
    this.out = out;
    this.littleEndian = opts.littleEndian;
    this.tag = opts.tag ? Buffer.from(`XXH128${opts.littleEndian ? '_LE' : ''} (`) : null;
    this.buf = Buffer.allocUnsafe(LINE_CHUNK);
    this.pos = 0;
  }
  // The line of `name` for the 16 digest bytes at `at` in `digests`.
  line(name, digests, at) {
    const need = 32 + name.length + 8 + (this.tag ? this.tag.length : 0);
    if (this.pos + need > this.buf.length) {
      this.flush();
      if (need > this.buf.length) this.buf = Buffer.allocUnsafe(need);
    }
    const buf = this.buf;
    let pos = this.pos;
    if (this.tag) {
      pos += this.tag.copy(buf, pos);
      pos = copyName(name, buf, pos);
      buf[pos++] = 0x29;  // ') = '
      buf[pos++] = 0x20;
      buf[pos++] = 0x3d;
      buf[pos++] = 0x20;
    }
    for (let j = 0; j < 16; j++) {
      const b = digests[at + (this.littleEndian ? 15 - j : j)];
      buf[pos++] = HEX_DIGITS[b >> 4];
      buf[pos++] = HEX_DIGITS[b & 15];
    }
    if (!this.tag) {
      buf[pos++] = 0x20;
      buf[pos++] = 0x20;
      pos = copyName(name, buf, pos);
    }
    buf[pos++] = 0x0a;
    this.pos = pos;
  }
  // Hands the lines so far to the output, in order before anything written to it later.
  flush() {
    if (this.pos === 0) return;
    this.out.write(this.buf.subarray(0, this.pos));
    this.buf = Buffer.allocUnsafe(LINE_CHUNK);
    this.pos = 0;
  }
}

// A loop beats Buffer#copy's call for names of a usual length.
function copyName(name, buf, pos) {
  if (name.length > 64) return pos + name.copy(buf, pos);
  for (let j = 0; j < name.length; j++) buf[pos++] = name[j];
  return pos;
}

// The command line's EncodedPathList cut at entry boundaries into pieces of about HASH_BATCH
// entries, by size: counting entries would cost a look at every name.
function listPieces(list, count) {
  const pieces = [];
  const size = Math.ceil(list.length / Math.ceil(count / HASH_BATCH));
  for (let at = 0; at < list.length;) {
    const end = at + size >= list.length ? list.length : list.indexOf(0, at + size - 1) + 1;
    pieces.push(list.subarray(at, end));
    at = end;
  }
  return pieces;
}

// The lines of names[first, first + count) for their digests, all read, as one string: the
// names are texts that are exactly their bytes. Built whole, a line costs a few string joins
// where byte by byte it costs more than hashing the file does.
function textLines(names, first, count, digests, tag) {
  const hex = digests.toString('hex', 0, count * 16);
  let text = '';
  for (let k = 0, at = 0; k < count; k++, at += 32) {
    text += tag ? `${tag}${names[first + k]}) = ${hex.slice(at, at + 32)}\n` : `${hex.slice(at, at + 32)}  ${names[first + k]}\n`;
  }
  return text;
}

async function hashFiles(opts, out, err) {
  // A name in a list is a file name, - included; only an argument - is standard input.
  const listed = opts.filesFrom !== undefined;
  // Command-line names that are all exact texts, none of them standard input, go to the add-on
  // as the command line's own bytes and come back as text: nothing is done per name.
  const exact = !listed && opts.files.length && typeof opts.files.exact === 'function' ? opts.files.exact() : null;
  const texts = exact && exact.names.indexOf('-', exact.first) < 0 ? exact : null;
  const names = texts ? null : (listed ? namesFrom(opts.filesFrom, opts.nul, err) : opts.files.length ? Array.from(opts.files) : [DASH]);
  if (!texts && names === null) return 1;
  const isStdin = (name) => !listed && name.length === 1 && name[0] === 0x2d;
  const lines = new LineWriter(out, opts);
  const tag = opts.tag ? 'XXH128 (' : '';
  let status = 0;
  // The lists, each with its names' end (known for texts only once the digests are there: one
  // per entry). Each goes to the add-on when the one before is back, so that the lines of one
  // are written while the pool hashes the next. Queued all at once they would leave a backlog
  // behind busy workers, and each worker would stop to start another thread, one at a time under
  // the pool's lock, up to the pool's cap: that costs more than the overlap gains.
  const batches = [];
  if (texts) {
    for (const list of listPieces(texts.list, texts.names.length - texts.first)) batches.push({ list, to: -1 });
  } else {
    for (let from = 0; from < names.length; from += HASH_BATCH) {
      const to = Math.min(from + HASH_BATCH, names.length);
      batches.push({ from, to, list: null });
    }
  }
  const start = (b) => hashList(batches[b].list || encodedList(names, batches[b].from, batches[b].to, isStdin));
  let pending = batches.length ? start(0) : null;
  for (let b = 0, from = 0; b < batches.length; from = batches[b++].to) {
    const batch = await pending;
    if (b + 1 < batches.length) pending = start(b + 1);
    if (texts) batches[b].to = from + batch.status.length;
    const to = batches[b].to;
    if (texts && !opts.littleEndian && batch.status.indexOf(1) < 0 && batch.status.indexOf(2) < 0) {
      lines.flush();
      out.write(textLines(texts.names, texts.first + from, to - from, batch.digests, tag));
      continue;
    }
    let k = 0;  // the next result of this batch
    for (let i = from; i < to; i++) {
      const name = texts ? Buffer.from(texts.names[texts.first + i]) : names[i];
      let failure = null;
      if (isStdin(name)) {
        const r = await hashStdin();
        if (r.digest) lines.line(STDIN, r.digest, 0);
        else failure = 'read';
      } else {
        const s = batch.status[k];
        if (s === 0) lines.line(name, batch.digests, k * 16);
        // A directory opens but cannot be read; only then is it worth a stat to tell it apart.
        else failure = s === 1 ? 'open' : isDirectory(name) ? 'directory' : 'read';
        k++;
      }
      if (failure === null) continue;
      status = 1;
      const shown = isStdin(name) ? STDIN : name;
      lines.flush();
      out.flush();
      if (failure === 'directory') {
        err.write(bytes('tarvik hash: ', shown, ': Is a directory\n'));
      } else if (failure === 'open') {
        err.write(bytes('tarvik hash: Could not open \'', shown, `': ${openError(shown)}\n`));
      } else {
        // xxh128sum stops at the first file that opens but cannot be read.
        err.write(bytes('tarvik hash: ', shown, ': a failure occurred reading the input file\n'));
        err.flush();
        return status;
      }
      err.flush();
    }
  }
  lines.flush();
  return status;
}

module.exports = { hashFiles };
