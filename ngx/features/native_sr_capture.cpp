// The platform-neutral part of the native super-resolution capture: the bias-mask validation and
// the capability bits of a frame.
#include "ngx/features/native_sr_capture.h"

namespace qvn {

uint64_t ComputeNeuralFrameCapabilities(const UnifiedNeuralFrame& frame) {
  static constexpr uint64_t kInputBits[kFrameInputCount] = {
      kCapabilityColor,  kCapabilityOutput, kCapabilityDepth,    kCapabilityMotion, kCapabilityExposure,
      kCapabilityJitter, kCapabilityReset,  kCapabilityBiasMask, kCapabilityNinth};
  uint64_t bits = 0;
  for (uint32_t i = 0; i < kFrameInputCount; ++i)
    if (frame.inputs[i].present) bits |= kInputBits[i];
  if (frame.second_jitter) bits |= kCapabilityJitter;
  if (frame.native_create_contract_valid) bits |= kCapabilityNativeCreateContract;
  if (frame.motion_scale_finite) bits |= kCapabilityFiniteMotionScale;
  if (frame.frame_id_present && frame.present_epoch_present) bits |= kCapabilityFrameIdentity;
  if (frame.endpoint_proven && frame.endpoint_same_device) bits |= kCapabilityProvenEndpoint;
  return bits;
}

BiasMaskValidation ValidateBiasMask(const BiasMaskDescription& mask) {
  BiasMaskValidation v{};
  v.guide_width = mask.guide_width;
  v.guide_height = mask.guide_height;
  v.both_coordinates_present = mask.base_x_present && mask.base_y_present;
  const uint64_t base_x = mask.base_x_present ? mask.base_x : 0;
  const uint64_t base_y = mask.base_y_present ? mask.base_y : 0;
  if (!mask.has_mask) {
    v.status = kBiasMaskMissing;
  } else if (!mask.texture2d) {
    v.status = kBiasMaskNotTexture2D;
  } else if (!mask.same_device) {
    v.status = kBiasMaskOtherDevice;
  } else if (mask.sample_count != 1) {
    v.status = kBiasMaskMultisampled;
  } else if (mask.denies_shader_resource) {
    v.status = kBiasMaskDeniesShaderResource;
  } else if (mask.base_x_present != mask.base_y_present) {
    v.status = kBiasMaskOneCoordinate;
  } else if (mask.guide_width == 0 || mask.guide_height == 0 || mask.expected_width == 0 ||
             mask.expected_height == 0) {
    v.status = kBiasMaskEmptyDomain;
  } else if (mask.guide_width != mask.expected_width || mask.guide_height != mask.expected_height) {
    v.status = kBiasMaskDomainMismatch;
  } else if (base_x + mask.guide_width > 0xFFFFFFFFull || base_y + mask.guide_height > 0xFFFFFFFFull) {
    v.status = kBiasMaskOverflow;
  } else if (mask.width < base_x + mask.guide_width || mask.height < base_y + mask.guide_height) {
    v.status = kBiasMaskTooSmall;
  } else {
    v.status = kBiasMaskAccepted;
    v.base_x = static_cast<uint32_t>(base_x);
    v.base_y = static_cast<uint32_t>(base_y);
  }
  return v;
}

const char* BiasMaskStatusText(uint32_t status) {
  switch (status) {
    case kBiasMaskAccepted: return "accepted";
    case kBiasMaskMissing: return "missing resource";
    case kBiasMaskNotTexture2D: return "resource is not a Texture2D";
    case kBiasMaskOtherDevice: return "resource belongs to a different device";
    case kBiasMaskMultisampled: return "multisampled resources are unsupported";
    case kBiasMaskDeniesShaderResource: return "resource denies shader-resource views";
    case kBiasMaskOneCoordinate: return "only one subrect origin coordinate was supplied";
    case kBiasMaskEmptyDomain: return "active or expected domain is empty";
    case kBiasMaskDomainMismatch: return "active mask domain does not match the guide domain";
    case kBiasMaskOverflow: return "subrect coordinate arithmetic overflowed";
    case kBiasMaskTooSmall: return "resource does not cover the active subrect";
  }
  return "unknown bias-mask status";
}

}  // namespace qvn
