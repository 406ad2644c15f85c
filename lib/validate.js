'use strict';
// Argument checks of the public API: every module that wraps the add-on (api.js, files.js,
// stream.js, cache.js, paths.js) checks its arguments here and nowhere else. The errors are
// Node's own for the same faults, worded as Node words them:
//   a wrong type          TypeError  ERR_INVALID_ARG_TYPE  The "out" argument must be an instance of
//                                                          Buffer, TypedArray, or DataView. Received null
//   a refused value       TypeError  ERR_INVALID_ARG_VALUE The argument 'path' must be a string without
//                                                          null bytes. Received 'a\x00b'
//   a number out of range RangeError ERR_OUT_OF_RANGE      The value of "offset" is out of range. It must
//                                                          be >= 0 && <= 4294967295. Received -1
// A name with a dot ("options.files") is a property, as in Node's messages.
//
// The add-on itself reads arguments leniently (a non-array as empty, a typed array by element
// count, numbers modulo 2^32); these checks stand in front of it so that no mistake turns into
// a silently wrong digest. They are written for the hot path: the common case (a Uint8Array, an
// absent optional number) is one comparison, and describing a fault happens only when throwing.
const { inspect } = require('util');

const MAX_U32 = 0xffffffff;

// The value as Node's messages show it after "Received".
function describe(value) {
  if (value === null) return 'null';
  if (value === undefined) return 'undefined';
  switch (typeof value) {
    case 'function': return `function ${value.name}`;
    case 'object':
      if (value.constructor && 'name' in value.constructor) return `an instance of ${value.constructor.name}`;
      return inspect(value, { depth: -1 });
    case 'string': {
      const shown = value.length > 28 ? `${value.slice(0, 25)}...` : value;
      return `type string (${inspect(shown)})`;
    }
    case 'bigint': return `type bigint (${value}n)`;
    case 'number': return `type number (${Object.is(value, -0) ? '-0' : value})`;
    default: return `type ${typeof value} (${String(value)})`;
  }
}

// A received value of a refused or out-of-range argument, shortened as Node shortens it.
function shown(value) {
  if (typeof value === 'number' || typeof value === 'bigint') return `${value}${typeof value === 'bigint' ? 'n' : ''}`;
  const text = inspect(value);
  return text.length > 128 ? `${text.slice(0, 128)}...` : text;
}

const kind = (name) => (name.includes('.') ? 'property' : 'argument');
function coded(error, code) {
  error.code = code;
  return error;
}

// `expected` is Node's phrase: 'of type string', 'an instance of Uint8Array', ...
function invalidType(name, expected, value) {
  return coded(new TypeError(`The "${name}" ${kind(name)} must be ${expected}. Received ${describe(value)}`),
    'ERR_INVALID_ARG_TYPE');
}

// `reason` completes "The argument 'name' ...": 'must be a non-empty string', 'is listed twice'.
// `received` replaces the inspected value where another spelling says more (bytes of a path).
function invalidValue(name, value, reason, received = shown(value)) {
  return coded(new TypeError(`The ${kind(name)} '${name}' ${reason}. Received ${received}`), 'ERR_INVALID_ARG_VALUE');
}

// `range` completes "It must be ...": '>= 0 && <= 4294967295', 'an integer', 'at most 32'.
function outOfRange(name, range, value, received = shown(value)) {
  return coded(new RangeError(`The value of "${name}" is out of range. It must be ${range}. Received ${received}`),
    'ERR_OUT_OF_RANGE');
}

const VIEW = 'an instance of Buffer, TypedArray, or DataView';

// Any ArrayBufferView (every typed array, DataView, Buffer) as a Uint8Array over exactly its
// bytes: the add-on takes a typed array's element count as its byte count.
function bytes(name, value) {
  if (value instanceof Uint8Array) return value;
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  throw invalidType(name, VIEW, value);
}

// An integer from 0 to `max` (default: the largest unsigned 32-bit number, what the add-on can
// take without wrapping).
function integer(name, value, max = MAX_U32) {
  if (typeof value !== 'number') throw invalidType(name, 'of type number', value);
  if (!Number.isInteger(value)) throw outOfRange(name, 'an integer', value);
  if (value < 0 || value > max) throw outOfRange(name, `>= 0 && <= ${max}`, value);
  return value;
}

function string(name, value) {
  if (typeof value !== 'string') throw invalidType(name, 'of type string', value);
  return value;
}

// A file path: a string without NUL characters, which no file name can hold (the add-on would
// end the path at the first one and reach another file).
function filePath(name, value) {
  if (typeof value !== 'string') throw invalidType(name, 'of type string', value);
  if (value.includes('\0')) throw invalidValue(name, value, 'must be a string without null bytes');
  return value;
}

function optionalFilePath(name, value) {
  return value === undefined ? value : filePath(name, value);
}

// A path that must name something: the empty string would be the current directory.
function nonEmptyFilePath(name, value) {
  if (filePath(name, value) === '') throw invalidValue(name, value, 'must be a non-empty string');
  return value;
}

// A path the add-on copies into a fixed buffer: at most `max` UTF-8 bytes once made absolute.
function pathBytes(name, absolute, max) {
  const length = Buffer.byteLength(absolute);
  if (length > max) throw outOfRange(name, `at most ${max} bytes long as an absolute path`, length, `${length} bytes`);
  return length;
}

function boolean(name, value) {
  if (typeof value !== 'boolean') throw invalidType(name, 'of type boolean', value);
  return value;
}

// An options argument: undefined or an object (not null, not an array).
function options(value, name = 'options') {
  if (value === undefined) return undefined;
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw invalidType(name, 'of type object', value);
  return value;
}

// options.throwOnError: true unless given as false.
function throwOnErrorOption(opts) {
  if (opts === undefined || opts.throwOnError === undefined) return true;
  return boolean('options.throwOnError', opts.throwOnError);
}

// options.concurrency: a wanted number of jobs, 0 (automatic) unless given.
function concurrencyOption(opts) {
  if (opts === undefined || opts.concurrency === undefined) return 0;
  return integer('options.concurrency', opts.concurrency, 0x7fffffff);
}

// Paths as an array of strings, or bytes already encoded: an EncodedPathList (each path's
// UTF-8 bytes followed by one NUL), which is what the add-on reads.
function pathList(name, value) {
  if (ArrayBuffer.isView(value)) return bytes(name, value);
  if (!Array.isArray(value)) throw invalidType(name, 'an instance of Array, Buffer, TypedArray, or DataView', value);
  const parts = [];
  for (let i = 0; i < value.length; i++) {
    parts.push(filePath(`${name}[${i}]`, value[i]), '\0');
  }
  return Buffer.from(parts.join(''), 'utf8');
}

const TWO_32 = 2 ** 32;
const MAX_SEED = (1n << 64n) - 1n;

// A 64-bit seed given as a number (a safe integer) or a bigint, as its [low, high] unsigned
// 32-bit halves; undefined is seed 0.
function seed(name, value) {
  if (value === undefined) return [0, 0];
  if (typeof value === 'number') {
    if (!Number.isSafeInteger(value) || value < 0) throw outOfRange(name, `>= 0 && <= ${Number.MAX_SAFE_INTEGER} (or a bigint)`, value);
    return [value % TWO_32, Math.floor(value / TWO_32)];
  }
  if (typeof value === 'bigint') {
    if (value < 0n || value > MAX_SEED) throw outOfRange(name, `>= 0n && <= ${MAX_SEED}n`, value);
    return [Number(value & 0xffffffffn), Number(value >> 32n)];
  }
  throw invalidType(name, 'of type number or bigint', value);
}

// An encoding name for Buffer#toString. With `extra` (names the caller takes besides Buffer's)
// anything else is a refused value, as the choice of an output form; without, a non-string is
// a wrong type and an unknown name Node's ERR_UNKNOWN_ENCODING.
function encoding(name, value, extra) {
  if (typeof value === 'string' && (Buffer.isEncoding(value) || (extra && extra.includes(value)))) return value;
  if (extra) {
    const names = extra.map((e) => `'${e}'`).join(', ');
    throw invalidValue(name, value, `must be ${names} or a Buffer encoding ('hex', 'base64', ...)`);
  }
  if (typeof value !== 'string') throw invalidType(name, 'of type string', value);
  throw coded(new TypeError(`Unknown encoding: ${value}`), 'ERR_UNKNOWN_ENCODING');
}

function signal(name, value) {
  if (value === undefined) return undefined;
  if (value === null || typeof value !== 'object' || typeof value.aborted !== 'boolean' ||
      typeof value.addEventListener !== 'function') {
    throw invalidType(name, 'an instance of AbortSignal', value);
  }
  return value;
}

const MAX_TIMEOUT = 0x7fffffff;

// Milliseconds as the add-on takes them: -1 for no limit (absent, Infinity or negative).
function timeoutMs(name, value) {
  if (value === undefined || value === Infinity) return -1;
  if (typeof value !== 'number' || Number.isNaN(value)) throw invalidType(name, 'of type number', value);
  if (value < 0) return -1;
  if (value > MAX_TIMEOUT) throw outOfRange(name, `<= ${MAX_TIMEOUT} (or Infinity)`, value);
  return Math.floor(value);
}

// A Uint8Array of exactly or at most `size` bytes.
function sizedBytes(name, value, size, { atMost = false } = {}) {
  if (!(value instanceof Uint8Array)) throw invalidType(name, 'an instance of Uint8Array', value);
  if (atMost ? value.length > size : value.length !== size) {
    throw outOfRange(`${name}.length`, atMost ? `<= ${size}` : `${size}`, value.length);
  }
  return value;
}

// A list of byte chunks: typed arrays, or strings (made UTF-8), with at most `maxItems` items
// and `maxBytes` bytes in all. Null is the empty list.
function chunkList(name, value, maxItems, maxBytes) {
  if (value === null) return [];
  if (!Array.isArray(value)) throw invalidType(name, 'an instance of Array', value);
  if (value.length > maxItems) throw outOfRange(`${name}.length`, `<= ${maxItems}`, value.length);
  let total = 0;
  const items = new Array(value.length);
  for (let i = 0; i < value.length; i++) {
    let item = value[i];
    if (typeof item === 'string') item = Buffer.from(item, 'utf8');
    else if (!ArrayBuffer.isView(item) || item instanceof DataView) {
      throw invalidType(`${name}[${i}]`, 'of type string or an instance of Buffer or TypedArray', item);
    }
    total += item.byteLength;
    if (total > maxBytes) throw outOfRange(name, `at most ${maxBytes} bytes in all`, total, `${total} bytes or more`);
    items[i] = item;
  }
  return items;
}

module.exports = {
  VIEW, invalidType, invalidValue, outOfRange, bytes, integer, string, filePath, optionalFilePath,
  nonEmptyFilePath, pathBytes, boolean, options, throwOnErrorOption, concurrencyOption, pathList, seed, encoding,
  signal, timeoutMs, sizedBytes, chunkList,
};
