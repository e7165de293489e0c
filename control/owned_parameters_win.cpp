// The owned feature-18 parameters from a route's colour codec.
#include "control/owned_parameters_win.h"

#include "control/owned_parameters.h"

namespace qvn {

namespace {

// Flattens the codec's accessors into the plain view that the platform-neutral code takes. The
// view borrows the pointers and adds no references, so the codec must outlive it.
OwnedCodecView ViewOf(const Fp16Codec& codec) {
  return OwnedCodecView{&codec,
                        codec.color(),
                        codec.output(),
                        codec.display_width(),
                        codec.display_height(),
                        codec.work_width(),
                        codec.work_height()};
}

}  // namespace

bool PopulateOwnedFeature18Parameters(const Fp16Codec* codec, const Fp16Codec* codec_again,
                                      const NVSDK_NGX_Parameter* game, const NativeEvaluateCapture* capture,
                                      uint32_t creation_node_mask, uint32_t visibility_node_mask,
                                      uint32_t create_flags, uint8_t upstream, uint8_t force_ui_correction) {
  // Pointer identity is tested before anything is dereferenced, and it is what lets one view serve
  // as both arguments below.
  if (codec == nullptr || codec_again == nullptr || codec != codec_again) return false;
  const OwnedCodecView view = ViewOf(*codec);
  // The view arguments select the OwnedCodecView overload, so this is not recursion. The size,
  // mask and texture checks happen there.
  return PopulateOwnedFeature18Parameters(&view, &view, game, capture, creation_node_mask, visibility_node_mask,
                                          create_flags, upstream, force_ui_correction);
}

}  // namespace qvn
