// The Windows side of the quiescence proofs: the Direct3D 12 calls (boundary fences on a queue's
// device), the clock, the sibling producers' exported epochs, and the two queries over host and
// native objects. Every call into an object or module we did not write is a guarded call.
#pragma once

#include <cstdint>

#include "intercept/submission/queue_quiescence.h"
#include "platform/host_addon_abi.h"

namespace qvn {

// Fills the fence, clock and export entries of `platform` (the locks, the records and the gate
// words are left as they are).
void FillD3D12QuiescencePlatform(QuiescencePlatform* platform);

// The module and export each producer is looked up by (module null: the process's main module).
const wchar_t* QuiescenceProducerModule(uint32_t producer);
const char* QuiescenceProducerExport(uint32_t producer);

// True when no queue is tracked, or when the host queue's native ID3D12CommandQueue is a tracked
// queue or a queue of a tracked queue's device. Every reference taken is released.
bool MatchesTrackedQueue(hostabi::command_queue* queue);

// The swapchain's identity must be known; then it must match the captured Present owner (same root
// window and device, a back-buffer size the last native evaluate, the owner or the observed back
// buffer had). Built in the add-on only (present_source_win.cpp).
bool MatchesCapturedPresentSource(hostabi::swapchain* host_swapchain);

// E_POINTER for a null out pointer; *out cleared; E_INVALIDARG for a null object; else the
// object's QueryInterface for ID3D12GraphicsCommandList.
int32_t QueryGraphicsCommandList(void* object, void** out);

}  // namespace qvn
