// Device lifecycle shadow: a small process-wide record of the Direct3D 12 devices the host created
// and destroyed, with a counter for every outcome, and the fixed-size versioned image of it that
// other modules copy through the exported snapshot function.
//
// Writers (device creation and destruction on host threads) never wait: the first one takes the
// spin flag with a single exchange, any writer that finds it taken gives up at once and is counted
// as busy. Readers never touch the spin flag; they read the generation (a sequence lock that is
// odd while a write is in progress) before and after building their image and return it only when
// both reads agree and are even. Platform-neutral.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace qvn {

constexpr uint32_t kLifecycleShadowCapacity = 16;
constexpr uint32_t kLifecycleShadowSnapshotVersion = 1;
constexpr uint32_t kLifecycleShadowSnapshotSize = 1896;
constexpr uint32_t kLifecycleShadowNotFound = kLifecycleShadowCapacity;  // FindLifecycleShadowDevice

constexpr uint32_t kLifecycleEntryLive = 1;
constexpr uint32_t kLifecycleEntryDestroyed = 2;

constexpr uint32_t kD3D12DeviceApiValue = 0xC000;
constexpr uint32_t kIdentityFlagValidLuid = 1u << 0;  // identity valid with its adapter LUID
constexpr uint32_t kIdentityFlagsMax = 3;             // larger flag values are refused

constexpr uint32_t kSnapshotFlagBusySeen = 1u << 0;  // busy counter non-zero
constexpr uint32_t kSnapshotFlagFullSeen = 1u << 1;  // full counter non-zero

enum class LifecycleShadowStatus : uint32_t {
  kDone = 0,              // added, marked destroyed, or snapshot copied
  kAlreadyLive = 1,       // add: the device already has a live entry
  kBadArgument = 3,       // no native device, identity flags above 3, or no snapshot buffer
  kNoLiveEntry = 4,       // destroy: no live entry for the device
  kBusy = 5,              // another writer is inside, or the snapshot was torn
  kFull = 6,              // add: all 16 entries are used
  kSerialsExhausted = 7,  // add: no serial number left
  kBadVersion = 8,        // snapshot: version is not 1
  kBufferTooSmall = 9,    // snapshot: buffer smaller than 1,896 bytes
};

// What an add needs to know of a Direct3D 12 device. No reference is held on either object.
struct D3D12DeviceIdentity {
  void* host_device = nullptr;    // the host's device object
  uint64_t native_identity = 0;   // IUnknown pointer value of the native device
  uint32_t adapter_luid_low = 0;
  int32_t adapter_luid_high = 0;
  uint32_t api = 0;               // 0xC000 for Direct3D 12
  uint32_t node_count = 0;
  uint32_t identity_flags = 0;    // bit 0: kIdentityFlagValidLuid
};

// ---- The exported image, version 1: 1,896 bytes, little-endian, no padding. ----

struct LifecycleShadowSnapshotEntry {
  uint64_t serial;            // 1 for the first add of the process; never reused
  uint64_t create_sequence;   // event sequence of the add
  uint64_t destroy_sequence;  // event sequence of the destroy; 0 while live
  uint64_t host_device;
  uint64_t native_identity;
  uint32_t adapter_luid_low;
  int32_t adapter_luid_high;
  uint64_t reserved[5];
  uint32_t api;
  uint32_t node_count;
  uint32_t identity_flags;
  uint32_t state;  // 1 live, 2 destroyed
};

struct DeviceLifecycleShadowSnapshot {
  uint32_t version;   // 1
  uint32_t size;      // 1896
  uint32_t capacity;  // 16
  uint32_t count;     // entries in use, live and destroyed
  uint32_t flags;     // kSnapshotFlagBusySeen | kSnapshotFlagFullSeen
  uint32_t reserved0;
  uint64_t generation;  // even: the image was taken between two writes
  uint64_t event_sequence;
  uint64_t last_serial;
  uint64_t add_calls;
  uint64_t destroy_calls;
  uint64_t already_live;
  uint64_t destroy_without_entry;
  uint64_t recreations;
  uint64_t same_adapter;
  uint64_t same_adapter_live;
  uint64_t full;
  uint64_t bad_arguments;
  uint64_t busy;
  uint64_t torn;
  uint64_t live_devices;
  uint64_t live_high_water;
  uint64_t reserved[10];
  LifecycleShadowSnapshotEntry entries[kLifecycleShadowCapacity];
};

static_assert(std::endian::native == std::endian::little, "the snapshot image is little-endian");
static_assert(sizeof(LifecycleShadowSnapshotEntry) == 104);
static_assert(offsetof(LifecycleShadowSnapshotEntry, serial) == 0);
static_assert(offsetof(LifecycleShadowSnapshotEntry, create_sequence) == 8);
static_assert(offsetof(LifecycleShadowSnapshotEntry, destroy_sequence) == 16);
static_assert(offsetof(LifecycleShadowSnapshotEntry, host_device) == 24);
static_assert(offsetof(LifecycleShadowSnapshotEntry, native_identity) == 32);
static_assert(offsetof(LifecycleShadowSnapshotEntry, adapter_luid_low) == 40);
static_assert(offsetof(LifecycleShadowSnapshotEntry, adapter_luid_high) == 44);
static_assert(offsetof(LifecycleShadowSnapshotEntry, reserved) == 48);
static_assert(offsetof(LifecycleShadowSnapshotEntry, api) == 88);
static_assert(offsetof(LifecycleShadowSnapshotEntry, node_count) == 92);
static_assert(offsetof(LifecycleShadowSnapshotEntry, identity_flags) == 96);
static_assert(offsetof(LifecycleShadowSnapshotEntry, state) == 100);

static_assert(sizeof(DeviceLifecycleShadowSnapshot) == kLifecycleShadowSnapshotSize);
static_assert(offsetof(DeviceLifecycleShadowSnapshot, version) == 0);
static_assert(offsetof(DeviceLifecycleShadowSnapshot, size) == 4);
static_assert(offsetof(DeviceLifecycleShadowSnapshot, capacity) == 8);
static_assert(offsetof(DeviceLifecycleShadowSnapshot, count) == 12);
static_assert(offsetof(DeviceLifecycleShadowSnapshot, flags) == 16);
static_assert(offsetof(DeviceLifecycleShadowSnapshot, reserved0) == 20);
static_assert(offsetof(DeviceLifecycleShadowSnapshot, generation) == 24);
static_assert(offsetof(DeviceLifecycleShadowSnapshot, event_sequence) == 32);
static_assert(offsetof(DeviceLifecycleShadowSnapshot, last_serial) == 40);
static_assert(offsetof(DeviceLifecycleShadowSnapshot, add_calls) == 48);
static_assert(offsetof(DeviceLifecycleShadowSnapshot, destroy_calls) == 56);
static_assert(offsetof(DeviceLifecycleShadowSnapshot, already_live) == 64);
static_assert(offsetof(DeviceLifecycleShadowSnapshot, destroy_without_entry) == 72);
static_assert(offsetof(DeviceLifecycleShadowSnapshot, recreations) == 80);
static_assert(offsetof(DeviceLifecycleShadowSnapshot, same_adapter) == 88);
static_assert(offsetof(DeviceLifecycleShadowSnapshot, same_adapter_live) == 96);
static_assert(offsetof(DeviceLifecycleShadowSnapshot, full) == 104);
static_assert(offsetof(DeviceLifecycleShadowSnapshot, bad_arguments) == 112);
static_assert(offsetof(DeviceLifecycleShadowSnapshot, busy) == 120);
static_assert(offsetof(DeviceLifecycleShadowSnapshot, torn) == 128);
static_assert(offsetof(DeviceLifecycleShadowSnapshot, live_devices) == 136);
static_assert(offsetof(DeviceLifecycleShadowSnapshot, live_high_water) == 144);
static_assert(offsetof(DeviceLifecycleShadowSnapshot, reserved) == 152);
static_assert(offsetof(DeviceLifecycleShadowSnapshot, entries) == 232);

// ---- The live record. Every field is an atomic so that readers may look at it at any time. ----

struct LifecycleShadowEntry {
  std::atomic<uint64_t> serial;
  std::atomic<uint64_t> create_sequence;
  std::atomic<uint64_t> destroy_sequence;
  std::atomic<uint64_t> host_device;
  std::atomic<uint64_t> native_identity;
  std::atomic<uint32_t> adapter_luid_low;
  std::atomic<int32_t> adapter_luid_high;
  std::atomic<uint64_t> reserved[5];
  std::atomic<uint32_t> api;
  std::atomic<uint32_t> node_count;
  std::atomic<uint32_t> identity_flags;
  std::atomic<uint32_t> state;
};

// Default construction zeroes every field and is a constant expression, so the process-wide
// instance is ready before any code of the module runs.
struct DeviceLifecycleShadow {
  std::atomic<uint32_t> spin_flag;   // 1 while a writer is inside
  std::atomic<uint64_t> generation;  // odd while a write is in progress
  std::atomic<uint64_t> event_sequence;  // every add and destroy that got in; stops at 2^64-1
  std::atomic<uint64_t> last_serial;
  std::atomic<uint64_t> add_calls;
  std::atomic<uint64_t> destroy_calls;
  std::atomic<uint64_t> already_live;
  std::atomic<uint64_t> destroy_without_entry;
  std::atomic<uint64_t> recreations;
  std::atomic<uint64_t> same_adapter;
  std::atomic<uint64_t> same_adapter_live;
  std::atomic<uint64_t> full;
  std::atomic<uint64_t> bad_arguments;
  std::atomic<uint64_t> busy;
  std::atomic<uint64_t> torn;
  std::atomic<uint64_t> live_devices;
  std::atomic<uint64_t> live_high_water;
  std::atomic<uint64_t> reserved[10];
  std::atomic<uint32_t> count;  // entries in use, 0 to 16; entries are never removed
  LifecycleShadowEntry entries[kLifecycleShadowCapacity];
};

// Operations on a given record.

// Adds a live entry for the device. Writes the new serial, or for kAlreadyLive the serial of the
// existing live entry, to `serial_out` when it is not null.
LifecycleShadowStatus AddLifecycleShadowDevice(DeviceLifecycleShadow& shadow, const D3D12DeviceIdentity& identity,
                                               uint64_t* serial_out);

// Marks the live entry of the device destroyed; writes its serial to `serial_out` when not null.
LifecycleShadowStatus MarkLifecycleShadowDeviceDestroyed(DeviceLifecycleShadow& shadow, uint64_t native_identity,
                                                         uint64_t* serial_out);

// Index of the live entry with this native identity and the highest serial, or
// kLifecycleShadowNotFound. Meant for use while holding the spin flag.
uint32_t FindLifecycleShadowDevice(const DeviceLifecycleShadow& shadow, uint64_t native_identity);

// Copies a self-consistent version-1 image (exactly 1,896 bytes) into `buffer`. The buffer is
// written only when kDone is returned.
LifecycleShadowStatus CopyLifecycleShadowSnapshot(DeviceLifecycleShadow& shadow, void* buffer, std::size_t size,
                                                  uint32_t version);

// The same operations on the one process-wide record.
LifecycleShadowStatus AddLifecycleShadowDevice(const D3D12DeviceIdentity& identity, uint64_t* serial_out = nullptr);
LifecycleShadowStatus MarkLifecycleShadowDeviceDestroyed(uint64_t native_identity, uint64_t* serial_out = nullptr);
LifecycleShadowStatus CopyLifecycleShadowSnapshot(void* buffer, std::size_t size, uint32_t version);

}  // namespace qvn
