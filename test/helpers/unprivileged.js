'use strict';
// Running a child as another user (uid/gid 65534) when the tests run as root. The checkout may
// sit where that user cannot read (a clone under /root, say), so the child gets a world-readable
// copy of the package and of the add-on under test.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');
const NOBODY = 65534;
let copy;

// Why such a child cannot be run, or null when it can.
function unprivilegedUnavailable() {
  return process.getuid && process.getuid?.() === 0 ? null : 'needs root to run a child as another user';
}

// Whether a user who is neither owner nor group member may run `file`: it and every folder
// above it must let others in.
function othersMayRun(file) {
  for (let p = file; ; p = path.dirname(p)) {
    if ((fs.statSync(p).mode & 0o001) === 0) return false;
    if (p === path.dirname(p)) return true;
  }
}

// { root, cwd, node, env, uid, gid }: spawn options for a child as nobody, whose package is the
// copy; `node` is a Node.js binary that user may run (this one, or a copy of it when it sits
// where others cannot reach, as a release unpacked into a private checkout does).
function unprivileged() {
  if (!copy) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-pkg-'));
    fs.chmodSync(dir, 0o755);
    for (const entry of ['lib', 'bin', 'package.json']) {
      fs.cpSync(path.join(root, entry), path.join(dir, entry), { recursive: true });
    }
    const addon = process.env.TARVIK_ADDON || path.join(root, 'build', 'tarvik.node');
    const addonCopy = path.join(dir, 'tarvik.node');
    fs.copyFileSync(addon, addonCopy);
    for (const p of [dir, ...listAll(dir)]) fs.chmodSync(p, fs.statSync(p).isDirectory() ? 0o755 : 0o644);
    fs.chmodSync(path.join(dir, 'bin', 'tarvik.js'), 0o755);
    let node = process.execPath;
    if (!othersMayRun(node)) {
      node = path.join(dir, 'node');
      fs.copyFileSync(process.execPath, node);
      fs.chmodSync(node, 0o755);
    }
    process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
    copy = { root: dir, addon: addonCopy, node };
  }
  // The copy is also the child's folder: Node looks for a package.json from there up, and
  // newer releases fail where that user may not look.
  return { root: copy.root, cwd: copy.root, node: copy.node, uid: NOBODY, gid: NOBODY,
    env: { ...process.env, TARVIK_ADDON: copy.addon } };
}

function listAll(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    return e.isDirectory() ? [p, ...listAll(p)] : [p];
  });
}

module.exports = { unprivileged, unprivilegedUnavailable, NOBODY };
