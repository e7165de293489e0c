// The stand-in world of the live settings tests: four pair slots and sixteen native records of the
// test's own behind the engine table, whether an owned graph counts as live, the saves, a clock
// the test moves, and the live settings and rebuild words put back to their start-up values.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "control/settings_apply/live_engine.h"
#include "host/config/settings_records.h"
#include "ngx/features/native_feature_table.h"
#include "ngx/pairs/feature_pairs.h"

namespace qvntest {

struct LiveWorld {
  qvn::FeaturePair pairs[qvn::kFeaturePairSlotCount];
  qvn::NativeFeatureRecord records[qvn::kNativeFeatureRecordCount];
  bool graph_live = false;
  bool save_result = true;
  int saves = 0;
  int pass_parameter_changes = 0;
  int topology_changes = 0;
  int fallback_clears = 0;
  uint64_t now_ms = 100000;
};

// The world of the running test (reset by ResetLiveWorld).
LiveWorld& World();

// Everything back to start: the live settings at their defaults (3.0 passes unless told), master
// on and armed, no pending request, the teardown idle, an empty world, the log cleared.
void ResetLiveWorld(int32_t pass_amount_tenths = 20);

// An in-use, idle pair slot with no reset pending.
qvn::FeaturePair& UsePair(size_t index);
// Every one of the 31 reset flags of the pair set.
bool FullyReset(const qvn::FeaturePair& pair);
bool NoneReset(const qvn::FeaturePair& pair);

// The normalised request equal to the live settings.
qvn::SettingsProfile LiveSnapshot();

}  // namespace qvntest
