#if !defined(_WIN32)  // Windows: win.cc

#include "os/os.h"

#include <poll.h>
#include <pthread.h>
#include <sys/param.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string_view>

#include "fs/fd.h"

#if defined(__APPLE__)
#include <dlfcn.h>
#include <mach/mach.h>
#elif defined(__linux__)
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#endif

namespace tarvik::os {

void waitReadable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  retryEintr([&] { return ::poll(&p, 1, -1); });
}

void waitWritable(int fd) {
  struct pollfd p = {fd, POLLOUT, 0};
  retryEintr([&] { return ::poll(&p, 1, -1); });
}

void adviseSequential(int fd, off_t offset, off_t length) {
#if defined(__APPLE__)
  // Darwin reads ahead on its own for sequential reads; a known length is worth asking for.
  if (length <= 0) return;
  struct radvisory advice {};
  advice.ra_offset = offset;
  advice.ra_count = length > INT32_MAX ? INT32_MAX : static_cast<int>(length);
  (void)fcntl(fd, F_RDADVISE, &advice);
#else
  (void)posix_fadvise(fd, offset, length, POSIX_FADV_SEQUENTIAL);
#endif
}

int reserveSpace(int fd, off_t length) {
#if defined(__APPLE__)
  // F_PREALLOCATE counts from the end of what is allocated now, which the file's size stands
  // for (to within a block): only what it lacks of `length`. One contiguous run first, then
  // any run. It never changes the size.
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  if (st.st_size >= length) return 0;
  fstore_t store{};
  store.fst_flags = F_ALLOCATECONTIG | F_ALLOCATEALL;
  store.fst_posmode = F_PEOFPOSMODE;
  store.fst_offset = 0;
  store.fst_length = length - st.st_size;
  if (fcntl(fd, F_PREALLOCATE, &store) == 0) return 0;
  store.fst_flags = F_ALLOCATEALL;
  return fcntl(fd, F_PREALLOCATE, &store) == 0 ? 0 : -1;
#else
  return retryEintr([&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length); });
#endif
}

bool kernelMadeUpFileSystem(int fd, uint32_t* type) {
  *type = 0;
#if defined(__linux__)
  struct statfs fs;
  if (retryEintr([&] { return ::fstatfs(fd, &fs); }) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case BINFMTFS_MAGIC:
    case NSFS_MAGIC:
    case 0x62656570:  // configfs
    case 0x65735543:  // fusectl
      *type = static_cast<uint32_t>(fs.f_type);
      break;
    default:
      break;
  }
#else
  (void)fd;  // Darwin's made-up files (devfs) are devices, which no stat takes for regular files
#endif
  return true;
}

uint8_t peekByte(const volatile uint8_t* at) {
  uint8_t value = 0;
#if defined(__APPLE__)
  vm_size_t got = 0;
  // The kernel copies the byte, or answers KERN_INVALID_ADDRESS for memory no longer mapped.
  if (vm_read_overwrite(mach_task_self(), reinterpret_cast<vm_address_t>(at), 1,
                        reinterpret_cast<vm_address_t>(&value), &got) != KERN_SUCCESS ||
      got != 1) {
    return 0;
  }
  return value;
#else
  iovec local{&value, 1};
  iovec remote{const_cast<uint8_t*>(at), 1};
  // Reading its own memory needs no permission; a system without the call (ENOSYS, or a
  // filter refusing it) sees no byte set.
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1 ? value : 0;
#endif
}

int allowedCpuCount() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
#endif
  return 0;
}

void pinLoadedImage(const void* inside) {
#if defined(__APPLE__)
  // Another reference to the loaded image that is never closed, and marked never to unload.
  Dl_info info;
  if (dladdr(inside, &info) != 0 && info.dli_fname != nullptr) {
    (void)dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  }
#else
  (void)inside;
#endif
}

void nameThisThread(const char* name) {
#if defined(__APPLE__)
  pthread_setname_np(name);
#else
  pthread_setname_np(pthread_self(), name);
#endif
}

#if defined(__APPLE__)

Semaphore::Semaphore() : sem_(dispatch_semaphore_create(0)) {}
Semaphore::~Semaphore() {
  dispatch_release(sem_);
}
void Semaphore::post() {
  dispatch_semaphore_signal(sem_);
}
bool Semaphore::waitFor(uint32_t timeoutMs) {
  dispatch_time_t until =
      dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(timeoutMs) * NSEC_PER_MSEC);
  return dispatch_semaphore_wait(sem_, until) == 0;
}

void initMonotonicCond(pthread_cond_t* cond) {
  pthread_cond_init(cond, nullptr);
}

int waitMonotonicUntil(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec& at) {
  const int64_t left = monotonicNsUntil(at);
  if (left <= 0) return ETIMEDOUT;
  struct timespec rel = {static_cast<time_t>(left / 1000000000),
                         static_cast<long>(left % 1000000000)};
  return pthread_cond_timedwait_relative_np(cond, mutex, &rel);
}

int openDirectoryNoLinks(const char*) {
  errno = ENOSYS;
  return -1;
}

int openToName(const char* path) {
  return retryEintr([&] { return ::open(path, O_EVTONLY | O_NONBLOCK | O_CLOEXEC); });
}

size_t pathOfFd(int fd, char* out, size_t capacity) {
  char buffer[MAXPATHLEN];
  if (fcntl(fd, F_GETPATH, buffer) == -1) return 0;
  size_t n = std::strlen(buffer);
  if (n == 0 || n >= capacity || buffer[0] != '/') return 0;
  std::memcpy(out, buffer, n + 1);
  return n;
}

int openUnnamedIn(const char*, mode_t) {
  errno = EOPNOTSUPP;
  return -1;
}

int nameUnnamed(int, const char*) {
  errno = EOPNOTSUPP;
  return -1;
}

#else

Semaphore::Semaphore() {
  sem_init(&sem_, 0, 0);
}
Semaphore::~Semaphore() {
  sem_destroy(&sem_);
}
void Semaphore::post() {
  sem_post(&sem_);
}
bool Semaphore::waitFor(uint32_t timeoutMs) {
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += timeoutMs / 1000;
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec > 999999999L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  int rc;
  do {
    rc = sem_timedwait(&sem_, &deadline);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void initMonotonicCond(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
}

int waitMonotonicUntil(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec& at) {
  return pthread_cond_timedwait(cond, mutex, &at);
}

namespace {
// Kernels before 5.6, and sandboxes that filter it, answer ENOSYS or EPERM: asked once.
// Any thread may read and clear it.
std::atomic<bool> openat2Works{true};
}  // namespace

int openDirectoryNoLinks(const char* path) {
  if (!openat2Works.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how = {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  int fd =
      retryEintr([&] { return int(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how)); });
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    openat2Works.store(false, std::memory_order_relaxed);
    errno = ENOSYS;
  }
  return fd;
}

int openToName(const char* path) {
  return retryEintr([&] { return ::open(path, O_PATH | O_CLOEXEC); });
}

size_t pathOfFd(int fd, char* out, size_t capacity) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, out, capacity);
  if (n <= 0 || size_t(n) >= capacity || out[0] != '/') return 0;
  constexpr std::string_view deleted = " (deleted)";
  if (size_t(n) >= deleted.size() &&
      std::memcmp(out + n - deleted.size(), deleted.data(), deleted.size()) == 0) {
    return 0;
  }
  out[n] = '\0';
  return size_t(n);
}

int openUnnamedIn(const char* dir, mode_t mode) {
  return retryEintr([&] { return ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, mode); });
}

int nameUnnamed(int fd, const char* path) {
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return 0;
  // Without /proc, the call that needs no path (it asks for CAP_DAC_READ_SEARCH).
  if (errno == ENOENT && ::linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0) return 0;
  return -1;
}

#endif

}  // namespace tarvik::os

#endif  // !_WIN32
