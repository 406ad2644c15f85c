// LZ4 frames (the .lz4 files of the `lz4` command) streamed between descriptors and files: a
// header with the content size, independent blocks of up to 4 MiB and an XXH32 checksum of
// the whole content. Frames are written here block by block as liblz4 writes them, and read by
// liblz4's frame decoder. Memory stays bounded whatever the file's size: a few blocks' buffers.
// Plain work over descriptors, callable from any thread; nothing here touches Node-API.
#pragma once

#include <cstdint>
#include <string>

namespace tarvik {
class WorkerPool;
}

namespace tarvik::lz4 {

// Where a frame operation failed. `message` is a static text without prefix; `errnum` is the
// system's error number when a system call failed (0 otherwise) and `syscall` its name; `side`
// tells which end it was about. `kind` sorts the failures a caller reacts to differently.
struct FrameFailure {
  enum class Kind { None, System, NotAFrame, Damaged, Changed, OutOfMemory };
  enum class Side { None, Input, Output };
  Kind kind = Kind::None;
  Side side = Side::None;
  const char* message = nullptr;
  const char* syscall = nullptr;
  int errnum = 0;
};

struct FrameTotals {
  uint64_t uncompressed = 0;
  uint64_t compressed = 0;
};

// One end of a frame operation: a path, or a descriptor the caller keeps open (and owns).
struct FrameEnd {
  std::string path;
  int fd = -1;
  bool isFd() const { return fd >= 0; }
};

// Compresses everything `input` holds into one frame written to `output`. A regular input file
// is read as far as the size fstat gives when it is opened (the frame records that size); one
// that shrinks meanwhile fails. The content size of another input (a pipe) is written into the
// frame too when the output is a file, else left out. With a pool, up to four blocks compress
// at once on its threads while the calling thread reads and writes; the frame is the same.
// Returns false with `failure` set.
bool compressFrame(const FrameEnd& input, const FrameEnd& output, FrameTotals& totals,
                   FrameFailure& failure, WorkerPool* pool = nullptr);

// Decodes the frames `input` holds, one after another as `lz4 -d` does (skippable frames are
// skipped), into `output`. Fails when the input is empty or is not a frame, when a frame ends
// early, when a checksum or the recorded content size disagrees with the content, or when a
// block does not decode.
bool decompressFrame(const FrameEnd& input, const FrameEnd& output, FrameTotals& totals,
                     FrameFailure& failure);

// Output paths, for both: the result is written to a new, unnamed file in the path's directory
// (O_TMPFILE; a named one beside the path where the file system has none; missing parent
// directories are created) and takes the path's place once complete, so a failure, or a
// process killed halfway, leaves an existing file as it was and creates none; the new file
// takes an existing file's permission bits. A path that names something other than a regular
// file (a device, a FIFO) is written in place, as is a descriptor.

}  // namespace tarvik::lz4
