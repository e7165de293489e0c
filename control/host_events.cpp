#include "control/host_events.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "control/frame_generation_topology.h"
#include "control/present_events.h"
#include "control/settings_apply/live_setters.h"
#include "host/addon_state.h"
#include "host/diagnostics/callback_timing_win.h"
#include "host/log.h"
#include "intercept/canonical/canonical_registry.h"
#include "intercept/canonical_frontends.h"
#include "intercept/d3d12/submission_proofs.h"
#include "ngx/thunks/gpu_lock.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

// finish_present (100) exists only in newer hosts; an older one takes the registration and never
// raises it. After this many presents the log says once which kind of host this is.
constexpr uint32_t kPresentsBeforeFinishPresentReport = 4;
std::atomic<uint32_t> g_presents_before_report{0};
std::atomic<uint32_t> g_finish_presents_before_report{0};

// Counts one present of a started add-on; the present that reaches the limit writes the report.
void CountPresentForFinishPresentReport() {
  if (AddonInitState.load() != 2) return;
  uint32_t counted = g_presents_before_report.load();
  do {
    if (counted >= kPresentsBeforeFinishPresentReport) return;
  } while (!g_presents_before_report.compare_exchange_weak(counted, counted + 1));
  if (counted + 1 != kPresentsBeforeFinishPresentReport) return;
  const uint32_t finished = g_finish_presents_before_report.load();
  if (finished > 0) {
    WriteLogLine("host event finish_present (id 100) raised %u times during the first %u presents",
                 finished, kPresentsBeforeFinishPresentReport);
  } else {
    WriteLogLine("host event finish_present (id 100) not raised during the first %u presents; this host predates "
                 "the event and the add-on's finish_present callback never runs",
                 kPresentsBeforeFinishPresentReport);
  }
}

}  // namespace

// A destroyed swapchain leaves the canonical registry at once, so a new swapchain at the same
// address never inherits its identity; the thread's Present owner, the Present guide and the tag
// table forget it. The destruction of the confirmed Present owner then arms and drains the Frame
// Generation topology transition. GpuLock taken inside is left on every way out, also when an
// exception unwinds.
void OnDestroySwapchain(hostabi::swapchain* swapchain, bool resize) {
  if (swapchain == nullptr) return;
  ThreadState* thread = CurrentThreadState();
  const int32_t saved_gpu_depth = thread->gpu_lock_depth;
  const DWORD saved_error = GetLastError();
  InvokeWithCleanup(
      [&] {
        RemoveCanonicalHostObject(kCanonicalSwapchain, swapchain);
        RunDestroySwapchainPresentState(CurrentPresentEventsPlatform(), swapchain);
        RunFrameGenerationDestroySwapchain(swapchain, resize, AddonInitState.load() == 2);
      },
      [&] {
        UnwindGpuLockToDepth(thread, saved_gpu_depth);
        SetLastError(saved_error);
      });
}

// Watches the Present guide's resources while a snapshot is armed, and always ends by binding the
// thread's current list to the native list behind the host's.
void OnBarrier(hostabi::command_list* cmd_list, uint32_t count, const hostabi::resource* resources,
               const hostabi::resource_usage*, const hostabi::resource_usage* new_states) {
  const PresentEventsPlatform& platform = CurrentPresentEventsPlatform();
  if (platform.observe_guide_barriers != nullptr) platform.observe_guide_barriers(count, resources, new_states);
  BindTrackedListToNative(cmd_list);
}

// Drains the requests the overlay queued and polls the master hotkey.
void OnReShadePresent(hostabi::effect_runtime* runtime) {
  const DWORD saved_error = GetLastError();
  DrainLiveSettingsRequests(runtime);
  SetLastError(saved_error);
}

// The present event: the Present observation, the Present fallback route for a back buffer at the
// native DLSS output size, the thread's Present owner and the transition owner claim. The timing
// probe is recorded as it leaves, also when an exception unwinds it.
void OnPresent(hostabi::command_queue* queue, hostabi::swapchain* swapchain, const hostabi::rect*, const hostabi::rect*,
               uint32_t, const hostabi::rect*) {
  CallbackTimingProbe probe;
  StartCallbackTimingProbe(kTimingSlotPresent, &probe);
  const DWORD saved_error = GetLastError();
  InvokeWithCleanup(
      [&] {
        CountPresentForFinishPresentReport();
        RunPresentEvent(CurrentPresentEventsPlatform(), queue, swapchain, AddonInitState.load() == 2);
      },
      [&] {
        // The Present observation serves this present only.
        CurrentThreadState()->present_valid = 0;
        SetLastError(saved_error);
        RecordCallbackTimingSample(probe);
      });
}

// The finish_present event: display epochs, the per-frame clears, the owner confirmation and the
// settle tick or the transition's commit or settle. GpuLock taken inside is left on every way out,
// also when an exception unwinds.
void OnFinishPresent(hostabi::command_queue* queue, hostabi::swapchain* swapchain) {
  CallbackTimingProbe probe;
  StartCallbackTimingProbe(kTimingSlotFinishPresent, &probe);
  ThreadState* thread = CurrentThreadState();
  const int32_t saved_gpu_depth = thread->gpu_lock_depth;
  const DWORD saved_error = GetLastError();
  InvokeWithCleanup(
      [&] {
        if (g_presents_before_report.load() < kPresentsBeforeFinishPresentReport) {
          g_finish_presents_before_report.fetch_add(1);
        }
        RunFinishPresentEvent(CurrentPresentEventsPlatform(), queue, swapchain, AddonInitState.load() == 2);
      },
      [&] {
        UnwindGpuLockToDepth(thread, saved_gpu_depth);
        SetLastError(saved_error);
        RecordCallbackTimingSample(probe);
      });
}

}  // namespace qvn
