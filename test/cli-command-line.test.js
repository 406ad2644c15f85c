'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { CommandLine } = require('../lib/cli/support/command-line.js');

const bytesOf = (line) => Array.from(line, (b) => b.toString('latin1'));

test('a CommandLine of texts: each argument as bytes, slices, and the list of the rest', () => {
  const texts = ['--tag', 'caf\u00e9', '\u{1f600} x', '', '-', 'plain'];
  const line = CommandLine.fromText(texts);
  assert.strictEqual(line.length, texts.length);
  assert.deepStrictEqual(bytesOf(line), texts.map((t) => Buffer.from(t).toString('latin1')));
  assert.strictEqual(line.at(-1).toString(), 'plain');
  assert.strictEqual(line.at(texts.length), undefined);
  for (const from of [0, 1, 2, 3, 5, 6, 9, -2]) {
    const rest = line.slice(from);
    const expected = texts.slice(from);
    assert.strictEqual(rest.length, expected.length, `slice(${from})`);
    assert.deepStrictEqual(bytesOf(rest), expected.map((t) => Buffer.from(t).toString('latin1')), `slice(${from})`);
    const { names, first, list } = rest.exact();
    assert.deepStrictEqual(names.slice(first), expected, `slice(${from}) names`);
    assert.ok(list.equals(Buffer.from(expected.map((t) => `${t}\0`).join(''))), `slice(${from}) list`);
  }
  // A text holding a NUL cannot be one entry of a list: the arguments are kept one by one.
  const odd = CommandLine.fromText(['a', 'b\0c']);
  assert.strictEqual(odd.exact(), null);
  assert.deepStrictEqual(bytesOf(odd.slice(1)), ['b\0c']);
});

test('the command line read back: texts when every argument is UTF-8, bytes when one is not, texts off Linux',
  { skip: process.platform === 'win32' && 'runs its child through sh to pass bytes that are not UTF-8' }, () => {
  const probe = "const { commandLine } = require(process.argv[1]); " +
    "const c = commandLine(process.argv.slice(2), process.env.PROBE_PLATFORM || undefined); " +
    "process.stdout.write(JSON.stringify({ exact: c.exact() !== null, args: Array.from(c.slice(1), (b) => b.toString('hex')) }))";
  const script = path.join(__dirname, '..', 'lib', 'cli', 'support', 'command-line.js');
  const invalid = [Buffer.from('cmd'), Buffer.from('a'), Buffer.from('inv\xffname', 'latin1'), Buffer.from('b')];
  const cases = [
    { args: ['cmd', 'a', 'caf\u00e9', ''].map((a) => Buffer.from(a)), exact: true },
    { args: invalid, exact: false },
    // Without /proc/self/cmdline (macOS, Windows) the names are Node's texts, a byte that is not
    // UTF-8 decoded as U+FFFD.
    { args: invalid, platform: 'darwin', exact: true, expected: invalid.map((a) => Buffer.from(a.toString())) },
  ];
  for (const { args, exact, platform, expected = args } of cases) {
    // Through sh, so that the byte 0xff reaches the command line as itself.
    const quoted = args.map((a) => `"$(printf '${Array.from(a, (b) => `\\${b.toString(8)}`).join('')}')"`);
    const r = spawnSync('sh', ['-c', `exec "$0" -e "$1" "$2" ${quoted.join(' ')}`, process.execPath, probe, script],
      { encoding: 'utf8', env: { ...process.env, PROBE_PLATFORM: platform || '' } });
    assert.strictEqual(r.status, 0, r.stderr);
    const got = JSON.parse(r.stdout);
    assert.strictEqual(got.exact, exact, `${args} on ${platform}`);
    assert.deepStrictEqual(got.args, expected.slice(1).map((a) => a.toString('hex')));
  }
});
