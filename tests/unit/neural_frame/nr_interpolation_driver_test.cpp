// The NR interpolation driver on a real Direct3D 12 device (vkd3d under Wine), with a scripted
// temporal helper in place of the graph and a scripted pair evaluate in place of the feature-18
// chain. Everything between them is the module's own: the owner's fence timeline, the submission
// tracker with the post-submit and Reset proofs on the real queue and list, and the queue steps,
// which call the scripted helper's publication copy and adoption from inside the game's
// ExecuteCommandLists. Each frame is played as a game plays it: Reset (after the first), the
// list's registration by the neural frame, the owned parameters written from the game's, the
// evaluate, Close and the submission.
#include <gtest/gtest.h>
#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <initguid.h>
#include <d3d12.h>

// Before the module headers: its fixture derives from ::testing::Test inside namespace qvn, which
// also has a testing namespace of its own.
#include "tests/unit/gpu/codec_device_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gpu/codec_object/fp16_codec.h"
#include "gpu/nr_interpolation/nr_interpolation.h"
#include "gpu/nr_interpolation/nr_queue_steps.h"
#include "gpu/nr_interpolation/temporal_graph.h"
#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "intercept/d3d12/submission_proofs.h"
#include "intercept/submission/submission_tracker.h"
#include "intercept/thread/thread_state.h"
#include "ngx/features/native_feature_table.h"
#include "ngx/features/native_sr_capture.h"
#include "ngx/geometry/parameter_access.h"
#include "ngx/pairs/feature_pairs.h"
#include "ngx/pairs/model_update_log.h"
#include "ngx/parameter_map.h"
#include "ngx/isolated/isolated_call.h"
#include "tests/integration/submission/d3d12_world.h"
#include "tests/unit/support/d3d12_helpers.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/game_evaluate_keys.h"

namespace {

using namespace qvn;
using qvnsubtest::D3D12World;
using qvnsubtest::RecordingList;

constexpr DWORD kRaised = 0xE0000042;
constexpr uint64_t kGiB = 1ull << 30;

// ---- The scripted helper ----

// What every scripted helper answers (one-shot results are taken by the next call).
struct Script {
  HRESULT next_prepare = S_OK;
  bool accumulated_motion = true;  // GetAccumulatedMotion answers while previous motion is valid
};
Script g_script;
ID3D12Resource* g_accumulated = nullptr;  // the texture the scripted helper calls its accumulated motion

class ScriptedHelper final : public TemporalHelper {
 public:
  explicit ScriptedHelper(uint64_t used = 0) : used_bytes(used) {}
  HRESULT Ensure(ID3D12Device*, const TemporalInputContract& c, uint64_t budget) override {
    ensure_budget = budget;
    contract = c;
    return Done("ready", S_OK);
  }
  HRESULT BeginRecordingSlot(uint32_t slot) override {
    Call("slot:" + std::to_string(slot));
    return Done("temporal recording slot claimed", S_OK);
  }
  HRESULT PreparePublicationCopy(uint32_t slot, uint8_t kind, D3D12_COMMAND_LIST_TYPE, uint64_t) override {
    Call("prepare:" + std::to_string(slot) + (kind == kTemporalResidualSnapshot ? ":residual" : ":motion"));
    const HRESULT hr = g_script.next_prepare;
    g_script.next_prepare = S_OK;
    if (FAILED(hr)) return Done("temporal snapshot budget or allocation", hr);
    kinds[slot] = kind;
    return Done("temporal publication prepared", S_OK);
  }
  HRESULT RecordFrameCapture(ID3D12GraphicsCommandList*, const TemporalInputContract&, bool reset) override {
    Call(reset ? "capture-reset" : "capture");
    if (reset) history = false;
    previous_motion = true;
    return Done("temporal frame captured", S_OK);
  }
  HRESULT RecordResidualCapture(ID3D12GraphicsCommandList*, const TemporalInputContract&) override {
    Call("residual");
    previous_motion = false;
    return Done("temporal residual captured", S_OK);
  }
  HRESULT RecordReprojection(ID3D12GraphicsCommandList*, const TemporalInputContract&) override {
    Call("reproject");
    return Done("temporal residual reprojected", S_OK);
  }
  void RetireRecordingSlot(uint32_t slot) override { Call("retire:" + std::to_string(slot)); }
  void ReleasePublicationSnapshot(uint32_t slot) override { Call("release:" + std::to_string(slot)); }
  void ResetHistory() override { history = false; }
  ID3D12Resource* GetAccumulatedMotion() const override {
    return previous_motion && g_script.accumulated_motion ? g_accumulated : nullptr;
  }
  uint64_t GetUsedBytes() const override { return used_bytes; }
  bool HasHistory() const override { return history; }
  HRESULT ExecutePublicationCopy(uint32_t slot, ID3D12CommandQueue*) override {
    Call("copy:" + std::to_string(slot));
    return S_OK;
  }
  HRESULT AdoptPublishedSnapshot(uint32_t slot) override {
    Call("adopt:" + std::to_string(slot));
    if (kinds[slot] == kTemporalResidualSnapshot) history = true;
    return S_OK;
  }

  void Call(const std::string& what) { calls.push_back(what); }
  std::vector<std::string> calls;
  uint64_t used_bytes;
  uint64_t ensure_budget = 0;
  TemporalInputContract contract{};
  uint8_t kinds[kTemporalSlotCount] = {};
  bool history = false;
  bool previous_motion = false;
};

std::vector<ScriptedHelper*> g_created;
TemporalHelper* CreateScriptedHelper() {
  g_created.push_back(new ScriptedHelper());
  return g_created.back();
}

// ---- The scripted chain ----

// The seven keys the accumulated-motion evaluate replaces, as the chain saw them.
struct SeenKeys {
  ID3D12Resource* motion[3];
  float scale[4];
};
const char* const kMotionKeys[3] = {"MotionVectors", "MVec", "DLSSNR.MVec"};
const char* const kScaleKeys[4] = {"MV.Scale.X", "MV.Scale.Y", "DLSSNR.MVecScaleX", "DLSSNR.MVecScaleY"};

SeenKeys ReadKeys(const NVSDK_NGX_Parameter* p) {
  SeenKeys k{};
  for (int i = 0; i < 3; ++i) ngxparam::GetResource(p, kMotionKeys[i], &k.motion[i]);
  for (int i = 0; i < 4; ++i) ngxparam::GetFloat(p, kScaleKeys[i], &k.scale[i]);
  return k;
}

struct Chain {
  int evaluates = 0;
  int32_t passes = 3;
  NVSDK_NGX_Result result = NVSDK_NGX_Result_Success;  // the next evaluate's (then success again)
  bool raise = false;                                  // the next evaluate raises
  SeenKeys seen{};
};
Chain g_chain;

NVSDK_NGX_Result ScriptedEvaluate(ID3D12GraphicsCommandList*, const NVSDK_NGX_Handle*, const NVSDK_NGX_Parameter* p,
                                  PFN_NVSDK_NGX_ProgressCallback) {
  ++g_chain.evaluates;
  g_chain.seen = ReadKeys(p);
  if (g_chain.raise) {
    g_chain.raise = false;
    RaiseException(kRaised, 0, 0, nullptr);
  }
  const NVSDK_NGX_Result r = g_chain.result;
  g_chain.result = NVSDK_NGX_Result_Success;
  ThreadState* t = CurrentThreadState();
  if (r == NVSDK_NGX_Result_Success && t->nested_pair_pass_count_out != nullptr) {
    *t->nested_pair_pass_count_out = g_chain.passes;
  }
  return r;
}

const NrInterpolationServices kScripted{&CreateScriptedHelper, &ScriptedEvaluate};

// ---- The world ----

struct Textures {
  ID3D12Resource *color, *output, *depth, *motion, *accumulated;
};

ID3D12Resource* MakeTexture(ID3D12Device* device, UINT64 w, UINT h, DXGI_FORMAT format, D3D12_RESOURCE_FLAGS flags) {
  return qvntest::CreateCommitted(device, D3D12_HEAP_TYPE_DEFAULT, qvntest::TextureDesc2D(w, h, format, flags),
                                  D3D12_RESOURCE_STATE_COMMON);
}

D3D12World* g_world = nullptr;
Textures g_tex{};
Fp16Codec* g_codec = nullptr;
NVSDK_NGX_Handle g_game_handle;
NVSDK_NGX_Handle g_neural_handle;
ShaderCompilerSeam g_copy_seam;

// A frame as the test plays it.
struct FrameOptions {
  int32_t game_reset = 0;
  float scale_x = 64.0f;
  bool submit = true;
  const char* drop_owned_key = nullptr;  // a key the population leaves out of the owned map
};
struct FrameResult {
  std::string kind;  // "full", "full+motion" (on the accumulated motion), "reuse", "fallback"
  bool reseeded = false;
  int32_t decision = 0;
  IsolatedCallResult result = 0;
  int32_t passes = 0;
};

std::string Decisions(const std::vector<FrameResult>& frames) {
  std::string text;
  for (const FrameResult& f : frames)
    text += (text.empty() ? "" : ", ") + f.kind + (f.reseeded ? "(reseed)" : "") + "/" + std::to_string(f.decision);
  return text;
}

size_t CountLog(const std::string& text) {
  size_t n = 0;
  for (const std::string& line : qvntest::CapturedLogLines()) n += line.find(text) != std::string::npos;
  return n;
}
std::string LastLogLine(const std::string& text) {
  std::string last;
  for (const std::string& line : qvntest::CapturedLogLines())
    if (line.find(text) != std::string::npos) last = line;
  return last;
}
std::string AllLog() {
  std::string text;
  for (const std::string& line : qvntest::CapturedLogLines()) text += "  " + line + "\n";
  return text;
}

// The frame after an owner became unusable: a fallback with decision 5 and its first
// "helper-unavailable" line.
void ExpectHelperUnavailable(const FrameResult& next) {
  EXPECT_EQ(next.kind, "fallback");
  EXPECT_EQ(next.decision, 5);
  EXPECT_NE(LastLogLine("NR interpolation fallback reason: ").find(" reason=helper-unavailable reasonCount=1 "),
            std::string::npos)
      << AllLog();
}

class NrInterpolationDriver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool made = false;
    if (made) return;
    made = true;
    auto* world = new D3D12World();
    if (!world->Create()) return;
    g_world = world;
    // The codec's programs are the hand-assembled copy program (Wine's compiler builds none) and
    // the device reports the typed stores vkd3d performs.
    static qvngpu::TypedStoreReport typed_stores(world->device);
    g_copy_seam.compile = CompileToCopyProgram;
    SetShaderCompilerSeamForTesting(&g_copy_seam);
    ID3D12Device* d = world->device;
    g_tex.color = MakeTexture(d, 64, 64, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_NONE);
    g_tex.output = MakeTexture(d, 128, 128, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    g_tex.depth = MakeTexture(d, 64, 64, DXGI_FORMAT_R32_FLOAT, D3D12_RESOURCE_FLAG_NONE);
    g_tex.motion = MakeTexture(d, 64, 64, DXGI_FORMAT_R16G16_FLOAT, D3D12_RESOURCE_FLAG_NONE);
    g_tex.accumulated = MakeTexture(d, 64, 64, DXGI_FORMAT_R32G32_FLOAT, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    g_accumulated = g_tex.accumulated;
    g_codec = new Fp16Codec;
    if (FAILED(g_codec->EnsureForOutput(d, g_tex.output, 100))) {
      delete g_codec;
      g_codec = nullptr;
    }
    InstallD3D12SubmissionPlatform();
    InstallExecuteCommandListsProof(world->direct);
  }

  void SetUp() override {
    if (g_world == nullptr) GTEST_SKIP() << "no Direct3D 12 device";
    ASSERT_NE(g_codec, nullptr) << "the codec on the copy program";
    ASSERT_NE(g_codec->color(), nullptr);
    ASSERT_EQ(GetExecuteCommandListsProofState(), kProofInstalled);
    ForgetEverything();
    frames_ = 0;
    seen_calls_ = 0;
    SetNrInterpolationServicesForTesting(&kScripted);
    g_script = Script{};
    g_chain = Chain{};
    owned_ = std::make_unique<NgxParameterMap>();
    Feature18Runtime.private_map.store(owned_.get());
    StoreLiveInt(LiveSettings.nr_interpolation_enabled, 1);
    StoreLiveInt(LiveSettings.adaptive_scene_white, 0);
    qvntest::ClearCapturedLog();

    game_ = std::make_unique<NgxParameterMap>();
    GameKeys(game_.get(), FrameOptions{});
    record_ = ClaimRecord(&g_game_handle);
    ASSERT_NE(record_, nullptr);
    const char* reason = nullptr;
    ASSERT_TRUE(CaptureNativeSrEvaluate(game_.get(), record_, &capture_, &reason)) << reason;
    game_list_ = g_world->MakeList();
    ASSERT_NE(game_list_.list, nullptr);
    ASSERT_TRUE(InstallCommandListResetProof(game_list_.list));
  }

  void TearDown() override {
    if (g_world == nullptr) return;
    g_world->WaitIdle(g_world->direct);
    ForgetEverything();
    SetNrInterpolationServicesForTesting(nullptr);
    StoreLiveInt(LiveSettings.nr_interpolation_enabled, 0);
    Feature18Runtime.private_map.store(nullptr);
    owned_.reset();
    if (game_list_.list != nullptr) game_list_.list->Release();
    if (game_list_.allocator != nullptr) game_list_.allocator->Release();
  }

  // What the fenced teardown leaves: no helper, zeroed states and counters, no timeline, fresh
  // tracking, no claimed record.
  static void ForgetEverything() {
    for (NrInterpolationState& s : NrInterpolationStates) {
      delete s.helper;
      s = NrInterpolationState{};
    }
    g_created.clear();
    NrInterpolationDecision.store(0);
    NrFullFrameCount.store(0);
    NrReusedFrameCount.store(0);
    NrFallbackCount.store(0);
    LockSubmissionTracking();
    ReleaseTicketsAndTimelines();
    UnlockSubmissionTracking();
    ResetSubmissionTracking();
    for (NativeFeatureRecord& r : NativeFeatures.records) ZeroNativeFeatureRecord(&r);
    for (size_t i = 0; i < kNativeFeatureRecordCount; ++i) {
      NativeFeatures.mirror_handles[i].store(0);
      NativeFeatures.mirror_slots[i].store(0);
    }
    NativeFeatures.mirror_occupied.store(0);
  }

  // The keys of a well-formed evaluate of the 64x64 -> 128x128 feature with low-resolution motion.
  static void GameKeys(NgxParameterMap* p, const FrameOptions& o) {
    qvntest::SetGameEvaluateShape(p, 0x2);
    p->Set("Color", g_tex.color);
    p->Set("Output", g_tex.output);
    p->Set("Depth", g_tex.depth);
    p->Set("MotionVectors", g_tex.motion);
    p->Set("MV.Scale.X", o.scale_x);
    p->Set("MV.Scale.Y", 64.0f);
    p->Set("Reset", o.game_reset);
  }

  NativeFeatureRecord* ClaimRecord(NVSDK_NGX_Handle* handle) {
    NativeFeatureRecord* r = FindOrClaimNativeFeatureRecord(0, handle);
    if (r == nullptr) return nullptr;
    NativeCreateContract contract{64, 64, 128, 128, 2, 1, 1, 0, 1, 1, 0x2, 1};
    FillClaimedNativeRecord(r, NVSDK_NGX_Feature_SuperSampling, contract, FeederInteropMarker{}, nullptr);
    r->live_neural_graph = &g_neural_handle;
    return r;
  }

  // The owned parameters as the population writes them from the game's each frame.
  void Populate(const FrameOptions& o) {
    NgxParameterMap* p = owned_.get();
    p->Reset();
    p->Set("Reset", o.game_reset);
    for (const char* key : kMotionKeys) p->Set(key, g_tex.motion);
    p->Set("MV.Scale.X", o.scale_x);
    p->Set("DLSSNR.MVecScaleX", o.scale_x);
    p->Set("MV.Scale.Y", 64.0f);
    p->Set("DLSSNR.MVecScaleY", 64.0f);
  }

  ScriptedHelper* Helper() const { return g_created.empty() ? nullptr : g_created.front(); }
  NrInterpolationState& State() const { return NrInterpolationStates[record_ - NativeFeatures.records]; }

  // One evaluate of the game's frame, as the routes call the driver, then its submission.
  FrameResult Frame(const FrameOptions& o = FrameOptions{}) {
    if (frames_ > 0) {
      EXPECT_EQ(D3D12World::ResetList(game_list_), S_OK);
    }
    ++frames_;
    qvnsubtest::Register(game_list_.list);
    AdvanceNativeRecordEpoch(record_);
    Populate(o);
    if (o.drop_owned_key != nullptr) {
      EXPECT_TRUE(owned_->EraseParameter(o.drop_owned_key));
    }
    FrameResult f;
    f.result = EvaluateOnce(record_, &f.passes);
    f.decision = NrInterpolationDecision.load();
    const std::vector<std::string> calls = Helper() != nullptr ? Helper()->calls : std::vector<std::string>{};
    const std::vector<std::string> mine(calls.begin() + static_cast<ptrdiff_t>(std::min(seen_calls_, calls.size())),
                                        calls.end());
    seen_calls_ = calls.size();
    auto has = [&](const char* what) {
      for (const std::string& c : mine)
        if (c == what) return true;
      return false;
    };
    f.reseeded = has("capture-reset");
    if (has("reproject")) {
      f.kind = "reuse";
    } else if (has("capture") || has("capture-reset")) {
      f.kind = g_chain.seen.motion[0] == g_tex.accumulated ? "full+motion" : "full";
    } else {
      f.kind = "fallback";
    }
    EXPECT_EQ(game_list_.list->Close(), S_OK);
    if (o.submit) {
      D3D12World::Submit(g_world->direct, {game_list_.list});
      EXPECT_TRUE(g_world->WaitIdle(g_world->direct));
    }
    return f;
  }

  // The driver's call with the thread's two pair-evaluate out-slots pointed at zeroed words.
  IsolatedCallResult EvaluateOnce(NativeFeatureRecord* record, int32_t* passes) {
    ThreadState* t = CurrentThreadState();
    int32_t* const saved_count = t->nested_pair_pass_count_out;
    uint64_t* const saved_value = t->nested_pair_value_out;
    uint64_t value = 0;
    *passes = 0;
    t->nested_pair_pass_count_out = passes;
    t->nested_pair_value_out = &value;
    const IsolatedCallResult r =
        EvaluateWithNrInterpolation(record, g_codec, &capture_, game_list_.list, g_world->device, passes);
    t->nested_pair_pass_count_out = saved_count;
    t->nested_pair_value_out = saved_value;
    return r;
  }

  // Frames 1 to 3 of a steady run: full (the owner's first, reseeded), reuse, full on the
  // accumulated motion.
  void WarmUp() {
    std::vector<FrameResult> frames;
    for (int k = 0; k < 3; ++k) frames.push_back(Frame());
    ASSERT_EQ(Decisions(frames), "full(reseed)/2, reuse/1, full+motion/1") << AllLog();
  }

  std::unique_ptr<NgxParameterMap> owned_, game_;
  NativeFeatureRecord* record_ = nullptr;
  NativeEvaluateCapture capture_{};
  RecordingList game_list_;
  int frames_ = 0;
  size_t seen_calls_ = 0;
};

// A steady picture: full, reuse, full on the motion accumulated over the reuse frame, reuse. The
// chain runs on full frames only; each reuse frame hands back the captured pass count; the
// publications (a residual after a full frame, the motion after a reuse frame) are copied and
// adopted from inside the game's submissions, and only the first frame is a reseed.
TEST_F(NrInterpolationDriver, SteadyInputAlternatesFullAndReuseFrames) {
  std::vector<FrameResult> frames;
  for (int k = 0; k < 4; ++k) frames.push_back(Frame());
  EXPECT_EQ(Decisions(frames), "full(reseed)/2, reuse/1, full+motion/1, reuse/1") << AllLog();
  EXPECT_EQ(g_chain.evaluates, 2);
  for (const FrameResult& f : frames) EXPECT_EQ(f.result, IsolatedCallResult{NVSDK_NGX_Result_Success});
  EXPECT_EQ(frames[1].passes, 3) << "a reuse frame reports the captured passes";
  EXPECT_EQ(frames[3].passes, 3);
  EXPECT_EQ(NrFullFrameCount.load(), 2);
  EXPECT_EQ(NrReusedFrameCount.load(), 2);
  EXPECT_EQ(NrFallbackCount.load(), 0);
  EXPECT_EQ(CountLog("NR interpolation REUSED: owner="), 1u) << "the first reuse only";
  EXPECT_EQ(CountLog("NR interpolation reseed reason: "), 1u);
  EXPECT_EQ(CountLog("NR interpolation fallback reason: "), 0u) << AllLog();
  ASSERT_NE(Helper(), nullptr);
  EXPECT_EQ(g_created.size(), 1u);
  std::string publications;
  for (const std::string& c : Helper()->calls)
    if (c.rfind("prepare:", 0) == 0 || c.rfind("copy:", 0) == 0 || c.rfind("adopt:", 0) == 0) publications += c + " ";
  EXPECT_EQ(publications,
            "prepare:0:residual copy:0 adopt:0 prepare:1:motion copy:1 adopt:1 prepare:0:residual copy:0 adopt:0 "
            "prepare:1:motion copy:1 adopt:1 ")
      << "each frame's entry is free again once the frame after the next one proved it";
  EXPECT_EQ(Helper()->ensure_budget, kNrInterpolationBudget) << "no other owner uses any bytes";
}

// Each reseed cause alone turns the frame that would reuse (the fourth) into a reseeded full
// frame, counted under its cause and named in the reseed line.
TEST_F(NrInterpolationDriver, EachReseedCauseForcesAReseededFullFrame) {
  const char* const names[kNrReseedCauses] = {"nativeReset", "discarded", "noHistory", "evaluationGap",
                                              "settings",    "control",   "cascade",   "scale"};
  for (uint32_t cause = 0; cause < kNrReseedCauses; ++cause) {
    SCOPED_TRACE(names[cause]);
    TearDown();
    SetUp();
    WarmUp();
    FrameOptions o;
    switch (cause) {
      case 0: o.game_reset = 1; break;
      case 1: break;  // the third frame's recording is reset without being submitted (below)
      case 2: Helper()->history = false; break;
      case 3: AdvanceNativeRecordEpoch(record_); break;
      case 4: SettingsGeneration.fetch_add(1); break;
      case 5: PassControlsRevision.fetch_add(1); break;
      case 6: PassTopologyEpoch.fetch_add(1); break;
      case 7: o.scale_x = 32.0f; break;
    }
    if (cause == 1) {
      // The game records the fourth frame (a reuse frame) and never submits it; the next Reset
      // proves the reservation discarded. Without the discard the fifth frame would evaluate on
      // the accumulated motion.
      Frame(FrameOptions{0, 64.0f, /*submit=*/false});
    }
    const std::vector<uint64_t> before(State().reseed_causes, State().reseed_causes + kNrReseedCauses);
    const FrameResult f = Frame(o);
    EXPECT_EQ(f.kind, "full") << AllLog();
    EXPECT_TRUE(f.reseeded);
    EXPECT_EQ(f.decision, 2);
    for (uint32_t i = 0; i < kNrReseedCauses; ++i)
      EXPECT_EQ(State().reseed_causes[i] - before[i], i == cause ? 1u : 0u) << names[i];
    std::string flags;
    for (uint32_t i = 0; i < kNrReseedCauses; ++i)
      flags += std::string(i == 0 ? "" : " ") + names[i] + "=" + (i == cause ? "1" : "0");
    const std::string line = LastLogLine("NR interpolation reseed reason: ");
    EXPECT_NE(line.find(flags + "; totals events="), std::string::npos) << line;
    EXPECT_EQ(CountLog("NR interpolation fallback reason: "), 0u) << AllLog();
  }
}

// A game that asks for "Reset" on every evaluate never gets a reuse frame.
TEST_F(NrInterpolationDriver, AGameResettingEveryFrameNeverReuses) {
  std::vector<FrameResult> frames;
  for (int k = 0; k < 5; ++k) frames.push_back(Frame(FrameOptions{1}));
  EXPECT_EQ(Decisions(frames), "full(reseed)/2, full(reseed)/2, full(reseed)/2, full(reseed)/2, full(reseed)/2");
  EXPECT_EQ(g_chain.evaluates, 5);
  EXPECT_EQ(NrReusedFrameCount.load(), 0);
  EXPECT_EQ(State().reseed_causes[0], 5u);
  EXPECT_EQ(State().reseed_events, 5u);
}

// The full frame after a reuse frame evaluates on the accumulated motion with unit scales; the
// seven keys go back to the game's values when that evaluate succeeds, fails or raises. A failed
// or raising evaluate leaves the owner on plain evaluates.
TEST_F(NrInterpolationDriver, TheSevenKeysOfTheAccumulatedMotionEvaluateAreRestoredOnEveryOutcome) {
  struct Case {
    const char* what;
    NVSDK_NGX_Result result;
    bool raise;
    bool usable_after;
  } cases[] = {
      {"success", NVSDK_NGX_Result_Success, false, true},
      {"failure", NVSDK_NGX_Result_Fail, false, false},
      {"raise", NVSDK_NGX_Result_Success, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Frame();
    Frame();  // reuse
    g_chain.result = c.result;
    g_chain.raise = c.raise;
    const FrameResult f = Frame();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(g_chain.seen.motion[i], g_tex.accumulated) << kMotionKeys[i];
    for (int i = 0; i < 4; ++i) EXPECT_EQ(g_chain.seen.scale[i], 1.0f) << kScaleKeys[i];
    const SeenKeys after = ReadKeys(owned_.get());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(after.motion[i], g_tex.motion) << kMotionKeys[i];
    const float game_scales[4] = {64.0f, 64.0f, 64.0f, 64.0f};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(after.scale[i], game_scales[i]) << kScaleKeys[i];
    if (c.raise) {
      EXPECT_TRUE(IsolatedCallCaughtException(f.result));
      EXPECT_EQ(IsolatedCallExceptionCode(f.result), kRaised);
    } else {
      EXPECT_EQ(IsolatedCallLow(f.result), static_cast<uint32_t>(c.result));
    }
    EXPECT_EQ(State().unusable, c.usable_after ? 0 : 1);
    const FrameResult next = Frame();
    if (c.usable_after) {
      EXPECT_EQ(next.kind, "reuse");
    } else {
      ExpectHelperUnavailable(next);
      EXPECT_EQ(g_chain.evaluates, 3) << "the plain step ran";
    }
  }
}

// A helper that cannot name its accumulated motion makes the owner unusable: the frame falls back
// with "helper-failure" and the plain step evaluates on the game's motion.
TEST_F(NrInterpolationDriver, NoAccumulatedMotionFallsBackAndMakesTheOwnerUnusable) {
  Frame();
  Frame();
  g_script.accumulated_motion = false;
  const FrameResult f = Frame();
  EXPECT_EQ(f.decision, 5);
  EXPECT_EQ(State().unusable, 1);
  EXPECT_EQ(g_chain.seen.motion[0], g_tex.motion);
  EXPECT_NE(LastLogLine("NR interpolation fallback reason: ").find(" reason=helper-failure reasonCount=1 "),
            std::string::npos)
      << AllLog();
  LockSubmissionTracking();
  const QueueTimeline* t = FindQueueTimeline(record_->claim_generation);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->failed, 1);
  EXPECT_EQ(t->failure, static_cast<int32_t>(E_FAIL));
  UnlockSubmissionTracking();
}

// The full frame after a reuse frame needs all seven keys it replaces. Without one of the five the
// contract does not read, the owner becomes unusable: its timeline fails with E_INVALIDARG, the
// history is reset, the frame falls back with "helper-failure" (decision 4) on the game's motion
// and scales, the six other keys stay as the game's population wrote them, and the next frame is
// "helper-unavailable". Without "MV.Scale.X" or "MV.Scale.Y" the contract already refuses the
// frame ("unsupported-contract"), and the owner stays usable.
TEST_F(NrInterpolationDriver, AKeyMissingForTheAccumulatedMotionEvaluateMakesTheOwnerUnusable) {
  struct Case {
    const char* key;
    bool contract_refuses;
  } cases[] = {
      {"MotionVectors", false},     {"MVec", false},       {"DLSSNR.MVec", false},
      {"DLSSNR.MVecScaleX", false}, {"DLSSNR.MVecScaleY", false},
      {"MV.Scale.X", true},         {"MV.Scale.Y", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    TearDown();
    SetUp();
    Frame();
    Frame();  // reuse
    ASSERT_NE(Helper(), nullptr);
    ASSERT_TRUE(Helper()->history);
    FrameOptions o;
    o.drop_owned_key = c.key;
    const FrameResult f = Frame(o);
    EXPECT_EQ(f.result, IsolatedCallResult{NVSDK_NGX_Result_Success});
    EXPECT_EQ(f.decision, 4);
    EXPECT_EQ(g_chain.evaluates, 2) << "the plain step ran";
    EXPECT_FALSE(Helper()->history);
    EXPECT_EQ(NrFallbackCount.load(), 1);
    const char* const word = c.contract_refuses ? "unsupported-contract" : "helper-failure";
    EXPECT_EQ(State().fallback_reasons[c.contract_refuses ? 0 : 6], 1u);
    EXPECT_NE(LastLogLine("NR interpolation fallback reason: ").find(std::string(" reason=") + word + " reasonCount=1 "),
              std::string::npos)
        << AllLog();
    // The chain saw the game's values, and the owned map holds them still; the missing key stays
    // missing.
    const SeenKeys after = ReadKeys(owned_.get());
    for (int i = 0; i < 3; ++i) {
      const bool dropped = std::strcmp(kMotionKeys[i], c.key) == 0;
      EXPECT_EQ(g_chain.seen.motion[i], dropped ? nullptr : g_tex.motion) << kMotionKeys[i];
      EXPECT_EQ(after.motion[i], dropped ? nullptr : g_tex.motion) << kMotionKeys[i];
    }
    for (int i = 0; i < 4; ++i) {
      const bool dropped = std::strcmp(kScaleKeys[i], c.key) == 0;
      EXPECT_EQ(g_chain.seen.scale[i], dropped ? 0.0f : 64.0f) << kScaleKeys[i];
      EXPECT_EQ(after.scale[i], dropped ? 0.0f : 64.0f) << kScaleKeys[i];
    }
    EXPECT_EQ(State().unusable, c.contract_refuses ? 0 : 1);
    LockSubmissionTracking();
    const QueueTimeline* t = FindQueueTimeline(record_->claim_generation);
    const uint8_t failed = t != nullptr ? t->failed : 0xFF;
    const int32_t failure = t != nullptr ? t->failure : 0;
    UnlockSubmissionTracking();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(failed, c.contract_refuses ? 0 : 1);
    if (!c.contract_refuses) {
      EXPECT_EQ(failure, static_cast<int32_t>(E_INVALIDARG));
    }
    const FrameResult next = Frame();
    EXPECT_EQ(g_chain.evaluates, 3);
    if (c.contract_refuses) {
      EXPECT_EQ(next.kind, "full");
      EXPECT_EQ(next.decision, 2) << "a reseeded full frame";
    } else {
      ExpectHelperUnavailable(next);
    }
  }
}

// All temporal graphs share 3 GiB: when the other owners' helpers already use it all, the next
// owner falls back with "snapshot-preflight" (decision 4) before anything is asked of a helper;
// one byte less and it runs, with the one byte left as its budget.
TEST_F(NrInterpolationDriver, TwoOwnersAtTheBudgetMakeAThirdFallBack) {
  struct Case {
    uint64_t first, second;
    bool falls_back;
  } cases[] = {
      {kGiB + kGiB / 2, kGiB + kGiB / 2, true},
      {2 * kGiB, 2 * kGiB, true},
      {kGiB + kGiB / 2, kGiB + kGiB / 2 - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    TearDown();
    SetUp();
    const size_t mine = static_cast<size_t>(record_ - NativeFeatures.records);
    const size_t a = (mine + 1) % 16, b = (mine + 2) % 16;
    NrInterpolationStates[a].helper = new ScriptedHelper(c.first);
    NrInterpolationStates[a].owner_key = 100;
    NrInterpolationStates[b].helper = new ScriptedHelper(c.second);
    NrInterpolationStates[b].owner_key = 101;
    const FrameResult f = Frame();
    EXPECT_EQ(g_chain.evaluates, 1) << "the plain step always runs";
    if (c.falls_back) {
      EXPECT_EQ(f.kind, "fallback");
      EXPECT_EQ(f.decision, 4);
      EXPECT_EQ(Helper(), nullptr) << "no helper is created";
      EXPECT_EQ(NrFallbackCount.load(), 1);
      EXPECT_EQ(State().fallback_reasons[5], 1u);
      EXPECT_NE(LastLogLine("NR interpolation fallback reason: ").find(" reason=snapshot-preflight reasonCount=1 total=1 "),
                std::string::npos)
          << AllLog();
    } else {
      EXPECT_EQ(f.kind, "full");
      ASSERT_NE(Helper(), nullptr);
      EXPECT_EQ(Helper()->ensure_budget, 1u);
    }
  }
}

// A list already submitted once since its registration carries no recording key: the frame falls
// back with "missing-recording" (decision 5) and the plain step runs.
TEST_F(NrInterpolationDriver, ASubmittedListGivesMissingRecording) {
  qvnsubtest::Register(game_list_.list);
  ASSERT_EQ(game_list_.list->Close(), S_OK);
  D3D12World::Submit(g_world->direct, {game_list_.list});
  ASSERT_TRUE(g_world->WaitIdle(g_world->direct));
  AdvanceNativeRecordEpoch(record_);
  Populate(FrameOptions{});
  int32_t passes = 0;
  const IsolatedCallResult r = EvaluateOnce(record_, &passes);
  EXPECT_EQ(r, IsolatedCallResult{NVSDK_NGX_Result_Success});
  EXPECT_EQ(passes, 3);
  EXPECT_EQ(g_chain.evaluates, 1);
  EXPECT_EQ(NrInterpolationDecision.load(), 5);
  EXPECT_EQ(State().fallback_reasons[2], 1u);
  EXPECT_EQ(Helper(), nullptr);
  EXPECT_NE(LastLogLine("NR interpolation fallback reason: ").find(" reason=missing-recording reasonCount=1 total=1 "),
            std::string::npos)
      << AllLog();
}

// What the owner's timeline refuses: a publication still pending (the current recording is
// neither submitted nor reset) keeps the frame full and waiting (decision 3, the busy counter,
// the waiting line at most every 5 s, no fallback line); a failed timeline gives "invalid-proof"
// (decision 5); a timeline whose sixteen entries are all held gives "no-lifecycle-slot" (decision
// 3). The chain runs in every case.
TEST_F(NrInterpolationDriver, TheTimelineRefusesPendingFailedAndFullWithTheirWords) {
  struct Case {
    const char* what;
    int32_t decision;
    uint32_t reason;  // index into the per-reason counters
    const char* word;  // the fallback line's word, or null when none is written
  } cases[] = {
      {"pending", 3, 1, nullptr},
      {"failed", 5, 3, "invalid-proof"},
      {"full", 3, 4, "no-lifecycle-slot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Frame();
    RecordingList other = g_world->MakeList();
    ASSERT_NE(other.list, nullptr);
    if (std::string(c.what) == "pending") {
      // The game records into another list while the first one is neither submitted nor reset.
      ASSERT_EQ(D3D12World::ResetList(game_list_), S_OK);
      qvnsubtest::Register(game_list_.list);
      AdvanceNativeRecordEpoch(record_);
      Populate(FrameOptions{});
      int32_t passes = 0;
      EvaluateOnce(record_, &passes);
      ASSERT_EQ(game_list_.list->Close(), S_OK);
    } else {
      LockSubmissionTracking();
      QueueTimeline* t = FindQueueTimeline(record_->claim_generation);
      ASSERT_NE(t, nullptr);
      if (std::string(c.what) == "failed") {
        FailQueueTimeline(*t, E_ABORT);
      } else {
        for (uint32_t i = 0; i < kQueueTimelineEntries; ++i)
          if (t->entries[i].recording_key == 0) t->entries[i].recording_key = 1000 + i;  // held, never reset
      }
      UnlockSubmissionTracking();
    }
    const int evaluates = g_chain.evaluates;
    const uint64_t before = State().fallback_reasons[c.reason];
    const size_t lines = CountLog("NR interpolation fallback reason: ");
    qvnsubtest::Register(other.list);
    AdvanceNativeRecordEpoch(record_);
    Populate(FrameOptions{});
    int32_t passes = 0;
    ThreadState* thread = CurrentThreadState();
    int32_t* const saved_count = thread->nested_pair_pass_count_out;
    uint64_t* const saved_value = thread->nested_pair_value_out;
    uint64_t value = 0;
    thread->nested_pair_pass_count_out = &passes;
    thread->nested_pair_value_out = &value;
    const IsolatedCallResult r =
        EvaluateWithNrInterpolation(record_, g_codec, &capture_, other.list, g_world->device, &passes);
    thread->nested_pair_pass_count_out = saved_count;
    thread->nested_pair_value_out = saved_value;
    EXPECT_EQ(r, IsolatedCallResult{NVSDK_NGX_Result_Success});
    EXPECT_EQ(passes, 3);
    EXPECT_EQ(g_chain.evaluates, evaluates + 1) << "the chain ran";
    EXPECT_EQ(NrInterpolationDecision.load(), c.decision);
    EXPECT_EQ(State().fallback_reasons[c.reason], before + 1);
    if (c.word == nullptr) {
      EXPECT_EQ(CountLog("NR interpolation fallback reason: "), lines) << "publication-busy is never written";
      EXPECT_EQ(CountLog("NR interpolation waiting: owner="), 1u) << AllLog();
    } else {
      EXPECT_NE(LastLogLine("NR interpolation fallback reason: ").find(std::string(" reason=") + c.word + " reasonCount=1 "),
                std::string::npos)
          << AllLog();
    }
    if (std::string(c.what) == "pending") {
      // Another frame at once: waiting again, without a second line.
      AdvanceNativeRecordEpoch(record_);
      Populate(FrameOptions{});
      thread->nested_pair_pass_count_out = &passes;
      thread->nested_pair_value_out = &value;
      passes = 0;
      value = 0;
      EvaluateWithNrInterpolation(record_, g_codec, &capture_, other.list, g_world->device, &passes);
      thread->nested_pair_pass_count_out = saved_count;
      thread->nested_pair_value_out = saved_value;
      EXPECT_EQ(NrInterpolationDecision.load(), 3);
      EXPECT_EQ(State().fallback_reasons[1], before + 2);
      EXPECT_EQ(CountLog("NR interpolation waiting: owner="), 1u);
    }
    other.list->Release();
    other.allocator->Release();
  }
}

// A publication the budget cannot take yet (E_PENDING) releases the frame's reservation: the
// frame falls back with "snapshot-preflight" (decision 3) and the next frame runs the temporal
// path again. Any other failure makes the owner unusable ("helper-failure", then
// "helper-unavailable").
TEST_F(NrInterpolationDriver, APendingPublicationKeepsTheOwnerUsableAndAFailureDoesNot) {
  struct Case {
    HRESULT failure;
    const char* word;
    int32_t decision;
    const char* next;
  } cases[] = {
      {static_cast<HRESULT>(0x8000000A), "snapshot-preflight", 3, "full(reseed)/2, reuse/1"},
      {E_OUTOFMEMORY, "helper-failure", 5, "fallback/5, fallback/5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    TearDown();
    SetUp();
    g_script.next_prepare = c.failure;
    const FrameResult f = Frame();
    EXPECT_EQ(f.kind, "fallback");
    EXPECT_EQ(f.decision, c.decision);
    EXPECT_EQ(g_chain.evaluates, 1);
    char deferred[160];
    std::snprintf(deferred, sizeof deferred,
                  "NR interpolation allocation deferred: owner=%llu result=0x%08lX reason=temporal snapshot budget or "
                  "allocation (0x%08lX); full NR retained",
                  static_cast<unsigned long long>(record_->claim_generation), static_cast<unsigned long>(c.failure),
                  static_cast<unsigned long>(c.failure));
    EXPECT_EQ(CountLog(deferred), 1u) << AllLog();
    EXPECT_NE(LastLogLine("NR interpolation fallback reason: ").find(std::string(" reason=") + c.word + " reasonCount=1 "),
              std::string::npos)
        << AllLog();
    ASSERT_NE(Helper(), nullptr);
    EXPECT_NE(std::find(Helper()->calls.begin(), Helper()->calls.end(), "retire:0"), Helper()->calls.end())
        << "the released entry's slot is retired";
    LockSubmissionTracking();
    const QueueTimeline* t = FindQueueTimeline(record_->claim_generation);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->head_index, kNoTimelineEntry) << "the reservation was released";
    EXPECT_EQ(t->entries[0].recording_key, 0u);
    UnlockSubmissionTracking();
    std::vector<FrameResult> next;
    for (int k = 0; k < 2; ++k) next.push_back(Frame());
    EXPECT_EQ(Decisions(next), c.next) << AllLog();
  }
}

// With adaptive scene white on, the contract does not hold: every evaluate is an
// "unsupported-contract" fallback (decision 4) on the plain step, and no helper is made.
TEST_F(NrInterpolationDriver, AdaptiveSceneWhiteGivesUnsupportedContract) {
  StoreLiveInt(LiveSettings.adaptive_scene_white, 1);
  std::vector<FrameResult> frames;
  for (int k = 0; k < 2; ++k) frames.push_back(Frame());
  StoreLiveInt(LiveSettings.adaptive_scene_white, 0);
  EXPECT_EQ(Decisions(frames), "fallback/4, fallback/4");
  EXPECT_EQ(g_chain.evaluates, 2);
  EXPECT_EQ(Helper(), nullptr);
  EXPECT_EQ(State().fallback_reasons[0], 2u);
  EXPECT_NE(LastLogLine("NR interpolation fallback reason: ").find(" reason=unsupported-contract reasonCount=2 total=2 "),
            std::string::npos)
      << AllLog();
}

}  // namespace
