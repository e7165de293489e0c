// The Direct3D 11 NGX entry thunks: one fixed function per entry kind and provider slot (four
// kinds times eight slots), the detour targets of the Direct3D 11 provider-entry installer and the
// entries the resolver-first substitution hands to the game. Each thunk keeps the thread's
// Direct3D 11 fields of its per-thread state (and, for the evaluate kinds, the current native
// command list and the GpuLock depth) as it found them, also when an exception passes, and calls
// its slot's genuine entry: the game sees the genuine result and last-error value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvn {

// The thunk of `slot` (0 to 7) for one entry-kind bit (1 Create, 2 Evaluate, 4 Release,
// 8 Evaluate_C); null for anything else.
void* GetD3D11NgxEntryThunk(size_t slot, uint32_t entry_bit);

}  // namespace qvn
