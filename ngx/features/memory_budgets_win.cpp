/*
 * Fills a plain snapshot and prints it as one log line. Host memory is read first and stands
 * alone; the video figures come from a chain in which the command list gives the device, the
 * device its LUID, and the LUID a DXGI adapter to query. A break in that chain leaves the later
 * statuses at their starting value. The COM calls run inside GuardedInvoke, so a fault there costs
 * some figures and not the whole snapshot.
 */
#include "ngx/features/memory_budgets.h"

#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>
#include <dxgi1_4.h>

#include "host/log.h"
#include "intercept/arming.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

using PFN_CreateDxgiFactory1 = HRESULT(WINAPI*)(REFIID, void**);

void ReleaseGuarded(IUnknown* object) {
  if (object != nullptr) GuardedInvoke([&] { object->Release(); });
}

// Early returns before the factory call leave adapter_lookup at E_NOINTERFACE, which the caller
// has already stored.
void QueryAdapter(MemoryBudgetSnapshot* out, const LUID& luid) {
  const HMODULE dxgi = GetModuleHandleW(L"dxgi.dll");
  const ExportResolverFn resolve = ExportResolver.load();
  if (dxgi == nullptr || resolve == nullptr) return;
  const auto create = reinterpret_cast<PFN_CreateDxgiFactory1>(
      reinterpret_cast<void*>(resolve(dxgi, "CreateDXGIFactory1")));
  if (create == nullptr) return;
  IDXGIFactory4* factory = nullptr;
  HRESULT hr = E_NOINTERFACE;
  if (!GuardedInvoke([&] { hr = create(__uuidof(IDXGIFactory4), reinterpret_cast<void**>(&factory)); }) ||
      FAILED(hr) || factory == nullptr) {
    // A success code with a null factory is recorded as E_NOINTERFACE, so the log never shows a
    // successful lookup that gave no adapter queries for this reason.
    out->adapter_lookup = FAILED(hr) ? hr : E_NOINTERFACE;
    return;
  }
  IDXGIAdapter3* adapter = nullptr;
  if (!GuardedInvoke([&] {
        hr = factory->EnumAdapterByLuid(luid, __uuidof(IDXGIAdapter3), reinterpret_cast<void**>(&adapter));
      })) {
    // hr still holds the success code of the factory creation here, so without this a faulting
    // lookup would be logged as successful.
    hr = E_FAIL;
    adapter = nullptr;
  }
  out->adapter_lookup = hr;
  if (SUCCEEDED(hr) && adapter != nullptr) {
    DXGI_QUERY_VIDEO_MEMORY_INFO local{}, nonlocal{};
    GuardedInvoke([&] { out->local_query = adapter->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_LOCAL, &local); });
    GuardedInvoke(
        [&] { out->nonlocal_query = adapter->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_NON_LOCAL, &nonlocal); });
    // A query that fails or faults leaves its figures at zero; the two segment groups are judged
    // separately, so one can be filled without the other.
    if (SUCCEEDED(out->local_query)) {
      out->local_usage = local.CurrentUsage;
      out->local_budget = local.Budget;
    }
    if (SUCCEEDED(out->nonlocal_query)) {
      out->nonlocal_usage = nonlocal.CurrentUsage;
      out->nonlocal_budget = nonlocal.Budget;
    }
  }
  ReleaseGuarded(adapter);
  ReleaseGuarded(factory);
}

}  // namespace

void SnapshotMemoryBudgets(MemoryBudgetSnapshot* out, ID3D12GraphicsCommandList* command_list) {
  if (out == nullptr) return;
  const DWORD error = GetLastError();
  *out = MemoryBudgetSnapshot{};
  // Value-initialisation left these at 0, which is S_OK, so steps that never ran would read as
  // successes.
  out->device_lookup = out->device_removed = out->adapter_lookup = E_NOINTERFACE;
  out->local_query = out->nonlocal_query = E_NOINTERFACE;
  MEMORYSTATUSEX host{};
  // GlobalMemoryStatusEx fails unless the structure size is set first.
  host.dwLength = sizeof host;
  if (GlobalMemoryStatusEx(&host)) {
    out->host_valid = 1;
    // The PageFile members describe commit charge, not the size of the paging file on disk.
    out->host_commit_available = host.ullAvailPageFile;
    out->host_commit_limit = host.ullTotalPageFile;
    out->host_physical_available = host.ullAvailPhys;
  }
  ID3D12Device* device = nullptr;
  if (command_list != nullptr) {
    HRESULT hr = E_NOINTERFACE;
    if (!GuardedInvoke([&] { hr = command_list->GetDevice(IID_ID3D12Device, reinterpret_cast<void**>(&device)); })) {
      hr = E_FAIL;
      device = nullptr;  // a reference handed back before the fault is not trusted
    }
    // The condition covers the whole `&&`: success without a device becomes E_NOINTERFACE, any
    // other result is kept as it is.
    out->device_lookup = SUCCEEDED(hr) && device == nullptr ? E_NOINTERFACE : hr;
  }
  if (device != nullptr) {
    // S_OK here means the device has not been removed.
    GuardedInvoke([&] { out->device_removed = device->GetDeviceRemovedReason(); });
    LUID luid{};
    bool have_luid = GuardedInvoke([&] { device->GetAdapterLuid(&luid); });
    if (have_luid) {
      out->adapter_luid_high = static_cast<uint32_t>(luid.HighPart);
      out->adapter_luid_low = luid.LowPart;
      QueryAdapter(out, luid);
    }
    // GetDevice added a reference, which is given back once the adapter queries are done.
    ReleaseGuarded(device);
  }
  SetLastError(error);
}

void LogMemoryBudgets(const char* label, const MemoryBudgetSnapshot& s) {
  // Usage and budget mean something only beside a successful query status: localUsage=0 with
  // localQuery=0x80004002 (E_NOINTERFACE) means not measured.
  WriteLogLine("feature-18 create diagnostics %s: deviceLookup=0x%08lX deviceRemoved=0x%08lX adapterLookup=0x%08lX "
               "adapterLuid=%08lX:%08lX localQuery=0x%08lX localUsage=%llu localBudget=%llu nonlocalQuery=0x%08lX "
               "nonlocalUsage=%llu nonlocalBudget=%llu hostValid=%s hostCommitAvailable=%llu hostCommitLimit=%llu "
               "hostPhysicalAvailable=%llu (memory values in bytes)",
               label, static_cast<unsigned long>(s.device_lookup), static_cast<unsigned long>(s.device_removed),
               static_cast<unsigned long>(s.adapter_lookup), static_cast<unsigned long>(s.adapter_luid_high),
               static_cast<unsigned long>(s.adapter_luid_low), static_cast<unsigned long>(s.local_query),
               static_cast<unsigned long long>(s.local_usage), static_cast<unsigned long long>(s.local_budget),
               static_cast<unsigned long>(s.nonlocal_query), static_cast<unsigned long long>(s.nonlocal_usage),
               static_cast<unsigned long long>(s.nonlocal_budget), s.host_valid ? "yes" : "no",
               static_cast<unsigned long long>(s.host_commit_available),
               static_cast<unsigned long long>(s.host_commit_limit),
               static_cast<unsigned long long>(s.host_physical_available));
}

}  // namespace qvn
