/*
 * Keeps an append-only table of device creations and destructions in atomics and copies it out as
 * one image. An add or a destroy checks its arguments, enters through EnterWriter, takes an event
 * number, looks the device up, updates the entry and the counters, and leaves through LeaveWriter
 * on every path that got in. The snapshot copy fills a local image between two reads of the
 * generation and hands it over only if no writer moved it. The overloads at the end run the same
 * operations on the single static record.
 */
#include "host/lifecycle_shadow.h"

#include <cstring>
#include <limits>

namespace qvn {
namespace {

// End value for both the event sequence and the serials: they stop here instead of wrapping to 0,
// which as a destroy sequence means still live.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// The one process-wide record: constant-initialised, so it is zero before the module's entry
// point or any static constructor runs.
constinit DeviceLifecycleShadow g_lifecycle_shadow{};

// Every operation below is sequentially consistent. A reader that sees an even generation before
// and the same generation after its loads has therefore read no store of a write that entered or
// left in between.

// Takes the spin flag with one exchange. On failure the busy outcome is counted and nothing else
// of the record is touched.
bool EnterWriter(DeviceLifecycleShadow& shadow) {
  // The exchange returns the old value, so 0 means this caller now owns the flag. There is no
  // loop, so a caller that gets false has to give up or call again.
  if (shadow.spin_flag.exchange(1) != 0) {
    shadow.busy.fetch_add(1);
    return false;
  }
  // Raised only after the flag is owned. Two writers raising it together would make it even while
  // both were still writing.
  shadow.generation.fetch_add(1);  // odd: a write is in progress
  return true;
}

void LeaveWriter(DeviceLifecycleShadow& shadow) {
  // Must come before the flag is released. Otherwise the next writer could enter first and turn
  // the odd value even in the middle of its own write.
  shadow.generation.fetch_add(1);  // even again
  shadow.spin_flag.store(0);
}

// Advances the event sequence unless it has reached its end; returns this event's value.
uint64_t NextEventSequence(DeviceLifecycleShadow& shadow) {
  // The load and the later add are separate steps, which works because callers hold the spin flag.
  // At the end value, further events all get that same number.
  uint64_t sequence = shadow.event_sequence.load();
  if (sequence != kU64Max) {
    sequence = shadow.event_sequence.fetch_add(1) + 1;
  }
  return sequence;
}

// Clamps the stored count to the capacity, so loops and indexes built on it stay inside the
// entries array.
uint32_t UsedEntryCount(const DeviceLifecycleShadow& shadow) {
  uint32_t count = shadow.count.load();
  return count < kLifecycleShadowCapacity ? count : kLifecycleShadowCapacity;
}

// Both sides must carry the valid-LUID flag. Without that test, two devices with unset, zero LUIDs
// would count as sharing an adapter.
bool SameAdapter(const LifecycleShadowEntry& entry, const D3D12DeviceIdentity& identity) {
  return (identity.identity_flags & kIdentityFlagValidLuid) != 0 &&
         (entry.identity_flags.load() & kIdentityFlagValidLuid) != 0 &&
         entry.adapter_luid_low.load() == identity.adapter_luid_low &&
         entry.adapter_luid_high.load() == identity.adapter_luid_high;
}

}  // namespace

// Linear scan that skips destroyed entries, so a pointer value reused by a later device finds the
// current entry and not the old one.
uint32_t FindLifecycleShadowDevice(const DeviceLifecycleShadow& shadow, uint64_t native_identity) {
  uint32_t found = kLifecycleShadowNotFound;
  uint64_t found_serial = 0;
  const uint32_t count = UsedEntryCount(shadow);
  for (uint32_t i = 0; i < count; ++i) {
    const LifecycleShadowEntry& entry = shadow.entries[i];
    if (entry.state.load() != kLifecycleEntryLive || entry.native_identity.load() != native_identity) continue;
    const uint64_t serial = entry.serial.load();
    // The first live match is taken whatever its serial; later ones replace it only with a higher
    // serial.
    if (found == kLifecycleShadowNotFound || serial > found_serial) {
      found = i;
      found_serial = serial;
    }
  }
  return found;
}

LifecycleShadowStatus AddLifecycleShadowDevice(DeviceLifecycleShadow& shadow, const D3D12DeviceIdentity& identity,
                                               uint64_t* serial_out) {
  // Refused before entering, so such a call uses no event number, does not count in add_calls and
  // leaves the generation alone.
  if (identity.native_identity == 0 || identity.identity_flags > kIdentityFlagsMax) {
    shadow.bad_arguments.fetch_add(1);
    return LifecycleShadowStatus::kBadArgument;
  }
  if (!EnterWriter(shadow)) return LifecycleShadowStatus::kBusy;

  shadow.add_calls.fetch_add(1);
  // Taken before the outcome is known, so adds that end as already live or full use up a number
  // too.
  const uint64_t sequence = NextEventSequence(shadow);

  // This lookup keeps a native identity to one live entry at a time. It runs before the capacity
  // test, so a full table still reports a known device as already live.
  const uint32_t live_index = FindLifecycleShadowDevice(shadow, identity.native_identity);
  if (live_index != kLifecycleShadowNotFound) {
    shadow.already_live.fetch_add(1);
    // Read while the flag is still held, so the value belongs to the entry just found.
    const uint64_t serial = shadow.entries[live_index].serial.load();
    LeaveWriter(shadow);
    if (serial_out) *serial_out = serial;
    return LifecycleShadowStatus::kAlreadyLive;
  }

  // Destroyed entries keep their slots, so after 16 successful adds the table stays full even if
  // every device is gone.
  const uint32_t count = UsedEntryCount(shadow);
  if (count == kLifecycleShadowCapacity) {
    shadow.full.fetch_add(1);
    LeaveWriter(shadow);
    return LifecycleShadowStatus::kFull;
  }
  const uint64_t last_serial = shadow.last_serial.load();
  if (last_serial == kU64Max) {
    LeaveWriter(shadow);
    return LifecycleShadowStatus::kSerialsExhausted;
  }

  // Each of these is counted once per add, however many entries match.
  bool recreation = false;
  bool same_adapter = false;
  bool same_adapter_live = false;
  // Runs before the new slot is filled, so the device is not compared with itself. A destroyed
  // entry can still set same_adapter, while same_adapter_live needs a live one.
  for (uint32_t i = 0; i < count; ++i) {
    const LifecycleShadowEntry& entry = shadow.entries[i];
    const uint32_t state = entry.state.load();
    if (state == kLifecycleEntryDestroyed && entry.native_identity.load() == identity.native_identity) {
      recreation = true;
    }
    if (SameAdapter(entry, identity)) {
      same_adapter = true;
      if (state == kLifecycleEntryLive) same_adapter_live = true;
    }
  }

  // Example: add A gets serial 1, sequence 1; destroying A takes sequence 2; adding A again gets
  // serial 2, sequence 3 in slot 1, and recreations becomes 1.
  const uint64_t serial = last_serial + 1;
  LifecycleShadowEntry& entry = shadow.entries[count];
  entry.serial.store(serial);
  entry.create_sequence.store(sequence);
  entry.destroy_sequence.store(0);
  entry.host_device.store(reinterpret_cast<uintptr_t>(identity.host_device));
  entry.native_identity.store(identity.native_identity);
  entry.adapter_luid_low.store(identity.adapter_luid_low);
  entry.adapter_luid_high.store(identity.adapter_luid_high);
  for (auto& word : entry.reserved) word.store(0);
  entry.api.store(identity.api);
  entry.node_count.store(identity.node_count);
  entry.identity_flags.store(identity.identity_flags);
  entry.state.store(kLifecycleEntryLive);
  // Raised after the slot is filled, so an index below count never names a half-written entry.
  shadow.count.store(count + 1);
  shadow.last_serial.store(serial);

  if (recreation) shadow.recreations.fetch_add(1);
  if (same_adapter) shadow.same_adapter.fetch_add(1);
  if (same_adapter_live) shadow.same_adapter_live.fetch_add(1);
  const uint64_t live = shadow.live_devices.fetch_add(1) + 1;
  // A plain load, compare and store is enough here because only the holder of the spin flag
  // changes the high-water mark.
  if (live > shadow.live_high_water.load()) shadow.live_high_water.store(live);

  LeaveWriter(shadow);
  if (serial_out) *serial_out = serial;
  return LifecycleShadowStatus::kDone;
}

LifecycleShadowStatus MarkLifecycleShadowDeviceDestroyed(DeviceLifecycleShadow& shadow, uint64_t native_identity,
                                                         uint64_t* serial_out) {
  if (native_identity == 0) {
    shadow.bad_arguments.fetch_add(1);
    return LifecycleShadowStatus::kBadArgument;
  }
  if (!EnterWriter(shadow)) return LifecycleShadowStatus::kBusy;

  shadow.destroy_calls.fetch_add(1);
  const uint64_t sequence = NextEventSequence(shadow);

  const uint32_t index = FindLifecycleShadowDevice(shadow, native_identity);
  // An unknown or already destroyed device lands here. The call has still used an event number and
  // counted in destroy_calls.
  if (index == kLifecycleShadowNotFound) {
    shadow.destroy_without_entry.fetch_add(1);
    LeaveWriter(shadow);
    return LifecycleShadowStatus::kNoLiveEntry;
  }

  LifecycleShadowEntry& entry = shadow.entries[index];
  entry.destroy_sequence.store(sequence);
  // Only the state and the destroy sequence change. The identity fields stay, and later adds use
  // them to detect recreations and shared adapters.
  entry.state.store(kLifecycleEntryDestroyed);
  const uint64_t serial = entry.serial.load();
  // The zero test keeps the unsigned counter from wrapping to its maximum.
  if (shadow.live_devices.load() != 0) shadow.live_devices.fetch_sub(1);

  LeaveWriter(shadow);
  if (serial_out) *serial_out = serial;
  return LifecycleShadowStatus::kDone;
}

LifecycleShadowStatus CopyLifecycleShadowSnapshot(DeviceLifecycleShadow& shadow, void* buffer, std::size_t size,
                                                  uint32_t version) {
  if (buffer == nullptr) return LifecycleShadowStatus::kBadArgument;
  if (version != kLifecycleShadowSnapshotVersion) return LifecycleShadowStatus::kBadVersion;
  // A larger buffer is accepted, but just the first 1,896 bytes are written.
  if (size < kLifecycleShadowSnapshotSize) return LifecycleShadowStatus::kBufferTooSmall;

  const uint64_t generation = shadow.generation.load();
  // An odd value means a writer is inside. The copy does not wait or retry; the caller has to ask
  // again.
  if ((generation & 1) != 0) {
    shadow.torn.fetch_add(1);
    return LifecycleShadowStatus::kBusy;
  }

  DeviceLifecycleShadowSnapshot image;
  // Clears reserved0 and the entries past count, which are not assigned below, so no leftover
  // stack bytes reach the caller.
  std::memset(&image, 0, sizeof(image));
  image.version = kLifecycleShadowSnapshotVersion;
  image.size = kLifecycleShadowSnapshotSize;
  image.capacity = kLifecycleShadowCapacity;
  // Read once and used for both the image's count and the entry loop, so the two match.
  const uint32_t count = UsedEntryCount(shadow);
  image.count = count;

  image.event_sequence = shadow.event_sequence.load();
  image.last_serial = shadow.last_serial.load();
  image.add_calls = shadow.add_calls.load();
  image.destroy_calls = shadow.destroy_calls.load();
  image.already_live = shadow.already_live.load();
  image.destroy_without_entry = shadow.destroy_without_entry.load();
  image.recreations = shadow.recreations.load();
  image.same_adapter = shadow.same_adapter.load();
  image.same_adapter_live = shadow.same_adapter_live.load();
  image.full = shadow.full.load();
  // bad_arguments, busy and torn are raised without moving the generation, so refused calls do not
  // make a snapshot fail.
  image.bad_arguments = shadow.bad_arguments.load();
  image.busy = shadow.busy.load();
  image.torn = shadow.torn.load();
  image.live_devices = shadow.live_devices.load();
  image.live_high_water = shadow.live_high_water.load();
  for (uint32_t i = 0; i < 10; ++i) image.reserved[i] = shadow.reserved[i].load();
  // The flags come from the counter values in the image, so the two always agree.
  image.flags = (image.busy != 0 ? kSnapshotFlagBusySeen : 0) | (image.full != 0 ? kSnapshotFlagFullSeen : 0);

  for (uint32_t i = 0; i < count; ++i) {
    const LifecycleShadowEntry& from = shadow.entries[i];
    LifecycleShadowSnapshotEntry& to = image.entries[i];
    to.serial = from.serial.load();
    to.create_sequence = from.create_sequence.load();
    to.destroy_sequence = from.destroy_sequence.load();
    to.host_device = from.host_device.load();
    to.native_identity = from.native_identity.load();
    to.adapter_luid_low = from.adapter_luid_low.load();
    to.adapter_luid_high = from.adapter_luid_high.load();
    for (uint32_t w = 0; w < 5; ++w) to.reserved[w] = from.reserved[w].load();
    to.api = from.api.load();
    to.node_count = from.node_count.load();
    to.identity_flags = from.identity_flags.load();
    to.state = from.state.load();
  }

  // Example: if the first read gave 6 and a writer entered and left meanwhile, this gives 8 and
  // the image is dropped.
  const uint64_t generation_after = shadow.generation.load();
  if (generation_after != generation || (generation_after & 1) != 0) {
    shadow.torn.fetch_add(1);
    return LifecycleShadowStatus::kBusy;
  }
  image.generation = generation_after;
  std::memcpy(buffer, &image, kLifecycleShadowSnapshotSize);
  return LifecycleShadowStatus::kDone;
}

LifecycleShadowStatus AddLifecycleShadowDevice(const D3D12DeviceIdentity& identity, uint64_t* serial_out) {
  return AddLifecycleShadowDevice(g_lifecycle_shadow, identity, serial_out);
}

LifecycleShadowStatus MarkLifecycleShadowDeviceDestroyed(uint64_t native_identity, uint64_t* serial_out) {
  return MarkLifecycleShadowDeviceDestroyed(g_lifecycle_shadow, native_identity, serial_out);
}

LifecycleShadowStatus CopyLifecycleShadowSnapshot(void* buffer, std::size_t size, uint32_t version) {
  return CopyLifecycleShadowSnapshot(g_lifecycle_shadow, buffer, size, version);
}

}  // namespace qvn
