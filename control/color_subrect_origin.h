// The colour subrect origin a native record keeps of its game's evaluates: the origin the game
// gave through both "DLSS.Input.Color.Subrect.Base.X" and ".Y", with the render and output size
// and quality it was given for. A later evaluate that gives both keys again replaces it; one that
// does not, under another tuple, forgets it. Platform-neutral; called by the evaluate routes under
// GpuLock.
#pragma once

#include "platform/ngx_abi.h"

namespace qvn {

struct NativeFeatureRecord;
struct NativeEvaluateCapture;

void CaptureColorSubrectOrigin(NativeFeatureRecord* record, const NativeEvaluateCapture& capture,
                               const NVSDK_NGX_Parameter* parameters);

}  // namespace qvn
