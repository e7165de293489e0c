// The module's thirteen critical sections. They are created at DLL attach, in the fixed order of
// CreateProcessLocks, and never deleted: code that may run at any time can always enter them.
#pragma once

#include <windows.h>

namespace qvn {

extern CRITICAL_SECTION LogLock;
extern CRITICAL_SECTION ConfigFileLock;
extern CRITICAL_SECTION FeaturePairLock;
extern CRITICAL_SECTION SettingsLock;
extern CRITICAL_SECTION GpuLock;
extern CRITICAL_SECTION SubmissionTrackingLock;
extern CRITICAL_SECTION HookInstallLock;
extern CRITICAL_SECTION RebuildRequestLock;
extern CRITICAL_SECTION FrameGenerationOptionsLock;
extern CRITICAL_SECTION FrameGenerationTransitionLock;
extern CRITICAL_SECTION PresentGuideLock;
extern CRITICAL_SECTION PresentOwnerLock;
extern CRITICAL_SECTION CanonicalRegistryLock;

// Creates all thirteen with plain initialisation (no spin count). Called once, at DLL attach.
void CreateProcessLocks();

// Enters HookInstallLock for a hook installer. For test programs, an observer set below is called
// first, on the installer's thread, just before it waits for the lock; null (the default) calls
// nothing.
void EnterHookInstallLock();
void SetHookInstallLockArrivalObserverForTesting(void (*observer)());

}  // namespace qvn
