// The shared Present-route feature-18 instance: the one instance the Present fallback route
// serves its frames with, null while there is none, and its history-reset request, which the
// per-pass history reset raises and the route consumes at its next evaluate. Only these two words
// are here; the route that creates, uses and retires the instance grows around them.
//
// Both are atomics: the per-pass reset reads the pointer and raises the byte under GpuLock, the
// route writes the pointer under GpuLock.
#pragma once

#include <atomic>
#include <cstdint>

namespace qvn {

// Owned by the Present route; opaque everywhere else.
struct PresentRouteInstance;

extern std::atomic<PresentRouteInstance*> SharedPresentRouteInstance;
// 1: the instance's next evaluate starts without history.
extern std::atomic<uint8_t> PresentRouteHistoryResetRequest;

}  // namespace qvn
