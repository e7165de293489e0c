// The overlay runtime registry: which Frame Generation mode the game had requested when the host's
// menu opened over each effect runtime (8 entries), so that the Diagnostics page can show it when
// the game later reports Frame Generation Off. Platform-neutral; the table's SRW-style lock is
// exclusive to record or forget and shared to read, and nothing else is taken inside it.
#pragma once

#include <cstdint>

namespace qvn::overlay {

constexpr int kOverlayRuntimeEntries = 8;

struct OverlayRuntimeEntry {
  const void* runtime = nullptr;  // null: free
  uint32_t mode = 0;              // Frame Generation mode at menu open (0 Off, 1 On, 2 Auto, 3 Dynamic)
  uint8_t permitted = 0;          // the observation was stable and the mode below 4
};

// Records (open) or forgets (closed) the entry of `runtime`; a second open keeps the first mode,
// a full table records nothing. A null runtime does nothing.
void RecordOverlayRuntimeState(const void* runtime, bool open, bool permitted, uint32_t mode);
// The first entry holding `runtime` is cleared (destroy_effect_runtime).
void ForgetOverlayRuntime(const void* runtime);
// The mode of the permitted entry of `runtime`; 0 when there is none.
uint32_t ReadOverlayRuntimeMode(const void* runtime);
// Tests: a copy of the table, and its reset.
void CopyOverlayRuntimeTable(OverlayRuntimeEntry (&out)[kOverlayRuntimeEntries]);
void ResetOverlayRuntimeTableForTesting();

}  // namespace qvn::overlay
