/*
 * Holds the process-wide transition record and boundary value; their zero start reads as Idle,
 * with no owner and no proven drain.
 */
#include "control/frame_generation_transition.h"

namespace qvn {

FrameGenerationTransitionRecord FrameGenerationTransition{};
std::atomic<uint64_t> DrainBoundaryValue{0};

// State, generation and drain kind are left for the caller.
void ClearFrameGenerationOwner(FrameGenerationTransitionRecord& t) {
  t.owner_thread.store(0);
  t.owner_swapchain.store(nullptr);
  t.token.store(0);
  t.snapshot_swapchain.store(nullptr);
  t.snapshot_window.store(nullptr);
  t.snapshot_device.store(nullptr);
  t.snapshot_native_device.store(nullptr);
  t.snapshot_width.store(0);
  t.snapshot_height.store(0);
}

}  // namespace qvn
