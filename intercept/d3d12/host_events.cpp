#include "intercept/d3d12/host_events.h"

#include "intercept/canonical/canonical_registry.h"
#include "intercept/canonical_frontends.h"

namespace qvn {

void OnInitCommandQueue(hostabi::command_queue*) {}
void OnDestroyCommandQueue(hostabi::command_queue* queue) { RemoveCanonicalHostObject(kCanonicalQueue, queue); }
void OnDestroyDevice(hostabi::device* device) { RemoveCanonicalHostObject(kCanonicalDevice, device); }
bool OnDispatch(hostabi::command_list*, uint32_t, uint32_t, uint32_t) { return false; }
void OnDestroyCommandList(hostabi::command_list* cmd_list) { DropCanonicalCommandListAliases(cmd_list); }
void OnResetCommandList(hostabi::command_list*) {}
void OnExecuteCommandList(hostabi::command_queue*, hostabi::command_list*) {}

}  // namespace qvn
