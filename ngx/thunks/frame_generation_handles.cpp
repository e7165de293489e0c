/*
 * Defines the shared handle table and its lock-free lookup, which returns the first match in one
 * slot's row.
 */
#include "ngx/thunks/frame_generation_handles.h"

namespace qvn {

constinit FrameGenerationHandleTable FrameGenerationHandles{};

int FindFrameGenerationHandle(const FrameGenerationHandleTable& table, size_t slot, const NVSDK_NGX_Handle* handle) {
  // A free entry holds null, so a null handle would otherwise match it.
  if (handle == nullptr || slot >= kD3D12ProviderSlotCount) return -1;
  // Four entries per test: the usual answer (not registered) takes four branches, not sixteen.
  static_assert(kFrameGenerationHandlesPerSlot % 4 == 0);
  const auto& row = table.handles[slot];
  for (size_t i = 0; i < kFrameGenerationHandlesPerSlot; i += 4) {
    const bool m0 = row[i].load(std::memory_order_acquire) == handle;
    const bool m1 = row[i + 1].load(std::memory_order_acquire) == handle;
    const bool m2 = row[i + 2].load(std::memory_order_acquire) == handle;
    const bool m3 = row[i + 3].load(std::memory_order_acquire) == handle;
    // Non-short-circuit ORs keep this to one branch per group; with i = 4 and only m2 true, the
    // index is 6.
    if (m0 | m1 | m2 | m3) return static_cast<int>(i + (m0 ? 0 : m1 ? 1 : m2 ? 2 : 3));
  }
  return -1;
}

}  // namespace qvn
