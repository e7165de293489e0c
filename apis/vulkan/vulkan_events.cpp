/*
 * Remembers which host object belongs to a native Vulkan handle and forgets it as the objects go
 * away. Record and init calls fill rows and destroy events clear them, in fixed arrays searched
 * from the front, so nothing is allocated. Each function that touches a table takes
 * VulkanTablesLock itself; an SRW lock is not recursive, so a caller that already holds it would
 * deadlock.
 */
#include "apis/vulkan/vulkan_events.h"

#include "intercept/canonical/host_objects.h"

namespace qvn {

SRWLOCK VulkanTablesLock = SRWLOCK_INIT;
VulkanDevicePair VulkanDevicePairs[kVulkanDevicePairCount];
VulkanQueueRow VulkanQueues[kVulkanQueueCount];
VulkanCommandListRow VulkanCommandLists[kVulkanCommandListCount];

namespace {

bool IsVulkanDevice(const hostabi::device* device) {
  return device != nullptr && HostDeviceApi(device) == hostabi::device_api::vulkan;
}

}  // namespace

void RecordVulkanDevicePair(uint64_t native_device, hostabi::device* host_device) {
  AcquireSRWLockExclusive(&VulkanTablesLock);
  for (VulkanDevicePair& row : VulkanDevicePairs) {
    // One test serves both update and insert: an empty table takes device 0x10 in row 0, and
    // recording 0x10 again only replaces its HostDevice.
    if (row.NativeDevice == native_device || row.NativeDevice == 0) {
      row.NativeDevice = native_device;
      row.HostDevice = host_device;
      break;
    }
  }
  ReleaseSRWLockExclusive(&VulkanTablesLock);
}

void RecordVulkanQueue(hostabi::command_queue* queue) {
  if (queue == nullptr) return;
  // The host is asked for both values before the lock is taken, so the exclusive section only
  // touches the table.
  hostabi::device* const device = HostDeviceOf(queue);
  const uint64_t native = HostNativeOf(queue);
  AcquireSRWLockExclusive(&VulkanTablesLock);
  VulkanQueueRow* target = nullptr;
  for (VulkanQueueRow& row : VulkanQueues) {
    if (row.HostQueue == queue) {
      target = &row;
      break;
    }
    // The free row is only remembered and the scan goes on, since the same queue may sit further
    // down; stopping at the gap would give it two rows.
    if (target == nullptr && row.HostQueue == nullptr) target = &row;
  }
  if (target != nullptr) *target = VulkanQueueRow{native, queue, device};
  ReleaseSRWLockExclusive(&VulkanTablesLock);
}

void ForgetVulkanQueue(hostabi::command_queue* queue) {
  if (queue == nullptr) return;
  AcquireSRWLockExclusive(&VulkanTablesLock);
  for (VulkanQueueRow& row : VulkanQueues) {
    if (row.HostQueue == queue) row = VulkanQueueRow{};
  }
  ReleaseSRWLockExclusive(&VulkanTablesLock);
}

void ForgetVulkanCommandList(hostabi::command_list* cmd_list) {
  if (cmd_list == nullptr) return;
  AcquireSRWLockExclusive(&VulkanTablesLock);
  for (VulkanCommandListRow& row : VulkanCommandLists) {
    if (row.HostCommandList == cmd_list) row = VulkanCommandListRow{};
  }
  ReleaseSRWLockExclusive(&VulkanTablesLock);
}

void OnInitCommandList(hostabi::command_list* cmd_list) {
  if (cmd_list == nullptr) return;
  hostabi::device* const device = HostDeviceOf(cmd_list);
  if (!IsVulkanDevice(device)) return;
  const uint64_t native = HostNativeOf(cmd_list);
  if (native == 0) return;  // a null first field would mark the row free
  AcquireSRWLockExclusive(&VulkanTablesLock);
  for (VulkanCommandListRow& row : VulkanCommandLists) {
    if (row.NativeCommandBuffer == native || row.NativeCommandBuffer == 0) {
      row = VulkanCommandListRow{native, cmd_list, device};
      break;
    }
  }
  ReleaseSRWLockExclusive(&VulkanTablesLock);
}

// The program owns no Vulkan feature routes yet; once it does, they are released here first,
// while the device's queue rows still tell which queues to wait for.
void OnDestroyDeviceVulkan(hostabi::device* device) {
  if (!IsVulkanDevice(device)) return;
  AcquireSRWLockExclusive(&VulkanTablesLock);
  // The device is not null here, so cleared rows, whose HostDevice is null, do not match. No loop
  // stops early, because a device can own several rows.
  for (VulkanCommandListRow& row : VulkanCommandLists) {
    if (row.HostDevice == device) row = VulkanCommandListRow{};
  }
  for (VulkanQueueRow& row : VulkanQueues) {
    if (row.HostDevice == device) row = VulkanQueueRow{};
  }
  for (VulkanDevicePair& row : VulkanDevicePairs) {
    if (row.HostDevice == device) row = VulkanDevicePair{};
  }
  ReleaseSRWLockExclusive(&VulkanTablesLock);
}

}  // namespace qvn
