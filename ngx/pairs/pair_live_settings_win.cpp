// What the live settings changes use of the pair engine and the native feature records: GpuLock
// taken without waiting, the pair table, the records, the live-graph test, the pair history reset,
// the usable private pass count and the words a pass change raises. Installed as the module's
// static data is initialised, before any event or detour can run (in the add-on only).
#include <windows.h>

#include "control/graph_teardown_state.h"
#include "control/settings_apply/live_engine.h"
#include "intercept/submission/queue_quiescence.h"
#include "ngx/features/native_feature_table.h"
#include "ngx/pairs/feature_pairs.h"
#include "ngx/pairs/model_update_log.h"
#include "ngx/pairs/pair_evaluate.h"
#include "ngx/pairs/pair_release.h"
#include "ngx/pairs/pass_balance.h"
#include "ngx/thunks/gpu_lock.h"

namespace qvn {

namespace {

FeaturePair* PairTable() { return FeaturePairTable; }
NativeFeatureRecord* NativeRecords() { return NativeFeatures.records; }

void PassParametersChanged() {
  ModelUpdateBaselines.create_count.store(Feature18CreateCount.load());
  ModelUpdateBaselines.release_count.store(Feature18ReleaseCount.load());
  ModelUpdateBaselines.teardown_epoch.store(static_cast<int32_t>(GraphRebuildRequest.epoch.load()));
  PassControlsRevision.fetch_add(1);
}

void PassTopologyChanged() { PassTopologyEpoch.fetch_add(1); }
void ClearPassAllocationFallback() { PassAllocationLimited.store(0); }

struct PairLiveSettingsAtLoad {
  PairLiveSettingsAtLoad() {
    LiveSettingsEngine engine{};
    engine.try_enter_gpu_lock = &TryEnterGpuLock;
    engine.leave_gpu_lock = &LeaveGpuLock;
    engine.feature_pairs = &PairTable;
    engine.native_records = &NativeRecords;
    engine.mark_native_records_history_reset = &MarkNativeRecordsHistoryReset;
    engine.neural_graph_live = &IsNeuralGraphLive;
    engine.mark_pair_history_reset = &MarkPairHistoryReset;
    engine.count_usable_private_passes = &CountUsablePrivatePasses;
    engine.pass_parameters_changed = &PassParametersChanged;
    engine.pass_topology_changed = &PassTopologyChanged;
    engine.clear_pass_allocation_fallback = &ClearPassAllocationFallback;
    SetLiveSettingsEngine(engine);
  }
} g_pair_live_settings_at_load;

}  // namespace

}  // namespace qvn
