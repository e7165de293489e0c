/*
 * Keeps a fixed table keyed by runtime pointer. Opening claims the first free slot, closing or
 * destruction resets it, and readers search the same table. The pointers are compared and never
 * dereferenced, so a leftover entry would match a new runtime at the same address unless it was
 * forgotten first.
 */
#include "overlay/runtime_registry.h"

#include <mutex>
#include <shared_mutex>

namespace qvn::overlay {
namespace {

// The callbacks run on host threads and make no foreign call under the lock, so a scoped lock
// suffices.
std::shared_mutex g_lock;
OverlayRuntimeEntry g_table[kOverlayRuntimeEntries];

}  // namespace

void RecordOverlayRuntimeState(const void* runtime, bool open, bool permitted, uint32_t mode) {
  if (runtime == nullptr) return;
  std::unique_lock lock(g_lock);
  OverlayRuntimeEntry* free_entry = nullptr;
  // The whole table is searched before a slot is claimed, because a match may sit behind a slot
  // freed earlier; claiming at once would create a duplicate.
  for (OverlayRuntimeEntry& entry : g_table) {
    if (entry.runtime == runtime) {
      if (!open) entry = OverlayRuntimeEntry{};
      return;  // a second open keeps the mode of the first
    }
    if (entry.runtime == nullptr && free_entry == nullptr) free_entry = &entry;
  }
  if (!open || free_entry == nullptr) return;
  free_entry->runtime = runtime;
  free_entry->mode = mode;
  // A mode of 5 is still stored but not permitted, so ReadOverlayRuntimeMode returns 0 for it.
  free_entry->permitted = permitted && mode < 4 ? 1 : 0;
}

void ForgetOverlayRuntime(const void* runtime) {
  if (runtime == nullptr) return;
  std::unique_lock lock(g_lock);
  for (OverlayRuntimeEntry& entry : g_table) {
    if (entry.runtime == runtime) {
      entry = OverlayRuntimeEntry{};
      return;
    }
  }
}

uint32_t ReadOverlayRuntimeMode(const void* runtime) {
  std::shared_lock lock(g_lock);
  for (const OverlayRuntimeEntry& entry : g_table) {
    if (runtime != nullptr && entry.runtime == runtime && entry.permitted != 0) return entry.mode;
  }
  return 0;
}

void CopyOverlayRuntimeTable(OverlayRuntimeEntry (&out)[kOverlayRuntimeEntries]) {
  std::shared_lock lock(g_lock);
  for (int i = 0; i < kOverlayRuntimeEntries; ++i) out[i] = g_table[i];
}

void ResetOverlayRuntimeTableForTesting() {
  std::unique_lock lock(g_lock);
  for (OverlayRuntimeEntry& entry : g_table) entry = OverlayRuntimeEntry{};
}

}  // namespace qvn::overlay
