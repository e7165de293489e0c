// The Adaptive Detail Cascade expert programs as SPIR-V (compiled from the module's HLSL by
// glslang at build time), one dispatch call per program with the 32-value constant block as push
// constants, and their C++ reference (float, as the programs compute).
#pragma once

#include <cstdint>
#include <vector>

#include "gpu/cascade/adaptive_cascade_constants.h"
#include "tests/gpu/vk_runner.h"

namespace qvn::gputest {

// The eight inputs t0..t7; null ones read as zeros (a null view). History is read as .xy, depth
// as .x, motion as .xy.
struct CascadeInputs {
  const Texture* base = nullptr;
  const Texture* foundation = nullptr;
  const Texture* previous = nullptr;
  const Texture* candidate = nullptr;
  const Texture* history = nullptr;
  const Texture* depth = nullptr;
  const Texture* motion = nullptr;
  const Texture* prepared = nullptr;
};

// The four destinations u0..u3 (each width * height * 4 floats; the history's z, w are 0, 1).
struct CascadeOutputs {
  std::vector<float> composite;
  std::vector<float> next_history;
  std::vector<float> prepared;
  std::vector<float> debug;
};

Program PrepareExpertProgram();
Program ResolveExpertProgram();

// Dispatches over TextureSize; the block and inputs must outlive the dispatch.
Dispatch CascadeDispatch(const Program& program, const AdaptiveCascadeConstants& k, const CascadeInputs& in);
CascadeOutputs RunCascade(VulkanRunner& runner, const Program& program, const AdaptiveCascadeConstants& k,
                          const CascadeInputs& in);

// The top-left corner of the image a dispatch covers: its outputs are width x height, and only
// its groups run (0: the whole TextureSize). The inputs need only reach 12 texels beyond it, so a
// corner of a display-sized image runs without display-sized textures (no guides then).
struct CascadeWindow {
  uint32_t width = 0;
  uint32_t height = 0;
};
Dispatch CascadeDispatch(const Program& program, const AdaptiveCascadeConstants& k, const CascadeInputs& in,
                         CascadeWindow window);
CascadeOutputs RunCascade(VulkanRunner& runner, const Program& program, const AdaptiveCascadeConstants& k,
                          const CascadeInputs& in, CascadeWindow window);

// The reference writes only what the program writes; other texels keep the runner's 0.25 fill.
CascadeOutputs ReferencePrepareExpert(const AdaptiveCascadeConstants& k, const CascadeInputs& in,
                                      CascadeWindow window = {});
CascadeOutputs ReferenceResolveExpert(const AdaptiveCascadeConstants& k, const CascadeInputs& in,
                                      CascadeWindow window = {});
// The small and large blur radii the reference takes for k's extent and stage.
void ReferenceCascadeRadii(const AdaptiveCascadeConstants& k, int* small, int* large);

}  // namespace qvn::gputest
