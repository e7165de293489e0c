// The add-on's Present-side platform: the present events' table over the real swapchain queries,
// quiescence proofs, Present guide, Streamline tag table and settle tick, the neural frame's
// Present guide snapshot, and the display epoch the Present observation copies.
#include "control/present_events_addon.h"

#include <windows.h>

#include "control/frame_generation_topology.h"
#include "control/present_events.h"
#include "control/present_fallback.h"
#include "control/present_guide.h"
#include "control/settle_tick.h"
#include "control/streamline/streamline.h"
#include "host/addon_state.h"
#include "host/locks.h"
#include "intercept/canonical/host_objects.h"
#include "intercept/canonical_frontends.h"
#include "intercept/competing_provider.h"
#include "intercept/hook_mode.h"
#include "intercept/submission/queue_quiescence_win.h"
#include "ngx/features/native_cadence.h"
#include "ngx/features/resolved_output_frame.h"
#include "ngx/thunks/ngx_entry_thunks.h"

namespace qvn {

namespace {

bool QueryIdentity(hostabi::swapchain* swapchain, PresentSwapchainIdentity* out) {
  SwapchainIdentity identity{};
  if (!QuerySwapchainIdentity(swapchain, &identity)) return false;
  out->owner.swapchain = identity.host_swapchain;
  out->owner.root_window = identity.root_window;
  out->owner.host_device = identity.host_device;
  out->owner.native_device = identity.native_device;
  out->owner.width = identity.back_buffer_width;
  out->owner.height = identity.back_buffer_height;
  out->device_api = static_cast<uint32_t>(HostDeviceApi(identity.host_device));
  return true;
}

// The Present fallback route on the swapchain's full identity (its colour space with it), read
// again: a swapchain that changed between the two readings leaves this Present native.
void RunPresentFallback(hostabi::command_queue* queue, hostabi::swapchain* swapchain,
                        const PresentSwapchainIdentity& identity) {
  SwapchainIdentity full{};
  if (!QuerySwapchainIdentity(swapchain, &full) || full.back_buffer_width != identity.owner.width ||
      full.back_buffer_height != identity.owner.height) {
    return;
  }
  RunAutoPresentFallback(queue, swapchain, full);
}

void PublishSwapchainFacts(const PresentSwapchainIdentity& identity) {
  EffectiveDeviceApi.store(identity.device_api);
  ObservedBackBufferWidth.store(identity.owner.width);
  ObservedBackBufferHeight.store(identity.owner.height);
}

void ObservePresent(hostabi::command_queue* queue, hostabi::swapchain* swapchain) {
  ObservePresentSwapchain(queue, swapchain, 0);
}

// Genuine DLSS-G evaluates are the Frame Generation evaluates the entry thunks count.
uint64_t NativeDlssgEvaluates() { return NativeEvaluateTotal.load(); }

void HandleCompetingProvider() {
  if (LatchedCompetingProvider.load() == 0) return;
  MarkInterceptionYielded();
  ReportCompetingProviderBlock();
}

void EnterTransition() { EnterCriticalSection(&FrameGenerationTransitionLock); }
void LeaveTransition() { LeaveCriticalSection(&FrameGenerationTransitionLock); }
void EnterPresentOwner() { EnterCriticalSection(&PresentOwnerLock); }
void LeavePresentOwner() { LeaveCriticalSection(&PresentOwnerLock); }
uint32_t ThreadId() { return GetCurrentThreadId(); }
void SettleTransition() { SettleFrameGenerationTransition(); }

// The observation keeps the counter's bits, so it compares equal to DisplayEpoch read later.
uint64_t ReadDisplayEpoch() { return static_cast<uint64_t>(DisplayEpoch.load()); }

const PresentEventsPlatform kAddonPresentPlatform = {
    /*query_identity=*/&QueryIdentity,
    /*observe_present=*/&ObservePresent,
    /*matches_tracked_queue=*/&MatchesTrackedQueue,
    /*matches_captured_present_source=*/&MatchesCapturedPresentSource,
    /*run_present_fallback=*/&RunPresentFallback,
    /*publish_swapchain_facts=*/&PublishSwapchainFacts,
    /*reset_present_guide=*/&ResetPresentGuide,
    /*clear_tag_table=*/&ClearPresentGuideTagTable,
    /*native_dlssg_evaluate_count=*/&NativeDlssgEvaluates,
    /*handle_competing_provider=*/&HandleCompetingProvider,
    /*report_native_cadence=*/&ReportNativeCadence,
    /*clear_color_tag_handoff=*/&ClearColorTagHandoff,
    /*commit_replacement_present=*/&CommitReplacementPresent,
    /*settle_transition=*/&SettleTransition,
    /*tick_settled_settings=*/&TickSettledSettings,
    /*enter_transition_lock=*/&EnterTransition,
    /*leave_transition_lock=*/&LeaveTransition,
    /*enter_present_owner_lock=*/&EnterPresentOwner,
    /*leave_present_owner_lock=*/&LeavePresentOwner,
    /*current_thread_id=*/&ThreadId,
    /*observe_guide_barriers=*/&ObservePresentGuideBarriers,
};

}  // namespace

void InstallPresentEventsPlatform() {
  SetPresentEventsPlatform(&kAddonPresentPlatform);
  InstallTopologyTransitionPlatform();
  // The variable of this name is the neural frame's hook (it hides the snapshot type here).
  PresentGuideSnapshot.store(&SnapshotPresentGuide);
  SetDisplayEpochReader(&ReadDisplayEpoch);
}

}  // namespace qvn
