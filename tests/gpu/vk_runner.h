// A small native compute runner on the CPU Vulkan driver (lavapipe): uploads up to three
// textures and the exposure buffer, sets the push constants in place of the root constants,
// dispatches one SPIR-V compute program with the codec's bindings (t0..t2 sampled images at
// bindings 0..2, t3 a storage buffer at binding 3, u0 a storage image at binding 4) and reads the
// destination back as floats. Programs with more resources (the cascade's eight SRVs and four
// UAVs) find further sampled images at bindings 5..9 and further storage images, of the
// destination's extent, at bindings 10..12. The temporal kernels (twelve SRVs, seven UAVs, two
// static samplers) add sampled images at 16..19, storage images at 13..15 and, at bindings 20 and
// 21, a linear and a point sampler, both clamping, as the module's static samplers s0 and s1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qvn::gputest {

enum class TexelFormat : uint32_t {
  kRgba32Float,
  kRgba16Float,
  kRgba8Unorm,
  kRgba8Snorm,
  kRg16Float,  // two channels on the device; z = 0 and w = 1 when read back
  kR32Float,   // one channel; y = z = 0 and w = 1 when read back
  kRg32Float,  // two channels; z = 0 and w = 1 when read back
  kR16Float,   // one FP16 channel; y = z = 0 and w = 1 when read back
};

struct Texture {
  uint32_t width = 0;
  uint32_t height = 0;
  TexelFormat format = TexelFormat::kRgba32Float;
  std::vector<float> texels;  // width * height * 4, as the shader should see them (quantised on upload)
};

struct Program {
  const uint32_t* words = nullptr;
  size_t size_bytes = 0;
  const char* entry = "main";
};

struct Dispatch {
  Program program;
  const Texture* inputs[3] = {nullptr, nullptr, nullptr};  // t0, t1, t2
  const Texture* more_inputs[9] = {};                     // bindings 5..9, 16..19 (1 x 1 zeros when null)
  uint32_t more_outputs = 0;                              // storage images at bindings 10.. (up to 6)
  TexelFormat more_output_formats[6] = {TexelFormat::kRgba16Float, TexelFormat::kRgba16Float,
                                        TexelFormat::kRgba16Float, TexelFormat::kRgba16Float,
                                        TexelFormat::kRgba16Float, TexelFormat::kRgba16Float};
  std::vector<uint8_t> exposure;                          // t3 contents (256 bytes when empty)
  const void* push_constants = nullptr;
  uint32_t push_size = 0;
  uint32_t out_width = 0;
  uint32_t out_height = 0;
  TexelFormat out_format = TexelFormat::kRgba16Float;
  uint32_t groups_x = 0;
  uint32_t groups_y = 0;
};

class VulkanRunner {
 public:
  // Null when no CPU Vulkan device is available (the reason in *why).
  static std::unique_ptr<VulkanRunner> Create(std::string* why);
  ~VulkanRunner();

  // Runs the dispatch once and returns the destination texels (width * height * 4 floats);
  // the destination starts as all 0.25 so that untouched texels are visible.
  std::vector<float> Run(const Dispatch& dispatch);
  // The same with every destination: binding 4 first, then bindings 10.. (more_outputs of them).
  std::vector<std::vector<float>> RunAll(const Dispatch& dispatch);

  // A dispatch with its resources and pipeline created once, for timing: each Submit runs it
  // once and returns the seconds between the device's timestamps around the dispatch.
  class Prepared {
   public:
    ~Prepared();
    double Submit();
    struct Impl;
    std::unique_ptr<Impl> impl;
  };
  std::unique_ptr<Prepared> Prepare(const Dispatch& dispatch);

  const std::string& device_name() const;

  struct State;

 private:
  explicit VulkanRunner(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qvn::gputest
