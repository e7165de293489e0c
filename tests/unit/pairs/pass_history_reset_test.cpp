// The per-pass history reset over pairs of the pair table (set up as creation and the degrade
// operations leave them), the native records and the shared Present-route instance; and the
// fractional-pass scaling of a pass record by the live pass amount.
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "control/present_route_instance.h"
#include "host/config/settings_records.h"
#include "host/locks.h"
#include "intercept/thread/thread_state.h"
#include "ngx/features/native_feature_table.h"
#include "ngx/pairs/feature_pairs.h"
#include "ngx/pairs/pass_balance.h"
#include "tests/unit/config/live_settings_guard.h"
#include "tests/unit/support/log_capture.h"

namespace qvn {
// The native record table links here without the interceptors; the word it reads of them.
std::atomic<uint32_t> FeederTransport{0};
}  // namespace qvn

namespace {

using qvn::FeaturePair;
using qvn::FeaturePairTable;

NVSDK_NGX_Handle g_handles[4][30];  // [slot][0] the owner, [slot][1 + i] private pass i

// A committed pair with `created` private passes (all handles non-null), as creation leaves it.
FeaturePair& CommitPair(size_t slot, uint32_t created) {
  FeaturePair& pair = FeaturePairTable[slot];
  std::memset(&pair, 0, sizeof pair);
  pair.in_use = 1;
  pair.lifecycle = qvn::kPairIdle;
  pair.generation = slot + 1;
  pair.owner = &g_handles[slot][0];
  for (uint32_t i = 0; i < created; ++i) pair.private_handles[i] = &g_handles[slot][1 + i];
  pair.created_private_count = pair.usable_private_count = created;
  return pair;
}

// Flags set, as a string of 31 digits ([0..28] private, [29] owner, [30] Texture Boost).
std::string Flags(const FeaturePair& pair) {
  std::string s;
  for (uint8_t f : pair.history_reset) s += static_cast<char>('0' + f);
  return s;
}
std::string FlagsOf(std::initializer_list<int> set) {
  std::string s(31, '0');
  for (int i : set) s[i] = '1';
  return s;
}

class PassHistoryReset : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(FeaturePairTable, 0, sizeof FeaturePairTable);
    for (qvn::NativeFeatureRecord& record : qvn::NativeFeatures.records) qvn::ZeroNativeFeatureRecord(&record);
    qvn::StandaloneRetryEpoch.store(7);
    qvn::SharedPresentRouteInstance.store(nullptr);
    qvn::PresentRouteHistoryResetRequest.store(0);
    qvn::LiveSettings.layers = 5;
    qvn::LiveSettings.passes = 50;
    qvn::NativeFeatures.records[0].in_use = 1;
    qvn::NativeFeatures.records[9].in_use = 1;
  }
  void TearDown() override {
    std::memset(FeaturePairTable, 0, sizeof FeaturePairTable);
    for (qvn::NativeFeatureRecord& record : qvn::NativeFeatures.records) qvn::ZeroNativeFeatureRecord(&record);
    qvn::StandaloneRetryEpoch.store(0);
    qvn::SharedPresentRouteInstance.store(nullptr);
    qvn::PresentRouteHistoryResetRequest.store(0);
  }
  // The degrade operations that build a test's states mark every flag; only the reset's own count.
  static void ClearFlags() {
    for (FeaturePair& pair : FeaturePairTable) std::memset(pair.history_reset, 0, sizeof pair.history_reset);
  }
  qvn::LiveSettingsGuard settings_;
};

TEST_F(PassHistoryReset, APrivatePassResetsItAndTheLaterPassesAndReArmsAChainCutShortWhileItsHandlesExist) {
  // Slot 0: four private passes, cut at pass 3 (two usable).
  FeaturePair& cut = CommitPair(0, 4);
  // Slot 1: two private passes, all cut (private passes disabled, not degraded).
  FeaturePair& off = CommitPair(1, 2);
  // Slot 2: four private passes, two usable, private passes disabled by a failure (degraded).
  FeaturePair& degraded = CommitPair(2, 4);
  // Slot 3: four private passes, two usable, evaluating right now.
  FeaturePair& busy = CommitPair(3, 4);
  EnterCriticalSection(&qvn::FeaturePairLock);
  qvn::LimitPairPrivatePrefix(&cut, 2, "test");
  qvn::LimitPairPrivatePrefix(&off, 0, "test");
  qvn::LimitPairPrivatePrefix(&degraded, 2, "test");
  qvn::DisablePairPrivatePasses(&degraded, "test");
  qvn::LimitPairPrivatePrefix(&busy, 2, "test");
  LeaveCriticalSection(&qvn::FeaturePairLock);
  ClearFlags();
  busy.evaluating = 1;
  ASSERT_EQ(off.private_disabled, 1);
  qvntest::ClearCapturedLog();

  qvn::RequestPassHistoryReset(2);  // pass 3 of 5: private passes 3 and 4, the owner, Texture Boost

  const std::string expected = FlagsOf({2, 3, 29, 30});
  EXPECT_EQ(Flags(cut), expected);
  EXPECT_EQ(cut.usable_private_count, 3u);
  EXPECT_EQ(cut.private_disabled, 0);
  EXPECT_EQ(Flags(off), expected);
  EXPECT_EQ(off.usable_private_count, 2u);  // only two handles exist
  EXPECT_EQ(off.private_disabled, 0);
  EXPECT_EQ(Flags(degraded), expected);  // reset, but a degraded chain stays short
  EXPECT_EQ(degraded.usable_private_count, 2u);
  EXPECT_EQ(degraded.private_disabled, 1);
  EXPECT_EQ(Flags(busy), FlagsOf({}));  // skipped altogether
  EXPECT_EQ(busy.usable_private_count, 2u);

  EXPECT_EQ(qvn::StandaloneRetryEpoch.load(), 8u);
  EXPECT_EQ(qvn::NativeFeatures.records[0].history_reset_pending, 1);
  EXPECT_EQ(qvn::NativeFeatures.records[9].history_reset_pending, 1);
  EXPECT_EQ(qvn::NativeFeatures.records[3].history_reset_pending, 0);
  EXPECT_TRUE(qvntest::LogContains(
      "pass 3 NR reset requested: retry_epoch=8 affected_pairs=3 rearmed_pairs=2 standalone_features=2; "
      "selected/downstream histories reset and recoverable latches retry on the next frame"));
}

TEST_F(PassHistoryReset, TheOwnerPassResetsOnlyOwnerAndBoostAndAPassBeyondTheChainChangesNothing) {
  struct Case {
    const char* name;
    int32_t layers;
    uint32_t pass_index;
    bool present_instance;
    bool ignored;
    std::string flags;
    const char* line;
  };
  const Case cases[] = {
      {"pass 5 of 5", 5, 4, false, false, FlagsOf({29, 30}),
       "pass 5 NR reset requested: retry_epoch=8 affected_pairs=2 rearmed_pairs=0 standalone_features=2;"},
      {"pass 5 of 5 with the Present instance", 5, 4, true, false, FlagsOf({29, 30}),
       "pass 5 NR reset requested: retry_epoch=8 affected_pairs=2 rearmed_pairs=0 standalone_features=3;"},
      {"pass 6 of 5", 5, 5, true, true, FlagsOf({}), "pass 6 NR reset ignored: only 5 pass(es) are active"},
      // layers is clamped to 1 to 30.
      {"layers 0: pass 1 is the owner", 0, 0, false, false, FlagsOf({29, 30}),
       "pass 1 NR reset requested: retry_epoch=8 affected_pairs=2"},
      {"layers 0: pass 2 is beyond", 0, 1, false, true, FlagsOf({}),
       "pass 2 NR reset ignored: only 1 pass(es) are active"},
      {"layers 50: pass 29 is the last private pass", 50, 28, false, false, FlagsOf({28, 29, 30}),
       "pass 29 NR reset requested: retry_epoch=8 affected_pairs=2 rearmed_pairs=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    qvn::LiveSettings.layers = c.layers;
    CommitPair(0, 4);
    FeaturePair& cut = CommitPair(1, 29);
    FeaturePair& creating = CommitPair(2, 4);
    FeaturePair& releasing = CommitPair(3, 4);
    EnterCriticalSection(&qvn::FeaturePairLock);
    qvn::LimitPairPrivatePrefix(&cut, 2, "test");
    LeaveCriticalSection(&qvn::FeaturePairLock);
    ClearFlags();
    creating.lifecycle = qvn::kPairCreating;
    releasing.lifecycle = qvn::kPairReleasing;
    static qvn::PresentRouteInstance* const kInstance = reinterpret_cast<qvn::PresentRouteInstance*>(&g_handles);
    qvn::SharedPresentRouteInstance.store(c.present_instance ? kInstance : nullptr);
    qvntest::ClearCapturedLog();

    qvn::RequestPassHistoryReset(c.pass_index);

    EXPECT_EQ(Flags(FeaturePairTable[0]), c.flags);
    EXPECT_EQ(Flags(cut), c.flags);
    EXPECT_EQ(cut.usable_private_count, c.pass_index == 28 && !c.ignored ? 29u : 2u);
    EXPECT_EQ(Flags(creating), FlagsOf({}));
    EXPECT_EQ(Flags(releasing), FlagsOf({}));
    EXPECT_EQ(qvn::StandaloneRetryEpoch.load(), c.ignored ? 7u : 8u);
    EXPECT_EQ(qvn::NativeFeatures.records[0].history_reset_pending, c.ignored ? 0 : 1);
    EXPECT_EQ(qvn::PresentRouteHistoryResetRequest.load(), c.present_instance && !c.ignored ? 1 : 0);
    EXPECT_TRUE(qvntest::LogContains(c.line)) << (qvntest::CapturedLogLines().empty() ? std::string("no line")
                                                                                      : qvntest::CapturedLogLines()[0]);
    EXPECT_EQ(qvntest::CapturedLogLines().size(), 1u);
  }
}

DWORD WINAPI TryTheThreeLocks(void*) {
  bool all = true;
  for (CRITICAL_SECTION* lock : {&qvn::GpuLock, &qvn::SettingsLock, &qvn::FeaturePairLock}) {
    if (TryEnterCriticalSection(lock)) {
      LeaveCriticalSection(lock);
    } else {
      all = false;
    }
  }
  return all ? 1 : 0;
}

TEST_F(PassHistoryReset, EveryWayOutGivesBackTheLocksAndTheThreadsGpuLockDepth) {
  CommitPair(0, 4);
  const int32_t depth = qvn::CurrentThreadState()->gpu_lock_depth;
  for (uint32_t pass_index : {1u, 4u, 9u}) {
    SCOPED_TRACE(pass_index);
    qvn::RequestPassHistoryReset(pass_index);
    EXPECT_EQ(qvn::CurrentThreadState()->gpu_lock_depth, depth);
    HANDLE thread = CreateThread(nullptr, 0, &TryTheThreeLocks, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    EXPECT_EQ(code, 1u);
  }
}

TEST(UsablePrivatePasses, CountsTheLeadingHandlesUpToTheCreatedCount) {
  FeaturePair pair{};
  EXPECT_EQ(qvn::CountUsablePrivatePasses(pair), 0u);
  for (uint32_t i = 0; i < qvn::kMaxPrivatePasses; ++i) pair.private_handles[i] = &g_handles[0][1];
  pair.created_private_count = 3;
  EXPECT_EQ(qvn::CountUsablePrivatePasses(pair), 3u);
  pair.created_private_count = 200;  // never read past the 29 slots
  EXPECT_EQ(qvn::CountUsablePrivatePasses(pair), 29u);
  pair.private_handles[2] = nullptr;
  EXPECT_EQ(qvn::CountUsablePrivatePasses(pair), 2u);
}

TEST(FractionalPass, ScalesTheThreeStrengthsByTheTenthsOfANonWholePassAmount) {
  qvn::LiveSettingsGuard guard;
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  qvn::PassSettings pass[qvn::kPassSettingsCount];
  qvn::InitDefaultPassSettings(pass);
  qvn::PassSettings base = pass[1];
  base.intensity = 2.5f;
  base.local_tone = 0.5f;
  base.local_structure = 0.75f;
  base.skin_structure = 0.6f;
  base.influence = 0.3f;
  base.model_preset = 3;

  struct Case {
    int32_t tenths;
    float intensity, tone, structure;  // of the record
    float want_intensity, want_tone, want_structure;
  };
  const Case cases[] = {
      // Whole amounts and amounts outside 10 to 300 leave the record as it is.
      {10, 2.5f, 0.5f, 0.75f, 2.5f, 0.5f, 0.75f},
      {40, 2.5f, 0.5f, 0.75f, 2.5f, 0.5f, 0.75f},
      {300, 2.5f, 0.5f, 0.75f, 2.5f, 0.5f, 0.75f},
      {5, 2.5f, 0.5f, 0.75f, 2.5f, 0.5f, 0.75f},
      {305, 2.5f, 0.5f, 0.75f, 2.5f, 0.5f, 0.75f},
      {-4, 2.5f, 0.5f, 0.75f, 2.5f, 0.5f, 0.75f},
      // 3.4 passes: the last pass at 0.4.
      {34, 2.5f, 0.5f, 0.75f, 1.0f, 0.2f, 0.3f},
      {299, 2.5f, 0.5f, 0.75f, 2.25f, 0.45f, 0.675f},
      // Clamps: intensity to 0..10, tone and structure to 0..1; non-finite gives 1.
      {35, 30.0f, 4.0f, -1.0f, 10.0f, 1.0f, 0.0f},
      {35, kNan, kInf, -kInf, 1.0f, 1.0f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tenths);
    qvn::LiveSettings.passes = c.tenths;
    qvn::PassSettings record = base;
    record.intensity = c.intensity;
    record.local_tone = c.tone;
    record.local_structure = c.structure;
    const qvn::PassSettings out = qvn::ApplyFractionalPass(record);
    EXPECT_NEAR(out.intensity, c.want_intensity, 1e-6f);
    EXPECT_NEAR(out.local_tone, c.want_tone, 1e-6f);
    EXPECT_NEAR(out.local_structure, c.want_structure, 1e-6f);
    // Every other field, the skin structure among them, is the record's.
    qvn::PassSettings rest = out, expected = record;
    rest.intensity = rest.local_tone = rest.local_structure = 0.0f;
    expected.intensity = expected.local_tone = expected.local_structure = 0.0f;
    EXPECT_TRUE(rest == expected);
  }
}

}  // namespace
