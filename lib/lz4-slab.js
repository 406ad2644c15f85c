'use strict';
// Small results of the package's synchronous LZ4 block calls, served as Buffer.allocUnsafe
// serves small Buffers from Node's pool: the add-on codes into the free end of a slab with its
// To form, and the result is a Buffer view of the bytes it wrote. Making that view here costs
// less than any Buffer made by the add-on (Node-API makes even a view by calling back into
// JavaScript); at 4 KiB the difference is a visible part of the coding (bench/NOTES.md).
//
// The slab's ArrayBuffer is marked untransferable, so that a transfer of a result's `buffer`
// (postMessage, structuredClone) copies it or is refused, as for Node's pool, and never
// detaches the other results in it; a slab detached by other means is left for a new one. A
// result kept for long keeps its slab alive: the slab is small, and results are at most the
// bound of 4 KiB. Nothing here is shared between threads: each thread loads its own copy.
//
// Everything else (empty, larger or invalid ranges, an input read from the slab's free room,
// and every failure) goes to the add-on's own allocating call, so that its results and its
// errors are the package's.
const native = require('./native.js');

// As the add-on's slab (src/lz4/output.h): 32 KiB, outputs up to the bound of 4 KiB.
const SLAB = 32768;
const MAX_OUTPUT = 4096 + Math.floor(4096 / 255) + 16;

// The current slab and the start of its free end. Touched only inside one synchronous call.
let slab = null;
let free = SLAB;
// worker_threads.markAsUntransferable, loaded with the first slab: a program that loads the
// package and never codes a small block does not pay for loading that module (1.5 ms).
let markAsUntransferable = null;

const compressBound = (n) => n + Math.floor(n / 255) + 16;

// The start of room for `reserve` bytes at the slab's free end that does not overlap the
// input bytes [begin, begin + length) of `data`, or -1 when there is none.
function room(reserve, data, begin, length) {
  if (slab === null || SLAB - free < reserve || slab.length !== SLAB) {
    // A slab that anything detached (it reads as empty then) is never written again.
    markAsUntransferable ??= require('node:worker_threads').markAsUntransferable;
    slab = Buffer.allocUnsafeSlow(SLAB);
    markAsUntransferable(slab.buffer);
    free = 0;
  }
  // The input may lie in the free end, reached through a result's `buffer`.
  if (data.buffer === slab.buffer) {
    const at = data.byteOffset + begin;
    if (at < free + reserve && free < at + length) return -1;
  }
  return free;
}

// Buffer's own view constructor, which Buffer.from(arrayBuffer, offset, length) and Node's pool
// end in, without the argument checks on the way; Buffer.from where it is not that.
const View = (() => {
  const Species = Buffer[Symbol.species];
  try {
    if (Object.getPrototypeOf(new Species(new ArrayBuffer(8), 8, 0)) === Buffer.prototype) return Species;
  } catch {
    // not a constructor of views
  }
  return null;
})();

// The `size` bytes just written at `at`, as a Buffer; the room they take is rounded up to
// 8 bytes, so that every result starts aligned.
function take(at, size) {
  free = (at + size + 7) & ~7;
  return View !== null ? new View(slab.buffer, at, size) : Buffer.from(slab.buffer, at, size);
}

// The length of the range (offset, length) of `data` as the add-on resolves it, or -1 when the
// add-on would refuse it.
function rangeLength(data, offset, length) {
  const begin = offset === undefined ? 0 : offset;
  if (begin > data.length) return -1;
  if (length === undefined) return data.length - begin;
  return length > data.length - begin ? -1 : length;
}

// lz4CompressBlock(data, offset, length) with checked arguments.
function compress(data, offset, length) {
  const n = rangeLength(data, offset, length);
  if (n > 0 && n <= 4096) {
    const at = room(compressBound(n), data, offset === undefined ? 0 : offset, n);
    if (at >= 0) {
      // Room for the bound: the To form cannot run out of it, and no admissible input fails.
      const size = offset === undefined && length === undefined
        ? native.lz4CompressBlockTo(data, slab, at)
        : native.lz4CompressBlockTo(data, slab, at, offset, length);
      return take(at, size);
    }
  }
  return native.lz4CompressBlock(data, offset, length);
}

// lz4DecompressBlock(data, size, offset, length) with checked arguments.
function decompress(data, size, offset, length) {
  const n = rangeLength(data, offset, length);
  if (size > 0 && size <= MAX_OUTPUT && n >= 0) {
    const at = room(size, data, offset === undefined ? 0 : offset, n);
    if (at >= 0) {
      try {
        if (offset === undefined && length === undefined) native.lz4DecompressBlockTo(data, size, slab, at);
        else native.lz4DecompressBlockTo(data, size, slab, at, offset, length);
        return take(at, size);
      } catch {
        // The allocating call fails the same way, with its own message. What the failed
        // decoding wrote lies in the free end, which no result holds.
      }
    }
  }
  return native.lz4DecompressBlock(data, size, offset, length);
}

module.exports = { compress, decompress, SLAB, MAX_OUTPUT };
