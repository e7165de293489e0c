// The NR interpolation kernels as SPIR-V (compiled from the module's HLSL by glslang at build
// time), one dispatch call per kernel with the eight root constants as push constants and the
// bindings of the module's two descriptor tables, and their C++ reference (float, as the kernels
// compute, with the static samplers' clamp-to-edge point and linear filtering).
#pragma once

#include <cstdint>
#include <vector>

#include "tests/gpu/vk_runner.h"

namespace qvn::gputest {

struct FrameConstants {
  uint32_t WorkSize[2];
  uint32_t MotionSize[2];
  float MotionScale[2];
  uint32_t PreviousMotionValid;
  uint32_t HistoryValid;
};
static_assert(sizeof(FrameConstants) == 32, "eight 32-bit root constants");

enum class TemporalKernel { kCaptureDepth, kAccumulateMotion, kCaptureResidual, kReprojectResidual };

// t0..t11 in register order; null ones read as zeros.
struct TemporalInputs {
  const Texture* current_color = nullptr;      // t0
  const Texture* neural_output = nullptr;      // t1
  const Texture* native_motion = nullptr;      // t2
  const Texture* native_depth = nullptr;       // t3
  const Texture* previous_motion = nullptr;    // t4
  const Texture* previous_validity = nullptr;  // t5
  const Texture* saved_residual = nullptr;     // t6
  const Texture* saved_color = nullptr;        // t7
  const Texture* saved_depth = nullptr;        // t8
  const Texture* frame_depth = nullptr;        // t9
  const Texture* frame_motion = nullptr;       // t10
  const Texture* frame_validity = nullptr;     // t11
};

// u0..u6, each width * height * 4 floats of the kernel's extent (the motion size for
// AccumulateMotion, else the work size); a destination the kernel does not write is empty in the
// reference and holds the runner's 0.25 fill on the device.
struct TemporalOutputs {
  std::vector<float> u[7];
};

Program TemporalProgram(TemporalKernel kernel);
Dispatch TemporalDispatch(TemporalKernel kernel, const FrameConstants& k, const TemporalInputs& in);
TemporalOutputs RunTemporal(VulkanRunner& runner, TemporalKernel kernel, const FrameConstants& k,
                            const TemporalInputs& in);
TemporalOutputs ReferenceTemporal(TemporalKernel kernel, const FrameConstants& k, const TemporalInputs& in);

}  // namespace qvn::gputest
