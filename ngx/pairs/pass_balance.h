// The pass balance the final decode applies after a chain, the per-pass history reset the overlay
// asks for, and the count of a pair's usable private passes.
//
// ComputePassBalance reads the live settings with atomic loads and writes only the caller's
// record. RequestPassHistoryReset takes GpuLock, SettingsLock and FeaturePairLock in that order
// (it waits for an evaluate in progress). Windows only for the reset; the balance is
// platform-neutral.
#pragma once

#include <cstdint>

namespace qvn {

struct FeaturePair;

struct PassBalance {
  uint8_t cleanup_enabled = 0;
  float cleanup_strength = 0.0f;
  float detail_retention = 0.0f;
  float effective_passes = 1.0f;
  float halo_guard = 0.0f;
  float sharpening = 0.0f;
};

// The balance after `evaluated_passes` passes at `work_percent` of the display; the caller's
// Clean Velm values stand in manual balance mode and are replaced in Auto Balance. Returns `out`.
PassBalance* ComputePassBalance(PassBalance* out, int32_t evaluated_passes, uint32_t work_percent,
                                uint8_t cleanup_enabled, float cleanup_strength, float detail_retention);

// The overlay's "NR reset" of pass `pass_index` (0-based) and every pass after it.
void RequestPassHistoryReset(uint32_t pass_index);

// The number of leading non-null private handles, at most the created private count. The caller
// holds FeaturePairLock or owns the pair's evaluating word.
uint32_t CountUsablePrivatePasses(const FeaturePair& pair);

}  // namespace qvn
