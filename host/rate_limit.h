// Thinning of repeated log messages. Each site that can repeat per frame, per call or per object
// owns one 32-bit counter, incremented atomically at every occurrence and never reset; the site
// writes its message only for the counter values its rule allows.
#pragma once

#include <atomic>
#include <cstdint>

namespace qvn {

// n is the counter value after the increment (1 for the first occurrence).
constexpr bool FirstThenEvery(uint32_t n, uint32_t first, uint32_t every) {
  return n <= first || (every != 0 && n % every == 0);
}
constexpr bool FirstAndEvery(uint32_t n, uint32_t every) { return FirstThenEvery(n, 1, every); }
constexpr bool FirstOnly(uint32_t n, uint32_t first) { return n >= 1 && n <= first; }

// One rate-limited site. `Next` counts the occurrence and returns the new counter value, which
// sites also print as their running counter ("evaluate #%ld").
class LogSiteCounter {
 public:
  // For test programs only: the count of a process that has not met the site yet.
  void ResetForTesting() { value_.store(0, std::memory_order_seq_cst); }
  uint32_t Next() { return value_.fetch_add(1, std::memory_order_seq_cst) + 1; }
  bool NextFirstThenEvery(uint32_t first, uint32_t every, uint32_t* n_out = nullptr) {
    uint32_t n = Next();
    if (n_out) *n_out = n;
    return FirstThenEvery(n, first, every);
  }
  bool NextFirstOnly(uint32_t first, uint32_t* n_out = nullptr) {
    uint32_t n = Next();
    if (n_out) *n_out = n;
    return FirstOnly(n, first);
  }

 private:
  std::atomic<uint32_t> value_{0};
};

}  // namespace qvn
