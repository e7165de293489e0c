// Host command-list, queue and device events that keep submission tracking in step.
#pragma once

#include "platform/host_addon_abi.h"

namespace qvn {

void OnInitCommandQueue(hostabi::command_queue* queue);
void OnDestroyCommandQueue(hostabi::command_queue* queue);
void OnDestroyDevice(hostabi::device* device);
// Never skips the game's dispatch.
bool OnDispatch(hostabi::command_list* cmd_list, uint32_t x, uint32_t y, uint32_t z);
void OnDestroyCommandList(hostabi::command_list* cmd_list);
void OnResetCommandList(hostabi::command_list* cmd_list);
void OnExecuteCommandList(hostabi::command_queue* queue, hostabi::command_list* cmd_list);

}  // namespace qvn
