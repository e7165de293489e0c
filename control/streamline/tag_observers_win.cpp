// The slSetTag and slSetTagForFrame observers: the colour-tag handoff and the Present guide tag
// table, published only after Streamline accepted the call.
#include <windows.h>

#include "control/placement.h"
#include "control/streamline/streamline.h"
#include "host/addon_state.h"
#include "host/config/configuration.h"
#include "host/log.h"
#include "intercept/canonical/com_unwrap.h"
#include "intercept/thread/thread_state.h"
#include "ngx/features/evaluate_routing.h"
#include "ngx/thunks/gpu_lock.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

// The fields are separate atomics, so a reader takes no lock, while busy admits one writer at a
// time. Each publish or clear that gets busy moves generation, which lets a consumer tell one
// handoff from the next even when the resource pointer repeats.
struct ColorTagHandoffRecord {
  std::atomic<uint32_t> busy{0};
  std::atomic<int32_t> state{0};
  std::atomic<void*> resource{nullptr};
  std::atomic<uint32_t> viewport{0};
  std::atomic<uint32_t> resource_state{0};
  std::atomic<int64_t> display_epoch{-1};
  std::atomic<uint64_t> generation{0};
  std::atomic<uint64_t> observations{0};
  std::atomic<uint32_t> logged{0};
  // Indexed by the api value, 0 or 1, and counted before the genuine call, so calls that
  // Streamline refuses are included.
  std::atomic<uint64_t> calls[2] = {};
} g_handoff;

SRWLOCK g_tag_lock = SRWLOCK_INIT;  // StreamlineTagLock
PresentGuideTagTable g_tag_table{};
std::atomic<uint64_t> g_guide_accepted{0};
std::atomic<uint64_t> g_guide_rejected{0};

}  // namespace

// Never waits: a writer that finds the flag taken gets false and drops its update instead of
// stalling the game's tag call. Only a caller that got true may call FreeColorTagBusy, whose store
// is unconditional.
bool TryTakeColorTagBusy() {
  uint32_t free_flag = 0;
  return g_handoff.busy.compare_exchange_strong(free_flag, 1);
}
void FreeColorTagBusy() { g_handoff.busy.store(0); }

bool ReadColorTagHandoff(ColorTagReading* out) {
  *out = ColorTagReading{};
  void* resource = g_handoff.resource.load();
  const uint64_t generation = g_handoff.generation.load();
  // States 0 and -1 both answer as no handoff, and generation 0 means nothing has been written
  // yet. The resource is tested on its own because PublishColorTagHandoff can store state 1 beside
  // a null resource.
  if (g_handoff.state.load() != 1 || resource == nullptr || generation == 0) return false;
  *out = ColorTagReading{1, resource, generation, g_handoff.display_epoch.load(), g_handoff.viewport.load(),
                         g_handoff.resource_state.load()};
  return true;
}

void ClearColorTagHandoff() {
  if (!TryTakeColorTagBusy()) return;
  g_handoff.resource.store(nullptr);
  g_handoff.viewport.store(0);
  g_handoff.resource_state.store(0);
  g_handoff.display_epoch.store(-1);
  g_handoff.state.store(0);
  // Counts on instead of going back to 0, so a number seen before the clear is not handed out
  // again: publish gives 1, clear 2, the next publish 3.
  g_handoff.generation.fetch_add(1);
  FreeColorTagBusy();
}

int32_t ColorTagHandoffState() { return g_handoff.state.load(); }
uint64_t ColorTagHandoffGeneration() { return g_handoff.generation.load(); }

void PublishColorTagHandoff(const ColorTagClassification& c) {
  if (!TryTakeColorTagBusy()) return;
  const int32_t previous = g_handoff.state.load();
  if (c.state == 1 && c.resource != nullptr) {
    g_handoff.resource.store(c.resource);
    g_handoff.viewport.store(c.viewport_id);
    g_handoff.resource_state.store(c.resource_state);
    // The epoch is the one current after Streamline accepted the tags; the guide snapshot carries
    // the one read before the genuine call.
    g_handoff.display_epoch.store(DisplayEpoch.load());
  } else {
    g_handoff.resource.store(nullptr);
    g_handoff.viewport.store(0);
    g_handoff.resource_state.store(0);
    g_handoff.display_epoch.store(-1);
  }
  g_handoff.state.store(c.state);
  const uint64_t generation = g_handoff.generation.fetch_add(1) + 1;
  if (c.state == 1) {
    g_handoff.observations.fetch_add(1);
    uint32_t not_logged = 0;
    if (g_handoff.logged.compare_exchange_strong(not_logged, 1)) {
      WriteLogLine("Streamline Frame Generation color-tag handoff observed: api=%s viewport=%u type=%s resource=%p "
                   "state=0x%X generation=%lld; native-safe bypass remains the default",
                   c.api == kTagApiSetTagForFrame ? "slSetTagForFrame" : "slSetTag", c.viewport_id,
                   c.buffer_type == sl::kBufferTypeHudLessColor ? "HUDLessColor" : "Backbuffer", c.resource,
                   c.resource_state, static_cast<long long>(generation));
    }
  } else if (c.state == -1 && previous != -1) {
    // Reached on the change into -1 only: states -1, -1, 1, -1 log at the first and the last, so a
    // game that tags ambiguously on each frame does not fill the log.
    WriteLogLine("Streamline Frame Generation color tags were ambiguous; Quorvane failed open to native DLSS-G "
                 "without rewriting tags");
  }
  FreeColorTagBusy();
}

GuideTagSnapshot CaptureGuideTags(const void* viewport, const void* tags, uint32_t count, uint32_t api) {
  const bool allowed = NeuralPipelineArmed.load() != 0 && AddonInitState.load() == 2 &&
                       ReadPlacementMode() == kPlacementModeAuto;
  return CaptureGuideTagsFrom(viewport, tags, count, api, DisplayEpoch.load(), allowed);
}

void PublishGuideTagSnapshot(const GuideTagSnapshot& snapshot) {
  AcquireSRWLockExclusive(&g_tag_lock);
  PublishGuideTagSnapshotIn(g_tag_table, snapshot);
  ReleaseSRWLockExclusive(&g_tag_lock);
}

void ClearPresentGuideTagTable() {
  AcquireSRWLockExclusive(&g_tag_lock);
  // Also zeroes the sequence and counts inside the table; g_guide_accepted and g_guide_rejected
  // keep their totals.
  g_tag_table = PresentGuideTagTable{};
  ReleaseSRWLockExclusive(&g_tag_lock);
}

// The check fills *out under the shared lock; counting and logging use that copy after release, so
// a slow log write cannot hold up a tag publisher.
bool ValidatePresentGuideTags(void* guide_depth, void* guide_motion, int64_t display_epoch, PresentGuideTagCheck* out) {
  AcquireSRWLockShared(&g_tag_lock);
  const bool pass = CheckPresentGuideTagsIn(g_tag_table, guide_depth, guide_motion, display_epoch, out);
  ReleaseSRWLockShared(&g_tag_lock);
  if (pass) {
    if (out->valid != 0) g_guide_accepted.fetch_add(1);
    return true;
  }
  const uint64_t n = g_guide_rejected.fetch_add(1) + 1;
  // Logs rejections 1 to 6, then 600, 1200 and so on. One with valid at 0 raises the count without
  // a line.
  if (out->valid != 0 && (n <= 6 || n % 600 == 0)) {
    WriteLogLine("Present guide Streamline lifetime rejected: count=%ld epoch=%lld viewport=%u depth=%p/%s copied=%s "
                 "motion=%p/%s copied=%s; native Present preserved",
                 static_cast<long>(n), static_cast<long long>(display_epoch), out->viewport_id, out->depth,
                 ResourceLifecycleName(out->depth_lifecycle), "no", out->motion,
                 ResourceLifecycleName(out->motion_lifecycle), "no");
  }
  return false;
}

namespace {

// One tag call through the observer: the genuine call inside a frame whose cleanup gives back
// the thread's borrowed references and GpuLock levels on every exit, also while an exception
// from Streamline passes through to the game.
struct TagCall {
  uint32_t api;
  void* genuine;
  const void* frame;
  const void* viewport;
  const void* tags;
  uint32_t count;
  void* command_buffer;
  DWORD entry_error;
  ThreadState* thread;
  int32_t gpu_depth;
  BorrowScopeMark mark;
  sl::Result result;
  DWORD body_error;
  // Stays false when an exception leaves RunTagCall, which tells FinishTagCall that body_error is
  // not the call's result.
  bool finished;
};

void RunTagCall(void* context) {
  TagCall& c = *static_cast<TagCall*>(context);
  c.body_error = c.entry_error;
  if (c.genuine == nullptr) {
    c.result = kObserverWithoutGenuine;
    c.finished = true;
    return;
  }
  g_handoff.calls[c.api].fetch_add(1);
  // Both readings are made before the genuine call and wait in locals, so a refused call leaves
  // the handoff and the guide table as they were.
  const ColorTagClassification colour = ClassifyColorTags(c.viewport, c.tags, c.count, c.api);
  const GuideTagSnapshot guide = CaptureGuideTags(c.viewport, c.tags, c.count, c.api);
  // The classification and capture may have changed the thread's last error; Streamline must see
  // the value the game left.
  SetLastError(c.entry_error);
  if (c.api == kTagApiSetTagForFrame) {
    c.result = reinterpret_cast<sl::PFN_slSetTagForFrame>(c.genuine)(c.frame, c.viewport, c.tags, c.count,
                                                                     c.command_buffer);
  } else {
    c.result = reinterpret_cast<sl::PFN_slSetTag>(c.genuine)(c.viewport, c.tags, c.count, c.command_buffer);
  }
  // Read at once, because the lock and log calls of the publishing step could overwrite it.
  c.body_error = GetLastError();
  if (c.result == sl::kResultOk) {
    // A reading with valid at 0 leaves the previous handoff standing, whereas a valid state 0 or
    // -1 wipes its resource.
    if (colour.valid != 0) PublishColorTagHandoff(colour);
    if (guide.valid != 0) PublishGuideTagSnapshot(guide);
  }
  c.finished = true;
}

void FinishTagCall(void* context) {
  TagCall& c = *static_cast<TagCall*>(context);
  ReleaseBorrowsSinceMark(c.mark);
  UnwindGpuLockToDepth(c.thread, c.gpu_depth);
  // Comes last, since the two releases above could change the error again.
  if (c.finished) SetLastError(c.body_error);
}

sl::Result ObserveTagCall(uint32_t api, StreamlineTarget target, const void* frame, const void* viewport,
                          const void* tags, uint32_t count, void* command_buffer) {
  TagCall c{};
  c.entry_error = GetLastError();
  c.thread = CurrentThreadState();
  // Lock depth and borrow mark are taken before CallWithCleanup, as FinishTagCall gives back only
  // what was gained after them.
  c.gpu_depth = c.thread->gpu_lock_depth;
  c.mark = TakeBorrowScopeMark(c.thread);
  c.api = api;
  c.genuine = StreamlineObserverTargets.functions[target].genuine.load();
  c.frame = frame;
  c.viewport = viewport;
  c.tags = tags;
  c.count = count;
  c.command_buffer = command_buffer;
  CallWithCleanup(&RunTagCall, &FinishTagCall, &c);
  return c.result;
}

}  // namespace

sl::Result ObserveSlSetTag(const void* viewport, const void* tags, uint32_t count, void* command_buffer) {
  // The api value picks the signature the target is cast to in RunTagCall, so it must stay paired
  // with the matching target slot.
  return ObserveTagCall(kTagApiSetTag, kSlLegacyTag, nullptr, viewport, tags, count, command_buffer);
}

sl::Result ObserveSlSetTagForFrame(const void* frame, const void* viewport, const void* tags, uint32_t count,
                                   void* command_buffer) {
  return ObserveTagCall(kTagApiSetTagForFrame, kSlFrameTag, frame, viewport, tags, count, command_buffer);
}

}  // namespace qvn
