/*
 * Reads the size, scale, rectangle and resource entries of one NVSDK_NGX_Parameter object and
 * checks that they agree. ReadDimensionAliases gathers the sizes into a record, the two contract
 * predicates judge that record alone, and the resource checks add texture shapes obtained through
 * ResourceDescriber. CheckOwnerCarrierGuideContract chains them: read, upscale rules, creation
 * sizes, textures, then input rectangles. ResourceDescriber is the only shared state and must be
 * set before a check that needs a texture can pass. The remaining probes resolve keys that have
 * several names and report what they find without judging sizes.
 */
#include "ngx/geometry/dimension_aliases.h"

#include <cmath>

#include "ngx/geometry/parameter_access.h"

namespace qvn {

// While this is null, Describe returns false, so a check that needs a texture's shape fails
// instead of passing unseen.
std::atomic<DescribeResourceFn> ResourceDescriber{nullptr};

namespace {

using namespace ngxparam;

// The twelve unsigned size keys, in record order.
struct SizeKey {
  const char* key;
  // A pointer to member lets one table drive reading, writing and comparing. A key added here
  // joins all three, but the contract predicates name their fields by hand and need their own
  // change.
  uint32_t DimensionAliases::*field;
};
constexpr SizeKey kSizeKeys[12] = {
    {"Width", &DimensionAliases::width},
    {"Height", &DimensionAliases::height},
    {"OutWidth", &DimensionAliases::out_width},
    {"OutHeight", &DimensionAliases::out_height},
    {"DLSSNR.Width", &DimensionAliases::nr_width},
    {"DLSSNR.Height", &DimensionAliases::nr_height},
    {"DLSSNR.InputWidth", &DimensionAliases::input_width},
    {"DLSSNR.InputHeight", &DimensionAliases::input_height},
    {"DLSSNR.OutputWidth", &DimensionAliases::output_width},
    {"DLSSNR.OutputHeight", &DimensionAliases::output_height},
    {"DLSSNR.Output.Width", &DimensionAliases::nr_output_width},
    {"DLSSNR.Output.Height", &DimensionAliases::nr_output_height},
};
// Kept apart from the size keys because these four are optional as a group; subrect_present says
// whether they count.
constexpr SizeKey kSubrectKeys[4] = {
    {"DLSSNR.OutputSubrectBaseX", &DimensionAliases::subrect_x},
    {"DLSSNR.OutputSubrectBaseY", &DimensionAliases::subrect_y},
    {"DLSSNR.OutputSubrectWidth", &DimensionAliases::subrect_width},
    {"DLSSNR.OutputSubrectHeight", &DimensionAliases::subrect_height},
};

// The bound is inclusive, and a NaN on either side gives false, so it can never pass as close.
bool Near(float a, float b, float tolerance) { return std::fabs(a - b) <= tolerance; }

// Goes on after a miss, so that *found can tell "none" from "some". With only base X and width
// present it returns false with *found at 2, and those two fields of the record are already
// overwritten.
bool ReadSubrectKeys(const NVSDK_NGX_Parameter* parameters, DimensionAliases* record, int* found) {
  *found = 0;
  for (const SizeKey& key : kSubrectKeys) {
    uint32_t value = 0;
    if (GetUint(parameters, key.key, &value)) {
      record->*key.field = value;
      ++*found;
    }
  }
  return *found == 4;
}

// A null resource or an unset describer ends the test before the call. The shape is zeroed first,
// so in those cases it holds array_size 0, which IsSimpleTexture rejects.
bool Describe(ID3D12Resource* resource, ResourceShape* shape) {
  const DescribeResourceFn describe = ResourceDescriber.load();
  *shape = ResourceShape{};
  return resource != nullptr && describe != nullptr && describe(resource, shape);
}

// With one slice, one mip level and one sample, width and height describe the whole surface that
// the rectangles are measured against.
bool IsSimpleTexture(const ResourceShape& shape) {
  return shape.texture2d && shape.array_size == 1 && shape.mip_levels == 1 && shape.sample_count == 1;
}

// Stops at the first missing key, so use out only after a true result. It also serves for any four
// unsigned keys, not just rectangles.
bool ReadRect(const NVSDK_NGX_Parameter* parameters, const char* const (&keys)[4], uint32_t (&out)[4]) {
  for (int i = 0; i < 4; ++i)
    if (!GetUint(parameters, keys[i], &out[i])) return false;
  return true;
}

// Expects the order x, y, width, height, which the key arrays must follow. Only a rectangle at the
// origin with exactly this size passes.
bool RectIs(const uint32_t (&rect)[4], uint32_t width, uint32_t height) {
  return rect[0] == 0 && rect[1] == 0 && rect[2] == width && rect[3] == height;
}

}  // namespace

// Any missing size, scale or upscaling key fails the read and may leave the record partly filled.
// Quality is the exception: without it the read still succeeds, with quality_present at 0.
bool ReadDimensionAliases(const NVSDK_NGX_Parameter* parameters, bool with_subrect, DimensionAliases* record) {
  *record = DimensionAliases{};
  for (const SizeKey& key : kSizeKeys)
    if (!GetUint(parameters, key.key, &(record->*key.field))) return false;
  if (!GetFloat(parameters, "DLSSNR.ScalingRatio", &record->scaling_ratio) ||
      !GetFloat(parameters, "DLSSNR.Scale", &record->scale) ||
      !GetInt(parameters, "DLSSNR.Upscaling", &record->upscaling)) {
    return false;
  }
  if (!IsFiniteFloat(record->scaling_ratio) || !IsFiniteFloat(record->scale)) return false;
  uint32_t quality = 0;
  int32_t signed_quality = 0;
  // The unsigned form is tried first, then the signed one, and quality_signed remembers which
  // worked so that a later write uses the same type. A value out of range counts as absent: if
  // both reads give 6, neither branch is taken.
  if (GetUint(parameters, "PerfQualityValue", &quality) && quality <= 5) {
    record->quality = quality;
    record->quality_present = 1;
  } else if (GetInt(parameters, "PerfQualityValue", &signed_quality) && signed_quality >= 0 && signed_quality <= 5) {
    record->quality = static_cast<uint32_t>(signed_quality);
    record->quality_present = 1;
    record->quality_signed = 1;
  }
  if (with_subrect) {
    // Set before the keys are read, so after a failed read it is 1 although the rectangle is
    // incomplete.
    record->subrect_present = 1;
    int found = 0;
    if (!ReadSubrectKeys(parameters, record, &found)) return false;
  }
  return true;
}

// An absent quality or rectangle is skipped, not cleared, so a value already on the object stays
// there.
void WriteDimensionAliases(NVSDK_NGX_Parameter* parameters, const DimensionAliases& record) {
  for (const SizeKey& key : kSizeKeys) SetUint(parameters, key.key, record.*key.field);
  SetFloat(parameters, "DLSSNR.ScalingRatio", record.scaling_ratio);
  SetFloat(parameters, "DLSSNR.Scale", record.scale);
  SetInt(parameters, "DLSSNR.Upscaling", record.upscaling);
  if (record.quality_present) {
    if (record.quality_signed) {
      SetInt(parameters, "PerfQualityValue", static_cast<int32_t>(record.quality));
    } else {
      SetUint(parameters, "PerfQualityValue", record.quality);
    }
  }
  if (record.subrect_present) {
    for (const SizeKey& key : kSubrectKeys) SetUint(parameters, key.key, record.*key.field);
  }
}

// The written values remain on the object even when the comparison fails; nothing is rolled back.
bool VerifyDimensionAliases(NVSDK_NGX_Parameter* parameters, const DimensionAliases& record) {
  WriteDimensionAliases(parameters, record);
  DimensionAliases back;
  if (!ReadDimensionAliases(parameters, record.subrect_present != 0, &back)) return false;
  for (const SizeKey& key : kSizeKeys)
    if (back.*key.field != record.*key.field) return false;
  // Ordered equality: a NaN never matches.
  if (!(back.scaling_ratio == record.scaling_ratio) || !(back.scale == record.scale)) return false;
  if (back.upscaling != record.upscaling) return false;
  // Fails when the record has no quality but the object still holds one between 0 and 5, because
  // the write left it alone.
  if (back.quality_present != record.quality_present) return false;
  // The type has to survive as well. A quality written as signed that then reads as unsigned comes
  // back with quality_signed at 0 and fails.
  if (record.quality_present && (back.quality != record.quality || back.quality_signed != record.quality_signed)) {
    return false;
  }
  if (back.subrect_present != record.subrect_present) return false;
  if (record.subrect_present) {
    for (const SizeKey& key : kSubrectKeys)
      if (back.*key.field != record.*key.field) return false;
  }
  return true;
}

int ClassifyOutputSubrect(const NVSDK_NGX_Parameter* parameters, DimensionAliases* record) {
  int found = 0;
  if (ReadSubrectKeys(parameters, record, &found)) {
    record->subrect_present = 1;
    return 1;
  }
  // With none of the keys found, subrect_present keeps whatever value the caller had in it.
  if (found == 0) return 0;
  // Some rectangle fields have been overwritten by now; clearing the flag stops the predicates
  // from using the mixture.
  record->subrect_present = 0;
  return 2;
}

// All six widths must match, all six heights must match, and both scales must lie within 0.001 of
// 1. With 1920x1080 throughout, a scale of 1.0005 passes and 1.002 fails. Quality plays no part.
bool CheckExactNativeContract(const DimensionAliases& r) {
  if (r.width == 0 || r.height == 0 || r.upscaling != 0) return false;
  const uint32_t widths[] = {r.out_width, r.nr_width, r.input_width, r.output_width, r.nr_output_width};
  const uint32_t heights[] = {r.out_height, r.nr_height, r.input_height, r.output_height, r.nr_output_height};
  for (uint32_t w : widths)
    if (w != r.width) return false;
  for (uint32_t h : heights)
    if (h != r.height) return false;
  if (!Near(r.scaling_ratio, 1.0f, 0.001f) || !Near(r.scale, 1.0f, 0.001f)) return false;
  // A missing rectangle is accepted, but one that is present must cover the full frame.
  if (r.subrect_present &&
      (r.subrect_x != 0 || r.subrect_y != 0 || r.subrect_width != r.width || r.subrect_height != r.height)) {
    return false;
  }
  return true;
}

bool CheckUpscaleContract(const DimensionAliases& r) {
  if (r.input_width == 0 || r.input_height == 0 || r.output_width == 0 || r.output_height == 0) return false;
  if (r.output_width < r.input_width || r.output_height < r.input_height) return false;
  // Equal sizes are the case of CheckExactNativeContract. Growth on one axis is enough here if the
  // ratios stay close: 1918x1080 to 1920x1080 gives 0.9990 and 1.0, which passes.
  if (r.output_width == r.input_width && r.output_height == r.input_height) return false;
  // Narrower than the read, which accepts 0 to 5: here quality must be present and at most 4.
  if (r.upscaling != 1 || !r.quality_present || r.quality >= 5) return false;
  // Input over output, so never above 1. 1280x720 to 1920x1080 gives 0.6667 on both axes; 1280x800
  // to the same output gives 0.6667 and 0.7407 and is refused.
  const float ratio = static_cast<float>(r.input_width) / static_cast<float>(r.output_width);
  const float ratio_y = static_cast<float>(r.input_height) / static_cast<float>(r.output_height);
  if (!Near(ratio, ratio_y, 0.005f)) return false;
  // The similar names follow different sides: "Width" and "Height" must equal the input, while
  // "DLSSNR.Width" and "DLSSNR.Height" must equal the output.
  if (r.width != r.input_width || r.height != r.input_height) return false;
  if (r.out_width != r.output_width || r.out_height != r.output_height) return false;
  if (r.nr_width != r.output_width || r.nr_height != r.output_height) return false;
  if (r.nr_output_width != r.output_width || r.nr_output_height != r.output_height) return false;
  // Both scale keys use the same direction, input over output. For 1280 to 1920 they must be near
  // 0.6667, and 1.5 is refused.
  if (!Near(r.scaling_ratio, ratio, 0.005f) || !Near(r.scale, ratio, 0.005f)) return false;
  if (r.subrect_present && (r.subrect_x != 0 || r.subrect_y != 0 || r.subrect_width != r.output_width ||
                            r.subrect_height != r.output_height)) {
    return false;
  }
  return true;
}

// Covers the same-size case: color and output textures have one common size, and the size keys and
// both rectangles must repeat it exactly. It reads just the twelve keys it needs, so it does not
// depend on the full set of aliases.
bool CheckPrivateSubrectContract(const NVSDK_NGX_Parameter* parameters, ID3D12Resource* color,
                                 ID3D12Resource* output) {
  ResourceShape c, o;
  if (!Describe(color, &c) || !Describe(output, &o)) return false;
  if (!IsSimpleTexture(c) || !IsSimpleTexture(o)) return false;
  if (c.format != kFormatR16G16B16A16Float || o.format != kFormatR16G16B16A16Float) return false;
  if (c.denies_shader_resource) return false;
  if (c.width != o.width || c.height != o.height || c.width > 0xFFFFFFFFull) return false;
  // The width is 64 bits wide in ResourceShape, so the bound above must come before this cast.
  // Without it 0x100000780 would be cut to 0x780 and pass for 1920.
  const uint32_t w = static_cast<uint32_t>(c.width), h = c.height;
  uint32_t sizes[4];
  static constexpr const char* kSizeKeysOnly[4] = {"DLSSNR.InputWidth", "DLSSNR.InputHeight", "DLSSNR.OutputWidth",
                                                   "DLSSNR.OutputHeight"};
  static constexpr const char* kColorRect[4] = {"DLSSNR.ColorSubrectBaseX", "DLSSNR.ColorSubrectBaseY",
                                                "DLSSNR.ColorSubrectWidth", "DLSSNR.ColorSubrectHeight"};
  static constexpr const char* kOutputRect[4] = {"DLSSNR.OutputSubrectBaseX", "DLSSNR.OutputSubrectBaseY",
                                                 "DLSSNR.OutputSubrectWidth", "DLSSNR.OutputSubrectHeight"};
  uint32_t color_rect[4], output_rect[4];
  if (!ReadRect(parameters, kSizeKeysOnly, sizes) || !ReadRect(parameters, kColorRect, color_rect) ||
      !ReadRect(parameters, kOutputRect, output_rect)) {
    return false;
  }
  return sizes[0] == w && sizes[1] == h && sizes[2] == w && sizes[3] == h && RectIs(color_rect, w, h) &&
         RectIs(output_rect, w, h);
}

// A missing or null resource passes, and its rectangle keys are then not read. The texture may be
// larger than the wanted size but the rectangle may not: for 1280x720, a 1920x1080 texture passes
// only with a 1280x720 rectangle at the origin.
bool CheckResourceParameterSubrect(const NVSDK_NGX_Parameter* parameters, const char* resource_key,
                                   const char* base_x_key, const char* base_y_key, const char* width_key,
                                   const char* height_key, uint32_t width, uint32_t height) {
  const ParameterAlias alias = ResolveParameterAlias(parameters, resource_key);
  if (!alias.present || alias.pointer == nullptr) return true;  // optional
  ResourceShape shape;
  if (!Describe(static_cast<ID3D12Resource*>(alias.pointer), &shape)) return false;
  if (!IsSimpleTexture(shape) || shape.denies_shader_resource || shape.width < width || shape.height < height) {
    return false;
  }
  const char* const keys[4] = {base_x_key, base_y_key, width_key, height_key};
  uint32_t rect[4];
  for (int i = 0; i < 4; ++i)
    if (!GetUint(parameters, keys[i], &rect[i])) return false;
  return RectIs(rect, width, height);
}

bool CheckOwnerCarrierGuideContract(const NVSDK_NGX_Parameter* parameters, const OwnerContractSizes& pair,
                                    ID3D12Resource* color, ID3D12Resource* output, DimensionAliases* record_out) {
  if (!pair.upscale_owner) return false;
  DimensionAliases r;
  if (!ReadDimensionAliases(parameters, true, &r) || !CheckUpscaleContract(r)) return false;
  // Written as soon as the aliases pass, so the caller can receive a filled record together with a
  // false result from a later check.
  if (record_out != nullptr) *record_out = r;
  // The keys can agree with each other and still describe another pair, so they are also held
  // against the sizes from creation.
  if (pair.input_width != r.input_width || pair.input_height != r.input_height ||
      pair.output_width != r.output_width || pair.output_height != r.output_height) {
    return false;
  }
  ResourceShape c, o;
  if (!Describe(color, &c) || !Describe(output, &o)) return false;
  if (!IsSimpleTexture(c) || !IsSimpleTexture(o)) return false;
  if (c.format != kFormatR16G16B16A16Float || o.format != kFormatR16G16B16A16Float) return false;
  // Unlike CheckPrivateSubrectContract, the output must allow unordered access. In return, the
  // textures may be larger than the sizes in the keys, as the next test only sets a minimum.
  if (c.denies_shader_resource || !o.allows_unordered_access) return false;
  if (c.width < r.input_width || c.height < r.input_height || o.width < r.output_width || o.height < r.output_height) {
    return false;
  }
  // Depth and motion vectors are both measured at input size, not output size, and each is
  // optional.
  if (!CheckResourceParameterSubrect(parameters, "DLSSNR.Depth", "DLSSNR.DepthSubrectBaseX",
                                     "DLSSNR.DepthSubrectBaseY", "DLSSNR.DepthSubrectWidth",
                                     "DLSSNR.DepthSubrectHeight", r.input_width, r.input_height) ||
      !CheckResourceParameterSubrect(parameters, "DLSSNR.MVec", "DLSSNR.MVecSubrectBaseX", "DLSSNR.MVecSubrectBaseY",
                                     "DLSSNR.MVecSubrectWidth", "DLSSNR.MVecSubrectHeight", r.input_width,
                                     r.input_height)) {
    return false;
  }
  static constexpr const char* kColorRect[4] = {"DLSSNR.ColorSubrectBaseX", "DLSSNR.ColorSubrectBaseY",
                                                "DLSSNR.ColorSubrectWidth", "DLSSNR.ColorSubrectHeight"};
  uint32_t rect[4];
  // The color rectangle is required and covers the input. The output rectangle needs no test here,
  // since the read above demanded it and CheckUpscaleContract compared it with the output size.
  return ReadRect(parameters, kColorRect, rect) && RectIs(rect, r.input_width, r.input_height);
}

// Asks both getters, since a key may answer to either type. A non-null plain pointer wins;
// otherwise the resource is used. The result can be present with a null pointer, so callers must
// test both.
ParameterAlias ResolveParameterAlias(const NVSDK_NGX_Parameter* parameters, const char* key) {
  ParameterAlias alias{key, nullptr, false};
  void* pointer = nullptr;
  ID3D12Resource* resource = nullptr;
  const bool pointer_read = GetPointer(parameters, key, &pointer);
  const bool resource_read = GetResource(parameters, key, &resource);
  alias.present = pointer_read || resource_read;
  if (pointer_read && pointer != nullptr) {
    alias.pointer = pointer;
  } else if (resource_read) {
    alias.pointer = resource;
  }
  return alias;
}

GuideResources ResolveGuideResources(const NVSDK_NGX_Parameter* parameters) {
  static constexpr const char* kKeys[5] = {"DLSSNR.Depth", "Depth", "DLSSNR.MVec", "MVec", "MotionVectors"};
  GuideResources guides{};
  // All five names are resolved even after a match, so the aliases array shows every candidate.
  // The loops below rely on this order: 0 and 1 are depth, 2 to 4 motion. With "DLSSNR.Depth" null
  // and "Depth" set, "Depth" is chosen.
  for (int i = 0; i < 5; ++i) guides.aliases[i] = ResolveParameterAlias(parameters, kKeys[i]);
  for (int i = 0; i < 2 && !guides.depth_found; ++i) {
    if (guides.aliases[i].present && guides.aliases[i].pointer != nullptr) {
      guides.depth = guides.aliases[i].pointer;
      guides.depth_found = true;
    }
  }
  for (int i = 2; i < 5 && !guides.motion_found; ++i) {
    if (guides.aliases[i].present && guides.aliases[i].pointer != nullptr) {
      guides.motion_vectors = guides.aliases[i].pointer;
      guides.motion_found = true;
    }
  }
  return guides;
}

MotionVectorScalePair ReadMotionVectorScalePair(const NVSDK_NGX_Parameter* parameters, const char* x_key,
                                                const char* y_key) {
  // Both values start at 0, so a zero alone does not show whether the key was read; x_read and
  // y_read do. Zero and negative scales count as valid.
  MotionVectorScalePair pair{x_key, y_key, 0.0f, 0.0f, false, false, false};
  pair.x_read = GetFloat(parameters, x_key, &pair.x);
  pair.y_read = GetFloat(parameters, y_key, &pair.y);
  pair.valid = pair.x_read && pair.y_read && IsFiniteFloat(pair.x) && IsFiniteFloat(pair.y);
  return pair;
}

MotionVectorScaleProbe SnapshotMotionVectorScale(const NVSDK_NGX_Parameter* parameters) {
  MotionVectorScaleProbe probe{};
  probe.pairs[0] = ReadMotionVectorScalePair(parameters, "DLSSNR.MVecScaleX", "DLSSNR.MVecScaleY");
  probe.pairs[1] = ReadMotionVectorScalePair(parameters, "MV.Scale.X", "MV.Scale.Y");
  for (const MotionVectorScalePair& pair : probe.pairs) {
    if (pair.valid) probe.any_valid = true;
    // A pair with neither axis readable is just absent and sets no flag. Both flags can be true at
    // once, for example when the first pair is finite and the second has only X. The two pairs are
    // not compared with each other.
    if (pair.x_read != pair.y_read || (pair.x_read && pair.y_read && !pair.valid)) probe.inconsistent = true;
  }
  return probe;
}

// The array order decides which key is reported when several are set, and a key holding null is
// passed over. The result points to a string literal, so the caller has nothing to free.
const char* FindOptionalPrivateSurface(const NVSDK_NGX_Parameter* parameters) {
  static constexpr const char* kKeys[] = {"DLSSNR.Backbuffer", "DLSSNR.BidirectionalDistortionField",
                                          "DLSSNR.ControlMask", "DLSSNR.UI", "DLSSNR.UIAlpha"};
  for (const char* key : kKeys) {
    void* pointer = nullptr;
    if (ngxparam::GetPointer(parameters, key, &pointer) && pointer != nullptr) return key;
  }
  return nullptr;
}

}  // namespace qvn
