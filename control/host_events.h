// Host events handled by runtime control: swapchain teardown, barriers and the present events.
#pragma once

#include "platform/host_addon_abi.h"

namespace qvn {

void OnDestroySwapchain(hostabi::swapchain* swapchain, bool resize);
void OnBarrier(hostabi::command_list* cmd_list, uint32_t count, const hostabi::resource* resources,
               const hostabi::resource_usage* old_states, const hostabi::resource_usage* new_states);
void OnReShadePresent(hostabi::effect_runtime* runtime);
void OnPresent(hostabi::command_queue* queue, hostabi::swapchain* swapchain, const hostabi::rect* source_rect,
               const hostabi::rect* dest_rect, uint32_t dirty_rect_count, const hostabi::rect* dirty_rects);
void OnFinishPresent(hostabi::command_queue* queue, hostabi::swapchain* swapchain);

}  // namespace qvn
