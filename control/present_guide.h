// The Present guide snapshot: after a native super-resolution or ray-reconstruction evaluate, the
// one source of the display epoch's depth and motion guides and of its DLSS contract, held for
// the Present fallback route until the epoch's finish_present; and the barrier bookkeeping that
// watches the game's own guides until Present. Windows only.
//
// Locks: the snapshot is guarded by PresentGuideLock (a leaf here: the tag validation and the
// device lookups run before it is taken). PresentGuideArmed is read without the lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ngx/features/native_feature_table.h"
#include "ngx/features/native_sr_capture.h"
#include "platform/host_addon_abi.h"
#include "platform/ngx_abi.h"

struct ID3D12Device;

namespace qvn {

// Source kinds of a snapshot (FeedSource values).
constexpr uint32_t kPresentSourceSuperResolution = 1;
constexpr uint32_t kPresentSourceRayReconstruction = 2;

// PresentSourceArbitration (names: PresentSourceArbitrationName, control/placement.h); only 0 to 4
// are produced.
enum PresentSourceArbitrationValue : uint32_t {
  kArbitrationFirstNativeSource = 0,
  kArbitrationRrSupersedesSr = 1,
  kArbitrationRrRetainedOverSr = 2,
  kArbitrationExactDuplicateObservation = 3,
  kArbitrationMultipleNativeEvaluations = 4,
  kArbitrationConflictingNativeSources = 5,
  kArbitrationSyntheticProducerBoundary = 6,
  kArbitrationSourceUnavailable = 7,
};

// Note: the neural frame's hook for taking this snapshot is a variable of the same name
// (ngx/features/resolved_output_frame.h); in a file that includes both, name this type as
// `struct PresentGuideSnapshot`.
struct PresentGuideSnapshot {
  uint8_t valid;
  uint8_t sealed;
  int64_t epoch;
  uint64_t sequence;
  uint8_t quiet;
  size_t hook_slot;
  const NVSDK_NGX_Handle* native_handle;
  uint64_t native_evaluate_total;
  int32_t feature_type;
  uint8_t d3d11_ingress;
  uint32_t source_kind;
  uint8_t frame_identity_valid;
  uint64_t frame_identity;
  ID3D12Resource* output;  // no reference
  ID3D12Resource* depth;   // no reference
  ID3D12Resource* motion;  // no reference
  ID3D12Device* device;    // one reference
  ID3D12Resource* guide_depth;   // one reference
  ID3D12Resource* guide_motion;  // one reference
  uint8_t depth_owned;
  uint8_t motion_owned;
  uint8_t streamline_matched;
  uint32_t viewport;
  int64_t tag_generation;
  int32_t depth_lifecycle;
  int32_t motion_lifecycle;
  uint32_t render_width, render_height, output_width, output_height;
  uint32_t depth_base_x, depth_base_y, motion_base_x, motion_base_y, motion_width, motion_height;
  float motion_scale_x, motion_scale_y;
  uint32_t native_create_flags;
  uint8_t depth_barrier_seen;
  uint8_t depth_readable;
  uint8_t motion_barrier_seen;
  uint8_t motion_readable;
  int32_t barrier_count;
};

// Guarded by PresentGuideLock.
extern struct PresentGuideSnapshot CurrentPresentGuide;
// 1 while the snapshot holds at least one of the game's own guides (barriers are watched).
extern std::atomic<uint32_t> PresentGuideArmed;

// After a captured native evaluate of a record with a known create contract.
void SnapshotPresentGuide(size_t hook_slot, const NVSDK_NGX_Handle* native_handle, NativeFeatureRecord* record,
                          const NativeEvaluateCapture* capture, ID3D12GraphicsCommandList* list);
// Clears PresentGuideArmed, gives back the snapshot's references and zeroes it. Takes
// PresentGuideLock itself (the lock is re-entrant for the snapshot's own use).
void ResetPresentGuide();
// The barrier bookkeeping of the host's barrier event (the list binding is the caller's).
void ObservePresentGuideBarriers(uint32_t count, const hostabi::resource* resources,
                                 const hostabi::resource_usage* new_states);
// A copy of the snapshot taken under PresentGuideLock, without references (for the Present route
// and tests). False when none is held.
bool ReadPresentGuide(struct PresentGuideSnapshot* out);

// What the Streamline tag validation gives the snapshot: the guides to hold (the game's own or an
// owned copy), and what the tags said.
struct PresentGuideTagAnswer {
  ID3D12Resource* guide_depth;
  ID3D12Resource* guide_motion;
  uint8_t depth_owned;
  uint8_t motion_owned;
  uint8_t matched;
  uint32_t viewport;
  int64_t tag_generation;
  int32_t depth_lifecycle;  // -1 when no tag spoke for it
  int32_t motion_lifecycle;
};
using PresentGuideTagValidator = bool (*)(const NativeEvaluateCapture& capture, int64_t display_epoch,
                                          PresentGuideTagAnswer* out);
// Tests only: replaces the Streamline tag validation (null puts the real one back).
void SetPresentGuideTagValidatorForTesting(PresentGuideTagValidator validator);
// Tests only: the snapshot counter and the line counters back at 0 (the first lines log again).
void ResetPresentGuideCountersForTesting();

}  // namespace qvn
