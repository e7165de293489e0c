// The add-on's installation of the quiescence proofs' platform: GpuLock, the transition and
// Present-owner locks,
// RebuildRequestLock for the rebuild request record, the native feature records and the exported
// producer gate words. Installed as the module's static data is initialised, before any event or
// detour can run (the critical sections themselves are created at DLL attach, before first use).
#include <windows.h>

#include "control/graph_teardown_state.h"
#include "host/addon_state.h"
#include "host/locks.h"
#include "intercept/submission/queue_quiescence_win.h"
#include "ngx/features/native_feature_table.h"
#include "ngx/thunks/gpu_lock.h"

namespace qvn {

namespace {

void EnterTransition() { EnterCriticalSection(&FrameGenerationTransitionLock); }
void LeaveTransition() { LeaveCriticalSection(&FrameGenerationTransitionLock); }
void EnterPresentOwner() { EnterCriticalSection(&PresentOwnerLock); }
void LeavePresentOwner() { LeaveCriticalSection(&PresentOwnerLock); }
void EnterRebuildRequest() { EnterCriticalSection(&RebuildRequestLock); }
void LeaveRebuildRequest() { LeaveCriticalSection(&RebuildRequestLock); }
const NativeFeatureRecord* Records() { return NativeFeatures.records; }

struct QuiescenceAtLoad {
  QuiescenceAtLoad() {
    QuiescencePlatform platform{};
    FillD3D12QuiescencePlatform(&platform);
    platform.enter_gpu_lock = &EnterGpuLock;
    platform.leave_gpu_lock = &LeaveGpuLock;
    platform.enter_transition_lock = &EnterTransition;
    platform.leave_transition_lock = &LeaveTransition;
    platform.enter_present_owner_lock = &EnterPresentOwner;
    platform.leave_present_owner_lock = &LeavePresentOwner;
    platform.native_records = &Records;
    platform.producer_gate_state = &QVN_ProducerGateState;
    platform.producer_gate_epoch = &QVN_ProducerGateEpoch;
    SetQuiescencePlatform(platform);
    SetRebuildRequestLock(&EnterRebuildRequest, &LeaveRebuildRequest);
  }
} g_quiescence_at_load;

}  // namespace

}  // namespace qvn
