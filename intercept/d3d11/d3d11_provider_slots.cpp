/*
 * Keeps the process-wide table of Direct3D 11 provider slots and answers two questions about it
 * under the shared lock: whether an address is a recorded entry target, and which genuine function
 * belongs to a slot and an entry kind.
 */
#include "intercept/d3d11/d3d11_provider_slots.h"

namespace qvn {

SRWLOCK D3D11ProviderSlotsLock = SRWLOCK_INIT;
D3D11ProviderSlot D3D11ProviderSlots[kD3D11ProviderSlotCount] = {};

bool IsPublishedD3D11ProviderEntry(const void* address) {
  // Unfilled target fields are null, so a null address would otherwise match any free slot.
  if (address == nullptr) return false;
  bool found = false;
  AcquireSRWLockShared(&D3D11ProviderSlotsLock);
  for (const D3D11ProviderSlot& slot : D3D11ProviderSlots) {
    if (slot.create_feature_target == address || slot.evaluate_feature_target == address ||
        slot.evaluate_feature_c_target == address || slot.release_feature_target == address) {
      found = true;
    }
  }
  ReleaseSRWLockShared(&D3D11ProviderSlotsLock);
  return found;
}

void* LoadD3D11GenuineEntry(size_t slot, uint32_t kind) {
  if (slot >= kD3D11ProviderSlotCount) return nullptr;
  AcquireSRWLockShared(&D3D11ProviderSlotsLock);
  const D3D11ProviderSlot& s = D3D11ProviderSlots[slot];
  void* entry = nullptr;
  switch (kind) {
    case 0: entry = s.genuine_create_feature; break;
    case 1: entry = s.genuine_evaluate_feature; break;
    case 2: entry = s.genuine_release_feature; break;
    case 3: entry = s.genuine_evaluate_feature_c != nullptr ? s.genuine_evaluate_feature_c : s.genuine_evaluate_feature;
            break;
    // An unknown kind leaves the entry null, the same answer as for an empty slot.
    default: break;
  }
  ReleaseSRWLockShared(&D3D11ProviderSlotsLock);
  return entry;
}

}  // namespace qvn
