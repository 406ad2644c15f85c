#include "lz4/lz4.h"

#include "fs/fd.h"
#include "fs/fs.h"
#include "lz4/lz4.h"
#include "os/os.h"

namespace tarvik::lz4 {

namespace {

bool hasNul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

}  // namespace

const char* readAndCompress(const std::string& path, CompressedFile& out) {
  os::FileStat st;
  UniqueFd fd = hasNul(path) ? UniqueFd() : openForReading(path.c_str(), &st);
  if (!fd) return "lz4ReadAndCompress: cannot open file";
  if (st.st_size < 0) return "lz4ReadAndCompress: cannot stat file";
  // Some file systems report a directory's size as 0; it must not pass for an empty file.
  if (S_ISDIR(st.st_mode)) return "lz4ReadAndCompress: read error";
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size == 0) return nullptr;  // nothing to read, an empty block
  if (size > kMaxReadFileSize) return "lz4ReadAndCompress: file exceeds 512 MiB limit";

  // 64-byte aligned: the kernel's copy into user memory can run at a fifth of its speed when
  // the destination starts 1 to 31 bytes into a page (AMD Zen), where a plain malloc of 128 KiB
  // or more begins.
  OutputBlock contents = OutputBlock::allocate(size);
  if (!contents) return "lz4ReadAndCompress: out of memory (file buffer)";
  // The size taken by fstat is the contract: a file that grows meanwhile is read only that far.
  uint64_t done = 0;
  while (done < size) {
    ssize_t n = retryEintr([&] { return os::read(fd.get(), contents.data() + done, size - done); });
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  if (done != size) return "lz4ReadAndCompress: read error";
  fd.reset();

  const uint64_t bound = compressBound(size);
  OutputBlock block = OutputBlock::allocate(bound);
  if (!block) return "lz4ReadAndCompress: out of memory (output buffer)";
  size_t compressed = compressInto(contents.data(), size, block.data(), bound);
  contents.reset();  // the peak is size + bound(size), and only for the compression itself
  if (compressed == 0) return "lz4ReadAndCompress: compression failed";

  // Give the unused tail of the worst-case block back: JavaScript may hold the result for long.
  if (!block.shrink(compressed)) return "lz4ReadAndCompress: out of memory (output buffer)";
  out.block = std::move(block);
  out.compressedSize = static_cast<int32_t>(compressed);
  out.fileSize = size;
  return nullptr;
}

const char* decompressAndWrite(const uint8_t* input, size_t inputLength, uint32_t uncompressedSize,
                               const std::string& path) {
  OutputBlock data;
  if (uncompressedSize != 0) {
    if (inputLength > kMaxCompressedSize) return "lz4DecompressAndWrite: size exceeds INT_MAX";
    data = OutputBlock::allocate(uncompressedSize);
    if (!data) return "lz4DecompressAndWrite: out of memory";
    if (!decompressInto(input, inputLength, data.data(), uncompressedSize)) {
      return "lz4DecompressAndWrite: decompression failed";
    }
  }

  if (path.empty() || hasNul(path)) return "lz4DecompressAndWrite: failed to open file for writing";
  UniqueFd fd = openOrCreate(path.c_str());
  if (!fd) return "lz4DecompressAndWrite: failed to open file for writing";
  if (retryEintr([&] { return os::ftruncate(fd.get(), 0); }) != 0 ||
      os::lseek(fd.get(), 0, SEEK_SET) != 0) {
    return "lz4DecompressAndWrite: failed to truncate file";
  }
  size_t done = 0;
  while (done < uncompressedSize) {
    ssize_t n = retryEintr(
        [&] { return os::write(fd.get(), data.data() + done, uncompressedSize - done); });
    if (n <= 0) return "lz4DecompressAndWrite: write error";
    done += static_cast<size_t>(n);
  }
  return nullptr;
}

}  // namespace tarvik::lz4
