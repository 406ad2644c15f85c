'use strict';
// Finding and reading the files a command is given: a list named on the command line (or
// standard input), and the regular files of a tree.
const fs = require('fs');

const readStdin = () => require('./stdin.js').readStdin();
const DASH = Buffer.from('-');
const GIT = Buffer.from('.git');
const SLASH = Buffer.from('/');

// The bytes of the file `name`, or of standard input when it is -.
function readList(name) {
  if (name.equals(DASH)) return readStdin();
  return fs.readFileSync(name);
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


module.exports = { DASH, readList, walkTree };
