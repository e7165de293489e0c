// Short names of NGX results for log lines ("Success", "PlatformError", ...).
#pragma once

#include <cstdint>

namespace qvn {

// The name of an NVSDK_NGX_Result value without its prefix; "unrecognised" for any value that
// is not one of the interface's results (0 and 2 included). Takes the raw 32-bit value, so a
// result and the low half of an isolated-call result can both be passed.
const char* GetNgxResultName(uint32_t result);

// The results that mean unsuitable inputs or settings rather than a broken runtime: after one, the
// caller may still run the feature another way.
bool IsSoftNgxFailure(uint32_t result);

}  // namespace qvn
