'use strict';
// Every JavaScript example of the README runs as written: each is saved as an ES module in a
// folder of its own where tarvik is installed, and run. A `// → TEXT` comment on a
// console.log line is what that line prints (a closing "(remark)" aside). The build-step recipe
// runs through its own cycle in file-hash-cache.test.js.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { installPackage } = require('./helpers/platform.js');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..');
const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
const recipeAt = readme.indexOf('## Caching a build step');

const examples = [];
for (const m of readme.matchAll(/^```js\n([\s\S]*?)^```$/gm)) {
  if (m.index > recipeAt && m.index < readme.indexOf('\n## ', recipeAt + 1)) continue;
  examples.push({ line: readme.slice(0, m.index).split('\n').length, code: m[1] });
}

test('the README has its examples', () => {
  assert.ok(examples.length >= 8, `${examples.length} examples`);
});

for (const { line, code } of examples) {
  const first = code.split('\n').find((l) => l && !l.startsWith('import')) || '';
  test(`README line ${line}: ${first.slice(0, 60)}`, (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvik-readme-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    installPackage(dir);
    fs.writeFileSync(path.join(dir, 'example.mjs'), code);
    const r = spawnSync(process.execPath, ['example.mjs'], { cwd: dir, encoding: 'utf8' });
    assert.deepStrictEqual([r.status, r.stderr], [0, ''], code);
    const printing = code.split('\n').filter((l) => /^\s*console\.log\(/.test(l));
    const printed = r.stdout.split('\n').slice(0, -1);
    assert.strictEqual(printed.length, printing.length, r.stdout);
    printing.forEach((source, i) => {
      const shown = /\/\/ → (.*)$/.exec(source);
      if (shown) assert.strictEqual(printed[i], shown[1].replace(/ \([^)]*\)$/, ''), source);
    });
  });
}
