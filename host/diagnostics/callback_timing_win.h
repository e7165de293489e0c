// The process-wide callback timing with the performance counter (keeping the thread's last-error
// value). A timed callback opens its probe first and records it in a cleanup that also runs when
// an exception unwinds the callback.
#pragma once

#include "host/diagnostics/callback_timing.h"

namespace qvn {

void StartCallbackTimingProbe(uint32_t slot, CallbackTimingProbe* probe);
void RecordCallbackTimingSample(const CallbackTimingProbe& probe);
void ConfigureCallbackTiming(bool enabled, uint64_t frequency);
bool SnapshotCallbackTimingStats(CallbackTimingSummary* summary);

}  // namespace qvn
