// The process's discovery worker: its state words, the DLL notification callback, the worker
// thread routine and its pass bound to the real installers.
#include <windows.h>

#include "host/addon_state.h"
#include "intercept/arming.h"
#include "intercept/arming_installers.h"
#include "intercept/canonical_frontends.h"
#include "intercept/d3d11/d3d11_installers.h"
#include "intercept/competing_provider.h"
#include "intercept/d3d12/ngx_entry_hooks.h"
#include "intercept/discovery.h"
#include "intercept/hook_mode.h"
#include "intercept/worker/installers_pending.h"

namespace qvn {

// The DLL callback, the pass and the thread loop in this file all work on this one record, from
// different threads, with no lock around it: its fields are atomics.
SmartDiscoveryStateRecord SmartDiscoveryState;

void NTAPI OnDllNotification(ULONG reason, const void* data, void*) {
  // A null `data` still reaches the handler, as a null name, length 0 and a null base, so the
  // reason is handled either way.
  const auto* notification = static_cast<const DllNotificationData*>(data);
  const CountedUtf16String* name = notification != nullptr ? notification->base_name : nullptr;
  if (reason == kDllLoaded) NoteModuleLoadReport();
  // The Present observation keeps its answer of whether Streamline's interposer is loaded.
  if (name != nullptr && IsStreamlineInterposerBaseName(name->buffer, name->length)) {
    // `name` is only non-null when `notification` is, so reading the base here needs no second
    // test.
    NoteStreamlineInterposerNotification(reason, notification->base);
  }
  HandleDllNotificationWith(SmartDiscoveryState, ModuleObservations, reason, name ? name->buffer : nullptr,
                            name ? name->length : 0, notification ? notification->base : nullptr,
                            NeuralSuccessCount.load(), WindowsDiscoverySystem());
}

bool IsDiscoverySettled() {
  return EvaluateDiscoverySettled(CurrentHookGenerationHasHookedExportSet(), D3D11ProvidersArmed.load(),
                                  NeuralSuccessCount.load());
}

namespace {

DiscoveryPassEnvironment ProcessPassEnvironment() {
  DiscoveryPassEnvironment env{};
  env.system = WindowsDiscoverySystem();
  // The lambdas capture nothing and so convert to plain function pointers; each call reads the
  // current state, even though the environment is built once.
  env.arm_gate = [] { return StandaloneArmState.load() > 0 && IsInterceptionActive(); };
  env.current_thread_id = [] { return static_cast<uint32_t>(GetCurrentThreadId()); };
  env.check_competing_provider = [] {
    RecordFeederTransport();
    return DetectCompetingProvider();
  };
  env.interception_state = GetInterceptionState;
  env.yield_interception = [] { MarkInterceptionYielded(); };
  env.is_settled = IsDiscoverySettled;
  env.get_hook_class_flags = GetHookClassFlags;
  // Filled by position: the entries share one signature, so a swapped pair would still compile and
  // run under the wrong hook-class flag.
  env.installers = DiscoveryInstallerTable{
      [] { PatchLoaderImportsInProcess(); },
      [] { InstallD3D11CreationObservers(); },
      [] { RecoverStreamlineNativeInterface(); },
      [] { InstallD3D12NativeNgxEntryHooks(); },
      [] { InstallD3D11ProviderEntryHooks(); },
      [] { InstallVulkanNativeNgxHooks(); },
      [] { InstallResourceTagHandoff(); },
      [] { InstallDlssgObservers(); },
      [] { ApplyEarlyLoadPolicy(); },
  };
  return env;
}

}  // namespace

DiscoveryPassOutcome RunSmartDiscoveryPass(bool timed) {
  // Built on the first pass and reused by later ones.
  static const DiscoveryPassEnvironment env = ProcessPassEnvironment();
  return RunDiscoveryPassWith(SmartDiscoveryState, GetDiscoveryCompletionBarrier(), env, timed);
}

DWORD WINAPI RunSmartDiscoveryWorker(void*) {
  // The wait periods are not set here and stay as the config type initializes them; the pass
  // outcome is dropped, since the loop does not use it.
  DiscoveryWorkerLoopConfig config;
  config.is_settled = IsDiscoverySettled;
  config.run_pass = [](bool timed) { RunSmartDiscoveryPass(timed); };
  return RunDiscoveryWorkerLoop(SmartDiscoveryState, config);
}

}  // namespace qvn
