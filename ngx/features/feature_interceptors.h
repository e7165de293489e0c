// The Direct3D 12 CreateFeature, ReleaseFeature and EvaluateFeature interceptors. The bodies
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
// Evaluates the evaluate interceptor passed to the genuine entry after its checks, lazy adoptions
// of untracked super-resolution features, and evaluates of the program's own feature-18 handles.
extern std::atomic<int32_t> NativeEvaluateForwardCount;
extern std::atomic<int32_t> LazyAdoptionCount;
extern std::atomic<int32_t> ProgramOwnedEvaluateCount;

// Arms the create and evaluate interceptors' once-per-process lines again (for test programs).
void ResetEvaluateOnceLines();
// For test programs: called by a release of a tracked handle after its lock-free test, before it
// waits for GpuLock; null (the default) calls nothing.
void SetTrackedReleaseObserverForTesting(void (*observer)());
// For test programs: called by an evaluate of a tracked handle after its lock-free test, before it
// waits for GpuLock; null (the default) calls nothing.
void SetTrackedEvaluateObserverForTesting(void (*observer)());

}  // namespace qvn
