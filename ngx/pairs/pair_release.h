// The release of the program's own feature-18 handles. Given an owner A the whole chain goes, in
// order: the Texture Boost instance D, the private passes from last to first, then A. The pair's
// GPU objects are then freed at once when the release runs inside the fenced reclaim and every
// instance was released cleanly, otherwise retired into process-wide pools that only the fenced
// reclaim empties. A private pass or D handle alone leaves just that instance's pair; any other
// handle is released plainly. A release that is not proven clean raises UncertainNgxReleaseFlag,
// which keeps the teardown from freeing anything until restart. Windows only.
#pragma once

#include <atomic>
#include <cstdint>

#include "ngx/pairs/feature_pairs.h"

struct IUnknown;

namespace qvn {

// The pools of GPU objects retired by pair releases; emptied only by the fenced reclaim. Each is an
// array with a count; an object that finds its pool full is not retired and stays allocated.
// Changed under FeaturePairLock.
struct RetainedGpuHelperPoolsRecord {
  IUnknown* resources[256];  // private intermediates, Texture Boost input and output, Material Lab scratch
  uint32_t resource_count;
  Resample2xHelper* upsamplers[16];
  uint32_t upsampler_count;
  Resample2xHelper* downsamplers[16];
  uint32_t downsampler_count;
  MaterialLabHelper* material_lab_helpers[144];
  uint32_t material_lab_count;
  EnvironmentDetailBranch* environment_branches[16];
  uint32_t environment_count;
  AdaptiveDetailCascade* cascades[16];
  uint32_t cascade_count;
  ReservedPairHelper* reserved_helpers[16];
  uint32_t reserved_count;
  DepthGuideRemapHelper* depth_helpers[12];
  uint32_t depth_count;
};
extern RetainedGpuHelperPoolsRecord RetainedGpuHelperPools;

// FencedReclaimActive, FencedReclaimReleaseFailed and UncertainNgxReleaseFlag are declared with
// the table (feature_pairs.h): the clean-up of a pair creation raises them too.
// Numbers the release calls.
extern std::atomic<int32_t> Feature18ReleaseCount;

// The wrapped NGX ReleaseFeature for the program's feature-18 handles.
NVSDK_NGX_Result ReleaseFeaturePair(NVSDK_NGX_Handle* handle);

// For the teardown's quiescence proofs.
bool IsUncertainNgxReleaseLatched();
// Pair slots in use and standalone, counted under FeaturePairLock.
uint32_t CountLiveStandalonePairs();
// Objects held over all pools, and the count of the resource pool.
uint32_t CountRetainedHelperObjects();
uint32_t CountRetainedResources();

}  // namespace qvn
