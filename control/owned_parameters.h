// The parameters of a feature-18 evaluation the program owns (the resolved-output route, the Lean
// Upstream path, the Present fallback and the native Direct3D 11 pipeline), written into the
// feature-18 runtime's parameter object from the route's colour codec and the capture of the
// native evaluate: resources, sizes, subrects, the model controls at their neutral values, the
// motion-vector scale converted to the work size and, on the Upstream route, the game's jitter.
//
// The target is the isolated runtime's own NgxParameterMap when that route is bound (stale inputs
// are erased from it), else the runtime's parameter object (stale inputs are overwritten). The
// game's parameters are only read. Called by the route that owns the evaluation under GpuLock.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/ngx_abi.h"

namespace qvn {

struct NativeEvaluateCapture;
class NgxParameterMap;

// What the parameters need of a colour codec.
struct OwnedCodecView {
  const void* codec;        // the codec object itself, stored under "QVN.Standalone.FormatCodec"
  ID3D12Resource* color;    // FP16 colour carrier, work size
  ID3D12Resource* output;   // FP16 output carrier, work size, unordered access
  uint32_t display_width, display_height;
  uint32_t work_width, work_height;
};

// False, with nothing written, when: either view is null or they name different codecs; no
// feature-18 parameter object exists; the game parameters are null; a node mask is not 1; a
// carrier is null; the display size the Upstream flag selects (render size on the Upstream route,
// output size otherwise) differs from the codec's; the work size is 0; or the carriers are not
// exactly work-size Texture2Ds (colour readable, output readable with unordered access). True when
// every key was written.
bool PopulateOwnedFeature18Parameters(const OwnedCodecView* codec, const OwnedCodecView* codec_again,
                                      const NVSDK_NGX_Parameter* game, const NativeEvaluateCapture* capture,
                                      uint32_t creation_node_mask, uint32_t visibility_node_mask,
                                      uint32_t create_flags, uint8_t upstream, uint8_t force_ui_correction);

// Arms the two once-per-process bias-mask lines again (tests only).
void ResetOwnedParameterOnceLines();

}  // namespace qvn
