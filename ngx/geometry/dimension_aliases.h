// The geometry of a feature-18 create or evaluate as its many parameter keys describe it: one
// record of every size alias ("Width", "OutWidth", "DLSSNR.Width", "DLSSNR.InputWidth", ...),
// its reading, writing and read-back verification, the native (1:1) and upscaling contract
// predicates over it, the resource subrect checks, and the small parameter probes the pair
// engine uses around them. Works on any NVSDK_NGX_Parameter through its Get and Set slots, each
// call guarded. Platform-neutral; resources are described through a seam that the Windows side
// fills (ResourceDescriber).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/ngx_abi.h"

namespace qvn {

struct DimensionAliases {
  uint32_t width, height;                  // "Width", "Height"
  uint32_t out_width, out_height;          // "OutWidth", "OutHeight"
  uint32_t nr_width, nr_height;            // "DLSSNR.Width", "DLSSNR.Height"
  uint32_t input_width, input_height;      // "DLSSNR.InputWidth", "DLSSNR.InputHeight"
  uint32_t output_width, output_height;    // "DLSSNR.OutputWidth", "DLSSNR.OutputHeight"
  uint32_t nr_output_width, nr_output_height;  // "DLSSNR.Output.Width", "DLSSNR.Output.Height"
  float scaling_ratio;                     // "DLSSNR.ScalingRatio"
  float scale;                             // "DLSSNR.Scale"
  int32_t upscaling;                       // "DLSSNR.Upscaling" (int)
  uint32_t quality;                        // "PerfQualityValue", 0..5
  uint32_t subrect_x, subrect_y, subrect_width, subrect_height;  // "DLSSNR.OutputSubrect*"
  uint8_t quality_present;
  uint8_t quality_signed;                  // stored as a signed int on the object
  uint8_t subrect_present;
};

bool ReadDimensionAliases(const NVSDK_NGX_Parameter* parameters, bool with_subrect, DimensionAliases* record);
void WriteDimensionAliases(NVSDK_NGX_Parameter* parameters, const DimensionAliases& record);
// Writes, then reads back with the record's own subrect flag and compares every field.
bool VerifyDimensionAliases(NVSDK_NGX_Parameter* parameters, const DimensionAliases& record);
// 0 none of the four output subrect keys, 1 all four (read into the record), 2 some.
int ClassifyOutputSubrect(const NVSDK_NGX_Parameter* parameters, DimensionAliases* record);

bool CheckExactNativeContract(const DimensionAliases& record);
bool CheckUpscaleContract(const DimensionAliases& record);

// What the checks need of a Direct3D 12 resource.
struct ResourceShape {
  bool texture2d;
  uint64_t width;
  uint32_t height;
  uint32_t array_size;
  uint32_t mip_levels;
  uint32_t sample_count;
  uint32_t format;  // DXGI_FORMAT
  bool denies_shader_resource;
  bool allows_unordered_access;
};
constexpr uint32_t kFormatR16G16B16A16Float = 10;
// Fills *shape from the resource (guarded); false when it cannot be described.
using DescribeResourceFn = bool (*)(ID3D12Resource* resource, ResourceShape* shape);
extern std::atomic<DescribeResourceFn> ResourceDescriber;

bool CheckPrivateSubrectContract(const NVSDK_NGX_Parameter* parameters, ID3D12Resource* color,
                                 ID3D12Resource* output);
bool CheckResourceParameterSubrect(const NVSDK_NGX_Parameter* parameters, const char* resource_key,
                                   const char* base_x_key, const char* base_y_key, const char* width_key,
                                   const char* height_key, uint32_t width, uint32_t height);

// The sizes a pair was created with, as the upscale owner's evaluate-time check compares them.
struct OwnerContractSizes {
  bool upscale_owner;
  uint32_t input_width, input_height, output_width, output_height;
};
bool CheckOwnerCarrierGuideContract(const NVSDK_NGX_Parameter* parameters, const OwnerContractSizes& pair,
                                    ID3D12Resource* color, ID3D12Resource* output, DimensionAliases* record_out);

struct ParameterAlias {
  const char* key;
  void* pointer;
  bool present;
};
ParameterAlias ResolveParameterAlias(const NVSDK_NGX_Parameter* parameters, const char* key);

struct GuideResources {
  ParameterAlias aliases[5];  // "DLSSNR.Depth", "Depth", "DLSSNR.MVec", "MVec", "MotionVectors"
  void* depth;
  void* motion_vectors;
  bool depth_found;
  bool motion_found;
};
GuideResources ResolveGuideResources(const NVSDK_NGX_Parameter* parameters);

struct MotionVectorScalePair {
  const char* x_key;
  const char* y_key;
  float x, y;
  bool x_read, y_read;
  bool valid;  // both read and both finite
};
MotionVectorScalePair ReadMotionVectorScalePair(const NVSDK_NGX_Parameter* parameters, const char* x_key,
                                                const char* y_key);
struct MotionVectorScaleProbe {
  MotionVectorScalePair pairs[2];  // "DLSSNR.MVecScaleX/Y", "MV.Scale.X/Y"
  bool any_valid;
  bool inconsistent;  // a pair read on one axis only, or on both but not finite
};
MotionVectorScaleProbe SnapshotMotionVectorScale(const NVSDK_NGX_Parameter* parameters);

// The first optional private surface key that reads as a non-null pointer, or null.
const char* FindOptionalPrivateSurface(const NVSDK_NGX_Parameter* parameters);

}  // namespace qvn
