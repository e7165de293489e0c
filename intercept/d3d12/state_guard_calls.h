// Guarded calls into the game's Direct3D 12 objects, shared by the state guard, the capture and
// restore, the command-signature observer and the submission proofs. Each runs inside the guarded
// call: a structured exception raised by the object is caught and reported as a failure.
#pragma once

#include <cstdint>

#include "platform/d3d12/d3d12_missing.h"
#include "platform/seh/seh_support.h"

namespace qvn::sgcall {

// The object's interface table, or null (also when reading it raises).
inline void* const* ReadTable(const void* object) {
  void* const* table = nullptr;
  if (object == nullptr) return nullptr;
  if (!GuardedInvoke([&] { table = *static_cast<void* const* const*>(object); })) return nullptr;
  return table;
}

// Entry `slot` of the object's table, or null.
inline void* ReadEntry(const void* object, size_t slot) {
  void* entry = nullptr;
  if (object == nullptr) return nullptr;
  if (!GuardedInvoke([&] { entry = (*static_cast<void* const* const*>(object))[slot]; })) return nullptr;
  return entry;
}

// QueryInterface: the interface with one reference, or null.
inline void* Query(void* object, const d3d12::InterfaceId& iid) {
  void* out = nullptr;
  long result = -1;
  if (object == nullptr) return nullptr;
  const bool ran = GuardedInvoke([&] {
    result = reinterpret_cast<d3d12::fn::QueryInterface>(d3d12::TableEntry(object, d3d12::kSlotQueryInterface))(
        object, &iid, &out);
  });
  if (!ran) return nullptr;  // a reference it may have taken is lost rather than released twice
  if (result < 0) return nullptr;
  return out;
}

inline void Release(void* object) {
  if (object == nullptr) return;
  GuardedInvoke([&] {
    reinterpret_cast<d3d12::fn::Release>(d3d12::TableEntry(object, d3d12::kSlotRelease))(object);
  });
}

// `a` is read as it stands: callers guard an id a game passed.
inline bool SameInterfaceId(const d3d12::InterfaceId* a, const d3d12::InterfaceId& b) { return *a == b; }

}  // namespace qvn::sgcall
