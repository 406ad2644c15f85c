/*
 * Picks the memory an LZ4 result is coded into from direction, calling form and length alone,
 * allocating nothing.
 */
#include "lz4/output.h"

#include "lz4/lz4.h"

namespace tarvik::lz4 {

// output.h writes these bounds out by hand because lz4.h includes it; changing compressBound alone
// stops the build here.
static_assert(kStackScratch == compressBound(16384));
static_assert(kPooledOutput == compressBound(4096) && kPooledOutput <= kPoolSlab);

OutputPlan planOutput(Coding coding, Caller caller, size_t length) {
  OutputPlan plan;
  if (length == 0) return plan;
  plan.capacity = coding == Coding::Compress ? static_cast<size_t>(compressBound(length)) : length;
  if (caller == Caller::Async) {
    plan.source = OutputSource::OwnedBlock;
  } else {
    // Capacity decides, not length: compressing 4096 bytes needs 4128 and is pooled, 4097 needs
    // 4129 and is not.
    plan.source = plan.capacity <= kPooledOutput ? OutputSource::Pooled : OutputSource::NodeBuffer;
  }
  if (coding == Coding::Compress) {
    plan.scratch = plan.source == OutputSource::NodeBuffer;
    // True for synchronous compression of 4097 to 16384 bytes.
    plan.onStack = plan.scratch && plan.capacity <= kStackScratch;
  } else {
    plan.prefault = length >= kPrefaultFrom;
  }
  return plan;
}

}  // namespace tarvik::lz4
