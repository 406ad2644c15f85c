// Faulting a fresh output in ahead of the code that writes it, on pool threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pool/pool.h"

namespace tarvik::lz4 {

// The system clears each fresh page at its first touch: for a 64 MiB output on huge pages that
// is 3 to 13 ms, and far more where a virtual machine's host has taken free pages back, all of
// it on the decoder's thread. A pool thread that faults the pages in from the front, faster
// than the decoder writes them, takes that work off the decoder's way. It uses
// MADV_POPULATE_WRITE, which faults pages in writable as a write would, without writing: it
// changes no byte, so the decoder's writes cannot be lost to it, whichever of the two reaches
// a page first. A job that finds the decoder ahead of it goes on beyond the decoder. There is
// one job per output and never more: pages come slowly mostly when the system is reclaiming
// memory, and more threads faulting then only burn processor time the reclaim needs.
//
// The decoder never waits for a job to start (the pool may be busy with other work): the jobs
// hold their own shares of the state they run on, and do nothing once stopped. stop() waits
// only for the chunk each job may be faulting in at that moment; from then on no pool thread
// touches the memory, which the caller may free. Where the system lacks the advice (before
// Linux 5.14), or the pool is stopping, or the state's few bytes cannot be had, nothing
// happens. A Prefault belongs to the thread that made it.
class Prefault {
 public:
  // Faulted in per step: one huge page, one fault of the system's.
  static constexpr size_t kChunk = size_t{2} << 20;

  Prefault() = default;
  ~Prefault() { stop(); }
  Prefault(const Prefault&) = delete;
  Prefault& operator=(const Prefault&) = delete;

  // Queues the job that faults [data + skip, data + size) in, kChunk bytes at a time, counted
  // from the first page boundary at or after `data` (best a kChunk boundary); `skip` (a
  // multiple of kChunk) is what the caller
  // reaches itself before a job can start. Once per Prefault.
  void start(WorkerPool& pool, uint8_t* data, size_t size, size_t skip);

  // Ends the job's work on the memory, and returns how many bytes it faulted in.
  // Idempotent (0 from the second call on).
  size_t stop();

 private:
  struct State;
  struct Job;
  State* state_ = nullptr;
};

}  // namespace tarvik::lz4
