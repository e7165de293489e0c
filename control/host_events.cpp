#include "control/host_events.h"

namespace qvn {

void OnDestroySwapchain(hostabi::swapchain*, bool) {}

void OnBarrier(hostabi::command_list*, uint32_t, const hostabi::resource*, const hostabi::resource_usage*,
               const hostabi::resource_usage*) {}

void OnReShadePresent(hostabi::effect_runtime*) {}

void OnPresent(hostabi::command_queue*, hostabi::swapchain*, const hostabi::rect*, const hostabi::rect*, uint32_t,
               const hostabi::rect*) {}

void OnFinishPresent(hostabi::command_queue*, hostabi::swapchain*) {}

}  // namespace qvn
