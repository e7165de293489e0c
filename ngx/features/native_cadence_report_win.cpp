/*
 * Counts present callbacks on the shared window and turns a closed window into log lines.
 * ReportNativeCadence supplies the process-wide window and the tick count, ReportNativeCadenceAt
 * does the counting and closing, and LogNativeCadenceSummary prints from a local summary after the
 * counting section has been left.
 */
#include <windows.h>

#include "host/log.h"
#include "ngx/features/native_cadence.h"

namespace qvn {

void LogNativeCadenceSummary(const NativeCadenceSummary& s) {
  const NativeCadenceCounters& c = s.counters;
  // Zero jitter overlaps the first, changed and unchanged counts, so the five jitter figures do
  // not add up to the captured total.
  WriteLogLine(
      "Native cadence observations: windowMs=%llu SR(captured/neuralAttempts/neuralSuccesses)=%llu/%llu/%llu "
      "RR=%llu/%llu/%llu finishCallbacks=%llu primaryCallbacks=%llu sameHandlePrimaryInterval=%llu "
      "jitter(first/changed/unchanged/missing/zero)=%llu/%llu/%llu/%llu/%llu handles=%zu overflow=%llu dropped=%llu; "
      "neural counts are stacks, callbacks are not displayed FPS",
      static_cast<unsigned long long>(s.window_ms), static_cast<unsigned long long>(c.sr_captured),
      static_cast<unsigned long long>(c.sr_neural_attempts), static_cast<unsigned long long>(c.sr_neural_successes),
      static_cast<unsigned long long>(c.rr_captured), static_cast<unsigned long long>(c.rr_neural_attempts),
      static_cast<unsigned long long>(c.rr_neural_successes), static_cast<unsigned long long>(c.finish_callbacks),
      static_cast<unsigned long long>(c.primary_callbacks),
      static_cast<unsigned long long>(c.same_handle_primary_interval),
      static_cast<unsigned long long>(c.jitter_first), static_cast<unsigned long long>(c.jitter_changed),
      static_cast<unsigned long long>(c.jitter_unchanged), static_cast<unsigned long long>(c.jitter_missing),
      static_cast<unsigned long long>(c.jitter_zero), s.handle_count, static_cast<unsigned long long>(c.overflow),
      static_cast<unsigned long long>(s.dropped));
  // Entries carry no first count of their own. Each recorded sample is missing, changed, unchanged
  // or first, so captured=10 with 7 changed, 1 unchanged and 1 missing leaves 1 first.
  for (const NativeCadenceHandleEntry& e : c.handles) {
    if (!e.in_use) continue;
    WriteLogLine(
        "Native cadence handle: slot=%zu handle=%p feature=%u captured=%llu samePrimaryInterval=%llu "
        "jitter(changed/unchanged/missing/zero)=%llu/%llu/%llu/%llu",
        static_cast<size_t>(e.provider_slot), e.handle, e.feature, static_cast<unsigned long long>(e.captured),
        static_cast<unsigned long long>(e.same_primary_interval), static_cast<unsigned long long>(e.jitter_changed),
        static_cast<unsigned long long>(e.jitter_unchanged), static_cast<unsigned long long>(e.jitter_missing),
        static_cast<unsigned long long>(e.jitter_zero));
  }
}

void ReportNativeCadenceAt(NativeCadenceWindow* window, bool primary, uint64_t now_ms) {
  if (!TryEnterNativeCadenceWindow(window)) {
    // Only this callback's count is lost; the attempt to close the window below still runs.
    window->dropped.fetch_add(1);
  } else {
    ++window->counters.finish_callbacks;
    if (primary) {
      ++window->counters.primary_callbacks;
      // Kept beside the reported total because RecordNativeCadence compares this counter to tell
      // whether a primary callback came between two evaluates.
      ++window->primary_callback_counter;
    }
    LeaveNativeCadenceWindow(window);
  }
  NativeCadenceSummary summary{};
  if (CloseNativeCadenceWindow(window, now_ms, &summary)) LogNativeCadenceSummary(summary);
}

void ReportNativeCadence(bool primary) {
  // Saved before anything else and restored last, so the counting, the closing and the log writes
  // all fall inside the protected span.
  const DWORD saved_error = GetLastError();
  ReportNativeCadenceAt(&NativeCadence, primary, GetTickCount64());
  SetLastError(saved_error);
}

}  // namespace qvn
