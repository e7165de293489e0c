// The Frame Generation handle table the Evaluate thunks scan for their hot pass-through: sixteen
// handle entries per provider slot, read with atomic loads and no lock. The registration of
// handles belongs to the Frame Generation path of the evaluate interceptor, which is not part of
// the module yet: until then the table stays empty and every lookup answers "not registered".
// Platform-neutral.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "intercept/ngx_provider/provider_slots.h"
#include "platform/ngx_abi.h"

namespace qvn {

constexpr size_t kFrameGenerationHandlesPerSlot = 16;

struct FrameGenerationHandleTable {
  std::atomic<const NVSDK_NGX_Handle*> handles[kD3D12ProviderSlotCount][kFrameGenerationHandlesPerSlot];
};

extern FrameGenerationHandleTable FrameGenerationHandles;

// The entry index of `handle` among the handles registered for `slot`, in entry order; -1 for a
// null handle, a slot above 7 or a handle not registered for that slot.
int FindFrameGenerationHandle(const FrameGenerationHandleTable& table, size_t slot, const NVSDK_NGX_Handle* handle);

}  // namespace qvn
