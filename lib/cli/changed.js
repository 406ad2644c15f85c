'use strict';
// tarvik changed: the files added, changed in content or removed since the last run that used
// the same cache, one per line; then the current state is recorded. A shell script's way to a
// FileHashCache.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { isUtf8 } = require('buffer');
const { sortUtf8 } = require('../paths.js');
// The add-on, loaded on first use: help and usage errors need none.
const native = () => require('../native.js');
const fileHashCache = () => require('../cache.js').FileHashCache;
const { UsageError, runCommand, readList, walkTree } = require('./hash.js');

const usage = `usage: tarvik changed [--cache FILE] [--root DIR] [--dry-run] [-0|--null] [FILE... | -]

Print the files that were added, changed in content or removed since the last run that used
the same cache, one per line, in byte order; then record the current state in the cache.

The files to watch are the FILE arguments, or the names read from standard input with -
(one per line; NUL-separated with -0, so that 'git ls-files -z | tarvik changed -0 -' works),
or, with neither, every regular file under the root (symbolic links are not followed, .git
folders and the cache file itself are skipped). Names are taken relative to the current
directory, must lie under the root, and are printed relative to the root.

Options:
      --cache FILE   the cache file; by default node_modules/.cache/tarvik/changed.cache under
                     the root when the root has a node_modules folder, otherwise
                     $XDG_CACHE_HOME/tarvik/changed-<XXH3-128 of the root>.cache
                     ($XDG_CACHE_HOME defaults to ~/.cache)
      --root DIR     the directory the cache's paths are relative to (default: the current
                     directory)
  -n, --dry-run      print the changes but leave the cache as it is (a missing cache file is
                     not created)
  -0, --null         names on standard input are NUL-separated, and every printed name ends
                     with a NUL instead of a newline
  -h, --help         show this help
  -V, --version      print the version
  --                 end of options; every later argument is a FILE

A change in content is found by XXH3-128, after a change of a file's size, times or inode;
a file touched without a change of content is not printed. Two runs on the same cache wait
for each other through its lock.

Exit status: 0 when nothing changed, 1 when something did, 2 on a usage or I/O error.`;

// Bumped when what this command keeps in its caches changes meaning.
const CACHE_VERSION = 1;

function parseArgs(argv) {
  const opts = { cache: undefined, root: undefined, dryRun: false, nul: false, help: false, files: [] };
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
      case '--cache': case '--root': {
        const v = eq < 0 ? value(i++, name) : a.slice(eq + 1);
        if (v === '') throw new UsageError(`option '${name}' needs a non-empty value`);
        opts[name.slice(2)] = v;
        continue;
      }
      default:
        if (eq >= 0) throw new UsageError(`option '${name}' takes no value`);
    }
    switch (a) {
      case '-n': case '--dry-run': opts.dryRun = true; break;
      case '-0': case '--null': opts.nul = true; break;
      case '-h': case '--help': opts.help = true; break;
      case '-V': case '--version': opts.version = true; break;
      default: throw new UsageError(`unknown option '${a}'`);
    }
  }
  opts.files = argv.slice(i);
  if (opts.files.includes('-') && opts.files.length > 1) {
    throw new UsageError("'-' (read the names from standard input) cannot be combined with FILE arguments");
  }
  return opts;
}

function isDirectory(p) {
  try {
    return fs.statSync(p).isDirectory();
  } catch {
    return false;
  }
}

// Where a root's cache lives when --cache is not given: with the project's other tool caches
// when there is a node_modules folder, else in the user's cache folder under a name derived
// from the root, so that two roots never share one.
function defaultCachePath(root, env = process.env) {
  const modules = path.join(root, 'node_modules');
  if (isDirectory(modules)) return path.join(modules, '.cache', 'tarvik', 'changed.cache');
  const xdg = env.XDG_CACHE_HOME;
  const base = xdg && path.isAbsolute(xdg) ? xdg : path.join(os.homedir(), '.cache');
  const key = native().digestStringTo(root, Buffer.alloc(16)).toString('hex');
  return path.join(base, 'tarvik', `changed-${key}.cache`);
}

// A relative path with no empty, "." or ".." segment: already in the form the cache stores.
const NORMAL = /^(?:(?!\.\.?(?:\/|$))[^/]+\/)*(?!\.\.?$)[^/]+$/;

// Turns a name given relative to `cwd` into the path relative to `root` that the cache stores.
function rootRelative(root, cwd) {
  const same = root === cwd;
  return (name) => {
    if (same && NORMAL.test(name)) return name;
    const rel = path.relative(root, path.resolve(cwd, name));
    if (rel === '' || rel === '..' || rel.startsWith('../') || path.isAbsolute(rel)) {
      throw new UsageError(`'${name}' is not a file under the root ${root}`);
    }
    return rel;
  };
}

// The walked list as strings. A name that is not UTF-8 cannot be kept in a cache: it is
// reported and left out.
function walkedFiles(root, err) {
  const names = walkTree(root, 'utf8');
  if (!names.some((n) => n.includes('\ufffd'))) return names;
  return names.filter((name) => {
    if (!name.includes('\ufffd')) return true;
    const dir = path.join(root, path.dirname(name));
    const raw = fs.readdirSync(dir, { encoding: 'buffer' }).find((b) => b.toString() === path.basename(name));
    if (raw === undefined || isUtf8(raw)) return true;
    err.write(`tarvik changed: skipping a file in ${dir}: its name is not valid UTF-8\n`);
    return false;
  });
}

function readNames(opts, err, root, cwd) {
  let names;
  if (opts.files.length === 0) {
    names = walkedFiles(root, err);
  } else {
    if (opts.files[0] === '-') {
      names = readList(Buffer.from('-')).toString('utf8').split(opts.nul ? '\0' : '\n').filter((n) => n !== '');
    } else {
      names = opts.files;
    }
    const toRoot = rootRelative(root, cwd);
    names = names.map(toRoot);
  }
  return names;
}

async function run(opts, out, err) {
  const cwd = process.cwd();
  const root = path.resolve(cwd, opts.root === undefined ? '.' : opts.root);
  if (!isDirectory(root)) throw new Error(`the root ${root} is not a directory`);
  const cacheFile = opts.cache === undefined ? defaultCachePath(root) : path.resolve(cwd, opts.cache);
  const cacheRel = path.relative(root, cacheFile);

  let names = readNames(opts, err, root, cwd).filter((n) => n !== cacheRel);
  // A walk names each file once; a given list may repeat one. The cache sorts them.
  if (opts.files.length) names = [...new Set(names)];

  let changed;
  if (opts.dryRun && !fs.existsSync(cacheFile)) {
    changed = sortUtf8(names);  // no cache yet: everything is new, and nothing is created
  } else {
    const cache = await fileHashCache().open(cacheFile, { root, files: names, version: CACHE_VERSION });
    try {
      changed = await cache.changedFiles();
      if (!opts.dryRun && cache.status !== 'unchanged') await cache.write();
    } finally {
      cache.close();
    }
  }
  const end = opts.nul ? '\0' : '\n';
  for (const name of changed) out.write(name + end);
  return changed.length === 0 ? 0 : 1;
}

function main(argv) {
  return runCommand('changed', usage, parseArgs, (opts, out, err) => run(opts, out, err).catch((e) => {
    // An add-on that does not load is reported as every command reports it.
    if (e && (e.code === 'TARVIK_NOT_BUILT' || e.code === 'TARVIK_LOAD_FAILED')) throw e;
    // Usage errors found late (a name outside the root), unreadable folders, lock or write
    // failures: all exit 2, after whatever was printed.
    err.write(`tarvik changed: ${e && e.message ? e.message : e}\n`);
    return 2;
  }), argv, undefined, { failureStatus: 2 });
}

module.exports = {
  summary: 'print the files changed since the last run, then record them', usage, main,
  parseArgs, defaultCachePath, rootRelative,
};
