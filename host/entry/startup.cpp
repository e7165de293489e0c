// EnsureAddonInitialized: the one-time start-up, run by the first host call that needs it and
// never under the loader lock.
#include <windows.h>

#include "control/present_events_addon.h"
#include "control/streamline/streamline.h"
#include "host/addon_state.h"
#include "host/config/configuration.h"
#include "host/entry/entry.h"
#include "host/log.h"
#include "host/presets/presets.h"
#include "gpu/codec_object/fp16_codec.h"
#include "gpu/resample/resample_2x_operations.h"
#include "intercept/d3d12/state_guard.h"
#include "ngx/chain_stages/motion_stability.h"
#include "ngx/features/lean_upstream_frame.h"
#include "ngx/chain_stages/cascade_stages.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {
using PFN_RtlIsThreadWithinLoaderCallout = BOOLEAN(NTAPI*)();

// The start-up's file work builds strings and may run out of memory; nothing thrown may reach the
// host that called us. A step that ends in an exception is logged and start-up goes on with what
// the step left (settings not published stay unpublished, and what reads them stays off).
template <typename Step>
void RunStartUpStep(const char* name, Step&& step) {
  SehFault fault;
  if (!GuardedInvoke(step, &fault)) {
    WriteLogLine("start-up step %s failed (exception 0x%08lX); start-up continues without it", name,
                 static_cast<unsigned long>(fault.code));
  }
}
}

bool IsThreadInsideLoaderCallout() {
  if (LoaderAttachThread.load() == GetCurrentThreadId()) return true;
  // Not every Windows loader has this query; without it only our own attach is known.
  static const auto within_callout = reinterpret_cast<PFN_RtlIsThreadWithinLoaderCallout>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlIsThreadWithinLoaderCallout")));
  return within_callout != nullptr && within_callout() != 0;
}

bool EnsureAddonInitialized() {
  uint32_t state = AddonInitState.load();
  if (state == 2) return true;
  if (state == 1) return false;
  // A caller under the loader lock (a synchronous call back during our own attach, or a host
  // that initialises add-ons from its entry point) gets false; the next trigger runs start-up.
  if (IsThreadInsideLoaderCallout()) return false;

  uint32_t expected = 0;
  if (!AddonInitState.compare_exchange_strong(expected, 1)) return expected == 2;

  StartLogFile();
  WriteLogLine("Quorvane %s (built %s %s) initialized outside loader lock", kAddonVersion, __DATE__, __TIME__);
  RunStartUpStep("configuration migration", [] { MigrateLegacyConfiguration(); });
  RunStartUpStep("configuration load", [] { LoadConfiguration(); });
  WriteLogLine(
      "ReShade named tab Passes/per-pass guides/overrides/Native Look/Texture/per-game preset export-load: %s "
      "(ImGui ABI 19250)",
      OverlayRegistered.load() == 1 ? "registered" : "unavailable");
  // The Texture Boost pass records through the resample helper.
  SetTextureBoostResampler(Resample2xHelperOperations());
  // Motion Stability bridges the chain's passes through the pair's format codec.
  InstallMotionStabilityStages();
  // Augmented evaluates run the neural frame on the resolved output, or before the game's DLSS on
  // the Upstream route.
  ColorIdentityProtectedProbe.store(
      [] { return ReportNativeFrameGenerationPresence(true).color_identity_protected != 0; });
  SetEvaluateRoutes(&NeuralEvaluateRoutes());
  // The codecs prove their record-time contract once per recording of a tracked list.
  SetCodecRecordingReader(&CurrentRecordingEpoch);
  // The Adaptive Detail Cascade runs between the chain's passes.
  InstallCascadeStages();
  // The present events drive the Present owner, the guide snapshot and the settle tick.
  InstallPresentEventsPlatform();
  AddonInitState.store(2);

  if (!IsSafeNeutralStartConfigured()) {
    char preset_path[MAX_PATH];
    char preset_name[MAX_PATH];
    if (BuildPresetPath(preset_path, sizeof(preset_path), preset_name, sizeof(preset_name), false) &&
        GetFileAttributesA(preset_path) != INVALID_FILE_ATTRIBUTES) {
      WriteLogLine("saved per-game preset found at startup; applying %s", EscapedLogText(preset_path).c_str());
      RunStartUpStep("per-game preset", [] { LoadPreset(nullptr, false); });
    }
  }
  return true;
}

}  // namespace qvn
