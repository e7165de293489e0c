// Material Lab's program as SPIR-V (compiled from the module's HLSL by glslang at build time),
// one dispatch with the constant block as the helper records it (16 values as push constants,
// ceil(extent / 8) groups; the depth at t1, absent when null), and its C++ reference.
#pragma once

#include <vector>

#include "gpu/material_lab/material_lab_constants.h"
#include "tests/gpu/vk_runner.h"

namespace qvn::gputest {

Program MaterialLabProgram();

// Dispatches over TextureSize; the block and textures must outlive the dispatch. `depth` is a
// one-channel texture of the source's size, or null (the block's HasDepth says which).
Dispatch MaterialLabDispatch(const MaterialLabConstants& k, const Texture& source, const Texture* depth);

// The program's arithmetic in C++ (float), not quantised. `depth` holds one value per texel
// (the first channel of a depth texture), or is null.
std::vector<float> ReferenceMaterialLab(const MaterialLabConstants& k, const Texture& source, const Texture* depth);

}  // namespace qvn::gputest
