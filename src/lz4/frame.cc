#include "lz4/frame.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <lz4.h>
#define LZ4F_STATIC_LINKING_ONLY
#include <lz4frame.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "base/free.h"
#include "fs/fd.h"
#include "fs/fs.h"
#include "os/os.h"
#include "pool/pool.h"

namespace tarvik::lz4 {

namespace {

// One frame block: the largest the format has and the `lz4` command's default, so a file
// compresses as `lz4` compresses it. The buffers hold one block each.
constexpr size_t kBlock = size_t{4} << 20;
// How much compressed input decoding reads at a time.
constexpr size_t kReadChunk = size_t{1} << 20;
constexpr uint8_t kContentSizeFlag = 0x08;
constexpr size_t kMaxHeader = 15;
// A block's size word and its worst case (LZ4_COMPRESSBOUND).
constexpr size_t kBlockBound = 4 + kBlock + kBlock / 255 + 16;
// Blocks in flight at once: enough to keep the writer fed, and 33 MiB at most.
constexpr int kMaxSlots = 4;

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

// Fills buf with up to `want` bytes, short only at the end of the input. -1 with errno set.
ssize_t readFull(int fd, uint8_t* buf, size_t want) {
  size_t done = 0;
  while (done < want) {
    ssize_t n = retryEintr([&] { return os::read(fd, buf + done, want - done); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      os::waitReadable(fd);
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
    ssize_t n = retryEintr([&] { return os::write(fd, data, size); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      os::waitWritable(fd);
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
    in.owned.reset(retryEintr([&] { return os::open(end.path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!in.owned) return failSystem(f, kSide, "open", "cannot open input");
    in.fd = in.owned.get();
  }
  os::FileStat st;
  if (retryEintr([&] { return os::fstat(in.fd, &st); }) != 0) {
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
    off_t at = os::lseek(in.fd, 0, SEEK_CUR);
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
    if (!temp_.empty()) os::unlink(temp_.c_str());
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
    os::FileStat st;
    bool exists = os::lstat(target_.c_str(), &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
      if (char* real = os::realpath(target_.c_str(), nullptr)) {
        target_ = real;
        std::free(real);
      }
      exists = os::stat(target_.c_str(), &st) == 0;
    }
    if (exists && !S_ISREG(st.st_mode)) {
      // A device or FIFO is written, never replaced; a directory fails to open.
      owned_.reset(retryEintr([&] { return os::open(target_.c_str(), O_WRONLY | O_CLOEXEC); }));
      if (!owned_) return failSystem(f, kSide, "open", "cannot open output");
      fd_ = owned_.get();
      return true;
    }
    const char* last = os::lastSeparator(target_.c_str());
    size_t slash =
        last == nullptr ? std::string::npos : static_cast<size_t>(last - target_.c_str());
    dir_ = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    base_ = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    // A file without a name until it is complete, so that a process killed meanwhile leaves
    // nothing behind; a named one beside the path where the file system has no such files.
    const std::string where = dir_.empty() ? std::string(".") : dir_;
    auto openUnnamed = [&] { return os::openUnnamedIn(where.c_str(), 0666); };
    int fd = openUnnamed();
    if (fd < 0 && errno == ENOENT && slash != std::string::npos && slash > 0 &&
        makeParentDirs(target_.c_str(), slash) == 0) {
      fd = openUnnamed();
    }
    if (fd >= 0) {
      owned_.reset(fd);
      unnamed_ = true;
    } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      for (int attempt = 0; attempt < 16 && !owned_; attempt++) {
        temp_ = tempName();
        owned_ = openOrCreate(temp_.c_str(), O_EXCL, 0666);
        if (!owned_ && errno != EEXIST) break;
      }
      if (!owned_) temp_.clear();
    }
    if (!owned_) return failSystem(f, kSide, "open", "cannot open output");
    fd_ = owned_.get();
    if (exists) (void)os::fchmod(fd_, st.st_mode & 07777);
    return true;
  }

  int fd() const { return fd_; }
  // Whether bytes written earlier can be written again at their offset (the header).
  bool rewritable() const { return unnamed_ || !temp_.empty(); }

  // The new file takes the path's place: an unnamed one gets a name beside it first.
  bool commit(FrameFailure& f) {
    constexpr auto kSide = FrameFailure::Side::Output;
    if (unnamed_) {
      for (int attempt = 0; attempt < 16 && temp_.empty(); attempt++) {
        temp_ = tempName();
        if (os::nameUnnamed(fd_, temp_.c_str()) == 0) break;
        const bool taken = errno == EEXIST;
        temp_.clear();
        if (!taken) return failSystem(f, kSide, "link", "cannot replace output");
      }
      if (temp_.empty()) return failSystem(f, kSide, "link", "cannot replace output");
      unnamed_ = false;
    }
    if (temp_.empty()) return true;
    if (os::rename(temp_.c_str(), target_.c_str()) != 0) {
      return failSystem(f, kSide, "rename", "cannot replace output");
    }
    temp_.clear();
    return true;
  }

 private:
  std::string tempName() const {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tarvik-%d-%u-%lx", os::processId(),
                  tempCounter.fetch_add(1, std::memory_order_relaxed),
                  static_cast<unsigned long>(now.tv_nsec));
    return dir_ + "." + base_ + suffix;
  }

  UniqueFd owned_;
  int fd_ = -1;
  bool unnamed_ = false;  // an O_TMPFILE file, gone with its descriptor unless committed
  std::string target_;
  std::string dir_;  // target_'s directory with its slash, or empty
  std::string base_;
  std::string temp_;  // the new file's name beside target_, removed unless committed
};

bool put(Output& out, const uint8_t* data, size_t size, FrameTotals& totals, FrameFailure& f) {
  if (!writeAll(out.fd(), data, size)) {
    return failSystem(f, FrameFailure::Side::Output, "write", "write error on output");
  }
  totals.compressed += size;
  return true;
}

void writeLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The frame header this writer makes, as liblz4 (and so the lz4 command) makes it: version 1,
// independent blocks, a content checksum, and the content size when `sized`; then a checksum
// byte over the descriptor. The largest block is 4 MiB, or the least of 64 KiB, 256 KiB and
// 1 MiB that holds a content of a size known in advance (`blockHint`, 0 when not known).
// Returns its length.
size_t frameHeader(bool sized, uint64_t contentSize, uint64_t blockHint, uint8_t* header) {
  writeLe32(header, 0x184D2204);  // the frame magic number
  header[4] = 0x40 | 0x20 | 0x04 | (sized ? kContentSizeFlag : 0);
  uint8_t id = 7;
  if (blockHint != 0) {
    while (id > 4 && blockHint <= (uint64_t{1} << (2 * (id - 1) + 8))) id--;
  }
  header[5] = static_cast<uint8_t>(id << 4);
  size_t n = 6;
  if (sized) {
    for (int i = 0; i < 8; i++) header[n++] = static_cast<uint8_t>(contentSize >> (8 * i));
  }
  header[n] = static_cast<uint8_t>(XXH32(header + 4, n - 4, 0) >> 8);
  return n + 1;
}

// Blocks compressed in parallel. A window of slots, each a block's input and its compressed
// form; the task's thread reads blocks into free slots and queues a job per block on the pool,
// then writes the slots out in order. Any thread may compress a queued slot: the one that
// claims it first (a pool job, or the task's thread when it reaches a slot no job has taken
// yet, so a busy pool never holds the frame up). The window lives until its last reference
// goes: the task's and one per job still queued, which may outlive the task.
struct Slot {
  // Free -> Queued (task's thread, after filling `in`) -> Claimed (whoever compresses it) ->
  // Done (under the window's mutex) -> Free (task's thread, once written out).
  enum : int { Free, Queued, Claimed, Done };
  std::atomic<int> state{Free};
  uint8_t* in = nullptr;   // kBlock bytes; written by the task's thread while Free
  uint8_t* out = nullptr;  // the block as the frame holds it; written by the claimer
  size_t inSize = 0;
  size_t outSize = 0;
};

class Window {
 public:
  static Window* create(int slots) {
    Window* w = new (std::nothrow) Window();
    if (w == nullptr) return nullptr;
    w->count_ = slots;
    for (int i = 0; i < slots; i++) {
      w->slots_[i].in = static_cast<uint8_t*>(std::malloc(kBlock));
      w->slots_[i].out = static_cast<uint8_t*>(std::malloc(kBlockBound));
      if (w->slots_[i].in == nullptr || w->slots_[i].out == nullptr) {
        w->unref();
        return nullptr;
      }
    }
    return w;
  }

  Slot& slot(uint64_t block) { return slots_[block % static_cast<uint64_t>(count_)]; }

  // Task's thread: the slot holds a block now; a pool job may take it.
  void queue(Slot& s, WorkerPool* pool) {
    s.state.store(Slot::Queued, std::memory_order_release);
    if (pool == nullptr || count_ == 1 || pool->stopping()) return;
    auto* job = new (std::nothrow) Job();
    if (job == nullptr) return;  // the task's thread compresses it when it gets there
    job->window = this;
    job->slot = &s;
    refs_.fetch_add(1, std::memory_order_relaxed);
    pool->queueOne(job);
  }

  // Task's thread: returns once the slot's block is compressed, compressing it here when no
  // job has claimed it.
  void finish(Slot& s) {
    if (claim(s)) {
      compress(s);
      s.state.store(Slot::Done, std::memory_order_release);
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return s.state.load(std::memory_order_acquire) == Slot::Done; });
  }

  void release(Slot& s) { s.state.store(Slot::Free, std::memory_order_relaxed); }

  void unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  struct Job final : PoolJob {
    Window* window = nullptr;
    Slot* slot = nullptr;
    void run() override {
      Window* w = window;
      if (w->claim(*slot)) {
        w->compress(*slot);
        std::lock_guard<std::mutex> lock(w->mutex_);
        slot->state.store(Slot::Done, std::memory_order_release);
        w->done_.notify_all();
      }
      delete this;
      w->unref();
    }
  };

  Window() = default;
  ~Window() {
    for (Slot& s : slots_) {
      std::free(s.in);
      std::free(s.out);
    }
  }

  static bool claim(Slot& s) {
    int queued = Slot::Queued;
    return s.state.compare_exchange_strong(queued, Slot::Claimed, std::memory_order_acquire);
  }

  // A block that does not shrink is stored as it is, flagged in its size word.
  static void compress(Slot& s) {
    int n = LZ4_compress_default(reinterpret_cast<const char*>(s.in),
                                 reinterpret_cast<char*>(s.out + 4), static_cast<int>(s.inSize),
                                 static_cast<int>(kBlockBound - 4));
    if (n <= 0 || static_cast<size_t>(n) >= s.inSize) {
      writeLe32(s.out, static_cast<uint32_t>(s.inSize) | 0x80000000u);
      std::memcpy(s.out + 4, s.in, s.inSize);
      s.outSize = 4 + s.inSize;
    } else {
      writeLe32(s.out, static_cast<uint32_t>(n));
      s.outSize = 4 + static_cast<size_t>(n);
    }
  }

  std::atomic<int> refs_{1};
  int count_ = 0;
  Slot slots_[kMaxSlots];
  std::mutex mutex_;  // with done_: a job's Done, and the task's thread waiting for it
  std::condition_variable done_;
};

// The task's reference to its window.
struct WindowRef {
  explicit WindowRef(Window* w) : window(w) {}
  ~WindowRef() { window->unref(); }
  WindowRef(const WindowRef&) = delete;
  WindowRef& operator=(const WindowRef&) = delete;
  Window* window;
};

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
                   FrameFailure& f, WorkerPool* pool) {
  totals = {};
  f = {};
  Input in;
  if (!openInput(input, in, f)) return false;
  Output out;
  if (!out.open(output, f)) return false;

  uint8_t header[kMaxHeader];
  size_t headerSize = 0;
  bool patch = false;

  const int slots = pool == nullptr ? 1 : std::clamp(cpuCount(), 1, kMaxSlots);
  Window* window = Window::create(slots);
  if (window == nullptr) return outOfMemory(f);
  WindowRef hold(window);
  XXH32_state_t checksum;
  XXH32_reset(&checksum, 0);

  uint64_t left = in.size;
  bool atEnd = false;
  uint64_t nextRead = 0;   // blocks read so far
  uint64_t nextWrite = 0;  // blocks written so far
  while (!atEnd || nextWrite < nextRead) {
    // Keep every slot busy: read ahead while the oldest blocks compress.
    while (!atEnd && nextRead - nextWrite < static_cast<uint64_t>(slots)) {
      Slot& slot = window->slot(nextRead);
      size_t want = in.regular ? static_cast<size_t>(left < kBlock ? left : kBlock) : kBlock;
      ssize_t got = want == 0 ? 0 : readFull(in.fd, slot.in, want);
      if (got < 0) return failSystem(f, FrameFailure::Side::Input, "read", "read error on input");
      if (in.regular && static_cast<size_t>(got) < want) {
        // The header already records the size taken at open.
        return failWith(f, FrameFailure::Kind::Changed, "input file shrank while it was read");
      }
      if (in.regular) left -= static_cast<uint64_t>(got);
      if (got == 0 || (in.regular && left == 0) || static_cast<size_t>(got) < want) atEnd = true;
      if (nextRead == 0) {
        // The header goes out once the first block is in, as liblz4 writes it: a stream that
        // ends within its first block is as known as a file (its size chooses the block size;
        // an empty content records none). The size of a longer stream is known only at its
        // end: the header gets room for it and is rewritten then, where the output allows.
        const bool known = in.regular || atEnd;
        const uint64_t size = in.regular ? in.size : static_cast<uint64_t>(got);
        const bool sized = known ? size > 0 : out.rewritable();
        headerSize = frameHeader(sized, size, known ? std::max<uint64_t>(size, 1) : 0, header);
        patch = !known && sized;
        if (!put(out, header, headerSize, totals, f)) return false;
      }
      if (got == 0) break;
      slot.inSize = static_cast<size_t>(got);
      window->queue(slot, pool);
      XXH32_update(&checksum, slot.in, slot.inSize);
      totals.uncompressed += slot.inSize;
      nextRead++;
    }
    if (nextWrite == nextRead) break;
    Slot& slot = window->slot(nextWrite);
    window->finish(slot);
    if (!put(out, slot.out, slot.outSize, totals, f)) return false;
    window->release(slot);
    nextWrite++;
  }

  uint8_t tail[8];
  writeLe32(tail, 0);  // the end mark
  writeLe32(tail + 4, XXH32_digest(&checksum));
  if (!put(out, tail, sizeof tail, totals, f)) return false;
  if (patch) {
    frameHeader(true, totals.uncompressed, 0, header);
    if (retryEintr([&] { return os::pwrite(out.fd(), header, headerSize, 0); }) !=
        static_cast<ssize_t>(headerSize)) {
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
