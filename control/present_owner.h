// What the replacement-Present commit compares a Present source against: the Present-owner
// snapshot taken when the owner swapchain was destroyed (PresentOwnerRecord, guarded by
// PresentOwnerLock) and the contract of the last native DLSS evaluate (LastNativeDlssContract,
// written by the evaluate interceptor and the evaluate routes). Only the fields those comparisons read are here.
#pragma once

#include <atomic>
#include <cstdint>

namespace qvn {

struct PresentOwnerSnapshot {
  void* swapchain;
  void* root_window;
  void* host_device;
  uint64_t native_device;  // 0: none
  uint32_t width;
  uint32_t height;
};
// Guarded by PresentOwnerLock.
extern PresentOwnerSnapshot PresentOwnerRecord;

struct NativeDlssContractRecord {
  std::atomic<uint32_t> render_width;
  std::atomic<uint32_t> render_height;
  std::atomic<uint32_t> output_width;
  std::atomic<uint32_t> output_height;
  std::atomic<uint32_t> quality;
};
extern NativeDlssContractRecord LastNativeDlssContract;

// Publishes the contract of a native DLSS evaluate (atomic exchanges, one word at a time).
void PublishLastNativeDlssContract(uint32_t render_width, uint32_t render_height, uint32_t output_width,
                                   uint32_t output_height, uint32_t quality);

}  // namespace qvn
