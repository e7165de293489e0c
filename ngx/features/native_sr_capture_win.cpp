// The detection and capture of a game's native super-resolution evaluate (Windows: resource
// descriptions and devices are read from the game's D3D12 objects, each call guarded).
#include <windows.h>
// The RPC headers first: d3d12.h asks for a newer rpcndr.h than mingw's only when it includes it
// first, and uses nothing of the newer version.
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include <cmath>

#include "host/addon_state.h"
#include "host/log.h"
#include "intercept/canonical/device_answers.h"
#include "ngx/features/evaluate_routing.h"
#include "ngx/features/native_sr_capture.h"
#include "ngx/geometry/parameter_access.h"
#include "ngx/pass_controls/pass_controls.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

using ngxparam::IsFiniteFloat;

std::atomic<uint32_t> g_mask_absent_logged{0};
std::atomic<uint32_t> g_mask_rejected_logged{0};
std::atomic<uint32_t> g_motion_fallback_logged{0};

bool ReadUint(const NVSDK_NGX_Parameter* p, const char* key, uint32_t* out) { return ngxparam::GetUint(p, key, out); }
bool ReadInt(const NVSDK_NGX_Parameter* p, const char* key, int32_t* out) { return ngxparam::GetInt(p, key, out); }
bool ReadFloat(const NVSDK_NGX_Parameter* p, const char* key, float* out) { return ngxparam::GetFloat(p, key, out); }

bool PublishedNumber(const NVSDK_NGX_Parameter* p, const char* key) {
  uint32_t u = 0;
  int32_t i = 0;
  return ReadInt(p, key, &i) || ReadUint(p, key, &u);
}

ID3D12Resource* ReadAliased(const NVSDK_NGX_Parameter* p, const char* primary, const char* fallback,
                            const char** key_found = nullptr) {
  ResourceLookup lookup{};
  GetResourceByAliases(p, primary, fallback, &lookup);
  if (key_found != nullptr) *key_found = lookup.key_found;
  return static_cast<ID3D12Resource*>(lookup.resource);
}

struct TextureFacts {
  bool described;
  bool texture2d;
  uint64_t width;
  uint32_t height;
  uint32_t array_size, mip_levels, sample_count;
  bool allows_uav, denies_srv;
};

TextureFacts Describe(ID3D12Resource* resource) {
  TextureFacts t{};
  D3D12_RESOURCE_DESC desc{};
  if (resource == nullptr || !GuardedInvoke([&] { resource->GetDesc(&desc); })) return t;
  t.described = true;
  t.texture2d = desc.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  t.width = desc.Width;
  t.height = desc.Height;
  t.array_size = desc.DepthOrArraySize;
  t.mip_levels = desc.MipLevels;
  t.sample_count = desc.SampleDesc.Count;
  t.allows_uav = (desc.Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS) != 0;
  t.denies_srv = (desc.Flags & D3D12_RESOURCE_FLAG_DENY_SHADER_RESOURCE) != 0;
  return t;
}

// A Texture2D that shader reads can see, at least `width` x `height`.
bool IsReadableTexture2D(ID3D12Resource* resource, uint64_t width, uint64_t height) {
  const TextureFacts t = Describe(resource);
  return t.described && t.texture2d && !t.denies_srv && t.width >= width && t.height >= height;
}

// Exactly `width` x `height`, with unordered access.
bool IsReadableTexture2DExact(ID3D12Resource* resource, uint32_t width, uint32_t height) {
  const TextureFacts t = Describe(resource);
  return t.described && t.texture2d && !t.denies_srv && t.allows_uav && t.width == width && t.height == height;
}

bool RatiosAgree(uint32_t rw, uint32_t rh, uint32_t ow, uint32_t oh) {
  const double rx = static_cast<double>(rw) / ow;
  const double ry = static_cast<double>(rh) / oh;
  if (!std::isfinite(rx) || !std::isfinite(ry)) return false;
  return std::fabs(rx - ry) <= 0.005;
}

bool Overflows(uint64_t base, uint64_t size) { return base + size > 0xFFFFFFFFull; }

// Both keys or neither; false when only one reads.
bool ReadPair(const NVSDK_NGX_Parameter* p, const char* kx, const char* ky, uint32_t* x, uint32_t* y, bool* both) {
  const bool hx = ReadUint(p, kx, x);
  const bool hy = ReadUint(p, ky, y);
  *both = hx && hy;
  return hx == hy;
}

uint32_t ReadBase(const NVSDK_NGX_Parameter* p, const char* key) {
  uint32_t v = 0;
  return ReadUint(p, key, &v) ? v : 0;
}

bool Refuse(const char** reason, const char* text) {
  if (reason != nullptr) *reason = text;
  return false;
}

}  // namespace

void ResetNativeSrCaptureOnceLines() {
  g_mask_absent_logged.store(0);
  g_mask_rejected_logged.store(0);
  g_motion_fallback_logged.store(0);
}

bool ReadBiasColorMask(const NVSDK_NGX_Parameter* parameters, ID3D12Resource* output, uint32_t render_width,
                       uint32_t render_height, ID3D12Resource** mask_out, uint32_t* base_x_out, uint32_t* base_y_out) {
  *mask_out = nullptr;
  *base_x_out = *base_y_out = 0;
  ID3D12Resource* mask = nullptr;
  if (!ngxparam::GetResource(parameters, "DLSS.Input.Bias.Current.Color.Mask", &mask) || mask == nullptr) {
    if (g_mask_absent_logged.exchange(1) == 0) {
      WriteLogLine("native DLSS bias-current-colour mask not published; continuing without "
                   "DLSS.Input.Bias.Current.Color.Mask");
    }
    return false;
  }
  BiasMaskDescription d{};
  d.has_mask = 1;
  d.base_x_present = ReadUint(parameters, "DLSS.Input.Bias.Current.Color.Subrect.Base.X", &d.base_x);
  d.base_y_present = ReadUint(parameters, "DLSS.Input.Bias.Current.Color.Subrect.Base.Y", &d.base_y);
  d.same_device = ReportSameDevice(mask, output);
  const TextureFacts t = Describe(mask);
  d.texture2d = t.described && t.texture2d && t.array_size == 1 && t.mip_levels == 1 && t.width <= 0xFFFFFFFFull;
  d.sample_count = t.sample_count;
  d.denies_shader_resource = t.denies_srv;
  d.width = t.width;
  d.height = t.height;
  d.guide_width = d.expected_width = render_width;
  d.guide_height = d.expected_height = render_height;
  const BiasMaskValidation v = ValidateBiasMask(d);
  if (v.status == kBiasMaskAccepted) {
    *mask_out = mask;
    *base_x_out = v.base_x;
    *base_y_out = v.base_y;
    return true;
  }
  if (g_mask_rejected_logged.exchange(1) == 0) {
    WriteLogLine("native DLSS bias-current-colour mask rejected: %s; active guide=%ux%u, continuing without it",
                 BiasMaskStatusText(v.status), v.guide_width, v.guide_height);
  }
  return false;
}

void DescribeFrameProvenance(const NVSDK_NGX_Parameter* parameters, const NativeFeatureRecord* record,
                             NativeEvaluateCapture* capture) {
  UnifiedNeuralFrame& f = capture->frame;
  const bool native = !capture->feeder_frame;
  f.route_negotiation = native ? kRouteNegotiationNativeDirect : kRouteNegotiationNegotiatedSynthetic;
  const GuideInput primary{native ? kGuideSourceNativeDirect : kGuideSourceSynthetic,
                           native ? kGuideConfidenceAuthoritative : kGuideConfidenceHigh, 1};
  const GuideInput guide{native ? kGuideSourceNativeDirect : kGuideSourceCapturedGame,
                         native ? kGuideConfidenceAuthoritative : kGuideConfidenceMedium, 1};
  f.inputs[kFrameInputColor] = primary;
  f.inputs[kFrameInputOutput] = primary;
  f.inputs[kFrameInputDepth] = guide;
  f.inputs[kFrameInputMotion] = guide;
  if (capture->exposure != nullptr || (capture->pre_exposure_valid && native)) f.inputs[kFrameInputExposure] = primary;
  float jx = 0, jy = 0;
  if (ReadFloat(parameters, "Jitter.Offset.X", &jx) && ReadFloat(parameters, "Jitter.Offset.Y", &jy) &&
      IsFiniteFloat(jx) && IsFiniteFloat(jy)) {
    f.inputs[kFrameInputJitter] = primary;
  }
  int32_t reset = 0;
  if (ReadInt(parameters, "Reset", &reset)) f.inputs[kFrameInputReset] = primary;
  if (capture->bias_mask_accepted) f.inputs[kFrameInputBiasMask] = primary;
  f.render_width = capture->render_width;
  f.render_height = capture->render_height;
  f.output_width = capture->output_width;
  f.output_height = capture->output_height;
  // The capture refused every frame that fails one of these before it got here.
  f.depth_convention_known = f.aspect_ratio_agrees = f.output_origin_zero = 1;
  f.depth_rect_matches = f.motion_rect_matches = 1;
  f.motion_scale_finite = IsFiniteFloat(capture->motion_scale_x) && IsFiniteFloat(capture->motion_scale_y);
  f.motion_scale_valid = f.motion_scale_finite;
  f.native_create_contract_valid = record->create_flags_valid;
  f.capabilities = ComputeNeuralFrameCapabilities(f);
}

bool CaptureNativeSrEvaluate(const NVSDK_NGX_Parameter* parameters, const NativeFeatureRecord* record,
                             NativeEvaluateCapture* capture, const char** reason) {
  if (parameters == nullptr || record == nullptr || capture == nullptr) return Refuse(reason, "invalid-arguments");
  *capture = NativeEvaluateCapture{};
  NativeEvaluateCapture& c = *capture;

  c.color = ReadAliased(parameters, "Color", "DLSS.Input.Color", &c.color_key);
  c.output = ReadAliased(parameters, "Output", "DLSS.Output");
  if (c.output == nullptr) return Refuse(reason, "missing-output");
  c.depth = ReadAliased(parameters, "Depth", "DLSS.Input.Depth");
  if (c.depth == nullptr) return Refuse(reason, "missing-depth");
  c.motion = ReadAliased(parameters, "MotionVectors", "MVec");
  if (c.motion == nullptr) return Refuse(reason, "missing-motion-vectors");
  ID3D12Resource* plain = ngxparam::GetPointerOrResource(parameters, "Color");
  ID3D12Resource* dlss = ngxparam::GetPointerOrResource(parameters, "DLSS.Input.Color");
  c.color_published_plain = plain != nullptr;
  c.color_published_dlss = dlss != nullptr;
  c.color_keys_consistent = (plain == nullptr || plain == c.color) && (dlss == nullptr || dlss == c.color);

  ngxparam::GetResource(parameters, "ExposureTexture", &c.exposure);
  float pre = 0;
  if (ReadFloat(parameters, "DLSS.Pre.Exposure", &pre)) {
    if (pre == 0.0f) pre = 1.0f;
    if (IsFiniteFloat(pre) && pre > 0.0f) {
      c.pre_exposure = pre;
      c.pre_exposure_valid = 1;
    }
  }

  if (record->uniform_scale) {
    c.render_width = record->create_width;
    c.render_height = record->create_height;
    c.output_width = record->create_out_width;
    c.output_height = record->create_out_height;
  }
  if (record->quality_valid) c.quality = record->create_quality;
  uint32_t v = 0;
  if (ReadUint(parameters, "Width", &v) && v != 0) c.render_width = v;
  if (ReadUint(parameters, "Height", &v) && v != 0) c.render_height = v;
  if (ReadUint(parameters, "OutWidth", &v) && v != 0) c.output_width = v;
  if (ReadUint(parameters, "OutHeight", &v) && v != 0) c.output_height = v;

  const TextureFacts out = Describe(c.output);
  if (!out.described || !out.texture2d || out.width == 0 || out.width > 0xFFFFFFFFull || out.height == 0) {
    return Refuse(reason, "invalid-output-resource-description");
  }
  // The back-buffer size the host saw at its last init_swapchain (0 x 0 before any).
  const uint32_t observed_width = ObservedBackBufferWidth.load(std::memory_order_acquire);
  const uint32_t observed_height = ObservedBackBufferHeight.load(std::memory_order_acquire);
  if (observed_width != 0 && observed_height != 0 && observed_width == out.width && observed_height == out.height) {
    c.output_width = static_cast<uint32_t>(out.width);
    c.output_height = out.height;
  }

  if (ReadUint(parameters, "DLSS.Render.Subrect.Dimensions.Width", &v) && v != 0) c.render_width = v;
  if (ReadUint(parameters, "DLSS.Render.Subrect.Dimensions.Height", &v) && v != 0) c.render_height = v;
  if (c.render_width == 0 || c.render_height == 0 || c.output_width < c.render_width ||
      c.output_height < c.render_height) {
    return Refuse(reason, "invalid-active-dimensions");
  }
  if (!RatiosAgree(c.render_width, c.render_height, c.output_width, c.output_height)) {
    return Refuse(reason, "aspect-ratio-mismatch");
  }

  int32_t iq = 0;
  if (ReadUint(parameters, "PerfQualityValue", &v) && v <= 5) {
    c.quality = v;
  } else if (ReadInt(parameters, "PerfQualityValue", &iq) && iq >= 0 && iq <= 5) {
    c.quality = static_cast<uint32_t>(iq);
  } else if (!record->quality_valid) {
    return Refuse(reason, "missing-quality");
  }

  c.color_base_x = ReadBase(parameters, "DLSS.Input.Color.Subrect.Base.X");
  c.color_base_y = ReadBase(parameters, "DLSS.Input.Color.Subrect.Base.Y");
  c.depth_base_x = ReadBase(parameters, "DLSS.Input.Depth.Subrect.Base.X");
  c.depth_base_y = ReadBase(parameters, "DLSS.Input.Depth.Subrect.Base.Y");
  c.motion_base_x = ReadBase(parameters, "DLSS.Input.MV.Subrect.Base.X");
  c.motion_base_y = ReadBase(parameters, "DLSS.Input.MV.Subrect.Base.Y");
  const uint32_t out_base_x = ReadBase(parameters, "DLSS.Output.Subrect.Base.X");
  const uint32_t out_base_y = ReadBase(parameters, "DLSS.Output.Subrect.Base.Y");
  if (out_base_x != 0 || out_base_y != 0) return Refuse(reason, "nonzero-output-subrect");
  const bool low_res_motion = (record->create_flags & 2u) != 0;
  c.motion_width = low_res_motion ? c.render_width : c.output_width;
  c.motion_height = low_res_motion ? c.render_height : c.output_height;
  if (Overflows(c.color_base_x, c.render_width) || Overflows(c.color_base_y, c.render_height) ||
      Overflows(c.depth_base_x, c.render_width) || Overflows(c.depth_base_y, c.render_height) ||
      Overflows(c.motion_base_x, c.motion_width) || Overflows(c.motion_base_y, c.motion_height)) {
    return Refuse(reason, "guide-subrect-overflow");
  }

  if (!IsReadableTexture2DExact(c.output, c.output_width, c.output_height)) {
    return Refuse(reason, "output-allocation-mismatch");
  }
  if (!IsReadableTexture2D(c.depth, uint64_t{c.depth_base_x} + c.render_width,
                           uint64_t{c.depth_base_y} + c.render_height)) {
    return Refuse(reason, "depth-allocation-mismatch");
  }
  if (!IsReadableTexture2D(c.motion, uint64_t{c.motion_base_x} + c.motion_width,
                           uint64_t{c.motion_base_y} + c.motion_height)) {
    return Refuse(reason, "motion-allocation-mismatch");
  }

  const GameMotionScaleMemory& remembered = record->motion_scale_memory;
  const bool last_valid = remembered.valid && remembered.render_width == c.render_width &&
                          remembered.render_height == c.render_height && remembered.output_width == c.output_width &&
                          remembered.output_height == c.output_height && remembered.quality == c.quality;
  c.motion_scale_x = last_valid ? remembered.scale_x : static_cast<float>(c.render_width);
  c.motion_scale_y = last_valid ? remembered.scale_y : static_cast<float>(c.render_height);
  float scale = 0;
  c.motion_scale_x_present = ReadFloat(parameters, "MV.Scale.X", &scale);
  if (c.motion_scale_x_present) c.motion_scale_x = scale;
  c.motion_scale_y_present = ReadFloat(parameters, "MV.Scale.Y", &scale);
  if (c.motion_scale_y_present) c.motion_scale_y = scale;
  if (!IsFiniteFloat(c.motion_scale_x) || !IsFiniteFloat(c.motion_scale_y)) {
    return Refuse(reason, "nonfinite-motion-scale");
  }
  if ((!c.motion_scale_x_present || !c.motion_scale_y_present) && g_motion_fallback_logged.exchange(1) == 0) {
    const bool both = !c.motion_scale_x_present && !c.motion_scale_y_present;
    WriteLogLine("native DLSS omitted %s%s%s; using %s motion fallback (%.3f,%.3f) for render=%ux%u",
                 !c.motion_scale_x_present ? "MV.Scale.X" : "", both ? " and " : "",
                 !c.motion_scale_y_present ? "MV.Scale.Y" : "",
                 last_valid ? "last-valid game scale" : "Reno-compatible render-size",
                 static_cast<double>(c.motion_scale_x), static_cast<double>(c.motion_scale_y), c.render_width,
                 c.render_height);
  }

  if (c.quality == 5 && (c.output_width != c.render_width || c.output_height != c.render_height)) {
    return Refuse(reason, "dlaa-not-native-resolution");
  }

  c.feeder_frame = IsFeederRecord(*record);
  if (c.feeder_frame) NativeUiSignalLatch.store(1);

  c.bias_mask_accepted =
      ReadBiasColorMask(parameters, c.output, c.render_width, c.render_height, &c.bias_mask, &c.bias_base_x,
                        &c.bias_base_y);
  DescribeFrameProvenance(parameters, record, capture);
  const EvaluateRoutes& routes = CurrentEvaluateRoutes();
  const uint32_t readiness = routes.classify_route_readiness(c.frame);
  if (readiness != 0) return Refuse(reason, routes.route_readiness_name(readiness));
  return true;
}

bool DetectNativeSrEvaluate(const NVSDK_NGX_Parameter* p, NativeSrDetection* detection) {
  *detection = NativeSrDetection{};
  if (p == nullptr) return false;
  if (PublishedNumber(p, "DLSSNR.Enabled") || ngxparam::GetPointerOrResource(p, "DLSSNR.Color") != nullptr ||
      PublishedNumber(p, "DLSSNR.InputWidth") || PublishedNumber(p, "DLSSG.EnableInterp") ||
      ngxparam::GetPointerOrResource(p, "DLSSG.Backbuffer") != nullptr || PublishedNumber(p, "DLSS.Denoise.Mode") ||
      ngxparam::GetPointerOrResource(p, "DLSS.Input.DiffuseAlbedo") != nullptr ||
      ngxparam::GetPointerOrResource(p, "DLSS.Input.SpecularAlbedo") != nullptr) {
    return false;
  }

  ID3D12Resource* color = ReadAliased(p, "Color", "DLSS.Input.Color");
  ID3D12Resource* output = ReadAliased(p, "Output", "DLSS.Output");
  ID3D12Resource* depth = ReadAliased(p, "Depth", "DLSS.Input.Depth");
  ID3D12Resource* motion = ReadAliased(p, "MotionVectors", "MVec");
  if (color == nullptr || output == nullptr || depth == nullptr || motion == nullptr || color == output) return false;

  uint32_t width = 0, height = 0;
  if (!ReadUint(p, "Width", &width) || !ReadUint(p, "Height", &height) || width == 0 || height == 0) return false;
  uint32_t sub_w = 0, sub_h = 0;
  bool subrect = false;
  if (!ReadPair(p, "DLSS.Render.Subrect.Dimensions.Width", "DLSS.Render.Subrect.Dimensions.Height", &sub_w, &sub_h,
                &subrect)) {
    return false;
  }
  if (subrect) {
    if (sub_w == 0 || sub_h == 0) return false;
    width = sub_w;
    height = sub_h;
  }

  uint32_t out_w = 0, out_h = 0;
  bool out_keys = false;
  if (!ReadPair(p, "OutWidth", "OutHeight", &out_w, &out_h, &out_keys)) return false;
  if (!out_keys) {
    const TextureFacts t = Describe(output);
    out_w = t.described && t.width <= 0xFFFFFFFFull ? static_cast<uint32_t>(t.width) : 0;
    out_h = t.described ? t.height : 0;
  }
  if (out_w == 0 || out_h == 0 || out_w < width || out_h < height || !RatiosAgree(width, height, out_w, out_h)) {
    return false;
  }

  uint32_t quality = 0;
  int32_t iq = 0;
  bool quality_valid = false;
  if (ReadUint(p, "PerfQualityValue", &quality)) {
    if (quality > 5) return false;
    quality_valid = true;
  } else if (ReadInt(p, "PerfQualityValue", &iq)) {
    if (iq < 0 || iq > 5) return false;
    quality = static_cast<uint32_t>(iq);
    quality_valid = true;
  }

  const bool aliases = ParameterResourceEquals(p, "DLSS.Input.Color", color) &&
                       ParameterResourceEquals(p, "DLSS.Output", output) &&
                       ParameterResourceEquals(p, "DLSS.Input.Depth", depth);
  if (!subrect && !(quality_valid && aliases)) return false;
  if (quality_valid && quality == 5 && (out_w != width || out_h != height)) return false;

  uint32_t masks[2] = {1, 1};
  const char* mask_keys[2] = {"CreationNodeMask", "VisibilityNodeMask"};
  for (int i = 0; i < 2; ++i) {
    uint32_t u = 0;
    int32_t s = 0;
    if (ReadUint(p, mask_keys[i], &u)) {
      masks[i] = u;
    } else if (ReadInt(p, mask_keys[i], &s)) {
      if (s < 0) return false;
      masks[i] = static_cast<uint32_t>(s);
    }
    if (masks[i] != 1) return false;
  }

  int32_t int_flags = 0;
  uint32_t flags = 0;
  if (ReadInt(p, "DLSS.Feature.Create.Flags", &int_flags)) {
    if (int_flags < 0) return false;
    flags = static_cast<uint32_t>(int_flags);
  } else if (!ReadUint(p, "DLSS.Feature.Create.Flags", &flags)) {
    return false;
  }

  const uint32_t base_x = ReadBase(p, "DLSS.Input.Color.Subrect.Base.X");
  const uint32_t base_y = ReadBase(p, "DLSS.Input.Color.Subrect.Base.Y");
  if (Overflows(base_x, width) || Overflows(base_y, height)) return false;
  if (!IsReadableTexture2D(color, uint64_t{base_x} + width, uint64_t{base_y} + height)) return false;

  float jx = 0, jy = 0;
  const bool hx = ReadFloat(p, "Jitter.Offset.X", &jx);
  const bool hy = ReadFloat(p, "Jitter.Offset.Y", &jy);
  if (hx != hy) return false;
  if (hx && (!IsFiniteFloat(jx) || !IsFiniteFloat(jy))) return false;
  if (subrect && !(quality_valid && aliases) && !hx) return false;

  detection->contract = NativeCreateContract{.width = width,
                                             .height = height,
                                             .out_width = out_w,
                                             .out_height = out_h,
                                             .quality = quality,
                                             .uniform_scale = 1,
                                             .quality_valid = 1,
                                             .adopted_at_evaluate = 1,
                                             .creation_node_mask = 1,
                                             .visibility_node_mask = 1,
                                             .flags = flags,
                                             .flags_valid = 1};
  StoreNativeCreateContract(&detection->record, detection->contract);
  return CaptureNativeSrEvaluate(p, &detection->record, &detection->capture, nullptr);
}

}  // namespace qvn
