// The host's present (before the game's Present) and finish_present (after it) events as the
// program's per-frame heartbeat on the Present side: the Present fallback route for matching
// frames, the thread's Present owner and the Frame Generation transition owner claim, the display
// epochs, the per-frame clears of the Present guide and tag state, the two-frame confirmation of
// the Present owner, the Frame Generation Off resume, and then exactly one of the replacement
// Present commit, the transition settle, or the settle tick.
//
// Platform-neutral over PresentEventsPlatform: every entry may be null (then that step does
// nothing in this program). The Windows host events (control/host_events.cpp) fill it and keep
// the timing probes and the last-error value.
#pragma once

#include <atomic>
#include <cstdint>

#include "control/present_owner.h"
#include "platform/host_addon_abi.h"

namespace qvn {

// The facts of a swapchain the events compare (a SwapchainIdentity with the host device's API).
struct PresentSwapchainIdentity {
  PresentOwnerSnapshot owner;  // swapchain, root window, host device, native device, back-buffer size
  uint32_t device_api;
};

struct PresentEventsPlatform {
  bool (*query_identity)(hostabi::swapchain* swapchain, PresentSwapchainIdentity* out);
  // ObservePresentSwapchain (queue, swapchain, 0).
  void (*observe_present)(hostabi::command_queue* queue, hostabi::swapchain* swapchain);
  bool (*matches_tracked_queue)(hostabi::command_queue* queue);
  bool (*matches_captured_present_source)(hostabi::swapchain* swapchain);
  // The Present fallback route for a back buffer at the last native DLSS output size.
  void (*run_present_fallback)(hostabi::command_queue* queue, hostabi::swapchain* swapchain,
                               const PresentSwapchainIdentity& identity);
  // EffectiveDeviceApi and ObservedBackBufferSize from the finished Present's swapchain.
  void (*publish_swapchain_facts)(const PresentSwapchainIdentity& identity);
  // The per-frame clears: the Present guide snapshot (under PresentGuideLock) and the Streamline
  // tag table (under StreamlineTagLock).
  void (*reset_present_guide)();
  void (*clear_tag_table)();
  // Genuine DLSS-G evaluates seen so far.
  uint64_t (*native_dlssg_evaluate_count)();
  // A latched competing provider: the interception yields and the block is reported.
  void (*handle_competing_provider)();
  void (*report_native_cadence)(bool primary);
  // The colour tag handoff of the Off resume: cleared when its busy flag is free.
  void (*clear_color_tag_handoff)();
  // The Frame Generation transition's commit and settle, and the per-frame settle tick.
  void (*commit_replacement_present)(hostabi::swapchain* swapchain, uint32_t token);
  void (*settle_transition)();
  void (*tick_settled_settings)();
  void (*enter_transition_lock)();
  void (*leave_transition_lock)();
  void (*enter_present_owner_lock)();
  void (*leave_present_owner_lock)();
  uint32_t (*current_thread_id)();
  // The barrier bookkeeping of the Present guide (host barrier event).
  void (*observe_guide_barriers)(uint32_t count, const hostabi::resource* resources,
                                 const hostabi::resource_usage* new_states);
};

// The two-frame confirmation of the Present owner (guarded by PresentOwnerLock): the candidate
// with its count, and the confirmed owner (empty: null swapchain).
struct PresentOwnerConfirmation {
  PresentOwnerSnapshot confirmed;
  PresentOwnerSnapshot candidate;
  uint32_t count;
};
extern PresentOwnerConfirmation PresentOwnerConfirmed;

// Same swapchain, window, device, native device, width and height.
bool SamePresentOwner(const PresentOwnerSnapshot& a, const PresentOwnerSnapshot& b);
// One finished Present of `identity` at the native DLSS output size (the caller holds the lock).
void ConfirmPresentOwnerFrame(PresentOwnerConfirmation& record, const PresentOwnerSnapshot& identity);

// Finished Presents counted once a genuine DLSS-G evaluate was seen.
extern std::atomic<uint32_t> FrameGenerationPresentCount;
// The counter the transition owner tokens are drawn from.
extern std::atomic<uint32_t> FrameGenerationOwnerTokenCounter;

// The event bodies; `ready` is AddonInitState == 2.
void RunPresentEvent(const PresentEventsPlatform& platform, hostabi::command_queue* queue,
                     hostabi::swapchain* swapchain, bool ready);
void RunFinishPresentEvent(const PresentEventsPlatform& platform, hostabi::command_queue* queue,
                           hostabi::swapchain* swapchain, bool ready);
// The Present-side part of a swapchain's destruction: the thread's Present owner when it is this
// swapchain, the Present guide and the tag table.
void RunDestroySwapchainPresentState(const PresentEventsPlatform& platform, hostabi::swapchain* swapchain);

// The table in use (never null; all entries null until one is installed). The add-on installs its
// own at start-up; tests install theirs.
const PresentEventsPlatform& CurrentPresentEventsPlatform();
void SetPresentEventsPlatform(const PresentEventsPlatform* platform);

}  // namespace qvn
