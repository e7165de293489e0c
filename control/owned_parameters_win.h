// The owned feature-18 parameters of a route, from its colour codec (Windows only; see
// control/owned_parameters.h for what is written and when nothing is).
#pragma once

#include <cstdint>

#include "gpu/codec_object/fp16_codec.h"
#include "platform/ngx_abi.h"

namespace qvn {

struct NativeEvaluateCapture;

// Both codec arguments must name the same codec.
bool PopulateOwnedFeature18Parameters(const Fp16Codec* codec, const Fp16Codec* codec_again,
                                      const NVSDK_NGX_Parameter* game, const NativeEvaluateCapture* capture,
                                      uint32_t creation_node_mask, uint32_t visibility_node_mask,
                                      uint32_t create_flags, uint8_t upstream, uint8_t force_ui_correction);

}  // namespace qvn
