// The Direct3D 12 CreateFeature and ReleaseFeature interceptors and the evaluate interceptor in
// its forwarding form (it already records the native cadence of tracked features). The bodies
// behind the entry thunks; their declarations are in ngx/thunks/ngx_entry_thunks.h.
//
// Also the process-wide facts the create path keeps.
#pragma once

#include <atomic>
#include <cstdint>

namespace qvn {

// A valid create marker naming the external DLSS5 feeder was seen.
extern std::atomic<uint32_t> ExternalFeederMarkerSeen;
// Tracked creates of feature 1 and feature 13 alike.
extern std::atomic<int32_t> NativeFeature1CaptureCount;
extern std::atomic<int32_t> RayReconstructionCreateCount;
extern std::atomic<int32_t> FrameGenerationCreateAttempts;
extern std::atomic<int32_t> FrameGenerationCreateFailures;
extern std::atomic<int32_t> FrameGenerationRegistrations;

}  // namespace qvn
