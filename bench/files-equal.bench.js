'use strict';
// filesEqual on two identical copies (the worst case: every byte is compared) against reading
// both files whole and Buffer.equals, and against a native read/memcmp loop (the limit).
const fs = require('fs');
const os = require('os');
const path = require('path');
const crypto = require('crypto');
const { spawnSync } = require('child_process');
const { QUICK, measureAsync, report } = require('./lib.js');
const { filesEqual } = require('../lib/index.js');

const size = QUICK ? 1 << 20 : 256 << 20;
const label = QUICK ? '1 MiB' : '256 MiB';
const group = `filesEqual, two identical ${label} files (page cache warm)`;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-bench-equal-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

const a = path.join(dir, 'a');
const b = path.join(dir, 'b');
{
  const fd = fs.openSync(a, 'w');
  const block = crypto.randomBytes(Math.min(size, 16 << 20));
  for (let written = 0; written < size; written += block.length) fs.writeSync(fd, block, 0, Math.min(block.length, size - written));
  fs.closeSync(fd);
  fs.copyFileSync(a, b);
}

async function main() {
  // Warm the page cache and make sure both ways agree.
  const viaRead = async () => (await fs.promises.readFile(a)).equals(await fs.promises.readFile(b));
  if (!(await filesEqual(a, b)) || !(await viaRead())) throw new Error('the copies do not compare equal');

  const opts = QUICK ? {} : { seconds: 2, rounds: 3 };
  const ours = await measureAsync(() => filesEqual(a, b), opts);
  report({ group, name: 'tarvik filesEqual', value: size / ours, unit: 'B/s', base: true });
  const peer = await measureAsync(viaRead, opts);
  report({ group, name: 'fs.promises.readFile x2 + Buffer.equals', value: size / peer, unit: 'B/s' });
  // Both reads in parallel: the best a readFile-based check can do.
  const parallel = await measureAsync(async () => {
    const [x, y] = await Promise.all([fs.promises.readFile(a), fs.promises.readFile(b)]);
    return x.equals(y);
  }, opts);
  report({ group, name: 'readFile x2 in parallel + Buffer.equals', value: size / parallel, unit: 'B/s' });

  const limit = path.join(process.env.TARVIK_BUILD_DIR || path.join(__dirname, '..', 'build'), 'bench', 'native', 'files_equal_limit');
  if (fs.existsSync(limit)) {
    const r = spawnSync(limit, [a, b, QUICK ? '1' : '5'], { encoding: 'utf8' });
    const seconds = Number(r.stdout.split(' ')[0]);
    if (r.status === 0 && seconds > 0) {
      report({ group, name: 'native read + memcmp, 64 KiB chunks (limit)', value: size / seconds, unit: 'B/s' });
    }
  }
  const cmp = spawnSync('sh', ['-c', 'command -v cmp'], { encoding: 'utf8' }).stdout.trim();
  if (cmp) {
    let best = Infinity;
    for (let i = 0; i < (QUICK ? 1 : 3); i++) {
      const start = process.hrtime.bigint();
      spawnSync(cmp, ['-s', a, b]);
      best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
    }
    report({ group, name: 'cmp -s (including process start)', value: size / best, unit: 'B/s' });
  }

  // The cheap case: sizes differ, so no byte is read.
  const c = path.join(dir, 'c');
  fs.writeFileSync(c, 'short');
  const sizes = await measureAsync(() => filesEqual(a, c));
  report({ group: 'filesEqual, sizes differ (no read)', name: 'tarvik filesEqual', value: sizes, unit: 's/op', base: true });
  const statPeer = await measureAsync(async () => {
    const [x, y] = await Promise.all([fs.promises.stat(a), fs.promises.stat(c)]);
    return x.size === y.size;
  });
  report({ group: 'filesEqual, sizes differ (no read)', name: 'fs.promises.stat x2', value: statPeer, unit: 's/op' });
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
