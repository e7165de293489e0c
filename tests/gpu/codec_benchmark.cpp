// Benchmark (not a test) of the codec programs, per program and configuration (encoding, domain,
// rescaled or not), following the roofline rule of the engineering guide:
// - its time on the CPU Vulkan driver against a plain copy of the same texture into FP16
//   (information only: that driver is bound by arithmetic and ranks programs, it predicts no GPU);
// - from its SPIR-V (inlined and unrolled as a driver's compiler would, tests/gpu/spirv_cost.h),
//   the longest path of one invocation with the branches on the constant block decided for the
//   configuration: arithmetic slots, transcendental instructions (four slots each), the texture
//   and group-shared accesses, and the group-shared tile loop iterations per output pixel;
// - its memory bytes per output pixel (each texture its path reads once and the destination
//   written once, the tiles' halos excepted) against its floor, the bytes the formula's inputs and
//   output must move;
// - its operations per byte against the ridge of a mid-range GPU (30 T operations/s over
//   0.5 TB/s: 60 operations per byte) and the predicted time as a multiple of the memory floor,
//   max(bytes / bandwidth, operations / rate) / (floor / bandwidth).
// The game's colour is modelled in the format the encoding comes in: 8-bit UNORM for SDR and
// sRGB, 10:10:10:2 for ST 2084 (4 bytes; timed with 8-bit UNORM texels, the driver has no
// packed format here), FP16 for the linear and scRGB encodings and legacy HDR; the working
// colour is FP16. Rescaled: the work extent is 3/2 of the display extent ("up") or 2/3 ("down").
//
// Usage: qvn_codec_benchmark [--static] [--spv DIR] [width height [rounds]]. --static prints the
// SPIR-V figures only; --spv analyses the optimised SPIR-V files in DIR (<name>.opt.spv) instead
// of the build's. On a shared machine LP_NUM_THREADS=1 gives the stable times.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/gpu/branch_programs.h"
#include "tests/gpu/codec_programs.h"
#include "tests/gpu/fp16.h"
#include "tests/gpu/material_lab_programs.h"
#include "tests/gpu/resample_programs.h"
#include "tests/gpu/cascade_programs.h"
#include "tests/gpu/spirv_cost.h"
#include "tests/gpu/temporal_programs.h"

// The driver's JIT keeps an allocation to the end of the process.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

using namespace qvn;
using namespace qvn::gputest;

namespace {

constexpr double kRidge = 60.0;  // operations per byte: 30 T ops/s over 0.5 TB/s
constexpr double kGroupPixels = 256.0;
constexpr double kBridgeTile = 324.0 / kGroupPixels;  // 18 x 18 texels per 16 x 16 group
constexpr int kEncodeTileTexels = 1156;                 // the rescaled encode's tile (proxy-encode.hlsl)

Texture Field(uint32_t w, uint32_t h, TexelFormat format, float scale, float shift) {
  Texture t;
  t.width = w;
  t.height = h;
  t.format = format;
  t.texels.resize(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      float* p = &t.texels[(size_t(y) * w + x) * 4];
      p[0] = std::fmin(scale * float(x) / w + shift, scale);
      p[1] = std::fmin(scale * float(y) / h + shift, scale);
      p[2] = std::fmin(scale * float((x * 7 + y * 13) % 64) / 64.0f + shift, scale);
      p[3] = 1.0f;
    }
  return t;
}

enum class Kind {
  kEncode, kDecode, kCleanVelm, kBridge, kDownsample, kUpsample, kPrepareExpert, kResolveExpert,
  kCaptureDepth, kAccumulateMotion, kCaptureResidual, kReprojectResidual, kRemapDepth, kConditionA, kCompositeB,
  kMaterialLab
};

struct GameFormat {
  TexelFormat timed;  // what the runner uploads
  double bytes;       // what the game's texture holds per texel
  uint32_t dxgi;      // view format for the decode's flags
};

GameFormat GameFormatOf(uint32_t encoding, bool hdr) {
  if ((encoding == 0 && !hdr) || encoding == 2) return {TexelFormat::kRgba8Unorm, 4, dxgi::kR8G8B8A8Unorm};
  if (encoding == 4) return {TexelFormat::kRgba8Unorm, 4, dxgi::kR10G10B10A2Unorm};
  return {TexelFormat::kRgba16Float, 8, dxgi::kR16G16B16A16Float};
}

// Group-shared tile loop iterations per output pixel of the rescaled encode: the taps' footprint
// of each 16 x 16 group of the work extent (the first and last tap of its first and last pixel),
// averaged over the groups, when the largest footprint of the scale fits the program's tile; else 0
// (the program converts per tap). The rule of proxy-encode.hlsl.
double EncodeTileIterations(uint32_t dw, uint32_t dh, uint32_t ww, uint32_t wh) {
  auto tap = [](uint32_t x, uint32_t d, uint32_t w) {
    return int(std::floor((float(x) + 0.5f) * float(d) / float(w) - 0.5f));
  };
  auto max_span = [](uint32_t d, uint32_t w) { return int(std::ceil(15.0f * float(d) / float(w) + 0.001f)) + 2; };
  if (max_span(dw, ww) * max_span(dh, wh) > kEncodeTileTexels) return 0;
  double texels = 0, groups = 0;
  for (uint32_t gy = 0; gy < CodecGroupCount(wh); ++gy)
    for (uint32_t gx = 0; gx < CodecGroupCount(ww); ++gx) {
      const uint32_t x1 = std::min(gx * 16 + 15, ww - 1), y1 = std::min(gy * 16 + 15, wh - 1);
      const int sx = tap(x1, dw, ww) + 2 - tap(gx * 16, dw, ww), sy = tap(y1, dh, wh) + 2 - tap(gy * 16, dh, wh);
      texels += double(sx * sy);
      groups += 1;
    }
  return texels / groups / kGroupPixels;
}

// Group-shared tile loop iterations per output pixel of the decodes, one value per loop in the
// program's order: the resampled residual's tile (the taps' footprint of the group's display
// pixels, 16 x 16 or the Clean Velm tile's 18 x 18 clamped to the extent, averaged over the
// groups; 0 when the dispatch converts per tap or reads at the pixel), then the Clean Velm
// residual tile. The rule of codec_decode.hlsli (the neural result filling the work extent).
constexpr uint32_t kResidualTileTexels = 400;
std::vector<double> DecodeTileIterations(bool clean_velm, uint32_t dw, uint32_t dh, uint32_t ww, uint32_t wh) {
  const uint32_t steps = clean_velm ? 17 : 15;
  auto tap = [](int x, uint32_t s, uint32_t d) {
    return int(std::floor((float(x) + 0.5f) * float(s) / float(d) - 0.5f));
  };
  auto max_span = [&](uint32_t d, uint32_t s) { return (steps * s + d - 1) / d + 3; };
  const bool tiled = !(ww == dw && wh == dh) && max_span(dw, ww) * max_span(dh, wh) <= kResidualTileTexels;
  double texels = 0, groups = 0;
  for (uint32_t gy = 0; gy < CodecGroupCount(dh); ++gy)
    for (uint32_t gx = 0; gx < CodecGroupCount(dw); ++gx) {
      int x0 = int(gx * 16), y0 = int(gy * 16);
      int x1 = std::min(x0 + 15, int(dw) - 1), y1 = std::min(y0 + 15, int(dh) - 1);
      if (clean_velm) {
        x0 = std::max(x0 - 1, 0), y0 = std::max(y0 - 1, 0);
        x1 = std::min(int(gx * 16) + 16, int(dw) - 1), y1 = std::min(int(gy * 16) + 16, int(dh) - 1);
      }
      texels += double((tap(x1, ww, dw) + 2 - tap(x0, ww, dw)) * (tap(y1, wh, dh) + 2 - tap(y0, wh, dh)));
      groups += 1;
    }
  std::vector<double> out{tiled ? texels / groups / kGroupPixels : 0.0};
  if (clean_velm) out.push_back(kBridgeTile);
  return out;
}

struct Entry {
  std::string name;
  Kind kind;
  CodecConstants k{};
  Texture input;    // Source of the encode, Original of the decodes, Source of the bridge
  Texture neural;   // Source of the decodes
  Texture proxy;    // Proxy of the decodes and the bridge
  TexelFormat destination = TexelFormat::kRgba16Float;
  double game_bytes = 8;
  double tile = 0;
  std::vector<double> loops;  // per loop, for the programs with more than one (the decodes)
  DownsampleBlock down{};  // the resample programs' constant blocks
  UpsampleBlock up{};
  AdaptiveCascadeConstants cascade{};  // the cascade programs' constant block
  std::vector<Texture> cascade_textures;  // their inputs, in CascadeInputs order
  FrameConstants temporal{};              // the NR interpolation kernels' root constants
  std::vector<Texture> temporal_textures; // their inputs t0..t11
  DepthRemapBlock remap{};                // the depth-guide remap's constant block
  EnvironmentBlock environment{};         // the Environment Detail programs' constant block
  std::vector<Texture> branch_textures;   // their inputs t0..t2
  MaterialLabConstants lab{};             // Material Lab's constant block
  Texture depth;                          // its depth guide (bound when lab.HasDepth)
  std::unique_ptr<VulkanRunner::Prepared> prepared, copy;
  std::vector<double> seconds, copy_seconds;
};

const char* EncodingName(uint32_t e, bool hdr) {
  static const char* names[] = {"legacy", "linear-bt709", "srgb", "linear-scrgb", "bt2100-pq", "scrgb-nl"};
  if (e == 0) return hdr ? "legacy HDR" : "legacy SDR";
  return e < 6 ? names[e] : "?";
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  bool timed = true;
  std::string spv_dir = QVN_SPV_DIR;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--static") == 0) timed = false;
    else if (std::strcmp(argv[i], "--spv") == 0 && i + 1 < argc) spv_dir = argv[++i];
    else rest.push_back(argv[i]);
  }
  const uint32_t w = rest.size() >= 2 ? uint32_t(std::stoul(rest[0])) : 640;
  const uint32_t h = rest.size() >= 2 ? uint32_t(std::stoul(rest[1])) : 360;
  const int rounds = rest.size() >= 3 ? std::stoi(rest[2]) : 5;

  std::unique_ptr<VulkanRunner> runner;
  if (timed) {
    std::string why;
    runner = VulkanRunner::Create(&why);
    if (!runner) {
      std::printf("no CPU Vulkan device: %s\n", why.c_str());
      return 1;
    }
    std::printf("codec programs on %s, display %ux%u, %d interleaved rounds after warm-up\n",
                runner->device_name().c_str(), w, h, rounds);
  }

  // The configurations: every encoding (legacy SDR and HDR), every correction domain of the
  // encoding path (0 is the same as 1), at the display extent and rescaled both ways.
  struct Config {
    uint32_t encoding;
    bool hdr;
    uint32_t domain;
  };
  std::vector<Config> configs = {{0, false, 0}, {0, true, 0}};
  for (uint32_t e = 1; e <= 5; ++e)
    for (uint32_t d = 1; d <= 3; ++d) configs.push_back({e, true, d});
  struct Scale {
    const char* name;
    uint32_t num, den;
  } scales[] = {{"", 1, 1}, {" up", 3, 2}, {" down", 2, 3}};

  std::vector<Entry> entries;
  for (Kind kind : {Kind::kEncode, Kind::kDecode, Kind::kCleanVelm, Kind::kBridge}) {
    for (const Config& c : configs) {
      for (const Scale& s : scales) {
        if (kind == Kind::kBridge && s.num != s.den) continue;  // the bridge works at the work extent only
        if (kind == Kind::kBridge && c.encoding > 1) continue;  // beyond 0, the encoding does not matter to it
        const uint32_t ww = w * s.num / s.den, wh = h * s.num / s.den;
        const GameFormat game = GameFormatOf(c.encoding, c.hdr);
        Entry e;
        e.kind = kind;
        static const char* kinds[] = {"proxy-encode", "proxy-decode", "Clean Velm decode", "stable bridge"};
        e.name = std::string(kinds[int(kind)]) + " " + EncodingName(c.encoding, c.hdr);
        if (c.encoding != 0) e.name += " D" + std::to_string(c.domain);
        e.name += s.name;
        CodecConstants& k = e.k;
        k.DisplaySize[0] = kind == Kind::kBridge ? ww : w;
        k.DisplaySize[1] = kind == Kind::kBridge ? wh : h;
        k.WorkSize[0] = k.NeuralSize[0] = ww;
        k.WorkSize[1] = k.NeuralSize[1] = wh;
        k.HdrMode = c.hdr ? 1 : 0;
        k.PaperWhiteScale = 1.0f;
        k.TransferStrength = 1.0f;
        k.ColorStrength = 1.0f;
        k.PreExposure = 1.0f;
        k.SourceEncoding = c.encoding;
        k.DiffuseWhiteNits = 203.0f;
        k.CorrectionDomain = c.domain;
        e.game_bytes = game.bytes;
        const float range = c.encoding == 0 ? (c.hdr ? 3.0f : 1.0f) : (c.encoding == 2 || c.encoding == 4) ? 1.0f : 4.0f;
        if (kind == Kind::kEncode) {
          e.input = Field(w, h, game.timed, range, 0.0f);
          e.tile = c.encoding != 0 && (ww != w || wh != h) ? EncodeTileIterations(w, h, ww, wh) : 0;
        } else if (kind == Kind::kBridge) {
          e.input = Field(ww, wh, TexelFormat::kRgba16Float, 0.9f, 0.05f);
          e.proxy = Field(ww, wh, TexelFormat::kRgba16Float, 1.0f, 0.0f);
          k.TransferStrength = 0.7f;
          k.ColorStrength = 0.5f;
          e.tile = kBridgeTile;
        } else {
          // A neural result that differs from the encoded input, so the way back into the game's
          // encoding runs for every pixel.
          e.input = Field(w, h, game.timed, range, 0.0f);
          e.proxy = Field(ww, wh, TexelFormat::kRgba16Float, 0.9f, 0.0f);
          e.neural = Field(ww, wh, TexelFormat::kRgba16Float, 0.9f, 0.03f);
          e.destination = game.timed;
          k.PreserveNativeToneColor = PackCodecFlags(game.dxgi, false, 0, 0.0f, 0.0f);
          e.loops = DecodeTileIterations(kind == Kind::kCleanVelm, w, h, ww, wh);
          if (kind == Kind::kCleanVelm) {
            k.CleanVelmStrength = 0.5f;
            k.CleanVelmDetailRetention = 0.5f;
            k.ResidualShadow = 1.2f;
            k.ResidualLight = 0.8f;
            k.GlowSuppression = 0.3f;
            k.AutoSharpenStrength = 0.2f;
            e.tile = kBridgeTile;
          }
        }
        entries.push_back(std::move(e));
      }
    }
  }

  // The Texture Boost resamplers (one configuration each): the downsampler from twice the display
  // extent into it (at a strength that takes the sharpened path), the upsampler from the display
  // extent to twice it. Both read and write FP16.
  {
    Entry d;
    d.kind = Kind::kDownsample;
    d.name = "Downsample2x";
    d.input = Field(2 * w, 2 * h, TexelFormat::kRgba16Float, 4.0f, 0.0f);
    d.down = DownsampleBlock{{2 * w, 2 * h}, {w, h}, 0.8f, {0, 0, 0}};
    entries.push_back(std::move(d));
    Entry u;
    u.kind = Kind::kUpsample;
    u.name = "Upsample2x";
    u.input = Field(w, h, TexelFormat::kRgba16Float, 4.0f, 0.0f);
    u.up = UpsampleBlock{{w, h}, {2 * w, 2 * h}};
    entries.push_back(std::move(u));
  }

  // The Adaptive Detail Cascade experts, one row per stage (meso, fine, micro) at the display
  // extent: FP16 colours, the RG16F detail history, an R32F depth and an RG16F motion guide.
  for (uint32_t stage = 1; stage <= 3; ++stage) {
    for (Kind kind : {Kind::kPrepareExpert, Kind::kResolveExpert}) {
      Entry c;
      c.kind = kind;
      c.name = std::string(kind == Kind::kPrepareExpert ? "cascade PrepareExpert" : "cascade ResolveExpert") +
               " stage " + std::to_string(stage);
      c.input = Field(w, h, TexelFormat::kRgba16Float, 0.9f, 0.05f);
      for (int i = 0; i < 8; ++i) c.cascade_textures.push_back(Field(w, h, TexelFormat::kRgba16Float, 0.8f, 0.1f + 0.01f * i));
      AdaptiveCascadeConstants& k = c.cascade;
      k.TextureSize[0] = w;
      k.TextureSize[1] = h;
      k.StageIndex = stage;
      k.RendererAnchor = 0.15f;
      k.ExcitationStrength = 0.65f;
      k.DetailGain = 0.8f;
      k.ResponseWeight = 1.0f;
      k.ExcitationLimit = 0.08f;
      k.NeuralFeedback = 0.4f;
      k.ContributionHeadroom = 2.0f;
      k.NoveltyStrength = 0.85f;
      k.ReinforcementAllowance = 0.55f;
      k.DetailBudgetStrength = 0.8f;
      k.TemporalDetailStrength = 0.55f;
      k.MotionRejection = 0.75f;
      k.DepthRejection = 0.8f;
      k.DisocclusionRejection = 0.9f;
      k.ResidualEnergyThreshold = 0.0015f;
      entries.push_back(std::move(c));
    }
  }

  // The NR interpolation kernels at the display extent (work and motion size equal): FP16
  // colours, residual and saved colour, an RG16F game motion, R32F depths and validities and the
  // RG32F accumulated motion; the history valid, so the reprojection takes its full path.
  for (Kind kind : {Kind::kCaptureDepth, Kind::kAccumulateMotion, Kind::kCaptureResidual, Kind::kReprojectResidual}) {
    static const char* names[] = {"NR CaptureDepth", "NR AccumulateMotion", "NR CaptureResidual",
                                  "NR ReprojectResidual"};
    static const TexelFormat formats[12] = {
        TexelFormat::kRgba16Float, TexelFormat::kRgba16Float, TexelFormat::kRg16Float,   TexelFormat::kR32Float,
        TexelFormat::kRg32Float,   TexelFormat::kR32Float,    TexelFormat::kRgba16Float, TexelFormat::kRgba16Float,
        TexelFormat::kR32Float,    TexelFormat::kR32Float,    TexelFormat::kRg32Float,   TexelFormat::kR32Float};
    Entry t;
    t.kind = kind;
    t.name = names[int(kind) - int(Kind::kCaptureDepth)];
    for (int i = 0; i < 12; ++i) {
      // Validities 1 (so history samples are taken), motion of a pixel, colours around 0.8.
      const bool validity = i == 5 || i == 11;
      const bool motion = i == 2 || i == 4 || i == 10;
      Texture tex = Field(w, h, formats[i], validity ? 1.0f : motion ? 1.0f : 0.8f, validity || motion ? 0.0f : 0.02f);
      if (validity) std::fill(tex.texels.begin(), tex.texels.end(), 1.0f);
      t.temporal_textures.push_back(std::move(tex));
    }
    t.input = t.temporal_textures[kind == Kind::kCaptureDepth ? 3 : kind == Kind::kAccumulateMotion ? 2 : 0];
    FrameConstants& k = t.temporal;
    k.WorkSize[0] = k.MotionSize[0] = w;
    k.WorkSize[1] = k.MotionSize[1] = h;
    k.MotionScale[0] = k.MotionScale[1] = 1.0f;
    k.PreviousMotionValid = 1;
    k.HistoryValid = 1;
    entries.push_back(std::move(t));
  }

  // The depth-guide remap (an R32F depth with layers and edges into the R32F proxy, the pull with
  // edge protection) and the Environment Detail programs at the display extent (FP16 colours, the
  // R16F mask).
  {
    Entry r;
    r.kind = Kind::kRemapDepth;
    r.name = "RemapDepthGuide";
    r.input = Field(w, h, TexelFormat::kR32Float, 1.0f, 0.0f);
    r.branch_textures.push_back(r.input);
    r.remap = DepthRemapBlock{{w, h}, 0, 0, 0.8f, 0.2f, 0.95f, 2.0f, 0.5f, {0, 0, 0}};
    entries.push_back(std::move(r));
    for (Kind kind : {Kind::kConditionA, Kind::kCompositeB}) {
      Entry b;
      b.kind = kind;
      b.name = kind == Kind::kConditionA ? "Environment ConditionA" : "Environment CompositeB";
      b.input = Field(w, h, TexelFormat::kRgba16Float, 0.9f, 0.05f);
      b.branch_textures.push_back(b.input);
      b.branch_textures.push_back(Field(w, h, TexelFormat::kRgba16Float, 0.8f, 0.1f));
      b.branch_textures.push_back(Field(w, h, TexelFormat::kR16Float, 1.0f, 0.0f));
      b.environment = EnvironmentBlock{{w, h}, 0.3f, 1.0f, 0.5f, 1.0f, 0.75f, 0, 0, {0, 0, 0}};
      entries.push_back(std::move(b));
    }
  }

  // Material Lab at the display extent on an FP16 source: the neutral profile (a copy) and every
  // term on with an R32F depth guide at the widest radius.
  for (bool full : {false, true}) {
    Entry m;
    m.kind = Kind::kMaterialLab;
    m.name = full ? "MaterialLab full, depth, radius 3" : "MaterialLab neutral";
    m.input = Field(w, h, TexelFormat::kRgba16Float, 4.0f, 0.0f);
    m.depth = Field(w, h, TexelFormat::kR32Float, 0.9f, 0.05f);
    MaterialLabParameters p{};
    p.DiffusionRadius = 1.0f;
    p.HighlightPivot = 1.0f;
    p.LumaSaturation = 1.0f;
    p.RangeHigh = 4.0f;
    p.EdgeProtection = 1.0f;
    if (full) {
      p.SurfaceDiffusion = 0.6f;
      p.DiffusionRadius = 2.5f;
      p.MicroSheen = 0.5f;
      p.MicroContact = 0.5f;
      p.HighlightRolloff = 0.4f;
      p.LumaSaturation = 1.2f;
      p.SoftRangeGuard = 0.5f;
    }
    m.lab = FillMaterialLabConstants(w, h, full, p);
    entries.push_back(std::move(m));
  }

  auto spirv_name = [](const Entry& e) -> std::string {
    const char* suffix = e.destination == TexelFormat::kRgba8Unorm ? "Unorm8" : "F16";
    switch (e.kind) {
      case Kind::kEncode: return "kSpvProxyEncode";
      case Kind::kDecode: return std::string("kSpvProxyDecode") + suffix;
      case Kind::kCleanVelm: return std::string("kSpvCleanVelm") + suffix;
      case Kind::kBridge: return "kSpvStableBridge";
      case Kind::kDownsample: return "kSpvDownsample2x";
      case Kind::kUpsample: return "kSpvUpsample2x";
      case Kind::kPrepareExpert: return "kSpvPrepareExpert";
      case Kind::kResolveExpert: return "kSpvResolveExpert";
      case Kind::kCaptureDepth: return "kSpvCaptureDepth";
      case Kind::kAccumulateMotion: return "kSpvAccumulateMotion";
      case Kind::kCaptureResidual: return "kSpvCaptureResidual";
      case Kind::kReprojectResidual: return "kSpvReprojectResidual";
      case Kind::kRemapDepth: return "kSpvRemapDepthGuide";
      case Kind::kConditionA: return "kSpvConditionA";
      case Kind::kCompositeB: return "kSpvCompositeB";
      case Kind::kMaterialLab: return "kSpvMaterialLab";
    }
    return "";
  };
  auto dispatch = [](const Entry& e) {
    switch (e.kind) {
      case Kind::kEncode: return EncodeDispatch(e.k, e.input, {});
      case Kind::kDecode:
        return DecodeDispatch(DecodeProgram::kProxyDecode, e.k, e.neural, e.input, e.proxy, {}, e.destination);
      case Kind::kCleanVelm:
        return DecodeDispatch(DecodeProgram::kCleanVelm, e.k, e.neural, e.input, e.proxy, {}, e.destination);
      case Kind::kBridge: return BridgeDispatch(e.k, e.input, e.proxy);
      case Kind::kDownsample: return DownsampleDispatch(e.down, e.input);
      case Kind::kUpsample: return UpsampleDispatch(e.up, e.input);
      case Kind::kPrepareExpert: case Kind::kResolveExpert: {
        const std::vector<Texture>& t = e.cascade_textures;
        const CascadeInputs in{&t[0], &t[1], &t[2], &t[3], &t[4], &t[5], &t[6], &t[7]};
        return CascadeDispatch(e.kind == Kind::kPrepareExpert ? PrepareExpertProgram() : ResolveExpertProgram(),
                               e.cascade, in);
      }
      case Kind::kCaptureDepth: case Kind::kAccumulateMotion: case Kind::kCaptureResidual:
      case Kind::kReprojectResidual: {
        const std::vector<Texture>& t = e.temporal_textures;
        const TemporalInputs in{&t[0], &t[1], &t[2], &t[3], &t[4], &t[5], &t[6], &t[7], &t[8], &t[9], &t[10], &t[11]};
        static const TemporalKernel kernels[] = {TemporalKernel::kCaptureDepth, TemporalKernel::kAccumulateMotion,
                                                 TemporalKernel::kCaptureResidual, TemporalKernel::kReprojectResidual};
        return TemporalDispatch(kernels[int(e.kind) - int(Kind::kCaptureDepth)], e.temporal, in);
      }
      case Kind::kRemapDepth: return DepthRemapDispatch(e.remap, e.branch_textures[0]);
      case Kind::kConditionA: return ConditionADispatch(e.environment, e.branch_textures[0]);
      case Kind::kCompositeB:
        return CompositeBDispatch(e.environment, e.branch_textures[0], e.branch_textures[1], e.branch_textures[2]);
      case Kind::kMaterialLab: return MaterialLabDispatch(e.lab, e.input, e.lab.HasDepth ? &e.depth : nullptr);
    }
    return Dispatch{};
  };

  std::vector<uint32_t> copy_sizes(entries.size() * 2);
  if (timed) {
    for (size_t i = 0; i < entries.size(); ++i) {
      Entry& e = entries[i];
      e.prepared = runner->Prepare(dispatch(e));
      // The copy of the texture the program reads at its input extent.
      const Texture& copied = e.input;
      copy_sizes[i * 2] = copied.width;
      copy_sizes[i * 2 + 1] = copied.height;
      e.copy = runner->Prepare(CopyDispatch(copied, &copy_sizes[i * 2]));
      for (int r = 0; r < 2; ++r) {
        e.prepared->Submit();
        e.copy->Submit();
      }
    }
    for (int r = 0; r < rounds; ++r)
      for (Entry& e : entries) {
        e.seconds.push_back(e.prepared->Submit());
        e.copy_seconds.push_back(e.copy->Submit());
      }
  }

  std::printf("%-38s %9s %7s | %7s %6s %5s %5s %5s | %6s %6s %5s | %6s %6s %s\n", "program, configuration",
              timed ? "ms" : "", timed ? "x copy" : "", "slots", "arith", "trans", "mem", "tile", "B/px", "floor",
              "ratio", "ops/B", "pred", "bound");
  int off_goal = 0;
  for (const Entry& e : entries) {
    std::string error;
    const std::vector<uint32_t> words = ReadSpirvFile(spv_dir + "/" + spirv_name(e) + ".opt.spv");
    const bool resample = e.kind == Kind::kDownsample || e.kind == Kind::kUpsample;
    const bool cascade = e.kind == Kind::kPrepareExpert || e.kind == Kind::kResolveExpert;
    const bool temporal = e.kind >= Kind::kCaptureDepth && e.kind <= Kind::kReprojectResidual;
    const bool branch = e.kind >= Kind::kRemapDepth && e.kind <= Kind::kCompositeB;
    const bool material = e.kind == Kind::kMaterialLab;
    const void* block = e.kind == Kind::kRemapDepth ? static_cast<const void*>(&e.remap)
                        : branch                    ? static_cast<const void*>(&e.environment)
                        : e.kind == Kind::kDownsample ? static_cast<const void*>(&e.down)
                        : e.kind == Kind::kUpsample ? static_cast<const void*>(&e.up)
                        : cascade                   ? static_cast<const void*>(&e.cascade)
                        : temporal                  ? static_cast<const void*>(&e.temporal)
                        : material                  ? static_cast<const void*>(&e.lab)
                                                    : static_cast<const void*>(&e.k);
    const size_t block_size = e.kind == Kind::kRemapDepth ? sizeof(e.remap)
                              : branch                    ? sizeof(e.environment)
                              : e.kind == Kind::kDownsample ? sizeof(e.down)
                              : e.kind == Kind::kUpsample ? sizeof(e.up)
                              : cascade                   ? sizeof(e.cascade)
                              : temporal                  ? sizeof(e.temporal)
                              : material                  ? sizeof(e.lab)
                                                          : sizeof(CodecConstants);
    const SpirvCost cost = e.loops.empty() ? AnalyseSpirv(words, block, block_size, e.tile, &error)
                                           : AnalyseSpirv(words, block, block_size, e.loops, &error);
    if (!error.empty()) {
      std::printf("%-38s SPIR-V: %s\n", e.name.c_str(), error.c_str());
      continue;
    }
    // Bytes per output pixel: the game texture, the working textures, the destination.
    const bool display_out = e.kind == Kind::kDecode || e.kind == Kind::kCleanVelm;
    const double out_px = resample ? double(e.input.width) * e.input.height *
                                         (e.kind == Kind::kDownsample ? 0.25 : 4.0)
                          : material    ? double(e.input.width) * e.input.height
                          : display_out ? double(e.k.DisplaySize[0]) * e.k.DisplaySize[1]
                                        : double(e.k.WorkSize[0]) * e.k.WorkSize[1];
    const double display_px = double(e.k.DisplaySize[0]) * e.k.DisplaySize[1];
    const double work_px = double(e.k.WorkSize[0]) * e.k.WorkSize[1];
    const double neural_px = double(e.k.NeuralSize[0]) * e.k.NeuralSize[1];
    auto binding_bytes = [&](uint32_t b) -> double {
      switch (e.kind) {
        case Kind::kEncode: return b == 0 ? e.game_bytes * display_px / out_px : 0;
        case Kind::kDecode: case Kind::kCleanVelm:
          if (b == 0) return 8.0 * neural_px / out_px;
          if (b == 1) return e.game_bytes * display_px / out_px;
          if (b == 2) return 8.0 * work_px / out_px;
          return 0;
        case Kind::kBridge: return (b == 0 || b == 2) ? 8.0 : 0;
        // The source once: 2x2 texels per output pixel down, a quarter texel up.
        case Kind::kDownsample: case Kind::kUpsample:
          return b == 0 ? 8.0 * double(e.input.width) * e.input.height / out_px : 0;
        // The FP16 source and, when bound, the R32F depth, once each.
        case Kind::kMaterialLab: return b == 0 ? 8.0 : (b == 1 && e.lab.HasDepth ? 4.0 : 0);
      }
      return 0;
    };
    const double out_bytes = display_out ? e.game_bytes : 8.0;
    double bytes = 0;
    double floor_bytes = 0;
    if (branch) {
      // One texel of each texture per output pixel: the remap's R32F depth and proxy 4 bytes; the
      // Environment Detail FP16 colours 8 and the R16F mask 2 (t2 at binding 2, u1 at 10). Every
      // texture touched is part of the floor (the neighbours are cache hits).
      auto texel_bytes = [&](uint32_t b) {
        if (e.kind == Kind::kRemapDepth) return 4.0;
        return (b == 2 || b == 10) ? 2.0 : 8.0;
      };
      for (uint32_t b : cost.read_bindings) bytes += texel_bytes(b);
      for (uint32_t b : cost.written_bindings) bytes += texel_bytes(b);
      floor_bytes = bytes;
    } else if (temporal) {
      // One texel of each texture per output pixel, by binding (inputs 0-2, 5-9, 16-19; outputs 4,
      // 10-15): FP16 colours 8 bytes, RG32F motion 8, RG16F game motion, R32F depths and
      // validities 4. Every texture the kernel touches is part of its floor.
      auto texel_bytes = [](uint32_t b) {
        switch (b) {
          case 0: case 1: case 6: case 8: case 9: case 18: case 4: case 12: case 13: case 15: return 8.0;
          default: return 4.0;
        }
      };
      for (uint32_t b : cost.read_bindings) bytes += texel_bytes(b);
      for (uint32_t b : cost.written_bindings) bytes += texel_bytes(b);
      floor_bytes = bytes;
    } else if (cascade) {
      // One texel of each texture per output pixel: FP16 colours 8 bytes, the RG16F history and
      // motion and the R32F depth 4 (inputs at 0-2 and 5-9, outputs at 4 and 10-12). The floor
      // is every texture the program reads and writes, the debug capture (12) excepted.
      auto texel_bytes = [](uint32_t b) { return (b == 6 || b == 7 || b == 8 || b == 10) ? 4.0 : 8.0; };
      for (uint32_t b : cost.read_bindings) bytes += texel_bytes(b);
      for (uint32_t b : cost.written_bindings) bytes += texel_bytes(b);
      floor_bytes = bytes - (cost.written_bindings.count(12) ? texel_bytes(12) : 0.0);
    } else {
      for (uint32_t b : cost.read_bindings) bytes += binding_bytes(b);
      if (cost.written_bindings.count(4)) bytes += out_bytes;
      floor_bytes = out_bytes;
      for (uint32_t b : {0u, 1u, 2u}) floor_bytes += binding_bytes(b);
    }
    const double ops = cost.Slots();
    const double ops_per_byte = ops / bytes;
    const double predicted = std::max(bytes, ops / kRidge) / floor_bytes;
    const bool memory_bound = ops_per_byte <= kRidge;
    if (predicted > 1.1) ++off_goal;
    char timing[64] = "";
    if (timed) {
      const double median = Median(e.seconds), copy = Median(e.copy_seconds);
      std::snprintf(timing, sizeof(timing), "%9.3f %6.2fx", median * 1e3, median / copy);
    } else {
      std::snprintf(timing, sizeof(timing), "%9s %7s", "", "");
    }
    std::printf("%-38s %s | %7.0f %6.0f %5.0f %5.1f %5.2f | %6.1f %6.1f %5.2f | %6.1f %5.2fx %s\n", e.name.c_str(),
                timing, ops, cost.arithmetic, cost.transcendental, cost.memory, cost.tile_loops, bytes, floor_bytes,
                bytes / floor_bytes, ops_per_byte, predicted, memory_bound ? "memory" : "ARITHMETIC");
  }
  std::printf("slots = arith + 4 x trans + mem per invocation (tile loops per output pixel included); B/px and floor "
              "in bytes per output pixel; pred = predicted time / memory floor; goal: memory, at most 1.10x. "
              "%d configuration(s) off the goal.\n",
              off_goal);
  return 0;
}
