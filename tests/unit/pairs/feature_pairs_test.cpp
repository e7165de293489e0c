// Feature-pair creation over scripted runtime entries (the runtime record's create and release
// entries are this file's functions): the pass counts `layers` asks for, the private chain
// stopping at a bad create, slot exhaustion, a release between claim and commit, the allocation
// limit (and the short chains that leave it alone), the release latch of a creation's clean-up, the
// create-time tuning and its restore, the runtime latched off after a fault, and the codec pointers
// read off a parameter object.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "control/settings_apply/settings_apply.h"
#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "host/locks.h"
#include "ngx/isolated/isolated_call.h"
#include "ngx/pairs/feature_pairs.h"
#include "ngx/pairs/pair_release.h"
#include "ngx/runtime/feature18_runtime.h"
#include "tests/unit/pairs/parameter_fixtures.h"
#include "tests/unit/support/log_capture.h"

namespace {

using qvntest::DeafParameters;

// What one scripted create call does. An untouched Step succeeds (result 1) with a fresh handle,
// so a test scripts only the calls that should go wrong.
struct Step {
  uint32_t result = 1;
  // kNew gives a handle only together with result 1, so a step that merely sets a failing result
  // also hands out null. kNull with result 1 is the odd case of success without an instance.
  enum Handle { kNew, kNull, kRepeat } handle = kNew;
  int repeat = 0;  // kRepeat: the handle of this create call (1-based)
  bool raise = false;
  // Runs inside the create, before the caller's out pointer is written, which lets a test change
  // shared state at a moment when the creating code is waiting on the runtime.
  std::function<void()> during;
};

// Script and journal of the fake runtime. by_call, presets and widths grow by one entry per
// create, so create call n is found at index n - 1 in each of them.
struct ScriptedRuntime {
  std::map<int, Step> steps;  // by create call number
  std::vector<NVSDK_NGX_Handle*> by_call;  // handle handed out by each create call (null when none)
  std::vector<NVSDK_NGX_Handle*> released;
  std::vector<unsigned> presets;  // "DLSSNR.Hint.Render.Preset" each create saw
  std::vector<unsigned> widths;   // "DLSSNR.InputWidth" each create saw
  unsigned next_id = 1;
  // Releases are journalled in `released` whatever this answers, so a failed release still shows
  // up as an attempt.
  NVSDK_NGX_Result release_result = NVSDK_NGX_Result_Success;  // what every release answers
};
// The runtime entries are plain function pointers with no context argument, so they reach the
// current test's script through this global. SetUp points it at the fixture and TearDown clears
// it.
ScriptedRuntime* g_runtime = nullptr;

// Reads the parameter object as it stands at the moment of the call, which is how the tests see
// the tuning and size a create really received, even though the caller's values are put back
// afterwards.
NVSDK_NGX_Result ScriptedCreate(ID3D12GraphicsCommandList*, NVSDK_NGX_Feature, NVSDK_NGX_Parameter* parameters,
                                NVSDK_NGX_Handle** out) {
  ScriptedRuntime& r = *g_runtime;
  // Taken before this call is journalled, hence the + 1: with two earlier entries this is call 3.
  const int n = static_cast<int>(r.by_call.size()) + 1;
  // count() comes first because operator[] would insert an entry for an unscripted call. The step
  // is copied, so its callback stays valid even if the callback edits the script.
  const Step step = r.steps.count(n) ? r.steps[n] : Step{};
  // 99 lies outside the presets 0 to 3 that SetUp hands out, so a journal entry of 99 cannot be
  // mistaken for a real preset.
  unsigned preset = 99, width = 0;
  if (parameters != nullptr) {
    parameters->GetUI("DLSSNR.Hint.Render.Preset", &preset);
    parameters->GetUI("DLSSNR.InputWidth", &width);
  }
  r.presets.push_back(preset);
  r.widths.push_back(width);
  NVSDK_NGX_Handle* handle = nullptr;
  // Handles are not deleted, and ScriptedRelease merely records them. An address therefore cannot
  // be reused by a later create, and two equal pointers in a test mean a scripted repeat.
  if (step.handle == Step::kNew && step.result == 1) handle = new NVSDK_NGX_Handle{r.next_id++};
  // repeat is 1-based, so repeat = 1 returns the entry at index 0, normally the owner. at() throws
  // if the script names a call that has not happened yet.
  if (step.handle == Step::kRepeat) handle = r.by_call.at(step.repeat - 1);
  // Journalled before the callback and the raise, so a create that raises still counts as a call
  // although its caller receives no handle.
  r.by_call.push_back(handle);
  if (step.during) step.during();
  // Raises a structured exception carrying the access-violation code, before the out pointer is
  // written. It has to be contained by the code that invoked this entry, or the test process would
  // end here.
  if (step.raise) RaiseException(0xC0000005, 0, 0, nullptr);
  *out = handle;
  return static_cast<NVSDK_NGX_Result>(step.result);
}

// Keeps the order of releases, which the clean-up tests compare as well as the number.
NVSDK_NGX_Result ScriptedRelease(NVSDK_NGX_Handle* handle) {
  g_runtime->released.push_back(handle);
  return g_runtime->release_result;
}

NVSDK_NGX_Result ScriptedEvaluate(ID3D12GraphicsCommandList*, const NVSDK_NGX_Handle*, const NVSDK_NGX_Parameter*,
                                  PFN_NVSDK_NGX_ProgressCallback) {
  return NVSDK_NGX_Result_Success;
}

// Counts lines, not occurrences: a line holding the text twice adds one. Tests match a fragment,
// so handle values elsewhere in the line do not matter.
size_t LogCount(const std::string& text) {
  size_t n = 0;
  for (const std::string& line : qvntest::CapturedLogLines()) n += line.find(text) != std::string::npos;
  return n;
}

// Fixture for the creation tests. Several tests loop over cases and call SetUp and TearDown
// themselves, so both must be repeatable: SetUp has to reset whatever an earlier case may have
// changed, and a second TearDown must do no harm.
class FeaturePairs : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh script also empties the journal, so create numbering starts again at 1 for each
    // case.
    runtime_ = ScriptedRuntime{};
    g_runtime = &runtime_;
    game_parameters_.SetDeafKey("");
    game_parameters_.Reset();
    runtime_parameters_.Reset();
    // The pair table is process-wide and has four slots. Without this, pairs left by earlier tests
    // would use them up and later owners would get no pair.
    std::memset(qvn::FeaturePairTable, 0, sizeof qvn::FeaturePairTable);
    // These flags and claims are globals that outlive a test. A claim or latch left raised would
    // change the next test's outcome, for example by refusing Texture Boost.
    qvn::TextureBoostClaim.store(0);
    qvn::MultipassDegraded.store(0);
    qvn::PassAllocationLimited.store(0);
    qvn::LimitedPassRequest.store(0);
    qvn::UncertainNgxReleaseFlag.store(0);
    qvn::FencedReclaimReleaseFailed.store(0);
    qvn::Feature18RuntimeRecord& r = qvn::Feature18Runtime;
    // The runtime record is filled in by hand, entries and parameter object first, state and ready
    // flag after them, so creation finds a runtime that is already up.
    r.create.store(&ScriptedCreate);
    r.evaluate.store(&ScriptedEvaluate);
    r.release.store(&ScriptedRelease);
    r.call_stub.store(&qvn::InvokeRuntimeEntry);
    r.parameters.store(&runtime_parameters_);
    r.state.store(2);
    r.fault_stage.store(0);
    qvn::Feature18RuntimeReady.store(1);
    qvn::NeuralPipelineArmed.store(1);
    qvn::InitDefaultPassSettings(qvn::LiveSettings.pass_settings);
    // Neighbouring pass records get different presets (0, 1, 2, 3, 0, ...), so the preset a create
    // saw tells which record it ran with, up to multiples of four.
    for (int i = 0; i < qvn::kPassSettingsCount; ++i) qvn::LiveSettings.pass_settings[i].model_preset = i % 4;
    qvn::StoreLiveInt(qvn::LiveSettings.texture_boost, 0);
    // The default for a test is four passes: an owner plus three private creates. Tests wanting
    // another count must call SetLayers after SetUp.
    SetLayers(4);
    // The game's object and the runtime's own start from the same 64x64 native contract and tuning
    // keys, so where outcomes differ it is down to which object was passed.
    for (NVSDK_NGX_Parameter* p : {static_cast<NVSDK_NGX_Parameter*>(&game_parameters_.map()),
                                   static_cast<NVSDK_NGX_Parameter*>(&runtime_parameters_)}) {
      qvntest::SetNative(p, 64, 64);
      qvntest::SetTuningKeys(p);
    }
    // Comes last so that lines logged during setup do not enter a test's counts.
    qvntest::ClearCapturedLog();
  }
  // The runtime record and g_runtime point into this fixture, which is destroyed after the test,
  // so those pointers are taken down here. It consists of plain stores, so running it twice is
  // harmless.
  void TearDown() override {
    qvn::Feature18Runtime.state.store(0);
    qvn::Feature18Runtime.parameters.store(nullptr);
    qvn::Feature18RuntimeReady.store(0);
    g_runtime = nullptr;
  }
  static void SetLayers(int layers) {
    qvn::StoreLiveInt(qvn::LiveSettings.layers, layers);
    // passes holds ten times the layer count after limiting it to 1..30: 0 gives 10, 4 gives 40,
    // 50 gives 300. layers itself is stored as given, so out-of-range values reach the code under
    // test.
    qvn::StoreLiveInt(qvn::LiveSettings.passes, (layers < 1 ? 1 : layers > 30 ? 30 : layers) * 10);
  }
  NVSDK_NGX_Result Create(NVSDK_NGX_Parameter* p, NVSDK_NGX_Handle** owner) {
    return qvn::CreateFeaturePair(nullptr, 18, p, owner);
  }
  // Null means the owner has no slot in the table, which is different from a pair that has no
  // private passes.
  qvn::FeaturePair* Pair(NVSDK_NGX_Handle* owner) { return qvn::FindPairByOwner(owner); }

  ScriptedRuntime runtime_;
  DeafParameters game_parameters_;
  qvn::NgxParameterMap runtime_parameters_;
};

TEST_F(FeaturePairs, LayersAskForOneToThirtyPassesAndTheOwnerRunsTheLastOne) {
  struct Case {
    int layers;
    uint32_t privates;
  };
  // One pass is the owner itself, so the private count is the limited layer count minus one: 0 and
  // 1 give 0, 30 gives 29, and 50 is cut to 30 and also gives 29.
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{30, 29}, Case{50, 29}}) {
    SCOPED_TRACE(c.layers);
    SetUp();
    SetLayers(c.layers);
    NVSDK_NGX_Handle* owner = nullptr;
    ASSERT_EQ(Create(&game_parameters_, &owner), NVSDK_NGX_Result_Success);
    // The owner is the first create and the private passes follow in chain order, which is why
    // private i is compared with entry i + 1.
    ASSERT_EQ(runtime_.by_call.size(), c.privates + 1);
    EXPECT_EQ(owner, runtime_.by_call[0]);
    const qvn::FeaturePair* pair = Pair(owner);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->lifecycle, qvn::kPairIdle);
    EXPECT_EQ(pair->created_private_count, c.privates);
    EXPECT_EQ(pair->usable_private_count, c.privates);
    for (uint32_t i = 0; i < c.privates; ++i) {
      EXPECT_EQ(pair->private_handles[i], runtime_.by_call[i + 1]);
      EXPECT_EQ(runtime_.presets[i + 1], i % 4);  // private pass i runs pass record i
      // create_presets is offset by one against private_handles: private pass i sits at i + 1.
      EXPECT_EQ(pair->create_presets[i + 1], i % 4);
    }
    // The owner is created first but runs last. With two layers it uses record 1 (preset 1); with
    // thirty it uses record 29, and 29 % 4 is again 1.
    EXPECT_EQ(runtime_.presets[0], c.privates % 4);  // the owner: record of the last requested pass
    // The caller's tuning keys are back after every create.
    unsigned preset = 99;
    game_parameters_.GetUI("DLSSNR.Hint.Render.Preset", &preset);
    EXPECT_EQ(preset, 0u);
    if (c.privates == 0) {
      EXPECT_EQ(LogCount("created as the requested one-pass owner; no private neural features allocated"), 1u);
    } else {
      EXPECT_EQ(LogCount("with distinct contiguous private prefix=" + std::to_string(c.privates)), 1u);
    }
    TearDown();
  }
}

TEST_F(FeaturePairs, ThePrivateChainStopsAtTheFirstBadCreateAndKeepsItsPrefix) {
  // The owner is call 1, so a bad create at call n leaves n - 2 good private passes: 3 keeps 1, 4
  // keeps 2, and 2 keeps none.
  struct Case {
    const char* name;
    Step step;
    int at_call;
    int layers;
    uint32_t kept;
    const char* line;
  };
  Step failing;
  // With the default handle kind a failing result also yields null, so here the result and the
  // handle agree that the create failed.
  failing.result = 0xBAD00001;
  Step null_handle;
  // The result stays 1, so looking at the result alone would accept an instance that does not
  // exist.
  null_handle.handle = Step::kNull;
  Step owner_again;
  owner_again.handle = Step::kRepeat;
  // Call 1 is the owner. Taking its handle as a private pass would make two roles share one
  // instance.
  owner_again.repeat = 1;
  Step earlier_again;
  earlier_again.handle = Step::kRepeat;
  // Call 2 is the first private pass, so this repeat is found only by comparing with the earlier
  // private handles, not just with the owner.
  earlier_again.repeat = 2;
  const Case cases[] = {
      {"result", failing, 3, 4, 1, "with distinct contiguous private prefix=1"},
      {"null handle", null_handle, 3, 4, 1, "with distinct contiguous private prefix=1"},
      {"owner repeated", owner_again, 3, 4, 1, "with distinct contiguous private prefix=1"},
      {"earlier private repeated", earlier_again, 4, 4, 2, "with distinct contiguous private prefix=2"},
      {"first private is the owner", owner_again, 2, 2, 0,
       "duplicate creation returned owner A="},
      {"first private fails", failing, 2, 3, 0, "private pass creation failed/returned null for A="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Must follow SetUp, which puts the count back to four.
    SetLayers(c.layers);
    runtime_.steps[c.at_call] = c.step;
    NVSDK_NGX_Handle* owner = nullptr;
    ASSERT_EQ(Create(&game_parameters_, &owner), NVSDK_NGX_Result_Success);
    EXPECT_EQ(static_cast<int>(runtime_.by_call.size()), c.at_call);  // nothing after the bad create
    const qvn::FeaturePair* pair = Pair(owner);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->created_private_count, c.kept);
    // A shortened chain stays in use. Private passes are switched off for the pair only when not
    // even the first one could be kept.
    EXPECT_EQ(pair->private_disabled, c.kept == 0 ? 1 : 0);
    // The degraded flag goes up for a partial prefix as well as for an empty one.
    EXPECT_EQ(qvn::MultipassDegraded.load(), 1u);
    EXPECT_TRUE(runtime_.released.empty());  // a repeated handle is never released as if it were new
    EXPECT_EQ(LogCount(c.line), 1u);
    TearDown();
  }
}

TEST_F(FeaturePairs, AFifthOwnerIsCreatedWithoutAPairWhenAllFourSlotsAreTaken) {
  SetLayers(2);
  NVSDK_NGX_Handle* owners[5] = {};
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Create(&game_parameters_, &owners[i]), NVSDK_NGX_Result_Success);
  for (int i = 0; i < 4; ++i) EXPECT_NE(Pair(owners[i]), nullptr);
  // Running out of slots costs the fifth owner its private passes, not its own instance: the
  // caller still gets a working handle.
  ASSERT_NE(owners[4], nullptr);
  EXPECT_EQ(Pair(owners[4]), nullptr);
  EXPECT_EQ(runtime_.by_call.size(), 9u);  // 4 x (owner + 1 private) + the fifth owner alone
  EXPECT_EQ(LogCount("feature-pair lifetime budget (4) is exhausted; private passes were not created"), 1u);
}

TEST_F(FeaturePairs, AReleaseBetweenClaimAndCommitTakesBackEverythingCreatedLastFirst) {
  // A 3840x2160 native owner with Texture Boost on claims the one Texture Boost lifetime and
  // creates D after its private pass; the slot is released while the private pass is created.
  qvntest::SetNative(&game_parameters_.map(), 3840, 2160);
  qvn::StoreLiveInt(qvn::LiveSettings.texture_boost, 1);
  SetLayers(3);
  // With three layers the calls are A, B, C and D, so call 3 is the last private create. Clearing
  // slot 0 there imitates another thread's release. A critical section is re-entrant, so taking
  // the lock on the creating thread cannot deadlock.
  runtime_.steps[3].during = [] {
    EnterCriticalSection(&qvn::FeaturePairLock);
    std::memset(&qvn::FeaturePairTable[0], 0, sizeof qvn::FeaturePairTable[0]);
    LeaveCriticalSection(&qvn::FeaturePairLock);
  };
  NVSDK_NGX_Handle* owner = nullptr;
  ASSERT_EQ(Create(&game_parameters_, &owner), NVSDK_NGX_Result_Success);
  // D is still created after the slot is gone, because the loss is noticed only when the finished
  // pair is to be committed.
  ASSERT_EQ(runtime_.by_call.size(), 4u);  // A, B, C, D
  EXPECT_EQ(runtime_.widths[3], 7680u);    // D was created at twice the size
  // Reverse creation order: D, C, B. A is missing from the list because it belongs to the caller,
  // who was told that the create succeeded.
  const std::vector<NVSDK_NGX_Handle*> expected = {runtime_.by_call[3], runtime_.by_call[2], runtime_.by_call[1]};
  EXPECT_EQ(runtime_.released, expected);
  EXPECT_EQ(Pair(owner), nullptr);
  EXPECT_EQ(qvn::FeaturePairTable[0].in_use, 0);
  // The single claim has to be returned with D. Otherwise no later owner could get Texture Boost.
  EXPECT_EQ(qvn::TextureBoostClaim.load(), 0u);
  EXPECT_EQ(LogCount("ownership validation failed for A="), 1u);
  EXPECT_EQ(LogCount("observed_lifecycle=IDLE"), 1u);
  // The owner's contract is back.
  unsigned width = 0;
  // D's create ran with 7680 in this key, so reading 3840 shows the enlarged contract was removed
  // even on this failing path.
  game_parameters_.GetUI("DLSSNR.InputWidth", &width);
  EXPECT_EQ(width, 3840u);
}

TEST_F(FeaturePairs, OneNative4kOwnerGetsTextureBoostAndASecondOneIsToldItIsClaimed) {
  qvntest::SetNative(&game_parameters_.map(), 3840, 2160);
  qvn::StoreLiveInt(qvn::LiveSettings.texture_boost, 1);
  SetLayers(2);
  NVSDK_NGX_Handle* first = nullptr;
  ASSERT_EQ(Create(&game_parameters_, &first), NVSDK_NGX_Result_Success);
  // With two layers there is one private pass, so D is call 3 and its width is at index 2.
  ASSERT_EQ(runtime_.by_call.size(), 3u);  // A, B, D
  EXPECT_EQ(runtime_.widths[2], 7680u);
  ASSERT_NE(Pair(first), nullptr);
  EXPECT_EQ(Pair(first)->texture_boost_handle, runtime_.by_call[2]);
  // The pair records the owner's native width, 3840, not the 7680 that D was created with.
  EXPECT_EQ(Pair(first)->boost_width, 3840u);
  EXPECT_EQ(qvn::FindPairByTextureBoostHandle(runtime_.by_call[2]), Pair(first));
  EXPECT_EQ(qvn::TextureBoostClaim.load(), 1u);
  EXPECT_EQ(LogCount("Texture Boost native contract 3840x2160; private D native contract=7680x4320; D=0x00000001"), 1u);
  EXPECT_EQ(LogCount("with independent Texture Boost D="), 1u);
  unsigned width = 0;
  // The size is stored under more than one key. The owner's value must be back under this name
  // too, not just under DLSSNR.InputWidth.
  game_parameters_.GetUI("Width", &width);
  EXPECT_EQ(width, 3840u);

  NVSDK_NGX_Handle* second = nullptr;
  ASSERT_EQ(Create(&game_parameters_, &second), NVSDK_NGX_Result_Success);
  // The second owner still gets a pair of its own; it only goes without D while the first pair
  // holds the claim.
  EXPECT_EQ(Pair(second)->texture_boost_handle, nullptr);
  EXPECT_EQ(LogCount("Texture Boost skipped for A="), 1u);

  // A native owner of another size is told what Texture Boost needs.
  qvntest::SetNative(&game_parameters_.map(), 1920, 1080);
  // The first owner still holds the claim at this point, yet the line expected is the one about
  // size, not the one about the claim.
  NVSDK_NGX_Handle* third = nullptr;
  ASSERT_EQ(Create(&game_parameters_, &third), NVSDK_NGX_Result_Success);
  EXPECT_EQ(LogCount("Texture Boost not armed for A="), 1u);
}

TEST_F(FeaturePairs, OwnersWithoutAPairKeepTheirOneCreate) {
  // A partial output subrect: the contract is invalid, A is created and stands alone.
  game_parameters_.SetUI("DLSSNR.OutputSubrectBaseX", 0);
  game_parameters_.SetUI("DLSSNR.OutputSubrectBaseY", 0);
  game_parameters_.SetUI("DLSSNR.OutputSubrectWidth", 64);
  NVSDK_NGX_Handle* owner = nullptr;
  ASSERT_EQ(Create(&game_parameters_, &owner), NVSDK_NGX_Result_Success);
  EXPECT_NE(owner, nullptr);
  EXPECT_EQ(Pair(owner), nullptr);
  // Four layers were asked for, so a single create shows that the three private ones were not
  // attempted.
  EXPECT_EQ(runtime_.by_call.size(), 1u);
  EXPECT_EQ(LogCount("feature 18 has incomplete/invalid dimension metadata; A remains untouched"), 1u);

  // One pass on the runtime's own parameters: the Lean Upstream owner, no pair.
  SetLayers(1);
  // The same one-pass request on the game's parameters does get a pair, as the layer-count test
  // shows. It is the runtime's own object that selects this route.
  ASSERT_EQ(Create(&runtime_parameters_, &owner), NVSDK_NGX_Result_Success);
  EXPECT_EQ(Pair(owner), nullptr);
  EXPECT_EQ(LogCount("Lean Upstream one-pass owner="), 1u);

  // A disarmed pipeline forwards the plain create.
  qvn::NeuralPipelineArmed.store(0);
  // Four layers again, so the lack of private passes comes from the disarmed flag and not from a
  // one-pass request.
  SetLayers(4);
  ASSERT_EQ(Create(&game_parameters_, &owner), NVSDK_NGX_Result_Success);
  EXPECT_EQ(Pair(owner), nullptr);
  EXPECT_EQ(LogCount("MODE=SAFE_FORWARD wrapper reached unexpectedly; private passes/D=not attempted"), 1u);
}

TEST_F(FeaturePairs, TheAllocationLimitLowersLayersOnceOnTheRuntimesParameters) {
  // Call 4 is the third private create. A, B and C exist by then, so two private passes plus the
  // owner make three active passes.
  runtime_.steps[4].result = 0xBAD0000D;
  NVSDK_NGX_Handle* owner = nullptr;
  ASSERT_EQ(Create(&runtime_parameters_, &owner), NVSDK_NGX_Result_Success);
  EXPECT_EQ(Pair(owner)->created_private_count, 2u);
  EXPECT_EQ(Pair(owner)->standalone, 1);
  // The saved settings drop to what was achieved, 3 layers and 30 in passes, while
  // LimitedPassRequest keeps the original 4.
  EXPECT_EQ(qvn::LoadLiveInt(qvn::LiveSettings.layers), 3);
  EXPECT_EQ(qvn::LoadLiveInt(qvn::LiveSettings.passes), 30);
  EXPECT_EQ(qvn::LimitedPassRequest.load(), 4);
  EXPECT_EQ(qvn::PassAllocationLimited.load(), 1u);
  EXPECT_EQ(LogCount("neural pass allocation limited: requested=4 active=3"), 1u);

  // A pair that gets what it asks for changes nothing further; a game's own parameters never do.
  ASSERT_EQ(Create(&runtime_parameters_, &owner), NVSDK_NGX_Result_Success);
  SetLayers(5);
  // The next owner takes call size() + 1, so size() + 2 is its first private create. After four
  // calls and then three, that is call 9.
  runtime_.steps[runtime_.by_call.size() + 2].result = 0xBAD0000D;
  ASSERT_EQ(Create(&game_parameters_, &owner), NVSDK_NGX_Result_Success);
  // The private create failed here as well, but on the game's own parameters, so the setting stays
  // at 5.
  EXPECT_EQ(qvn::LoadLiveInt(qvn::LiveSettings.layers), 5);
  EXPECT_EQ(LogCount("neural pass allocation limited"), 1u);

  // An owner left without a pair (the table is full) does not lower the pass count either.
  std::memset(qvn::FeaturePairTable, 0, sizeof qvn::FeaturePairTable);
  // Marking each slot as taken is enough to fill the table; no real owners are needed.
  for (qvn::FeaturePair& pair : qvn::FeaturePairTable) pair.in_use = 1;
  ASSERT_EQ(Create(&runtime_parameters_, &owner), NVSDK_NGX_Result_Success);
  EXPECT_EQ(qvn::LoadLiveInt(qvn::LiveSettings.layers), 5);
  EXPECT_EQ(LogCount("neural pass allocation limited"), 1u);
}

// A chain that is short although no private create failed leaves the saved pass count alone: the
// limit speaks of what could be allocated.
TEST_F(FeaturePairs, AChainShortWithoutAFailedCreateDoesNotLowerThePassCount) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    uint32_t created;
  } cases[] = {
      {"upscale owner without its carrier codec: no private create is made",
       [this] { qvntest::SetContract(&runtime_parameters_, 32, 32, 64, 64, 0.5f, 1); }, 0},
      {"a private create hands out the owner's handle",
       [this] {
         // Call 3 returns the owner, so B alone is kept. The runtime reported success, which makes
         // this a short chain without a failed allocation.
         runtime_.steps[3].handle = Step::kRepeat;
         runtime_.steps[3].repeat = 1;
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Must come after SetUp, which would reset both the script and the contract it arranges.
    c.arrange();
    NVSDK_NGX_Handle* owner = nullptr;
    ASSERT_EQ(Create(&runtime_parameters_, &owner), NVSDK_NGX_Result_Success);
    ASSERT_NE(Pair(owner), nullptr);
    EXPECT_EQ(Pair(owner)->created_private_count, c.created);
    // Still the four layers and 40 that SetUp stored.
    EXPECT_EQ(qvn::LoadLiveInt(qvn::LiveSettings.layers), 4);
    EXPECT_EQ(qvn::LoadLiveInt(qvn::LiveSettings.passes), 40);
    EXPECT_EQ(qvn::PassAllocationLimited.load(), 0u);
    EXPECT_EQ(LogCount("neural pass allocation limited"), 0u);
    TearDown();
  }
}

// Every release made by the clean-up of a creation answers to the release latch: one that fails
// raises UncertainNgxReleaseFlag (and the fenced reclaim's latch while it runs), a clean one
// leaves both down.
TEST_F(FeaturePairs, AFailedReleaseInTheCleanUpOfACreationRaisesTheUncertainReleaseFlag) {
  // Each case goes through two different clean-up paths, a pair lost before commit and a single
  // instance whose tuning could not be restored, and expects the same flags from both.
  struct Case {
    const char* name;
    NVSDK_NGX_Result release;
    bool fenced;
  } cases[] = {
      {"clean", NVSDK_NGX_Result_Success, false},
      {"failed", NVSDK_NGX_Result_FAIL_PlatformError, false},
      {"failed inside the fenced reclaim", NVSDK_NGX_Result_FAIL_PlatformError, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool uncertain = c.release != NVSDK_NGX_Result_Success;
    // A pair taken over between claim and commit: its private passes are released.
    SetUp();
    // SetUp does not touch this flag, so each half sets it explicitly and the loop clears it at
    // the end.
    qvn::FencedReclaimActive.store(c.fenced ? 1 : 0);
    runtime_.release_result = c.release;
    SetLayers(3);
    runtime_.steps[3].during = [] {
      EnterCriticalSection(&qvn::FeaturePairLock);
      std::memset(&qvn::FeaturePairTable[0], 0, sizeof qvn::FeaturePairTable[0]);
      LeaveCriticalSection(&qvn::FeaturePairLock);
    };
    NVSDK_NGX_Handle* owner = nullptr;
    ASSERT_EQ(Create(&game_parameters_, &owner), NVSDK_NGX_Result_Success);
    // B and C. Texture Boost is off here, so there is no D to release.
    EXPECT_EQ(runtime_.released.size(), 2u);
    EXPECT_EQ(qvn::UncertainNgxReleaseFlag.load(), uncertain ? 1u : 0u) << "ownership lost";
    EXPECT_EQ(qvn::FencedReclaimReleaseFailed.load(), uncertain && c.fenced ? 1u : 0u) << "ownership lost";

    // An instance made on parameters whose tuning keys could not be put back is released.
    SetUp();
    // The SetUp just before this lowered the flags the first half may have raised, so the checks
    // below speak for this path alone.
    qvn::FencedReclaimActive.store(c.fenced ? 1 : 0);
    runtime_.release_result = c.release;
    qvn::PassSettings pass = qvn::LiveSettings.pass_settings[0];
    // Record 0 carries preset 0, the same as the caller's value. Using 3 makes the tuning a real
    // change that has to be undone.
    pass.model_preset = 3;
    // The key goes deaf during the create, when the tuned preset has already been written and the
    // restoring write is still to come, so only the restore is lost.
    runtime_.steps[1].during = [this] { game_parameters_.SetDeafKey("DLSSNR.Hint.Render.Preset"); };
    NVSDK_NGX_Handle* handle = nullptr;
    EXPECT_EQ(qvn::CreateFeatureWithPassTuning(nullptr, 18, &game_parameters_, &handle, pass, false, nullptr),
              NVSDK_NGX_Result_FAIL_InvalidParameter);
    EXPECT_EQ(runtime_.released.size(), 1u);
    EXPECT_EQ(qvn::UncertainNgxReleaseFlag.load(), uncertain ? 1u : 0u) << "tuning not restored";
    EXPECT_EQ(qvn::FencedReclaimReleaseFailed.load(), uncertain && c.fenced ? 1u : 0u) << "tuning not restored";
    qvn::FencedReclaimActive.store(0);
    TearDown();
  }
}

TEST_F(FeaturePairs, ATuningWriteThatDoesNotReadBackFallsBackToTheCallersValues) {
  // Deaf from the start, so the style write is lost before the create. Compare the next test,
  // where the key goes deaf only during it.
  game_parameters_.SetDeafKey("DLSSNR.Style");
  qvn::PassSettings pass = qvn::LiveSettings.pass_settings[0];
  pass.model_preset = 3;
  pass.model_style = 2;
  NVSDK_NGX_Handle* handle = nullptr;
  qvn::CreateTuningReport report{};
  EXPECT_EQ(qvn::CreateFeatureWithPassTuning(nullptr, 18, &game_parameters_, &handle, pass, false, &report),
            NVSDK_NGX_Result_Success);
  EXPECT_NE(handle, nullptr);
  // One key that does not read back undoes the tuning as a whole: the preset write would have
  // held, but the create runs without it. Half-applied tuning is not used.
  EXPECT_FALSE(report.applied);
  EXPECT_TRUE(report.restored);
  // A single create: the fallback happens before the runtime is called, not as a second attempt.
  ASSERT_EQ(runtime_.presets.size(), 1u);
  EXPECT_EQ(runtime_.presets[0], 0u);  // untuned: the create saw the caller's preset
}

TEST_F(FeaturePairs, AnInstanceMadeOnParametersThatCannotBeRestoredIsReleased) {
  qvn::PassSettings pass = qvn::LiveSettings.pass_settings[0];
  pass.model_preset = 3;
  runtime_.steps[1].during = [this] { game_parameters_.SetDeafKey("DLSSNR.Hint.Render.Preset"); };
  NVSDK_NGX_Handle* handle = nullptr;
  qvn::CreateTuningReport report{};
  // The scripted create itself reports success. The error comes from the failed restore, because
  // the caller's object still carries this pass's tuning.
  EXPECT_EQ(qvn::CreateFeatureWithPassTuning(nullptr, 18, &game_parameters_, &handle, pass, false, &report),
            NVSDK_NGX_Result_FAIL_InvalidParameter);
  // The out handle is cleared along with the release, so the caller is not left holding a released
  // instance.
  EXPECT_EQ(handle, nullptr);
  EXPECT_FALSE(report.restored);
  ASSERT_EQ(runtime_.released.size(), 1u);
  EXPECT_EQ(runtime_.released[0], runtime_.by_call[0]);
}

TEST_F(FeaturePairs, ARuntimeWhoseCreateRaisedIsLatchedOff) {
  // Call 2 is the first private create. The owner already exists, so the caller still gets success
  // while the pair ends up with no private passes.
  runtime_.steps[2].raise = true;
  NVSDK_NGX_Handle* owner = nullptr;
  ASSERT_EQ(Create(&game_parameters_, &owner), NVSDK_NGX_Result_Success);
  EXPECT_EQ(Pair(owner)->created_private_count, 0u);
  EXPECT_EQ(qvn::Feature18Runtime.state.load(), -1);
  EXPECT_EQ(qvn::Feature18Runtime.fault_stage.load(), qvn::kIsolatedStageCreate);
  EXPECT_EQ(LogCount("private DLSSNR runtime latched off after exception 0xC0000005 in create"), 1u);
  // The fault outlasts the creation that met it: a later request for the runtime is refused.
  EXPECT_FALSE(qvn::EnsureFeature18Runtime(0, false, nullptr));
}

TEST_F(FeaturePairs, OnlyTheProgramsLiveCodecsAreTakenOffTheParameters) {
  qvn::ResetUnknownCodecLinesForTesting();  // the lines are thinned per process
  // These buffers serve only as addresses. One is registered as a live codec and the other is not,
  // so the registry, not the look of the pointer, decides what is accepted.
  alignas(16) static char planted[64];
  alignas(16) static char live[64];
  auto* codec = reinterpret_cast<qvn::Fp16Codec*>(live);
  ASSERT_TRUE(qvn::RegisterLiveCodec(codec, {true, 64, 64}));
  SetLayers(2);
  runtime_parameters_.SetVoidPointer("QVN.Standalone.FormatCodec", planted);
  NVSDK_NGX_Handle* owner = nullptr;
  ASSERT_EQ(Create(&runtime_parameters_, &owner), NVSDK_NGX_Result_Success);
  EXPECT_EQ(Pair(owner)->format_codec, nullptr);
  EXPECT_EQ(LogCount("which is not one of the program's live codecs; ignored"), 1u);

  // The same key now holds a registered address, so the pair takes it.
  runtime_parameters_.SetVoidPointer("QVN.Standalone.FormatCodec", live);
  ASSERT_EQ(Create(&runtime_parameters_, &owner), NVSDK_NGX_Result_Success);
  EXPECT_EQ(Pair(owner)->format_codec, codec);

  qvn::UnregisterLiveCodec(codec);  // freed: the stale pointer on the object is ignored again
  ASSERT_EQ(Create(&runtime_parameters_, &owner), NVSDK_NGX_Result_Success);
  EXPECT_EQ(Pair(owner)->format_codec, nullptr);

  // An upscale owner without a live carrier codec runs alone.
  std::memset(qvn::FeaturePairTable, 0, sizeof qvn::FeaturePairTable);
  qvntest::SetContract(&runtime_parameters_, 32, 32, 64, 64, 0.5f, 1);
  runtime_parameters_.SetVoidPointer("QVN.Standalone.OwnerColorCarrierCodec", planted);
  ASSERT_EQ(Create(&runtime_parameters_, &owner), NVSDK_NGX_Result_Success);
  ASSERT_NE(Pair(owner), nullptr);
  EXPECT_EQ(Pair(owner)->upscale_owner, 1);
  // Unlike an owner with bad dimensions, this one does get a pair, but with its private passes
  // switched off.
  EXPECT_EQ(Pair(owner)->private_disabled, 1);
  EXPECT_EQ(Pair(owner)->created_private_count, 0u);
}

TEST_F(FeaturePairs, AnUpscaleOwnersPrivatePassesRunAtItsInputSizeAndTheContractComesBack) {
  alignas(16) static char carrier[64];
  auto* codec = reinterpret_cast<qvn::Fp16Codec*>(carrier);
  // Registering the carrier is what separates this from the lone upscale owner above: with it the
  // private passes are created.
  ASSERT_TRUE(qvn::RegisterLiveCodec(codec, {true, 3840, 2160}));
  qvntest::SetContract(&runtime_parameters_, 1920, 1080, 3840, 2160, 0.5f, 1);
  runtime_parameters_.SetVoidPointer("QVN.Standalone.OwnerColorCarrierCodec", carrier);
  SetLayers(3);
  NVSDK_NGX_Handle* owner = nullptr;
  ASSERT_EQ(Create(&runtime_parameters_, &owner), NVSDK_NGX_Result_Success);
  ASSERT_NE(Pair(owner), nullptr);
  EXPECT_EQ(Pair(owner)->created_private_count, 2u);
  ASSERT_EQ(runtime_.by_call.size(), 3u);
  // Read after creation. The private creates ran under a native 1920x1080 contract on this same
  // object, so finding the upscale contract with output width 3840 proves that it was written
  // back.
  qvn::DimensionAliases back;
  ASSERT_TRUE(qvn::ReadDimensionAliases(&runtime_parameters_, false, &back));
  EXPECT_TRUE(qvn::CheckUpscaleContract(back));
  EXPECT_EQ(back.output_width, 3840u);
  EXPECT_EQ(LogCount("owner upscale contract 1920x1080 -> 3840x2160; private contract=1920x1080 native; created "
                     "prefix=2/2; owner restore=verified"),
            1u);
  // The registry is process-wide, so the entry is removed before another test can meet it.
  qvn::UnregisterLiveCodec(codec);
}

}  // namespace

namespace {

// Fixture for the restore that ends a chain of passes. No runtime is involved: snapshots are
// taken, RunPass dirties the object, and the restorer must bring it back to the snapshots.
class PassControlsScope : public ::testing::Test {
 protected:
  void SetUp() override {
    qvntest::SetTuningKeys(&params_.map());
    params_.map().SetD3d12Resource("Color", Token(1));
    params_.map().SetD3d12Resource("Output", Token(2));
    params_.map().SetI("Reset", 0);
    params_.map().SetD3d12Resource("DLSSNR.Depth", Token(3));
    params_.map().SetF("MV.Scale.X", 1.0f);
    params_.map().SetF("MV.Scale.Y", 1.0f);
    // The snapshots must be taken after the original values are set and before RunPass writes,
    // since they are what the restorer puts back.
    qvn::SnapshotTuningKeys(&params_, &tuning_);
    qvn::SnapshotGuideBindings(&params_, &guides_);
    scale_ = qvn::SnapshotMotionVectorScale(&params_);
    pair_ = qvn::FeaturePair{};
    pair_.in_use = 1;
    // Set as if an evaluation were under way, so that the tests can see the restorer clear it.
    pair_.evaluating = 1;
    // Filled by position, so the values must follow the struct's field order. It holds pointers to
    // this fixture's members. The 7 is the evaluate number that appears in the failure line.
    restorer_ = {&params_, &pair_, "Color", Token(1), "Output", Token(2), "Reset", 0, &tuning_, &guides_, &scale_,
                 {}, false, 7, true};
    qvntest::ClearCapturedLog();
  }
  // Made-up addresses (Token(3) is 0x3000) that are compared as pointers and are not real
  // resources.
  static ID3D12Resource* Token(uintptr_t n) { return reinterpret_cast<ID3D12Resource*>(0x1000 * n); }
  // What one pass leaves on the object: its controls, a suppressed guide, its own Color/Output.
  void RunPass() {
    qvn::PassSettings pass{};
    pass.model_preset = 3;
    pass.override_intensity = 1;
    pass.influence = 1.0f;
    pass.intensity = 4.0f;
    pass.use_motion_vectors = 1;
    // Turning depth off makes SuppressPassGuides take DLSSNR.Depth off the object, which gives the
    // guide restore something to put back.
    pass.use_depth = 0;
    EXPECT_TRUE(qvn::ApplyPassControls(&params_, &tuning_, pass, false).ok);
    qvn::SuppressPassGuides(&params_, &guides_, pass);
    // Tokens 9 and 8 differ from the original 1 and 2, so a binding that was not restored fails
    // the comparison.
    params_.SetD3d12Resource("Color", Token(9));
    params_.SetD3d12Resource("Output", Token(8));
    params_.SetI("Reset", 1);
  }

  DeafParameters params_;
  qvn::TuningSnapshot tuning_;
  qvn::GuideBindingSnapshot guides_;
  qvn::MotionVectorScaleSnapshot scale_;
  qvn::FeaturePair pair_;
  qvn::PassControlsRestorer restorer_;
};

TEST_F(PassControlsScope, EverythingTheChainWroteComesBackOnce) {
  RunPass();
  qvn::RestorePassControlsOnScopeExit(&restorer_);
  EXPECT_TRUE(qvn::VerifyTuningKeys(&params_, tuning_));
  EXPECT_TRUE(qvn::ParameterResourceEquals(&params_, "DLSSNR.Depth", Token(3)));
  EXPECT_TRUE(qvn::ParameterResourceEquals(&params_, "Color", Token(1)));
  EXPECT_TRUE(qvn::ParameterResourceEquals(&params_, "Output", Token(2)));
  EXPECT_TRUE(qvn::ParameterIntEquals(&params_, "Reset", 0));
  EXPECT_EQ(pair_.evaluating, 0);
  EXPECT_EQ(pair_.private_disabled, 0);
  // A restore that verifies is silent; only the failing one logs.
  EXPECT_TRUE(qvntest::CapturedLogLines().empty());
  // A second run does nothing.
  params_.SetI("Reset", 5);
  // The 5 just written is neither the snapshot's 0 nor the pass's 1, so it survives only if the
  // second run writes nothing.
  qvn::RestorePassControlsOnScopeExit(&restorer_);
  EXPECT_TRUE(qvn::ParameterIntEquals(&params_, "Reset", 5));
}

TEST_F(PassControlsScope, ARestoreThatDoesNotVerifyDisablesThePairsPrivatePasses) {
  RunPass();
  // Set after RunPass, so the pass's own intensity did get through and just the restoring write is
  // dropped. Setting it earlier would leave the original value in place and nothing to fail.
  params_.SetDeafKey("DLSSNR.Intensity");  // the restoring write is lost
  qvn::RestorePassControlsOnScopeExit(&restorer_);
  EXPECT_EQ(pair_.private_disabled, 1);
  // The evaluating mark is cleared on failure too, so the pair does not stay marked as busy.
  EXPECT_EQ(pair_.evaluating, 0);
  EXPECT_EQ(LogCount("evaluate #7 scoped control restoration failed (strength=FAILED guides=verified "
                     "scale=verified); pair disabled and no later NGX call was made"),
            1u);
  // The rest was still put back.
  EXPECT_TRUE(qvn::ParameterResourceEquals(&params_, "DLSSNR.Depth", Token(3)));
  // One key that fails to verify does not cut the restore short: guides and bindings still return
  // to their originals.
  EXPECT_TRUE(qvn::ParameterResourceEquals(&params_, "Color", Token(1)));
}

}  // namespace
