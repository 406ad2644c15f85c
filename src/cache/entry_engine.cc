#include "cache/entry_engine.h"

#include <time.h>

#include <cerrno>
#include <cstring>

#include "os/os.h"

namespace tarvik::entry {
namespace {

constexpr size_t kPathBuffer = 4096;
constexpr size_t kMaxPrefix = 4094;  // before its '/'

uint64_t nanos(const struct timespec& ts) {
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

Fields fieldsOf(const os::FileStat& st) {
  return {static_cast<uint64_t>(st.st_ino) & format::kInodeMask, nanos(os::mtimeOf(st)),
          nanos(os::ctimeOf(st)), static_cast<uint64_t>(st.st_size)};
}

void storeFields(EntryRef e, const Fields& f) {
  uint8_t* p = e.bytes();
  storeU64(p + format::kEntryInode, f.inode & format::kInodeMask);
  storeU64(p + format::kEntryMtime, f.mtimeNs);
  storeU64(p + format::kEntryCtime, f.ctimeNs);
  storeU64(p + format::kEntrySize64, f.size);
}

UniqueFd openRootDir(const char* root) {
  return UniqueFd(retryEintr([&] { return os::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
}

UniqueFd reopenDir(int rootFd) {
  if (rootFd < 0) return UniqueFd();
  return UniqueFd(
      retryEintr([&] { return os::openAt(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
}

bool rootFits(const char* root, size_t rootLength) {
  size_t n = rootLength;
  if (n > 0 && root[n - 1] == '/') --n;
  return n <= kMaxPrefix;
}

EntryWorker::EntryWorker(const char* root, size_t rootLength, int rootFd) : rootFd_(rootFd) {
  const bool fits = rootFits(root, rootLength);
  size_t n = rootLength;
  if (n > 0 && root[n - 1] == '/') --n;
  if (!fits) n = 0;
  std::memcpy(path_, root, n);
  path_[n] = '/';
  prefixLength_ = n + 1;
  room_ = fits ? kPathBuffer - 1 - prefixLength_ : 0;
  path_[prefixLength_] = '\0';
  rel_ = path_ + prefixLength_;
}

bool EntryWorker::setPath(const uint8_t* rel, size_t length) {
  if (length == 0 || length > room_) return false;
  std::memcpy(path_ + prefixLength_, rel, length);
  path_[prefixLength_ + length] = '\0';
  return true;
}

bool EntryWorker::stat(Fields* out) {
  os::FileStat st;
  int rc = rootFd_ >= 0 ? retryEintr([&] { return os::fstatAt(rootFd_, rel_, &st, 0); })
                        : retryEintr([&] { return os::stat(path_, &st); });
  if (rc != 0) return false;
  // A FIFO or a device is never opened for hashing (fs/fs.h); its stat must not vouch for it
  // either (a size of 0 would pass for empty content), so it fails as a missing file does. A
  // folder has no content to hash: it is no file either, so a list that names one (a work
  // tree's submodule, a tracked file replaced by a folder) sees nothing there, and its callers
  // need not stat every path to leave folders out.
  if (!S_ISREG(st.st_mode)) return false;
  *out = fieldsOf(st);
  return true;
}

UniqueFd EntryWorker::openCurrent() {
  return rootFd_ >= 0 ? filehash::openForHashingAt(rootFd_, rel_) : filehash::openForHashing(path_);
}

XXH128_hash_t EntryWorker::hashBySize(uint64_t size) {
  UniqueFd fd = openCurrent();
  if (!fd) return kZeroDigest;
  if (size <= filehash::kChunkSize) {
    // Bytes past the size the stat saw are not read: a file that grew since has new stat
    // fields, which the next pass sees.
    ssize_t n = filehash::fill(fd.get(), chunk_, static_cast<size_t>(size));
    return n < 0 ? kZeroDigest : xxh::hash128(chunk_, static_cast<size_t>(n));
  }
  XXH128_hash_t h;
  filehash::hashOpenFile(fd.get(), chunk_, &h, filehash::Advice::NoAdvice);
  return h;
}

namespace {

// What the content read stands for; fields that match no stat when fstat fails.
void statAfterRead(int fd, Fields* after) {
  if (after == nullptr) return;
  os::FileStat st;
  *after = retryEintr([&] { return os::fstat(fd, &st); }) == 0
               ? fieldsOf(st)
               : Fields{0, 0, 0, format::kUnvouchedSize};
}

}  // namespace

XXH128_hash_t EntryWorker::hashWhole(Fields* after) {
  UniqueFd fd = openCurrent();
  if (!fd) {
    if (after != nullptr) *after = Fields{};
    return kZeroDigest;
  }
  XXH128_hash_t h;
  filehash::hashOpenFile(fd.get(), chunk_, &h, filehash::Advice::NoAdvice);
  statAfterRead(fd.get(), after);
  return h;
}

NewOutcome EntryWorker::hashNew(Fields* fields, XXH128_hash_t* digest, Fields* after) {
  *digest = kZeroDigest;
  UniqueFd fd = openCurrent();
  if (!fd) return NewOutcome::CannotOpen;
  os::FileStat st;
  if (retryEintr([&] { return os::fstat(fd.get(), &st); }) != 0) return NewOutcome::StatFailed;
  // The open takes a folder (fs/fs.h); the cache records none, as stat() above.
  if (!S_ISREG(st.st_mode)) return NewOutcome::CannotOpen;
  *fields = fieldsOf(st);
  uint64_t size = fields->size;
  if (size == 0) {
    *digest = kEmptyDigest;
  } else if (size <= filehash::kChunkSize) {
    ssize_t n = filehash::fill(fd.get(), chunk_, static_cast<size_t>(size));
    if (n >= 0) *digest = xxh::hash128(chunk_, static_cast<size_t>(n));
  } else {
    os::adviseSequential(fd.get(), 0, static_cast<off_t>(size));
    filehash::hashOpenFile(fd.get(), chunk_, digest, filehash::Advice::NoAdvice);
  }
  if (size == 0) {
    if (after != nullptr) *after = *fields;  // nothing was read
  } else {
    statAfterRead(fd.get(), after);
  }
  return NewOutcome::Hashed;
}

void EntryWorker::readClock() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  clockNs_ = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool EntryWorker::racy(const Fields& f) const {
  // Signed: a time before 1970 is old, not racy. A time in the future (clock skew, an archive
  // from a faster clock) is racy, which only costs another hash.
  int64_t since = clockNs_ - kRacyWindowNs;
  return static_cast<int64_t>(f.mtimeNs) >= since || static_cast<int64_t>(f.ctimeNs) >= since;
}

}  // namespace tarvik::entry
