#include "ngx/thunks/frame_generation_handles.h"

namespace qvn {

constinit FrameGenerationHandleTable FrameGenerationHandles{};

int FindFrameGenerationHandle(const FrameGenerationHandleTable& table, size_t slot, const NVSDK_NGX_Handle* handle) {
  if (handle == nullptr || slot >= kD3D12ProviderSlotCount) return -1;
  for (size_t i = 0; i < kFrameGenerationHandlesPerSlot; ++i) {
    if (table.handles[slot][i].load(std::memory_order_acquire) == handle) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace qvn
