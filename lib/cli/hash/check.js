'use strict';
// tarvik hash --check: checksum lines read as xxh128sum -c reads them, their files hashed a
// list at a time, the verdicts printed in line order.
const { readList } = require('../support/files.js');
const { strerror, openError, bytes, DASH, STDIN, hashStdin, listDigests } = require('./common.js');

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

module.exports = { checkLists };
