// The shared Present-route feature-18 instance: the one instance the Present fallback route
// serves its frames with (SharedFeature18Instance, the record of what it was created for), the
// pointer other parts test for a live instance (null while there is none, else the record), and
// the instance's history-reset request, which the per-pass history reset and the live settings
// raise and the route consumes at its next evaluate.
//
// The record is written only under GpuLock (by the Present route when it creates the instance and
// by the fenced teardown, which alone releases it); the pointer and the byte are atomics read
// without the lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/ngx_abi.h"

struct ID3D12Device;

namespace qvn {

struct PresentRouteInstance {
  NVSDK_NGX_Handle* handle;  // null: no instance
  ID3D12Device* device;      // the device it was created on (no reference held)
  int64_t route_key;         // the Present route: the hook slot of the guide's source evaluation
  uint32_t placement_width, placement_height;    // the output (back-buffer) size at creation
  uint32_t codec_work_width, codec_work_height;  // the codec's work extent at creation
  uint32_t work_percent;
  uint32_t quality;  // "PerfQualityValue" read back after the creation
  uint32_t create_flags;
  uint8_t endpoint;  // 1 through the Direct3D 11 shared endpoint, 0 on a Direct3D 12 swapchain
  uint8_t upstream;
  int32_t output_contract_native;  // the encoding (ColorSpaceKind) of the output colour contract
  float output_contract_diffuse_white;
  uint32_t correction_domain;
  // The Present route's create-failed latch: its stored contract is the one that failed.
  uint8_t create_failed;
};

// Guarded by GpuLock.
extern PresentRouteInstance SharedFeature18Instance;
extern std::atomic<PresentRouteInstance*> SharedPresentRouteInstance;
// 1: the instance's next evaluate starts without history (the instance's history-reset-pending).
extern std::atomic<uint8_t> PresentRouteHistoryResetRequest;

}  // namespace qvn
