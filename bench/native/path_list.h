// The lists of NUL-terminated paths that the limits read from a file, as the add-on's
// EncodedPathList holds them.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct PathList {
  std::string bytes;
  std::vector<const char*> paths;  // into `bytes`

  // False (with the error printed) when the file cannot be read.
  bool read(const char* file) {
    FILE* f = fopen(file, "rb");
    if (f == nullptr) {
      perror(file);
      return false;
    }
    char buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, got);
    fclose(f);
    for (size_t p = 0; p < bytes.size();) {
      size_t nul = bytes.find('\0', p);
      if (nul == std::string::npos) break;
      paths.push_back(bytes.c_str() + p);
      p = nul + 1;
    }
    return true;
  }
};
