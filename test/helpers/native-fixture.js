'use strict';
// Builds a test fixture from C source into a temporary directory, once per test process.
// Returns the path of the shared object, or null (with the reason) when no compiler is there.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-fixture-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
const nodeInclude = path.resolve(process.execPath, '../../include/node');

function buildFixture(name) {
  const source = path.join(__dirname, '..', 'fixtures', `${name}.c`);
  const output = path.join(dir, `${name}.so`);
  const r = spawnSync('cc', ['-shared', '-fPIC', '-O1', `-I${nodeInclude}`, '-o', output, source],
    { encoding: 'utf8' });
  if (r.error || r.status !== 0) {
    return { path: null, reason: `cannot compile ${name}.c: ${r.error ? r.error.message : r.stderr}` };
  }
  return { path: output, reason: '' };
}

module.exports = { buildFixture };
