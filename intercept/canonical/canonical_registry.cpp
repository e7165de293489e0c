/*
 * Keeps a fixed-size table of graphics objects, each known by several pointers but one id, and a
 * second table tying provider handles to those objects. Registration looks up the request's
 * pointers, merges entries that prove to be one object, fills in fields, then links the parents by
 * id. Bindings resolve their device and queue pointers through the same lookup. Both tables are
 * scanned linearly, and a slot is free when its live field is zero. Nothing here takes a lock, so
 * callers must serialise access to a registry, and InitCanonicalRegistry wipes whatever it held.
 */
#include "intercept/canonical/canonical_registry.h"

#include <cstring>

namespace qvn {

CanonicalRegistry ProcessCanonicalRegistry;

namespace {

// Negative because 0 is a valid slot index.
constexpr int kNoEntry = -1;

// The range test needs the kinds to be numbered consecutively, with factory lowest and swapchain
// highest; values outside that range are refused.
bool IsObjectKind(CanonicalObjectKind kind) {
  return kind >= kCanonicalFactory && kind <= kCanonicalSwapchain;
}

bool HasAlias(const CanonicalObjectEntry& entry, const void* pointer) {
  for (uint32_t i = 0; i < entry.alias_count; ++i) {
    if (entry.aliases[i] == pointer) return true;
  }
  return false;
}

// The native fields are compared as well as the aliases, so an object is still found by them after
// an alias is dropped. Unset native fields are null, so a null pointer must be refused before this
// call.
bool EntryMatches(const CanonicalObjectEntry& entry, const void* pointer) {
  return entry.native_identity == pointer || entry.native_interface == pointer || HasAlias(entry, pointer);
}

// The kind is part of the key: one address can be live as two kinds at once without the entries
// matching each other. Null is refused because it would match an entry whose native fields are
// unset.
int FindEntryIndex(const CanonicalRegistry& registry, CanonicalObjectKind kind, const void* pointer) {
  if (!IsObjectKind(kind) || pointer == nullptr) return kNoEntry;
  for (uint32_t i = 0; i < kCanonicalObjectCapacity; ++i) {
    const CanonicalObjectEntry& entry = registry.objects[i];
    if (entry.live && entry.kind == kind && EntryMatches(entry, pointer)) return static_cast<int>(i);
  }
  return kNoEntry;
}

// Id 0 means "none" in parent fields and results, so it is turned away before the scan.
int FindLiveIdIndex(const CanonicalRegistry& registry, uint64_t id) {
  if (id == 0) return kNoEntry;
  for (uint32_t i = 0; i < kCanonicalObjectCapacity; ++i) {
    if (registry.objects[i].live && registry.objects[i].id == id) return static_cast<int>(i);
  }
  return kNoEntry;
}

// The key is the pair of provider number and handle; the same handle value under two providers
// gives two separate bindings.
int FindBindingIndex(const CanonicalRegistry& registry, uint32_t provider_number, const void* handle) {
  for (uint32_t i = 0; i < kFeatureBindingCapacity; ++i) {
    const FeatureBindingEntry& binding = registry.bindings[i];
    if (binding.live && binding.provider_number == provider_number && binding.handle == handle) {
      return static_cast<int>(i);
    }
  }
  return kNoEntry;
}

// Objects and bindings share one counter; 0 never names anything, also after a wrap.
uint64_t DrawId(CanonicalRegistry& registry) {
  // With next_id at 5 this returns 5 and leaves 6. Once the largest 64-bit value has been handed
  // out next_id is 0, and the following call returns 1 and leaves 2.
  uint64_t id = registry.next_id;
  if (id == 0) {
    id = 1;
    registry.next_id = 2;
  } else {
    registry.next_id = id + 1;
  }
  return id;
}

void RepointId(uint64_t& field, uint64_t from, uint64_t to) {
  if (field == from) field = to;
}

// Stores a value into an object entry's field (or a last id), raising the generation when it
// differs.
template <typename T>
void Store(CanonicalRegistry& registry, T& field, T value) {
  // An equal value leaves the generation alone, so registering a known object again with the same
  // data does not look like a change.
  if (field == value) return;
  field = value;
  ++registry.generation;
}

// Takes `other`'s parent id where keep has none; a different one already held by keep is a
// conflict and keep's stays.
bool MergeParentId(CanonicalRegistry& registry, uint64_t& keep, uint64_t other) {
  // With keep 0 and other 7, keep becomes 7. With keep 3 and other 7, keep stays 3 and a conflict
  // is counted. With keep 3 and other 0 nothing happens. The first case need not raise the
  // generation, because MergeEntriesAt has already done so.
  if (keep == 0) {
    keep = other;
    return false;
  }
  if (other != 0 && other != keep) {
    ++registry.conflict_count;
    ++registry.generation;
    return true;
  }
  return false;
}

// The surviving entry's own value wins; the other entry only supplies what is still zero or null.
template <typename T>
void FillIfZero(T& keep, T other) {
  if (keep == T{}) keep = other;
}

uint32_t MergeEntriesAt(CanonicalRegistry& registry, int keep_index, int other_index) {
  // Merging an entry with itself must stop here, since the clearing at the end would otherwise
  // wipe the survivor.
  if (keep_index == other_index) return kCanonicalDone;
  CanonicalObjectEntry& keep = registry.objects[keep_index];
  CanonicalObjectEntry& other = registry.objects[other_index];
  if (!keep.live || !other.live || keep.kind != other.kind) return kCanonicalBadRequest;

  // Count first: an overflow must leave both entries exactly as they were, otherwise the aliases
  // already copied would match two live entries.
  uint32_t missing = 0;
  for (uint32_t i = 0; i < other.alias_count; ++i) {
    if (!HasAlias(keep, other.aliases[i])) ++missing;
  }
  // Only aliases that keep lacks need room: if keep holds 3 and other holds 2, one of them shared,
  // the merged entry needs 4 slots, not 5.
  if (keep.alias_count + missing > kCanonicalAliasCapacity) return kCanonicalAliasOverflow;
  // Raised once for the whole merge, which from here on is certain to change the registry because
  // the other entry gets cleared.
  ++registry.generation;
  for (uint32_t i = 0; i < other.alias_count; ++i) {
    if (!HasAlias(keep, other.aliases[i])) keep.aliases[keep.alias_count++] = other.aliases[i];
  }

  FillIfZero(keep.native_identity, other.native_identity);
  FillIfZero(keep.native_interface, other.native_interface);
  FillIfZero(keep.latest_pointer, other.latest_pointer);
  FillIfZero(keep.first_pointer, other.first_pointer);
  FillIfZero(keep.queue_type, other.queue_type);
  FillIfZero(keep.window, other.window);
  FillIfZero(keep.width, other.width);
  FillIfZero(keep.height, other.height);
  FillIfZero(keep.format, other.format);
  FillIfZero(keep.buffer_count, other.buffer_count);
  bool conflict = MergeParentId(registry, keep.device_id, other.device_id);
  // The call stands before "|| conflict" on purpose. In the reverse order an earlier conflict
  // would short-circuit it, and the queue or factory id would not be merged.
  conflict = MergeParentId(registry, keep.queue_id, other.queue_id) || conflict;
  conflict = MergeParentId(registry, keep.factory_id, other.factory_id) || conflict;
  keep.flags |= other.flags;

  // Both ids are copied before the other entry is cleared. Objects, bindings and last ids that
  // name the absorbed id are then moved to the survivor, so no live link is left pointing at an id
  // that has vanished. Parent fields of 0 are untouched, as a live entry's id is never 0.
  const uint64_t from = other.id;
  const uint64_t to = keep.id;
  for (CanonicalObjectEntry& entry : registry.objects) {
    if (!entry.live) continue;
    RepointId(entry.device_id, from, to);
    RepointId(entry.queue_id, from, to);
    RepointId(entry.factory_id, from, to);
  }
  for (FeatureBindingEntry& binding : registry.bindings) {
    if (!binding.live) continue;
    RepointId(binding.device_id, from, to);
    RepointId(binding.queue_id, from, to);
  }
  RepointId(registry.last_device_id, from, to);
  RepointId(registry.last_queue_id, from, to);
  RepointId(registry.last_swapchain_id, from, to);

  // Zeroing the entry also clears live, which frees the slot and stops its old pointers from
  // matching.
  std::memset(&other, 0, sizeof(other));
  return conflict ? kCanonicalParentConflict : kCanonicalDone;
}

}  // namespace

void InitCanonicalRegistry(CanonicalRegistry& registry) {
  // The generation outlives the wipe and goes up by one, for example from 41 to 42. Restarting it
  // could make a fresh registry look unchanged to code that compares generations.
  const uint64_t generation = registry.generation;
  std::memset(&registry, 0, sizeof(registry));
  registry.next_id = 1;
  registry.generation = generation + 1;
}

// A pure lookup: an unknown pointer, a null one or a kind out of range gives 0, and nothing is
// registered.
uint64_t FindCanonicalId(const CanonicalRegistry& registry, CanonicalObjectKind kind, const void* pointer) {
  const int index = FindEntryIndex(registry, kind, pointer);
  return index == kNoEntry ? 0 : registry.objects[index].id;
}

uint32_t RegisterCanonicalObject(CanonicalRegistry& registry, const CanonicalObjectRequest& request,
                                 uint64_t* out_id) {
  if (out_id) *out_id = 0;
  // The four pointers are different views of one object. Any of them may be null as long as one is
  // set, and each can lead to an existing entry.
  const void* const match[4] = {request.key_pointer, request.native_identity, request.native_interface,
                                request.raw_pointer};
  if (!IsObjectKind(request.kind) || (!match[0] && !match[1] && !match[2] && !match[3])) {
    return kCanonicalBadRequest;
  }

  uint32_t result = kCanonicalDone;
  int index = kNoEntry;
  for (const void* pointer : match) {
    const int found = FindEntryIndex(registry, request.kind, pointer);
    // Null pointers also end up here, since FindEntryIndex reports no entry for them.
    if (found == kNoEntry || found == index) continue;
    if (index == kNoEntry) {
      index = found;
      continue;
    }
    // Two entries turn out to be one object: the older id survives.
    const bool found_is_older = registry.objects[found].id < registry.objects[index].id;
    // If the pointers lead to ids 9 and 4, entry 4 is kept and 9 is folded into it, whichever was
    // found first. Later pointers in the loop that belonged to 9 then resolve to 4 and are skipped
    // as already found.
    const int keep = found_is_older ? found : index;
    const int other = found_is_older ? index : found;
    const uint32_t merged = MergeEntriesAt(registry, keep, other);
    if (merged == kCanonicalParentConflict) {
      // A parent conflict does not stop the registration, because the merge itself was completed;
      // the code is remembered and returned at the end.
      result = kCanonicalParentConflict;
    } else if (merged != kCanonicalDone) {
      // An alias overflow ends the call with this pair unmerged and out_id still 0.
      return merged;
    }
    index = keep;
  }

  if (index == kNoEntry) {
    for (uint32_t i = 0; i < kCanonicalObjectCapacity; ++i) {
      if (!registry.objects[i].live) {
        index = static_cast<int>(i);
        break;
      }
    }
    // Reached only when no pointer matched, so no merge has happened and the registry is
    // unchanged.
    if (index == kNoEntry) return kCanonicalTableFull;
    CanonicalObjectEntry& fresh = registry.objects[index];
    std::memset(&fresh, 0, sizeof(fresh));
    fresh.id = DrawId(registry);
    fresh.kind = request.kind;
    fresh.live = 1;
    ++registry.generation;
  }

  {
    CanonicalObjectEntry& entry = registry.objects[index];
    for (const void* pointer : match) {
      // Callers may pass one address in several roles. The first use stores it and the later ones
      // find it here, so equal key and raw pointers take a single alias slot.
      if (pointer == nullptr || HasAlias(entry, pointer)) continue;
      if (entry.alias_count == kCanonicalAliasCapacity) return kCanonicalAliasOverflow;
      entry.aliases[entry.alias_count++] = pointer;
      ++registry.generation;
    }

    // A null or zero field in the request means "not known" and leaves the stored value in place.
    // A registration can therefore add or replace details but not erase them.
    if (request.native_identity) Store(registry, entry.native_identity, request.native_identity);
    if (request.native_interface) Store(registry, entry.native_interface, request.native_interface);
    if (request.raw_pointer) {
      Store(registry, entry.latest_pointer, request.raw_pointer);
      // The first pointer is set once and then kept, while the latest follows each registration
      // that brings a raw pointer.
      if (entry.first_pointer == nullptr) Store(registry, entry.first_pointer, request.raw_pointer);
    }
    // Flags only accumulate: a flag missing from this request stays set from an earlier one.
    Store(registry, entry.flags, entry.flags | request.flags);
    if (request.queue_type) Store(registry, entry.queue_type, request.queue_type);
    if (request.window) Store(registry, entry.window, request.window);
    if (request.width) Store(registry, entry.width, request.width);
    if (request.height) Store(registry, entry.height, request.height);
    if (request.format) Store(registry, entry.format, request.format);
    if (request.buffer_count) Store(registry, entry.buffer_count, request.buffer_count);
  }

  struct Parent {
    const void* pointer;
    CanonicalObjectKind kind;
    // A pointer to member lets one loop handle all three parents, each with its own kind and id
    // field.
    uint64_t CanonicalObjectEntry::*field;
  };
  const Parent parents[3] = {
      {request.factory_pointer, kCanonicalFactory, &CanonicalObjectEntry::factory_id},
      {request.device_pointer, kCanonicalDevice, &CanonicalObjectEntry::device_id},
      {request.queue_pointer, kCanonicalQueue, &CanonicalObjectEntry::queue_id},
  };
  for (const Parent& parent : parents) {
    if (parent.pointer == nullptr) continue;
    uint64_t parent_id = FindCanonicalId(registry, parent.kind, parent.pointer);
    if (parent_id == 0) {
      // A parent seen for the first time is registered with this pointer as its only alias. It
      // takes a free slot and merges nothing, so `index` stays valid.
      CanonicalObjectRequest nested{};
      nested.kind = parent.kind;
      nested.key_pointer = parent.pointer;
      // The nested request carries no parent pointers of its own, so the recursion goes one level
      // deep. It also makes a new device or queue parent the registry's last one of its kind.
      const uint32_t code = RegisterCanonicalObject(registry, nested, &parent_id);
      if (code != kCanonicalDone) return code;
    }
    uint64_t& stored = registry.objects[index].*parent.field;
    // The first known parent stays. With 3 stored and a request resolving to 8, the field remains
    // 3, the conflict is counted, and the object is still registered with its id returned.
    if (stored != 0 && stored != parent_id) {
      ++registry.conflict_count;
      ++registry.generation;
      result = kCanonicalParentConflict;
    } else {
      Store(registry, stored, parent_id);
    }
  }

  const CanonicalObjectEntry& entry = registry.objects[index];
  // This runs for known objects too, so registering an older device again makes it the last
  // device. Factories have no such field.
  if (entry.kind == kCanonicalDevice) Store(registry, registry.last_device_id, entry.id);
  if (entry.kind == kCanonicalQueue) Store(registry, registry.last_queue_id, entry.id);
  if (entry.kind == kCanonicalSwapchain) Store(registry, registry.last_swapchain_id, entry.id);
  if (out_id) *out_id = entry.id;
  return result;
}

// Here the caller chooses the survivor, regardless of which id is older. Two equal live ids
// succeed without a change; unknown ids and entries of different kinds are bad requests.
uint32_t MergeCanonicalEntries(CanonicalRegistry& registry, uint64_t keep_id, uint64_t other_id) {
  const int keep = FindLiveIdIndex(registry, keep_id);
  const int other = FindLiveIdIndex(registry, other_id);
  if (keep == kNoEntry || other == kNoEntry) return kCanonicalBadRequest;
  return MergeEntriesAt(registry, keep, other);
}

uint32_t RemoveCanonicalObject(CanonicalRegistry& registry, CanonicalObjectKind kind, const void* pointer) {
  // Every matching live entry goes (the invariant allows one), and its slot is cleared whole, so
  // nothing of the dead object can match a later object that reuses one of its addresses.
  uint32_t result = kCanonicalNotFound;
  // Each pass clears the entry it found, so the search moves on and the loop ends. A null pointer
  // or invalid kind finds nothing and gives kCanonicalNotFound.
  for (int index = FindEntryIndex(registry, kind, pointer); index != kNoEntry;
       index = FindEntryIndex(registry, kind, pointer)) {
    std::memset(&registry.objects[index], 0, sizeof(registry.objects[index]));
    ++registry.generation;
    result = kCanonicalDone;
  }
  return result;
}

// Drops one pointer from an object but keeps the object, its id and its links, unlike
// RemoveCanonicalObject, which clears the whole entry.
uint32_t RemoveCanonicalAlias(CanonicalRegistry& registry, CanonicalObjectKind kind, const void* pointer) {
  if (!IsObjectKind(kind) || pointer == nullptr) return kCanonicalNotFound;
  uint32_t result = kCanonicalNotFound;
  for (CanonicalObjectEntry& entry : registry.objects) {
    if (!entry.live || entry.kind != kind) continue;
    // A pointer that is the object's native identity or interface would go on matching through
    // that field, so such an entry is passed over whole.
    if (entry.native_identity == pointer || entry.native_interface == pointer) continue;
    // Compacts in place: kept never runs ahead of i, so no unread alias is overwritten. Removing B
    // from A, B, C leaves A, C with a count of 2 and the third slot null.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < entry.alias_count; ++i) {
      if (entry.aliases[i] != pointer) entry.aliases[kept++] = entry.aliases[i];
    }
    if (kept == entry.alias_count) continue;
    for (uint32_t i = kept; i < entry.alias_count; ++i) entry.aliases[i] = nullptr;
    entry.alias_count = kept;
    // A cleared first pointer is filled again by the next registration that brings a raw pointer.
    if (entry.latest_pointer == pointer) entry.latest_pointer = nullptr;
    if (entry.first_pointer == pointer) entry.first_pointer = nullptr;
    ++registry.generation;
    result = kCanonicalDone;
  }
  return result;
}

// Creates the binding or updates the one already held for this provider and handle, which keeps
// its id and observation count. The generation is not raised, as it follows object entries and
// their last ids.
uint32_t RegisterFeatureBinding(CanonicalRegistry& registry, const FeatureBindingRequest& request,
                                uint64_t* out_id) {
  if (out_id) *out_id = 0;
  if (request.provider_number == 0 || request.handle == nullptr) return kCanonicalBadRequest;
  int index = FindBindingIndex(registry, request.provider_number, request.handle);
  if (index == kNoEntry) {
    for (uint32_t i = 0; i < kFeatureBindingCapacity; ++i) {
      if (!registry.bindings[i].live) {
        index = static_cast<int>(i);
        break;
      }
    }
    if (index == kNoEntry) return kCanonicalTableFull;
    FeatureBindingEntry& fresh = registry.bindings[index];
    std::memset(&fresh, 0, sizeof(fresh));
    fresh.binding_id = DrawId(registry);
    fresh.provider_number = request.provider_number;
    fresh.handle = request.handle;
    fresh.live = 1;
  }
  FeatureBindingEntry& binding = registry.bindings[index];
  // Type and thread are overwritten by each registration, even with zero, whereas the device and
  // queue ids are touched only when the request names a pointer. Those pointers are looked up and
  // not registered, unlike the parents of an object.
  binding.feature_type = request.feature_type;
  binding.thread = request.thread;
  if (request.device_pointer) binding.device_id = FindCanonicalId(registry, kCanonicalDevice, request.device_pointer);
  if (request.queue_pointer) binding.queue_id = FindCanonicalId(registry, kCanonicalQueue, request.queue_pointer);
  registry.last_binding_id = binding.binding_id;
  if (out_id) *out_id = binding.binding_id;
  return kCanonicalDone;
}

// Records one use of a handle. A handle not registered before gets a binding on the spot, so a
// feature whose creation went unseen is still tracked.
uint32_t ObserveFeatureBinding(CanonicalRegistry& registry, uint32_t provider_number, const void* handle,
                               const void* device_pointer, const void* queue_pointer, uint64_t* out_id,
                               int32_t* out_feature_type) {
  if (out_id) *out_id = 0;
  if (provider_number == 0 || handle == nullptr) return kCanonicalBadRequest;
  uint32_t result = kCanonicalDone;
  int index = FindBindingIndex(registry, provider_number, handle);
  if (index == kNoEntry) {
    FeatureBindingRequest create{};
    create.provider_number = provider_number;
    create.handle = handle;
    const uint32_t code = RegisterFeatureBinding(registry, create, nullptr);
    if (code != kCanonicalDone) return code;
    // RegisterFeatureBinding returns no slot, so it is searched again; after kCanonicalDone the
    // search is bound to succeed.
    index = FindBindingIndex(registry, provider_number, handle);
    registry.bindings[index].flags |= kBindingFlagFirstSeenAtEvaluate;
    result = kCanonicalBindingCreated;
  }
  FeatureBindingEntry& binding = registry.bindings[index];
  // A pointer that is null or unknown to the registry gives 0, which the loop skips, so an id
  // learned earlier is not lost.
  const uint64_t found_ids[2] = {device_pointer ? FindCanonicalId(registry, kCanonicalDevice, device_pointer) : 0,
                                 queue_pointer ? FindCanonicalId(registry, kCanonicalQueue, queue_pointer) : 0};
  uint64_t* const stored_ids[2] = {&binding.device_id, &binding.queue_id};
  for (int i = 0; i < 2; ++i) {
    if (found_ids[i] == 0) continue;
    // The stored id stays when another object turns up. A binding created just above has both ids
    // at 0, so this result cannot replace kCanonicalBindingCreated.
    if (*stored_ids[i] != 0 && *stored_ids[i] != found_ids[i]) {
      ++registry.conflict_count;
      result = kCanonicalParentConflict;
    } else {
      *stored_ids[i] = found_ids[i];
    }
  }
  // Counted for a binding created by this call as well, which therefore starts at 1; one made by
  // RegisterFeatureBinding starts at 0.
  ++binding.observations;
  registry.last_binding_id = binding.binding_id;
  if (out_id) *out_id = binding.binding_id;
  if (out_feature_type) *out_feature_type = binding.feature_type;
  return result;
}

// Hands out a copy, so later changes to the registry do not show in it. With a null out it only
// tells whether the id is live.
bool FindFeatureBindingById(const CanonicalRegistry& registry, uint64_t binding_id, FeatureBindingEntry* out) {
  if (binding_id == 0) return false;
  for (const FeatureBindingEntry& binding : registry.bindings) {
    if (binding.live && binding.binding_id == binding_id) {
      if (out) *out = binding;
      return true;
    }
  }
  return false;
}

// Clears the slot whole, so a handle value that comes back later starts a new binding with a new
// id and no old device, queue or count.
uint32_t RemoveFeatureBinding(CanonicalRegistry& registry, uint32_t provider_number, const void* handle) {
  if (provider_number == 0 || handle == nullptr) return kCanonicalNotFound;
  uint32_t result = kCanonicalNotFound;
  for (int index = FindBindingIndex(registry, provider_number, handle); index != kNoEntry;
       index = FindBindingIndex(registry, provider_number, handle)) {
    std::memset(&registry.bindings[index], 0, sizeof(registry.bindings[index]));
    result = kCanonicalDone;
  }
  return result;
}

void GetCanonicalRegistryStats(const CanonicalRegistry& registry, CanonicalRegistryStats* out) {
  if (out == nullptr) return;
  // The counts are gathered in a local copy and written out once complete.
  CanonicalRegistryStats stats{};
  for (const CanonicalObjectEntry& entry : registry.objects) {
    if (!entry.live) continue;
    switch (entry.kind) {
      case kCanonicalFactory: ++stats.live_factories; break;
      case kCanonicalDevice: ++stats.live_devices; break;
      case kCanonicalQueue: ++stats.live_queues; break;
      case kCanonicalSwapchain: ++stats.live_swapchains; break;
      default: break;
    }
  }
  for (uint32_t i = 0; i < kFeatureBindingCapacity; ++i) {
    const FeatureBindingEntry& binding = registry.bindings[i];
    if (!binding.live) continue;
    ++stats.live_bindings;
    if (binding.device_id != 0) ++stats.bindings_with_device;
    // A provider is counted at its lowest live slot only: provider numbers 2, 5, 2 in three live
    // slots give 2 distinct ones. Freed slots are ignored, as their numbers are no longer in use.
    bool seen_before = false;
    for (uint32_t j = 0; j < i && !seen_before; ++j) {
      seen_before = registry.bindings[j].live && registry.bindings[j].provider_number == binding.provider_number;
    }
    if (!seen_before) ++stats.distinct_provider_numbers;
  }
  stats.conflict_count = registry.conflict_count;
  stats.last_device_id = registry.last_device_id;
  stats.last_queue_id = registry.last_queue_id;
  stats.last_swapchain_id = registry.last_swapchain_id;
  stats.last_binding_id = registry.last_binding_id;
  *out = stats;
}

}  // namespace qvn
