// The package's allocating one-shot digest (not in `tarvik/native`).
import type { NodeBuffer } from './core';
import type { DigestStringEncoding } from './digest';

/**
 * The one-shot digest as `crypto.hash` gives one: of a string's UTF-8 bytes or of a view's
 * bytes, as a new 16-byte Buffer (Digest128), a string in `encoding` ('hex', 'base64', ...),
 * or with 'bigint' the 128-bit number (high 64 bits first). An unknown encoding is a TypeError
 * with code 'ERR_INVALID_ARG_VALUE'.
 */
export declare function xxh128(data: string | ArrayBufferView, encoding?: 'buffer'): NodeBuffer;
export declare function xxh128(data: string | ArrayBufferView, encoding: DigestStringEncoding): string;
export declare function xxh128(data: string | ArrayBufferView, encoding: 'bigint'): bigint;
