/*
 * Feeds the performance counter to the general timing routines, and hands them the shared
 * CallbackTiming state where a call starts, configures or snapshots the timing.
 */
#include "host/diagnostics/callback_timing_win.h"

#include <windows.h>

namespace qvn {
namespace {

bool ReadPerformanceCounter(int64_t* value) {
  // Timing runs around callbacks whose callers may still read GetLastError, so the value is put
  // back after the query.
  const DWORD saved_error = GetLastError();
  LARGE_INTEGER now{};
  const bool ok = QueryPerformanceCounter(&now) != 0;
  SetLastError(saved_error);
  *value = now.QuadPart;
  return ok;
}

}  // namespace

void StartCallbackTimingProbe(uint32_t slot, CallbackTimingProbe* probe) {
  StartCallbackTimingProbeWith(&CallbackTiming, slot, probe, &ReadPerformanceCounter);
}

void RecordCallbackTimingSample(const CallbackTimingProbe& probe) {
  RecordCallbackTimingSampleWith(probe, &ReadPerformanceCounter);
}

void ConfigureCallbackTiming(bool enabled, uint64_t frequency) { ConfigureCallbackTimingOn(&CallbackTiming, enabled, frequency); }

bool SnapshotCallbackTimingStats(CallbackTimingSummary* summary) {
  return SnapshotCallbackTimingStatsOf(&CallbackTiming, summary);
}

}  // namespace qvn
