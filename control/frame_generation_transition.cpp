#include "control/frame_generation_transition.h"

namespace qvn {

FrameGenerationTransitionRecord FrameGenerationTransition{};
std::atomic<uint64_t> DrainBoundaryValue{0};

}  // namespace qvn
