// Scratch folders of the native tests: under $TMPDIR when it is set, as mktemp(1) and Node's
// os.tmpdir() take it, else under /tmp.
#pragma once

#include <stdlib.h>

#include <string>

namespace tarvik {

// A new, empty folder <temporary folder>/tarvik-<name>-XXXXXX, or the empty string when none
// could be made. The caller removes it.
inline std::string tempDir(const char* name) {
  const char* base = std::getenv("TMPDIR");
  std::string dir = base != nullptr && *base != '\0' ? base : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  dir += "/tarvik-";
  dir += name;
  dir += "-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return std::string();
  return dir;
}

}  // namespace tarvik
