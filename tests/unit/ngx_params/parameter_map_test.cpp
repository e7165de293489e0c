// The parameter map as an NGX runtime sees it: every call goes through the raw slots.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "ngx/parameter_map.h"
#include "tests/unit/ngx_params/raw_slots.h"
#include "tests/unit/support/log_capture.h"

namespace {

using qvn::NgxParameterMap;
using qvn::NgxParameterType;

constexpr uint32_t kOk = 0x1;
constexpr uint32_t kFail = 0xBAD00005;

ID3D11Resource* D3D11(uintptr_t v) { return reinterpret_cast<ID3D11Resource*>(v); }
ID3D12Resource* D3D12(uintptr_t v) { return reinterpret_cast<ID3D12Resource*>(v); }
void* Ptr(uintptr_t v) { return reinterpret_cast<void*>(v); }

class ParameterMapTest : public ::testing::Test {
 protected:
  std::unique_ptr<NgxParameterMap> map_ = std::make_unique<NgxParameterMap>();
  ngxtest::RawParameter raw_{map_.get()};
};

TEST_F(ParameterMapTest, EachSetterStoresItsTypeAndItsGetterReadsItBack) {
  raw_.SetVoidPointer("void", Ptr(0x1111));
  raw_.SetD3d12Resource("d3d12", D3D12(0x2222));
  raw_.SetD3d11Resource("d3d11", D3D11(0x3333));
  raw_.SetI("int", -1);
  raw_.SetUI("uint", 0xFFFFFFFFu);
  raw_.SetD("double", 0.1);
  raw_.SetF("float", 1.5f);
  raw_.SetULL("ull", 0xFFFFFFFFFFFFFFFFull);

  struct Stored {
    const char* name;
    NgxParameterType type;
    uint64_t bytes;
  };
  // 32-bit values and floats sit in the low four bytes with the upper four zero.
  const Stored stored[] = {
      {"void", NgxParameterType::kVoidPointer, 0x1111},
      {"d3d12", NgxParameterType::kD3D12Resource, 0x2222},
      {"d3d11", NgxParameterType::kD3D11Resource, 0x3333},
      {"int", NgxParameterType::kSigned32, 0xFFFFFFFFull},
      {"uint", NgxParameterType::kUnsigned32, 0xFFFFFFFFull},
      {"double", NgxParameterType::kDouble, 0x3FB999999999999Aull},
      {"float", NgxParameterType::kFloat, 0x3FC00000ull},
      {"ull", NgxParameterType::kUnsigned64, 0xFFFFFFFFFFFFFFFFull},
  };
  ASSERT_EQ(8u, map_->Count());
  for (size_t i = 0; i < 8; ++i) {
    const qvn::NgxParameterEntry& e = map_->EntryAt(i);
    EXPECT_STREQ(stored[i].name, e.name);
    EXPECT_EQ(static_cast<uint8_t>(stored[i].type), e.type) << stored[i].name;
    EXPECT_EQ(stored[i].bytes, e.value) << stored[i].name;
  }

  void* p = nullptr;
  ID3D12Resource* r12 = nullptr;
  ID3D11Resource* r11 = nullptr;
  int i = 0;
  unsigned u = 0;
  double d = 0;
  float f = 0;
  unsigned long long ull = 0;
  EXPECT_EQ(kOk, raw_.GetVoidPointer("void", &p));
  EXPECT_EQ(Ptr(0x1111), p);
  EXPECT_EQ(kOk, raw_.GetD3d12Resource("d3d12", &r12));
  EXPECT_EQ(D3D12(0x2222), r12);
  EXPECT_EQ(kOk, raw_.GetD3d11Resource("d3d11", &r11));
  EXPECT_EQ(D3D11(0x3333), r11);
  EXPECT_EQ(kOk, raw_.GetI("int", &i));
  EXPECT_EQ(-1, i);
  EXPECT_EQ(kOk, raw_.GetUI("uint", &u));
  EXPECT_EQ(0xFFFFFFFFu, u);
  EXPECT_EQ(kOk, raw_.GetD("double", &d));
  EXPECT_EQ(0.1, d);
  EXPECT_EQ(kOk, raw_.GetF("float", &f));
  EXPECT_EQ(1.5f, f);
  EXPECT_EQ(kOk, raw_.GetULL("ull", &ull));
  EXPECT_EQ(0xFFFFFFFFFFFFFFFFull, ull);
}

TEST_F(ParameterMapTest, OverwritingAKeyReplacesItsTypeInPlace) {
  raw_.SetF("Sharpness", 1.5f);
  raw_.SetUI("Width", 1920);
  raw_.SetI("Sharpness", 7);
  EXPECT_EQ(2u, map_->Count());
  EXPECT_STREQ("Sharpness", map_->EntryAt(0).name);
  int i = 0;
  float f = 0;
  EXPECT_EQ(kOk, raw_.GetI("Sharpness", &i));
  EXPECT_EQ(7, i);
  EXPECT_EQ(kOk, raw_.GetF("Sharpness", &f));
  EXPECT_EQ(7.0f, f);
}

// One stored value read through one numeric getter.
struct Conversion {
  const char* what;
  void (*store)(ngxtest::RawParameter&);
  int getter;      // slot 11 int, 12 unsigned int, 13 double, 14 float, 15 unsigned long long
  bool ok;
  double expected;  // compared after converting the read value to double
  unsigned long long expected_ull = 0;  // slot 15 only: compared exactly
};

double ReadAsDouble(ngxtest::RawParameter& raw, int getter, uint32_t* result, unsigned long long* ull_out) {
  int i = 0;
  unsigned u = 0;
  double d = 0;
  float f = 0;
  switch (getter) {
    case 11: *result = raw.GetI("k", &i); return i;
    case 12: *result = raw.GetUI("k", &u); return u;
    case 13: *result = raw.GetD("k", &d); return d;
    case 14: *result = raw.GetF("k", &f); return f;
    default: *result = raw.GetULL("k", ull_out); return static_cast<double>(*ull_out);
  }
}

TEST_F(ParameterMapTest, NumericGettersConvertOnlyWhatTheTargetHolds) {
  using R = ngxtest::RawParameter;
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  const Conversion cases[] = {
      // int getter
      {"float 3.0 as int", [](R& r) { r.SetF("k", 3.0f); }, 11, true, 3},
      {"float 3.5 as int", [](R& r) { r.SetF("k", 3.5f); }, 11, false, 0},
      {"double -2^31 as int", [](R& r) { r.SetD("k", -2147483648.0); }, 11, true, -2147483648.0},
      {"double 2^31 as int", [](R& r) { r.SetD("k", 2147483648.0); }, 11, false, 0},
      {"double NaN as int", [](R& r) { r.SetD("k", nan); }, 11, false, 0},
      {"u32 0x80000000 as int", [](R& r) { r.SetUI("k", 0x80000000u); }, 11, false, 0},
      {"u64 0x7FFFFFFF as int", [](R& r) { r.SetULL("k", 0x7FFFFFFFull); }, 11, true, 2147483647.0},
      {"u64 0x80000000 as int", [](R& r) { r.SetULL("k", 0x80000000ull); }, 11, false, 0},
      // unsigned int getter
      {"int -1 as uint", [](R& r) { r.SetI("k", -1); }, 12, false, 0},
      {"int 5 as uint", [](R& r) { r.SetI("k", 5); }, 12, true, 5},
      {"double 4294967295 as uint", [](R& r) { r.SetD("k", 4294967295.0); }, 12, true, 4294967295.0},
      {"double 4294967296 as uint", [](R& r) { r.SetD("k", 4294967296.0); }, 12, false, 0},
      {"float -1 as uint", [](R& r) { r.SetF("k", -1.0f); }, 12, false, 0},
      {"u64 2^32 as uint", [](R& r) { r.SetULL("k", 1ull << 32); }, 12, false, 0},
      // unsigned long long getter
      {"double 2^63 as ull", [](R& r) { r.SetD("k", 9223372036854775808.0); }, 15, true, 0, 0x8000000000000000ull},
      {"double 2^64-2048 as ull", [](R& r) { r.SetD("k", 18446744073709549568.0); }, 15, true, 0,
       0xFFFFFFFFFFFFF800ull},
      {"double 2^64 as ull", [](R& r) { r.SetD("k", 18446744073709551616.0); }, 15, false, 0},
      {"double 2^53+2 as ull", [](R& r) { r.SetD("k", 9007199254740994.0); }, 15, true, 0, 9007199254740994ull},
      {"double 0.5 as ull", [](R& r) { r.SetD("k", 0.5); }, 15, false, 0},
      {"int -1 as ull", [](R& r) { r.SetI("k", -1); }, 15, false, 0},
      {"u32 max as ull", [](R& r) { r.SetUI("k", 0xFFFFFFFFu); }, 15, true, 0, 0xFFFFFFFFull},
      // double getter
      {"float 0.1f as double", [](R& r) { r.SetF("k", 0.1f); }, 13, true, static_cast<double>(0.1f)},
      {"int -3 as double", [](R& r) { r.SetI("k", -3); }, 13, true, -3},
      {"u64 2^53+1 as double", [](R& r) { r.SetULL("k", (1ull << 53) + 1); }, 13, true, 9007199254740992.0},
      // float getter
      {"double 1e39 as float", [](R& r) { r.SetD("k", 1e39); }, 14, false, 0},
      {"double -1e39 as float", [](R& r) { r.SetD("k", -1e39); }, 14, false, 0},
      {"double inf as float", [](R& r) { r.SetD("k", inf); }, 14, true, inf},
      {"double FLT_MAX as float", [](R& r) { r.SetD("k", 3.4028234663852886e38); }, 14, true, 3.4028234663852886e38},
      {"double 0.1 as float", [](R& r) { r.SetD("k", 0.1); }, 14, true, static_cast<double>(0.1f)},
      {"u64 max as float", [](R& r) { r.SetULL("k", ~0ull); }, 14, true, 18446744073709551616.0},
      // Rounded once, straight to float; through double first it would tie down to 2^63.
      {"u64 2^63+2^39+1 as float", [](R& r) { r.SetULL("k", (1ull << 63) + (1ull << 39) + 1); }, 14, true,
       9223373136366403584.0},
      {"u32 16777217 as float", [](R& r) { r.SetUI("k", 16777217u); }, 14, true, 16777216.0},
      {"float as float", [](R& r) { r.SetF("k", 1.25f); }, 14, true, 1.25},
      // pointers never pass a numeric getter
      {"pointer as int", [](R& r) { r.SetVoidPointer("k", Ptr(1)); }, 11, false, 0},
      {"pointer as double", [](R& r) { r.SetD3d12Resource("k", D3D12(1)); }, 13, false, 0},
      {"pointer as ull", [](R& r) { r.SetD3d11Resource("k", D3D11(1)); }, 15, false, 0},
  };
  for (const Conversion& c : cases) {
    const char* what = c.what;
    c.store(raw_);
    uint32_t result = 0;
    unsigned long long ull = 0;
    double got = ReadAsDouble(raw_, c.getter, &result, &ull);
    EXPECT_EQ(c.ok ? kOk : kFail, result) << what;
    if (!c.ok) continue;
    if (c.getter == 15) {
      EXPECT_EQ(c.expected_ull, ull) << what;
    } else {
      EXPECT_EQ(c.expected, got) << what;
    }
  }
  // NaN passes the float getter as NaN.
  raw_.SetD("k", nan);
  float f = 0;
  EXPECT_EQ(kOk, raw_.GetF("k", &f));
  EXPECT_TRUE(std::isnan(f));
}

TEST_F(ParameterMapTest, PointerGettersAcceptOnlyTheirTypesAndUntypedPointers) {
  raw_.SetVoidPointer("void", Ptr(0x10));
  raw_.SetD3d12Resource("d3d12", D3D12(0x20));
  raw_.SetD3d11Resource("d3d11", D3D11(0x30));
  raw_.SetULL("number", 0x40);
  struct Case {
    const char* key;
    bool as_void, as_d3d12, as_d3d11;
  };
  const Case cases[] = {
      {"void", true, true, true},
      {"d3d12", true, true, false},
      {"d3d11", true, false, true},
      {"number", false, false, false},
  };
  for (const Case& c : cases) {
    void* p = nullptr;
    ID3D12Resource* r12 = nullptr;
    ID3D11Resource* r11 = nullptr;
    EXPECT_EQ(c.as_void ? kOk : kFail, raw_.GetVoidPointer(c.key, &p)) << c.key;
    EXPECT_EQ(c.as_d3d12 ? kOk : kFail, raw_.GetD3d12Resource(c.key, &r12)) << c.key;
    EXPECT_EQ(c.as_d3d11 ? kOk : kFail, raw_.GetD3d11Resource(c.key, &r11)) << c.key;
    if (c.as_d3d12) {
      EXPECT_EQ(p, static_cast<void*>(r12)) << c.key;
    }
    if (c.as_d3d11) {
      EXPECT_EQ(p, static_cast<void*>(r11)) << c.key;
    }
  }
}

TEST_F(ParameterMapTest, FailedGettersLeaveTheOutValueAlone) {
  raw_.SetVoidPointer("ptr", Ptr(0x10));
  raw_.SetF("float", 2.5f);
  int i = 11;
  unsigned u = 12;
  double d = 13;
  float f = 14;
  unsigned long long ull = 15;
  void* p = Ptr(16);
  ID3D12Resource* r12 = D3D12(17);
  ID3D11Resource* r11 = D3D11(18);
  for (const char* key : {"ptr", "float", "absent"}) {
    if (std::strcmp(key, "float") != 0) {
      EXPECT_EQ(kFail, raw_.GetI(key, &i));
      EXPECT_EQ(kFail, raw_.GetUI(key, &u));
      EXPECT_EQ(kFail, raw_.GetD(key, &d));
      EXPECT_EQ(kFail, raw_.GetF(key, &f));
      EXPECT_EQ(kFail, raw_.GetULL(key, &ull));
    }
    if (std::strcmp(key, "ptr") != 0) {
      EXPECT_EQ(kFail, raw_.GetVoidPointer(key, &p));
      EXPECT_EQ(kFail, raw_.GetD3d12Resource(key, &r12));
      EXPECT_EQ(kFail, raw_.GetD3d11Resource(key, &r11));
    }
  }
  EXPECT_EQ(kFail, raw_.GetI("float", &i));  // 2.5 is not integral
  EXPECT_EQ(11, i);
  EXPECT_EQ(12u, u);
  EXPECT_EQ(13.0, d);
  EXPECT_EQ(14.0f, f);
  EXPECT_EQ(15u, ull);
  EXPECT_EQ(Ptr(16), p);
  EXPECT_EQ(D3D12(17), r12);
  EXPECT_EQ(D3D11(18), r11);
  // A null out pointer fails on a key that would otherwise be read.
  EXPECT_EQ(kFail, raw_.GetF("float", nullptr));
  EXPECT_EQ(kFail, raw_.GetVoidPointer("ptr", nullptr));
}

TEST_F(ParameterMapTest, KeysAreOneTo127BytesAndMatchExactly) {
  const std::string longest(127, 'a');
  const std::string too_long(128, 'b');
  raw_.SetUI(longest.c_str(), 1);
  unsigned u = 0;
  EXPECT_EQ(kOk, raw_.GetUI(longest.c_str(), &u));
  EXPECT_EQ(1u, u);

  // 128 bytes with no terminator inside them: every setter ignores the key, every getter fails,
  // and nothing reads past the 128 bytes (the sanitizer would see it).
  std::unique_ptr<char[]> unterminated(new char[128]);
  std::memset(unterminated.get(), 'c', 128);
  const char* const bad_keys[] = {too_long.c_str(), unterminated.get(), "", nullptr};
  for (const char* bad : bad_keys) {
    raw_.SetVoidPointer(bad, Ptr(1));
    raw_.SetD3d12Resource(bad, D3D12(1));
    raw_.SetD3d11Resource(bad, D3D11(1));
    raw_.SetI(bad, 1);
    raw_.SetUI(bad, 1);
    raw_.SetD(bad, 1);
    raw_.SetF(bad, 1);
    raw_.SetULL(bad, 1);
    void* p;
    ID3D12Resource* r12;
    ID3D11Resource* r11;
    int i;
    double d;
    float f;
    unsigned long long ull;
    EXPECT_EQ(kFail, raw_.GetVoidPointer(bad, &p));
    EXPECT_EQ(kFail, raw_.GetD3d12Resource(bad, &r12));
    EXPECT_EQ(kFail, raw_.GetD3d11Resource(bad, &r11));
    EXPECT_EQ(kFail, raw_.GetI(bad, &i));
    EXPECT_EQ(kFail, raw_.GetUI(bad, &u));
    EXPECT_EQ(kFail, raw_.GetD(bad, &d));
    EXPECT_EQ(kFail, raw_.GetF(bad, &f));
    EXPECT_EQ(kFail, raw_.GetULL(bad, &ull));
  }
  EXPECT_EQ(1u, map_->Count());
  EXPECT_FALSE(map_->EraseParameter(too_long.c_str()));

  // Exact, case-sensitive comparison of whole names: neither a prefix nor another case matches.
  raw_.SetUI("DLSS.Input.Color.Subrect.Base.X", 5);
  EXPECT_EQ(kFail, raw_.GetUI("DLSS.Input.Color", &u));
  EXPECT_EQ(kFail, raw_.GetUI("dlss.input.color.subrect.base.x", &u));
  raw_.SetUI("DLSS.Input.Color", 6);
  EXPECT_EQ(3u, map_->Count());
  EXPECT_EQ(kOk, raw_.GetUI("DLSS.Input.Color.Subrect.Base.X", &u));
  EXPECT_EQ(5u, u);
}

// Names that agree in their length, their last character or their bytes after an earlier, longer
// name's leftovers are still told apart by the whole comparison.
TEST_F(ParameterMapTest, NamesOfOneLengthOrEndAreToldApartByEveryByte) {
  raw_.SetUI("DLSS.Input.Color.Subrect.Base.X", 1);
  raw_.Reset();
  // A shorter name over the longer one's bytes: its entry keeps "...Subrect.Base.X" past its NUL.
  raw_.SetUI("DLSS.Input.Color", 2);
  raw_.SetUI("Jitter.Offset.X", 3);
  raw_.SetUI("Jitter.Offset.Y", 4);
  raw_.SetUI("Mitter.Offset.X", 5);
  struct Case {
    const char* key;
    uint32_t result;
    unsigned value;
  } const cases[] = {
      {"DLSS.Input.Color.Subrect.Base.X", kFail, 0},  // only leftovers of the reset entry
      {"DLSS.Input.Color", kOk, 2},
      {"DLSS.Input.Colo", kFail, 0},
      {"DLSS.Input.ColoR", kFail, 0},
      {"Jitter.Offset.X", kOk, 3},
      {"Jitter.Offset.Y", kOk, 4},
      {"Mitter.Offset.X", kOk, 5},
      {"Jitter.Offsex.X", kFail, 0},  // same length and end, one byte differs inside
      {"Jitter.Offset.Z", kFail, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    unsigned u = 0;
    EXPECT_EQ(c.result, raw_.GetUI(c.key, &u));
    EXPECT_EQ(c.value, u);
  }
}

// Keys are read a word at a time: at every alignment and length around the word edges a key is
// found through the address it was stored with and through another copy, and a key that differs in
// any one byte, or ends earlier or later, is not.
TEST_F(ParameterMapTest, KeysAtEveryAlignmentAreComparedByEveryByte) {
  alignas(8) char stored_at[160];
  alignas(8) char other_at[160];
  const std::string base = "DLSS.Input.Color.Subrect.Base.X.0123456789";
  for (size_t length = 1; length <= 26; ++length) {
    for (size_t offset = 0; offset < 8; ++offset) {
      SCOPED_TRACE("length " + std::to_string(length) + " offset " + std::to_string(offset));
      raw_.Reset();
      const std::string name = base.substr(0, length);
      char* key = stored_at + offset;
      std::memcpy(key, name.c_str(), length + 1);
      std::memset(key + length + 1, 'x', 16);  // bytes after the NUL are never compared
      raw_.SetUI(key, static_cast<unsigned>(length));
      unsigned u = 0;
      EXPECT_EQ(kOk, raw_.GetUI(key, &u));
      EXPECT_EQ(length, u);
      char* copy = other_at + (7 - offset);
      std::memcpy(copy, name.c_str(), length + 1);
      u = 0;
      EXPECT_EQ(kOk, raw_.GetUI(copy, &u));
      EXPECT_EQ(length, u);
      for (size_t at = 0; at < length; ++at) {
        key[at] ^= 0x20;
        EXPECT_EQ(kFail, raw_.GetUI(key, &u)) << "byte " << at;
        key[at] ^= 0x20;
      }
      key[length] = 'x';
      key[length + 1] = '\0';
      EXPECT_EQ(kFail, raw_.GetUI(key, &u)) << "one byte longer";
      key[length] = '\0';
      if (length > 1) {
        key[length - 1] = '\0';
        EXPECT_EQ(kFail, raw_.GetUI(key, &u)) << "one byte shorter";
        key[length - 1] = name[length - 1];
      }
      EXPECT_EQ(kOk, raw_.GetUI(key, &u));
    }
  }
}

// A key whose last bytes end a readable page, the next page unreadable: no lookup or store reads
// past the key's own bytes' words, at any length, nor past the 128 bytes of an unterminated key.
TEST_F(ParameterMapTest, AKeyEndingAtAnUnreadablePageIsReadOnlyWithinIt) {
#if defined(_WIN32)
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  const size_t page = info.dwPageSize;
  char* pages = static_cast<char*>(VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(pages, nullptr);
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(pages + page, page, PAGE_NOACCESS, &old));
#else
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* mapped = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  char* pages = static_cast<char*>(mapped);
  ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
#endif
  char* const edge = pages + page;
  for (size_t length = 1; length <= NgxParameterMap::kMaxNameLength; ++length) {
    SCOPED_TRACE("length " + std::to_string(length));
    char* key = edge - (length + 1);
    std::memset(key, 'k', length);
    key[length] = '\0';
    raw_.SetUI(key, static_cast<unsigned>(length));
    unsigned u = 0;
    EXPECT_EQ(kOk, raw_.GetUI(key, &u));
    EXPECT_EQ(length, u);
    EXPECT_TRUE(map_->EraseParameter(key));
    EXPECT_EQ(kFail, raw_.GetUI(key, &u));
  }
  char* unterminated = edge - 128;
  std::memset(unterminated, 'c', 128);
  raw_.SetUI(unterminated, 1);
  unsigned u = 0;
  EXPECT_EQ(kFail, raw_.GetUI(unterminated, &u));
  EXPECT_EQ(0u, map_->Count());
#if defined(_WIN32)
  VirtualFree(pages, 0, MEM_RELEASE);
#else
  munmap(pages, 2 * page);
#endif
}

TEST_F(ParameterMapTest, AFullMapRefusesNewKeysLoudlyAndStillOverwrites) {
  // The refusal lines are thinned over the whole process; this test plays one whose maps never
  // ran full.
  qvn::ResetParameterMapRefusalsForTesting();
  qvntest::ClearCapturedLog();
  char name[16];
  for (unsigned k = 0; k < 256; ++k) {
    std::snprintf(name, sizeof(name), "key%u", k);
    raw_.SetUI(name, k);
  }
  ASSERT_EQ(256u, map_->Count());
  EXPECT_TRUE(qvntest::CapturedLogLines().empty());

  // The refused key comes from the runtime: whatever bytes it holds, its line stays one line.
  const char* const hostile = "one.too.many\r\n12:00:00.000  forged\x01\x1b[2J\x7f\xc3\xa9";
  for (int k = 0; k < 10; ++k) raw_.SetF(hostile, 1.0f);
  float f = 0;
  EXPECT_EQ(kFail, raw_.GetF(hostile, &f));
  EXPECT_EQ(256u, map_->Count());
  EXPECT_FALSE(map_->StoreParameterValue(hostile, NgxParameterType::kFloat, 0));
  // Refusals are reported, but a writer in a loop does not flood the log.
  std::vector<std::string> lines = qvntest::CapturedLogLines();
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(
      "NGX parameter map full: key one.too.many\\r\\n12:00:00.000  forged\\x01\\x1B[2J\\x7F\\xC3\\xA9 refused "
      "(capacity=256 refused=1)",
      lines[0]);
  for (const std::string& line : lines) EXPECT_EQ(std::string::npos, line.find_first_of("\r\n\x01\x1b\x7f\xc3"));

  raw_.SetD("key0", 0.5);
  raw_.SetUI("key255", 1000);
  double d = 0;
  unsigned u = 0;
  EXPECT_EQ(kOk, raw_.GetD("key0", &d));
  EXPECT_EQ(0.5, d);
  EXPECT_EQ(kOk, raw_.GetUI("key255", &u));
  EXPECT_EQ(1000u, u);
  EXPECT_EQ(256u, map_->Count());

  // Erasing one entry makes room again, for any key bytes.
  EXPECT_TRUE(map_->EraseParameter("key7"));
  raw_.SetF(hostile, 2.0f);
  EXPECT_EQ(kOk, raw_.GetF(hostile, &f));
  EXPECT_EQ(2.0f, f);
}

TEST_F(ParameterMapTest, ResetEmptiesTheMapAndAppendsFromTheStart) {
  raw_.SetUI("Width", 1920);
  raw_.SetUI("Height", 1080);
  raw_.SetVoidPointer("Color", Ptr(0x10));
  raw_.Reset();
  EXPECT_EQ(0u, map_->Count());
  unsigned u = 0;
  void* p = nullptr;
  EXPECT_EQ(kFail, raw_.GetUI("Width", &u));
  EXPECT_EQ(kFail, raw_.GetVoidPointer("Color", &p));
  EXPECT_FALSE(map_->EraseParameter("Height"));

  raw_.SetUI("Height", 720);
  EXPECT_EQ(1u, map_->Count());
  EXPECT_STREQ("Height", map_->EntryAt(0).name);
  EXPECT_EQ(kOk, raw_.GetUI("Height", &u));
  EXPECT_EQ(720u, u);
  // The old second entry is not live again.
  EXPECT_EQ(kFail, raw_.GetUI("Width", &u));
}

TEST_F(ParameterMapTest, EraseMovesTheLastEntryIntoTheGap) {
  raw_.SetUI("a", 1);
  raw_.SetUI("b", 2);
  raw_.SetF("c", 3.5f);
  EXPECT_TRUE(map_->EraseParameter("b"));
  ASSERT_EQ(2u, map_->Count());
  EXPECT_STREQ("a", map_->EntryAt(0).name);
  EXPECT_STREQ("c", map_->EntryAt(1).name);
  float f = 0;
  unsigned u = 0;
  EXPECT_EQ(kOk, raw_.GetF("c", &f));
  EXPECT_EQ(3.5f, f);
  EXPECT_EQ(kFail, raw_.GetUI("b", &u));

  for (const char* absent : {"b", "", "abc", static_cast<const char*>(nullptr)}) {
    EXPECT_FALSE(map_->EraseParameter(absent));
  }
  EXPECT_EQ(2u, map_->Count());

  // Erasing the last live entry just shortens the map.
  EXPECT_TRUE(map_->EraseParameter("c"));
  EXPECT_EQ(1u, map_->Count());
  EXPECT_EQ(kOk, raw_.GetUI("a", &u));
  EXPECT_EQ(1u, u);
}

// Names found through the index stay exactly the live entries, in insertion order, whatever
// sequence of writes, erases and resets came before: names that share a home slot (a probe run
// with gaps closed by erases), the last entry moving into an erased gap, and a reset index.
TEST_F(ParameterMapTest, LookupsFollowEveryWriteEraseAndResetExactly) {
  // Four names of one home slot, stored one after another, so they form one probe run.
  std::vector<std::string> same_home;
  const size_t home = NgxParameterMap::HomeSlotOf("DLSSNR.Color");
  for (unsigned k = 0; same_home.size() < 3; ++k) {
    std::string name = "DLSSNR.Key" + std::to_string(k);
    if (NgxParameterMap::HomeSlotOf(name.c_str()) == home) same_home.push_back(name);
  }
  same_home.insert(same_home.begin(), "DLSSNR.Color");
  for (size_t i = 0; i < same_home.size(); ++i) raw_.SetUI(same_home[i].c_str(), static_cast<unsigned>(i));
  // Erasing the head of the run, then a middle name, keeps the later names reachable.
  EXPECT_TRUE(map_->EraseParameter(same_home[0].c_str()));
  EXPECT_TRUE(map_->EraseParameter(same_home[2].c_str()));
  unsigned u = 99;
  EXPECT_EQ(kFail, raw_.GetUI(same_home[0].c_str(), &u));
  EXPECT_EQ(kFail, raw_.GetUI(same_home[2].c_str(), &u));
  EXPECT_EQ(kOk, raw_.GetUI(same_home[1].c_str(), &u));
  EXPECT_EQ(1u, u);
  EXPECT_EQ(kOk, raw_.GetUI(same_home[3].c_str(), &u));
  EXPECT_EQ(3u, u);
  raw_.Reset();

  // One key buffer that names different keys over time (as a caller's stack buffer does): each
  // lookup answers for the bytes the buffer holds now, not for what it held before.
  char buffer[128];
  std::strcpy(buffer, "DLSSNR.Alpha");
  raw_.SetUI(buffer, 1);
  std::strcpy(buffer, "DLSSNR.Alph");
  EXPECT_EQ(kFail, raw_.GetUI(buffer, &u));
  std::strcpy(buffer, "DLSSNR.AlphaX");
  EXPECT_EQ(kFail, raw_.GetUI(buffer, &u));
  std::strcpy(buffer, "DLSSNR.Beta");
  EXPECT_EQ(kFail, raw_.GetUI(buffer, &u));
  raw_.SetUI(buffer, 2);
  std::strcpy(buffer, "DLSSNR.Alpha");
  EXPECT_EQ(kOk, raw_.GetUI(buffer, &u));
  EXPECT_EQ(1u, u);
  EXPECT_TRUE(map_->EraseParameter("DLSSNR.Alpha"));  // DLSSNR.Beta moves into its place
  EXPECT_EQ(kFail, raw_.GetUI(buffer, &u));
  std::strcpy(buffer, "DLSSNR.Beta");
  EXPECT_EQ(kOk, raw_.GetUI(buffer, &u));
  EXPECT_EQ(2u, u);
  std::memset(buffer, 'c', sizeof buffer);  // no terminator in its 128 bytes
  EXPECT_EQ(kFail, raw_.GetUI(buffer, &u));
  raw_.SetUI(buffer, 3);
  EXPECT_EQ(1u, map_->Count());
  raw_.Reset();

  // A reference model of the map's contract, driven by a fixed pseudo-random sequence over a pool
  // of names that share prefixes, ends and lengths; the map fills to its capacity on the way.
  std::vector<std::string> pool;
  for (unsigned k = 0; k < 300; ++k) pool.push_back("DLSSNR.Subrect" + std::to_string(k) + ".BaseX");
  for (unsigned k = 0; k < 60; ++k) pool.push_back(std::string(1 + k % 7, static_cast<char>('a' + k % 26)) + "Y");
  pool.push_back(std::string(127, 'z'));
  std::vector<std::pair<std::string, unsigned>> model;
  auto model_find = [&](const std::string& name) {
    for (size_t i = 0; i < model.size(); ++i)
      if (model[i].first == name) return static_cast<int>(i);
    return -1;
  };
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&](uint64_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % bound;
  };
  for (int step = 0; step < 20000; ++step) {
    const std::string& name = pool[next(pool.size())];
    const uint64_t op = next(100);
    const int at = model_find(name);
    if (op < 72) {
      // A full map's refusal is logged, and only its first refusals (a process-wide count that
      // another test reads): a new name is written only while there is room.
      const unsigned value = static_cast<unsigned>(next(1000000));
      if (at < 0 && model.size() == 256) continue;
      raw_.SetUI(name.c_str(), value);
      if (at >= 0) {
        model[at].second = value;
      } else {
        model.emplace_back(name, value);
      }
    } else if (op < 99) {
      EXPECT_EQ(at >= 0, map_->EraseParameter(name.c_str())) << name << " at step " << step;
      if (at >= 0) {
        model[at] = model.back();
        model.pop_back();
      }
    } else if (next(20) == 0) {
      raw_.Reset();
      model.clear();
    }
    ASSERT_EQ(model.size(), map_->Count()) << "step " << step;
    if (step % 97 != 0) continue;
    for (size_t i = 0; i < model.size(); ++i) ASSERT_STREQ(model[i].first.c_str(), map_->EntryAt(i).name);
    for (const std::string& key : pool) {
      const int expected = model_find(key);
      unsigned got = 0;
      ASSERT_EQ(expected >= 0 ? kOk : kFail, raw_.GetUI(key.c_str(), &got)) << key << " at step " << step;
      if (expected >= 0) {
        ASSERT_EQ(model[expected].second, got) << key;
      }
    }
  }
}

TEST(ParameterMap, StackInstanceStartsEmpty) {
  NgxParameterMap map;
  ngxtest::RawParameter raw{&map};
  EXPECT_EQ(0u, map.Count());
  int i = 9;
  EXPECT_EQ(kFail, raw.GetI("Reset", &i));
  EXPECT_EQ(9, i);
}

}  // namespace
