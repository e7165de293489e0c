#include "ngx/parameter_map.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

#include "host/log.h"
#include "host/rate_limit.h"

namespace qvn {
namespace {

constexpr NVSDK_NGX_Result kFound = NVSDK_NGX_Result_Success;
constexpr NVSDK_NGX_Result kNotFound = NVSDK_NGX_Result_FAIL_InvalidParameter;

LogSiteCounter g_refused_keys;

// A key is read in aligned eight-byte words: a word that holds one of the key's bytes lies in the
// same page as that byte, so no read reaches memory the key does not touch, whatever follows its
// NUL. Such a word may hold bytes outside the key's own object, which the address sanitizer would
// report; its builds read through a plain call instead.
#if defined(__SANITIZE_ADDRESS__)
#define QVN_KEY_WORDS [[gnu::no_sanitize_address, gnu::noinline]]
#else
#define QVN_KEY_WORDS [[gnu::always_inline]] inline
#endif

constexpr uint64_t kLowBytes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// The aligned word at `address` (a multiple of eight).
QVN_KEY_WORDS uint64_t KeyWord(uintptr_t address) {
  using Word [[gnu::may_alias, gnu::aligned(8)]] = uint64_t;
  return *reinterpret_cast<const Word*>(address);
}

// The high bit of each zero byte of `v` is set up to and including its first zero byte (later
// bits may be set too; only the lowest one is exact).
inline uint64_t ZeroBytes(uint64_t v) { return (v - kLowBytes) & ~v & kHighBits; }

// Length of a valid key (1 to 127), or 0: for null, for an empty key, and for one with no NUL in
// its first 128 bytes. Reads only the aligned words holding the key's bytes up to its NUL and at
// most its first 128 bytes.
QVN_KEY_WORDS size_t ValidKeyLength(const char* name) {
  if (name == nullptr) return 0;
  const uintptr_t a = reinterpret_cast<uintptr_t>(name);
  const unsigned skip = static_cast<unsigned>(a & 7);
  uintptr_t w = a - skip;
  // The bytes before the key in its first word are made non-zero.
  uint64_t v = KeyWord(w) | ((uint64_t{1} << (8 * skip)) - 1);
  for (size_t seen = 0;;) {
    const uint64_t z = ZeroBytes(v);
    if (z != 0) {
      const size_t length = seen + static_cast<size_t>(std::countr_zero(z) / 8) - skip;
      return length <= NgxParameterMap::kMaxNameLength ? length : 0;
    }
    seen += 8;
    if (seen - skip > NgxParameterMap::kMaxNameLength) return 0;
    w += 8;
    v = KeyWord(w);
  }
}

uint64_t FromU32(uint32_t v) { return v; }
uint64_t FromFloat(float v) { return std::bit_cast<uint32_t>(v); }
uint32_t LowU32(uint64_t v) { return static_cast<uint32_t>(v); }
int32_t LowI32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
float LowFloat(uint64_t v) { return std::bit_cast<float>(static_cast<uint32_t>(v)); }
double AsDouble(uint64_t v) { return std::bit_cast<double>(v); }
template <typename T>
uint64_t FromPointer(T* p) { return reinterpret_cast<uintptr_t>(p); }

// The stored float or double, exactly (a float widens to double without loss).
bool StoredFloating(const NgxParameterEntry& e, double* out) {
  if (e.type == static_cast<uint8_t>(NgxParameterType::kFloat)) {
    *out = static_cast<double>(LowFloat(e.value));
    return true;
  }
  if (e.type == static_cast<uint8_t>(NgxParameterType::kDouble)) {
    *out = AsDouble(e.value);
    return true;
  }
  return false;
}

bool IsIntegral(double d) { return std::isfinite(d) && std::trunc(d) == d; }

}  // namespace

namespace {
std::atomic<const void*> g_interface_table{nullptr};
}  // namespace

NgxParameterMap::NgxParameterMap()
    : entries_{}, count_(0), hashes_{}, slots_{}, recent_{} {
  g_interface_table.store(*reinterpret_cast<const void* const*>(this), std::memory_order_relaxed);
}

const void* NgxParameterMap::InterfaceTable() { return g_interface_table.load(std::memory_order_relaxed); }

namespace {

constexpr size_t kSlotMask = NgxParameterMap::kIndexSlots - 1;
static_assert((NgxParameterMap::kIndexSlots & kSlotMask) == 0 &&
              NgxParameterMap::kIndexSlots >= 2 * NgxParameterMap::kCapacity);

inline uint64_t Load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// A hash of a valid key of `length` bytes from its length, its first and its last eight bytes
// (keys share long prefixes, so their ends and lengths tell them apart; names that agree in all
// three merely share a probe sequence).
[[gnu::always_inline]] inline uint32_t KeyHash(const char* name, size_t length) {
  uint64_t head = 0, tail = 0;
  if (length >= 8) {
    head = Load8(name);
    tail = Load8(name + length - 8);
  } else {
    for (size_t i = 0; i < length; ++i) head |= static_cast<uint64_t>(static_cast<uint8_t>(name[i])) << (8 * i);
  }
  uint64_t h = (head ^ ((tail << 29) | (tail >> 35)) ^ (static_cast<uint64_t>(length) << 56)) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 31;
  h *= 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 29;
  return static_cast<uint32_t>(h);
}

// Whether a stored name equals the valid key `name` of `length` bytes, byte for byte. Reads stay
// inside the stored name's 128 bytes and the key's length + 1 bytes.
[[gnu::always_inline]] inline bool SameName(const char* stored, const char* name, size_t length) {
  if (stored[length] != '\0') return false;
  size_t i = 0;
  for (; i + 8 <= length; i += 8)
    if (Load8(stored + i) != Load8(name + i)) return false;
  for (; i < length; ++i)
    if (stored[i] != name[i]) return false;
  return true;
}

}  // namespace

size_t NgxParameterMap::HomeSlotOf(const char* name) {
  const size_t length = ValidKeyLength(name);
  return length == 0 ? kIndexSlots : KeyHash(name, length) & kSlotMask;
}

inline size_t NgxParameterMap::Probe(const char* name, size_t length, uint32_t hash, bool* found) const {
  // At most half the slots are used, so every probe sequence reaches an empty slot.
  for (size_t s = hash & kSlotMask;; s = (s + 1) & kSlotMask) {
    const uint32_t v = slots_[s];
    if (v == 0) {
      *found = false;
      return s;
    }
    if (hashes_[v - 1] == hash && SameName(entries_[v - 1].name, name, length)) {
      *found = true;
      return s;
    }
  }
}

namespace {

size_t RecentSlotOf(const char* name) {
  // Literals lie a few bytes apart: a multiplicative hash spreads neighbours over all slots.
  const uint64_t a = reinterpret_cast<uintptr_t>(name);
  return static_cast<size_t>((a * 0x9E3779B97F4A7C15ull) >> 56) & (NgxParameterMap::kRecentSlots - 1);
}
static_assert(NgxParameterMap::kRecentSlots <= 256);

// Whether the stored name (NUL-terminated within its 128 bytes) equals the key, word by word: the
// key in its aligned words, up to the word with its NUL; the stored name at the same offsets, never
// more than eight bytes past its 128 (which stay inside its entry).
QVN_KEY_WORDS bool SameNameUpToNul(const char* stored, const char* name) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(name);
  const unsigned skip = static_cast<unsigned>(a & 7);
  uintptr_t w = a - skip;
  // The first word's key bytes, moved down to line up with the stored name's first bytes; the
  // moved-in top bytes are not the key's and are never compared.
  uint64_t key = KeyWord(w) >> (8 * skip);
  size_t have = 8 - skip;  // key bytes in `key`
  for (size_t i = 0;;) {
    uint64_t stored_word;
    std::memcpy(&stored_word, stored + i, 8);
    const uint64_t in_key = have == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * have)) - 1;
    const uint64_t z = ZeroBytes(key | ~in_key);
    if (z != 0) {
      // Compare up to and including the key's NUL.
      const unsigned through = static_cast<unsigned>(std::countr_zero(z) / 8) + 1;
      const uint64_t mask = through == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * through)) - 1;
      return ((key ^ stored_word) & mask) == 0;
    }
    if (((key ^ stored_word) & in_key) != 0) return false;
    i += have;
    // Equal so far and no NUL: the stored name has none before i either, so i <= 127.
    if (i > NgxParameterMap::kMaxNameLength) return false;
    w += 8;
    key = KeyWord(w);
    have = 8;
  }
}

}  // namespace

inline NgxParameterEntry* NgxParameterMap::Recent(const char* name) const {
  const RecentKey& r = recent_[RecentSlotOf(name)];
  if (r.key != name) return nullptr;
  const size_t i = r.entry;
  if (i >= count_ || !SameNameUpToNul(entries_[i].name, name)) return nullptr;
  return const_cast<NgxParameterEntry*>(&entries_[i]);
}

inline void NgxParameterMap::Remember(const char* name, size_t index) const {
  recent_[RecentSlotOf(name)] = RecentKey{name, index};
}

const NgxParameterEntry* NgxParameterMap::Find(const char* name) const {
  if (name == nullptr) return nullptr;
  if (const NgxParameterEntry* recent = Recent(name)) return recent;
  const size_t length = ValidKeyLength(name);
  if (length == 0) return nullptr;
  bool found = false;
  const size_t s = Probe(name, length, KeyHash(name, length), &found);
  if (!found) return nullptr;
  Remember(name, slots_[s] - 1u);
  return &entries_[slots_[s] - 1];
}

bool NgxParameterMap::StoreParameterValue(const char* name, NgxParameterType type, uint64_t value) {
  if (name == nullptr) return false;
  if (NgxParameterEntry* recent = Recent(name)) {
    recent->type = static_cast<uint8_t>(type);
    recent->value = value;
    return true;
  }
  const size_t length = ValidKeyLength(name);
  if (length == 0) return false;
  const uint32_t hash = KeyHash(name, length);
  bool found = false;
  const size_t s = Probe(name, length, hash, &found);
  NgxParameterEntry* entry = nullptr;
  if (found) {
    entry = &entries_[slots_[s] - 1];
    Remember(name, slots_[s] - 1u);
  } else {
    if (count_ >= kCapacity) {
      // A full map refuses new keys; the writer (usually a runtime populating its capability
      // parameters) would otherwise lose them without a trace.
      uint32_t n = 0;
      if (g_refused_keys.NextFirstThenEvery(3, 1200, &n)) {
        WriteLogLine("NGX parameter map full: key %s refused (capacity=%zu refused=%lu)",
                     EscapedLogText(name, length).c_str(), kCapacity, static_cast<unsigned long>(n));
      }
      return false;
    }
    entry = &entries_[count_];
    std::memcpy(entry->name, name, length + 1);
    hashes_[count_] = hash;
    ++count_;
    slots_[s] = static_cast<uint16_t>(count_);
    Remember(name, count_ - 1);
  }
  entry->type = static_cast<uint8_t>(type);
  entry->value = value;
  return true;
}

bool NgxParameterMap::EraseParameter(const char* name) {
  // A name longer than 127 characters cannot be stored, so it is simply not found.
  if (name == nullptr || name[0] == '\0') return false;
  const size_t length = ValidKeyLength(name);
  if (length == 0) return false;
  bool found = false;
  size_t hole = Probe(name, length, KeyHash(name, length), &found);
  if (!found) return false;
  const uint64_t i = slots_[hole] - 1u;
  // Close the gap in the probe sequence: a later slot of the run moves up when its search starts
  // at or before the gap (cyclically), so every remaining name is still reached from its home.
  for (size_t j = (hole + 1) & kSlotMask; slots_[j] != 0; j = (j + 1) & kSlotMask) {
    const size_t home = hashes_[slots_[j] - 1] & kSlotMask;
    if (((j - home) & kSlotMask) >= ((j - hole) & kSlotMask)) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = 0;
  const uint64_t last = count_ - 1;
  if (i != last) {
    // The last entry takes the erased one's place; its slot follows it.
    for (size_t s = hashes_[last] & kSlotMask;; s = (s + 1) & kSlotMask) {
      if (slots_[s] == last + 1) {
        slots_[s] = static_cast<uint16_t>(i + 1);
        break;
      }
    }
    entries_[i] = entries_[last];
    hashes_[i] = hashes_[last];
  }
  count_ = last;
  return true;
}

void NgxParameterMap::Reset() {
  count_ = 0;
  std::memset(slots_, 0, sizeof slots_);
}

// Setters.

void NgxParameterMap::SetVoidPointer(const char* name, void* value) {
  StoreParameterValue(name, NgxParameterType::kVoidPointer, FromPointer(value));
}
void NgxParameterMap::SetD3d12Resource(const char* name, ID3D12Resource* value) {
  StoreParameterValue(name, NgxParameterType::kD3D12Resource, FromPointer(value));
}
void NgxParameterMap::SetD3d11Resource(const char* name, ID3D11Resource* value) {
  StoreParameterValue(name, NgxParameterType::kD3D11Resource, FromPointer(value));
}
void NgxParameterMap::SetI(const char* name, int value) {
  StoreParameterValue(name, NgxParameterType::kSigned32, FromU32(static_cast<uint32_t>(value)));
}
void NgxParameterMap::SetUI(const char* name, unsigned int value) {
  StoreParameterValue(name, NgxParameterType::kUnsigned32, FromU32(value));
}
void NgxParameterMap::SetD(const char* name, double value) {
  StoreParameterValue(name, NgxParameterType::kDouble, std::bit_cast<uint64_t>(value));
}
void NgxParameterMap::SetF(const char* name, float value) {
  StoreParameterValue(name, NgxParameterType::kFloat, FromFloat(value));
}
void NgxParameterMap::SetULL(const char* name, unsigned long long value) {
  StoreParameterValue(name, NgxParameterType::kUnsigned64, value);
}

// Pointer getters: void** reads every pointer type; a resource getter reads its own type and
// untyped pointers.

NVSDK_NGX_Result NgxParameterMap::GetVoidPointer(const char* name, void** value) const {
  const NgxParameterEntry* e = value ? Find(name) : nullptr;
  if (e == nullptr) return kNotFound;
  switch (static_cast<NgxParameterType>(e->type)) {
    case NgxParameterType::kD3D11Resource:
    case NgxParameterType::kD3D12Resource:
    case NgxParameterType::kVoidPointer:
      *value = reinterpret_cast<void*>(static_cast<uintptr_t>(e->value));
      return kFound;
    default:
      return kNotFound;
  }
}

namespace {

// A resource getter: the entry must hold the getter's own resource type or an untyped pointer.
template <typename Resource>
NVSDK_NGX_Result GetResourcePointer(const NgxParameterEntry* e, NgxParameterType own_type, Resource** value) {
  if (e == nullptr) return kNotFound;
  if (e->type != static_cast<uint8_t>(own_type) && e->type != static_cast<uint8_t>(NgxParameterType::kVoidPointer)) {
    return kNotFound;
  }
  *value = reinterpret_cast<Resource*>(static_cast<uintptr_t>(e->value));
  return kFound;
}

}  // namespace

NVSDK_NGX_Result NgxParameterMap::GetD3d12Resource(const char* name, ID3D12Resource** value) const {
  return GetResourcePointer(value ? Find(name) : nullptr, NgxParameterType::kD3D12Resource, value);
}

NVSDK_NGX_Result NgxParameterMap::GetD3d11Resource(const char* name, ID3D11Resource** value) const {
  return GetResourcePointer(value ? Find(name) : nullptr, NgxParameterType::kD3D11Resource, value);
}

// Integer getters hand out only values the target type represents exactly.

NVSDK_NGX_Result NgxParameterMap::GetI(const char* name, int* value) const {
  const NgxParameterEntry* e = value ? Find(name) : nullptr;
  if (e == nullptr) return kNotFound;
  double d = 0.0;
  switch (static_cast<NgxParameterType>(e->type)) {
    case NgxParameterType::kUnsigned64:
      if (e->value > 0x7FFFFFFFu) return kNotFound;
      *value = static_cast<int>(e->value);
      return kFound;
    case NgxParameterType::kUnsigned32:
      if (LowU32(e->value) > 0x7FFFFFFFu) return kNotFound;
      *value = static_cast<int>(LowU32(e->value));
      return kFound;
    case NgxParameterType::kSigned32:
      *value = LowI32(e->value);
      return kFound;
    case NgxParameterType::kFloat:
    case NgxParameterType::kDouble:
      StoredFloating(*e, &d);
      if (!IsIntegral(d) || d < -2147483648.0 || d > 2147483647.0) return kNotFound;
      *value = static_cast<int>(d);
      return kFound;
    default:
      return kNotFound;
  }
}

NVSDK_NGX_Result NgxParameterMap::GetUI(const char* name, unsigned int* value) const {
  const NgxParameterEntry* e = value ? Find(name) : nullptr;
  if (e == nullptr) return kNotFound;
  double d = 0.0;
  switch (static_cast<NgxParameterType>(e->type)) {
    case NgxParameterType::kUnsigned64:
      if (e->value > 0xFFFFFFFFu) return kNotFound;
      *value = static_cast<unsigned int>(e->value);
      return kFound;
    case NgxParameterType::kUnsigned32:
      *value = LowU32(e->value);
      return kFound;
    case NgxParameterType::kSigned32:
      if (LowI32(e->value) < 0) return kNotFound;
      *value = static_cast<unsigned int>(LowI32(e->value));
      return kFound;
    case NgxParameterType::kFloat:
    case NgxParameterType::kDouble:
      StoredFloating(*e, &d);
      if (!IsIntegral(d) || d < 0.0 || d > 4294967295.0) return kNotFound;
      *value = static_cast<unsigned int>(d);
      return kFound;
    default:
      return kNotFound;
  }
}

NVSDK_NGX_Result NgxParameterMap::GetULL(const char* name, unsigned long long* value) const {
  const NgxParameterEntry* e = value ? Find(name) : nullptr;
  if (e == nullptr) return kNotFound;
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  double d = 0.0;
  switch (static_cast<NgxParameterType>(e->type)) {
    case NgxParameterType::kUnsigned64:
      *value = e->value;
      return kFound;
    case NgxParameterType::kUnsigned32:
      *value = LowU32(e->value);
      return kFound;
    case NgxParameterType::kSigned32:
      if (LowI32(e->value) < 0) return kNotFound;
      *value = static_cast<unsigned long long>(LowI32(e->value));
      return kFound;
    case NgxParameterType::kFloat:
    case NgxParameterType::kDouble:
      StoredFloating(*e, &d);
      if (!IsIntegral(d) || d < 0.0 || d >= kTwo64) return kNotFound;
      // Convert through the signed range so the top bit survives on every code generator.
      if (d >= kTwo63) {
        *value = static_cast<unsigned long long>(static_cast<int64_t>(d - kTwo63)) | (1ull << 63);
      } else {
        *value = static_cast<unsigned long long>(static_cast<int64_t>(d));
      }
      return kFound;
    default:
      return kNotFound;
  }
}

// Floating-point getters convert to the nearest representable value.

NVSDK_NGX_Result NgxParameterMap::GetD(const char* name, double* value) const {
  const NgxParameterEntry* e = value ? Find(name) : nullptr;
  if (e == nullptr) return kNotFound;
  switch (static_cast<NgxParameterType>(e->type)) {
    case NgxParameterType::kUnsigned64:
      *value = static_cast<double>(e->value);
      return kFound;
    case NgxParameterType::kFloat:
      *value = static_cast<double>(LowFloat(e->value));
      return kFound;
    case NgxParameterType::kDouble:
      *value = AsDouble(e->value);
      return kFound;
    case NgxParameterType::kUnsigned32:
      *value = static_cast<double>(LowU32(e->value));
      return kFound;
    case NgxParameterType::kSigned32:
      *value = static_cast<double>(LowI32(e->value));
      return kFound;
    default:
      return kNotFound;
  }
}

NVSDK_NGX_Result NgxParameterMap::GetF(const char* name, float* value) const {
  const NgxParameterEntry* e = value ? Find(name) : nullptr;
  if (e == nullptr) return kNotFound;
  constexpr double kFloatMax = 3.4028234663852886e38;
  switch (static_cast<NgxParameterType>(e->type)) {
    case NgxParameterType::kUnsigned64:
      // Directly to float: going through double could round twice.
      *value = static_cast<float>(e->value);
      return kFound;
    case NgxParameterType::kFloat:
      *value = LowFloat(e->value);
      return kFound;
    case NgxParameterType::kDouble: {
      double d = AsDouble(e->value);
      if (std::isfinite(d) && (d < -kFloatMax || d > kFloatMax)) return kNotFound;
      *value = static_cast<float>(d);
      return kFound;
    }
    case NgxParameterType::kUnsigned32:
      *value = static_cast<float>(LowU32(e->value));
      return kFound;
    case NgxParameterType::kSigned32:
      *value = static_cast<float>(LowI32(e->value));
      return kFound;
    default:
      return kNotFound;
  }
}

void ResetParameterMapRefusalsForTesting() { g_refused_keys.ResetForTesting(); }

}  // namespace qvn
