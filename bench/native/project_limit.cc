// The floor for project root discovery: the stat probes of the walk, made by a plain C loop
// with no resolution of the start, no strings and no JavaScript. Also times the add-on's own
// walk without the Node-API boundary.
//   project_limit START_DIR [SECONDS]   prints one JSON line per figure (seconds per walk)
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "project/project.h"

namespace {

using Clock = std::chrono::steady_clock;

enum Kind { kNone, kDir, kFile };

int probe(char* buf, size_t dirLength, const char* name, struct stat* st) {
  size_t base = dirLength == 1 ? 0 : dirLength;
  size_t n = std::strlen(name);
  std::memcpy(buf + base, name, n + 1);
  int kind = kNone;
  if (stat(buf, st) == 0) kind = S_ISDIR(st->st_mode) ? kDir : S_ISREG(st->st_mode) ? kFile : kNone;
  buf[dirLength] = '\0';
  if (dirLength == 1) buf[0] = '/';
  return kind;
}

// The walk's probes for an already absolute, resolved start directory. Returns how many were
// found, so that the compiler keeps the loop.
int probeWalk(const char* start) {
  char buf[4096];
  size_t length = std::strlen(start);
  std::memcpy(buf, start, length + 1);
  struct stat st;
  int found = 0;
  size_t gitRoot = 0, rootPackage = 0;
  for (int examined = 0; examined < 128; ++examined) {
    int git = probe(buf, length, "/.git", &st);
    if (git != kNone && gitRoot == 0) gitRoot = length;
    if (gitRoot == 0 || gitRoot == length) {
      if (probe(buf, length, "/package.json", &st) == kFile) found++, rootPackage = length;
      if (probe(buf, length, "/tsconfig.json", &st) == kFile) found++;
      if (probe(buf, length, "/node_modules", &st) == kDir) found++;
    }
    if (length == 1) break;
    while (length > 1 && buf[length - 1] != '/') --length;
    if (length > 1) --length;
    buf[length] = '\0';
  }
  if (rootPackage != 0) {
    length = rootPackage;
    std::memcpy(buf, start, length);
    buf[length] = '\0';
    for (const char* name : {"/pnpm-lock.yaml", "/yarn.lock", "/package-lock.json"}) {
      if (probe(buf, length, name, &st) == kFile) found++;
    }
  }
  return found;
}

template <class F>
double secondsPerCall(F&& fn, double seconds) {
  for (int i = 0; i < 3; ++i) fn();
  double best = 1e9;
  for (int round = 0; round < (seconds < 0.1 ? 1 : 5); ++round) {
    long calls = 0;
    auto start = Clock::now();
    auto limit = start + std::chrono::duration<double>(seconds);
    Clock::time_point now;
    do {
      fn();
      ++calls;
      now = Clock::now();
    } while (now < limit);
    best = std::min(best, std::chrono::duration<double>(now - start).count() / double(calls));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s START_DIR [SECONDS]\n", argv[0]);
    return 2;
  }
  const char* start = argv[1];
  double seconds = argc > 2 ? std::atof(argv[2]) : 0.5;
  volatile int sink = 0;
  double probes = secondsPerCall([&] { sink = sink + probeWalk(start); }, seconds);
  tarvik::project::RootResult result;
  double walk = secondsPerCall(
      [&] {
        tarvik::project::findRoot(start, nullptr, nullptr, result);
        sink = sink + int(result.rootPackageJson.size());
      },
      seconds);
  std::printf("{\"name\":\"stat probes\",\"value\":%.9g}\n", probes);
  std::printf("{\"name\":\"findRoot\",\"value\":%.9g}\n", walk);
  return 0;
}
