// The Frame Generation handle table the Evaluate thunks scan for their hot pass-through: sixteen
// handle entries per provider slot, read with atomic loads and no lock. An entry's handle word is
// 0 when free, 1 while claimed but not yet published, else the handle; the create interceptor
// registers handles and the release interceptor clears them. Each entry also has a slim
// reader/writer lock word (zero is the unlocked state) guarding its frame sequence against
// concurrent evaluates of the same handle. Per slot, a count of the entries claimed through
// registration and not yet cleared lets the thunks skip the scan of a slot that holds none.
// Platform-neutral.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "intercept/ngx_provider/provider_slots.h"
#include "platform/ngx_abi.h"

namespace qvn {

constexpr size_t kFrameGenerationHandlesPerSlot = 16;

// The per-handle frame sequence of a Frame Generation feature, against which each evaluate is
// classified (control/streamline/dlssg_frames.h); reset when its entry is claimed or cleared.
struct DlssgFrameSequence {
  uint8_t valid;
  uint8_t has_frame_id;
  uint64_t last_frame_id;       // BackbufferFrameID of the last application frame
  uint32_t last_index;          // MultiFrameIndex of it (1 when absent)
  uint32_t last_count;          // MultiFrameCount of it (1 when absent)
  const void* last_backbuffer;
  uint64_t application_frames;  // the logical id of the last application frame (0 before the first)
};

// Holds an SRWLOCK (one pointer-sized word, zero when unlocked).
struct FrameGenerationEntryLock {
  void* word;
};

struct FrameGenerationHandleTable {
  std::atomic<const NVSDK_NGX_Handle*> handles[kD3D12ProviderSlotCount][kFrameGenerationHandlesPerSlot];
  FrameGenerationEntryLock locks[kD3D12ProviderSlotCount][kFrameGenerationHandlesPerSlot];
  DlssgFrameSequence sequences[kD3D12ProviderSlotCount][kFrameGenerationHandlesPerSlot];
  // Raised when registration claims an entry (before the handle is published), lowered when an
  // unregistration clears one: never below the number of handles registered for the slot.
  std::atomic<uint32_t> claimed[kD3D12ProviderSlotCount];
};

extern FrameGenerationHandleTable FrameGenerationHandles;

// The entry index of `handle` among the handles registered for `slot`, in entry order; -1 for a
// null handle, a slot above 7 or a handle not registered for that slot.
int FindFrameGenerationHandle(const FrameGenerationHandleTable& table, size_t slot, const NVSDK_NGX_Handle* handle);

// False only when registration holds no entry of `slot` (then FindFrameGenerationHandle finds
// nothing registered there); true for a slot above 7 too.
inline bool MayHoldFrameGenerationHandles(const FrameGenerationHandleTable& table, size_t slot) {
  return slot >= kD3D12ProviderSlotCount || table.claimed[slot].load(std::memory_order_acquire) != 0;
}

}  // namespace qvn
