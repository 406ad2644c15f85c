// The way to a file, recorded for a write (cache/folders.h), on every system: a folder or root
// swapped with `mv` is found whether the record was taken before the swap or, as a pool that
// picks up a waiting create() late does, only after it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cache/cache.h"
#include "cache/folders.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// Forward slashes, as the add-on's paths are.
std::string plain(const fs::path& p) {
  return p.generic_string();
}

TEST(FolderRecordSwap, FoundWhetherRecordedBeforeOrAfterTheSwap) {
  struct Case {
    const char* name;
    bool root;          // the whole root swapped, else the folder "src"
    bool recordedLate;  // the record taken after the swap
  };
  const Case cases[] = {
      {"folder, recorded before", false, false},
      {"folder, recorded after", false, true},
      {"root, recorded before", true, false},
      {"root, recorded after", true, true},
  };
  std::error_code ec;
  const fs::path base =
      fs::temp_directory_path() /
      ("tarvik-folders-" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  ASSERT_TRUE(fs::create_directories(base, ec)) << ec.message();
  std::vector<uint8_t> list;
  for (const char* p : {"lib/m", "src/z"}) list.insert(list.end(), p, p + std::strlen(p) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const fs::path root = base / std::to_string(i) / "tree";
    put(root / "lib/m", "content of lib/m");
    put(root / "src/z", "content of z");
    if (cases[i].root) {
      put(fs::path(root.string() + ".old") / "lib/m", "content of lib/m");
      put(fs::path(root.string() + ".old") / "src/z", "OLDER Z");
    } else {
      put(root / "src.old/z", "OLDER Z");
    }
  }
  // Everything made so far lies before the build, on a file clock of even seconds too.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const fs::path root = base / std::to_string(i) / "tree";
    const std::string r = plain(root);
    const int64_t began = fileClockNs();
    const FolderId rootAtCall = folderIdOf(r.c_str());
    auto record = [&] {
      FolderRecordBuilder builder;
      EXPECT_TRUE(builder.addList(list.data(), list.size()));
      return builder.finish(r.c_str(), r.size(), -1, began, &rootAtCall);
    };
    FolderRecord* folders = c.recordedLate ? nullptr : record();
    if (c.root) {
      fs::rename(root, root.string() + ".prev");
      fs::rename(root.string() + ".old", root);
    } else {
      fs::rename(root / "src", root / "src.prev");
      fs::rename(root / "src.old", root / "src");
    }
    if (c.recordedLate) folders = record();
    ASSERT_NE(folders, nullptr) << c.name;
    WayCheck way(folders, r.c_str(), r.size(), -1, began);
    const uint8_t* z = reinterpret_cast<const uint8_t*>("src/z");
    const uint8_t* m = reinterpret_cast<const uint8_t*>("lib/m");
    EXPECT_TRUE(way.wayChanged(z, 5)) << c.name;
    // A folder nothing happened to keeps its record, unless the root under it changed.
    EXPECT_EQ(way.wayChanged(m, 5), c.root) << c.name;
    destroyFolderRecord(folders);
  }
  fs::remove_all(base, ec);
}

}  // namespace
}  // namespace tarvik
