'use strict';
// A small file system of its own, to fill up: tmpfs with size=, or ext4 in an image on a loop
// device. Needs root; otherwise (or when mount is refused) the test is skipped with the reason.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

// The mounted folder of a `kind` ('tmpfs' or 'ext4') file system of `bytes`, or null once `t`
// was skipped.
function mountSmall(t, kind, bytes) {
  if (process.getuid?.() !== 0) {
    t.skip('mounting a file system needs root');
    return null;
  }
  const base = fs.mkdtempSync(path.join(os.tmpdir(), `tarvik-${kind}-`));
  const mnt = path.join(base, 'mnt');
  fs.mkdirSync(mnt);
  t.after(() => {
    spawnSync('umount', [mnt]);
    fs.rmSync(base, { recursive: true, force: true });
  });
  let args = ['-t', 'tmpfs', '-o', `size=${bytes}`, 'tmpfs', mnt];
  if (kind === 'ext4') {
    const image = path.join(base, 'fs.img');
    fs.writeFileSync(image, Buffer.alloc(0));
    fs.truncateSync(image, bytes);
    const mkfs = spawnSync('mkfs.ext4', ['-q', '-F', image], { encoding: 'utf8' });
    if (mkfs.error || mkfs.status !== 0) {
      t.skip(`mkfs.ext4 failed: ${mkfs.error?.message ?? mkfs.stderr}`);
      return null;
    }
    args = ['-o', 'loop', image, mnt];
  }
  const mount = spawnSync('mount', args, { encoding: 'utf8' });
  if (mount.error || mount.status !== 0) {
    t.skip(`mount ${kind} was refused: ${mount.error?.message ?? mount.stderr.trim()}`);
    return null;
  }
  return mnt;
}

// Writes `name` under `dir` until the file system has no room left, and returns its path.
function fillUp(dir, name = 'filler') {
  const file = path.join(dir, name);
  const fd = fs.openSync(file, 'w');
  const chunk = Buffer.alloc(64 * 1024, 1);
  try {
    for (let size = chunk.length; size > 0;) {
      try {
        fs.writeSync(fd, chunk, 0, size);
      } catch (err) {
        if (err.code !== 'ENOSPC') throw err;
        size >>= 1;  // down to the last free byte
      }
    }
  } finally {
    fs.closeSync(fd);
  }
  return file;
}

module.exports = { mountSmall, fillUp };
