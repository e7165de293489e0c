// The video status block's named shared memory, created only inside the external feeder's host
// process ("Local\Quorvane.VideoStatus.<pid>"), once, and kept until the process ends. The
// operations run over a VideoStatusEnv so that a test program can stand in for the process's
// words; the module's own forms are EnsureVideoStatusMapping, ServicePassCountRequest and
// PublishVideoStatusResult.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "host/diagnostics/video_status_block.h"

namespace qvn {

struct VideoStatusEnv {
  void* context;
  uint32_t (*detect_transport)(void* context);  // DetectFeederTransport: bit 2 feeder host process
  std::atomic<uint32_t>* transport;             // FeederTransport: bits are only added
  int32_t (*live_passes)(void* context);
  int32_t (*set_passes)(void* context, int32_t passes);  // SetPassCountLive (count, not persisted)
  // Passes the owner's feature pair ran this frame (1 when not found or degraded).
  int32_t (*completed_passes)(void* context, const void* owner, int32_t requested);
  void (*log)(const char* format, ...);
};

struct VideoStatusMapping {
  std::atomic<int32_t> state;  // 0 not created, 1 being created, 2 ready, -1 failed for good
  std::atomic<HANDLE> handle;
  std::atomic<uint32_t*> view;
};

constexpr uint32_t kFeederHostProcessBit = 2;

bool EnsureVideoStatusMappingIn(VideoStatusMapping* mapping, const VideoStatusEnv& env);
void ServicePassCountRequestIn(VideoStatusMapping* mapping, const VideoStatusEnv& env);
void PublishVideoStatusResultIn(VideoStatusMapping* mapping, const VideoStatusEnv& env, const void* owner,
                                int32_t ngx_result, int32_t decode_result);

// The module's block.
bool EnsureVideoStatusMapping();
void ServicePassCountRequest();
void PublishVideoStatusResult(const void* owner, int32_t ngx_result, int32_t decode_result);

}  // namespace qvn
