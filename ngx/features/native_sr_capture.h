// What a game's DLSS super-resolution evaluate asks for: the detector of a plain native
// super-resolution evaluate on an untracked handle, the capture of an evaluate into a
// NativeEvaluateCapture with its UnifiedNeuralFrame, the bias-current-colour mask reading and
// validation, the frame's provenance and its capability bits.
//
// Nothing here changes the game's parameters or resources: every read goes through the guarded
// getters, every resource description through a guarded GetDesc. The mask validation and the
// capability bits are platform-neutral; the rest is Windows only.
#pragma once

#include <atomic>
#include <cstdint>

#include "ngx/features/native_feature_table.h"
#include "platform/ngx_abi.h"

namespace qvn {

// Sources and confidences of a frame's inputs.
enum GuideSourceKind : uint32_t {
  kGuideSourceNone = 0,
  kGuideSourceCapturedGame = 2,
  kGuideSourceSynthetic = 3,
  kGuideSourceNativeDirect = 5,
};
enum GuideConfidence : uint32_t {
  kGuideConfidenceNone = 0,
  kGuideConfidenceMedium = 2,
  kGuideConfidenceHigh = 3,
  kGuideConfidenceAuthoritative = 4,
};
enum RouteNegotiation : uint32_t {
  kRouteNegotiationNone = 0,
  kRouteNegotiationNativeDirect = 1,
  kRouteNegotiationNegotiatedSynthetic = 3,
};

enum FrameInput : uint32_t {
  kFrameInputColor = 0,
  kFrameInputOutput,
  kFrameInputDepth,
  kFrameInputMotion,
  kFrameInputExposure,
  kFrameInputJitter,
  kFrameInputReset,
  kFrameInputBiasMask,
  kFrameInputNinth,  // filled only by other producers of the frame
  kFrameInputCount,
};

struct GuideInput {
  uint32_t kind;
  uint32_t confidence;
  uint8_t present;
};

struct UnifiedNeuralFrame {
  uint32_t route_negotiation;
  GuideInput inputs[kFrameInputCount];
  uint32_t render_width, render_height, output_width, output_height;
  uint64_t capabilities;
  uint64_t frame_id;
  uint64_t present_epoch;
  uint8_t frame_id_present;
  uint8_t present_epoch_present;
  uint8_t endpoint_coherent, endpoint_proven, endpoint_same_device;
  uint8_t second_jitter;  // filled only by other producers of the frame
  // The validity bytes the readiness classification tests (control/route_contracts.h); the
  // endpoint identity matches when endpoint_same_device is set.
  uint8_t depth_convention_known, aspect_ratio_agrees, output_origin_zero;
  uint8_t depth_rect_matches, motion_rect_matches, motion_scale_valid;
  uint8_t motion_scale_finite;
  uint8_t native_create_contract_valid;
};

// Capability bits of a frame.
enum NeuralFrameCapability : uint64_t {
  kCapabilityColor = 1u << 0,
  kCapabilityOutput = 1u << 1,
  kCapabilityDepth = 1u << 2,
  kCapabilityMotion = 1u << 3,
  kCapabilityExposure = 1u << 4,
  kCapabilityJitter = 1u << 5,
  kCapabilityReset = 1u << 6,
  kCapabilityBiasMask = 1u << 7,
  kCapabilityNinth = 1u << 8,
  kCapabilityNativeCreateContract = 1u << 9,
  kCapabilityFiniteMotionScale = 1u << 10,
  kCapabilityFrameIdentity = 1u << 11,
  kCapabilityProvenEndpoint = 1u << 12,
};

uint64_t ComputeNeuralFrameCapabilities(const UnifiedNeuralFrame& frame);

struct NativeEvaluateCapture {
  ID3D12Resource* color;
  const char* color_key;
  uint8_t color_published_plain;  // under "Color"
  uint8_t color_published_dlss;   // under "DLSS.Input.Color"
  uint8_t color_keys_consistent;
  uint32_t color_base_x, color_base_y;
  ID3D12Resource* output;
  ID3D12Resource* depth;
  ID3D12Resource* motion;
  ID3D12Resource* exposure;
  ID3D12Resource* bias_mask;
  float pre_exposure;
  uint8_t pre_exposure_valid;
  uint32_t render_width, render_height, output_width, output_height, quality;
  uint32_t depth_base_x, depth_base_y, motion_base_x, motion_base_y;
  uint32_t motion_width, motion_height;
  uint32_t bias_base_x, bias_base_y;
  float motion_scale_x, motion_scale_y;
  uint8_t motion_scale_x_present, motion_scale_y_present;
  uint8_t feeder_frame;
  uint8_t bias_mask_accepted;
  UnifiedNeuralFrame frame;
};

// A record-shaped block followed by the capture it produced; the record block holds the contract
// an adoption of the evaluate stores in the record it claims.
struct NativeSrDetection {
  NativeFeatureRecord record;
  NativeEvaluateCapture capture;
  NativeCreateContract contract;
};

// The facts of a mask resource the validation needs.
struct BiasMaskDescription {
  uint8_t has_mask;
  uint8_t texture2d;  // a Texture2D with one slice, one mip and a width within 32 bits
  uint8_t same_device;
  uint32_t sample_count;
  uint8_t denies_shader_resource;
  uint64_t width;
  uint32_t height;
  uint8_t base_x_present, base_y_present;
  uint32_t base_x, base_y;
  uint32_t guide_width, guide_height;        // the active (render) domain
  uint32_t expected_width, expected_height;  // the domain the mask must cover
};

struct BiasMaskValidation {
  uint32_t status;
  uint32_t base_x, base_y;
  uint32_t guide_width, guide_height;
  uint8_t both_coordinates_present;
};

enum BiasMaskStatus : uint32_t {
  kBiasMaskAccepted = 0,
  kBiasMaskMissing = 1,
  kBiasMaskNotTexture2D = 2,
  kBiasMaskOtherDevice = 3,
  kBiasMaskMultisampled = 4,
  kBiasMaskDeniesShaderResource = 5,
  kBiasMaskOneCoordinate = 6,
  kBiasMaskEmptyDomain = 7,
  kBiasMaskDomainMismatch = 8,
  kBiasMaskOverflow = 9,
  kBiasMaskTooSmall = 10,
};

BiasMaskValidation ValidateBiasMask(const BiasMaskDescription& mask);
const char* BiasMaskStatusText(uint32_t status);

// Arms the once-per-process lines of the capture again (for test programs).
void ResetNativeSrCaptureOnceLines();

// Windows only below.
bool DetectNativeSrEvaluate(const NVSDK_NGX_Parameter* parameters, NativeSrDetection* detection);
bool CaptureNativeSrEvaluate(const NVSDK_NGX_Parameter* parameters, const NativeFeatureRecord* record,
                             NativeEvaluateCapture* capture, const char** reason);
bool ReadBiasColorMask(const NVSDK_NGX_Parameter* parameters, ID3D12Resource* output, uint32_t render_width,
                       uint32_t render_height, ID3D12Resource** mask, uint32_t* base_x, uint32_t* base_y);
void DescribeFrameProvenance(const NVSDK_NGX_Parameter* parameters, const NativeFeatureRecord* record,
                             NativeEvaluateCapture* capture);

}  // namespace qvn
