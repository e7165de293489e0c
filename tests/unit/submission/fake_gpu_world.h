// Stand-in queues, lists and fences for tests of the teardown over the real submission tracker
// and quiescence proofs: every object is reference counted; a queue decides when the fences
// signalled on it complete (after some milliseconds of the stand-in clock, or never); sibling
// producers publish their quiescence epochs in `exported` and `epochs`.
#pragma once

#include <cstdint>
#include <deque>

#include "intercept/submission/queue_quiescence.h"
#include "intercept/submission/submission_tracker.h"

namespace qvntest::gpuworld {

struct Fake {
  int refs = 1;
  uint64_t completes_after_ms = 0;  // queue: UINT64_MAX never
  int signals = 0;
  uint64_t signalled = 0;           // fence
  uint64_t completes_at = UINT64_MAX;
};
inline Fake* F(void* p) { return static_cast<Fake*>(p); }

inline uint64_t now_ms = 1000;
inline std::deque<Fake> fences;  // fences the proofs made (stable addresses)
inline bool exported[qvn::kExternalProducerCount];
inline uint32_t epochs[qvn::kExternalProducerCount];
inline const qvn::NativeFeatureRecord* records = nullptr;

inline const qvn::SubmissionPlatform kSubmission = {
    nullptr,
    nullptr,
    [](void*) -> void* { return nullptr; },
    [](void* object) { ++F(object)->refs; },
    [](void* object) { --F(object)->refs; },
    [](void* queue, void* fence, uint64_t value) -> int32_t {
      Fake* q = F(queue);
      ++q->signals;
      F(fence)->signalled = value;
      F(fence)->completes_at = q->completes_after_ms == UINT64_MAX ? UINT64_MAX : now_ms + q->completes_after_ms;
      return 0;
    },
    [](void* fence, uint64_t* value) {
      *value = now_ms >= F(fence)->completes_at ? F(fence)->signalled : 0;
      return true;
    },
    nullptr,
    nullptr,
};

// Installs the stand-ins (GpuLock through the given entries, which may be null) and empties the
// tracker.
inline void Install(const qvn::NativeFeatureRecord* native_records, void (*enter_gpu)(), void (*leave_gpu)()) {
  now_ms = 1000;
  fences.clear();
  records = native_records;
  for (uint32_t p = 0; p < qvn::kExternalProducerCount; ++p) exported[p] = true, epochs[p] = 0;
  qvn::SetSubmissionPlatform(kSubmission);
  qvn::QuiescencePlatform q{};
  q.create_boundary_fence = [](void*) -> void* {
    fences.emplace_back();
    return &fences.back();
  };
  q.now_ms = [] { return now_ms; };
  q.enter_gpu_lock = enter_gpu;
  q.leave_gpu_lock = leave_gpu;
  q.native_records = []() -> const qvn::NativeFeatureRecord* { return records; };
  q.read_quiescence_epoch = [](uint32_t producer, uint32_t* epoch) {
    if (!exported[producer]) return false;
    *epoch = epochs[producer];
    return true;
  };
  qvn::SetQuiescencePlatform(q);
  qvn::testing::ResetSubmissionTrackerForTest();
  qvn::testing::ResetExternalQuiescenceReportForTest();
}

// Puts the default platforms back (the tracker emptied without releasing anything).
inline void Uninstall() {
  qvn::testing::ResetSubmissionTrackerForTest();
  qvn::SetSubmissionPlatform(qvn::SubmissionPlatform{});
  qvn::SetQuiescencePlatform(qvn::QuiescencePlatform{});
}

// Registers `list` as an owned recording and submits it on `queue`.
inline void RecordAndSubmit(Fake* list, Fake* queue) {
  void* previous = nullptr;
  qvn::SwapThreadCommandList(&previous, list, true);
  qvn::RestoreThreadCommandListOnScopeExit(previous);
  void* lists[] = {list};
  qvn::CountTrackedSubmissions(queue, 1, lists);
}

}  // namespace qvntest::gpuworld
