/*
 * Keeps one shared count of failed snapshot restores and decides from it which failures get a log
 * line.
 */
#include "ngx/thunks/state_guard_reserve.h"

#include "host/rate_limit.h"

namespace qvn {

namespace {
LogSiteCounter g_restore_failure_log;
}  // namespace

bool NoteSnapshotRestoreFailure() { return g_restore_failure_log.NextFirstThenEvery(4, 600); }

void ResetSnapshotRestoreFailuresForTesting() { g_restore_failure_log.ResetForTesting(); }

}  // namespace qvn
