// The native cadence recorders: every intercepted native super-resolution or ray-reconstruction
// evaluate is recorded with its jitter, and every finish_present of the host counts a callback
// and reports a window once five seconds have passed. No recorder waits: a busy window loses the
// sample and counts it as dropped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/diagnostics/native_cadence_window.h"

namespace qvn {

// One native evaluate (features other than 1 and 13 are ignored). Platform-neutral.
void RecordNativeCadence(NativeCadenceWindow* window, size_t provider_slot, const void* handle, int32_t feature_type,
                         bool jitter_valid, float jitter_x, float jitter_y);

// One finish_present callback; `primary` when the presenting swapchain is the primary one. Keeps
// the thread's last-error value. Logs the closed window and its handles.
void ReportNativeCadence(bool primary);

// The two report lines of a closed window (also used by the tests with a chosen window).
void LogNativeCadenceSummary(const NativeCadenceSummary& summary);
// Counts a finish_present on `window` and closes it at `now_ms`; logs when a window closed.
void ReportNativeCadenceAt(NativeCadenceWindow* window, bool primary, uint64_t now_ms);

}  // namespace qvn
