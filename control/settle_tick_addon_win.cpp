// The add-on's installation of the settle tick's platform: ConfigFileLock and the configuration
// save, GpuLock, the fenced release and the resume of a retained graph, and GetTickCount64 as the
// settle clock. Installed as the module's static data is initialised, before any event can run
// (the critical sections themselves are created at DLL attach, before first use).
#include <windows.h>

#include "control/fenced_release.h"
#include "control/settle_state.h"
#include "control/settle_tick.h"
#include "host/config/configuration.h"
#include "host/locks.h"
#include "ngx/thunks/gpu_lock.h"

namespace qvn {

namespace {

void EnterConfigFile() { EnterCriticalSection(&ConfigFileLock); }
void LeaveConfigFile() { LeaveCriticalSection(&ConfigFileLock); }
uint64_t Now() { return GetTickCount64(); }

struct SettleTickAtLoad {
  SettleTickAtLoad() {
    SettleTickPlatform platform{};
    platform.enter_config_file_lock = &EnterConfigFile;
    platform.leave_config_file_lock = &LeaveConfigFile;
    platform.save_configuration = &SaveConfiguration;
    platform.enter_gpu_lock = &EnterGpuLock;
    platform.leave_gpu_lock = &LeaveGpuLock;
    platform.release_all_fenced = &ReleaseAllFeature18Fenced;
    platform.resume_retained_graph = &ResumeRetainedGraph;
    SetSettleTickPlatform(platform);
    SetSettleClock(&Now);
  }
} g_settle_tick_at_load;

}  // namespace

}  // namespace qvn
