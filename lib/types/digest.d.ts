// One-shot XXH3-128 digests. Each writes 16 bytes (Digest128: the high 64 bits big-endian,
// then the low 64 bits big-endian, as xxh128sum prints them) into `out` at byte `outOffset`
// (default 0) and returns `out`. Inputs and outputs are any ArrayBufferView (Buffer, every
// typed array, DataView), read by their bytes. A non-integer or negative offset or length is
// a RangeError, and so is a digest or input range that does not fit; a wrong type is a
// TypeError.

/** Digest of every byte of `input`. */
export declare function digestBufferTo<T extends ArrayBufferView>(input: ArrayBufferView, out: T, outOffset?: number): T;

/** Digest of the `length` bytes of `input` that begin at byte `offset`. */
export declare function digestBufferRangeTo<T extends ArrayBufferView>(
  input: ArrayBufferView,
  offset: number,
  length: number,
  out: T,
  outOffset?: number,
): T;

/** The encodings `xxh128` and `XxHash128Stream.digest` can give a digest in, besides a Buffer. */
export type DigestStringEncoding =
  | 'hex' | 'base64' | 'base64url' | 'latin1' | 'binary' | 'ascii' | 'utf8' | 'utf-8' | 'ucs2' | 'ucs-2'
  | 'utf16le' | 'utf-16le';

/** Digest of the string's UTF-8 bytes (lone surrogates count as U+FFFD, as in Buffer.from). */
export declare function digestStringTo<T extends ArrayBufferView>(input: string, out: T, outOffset?: number): T;

/**
 * The digest as the 32 lowercase hex digits xxh128sum prints, in one call: of a string's UTF-8
 * bytes, or of a view's bytes (`length` bytes from byte `offset` when given; `offset` alone:
 * the rest). A range that does not fit is a RangeError.
 */
export declare function digestHex(input: string): string;
export declare function digestHex(input: ArrayBufferView, offset?: number, length?: number): string;
