// The depth-guide remap and the Environment Detail programs as SPIR-V (compiled from the module's
// HLSL by glslang at build time), one dispatch call per program with the constant block as the
// helpers record it (12 values as push constants, ceil(extent / 8) groups), and their C++
// reference.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/gpu/vk_runner.h"

namespace qvn::gputest {

struct DepthRemapBlock {
  uint32_t TextureSize[2];
  uint32_t Mode;
  uint32_t DepthInverted;
  float Strength, Start, FarLimit, Curve, EdgeProtection;
  float Padding[3];
};
struct EnvironmentBlock {
  uint32_t TextureSize[2];
  float DetailThreshold, EdgeBoost, ColorSelectivity, SkinProtection, CompositeStrength;
  uint32_t DebugMask, FullBPreview;
  float Padding[3];
};

Program DepthRemapProgram();
Program ConditionAProgram();
Program CompositeBProgram();

// The source depth in x of an R32_FLOAT texture; the proxy comes back in x.
Dispatch DepthRemapDispatch(const DepthRemapBlock& k, const Texture& depth);
// Outputs: the conditioned colour (binding 4) and the R16_FLOAT mask (binding 10).
Dispatch ConditionADispatch(const EnvironmentBlock& k, const Texture& a);
Dispatch CompositeBDispatch(const EnvironmentBlock& k, const Texture& a, const Texture& b, const Texture& mask);

// The programs' arithmetic in C++ (float), not quantised.
std::vector<float> ReferenceDepthRemap(const DepthRemapBlock& k, const Texture& depth);
void ReferenceConditionA(const EnvironmentBlock& k, const Texture& a, std::vector<float>* color,
                         std::vector<float>* mask);
std::vector<float> ReferenceCompositeB(const EnvironmentBlock& k, const Texture& a, const Texture& b,
                                       const Texture& mask);

}  // namespace qvn::gputest
