'use strict';
// The arguments of the command line as the bytes the process was given. Node decodes argv as
// UTF-8, replacing what is not; /proc/self/cmdline still holds the bytes. Each one is used only
// when it decodes to the argument Node reports, so a command line that has been rewritten cannot
// shift names.
//
// Usually every argument is valid UTF-8, and then its text is exact: it encodes back to the very
// bytes. A CommandLine keeps that case as the texts and one buffer of the bytes (each argument
// followed by a NUL, an EncodedPathList already), so that nothing is done per name until one is
// needed as bytes; otherwise it keeps each argument's bytes.
//
// A changed process title (node --title, or a script setting process.title) rewrites the
// command line in place: its bytes then no longer decode to the arguments, and every name is
// taken as Node decoded it.
//
// Only Linux has /proc/self/cmdline. Elsewhere the arguments are Node's texts: on Windows they
// are UTF-16 and Node's texts hold them whole; on macOS a name that is not UTF-8 is taken as
// Node decoded it (and is then not found). Under wine the path reaches the Unix /proc of some
// other process, so it is not even tried there.
const fs = require('fs');

class CommandLine {
  // The arguments are text[first], text[first + 1] and on, as Node decoded them, kept where they
  // are: the array is never copied.
  // `list`: when every text is exact, their bytes, each followed by a NUL; null otherwise, and
  // then `pieces` holds each argument's bytes.
  constructor(text, first, list, pieces) {
    this.text = text;
    this.first = first;
    this.list = list;
    this.pieces = pieces;
  }

  // The arguments as texts that encode to them: what a caller that only passes JavaScript strings
  // means (its names are those strings in UTF-8).
  static fromText(text) {
    // A NUL would end a name early in the list: such a text is kept as bytes of its own.
    if (text.some((t) => t.includes('\0'))) return new CommandLine(text, 0, null, text.map((t) => Buffer.from(t)));
    return new CommandLine(text, 0, Buffer.from(text.length ? `${text.join('\0')}\0` : ''), null);
  }

  get length() {
    return this.text.length - this.first;
  }

  // Argument i as its bytes (a negative i counts from the end, as Array#at does).
  at(i) {
    const k = i < 0 ? i + this.length : i;
    if (!(k >= 0 && k < this.length)) return undefined;
    return this.pieces ? this.pieces[k] : Buffer.from(this.text[this.first + k]);
  }

  // The arguments from index `from` on.
  slice(from) {
    const k = Math.min(Math.max(from < 0 ? from + this.length : from, 0), this.length);
    if (this.pieces) return new CommandLine(this.text, this.first + k, null, this.pieces.slice(k));
    let offset = 0;
    for (let j = this.first; j < this.first + k; j++) offset += Buffer.byteLength(this.text[j]) + 1;
    return new CommandLine(this.text, this.first + k, this.list.subarray(offset), null);
  }

  // Each argument's bytes: with a list, views of it one after the other, which the add-on can
  // take as they lie.
  * [Symbol.iterator]() {
    if (!this.list) {
      yield* this.pieces;
      return;
    }
    for (let at = 0; at < this.list.length;) {
      const end = this.list.indexOf(0, at);
      yield this.list.subarray(at, end);
      at = end + 1;
    }
  }

  // When every text is exact: { names, first, list }, the arguments being names[first] and on,
  // and list their EncodedPathList. Otherwise null.
  exact() {
    return this.list ? { names: this.text, first: this.first, list: this.list } : null;
  }
}

// The last args.length arguments of the command line (`args` being what Node decoded) as a
// CommandLine.
// `platform` is the system to read it as (process.platform).
function commandLine(args, platform = process.platform) {
  let raw = null;
  try {
    if (platform === 'linux') raw = readCommandLine();
  } catch {
    // No /proc mounted: Node's texts.
  }
  if (raw === null) return CommandLine.fromText(args);
  if (args.length === 0) return new CommandLine(args, 0, Buffer.alloc(0), null);
  // One look at the whole tail: when it holds the very bytes of the arguments' texts joined by
  // NULs, every text is exact (Node's texts hold no lone surrogate, so their bytes are valid
  // UTF-8). Compared as bytes, so that no second text of them all is made.
  const joined = args.join('\0');
  const from = raw.length - Buffer.byteLength(joined) - 1;
  if (from >= 0 && (from === 0 || raw[from - 1] === 0) && raw[raw.length - 1] === 0 &&
      raw.subarray(from, raw.length - 1).equals(Buffer.from(joined))) {
    return new CommandLine(args, 0, raw.subarray(from), null);
  }
  return new CommandLine(args, 0, null, argumentBytes(raw, args));
}

// /proc/self/cmdline, read straight into one buffer: readFileSync takes longer over a file whose
// size the system does not report.
function readCommandLine() {
  const fd = fs.openSync('/proc/self/cmdline', 'r');
  try {
    let buffer = Buffer.allocUnsafe(1 << 18);
    let size = 0;
    for (;;) {
      if (size === buffer.length) {
        const grown = Buffer.allocUnsafe(buffer.length * 2);
        buffer.copy(grown, 0, 0, size);
        buffer = grown;
      }
      const n = fs.readSync(fd, buffer, size, buffer.length - size, null);
      if (n === 0) return buffer.subarray(0, size);
      size += n;
    }
  } finally {
    fs.closeSync(fd);
  }
}

// Each of `args` as its bytes in `raw` (the command line), when not every one is valid UTF-8:
// the last args.length pieces of the command line, each used only where it decodes to its
// argument (elsewhere the argument's text stands for it).
function argumentBytes(raw, args) {
  const parts = [];
  for (let start = 0; start < raw.length;) {
    const end = raw.indexOf(0, start);
    parts.push(raw.subarray(start, end < 0 ? raw.length : end));
    start = end < 0 ? raw.length : end + 1;
  }
  const tail = parts.slice(Math.max(0, parts.length - args.length));
  return args.map((a, i) => (tail.length === args.length && tail[i].toString() === a ? tail[i] : Buffer.from(a)));
}

module.exports = { CommandLine, commandLine };
