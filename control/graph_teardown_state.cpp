#include "control/graph_teardown_state.h"

#include <mutex>

namespace qvn {

std::atomic<uint32_t> GraphTeardownState{kGraphTeardownIdle};
GraphRebuildRequestRecord GraphRebuildRequest{};
StructuralSettleRecord StructuralSettle{};

namespace {

std::recursive_mutex g_own_lock;
void OwnLock() { g_own_lock.lock(); }
void OwnUnlock() { g_own_lock.unlock(); }

std::atomic<void (*)()> g_lock{&OwnLock};
std::atomic<void (*)()> g_unlock{&OwnUnlock};

}  // namespace

void LockRebuildRequest() { g_lock.load()(); }
void UnlockRebuildRequest() { g_unlock.load()(); }

void SetRebuildRequestLock(void (*lock)(), void (*unlock)()) {
  if (lock == nullptr || unlock == nullptr) {
    lock = &OwnLock;
    unlock = &OwnUnlock;
  }
  g_lock.store(lock);
  g_unlock.store(unlock);
}

}  // namespace qvn
