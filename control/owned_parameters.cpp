/*
 * Validates a route's codec and native capture, then writes the key set of one feature-18
 * evaluation into the runtime's parameter object. PopulateOwnedFeature18Parameters finishes its
 * checks before the first write, picks the target and calls WriteKeys, which clears leftovers and
 * then fills the numbered groups. A Writer carries the target and gathers setter failures, so one
 * failed key does not stop the others but makes the result false. The game's parameters are read
 * only for Reset and, on the Upstream route, jitter.
 */
#include "control/owned_parameters.h"

#include "control/readable_texture.h"
#include "host/config/settings_records.h"
#include "host/log.h"
#include "ngx/features/native_sr_capture.h"
#include "ngx/geometry/parameter_access.h"
#include "ngx/isolated/isolated_call.h"
#include "ngx/parameter_map.h"
#include "ngx/pass_controls/pass_controls.h"

namespace qvn {

namespace {

std::atomic<uint32_t> g_mask_forwarded_logged{0};
std::atomic<uint32_t> g_mask_omitted_logged{0};

// The compare-exchange gives true to one caller only until the flag is set back to 0, even when
// several threads arrive together.
bool FirstTime(std::atomic<uint32_t>& flag) {
  uint32_t expected = 0;
  return flag.compare_exchange_strong(expected, 1);
}

// The writes of one population; remembers whether any setter failed (raised).
struct Writer {
  NVSDK_NGX_Parameter* target;
  bool ok = true;
  // The setter runs before its result is merged with &=, so keys after a failure are still
  // written.
  void R(const char* key, ID3D12Resource* v) { ok &= ngxparam::SetResource(target, key, v); }
  void P(const char* key, void* v) { ok &= ngxparam::SetPointer(target, key, v); }
  void U(const char* key, uint32_t v) { ok &= ngxparam::SetUint(target, key, v); }
  void I(const char* key, int32_t v) { ok &= ngxparam::SetInt(target, key, v); }
  void F(const char* key, float v) { ok &= ngxparam::SetFloat(target, key, v); }
};

constexpr const char* kBiasMask = "DLSS.Input.Bias.Current.Color.Mask";
constexpr const char* kBiasBaseX = "DLSS.Input.Bias.Current.Color.Subrect.Base.X";
constexpr const char* kBiasBaseY = "DLSS.Input.Bias.Current.Color.Subrect.Base.Y";
constexpr const char* kJitterX = "Jitter.Offset.X";
constexpr const char* kJitterY = "Jitter.Offset.Y";

// Live mode 1 forces 0 and mode 2 forces 1. With other values the correction is on when the caller
// forces it or the capture belongs to a feeder frame.
uint32_t UiCorrection(uint8_t force, const NativeEvaluateCapture& capture) {
  const int32_t mode = LoadLiveInt(LiveSettings.ui_correction_mode);
  if (mode == 1) return 0;
  if (mode == 2) return 1;
  return force != 0 || capture.feeder_frame != 0 ? 1 : 0;
}

void WriteKeys(Writer& w, NgxParameterMap* erasable, const OwnedCodecView& codec, const NVSDK_NGX_Parameter* game,
               const NativeEvaluateCapture& c, uint32_t create_flags, uint8_t upstream, uint8_t force_ui) {
  const uint32_t W = codec.work_width, H = codec.work_height;
  // 1. Stale inputs of an earlier evaluation.
  if (erasable != nullptr) {
    // These five keys are set again only under conditions (groups 3 and 12), so a value from the
    // last evaluation would otherwise survive into this one. The clearing must stay ahead of those
    // groups.
    for (const char* key : {kBiasMask, kBiasBaseX, kBiasBaseY, kJitterX, kJitterY}) erasable->EraseParameter(key);
  } else {
    w.R(kBiasMask, nullptr);
    w.U(kBiasBaseX, 0);
    w.U(kBiasBaseY, 0);
    w.F(kJitterX, 0.0f);
    w.F(kJitterY, 0.0f);
  }
  // 2. Resources.
  w.R("Color", codec.color);
  // Colour and output are the codec's carriers, while depth and motion come from the native
  // capture. Each goes in under a plain name and a DLSSNR name.
  w.R("Output", codec.output);
  w.R("Depth", c.depth);
  w.R("MotionVectors", c.motion);
  w.R("MVec", c.motion);
  w.R("DLSSNR.Color", codec.color);
  w.R("DLSSNR.Output", codec.output);
  w.R("DLSSNR.Depth", c.depth);
  w.R("DLSSNR.MVec", c.motion);
  // 3. The game's bias-current-colour mask, when it covers the work domain.
  if (c.bias_mask != nullptr && c.bias_mask_accepted) {
    // The mask goes through only when its size equals the work size. A 1280x720 guide with
    // 1920x1080 work size leaves the keys as group 1 cleared them.
    if (c.render_width == W && c.render_height == H) {
      w.R(kBiasMask, c.bias_mask);
      w.U(kBiasBaseX, c.bias_base_x);
      w.U(kBiasBaseY, c.bias_base_y);
      if (FirstTime(g_mask_forwarded_logged)) {
        WriteLogLine("native DLSS bias-current-colour mask accepted and forwarded at origin=(%u,%u), guide=%ux%u",
                     c.bias_base_x, c.bias_base_y, c.render_width, c.render_height);
      }
    } else if (FirstTime(g_mask_omitted_logged)) {
      WriteLogLine("native DLSS bias-current-colour mask validated but omitted: guide domain %ux%u does not match "
                   "neural work domain %ux%u",
                   c.render_width, c.render_height, W, H);
    }
  }
  // 4. Sizes. PerfQualityValue is an int key of NGX.
  w.U("Width", W);
  w.U("Height", H);
  w.U("OutWidth", W);
  w.U("OutHeight", H);
  w.I("PerfQualityValue", 6);
  w.U("DLSSNR.Width", W);
  w.U("DLSSNR.Height", H);
  w.U("DLSSNR.InputWidth", W);
  w.U("DLSSNR.InputHeight", H);
  w.U("DLSSNR.OutputWidth", W);
  w.U("DLSSNR.OutputHeight", H);
  w.U("DLSSNR.Output.Width", W);
  w.U("DLSSNR.Output.Height", H);
  // 5. Scale.
  w.F("DLSSNR.ScalingRatio", 1.0f);
  // The input and output sizes above are equal, so the ratio is 1 and upscaling stays off.
  w.F("DLSSNR.Scale", 1.0f);
  w.I("DLSSNR.Upscaling", 0);
  w.P("DLSSNRComputeScalingRatioCallback", reinterpret_cast<void*>(&ComputeScalingRatioCallback));
  // 6. Subrects.
  w.U("DLSS.Input.Color.Subrect.Base.X", 0);
  w.U("DLSS.Input.Color.Subrect.Base.Y", 0);
  // Depth and motion keep their origins inside the captured textures. Colour and output start at
  // 0,0 because the carriers were checked to be exactly work size.
  w.U("DLSS.Input.Depth.Subrect.Base.X", c.depth_base_x);
  w.U("DLSS.Input.Depth.Subrect.Base.Y", c.depth_base_y);
  w.U("DLSS.Input.MV.Subrect.Base.X", c.motion_base_x);
  w.U("DLSS.Input.MV.Subrect.Base.Y", c.motion_base_y);
  w.U("DLSS.Output.Subrect.Base.X", 0);
  w.U("DLSS.Output.Subrect.Base.Y", 0);
  w.U("DLSSNR.ColorSubrectBaseX", 0);
  w.U("DLSSNR.ColorSubrectBaseY", 0);
  w.U("DLSSNR.ColorSubrectWidth", W);
  w.U("DLSSNR.ColorSubrectHeight", H);
  w.U("DLSSNR.OutputSubrectBaseX", 0);
  w.U("DLSSNR.OutputSubrectBaseY", 0);
  w.U("DLSSNR.OutputSubrectWidth", W);
  w.U("DLSSNR.OutputSubrectHeight", H);
  w.U("DLSSNR.DepthSubrectBaseX", c.depth_base_x);
  w.U("DLSSNR.DepthSubrectBaseY", c.depth_base_y);
  // The depth extent is the render size and motion has its own captured extent; neither is assumed
  // to equal the work size.
  w.U("DLSSNR.DepthSubrectWidth", c.render_width);
  w.U("DLSSNR.DepthSubrectHeight", c.render_height);
  w.U("DLSSNR.MVecSubrectBaseX", c.motion_base_x);
  w.U("DLSSNR.MVecSubrectBaseY", c.motion_base_y);
  w.U("DLSSNR.MVecSubrectWidth", c.motion_width);
  w.U("DLSSNR.MVecSubrectHeight", c.motion_height);
  // 7. Reset, as the game asked for it.
  int32_t reset = 0;
  // A key that cannot be read counts as no reset.
  if (!ngxparam::GetInt(game, "Reset", &reset)) reset = 0;
  w.I("Reset", reset);
  w.I("DLSSNR.Reset", reset);
  // 8. Flags.
  w.I("DLSS.Feature.Create.Flags", static_cast<int32_t>(create_flags));
  // Bit value 8 of the create flags means inverted depth: flags 11 give 1, flags 3 give 0.
  w.I("DLSSNR.DepthInverted", (create_flags & 8u) != 0 ? 1 : 0);
  w.I("DLSS.Indicator.Invert.X.Axis", 0);
  w.I("DLSS.Indicator.Invert.Y.Axis", 0);
  w.I("DLSSNR.Enabled", 1);
  // 9. Model controls at their neutral values.
  w.U("DLSSNR.Hint.Render.Preset", 1);
  w.U("DLSSNR.Style", 0);
  w.U("DLSSNR.UICorrection", UiCorrection(force_ui, c));
  w.F("DLSSNR.Intensity", 1.0f);
  w.F("DLSSNR.LocalToneStrength", 1.0f);
  w.F("DLSSNR.LocalStructureStrength", 1.0f);
  w.F("DLSSNR.SkinStructureStrength", 1.0f);
  w.U("DLSSNR.UseAutoMask", 1);
  // 10. The codec and the node masks.
  w.P("QVN.Standalone.FormatCodec", const_cast<void*>(codec.codec));
  w.U("CreationNodeMask", 1);
  w.U("VisibilityNodeMask", 1);
  w.I("RTXValue", 0);
  // 11. Motion scale in work pixels.
  const float scale_x = static_cast<float>(W) / static_cast<float>(codec.display_width) * c.motion_scale_x;
  // Each axis converts the captured scale by work size over display size. Work width 960, display
  // width 1920 and a captured scale of 2.0 give 1.0.
  const float scale_y = static_cast<float>(H) / static_cast<float>(codec.display_height) * c.motion_scale_y;
  w.F("MV.Scale.X", scale_x);
  w.F("MV.Scale.Y", scale_y);
  w.F("DLSSNR.MVecScaleX", scale_x);
  w.F("DLSSNR.MVecScaleY", scale_y);
  // 12. The game's jitter, on the Upstream route only.
  if (upstream != 0) {
    float jx = 0.0f, jy = 0.0f;
    // Jitter is all or nothing: unless both components are read and finite, neither key is written
    // and the cleared state of group 1 stands.
    if (ngxparam::GetFloat(game, kJitterX, &jx) && ngxparam::GetFloat(game, kJitterY, &jy) &&
        ngxparam::IsFiniteFloat(jx) && ngxparam::IsFiniteFloat(jy)) {
      w.F(kJitterX, jx);
      w.F(kJitterY, jy);
    }
  }
}

}  // namespace

bool PopulateOwnedFeature18Parameters(const OwnedCodecView* codec, const OwnedCodecView* codec_again,
                                      const NVSDK_NGX_Parameter* game, const NativeEvaluateCapture* capture,
                                      uint32_t creation_node_mask, uint32_t visibility_node_mask,
                                      uint32_t create_flags, uint8_t upstream, uint8_t force_ui_correction) {
  // Only the codec pointers of the two views are compared; after this the first view alone is
  // used.
  if (codec == nullptr || codec_again == nullptr || codec->codec != codec_again->codec || codec->codec == nullptr) {
    return false;
  }
  // Loaded once, so the target chosen here and the erasable map below are the same object. The
  // isolated map wins over the runtime's own parameters.
  NVSDK_NGX_Parameter* const private_map = Feature18Runtime.private_map.load();
  NVSDK_NGX_Parameter* const target = private_map != nullptr ? private_map : Feature18Runtime.parameters.load();
  if (target == nullptr || game == nullptr || capture == nullptr) return false;
  // WriteKeys stores a constant 1 for both masks, so another value must be refused here.
  if (creation_node_mask != 1 || visibility_node_mask != 1) return false;
  if (codec->color == nullptr || codec->output == nullptr) return false;
  // On the Upstream route the codec spans the render size, otherwise the output size. The
  // comparison rejects a codec built for another resolution or for the other route.
  const uint32_t display_width = upstream != 0 ? capture->render_width : capture->output_width;
  const uint32_t display_height = upstream != 0 ? capture->render_height : capture->output_height;
  if (display_width != codec->display_width || display_height != codec->display_height) return false;
  const uint32_t W = codec->work_width, H = codec->work_height;
  if (W == 0 || H == 0) return false;
  if (!IsReadableTexture2DExact(codec->color, W, H, false)) return false;
  if (!IsReadableTexture2DExact(codec->output, W, H, true)) return false;

  // The isolated runtime's map is the program's own: its setters need no guard.
  NgxParameterMap* const erasable = private_map != nullptr ? static_cast<NgxParameterMap*>(private_map) : nullptr;
  // Makes the isolated map the direct object while the keys are written and keeps the earlier one.
  // Without an isolated map the current object is only read, so the later restore puts back the
  // same value.
  const NVSDK_NGX_Parameter* const previous_direct =
      erasable != nullptr ? ngxparam::SetDirectParameterObject(erasable) : ngxparam::DirectParameterObject();
  Writer w{target};
  WriteKeys(w, erasable, *codec, game, *capture, create_flags, upstream, force_ui_correction);
  // Must run before returning, or later parameter calls would still find this map set as the
  // direct object.
  ngxparam::SetDirectParameterObject(previous_direct);
  return w.ok;
}

void ResetOwnedParameterOnceLines() {
  g_mask_forwarded_logged.store(0);
  g_mask_omitted_logged.store(0);
}

}  // namespace qvn
