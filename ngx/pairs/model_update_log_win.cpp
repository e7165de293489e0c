/*
 * Writes one log line per pass for each new revision of the pass controls, so a reader can tell
 * whether a change took effect in a running evaluate or came with features being created or
 * released. The revision acts as a ticket: a pass trades its last logged value for the current one
 * and stays silent if they match. The counts are then compared with the baselines, which must be
 * captured when the revision is raised for the deltas to mean anything.
 */
#include "ngx/pairs/model_update_log.h"

#include "control/graph_teardown_state.h"
#include "host/log.h"
#include "ngx/geometry/parameter_access.h"
#include "ngx/ngx_result_names.h"
#include "ngx/pairs/feature_pairs.h"
#include "ngx/pairs/pair_release.h"

namespace qvn {

std::atomic<uint64_t> PassControlsRevision{0};
ModelUpdateBaselineRecord ModelUpdateBaselines{};
// These start at zero like the revision itself, so the comparison matches and nothing is logged
// until the revision is first raised.
std::atomic<uint64_t> ModelUpdateLoggedRevision[kModelUpdatePassCount]{};

void LogModelUpdate(const NVSDK_NGX_Handle* handle, const NVSDK_NGX_Parameter* parameters, uint32_t pass_index,
                    const PassControlsResult& controls, NVSDK_NGX_Result result) {
  if (parameters == nullptr || pass_index >= kModelUpdatePassCount) return;
  const uint64_t revision = PassControlsRevision.load();
  // The exchange compares and records in one step, so of two threads logging the same pass and
  // revision only one writes. The revision is used up before the result is looked at, so a failed
  // evaluate is not logged again on a later success.
  if (ModelUpdateLoggedRevision[pass_index].exchange(revision) == revision) return;
  const long create_count = Feature18CreateCount.load();
  const long release_count = Feature18ReleaseCount.load();
  const long teardown = static_cast<long>(GraphRebuildRequest.epoch.load());
  // With a baseline of 12 and a count now of 14, the delta is 2.
  const long create_delta = create_count - ModelUpdateBaselines.create_count.load();
  const long release_delta = release_count - ModelUpdateBaselines.release_count.load();
  const long teardown_delta = teardown - ModelUpdateBaselines.teardown_epoch.load();
  const void* handle_pointer = static_cast<const void*>(handle);
  const unsigned pass = pass_index + 1;
  if (result == NVSDK_NGX_Result_Success && controls.ok) {
    int32_t reset = 0;
    const bool reset_read = ngxparam::GetInt(parameters, "Reset", &reset);
    // Styles 0, 1 and 2 print as A, B and C; a larger value prints as a question mark, with the
    // raw number beside it.
    const char model = controls.style <= 2 ? static_cast<char>('A' + controls.style) : '?';
    WriteLogLine("QVN MODEL UPDATE pass=%u handle=%p model=Model %c styleRaw=%u renderPreset=%u intensity=%.3f tone=%.3f "
                 "structure=%.3f skinStructure=%.3f autoMask=%s uiCorrection=%s path=LIVE_EVALUATE graphRebuilt=NO "
                 "reset=%s revision=%llu readback=PASS evaluate=SUCCESS createCount=%ld releaseCount=%ld "
                 "teardownGeneration=%ld createDelta=%ld releaseDelta=%ld teardownDelta=%ld",
                 pass, handle_pointer, model, controls.style, controls.preset, controls.intensity, controls.local_tone,
                 controls.local_structure, controls.skin_structure, controls.auto_mask_value != 0 ? "ON" : "OFF",
                 controls.ui_correction_value != 0 ? "ON" : "OFF", reset_read && reset != 0 ? "YES" : "NO",
                 static_cast<unsigned long long>(revision), create_count, release_count, teardown, create_delta,
                 release_delta, teardown_delta);
    return;
  }
  // Reached when either the evaluate or the control readback failed. The two are printed
  // separately, so readback=PASS can stand next to a failing result code.
  WriteLogLine("QVN MODEL UPDATE pass=%u handle=%p path=LIVE_EVALUATE graphRebuilt=NO revision=%llu readback=%s "
               "evaluate=0x%08X %s createDelta=%ld releaseDelta=%ld teardownDelta=%ld",
               pass, handle_pointer, static_cast<unsigned long long>(revision), controls.ok ? "PASS" : "FAIL",
               static_cast<unsigned>(result), GetNgxResultName(static_cast<uint32_t>(result)), create_delta,
               release_delta, teardown_delta);
}

}  // namespace qvn
