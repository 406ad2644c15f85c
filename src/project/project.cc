#include "project/project.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fs/fd.h"
#include "os/os.h"

namespace tarvik::project {

static_assert(kPathCapacity >= PATH_MAX, "realpath writes up to PATH_MAX bytes");

void PathBuffer::assign(const char* text, size_t n) {
  std::memcpy(bytes, text, n);
  bytes[n] = '\0';
  length = n;
}

namespace {

using namespace std::string_view_literals;

// Marker names, each with its leading slash so that appending is one copy.
constexpr std::string_view kGit = "/.git"sv;
constexpr std::string_view kPackageJson = "/package.json"sv;
constexpr std::string_view kTsconfigJson = "/tsconfig.json"sv;
constexpr std::string_view kNodeModules = "/node_modules"sv;
constexpr std::string_view kLockfiles[] = {"/pnpm-lock.yaml"sv, "/yarn.lock"sv,
                                           "/package-lock.json"sv};

enum class Kind { Missing, Directory, Regular, Other };

Kind kindOf(const os::FileStat& st) {
  if (S_ISDIR(st.st_mode)) return Kind::Directory;
  if (S_ISREG(st.st_mode)) return Kind::Regular;
  return Kind::Other;
}

// The length of the root of an absolute path in the walk's form ("/", "C:/"), at least 1.
size_t rootOf(const PathBuffer& p) {
  size_t root = os::rootLength(p.bytes, p.length);
  return root > 0 ? root : 1;
}

void trimTrailingSlashes(PathBuffer& p) {
  const size_t root = rootOf(p);
  while (p.length > root && p.bytes[p.length - 1] == '/') --p.length;
  p.bytes[p.length] = '\0';
}

// Appends a marker name to a directory for one stat and takes it off again. At "/" the name's
// own slash is the only one, so the root's package.json is "/package.json".
class Probe {
 public:
  Probe(PathBuffer& dir, std::string_view name) : dir_(dir) {
    // A root ("/", "C:/") ends in its slash already.
    size_t base = dir.length > 0 && dir.bytes[dir.length - 1] == '/' ? dir.length - 1 : dir.length;
    if (base + name.size() + 1 > kPathCapacity) return;  // no room: not probed here
    std::memcpy(dir.bytes + base, name.data(), name.size());
    dir.bytes[base + name.size()] = '\0';
    length_ = base + name.size();
    os::FileStat st;
    if (os::stat(dir.bytes, &st) == 0) kind_ = kindOf(st), mtime_ = os::mtimeOf(st);
  }
  ~Probe() {
    if (length_ != 0) {
      dir_.bytes[dir_.length] = '\0';
    }
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  Kind kind() const { return kind_; }
  int64_t mtimeNs() const { return int64_t(mtime_.tv_sec) * 1000000000 + mtime_.tv_nsec; }
  // The probed path, directory and name.
  void copyTo(std::string& out) const { out.assign(dir_.bytes, length_); }

 private:
  PathBuffer& dir_;
  size_t length_ = 0;
  Kind kind_ = Kind::Missing;
  struct timespec mtime_ = {};
};

// A directory on the walk that is itself a node_modules directory ("/x/node_modules", or with
// a backslash before the name).
bool isNodeModulesDir(const PathBuffer& d) {
  constexpr std::string_view name = kNodeModules.substr(1);
  if (d.length <= name.size()) return false;
  const char* tail = d.bytes + d.length - name.size();
  return (tail[-1] == '/' || tail[-1] == '\\') && std::memcmp(tail, name.data(), name.size()) == 0;
}

// The resolved boundaries of one walk.
struct Stops {
  PathBuffer paths[2];
  int count = 0;

  void add(const char* path) {
    if (path == nullptr || path[0] == '\0') return;
    bool isDirectory;  // a stop that is a file still bounds the walk at its own path
    if (resolvePath(path, paths[count], isDirectory)) ++count;
  }
  bool reached(const PathBuffer& d) const {
    for (int i = 0; i < count; ++i) {
      if (reachesStop(d.bytes, d.length, paths[i].bytes, paths[i].length)) return true;
    }
    return false;
  }
};

// The first directory of a walk: the start itself, or the directory of a start that is not one.
bool startDirectory(const char* startPath, PathBuffer& d) {
  bool isDirectory;
  if (!resolvePath(startPath, d, isDirectory)) return false;
  return isDirectory || parentStep(d);
}

// True for "/" and for absolute paths of plain components: no empty, "." or ".." component and
// no trailing slash. Such a path, when no component is a link, is its own realpath.
bool isPlainAbsolute(const char* path, size_t length) {
  if (length == 0 || path[0] != '/') return false;
  if (length == 1) return true;
  for (size_t i = 0; i < length;) {
    size_t end = i + 1;  // path[i] is a slash
    while (end < length && path[end] != '/') ++end;
    size_t n = end - i - 1;
    if (n == 0 || (n == 1 && path[i + 1] == '.') ||
        (n == 2 && path[i + 1] == '.' && path[i + 2] == '.')) {
      return false;
    }
    i = end;
  }
  return true;
}

// The common case in two system calls: a plain absolute path to a directory that the kernel
// walks without meeting a link is already canonical.
bool plainDirectory(const char* path, PathBuffer& out) {
  size_t length = std::strlen(path);
  if (length >= kPathCapacity || !isPlainAbsolute(path, length)) return false;
  UniqueFd fd(os::openDirectoryNoLinks(path));
  if (!fd) return false;
  out.assign(path, length);
  return true;
}

// What realpath answers, in four system calls instead of one readlink per component: the
// kernel's own name for a descriptor opened on the path. Whatever it cannot vouch for (no
// /proc, a deleted or unreachable directory, a name that does not fit) is left to realpath.
bool canonicalPath(const char* path, PathBuffer& out, os::FileStat& st) {
  UniqueFd fd(os::openToName(path));
  if (!fd || os::fstat(fd.get(), &st) != 0) return false;
  size_t n = os::pathOfFd(fd.get(), out.bytes, kPathCapacity);
  if (n == 0) return false;
  out.length = n;
  return true;
}

}  // namespace

bool parentStep(PathBuffer& p) {
  // The walk ends at the root: "/", or a drive's ("C:/") or share's on Windows.
  const size_t absolute = os::rootLength(p.bytes, p.length);
  const size_t root = rootOf(p);
  size_t n = p.length;
  while (n > root && p.bytes[n - 1] == '/') --n;
  if (absolute > 0 && n <= absolute) return false;
  const void* slash = os::lastByte(p.bytes, '/', n);
  if (slash == nullptr) return false;
  size_t parent = static_cast<size_t>(static_cast<const char*>(slash) - p.bytes);
  if (parent < root) parent = root;
  // "/a//b" steps to "/a", not "/a/": the parent must compare equal to a resolved stop path.
  while (parent > root && p.bytes[parent - 1] == '/') --parent;
  if (parent == p.length) return false;
  p.length = parent;
  p.bytes[parent] = '\0';
  return true;
}

bool reachesStop(const char* dir, size_t dirLength, const char* stop, size_t stopLength) {
  if (dirLength == stopLength) return std::memcmp(dir, stop, dirLength) == 0;
  return dirLength < stopLength && std::memcmp(dir, stop, dirLength) == 0 &&
         (stop[dirLength] == '/' || stop[dirLength] == '\\');
}

bool resolvePath(const char* path, PathBuffer& out, bool& isDirectory) {
  isDirectory = true;
  if (plainDirectory(path, out)) return true;
  os::FileStat st;
  if (canonicalPath(path, out, st)) {
    isDirectory = S_ISDIR(st.st_mode);
    return true;
  }
  if (os::realpath(path, out.bytes) != nullptr) {
    out.length = strnlen(out.bytes, kPathCapacity - 1);
    if (os::stat(out.bytes, &st) == 0) isDirectory = S_ISDIR(st.st_mode);
    return true;
  }

  // Not resolvable (missing, a dangling link, no access): made absolute as written.
  size_t pathLength = std::strlen(path);
  if (os::rootLength(path, pathLength) != 0) {
    if (pathLength < 1 || pathLength > kPathCapacity - 2) return false;
    out.assign(path, pathLength);
  } else {
    char cwd[kPathCapacity];
    if (os::getcwd(cwd, sizeof cwd) == nullptr) return false;
    size_t cwdLength = std::strlen(cwd);
    if (cwdLength == 0 || cwdLength > kPathCapacity - 3) return false;
    if (cwdLength + 1 + pathLength > kPathCapacity - 1) return false;
    bool slash = cwd[cwdLength - 1] == '/';
    std::memcpy(out.bytes, cwd, cwdLength);
    out.length = cwdLength;
    if (!slash) out.bytes[out.length++] = '/';
    std::memcpy(out.bytes + out.length, path, pathLength);
    out.length += pathLength;
    out.bytes[out.length] = '\0';
  }
  // Windows: the walk's paths have '/' between names, as realpath gives them there.
  if constexpr (os::isSeparator('\\')) {
    for (size_t i = 0; i < out.length; ++i) {
      if (out.bytes[i] == '\\') out.bytes[i] = '/';
    }
  }

  if (os::stat(out.bytes, &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
    isDirectory = S_ISDIR(st.st_mode);
    trimTrailingSlashes(out);
    return true;
  }
  // Cut back to the nearest existing directory; when there is none, keep the path as is.
  // That directory is named as realpath names it: the text may hold ".." or links
  // ("/a/b/../../c/missing" is "/c"), and stepping up through such text would visit
  // directories that are no ancestors of the start.
  PathBuffer up = out;
  while (parentStep(up)) {
    if (os::stat(up.bytes, &st) == 0 && S_ISDIR(st.st_mode)) {
      if (!canonicalPath(up.bytes, out, st)) {
        if (os::realpath(up.bytes, out.bytes) != nullptr) {
          out.length = strnlen(out.bytes, kPathCapacity - 1);
        } else {
          out.assign(up.bytes, up.length);
        }
      }
      return true;
    }
  }
  return true;
}

void findRoot(const char* startPath, const char* stopPath, const char* secondStopPath,
              RootResult& out) {
  out = RootResult();
  if (startPath == nullptr || startPath[0] == '\0') {
    out.error = "findProjectRoot: start path is empty";
    return;
  }
  PathBuffer d;
  if (!startDirectory(startPath, d)) return;
  Stops stops;
  stops.add(stopPath);
  stops.add(secondStopPath);

  for (int examined = 0; examined < kWalkBudget; ++examined) {
    if (stops.reached(d)) break;
    {
      Probe git(d, kGit);
      if (git.kind() == Kind::Directory) {
        if (out.gitRoot.empty()) out.gitRoot.assign(d.bytes, d.length);
        out.gitSuperRoot.assign(d.bytes, d.length);
      } else if (git.kind() == Kind::Regular && out.gitRoot.empty()) {
        out.gitRoot.assign(d.bytes, d.length);
      }
    }
    // Above the git root only outer repositories are looked for.
    bool aboveGitRoot =
        !out.gitRoot.empty() && !(out.gitRoot.size() == d.length &&
                                  std::memcmp(out.gitRoot.data(), d.bytes, d.length) == 0);
    if (!aboveGitRoot) {
      {
        Probe p(d, kPackageJson);
        if (p.kind() == Kind::Regular) {
          if (out.nearestPackageJson.empty()) p.copyTo(out.nearestPackageJson);
          p.copyTo(out.rootPackageJson);
        }
      }
      {
        Probe p(d, kTsconfigJson);
        if (p.kind() == Kind::Regular) {
          if (out.nearestTsconfigJson.empty()) p.copyTo(out.nearestTsconfigJson);
          p.copyTo(out.rootTsconfigJson);
        }
      }
      if (isNodeModulesDir(d)) {
        if (out.nearestNodeModules.empty()) out.nearestNodeModules.assign(d.bytes, d.length);
        out.rootNodeModules.assign(d.bytes, d.length);
      } else {
        Probe p(d, kNodeModules);
        if (p.kind() == Kind::Directory) {
          if (out.nearestNodeModules.empty()) p.copyTo(out.nearestNodeModules);
          p.copyTo(out.rootNodeModules);
        }
      }
    }
    if (!parentStep(d)) break;
  }
  if (out.gitSuperRoot == out.gitRoot) out.gitSuperRoot.clear();

  // The lockfile beside the outermost package.json: the most recently modified one, earlier
  // names winning ties.
  if (!out.rootPackageJson.empty()) {
    size_t dirLength = out.rootPackageJson.size() - kPackageJson.size();
    if (dirLength == 0) {
      d.assign("/", 1);
    } else {
      d.assign(out.rootPackageJson.data(), dirLength);
    }
    int64_t newest = 0;
    for (std::string_view name : kLockfiles) {
      Probe p(d, name);
      if (p.kind() != Kind::Regular) continue;
      if (out.rootLockfile.empty() || p.mtimeNs() > newest) {
        p.copyTo(out.rootLockfile);
        newest = p.mtimeNs();
      }
    }
  }
}

void findNearest(const char* startPath, const char* stopPath, const char* secondStopPath,
                 NearestResult& out) {
  out = NearestResult();
  if (startPath == nullptr || startPath[0] == '\0') {
    out.error = "findNearestProjectFiles: start path is empty";
    return;
  }
  PathBuffer d;
  if (!startDirectory(startPath, d)) return;
  Stops stops;
  stops.add(stopPath);
  stops.add(secondStopPath);

  bool wantPackage = true, wantTsconfig = true, wantNodeModules = true;
  for (int examined = 0; examined < kWalkBudget; ++examined) {
    if (stops.reached(d)) break;
    if (wantPackage) {
      Probe p(d, kPackageJson);
      if (p.kind() == Kind::Regular) p.copyTo(out.packageJson), wantPackage = false;
    }
    if (wantTsconfig) {
      Probe p(d, kTsconfigJson);
      if (p.kind() == Kind::Regular) p.copyTo(out.tsconfigJson), wantTsconfig = false;
    }
    if (wantNodeModules) {
      if (isNodeModulesDir(d)) {
        out.nodeModules.assign(d.bytes, d.length);
        wantNodeModules = false;
      } else {
        Probe p(d, kNodeModules);
        if (p.kind() == Kind::Directory) p.copyTo(out.nodeModules), wantNodeModules = false;
      }
    }
    if (!wantPackage && !wantTsconfig && !wantNodeModules) break;
    if (!parentStep(d)) break;
  }
}

}  // namespace tarvik::project
