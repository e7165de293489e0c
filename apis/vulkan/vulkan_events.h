// Host events of the Vulkan path and the device pairs it keeps.
#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/host_addon_abi.h"

namespace qvn {

// SRW lock over the Vulkan tables.
extern SRWLOCK VulkanTablesLock;

struct VulkanDevicePair {
  uint64_t NativeDevice;
  hostabi::device* HostDevice;
};
constexpr int kVulkanDevicePairCount = 8;
extern VulkanDevicePair VulkanDevicePairs[kVulkanDevicePairCount];

// Records (native device, host device) in the first row with the same native device or an empty
// one, under VulkanTablesLock held exclusively; a full table records nothing.
void RecordVulkanDevicePair(uint64_t native_device, hostabi::device* host_device);

void OnInitCommandList(hostabi::command_list* cmd_list);
void OnDestroyDeviceVulkan(hostabi::device* device);

}  // namespace qvn
