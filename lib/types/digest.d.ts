// One-shot XXH3-128 digests. Each writes 16 bytes (Digest128: the high 64 bits big-endian,
// then the low 64 bits big-endian, as xxh128sum prints them) into `out` at `outOffset` and
// returns `out`. Offsets and lengths are read as unsigned 32-bit integers; a RangeError is
// thrown when the digest or the input range does not fit.

/** Digest of every byte of `input` (a typed array's element count is taken as its length). */
export declare function digestBufferTo<T extends Uint8Array>(input: Uint8Array, out: T, outOffset?: number): T;

/** Digest of the `length` bytes of `input` that begin at `offset`. */
export declare function digestBufferRangeTo<T extends Uint8Array>(
  input: Uint8Array,
  offset: number,
  length: number,
  out: T,
  outOffset?: number,
): T;

/** Digest of the string's UTF-8 bytes (lone surrogates count as U+FFFD, as in Buffer.from). */
export declare function digestStringTo<T extends Uint8Array>(input: string, out: T, outOffset?: number): T;
