// The parameter interface must put every method in the runtime's slot, and the result names
// are what every NGX log line prints.
#include <gtest/gtest.h>

#include <cstring>

#include "ngx/ngx_result_names.h"
#include "platform/ngx_abi.h"
#include "tests/unit/ngx_params/raw_slots.h"

namespace {

// Records which method was entered and with which value, so a raw slot call can be matched
// against the method it landed in.
struct SlotProbe final : NVSDK_NGX_Parameter {
  // Mutable because the getters are const in the interface and still have to record the call.
  mutable int slot = -1;
  mutable double number = 0;

  void Hit(int s, double v) const { slot = s, number = v; }
  // The pointer is turned into a number so that one field can hold the value of every setter. The
  // small addresses used in the test convert to double exactly.
  void SetVoidPointer(const char*, void* v) override { Hit(0, double(reinterpret_cast<uintptr_t>(v))); }
  void SetD3d12Resource(const char*, ID3D12Resource* v) override { Hit(1, double(reinterpret_cast<uintptr_t>(v))); }
  void SetD3d11Resource(const char*, ID3D11Resource* v) override { Hit(2, double(reinterpret_cast<uintptr_t>(v))); }
  void SetI(const char*, int v) override { Hit(3, v); }
  void SetUI(const char*, unsigned int v) override { Hit(4, v); }
  void SetD(const char*, double v) override { Hit(5, v); }
  void SetF(const char*, float v) override { Hit(6, v); }
  // A double holds whole numbers exactly up to 2 to the power of 53, so the test value 1 << 40
  // passes through without rounding.
  void SetULL(const char*, unsigned long long v) override { Hit(7, double(v)); }
  NVSDK_NGX_Result GetVoidPointer(const char*, void**) const override { return Got(8); }
  NVSDK_NGX_Result GetD3d12Resource(const char*, ID3D12Resource**) const override { return Got(9); }
  NVSDK_NGX_Result GetD3d11Resource(const char*, ID3D11Resource**) const override { return Got(10); }
  NVSDK_NGX_Result GetI(const char*, int*) const override { return Got(11); }
  NVSDK_NGX_Result GetUI(const char*, unsigned int*) const override { return Got(12); }
  NVSDK_NGX_Result GetD(const char*, double*) const override { return Got(13); }
  NVSDK_NGX_Result GetF(const char*, float*) const override { return Got(14); }
  NVSDK_NGX_Result GetULL(const char*, unsigned long long*) const override { return Got(15); }
  void Reset() override { Hit(16, 0); }

  // Gives each getter its own result, 0x100 plus the slot, so slot 8 returns 0x108. A matching
  // return value shows that the result comes back through the raw call as well. The output
  // pointers are ignored, so callers may pass null.
  NVSDK_NGX_Result Got(int s) const {
    Hit(s, 0);
    return static_cast<NVSDK_NGX_Result>(0x100u + s);
  }
};

TEST(NgxAbi, EveryRawSlotReachesItsMethodWithItsValue) {
  SlotProbe probe;
  // Calls by slot position and not by method name, so a method declared out of order lands in the
  // wrong Hit.
  ngxtest::RawParameter raw{&probe};
  struct SetCase {
    int slot;
    void (*call)(ngxtest::RawParameter&);
    // What the probe should have recorded, as a double: the pointer 0x1000 becomes 4096, and Reset
    // records 0.
    double value;
  };
  const SetCase sets[] = {
      {0, [](ngxtest::RawParameter& r) { r.SetVoidPointer("k", reinterpret_cast<void*>(0x1000)); }, 4096},
      {1, [](ngxtest::RawParameter& r) { r.SetD3d12Resource("k", reinterpret_cast<ID3D12Resource*>(0x2000)); }, 8192},
      {2, [](ngxtest::RawParameter& r) { r.SetD3d11Resource("k", reinterpret_cast<ID3D11Resource*>(0x3000)); }, 12288},
      {3, [](ngxtest::RawParameter& r) { r.SetI("k", -7); }, -7},
      {4, [](ngxtest::RawParameter& r) { r.SetUI("k", 4000000000u); }, 4000000000.0},
      {5, [](ngxtest::RawParameter& r) { r.SetD("k", 0.1); }, 0.1},
      {6, [](ngxtest::RawParameter& r) { r.SetF("k", 1.5f); }, 1.5},
      {7, [](ngxtest::RawParameter& r) { r.SetULL("k", 1ull << 40); }, 1099511627776.0},
      {16, [](ngxtest::RawParameter& r) { r.Reset(); }, 0},
  };
  for (const SetCase& c : sets) {
    // No method records -1, so a call that never reaches the probe cannot pass on the slot number
    // left by the previous case.
    probe.slot = -1;
    c.call(raw);
    EXPECT_EQ(c.slot, probe.slot);
    EXPECT_EQ(c.value, probe.number) << "slot " << c.slot;
  }
  // The eight getters share one shape, a name and an output pointer with a 32-bit result, so one
  // generic call covers them all. Null is enough here because the probe writes nothing through it.
  for (int slot = 8; slot <= 15; ++slot) {
    probe.slot = -1;
    uint32_t r = ngxtest::CallSlot<uint32_t>(&probe, slot, "k", static_cast<void*>(nullptr));
    EXPECT_EQ(slot, probe.slot);
    EXPECT_EQ(0x100u + slot, r);
  }
}

TEST(NgxAbi, OverloadedFormsForwardToTheMatchingSlot) {
  SlotProbe probe;
  // The overloaded Set and Get are called through the interface type, so each one has to pick its
  // virtual method by argument type alone. A literal 1 must reach slot 3, 1u slot 4 and 1ull slot
  // 7.
  NVSDK_NGX_Parameter& p = probe;
  struct Case {
    int slot;
    void (*call)(NVSDK_NGX_Parameter&);
  };
  const Case cases[] = {
      {0, [](NVSDK_NGX_Parameter& q) { q.Set("k", static_cast<void*>(nullptr)); }},
      {1, [](NVSDK_NGX_Parameter& q) { q.Set("k", static_cast<ID3D12Resource*>(nullptr)); }},
      {2, [](NVSDK_NGX_Parameter& q) { q.Set("k", static_cast<ID3D11Resource*>(nullptr)); }},
      {3, [](NVSDK_NGX_Parameter& q) { q.Set("k", 1); }},
      {4, [](NVSDK_NGX_Parameter& q) { q.Set("k", 1u); }},
      {5, [](NVSDK_NGX_Parameter& q) { q.Set("k", 1.0); }},
      {6, [](NVSDK_NGX_Parameter& q) { q.Set("k", 1.0f); }},
      {7, [](NVSDK_NGX_Parameter& q) { q.Set("k", 1ull); }},
      {8, [](NVSDK_NGX_Parameter& q) { void* v; q.Get("k", &v); }},
      {9, [](NVSDK_NGX_Parameter& q) { ID3D12Resource* v; q.Get("k", &v); }},
      {10, [](NVSDK_NGX_Parameter& q) { ID3D11Resource* v; q.Get("k", &v); }},
      {11, [](NVSDK_NGX_Parameter& q) { int v; q.Get("k", &v); }},
      {12, [](NVSDK_NGX_Parameter& q) { unsigned v; q.Get("k", &v); }},
      {13, [](NVSDK_NGX_Parameter& q) { double v; q.Get("k", &v); }},
      {14, [](NVSDK_NGX_Parameter& q) { float v; q.Get("k", &v); }},
      {15, [](NVSDK_NGX_Parameter& q) { unsigned long long v; q.Get("k", &v); }},
  };
  for (const Case& c : cases) {
    probe.slot = -1;
    // The output variables in the Get cases stay unset, since the probe does not write them; only
    // the slot that was reached is compared.
    c.call(p);
    EXPECT_EQ(c.slot, probe.slot);
  }
}

TEST(NgxAbi, ResultNames) {
  struct Case {
    uint32_t value;
    const char* name;
  };
  // The failure values run from 0xBAD00000 to 0xBAD00012. The cases take both ends and the
  // neighbours just outside, 0xBACFFFFF and 0xBAD00013, so a lookup that is off by one at either
  // end fails.
  const Case cases[] = {
      {0x1, "Success"},
      {0xBAD00000, "Fail"},
      {0xBAD00002, "PlatformError"},
      {0xBAD00005, "InvalidParameter"},
      {0xBAD0000B, "UnableToInitializeFeature"},
      {0xBAD0000F, "UnableToWriteToAppDataPath"},
      {0xBAD00012, "NotImplemented"},
      // Values outside the table, including the two that the interface's own test would call
      // successes.
      {0x0, "unrecognised"},
      {0x2, "unrecognised"},
      {0xBAD00013, "unrecognised"},
      {0xBACFFFFF, "unrecognised"},
      {0xFFFFFFFF, "unrecognised"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.name, qvn::GetNgxResultName(c.value)) << std::hex << c.value;
  }
  // Looks the name up through the interface's own enumerator and not a number, which ties the
  // table to the declared constant.
  EXPECT_STREQ("OutOfGPUMemory", qvn::GetNgxResultName(NVSDK_NGX_Result_FAIL_OutOfGPUMemory));
}

}  // namespace
