/*
 * Turns the start, the finish and the destruction of a swapchain's Present into ownership and
 * per-frame state. The start event marks the calling thread as Present owner and, while a
 * transition is drained, may claim it with a fresh token. The finish event, on the same thread,
 * uses up that mark, advances the display epoch and passes the token to the commit. The mark lives
 * in the thread's own state, the claim in FrameGenerationTransition under the transition lock, and
 * the confirmed owner under its own lock.
 */
#include "control/present_events.h"

#include "control/frame_generation_transition.h"
#include "control/history_reset.h"
#include "host/log.h"
#include "intercept/thread/thread_state.h"
#include "ngx/features/evaluate_routing.h"

namespace qvn {

PresentOwnerConfirmation PresentOwnerConfirmed{};
std::atomic<uint32_t> FrameGenerationPresentCount{0};
// The first token drawn is 1, because a claim adds one to the old value; a token of 0 stands for
// no claim.
std::atomic<uint32_t> FrameGenerationOwnerTokenCounter{0};

namespace {

// Value-initialised, so each entry is null; it keeps g_platform pointing at a table when none is
// installed.
const PresentEventsPlatform kNoPlatform{};
std::atomic<const PresentEventsPlatform*> g_platform{&kNoPlatform};

uint32_t ThreadId(const PresentEventsPlatform& p) { return p.current_thread_id != nullptr ? p.current_thread_id() : 0; }

// The back buffer is at the last native DLSS output size (both dimensions known).
bool AtNativeOutputSize(const PresentOwnerSnapshot& identity) {
  const uint32_t width = LastNativeDlssContract.output_width.load();
  const uint32_t height = LastNativeDlssContract.output_height.load();
  return width > 0 && height > 0 && width == identity.width && height == identity.height;
}

bool Query(const PresentEventsPlatform& p, hostabi::swapchain* swapchain, PresentSwapchainIdentity* out) {
  *out = {};
  return swapchain != nullptr && p.query_identity != nullptr && p.query_identity(swapchain, out);
}

bool MatchesCapturedSource(const PresentEventsPlatform& p, hostabi::swapchain* swapchain) {
  // Without this entry nothing matches, so a drained transition cannot be claimed.
  return p.matches_captured_present_source != nullptr && p.matches_captured_present_source(swapchain);
}

}  // namespace

bool SamePresentOwner(const PresentOwnerSnapshot& a, const PresentOwnerSnapshot& b) {
  return a.swapchain == b.swapchain && a.root_window == b.root_window && a.host_device == b.host_device &&
         a.native_device == b.native_device && a.width == b.width && a.height == b.height;
}

void ConfirmPresentOwnerFrame(PresentOwnerConfirmation& record, const PresentOwnerSnapshot& identity) {
  // Frames A, A, B, B give counts 1, 2, 1, 2: A is confirmed on the second frame and stays
  // confirmed through the first B, then B replaces it. The count stops at 2.
  if (record.count > 0 && SamePresentOwner(record.candidate, identity)) {
    if (record.count < 2) ++record.count;
    if (record.count == 2) record.confirmed = identity;
    return;
  }
  record.candidate = identity;
  record.count = 1;
}

const PresentEventsPlatform& CurrentPresentEventsPlatform() { return *g_platform.load(); }

void SetPresentEventsPlatform(const PresentEventsPlatform* platform) {
  // Only the pointer is kept, so the table must outlive its use; null puts the empty table back.
  g_platform.store(platform != nullptr ? platform : &kNoPlatform);
}

void RunPresentEvent(const PresentEventsPlatform& p, hostabi::command_queue* queue, hostabi::swapchain* swapchain,
                     bool ready) {
  // 1. and 2.
  if (!ready || swapchain == nullptr) return;
  if (p.observe_present != nullptr) p.observe_present(queue, swapchain);
  // 3.
  PresentSwapchainIdentity identity{};
  if (!Query(p, swapchain, &identity)) return;
  // 4. A Present that may replace the destroyed Present owner.
  const bool replacement =
      FrameGenerationTransition.state.load() == kFrameGenerationDrained && MatchesCapturedSource(p, swapchain);
  // 5.
  if (AtNativeOutputSize(identity.owner)) {
    if (p.run_present_fallback != nullptr) p.run_present_fallback(queue, swapchain, identity);
  } else if (!replacement) {
    // A back buffer of another size goes on only as a possible replacement, which need not match
    // the last native output.
    return;
  }
  // 6. Only a tracked queue's Present makes this thread the Present owner.
  if (p.matches_tracked_queue == nullptr || !p.matches_tracked_queue(queue)) return;
  ThreadState* thread = CurrentThreadState();
  const uint32_t thread_id = ThreadId(p);
  thread->present_owner_swapchain = swapchain;
  thread->present_owner_thread = thread_id;
  // Cleared before the claim is tried, so a Present that wins none cannot hand on an older token.
  thread->present_owner_token = 0;
  if (p.enter_transition_lock == nullptr || p.leave_transition_lock == nullptr) return;
  p.enter_transition_lock();
  FrameGenerationTransitionRecord& t = FrameGenerationTransition;
  void* const owner = t.owner_swapchain.load();
  // State and source are tested again because the first test ran without the lock. The claim is
  // open when nobody holds it, or to the same swapchain on the same thread; any other Present
  // leaves the holder's values alone.
  if (t.state.load() == kFrameGenerationDrained && MatchesCapturedSource(p, swapchain) &&
      (owner == nullptr || (owner == swapchain && t.owner_thread.load() == thread_id))) {
    // A newer claim of the same thread replaces its token: only the latest Present may commit.
    const uint32_t token = FrameGenerationOwnerTokenCounter.fetch_add(1) + 1;
    // Snapshot, owner and token are written under one hold of the lock, so together they describe
    // a single Present.
    t.snapshot_swapchain.store(identity.owner.swapchain);
    t.snapshot_window.store(identity.owner.root_window);
    t.snapshot_device.store(identity.owner.host_device);
    t.snapshot_native_device.store(reinterpret_cast<void*>(static_cast<uintptr_t>(identity.owner.native_device)));
    t.snapshot_width.store(identity.owner.width);
    t.snapshot_height.store(identity.owner.height);
    t.owner_swapchain.store(swapchain);
    t.owner_thread.store(thread_id);
    t.token.store(token);
    thread->present_owner_token = token;
  }
  p.leave_transition_lock();
}

void RunFinishPresentEvent(const PresentEventsPlatform& p, hostabi::command_queue*, hostabi::swapchain* swapchain,
                           bool ready) {
  // 2.
  PresentSwapchainIdentity identity{};
  // This runs before the ready test, so the facts are published during start-up too.
  if (Query(p, swapchain, &identity) && p.publish_swapchain_facts != nullptr) p.publish_swapchain_facts(identity);
  // 3. Every finished Present is a new display epoch, before start-up has finished too.
  DisplayEpoch.fetch_add(1, std::memory_order_acq_rel);
  // 4. The guide and the tags of the epoch that ended.
  if (p.reset_present_guide != nullptr) p.reset_present_guide();
  if (p.clear_tag_table != nullptr) p.clear_tag_table();
  // 5.
  if (p.native_dlssg_evaluate_count != nullptr && p.native_dlssg_evaluate_count() > 0) {
    FrameGenerationPresentCount.fetch_add(1);
  }
  // 6. and 7.
  if (!ready) return;
  if (p.handle_competing_provider != nullptr) p.handle_competing_provider();
  // 8.
  ThreadState* thread = CurrentThreadState();
  // True only if this thread's start event marked the same swapchain; a finish on another thread
  // is not primary and carries token 0.
  const bool primary = swapchain != nullptr && thread->present_owner_swapchain == swapchain;
  // Copied now because the thread's token is cleared before the commit below needs it.
  const uint32_t token = primary ? thread->present_owner_token : 0;
  if (p.report_native_cadence != nullptr) p.report_native_cadence(primary);
  // 9. The Present owner is confirmed over two consecutive frames of one identity.
  if (primary) {
    // One start event serves one finish; the mark is gone before the next.
    thread->present_owner_swapchain = nullptr;
    PresentSwapchainIdentity again{};
    // The size is tested again because a replacement Present can be primary at a different size,
    // and such a frame must not count towards confirmation.
    if (Query(p, swapchain, &again) && AtNativeOutputSize(again.owner) && p.enter_present_owner_lock != nullptr &&
        p.leave_present_owner_lock != nullptr) {
      p.enter_present_owner_lock();
      ConfirmPresentOwnerFrame(PresentOwnerConfirmed, again.owner);
      p.leave_present_owner_lock();
    }
  }
  // 10. Frame Generation Off reached its final Present.
  if (primary && FrameGenerationOffResumePending.exchange(0) != 0) {
    if (p.clear_color_tag_handoff != nullptr) p.clear_color_tag_handoff();
    HistoryResetGeneration.fetch_add(1);
    WriteLogLine("Frame Generation Off reached a successful final Present; Quorvane may resume on the next valid "
                 "native DLSS frame with reset temporal history");
  }
  // 11.
  thread->present_owner_token = 0;
  // 12. Exactly one of commit, settle or tick; none while a transition is in flight or blocked.
  switch (FrameGenerationTransition.state.load()) {
    case kFrameGenerationDrained:
      // The token is 0 here when this Present made no claim.
      if (p.commit_replacement_present != nullptr) p.commit_replacement_present(swapchain, token);
      break;
    case kFrameGenerationSettling:
      // While settling, the settings tick runs first and the settle follows in the same Present.
      if (p.tick_settled_settings != nullptr) p.tick_settled_settings();
      if (p.settle_transition != nullptr) p.settle_transition();
      break;
    case kFrameGenerationIdle:
      if (p.tick_settled_settings != nullptr) p.tick_settled_settings();
      break;
    default:
      break;
  }
}

void RunDestroySwapchainPresentState(const PresentEventsPlatform& p, hostabi::swapchain* swapchain) {
  ThreadState* thread = CurrentThreadState();
  // Drops an open mark, so a later swapchain at the same address is not taken for its owner.
  if (swapchain != nullptr && thread->present_owner_swapchain == swapchain) {
    thread->present_owner_swapchain = nullptr;
    thread->present_owner_thread = 0;
    thread->present_owner_token = 0;
  }
  // These clears run for whichever swapchain is destroyed, even one this thread did not own.
  if (p.reset_present_guide != nullptr) p.reset_present_guide();
  if (p.clear_tag_table != nullptr) p.clear_tag_table();
}

}  // namespace qvn
