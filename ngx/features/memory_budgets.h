// The host-memory and video-memory figures around a feature-18 creation, for its diagnostics
// lines: a snapshot before and after the create, each written as one line. Windows only.
#pragma once

#include <windows.h>

#include <cstdint>

struct ID3D12GraphicsCommandList;

namespace qvn {

struct MemoryBudgetSnapshot {
  HRESULT device_lookup;
  HRESULT device_removed;
  HRESULT adapter_lookup;
  uint32_t adapter_luid_high;
  uint32_t adapter_luid_low;
  HRESULT local_query;
  uint64_t local_usage, local_budget;
  HRESULT nonlocal_query;
  uint64_t nonlocal_usage, nonlocal_budget;
  uint8_t host_valid;
  uint64_t host_commit_available, host_commit_limit, host_physical_available;
};

// Every HRESULT starts as E_NOINTERFACE and keeps it when its step cannot run. The calling
// thread's last-error value is kept. CreateDXGIFactory1 is taken from an already loaded dxgi.dll
// through the process's export resolver (nothing is loaded here).
void SnapshotMemoryBudgets(MemoryBudgetSnapshot* out, ID3D12GraphicsCommandList* command_list);
// "feature-18 create diagnostics <label>: ..." (label "before" or "after").
void LogMemoryBudgets(const char* label, const MemoryBudgetSnapshot& snapshot);

}  // namespace qvn
