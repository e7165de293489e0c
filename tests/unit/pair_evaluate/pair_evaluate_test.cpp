// The pair evaluate, the lean one-pass path and the owner pass on a real Direct3D 12 device with
// the fake feature-18 runtime and the recording double of the GPU stages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "control/settings_apply/settings_apply.h"
#include "host/locks.h"
#include "intercept/thread/thread_state.h"
#include "ngx/geometry/parameter_access.h"
#include "ngx/isolated/isolated_call.h"
#include "control/graph_teardown_state.h"
#include "ngx/pairs/model_update_log.h"
#include "ngx/pairs/pair_evaluate.h"
#include "ngx/pairs/pair_release.h"
#include "ngx/pairs/pair_resources.h"
#include "ngx/runtime/feature18_runtime.h"
#include "platform/seh/seh_support.h"
#include "tests/unit/pair_evaluate/pair_world.h"
#include "tests/unit/support/log_capture.h"

namespace {

using pairtest::Handle;
using pairtest::Rgba;
using pairtest::Runtime;
using pairtest::Stages;

void ProgressCallback(float, bool&) {}

constexpr NVSDK_NGX_Result kInvalid = NVSDK_NGX_Result_FAIL_InvalidParameter;

// A parameter object that is not the program's map: it forwards to one, or raises in every call.
class ForeignParameters final : public NVSDK_NGX_Parameter {
 public:
  explicit ForeignParameters(NVSDK_NGX_Parameter* inner) : inner_(inner) {}
  void SetVoidPointer(const char* n, void* v) override { Inner()->SetVoidPointer(n, v); }
  void SetD3d12Resource(const char* n, ID3D12Resource* v) override { Inner()->SetD3d12Resource(n, v); }
  void SetD3d11Resource(const char* n, ID3D11Resource* v) override { Inner()->SetD3d11Resource(n, v); }
  void SetI(const char* n, int v) override { Inner()->SetI(n, v); }
  void SetUI(const char* n, unsigned int v) override { Inner()->SetUI(n, v); }
  void SetD(const char* n, double v) override { Inner()->SetD(n, v); }
  void SetF(const char* n, float v) override { Inner()->SetF(n, v); }
  void SetULL(const char* n, unsigned long long v) override { Inner()->SetULL(n, v); }
  NVSDK_NGX_Result GetVoidPointer(const char* n, void** v) const override { return Inner()->GetVoidPointer(n, v); }
  NVSDK_NGX_Result GetD3d12Resource(const char* n, ID3D12Resource** v) const override {
    return Inner()->GetD3d12Resource(n, v);
  }
  NVSDK_NGX_Result GetD3d11Resource(const char* n, ID3D11Resource** v) const override {
    return Inner()->GetD3d11Resource(n, v);
  }
  NVSDK_NGX_Result GetI(const char* n, int* v) const override { return Inner()->GetI(n, v); }
  NVSDK_NGX_Result GetUI(const char* n, unsigned int* v) const override { return Inner()->GetUI(n, v); }
  NVSDK_NGX_Result GetD(const char* n, double* v) const override { return Inner()->GetD(n, v); }
  NVSDK_NGX_Result GetF(const char* n, float* v) const override { return Inner()->GetF(n, v); }
  NVSDK_NGX_Result GetULL(const char* n, unsigned long long* v) const override { return Inner()->GetULL(n, v); }
  void Reset() override { Inner()->Reset(); }

 private:
  NVSDK_NGX_Parameter* Inner() const {
    if (inner_ == nullptr) RaiseException(0xE0000BADu, 0, 0, nullptr);
    return inner_;
  }
  NVSDK_NGX_Parameter* inner_;
};

class PairEvaluateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvntest::ClearCapturedLog();
    if (!w.SetUp()) GTEST_SKIP() << "no Direct3D 12 device";
    ASSERT_TRUE(w.BeginFrame());
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const std::string& line : qvntest::CapturedLogLines()) std::printf("  log: %s\n", line.c_str());
    }
    w.TearDown();
  }

  NVSDK_NGX_Result Evaluate(int32_t* passes = nullptr, const NVSDK_NGX_Handle* handle = Handle(0)) {
    return qvn::EvaluateFeaturePair(w.list, handle, w.parameters, &ProgressCallback, passes, nullptr);
  }
  std::vector<Rgba> Read() {
    std::vector<Rgba> pixels;
    EXPECT_TRUE(w.SubmitAndRead(&pixels));
    return pixels;
  }
  // Each thread can take SettingsLock and FeaturePairLock at once, and nothing is counted as inside a call.
  static void ExpectLocksFree() {
    EXPECT_EQ(qvn::ActiveWrappedCallCount.load(), 0);
    struct Probe {
      bool settings = false, pairs = false;
    } probe;
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](void* context) -> DWORD {
          Probe* p = static_cast<Probe*>(context);
          p->settings = TryEnterCriticalSection(&qvn::SettingsLock) != 0;
          if (p->settings) LeaveCriticalSection(&qvn::SettingsLock);
          p->pairs = TryEnterCriticalSection(&qvn::FeaturePairLock) != 0;
          if (p->pairs) LeaveCriticalSection(&qvn::FeaturePairLock);
          return 0;
        },
        &probe, 0, nullptr);
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
    EXPECT_TRUE(probe.settings);
    EXPECT_TRUE(probe.pairs);
  }
  void ExpectCallerBindings() {
    ID3D12Resource* color = nullptr;
    ID3D12Resource* output = nullptr;
    int reset = -1;
    float intensity = 0;
    w.parameters->GetD3d12Resource("DLSSNR.Color", &color);
    w.parameters->GetD3d12Resource("DLSSNR.Output", &output);
    w.parameters->GetI("DLSSNR.Reset", &reset);
    w.parameters->GetF("DLSSNR.Intensity", &intensity);
    EXPECT_EQ(color, w.color);
    EXPECT_EQ(output, w.output);
    EXPECT_EQ(reset, 0);
    EXPECT_EQ(intensity, 0.5f);
  }

  pairtest::World& w = pairtest::TheWorld();
};

// A chain: passes in order, each private pass writing its own intermediate from the previous
// one, the owner last on the game's Output with the callback, the fractional pass on the owner,
// and every pass's mark in the read-back output.
TEST_F(PairEvaluateTest, ThreePointFourPassesRunInOrderOnTheDevice) {
  qvn::FeaturePair* pair = w.MakePair(3);
  int32_t passes = -1;
  ASSERT_EQ(Evaluate(&passes), NVSDK_NGX_Result_Success);
  EXPECT_EQ(passes, 4);
  const auto& calls = Runtime().evaluates;
  ASSERT_EQ(calls.size(), 4u);
  const NVSDK_NGX_Handle* order[] = {Handle(1), Handle(2), Handle(3), Handle(0)};
  const float intensity[] = {0.25f, 0.5f, 0.75f, 1.0f * 0.4f};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].handle, order[i]) << i;
    EXPECT_FLOAT_EQ(calls[i].intensity, intensity[i]) << i;
    EXPECT_EQ(calls[i].reset, 1) << "a fresh pair starts every history";
    EXPECT_EQ(calls[i].callback, i == 3) << "the callback goes to A only";
  }
  EXPECT_EQ(calls[0].color, w.color);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].output, pair->private_intermediates[i]);
    EXPECT_EQ(calls[i + 1].color, pair->private_intermediates[i]);
  }
  EXPECT_EQ(calls[3].output, w.output);
  const std::vector<Rgba> out = Read();
  ASSERT_EQ(out.size(), pairtest::kWidth);
  const uint32_t mark_column[] = {1, 2, 3, 0};
  for (size_t i = 0; i < 4; ++i) {
    const Rgba& px = out[mark_column[i]];
    EXPECT_NEAR(px.r, intensity[i], 1e-3) << "pass " << i + 1;
    EXPECT_EQ(px.g, static_cast<float>(mark_column[i]));
    EXPECT_EQ(px.b, 1.0f);
  }
  EXPECT_EQ(out[5].r, 0.25f) << "the game's Color carried through the chain";
  ExpectCallerBindings();
  EXPECT_EQ(pairtest::HistoryFlags(*pair, 3), "000|0");
  EXPECT_EQ(Stages().calls.back(), "texture-boost owner=0x00000001");
  EXPECT_TRUE(qvntest::LogContains("fractionalFinal=40%"));
  EXPECT_TRUE(qvntest::LogContains("fractional pass active: amount=3.4 full=3 finalPass=4 nativeStrength=40%"));
  ExpectLocksFree();
  EXPECT_EQ(pair->evaluating, 0);

  // The next frame runs without history resets.
  Runtime().evaluates.clear();
  ASSERT_TRUE(w.BeginFrame());
  ASSERT_EQ(Evaluate(&passes), NVSDK_NGX_Result_Success);
  for (const auto& call : Runtime().evaluates) EXPECT_EQ(call.reset, 0);
  Read();
}

// The transitions around each seed copy and at the final owner edge, in the order the chain
// needs them: the barriers before a copy in one call, those after it in another; a tracked input
// in UNORDERED_ACCESS gets its UAV barrier first; every intermediate goes back to UNORDERED_ACCESS
// at the end, so the next frame records the same sequence.
TEST_F(PairEvaluateTest, ChainBarriersComeInOrderOneCallOnEachSideOfACopy) {
  w.MakePair(3);
  pairtest::RecordPairBarriers();
  const std::vector<std::string> frame = {
      "C:NPS>CS I1:UAV>CD",          "C:CS>NPS I1:CD>UAV",           // pass 1 seeded from the game's Color
      "I1:UAV I1:UAV>CS I2:UAV>CD", "I1:CS>NPS I2:CD>UAV",           // pass 2 from pass 1's output
      "I2:UAV I2:UAV>CS I3:UAV>CD", "I2:CS>NPS I3:CD>UAV",           // pass 3 from pass 2's output
      "I3:UAV I3:UAV>NPS",                                           // the owner's input made readable
      "I1:NPS>UAV I2:NPS>UAV I3:NPS>UAV",                            // every intermediate back
  };
  ASSERT_EQ(Evaluate(), NVSDK_NGX_Result_Success);
  EXPECT_EQ(pairtest::PairBarrierCalls(), frame);
  Read();
  pairtest::PairBarrierCalls().clear();
  ASSERT_TRUE(w.BeginFrame());
  ASSERT_EQ(Evaluate(), NVSDK_NGX_Result_Success);
  EXPECT_EQ(pairtest::PairBarrierCalls(), frame);
  Read();
}

struct AmountCase {
  int32_t tenths;
  uint32_t private_passes;
  uint32_t evaluations;
  float owner_intensity;
  bool lean;
};

class PassAmountTest : public PairEvaluateTest, public ::testing::WithParamInterface<AmountCase> {};

TEST_P(PassAmountTest, EvaluatesTheCountAndScalesTheLastPass) {
  const AmountCase& c = GetParam();
  w.SetPassAmount(c.tenths);
  qvn::FeaturePair* pair = w.MakePair(c.private_passes);
  int32_t passes = -1;
  ASSERT_EQ(Evaluate(&passes), NVSDK_NGX_Result_Success);
  EXPECT_EQ(passes, static_cast<int32_t>(c.evaluations));
  const auto& calls = Runtime().evaluates;
  ASSERT_EQ(calls.size(), c.evaluations);
  EXPECT_EQ(calls.back().handle, Handle(0));
  EXPECT_FLOAT_EQ(calls.back().intensity, c.owner_intensity);
  for (uint32_t i = 0; i + 1 < c.evaluations; ++i) EXPECT_EQ(calls[i].handle, Handle(i + 1));
  EXPECT_EQ(pair->private_intermediates[0] == nullptr, c.lean) << "the lean path makes no intermediate";
  if (!c.lean) {
    EXPECT_TRUE(qvntest::LogContains("private pass " + std::to_string(c.private_passes) + " intermediate ready"));
  }
  const std::vector<Rgba> out = Read();
  EXPECT_NEAR(out[0].r, c.owner_intensity, 1e-2);
  for (uint32_t i = 1; i < c.evaluations; ++i) EXPECT_NEAR(out[i].r, 0.25f * i, 1e-2) << i;
  ExpectCallerBindings();
}

INSTANTIATE_TEST_SUITE_P(Amounts, PassAmountTest,
                         ::testing::Values(AmountCase{10, 3, 1, 0.25f, true}, AmountCase{5, 3, 1, 0.25f, true},
                                           AmountCase{25, 2, 3, 0.75f * 0.5f, false},
                                           AmountCase{20, 1, 2, 0.5f, false}, AmountCase{300, 29, 30, 7.5f, false},
                                           AmountCase{450, 29, 30, 7.5f, false}));

TEST_F(PairEvaluateTest, SoftFailureInPassTwoLimitsThePrefixAndRunsTheOwnerAlone) {
  qvn::FeaturePair* pair = w.MakePair(3);
  Runtime().evaluate_results[Handle(2)] = NVSDK_NGX_Result_FAIL_UnsupportedFormat;
  int32_t passes = -1;
  ASSERT_EQ(Evaluate(&passes), NVSDK_NGX_Result_Success);
  EXPECT_EQ(passes, 1);
  const auto& calls = Runtime().evaluates;
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].handle, Handle(0));
  EXPECT_EQ(calls[2].color, w.color) << "the owner falls back to the game's Color";
  EXPECT_EQ(calls[2].output, w.output);
  EXPECT_EQ(calls[2].reset, 1);
  EXPECT_EQ(pair->usable_private_count, 1u);
  EXPECT_FALSE(pair->private_disabled);
  const std::vector<Rgba> out = Read();
  EXPECT_EQ(out[1].r, 0.25f) << "no private mark reached the game's output";
  ExpectCallerBindings();
  // Later frames keep the shortened prefix: B, then A.
  Runtime().evaluates.clear();
  ASSERT_TRUE(w.BeginFrame());
  ASSERT_EQ(Evaluate(&passes), NVSDK_NGX_Result_Success);
  EXPECT_EQ(passes, 2);
  ASSERT_EQ(Runtime().evaluates.size(), 2u);
  EXPECT_EQ(Runtime().evaluates[0].handle, Handle(1));
  Read();
}

TEST_F(PairEvaluateTest, FatalFailureInPassTwoDisablesThePrivatePasses) {
  qvn::FeaturePair* pair = w.MakePair(3);
  Runtime().evaluate_results[Handle(2)] = NVSDK_NGX_Result_Fail;
  int32_t passes = -1;
  EXPECT_EQ(Evaluate(&passes), NVSDK_NGX_Result_Fail);
  EXPECT_EQ(passes, 0);
  EXPECT_EQ(Runtime().evaluates.size(), 2u) << "A is not evaluated";
  EXPECT_TRUE(pair->private_disabled);
  EXPECT_TRUE(qvntest::LogContains("fatal class; no further GPU work recorded"));
  ExpectCallerBindings();
  Runtime().evaluates.clear();
  ASSERT_EQ(Evaluate(&passes), NVSDK_NGX_Result_Success);
  ASSERT_EQ(Runtime().evaluates.size(), 1u);
  EXPECT_EQ(Runtime().evaluates[0].handle, Handle(0));
  EXPECT_EQ(Runtime().evaluates[0].color, w.color);
  Read();
}

// A structured exception raised inside pass 2 is caught by the isolated call: the chain fails
// closed, every lock and counter is back, and the game's output is untouched.
TEST_F(PairEvaluateTest, ExceptionInPassTwoIsCaughtAndEverythingIsGivenBack) {
  qvn::FeaturePair* pair = w.MakePair(3);
  Runtime().raise_on = Handle(2);
  int32_t passes = -1;
  EXPECT_EQ(Evaluate(&passes), NVSDK_NGX_Result_FAIL_PlatformError);
  EXPECT_EQ(passes, 0);
  EXPECT_TRUE(pair->private_disabled);
  EXPECT_EQ(pair->evaluating, 0);
  // The runtime that raised is not trusted again.
  EXPECT_EQ(qvn::Feature18Runtime.state.load(), -1);
  EXPECT_EQ(qvn::Feature18Runtime.fault_stage.load(), qvn::kIsolatedStageEvaluate);
  EXPECT_TRUE(qvntest::LogContains("private DLSSNR runtime latched off after exception 0xE0001234 in evaluate (stage 4)"));
  ExpectLocksFree();
  ExpectCallerBindings();
  for (const Rgba& px : Read()) EXPECT_EQ(px.r, 0.0f);
}

// An exception that unwinds through the evaluate itself (here from a GPU stage) still gives back
// SettingsLock, the wrapped-call count, FeaturePairLock and the evaluating word, and restores the
// caller's parameter object.
TEST_F(PairEvaluateTest, UnwindThroughTheEvaluateGivesBackLocksAndCounters) {
  qvn::FeaturePair* pair = w.MakePair(3);
  Stages().raise_in_boost = true;
  qvn::SehFault fault;
  EXPECT_FALSE(qvn::GuardedInvoke([&] { Evaluate(); }, &fault));
  EXPECT_EQ(fault.code, 0xE0005678u);
  EXPECT_EQ(pair->evaluating, 0);
  EXPECT_EQ(qvn::ngxparam::DirectParameterObject(), nullptr) << "the own map is guarded again";
  ExpectLocksFree();
  ExpectCallerBindings();
  Read();
}

// The one-pass paths force the caller's Reset to 1 for the owner while its reset is pending; an
// exception unwinding through the owner (here from the GPU stage after it) still puts the
// caller's value back, with the locks, the counters and the evaluating word.
TEST_F(PairEvaluateTest, UnwindThroughAOnePassEvaluatePutsTheCallersResetBack) {
  struct Case {
    const char* name;
    int32_t tenths;
    bool private_disabled;
    bool failing_setup;
  } cases[] = {
      {"lean one pass", 10, false, false},
      {"one pass with the private passes disabled", 34, true, false},
      {"owner fallback after a failed intermediate setup", 34, false, true},
  };
  const qvn::CreateIntermediateFn allocator = qvn::PairIntermediateAllocator.load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.SetPassAmount(c.tenths);
    qvn::FeaturePair* pair = w.MakePair(3);  // owner reset pending
    pair->private_disabled = c.private_disabled;
    if (c.failing_setup) {
      qvn::PairIntermediateAllocator.store(+[](ID3D12Device*, const D3D12_RESOURCE_DESC*, ID3D12Resource** out) {
        *out = nullptr;
        return E_OUTOFMEMORY;
      });
    }
    Runtime().evaluates.clear();
    Stages().raise_in_boost = true;
    qvn::SehFault fault;
    EXPECT_FALSE(qvn::GuardedInvoke([&] { Evaluate(); }, &fault));
    qvn::PairIntermediateAllocator.store(allocator);
    Stages().raise_in_boost = false;
    EXPECT_EQ(fault.code, 0xE0005678u);
    ASSERT_FALSE(Runtime().evaluates.empty());
    EXPECT_EQ(Runtime().evaluates.back().handle, Handle(0));
    EXPECT_EQ(Runtime().evaluates.back().reset, 1) << "the owner ran with its reset forced";
    ExpectCallerBindings();
    EXPECT_EQ(pair->evaluating, 0);
    ExpectLocksFree();
  }
  Read();
}

// Inside an evaluate on the program's own map, that map (and only it) is read and written without
// the guard: a foreign object, even one that forwards to the same map, stays guarded, as does any
// other object used meanwhile, and nothing is left named after the call.
TEST_F(PairEvaluateTest, OnlyTheProgramsOwnMapIsCalledWithoutTheGuard) {
  w.MakePair(3);
  ForeignParameters raising(nullptr);
  std::vector<const NVSDK_NGX_Parameter*> direct;
  bool raising_read = true;
  Runtime().during_evaluate = [&](const NVSDK_NGX_Handle*) {
    direct.push_back(qvn::ngxparam::DirectParameterObject());
    float value = 0;
    raising_read = raising_read && qvn::ngxparam::GetFloat(&raising, "DLSSNR.Intensity", &value);
  };
  ASSERT_EQ(Evaluate(), NVSDK_NGX_Result_Success);
  const std::vector<const NVSDK_NGX_Parameter*> own(4, w.parameters);
  EXPECT_EQ(direct, own);
  EXPECT_FALSE(raising_read) << "a raising object is still read under the guard";
  EXPECT_EQ(qvn::ngxparam::DirectParameterObject(), nullptr);
  Read();

  ForeignParameters forwarding(w.parameters);
  direct.clear();
  Runtime().evaluates.clear();
  ASSERT_TRUE(w.BeginFrame());
  ASSERT_EQ(qvn::EvaluateFeaturePair(w.list, Handle(0), &forwarding, &ProgressCallback, nullptr, nullptr),
            NVSDK_NGX_Result_Success);
  EXPECT_EQ(Runtime().evaluates.size(), 4u);
  EXPECT_EQ(direct, std::vector<const NVSDK_NGX_Parameter*>(4, nullptr));
  Read();
}

struct RejectCase {
  const char* name;
  uint32_t handle;
  int32_t lifecycle;
  bool boost;
  const char* line;
  int32_t tenths = 34;
};

class RejectTest : public PairEvaluateTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(RejectTest, RefusesWithoutWork) {
  const RejectCase& c = GetParam();
  w.SetPassAmount(c.tenths);
  qvn::FeaturePair* pair = w.MakePair(3);
  pair->lifecycle = c.lifecycle;
  if (c.boost) pair->texture_boost_handle = Handle(40);
  int32_t passes = -1;
  EXPECT_EQ(Evaluate(&passes, Handle(c.handle)), kInvalid);
  EXPECT_EQ(passes, 0);
  EXPECT_TRUE(Runtime().evaluates.empty());
  EXPECT_TRUE(qvntest::LogContains(c.line)) << c.line;
  EXPECT_EQ(pair->evaluating, 0);
  ExpectCallerBindings();
  Read();
}

INSTANTIATE_TEST_SUITE_P(
    Handles, RejectTest,
    ::testing::Values(RejectCase{"private", 2, qvn::kPairIdle, false, "private pass 2 handle="},
                      RejectCase{"boost", 40, qvn::kPairIdle, true, "private Texture Boost D="},
                      RejectCase{"releasing", 0, qvn::kPairReleasing, false, "lifecycle=RELEASING"},
                      RejectCase{"creating", 0, qvn::kPairCreating, false, "lifecycle=CREATING"},
                      RejectCase{"lean_private", 2, qvn::kPairIdle, false, "Lean one-pass private pass 2 handle=", 10},
                      RejectCase{"lean_boost", 40, qvn::kPairIdle, true, "Lean one-pass Texture Boost D=", 10},
                      RejectCase{"lean_releasing", 0, qvn::kPairReleasing, false,
                                 "Lean one-pass A=", 10}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PairEvaluateTest, ReentryWhileEvaluatingIsRefused) {
  w.MakePair(3);
  NVSDK_NGX_Result nested = NVSDK_NGX_Result_Success;
  Runtime().during_evaluate = [&](const NVSDK_NGX_Handle* handle) {
    if (handle == Handle(2)) nested = Evaluate();
  };
  EXPECT_EQ(Evaluate(), NVSDK_NGX_Result_Success);
  EXPECT_EQ(nested, kInvalid);
  EXPECT_TRUE(qvntest::LogContains("already evaluating"));
  EXPECT_EQ(Runtime().evaluates.size(), 4u);
  Read();
}

TEST_F(PairEvaluateTest, ContractWithoutResetFallsBackToTheOwnerForTheFeatureLifetime) {
  qvn::FeaturePair* pair = w.MakePair(3);
  w.parameters->EraseParameter("DLSSNR.Reset");
  EXPECT_EQ(Evaluate(), NVSDK_NGX_Result_Success);
  EXPECT_EQ(pair->usable_private_count, 0u);
  EXPECT_TRUE(pair->private_disabled);
  ASSERT_EQ(Runtime().evaluates.size(), 1u);
  EXPECT_TRUE(qvntest::LogContains("owner Color/Output/reset contract invalid"));
  Runtime().evaluates.clear();
  EXPECT_EQ(Evaluate(), NVSDK_NGX_Result_Success);
  EXPECT_EQ(Runtime().evaluates.size(), 1u);
  Read();
}

TEST_F(PairEvaluateTest, LeanPathKeepsHistoriesArmedAndAppliesAPendingOwnerReset) {
  w.SetPassAmount(10);
  qvn::FeaturePair* pair = w.MakePair(3);
  std::memset(pair->history_reset, 0, sizeof pair->history_reset);
  pair->history_reset[29] = 1;
  int32_t passes = -1;
  ASSERT_EQ(Evaluate(&passes), NVSDK_NGX_Result_Success);
  EXPECT_EQ(passes, 1);
  ASSERT_EQ(Runtime().evaluates.size(), 1u);
  EXPECT_EQ(Runtime().evaluates[0].reset, 1) << "the pending owner reset is applied";
  EXPECT_EQ(pairtest::HistoryFlags(*pair, 3), "111|0");
  ExpectCallerBindings();
  // Without a Reset key the reset stays pending.
  pair->history_reset[29] = 1;
  w.parameters->EraseParameter("DLSSNR.Reset");
  ASSERT_EQ(Evaluate(&passes), NVSDK_NGX_Result_Success);
  EXPECT_EQ(pair->history_reset[29], 1);
  Read();
}

TEST_F(PairEvaluateTest, LeanPathWithoutPairUsesPassOneControls) {
  w.SetPassAmount(10);
  int32_t passes = -1;
  ASSERT_EQ(Evaluate(&passes), NVSDK_NGX_Result_Success);
  ASSERT_EQ(Runtime().evaluates.size(), 1u);
  EXPECT_FLOAT_EQ(Runtime().evaluates[0].intensity, 0.25f);
  EXPECT_EQ(Runtime().evaluates[0].reset, 0);
  EXPECT_EQ(Stages().calls.back(), "texture-boost owner=0x00000001");
  Read();
}

// A standalone upscale owner runs on the codec's owner carrier and gets its Color back. The codec
// is asked again at every evaluate: one that is no longer registered, ready or of the owner's
// output size since the pair took it is refused like a missing Color key: A is never called, the
// caller's object is untouched and the pair's private passes are disabled.
TEST_F(PairEvaluateTest, UpscaleOwnerRunsThroughTheCarrierOfALiveCodecOnly) {
  w.SetPassAmount(10);
  auto* codec = reinterpret_cast<qvn::Fp16Codec*>(0x1234);
  auto upscale_pair = [&] {
    qvn::FeaturePair* pair = w.MakePair(1);
    pair->standalone = pair->upscale_owner = 1;
    pair->input_width = 16;
    pair->input_height = 2;
    pair->output_width = pairtest::kWidth;
    pair->output_height = pairtest::kHeight;
    pair->owner_carrier_codec = codec;
    return pair;
  };
  ASSERT_TRUE(qvn::RegisterLiveCodec(codec, {true, pairtest::kWidth, pairtest::kHeight}));
  qvn::FeaturePair* pair = upscale_pair();
  Stages().carrier = w.output;  // any texture of the device stands for the carrier
  Runtime().gpu_marks = false;
  ASSERT_EQ(Evaluate(), NVSDK_NGX_Result_Success);
  ASSERT_EQ(Runtime().evaluates.size(), 1u);
  EXPECT_EQ(Runtime().evaluates[0].color, w.output);
  EXPECT_EQ(Stages().calls[0], "owner-carrier 16x2");
  ExpectCallerBindings();
  EXPECT_FALSE(pair->private_disabled);

  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"codec freed", [&] { qvn::UnregisterLiveCodec(codec); }},
      {"codec no longer ready", [&] { qvn::RegisterLiveCodec(codec, {false, pairtest::kWidth, pairtest::kHeight}); }},
      {"codec of another size", [&] { qvn::RegisterLiveCodec(codec, {true, pairtest::kWidth, 2 * pairtest::kHeight}); }},
      {"no Color key", [&] { w.parameters->EraseParameter("DLSSNR.Color"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvntest::ClearCapturedLog();
    qvn::RegisterLiveCodec(codec, {true, pairtest::kWidth, pairtest::kHeight});
    w.BindParameters();
    pair = upscale_pair();
    c.change();
    Runtime().evaluates.clear();
    Stages().calls.clear();
    EXPECT_EQ(Evaluate(), kInvalid);
    EXPECT_TRUE(Runtime().evaluates.empty());
    for (const std::string& call : Stages().calls) EXPECT_EQ(call.find("owner-carrier"), std::string::npos) << call;
    EXPECT_TRUE(pair->private_disabled);
    EXPECT_TRUE(qvntest::LogContains("owner carrier contract missing; owner was not called"));
    if (std::string(c.name) != "no Color key") ExpectCallerBindings();
  }
  qvn::UnregisterLiveCodec(codec);
  Read();
}

TEST_F(PairEvaluateTest, RuntimeNotReadyEvaluatesTheOwnerPlainly) {
  w.MakePair(3);
  qvn::Feature18RuntimeReady.store(0);
  int32_t passes = -1;
  EXPECT_EQ(Evaluate(&passes), NVSDK_NGX_Result_Success);
  qvn::Feature18RuntimeReady.store(1);
  EXPECT_EQ(passes, 1);
  ASSERT_EQ(Runtime().evaluates.size(), 1u);
  EXPECT_FLOAT_EQ(Runtime().evaluates[0].intensity, 0.5f) << "the caller's own controls";
  EXPECT_TRUE(Stages().calls.empty());
  Read();
}

TEST_F(PairEvaluateTest, OwnerFailingAfterTheChainDisablesAndReportsNoPasses) {
  qvn::FeaturePair* pair = w.MakePair(3);
  Runtime().evaluate_results[Handle(0)] = NVSDK_NGX_Result_FAIL_NotInitialized;
  int32_t passes = -1;
  EXPECT_EQ(Evaluate(&passes), NVSDK_NGX_Result_FAIL_NotInitialized);
  EXPECT_EQ(passes, 0);
  EXPECT_EQ(Runtime().evaluates.size(), 4u);
  EXPECT_TRUE(pair->private_disabled);
  EXPECT_TRUE(qvntest::LogContains("failed -> 0xBAD00007 NotInitialized; output undefined"));
  ExpectCallerBindings();
  Read();
}

// A caller's tuning key the passes leave alone, changed inside the last private pass: the final
// owner binding reads every caller key back, so A is not called and the caller's value returns.
TEST_F(PairEvaluateTest, CallerKeyChangedDuringTheChainKeepsTheOwnerUncalled) {
  qvn::FeaturePair* pair = w.MakePair(3);
  w.parameters->SetI("DLSSNR.DepthInverted", 0);  // written by no pass of the default depth convention
  Runtime().during_evaluate = [this](const NVSDK_NGX_Handle* handle) {
    if (handle == Handle(3)) w.parameters->SetI("DLSSNR.DepthInverted", 1);
  };
  int32_t passes = -1;
  EXPECT_EQ(Evaluate(&passes), kInvalid);
  EXPECT_EQ(passes, 0);
  ASSERT_EQ(Runtime().evaluates.size(), 3u);
  EXPECT_EQ(Runtime().evaluates.back().handle, Handle(3));
  EXPECT_TRUE(pair->private_disabled);
  EXPECT_TRUE(qvntest::LogContains("bindings=FAILED); A was not called"));
  int depth_inverted = 7;
  w.parameters->GetI("DLSSNR.DepthInverted", &depth_inverted);
  EXPECT_EQ(depth_inverted, 0);
  ExpectCallerBindings();
  Read();
}

// The isolated call of a caller's route hands the pass count back through the thread's slots.
TEST_F(PairEvaluateTest, ThreadContextEntryWritesTheCallersSlots) {
  w.MakePair(3);
  int32_t passes = -1;
  uint64_t second = 99;
  qvn::ThreadState* state = qvn::CurrentThreadState();
  state->nested_pair_pass_count_out = &passes;
  state->nested_pair_value_out = &second;
  const qvn::IsolatedCallResult r = qvn::CallIsolatedEvaluateFeature(&qvn::EvaluatePairFromThreadContext, w.list,
                                                                     Handle(0), w.parameters, nullptr);
  state->nested_pair_pass_count_out = nullptr;
  state->nested_pair_value_out = nullptr;
  EXPECT_EQ(r, static_cast<qvn::IsolatedCallResult>(NVSDK_NGX_Result_Success));
  EXPECT_EQ(passes, 4);
  EXPECT_EQ(second, 0u);
  Read();
}

}  // namespace

namespace {
size_t CountLogLines(const std::string& text) {
  size_t n = 0;
  for (const std::string& line : qvntest::CapturedLogLines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}
}  // namespace

// One "QVN MODEL UPDATE" line per pass and per revision of the pass controls; none before the
// first revision, none again for the same revision.
TEST_F(PairEvaluateTest, ModelUpdateLinesComeOncePerPassAndRevision) {
  for (auto& logged : qvn::ModelUpdateLoggedRevision) logged.store(0);
  qvn::PassControlsRevision.store(0);
  w.MakePair(3);
  ASSERT_EQ(Evaluate(), NVSDK_NGX_Result_Success);
  EXPECT_EQ(CountLogLines("QVN MODEL UPDATE"), 0u) << "nothing before the first revision";

  qvn::PassControlsRevision.store(7);
  qvn::ModelUpdateBaselines.create_count.store(qvn::Feature18CreateCount.load() - 2);
  qvn::ModelUpdateBaselines.release_count.store(qvn::Feature18ReleaseCount.load());
  qvn::ModelUpdateBaselines.teardown_epoch.store(static_cast<int32_t>(qvn::GraphRebuildRequest.epoch.load()));
  qvntest::ClearCapturedLog();
  ASSERT_TRUE(w.BeginFrame());
  ASSERT_EQ(Evaluate(), NVSDK_NGX_Result_Success);
  for (const char* pass : {"pass=1 ", "pass=2 ", "pass=3 ", "pass=4 "}) {
    EXPECT_EQ(CountLogLines(std::string("QVN MODEL UPDATE ") + pass), 1u) << pass;
  }
  EXPECT_TRUE(qvntest::LogContains("path=LIVE_EVALUATE graphRebuilt=NO reset="));
  EXPECT_TRUE(qvntest::LogContains("revision=7 readback=PASS evaluate=SUCCESS"));
  EXPECT_TRUE(qvntest::LogContains("createDelta=2 releaseDelta=0 teardownDelta=0"));

  qvntest::ClearCapturedLog();
  ASSERT_TRUE(w.BeginFrame());
  ASSERT_EQ(Evaluate(), NVSDK_NGX_Result_Success);
  EXPECT_EQ(CountLogLines("QVN MODEL UPDATE"), 0u) << "the same revision is not logged again";

  // A new revision with a failing pass: that pass gets the short form with its result.
  qvn::PassControlsRevision.store(8);
  Runtime().evaluate_results[Handle(2)] = NVSDK_NGX_Result_FAIL_UnsupportedFormat;
  qvntest::ClearCapturedLog();
  ASSERT_TRUE(w.BeginFrame());
  ASSERT_EQ(Evaluate(), NVSDK_NGX_Result_Success);
  EXPECT_EQ(CountLogLines("QVN MODEL UPDATE pass=1 "), 1u);
  EXPECT_TRUE(qvntest::LogContains("QVN MODEL UPDATE pass=2 handle="));
  EXPECT_TRUE(qvntest::LogContains("path=LIVE_EVALUATE graphRebuilt=NO revision=8 readback=PASS evaluate=0xBAD0000E"));
  qvn::PassControlsRevision.store(0);
  for (auto& logged : qvn::ModelUpdateLoggedRevision) logged.store(0);
}
