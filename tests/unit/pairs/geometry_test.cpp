// Dimension aliases and the geometry contracts over real parameter objects.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#endif

#include <cmath>
#include <functional>
#include <stdexcept>

#include "ngx/geometry/dimension_aliases.h"
#include "ngx/geometry/parameter_access.h"
#include "tests/unit/pairs/parameter_fixtures.h"

namespace {

using qvntest::DeafParameters;
using qvntest::SetContract;
using qvntest::SetNative;

// Exercises how the size keys of a parameter object are read into a DimensionAliases record,
// judged, written back and verified, and how typed accessors treat objects other than the add-on's
// map. The geometry tests fill an object through the shared fixtures, read it into a record and
// judge that record by the native or the upscale contract. Others change the record or the object
// in between and check what a write, a verification or a subrect check makes of it. The last tests
// use one object that is strict about types and one that raises in every method.
struct ContractCase {
  const char* name;
  std::function<void(NVSDK_NGX_Parameter*)> setup;
  // Expected result of ReadDimensionAliases. When it is false the loop stops after the read, so
  // the two contract flags of that row are not looked at.
  bool reads;
  bool native;
  bool upscale;
};

TEST(DimensionAliases, ContractsAcceptOnlyConsistentGeometry) {
  const ContractCase cases[] = {
      {"native", [](NVSDK_NGX_Parameter* p) { SetNative(p, 1920, 1080); }, true, true, false},
      {"native scale within 0.001", [](NVSDK_NGX_Parameter* p) {
         SetNative(p, 1920, 1080);
         // The scale may differ from 1 by a small tolerance: 1.0005 is 0.0005 away and still
         // native, while 1.002 in the next row reads without trouble but fails the contract.
         p->SetF("DLSSNR.Scale", 1.0005f);
       }, true, true, false},
      {"native scale 1.002", [](NVSDK_NGX_Parameter* p) {
         SetNative(p, 1920, 1080);
         p->SetF("DLSSNR.Scale", 1.002f);
       }, true, false, false},
      {"native alias disagrees", [](NVSDK_NGX_Parameter* p) {
         SetNative(p, 1920, 1080);
         // SetNative stored 1080 in the other height keys, so a single key at 1088 is enough to
         // refuse the contract. The read still succeeds, because agreement between aliases is left
         // to the checks.
         p->SetUI("DLSSNR.Output.Height", 1088);
       }, true, false, false},
      {"NaN ratio fails the read", [](NVSDK_NGX_Parameter* p) {
         SetNative(p, 1920, 1080);
         // Refused by the read itself, unlike the scale of 1.002 above, which reads and is then
         // turned down by the contracts.
         p->SetF("DLSSNR.ScalingRatio", std::nanf(""));
       }, false, false, false},
      {"missing alias fails the read", [](NVSDK_NGX_Parameter* p) {
         SetNative(p, 1920, 1080);
         // The reset undoes SetNative, which leaves Width as the one alias present.
         p->Reset();
         p->SetUI("Width", 1920);
       }, false, false, false},
      {"upscale 0.5", [](NVSDK_NGX_Parameter* p) { SetContract(p, 1280, 720, 2560, 1440, 0.5f, 1); }, true, false, true},
      {"upscale ratio 0.51", [](NVSDK_NGX_Parameter* p) { SetContract(p, 1280, 720, 2560, 1440, 0.51f, 1); }, true,
       false, false},
      {"upscale with DLSSNR.Width at the input", [](NVSDK_NGX_Parameter* p) {
         SetContract(p, 1920, 1080, 3840, 2160, 0.5f, 1);
         // For an upscaling layout SetContract stores the output width, 3840, under this key. With
         // the input width there the upscale contract fails, and the native one fails too because
         // input and output differ.
         p->SetUI("DLSSNR.Width", 1920);
       }, true, false, false},
      {"upscale at quality 5 (DLAA)", [](NVSDK_NGX_Parameter* p) {
         SetContract(p, 1920, 1080, 3840, 2160, 0.5f, 1);
         // Overwrites the quality of 1 that SetContract stores when upscaling. Sizes and ratio
         // remain consistent, so the quality value alone causes the refusal.
         p->SetUI("PerfQualityValue", 5);
       }, true, false, false},
      {"upscale without quality", [](NVSDK_NGX_Parameter* p) {
         // The downcast is valid because the loop below hands an NgxParameterMap to every setup;
         // another implementation of the interface must not be passed here.
         qvn::NgxParameterMap* m = static_cast<qvn::NgxParameterMap*>(p);
         SetContract(p, 1920, 1080, 3840, 2160, 0.5f, 1);
         m->EraseParameter("PerfQualityValue");
       }, true, false, false},
  };
  for (const ContractCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh map for each row, so that no key left by one setup can satisfy or spoil the next.
    qvn::NgxParameterMap map;
    c.setup(&map);
    qvn::DimensionAliases record;
    // A mismatch here ends the whole test and not just the row, since ASSERT returns from the
    // function; the contract checks need a record whose read went as expected.
    ASSERT_EQ(qvn::ReadDimensionAliases(&map, false, &record), c.reads);
    if (!c.reads) continue;
    EXPECT_EQ(qvn::CheckExactNativeContract(record), c.native);
    EXPECT_EQ(qvn::CheckUpscaleContract(record), c.upscale);
  }
}

// PerfQualityValue may be stored as int or unsigned, so the record notes the type it was found
// under and writes the value back the same way. A value out of range makes the quality absent
// without failing the read.
TEST(DimensionAliases, QualityKeepsItsStoredTypeAndOutOfRangeIsAbsent) {
  // An object whose getters find a value only under the type it was stored with.
  qvntest::StrictParameters params;
  SetNative(&params, 64, 64);
  params.SetI("PerfQualityValue", 3);
  qvn::DimensionAliases record;
  ASSERT_TRUE(qvn::ReadDimensionAliases(&params, false, &record));
  EXPECT_EQ(record.quality_present, 1);
  EXPECT_EQ(record.quality_signed, 1);
  EXPECT_EQ(record.quality, 3u);
  // Written back as an int: the unsigned getter still does not find it.
  record.quality = 4;
  // The verification writes the record before comparing: nothing else in this test puts the 4 into
  // the object, yet the int getter finds it below.
  ASSERT_TRUE(qvn::VerifyDimensionAliases(&params, record));
  int i = 0;
  unsigned u = 0;
  EXPECT_EQ(params.GetI("PerfQualityValue", &i), NVSDK_NGX_Result_Success);
  EXPECT_EQ(i, 4);
  // StrictParameters keeps one type per name, so a write through SetUI would have replaced the int
  // and made this call succeed.
  EXPECT_NE(params.GetUI("PerfQualityValue", &u), NVSDK_NGX_Result_Success);

  params.SetUI("PerfQualityValue", 6);
  // The record still has quality_present at 1 from the first read, so the read has to clear the
  // field itself.
  ASSERT_TRUE(qvn::ReadDimensionAliases(&params, false, &record));
  EXPECT_EQ(record.quality_present, 0);
}

// ClassifyOutputSubrect gives 0 when none of the four subrect keys exists, 2 when only some do and
// 1 when the set is complete.
TEST(DimensionAliases, SubrectsAreClassifiedAndOnlyWrittenWhenPartOfTheRecord) {
  qvn::NgxParameterMap map;
  SetNative(&map, 64, 32);
  qvn::DimensionAliases record;
  ASSERT_TRUE(qvn::ReadDimensionAliases(&map, false, &record));
  EXPECT_EQ(qvn::ClassifyOutputSubrect(&map, &record), 0);
  map.SetUI("DLSSNR.OutputSubrectBaseX", 0);
  map.SetUI("DLSSNR.OutputSubrectBaseY", 0);
  map.SetUI("DLSSNR.OutputSubrectWidth", 64);
  EXPECT_EQ(qvn::ClassifyOutputSubrect(&map, &record), 2);
  EXPECT_EQ(record.subrect_present, 0);
  // Passing true makes the subrect part of the record, and with the height missing that read
  // fails, although the same object reads well without it.
  EXPECT_FALSE(qvn::ReadDimensionAliases(&map, true, &record));

  // A record without its subrect leaves the object's subrect keys alone.
  ASSERT_TRUE(qvn::ReadDimensionAliases(&map, false, &record));
  // 7 differs from the 64 present when the record was read, so a write that touched the subrect
  // would be noticed.
  map.SetUI("DLSSNR.OutputSubrectWidth", 7);
  qvn::WriteDimensionAliases(&map, record);
  unsigned width = 0;
  ASSERT_EQ(map.GetUI("DLSSNR.OutputSubrectWidth", &width), NVSDK_NGX_Result_Success);
  EXPECT_EQ(width, 7u);
  map.SetUI("DLSSNR.OutputSubrectWidth", 64);

  // Completes the rectangle (0, 0, 64, 32), which covers the whole output as the native contract
  // requires.
  map.SetUI("DLSSNR.OutputSubrectHeight", 32);
  ASSERT_TRUE(qvn::ReadDimensionAliases(&map, true, &record));
  EXPECT_EQ(qvn::ClassifyOutputSubrect(&map, &record), 1);
  EXPECT_TRUE(qvn::CheckExactNativeContract(record));
  // The set is still complete and so still reads, but a rectangle that starts at x = 1 no longer
  // matches the full output.
  map.SetUI("DLSSNR.OutputSubrectBaseX", 1);
  ASSERT_TRUE(qvn::ReadDimensionAliases(&map, true, &record));
  EXPECT_FALSE(qvn::CheckExactNativeContract(record));
}

TEST(DimensionAliases, VerificationCatchesAnObjectThatIgnoresOneWrite) {
  // Each of these keys must hold different values in the two records below, or a lost write could
  // not be seen: output width 3840 against 1920, scale 0.5 against 1, upscaling 1 against 0,
  // quality 1 against 5.
  for (const char* key : {"DLSSNR.Output.Width", "DLSSNR.Scale", "DLSSNR.Upscaling", "PerfQualityValue"}) {
    SCOPED_TRACE(key);
    DeafParameters params;
    SetContract(&params.map(), 1920, 1080, 3840, 2160, 0.5f, 1);
    qvn::DimensionAliases owner;
    ASSERT_TRUE(qvn::ReadDimensionAliases(&params, false, &owner));
    qvn::DimensionAliases native = owner;
    // Only the output side is changed; the input stays 1920 x 1080 from the owner's record, so the
    // copy describes a native pass.
    native.out_width = native.nr_width = native.output_width = native.nr_output_width = 1920;
    native.out_height = native.nr_height = native.output_height = native.nr_output_height = 1080;
    native.scaling_ratio = native.scale = 1.0f;
    native.upscaling = 0;
    native.quality = 5;
    ASSERT_TRUE(qvn::VerifyDimensionAliases(&params, native));
    // Has to come after the native record: it puts the owner's values back, so the deaf key holds
    // a value that differs from the native one when the last check runs.
    ASSERT_TRUE(qvn::VerifyDimensionAliases(&params, owner));
    params.SetDeafKey(key);
    EXPECT_FALSE(qvn::VerifyDimensionAliases(&params, native));
  }
}

// Resources are described through the seam; the pointers are tokens.
qvn::ResourceShape g_shape{};
// Reports g_shape for whatever pointer it gets and fails only on null. The pointer is not
// dereferenced, which is why the address of a plain int will do.
bool DescribeToken(ID3D12Resource* resource, qvn::ResourceShape* shape) {
  *shape = g_shape;
  return resource != nullptr;
}

TEST(DimensionAliases, AnOptionalResourceNeedsItsSubrectOnlyWhenBound) {
  // The hook outlives this test, so the last line sets it back to null. The checks in between are
  // EXPECTs, which do not return early, so a failed one still reaches that line.
  qvn::ResourceDescriber.store(&DescribeToken);
  g_shape = {true, 64, 64, 1, 1, 1, qvn::kFormatR16G16B16A16Float, false, true};
  qvn::NgxParameterMap map;
  auto check = [&] {
    return qvn::CheckResourceParameterSubrect(&map, "DLSSNR.Depth", "DLSSNR.DepthSubrectBaseX",
                                              "DLSSNR.DepthSubrectBaseY", "DLSSNR.DepthSubrectWidth",
                                              "DLSSNR.DepthSubrectHeight", 64, 64);
  };
  EXPECT_TRUE(check());  // absent
  map.SetD3d12Resource("DLSSNR.Depth", nullptr);
  EXPECT_TRUE(check());  // bound to null
  int token = 0;
  map.SetD3d12Resource("DLSSNR.Depth", reinterpret_cast<ID3D12Resource*>(&token));
  EXPECT_FALSE(check());  // bound, no subrect keys
  map.SetUI("DLSSNR.DepthSubrectBaseX", 0);
  map.SetUI("DLSSNR.DepthSubrectBaseY", 0);
  map.SetUI("DLSSNR.DepthSubrectWidth", 64);
  map.SetUI("DLSSNR.DepthSubrectHeight", 64);
  EXPECT_TRUE(check());
  // The subrect keys are still right at this point, so the sample count alone turns the result.
  g_shape.sample_count = 4;
  EXPECT_FALSE(check());
  qvn::ResourceDescriber.store(nullptr);
}

TEST(DimensionAliases, GuideAliasesResolveInTheirOrder) {
  qvn::NgxParameterMap map;
  int depth = 0, mvec = 0;
  // A null binding does not end the search: the depth found below comes from "Depth", which is
  // stored as a plain pointer and not as a D3D12 resource.
  map.SetD3d12Resource("DLSSNR.Depth", nullptr);
  map.SetVoidPointer("Depth", &depth);
  map.SetD3d12Resource("MotionVectors", reinterpret_cast<ID3D12Resource*>(&mvec));
  const qvn::GuideResources guides = qvn::ResolveGuideResources(&map);
  EXPECT_TRUE(guides.aliases[0].present);
  EXPECT_EQ(guides.depth, &depth);
  EXPECT_TRUE(guides.depth_found);
  EXPECT_EQ(guides.motion_vectors, &mvec);
  EXPECT_FALSE(guides.aliases[3].present);

  // Half a pair: without MV.Scale.Y beside it the scale is inconsistent and not valid.
  map.SetF("MV.Scale.X", 1.0f);
  const qvn::MotionVectorScaleProbe probe = qvn::SnapshotMotionVectorScale(&map);
  EXPECT_FALSE(probe.any_valid);
  EXPECT_TRUE(probe.inconsistent);
  EXPECT_EQ(qvn::FindOptionalPrivateSurface(&map), nullptr);
  // The guides bound above do not count as private surfaces, so the lookup gives null until this
  // key is set. It returns the key's name, not the resource.
  map.SetVoidPointer("DLSSNR.UI", &depth);
  EXPECT_STREQ(qvn::FindOptionalPrivateSurface(&map), "DLSSNR.UI");
}

// ---- Typed access to a foreign parameter object ----

// Each typed read and write reaches the interface's method of its own type, with its value: on
// an object that finds a value only under the type it was stored with, a value written through
// one accessor reads back through the same type only.
TEST(ParameterAccess, EveryTypedAccessorReachesItsOwnMethodOnAForeignObject) {
  using namespace qvn::ngxparam;
  qvntest::StrictParameters params;
  int a = 0, b = 0;
  // Too large for an int, and -5 below is out of range for an unsigned, so a value sent through
  // the method of the wrong sign would not come back under its own type.
  ASSERT_TRUE(SetUint(&params, "u", 0xFFFFFFF0u));
  ASSERT_TRUE(SetInt(&params, "i", -5));
  ASSERT_TRUE(SetFloat(&params, "f", -2.5f));
  ASSERT_TRUE(SetPointer(&params, "p", &a));
  ASSERT_TRUE(SetResource(&params, "r", reinterpret_cast<ID3D12Resource*>(&b)));
  uint32_t u = 0;
  int32_t i = 0;
  float f = 0;
  void* p = nullptr;
  ID3D12Resource* r = nullptr;
  EXPECT_TRUE(GetUint(&params, "u", &u));
  EXPECT_EQ(u, 0xFFFFFFF0u);
  EXPECT_TRUE(GetInt(&params, "i", &i));
  EXPECT_EQ(i, -5);
  EXPECT_TRUE(GetFloat(&params, "f", &f));
  EXPECT_EQ(f, -2.5f);
  EXPECT_TRUE(GetPointer(&params, "p", &p));
  EXPECT_EQ(p, &a);
  EXPECT_TRUE(GetResource(&params, "r", &r));
  EXPECT_EQ(r, reinterpret_cast<ID3D12Resource*>(&b));
  // The other types find nothing, and a failed read leaves the output alone.
  u = 7;
  // u was set to 7 to tell an untouched output from the earlier result; i and f still hold -5 and
  // -2.5 from the reads above.
  EXPECT_FALSE(GetUint(&params, "i", &u));
  EXPECT_FALSE(GetInt(&params, "u", &i));
  EXPECT_FALSE(GetFloat(&params, "u", &f));
  EXPECT_FALSE(GetPointer(&params, "r", &p));
  EXPECT_FALSE(GetResource(&params, "p", &r));
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(i, -5);
  EXPECT_EQ(f, -2.5f);
}

// A foreign object that raises in every method: every read fails and leaves its output alone,
// every write reports itself unconfirmed, and nothing reaches the caller.
class RaisingParameters final : public NVSDK_NGX_Parameter {
 public:
  void SetVoidPointer(const char*, void*) override { Raise(); }
  void SetD3d12Resource(const char*, ID3D12Resource*) override { Raise(); }
  void SetD3d11Resource(const char*, ID3D11Resource*) override { Raise(); }
  void SetI(const char*, int) override { Raise(); }
  void SetUI(const char*, unsigned int) override { Raise(); }
  void SetD(const char*, double) override { Raise(); }
  void SetF(const char*, float) override { Raise(); }
  void SetULL(const char*, unsigned long long) override { Raise(); }
  NVSDK_NGX_Result GetVoidPointer(const char*, void**) const override { return Raise(); }
  NVSDK_NGX_Result GetD3d12Resource(const char*, ID3D12Resource**) const override { return Raise(); }
  NVSDK_NGX_Result GetD3d11Resource(const char*, ID3D11Resource**) const override { return Raise(); }
  NVSDK_NGX_Result GetI(const char*, int*) const override { return Raise(); }
  NVSDK_NGX_Result GetUI(const char*, unsigned int*) const override { return Raise(); }
  NVSDK_NGX_Result GetD(const char*, double*) const override { return Raise(); }
  NVSDK_NGX_Result GetF(const char*, float*) const override { return Raise(); }
  NVSDK_NGX_Result GetULL(const char*, unsigned long long*) const override { return Raise(); }
  void Reset() override { Raise(); }
  // Matters on Windows only; elsewhere the structured branch is compiled out and both settings
  // throw the C++ exception.
  bool cpp = false;  // a C++ throw in place of a structured exception

 private:
  // Does not return normally; the result type is there so that the getters can write "return
  // Raise()". The structured exception is raised with flags 0 and is therefore continuable, and if
  // a handler resumed it, control would go on to the C++ throw.
  NVSDK_NGX_Result Raise() const {
#if defined(_WIN32)
    if (!cpp) RaiseException(0xE0000BADu, 0, 0, nullptr);
#endif
    throw std::runtime_error("parameter object");
  }
};

TEST(ParameterAccess, ARaisingForeignObjectIsAFailedReadAndAnUnconfirmedWrite) {
  using namespace qvn::ngxparam;
  for (bool cpp : {false, true}) {
    SCOPED_TRACE(cpp ? "C++ throw" : "structured exception");
    RaisingParameters params;
    params.cpp = cpp;
    uint32_t u = 7;
    int32_t i = 7;
    float f = 7;
    // Starts at a real address, and the numbers at 7, so an accessor that zeroed its output before
    // failing would be caught.
    void* p = &u;
    ID3D12Resource* r = nullptr;
    bool escaped = false;
    // Catching here turns an escaped exception into an ordinary failed expectation and lets the
    // output checks after the block run.
    try {
      EXPECT_FALSE(GetUint(&params, "k", &u));
      EXPECT_FALSE(GetInt(&params, "k", &i));
      EXPECT_FALSE(GetFloat(&params, "k", &f));
      EXPECT_FALSE(GetPointer(&params, "k", &p));
      EXPECT_FALSE(GetResource(&params, "k", &r));
      EXPECT_FALSE(SetUint(&params, "k", 1));
      EXPECT_FALSE(SetInt(&params, "k", 1));
      EXPECT_FALSE(SetFloat(&params, "k", 1));
      EXPECT_FALSE(SetPointer(&params, "k", nullptr));
      EXPECT_FALSE(SetResource(&params, "k", nullptr));
    } catch (...) {
      escaped = true;
    }
    EXPECT_FALSE(escaped);
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(f, 7.0f);
    EXPECT_EQ(p, &u);
  }
}

}  // namespace
