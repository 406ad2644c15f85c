'use strict';
// A file system that stamps whole seconds: ext4 with 128-byte inodes, in an 8 MiB image
// mounted on a loop device. Needs root; otherwise (or when mkfs or mount is refused) the test
// is skipped with the reason.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

// The mounted folder, or null once `t` was skipped.
function mountWholeSeconds(t) {
  if (process.getuid?.() !== 0) {
    t.skip('mounting a file system image needs root');
    return null;
  }
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-ext4-'));
  const imageFile = path.join(base, 'fs.img');
  const mnt = path.join(base, 'mnt');
  fs.mkdirSync(mnt);
  fs.writeFileSync(imageFile, Buffer.alloc(0));
  fs.truncateSync(imageFile, 8 << 20);
  t.after(() => {
    spawnSync('umount', [mnt]);
    fs.rmSync(base, { recursive: true, force: true });
  });
  const mkfs = spawnSync('mkfs.ext4', ['-q', '-F', '-I', '128', imageFile], { encoding: 'utf8' });
  if (mkfs.error || mkfs.status !== 0) {
    t.skip(`mkfs.ext4 -I 128 failed: ${mkfs.error?.message ?? mkfs.stderr}`);
    return null;
  }
  const mount = spawnSync('mount', ['-o', 'loop', imageFile, mnt], { encoding: 'utf8' });
  if (mount.error || mount.status !== 0) {
    t.skip(`mount -o loop was refused: ${mount.error?.message ?? mount.stderr.trim()}`);
    return null;
  }
  return mnt;
}

module.exports = { mountWholeSeconds };
