// Project discovery: one walk up the directory tree, using nothing but stat, that finds a
// path's git roots, its package.json, tsconfig.json and node_modules, and its lockfile.
// Plain C++ over paths: callable from any thread, no shared state.
#pragma once

#include <cstddef>
#include <string>

namespace tarvik::project {

// Every path is built in one fixed buffer of this size, NUL included; a marker that does not
// fit after a directory is simply not probed there.
inline constexpr size_t kPathCapacity = 4096;
// The start directory and at most 127 ancestors are examined per walk.
inline constexpr int kWalkBudget = 128;

// A path under construction. For a walked directory: absolute, NUL-terminated, no trailing
// slash except for "/" itself.
struct PathBuffer {
  char bytes[kPathCapacity];
  size_t length = 0;

  void assign(const char* text, size_t n);
};

// Turns `path` into an absolute path: realpath when the path exists, otherwise the path made
// absolute against the current directory and cut back to its nearest existing directory.
// `isDirectory` is false only when the path turned out to be something other than a
// directory. False when no absolute form fits the buffer (or the current directory is gone).
bool resolvePath(const char* path, PathBuffer& out, bool& isDirectory);

// Moves `path` to its parent directory in place. False when there is none: the path is "/",
// has no slash at all, or would not get shorter.
bool parentStep(PathBuffer& path);

// True when the walk must end before examining `dir`: it is `stop` itself or an ancestor of
// it. "/" is an ancestor of nothing here; it stops the walk only when it is the stop path.
bool reachesStop(const char* dir, size_t dirLength, const char* stop, size_t stopLength);

// The answers of findRoot; an empty string is "not found". `error` is a static message.
struct RootResult {
  std::string gitRoot;
  std::string gitSuperRoot;
  std::string nearestPackageJson;
  std::string rootPackageJson;
  std::string nearestTsconfigJson;
  std::string rootTsconfigJson;
  std::string nearestNodeModules;
  std::string rootNodeModules;
  std::string rootLockfile;
  const char* error = nullptr;
};

// The answers of findNearest.
struct NearestResult {
  std::string packageJson;
  std::string tsconfigJson;
  std::string nodeModules;
  const char* error = nullptr;
};

// The walks. `startPath` is a file or directory, relative paths are taken against the current
// directory now; each stop path (null or "" for none) ends the walk before that directory or
// any of its ancestors is examined. Only an empty start path is an error: whatever the file
// system refuses just leaves answers empty.
void findRoot(const char* startPath, const char* stopPath, const char* secondStopPath,
              RootResult& out);
void findNearest(const char* startPath, const char* stopPath, const char* secondStopPath,
                 NearestResult& out);

}  // namespace tarvik::project
