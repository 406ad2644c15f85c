#include "lz4/frame.h"

#include <poll.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define LZ4F_STATIC_LINKING_ONLY
#include <lz4frame.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "base/free.h"
#include "fs/fd.h"
#include "fs/fs.h"

namespace tarvik::lz4 {

namespace {

// One frame block: the largest the format has and the `lz4` command's default, so a file
// compresses as `lz4` compresses it. The buffers hold one block each.
constexpr size_t kBlock = size_t{4} << 20;
// How much compressed input decoding reads at a time.
constexpr size_t kReadChunk = size_t{1} << 20;
constexpr uint8_t kContentSizeFlag = 0x08;

struct CompressionContextDeleter {
  void operator()(LZ4F_cctx* c) const { LZ4F_freeCompressionContext(c); }
};
struct DecompressionContextDeleter {
  void operator()(LZ4F_dctx* d) const { LZ4F_freeDecompressionContext(d); }
};

bool failSystem(FrameFailure& f, FrameFailure::Side side, const char* syscall,
                const char* message) {
  f.kind = FrameFailure::Kind::System;
  f.side = side;
  f.syscall = syscall;
  f.errnum = errno;
  f.message = message;
  return false;
}

bool failWith(FrameFailure& f, FrameFailure::Kind kind, const char* message) {
  f.kind = kind;
  f.side = FrameFailure::Side::Input;
  f.message = message;
  return false;
}

bool outOfMemory(FrameFailure& f) {
  f.kind = FrameFailure::Kind::OutOfMemory;
  f.message = "out of memory";
  return false;
}

// A descriptor the caller handed over may be non-blocking (a pipe or terminal Node set up):
// wait for it rather than spin.
void waitFor(int fd, short events) {
  struct pollfd p = {fd, events, 0};
  retryEintr([&] { return ::poll(&p, 1, -1); });
}

// Fills buf with up to `want` bytes, short only at the end of the input. -1 with errno set.
ssize_t readFull(int fd, uint8_t* buf, size_t want) {
  size_t done = 0;
  while (done < want) {
    ssize_t n = retryEintr([&] { return ::read(fd, buf + done, want - done); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitFor(fd, POLLIN);
      continue;
    }
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = retryEintr([&] { return ::write(fd, data, size); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitFor(fd, POLLOUT);
      continue;
    }
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

struct Input {
  UniqueFd owned;
  int fd = -1;
  bool regular = false;
  uint64_t size = 0;  // for a regular file, at open
};

// Opens a path for reading as a stream: a FIFO or device is read as `lz4` reads it, so the
// open may wait for a writer (the pool grows past a thread that waits).
bool openInput(const FrameEnd& end, Input& in, FrameFailure& f) {
  constexpr auto kSide = FrameFailure::Side::Input;
  if (end.isFd()) {
    in.fd = end.fd;
  } else {
    if (end.path.empty() || end.path.find('\0') != std::string::npos) {
      errno = ENOENT;
      return failSystem(f, kSide, "open", "cannot open input");
    }
    in.owned.reset(retryEintr([&] { return ::open(end.path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!in.owned) return failSystem(f, kSide, "open", "cannot open input");
    in.fd = in.owned.get();
  }
  struct stat st;
  if (retryEintr([&] { return ::fstat(in.fd, &st); }) != 0) {
    return failSystem(f, kSide, "fstat", "cannot stat input");
  }
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return failSystem(f, kSide, "read", "read error on input");
  }
  // A file that reports size 0 may still hold bytes (those under /proc do): read as a stream.
  in.regular = S_ISREG(st.st_mode) && st.st_size > 0;
  in.size = in.regular ? static_cast<uint64_t>(st.st_size) : 0;
  // Only the rest of a descriptor's file is read.
  if (in.regular && end.isFd()) {
    off_t at = ::lseek(in.fd, 0, SEEK_CUR);
    if (at > 0) in.size = at >= st.st_size ? 0 : in.size - static_cast<uint64_t>(at);
  }
  return true;
}

std::atomic<unsigned> tempCounter{0};

// The output as the header describes: a new file renamed over the path on commit(), or a
// descriptor written in place.
class Output {
 public:
  ~Output() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

  bool open(const FrameEnd& end, FrameFailure& f) {
    constexpr auto kSide = FrameFailure::Side::Output;
    if (end.isFd()) {
      fd_ = end.fd;
      return true;
    }
    if (end.path.empty() || end.path.find('\0') != std::string::npos) {
      errno = ENOENT;
      return failSystem(f, kSide, "open", "cannot open output");
    }
    target_ = end.path;
    // A link is followed, as writing through it would: the file it names is replaced.
    struct stat st;
    bool exists = ::lstat(target_.c_str(), &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
      if (char* real = ::realpath(target_.c_str(), nullptr)) {
        target_ = real;
        std::free(real);
      }
      exists = ::stat(target_.c_str(), &st) == 0;
    }
    if (exists && !S_ISREG(st.st_mode)) {
      // A device or FIFO is written, never replaced; a directory fails to open.
      owned_.reset(retryEintr([&] { return ::open(target_.c_str(), O_WRONLY | O_CLOEXEC); }));
      if (!owned_) return failSystem(f, kSide, "open", "cannot open output");
      fd_ = owned_.get();
      return true;
    }
    size_t slash = target_.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    for (int attempt = 0; attempt < 16 && !owned_; attempt++) {
      struct timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      char suffix[64];
      std::snprintf(suffix, sizeof suffix, ".tarvik-%d-%u-%lx", static_cast<int>(::getpid()),
                    tempCounter.fetch_add(1, std::memory_order_relaxed),
                    static_cast<unsigned long>(now.tv_nsec));
      temp_ = dir + "." + base + suffix;
      owned_ = openOrCreate(temp_.c_str(), O_EXCL, 0666);
      if (!owned_ && errno != EEXIST) break;
    }
    if (!owned_) {
      temp_.clear();
      return failSystem(f, kSide, "open", "cannot open output");
    }
    fd_ = owned_.get();
    if (exists) (void)::fchmod(fd_, st.st_mode & 07777);
    return true;
  }

  int fd() const { return fd_; }
  // Whether bytes written earlier can be written again at their offset (the header).
  bool rewritable() const { return !temp_.empty(); }

  bool commit(FrameFailure& f) {
    if (temp_.empty()) return true;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      return failSystem(f, FrameFailure::Side::Output, "rename", "cannot replace output");
    }
    temp_.clear();
    return true;
  }

 private:
  UniqueFd owned_;
  int fd_ = -1;
  std::string target_;
  std::string temp_;  // the new file, removed unless committed
};

bool put(Output& out, const uint8_t* data, size_t size, FrameTotals& totals, FrameFailure& f) {
  if (!writeAll(out.fd(), data, size)) {
    return failSystem(f, FrameFailure::Side::Output, "write", "write error on output");
  }
  totals.compressed += size;
  return true;
}

// A frame header without dictionary: magic, FLG, BD, the content size when FLG says so, and
// a checksum byte over FLG up to it.
size_t frameHeader(const uint8_t* from, uint64_t contentSize, uint8_t* header) {
  std::memmove(header, from, 6);
  header[4] |= kContentSizeFlag;
  for (int i = 0; i < 8; i++) header[6 + i] = static_cast<uint8_t>(contentSize >> (8 * i));
  header[14] = static_cast<uint8_t>(XXH32(header + 4, 10, 0) >> 8);
  return 15;
}

const char* frameError(size_t code, FrameFailure::Kind& kind) {
  kind = FrameFailure::Kind::Damaged;
  switch (LZ4F_getErrorCode(code)) {
    case LZ4F_ERROR_frameType_unknown:
      kind = FrameFailure::Kind::NotAFrame;
      return "not an LZ4 frame (unknown magic number)";
    case LZ4F_ERROR_contentChecksum_invalid:
      return "damaged frame: content checksum mismatch";
    case LZ4F_ERROR_blockChecksum_invalid:
      return "damaged frame: block checksum mismatch";
    case LZ4F_ERROR_headerChecksum_invalid:
      return "damaged frame: header checksum mismatch";
    case LZ4F_ERROR_frameSize_wrong:
      return "damaged frame: content size differs from the size the frame records";
    case LZ4F_ERROR_decompressionFailed:
      return "damaged frame: a block does not decode";
    case LZ4F_ERROR_allocation_failed:
      kind = FrameFailure::Kind::OutOfMemory;
      return "out of memory";
    case LZ4F_ERROR_headerVersion_wrong:
    case LZ4F_ERROR_reservedFlag_set:
    case LZ4F_ERROR_maxBlockSize_invalid:
      return "damaged frame: header not understood";
    default:
      return "damaged frame";
  }
}

}  // namespace

bool compressFrame(const FrameEnd& input, const FrameEnd& output, FrameTotals& totals,
                   FrameFailure& f) {
  totals = {};
  f = {};
  Input in;
  if (!openInput(input, in, f)) return false;
  Output out;
  if (!out.open(output, f)) return false;

  LZ4F_preferences_t prefs;
  std::memset(&prefs, 0, sizeof prefs);
  prefs.frameInfo.blockSizeID = LZ4F_max4MB;
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  prefs.frameInfo.contentSize = in.regular ? in.size : 0;
  prefs.autoFlush = 1;  // whole blocks go in; nothing waits inside the context
  // The size of a stream is known only at its end: the header is written with room for it and
  // rewritten then, where the output allows.
  const bool patchSize = !in.regular && out.rewritable();

  const size_t outCap = LZ4F_compressBound(kBlock, &prefs) + LZ4F_HEADER_SIZE_MAX;
  MallocPtr<uint8_t> inBuf(static_cast<uint8_t*>(std::malloc(kBlock)));
  MallocPtr<uint8_t> outBuf(static_cast<uint8_t*>(std::malloc(outCap)));
  LZ4F_cctx* raw = nullptr;
  if (!inBuf || !outBuf || LZ4F_isError(LZ4F_createCompressionContext(&raw, LZ4F_VERSION))) {
    LZ4F_freeCompressionContext(raw);
    return outOfMemory(f);
  }
  std::unique_ptr<LZ4F_cctx, CompressionContextDeleter> cctx(raw);

  size_t n = LZ4F_compressBegin(cctx.get(), outBuf.get(), outCap, &prefs);
  if (LZ4F_isError(n)) return outOfMemory(f);
  uint8_t header[LZ4F_HEADER_SIZE_MAX];
  uint8_t* first = outBuf.get();
  if (patchSize) {
    n = frameHeader(outBuf.get(), 0, header);
    first = header;
  }
  if (!put(out, first, n, totals, f)) return false;

  uint64_t left = in.size;
  for (;;) {
    size_t want = in.regular ? static_cast<size_t>(left < kBlock ? left : kBlock) : kBlock;
    if (want == 0) break;
    ssize_t got = readFull(in.fd, inBuf.get(), want);
    if (got < 0) return failSystem(f, FrameFailure::Side::Input, "read", "read error on input");
    if (in.regular && static_cast<size_t>(got) < want) {
      // The header already records the size taken at open.
      return failWith(f, FrameFailure::Kind::Changed, "input file shrank while it was read");
    }
    if (got == 0) break;
    n = LZ4F_compressUpdate(cctx.get(), outBuf.get(), outCap, inBuf.get(), static_cast<size_t>(got),
                            nullptr);
    if (LZ4F_isError(n)) return outOfMemory(f);
    if (!put(out, outBuf.get(), n, totals, f)) return false;
    totals.uncompressed += static_cast<uint64_t>(got);
    if (in.regular) left -= static_cast<uint64_t>(got);
  }
  n = LZ4F_compressEnd(cctx.get(), outBuf.get(), outCap, nullptr);
  if (LZ4F_isError(n)) return outOfMemory(f);
  if (!put(out, outBuf.get(), n, totals, f)) return false;

  if (patchSize) {
    frameHeader(header, totals.uncompressed, header);
    if (retryEintr([&] { return ::pwrite(out.fd(), header, 15, 0); }) != 15) {
      return failSystem(f, FrameFailure::Side::Output, "write", "write error on output");
    }
  }
  return out.commit(f);
}

bool decompressFrame(const FrameEnd& input, const FrameEnd& output, FrameTotals& totals,
                     FrameFailure& f) {
  totals = {};
  f = {};
  Input in;
  if (!openInput(input, in, f)) return false;
  Output out;
  if (!out.open(output, f)) return false;

  MallocPtr<uint8_t> inBuf(static_cast<uint8_t*>(std::malloc(kReadChunk)));
  MallocPtr<uint8_t> outBuf(static_cast<uint8_t*>(std::malloc(kBlock)));
  LZ4F_dctx* raw = nullptr;
  if (!inBuf || !outBuf || LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) {
    LZ4F_freeDecompressionContext(raw);
    return outOfMemory(f);
  }
  std::unique_ptr<LZ4F_dctx, DecompressionContextDeleter> dctx(raw);

  bool between = true;  // at the start of the input or right after a frame's end
  for (;;) {
    ssize_t got = readFull(in.fd, inBuf.get(), kReadChunk);
    if (got < 0) return failSystem(f, FrameFailure::Side::Input, "read", "read error on input");
    if (got == 0) break;
    totals.compressed += static_cast<uint64_t>(got);
    size_t at = 0;
    while (at < static_cast<size_t>(got)) {
      size_t srcSize = static_cast<size_t>(got) - at;
      size_t dstSize = kBlock;
      size_t hint =
          LZ4F_decompress(dctx.get(), outBuf.get(), &dstSize, inBuf.get() + at, &srcSize, nullptr);
      if (LZ4F_isError(hint)) {
        FrameFailure::Kind kind;
        const char* message = frameError(hint, kind);
        if (kind == FrameFailure::Kind::NotAFrame && totals.uncompressed > 0) {
          message = "not an LZ4 frame after the end of a frame";
        }
        return failWith(f, kind, message);
      }
      at += srcSize;
      if (dstSize > 0) {
        if (!writeAll(out.fd(), outBuf.get(), dstSize)) {
          return failSystem(f, FrameFailure::Side::Output, "write", "write error on output");
        }
        totals.uncompressed += dstSize;
      }
      between = hint == 0;
    }
  }
  if (totals.compressed == 0) {
    return failWith(f, FrameFailure::Kind::NotAFrame, "not an LZ4 frame (empty input)");
  }
  if (!between) return failWith(f, FrameFailure::Kind::Damaged, "truncated frame");
  return out.commit(f);
}

}  // namespace tarvik::lz4
