'use strict';
// Facts the README repeats from elsewhere are held equal to their source here: a function's
// parameters come from its declaration in lib/types, a command's options from its --help. A
// change to one that forgets the other fails below, naming both.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const tarvik = require('../lib/index.js');

const root = path.join(__dirname, '..');
const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');

// A list split at its top-level commas.
function topLevel(text) {
  const parts = [];
  let depth = 0;
  let part = '';
  for (const ch of text) {
    if ('({[<'.includes(ch)) depth++;
    else if (')}]>'.includes(ch)) depth--;
    if (ch === ',' && depth === 0) {
      parts.push(part.trim());
      part = '';
    } else {
      part += ch;
    }
  }
  if (part.trim()) parts.push(part.trim());
  return parts;
}

// Every declared function of lib/types as its overloads, each a shape such as 'req,req,opt'.
function declarations() {
  const found = new Map();
  const dir = path.join(root, 'lib', 'types');
  for (const file of fs.readdirSync(dir)) {
    const text = fs.readFileSync(path.join(dir, file), 'utf8');
    for (const m of text.matchAll(/export (?:declare )?function (\w+)(?:<[^(]*>)?\(([^;]*?)\)\s*:/gs)) {
      const shape = topLevel(m[2]).map((p) => (p.startsWith('...') ? 'rest' : /^\w+\?:/.test(p) ? 'opt' : 'req'));
      if (!found.has(m[1])) found.set(m[1], []);
      found.get(m[1]).push(shape.join(','));
    }
  }
  return found;
}

test('every signature the README writes for an export has the parameters its declaration has, and so has the export', () => {
  const declared = declarations();
  assert.ok(declared.size >= 40, [...declared.keys()].join(' '));
  // The checked exports take what they declare (a forgotten parameter would be dropped).
  for (const [name, shapes] of declared) {
    assert.strictEqual(typeof tarvik[name], 'function', `${name} is declared but not exported`);
    const counts = shapes.map((s) => (s === '' ? 0 : s.split(',').length));
    assert.ok(counts.includes(tarvik[name].length), `${name} takes ${tarvik[name].length} parameters, declared ${counts}`);
  }
  // Signatures in running text and tables (not examples in code blocks, nor calls with values).
  const prose = readme.replace(/```[\s\S]*?```/g, '');
  let checked = 0;
  for (const m of prose.matchAll(/`(?:tarvik\.)?(\w+)\(([^`]*)\)`/g)) {
    if (!declared.has(m[1])) continue;
    const params = topLevel(m[2]);
    if (!params.every((p) => /^[A-Za-z_]\w*\??$/.test(p) || /^\{[^}]*\}$/.test(p))) continue;
    // `{ a?, b? }`: an options object of optional members is itself optional.
    const shape = params.map((p) => (p.endsWith('?') ||
      (p.startsWith('{') && topLevel(p.slice(1, -1)).every((member) => member.endsWith('?'))) ? 'opt' : 'req'));
    assert.ok(declared.get(m[1]).includes(shape.join(',')),
      `README ${m[0]} is (${shape}); lib/types declares ${declared.get(m[1]).map((s) => `(${s})`).join(' or ')}`);
    checked++;
  }
  assert.ok(checked >= 40, `only ${checked} signatures found in the README`);
});

// The options a command's --help lists: the first one or two of each line indented as an option.
function helpOptions(command) {
  const options = new Set();
  for (const line of require(`../lib/cli/${command}.js`).usage.split('\n')) {
    const m = /^ {2,6}(-[^\s,]+)(?:, (-[^\s,]+))?/.exec(line);
    if (!m) continue;
    for (const option of [m[1], m[2]]) if (option && /^--?[A-Za-z0-9]/.test(option)) options.add(option);
  }
  return options;
}

test('every option of each command\'s --help is named where the README shows that command, and no other', () => {
  const commands = fs.readdirSync(path.join(root, 'lib', 'cli')).filter((f) => f.endsWith('.js'))
    .map((f) => path.basename(f, '.js')).filter((c) => helpOptions(c).size > 0);
  assert.deepStrictEqual(commands.slice().sort(), ['changed', 'hash', 'lz4', 'root']);
  const start = readme.indexOf('## The `tarvik` command');
  const section = readme.slice(start, readme.indexOf('\n## ', start + 1));
  // Every sh block of the section is example lines; the rest is running text.
  const blocks = [...section.matchAll(/```sh\n([\s\S]*?)```/g)];
  assert.ok(blocks.length > 0, 'the command section shows its commands');
  const code = blocks.map((m) => m[1]).join('\n');
  const prose = section.replace(/```sh\n[\s\S]*?```/g, '\n\n');
  const OPTION = /(?<![\w-])--?[A-Za-z0-9][\w-]*/g;
  const named = new Map(commands.map((c) => [c, new Set()]));
  const take = (command, text) => {
    for (const option of text.match(OPTION) || []) named.get(command).add(option);
  };
  // `tarvik <command> ...` up to a pipe, a ';' or another program.
  const uses = (text) => text.split(/\s\|\s|;/).flatMap((piece) => [...piece.matchAll(/tarvik (\w+)(.*)/gs)])
    .filter((m) => named.has(m[1])).map((m) => [m[0], m[1], m[2].replace(/ (tarvik|xxh128sum) [\s\S]*/, '')]);
  // Example lines, their comments included.
  for (const line of code.split('\n')) for (const m of uses(line)) take(m[1], m[2]);
  // Running text: an inline `tarvik <command> ...` names that command's options, and a span
  // that is an option (`--tree`, `-0`) belongs to the command the paragraph named last.
  for (const paragraph of prose.split(/\n\s*\n/)) {
    let current = null;
    for (const [, span] of paragraph.matchAll(/`([^`]+)`/g)) {
      const found = uses(span);
      for (const m of found) {
        current = m[1];
        take(m[1], m[2]);
      }
      if (!found.length && current && span.startsWith('-')) take(current, span);
    }
  }
  // What every command takes (-h, --help, -V, --version) is said once, for all of them.
  const everywhere = [...helpOptions(commands[0])].filter((o) => commands.every((c) => helpOptions(c).has(o)));
  for (const option of everywhere) assert.match(section, new RegExp(`(?<![\\w-])${option}(?![\\w-])`), option);
  for (const command of commands) {
    const help = helpOptions(command);
    const missing = [...help].filter((o) => !named.get(command).has(o) && !everywhere.includes(o));
    assert.deepStrictEqual(missing, [], `tarvik ${command} --help lists options the README does not name for it`);
    const unknown = [...named.get(command)].filter((o) => !help.has(o));
    assert.deepStrictEqual(unknown, [], `the README names options that tarvik ${command} --help does not list`);
  }
});
