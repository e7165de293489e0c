/*
 * Defines the pending live-control save and the replaceable clock its deadline is read on.
 */
#include "control/settle_state.h"

namespace qvn {

LiveControlSaveRecord LiveControlSave{};

namespace {
std::atomic<uint64_t (*)()> g_clock{nullptr};
}

uint64_t SettleClockMs() {
  // Loaded once, so the null check and the call use the same pointer.
  uint64_t (*now)() = g_clock.load();
  return now != nullptr ? now() : 0;
}

void SetSettleClock(uint64_t (*now_ms)()) { g_clock.store(now_ms); }

}  // namespace qvn
