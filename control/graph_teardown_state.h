// The state words of the fenced neural-graph teardown that the quiescence proofs read and write:
// the teardown state, the rebuild request record under RebuildRequestLock and the pending
// structural settle. Only the words those proofs use are here; the teardown tick that drives them
// grows around them.
//
// Every word is an atomic read and written with sequentially consistent operations. The fields of
// GraphRebuildRequest are changed only while RebuildRequestLock is held (the Windows side installs
// its critical section; elsewhere a re-entrant mutex of this file stands in). RebuildRequestLock is
// an inner lock: it may be taken inside SubmissionTrackingLock and GpuLock, and nothing is taken
// while it is held.
#pragma once

#include <atomic>
#include <cstdint>

namespace qvn {

enum GraphTeardownStateValue : uint32_t {
  kGraphTeardownIdle = 0,
  kGraphTeardownRequested = 1,
  kGraphTeardownWorking = 2,  // or retained after a master disable
  kGraphTeardownFenceQueued = 3,
  kGraphTeardownReclaiming = 4,
  kGraphTeardownBlocked = 5,  // restart required
};
extern std::atomic<uint32_t> GraphTeardownState;

// Values of QVN_ProducerGateState after start-up.
inline constexpr uint32_t kProducerGateStateOpen = 1;
inline constexpr uint32_t kProducerGateStateClosed = 2;
inline constexpr uint32_t kProducerGateStateBlocked = 3;  // until restart

// The exported producer gate, QVN_ProducerGateState and QVN_ProducerGateEpoch (the rebuild epoch).
// Until the add-on installs the exported words (a null pair puts them back), words of this file
// stand in.
std::atomic<uint32_t>& ProducerGateStateWord();
std::atomic<uint32_t>& ProducerGateEpochWord();
void SetProducerGateWords(std::atomic<uint32_t>* state, std::atomic<uint32_t>* epoch);

// One-shot latch of the teardown's "waiting for its D3D12 submission queue" line; every rebuild
// request clears it.
extern std::atomic<uint32_t> TeardownWaitLogged;

struct GraphRebuildRequestRecord {
  std::atomic<uint32_t> epoch;             // raised by every rebuild request
  std::atomic<uint32_t> teardown_reason;   // GraphRebuildReason of the teardown in progress
  std::atomic<uint32_t> requested_reason;  // GraphRebuildReason of the newest request
  std::atomic<uint32_t> retain_on_disable;
  std::atomic<uint32_t> resume_epoch;
};
extern GraphRebuildRequestRecord GraphRebuildRequest;

void LockRebuildRequest();
void UnlockRebuildRequest();
// Installs the lock pair (null pair: the file's own re-entrant mutex).
void SetRebuildRequestLock(void (*lock)(), void (*unlock)());

// The pending structural settle: while pending with a deadline in the future, a finished teardown
// keeps the pipeline off (the settings quiet window). The live settings changes write the deadline
// before they raise the flag (the save of live pass controls is LiveControlSave, settle_state.h).
inline constexpr uint64_t kStructuralSettleQuietMs = 350;
struct StructuralSettleRecord {
  std::atomic<uint32_t> pending;
  std::atomic<uint64_t> deadline_ms;  // the clock of the teardown's platform (GetTickCount64)
};
extern StructuralSettleRecord StructuralSettle;

}  // namespace qvn
