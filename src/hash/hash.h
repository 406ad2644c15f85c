// Hashing files: the one procedure every whole-file hash of the add-on goes through, and the
// digests of whole file lists built on it. Plain C++ over paths and descriptors; the bindings
// live in node/hash.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/free.h"
#include "fs/fd.h"
#include "hash/xxh3.h"
#include "os/os.h"
#include "pool/pool.h"

namespace tarvik::filehash {

// One chunk buffer per hashing thread; it fits on a pool thread's 256 KiB stack.
constexpr size_t kChunkSize = 131072;

enum class Outcome : uint8_t { Ok, CannotOpen, ReadError };

// Whether to ask for read-ahead once a file proves larger than one chunk. The cache makes its
// own choice and passes NoAdvice.
enum class Advice : uint8_t { Sequential, NoAdvice };

// openForReading (fs/fs.h): nothing blocks, and what is neither a regular file nor a directory
// cannot be opened. Empty on failure.
UniqueFd openForHashing(const char* path);
UniqueFd openForHashingAt(int dirFd, const char* name);

// Reads until the buffer holds `capacity` bytes or the file ends; the count, or -1 on a read
// error. EINTR is retried.
ssize_t fill(int fd, uint8_t* buffer, size_t capacity);

// Hashes everything an open descriptor holds from offset 0, read by position (pread), so that
// a FIFO or pipe fails (CannotOpen) without losing its bytes. `chunk` is kChunkSize bytes owned by
// the caller. Files shorter than one chunk cost one fill and a one-shot hash; longer ones stream.
// On failure *hash is zero in both halves, so every result form of a failed file is 16 zero
// bytes; a descriptor that proves to be no file (a FIFO, a device: fs/fs.h openNonBlocking) is
// CannotOpen. The descriptor is left open. `bytes`, when given, gets how many bytes were read.
Outcome hashOpenFile(int fd, uint8_t* chunk, XXH128_hash_t* hash, Advice advice,
                     uint64_t* bytes = nullptr);
// hashOpenFile in two steps, for a task that lets other work run between them: the first
// chunk, and, when *more says the file goes on, the rest through `state` (which then holds the
// first chunk) from any thread. `bytes` as for hashOpenFile: set by the first, added to by the
// rest.
Outcome hashFirstChunk(int fd, uint8_t* chunk, XXH128_hash_t* hash, XXH3_state_t* state, bool* more,
                       uint64_t* bytes = nullptr);
Outcome hashRest(int fd, uint8_t* chunk, XXH128_hash_t* hash, XXH3_state_t* state, Advice advice,
                 uint64_t* bytes = nullptr);

// Open, hash, close. The hash is the raw pair of halves: callers store it in their own form
// (xxh::storeDigest128 for everything that leaves the add-on; the cache keeps its own order).
Outcome hashFile(const char* path, uint8_t* chunk, XXH128_hash_t* hash,
                 Advice advice = Advice::Sequential, uint64_t* bytes = nullptr);
Outcome hashFileAt(int dirFd, const char* name, uint8_t* chunk, XXH128_hash_t* hash,
                   Advice advice = Advice::NoAdvice);

// Feeds a whole open file into a running state, chunk by chunk, into a caller's buffer of
// kChunkSize bytes. Read-ahead is requested the first time a read fills the buffer. On a read
// error what was fed before it stays fed.
Outcome feedOpenFile(int fd, uint8_t* chunk, XXH3_state_t* state);

}  // namespace tarvik::filehash

namespace tarvik {

// The entries of an EncodedPathList: pointers into the caller's buffer, each path terminated
// by its own NUL. Never copies a path. Owns only the pointer table.
class EntryTable {
 public:
  EntryTable() = default;
  EntryTable(const EntryTable&) = delete;
  EntryTable& operator=(const EntryTable&) = delete;
  ~EntryTable() { std::free(entries_); }

  // Every NUL-terminated entry of [data, data + length); bytes after the last NUL are no
  // entry. False when the table cannot grow (it is then empty).
  bool parse(const uint8_t* data, size_t length);

  size_t size() const { return count_; }
  const char* operator[](size_t i) const { return entries_[i]; }
  const char* const* data() const { return entries_; }

 private:
  const char** entries_ = nullptr;  // count_ entries and a null pointer
  size_t count_ = 0;
};

// How a list of n files is split over jobs: `jobs` workers each claiming `batch` consecutive
// entries at a time. About one job per 4 files, at most `cap`, batches of at most 32.
struct ParallelPlan {
  int jobs;
  size_t batch;
};
constexpr int kMaxFileJobs = WorkerPool::kMaxThreads;
ParallelPlan planParallelFiles(size_t n, int concurrency, int cap = maxPoolThreads());

// Claims consecutive batches of entries from a shared index. Each batch goes to exactly one
// caller; `stop` is asked before every claim, which is where a caller polls the pool's stop
// flag or a cancel flag.
struct EntryCursor {
  std::atomic<uint64_t> next{0};

  template <class Stop, class Fn>
  void forEachBatch(size_t count, size_t batch, Stop&& stop, Fn&& fn) {
    for (;;) {
      if (stop()) return;
      uint64_t start = next.fetch_add(batch, std::memory_order_relaxed);
      if (start >= count) return;
      uint64_t end = start + batch < count ? start + batch : count;
      fn(static_cast<size_t>(start), static_cast<size_t>(end));
    }
  }
};

// 16 bytes per entry, 64-byte aligned.

// Jobs a list starts with when no concurrency is asked for. Small files cost an open, a read
// and a close each, and past about 10 threads those contend in the kernel more than they gain;
// large files are read fastest on every core, so each job that reads one of kLargeFile bytes
// or more adds a job, up to one per processor.
constexpr int kSmallFileJobs = 10;
constexpr uint64_t kLargeFile = uint64_t{1} << 20;

// Per-file Digest128s of a whole list, computed by up to kMaxFileJobs jobs on the pool. The owner
// fills the inputs, calls start(), and gets `finished(owner)` called on the thread of the job that
// ends last; only then may it read `digests`, `status` and the flags. Slot i holds the
// Digest128 of entry i, or 16 zero bytes for an empty, unreadable or (when the pool stopped
// early) unvisited one.
struct ParallelFileDigests {
  BatchCounter counter;  // first member: the pool's batch protocol
  void (*finished)(void* owner) = nullptr;
  void* owner = nullptr;

  // Inputs, fixed before start().
  const char* const* entries = nullptr;
  size_t count = 0;
  uint8_t* digests = nullptr;  // count * 16 bytes
  // Optional, count bytes: byte i gets entry i's Outcome (an empty entry names no file, so it
  // cannot be opened). Unvisited entries keep what the owner put there.
  uint8_t* status = nullptr;
  bool throwOnError = true;
  WorkerPool* pool = nullptr;

  // Set by the jobs; read by the finishing job only.
  std::atomic<uint8_t> unreadable{0};
  std::atomic<uint8_t> stoppedEarly{0};

  ParallelPlan plan{1, 1};
  int maxJobs = 1;                  // what the batch may grow to once files prove large
  std::atomic<int> startedJobs{0};  // jobs submitted so far; each takes the next record
  // The one word every job writes, alone on its cache line.
  alignas(64) EntryCursor cursor;
  alignas(64) BatchJob<ParallelFileDigests> jobs[kMaxFileJobs];

  // Plans the jobs for `concurrency` (0 or negative: automatic) and submits them. The caller
  // must not touch this object afterwards except through `finished`.
  void start(int concurrency);
  void runJob();
  // Called by a running job: submits one more job unless maxJobs are out or the pool stops.
  void grow();
};

// Allocates n * 16 bytes aligned to 64; null on failure (or for n = 0, a valid empty block).
uint8_t* allocDigestArray(size_t n);

// Why a sequential pass over a list stopped.
enum class SequentialOutcome : uint8_t { Ok, OutOfMemory, CannotOpen, ReadError };

// Feeds the contents of every entry, in order, into `state`. Empty entries are skipped. With
// throwOnError false an unopenable file is skipped and a read error ends that file only; with
// it true the first failure stops the pass (what was fed stays fed).
SequentialOutcome feedFilesSequential(const EntryTable& entries, XXH3_state_t* state,
                                      bool throwOnError);

}  // namespace tarvik
