'use strict';
// What the Windows suite cannot hold, as skip reasons: `{ skip: windowsLacks('links') }` skips
// on Windows only, with the reason. The suite runs here under wine (scripts/windows-js.js),
// which proves the build and most behaviour but is not NTFS; each reason says which it is.
const windows = process.platform === 'win32';

const REASONS = {
  links: 'symbolic links: wine makes none (and Windows makes them only with a privilege)',
  fifos: 'FIFOs and Unix sockets: Windows has no mkfifo, and wine no Unix sockets',
  proc: 'Linux kernel files (/proc, /sys, /dev): Windows has none',
  modes: 'POSIX modes and owners: Windows keeps access in ACLs',
  preload: 'LD_PRELOAD fault injection: Windows preloads no library',
  rawNames: 'file names that are not UTF-8: Windows names are UTF-16',
  caseSensitive: 'two names that differ in case only: NTFS (and wine) take them as one',
  openFiles: 'removing or renaming over an open file: Windows (and wine) refuse it',
  elf: 'ELF tools (nm, readelf): the Windows binary is a PE image',
  posixTools: 'POSIX command-line tools (sh, xxh128sum, lz4, flock, taskset): not on Windows here',
  longPaths: 'paths of about 4096 bytes: wine maps a Windows path to a longer Unix one, which ends at 4095 bytes',
  posixRoot: "a cache rooted at '/': Windows has a root per drive",
  typescript: "TypeScript's compiler: npm installed its build for this Linux machine, not Windows'",
  linuxLoader: "the loader's choices among Linux and macOS binaries: the child fakes those systems' /proc and process report, which a Windows Node does not take for its own",
  threadCount: "counting the pool's threads: read from /proc/self/task, which Windows has not",
  cwdGone: 'a current directory that is removed: Windows refuses to remove it',
  packing: "packing: npm pack builds every binary with this Linux machine's compilers",
  handles: "the add-on's lock handle is a Windows HANDLE, which fs (C runtime descriptors) cannot take",
};

function windowsLacks(what) {
  if (!REASONS[what]) throw new Error(`no reason named ${what}`);
  return windows && REASONS[what];
}

// How long a change must lie behind a cache call before the call trusts the file's stat fields,
// given `ms`, what the file system under test needs. On Windows the add-on takes the call's
// start on a two-second boundary (FAT and exFAT stamp no finer), so a file changed in the two
// seconds before a call is hashed again by it: there it is over two seconds.
function settleMs(ms) {
  return windows ? Math.max(ms, 2100) : ms;
}

// Waits settleMs(ms): what a change made just now needs before a cache call trusts it. With no
// `ms` it waits on Windows only. The Sync form is for tests that run commands synchronously.
function settle(ms = 0) {
  return new Promise((resolve) => setTimeout(resolve, settleMs(ms)));
}

function settleSync(ms = 0) {
  const wait = settleMs(ms);
  if (wait > 0) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, wait);
}

// Makes `change` lie before the next cache call's moment and yet less than two seconds before
// it, where the call stores the file's stat fields as untrusted (ctime 0) and hashes it again
// next time. Elsewhere a few clock ticks (`ms`) do; on Windows, whose moment is taken on a
// two-second boundary, the change is made just before a boundary and this returns once it has
// passed (and `ms` more).
async function changeJustBefore(ms, change) {
  const sleep = (wait) => new Promise((resolve) => setTimeout(resolve, wait));
  if (!windows) {
    change();
    return sleep(ms);
  }
  const PERIOD = 2000;
  const LEAD = 300;  // room for the change before the boundary, even under a slow emulator
  let boundary = Date.now() - (Date.now() % PERIOD) + PERIOD;
  if (boundary - Date.now() < LEAD) boundary += PERIOD;
  await sleep(boundary - LEAD - Date.now());
  change();
  if (Date.now() >= boundary) throw new Error(`the change took past the clock's boundary (${Date.now() - boundary} ms)`);
  return sleep(boundary - Date.now() + ms);
}

// The package as an install puts it under `dir`'s node_modules: a link to the checkout, or on
// Windows, where wine makes no links, a copy of what it loads (the add-on is TARVIK_ADDON's).
function installPackage(dir) {
  const fs = require('node:fs');
  const path = require('node:path');
  const checkout = path.join(__dirname, '..', '..');
  const at = path.join(dir, 'node_modules', 'tarvik');
  fs.mkdirSync(path.dirname(at), { recursive: true });
  if (!windowsLacks('links')) return fs.symlinkSync(checkout, at);
  for (const entry of ['lib', 'package.json']) fs.cpSync(path.join(checkout, entry), path.join(at, entry), { recursive: true });
}

module.exports = { windows, windowsLacks, settleMs, settle, settleSync, changeJustBefore, installPackage };
