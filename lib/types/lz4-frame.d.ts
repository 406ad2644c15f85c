// LZ4 frame files: the `.lz4` format of the `lz4` command (content size, independent 4 MiB
// blocks, a content checksum), streamed on the worker pool with bounded memory.

/** What a frame operation moved, in bytes. */
export interface Lz4FrameTotals {
  /** The content: bytes read by compression, bytes written by decompression. */
  uncompressedSize: number;
  /** The frame side: bytes written by compression, bytes read by decompression. */
  compressedSize: number;
}

/**
 * Compresses everything `input` holds into one LZ4 frame at `output`, as `lz4` would (the
 * frame also records the content size). Each end is a path, or a descriptor you keep open
 * (0: standard input, 1: standard output). A path output is written to a new file that takes
 * the path's place once complete, so a failure leaves an existing file as it was and creates
 * none; missing parent directories are created. Rejects with `code` set: the system's name (`ENOENT`, ...,
 * with `errno`, `syscall` and `path` or `fd`), or `TARVIK_FILE_CHANGED` when a file shrank
 * while read.
 */
export function lz4FrameCompressFile(input: string | number, output: string | number): Promise<Lz4FrameTotals>;

/**
 * Decodes the LZ4 frames `input` holds (one after another, as `lz4 -d` does) into `output`,
 * with the same ends and output rules as lz4FrameCompressFile. Rejects with `code`
 * `TARVIK_LZ4_NOT_A_FRAME` for input that is not a frame (a raw block, an empty file) and
 * `TARVIK_LZ4_DAMAGED_FRAME` when a checksum or the recorded size disagrees, a block does not
 * decode or the frame ends early; a path output is then left untouched.
 */
export function lz4FrameDecompressFile(input: string | number, output: string | number): Promise<Lz4FrameTotals>;
