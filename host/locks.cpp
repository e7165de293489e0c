/*
 * Defines the module's critical sections, initialises them in one pass, and wraps entry to the
 * hook installation lock with an optional observer call.
 */
#include "host/locks.h"

#include <atomic>

namespace qvn {

CRITICAL_SECTION LogLock;
CRITICAL_SECTION ConfigFileLock;
CRITICAL_SECTION FeaturePairLock;
CRITICAL_SECTION SettingsLock;
CRITICAL_SECTION GpuLock;
CRITICAL_SECTION SubmissionTrackingLock;
CRITICAL_SECTION HookInstallLock;
CRITICAL_SECTION RebuildRequestLock;
CRITICAL_SECTION FrameGenerationOptionsLock;
CRITICAL_SECTION FrameGenerationTransitionLock;
CRITICAL_SECTION PresentGuideLock;
CRITICAL_SECTION PresentOwnerLock;
CRITICAL_SECTION CanonicalRegistryLock;

// Must run before any of these sections is entered, and a second run would reinitialise sections
// that may be in use. A new lock must also be added to this array.
void CreateProcessLocks() {
  CRITICAL_SECTION* const in_order[] = {
      &LogLock,          &ConfigFileLock,           &FeaturePairLock,
      &SettingsLock,     &GpuLock,                  &SubmissionTrackingLock,
      &HookInstallLock,  &RebuildRequestLock,       &FrameGenerationOptionsLock,
      &FrameGenerationTransitionLock, &PresentGuideLock, &PresentOwnerLock,
      &CanonicalRegistryLock,
  };
  for (CRITICAL_SECTION* lock : in_order) InitializeCriticalSection(lock);
}

namespace {
std::atomic<void (*)()> g_hook_install_lock_arrival_observer{nullptr};
}  // namespace

void EnterHookInstallLock() {
  // Runs before this call takes the lock. The wrapper only enters, so the caller must leave
  // HookInstallLock itself.
  if (void (*observer)() = g_hook_install_lock_arrival_observer.load(std::memory_order_relaxed)) observer();
  EnterCriticalSection(&HookInstallLock);
}

void SetHookInstallLockArrivalObserverForTesting(void (*observer)()) {
  g_hook_install_lock_arrival_observer.store(observer);
}

}  // namespace qvn
