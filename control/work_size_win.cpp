// The work-percent return takes the module's SettingsLock.
#include <windows.h>

#include "control/work_size.h"
#include "host/locks.h"

namespace qvn {

namespace {

void EnterSettingsLock() { EnterCriticalSection(&SettingsLock); }
void LeaveSettingsLock() { LeaveCriticalSection(&SettingsLock); }

// Installed when the module's static objects are constructed (the lock itself is created at DLL
// attach, before any evaluate can reach the return).
struct InstallSettingsLock {
  InstallSettingsLock() { SetWorkPercentSettingsLock(&EnterSettingsLock, &LeaveSettingsLock); }
} install_settings_lock;

}  // namespace

}  // namespace qvn
