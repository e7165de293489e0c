#include "ngx/parameter_map.h"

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

// Length of a valid key (1 to 127), or 0. Reads at most up to the first NUL and never beyond
// 128 bytes, so a short key near the end of its memory is safe.
size_t ValidKeyLength(const char* name) {
  if (name == nullptr) return 0;
  for (size_t i = 0; i <= NgxParameterMap::kMaxNameLength; ++i) {
    if (name[i] == '\0') return i;
  }
  return 0;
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

NgxParameterMap::NgxParameterMap() : entries_{}, count_(0) {}

const NgxParameterEntry* NgxParameterMap::Find(const char* name) const {
  size_t length = ValidKeyLength(name);
  if (length == 0) return nullptr;
  // Exact comparison of the length + 1 bytes, after two byte checks that turn away almost every
  // other entry without a call: a NUL where the key has its NUL, and the key's last character
  // before it (keys share long prefixes, so their ends tell them apart).
  // Every read stays inside the entry's 128-byte name (length is at most 127); a shorter stored
  // name with a leftover NUL at that position still differs inside the first length bytes.
  const char last = name[length - 1];
  for (uint64_t i = 0; i < count_; ++i) {
    const char* stored = entries_[i].name;
    if (stored[length] != '\0' || stored[length - 1] != last) continue;
    if (std::memcmp(stored, name, length) == 0) return &entries_[i];
  }
  return nullptr;
}

bool NgxParameterMap::StoreParameterValue(const char* name, NgxParameterType type, uint64_t value) {
  size_t length = ValidKeyLength(name);
  if (length == 0) return false;
  NgxParameterEntry* entry = const_cast<NgxParameterEntry*>(Find(name));
  if (entry == nullptr) {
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
    ++count_;
  }
  entry->type = static_cast<uint8_t>(type);
  entry->value = value;
  return true;
}

bool NgxParameterMap::EraseParameter(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  for (uint64_t i = 0; i < count_; ++i) {
    // Stored names are NUL-terminated within 128 bytes, so the comparison stops there; a longer
    // name simply does not match.
    if (std::strcmp(entries_[i].name, name) != 0) continue;
    uint64_t last = count_ - 1;
    if (i != last) entries_[i] = entries_[last];
    count_ = last;
    return true;
  }
  return false;
}

void NgxParameterMap::Reset() { count_ = 0; }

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

}  // namespace qvn
