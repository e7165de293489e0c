/*
 * Keeps an evaluate's colour origin in the native record, tied to the five capture values it came
 * with, and invalidates it once those change without a new origin.
 */
#include "control/color_subrect_origin.h"

#include "ngx/features/native_feature_table.h"
#include "ngx/features/native_sr_capture.h"
#include "ngx/geometry/parameter_access.h"

namespace qvn {

void CaptureColorSubrectOrigin(NativeFeatureRecord* record, const NativeEvaluateCapture& capture,
                               const NVSDK_NGX_Parameter* parameters) {
  if (record == nullptr) return;
  ColorSubrectOriginMemory& memory = record->color_subrect_origin;
  uint32_t x = 0, y = 0;
  // Both reads land in locals first, so an evaluate that gives X alone cannot mix a new X with the
  // old Y.
  const bool both = parameters != nullptr && ngxparam::GetUint(parameters, "DLSS.Input.Color.Subrect.Base.X", &x) &&
                    ngxparam::GetUint(parameters, "DLSS.Input.Color.Subrect.Base.Y", &y);
  if (both) {
    memory.origin_x = static_cast<float>(x);
    memory.origin_y = static_cast<float>(y);
    memory.render_width = capture.render_width;
    memory.render_height = capture.render_height;
    memory.output_width = capture.output_width;
    memory.output_height = capture.output_height;
    memory.quality = capture.quality;
    memory.valid = 1;
    return;
  }
  // An origin kept for 1280x720 to 2560x1440 survives a keyless evaluate at the same sizes and
  // quality; a render width of 1920 drops it.
  if (memory.valid && (memory.render_width != capture.render_width || memory.render_height != capture.render_height ||
                       memory.output_width != capture.output_width ||
                       memory.output_height != capture.output_height || memory.quality != capture.quality)) {
    // Only the flag falls; the old numbers stay, so valid must be tested before they are used.
    memory.valid = 0;
  }
}

}  // namespace qvn
