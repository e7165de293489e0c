// Demo: the codec programs on the CPU Vulkan driver. For each colour encoding the encode is
// compared with the C++ reference, and the decode of an unchanged neural result (the encoded
// input itself) is compared with the original game colour.
#include <cmath>
#include <cstdio>
#include <string>

#include "tests/gpu/codec_programs.h"
#include "tests/gpu/codec_reference.h"
#include "tests/gpu/fp16.h"

// AddressSanitizer's runtime calls this hook at start-up for its default options; here it turns
// leak detection off for the whole process. In a build without the sanitizer nothing calls it.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

using namespace qvn;
using namespace qvn::gputest;

int main() {
  std::string why;
  auto runner = VulkanRunner::Create(&why);
  if (!runner) {
    std::printf("no CPU Vulkan device: %s\n", why.c_str());
    return 1;
  }
  std::printf("device: %s\n", runner->device_name().c_str());
  const char* names[] = {"legacy", "linear-bt709", "srgb-nonlinear", "linear-scrgb", "bt2100-pq", "scrgb-nl"};
  const char* domains[] = {"auto", "linear", "srgb", "pq"};
  const uint32_t w = 61, h = 37;
  int failures = 0;
  for (uint32_t encoding = 0; encoding <= 5; ++encoding) {
    // The legacy encoding runs with the automatic correction domain and the other five with pq, so
    // the linear and srgb names in the table above go unused by this loop.
    const uint32_t domain = encoding == 0 ? 0 : 3;
    Texture original;
    original.width = w;
    original.height = h;
    original.format = TexelFormat::kRgba16Float;
    // The three non-linear encodings carry signals below 1, while the others run up to nearly 6:
    // at x = 60 red is 6 * 60 / 61, about 5.90.
    const float scale = (encoding == 2 || encoding == 4 || encoding == 5) ? 1.0f : 6.0f;
    // Red climbs along x, green along y and blue repeats every 17 pixels on the diagonal. The
    // values are rounded to FP16 at once, so the reference works from the numbers a half-float
    // texture can hold and the exact decode comparison is possible.
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        original.texels.insert(original.texels.end(),
                               {QuantizeHalf(scale * x / w), QuantizeHalf(scale * y / h),
                                QuantizeHalf(scale * ((x + y) % 17) / 17.0f), 1.0f});
    CodecConstants k{};
    k.DisplaySize[0] = k.WorkSize[0] = k.NeuralSize[0] = w;
    k.DisplaySize[1] = k.WorkSize[1] = k.NeuralSize[1] = h;
    k.HdrMode = 1;
    k.PaperWhiteScale = 1.0f;
    k.TransferStrength = 1.0f;
    k.ColorStrength = 1.0f;
    k.PreExposure = 1.0f;
    k.SourceEncoding = encoding;
    k.DiffuseWhiteNits = 203.0f;
    k.CorrectionDomain = domain;
    const std::vector<float> color = runner->Run(EncodeDispatch(k, original, {}));
    const std::vector<float> ref = ReferenceEncode(k, original.texels, 0);
    float worst_ulps = 0;
    for (size_t i = 0; i < color.size(); ++i) {
      const float e = QuantizeHalf(ref[i]);
      // Index of the texel's red component, for example 4 for i = 6. The error is measured in ulps
      // of the texel's largest colour channel, so a tiny channel beside a large one isn't held to
      // its own much finer step. HalfUlp has a floor of 2^-24, which keeps the divisor above zero.
      const size_t t = i - i % 4;
      const float scale_ulp = HalfUlp(std::fmax(std::fabs(ref[t]), std::fmax(std::fabs(ref[t + 1]), std::fabs(ref[t + 2]))));
      worst_ulps = std::fmax(worst_ulps, std::fabs(color[i] - e) / scale_ulp);
    }
    // The same texture serves as neural result and as proxy, so there is no difference to transfer
    // and the decode must give back the original bit for bit in value: the tolerance below is
    // zero, against two ulps for the encode.
    const Texture proxy = AsHalfTexture(color, w, h);
    const std::vector<float> decoded = runner->Run(
        DecodeDispatch(DecodeProgram::kProxyDecode, k, proxy, original, proxy, {}, TexelFormat::kRgba16Float));
    float worst_decode = 0;
    for (size_t i = 0; i < decoded.size(); ++i) worst_decode = std::fmax(worst_decode, std::fabs(decoded[i] - original.texels[i]));
    const bool ok = worst_ulps <= 2.0f && worst_decode == 0.0f;
    failures += ok ? 0 : 1;
    std::printf("%-15s domain %-6s encode vs reference: %u texels, worst %.2f FP16 ulp; decode of the unchanged result: "
                "max |Decoded - Original| = %g %s\n",
                names[encoding], domains[domain], w * h, worst_ulps, worst_decode, ok ? "ok" : "MISMATCH");
  }
  return failures == 0 ? 0 : 1;
}
