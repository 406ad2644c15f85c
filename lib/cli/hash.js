'use strict';
// tarvik hash: XXH3-128 checksums of files, in the output format of xxh128sum (one
// "<32 hex digits>  <name>" line per file, names printed as given), verification of such lists
// the way `xxh128sum -c` does it, and one digest for a whole directory tree.
const fs = require('fs');
const { Output } = require('./support/output.js');
const { UsageError, runCommand, isVersionFlag } = require('./support/command.js');
const { CommandLine } = require('./support/command-line.js');

// The add-on, loaded on first use: help and usage errors need none. So are the helpers that
// only failures and lists need: at 10,000 files every module loaded is a share of the run.
const native = () => require('../native.js');
const strerror = (e) => require('./support/os-error.js').strerror(e);
const openError = (p, flags) => require('./support/os-error.js').openError(p, flags);
const readStdin = () => require('./support/stdin.js').readStdin();
const splitNames = (data, separator) => require('./support/stdin.js').splitNames(data, separator);

const usage = `usage: tarvik hash [OPTION]... [FILE]...
       tarvik hash [OPTION]... --files-from NAMES [-0]
       tarvik hash --check [OPTION]... [LIST]...
       tarvik hash --tree DIR...

Print XXH3-128 checksums, byte for byte as xxh128sum prints them, so the two can be diffed.
With no FILE, or when FILE is -, read standard input. Files are hashed in parallel.

Options:
  -c, --check          read checksum lines from each LIST (standard input when there is none
                       or it is -) and verify them, as 'xxh128sum -c' does; both the GNU form
                       "<hex>  <name>" and the BSD form "XXH128 (<name>) = <hex>" are read,
                       and a line naming stdin checks what standard input holds
      --files-from NAMES
                       hash the files named in the file NAMES (standard input when it is -),
                       one name a line, as bytes; empty names are skipped and a name - is
                       the file of that name; no FILE may be given
  -0, --null           names in NAMES are separated by NUL bytes, not newlines
                       ('find . -type f -print0 | tarvik hash --files-from - -0')
      --tag            print BSD-style lines: XXH128 (<name>) = <hex>
      --little-endian  print (or, with --check, read) digests in little-endian byte order
  -H128, -H2           select XXH3-128, the only algorithm there is (accepted for
                       compatibility with xxh128sum)
      --tree           for each DIR print one digest of the whole tree: XXH3-128 over the
                       16-byte digests of its regular files, taken in ascending byte order of
                       their relative paths (symbolic links are not followed, .git is skipped;
                       names enter only through that order); the file count and the time
                       taken go to standard error, with the files that could not be read
  -h, --help           show this help
  -V, --version        print the version
  --                   end of options; every later argument is a FILE

Options that only matter with --check:
  -q, --quiet          do not print OK for each verified file
      --status         print nothing; the exit status tells the result
      --strict         fail on improperly formatted checksum lines
      --warn           warn about improperly formatted checksum lines

Options are read up to the first FILE; later arguments are all FILEs.

Exit status, as xxh128sum's:
  0    every file was hashed (with --check: every listed file was read and matched)
  1    a file or list could not be read, a checksum did not match, a list held no valid
       line, standard output could not be written, or the options were wrong
  141  (killed by SIGPIPE) the reader of standard output went away: 'tarvik hash * | head -1'
       stops at once, as coreutils do`;

// `raw` holds the same arguments as bytes (a CommandLine, or an array of Buffers): file names
// are taken from it.
function parseArgs(argv, raw) {
  const opts = { check: false, tree: false, tag: false, littleEndian: false, quiet: false,
    status: false, strict: false, warn: false, help: false, version: false, filesFrom: undefined,
    nul: false, files: [] };
  let i = 0;
  for (; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--') { i++; break; }
    if (a === '-' || !a.startsWith('-')) break;
    if (a === '--files-from' || a.startsWith('--files-from=')) {
      // The list's name is a file name: taken as bytes.
      if (a === '--files-from' && i + 1 >= argv.length) throw new UsageError("option '--files-from' needs a file");
      opts.filesFrom = a === '--files-from' ? raw.at(++i) : raw.at(i).subarray('--files-from='.length);
      continue;
    }
    if (isVersionFlag(a)) {
      opts.version = true;
      continue;
    }
    switch (a) {
      case '-c': case '--check': opts.check = true; break;
      case '--tree': opts.tree = true; break;
      case '--tag': opts.tag = true; break;
      case '--little-endian': opts.littleEndian = true; break;
      case '-q': case '--quiet': opts.quiet = true; break;
      case '--status': opts.status = true; break;
      case '--strict': opts.strict = true; break;
      case '--warn': opts.warn = true; break;
      case '-h': case '--help': opts.help = true; break;
      case '-0': case '--null': opts.nul = true; break;
      case '-H2': case '-H128': break;
      default:
        if (/^-H\d+$/.test(a)) throw new UsageError(`unsupported algorithm '${a.slice(2)}': only XXH3-128 (-H2, -H128) is available`);
        throw new UsageError(`unknown option '${a}'`);
    }
  }
  opts.files = raw.slice(i);
  if (opts.check && opts.tree) throw new UsageError('--check and --tree cannot be combined');
  if (opts.tree && opts.files.length === 0) throw new UsageError('--tree needs a directory');
  if (opts.filesFrom !== undefined) {
    if (opts.check || opts.tree) throw new UsageError('--files-from names files to hash: not with --check or --tree');
    if (opts.files.length) throw new UsageError('--files-from takes no FILE arguments: the list names them all');
    if (opts.filesFrom.length === 0) throw new UsageError("option '--files-from' needs a file");
  } else if (opts.nul) {
    throw new UsageError('-0 applies to the names of --files-from only');
  }
  return opts;
}

// Text and raw names joined into the bytes of one message: names are printed as given.
function bytes(...parts) {
  return Buffer.concat(parts.map((x) => (typeof x === 'string' ? Buffer.from(x) : x)));
}
const DASH = Buffer.from('-');
const STDIN = Buffer.from('stdin');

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

// Standard input, streamed through one state. Resolves to the digest, or null on a read error.
async function digestStdin() {
  const { XxHash128Stream } = require('../stream.js');
  const h = new XxHash128Stream();
  try {
    for await (const chunk of fs.createReadStream('', { fd: 0, autoClose: false, highWaterMark: 1 << 20 })) {
      h.update(chunk);
    }
  } catch {
    return null;
  }
  return h.digest();
}

// Each read of standard input waits for the one before and takes what it left, as xxh128sum's
// do: '- -' hashes the input, then nothing; so does a second "stdin" line of a list.
let stdinTurn = Promise.resolve();
function hashStdin() {
  const turn = stdinTurn.then(digestStdin);
  stdinTurn = turn;
  return turn.then((d) => (d ? { digest: d } : { error: 'read' }));
}

// Runs `start(i)` for i in [0, count) with at most `width` promises in flight, handing each
// result to `take(i, result)` in index order. `take` returning false stops everything.
async function inOrder(count, width, start, take) {
  const pending = new Map();
  let next = 0;
  const launch = () => {
    while (next < count && pending.size < width) {
      const i = next++;
      pending.set(i, start(i));
    }
  };
  launch();
  for (let i = 0; i < count; i++) {
    const result = await pending.get(i);
    pending.delete(i);
    if (take(i, result) === false) {
      await Promise.allSettled(pending.values());
      return false;
    }
    launch();
  }
  return true;
}

const IN_FLIGHT = 256;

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

// Checksum lines written straight into large Buffers: at 10,000 files, building each line from
// pieces costs more than hashing the files does.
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

// Files go to the add-on in lists of about this many, one list after the other: the pool hashes
// one while the lines of the one before are written. Lists of 1,024 cost more in round trips
// than they save in the wait for the last list's lines.
const HASH_BATCH = 4096;

// Every file of an EncodedPathList, hashed in one call: { digests, status }, in order (status 0
// read, 1 could not be opened, 2 a read failed).
function hashList(list) {
  return native().encodedPathsDigestEachFile(list, 0);
}

// names[from, to) less standard input as an EncodedPathList. Names cut from one buffer (the
// command line, a NUL-separated list) lie one after the other, each followed by its NUL: a
// list already.
function encodedList(names, from, to, isStdin) {
  const first = names[from];
  const all = new Uint8Array(first.buffer);
  let end = first.byteOffset;
  for (let i = from; i < to; i++) {
    const name = names[i];
    if (name.buffer !== first.buffer || name.byteOffset !== end || isStdin(name) || all[end + name.length] !== 0) break;
    end += name.length + 1;
    if (i === to - 1) return Buffer.from(first.buffer, first.byteOffset, end - first.byteOffset);
  }
  let size = 0;
  for (let i = from; i < to; i++) if (!isStdin(names[i])) size += names[i].length + 1;
  const list = Buffer.allocUnsafe(size);
  let at = 0;
  for (let i = from; i < to; i++) {
    const name = names[i];
    if (isStdin(name)) continue;
    at += name.copy(list, at);
    list[at++] = 0;
  }
  return list;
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

// The digest of names[j] as { digest } or { error: 'open' | 'read' }, the names hashed a list of
// HASH_BATCH at a time: each list when the first of its names is asked for, or when the list
// before it is back, so that the pool hashes one while the lines of the one before are checked.
function listDigests(names) {
  const lists = [];
  const start = (b) => {
    if (!lists[b]) {
      const from = b * HASH_BATCH;
      lists[b] = hashList(encodedList(names, from, Math.min(from + HASH_BATCH, names.length), () => false));
    }
    return lists[b];
  };
  return (j) => {
    const b = Math.floor(j / HASH_BATCH);
    const k = j - b * HASH_BATCH;
    return start(b).then(({ digests, status }) => {
      if ((b + 1) * HASH_BATCH < names.length) start(b + 1);
      return status[k] === 0 ? { digest: digests.subarray(16 * k, 16 * k + 16) } : { error: status[k] === 1 ? 'open' : 'read' };
    });
  };
}

// Splits a checksum line into { name (Buffer), digest (Buffer, big-endian) } or null, reading
// lines as xxh128sum does: "<hex>  <name>" (the name starts two bytes after the first space)
// or "XXH128 (<name>) = <hex>".
const HEX = /^[0-9a-fA-F]{32}$/;
function parseLine(line, littleEndian) {
  const space = line.indexOf(0x20);
  if (space < 0) return null;
  if (line[space + 1] === 0x28 /* ( */) {
    const algo = line.subarray(0, space).toString('latin1');
    if (algo !== 'XXH128' && algo !== 'XXH128_LE') return null;
    const close = line.lastIndexOf(Buffer.from(') = '));
    if (close < space + 2) return null;
    const h = line.subarray(close + 4).toString('latin1');
    if (!HEX.test(h)) return null;
    const digest = Buffer.from(h, 'hex');
    return { name: line.subarray(space + 2, close), digest: algo === 'XXH128_LE' ? digest.reverse() : digest };
  }
  if (space !== 32) return null;  // XXH32 and XXH64 lines have no place in an XXH128 list
  const h = line.subarray(0, 32).toString('latin1');
  if (!HEX.test(h)) return null;
  const digest = Buffer.from(h, 'hex');
  const name = line.subarray(Math.min(space + 2, line.length));
  return { name, digest: littleEndian ? digest.reverse() : digest };
}

function readList(name) {
  if (name.equals(DASH)) return readStdin();
  return fs.readFileSync(name);
}

function splitLines(data) {
  const lines = [];
  let start = 0;
  while (start < data.length) {
    let end = data.indexOf(0x0a, start);
    if (end < 0) end = data.length;
    lines.push(data.subarray(start, end));
    start = end + 1;
  }
  return lines;
}

// Returns true when the list verified, false when it did not, or 'abort' after a read failure.
async function checkList(listName, opts, out, err) {
  const shown = listName.equals(DASH) ? STDIN : listName;
  let data;
  let failure;
  try {
    data = readList(listName);
  } catch (e) {
    // A directory opens and yields no line, as it does for xxh128sum.
    if (e.code === 'EISDIR') data = Buffer.alloc(0);
    else failure = e;
  }
  if (failure) {
    out.flush();
    err.write(bytes('tarvik hash: Could not open \'', shown, `': ${strerror(failure)}\n`));
    err.flush();
    return false;
  }
  // A line ends at a NUL byte, as the C string xxh128sum reads it into does.
  const lines = splitLines(data).map((line) => {
    const nul = line.indexOf(0);
    return nul < 0 ? line : line.subarray(0, nul);
  });
  const report = { proper: 0, improper: 0, unreadable: 0, mismatched: 0 };
  const entries = lines.map((line, i) => ({ number: i + 1, parsed: parseLine(line, opts.littleEndian), file: -1 }));
  // The files the lines name go to the add-on in lists, as the names of `tarvik hash` do.
  const files = [];
  for (const entry of entries) {
    const name = entry.parsed && entry.parsed.name;
    if (name && name.length !== 0 && !name.equals(STDIN)) entry.file = files.push(name) - 1;
  }
  const digestOf = listDigests(files);

  const completed = await inOrder(entries.length, IN_FLIGHT, (i) => {
    const { parsed } = entries[i];
    if (!parsed) return null;
    if (parsed.name.length === 0) return { error: 'open', reason: openError(parsed.name) };
    // The name xxh128sum gives standard input in the lines it prints.
    if (parsed.name.equals(STDIN)) return hashStdin();
    return digestOf(entries[i].file);
  }, (i, r) => {
    const { number, parsed } = entries[i];
    if (!parsed) {
      report.improper++;
      if (opts.warn) {
        out.flush();
        err.write(bytes(shown, `:${number}: Error: Improperly formatted checksum line.\n`));
        err.flush();
      }
      return true;
    }
    report.proper++;
    if (r.error === 'read') {
      out.flush();
      err.write(bytes('tarvik hash: ', parsed.name, ': a failure occurred reading the input file\n'));
      err.flush();
      return false;
    }
    if (r.error) {
      report.unreadable++;
      if (!opts.status) {
        const reason = r.reason || openError(parsed.name);
        out.write(bytes(shown, `:${number}: Could not open or read '`, parsed.name, `': ${reason}.\n`));
      }
      return true;
    }
    const ok = r.digest.equals(parsed.digest);
    if (!ok) report.mismatched++;
    if (!opts.status && !(ok && opts.quiet)) {
      out.write(bytes(parsed.name, ok ? ': OK\n' : ': FAILED\n'));
    }
    return true;
  });
  if (!completed) return 'abort';

  if (report.proper === 0) {
    out.flush();
    err.write(bytes(shown, ': no properly formatted xxHash checksum lines found\n'));
    err.flush();
  } else if (!opts.status) {
    const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;
    if (report.improper) out.write(`${plural(report.improper, 'line is', 'lines are')} improperly formatted\n`);
    if (report.unreadable) out.write(`${plural(report.unreadable, 'listed file', 'listed files')} could not be read\n`);
    if (report.mismatched) {
      out.write(`${plural(report.mismatched, 'computed checksum', 'computed checksums')} did NOT match\n`);
    }
  }
  return report.proper !== 0 && report.mismatched === 0 && report.unreadable === 0 &&
    (!opts.strict || report.improper === 0);
}

async function checkLists(opts, out, err) {
  const lists = opts.files.length ? opts.files : [DASH];
  let ok = true;
  for (const list of lists) {
    const r = await checkList(list, opts, out, err);
    if (r === 'abort') return 1;
    ok = r && ok;
  }
  return ok ? 0 : 1;
}

// Regular files under `root` as '/'-separated relative paths, unsorted: raw bytes with
// encoding 'buffer' (names are not always UTF-8; `root` is then bytes too), strings with 'utf8',
// or with 'latin1' strings of one character a byte (`root` too): as exact as bytes, and cheaper
// to join. Symbolic links are not followed; .git folders are skipped. `tarvik changed` walks
// its default list the same way.
function walkTree(root, encoding = 'buffer') {
  const bytes = encoding === 'buffer';
  const folder = encoding === 'latin1' ? (dir) => Buffer.from(dir, 'latin1') : (dir) => dir;
  const join = bytes ? (a, b) => Buffer.concat([a, SLASH, b]) : (a, b) => `${a}/${b}`;
  const isGit = bytes ? (name) => name.equals(GIT) : (name) => name === '.git';
  const files = [];
  const walk = (dir, prefix) => {
    for (const entry of fs.readdirSync(folder(dir), { withFileTypes: true, encoding })) {
      const name = entry.name;
      if (isGit(name)) continue;
      const rel = prefix ? join(prefix, name) : name;
      if (entry.isDirectory()) walk(join(dir, name), rel);
      else if (entry.isFile()) files.push(rel);
    }
  };
  walk(root, null);
  return files;
}

// Regular files under `root` (raw bytes), as relative paths in raw bytes, in ascending byte order.
function treeFiles(root) {
  return walkTree(root).sort(Buffer.compare);
}
const GIT = Buffer.from('.git');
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

function main(argv, raw = CommandLine.fromText(argv)) {
  return runCommand('hash', usage, parseArgs, (opts, out, err) => {
    if (opts.check) return checkLists(opts, out, err);
    if (opts.tree) return hashTrees(opts, out, err);
    return hashFiles(opts, out, err);
  }, argv, raw, { usageStatus: 1 });
}

module.exports = {
  summary: 'print or check XXH3-128 checksums (xxh128sum format), or hash a tree', usage, main,
  // Shared with the other commands (the frame and Output now live in lib/cli/support/).
  Output, UsageError, runCommand, readList, walkTree,
};
