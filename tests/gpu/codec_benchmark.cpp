// Benchmark (not a test): each codec program on the CPU Vulkan driver against a plain copy of the
// same texture into FP16 on the same device. Warms up, interleaves the runs, and prints per
// program the median and the minimum, what it adds to the copy and its ratio to the copy.
// Times are the device's timestamps around the dispatch. Usage: qvn_codec_benchmark [width height
// [rounds]]; on a shared machine LP_NUM_THREADS=1 gives the stable figures (with the driver's
// thread pool a dispatch waits for every worker thread, and the medians then measure the
// scheduler).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/gpu/codec_programs.h"
#include "tests/gpu/fp16.h"

// The driver's JIT keeps an allocation to the end of the process.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

using namespace qvn;
using namespace qvn::gputest;

namespace {

Texture Field(uint32_t w, uint32_t h, TexelFormat format, float scale) {
  Texture t;
  t.width = w;
  t.height = h;
  t.format = format;
  t.texels.resize(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      float* p = &t.texels[(size_t(y) * w + x) * 4];
      p[0] = scale * float(x) / w;
      p[1] = scale * float(y) / h;
      p[2] = scale * float((x * 7 + y * 13) % 64) / 64.0f;
      p[3] = 1.0f;
    }
  return t;
}

CodecConstants Block(uint32_t w, uint32_t h, bool hdr, uint32_t encoding, uint32_t domain) {
  CodecConstants k{};
  k.DisplaySize[0] = k.WorkSize[0] = k.NeuralSize[0] = w;
  k.DisplaySize[1] = k.WorkSize[1] = k.NeuralSize[1] = h;
  k.HdrMode = hdr ? 1 : 0;
  k.PaperWhiteScale = 1.0f;
  k.TransferStrength = 1.0f;
  k.ColorStrength = 1.0f;
  k.PreExposure = 1.0f;
  k.SourceEncoding = encoding;
  k.DiffuseWhiteNits = 203.0f;
  k.CorrectionDomain = domain;
  return k;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t w = argc > 2 ? uint32_t(std::stoul(argv[1])) : 1280;
  const uint32_t h = argc > 2 ? uint32_t(std::stoul(argv[2])) : 720;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 15;
  std::string why;
  auto runner = VulkanRunner::Create(&why);
  if (!runner) {
    std::printf("no CPU Vulkan device: %s\n", why.c_str());
    return 1;
  }
  std::printf("codec programs on %s, %ux%u, %d interleaved rounds after warm-up\n", runner->device_name().c_str(), w, h,
              rounds);

  const Texture game = Field(w, h, TexelFormat::kRgba16Float, 4.0f);
  const Texture carrier = Field(w, h, TexelFormat::kRgba16Float, 1.0f);
  const uint32_t copy_size[2] = {w, h};
  const CodecConstants legacy = Block(w, h, true, 0, 0);
  const CodecConstants pq = Block(w, h, true, 4, 3);
  const CodecConstants scrgb = Block(w, h, true, 3, 1);
  CodecConstants clean = pq;
  clean.CleanVelmStrength = 0.5f;
  clean.CleanVelmDetailRetention = 0.5f;
  clean.ResidualShadow = 1.2f;
  clean.ResidualLight = 0.8f;
  clean.GlowSuppression = 0.3f;
  clean.AutoSharpenStrength = 0.2f;
  CodecConstants bridge = pq;
  bridge.TransferStrength = 0.7f;
  bridge.ColorStrength = 0.5f;
  bridge.PaperWhiteScale = 1.0f;

  struct Entry {
    const char* name;
    Dispatch dispatch;
    std::unique_ptr<VulkanRunner::Prepared> prepared;
    std::vector<double> seconds;
  };
  std::vector<Entry> entries;
  entries.push_back({"copy (reference)", CopyDispatch(game, copy_size), nullptr, {}});
  entries.push_back({"proxy-encode legacy HDR", EncodeDispatch(legacy, game, {}), nullptr, {}});
  entries.push_back({"proxy-encode scRGB linear", EncodeDispatch(scrgb, game, {}), nullptr, {}});
  entries.push_back({"proxy-encode PQ in PQ domain", EncodeDispatch(pq, game, {}), nullptr, {}});
  entries.push_back({"proxy-decode PQ", DecodeDispatch(DecodeProgram::kProxyDecode, pq, carrier, game, carrier, {},
                                                       TexelFormat::kRgba16Float), nullptr, {}});
  entries.push_back({"Clean Velm decode PQ", DecodeDispatch(DecodeProgram::kCleanVelm, clean, carrier, game, carrier, {},
                                                            TexelFormat::kRgba16Float), nullptr, {}});
  entries.push_back({"stable bridge PQ", BridgeDispatch(bridge, carrier, carrier), nullptr, {}});
  for (Entry& e : entries) {
    e.prepared = runner->Prepare(e.dispatch);
    for (int i = 0; i < 3; ++i) e.prepared->Submit();  // warm-up
  }
  for (int r = 0; r < rounds; ++r)
    for (Entry& e : entries) e.seconds.push_back(e.prepared->Submit());

  const double copy_median = Median(entries[0].seconds);
  for (const Entry& e : entries) {
    const double median = Median(e.seconds);
    const double min = *std::min_element(e.seconds.begin(), e.seconds.end());
    std::printf("%-30s median %8.3f ms  min %8.3f ms  added %8.3f ms  %5.2fx the copy\n", e.name, median * 1e3, min * 1e3,
                (median - copy_median) * 1e3, median / copy_median);
  }
  return 0;
}
