'use strict';
// Lists of relative paths as the file-hash cache stores them: UTF-8, '/'-separated, unique, in
// ascending byte order (a path before every longer path it is a prefix of), none of them able
// to leave the root, each spelt one way only (no empty or "." segment, no trailing '/').
// Every TypeError and RangeError here is about an argument, and carries Node's code for it.
const path = require('path');
const { ArgumentTypeError: TypeError, ArgumentRangeError: RangeError } = require('./validate.js');

// Byte order of UTF-8 is code-point order. UTF-16 code-unit order (what `<` and the default
// sort use) agrees with it except between a surrogate pair and a code unit in U+E000..U+FFFF,
// so strings without surrogates can be compared with `<`.
const SURROGATE = /[\uD800-\uDFFF]/;

function compareCodePoints(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    const x = a.charCodeAt(i);
    const y = b.charCodeAt(i);
    if (x === y) continue;
    // A surrogate (part of a code point above U+FFFF) sorts after every BMP code unit.
    const xs = x >= 0xd800 && x <= 0xdfff;
    const ys = y >= 0xd800 && y <= 0xdfff;
    if (xs !== ys) return xs ? 1 : -1;
    return x < y ? -1 : 1;
  }
  return a.length - b.length;
}
const compareUnits = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

// Sorts strings in place into the byte order of their UTF-8 forms and returns the array.
// Already sorted input (the common case: the same list every run) costs one pass.
const comparatorFor = (strings) => (strings.some((s) => SURROGATE.test(s)) ? compareCodePoints : compareUnits);
function sortUtf8(strings) {
  const compare = comparatorFor(strings);
  for (let i = 1; i < strings.length; i++) {
    if (compare(strings[i - 1], strings[i]) > 0) return strings.sort(compare);
  }
  return strings;
}

// The rule a stored path must meet: not absolute under either separator, no drive letter, and
// no segment that is exactly "..". Single dots and names merely containing ".." are fine.
const UNSAFE = /^[/\\]|^[\x00-\x7f]:|^\.\.(?:$|[/\\])|[/\\]\.\.(?:$|[/\\])/;
// Another spelling of a path that has a shorter one ("./a", "a/", "a//b", "a/./b"): stored as
// given, it would be a second entry for the same file.
const NONCANONICAL = /(?:^|\/)\.(?:$|\/)|\/\/|\/$/;

// Whether `p` (a non-empty string without NUL) meets the rules above, in its canonical
// spelling and well-formed Unicode: a path a list may hold. Callers with names from the file
// system ask first.
function storablePath(p) {
  return !UNSAFE.test(p) && !NONCANONICAL.test(p) && p.isWellFormed();
}

function describe(value) {
  return typeof value === 'string' ? JSON.stringify(value) : typeof value;
}

// Checks and sorts a list of relative paths for a cache. `who` prefixes the messages. `room`
// is how many bytes a path may have once joined to the root. Returns { paths (sorted, frozen
// copy), encoded (EncodedPathList: each path's bytes and a NUL; the caller must not change
// it) }; throws a TypeError or RangeError before anything touches the file system.
function relativePathList(list, who, room = 4095) {
  if (!Array.isArray(list)) {
    throw new TypeError(`${who}: files must be an array of relative path strings, got ${describe(list)}`);
  }
  // A build tool that reopens its cache hands over the same array each time: an element-wise
  // identity check against a snapshot proves it unchanged far faster than checking it again.
  const known = checkedLists.get(list);
  if (known && room >= known.room && sameElements(list, known.snapshot)) return known.result;
  const result = checkList(list, who, room);
  checkedLists.set(list, { snapshot: list.slice(), room, result });
  return result;
}
const checkedLists = new WeakMap();

function sameElements(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

// One scan of all the paths joined by NULs finds whatever needs a closer look: a path that may
// leave the root, or surrogates (which change the byte order, and may be lone). A match only
// sends the list through the path-by-path checks, which say what is wrong.
const SUSPECT = /[\uD800-\uDFFF]|(?:^|\0)(?:[/\\]|[\x00-\x7f]:)|(?:^|[\0/\\])\.\.?(?:$|[\0/\\])|\/(?:$|[\0/])/;

function checkList(list, who, room) {
  const paths = list.slice();
  let longest = 0;
  for (let i = 0; i < paths.length; i++) {
    const p = paths[i];
    if (typeof p !== 'string') {
      throw new TypeError(`${who}: files[${i}] must be a string, got ${describe(p)}`);
    }
    if (p.length === 0) throw new TypeError(`${who}: files[${i}] is an empty path`, 'ERR_INVALID_ARG_VALUE');
    if (p.includes('\0')) throw new TypeError(`${who}: files[${i}] contains a NUL character`, 'ERR_INVALID_ARG_VALUE');
    if (p.length > longest) longest = p.length;
  }
  // A path of n UTF-16 units has at most 3n UTF-8 bytes; measure only the ones that may not fit.
  if (longest * 3 > room) {
    paths.forEach((p, i) => {
      if (p.length * 3 > room && Buffer.byteLength(p) > room) {
        throw new RangeError(`${who}: files[${i}] is too long: the root and the path exceed 4095 bytes`);
      }
    });
  }
  let joined = paths.join('\0');
  let compare = compareUnits;
  if (SUSPECT.test(joined)) {
    paths.forEach((p, i) => {
      if (UNSAFE.test(p)) {
        throw new TypeError(`${who}: files[${i}] ${JSON.stringify(p)} is not a path inside the root ` +
          '(absolute, drive letter or ".." segment)', 'ERR_INVALID_ARG_VALUE');
      }
      if (NONCANONICAL.test(p)) {
        throw new TypeError(`${who}: files[${i}] ${JSON.stringify(p)} is not in canonical form ` +
          `(write it as ${JSON.stringify(canonical(p))})`, 'ERR_INVALID_ARG_VALUE');
      }
      if (!p.isWellFormed()) {
        throw new TypeError(`${who}: files[${i}] ${JSON.stringify(p)} is not valid Unicode (lone surrogate)`, 'ERR_INVALID_ARG_VALUE');
      }
      if (SURROGATE.test(p)) compare = compareCodePoints;
    });
  }
  // Sorted already (one pass that also finds neighbours listed twice), or sorted now. Without
  // surrogates a strictly ascending list costs one `<` per neighbour.
  let order = 1;
  for (let i = 1; i < paths.length && order > 0; i++) {
    if (compare === compareUnits && paths[i - 1] < paths[i]) continue;
    order = compare(paths[i], paths[i - 1]);
  }
  if (order < 0) {
    paths.sort(compare);
    joined = paths.join('\0');
    order = 1;
    for (let i = 1; i < paths.length && order !== 0; i++) order = paths[i] === paths[i - 1] ? 0 : 1;
  }
  if (order === 0) {
    const twice = paths.find((p, i) => i > 0 && p === paths[i - 1]);
    throw new TypeError(`${who}: ${JSON.stringify(twice)} is listed twice`, 'ERR_INVALID_ARG_VALUE');
  }
  const encoded = Buffer.from(paths.length ? `${joined}\0` : '', 'utf8');
  return Object.freeze({ paths: Object.freeze(paths), encoded });
}

// The canonical spelling of a relative path: no "." or empty segment, no trailing '/'.
function canonical(p) {
  const n = path.posix.normalize(p);
  return n.length > 1 && n.endsWith('/') ? n.slice(0, -1) : n;
}

// Hints as the cache's paths: relative to the root (made canonical), or absolute under the
// root (made relative). A hint that names no path under the root is refused: taken as given,
// it would name nothing, and the file it was meant for would count as unchanged. Returns
// { encoded (EncodedPathList), count }.
function hintList(list, who, rootDir) {
  if (!Array.isArray(list)) {
    throw new TypeError(`${who}: hints must be an array of path strings, got ${describe(list)}`);
  }
  const out = new Array(list.length);
  for (let i = 0; i < list.length; i++) {
    const h = list[i];
    if (typeof h !== 'string') throw new TypeError(`${who}: hints[${i}] must be a path string, got ${describe(h)}`);
    if (h.length === 0 || h.includes('\0')) {
      throw new TypeError(`${who}: hints[${i}] must be a non-empty path without NUL characters`, 'ERR_INVALID_ARG_VALUE');
    }
    const rel = h.startsWith('/') ? path.posix.relative(rootDir, h) : canonical(h);
    if (rel === '' || rel === '.' || rel === '..' || rel.startsWith('../') || rel.startsWith('/')) {
      throw new TypeError(`${who}: hints[${i}] ${JSON.stringify(h)} is not a path inside the root ${JSON.stringify(rootDir)}`,
        'ERR_INVALID_ARG_VALUE');
    }
    out[i] = rel;
  }
  return { encoded: Buffer.from(out.map((p) => `${p}\0`).join(''), 'utf8'), count: out.length };
}

module.exports = { sortUtf8, compareCodePoints, relativePathList, hintList, storablePath };
