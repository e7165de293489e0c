// Host events of the Vulkan path and the three tables that map the game's native Vulkan handles
// to the host's objects, all guarded by VulkanTablesLock. A row is free when its first field is
// null; a full table drops a new entry silently.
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

struct VulkanQueueRow {
  uint64_t NativeQueue;
  hostabi::command_queue* HostQueue;
  hostabi::device* HostDevice;
};
constexpr int kVulkanQueueCount = 32;
extern VulkanQueueRow VulkanQueues[kVulkanQueueCount];

struct VulkanCommandListRow {
  uint64_t NativeCommandBuffer;
  hostabi::command_list* HostCommandList;
  hostabi::device* HostDevice;
};
constexpr int kVulkanCommandListCount = 256;
extern VulkanCommandListRow VulkanCommandLists[kVulkanCommandListCount];

// Records (native device, host device) in the first row with the same native device or an empty
// one, under VulkanTablesLock held exclusively; a full table records nothing.
void RecordVulkanDevicePair(uint64_t native_device, hostabi::device* host_device);

// The Vulkan rows of the host's queue and command-list lifetime events (the generic handlers call
// these for objects of a Vulkan device): a queue takes the row of the same host queue, else the
// first row without one; a destroyed queue or list clears every row that holds it.
void RecordVulkanQueue(hostabi::command_queue* queue);
void ForgetVulkanQueue(hostabi::command_queue* queue);
void ForgetVulkanCommandList(hostabi::command_list* cmd_list);

// init_command_list: a list of a Vulkan device takes the row of the same native command buffer,
// else the first free row.
void OnInitCommandList(hostabi::command_list* cmd_list);
// destroy_device, registered ahead of the generic handler: for a Vulkan device, clears its rows
// of all three tables.
void OnDestroyDeviceVulkan(hostabi::device* device);

}  // namespace qvn
