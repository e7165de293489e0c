// What the feature-18 runtime and pair engine use of the rest of the add-on, for programs that
// link them alone: the process locks (made at load, as DLL attach makes them), the export
// resolver arming would publish, and the competing-provider latch.
#include <windows.h>

#include <atomic>

#include "host/locks.h"
#include "intercept/arming.h"
#include "intercept/competing_provider.h"

namespace qvn {

namespace {
FARPROC ResolveByName(HMODULE module, const char* name) { return GetProcAddress(module, name); }
struct ProcessLocksAtLoad {
  ProcessLocksAtLoad() { CreateProcessLocks(); }
} g_process_locks_at_load;
}  // namespace

std::atomic<ExportResolverFn> ExportResolver{&ResolveByName};
std::atomic<uint32_t> LatchedCompetingProvider{0};

}  // namespace qvn
