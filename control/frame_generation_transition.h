// The Frame Generation topology transition as the quiescence proofs see it: its state, the owner
// it was armed for, the drain kind, the boundary-fence flag a proven drain sets, the boundary value
// of the last proven drain, and the ValidatedPresentOwner snapshot a replacement Present commit
// takes. The transition itself (arming, commit, settle) is control/frame_generation_topology.h;
// every word here is an atomic, written under FrameGenerationTransitionLock by its drivers.
#pragma once

#include <atomic>
#include <cstdint>

namespace qvn {

enum FrameGenerationTransitionStateValue : uint32_t {
  kFrameGenerationIdle = 0,
  kFrameGenerationArming = 1,
  kFrameGenerationArmed = 2,
  kFrameGenerationDraining = 3,
  kFrameGenerationDrained = 4,
  kFrameGenerationCommitting = 5,
  kFrameGenerationSettling = 6,
  kFrameGenerationBlocked = 7,
};

enum FrameGenerationDrainKind : uint32_t {
  kDrainPrePresent = 1,
  kDrainPreDestruction = 2,
};

struct PresentSwapchainSnapshot {
  void* swapchain;
  void* window;
  void* device;
  void* native_device;
  uint32_t width;
  uint32_t height;
};

struct FrameGenerationTransitionRecord {
  std::atomic<uint32_t> state;
  std::atomic<uint32_t> drain_kind;
  std::atomic<void*> owner_swapchain;
  std::atomic<uint32_t> owner_thread;
  std::atomic<uint32_t> token;
  std::atomic<uint32_t> owner_generation;
  std::atomic<uint32_t> boundary_fence;  // a drain proved its boundary
  std::atomic<void*> snapshot_swapchain;
  std::atomic<void*> snapshot_window;
  std::atomic<void*> snapshot_device;
  std::atomic<void*> snapshot_native_device;
  std::atomic<uint32_t> snapshot_width;
  std::atomic<uint32_t> snapshot_height;
  std::atomic<uint32_t> transition_counter;  // raised at each arming; numbers the transitions
  std::atomic<uint32_t> desired_at_arm;      // the enabled setting sampled at arming
  // Since when the transition waits for its replacement Present (set when the drain completed),
  // and whether the long-wait line was written for this transition.
  std::atomic<uint32_t> waiting;
  std::atomic<uint64_t> waiting_since_ms;
  std::atomic<uint32_t> wait_reported;
};
extern FrameGenerationTransitionRecord FrameGenerationTransition;

// No owner any more: thread, swapchain, token and the identity snapshot cleared (the caller holds
// the transition lock).
void ClearFrameGenerationOwner(FrameGenerationTransitionRecord& t);

// The tracked-submission counter at the last proven Frame Generation drain.
extern std::atomic<uint64_t> DrainBoundaryValue;

// What a replacement Present commit validated, fields in order.
struct ValidatedPresentOwner {
  void* owner_swapchain;
  uint32_t owner_thread;
  uint32_t token;
  uint32_t owner_generation;
  uint32_t drain_kind;
  PresentSwapchainSnapshot owner_snapshot;
};

}  // namespace qvn
