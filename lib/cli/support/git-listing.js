'use strict';
// The files git lists in a work tree, for tarvik changed. The listing may be started as the
// process starts (startEarly, from bin/tarvik.js), so that git runs while the command and the
// add-on load; the command then takes that listing when it asks for the same root.
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');

// The top of the git work tree around the root, found by its .git (a folder, or a file in a
// linked work tree or a submodule); true when git's environment names the repository instead,
// null when there is neither. git is asked only when this finds one.
function gitTopAbove(root, env = process.env) {
  if (env.GIT_DIR || env.GIT_WORK_TREE) return true;
  for (let dir = root; ; dir = path.dirname(dir)) {
    if (fs.existsSync(path.join(dir, '.git'))) return dir;
    if (dir === path.dirname(dir)) return null;
  }
}

// Runs git in the root; resolves with { error, status, stdout, stderr } once it ended.
function git(args, root) {
  return new Promise((resolve) => {
    const child = spawn('git', args, { cwd: root, stdio: ['ignore', 'pipe', 'pipe'] });
    const stdout = [];
    const stderr = [];
    let error = null;
    child.stdout.on('data', (b) => stdout.push(b));
    child.stderr.on('data', (b) => stderr.push(b));
    child.on('error', (e) => { error = e; });
    child.on('close', (status) => resolve({ error, status, stdout: Buffer.concat(stdout), stderr: Buffer.concat(stderr) }));
  });
}

function gitFailed(args, root, r) {
  const why = r.error ? r.error.message : String(r.stderr).trim() || `status ${r.status}`;
  return new Error(`'git ${args.join(' ')}' failed in ${root}: ${why}`);
}

// What git lists under the root, NUL-separated, relative to it; null when the root lies in no
// git work tree (no git, a folder git does not call a work tree, the inside of a .git folder).
// Tracked and untracked files, not ignored ones; deleted tracked files stay listed (their
// removal is a change). A work tree with submodules (a .gitmodules at its top) lists their
// tracked files too, as `git ls-files --recurse-submodules` does; git lists untracked files of
// the work tree alone that way, so a second call asks for those. Nothing here looks at the
// files: the cache's own stat tells a folder (a submodule not checked out, an untracked
// repository inside the tree) from a file, and records none. The calls run side by side, and
// beside whatever the caller does until it awaits the listing.
async function listing(root) {
  const top = gitTopAbove(root);
  if (top === null) return null;
  const submodules = top !== true && fs.existsSync(path.join(top, '.gitmodules'));
  const calls = submodules
    ? [['ls-files', '-z', '--cached', '--recurse-submodules'], ['ls-files', '-z', '--others', '--exclude-standard']]
    : [['ls-files', '-z', '--cached', '--others', '--exclude-standard']];
  const results = await Promise.all(calls.map((args) => git(args, root)));
  const failed = results.findIndex((r) => r.error || r.status !== 0);
  if (failed >= 0) {
    // Whether the root lies in a work tree is asked only when the listing fails: one process
    // fewer on every run inside one.
    const inside = await git(['rev-parse', '--is-inside-work-tree'], root);
    if (inside.error || inside.status !== 0 || String(inside.stdout).trim() !== 'true') return null;
    throw gitFailed(calls[failed], root, results[failed]);
  }
  return results.length === 1 ? results[0].stdout : Buffer.concat(results.map((r) => r.stdout));
}

// Listings started before the command parsed its arguments, by root; each is taken once.
// Touched on the main thread only.
const early = new Map();

// The listing of `root` (see listing): the one started early for it, else a new one.
function gitListing(root) {
  const started = early.get(root);
  early.delete(root);
  return started ?? listing(root);
}

// tarvik changed's options that keep it listing with git, and whether each takes a value.
const OPTIONS = new Map([
  ['--cache', true], ['--root', true], ['--timeout', true],
  ['-n', false], ['--dry-run', false], ['-s', false], ['--status', false], ['-0', false], ['--null', false],
]);

// Starts the listing that `tarvik changed` with these arguments will ask for: only when every
// argument is one of those options (no file, no '-', no help), so a listing nobody takes is
// rare: an option value the command then refuses. The command checks its arguments itself.
function startEarly(argv, cwd = process.cwd()) {
  let root = '.';
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const eq = a.startsWith('--') ? a.indexOf('=') : -1;
    const name = eq < 0 ? a : a.slice(0, eq);
    const takes = OPTIONS.get(name);
    if (takes === undefined || (eq >= 0 && !takes)) return;
    if (!takes) continue;
    const value = eq >= 0 ? a.slice(eq + 1) : argv[++i];
    if (value === undefined || value === '') return;
    if (name === '--root') root = value;
  }
  const dir = path.resolve(cwd, root);
  const pending = listing(dir);
  pending.catch(() => {});  // a failure is the command's to report, when it takes the listing
  early.set(dir, pending);
}

module.exports = { gitListing, gitTopAbove, startEarly };
