#include "overlay/overlay.h"

namespace qvn {

void OnDrawOverlay(hostabi::effect_runtime*) {}

bool OnReShadeOpenOverlay(hostabi::effect_runtime*, bool, hostabi::input_source) { return false; }

void OnDestroyEffectRuntime(hostabi::effect_runtime*) {}

}  // namespace qvn
