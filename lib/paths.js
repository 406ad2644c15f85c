'use strict';
// Lists of relative paths as the file-hash cache stores them: bytes (any but NUL; a string is
// its UTF-8), '/'-separated, unique, in ascending byte order (a path before every longer path
// it is a prefix of), none of them able to leave the root, each spelt one way only (no empty or
// "." segment, no trailing '/').
// A name is a string, or a Buffer when its bytes are not UTF-8 (a file system's names need not
// be): bytes that are UTF-8 name the same file as their string, so they become that string.
// Every TypeError and RangeError here is about an argument: lib/validate.js words it.
const path = require('path');
const { isUtf8, isAscii } = require('buffer');
const v = require('./validate.js');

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

// On Windows '\\' separates as '/' does, so a path spelt with it is another spelling of the
// '/'-separated one the cache stores (a cache is read the same on every system): refused in
// lists, and in hints taken as the '/' it stands for.
const WINDOWS = process.platform === 'win32';

// The same rules over bytes, each spelt as one latin1 character: there a drive letter is any
// byte before the ':' (a character before it in a string is a single byte only when ASCII).
const UNSAFE_BYTES = /^[/\\]|^[^]:|^\.\.(?:$|[/\\])|[/\\]\.\.(?:$|[/\\])/;

// Whether `p` (a non-empty string or Buffer without NUL) meets the rules above, in its
// canonical spelling and, for a string, well-formed Unicode: a path a list may hold. Callers
// with names from the file system ask first.
function storablePath(p) {
  if (typeof p !== 'string') {
    const bytes = p.toString('latin1');
    return !UNSAFE_BYTES.test(bytes) && !NONCANONICAL.test(bytes) && !(WINDOWS && bytes.includes('\\'));
  }
  return !UNSAFE.test(p) && !NONCANONICAL.test(p) && p.isWellFormed() && !(WINDOWS && p.includes('\\'));
}

// A name given as bytes: the string they spell when they are UTF-8, else a Buffer copy of them
// (one the caller cannot change afterwards). undefined for anything but a Uint8Array.
function nameOf(value) {
  if (!(value instanceof Uint8Array)) return undefined;
  const bytes = Buffer.from(value.buffer, value.byteOffset, value.byteLength);
  return isUtf8(bytes) ? bytes.toString('utf8') : Buffer.from(bytes);
}

// The names of an EncodedPathList (each followed by a NUL): strings, and Buffers (views of
// `encoded`) for names that are not UTF-8. None for null or an empty list.
function namesOfList(encoded) {
  if (!encoded || encoded.length === 0) return [];
  const region = Buffer.from(encoded.buffer, encoded.byteOffset, encoded.byteLength - 1);
  if (isUtf8(region)) return region.toString('utf8').split('\0');
  const names = [];
  for (let start = 0; start <= region.length;) {
    let end = region.indexOf(0, start);
    if (end < 0) end = region.length;
    const bytes = region.subarray(start, end);
    names.push(isUtf8(bytes) ? bytes.toString('utf8') : Buffer.from(bytes));
    start = end + 1;
  }
  return names;
}

// A Map key for a name: the string itself, or for bytes a NUL (which no path holds) and their
// latin1 spelling, so that the bytes of "é" and the string "é" stay apart.
const pathKey = (name) => (typeof name === 'string' ? name : `\0${name.toString('latin1')}`);
const bytesOf = (name) => (typeof name === 'string' ? Buffer.from(name, 'utf8') : name);

// A name for a message: a string as JSON, bytes as JSON of their printable ASCII with the rest
// as \xNN escapes.
function quoted(name) {
  if (typeof name === 'string') return JSON.stringify(name);
  let text = '';
  for (const b of name) {
    text += b >= 0x20 && b < 0x7f && b !== 0x22 && b !== 0x5c ? String.fromCharCode(b)
      : `\\x${b.toString(16).padStart(2, '0')}`;
  }
  return `"${text}"`;
}

// How a refused name is shown after "Received": a string as Node shows it, bytes as quoted.
const received = (name) => (typeof name === 'string' ? undefined : quoted(name));
const ELEMENT = 'of type string or an instance of Uint8Array';

// Sorts names (strings and Buffers) in place into byte order and returns the array.
function sortNames(names) {
  if (names.every((n) => typeof n === 'string')) return sortUtf8(names);
  const keyed = names.map((name) => ({ name, bytes: bytesOf(name) }));
  keyed.sort((a, b) => Buffer.compare(a.bytes, b.bytes));
  keyed.forEach(({ name }, i) => { names[i] = name; });
  return names;
}

// Checks and sorts a list of relative paths (strings, or bytes in Uint8Arrays) for a cache.
// `name` is the list's name in messages. `room` is how many bytes a path may have once joined to the
// root. Returns { paths (sorted, frozen copy: strings, and Buffers for names that are not
// UTF-8), encoded (EncodedPathList: each path's bytes and a NUL; the caller must not change
// it), bytes (whether some path is such a Buffer) }; throws a TypeError or RangeError before
// anything touches the file system.
function relativePathList(list, name, room = 4095) {
  if (!Array.isArray(list)) {
    throw v.invalidType(name, 'an instance of Array', list);
  }
  // A build tool that reopens its cache hands over the same array each time: an element-wise
  // identity check against a snapshot proves it unchanged far faster than checking it again.
  // Only for strings: the bytes of a Uint8Array may change while it stays the same object.
  const known = checkedLists.get(list);
  // A snapshot that is the list itself is a frozen list this module made (encodedPathList).
  if (known && room >= known.room && (known.snapshot === list || sameElements(list, known.snapshot))) {
    return known.result;
  }
  const result = checkList(list, name, room);
  if (result.strings) checkedLists.set(list, { snapshot: list.slice(), room, result });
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
// sends the list through the path-by-path checks, which say what is wrong. On Windows every
// backslash does too (there it is another spelling of a separator).
const SUSPECT = WINDOWS ? /[\uD800-\uDFFF\\]|(?:^|\0)(?:\/|[\x00-\x7f]:)|(?:^|[\0/])\.\.?(?:$|[\0/])|\/(?:$|[\0/])/
  : /[\uD800-\uDFFF]|(?:^|\0)(?:[/\\]|[\x00-\x7f]:)|(?:^|[\0/\\])\.\.?(?:$|[\0/\\])|\/(?:$|[\0/])/;

// Refuses element i when it breaks a rule of storablePath, saying which.
function checkPath(name, i, p) {
  const bytes = typeof p !== 'string';
  const spelt = bytes ? p.toString('latin1') : p;
  if ((bytes ? UNSAFE_BYTES : UNSAFE).test(spelt)) {
    throw v.invalidValue(`${name}[${i}]`, p, 'is not a path inside the root (absolute, drive letter or ".." segment)',
      received(p));
  }
  if (NONCANONICAL.test(spelt) || (WINDOWS && spelt.includes('\\'))) {
    const slashed = WINDOWS ? spelt.replace(/\\/g, '/') : spelt;
    const shorter = bytes ? quoted(Buffer.from(canonical(slashed), 'latin1')) : JSON.stringify(canonical(bytes ? p : slashed));
    throw v.invalidValue(`${name}[${i}]`, p, `is not in canonical form (write it as ${shorter})`, received(p));
  }
  if (!bytes && !p.isWellFormed()) {
    throw v.invalidValue(`${name}[${i}]`, p, 'is not valid Unicode (lone surrogate)');
  }
}

function checkList(list, name, room) {
  const paths = list.slice();
  let longest = 0;
  let strings = true;  // every element a string
  let bytes = false;  // some name not UTF-8
  for (let i = 0; i < paths.length; i++) {
    let p = paths[i];
    if (typeof p !== 'string') {
      p = nameOf(p);
      if (p === undefined) {
        throw v.invalidType(`${name}[${i}]`, ELEMENT, paths[i]);
      }
      paths[i] = p;
      strings = false;
      if (typeof p !== 'string') bytes = true;
    }
    if (p.length === 0) throw v.invalidValue(`${name}[${i}]`, p, 'must be a non-empty path', received(p));
    if (p.includes('\0')) throw v.invalidValue(`${name}[${i}]`, p, 'must be a path without null bytes', received(p));
    if (p.length > longest) longest = p.length;
  }
  // A path of n UTF-16 units has at most 3n UTF-8 bytes; measure only the ones that may not fit.
  if (longest * 3 > room) {
    paths.forEach((p, i) => {
      if (p.length * 3 > room && (typeof p === 'string' ? Buffer.byteLength(p) : p.length) > room) {
        const length = typeof p === 'string' ? Buffer.byteLength(p) : p.length;
        throw v.outOfRange(`${name}[${i}].length`, `at most ${room} bytes (4095 with the root)`, length, `${length} bytes`);
      }
    });
  }
  if (bytes) return checkByteList(paths, name);
  let joined = paths.join('\0');
  let compare = compareUnits;
  if (SUSPECT.test(joined)) {
    paths.forEach((p, i) => {
      checkPath(name, i, p);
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
    throw v.invalidValue(name, list, `lists ${quoted(twice)} twice`);
  }
  const encoded = Buffer.from(paths.length ? `${joined}\0` : '', 'utf8');
  return Object.freeze({ paths: Object.freeze(paths), encoded, strings, bytes: false });
}

// A list that comes already encoded as the cache stores it: names each ended by a NUL in one
// Buffer, as `git ls-files -z` prints an index (in byte order, each name once). When every name
// is ASCII, non-empty, breaks no rule of storablePath, fits `room` and follows the one before in
// byte order, returns what relativePathList returns for those names, with that Buffer as
// `encoded` (so the caller must not change it afterwards), and relativePathList of its `paths`
// then costs one lookup. Otherwise null: the caller hands over the names and they are checked
// (and sorted) one by one, with the errors that explain what is wrong. `ordered`: the names are
// known to ascend and to fit (the add-on checked a stored list so), which is then not checked
// again; at 10,000 names that check is most of the time here.
function encodedPathList(encoded, room = 4095, ordered = false) {
  const n = encoded.length;
  if (n < 2 || encoded[n - 1] !== 0 || !isAscii(encoded)) return null;
  const text = encoded.toString('latin1', 0, n - 1);
  // Only the first name can be empty and still ascend.
  if (text.startsWith('\0') || SUSPECT.test(text)) return null;
  const paths = text.split('\0');
  // ASCII strings compare as their bytes do, a prefix first; strictly ascending holds no name
  // twice. An ASCII name's length is its bytes.
  if (!ordered) {
    if (paths[0].length > room) return null;
    for (let i = 1; i < paths.length; i++) if (!(paths[i - 1] < paths[i]) || paths[i].length > room) return null;
  }
  Object.freeze(paths);
  const result = Object.freeze({ paths, encoded, strings: true, bytes: false });
  checkedLists.set(paths, { snapshot: paths, room, result });
  return result;
}

// A list that holds names which are not UTF-8: checked name by name and sorted by bytes.
function checkByteList(names, name) {
  names.forEach((p, i) => checkPath(name, i, p));
  const keyed = names.map((name) => ({ name, bytes: bytesOf(name) }));
  keyed.sort((a, b) => Buffer.compare(a.bytes, b.bytes));
  let total = 0;
  for (let i = 0; i < keyed.length; i++) {
    if (i > 0 && keyed[i].bytes.equals(keyed[i - 1].bytes)) {
      throw v.invalidValue(name, names, `lists ${quoted(keyed[i].name)} twice`);
    }
    total += keyed[i].bytes.length + 1;
  }
  const encoded = Buffer.alloc(total);
  let at = 0;
  for (const { bytes } of keyed) at += bytes.copy(encoded, at) + 1;
  const paths = keyed.map(({ name }) => name);
  return Object.freeze({ paths: Object.freeze(paths), encoded, strings: false, bytes: true });
}

// The canonical spelling of a relative path: no "." or empty segment, no trailing '/'.
function canonical(p) {
  const n = path.posix.normalize(p);
  return n.length > 1 && n.endsWith('/') ? n.slice(0, -1) : n;
}

// Hints as the cache's paths: relative to the root (made canonical), or absolute under the
// root (made relative); strings, or bytes in Uint8Arrays. A hint that names no path under the
// root is refused: taken as given, it would name nothing, and the file it was meant for would
// count as unchanged. Returns { encoded (EncodedPathList), count }.
function hintList(list, name, rootDir) {
  if (!Array.isArray(list)) {
    throw v.invalidType(name, 'an instance of Array', list);
  }
  const out = new Array(list.length);
  let bytes = false;
  let rootBytes;
  for (let i = 0; i < list.length; i++) {
    let h = list[i];
    if (typeof h !== 'string') {
      h = nameOf(h);
      if (h === undefined) {
        throw v.invalidType(`${name}[${i}]`, ELEMENT, list[i]);
      }
    }
    if (h.length === 0 || h.includes('\0')) {
      throw v.invalidValue(`${name}[${i}]`, h, 'must be a non-empty path without null bytes', received(h));
    }
    // Bytes are worked on as latin1 strings, one character a byte: path's functions only look
    // at '/' and '.', which are single bytes in both spellings.
    const raw = typeof h !== 'string';
    const given = raw ? h.toString('latin1') : h;
    const root = raw ? (rootBytes ??= Buffer.from(rootDir, 'utf8').toString('latin1')) : rootDir;
    let rel;
    if (WINDOWS) {
      // 'C:\\root\\a', 'C:/root/a', '\\\\server\\share\\a' and '.\\a' name what 'a' names; a
      // drive-relative 'C:a' depends on that drive's current folder, and names nothing here.
      const spelt = given.replace(/\\/g, '/');
      rel = path.win32.isAbsolute(spelt) ? path.win32.relative(root, spelt).replace(/\\/g, '/')
        : /^[^/]:/.test(spelt) ? '..' : canonical(spelt);
    } else {
      rel = given.startsWith('/') ? path.posix.relative(root, given) : canonical(given);
    }
    if (rel === '' || rel === '.' || rel === '..' || rel.startsWith('../') || rel.startsWith('/') ||
        (WINDOWS && path.win32.isAbsolute(rel))) {
      throw v.invalidValue(`${name}[${i}]`, h, `is not a path inside the root ${JSON.stringify(rootDir)}`, received(h));
    }
    out[i] = raw ? Buffer.from(rel, 'latin1') : rel;
    if (raw) bytes = true;
  }
  const encoded = bytes ? Buffer.concat(out.flatMap((p) => [bytesOf(p), NUL]))
    : Buffer.from(out.map((p) => `${p}\0`).join(''), 'utf8');
  return { encoded, count: out.length };
}
const NUL = Buffer.alloc(1);

module.exports = {
  sortUtf8, sortNames, compareCodePoints, relativePathList, encodedPathList, hintList, storablePath, nameOf, namesOfList,
  pathKey,
};
