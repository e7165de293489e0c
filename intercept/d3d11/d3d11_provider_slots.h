// The eight Direct3D 11 provider slots that the provider-entry installer and the resolver-first
// substitution share. Slot i is served by the Direct3D 11 entry thunks of index i. Filled and
// cleared with D3D11ProviderSlotsLock held exclusively; looked up with it held shared, so no
// reader ever sees a half-filled slot.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace qvn {

constexpr size_t kD3D11ProviderSlotCount = 8;

struct D3D11ProviderSlot {
  HMODULE module;                  // null = free slot
  void* genuine_create_feature;    // the trampoline after the commit
  void* genuine_evaluate_feature;  // null when the provider has none
  // Null when absent or the same address as EvaluateFeature.
  void* genuine_evaluate_feature_c;
  void* genuine_release_feature;
  void* create_feature_target;     // exported addresses
  void* evaluate_feature_target;
  void* evaluate_feature_c_target;
  void* release_feature_target;
  uint32_t state;                  // 0 free or being filled, 1 armed
};

extern SRWLOCK D3D11ProviderSlotsLock;
extern D3D11ProviderSlot D3D11ProviderSlots[kD3D11ProviderSlotCount];

// True when `address` is one of the four entry targets of any slot (lock taken shared).
bool IsPublishedD3D11ProviderEntry(const void* address);

// The genuine entry a thunk of `slot` calls for one entry kind (0 Create, 1 Evaluate,
// 2 Release, 3 Evaluate_C, the NgxEntryKindCode values); an Evaluate_C call of a provider that
// exports one function under both names reaches its EvaluateFeature. Null when there is none.
void* LoadD3D11GenuineEntry(size_t slot, uint32_t kind);

}  // namespace qvn
