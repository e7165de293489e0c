// The DLSS-G options and state observers and the native Frame Generation presence report.
#include <windows.h>

#include <cstring>

#include "control/history_reset.h"
#include "control/streamline/streamline.h"
#include "host/locks.h"
#include "host/log.h"
#include "ngx/features/evaluate_routing.h"
#include "ngx/thunks/frame_generation_handles.h"

namespace qvn {

DlssgOptionsStateRecord DlssgOptionsState;

namespace {

DlssgOptionsTable g_options_table{};  // under FrameGenerationOptionsLock

// The DLSS-G state statistics, under their own lock.
SRWLOCK g_statistics_lock = SRWLOCK_INIT;
DlssgStateStatisticsSnapshot g_statistics{};
uint64_t g_statistics_last_log_ms = 0;
bool g_statistics_logged = false;

// The failure line's repeat suppression.
SRWLOCK g_failure_lock = SRWLOCK_INIT;
// The last failure line written, with the number of identical failures swallowed since then.
struct FailureLogMemory {
  bool written;
  int32_t result;
  bool restored;
  DlssgOptionsRecord record;
  uint64_t time_ms;
  uint64_t repeats;
} g_failure{};

std::atomic<uint32_t> g_presence_logged[3] = {};

// Besides marking a topology change, a new generation makes ObserveDlssgGetState begin a new
// statistics series at its next valid reading.
void AdvanceTopology() { DlssgOptionsState.topology_generation.fetch_add(1); }

}  // namespace

bool RecordDlssgOptions(const DlssgOptionsRecord& record, DlssgTopologyChange* change) {
  EnterCriticalSection(&FrameGenerationOptionsLock);
  const bool changed = RecordDlssgOptionsIn(g_options_table, record, change);
  LeaveCriticalSection(&FrameGenerationOptionsLock);
  if (changed) AdvanceTopology();
  return changed;
}

bool AnyDlssgViewportEnabled() {
  EnterCriticalSection(&FrameGenerationOptionsLock);
  const bool any = AnyDlssgViewportEnabledIn(g_options_table);
  LeaveCriticalSection(&FrameGenerationOptionsLock);
  return any;
}

void LogDlssgOptionFailure(int32_t result, bool restored, const DlssgOptionsRecord& record) {
  const uint64_t now = GetTickCount64();
  AcquireSRWLockExclusive(&g_failure_lock);
  // Only a failure identical to the last written one is swallowed, and only within 5000 ms: at
  // 4999 ms it is counted, at 5000 ms it is written. Repeats do not refresh time_ms, so a failure
  // on every frame still yields a line about every five seconds.
  if (g_failure.written && g_failure.result == result && g_failure.restored == restored &&
      std::memcmp(&g_failure.record, &record, sizeof record) == 0 && now - g_failure.time_ms < 5000) {
    ++g_failure.repeats;
    ReleaseSRWLockExclusive(&g_failure_lock);
    return;
  }
  // The count belongs to the previous line's failure and is printed with the new one, even when
  // the two differ; the new memory starts again at zero.
  const uint64_t repeats = g_failure.repeats;
  g_failure = FailureLogMemory{true, result, restored, record, now, 0};
  ReleaseSRWLockExclusive(&g_failure_lock);
  WriteLogLine("Streamline Frame Generation option change failed: result=0x%08X; policy=%s; viewport=%u mode=%u "
               "repeatedSincePreviousLog=%llu",
               static_cast<unsigned>(result), restored ? "prior-state-restored" : "native-safe-bypass-retained",
               record.viewport_id, record.mode, static_cast<unsigned long long>(repeats));
}

// The game's options are parsed before the genuine call but published after it. Shared state
// therefore changes only for a call that succeeded, and the record describes what was passed in,
// whatever the callee does to the buffers.
sl::Result ObserveDlssgSetOptions(const void* viewport, const void* options) {
  // Parsing, locking and logging can change the thread's last-error value. It is put back before
  // the genuine call, and the genuine call's own value is put back on the way out.
  const DWORD entry_error = GetLastError();
  auto genuine =
      reinterpret_cast<sl::PFN_slDLSSGSetOptions>(StreamlineObserverTargets.functions[kSlSetter].genuine.load());
  if (genuine == nullptr) return kObserverWithoutGenuine;
  DlssgOptionsStateRecord& s = DlssgOptionsState;
  s.set_calls.fetch_add(1);
  DlssgOptionsRecord record{};
  const bool parsed = ParseDlssgOptions(viewport, options, &record);
  // One atomic step: the number this call owns, so that an overlapping call is seen below.
  const uint32_t call_number = s.call_sequence.fetch_add(1) + 1;
  SetLastError(entry_error);
  const sl::Result result = genuine(viewport, options);
  const DWORD genuine_error = GetLastError();
  s.last_result.store(result);
  if (result == sl::kResultOk) s.set_successes.fetch_add(1);
  // Say this call owns number 5 and another took 6 meanwhile: 6 differs from 5, so this call
  // leaves the options table alone and the later call does the publishing. The call counters and
  // last_result are already updated by then.
  if (s.call_sequence.load() != call_number) {
    SetLastError(genuine_error);
    return result;
  }
  if (result != sl::kResultOk) {
    LogDlssgOptionFailure(result, false, record);
    // The options table keeps its content after a failure; only the generation moves, so the
    // presented-frame series restarts.
    AdvanceTopology();
  } else if (!parsed) {
    // Withdraws the accepted-options evidence from the presence report until a later call parses.
    // The table and the frame generation mode keep their values.
    s.options_accepted.store(0);
    uint32_t not_logged = 0;
    // The resolver's wrapping line uses the same latch, so only the first of the two messages is
    // written.
    if (s.log_once_latch.compare_exchange_strong(not_logged, 1)) {
      WriteLogLine("Streamline v2 Frame Generation option observer saw an unknown ABI after native success; prior "
                   "proven state was retained and the native path was left untouched");
    }
    AdvanceTopology();
  } else {
    // Lock order is FrameGenerationTransitionLock, then FrameGenerationOptionsLock. The outer lock
    // spans the table, the mode, the pending Off resume and the history reset, so another holder
    // of it sees them change as one step.
    EnterCriticalSection(&FrameGenerationTransitionLock);
    DlssgTopologyChange change{};
    EnterCriticalSection(&FrameGenerationOptionsLock);
    const bool changed = RecordDlssgOptionsIn(g_options_table, record, &change);
    // Read in the same hold as the write, so it describes the table exactly as this call left it;
    // taking the lock twice would let another viewport's change slip in between.
    const bool any_enabled = AnyDlssgViewportEnabledIn(g_options_table);
    LeaveCriticalSection(&FrameGenerationOptionsLock);
    s.last_generated_frames.store(record.generated_frames_requested);
    s.last_viewport.store(record.viewport_id);
    s.options_observed.store(1);
    s.options_accepted.store(1);
    const FrameGenerationModeResolution mode =
        ResolveFrameGenerationMode(s.frame_generation_mode.load(), record.mode, any_enabled);
    s.frame_generation_mode.store(mode.mode);
    // A pending Off resume stays pending until the finish_present event consumes it: a second
    // Off call of the same frame does not cancel it; Frame Generation turned on again does.
    if (mode.off_resume_pending != 0) {
      FrameGenerationOffResumePending.store(1);
    } else if (any_enabled) {
      FrameGenerationOffResumePending.store(0);
    }
    // A game may send the same options again and again. Only a real table change resets the
    // histories and drops the colour tag; otherwise repeated calls would keep discarding history.
    if (changed) {
      HistoryResetGeneration.fetch_add(1);
      ClearColorTagHandoff();
      WriteLogLine("Streamline v2 Frame Generation option observed after native success: topology=%ld viewport=%u "
                   "mode=%u generatedFramesRequested=%u nativeCall=unchanged",
                   static_cast<long>(change.topology_sequence), record.viewport_id, record.mode,
                   record.generated_frames_requested);
    }
    LeaveCriticalSection(&FrameGenerationTransitionLock);
    if (changed) AdvanceTopology();
  }
  SetLastError(genuine_error);
  return result;
}

sl::Result ObserveDlssgGetState(const void* viewport, void* state, const void* config) {
  const DWORD entry_error = GetLastError();
  auto genuine =
      reinterpret_cast<sl::PFN_slDLSSGGetState>(StreamlineObserverTargets.functions[kSlGetter].genuine.load());
  if (genuine == nullptr) return kObserverWithoutGenuine;
  // Sampled before the genuine call. If the topology changes while that call runs, the reading is
  // filed under the older generation and the next valid one starts a new series.
  const uint32_t generation = DlssgOptionsState.topology_generation.load();
  SetLastError(entry_error);
  const sl::Result result = genuine(viewport, state, config);
  const DWORD genuine_error = GetLastError();
  DlssgStateReading reading{};
  // After a failed call the reading keeps valid = 0, which takes the branch below that clears the
  // series.
  if (result == sl::kResultOk) ParseDlssgState(viewport, state, &reading);
  const uint64_t now = GetTickCount64();
  bool log = false;
  DlssgStateStatisticsSnapshot copy{};
  AcquireSRWLockExclusive(&g_statistics_lock);
  DlssgStateStatisticsSnapshot& st = g_statistics;
  ++st.get_calls;
  if (result == sl::kResultOk) ++st.get_successes;
  if (reading.valid != 0) {
    // A series continues only for the same generation, viewport and status. The time test covers
    // threads that read the clock before waiting for the lock: if 116 was stored first and this
    // thread holds 100, the series restarts.
    const bool continues = st.last.valid != 0 && st.topology_generation == generation &&
                           st.last.viewport_id == reading.viewport_id && st.last.status == reading.status &&
                           now >= st.time_ms;
    // Minimum and maximum both start at the first reading, not at zero, or the minimum could never
    // rise above zero. Readings 2, 1, 2 end as queries 3, total 5, one 1, two-plus 2, minimum 1,
    // maximum 2.
    if (!continues) st.series = DlssgStateSeries{0, 0, 0, 0, 0, reading.frames_presented, reading.frames_presented};
    DlssgStateSeries& series = st.series;
    ++series.queries;
    series.presented_total += reading.frames_presented;
    if (reading.frames_presented == 0) {
      ++series.zero_count;
    } else if (reading.frames_presented == 1) {
      ++series.one_count;
    } else {
      ++series.two_plus_count;
    }
    if (reading.frames_presented < series.minimum) series.minimum = reading.frames_presented;
    if (reading.frames_presented > series.maximum) series.maximum = reading.frames_presented;
    // The separate flag lets the first valid reading be logged even when the system has been up
    // for less than five seconds, since the last-log time starts at zero.
    if (!g_statistics_logged || now - g_statistics_last_log_ms >= 5000) {
      g_statistics_logged = true;
      g_statistics_last_log_ms = now;
      log = true;
    }
  } else {
    st.series = DlssgStateSeries{};
  }
  st.last = reading;
  st.last_result = result;
  st.time_ms = now;
  st.topology_generation = generation;
  // Copied under the lock so that the line written after its release prints figures that belong
  // together.
  copy = st;
  ReleaseSRWLockExclusive(&g_statistics_lock);
  if (log) {
    WriteLogLine("Streamline DLSS-G game query observed: viewport=%u status=0x%08X numFramesActuallyPresented=%u "
                 "interval=since-previous-game-query; multiplier=unknown; seriesQueries=%llu seriesPresented=%llu "
                 "zero/one/twoPlus=%llu/%llu/%llu min/max=%u/%u",
                 reading.viewport_id, reading.status, reading.frames_presented,
                 static_cast<unsigned long long>(copy.series.queries),
                 static_cast<unsigned long long>(copy.series.presented_total),
                 static_cast<unsigned long long>(copy.series.zero_count),
                 static_cast<unsigned long long>(copy.series.one_count),
                 static_cast<unsigned long long>(copy.series.two_plus_count), copy.series.minimum,
                 copy.series.maximum);
  }
  SetLastError(genuine_error);
  return result;
}

DlssgStateStatisticsSnapshot ReadDlssgStateStatistics() {
  AcquireSRWLockShared(&g_statistics_lock);
  const DlssgStateStatisticsSnapshot copy = g_statistics;
  ReleaseSRWLockShared(&g_statistics_lock);
  return copy;
}

// Gathers evidence bits from independent sources and lets BuildNativeFrameGenerationPresence turn
// them into a verdict. The sources are read one after another without a common lock, so the bits
// are not a single instant's snapshot.
NativeFrameGenerationPresence ReportNativeFrameGenerationPresence(bool probe_control_surface) {
  const DWORD saved_error = GetLastError();
  uint32_t evidence = 0;
  // Without the probe only the remembered flag is read, which avoids a module lookup on this call.
  const bool surface = probe_control_surface ? ReportStreamlineControlSurface()
                                             : StreamlineObserverTargets.control_surface.load() != 0;
  if (surface) evidence |= kEvidenceControlSurface;
  for (const auto& row : FrameGenerationHandles.handles) {
    for (const auto& entry : row) {
      // Neither an empty slot nor the value 1 counts as a live feature.
      if (reinterpret_cast<uintptr_t>(entry.load(std::memory_order_acquire)) > 1) evidence |= kEvidenceLiveFeature11;
    }
  }
  // Both tests are needed: a later failing setter call leaves options_accepted at 1 but changes
  // last_result, and that alone withdraws this evidence.
  if (DlssgOptionsState.options_accepted.load() != 0 && DlssgOptionsState.last_result.load() == 0) {
    evidence |= kEvidenceOptionsAccepted;
  }
  if (DlssgOptionsState.frame_generation_mode.load() != 0) evidence |= kEvidenceModeOn;
  if (FrameGenerationOffResumePending.load() != 0) evidence |= kEvidenceOffResumePending;
  // This only tries for the flag. When another thread holds it, the colour-tag bit is left out of
  // this report instead of waiting.
  if (TryTakeColorTagBusy()) {
    ColorTagReading tag{};
    // A tag published in an earlier display epoch is not evidence for the current one.
    if (ReadColorTagHandoff(&tag) && tag.display_epoch == DisplayEpoch.load()) evidence |= kEvidenceColorTag;
    FreeColorTagBusy();
  }
  const NativeFrameGenerationPresence p = BuildNativeFrameGenerationPresence(evidence);
  if (p.presence != kPresenceNone && p.presence < 3) {
    uint32_t not_logged = 0;
    // One line per presence value for the life of the process: active, then pipeline-capable, then
    // active again writes two lines. The bound above keeps the index inside the array.
    if (g_presence_logged[p.presence].compare_exchange_strong(not_logged, 1)) {
      WriteLogLine("CP159 native-FG presence=%s reason=%s evidence=0x%02X; Upstream Color identity=%s Present "
                   "requires exact app-frame=%s",
                   p.presence == kPresenceActive ? "active" : "pipeline-capable",
                   NativeFrameGenerationReasonName(p.reason), p.evidence,
                   p.color_identity_protected ? "protected" : "private-alias",
                   p.exact_application_frame_required ? "yes" : "no");
    }
  }
  SetLastError(saved_error);
  return p;
}

}  // namespace qvn
