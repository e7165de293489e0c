// The words the settle tick shares with the live settings code besides the rebuild request
// record: the pending save of live neural controls with its deadline, and the clock every settle
// deadline is read on. The structural-rebuild settle (StructuralSettle, kStructuralSettleQuietMs)
// is in control/graph_teardown_state.h, the deferred save (DeferredSaveRequested) in
// control/graph_rebuild.h.
//
// A live control change arms the save under ConfigFileLock: pending := 1 and deadline := now +
// kStructuralSettleQuietMs, a later change pushing the deadline. The settle tick performs it once
// the deadline has passed and no wrapped call is active. Words are atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "control/graph_teardown_state.h"

namespace qvn {

struct LiveControlSaveRecord {
  std::atomic<uint32_t> pending;
  std::atomic<uint64_t> deadline_ms;  // on SettleClockMs
};
extern LiveControlSaveRecord LiveControlSave;

// Milliseconds on the clock of every settle deadline (StructuralSettle's and LiveControlSave's):
// GetTickCount64 in the add-on, the same clock the teardown's quiet window is read on. Until a
// clock is installed it reads 0.
uint64_t SettleClockMs();
// Installs the clock (null: reads 0).
void SetSettleClock(uint64_t (*now_ms)());

}  // namespace qvn
