// The reclaim step of a fenced teardown, and the resume of a graph retained by a master disable.
//
// ReleaseAllFeature18Fenced runs only after the settle tick (control/settle_tick.h) or the Frame
// Generation commit has proven that the GPU finished every command list the program recorded
// into; it waits for nothing itself. It releases every feature-18 handle the native feature
// records hold, clears their route state, and then destroys the retained GPU helper pools, the
// standalone codec cache and the idle pair slots. A release that is not certain keeps every helper
// object, codec and pool entry allocated and answers false: the caller blocks the graph until
// restart.
//
// Called on the host's present thread. Lock order: GpuLock -> SubmissionTrackingLock (released
// before the release loop); later SettingsLock -> FeaturePairLock. Windows only.
#pragma once

#include <atomic>
#include <cstdint>

namespace qvn {

// Interlocked, never reset; shared by both release lines.
struct FencedReleaseCounters {
  std::atomic<int32_t> releases;
  std::atomic<int32_t> successes;
  std::atomic<int32_t> failures;
};
extern FencedReleaseCounters FencedReleaseCount;

// True when everything was released and reclaimed; false when the queue timelines were not
// quiescent or an NGX release was (or had been) uncertain.
bool ReleaseAllFeature18Fenced();

// Releases the fence of every initialisation ticket and queue timeline, then destroys every
// element of the retained GPU helper pools in pool order and empties them.
void DestroyGpuHelperPools();

// Inside GpuLock, under SettingsLock, FeaturePairLock and RebuildRequestLock: resumes the graph a
// master disable retained when the resume asked for the current epoch. Cancelled (the graph is
// then torn down normally) when boundary fences are outstanding, an NGX release was uncertain,
// tracking is closed or unreliable, a Frame Generation transition is not idle or a game released
// a native feature; postponed while a wrapped call runs or a pair is not idle. On resume every
// temporal history is reset, the pipeline re-armed and the producer gate opened.
bool ResumeRetainedGraph();


}  // namespace qvn
