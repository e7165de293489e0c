// The host's lifetime events of a Vulkan device's queues and command lists fill and clear the
// tables that map the game's native Vulkan handles to the host's objects; the same events of a
// Direct3D 12 device leave them alone.
#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <initguid.h>
#include <d3d12.h>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "apis/vulkan/vulkan_events.h"
#include "host/locks.h"
#include "intercept/d3d12/host_events.h"
#include "testbed/fake_host/fake_objects.h"

namespace qvn {
std::atomic<uint32_t> StreamlineLoadOrder{0};
}

namespace {

using fakehost::FakeCommandList;
using fakehost::FakeCommandQueue;
using fakehost::FakeDevice;
using hostabi::device_api;

int RowsOfDevice(const hostabi::device* device) {
  int rows = 0;
  for (const qvn::VulkanQueueRow& row : qvn::VulkanQueues) rows += row.HostDevice == device;
  for (const qvn::VulkanCommandListRow& row : qvn::VulkanCommandLists) rows += row.HostDevice == device;
  for (const qvn::VulkanDevicePair& row : qvn::VulkanDevicePairs) rows += row.HostDevice == device;
  return rows;
}

class VulkanTables : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qvn::CreateProcessLocks(); }
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    for (auto& row : qvn::VulkanQueues) row = {};
    for (auto& row : qvn::VulkanCommandLists) row = {};
    for (auto& row : qvn::VulkanDevicePairs) row = {};
  }
};

TEST_F(VulkanTables, CommandListsAreRecordedByNativeBufferAndClearedWhenDestroyed) {
  FakeDevice device;
  device.api = device_api::vulkan;
  std::vector<FakeCommandList> lists(qvn::kVulkanCommandListCount + 1);
  for (size_t i = 0; i < lists.size(); ++i) {
    lists[i].owner = &device;
    lists[i].native = 0x1000 + i;
    qvn::OnInitCommandList(&lists[i]);
  }
  // A full table drops the 257th list; every recorded row holds its list and device.
  for (int i = 0; i < qvn::kVulkanCommandListCount; ++i) {
    EXPECT_EQ(qvn::VulkanCommandLists[i].NativeCommandBuffer, 0x1000u + i);
    EXPECT_EQ(qvn::VulkanCommandLists[i].HostCommandList, &lists[i]);
    EXPECT_EQ(qvn::VulkanCommandLists[i].HostDevice, &device);
  }
  // The same native buffer announced by another host list updates its row.
  FakeCommandList again;
  again.owner = &device;
  again.native = 0x1005;
  qvn::OnInitCommandList(&again);
  EXPECT_EQ(qvn::VulkanCommandLists[5].HostCommandList, &again);

  qvn::OnDestroyCommandList(&lists[7]);
  EXPECT_EQ(qvn::VulkanCommandLists[7].NativeCommandBuffer, 0u);
  EXPECT_EQ(qvn::VulkanCommandLists[7].HostCommandList, nullptr);
  // The freed row is the first free one: the list that found the table full now gets it.
  qvn::OnInitCommandList(&lists[qvn::kVulkanCommandListCount]);
  EXPECT_EQ(qvn::VulkanCommandLists[7].HostCommandList, &lists[qvn::kVulkanCommandListCount]);
}

TEST_F(VulkanTables, QueuesAreRecordedByHostQueueAndTheDeviceTakesAllItsRowsAlong) {
  FakeDevice device;
  device.api = device_api::vulkan;
  device.native = 0xD1;
  FakeDevice other;
  other.api = device_api::vulkan;
  other.native = 0xD2;
  qvn::RecordVulkanDevicePair(device.native, &device);
  qvn::RecordVulkanDevicePair(other.native, &other);
  FakeCommandQueue queue;
  queue.owner = &device;
  queue.native = 0x51;
  FakeCommandQueue other_queue;
  other_queue.owner = &other;
  other_queue.native = 0x52;
  FakeCommandList list;
  list.owner = &device;
  list.native = 0x61;
  qvn::OnInitCommandQueue(&queue);
  qvn::OnInitCommandQueue(&queue);  // the same host queue keeps its one row
  qvn::OnInitCommandQueue(&other_queue);
  qvn::OnInitCommandList(&list);
  EXPECT_EQ(qvn::VulkanQueues[0].HostQueue, &queue);
  EXPECT_EQ(qvn::VulkanQueues[0].NativeQueue, 0x51u);
  EXPECT_EQ(qvn::VulkanQueues[0].HostDevice, &device);
  EXPECT_EQ(qvn::VulkanQueues[1].HostQueue, &other_queue);
  EXPECT_EQ(RowsOfDevice(&device), 3);

  qvn::OnDestroyCommandQueue(&other_queue);
  EXPECT_EQ(qvn::VulkanQueues[1].HostQueue, nullptr);

  qvn::OnDestroyDeviceVulkan(&device);
  EXPECT_EQ(RowsOfDevice(&device), 0) << "queue, command-list and device-pair rows of the device";
  EXPECT_EQ(qvn::VulkanDevicePairs[1].HostDevice, &other) << "another device keeps its rows";
}

TEST_F(VulkanTables, ObjectsOfADirect3D12DeviceLeaveTheTablesAlone) {
  FakeDevice device;  // Direct3D 12, no native objects: the D3D12 branches find nothing to do
  FakeCommandQueue queue;
  queue.owner = &device;
  FakeCommandList list;
  list.owner = &device;
  list.native = 0x71;
  qvn::OnInitCommandQueue(&queue);
  qvn::OnInitCommandList(&list);
  EXPECT_EQ(RowsOfDevice(&device), 0);

  // A Direct3D 12 device's destroy event does not clear the rows of a Vulkan device at the same
  // place in the table.
  qvn::VulkanDevicePairs[0] = {0xD3, &device};
  qvn::OnDestroyDeviceVulkan(&device);
  EXPECT_EQ(qvn::VulkanDevicePairs[0].HostDevice, &device);
}

}  // namespace
