// The processor description behind __builtin_cpu_init and __builtin_cpu_supports, for C
// runtimes that lack it (Zig's, which builds the musl binaries). GCC and Clang compile those
// builtins into a call to __cpu_indicator_init and a test of one bit of __cpu_model; libgcc
// and compiler-rt define both with the same layout and feature numbers, and so does this.
// Linked only where TARVIK_OWN_CPU_MODEL is set: elsewhere the compiler's runtime has them.
//
// Only the first 18 features are filled in (those of the first word, up to BMI2);
// __builtin_cpu_supports answers false for any later one.
// AVX and what builds on it count only when the kernel saves their registers (XGETBV), as the
// runtimes do: a processor with AVX-512 under a kernel that does not save ZMM state cannot
// run AVX-512 code.
//
// Written once, by the first __builtin_cpu_init (the add-on's static initialisers, on the
// loading thread), before any other thread reads it; every later call writes the same values.
#include <cpuid.h>

#ifndef TARVIK_CPU_MODEL
#define TARVIK_CPU_MODEL __cpu_model
#define TARVIK_CPU_INDICATOR_INIT __cpu_indicator_init
#endif

// The feature numbers of libgcc's and compiler-rt's `enum processor_features`.
enum {
  kCmov = 0,
  kMmx = 1,
  kPopcnt = 2,
  kSse = 3,
  kSse2 = 4,
  kSse3 = 5,
  kSsse3 = 6,
  kSse41 = 7,
  kSse42 = 8,
  kAvx = 9,
  kAvx2 = 10,
  kSse4a = 11,
  kFma4 = 12,
  kXop = 13,
  kFma = 14,
  kAvx512f = 15,
  kBmi = 16,
  kBmi2 = 17,
};

__attribute__((visibility("hidden"))) struct {
  unsigned int vendor;
  unsigned int type;
  unsigned int subtype;
  unsigned int features[1];
} TARVIK_CPU_MODEL;

static unsigned int tarvikCpuFeatureBits(void) {
  unsigned int eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return 0;
  unsigned int bits = 0;
  if (edx & (1u << 15)) bits |= 1u << kCmov;
  if (edx & (1u << 23)) bits |= 1u << kMmx;
  if (edx & (1u << 25)) bits |= 1u << kSse;
  if (edx & (1u << 26)) bits |= 1u << kSse2;
  if (ecx & (1u << 0)) bits |= 1u << kSse3;
  if (ecx & (1u << 9)) bits |= 1u << kSsse3;
  if (ecx & (1u << 19)) bits |= 1u << kSse41;
  if (ecx & (1u << 20)) bits |= 1u << kSse42;
  if (ecx & (1u << 23)) bits |= 1u << kPopcnt;

  // XCR0 bits 1-2: SSE and AVX (YMM) state; 5-7: AVX-512's opmask and ZMM state.
  int avxState = 0;
  int avx512State = 0;
  if ((ecx & (1u << 27)) != 0) {  // OSXSAVE: XGETBV may be used
    unsigned int xcr0, xcr0High;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
    avxState = (xcr0 & 0x6) == 0x6;
    avx512State = avxState && (xcr0 & 0xe0) == 0xe0;
  }
  int avx = avxState && (ecx & (1u << 28)) != 0;
  if (avx) bits |= 1u << kAvx;
  if (avx && (ecx & (1u << 12)) != 0) bits |= 1u << kFma;

  if (__get_cpuid_max(0x80000000, 0) >= 0x80000001) {
    __cpuid(0x80000001, eax, ebx, ecx, edx);
    if (ecx & (1u << 6)) bits |= 1u << kSse4a;
    if (avx && (ecx & (1u << 11)) != 0) bits |= 1u << kXop;
    if (avx && (ecx & (1u << 16)) != 0) bits |= 1u << kFma4;
  }

  unsigned int maxLeaf = __get_cpuid_max(0, 0);
  if (maxLeaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    if (ebx & (1u << 3)) bits |= 1u << kBmi;
    if (ebx & (1u << 8)) bits |= 1u << kBmi2;
    if (avx && (ebx & (1u << 5)) != 0) bits |= 1u << kAvx2;
    if (avx512State && (ebx & (1u << 16)) != 0) bits |= 1u << kAvx512f;
  }
  return bits;
}

__attribute__((visibility("hidden"))) int TARVIK_CPU_INDICATOR_INIT(void) {
  TARVIK_CPU_MODEL.features[0] = tarvikCpuFeatureBits();
  return 0;
}
