// The early-load policy over the process's words (the Streamline installers of
// arming_installers.h are in control/streamline/).
#include "intercept/arming_installers.h"

#include "host/addon_state.h"
#include "host/config/settings_records.h"
#include "host/early_load/early_load_ini.h"
#include "host/early_load/early_load_policy.h"
#include "host/early_load/streamline_proof.h"
#include "host/log.h"
#include "intercept/arming.h"
#include "intercept/canonical/present_evidence.h"
#include "ngx/features/feature_interceptors.h"

namespace qvn {

// The early-load policy over the process's words, ReShade.ini beside the module and the log.
void ApplyEarlyLoadPolicy() {
  // The lambdas capture nothing and ignore their context argument. They read the process words
  // when called, so the policy sees the values current at that moment, not a copy taken here.
  EarlyLoadPolicyEnv env{};
  env.primary_device_api = [](void*) -> uint32_t { return PrimaryDeviceApi.load(); };
  env.bootstrap_resolver_active = [](void*) { return BootstrapResolverActive.load() != 0; };
  env.policy = [](void*) { return LoadLiveInt(LiveSettings.early_load_policy); };
  env.streamline_load_order = [](void*) -> uint32_t { return StreamlineLoadOrder.load(); };
  env.present_evidence_state = [](void*) -> uint32_t { return ProcessPresentEvidence.state.load(); };
  env.native_feature1_captures = [](void*) -> int64_t { return NativeFeature1CaptureCount.load(); };
  // Arm stores this tick before it calls here. It comes from the same GetTickCount64 clock as
  // now_ms below, so the two can be subtracted.
  env.arm_tick_ms = [](void*) -> uint64_t { return StandaloneArmTick.load(); };
  env.now_ms = [](void*) -> uint64_t { return GetTickCount64(); };
  // Yields 0 when the interposer is not loaded, 1 when a module of that name is loaded but not
  // proven, and 2 when the proof succeeds. GetModuleHandleW neither loads the module nor adds a
  // reference.
  env.probe_interposer = [](void*) -> uint32_t {
    HMODULE interposer = GetModuleHandleW(L"sl.interposer.dll");
    if (interposer == nullptr) return 0;
    return ProveStreamlineInterposer(interposer) ? 2u : 1u;
  };
  env.read_status = [](void*) { return ReadEarlyLoadStatus(); };
  env.edit_entry = [](void*, bool add) { return EditEarlyLoadEntry(add); };
  // The line goes through "%s" so that a percent sign in it is not read as a format directive.
  env.log_line = [](void*, const char* line) { WriteLogLine("%s", line); };
  const DWORD saved_error = GetLastError();
  RunEarlyLoadPolicy({&EarlyLoadPolicyState, &LastEarlyLoadEditResult, &StreamlineInterposerProof}, env);
  SetLastError(saved_error);
}

}  // namespace qvn
