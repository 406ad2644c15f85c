'use strict';
// tarvik hash: XXH3-128 checksums of files, in the output format of xxh128sum (one
// "<32 hex digits>  <name>" line per file, names printed as given), verification of such lists
// the way `xxh128sum -c` does it, and one digest for a whole directory tree.
// The modes live in lib/cli/hash/ (list.js, check.js, tree.js, sharing common.js); this file
// holds the options and picks the mode, loading only that one.
const { UsageError, runCommand, isVersionFlag } = require('./support/command.js');
const { CommandLine } = require('./support/command-line.js');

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

On Linux names are used as the bytes the process was given, UTF-8 or not (elsewhere as Node
decoded them). Node's --title option, or a script that changes process.title, rewrites those
bytes: every name is then taken as Node decoded it, with bytes that are not UTF-8 replaced,
and such a file is not found.

Exit status, as xxh128sum's:
  0    every file was hashed (with --check: every listed file was read and matched)
  1    a file or list could not be read, a checksum did not match, a list held no valid
       line, standard output could not be written, or the options were wrong
  141  (killed by SIGPIPE) the reader of standard output went away: 'tarvik hash * | head -1'
       stops at once, as coreutils do (on Windows, which has no SIGPIPE, the exit status)`;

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

function main(argv, raw = CommandLine.fromText(argv)) {
  return runCommand('hash', usage, parseArgs, (opts, out, err) => {
    if (opts.check) return require('./hash/check.js').checkLists(opts, out, err);
    if (opts.tree) return require('./hash/tree.js').hashTrees(opts, out, err);
    return require('./hash/list.js').hashFiles(opts, out, err);
  }, argv, raw, { usageStatus: 1 });
}

module.exports = {
  summary: 'print or check XXH3-128 checksums (xxh128sum format), or hash a tree', usage, main,
};
