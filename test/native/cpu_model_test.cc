// base/cpu_model.c stands in for the compiler runtime's CPU probe in the musl binaries. It
// must say what this processor and kernel can run, as the kernel's flags in /proc/cpuinfo do,
// and write the feature numbers the builtins read. A wrong number or a missed XGETBV check
// would pick the AVX2 or AVX-512 kernel where it faults, or never pick it.
#if defined(__x86_64__)
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

extern "C" {
#define TARVIK_CPU_MODEL tarvikTestCpuModel
#define TARVIK_CPU_INDICATOR_INIT tarvikTestCpuIndicatorInit
#include "base/cpu_model.c"

// What the builtins read: the layout libgcc, compiler-rt and base/cpu_model.c share.
extern struct {
  unsigned int vendor;
  unsigned int type;
  unsigned int subtype;
  unsigned int features[1];
} __cpu_model;
}

namespace {

std::set<std::string> kernelFlags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> flags;
    for (std::string w; words >> w;) flags.insert(w);
    return flags;
  }
  return {};
}

struct Feature {
  const char* kernelName;  // in /proc/cpuinfo
  int bit;
};

TEST(CpuModel, AgreesWithTheKernel) {
  std::set<std::string> flags = kernelFlags();
  if (flags.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  tarvikTestCpuIndicatorInit();
  const unsigned int bits = tarvikTestCpuModel.features[0];
  const Feature features[] = {
      {"cmov", kCmov},       {"sse2", kSse2}, {"ssse3", kSsse3}, {"sse4_2", kSse42},
      {"popcnt", kPopcnt},   {"avx", kAvx},   {"avx2", kAvx2},   {"fma", kFma},
      {"avx512f", kAvx512f}, {"bmi1", kBmi},  {"bmi2", kBmi2},
  };
  for (const Feature& f : features) {
    EXPECT_EQ((bits >> f.bit & 1u) != 0, flags.count(f.kernelName) != 0) << f.kernelName;
  }
}

// The add-on asks through the builtins, which read __cpu_model: libgcc's or compiler-rt's
// where the compiler's runtime has one, and then it must agree with this file bit for bit on
// every feature this file fills in (a wrong feature number shows here as a bit in the wrong place);
// in the musl build it is this file's own, and the builtins must read what it wrote.
TEST(CpuModel, MatchesWhatTheBuiltinsRead) {
  __builtin_cpu_init();
  tarvikTestCpuIndicatorInit();
  const unsigned int ours = tarvikTestCpuModel.features[0];
  const unsigned int filled = (1u << (kBmi2 + 1)) - 1;  // features 0 to 17
  EXPECT_EQ(ours & filled, __cpu_model.features[0] & filled);
  EXPECT_EQ(__builtin_cpu_supports("avx2") != 0, (ours >> kAvx2 & 1u) != 0);
  EXPECT_EQ(__builtin_cpu_supports("avx512f") != 0, (ours >> kAvx512f & 1u) != 0);
  EXPECT_NE(__builtin_cpu_supports("sse2"), 0);
}

}  // namespace
#endif
