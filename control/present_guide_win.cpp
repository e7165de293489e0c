/*
 * Turns a captured native evaluate into the single guide snapshot of a display epoch and follows
 * the state of the game's own guides afterwards. An evaluate first passes checks on its inputs,
 * its source, the tag answer and the device, all before PresentGuideLock is taken. Under the lock
 * it is then weighed against the snapshot already held and is taken, ignored, or makes the epoch
 * sealed. Taking it arms the barrier watcher if a guide is the game's own, and the watcher updates
 * the readable flags until the next reset. A seal lasts until a reset or until an evaluate arrives
 * with another epoch.
 */
#include "control/present_guide.h"

#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include "control/feeder_interop.h"
#include "control/placement.h"
#include "control/streamline/streamline.h"
#include "host/locks.h"
#include "host/log.h"
#include "intercept/canonical/device_answers.h"
#include "intercept/competing_provider.h"
#include "ngx/features/evaluate_routing.h"
#include "ngx/thunks/ngx_entry_thunks.h"
#include "platform/seh/seh_support.h"

namespace qvn {

struct PresentGuideSnapshot CurrentPresentGuide{};
std::atomic<uint32_t> PresentGuideArmed{0};

namespace {

// Bit 6 of a host resource usage: shader reads outside the pixel stage.
constexpr hostabi::resource_usage kUsageNonPixelShaderResource = 0x40u;

// Both log counters are atomic because the excluded count is raised before the lock is taken and
// the test reset clears both after leaving it.
std::atomic<int64_t> g_excluded_count{0};
std::atomic<int64_t> g_ambiguous_count{0};
uint64_t g_sequence = 0;  // under PresentGuideLock

// On a refused check this returns false with the answer untouched. On success both guides are
// marked as not owned, which is what later arms the barrier watcher and lets barriers match their
// pointers.
bool ValidateWithStreamlineTags(const NativeEvaluateCapture& capture, int64_t display_epoch,
                                PresentGuideTagAnswer* out) {
  PresentGuideTagCheck check{};
  if (!ValidatePresentGuideTags(capture.depth, capture.motion, display_epoch, &check)) return false;
  // The tags only confirm or refuse the game's own guides; nothing is copied.
  out->guide_depth = static_cast<ID3D12Resource*>(check.depth);
  out->guide_motion = static_cast<ID3D12Resource*>(check.motion);
  out->depth_owned = 0;
  out->motion_owned = 0;
  out->matched = check.valid;
  out->viewport = check.viewport_id;
  out->tag_generation = static_cast<int64_t>(check.sequence);
  out->depth_lifecycle = check.depth_lifecycle;
  out->motion_lifecycle = check.motion_lifecycle;
  return true;
}

// Never null: it starts at the real validation and the setter swaps null for it, so
// SnapshotPresentGuide calls it without a test.
std::atomic<PresentGuideTagValidator> g_validator{&ValidateWithStreamlineTags};

void ReleaseGuarded(IUnknown* object) {
  if (object != nullptr) GuardedInvoke([&] { object->Release(); });
}

// True only when the reference was really added, so a caller owes a release for exactly those
// objects that gave true.
bool AddRefGuarded(IUnknown* object) {
  return object != nullptr && GuardedInvoke([&] { object->AddRef(); });
}

// The device the list reports, with a reference of the caller's; null when it reports none.
ID3D12Device* DeviceOf(ID3D12GraphicsCommandList* list) {
  return static_cast<ID3D12Device*>(ReportedDeviceWithReference(list));
}

// The resource reports `device`.
bool ReportsDevice(ID3D12Resource* resource, ID3D12Device* device) {
  // A resource that reports no device counts as a mismatch, even if the device passed in is null.
  ID3D12Device* reported = static_cast<ID3D12Device*>(ReportedDeviceOrNull(resource));
  return reported != nullptr && reported == device;
}

// Counts start at 1. With first 4 and every 1200, counts 1 to 4 log, 5 to 1199 are silent, and
// 1200, 2400 and so on log again.
bool ShouldLog(int64_t n, int64_t first, int64_t every) { return n <= first || n % every == 0; }

// The caller holds PresentGuideLock. The pointers are moved to locals and the snapshot is zeroed
// before the releases, so the snapshot never names an object whose reference has already been
// given back. Zeroing also clears the seal and the epoch; a caller that wants a seal must set both
// again.
void ResetLocked() {
  PresentGuideArmed.store(0);
  struct PresentGuideSnapshot& s = CurrentPresentGuide;
  ID3D12Device* device = s.device;
  ID3D12Resource* depth = s.guide_depth;
  ID3D12Resource* motion = s.guide_motion;
  s = {};
  ReleaseGuarded(device);
  ReleaseGuarded(depth);
  ReleaseGuarded(motion);
}

// Compares the captured pointers and the geometry, without touching the objects. The depth and
// motion compared are those of the capture, not the held guides, which a validator may replace by
// owned copies. Source kind and frame identity are left to the caller, and motion scale and create
// flags take no part.
bool SameObservation(const struct PresentGuideSnapshot& s, size_t slot, const NVSDK_NGX_Handle* handle,
                     const NativeFeatureRecord& record, const NativeEvaluateCapture& c) {
  return s.valid != 0 && s.hook_slot == slot && s.native_handle == handle && s.feature_type == record.feature_type &&
         s.output == c.output && s.depth == c.depth && s.motion == c.motion && s.render_width == c.render_width &&
         s.render_height == c.render_height && s.output_width == c.output_width &&
         s.output_height == c.output_height && s.depth_base_x == c.depth_base_x &&
         s.depth_base_y == c.depth_base_y && s.motion_base_x == c.motion_base_x &&
         s.motion_base_y == c.motion_base_y && s.motion_width == c.motion_width && s.motion_height == c.motion_height;
}

}  // namespace

void SetPresentGuideTagValidatorForTesting(PresentGuideTagValidator validator) {
  g_validator.store(validator != nullptr ? validator : &ValidateWithStreamlineTags);
}

void ResetPresentGuideCountersForTesting() {
  // The sequence is a plain integer, so its reset needs the lock. The snapshot itself is left as
  // it is.
  EnterCriticalSection(&PresentGuideLock);
  g_sequence = 0;
  LeaveCriticalSection(&PresentGuideLock);
  g_excluded_count.store(0);
  g_ambiguous_count.store(0);
}

void ResetPresentGuide() {
  EnterCriticalSection(&PresentGuideLock);
  ResetLocked();
  LeaveCriticalSection(&PresentGuideLock);
}

// The whole structure is copied even when the answer is false, so a sealed epoch still shows its
// seal and epoch number. The pointers in the copy carry no reference: they rest on those of the
// snapshot, which a reset gives back.
bool ReadPresentGuide(struct PresentGuideSnapshot* out) {
  EnterCriticalSection(&PresentGuideLock);
  *out = CurrentPresentGuide;
  LeaveCriticalSection(&PresentGuideLock);
  return out->valid != 0;
}

void SnapshotPresentGuide(size_t hook_slot, const NVSDK_NGX_Handle* native_handle, NativeFeatureRecord* record,
                          const NativeEvaluateCapture* capture, ID3D12GraphicsCommandList* list) {
  // 1. The inputs every snapshot needs.
  if (list == nullptr || record == nullptr || capture == nullptr) return;
  const NativeEvaluateCapture& c = *capture;
  if (c.depth == nullptr || c.motion == nullptr) return;
  if (c.render_width == 0 || c.render_height == 0 || c.output_width == 0 || c.output_height == 0) return;
  // The snapshot carries the create flags as part of the contract, so a record without known flags
  // gives none.
  if (record->create_flags_valid == 0) return;

  // 2. Producers keep their own boundary; only native super resolution and ray reconstruction feed
  // the generic Present route.
  const uint32_t transport = FeederTransport.load();
  const bool marker_valid = record->interop_marker.status == kFeederMarkerValid;
  const bool feature_known = record->feature_type == NVSDK_NGX_Feature_SuperSampling ||
                             record->feature_type == NVSDK_NGX_Feature_RayReconstruction;
  // A feeder frame alone does not exclude the evaluate: with no valid marker and transport 0 it
  // goes on as a native source. An unknown feature is excluded whatever the marker says.
  if ((c.feeder_frame != 0 && (marker_valid || transport != 0)) || !feature_known) {
    uint32_t source = kFeedSourceNone;
    // The source is chosen for the log line only. A nonzero transport wins over the marker, so a
    // universal feed marker with transport 1 is logged as the external feeder; an unknown feature
    // with neither stays at none.
    if ((marker_valid && record->interop_marker.provider_tag == kInteropTagExternalFeeder) || transport != 0) {
      source = kFeedSourceExternalFeeder;
    } else if (marker_valid && record->interop_marker.provider_tag == kInteropTagUniversalFeed) {
      source = kFeedSourceUniversalFeed;
    }
    const int64_t n = g_excluded_count.fetch_add(1) + 1;
    if (ShouldLog(n, 4, 1200)) {
      WriteLogLine("Present source excluded from generic fallback: count=%ld source=%s native=%p; "
                   "producer-boundary processing retained",
                   static_cast<long>(n), FeedSourceName(source), static_cast<const void*>(native_handle));
    }
    return;
  }
  const uint32_t source_kind = record->feature_type == NVSDK_NGX_Feature_RayReconstruction
                                   ? kPresentSourceRayReconstruction
                                   : kPresentSourceSuperResolution;

  // 3. and 4.
  if (c.output == nullptr) return;
  // Read once, so that the tag validation, the comparison with the held snapshot and the stored
  // value all use the same epoch even if the counter moves on meanwhile.
  const int64_t epoch = DisplayEpoch.load();
  PresentGuideTagAnswer tags{};
  tags.depth_lifecycle = -1;
  tags.motion_lifecycle = -1;
  // A validator that says yes must still supply both guides; one alone is not enough for a
  // snapshot.
  if (!g_validator.load()(c, epoch, &tags) || tags.guide_depth == nullptr || tags.guide_motion == nullptr) return;

  // 5. One device for the list, the output and both guides.
  ID3D12Device* device = DeviceOf(list);
  if (device == nullptr) return;
  // Direct3D 12 resources belong to the device that made them, so a mix of devices could not be
  // used together. The guides tested are the ones to be held, not the captured pointers. From here
  // on each exit must give back the device reference.
  if (!ReportsDevice(c.output, device) || !ReportsDevice(tags.guide_depth, device) ||
      !ReportsDevice(tags.guide_motion, device)) {
    ReleaseGuarded(device);
    return;
  }

  // The quiet test: no Frame Generation evaluate under way, and none started between two reads.
  const uint64_t total_before = NativeEvaluateTotal.load();
  const bool in_flight = NativeEvaluateInFlight.load() != 0;
  const uint64_t total_after = NativeEvaluateTotal.load();
  const uint8_t quiet = !in_flight && total_before == total_after ? 1 : 0;

  // Tracks who owns the device reference. It passes to the snapshot only on a completed take; a
  // keep, a seal, an already sealed epoch or a failed AddRef leaves it here to be released at the
  // end.
  bool device_taken = false;
  EnterCriticalSection(&PresentGuideLock);
  struct PresentGuideSnapshot& s = CurrentPresentGuide;
  // 6. A snapshot of an earlier epoch never survives into this one.
  bool stop = false;
  // The valid and sealed tests come first because an empty snapshot has epoch 0, which says
  // nothing about a real epoch. A seal of the same epoch stops all later evaluates, so a third one
  // cannot revive an ambiguous epoch.
  if ((s.valid != 0 || s.sealed != 0) && s.epoch != epoch) {
    ResetLocked();
  } else if (s.sealed != 0) {
    stop = true;
  }
  if (!stop) {
    // 7. and 8.
    const bool identity_valid = c.frame.frame_id_present != 0;
    enum { kTake, kKeep, kSeal } action = kTake;
    uint32_t reason = kArbitrationFirstNativeSource;
    // The order of the tests matters. Super resolution, then ray reconstruction, then super
    // resolution again gives take, take, keep, so ray reconstruction wins in either order. Two
    // evaluates of the same kind seal the epoch unless they match fully and carry the same frame
    // id; without an id even an identical repeat seals it.
    if (s.valid == 0) {
      action = kTake;
      reason = kArbitrationFirstNativeSource;
    } else if (SameObservation(s, hook_slot, native_handle, *record, c) && s.source_kind == source_kind &&
               s.frame_identity_valid != 0 && identity_valid && s.frame_identity == c.frame.frame_id) {
      action = kKeep;
      reason = kArbitrationExactDuplicateObservation;
    } else if (s.source_kind == kPresentSourceSuperResolution && source_kind == kPresentSourceRayReconstruction) {
      action = kTake;
      reason = kArbitrationRrSupersedesSr;
    } else if (s.source_kind == kPresentSourceRayReconstruction && source_kind == kPresentSourceSuperResolution) {
      action = kKeep;
      reason = kArbitrationRrRetainedOverSr;
    } else {
      action = kSeal;
      reason = kArbitrationMultipleNativeEvaluations;
    }

    // A keep has no branch here: the held snapshot, its sequence and its barrier flags stay
    // unchanged.
    if (action == kTake) {
      // 10.
      ResetLocked();
      const bool depth_ref = AddRefGuarded(tags.guide_depth);
      const bool motion_ref = AddRefGuarded(tags.guide_motion);
      // Both references or neither: the one that succeeded is given back. The earlier snapshot is
      // already gone by then, so the epoch is left empty but not sealed, and a later evaluate may
      // still fill it.
      if (!depth_ref || !motion_ref) {
        if (depth_ref) ReleaseGuarded(tags.guide_depth);
        if (motion_ref) ReleaseGuarded(tags.guide_motion);
      } else {
        s.valid = 1;
        s.sealed = 0;
        s.epoch = epoch;
        // Counts completed takes from 1 across resets, and also paces the log line below.
        s.sequence = ++g_sequence;
        s.quiet = quiet;
        s.hook_slot = hook_slot;
        s.native_handle = native_handle;
        s.native_evaluate_total = total_after;
        s.feature_type = record->feature_type;
        s.d3d11_ingress = record->native_d3d11_ingress;
        s.source_kind = source_kind;
        s.frame_identity_valid = identity_valid ? 1 : 0;
        s.frame_identity = identity_valid ? c.frame.frame_id : 0;
        s.output = c.output;
        s.depth = c.depth;
        s.motion = c.motion;
        s.device = device;
        device_taken = true;
        s.guide_depth = tags.guide_depth;
        s.guide_motion = tags.guide_motion;
        s.depth_owned = tags.depth_owned;
        s.motion_owned = tags.motion_owned;
        s.streamline_matched = tags.matched;
        s.viewport = tags.viewport;
        s.tag_generation = tags.tag_generation;
        s.depth_lifecycle = tags.depth_lifecycle;
        s.motion_lifecycle = tags.motion_lifecycle;
        s.render_width = c.render_width;
        s.render_height = c.render_height;
        s.output_width = c.output_width;
        s.output_height = c.output_height;
        s.depth_base_x = c.depth_base_x;
        s.depth_base_y = c.depth_base_y;
        s.motion_base_x = c.motion_base_x;
        s.motion_base_y = c.motion_base_y;
        s.motion_width = c.motion_width;
        s.motion_height = c.motion_height;
        s.motion_scale_x = c.motion_scale_x;
        s.motion_scale_y = c.motion_scale_y;
        s.native_create_flags = record->create_flags;
        // Both guides start as seen and readable with a barrier count of 0. The watcher overwrites
        // these values as soon as a barrier names the guide.
        s.depth_barrier_seen = 1;
        s.depth_readable = 1;
        s.motion_barrier_seen = 1;
        s.motion_readable = 1;
        s.barrier_count = 0;
        // Arming comes after the fields are filled and while the lock is held, so a watcher that
        // sees 1 waits for the lock and then finds a complete snapshot. With two owned copies
        // there is nothing of the game's to watch.
        if (s.depth_owned == 0 || s.motion_owned == 0) PresentGuideArmed.store(1);
        const int64_t n = static_cast<int64_t>(s.sequence);
        if (ShouldLog(n, 6, 1200)) {
          WriteLogLine("Present guide snapshot #%ld: epoch=%lld source=%s frame=%s%llu arbitration=%s feature=%d "
                       "native=%p render=%ux%u output=%ux%u depth=%p(%s/%s) motion=%p(%s/%s) streamline=%s "
                       "viewport=%u tagGen=%lld",
                       static_cast<long>(n), static_cast<long long>(epoch), FeedSourceName(source_kind),
                       identity_valid ? "" : "unavailable/", static_cast<unsigned long long>(s.frame_identity),
                       PresentSourceArbitrationName(reason), static_cast<int>(s.feature_type),
                       static_cast<const void*>(native_handle), s.render_width, s.render_height, s.output_width,
                       s.output_height, static_cast<void*>(s.guide_depth), s.depth_owned ? "owned" : "retained",
                       ResourceLifecycleName(s.depth_lifecycle), static_cast<void*>(s.guide_motion),
                       s.motion_owned ? "owned" : "retained", ResourceLifecycleName(s.motion_lifecycle),
                       s.streamline_matched ? "matched" : "none", s.viewport,
                       static_cast<long long>(s.tag_generation));
        }
      }
    } else if (action == kSeal) {
      // 11.
      ResetLocked();
      // The reset has just zeroed the epoch, so it must be written again: with 0 left in place the
      // next evaluate would take the seal for one of another epoch and clear it.
      s.epoch = epoch;
      s.sealed = 1;
      const int64_t n = g_ambiguous_count.fetch_add(1) + 1;
      if (ShouldLog(n, 6, 600)) {
        WriteLogLine("Present source arbitration ambiguous: count=%ld epoch=%lld incoming=%s native=%p frame=%s%llu "
                     "reason=%s; generic Present fallback will fail open for this frame",
                     static_cast<long>(n), static_cast<long long>(epoch), FeedSourceName(source_kind),
                     static_cast<const void*>(native_handle), identity_valid ? "" : "unavailable/",
                     static_cast<unsigned long long>(identity_valid ? c.frame.frame_id : 0),
                     PresentSourceArbitrationName(reason));
      }
    }
  }
  LeaveCriticalSection(&PresentGuideLock);
  // 12.
  if (!device_taken) ReleaseGuarded(device);
}

void ObservePresentGuideBarriers(uint32_t count, const hostabi::resource* resources,
                                 const hostabi::resource_usage* new_states) {
  // The flag spares the lock for barriers while nothing is watched. A stale 1 is harmless to the
  // result, because valid and sealed are tested again under the lock.
  if (PresentGuideArmed.load() == 0 || count == 0 || resources == nullptr || new_states == nullptr) return;
  EnterCriticalSection(&PresentGuideLock);
  struct PresentGuideSnapshot& s = CurrentPresentGuide;
  if (s.valid != 0 && s.sealed == 0) {
    // An owned guide gets the key 0, and the loop skips handle 0, so the game's barriers cannot
    // change the flags of an owned copy.
    const uint64_t depth = s.depth_owned == 0 ? reinterpret_cast<uint64_t>(s.guide_depth) : 0;
    const uint64_t motion = s.motion_owned == 0 ? reinterpret_cast<uint64_t>(s.guide_motion) : 0;
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t handle = resources[i].handle;
      if (handle == 0) continue;
      // Tests one bit of the new state: 0xC0 gives 1 and 0x80 gives 0. Barriers are applied in
      // array order, so the last one for a guide decides.
      const uint8_t readable = (new_states[i] & kUsageNonPixelShaderResource) != 0 ? 1 : 0;
      bool touched = false;
      if (handle == depth) {
        s.depth_barrier_seen = 1;
        s.depth_readable = readable;
        touched = true;
      }
      // Not an else branch, since one resource may serve as both guides; both flags then change
      // but the barrier is counted once.
      if (handle == motion) {
        s.motion_barrier_seen = 1;
        s.motion_readable = readable;
        touched = true;
      }
      if (touched) ++s.barrier_count;
    }
  }
  LeaveCriticalSection(&PresentGuideLock);
}

}  // namespace qvn
