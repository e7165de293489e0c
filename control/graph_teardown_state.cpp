/*
 * Defines the words that rebuild requests share with the fenced teardown, and lets the host swap
 * in its own lock and gate words at run time. Accessors load the installed pointer on each call
 * and fall back to local storage, so they work before anything is installed.
 */
#include "control/graph_teardown_state.h"

#include <mutex>

namespace qvn {

std::atomic<uint32_t> GraphTeardownState{kGraphTeardownIdle};
GraphRebuildRequestRecord GraphRebuildRequest{};
StructuralSettleRecord StructuralSettle{};
std::atomic<uint32_t> TeardownWaitLogged{0};

namespace {

std::recursive_mutex g_own_lock;
void OwnLock() { g_own_lock.lock(); }
void OwnUnlock() { g_own_lock.unlock(); }

std::atomic<void (*)()> g_lock{&OwnLock};
std::atomic<void (*)()> g_unlock{&OwnUnlock};

std::atomic<uint32_t> g_own_gate_state{0};
std::atomic<uint32_t> g_own_gate_epoch{0};
std::atomic<std::atomic<uint32_t>*> g_gate_state{nullptr};
std::atomic<std::atomic<uint32_t>*> g_gate_epoch{nullptr};

}  // namespace

std::atomic<uint32_t>& ProducerGateStateWord() {
  std::atomic<uint32_t>* word = g_gate_state.load();
  return word != nullptr ? *word : g_own_gate_state;
}
std::atomic<uint32_t>& ProducerGateEpochWord() {
  std::atomic<uint32_t>* word = g_gate_epoch.load();
  return word != nullptr ? *word : g_own_gate_epoch;
}
void SetProducerGateWords(std::atomic<uint32_t>* state, std::atomic<uint32_t>* epoch) {
  g_gate_state.store(state);
  g_gate_epoch.store(epoch);
}

void LockRebuildRequest() { g_lock.load()(); }
void UnlockRebuildRequest() { g_unlock.load()(); }

// Both functions are replaced together: if either is null, the pair reverts to the local mutex.
// The two stores are separate, so call this while no thread holds the lock.
void SetRebuildRequestLock(void (*lock)(), void (*unlock)()) {
  if (lock == nullptr || unlock == nullptr) {
    lock = &OwnLock;
    unlock = &OwnUnlock;
  }
  g_lock.store(lock);
  g_unlock.store(unlock);
}

}  // namespace qvn
