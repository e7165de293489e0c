// The "QVN MODEL UPDATE" line: once per pass and per revision of the pass controls, what a pass's
// evaluate did with the controls it was given, against the creation, release and teardown counts
// taken when the controls last changed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ngx/pass_controls/pass_controls.h"
#include "platform/ngx_abi.h"

namespace qvn {

constexpr size_t kModelUpdatePassCount = 30;

// Raised by the per-pass control and pass-amount setters; 0 until the first change, and nothing is
// logged before it.
extern std::atomic<uint64_t> PassControlsRevision;
// The counts the setters capture when they raise the revision.
struct ModelUpdateBaselineRecord {
  std::atomic<int32_t> create_count;
  std::atomic<int32_t> release_count;
  std::atomic<int32_t> teardown_epoch;
};
extern ModelUpdateBaselineRecord ModelUpdateBaselines;
// The revision last logged per pass index.
extern std::atomic<uint64_t> ModelUpdateLoggedRevision[kModelUpdatePassCount];

void LogModelUpdate(const NVSDK_NGX_Handle* handle, const NVSDK_NGX_Parameter* parameters, uint32_t pass_index,
                    const PassControlsResult& controls, NVSDK_NGX_Result result);

}  // namespace qvn
