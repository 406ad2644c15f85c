'use strict';
// Reference digests and small file fixtures for the file-hashing tests.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { MessageChannel, Worker, receiveMessageOnPort } = require('node:worker_threads');

// XXH3-128 of `bytes` as a Digest128 (high 64 bits, then low 64 bits, each big-endian), from an
// independent implementation: @node-rs/xxhash, or where its build for this system cannot load
// (its Windows build needs a DLL that wine lacks) hash-wasm's WebAssembly one.
let xxh128;
try {
  const { xxh3 } = require('@node-rs/xxhash');
  xxh128 = (bytes) => Buffer.from(xxh3.xxh128(Buffer.from(bytes)).toString(16).padStart(32, '0'), 'hex');
} catch {
  xxh128 = wasmXxh128();
}

// hash-wasm only answers through promises, and the tests ask synchronously: a worker thread
// hashes, and the caller waits on a shared word until the answer is on its port.
function wasmXxh128() {
  let worker;
  let port;
  const done = new Int32Array(new SharedArrayBuffer(4));
  return (bytes) => {
    if (!worker) {
      const channel = new MessageChannel();
      port = channel.port1;
      worker = new Worker(`
        const { workerData: { port, done } } = require('node:worker_threads');
        const { createXXHash128 } = require(${JSON.stringify(require.resolve('hash-wasm'))});
        const ready = createXXHash128();
        port.on('message', async (bytes) => {
          const hasher = await ready;
          port.postMessage(hasher.init().update(bytes).digest('hex'));
          Atomics.store(done, 0, 1);
          Atomics.notify(done, 0);
        });`, { eval: true, workerData: { port: channel.port2, done }, transferList: [channel.port2] });
      worker.unref();
    }
    Atomics.store(done, 0, 0);
    port.postMessage(Buffer.from(bytes));
    if (Atomics.wait(done, 0, 0, 60000) === 'timed-out') throw new Error('the reference XXH3-128 worker did not answer');
    return Buffer.from(receiveMessageOnPort(port).message, 'hex');
  };
}

// An EncodedPathList: each path's UTF-8 bytes and one NUL.
function encode(paths) {
  return Buffer.from(paths.map((p) => `${p}\0`).join(''), 'utf8');
}

// A fresh directory removed after the test; file(name, bytes) writes into it and returns the path.
function fixtureDir(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `tarvik-${prefix}-`));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = (name, bytes) => {
    const p = path.join(dir, name);
    fs.writeFileSync(p, bytes);
    return p;
  };
  return { dir, file };
}

// Deterministic bytes (no fixture needs to be random to show a fault).
function pattern(size, salt = 0) {
  const b = Buffer.alloc(size);
  let x = (0x9e3779b9 ^ salt) >>> 0;
  for (let i = 0; i < size; i++) {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    b[i] = x >>> 24;
  }
  return b;
}

const EMPTY_DIGEST = Buffer.from('99aa06d3014798d86001c324468d497f', 'hex');

module.exports = { xxh128, encode, fixtureDir, pattern, EMPTY_DIGEST };
