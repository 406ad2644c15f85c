'use strict';
// Argument checks of the public API, shared by every module that wraps the add-on. A wrong type
// is a TypeError and a number out of range a RangeError, each naming the function and the
// argument ("digestBufferTo: input must be ...") and carrying Node's codes for the same faults.
// The add-on itself reads arguments leniently (a non-array as empty, a typed array by element
// count, numbers modulo 2^32); these checks stand in front of it so that no mistake turns into
// a silently wrong digest.
//
// The checks are written for the hot path: the common case (a Uint8Array, an absent optional
// number) is one comparison, and the work of describing a fault happens only when throwing.

const MAX_U32 = 0xffffffff;

function describe(value) {
  if (value === null) return 'null';
  if (value === undefined) return 'undefined';
  if (typeof value === 'function') return `function ${value.name || '(anonymous)'}`;
  if (typeof value === 'object') {
    const name = value.constructor && value.constructor.name;
    return name ? `an instance of ${name}` : 'an object';
  }
  let shown = typeof value === 'string' ? JSON.stringify(value) : String(value);
  if (shown.length > 40) shown = `${shown.slice(0, 37)}...`;
  return `type ${typeof value} (${shown})`;
}

// A TypeError for a wrong argument, with Node's code: ERR_INVALID_ARG_TYPE for a wrong type,
// or the code given (ERR_INVALID_ARG_VALUE for a value of the right type that is refused); and
// a RangeError with ERR_OUT_OF_RANGE. Modules that word their own messages import them as
// their TypeError and RangeError, so that each of their `new TypeError(message)` carries a
// code. Each is named as the error it extends, as its instances are.
function argumentError(Base, defaultCode) {
  const ArgumentError = class extends Base {
    constructor(message, code = defaultCode) {
      super(message);
      this.code = code;
    }
  };
  Object.defineProperty(ArgumentError, 'name', { value: Base.name });
  return ArgumentError;
}
const ArgumentTypeError = argumentError(TypeError, 'ERR_INVALID_ARG_TYPE');
const ArgumentRangeError = argumentError(RangeError, 'ERR_OUT_OF_RANGE');

function typeError(fn, name, expected, value) {
  return new ArgumentTypeError(`${fn}: ${name} must be ${expected}, got ${describe(value)}`);
}

function rangeError(fn, name, expected, value) {
  return new ArgumentRangeError(`${fn}: ${name} must be ${expected}, got ${value}`);
}

// Any ArrayBufferView (every typed array, DataView, Buffer) as a Uint8Array over exactly its
// bytes: the add-on takes a typed array's element count as its byte count.
function bytes(fn, name, value) {
  if (value instanceof Uint8Array) return value;
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  throw typeError(fn, name, 'a Buffer, TypedArray or DataView', value);
}

// An integer from 0 to `max` (default: the largest unsigned 32-bit number, what the add-on can
// take without wrapping).
function integer(fn, name, value, max = MAX_U32) {
  if (typeof value !== 'number') throw typeError(fn, name, 'a number', value);
  if (!Number.isInteger(value) || value < 0 || value > max) {
    throw rangeError(fn, name, `an integer from 0 to ${max}`, value);
  }
  return value;
}

function string(fn, name, value) {
  if (typeof value !== 'string') throw typeError(fn, name, 'a string', value);
  return value;
}

// A file path: a string without NUL characters, which no file name can hold (the add-on would
// end the path at the first one and reach another file).
function filePath(fn, name, value) {
  if (typeof value !== 'string') throw typeError(fn, name, 'a string', value);
  if (value.includes('\0')) {
    const err = new TypeError(`${fn}: ${name} must be a string without null bytes, got ${describe(value)}`);
    err.code = 'ERR_INVALID_ARG_VALUE';
    throw err;
  }
  return value;
}

function optionalFilePath(fn, name, value) {
  return value === undefined ? value : filePath(fn, name, value);
}

function boolean(fn, name, value) {
  if (typeof value !== 'boolean') throw typeError(fn, name, 'a boolean', value);
  return value;
}

// An options argument: undefined or an object (not null, not an array).
function options(fn, value) {
  if (value === undefined) return undefined;
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    throw typeError(fn, 'options', 'an object', value);
  }
  return value;
}

// options.throwOnError: true unless given as false.
function throwOnErrorOption(fn, opts) {
  if (opts === undefined || opts.throwOnError === undefined) return true;
  return boolean(fn, 'options.throwOnError', opts.throwOnError);
}

// options.concurrency: a wanted number of jobs, 0 (automatic) unless given.
function concurrencyOption(fn, opts) {
  if (opts === undefined || opts.concurrency === undefined) return 0;
  return integer(fn, 'options.concurrency', opts.concurrency, 0x7fffffff);
}

// Paths as an array of strings, or bytes already encoded: an EncodedPathList (each path's
// UTF-8 bytes followed by one NUL), which is what the add-on reads.
function pathList(fn, name, value) {
  if (ArrayBuffer.isView(value)) return bytes(fn, name, value);
  if (!Array.isArray(value)) throw typeError(fn, name, 'an array of strings or an encoded path list', value);
  const parts = [];
  for (let i = 0; i < value.length; i++) {
    parts.push(filePath(fn, `${name}[${i}]`, value[i]), '\0');
  }
  return Buffer.from(parts.join(''), 'utf8');
}

module.exports = {
  MAX_U32, ArgumentTypeError, ArgumentRangeError, describe, typeError, rangeError, bytes, integer, string, filePath, optionalFilePath,
  boolean, options, throwOnErrorOption, concurrencyOption, pathList,
};
