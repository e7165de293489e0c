/*
 * Exchanges pass counts and frame outcomes with another process through shared 32-bit words, each
 * accessed atomically. Initialization fills the words and raises the state last. A request is then
 * matched against the publish sequence, range-checked, applied through the caller's callbacks and
 * answered in the status word. Each published frame ends by advancing that same sequence, which
 * also moves the request number accepted next.
 */
#include "host/diagnostics/video_status_block.h"

#include <atomic>

namespace qvn {
namespace {

std::atomic_ref<uint32_t> Word(uint32_t* words, uint32_t index) { return std::atomic_ref<uint32_t>(words[index]); }
uint32_t Load(uint32_t* words, uint32_t index) { return Word(words, index).load(); }
void Store(uint32_t* words, uint32_t index, uint32_t value) { Word(words, index).exchange(value); }

}  // namespace

int32_t ClampVideoStatusPasses(int32_t passes) {
  return passes < kVsMinPasses ? kVsMinPasses : passes > kVsMaxPasses ? kVsMaxPasses : passes;
}

void InitializeVideoStatusBlock(uint32_t* words, uint32_t process_id, int32_t live_passes) {
  for (uint32_t i = kVsProcessId; i < kVideoStatusWords; ++i) Store(words, i, 0);
  Store(words, kVsTag, kVideoStatusTag);
  Store(words, kVsVersion, kVideoStatusVersion);
  Store(words, kVsProcessId, process_id);
  Store(words, kVsSize, kVideoStatusBytes);
  Store(words, kVsPassCountRequest, static_cast<uint32_t>(ClampVideoStatusPasses(live_passes)));
  std::atomic_thread_fence(std::memory_order_seq_cst);
  Store(words, kVsState, 1);
}

int32_t ServicePassCountRequestOn(uint32_t* words, const PassCountControl& control) {
  const uint32_t published = Load(words, kVsPublishSequence);
  const uint32_t request = Load(words, kVsRequestSequence);
  if (published == 0 && request == 0) return -1;
  // With 7 published, request 8 is served, while 7 or 9 is answered as invalid. The unsigned sum
  // wraps, so 0 follows 4294967295.
  if (request != published + 1u) {
    Store(words, kVsRequestStatus, kVsRequestInvalid);
    return kVsRequestInvalid;
  }
  // The count comes from the feeder's process: only 1 to 30 is ever handed on.
  const uint32_t raw = Load(words, kVsPassCountRequest);
  // Compared unsigned, so a negative count such as -1 reads as 4294967295 and fails the upper
  // bound.
  if (raw < static_cast<uint32_t>(kVsMinPasses) || raw > static_cast<uint32_t>(kVsMaxPasses)) {
    Store(words, kVsRequestStatus, kVsRequestInvalid);
    return kVsRequestInvalid;
  }
  const int32_t wanted = static_cast<int32_t>(raw);
  int32_t result = kVsRequestAlreadyInEffect;
  if (wanted != ClampVideoStatusPasses(control.live_passes(control.context))) {
    result = control.set_passes(control.context, wanted);
    if (result < 0 || result > 3) result = kVsRequestInvalid;
  }
  // Read again after the setter: the acknowledgement needs the count to be really in effect. A
  // deferred request gets status 2 and leaves the acknowledged sequence alone.
  const bool in_effect = wanted == ClampVideoStatusPasses(control.live_passes(control.context));
  Store(words, kVsRequestStatus, static_cast<uint32_t>(result));
  if (in_effect && (result == 0 || result == 1)) Store(words, kVsAcknowledgedSequence, request);
  return result;
}

void PublishVideoStatusResultOn(uint32_t* words, int32_t requested, int32_t completed, int32_t ngx_result,
                                int32_t decode_result) {
  requested = ClampVideoStatusPasses(requested);
  // Needs the clamped requested value, which is at least 1. For 4 requested, 0 completed becomes 1
  // and 6 becomes 4; the former then counts as a failure.
  completed = completed < 1 ? 1 : completed > requested ? requested : completed;
  Store(words, kVsRequestedPasses, static_cast<uint32_t>(requested));
  Store(words, kVsCompletedPasses, static_cast<uint32_t>(completed));
  Store(words, kVsNgxResult, static_cast<uint32_t>(ngx_result));
  Store(words, kVsDecodeResult, static_cast<uint32_t>(decode_result));
  const bool success = ngx_result == 1 && decode_result >= 0 && completed == requested;
  Word(words, success ? kVsSuccessCount : kVsFailureCount).fetch_add(1);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  Word(words, kVsPublishSequence).fetch_add(1);
}

}  // namespace qvn
