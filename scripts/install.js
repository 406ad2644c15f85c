#!/usr/bin/env node
'use strict';
// npm's install step. Nothing to do when a binary loads (normally the prebuilt one in
// prebuilds/); only when none does, tarvik.node is built from source, and the build says what
// it is missing. `npm rebuild tarvik --build-from-source` builds from source in any case.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const root = path.resolve(__dirname, '..');
const fromSource = /^(1|true)$/i.test(process.env.npm_config_build_from_source || '');

// A development checkout builds with `npm run build` or `npm test`, tests included: the
// install step of `npm ci` there must not need the build tools.
if (!fromSource && fs.existsSync(path.join(root, 'test'))) process.exit(0);

if (!fromSource) {
  // In a child: whatever a binary does when it is loaded must not take the install with it.
  const env = { ...process.env };
  delete env.TARVIK_ADDON;
  const probe = spawnSync(process.execPath, ['-e', "require('./lib/native.js')"], { cwd: root, env, encoding: 'utf8' });
  if (probe.status === 0) process.exit(0);
  const reason = /tarvik: [^\n]*/.exec(probe.stderr || '');
  console.error(reason ? reason[0] : `tarvik: the native add-on does not load:\n${probe.stderr}`);
}
console.error('tarvik: building tarvik.node from source');
const build = spawnSync(process.execPath, [path.join(__dirname, 'build.js'), '--addon-only'], { cwd: root, stdio: 'inherit' });
process.exit(build.status === null ? 1 : build.status);
