'use strict';
// Another process that uses the add-on on a test's behalf: it holds cache locks, probes them
// and changes files while the test process waits for the same locks. The test sends bodies of
// async functions; each runs in the agent with `addon`, `fs`, `cache` (this module's state
// helpers) and `held` (an object kept between calls), and its result comes back as JSON.
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');

const HEADER = 96;

// A CacheStateBuffer for `cachePath`: its UTF-8 bytes and a NUL after the 96-byte header.
function stateFor(cachePath, { timeoutMs = 0, extra = 0 } = {}) {
  const bytes = Buffer.from(cachePath, 'utf8');
  const state = new Uint8Array(HEADER + bytes.length + 1 + extra);
  state.set(bytes, HEADER);
  new DataView(state.buffer).setInt32(20, timeoutMs, true);
  return state;
}
const view = (state) => new DataView(state.buffer, state.byteOffset, state.byteLength);
const status = (state) => view(state).getUint32(24, true);
const lockHandle = (state) => view(state).getInt32(28, true);
const statWords = (state) => [view(state).getBigUint64(32, true), view(state).getBigUint64(40, true)];
const setTimeoutMs = (state, ms) => view(state).setInt32(20, ms, true);

const STATUS = { Unchanged: 0, Changed: 1, FingerprintMismatch: 2, NoCache: 3, StatRefreshed: 4, LockFailed: 5, VersionMismatch: 6 };

class Agent {
  constructor() {
    this.child = spawn(process.execPath, [__filename, '--agent'], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.pending = [];
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const { ok, value, error } = JSON.parse(line);
      const waiter = this.pending.shift();
      if (ok) waiter.resolve(value);
      else waiter.reject(new Error(`agent: ${error}`));
    });
  }

  // Runs `body` in the agent; `args` arrive there as `args`.
  run(body, args = {}) {
    return new Promise((resolve, reject) => {
      this.pending.push({ resolve, reject });
      this.child.stdin.write(`${JSON.stringify({ body, args })}\n`);
    });
  }

  async close() {
    this.child.stdin.end();
    await this.exited;
  }
}

async function agentMain() {
  const addon = require(path.join(__dirname, '..', '..', 'lib', 'native.js'));
  const fs = require('node:fs');
  const cache = module.exports;
  const held = {};
  const AsyncFunction = (async () => {}).constructor;
  const lines = readline.createInterface({ input: process.stdin });
  // One call at a time, in order: a call that waits holds up the next, as a caller would.
  for await (const line of lines) {
    const { body, args } = JSON.parse(line);
    let reply;
    try {
      const value = await new AsyncFunction('addon', 'fs', 'cache', 'held', 'args', body)(addon, fs, cache, held, args);
      reply = { ok: true, value };
    } catch (e) {
      reply = { ok: false, error: String(e && e.stack || e) };
    }
    process.stdout.write(`${JSON.stringify(reply)}\n`);
  }
}

module.exports = { Agent, stateFor, status, lockHandle, statWords, setTimeoutMs, STATUS, HEADER };

if (require.main === module && process.argv[2] === '--agent') agentMain();
