'use strict';
// tarvik changed: the files added, changed in content or removed since the last run that used
// the same cache, one per line; once they are printed, the current state is recorded. A shell
// script's way to a FileHashCache.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { gitListing, gitTopAbove } = require('./support/git-listing.js');
const { isUtf8 } = require('buffer');
// Loaded once git runs (lib/cache/ needs it too), not before it starts.
const storablePath = (p) => require('../paths.js').storablePath(p);
const encodedPathList = (list, room) => require('../paths.js').encodedPathList(list, room);
// The add-on, loaded on first use: help and usage errors need none.
const native = () => require('../native.js');
const fileHashCache = () => require('../cache/file-hash-cache.js').FileHashCache;
const openStored = (file, options) => require('../cache/file-hash-cache.js').openStored(file, options);
const { UsageError, runCommand } = require('./support/command.js');
const { OutputError, writeAll } = require('./support/output.js');
// Needed for a walk or a list on standard input alone.
const files = () => require('./support/files.js');
const stdin = () => require('./support/stdin.js');

const usage = `usage: tarvik changed [--cache FILE] [--root DIR] [--dry-run] [--status] [--timeout SECONDS]
                      [-0|--null] [FILE... | -]

Print the files that were added, changed in content or removed since the last run that used
the same cache, one per line, in byte order; once they are written, record the current state
in the cache (when the output cannot be written, nothing is recorded).

The files to watch are the FILE arguments, or the names read from standard input with -
(one per line; NUL-separated with -0, so that 'git ls-files -z | tarvik changed -0 -' works),
or, with neither:
  - inside a git work tree, the files git would list there: tracked and untracked ones, not
    the ignored ones ('git ls-files --cached --others --exclude-standard'), and the tracked
    files of its checked-out submodules ('git ls-files --recurse-submodules');
  - elsewhere, every regular file under the root (symbolic links are not followed, .git
    folders are skipped).
The cache file itself is never one of them. Names are taken relative to the current directory
as the bytes they are (UTF-8 or not), must lie under the root, and are printed relative to the
root, as those bytes. A listed name that is a symbolic link is followed; one that is a folder
is no file (a file that became a folder is removed). A name the cache cannot
record (one that another system would read as absolute, a drive letter or a '..' segment, such
as 'q:notes.txt' or 'dir\\..\\x') is printed as changed on every run, with a note on standard
error. On Windows '\\' separates as '/' does (there 'dir\\..\\x' is x), and every name is
recorded '/'-separated.

Options:
      --cache FILE   the cache file; by default node_modules/.cache/tarvik/changed.cache under
                     the root when the root has a node_modules folder, otherwise
                     $XDG_CACHE_HOME/tarvik/changed-<XXH3-128 of the root>.cache
                     ($XDG_CACHE_HOME defaults to ~/.cache, on Windows to %LOCALAPPDATA%);
                     that folder is created with mode 0700 and used only when it is yours.
                     Cache files are never opened through a symbolic link, and are created
                     readable by their owner only
      --root DIR     the directory the cache's paths are relative to (default: the current
                     directory)
  -n, --dry-run      print the changes but leave the cache as it is (a missing cache file is
                     not created; a cache that may only be read is read without its lock when
                     the lock cannot be taken, which standard error then says)
  -s, --status       print A (added), M (changed) or D (removed) and a space before each name,
                     as 'git status --porcelain' marks them
      --timeout SECONDS
                     wait at most this long for another run's lock (default: no limit; 0: do
                     not wait); a wait of over a second is announced on standard error
  -0, --null         names on standard input are NUL-separated, and every printed name ends
                     with a NUL instead of a newline
  -h, --help         show this help
  -V, --version      print the version
  --                 end of options; every later argument is a FILE

A change in content is found by XXH3-128, after a change of a file's size, times or inode;
a file touched without a change of content is not printed. Two runs on the same cache wait
for each other through its lock.

Exit status: 0 when nothing changed, 1 when something did (as with 'git diff --exit-code' or
cmp: in a 'set -e' script write 'tarvik changed || test $? = 1'), 2 on a usage or I/O error
(the output could not be written, the cache could not be read or recorded; a closed pipe
ends the run by SIGPIPE instead, as it ends every command, and on Windows with status 141).
Nothing is recorded after a failed output.`;

// Bumped when what this command keeps in its caches changes meaning.
const CACHE_VERSION = 1;
// How long a run waits for another's lock before it says that it waits.
const NOTICE_MS = 1000;
const MAX_TIMEOUT_S = 2147483;

// `raw` holds the same arguments as bytes: file names are taken from it.
function parseArgs(argv, raw = argv.map((a) => Buffer.from(a))) {
  const opts = {
    cache: undefined, root: undefined, dryRun: false, status: false, timeoutMs: -1, nul: false, help: false,
    files: [],
  };
  const value = (i, name) => {
    if (i + 1 >= argv.length) throw new UsageError(`option '${name}' needs a value`);
    return argv[i + 1];
  };
  let i = 0;
  for (; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--') { i++; break; }
    if (a === '-' || !a.startsWith('-')) break;
    const eq = a.startsWith('--') ? a.indexOf('=') : -1;
    const name = eq < 0 ? a : a.slice(0, eq);
    switch (name) {
      case '--cache': case '--root': case '--timeout': {
        const v = eq < 0 ? value(i++, name) : a.slice(eq + 1);
        if (v === '') throw new UsageError(`option '${name}' needs a non-empty value`);
        if (name === '--timeout') opts.timeoutMs = timeoutOf(v);
        else opts[name.slice(2)] = v;
        continue;
      }
      default:
        if (eq >= 0) throw new UsageError(`option '${name}' takes no value`);
    }
    switch (a) {
      case '-n': case '--dry-run': opts.dryRun = true; break;
      case '-s': case '--status': opts.status = true; break;
      case '-0': case '--null': opts.nul = true; break;
      case '-h': case '--help': opts.help = true; break;
      case '-V': case '--version': opts.version = true; break;
      default: throw new UsageError(`unknown option '${a}'`);
    }
  }
  opts.files = Array.from(raw.slice(i));
  if (opts.files.some((f) => f.equals(DASH)) && opts.files.length > 1) {
    throw new UsageError("'-' (read the names from standard input) cannot be combined with FILE arguments");
  }
  return opts;
}
const DASH = Buffer.from('-');

function timeoutOf(text) {
  const seconds = /^\d+(?:\.\d*)?$|^\.\d+$/.test(text) ? Number(text) : NaN;
  if (!(seconds <= MAX_TIMEOUT_S)) {
    throw new UsageError(`--timeout takes a number of seconds from 0 to ${MAX_TIMEOUT_S}, not '${text}'`);
  }
  return Math.round(seconds * 1000);
}

function isDirectory(p) {
  try {
    return fs.statSync(p).isDirectory();
  } catch {
    return false;
  }
}

// The user's cache folder, as the default cache of a root without node_modules uses it:
// $XDG_CACHE_HOME when it is absolute, else ~/.cache; on Windows, where XDG_CACHE_HOME is
// rarely set, %LOCALAPPDATA% (the user's own, which others cannot enter). `platform` is the
// system whose rules apply (process.platform).
function userCacheHome(env = process.env, platform = process.platform) {
  const p = platform === 'win32' ? path.win32 : path.posix;
  const xdg = env.XDG_CACHE_HOME;
  if (xdg && p.isAbsolute(xdg)) return xdg;
  if (platform !== 'win32') return p.join(os.homedir(), '.cache');
  const local = env.LOCALAPPDATA;
  return local && p.isAbsolute(local) ? local : p.join(os.homedir(), 'AppData', 'Local');
}

// Where a root's cache lives when --cache is not given: with the project's other tool caches
// when there is a node_modules folder, else in the user's cache folder under a name derived
// from the root, so that two roots never share one.
function defaultCachePath(root, env = process.env, platform = process.platform) {
  const p = platform === 'win32' ? path.win32 : path.posix;
  const modules = p.join(root, 'node_modules');
  if (isDirectory(modules)) return p.join(modules, '.cache', 'tarvik', 'changed.cache');
  const key = native().digestStringTo(root, Buffer.alloc(16)).toString('hex');
  return p.join(userCacheHome(env, platform), 'tarvik', `changed-${key}.cache`);
}

// The tarvik folder of the user's cache folder, made private to the user as a runtime
// directory is: a cache home may be shared (or set by someone else), and a folder another user
// made or can write to would let them plant files or links among this user's caches. A folder
// that is the user's own but open to others is closed (it holds nothing but tarvik's caches).
// Without `create` (a dry run) a missing folder is left missing. Windows has no owner and
// mode bits to check here (a folder's access is its ACL, which it inherits from the user's
// private %LOCALAPPDATA%): there the folder must be a folder, and no link or junction.
function privateCacheFolder(dir, create) {
  if (create) {
    fs.mkdirSync(path.dirname(dir), { recursive: true, mode: 0o700 });
    try {
      fs.mkdirSync(dir, { mode: 0o700 });
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
    }
  }
  const st = fs.lstatSync(dir, { throwIfNoEntry: create });
  if (st === undefined) return;
  if (process.platform === 'win32') {
    if (!st.isDirectory() || st.isSymbolicLink()) {
      throw new Error(`the cache folder ${dir} ${st.isSymbolicLink() ? 'is a link' : 'is not a directory'}; ` +
        'remove it or give --cache FILE');
    }
    return;
  }
  const uid = process.geteuid();
  if (!st.isDirectory() || st.uid !== uid) {
    const what = st.isSymbolicLink() ? 'is a symbolic link' : !st.isDirectory() ? 'is not a directory'
      : `belongs to user ${st.uid}, not to you (user ${uid})`;
    throw new Error(`the cache folder ${dir} ${what}; remove it or give --cache FILE`);
  }
  if ((st.mode & 0o077) !== 0) fs.chmodSync(dir, 0o700);
}

// A relative path with no empty, "." or ".." segment: already in the form the cache stores.
const NORMAL = /^(?:(?!\.\.?(?:\/|$))[^/]+\/)*(?!\.\.?$)[^/]+$/;

// Turns a name given relative to `cwd` into the path relative to `root` that the cache stores.
// All three may be strings of bytes (latin1: one character a byte), which path's functions
// handle byte-wise, since they only look at '/', '\\', ':' and '.'. On Windows (`platform`
// 'win32') a backslash separates too, and the stored path is '/'-separated as everywhere, so
// a cache made on one system names the same files on another.
function rootRelative(root, cwd, platform = process.platform) {
  const same = root === cwd;
  const windows = platform === 'win32';
  const p = windows ? path.win32 : path.posix;
  return (given) => {
    const name = windows ? given.replace(/\\/g, '/') : given;
    if (same && NORMAL.test(name) && !(windows && name.includes(':'))) return name;
    let rel = p.relative(root, p.resolve(cwd, name));
    if (windows) rel = rel.replace(/\\/g, '/');
    if (rel === '' || rel === '..' || rel.startsWith('../') || p.isAbsolute(rel)) {
      throw new UsageError(`'${bytesOf(given)}' is not a file under the root ${bytesOf(root)}`);
    }
    return rel;
  };
}
const bytesOf = (s) => Buffer.from(s, 'latin1');
const latin1 = (b) => b.toString('latin1');
const SLASH = Buffer.from('/');

// The files of git's NUL-separated listing, as latin1 strings of their bytes: each once (a
// file with unmerged changes is listed once per stage, one after the other), and no folder
// (git lists a repository inside the tree that it does not track as its name and a '/').
function namesOf(listing) {
  const text = latin1(listing);
  const all = text.split('\0');
  if (all[all.length - 1] === '') all.pop();
  // The common listing has none of these, which one scan of it all shows.
  if (!MAY_SKIP.test(text)) return all;
  const names = [];
  let last = '';
  for (const name of all) {
    if (name !== last && name !== '' && !name.endsWith('/')) names.push(name);
    last = name;
  }
  return names;
}
// In a NUL-separated listing: a name that ends with '/', an empty name, a name twice in a row.
const MAY_SKIP = /\/\0|\0\0|^\0|(?:^|\0)([^\0]+)\0\1(?:\0|$)/;

// The watched names, as latin1 strings of their bytes relative to the root. `pending` is
// git's listing when one was started (see lib/cli/support/git-listing.js).
async function listedNames(opts, root, cwd, pending) {
  if (opts.files.length === 0) {
    const listing = await pending;
    if (listing !== null) return namesOf(listing);
    return files().walkTree(latin1(Buffer.from(root)), 'latin1');
  }
  const given = opts.files[0].equals(DASH)
    ? stdin().splitNames(files().readList(DASH), opts.nul ? 0 : 0x0a) : opts.files;
  const toRoot = rootRelative(latin1(Buffer.from(root)), latin1(Buffer.from(cwd)));
  // A walk names each file once; a given list may repeat one.
  return [...new Set(given.map((b) => toRoot(latin1(b))))];
}

// The names (each once) without the cache file's own.
function withoutName(names, name) {
  const at = names.indexOf(name);
  if (at >= 0) names.splice(at, 1);
  return names;
}

// The cache opened while git lists the files: checked against the files it recorded last time,
// which is git's list whenever nothing was added or removed since (see openStored). Only where a
// cache file is there to be read and nothing waits for its lock: otherwise the open after the
// listing does what it always does (creates the file, waits and says so, reports what fails).
// Resolves with { cache, list } or null.
function openRecorded(cacheFile, root) {
  if (!fs.existsSync(cacheFile)) return null;
  return openStored(cacheFile, { root, version: CACHE_VERSION, lockTimeoutMs: 0 }).catch(() => null);
}

// Whether an open of the recorded files stands for one of git's listing: the same names, and
// not the cache file's own among them (which the list leaves out), so that the list the cache
// would be opened with after the listing is the one the early open checked. `recorded` is that
// list, `paths` its names (ASCII, ascending). git lists untracked files before tracked ones,
// each part in byte order: then the listing is two ascending runs that merge into the names.
function listedAsRecorded(listing, recorded, paths, cacheRel) {
  if (listing === null || listing.length !== recorded.length || holdsName(listing, cacheRel)) return false;
  if (listing.equals(recorded)) return true;
  const names = latin1(listing).split('\0');
  names.pop();  // after the last NUL
  if (names.length !== paths.length) return false;
  let cut = 1;
  while (cut < names.length && names[cut - 1] < names[cut]) cut++;
  // A name twice, or a run out of order, breaks the merge's ascent: no name matches then.
  for (let i = 0, j = cut, k = 0; k < paths.length; k++) {
    const next = j === names.length || (i < cut && names[i] < names[j]) ? names[i++] : names[j++];
    if (next !== paths[k]) return false;
  }
  return true;
}

function holdsName(listing, name) {
  const own = Buffer.from(`${name}\0`, 'latin1');
  return listing.subarray(0, own.length).equals(own) || listing.includes(Buffer.concat([NUL, own]));
}

// git's listing taken as it is, when it is already the list the cache stores (the common one: a
// clean index, ASCII names in byte order; see encodedPathList) and does not hold the cache file:
// no pass over its names here, and none in FileHashCache.open. null when either does not hold.
function asListed(listing, cacheRel, room) {
  if (listing === null || holdsName(listing, cacheRel)) return null;
  const list = encodedPathList(listing, room);
  return list && { recorded: list.paths, unrecordable: [] };
}
const NUL = Buffer.alloc(1);

const ASCII = /^[\x00-\x7f]*$/;
// Whatever in names joined by NULs may break a rule of storablePath (more than does): a name
// that starts with a separator or a drive letter, a "." or ".." segment, an empty segment.
const SUSPECT = /(?:^|\0)(?:[/\\]|[^\0]:)|(?:^|[\0/\\])\.\.?(?:$|[\0/\\])|\/(?:$|[\0/])/;

// Splits the names into those the cache records (as strings, or as Buffers when they are not
// UTF-8) and those it cannot, with why.
function sortOut(names, room) {
  // The common list, ASCII names that all fit and break no rule, is one scan of them all.
  const joined = names.join('\0');
  const tooLong = new RegExp(`(?:^|\\0)[^\\0]{${Math.max(room, 0) + 1}}`);
  if (ASCII.test(joined) && !SUSPECT.test(joined) && !tooLong.test(joined)) {
    return { recorded: names, unrecordable: [] };
  }
  const recorded = [];
  const unrecordable = [];
  for (const name of names) {
    let entry = name;
    if (!ASCII.test(name)) {
      const bytes = bytesOf(name);
      entry = isUtf8(bytes) ? bytes.toString('utf8') : bytes;
    }
    if (!storablePath(entry)) {
      unrecordable.push({ name, why: "its name reads as absolute, a drive letter or a '..' segment" });
    } else if (entry.length * 3 > room && Buffer.byteLength(entry) > room) {
      unrecordable.push({ name, why: 'the root and its name exceed 4095 bytes' });
    } else {
      recorded.push(entry);
    }
  }
  return { recorded, unrecordable };
}

// Runs `attempt(ms)`, which waits at most ms milliseconds (-1: no limit) for another run's lock
// on `file` and rejects with the code TARVIK_LOCK_TIMEOUT when it stayed held. Within
// `timeoutMs` in all; a wait of over a second is announced on standard error.
async function waitingForLock(file, timeoutMs, err, attempt) {
  const started = Date.now();
  const first = timeoutMs >= 0 && timeoutMs <= NOTICE_MS ? timeoutMs : NOTICE_MS;
  try {
    return await attempt(first);
  } catch (e) {
    if (e.code !== 'TARVIK_LOCK_TIMEOUT' || first === timeoutMs) throw lockTimeout(e, file, timeoutMs);
  }
  notice(err, `tarvik changed: waiting for the lock on ${file}, which another run holds\n`);
  const left = timeoutMs < 0 ? -1 : Math.max(0, timeoutMs - (Date.now() - started));
  try {
    return await attempt(left);
  } catch (e) {
    throw lockTimeout(e, file, timeoutMs);
  }
}

function openCache(file, options, timeoutMs, err) {
  return waitingForLock(file, timeoutMs, err, (ms) => fileHashCache().open(file, { ...options, lockTimeoutMs: ms }));
}

function lockTimeout(e, file, timeoutMs) {
  return e.code === 'TARVIK_LOCK_TIMEOUT' ? lockedFor(file, timeoutMs) : e;
}

function lockedFor(file, timeoutMs) {
  return Object.assign(new Error(`${file} stayed locked by another run for ${timeoutMs / 1000} s`),
    { code: 'TARVIK_LOCK_TIMEOUT' });
}

function notice(err, text) {
  err.write(text);
  err.flush();
}

// Errors of a cache file this process may read but not write to.
const READ_ONLY = new Set(['EACCES', 'EPERM', 'EROFS']);

// A dry run on a cache it may only read: the file's bytes, read while nobody records it,
// checked in a private copy that this run alone locks. A record that starts during the read
// changes the file's stat fields; the read is then made again.
async function readOnlyCopy(file, timeoutMs, err) {
  const unlocked = (ms) => fileHashCache().waitUnlocked(file, { timeoutMs: ms }).then((free) => {
    if (!free) throw lockedFor(file, ms);
  });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-changed-'));
  const copy = path.join(dir, 'copy.cache');
  try {
    for (let attempt = 0; ; attempt++) {
      await waitingForLock(file, timeoutMs, err, unlocked);
      const fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
      let data;
      let same;
      try {
        const before = fs.fstatSync(fd, { bigint: true });
        data = fs.readFileSync(fd);
        const after = fs.lstatSync(file, { bigint: true });
        same = ['ino', 'size', 'mtimeNs', 'ctimeNs'].every((k) => before[k] === after[k]);
      } finally {
        fs.closeSync(fd);
      }
      if (same || attempt === 9) {
        fs.writeFileSync(copy, data, { mode: 0o600 });
        return { copy, dir };
      }
    }
  } catch (e) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw e;
  }
}

// The changed names among the recorded ones, each with its mark: A (added), M (changed), D
// (removed).
async function marked(cache) {
  const { added, changed, removed } = await cache.changes();
  const mark = (names, m) => names.map((name) => ({ name, mark: m }));
  return [...mark(added, 'A'), ...mark(changed, 'M'), ...mark(removed, 'D')];
}

function exists(p) {
  try {
    fs.statSync(p);
    return true;
  } catch {
    return false;
  }
}

// What a run sets going before it needs the list: git's listing, the cache file (its folder
// made private) and the open of what that file recorded. Throws what the command reports.
function prepare(opts) {
  const cwd = process.cwd();
  const root = path.resolve(cwd, opts.root === undefined ? '.' : opts.root);
  if (!isDirectory(root)) throw new Error(`the root ${root} is not a directory`);
  // git lists the files while this process finds its cache and loads the add-on.
  const pending = opts.files.length === 0 ? gitListing(root) : null;
  pending?.catch(() => {});  // awaited below; a failure before then must not go unhandled
  let cacheFile;
  if (opts.cache !== undefined) cacheFile = path.resolve(cwd, opts.cache);
  else {
    cacheFile = defaultCachePath(root);
    if (!cacheFile.startsWith(path.join(root, 'node_modules') + path.sep)) {
      privateCacheFolder(path.dirname(cacheFile), !opts.dryRun);
    }
  }
  const cacheRel = latin1(Buffer.from(path.relative(root, cacheFile).split(path.sep).join('/')));
  fileHashCache();
  // A dry run creates no cache file and may read one without its lock: it opens after the listing.
  // Outside a work tree the files are found by a walk, whose names are never taken as recorded.
  const early = pending && !opts.dryRun && gitTopAbove(root) !== null ? openRecorded(cacheFile, root) : null;
  return { cwd, root, pending, cacheFile, cacheRel, early };
}

// A run prepared as the process started (startEarly), with the arguments it was prepared for.
// Touched on the main thread only; taken once.
let prepared = null;

// From bin/tarvik.js, once git runs: prepares the run these arguments ask for, so that the
// cache is read and checked while the rest of the command loads. Only a run that lists with
// git and records; whatever fails here is left for the run, which prepares again and reports.
function startEarly(argv) {
  try {
    const opts = parseArgs(argv);
    if (opts.help || opts.version || opts.dryRun || opts.files.length !== 0) return;
    prepared = { argv: [...argv], ready: prepare(opts) };
  } catch {
    // The run finds it again.
  }
}

function takePrepared(argv) {
  const p = prepared;
  prepared = null;
  if (p === null || p.argv.length !== argv.length || p.argv.some((a, i) => a !== argv[i])) return null;
  return p.ready;
}

async function run(opts, out, err, ready = prepare(opts)) {
  const { cwd, root, pending, cacheFile, cacheRel, early } = ready;
  let cache = null;
  let recorded;
  let unrecordable = [];
  try {
    const listing = pending && await pending;
    const opened = early && await early;
    if (opened && listedAsRecorded(listing, opened.list, opened.cache.files, cacheRel)) {
      ({ cache } = opened);
    } else {
      opened?.cache.close();
      const room = 4095 - (root === '/' ? 1 : Buffer.byteLength(root) + 1);
      ({ recorded, unrecordable } = (pending && asListed(listing, cacheRel, room))
        ?? sortOut(withoutName(await listedNames(opts, root, cwd, pending), cacheRel), room));
    }
  } catch (e) {
    // The listing failed: the lock is let go before the failure is reported.
    (await early)?.cache.close();
    throw e;
  }
  for (const { name, why } of unrecordable) {
    err.write(Buffer.concat([Buffer.from('tarvik changed: '), bytesOf(name),
      Buffer.from(`: not recorded (${why}); printed as changed on every run\n`)]));
  }

  let entries;  // [{ name (a string, a Buffer, or with raw a latin1 string of bytes), mark }]
  let copyDir = null;
  try {
    if (cache) {
      entries = await marked(cache);
    } else if (opts.dryRun && !fs.existsSync(cacheFile)) {
      entries = recorded.map((name) => ({ name, mark: 'A' }));  // no cache yet: all new, none made
    } else {
      const options = { root, files: recorded, version: CACHE_VERSION };
      try {
        cache = await openCache(cacheFile, options, opts.timeoutMs, err);
      } catch (e) {
        if (!opts.dryRun || !READ_ONLY.has(e.code)) throw e;
        notice(err, `tarvik changed: cannot lock ${cacheFile} (${e.code}); reading it without its lock\n`);
        const { copy, dir } = await readOnlyCopy(cacheFile, opts.timeoutMs, err);
        copyDir = dir;
        cache = await fileHashCache().open(copy, { ...options, lockTimeoutMs: 0 });
      }
      entries = await marked(cache);
    }
    for (const { name } of unrecordable) {
      entries.push({ name, mark: exists(Buffer.concat([Buffer.from(root), SLASH, bytesOf(name)])) ? 'M' : 'D', raw: true });
    }
    const lines = entries.map(({ name, mark, raw }) => ({
      key: raw ? bytesOf(name) : Buffer.isBuffer(name) ? name : Buffer.from(name), mark,
    })).sort((a, b) => Buffer.compare(a.key, b.key));
    const end = Buffer.from(opts.nul ? '\0' : '\n');
    const data = Buffer.concat(lines.flatMap(({ key, mark }) => (opts.status ? [Buffer.from(`${mark} `), key, end]
      : [key, end])));

    // Printed first, recorded after: a run whose output is lost records nothing, so the next
    // one prints the same changes. A closed pipe ends the process at once, as it ends every
    // command; any other failure throws an OutputError, which the frame reports.
    out.flush();
    writeAll(1, data);
    if (!opts.dryRun && !copyDir && cache.status !== 'unchanged') await cache.write();
    return lines.length === 0 ? 0 : 1;
  } finally {
    if (cache) cache.close();
    if (copyDir) fs.rmSync(copyDir, { recursive: true, force: true });
  }
}

function main(argv, raw) {
  const ready = takePrepared(argv);
  return runCommand('changed', usage, parseArgs, (opts, out, err) => run(opts, out, err, ready ?? undefined).catch((e) => {
    // An add-on that does not load, or an output that failed, is reported as every command
    // reports it (the latter with status 2).
    if (e && (e.code === 'TARVIK_NOT_BUILT' || e.code === 'TARVIK_LOAD_FAILED')) throw e;
    if (e instanceof OutputError) throw e;
    // Usage errors found late (a name outside the root), unreadable folders, lock or write
    // failures: all exit 2, after whatever was printed.
    err.write(`tarvik changed: ${e && e.message ? e.message : e}\n`);
    return 2;
  }), argv, raw, { failureStatus: 2 });
}

module.exports = {
  summary: 'print the files changed since the last run, then record them', usage, main,
  parseArgs, defaultCachePath, rootRelative, startEarly,
};
