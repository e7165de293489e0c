/*
 * Holds the one LiveWorld that the live settings tests share and puts it behind the function table
 * the settings code calls, so that every callback reads or counts in the same static object. The
 * table and the clock are installed during static initialisation, before a test body runs.
 * SaveConfiguration is defined here as well, so a save is counted and its result chosen by the
 * test. ResetLiveWorld has to run before each test, because the world, the live settings and the
 * request words all outlive a single test.
 */
#include "tests/unit/live_settings/live_world.h"

#include <cstring>

#include "control/settle_state.h"
#include "control/graph_teardown_state.h"
#include "control/settings_apply/live_setters.h"
#include "gpu/cascade_settings.h"
#include "host/addon_state.h"
#include "host/config/configuration.h"
#include "host/locks.h"
#include "ngx/thunks/gpu_lock.h"
#include "tests/unit/support/log_capture.h"

namespace qvn {

HMODULE AddonModule = nullptr;
std::atomic<uint32_t> AddonInitState{2};

bool SaveConfiguration() {
  ++qvntest::World().saves;
  return qvntest::World().save_result;
}

}  // namespace qvn

namespace qvntest {

namespace {

LiveWorld g_world;

qvn::FeaturePair* Pairs() { return g_world.pairs; }
qvn::NativeFeatureRecord* Records() { return g_world.records; }
bool GraphLive() { return g_world.graph_live; }
void MarkReset(qvn::FeaturePair* pair) { std::memset(pair->history_reset, 1, sizeof pair->history_reset); }
// Counts only the unbroken run of handles from the front: with three created and the second one
// null the result is 1, not 2.
uint32_t CountUsable(const qvn::FeaturePair& pair) {
  uint32_t n = 0;
  while (n < pair.created_private_count && pair.private_handles[n] != nullptr) ++n;
  return n;
}
uint64_t Now() { return g_world.now_ms; }
// Returns how many records were flagged. Free slots are skipped, so their flag stays zero and they
// do not raise the count.
uint32_t MarkRecords() {
  uint32_t flagged = 0;
  for (qvn::NativeFeatureRecord& record : g_world.records) {
    if (record.in_use == 0) continue;
    record.history_reset_pending = 1;
    ++flagged;
  }
  return flagged;
}

// The constructor of g_at_load does the wiring. g_world is declared earlier in this file, so it is
// already initialised when this runs.
struct AtLoad {
  AtLoad() {
    qvn::CreateProcessLocks();
    qvn::LiveSettingsEngine engine{};
    engine.try_enter_gpu_lock = &qvn::TryEnterGpuLock;
    engine.leave_gpu_lock = &qvn::LeaveGpuLock;
    engine.feature_pairs = &Pairs;
    engine.native_records = &Records;
    engine.mark_native_records_history_reset = &MarkRecords;
    engine.neural_graph_live = &GraphLive;
    engine.mark_pair_history_reset = &MarkReset;
    engine.count_usable_private_passes = &CountUsable;
    engine.pass_parameters_changed = [] { ++g_world.pass_parameter_changes; };
    engine.pass_topology_changed = [] { ++g_world.topology_changes; };
    engine.clear_pass_allocation_fallback = [] { ++g_world.fallback_clears; };
    qvn::SetLiveSettingsEngine(engine);
    qvn::SetSettleClock(&Now);
  }
} g_at_load;

}  // namespace

LiveWorld& World() { return g_world; }

void ResetLiveWorld(int32_t pass_amount_tenths) {
  std::memset(g_world.pairs, 0, sizeof g_world.pairs);
  std::memset(g_world.records, 0, sizeof g_world.records);
  g_world.graph_live = false;
  g_world.save_result = true;
  g_world.saves = 0;
  g_world.pass_parameter_changes = 0;
  g_world.topology_changes = 0;
  g_world.fallback_clears = 0;
  g_world.now_ms = 100000;

  // The profile passes through the same normalisation as a request, so the published values are
  // ones a normalised request can equal.
  qvn::SettingsProfile p;
  qvn::InitDefaultSettingsProfile(p);
  p.pass_amount_tenths = pass_amount_tenths;
  bool dropped = false;
  p = qvn::NormalizeSettingsRequest(p, &dropped);
  EnterCriticalSection(&qvn::SettingsLock);
  qvn::PublishSettingsProfile(p, qvn::LiveSettings, qvn::CurrentCascadeSettings);
  LeaveCriticalSection(&qvn::SettingsLock);
  // Stored after the publish, so these three values stand whatever the profile carried.
  qvn::StoreLiveInt(qvn::LiveSettings.enabled, 1);
  qvn::StoreLiveInt(qvn::LiveSettings.toggle_hotkey_vk, 0);
  qvn::StoreLiveInt(qvn::LiveSettings.toggle_hotkey_modifiers, 0);
  qvn::NeuralPipelineArmed.store(1);
  qvn::AddonInitState.store(2);
  qvn::ActiveWrappedCallCount.store(0);
  qvn::GraphTeardownState.store(qvn::kGraphTeardownIdle);
  qvn::GraphRebuildRequest.epoch.store(0);
  qvn::GraphRebuildRequest.teardown_reason.store(0);
  qvn::GraphRebuildRequest.requested_reason.store(0);
  qvn::GraphRebuildRequest.retain_on_disable.store(0);
  qvn::GraphRebuildRequest.resume_epoch.store(0);
  qvn::StructuralSettle.pending.store(0);
  qvn::StructuralSettle.deadline_ms.store(0);
  qvn::LiveControlSave.pending.store(0);
  qvn::LiveControlSave.deadline_ms.store(0);
  // The two requests that carry a value rest at -1, while the toggle rests at 0.
  qvn::PendingPassAmountRequest.store(-1);
  qvn::PendingPlacementRequest.store(-1);
  qvn::PendingMasterToggle.store(0);
  qvn::LastMasterToggleMs.store(0);
  qvn::SetForegroundWindowQueryForTesting(nullptr);
  ClearCapturedLog();
}

// Sets two fields only; the cleared reset flags come from the last ResetLiveWorld. The index must
// be below kFeaturePairSlotCount.
qvn::FeaturePair& UsePair(size_t index) {
  qvn::FeaturePair& pair = g_world.pairs[index];
  pair.in_use = 1;
  pair.lifecycle = qvn::kPairIdle;
  return pair;
}

bool FullyReset(const qvn::FeaturePair& pair) {
  for (uint8_t flag : pair.history_reset) {
    if (flag == 0) return false;
  }
  return true;
}

// Not the opposite of FullyReset: a pair with some flags set fails both, which exposes a partial
// reset.
bool NoneReset(const qvn::FeaturePair& pair) {
  for (uint8_t flag : pair.history_reset) {
    if (flag != 0) return false;
  }
  return true;
}

qvn::SettingsProfile LiveSnapshot() {
  qvn::SettingsProfile p{};
  EnterCriticalSection(&qvn::SettingsLock);
  qvn::SnapshotSettingsProfileUnderLock(p);
  LeaveCriticalSection(&qvn::SettingsLock);
  return p;
}

}  // namespace qvntest
