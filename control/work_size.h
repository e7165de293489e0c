// The neural work size: the percentage of the route's display size (neural_work_percent, 10 to
// 150) turned into pixel sizes, the rule that keeps the resolved-output route's work size within
// that fraction of the game's render size, and the return to the last work percentage that
// allocated when a new one fails. Platform-neutral; the return takes SettingsLock through the
// pair installed below (the Windows side installs the real lock).
#pragma once

#include <atomic>
#include <cstdint>

namespace qvn {

struct NativeFeatureRecord;

// The Direct3D 12 Texture2D dimension limit.
constexpr uint32_t kMaxWorkDimension = 16384;

// Held inside 10..150.
int32_t ClampWorkPercent(int32_t percent);

// *out = ceil(display x clamp(percent) / 100); false (out 0) for a display size of 0 or a result
// of 0 or above 16384.
bool ComputeWorkDimension(uint32_t display, int32_t percent, uint32_t* out);

// Both axes of a route's work size; false (outs 0) when either fails. A work size above 16384 is
// rejected before any allocation and logged (first 8, then every 1200th): the caller keeps the
// native frame.
bool ComputeWorkSize(uint32_t display_width, uint32_t display_height, int32_t percent, uint32_t* work_width,
                     uint32_t* work_height);

// The percent clamped to 10..150, lowered (never raised, never below 10) to the smallest percent
// whose work size still covers the render size on both axes when all four sizes are known.
uint32_t ScaleWorkPercentToRender(int32_t percent, uint32_t render_width, uint32_t render_height,
                                  uint32_t output_width, uint32_t output_height);

// 0, or the percentage that failed and was replaced (the overlay shows a notice while set).
extern std::atomic<int32_t> WorkScaleFallbackNotice;

// After a neural allocation failed at `failed_percent`: when the record remembers another working
// percent for the same display size and device, swaps the live work percent back to it (only if
// the live value still holds the failed one), raises the notice and the deferred save, requests a
// rebuild (output contract change, master enable kept) and logs. True when the swap happened.
// Caller holds GpuLock; SettingsLock is taken inside.
bool RevertToLastWorkingWorkPercent(NativeFeatureRecord* record, uint32_t failed_percent, uint32_t display_width,
                                    uint32_t display_height, const void* device);

// Installs SettingsLock's enter and leave (null pair: a lock of this file's own).
void SetWorkPercentSettingsLock(void (*lock)(), void (*unlock)());

}  // namespace qvn
