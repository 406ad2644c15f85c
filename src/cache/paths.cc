// The rules a stored path must keep before the add-on stats, opens and hashes the file it
// names: relative to the root, and never leaving it. A cache file may come from anywhere, so
// its paths are checked on every open.
#include <cstring>

#include "cache/format.h"

namespace tarvik {
namespace {

bool isSeparator(uint8_t c) {
  return c == '/' || c == '\\';
}

}  // namespace

bool pathIsSafe(const uint8_t* p, size_t n) {
  if (n == 0) return true;
  if (isSeparator(p[0])) return false;         // absolute
  if (n >= 2 && p[1] == ':') return false;     // a drive: c:x
  if (n >= 2 && p[0] == '.' && p[1] == '.') {  // a first segment ".."
    if (n == 2 || isSeparator(p[2])) return false;
  }
  // A later segment "..": a separator, two dots, then the end or a separator. Most paths hold
  // one dot or two, so the search jumps from dot to dot.
  const uint8_t* end = p + n;
  const uint8_t* q = p + 1;
  while (q + 1 < end) {
    q = static_cast<const uint8_t*>(std::memchr(q, '.', static_cast<size_t>(end - 1 - q)));
    if (q == nullptr) break;
    if (q[1] == '.' && isSeparator(q[-1]) && (q + 2 == end || isSeparator(q[2]))) return false;
    ++q;
  }
  return true;
}

bool storedPathsValid(const ImageView& view) {
  if (view.pathBytes != 0 && std::memchr(view.pathData, 0, view.pathBytes) != nullptr) {
    return false;
  }
  for (size_t i = 0; i < view.count; ++i) {
    const uint8_t* p;
    size_t n;
    if (!view.path(i, &p, &n) || n == 0 || !pathIsSafe(p, n)) return false;
  }
  return true;
}

}  // namespace tarvik
