// The one way to ask for the neural graph to be rebuilt. A request closes the producer gate and
// disarms the neural pipeline at once, so that from the next intercepted call on the game runs its
// native DLSS only; it raises the rebuild epoch and, when no teardown runs, moves the teardown
// state from Idle to Requested. The fenced teardown itself runs later, one step per displayed
// frame, in the settle tick. The record it shares with the teardown is
// control/graph_teardown_state.h.
//
// Any thread may call it, inside GpuLock and SettingsLock too: it takes only RebuildRequestLock
// (the innermost lock) and writes its log line after leaving it. Every word is written with atomic
// operations; the state change is a compare-exchange, so a concurrent teardown or drain is never
// overwritten.
#pragma once

#include <atomic>
#include <cstdint>

#include "control/graph_teardown_state.h"

namespace qvn {

enum GraphRebuildReason : uint32_t {
  kGraphRebuildNone = 0,
  kGraphRebuildMasterDisable = 1,
  kGraphRebuildManualRefresh = 2,
  kGraphRebuildLiveModelSettings = 3,
  kGraphRebuildOutputContractChange = 4,
  kGraphRebuildNativeFeatureRecreation = 5,
  kGraphRebuildFrameGenerationTransition = 6,
  kGraphRebuildPassModelAllocation = 7,
};

// The reason's name for the log; "none" for any value outside 1..7.
const char* GetGraphRebuildReasonName(uint32_t reason);

// Three shapes: a master disable (enable false, kGraphRebuildMasterDisable, commit false) keeps a
// graph that is not being torn down allocated so that re-enabling can resume it; a resume request
// (enable true, kGraphRebuildManualRefresh, commit true) asks for that resume; every other call
// keeps the current master enable (`enable` is then ignored).
void RequestGraphRebuild(bool enable, GraphRebuildReason reason, bool commit);

// Set to have the configuration saved at the next settle tick.
extern std::atomic<uint32_t> DeferredSaveRequested;

}  // namespace qvn
