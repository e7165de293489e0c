// The add-on's own NGX parameter object: a fixed table of up to 256 named, typed values that an
// NGX runtime reads and writes through the `NVSDK_NGX_Parameter` slots. It is the parameter
// object of the isolated feature-18 runtime and the stack parameter block of the routes that
// describe their own feature-18 evaluations.
//
// The map takes no lock; callers serialise access to an instance. It allocates nothing and owns
// nothing it points to (resource pointers are stored without a COM reference). Instances are
// large (about 42 KB): one on the heap per runtime (allocate with `new (std::nothrow)`, free with
// `delete` on the map type, never through the interface) or one on the stack of a single call.
//
// Entries live in insertion order (an erase moves the last entry into the gap). Names are found
// through a small open-addressing index over the live entries (half full at most, so a lookup
// probes one or two slots); every hit is confirmed by an exact comparison of the whole name, so
// the index decides only how fast a name is found, never which entry answers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ngx_abi.h"

namespace qvn {

// The stored type of an entry.
enum class NgxParameterType : uint8_t {
  kUnsigned64 = 0,
  kFloat = 1,
  kDouble = 2,
  kUnsigned32 = 3,
  kSigned32 = 4,
  kD3D11Resource = 5,
  kD3D12Resource = 6,
  kVoidPointer = 7,
};

struct NgxParameterEntry {
  char name[128];  // NUL-terminated, 1 to 127 characters, compared exactly
  uint8_t type;    // an NgxParameterType code
  // The value's bytes; a 32-bit integer or a float occupies the low four bytes, the upper four
  // are zero.
  uint64_t value;
};
static_assert(sizeof(NgxParameterEntry) == 144 && offsetof(NgxParameterEntry, type) == 128 &&
              offsetof(NgxParameterEntry, value) == 136);

class NgxParameterMap final : public NVSDK_NGX_Parameter {
 public:
  static constexpr size_t kCapacity = 256;
  static constexpr size_t kMaxNameLength = 127;
  static constexpr size_t kIndexSlots = 512;  // a power of two, twice the capacity
  static constexpr size_t kRecentSlots = 256;  // a power of two

  NgxParameterMap();

  void SetVoidPointer(const char* name, void* value) override;
  void SetD3d12Resource(const char* name, ID3D12Resource* value) override;
  void SetD3d11Resource(const char* name, ID3D11Resource* value) override;
  void SetI(const char* name, int value) override;
  void SetUI(const char* name, unsigned int value) override;
  void SetD(const char* name, double value) override;
  void SetF(const char* name, float value) override;
  void SetULL(const char* name, unsigned long long value) override;
  NVSDK_NGX_Result GetVoidPointer(const char* name, void** value) const override;
  NVSDK_NGX_Result GetD3d12Resource(const char* name, ID3D12Resource** value) const override;
  NVSDK_NGX_Result GetD3d11Resource(const char* name, ID3D11Resource** value) const override;
  NVSDK_NGX_Result GetI(const char* name, int* value) const override;
  NVSDK_NGX_Result GetUI(const char* name, unsigned int* value) const override;
  NVSDK_NGX_Result GetD(const char* name, double* value) const override;
  NVSDK_NGX_Result GetF(const char* name, float* value) const override;
  NVSDK_NGX_Result GetULL(const char* name, unsigned long long* value) const override;
  // Empties the map (count 0); the entry bytes stay until a later append overwrites them.
  void Reset() override;

  // The common store of every setter. An existing name is overwritten (its type may change); a
  // new name is appended. Returns false when nothing was stored: an invalid name (null, empty or
  // longer than 127 characters), or a new name while all 256 entries are in use, which is
  // refused and logged.
  bool StoreParameterValue(const char* name, NgxParameterType type, uint64_t value);

  // Removes one entry; the last live entry takes its place, so insertion order is not kept.
  // False for a null or empty name and for a name that is not present.
  bool EraseParameter(const char* name);

  // The number of live entries, 0 to 256; entries 0 to count-1 are live.
  size_t Count() const { return static_cast<size_t>(count_); }
  const NgxParameterEntry& EntryAt(size_t index) const { return entries_[index]; }

  // The interface table every instance's first word holds (null until an instance was made): a
  // parameter object whose first word, read under the guarded call, equals it is one of these.
  static const void* InterfaceTable();

  // The index slot where a search for `name` starts (its home slot), for tests that need names
  // sharing one; kIndexSlots for an invalid name.
  static size_t HomeSlotOf(const char* name);

 private:
  // The slot holding `name` (then *found is true), else the empty slot that ends its search.
  size_t Probe(const char* name, size_t length, uint32_t hash, bool* found) const;
  // The entry the key at this address named when it was last looked up, if its stored name still
  // equals the key byte for byte; else null.
  NgxParameterEntry* Recent(const char* name) const;
  void Remember(const char* name, size_t index) const;
  const NgxParameterEntry* Find(const char* name) const;

  // The first three members are the interface's layout of the object: table, entries, count.
  NgxParameterEntry entries_[kCapacity];
  uint64_t count_;
  uint32_t hashes_[kCapacity];     // the name hash of each live entry
  uint16_t slots_[kIndexSlots];    // entry index + 1 of a live entry, 0 for an empty slot
  // By key address: the last key looked up there and the index of its entry then (callers pass
  // the same literals again and again, a frame's evaluates about 150 of them). May be stale;
  // Recent confirms every hit.
  struct RecentKey {
    const char* key;
    uint64_t entry;
  };
  mutable RecentKey recent_[kRecentSlots];
};

// Members follow each other without padding, in declaration order.
static_assert(sizeof(NgxParameterMap) == sizeof(void*) + NgxParameterMap::kCapacity * sizeof(NgxParameterEntry) + 8 +
                                             NgxParameterMap::kCapacity * 4 + NgxParameterMap::kIndexSlots * 2 +
                                             NgxParameterMap::kRecentSlots * 16);

// For test programs: the refused-key count of a process whose maps never ran full, so the next
// refusal is logged as the first.
void ResetParameterMapRefusalsForTesting();

}  // namespace qvn
