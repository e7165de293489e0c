#include "apis/vulkan/vulkan_events.h"

namespace qvn {

SRWLOCK VulkanTablesLock = SRWLOCK_INIT;
VulkanDevicePair VulkanDevicePairs[kVulkanDevicePairCount];

void RecordVulkanDevicePair(uint64_t native_device, hostabi::device* host_device) {
  AcquireSRWLockExclusive(&VulkanTablesLock);
  for (VulkanDevicePair& row : VulkanDevicePairs) {
    if (row.NativeDevice == native_device || row.NativeDevice == 0) {
      row.NativeDevice = native_device;
      row.HostDevice = host_device;
      break;
    }
  }
  ReleaseSRWLockExclusive(&VulkanTablesLock);
}

void OnInitCommandList(hostabi::command_list*) {}

void OnDestroyDeviceVulkan(hostabi::device*) {}

}  // namespace qvn
