// The neural frame on the resolved output and its feature-18 graph, on a real Direct3D 12 device
// (vkd3d under Wine): the game's list and textures are real, the capture is the module's own
// capture of a well-formed evaluate, and the services the frame asks of the rest of the module
// (state capture and restore, the feature-18 runtime, the codec and its recording, the owned
// parameters, the pair creation and the pass chain) are doubles that keep a trace of what was
// asked of them, in order.
#include <gtest/gtest.h>
#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <initguid.h>
#include <d3d12.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "control/graph_rebuild.h"
#include "control/placement.h"
#include "control/graph_teardown_state.h"
#include "control/history_reset.h"
#include "host/addon_state.h"
#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "intercept/ngx_provider/provider_slots.h"
#include "intercept/thread/thread_state.h"
#include "ngx/features/evaluate_routing.h"
#include "ngx/features/feature_interceptors.h"
#include "ngx/features/native_feature_table.h"
#include "ngx/features/native_sr_capture.h"
#include "ngx/features/neural_frame_services.h"
#include "ngx/features/resolved_output_frame.h"
#include "ngx/isolated/isolated_call.h"
#include "ngx/pairs/pass_balance.h"
#include "ngx/parameter_map.h"
#include "ngx/thunks/ngx_entry_thunks.h"
#include "control/route_contracts.h"
#include "intercept/d3d12/state_guard.h"
#include "intercept/d3d12/submission_proofs.h"
#include "tests/integration/state_guard/guarded_bindings.h"
#include "tests/unit/gpu/d3d12_test_world.h"
#include "tests/unit/support/d3d12_helpers.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/game_evaluate_keys.h"


namespace {

using namespace qvn;
using qvntest::LogContains;

// The code the doubles raise or report; the tests look for it in the log as 0xE0000042.
constexpr DWORD kRaised = 0xE0000042;

// ---- The device and the game's textures ----

using Gpu = qvntest::DeviceAndList;

// Two devices and their textures. Those of `other` exist to be handed to the frame as inputs that
// do not belong to the device of the game's list.
struct World {
  Gpu main, other;
  ID3D12Resource *color = nullptr, *output = nullptr, *depth = nullptr, *motion = nullptr;
  ID3D12Resource *other_depth = nullptr, *other_exposure = nullptr;
  // The sizes follow the 64x64 to 128x128 feature that the fixture describes in its contract. The
  // output alone allows unordered access. One missing texture makes the whole world unusable.
  bool Create() {
    if (!main.Create(true) || !other.Create(false)) return false;
    color = main.Texture(64, 64, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_NONE);
    output = main.Texture(128, 128, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    depth = main.Texture(64, 64, DXGI_FORMAT_R32_FLOAT, D3D12_RESOURCE_FLAG_NONE);
    motion = main.Texture(64, 64, DXGI_FORMAT_R16G16_FLOAT, D3D12_RESOURCE_FLAG_NONE);
    other_depth = other.Texture(64, 64, DXGI_FORMAT_R32_FLOAT, D3D12_RESOURCE_FLAG_NONE);
    other_exposure = other.Texture(1, 1, DXGI_FORMAT_R32_FLOAT, D3D12_RESOURCE_FLAG_NONE);
    return color && output && depth && motion && other_depth && other_exposure;
  }
};
// Stays null when no device could be made; the fixture then skips its tests instead of failing
// them.
World* g_world = nullptr;

// ---- The doubles of the frame's services ----

struct Fake {
  std::vector<std::string> trace;
  StateGuardStatus capture_status = kStateGuardSuccess;
  int restores = 0;
  uint64_t install_result = uint64_t{3} << 32;  // group 3, success
  bool runtime_ready = true;
  bool switch_result = false;
  bool codec_available = true;
  bool populate_ok = true;
  std::vector<NVSDK_NGX_Result> create_results{NVSDK_NGX_Result_Success};  // the last one repeats
  size_t creates = 0;
  std::vector<uint32_t> create_quality_seen;  // "PerfQualityValue" on the owned map at each create
  // Two values in one: the low 32 bits are the NGX result and the high 32 bits an exception code.
  // Plain success is 1, and a chain that raised has 0xE0000042 in the high half.
  IsolatedCallResult evaluate_result = NVSDK_NGX_Result_Success;
  int32_t passes = 3;
  // Set by the evaluate double when the frame had pointed both out-slots of the thread at zeroed
  // values before it called the pass chain.
  bool slots_were_zeroed = false;
  int32_t passes_balanced = -1;
  HRESULT encode_result = S_OK;
  HRESULT decode_result = S_OK;
  // Unlike evaluate_result, which merely reports an exception, this makes the decode double raise
  // a real one inside the frame's own recording.
  bool decode_raises = false;
  HRESULT clean_velm_result = S_OK;
  uint32_t codec_percent = 100;
  CodecDecodeParameters last_decode{};
};
Fake g_fake;
// The doubles look at nothing inside the codec or the handle; they pass the addresses around, and
// tests compare the handle's address to recognize the graph.
Fp16Codec* g_codec = nullptr;
NVSDK_NGX_Handle g_neural_handle;
// Plays the owned parameter map. SetUp publishes its address in Feature18Runtime, so that pointer
// must be cleared before the map is destroyed.
std::unique_ptr<NgxParameterMap> g_owned;

void Trace(const std::string& step) { g_fake.trace.push_back(step); }

// The initializers are positional: the place of a lambda, not a name, decides which service it
// answers. A service added to or moved within NeuralFrameServices needs the same change here. Most
// doubles first write their step into the trace, so the trace shows the order of the requests even
// when the answer is a failure.
const NeuralFrameServices kFakeServices{
    [](ID3D12GraphicsCommandList*, StateGuardSnapshot* snapshot) -> StateGuardStatus {
      Trace("capture");
      if (snapshot == nullptr) return kStateGuardNullArgument;
      // The tag marks a filled snapshot and is set on success alone. The restore double goes by
      // it, so a frame whose capture was refused counts no restore.
      if (g_fake.capture_status == kStateGuardSuccess) snapshot->tag = kStateGuardSnapshotTag;
      return g_fake.capture_status;
    },
    [](StateRestoreScope* scope) {
      if (scope->snapshot == nullptr || scope->snapshot->tag == 0) return;
      Trace("restore");
      ++g_fake.restores;
      // Clearing the tag makes this restore one-shot: a second call on the same snapshot returns
      // at the top, with no step traced and no count.
      scope->snapshot->tag = 0;
      if (scope->status != nullptr) *scope->status = kStateGuardSuccess;
    },
    [](const void*) -> uint32_t { return 0; },
    [](ID3D12GraphicsCommandList*) -> uint64_t {
      Trace("install-guard");
      return g_fake.install_result;
    },
    [](ID3D12GraphicsCommandList*) {
      Trace("install-reset-proof");
      return true;
    },
    [](intptr_t, bool, ID3D12GraphicsCommandList*) {
      Trace("runtime");
      return g_fake.runtime_ready;
    },
    [](intptr_t, ID3D12GraphicsCommandList*, uint32_t) {
      Trace("switch-runtime");
      return g_fake.switch_result;
    },
    [](ID3D12Device*, ID3D12Resource*, CodecRole role, uint32_t, uint32_t, bool, uint32_t percent, uint32_t,
       uint32_t) -> Fp16Codec* {
      // Records the work percent in the step, as in codec@100. A role other than the output gets a
      // suffix, which makes the exact comparisons of the trace fail.
      Trace("codec@" + std::to_string(percent) + (role == kCodecRoleOutput ? "" : "-wrong-role"));
      g_fake.codec_percent = percent;
      return g_fake.codec_available ? g_codec : nullptr;
    },
    [](const Fp16Codec*, const Fp16Codec*, const NVSDK_NGX_Parameter*, const NativeEvaluateCapture*, uint32_t,
       uint32_t, uint32_t, uint8_t, uint8_t) {
      Trace("populate");
      return g_fake.populate_ok;
    },
    [](ID3D12GraphicsCommandList*, uint32_t feature, NVSDK_NGX_Parameter* parameters,
       NVSDK_NGX_Handle** out) -> NVSDK_NGX_Result {
      Trace("create-" + std::to_string(feature));
      // This value stays in the list when there is no map or the map has no quality entry, so a
      // missing entry can be told from quality 0.
      uint32_t quality = 0xFFFFFFFFu;
      if (parameters != nullptr) parameters->GetUI("PerfQualityValue", &quality);
      g_fake.create_quality_seen.push_back(quality);
      // Walks through the results and then stays on the last one: with two results, creates 0, 1
      // and 2 take entries 0, 1 and 1. The list must not be empty, or size() - 1 would wrap
      // around.
      const size_t i = std::min(g_fake.creates++, g_fake.create_results.size() - 1);
      const NVSDK_NGX_Result r = g_fake.create_results[i];
      *out = r == NVSDK_NGX_Result_Success ? &g_neural_handle : nullptr;
      return r;
    },
    [](NativeFeatureRecord*, Fp16Codec*, const NativeEvaluateCapture*, ID3D12GraphicsCommandList*, ID3D12Device*,
       int32_t*) -> IsolatedCallResult {
      Trace("evaluate");
      // As the pair engine does: the pass count goes through the thread's out-slot.
      ThreadState* state = CurrentThreadState();
      // Checked before the count is written below; afterwards the slot no longer shows what the
      // frame had put there.
      g_fake.slots_were_zeroed = state->nested_pair_pass_count_out != nullptr &&
                                 *state->nested_pair_pass_count_out == 0 && state->nested_pair_value_out != nullptr &&
                                 *state->nested_pair_value_out == 0;
      // A failed chain leaves the count at the frame's zero; the number of passes is reported for
      // result 1 alone.
      if (state->nested_pair_pass_count_out != nullptr && IsolatedCallLow(g_fake.evaluate_result) == 1) {
        *state->nested_pair_pass_count_out = g_fake.passes;
      }
      return g_fake.evaluate_result;
    },
    [](const Fp16Codec*) {
      // The percent is the one the last codec request named, so the facts agree with the contract
      // the frame just asked for. The size is that of the 128x128 output.
      return NeuralCodecFacts{128, 128, g_fake.codec_percent, DXGI_FORMAT_R16G16B16A16_FLOAT,
                              DXGI_FORMAT_R16G16B16A16_FLOAT, "fake codec"};
    },
    [](Fp16Codec*, ID3D12GraphicsCommandList*, ID3D12Resource*, const CodecEncodeParameters&) {
      Trace("encode");
      return g_fake.encode_result;
    },
    [](Fp16Codec*, ID3D12GraphicsCommandList*, ID3D12Resource*, const CodecDecodeParameters& p) {
      Trace("decode");
      g_fake.last_decode = p;
      // Raised after the step is traced and the parameters are kept, so the trace still shows that
      // the decode was reached.
      if (g_fake.decode_raises) RaiseException(kRaised, 0, 0, nullptr);
      return g_fake.decode_result;
    },
    [](Fp16Codec*) {
      Trace("clean-velm");
      return g_fake.clean_velm_result;
    },
    [](Fp16Codec*, ID3D12GraphicsCommandList*, ID3D12Resource*, float, const void*) -> HRESULT { return S_OK; },
    [](const Fp16Codec*, const void*, float*) { return false; },
    [](Fp16Codec*, const void*) {},
};

// Counts lines that contain the text and not occurrences, so a line that holds it twice adds 1.
size_t CountLog(const std::string& text) {
  size_t n = 0;
  for (const std::string& line : qvntest::CapturedLogLines()) n += line.find(text) != std::string::npos;
  return n;
}

// The trace without the steps a test does not look at, as one text.
std::string Steps(std::initializer_list<const char*> of_interest) {
  std::string text;
  for (const std::string& step : g_fake.trace) {
    for (const char* wanted : of_interest) {
      // Matches by prefix: "create" finds create-18, "codec" finds codec@100, and "install" finds
      // both install steps. The break keeps a step that fits two of the wanted prefixes from being
      // added twice.
      if (step.rfind(wanted, 0) == 0) {
        text += (text.empty() ? "" : " ") + step;
        break;
      }
    }
  }
  return text;
}

// Its address is the game's feature handle, the key under which the native record is found.
NVSDK_NGX_Handle g_game_handle;

// The keys of a well-formed evaluate of the 64x64 -> 128x128 feature.
void GameEvaluateKeys(NgxParameterMap* p) {
  qvntest::SetGameEvaluateShape(p, 0x2);  // low-resolution motion vectors
  p->Set("Color", g_world->color);
  p->Set("Output", g_world->output);
  p->Set("Depth", g_world->depth);
  p->Set("MotionVectors", g_world->motion);
  p->Set("MV.Scale.X", 64.0f);
  p->Set("MV.Scale.Y", 64.0f);
  p->Set("Jitter.Offset.X", 0.25f);
  p->Set("Jitter.Offset.Y", -0.25f);
}

// Fixture for one claimed native record and a captured evaluate. SetUp brings the process-wide
// state to a known start, RunFrame plays one frame, and the checks read what it left behind. Tests
// with a table of cases call SetUp, and often TearDown, again by hand, so both must work
// repeatedly within one test.
class NeuralFrame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_world = new World;
    if (!g_world->Create()) {
      delete g_world;
      g_world = nullptr;
    }
    g_codec = new Fp16Codec;
  }
  void SetUp() override {
    // The skip returns from this function alone. A derived SetUp has to ask IsSkipped() itself
    // before it goes on.
    if (g_world == nullptr) GTEST_SKIP() << "no Direct3D 12 device";
    // The table belongs to the process, and the tests use the same handle address throughout. A
    // record left over from an earlier test would be found again with its graph or its disabled
    // state, so the records, their mirror entries and the counters are cleared together.
    for (NativeFeatureRecord& r : NativeFeatures.records) ZeroNativeFeatureRecord(&r);
    for (size_t i = 0; i < kNativeFeatureRecordCount; ++i) {
      NativeFeatures.mirror_handles[i].store(0);
      NativeFeatures.mirror_slots[i].store(0);
    }
    NativeFeatures.mirror_occupied.store(0);
    NativeFeatures.disabled_count.store(0);
    NativeFeatures.explicit_retry_count.store(0);
    g_fake = Fake{};
    SetNeuralFrameServicesForTesting(&kFakeServices);
    SetNeuralFrameFaultForTesting(NeuralFrameFault::kNone);
    g_owned = std::make_unique<NgxParameterMap>();
    Feature18Runtime.private_map.store(g_owned.get());
    // At 100 percent the work size equals the display size, 128x128; tests of the contract change
    // this one setting.
    StoreLiveInt(LiveSettings.neural_work_percent, 100);
    StoreLiveInt(LiveSettings.passes, 30);
    StoreLiveInt(LiveSettings.layers, 3);
    StoreLiveInt(LiveSettings.enabled, 1);
    LiveSettings.scene_paper_white_scale = 1.0f;
    LiveSettings.hdr_transfer_strength = 1.0f;
    LiveSettings.color_strength = 1.0f;
    LiveSettings.clean_velm_enabled = 0;
    LiveSettings.residual_controls = ResidualControls{1.0f, 1.0f, 0.0f};
    LiveSettings.adaptive_scene_white = 0;
    NeuralSuccessCount.store(0);
    AddonInitState.store(2);
    NeuralPipelineArmed.store(1);
    qvntest::ClearCapturedLog();

    params_ = std::make_unique<NgxParameterMap>();
    GameEvaluateKeys(params_.get());
    record_ = FindOrClaimNativeFeatureRecord(0, &g_game_handle);
    ASSERT_NE(record_, nullptr);
    // The sizes are those of the textures in GameEvaluateKeys, and 0x2 repeats the value passed
    // there for low-resolution motion vectors, so the contract and the evaluate describe the same
    // feature.
    NativeCreateContract contract{64, 64, 128, 128, 2, 1, 1, 0, 1, 1, 0x2, 1};
    FillClaimedNativeRecord(record_, NVSDK_NGX_Feature_SuperSampling, contract, FeederInteropMarker{}, nullptr);
    const char* reason = nullptr;
    // Taken once here. Tests then alter capture_ to present a frame with a foreign resource or
    // another output width.
    ASSERT_TRUE(CaptureNativeSrEvaluate(params_.get(), record_, &capture_, &reason)) << reason;
  }
  void TearDown() override {
    SetNeuralFrameServicesForTesting(nullptr);
    SetNeuralFrameFaultForTesting(NeuralFrameFault::kNone);
    // The pointer goes before the map it points to, so nothing can reach the destroyed map through
    // the runtime.
    Feature18Runtime.private_map.store(nullptr);
    g_owned.reset();
  }

  // One frame after a genuine success, as the interceptor's last step runs it.
  void RunFrame(bool captured = true) {
    ThreadState* state = CurrentThreadState();
    // The three values a frame may change on the thread are saved here, for ExpectThreadGivenBack
    // to compare.
    list_before_ = state->current_native_command_list;
    count_slot_before_ = state->nested_pair_pass_count_out;
    value_slot_before_ = state->nested_pair_value_out;
    StateGuardSnapshot snapshot{};
    // A value the frame does not produce by itself: a later kStateGuardSuccess proves that a
    // restore wrote the status.
    restore_status_ = 0xFFFFFFFFu;
    EvaluateCall call{};
    call.slot = 0;
    call.kind = 1;
    // A test on a list of its own sets game_list_; otherwise the frame runs on the list of the
    // main device.
    call.command_list = game_list_ != nullptr ? game_list_ : g_world->main.list;
    call.handle = &g_game_handle;
    call.parameters = params_.get();
    call.snapshot = &snapshot;
    call.status = &restore_status_;
    call.thread = state;
    // The frame gets a copy, so whatever it does to its capture cannot carry over into the next
    // frame of the same test.
    NativeEvaluateCapture copy = capture_;
    RunResolvedOutputFrame(call, record_, captured ? &copy : nullptr, captured, false);
    // The snapshot dies with this function, so what the checks need from it is copied into the
    // fixture first.
    snapshot_left_filled_ = snapshot.tag != 0;
    snapshot_restore_state_ = snapshot.restore_state.load();
  }
  // The thread's current list and out-slots are what they were before the frame.
  void ExpectThreadGivenBack() {
    // Compares with the values saved by the latest RunFrame, so it speaks for that one frame.
    ThreadState* state = CurrentThreadState();
    EXPECT_EQ(state->current_native_command_list, list_before_);
    EXPECT_EQ(state->nested_pair_pass_count_out, count_slot_before_);
    EXPECT_EQ(state->nested_pair_value_out, value_slot_before_);
    // A snapshot left filled was restored (the state guard's restore keeps its tag).
    EXPECT_TRUE(!snapshot_left_filled_ || snapshot_restore_state_ == kSnapshotDone);
  }
  // Frame 1 creates the graph (and defers its first evaluation).
  void CreateGraph() {
    RunFrame();
    // A graph that was not made ends this helper, and the test is marked as failed.
    ASSERT_EQ(record_->live_neural_graph, &g_neural_handle);
    // Clears the traces of the creating frame, so that the test sees its own frames alone. The
    // success count needs no reset: the first evaluation was deferred, so it is still 0.
    g_fake.trace.clear();
    g_fake.restores = 0;
    qvntest::ClearCapturedLog();
  }

  std::unique_ptr<NgxParameterMap> params_;
  NativeFeatureRecord* record_ = nullptr;
  NativeEvaluateCapture capture_{};
  // Where the frame's restore writes its outcome; RunFrame presets it to 0xFFFFFFFF.
  StateGuardStatus restore_status_ = 0;
  bool snapshot_left_filled_ = false;
  uint32_t snapshot_restore_state_ = 0;
  ID3D12GraphicsCommandList* game_list_ = nullptr;  // the game's list; null: the main device's list
  ID3D12GraphicsCommandList* list_before_ = nullptr;
  int32_t* count_slot_before_ = nullptr;
  uint64_t* value_slot_before_ = nullptr;
};

TEST_F(NeuralFrame, FirstFrameCreatesAndDefersThenEveryFrameEncodesChainsDecodesAndRestoresInOrder) {
  RunFrame();
  // Encode, evaluate and decode are among the wanted steps although they do not occur, since their
  // absence is the point: the frame that creates the graph does no neural work.
  EXPECT_EQ(Steps({"capture", "runtime", "codec", "populate", "create", "encode", "evaluate", "decode", "restore"}),
            "capture runtime codec@100 populate create-18 restore");
  EXPECT_EQ(g_fake.restores, 1);
  EXPECT_EQ(restore_status_, kStateGuardSuccess);
  EXPECT_EQ(record_->live_neural_graph, &g_neural_handle);
  // The contract the graph was built for. Later frames compare their own with it, and a difference
  // asks for a rebuild.
  EXPECT_EQ(record_->graph_work_percent, 100u);
  EXPECT_EQ(record_->graph_display_width, 128u);
  EXPECT_TRUE(record_->history_reset_pending);
  EXPECT_TRUE(LogContains("standalone feature 18 created: native="));
  EXPECT_TRUE(LogContains("standalone feature 18 first evaluation deferred to the next valid frame"));
  EXPECT_TRUE(LogContains("feature-18 create diagnostics: result=0x00000001"));
  EXPECT_TRUE(LogContains("feature-18 create diagnostics before: deviceLookup=0x00000000"));
  EXPECT_TRUE(LogContains("feature-18 create diagnostics after: "));
  EXPECT_TRUE(LogContains("unified neural frame accepted: route=native-direct"));
  // A frame counts as a success after its decode, so creating the graph does not count.
  EXPECT_EQ(NeuralSuccessCount.load(), 0);
  ExpectThreadGivenBack();

  g_fake.trace.clear();
  qvntest::ClearCapturedLog();
  RunFrame();
  EXPECT_EQ(Steps({"capture", "runtime", "codec", "create", "encode", "evaluate", "decode", "restore"}),
            "capture runtime codec@100 encode evaluate decode restore");
  // The trace was cleared but the counter was not: one restore from each of the two frames.
  EXPECT_EQ(g_fake.restores, 2);
  EXPECT_TRUE(g_fake.slots_were_zeroed);
  // The pending reset of the new graph went onto the owned parameters, once.
  int32_t reset = 0;
  EXPECT_EQ(g_owned->GetI("Reset", &reset), NVSDK_NGX_Result_Success);
  EXPECT_EQ(reset, 1);
  // The flag is used up by the first evaluation, so the reset is not repeated on later frames.
  EXPECT_FALSE(record_->history_reset_pending);
  EXPECT_EQ(g_fake.last_decode.neural_width, 128u);
  EXPECT_EQ(NeuralSuccessCount.load(), 1);
  EXPECT_TRUE(LogContains("standalone neural frame succeeded: count=1"));
  EXPECT_TRUE(LogContains("native command-list tracking: selected="));
  EXPECT_TRUE(LogContains("CP116 prepared-carrier; standalone first-pass contract: neural input=resolved-output"));
  EXPECT_FALSE(record_->disabled);
  EXPECT_EQ(record_->last_working_percent, 100u);
  ExpectThreadGivenBack();
}

// One way for a frame to fail, with the stage, the log line and the number of restores it must
// leave.
struct DisableCase {
  const char* name;
  bool with_graph;  // the failure meets a record whose graph is live
  // Runs after the graph was made, where the case asks for one, so the failure hits the frame
  // under test and not the creating frame.
  void (*arrange)();
  uint32_t stage;
  // Whether the record may be re-armed by an explicit retry. An invalid-parameter result allows
  // it, while a platform error or an exception in the pass chain does not.
  bool explicit_retry;
  const char* line;
  // 0 when the frame fails before the list state was captured, and 1 otherwise, since a taken
  // capture has to be given back once.
  int restores;
};

// The lines carry both results. When the evaluation failed, the decode shows 0x8000000A
// (E_PENDING) because it was not reached; when the decode failed, ngx shows 1, the success of the
// evaluation before it. For the exception case, the raised code comes from the high half of the
// pass chain's result.
const DisableCase kDisableCases[] = {
    {"no device", false, [] { SetNeuralFrameFaultForTesting(NeuralFrameFault::kNoDevice); },
     kStandaloneStageDeviceLookup, true,
     "unified neural frame could not resolve the command-list device; native output remains active", 0},
    {"codec unavailable", false, [] { g_fake.codec_available = false; }, kStandaloneStageCodecAcquisition, false,
     "standalone neural path disabled at", 1},
    {"soft create failure", false, [] { g_fake.create_results = {NVSDK_NGX_Result_FAIL_InvalidParameter}; },
     kStandaloneStageFeature18Create, true, "standalone feature 18 create failed: 0xBAD00005", 1},
    {"hard create failure", false, [] { g_fake.create_results = {NVSDK_NGX_Result_FAIL_PlatformError}; },
     kStandaloneStageFeature18Create, false, "standalone feature 18 create failed: 0xBAD00002", 1},
    {"encode failure", true, [] { SetNeuralFrameFaultForTesting(NeuralFrameFault::kEncode); },
     kStandaloneStageOutputPreserve, true, "standalone output FP16 preserve/encode failed: fake codec", 1},
    {"soft evaluate failure", true, [] { g_fake.evaluate_result = NVSDK_NGX_Result_FAIL_InvalidParameter; },
     kStandaloneStageFeature18Evaluate, true,
     "standalone neural evaluate/decode failed: ngx=0xBAD00005 InvalidParameter "
     "decode=0x8000000A",
     1},
    {"hard evaluate failure", true, [] { g_fake.evaluate_result = NVSDK_NGX_Result_FAIL_PlatformError; },
     kStandaloneStageFeature18Evaluate, false, "standalone neural evaluate/decode failed: ngx=0xBAD00002", 1},
    {"exception in the pass chain", true,
     [] { g_fake.evaluate_result = (uint64_t{kRaised} << 32) | NVSDK_NGX_Result_FAIL_PlatformError; },
     kStandaloneStageFeature18Evaluate, false,
     "Adaptive Detail layered evaluation raised 0xE0000042 at stage=-1 (not active); private graph quarantined", 1},
    {"decode failure", true, [] { SetNeuralFrameFaultForTesting(NeuralFrameFault::kDecode); },
     kStandaloneStageOutputDecode, true, "standalone neural evaluate/decode failed: ngx=0x00000001", 1},
};

TEST_F(NeuralFrame, EachFailureDisablesAtItsStageWithItsLineAndRetryAndRestoresOnce) {
  for (const DisableCase& c : kDisableCases) {
    SCOPED_TRACE(c.name);
    // The test framework has already called SetUp once; calling it again gives each case a fresh
    // record, fresh doubles and an empty log.
    SetUp();
    if (c.with_graph) CreateGraph();
    c.arrange();
    RunFrame();
    EXPECT_TRUE(record_->disabled);
    EXPECT_EQ(record_->disable_stage, c.stage);
    EXPECT_EQ(record_->explicit_retry != 0, c.explicit_retry);
    EXPECT_TRUE(LogContains(c.line)) << c.line;
    // A second such line would mean that the frame went on after its first failure.
    EXPECT_EQ(CountLog("standalone neural path disabled at"), 1u);  // and the frame ends there
    EXPECT_EQ(g_fake.restores, c.restores);
    EXPECT_EQ(NeuralSuccessCount.load(), 0);
    ExpectThreadGivenBack();
    // A disabled record stays native: the next frame asks nothing of the list.
    g_fake.trace.clear();
    // The fault is taken away first, so that a native next frame is owed to the disabled record
    // and not to the fault.
    SetNeuralFrameFaultForTesting(NeuralFrameFault::kNone);
    RunFrame();
    EXPECT_EQ(Steps({"capture"}), "");
    TearDown();
  }
}

TEST_F(NeuralFrame, AnExplicitRetryReArmsADisabledRecordOnce) {
  CreateGraph();
  SetNeuralFrameFaultForTesting(NeuralFrameFault::kDecode);
  RunFrame();
  ASSERT_EQ(record_->disable_stage, kStandaloneStageOutputDecode);
  SetNeuralFrameFaultForTesting(NeuralFrameFault::kNone);
  // Raising the epoch is the explicit retry: the record compares it with the one it last saw and
  // may then try again.
  StandaloneRetryEpoch.fetch_add(1);
  g_fake.trace.clear();
  RunFrame();
  EXPECT_TRUE(LogContains("standalone explicit retry consumed: previous=output decode"));
  EXPECT_FALSE(record_->disabled);
  // Both counters follow the disabled records, so they must return to 0 when the record is
  // re-armed.
  EXPECT_EQ(NativeFeatures.disabled_count.load(), 0u);
  EXPECT_EQ(NativeFeatures.explicit_retry_count.load(), 0u);
  // The graph outlived the failure, so the retried frame goes straight to the encode and needs no
  // create.
  EXPECT_EQ(Steps({"encode", "evaluate", "decode"}), "encode evaluate decode");
  EXPECT_EQ(NeuralSuccessCount.load(), 1);
}

TEST_F(NeuralFrame, ARejectedFrameIsLoggedOncePerStreakAndDisablesAtDeviceLookup) {
  capture_.depth = g_world->other_depth;  // the depth lives on another device
  RunFrame();
  EXPECT_TRUE(LogContains("unified neural frame rejected: route=native-direct reason=endpoint-identity-mismatch"));
  EXPECT_EQ(record_->disable_stage, kStandaloneStageDeviceLookup);
  EXPECT_TRUE(record_->explicit_retry);
  // The frame is rejected before the list's state is captured, so there is nothing to restore.
  EXPECT_EQ(Steps({"capture"}), "");
  // The retry lets the disabled record look at the frame again. The depth is still foreign, so the
  // frame is rejected once more, this time without a new line.
  StandaloneRetryEpoch.fetch_add(1);
  qvntest::ClearCapturedLog();
  RunFrame();
  EXPECT_FALSE(LogContains("unified neural frame rejected"));  // the same streak
  EXPECT_TRUE(record_->disabled);
}

TEST_F(NeuralFrame, AnExposureOfAnotherDeviceIsDroppedAndTheFrameAccepted) {
  capture_.exposure = g_world->other_exposure;
  // The exposure is marked as supplied by the game with full confidence, and it is still dropped
  // for its device. Unlike the depth, the frame can do without it, so the frame is accepted and
  // the record is not disabled.
  capture_.frame.inputs[kFrameInputExposure] = GuideInput{kGuideSourceNativeDirect, kGuideConfidenceAuthoritative, 1};
  RunFrame();
  EXPECT_TRUE(LogContains("unified neural frame accepted: route=native-direct"));
  EXPECT_TRUE(LogContains("exposure=missing"));
  EXPECT_FALSE(record_->disabled);
  EXPECT_EQ(record_->live_neural_graph, &g_neural_handle);
}

// The endpoint proof asks each distinct resource for its device once: a texture the game names
// twice is asked once, and a mask of another device is still told apart from the others.
TEST_F(NeuralFrame, TheEndpointProofAsksEachResourceOnceAndTellsEveryOneApart) {
  // Both are static because the lookup is a plain function pointer: a lambda that captured locals
  // could not be stored in it.
  static std::map<ID3D12Resource*, int> asked;
  static ResourceDeviceFn genuine = nullptr;
  genuine = ResourceDeviceLookup.load();
  ResourceDeviceLookup.store([](ID3D12Resource* r) {
    // Counts the requests per resource and then asks the genuine lookup, so the answers stay real.
    ++asked[r];
    return genuine(r);
  });
  struct LookupReset {
    // Puts the genuine lookup back on each way out of the test, an early return from a failed
    // check included.
    ~LookupReset() { ResourceDeviceLookup.store(genuine); }
  } lookup_reset;
  const GuideInput mask{kGuideSourceNativeDirect, kGuideConfidenceAuthoritative, 1};

  asked.clear();
  // Depth and mask are now the same texture, so the proof meets it under two names but has one
  // resource to ask about.
  capture_.bias_mask = capture_.depth;  // one texture named twice
  capture_.frame.inputs[kFrameInputBiasMask] = mask;
  RunFrame();
  EXPECT_TRUE(LogContains("unified neural frame accepted: route=native-direct"));
  EXPECT_TRUE(LogContains("mask=present"));
  EXPECT_EQ(asked.size(), 3u) << "color, output and depth";
  for (const auto& [resource, times] : asked) EXPECT_EQ(times, 1) << "each distinct resource once";

  // The mask of another device after the others: dropped, the frame goes on.
  asked.clear();
  // The accepted line is not repeated for a record that has already logged it; clearing the mark
  // makes the next frame state its inputs again.
  record_->accepted_logged = 0;
  qvntest::ClearCapturedLog();
  capture_.bias_mask = g_world->other_depth;
  RunFrame();
  EXPECT_TRUE(LogContains("mask=missing"));
  EXPECT_FALSE(record_->disabled);
  // The foreign mask was asked about as well: it was dropped for its answer and not overlooked.
  EXPECT_EQ(asked[g_world->other_depth], 1);
}

TEST_F(NeuralFrame, AChangedContractRequestsARebuildAndDoesNoWorkThatFrame) {
  CreateGraph();
  const uint32_t epoch_before = GraphRebuildRequest.epoch.load();
  // Half of 128x128 is 64x64, while the live graph was built for 128x128 at 100 percent, so the
  // contracts differ.
  StoreLiveInt(LiveSettings.neural_work_percent, 50);
  RunFrame();
  EXPECT_TRUE(LogContains("standalone output contract changed for native="));
  EXPECT_TRUE(LogContains("work=128x128@100% device="));
  EXPECT_TRUE(LogContains("-> display=128x128 work=64x64@50%"));
  // A moved epoch is the request itself; the reason beside it tells why. The graph is not torn
  // down within this frame.
  EXPECT_NE(GraphRebuildRequest.epoch.load(), epoch_before);
  EXPECT_EQ(GraphRebuildRequest.requested_reason.load(), kGraphRebuildOutputContractChange);
  // The capture had been taken, so it is restored, and nothing else is recorded into the list.
  EXPECT_EQ(Steps({"codec", "populate", "create", "encode", "evaluate", "decode", "restore"}), "restore");
  EXPECT_FALSE(record_->disabled);
  ExpectThreadGivenBack();
}

TEST_F(NeuralFrame, TheWorkWidthLimitIs16384) {
  struct Edge {
    uint32_t display_width;
    int32_t percent;
    bool accepted;
  };
  // The scaled width is compared without rounding down: 10922 at 150 percent is 16383 and passes,
  // while 10923 gives 16384.5 and is rejected. At 100 percent, 16384 itself still passes.
  for (const Edge& e : {Edge{16384, 100, true}, Edge{16385, 100, false}, Edge{10922, 150, true},
                        Edge{10923, 150, false}}) {
    SCOPED_TRACE(std::to_string(e.display_width) + "@" + std::to_string(e.percent));
    SetUp();
    StoreLiveInt(LiveSettings.neural_work_percent, e.percent);
    // Only the captured number changes; the output texture stays 128 wide, which is enough because
    // the limit is judged from the capture.
    capture_.output_width = e.display_width;
    RunFrame();
    const std::string line = "standalone neural work scale rejected: display=" + std::to_string(e.display_width) +
                             "x128 percent=" + std::to_string(e.percent);
    EXPECT_EQ(LogContains(line), !e.accepted);
    EXPECT_EQ(Steps({"codec"}), e.accepted ? "codec@" + std::to_string(e.percent) : "");
    if (!e.accepted) {
      EXPECT_EQ(record_->disable_stage, kStandaloneStageCodecAcquisition);
      // A width over the limit is not something a retry could cure, so the record is not marked
      // for one.
      EXPECT_FALSE(record_->explicit_retry);
    }
    TearDown();
  }
}

TEST_F(NeuralFrame, AFailedCreateIsRetriedOnTheIsolatedRuntimeThenAtLegacyQuality) {
  // The native runtime refuses the create; after the switch the isolated one accepts it.
  g_fake.create_results = {static_cast<NVSDK_NGX_Result>(0xBAD0000B), NVSDK_NGX_Result_Success};
  // A true answer says that the runtime was switched. The frame then fills the parameters again
  // before the second create, as the repeated populate step shows.
  g_fake.switch_result = true;
  RunFrame();
  EXPECT_EQ(Steps({"populate", "switch-runtime", "create"}), "populate create-18 switch-runtime populate create-18");
  EXPECT_TRUE(LogContains("Quality Feature-18 compatibility retry: result=0x00000001"));
  // The create on the switched runtime succeeded, so the quality was not lowered.
  EXPECT_FALSE(LogContains("legacy-quality fallback"));
  EXPECT_EQ(record_->live_neural_graph, &g_neural_handle);

  // A soft refusal at the private quality is retried once at quality 0.
  SetUp();
  // The populate double leaves the map alone, so the first create sees this 6, and the fallback
  // must write the 0 that the second one sees. SetUp has also turned the runtime switch off again,
  // so both creates go to the same runtime.
  g_owned->SetUI("PerfQualityValue", 6);
  g_fake.create_results = {NVSDK_NGX_Result_FAIL_InvalidParameter, NVSDK_NGX_Result_Success};
  RunFrame();
  EXPECT_EQ(g_fake.create_quality_seen, (std::vector<uint32_t>{6, 0}));
  EXPECT_TRUE(LogContains("Quality Feature-18 legacy-quality fallback: result=0x00000001"));
  EXPECT_TRUE(LogContains("feature-18 create diagnostics: result=0x00000001"));
  // The graph remembers the quality it was really made with, not the one first asked for.
  EXPECT_EQ(record_->graph_private_quality, 0);
  EXPECT_TRUE(LogContains("Feature18Quality=CompatibilityFallback(0)"));

  // Both refused: the diagnostics report the last result and the record is disabled.
  SetUp();
  g_owned->SetUI("PerfQualityValue", 6);
  g_fake.create_results = {NVSDK_NGX_Result_FAIL_InvalidParameter, NVSDK_NGX_Result_FAIL_UnsupportedParameter};
  RunFrame();
  // This is the code of the second refusal; the first one, 0xBAD00005, has been replaced by it.
  EXPECT_TRUE(LogContains("feature-18 create diagnostics: result=0xBAD00010"));
  EXPECT_EQ(record_->disable_stage, kStandaloneStageFeature18Create);
  EXPECT_TRUE(record_->explicit_retry);
}

TEST_F(NeuralFrame, ANotTrackedListGetsTheGuardAndStaysNativeUntilACaptureSucceeds) {
  g_fake.capture_status = kStateGuardNotTracked;
  RunFrame();
  // The refused capture leads to two installs, the guard first and the Reset proof second, and the
  // frame ends there without touching the runtime or the codec.
  EXPECT_EQ(Steps({"capture", "install", "runtime", "codec", "restore"}), "capture install-guard install-reset-proof");
  EXPECT_TRUE(LogContains("D3D12 command-list state guard installed: group=3 resetProof=installed"));
  EXPECT_EQ(LastStateCaptureStatus.load(), kStateGuardNotTracked);
  // No state was captured, so a restore would have nothing to give back.
  EXPECT_EQ(g_fake.restores, 0);
  EXPECT_FALSE(record_->disabled);
  ExpectThreadGivenBack();

  g_fake.trace.clear();
  // From here the list counts as tracked. The next frame installs nothing and goes on to create
  // the graph.
  g_fake.capture_status = kStateGuardSuccess;
  RunFrame();
  EXPECT_EQ(Steps({"capture", "install", "runtime", "create", "restore"}), "capture runtime create-18 restore");
  EXPECT_EQ(LastStateCaptureStatus.load(), kStateGuardSuccess);
}

TEST_F(NeuralFrame, AnExceptionInTheOwnRecordingRestoresOnceAndLeavesTheFrame) {
  CreateGraph();
  // A real exception inside the frame's recording, after the list's bindings may have been
  // changed: the restore has to run while the frame is being left.
  g_fake.decode_raises = true;
  RunFrame();
  EXPECT_EQ(Steps({"encode", "evaluate", "decode", "restore"}), "encode evaluate decode restore");
  EXPECT_EQ(g_fake.restores, 1);
  EXPECT_EQ(restore_status_, kStateGuardSuccess);
  EXPECT_TRUE(LogContains("standalone neural frame raised exception 0xE0000042"));
  EXPECT_EQ(NeuralSuccessCount.load(), 0);
  // The list and the out-slots of the thread are given back on this way out too; a slot left
  // pointing into the abandoned frame would dangle.
  ExpectThreadGivenBack();
}

TEST_F(NeuralFrame, AnUnavailableRuntimeOrParametersLeaveTheFrameNativeWithoutDisabling) {
  g_fake.runtime_ready = false;
  RunFrame();
  // The state had been captured by then, so it is restored although no work followed.
  EXPECT_EQ(Steps({"capture", "runtime", "codec", "restore"}), "capture runtime restore");
  SetUp();
  g_fake.populate_ok = false;
  RunFrame();
  EXPECT_EQ(Steps({"populate", "create", "restore"}), "populate restore");
  // Neither refusal counts as a failure of the record, so a later frame may try again without an
  // explicit retry.
  EXPECT_FALSE(record_->disabled);
  EXPECT_EQ(record_->live_neural_graph, nullptr);
}

TEST_F(NeuralFrame, ASinglePassWithCleanVelmRequestedDecodesWithoutTheCleanupPipeline) {
  CreateGraph();
  LiveSettings.clean_velm_enabled = 1;
  LiveSettings.clean_velm_cleanup_strength = 0.5f;
  // With a single pass the cleanup is not used: its pipeline is not even asked for, and the decode
  // gets strength 0 although the setting says 0.5.
  g_fake.passes = 1;
  RunFrame();
  EXPECT_EQ(CleanVelmStatus.load(), 2u);
  EXPECT_EQ(Steps({"clean-velm"}), "");
  EXPECT_EQ(g_fake.last_decode.clean_velm_strength, 0.0f);

  g_fake.trace.clear();
  g_fake.passes = 3;
  // With three passes the cleanup is requested, and its failure costs the cleanup alone: the
  // status becomes 3 and the decode still runs.
  g_fake.clean_velm_result = E_FAIL;
  RunFrame();
  EXPECT_EQ(CleanVelmStatus.load(), 3u);
  EXPECT_EQ(Steps({"clean-velm", "decode"}), "clean-velm decode");
  EXPECT_TRUE(LogContains("Clean Velm cleanup shader unavailable for this codec/device"));
}

TEST_F(NeuralFrame, AFrameTheInterceptorDidNotCaptureIsCapturedHere) {
  // Passes no capture, so the frame must read the game's parameters itself before it can create
  // the graph.
  RunFrame(false);
  EXPECT_EQ(record_->live_neural_graph, &g_neural_handle);
  // A refused capture leaves the frame native and says why.
  SetUp();
  // Without an output there is nothing to work on. The frame names the missing key and stops
  // before it captures the list's state.
  params_->Set("Output", static_cast<ID3D12Resource*>(nullptr));
  RunFrame(false);
  EXPECT_TRUE(LogContains("standalone neural path skipped native contract #1: pre=none post=missing-output"));
  EXPECT_EQ(Steps({"capture"}), "");
}

// ---- Through the evaluate interceptor, with the routes the start-up installs ----

NVSDK_NGX_Result g_genuine_result = NVSDK_NGX_Result_Success;
int g_genuine_evaluates = 0;
NVSDK_NGX_Result GenuineEvaluate(ID3D12GraphicsCommandList*, const NVSDK_NGX_Handle*, const NVSDK_NGX_Parameter*,
                                 PFN_NVSDK_NGX_ProgressCallback) {
  // Counts the calls, so a test can show that each game evaluate reached the genuine function
  // exactly once.
  ++g_genuine_evaluates;
  return g_genuine_result;
}
// Hands out g_game_handle, so the record the interceptor claims has the same key the fixture uses.
NVSDK_NGX_Result GenuineCreate(ID3D12GraphicsCommandList*, NVSDK_NGX_Feature, NVSDK_NGX_Parameter*,
                               NVSDK_NGX_Handle** out) {
  *out = &g_game_handle;
  return NVSDK_NGX_Result_Success;
}
NVSDK_NGX_Result GenuineRelease(NVSDK_NGX_Handle*) { return NVSDK_NGX_Result_Success; }

// Turns a number into a made-up entry address. The provider slot and the hooked export set are
// given the same ones, and they have to agree.
void* Addr(uintptr_t v) { return reinterpret_cast<void*>(v); }

// Plays the game's calls through the intercepted entries instead of calling the frame directly.
// The record is claimed by the interceptor's create, and the genuine functions are the three
// above.
class NeuralFrameThroughTheInterceptor : public NeuralFrame {
 protected:
  void SetUp() override {
    NeuralFrame::SetUp();
    // A skip in the base SetUp merely returned from it, so without this check the code below would
    // use a world that does not exist.
    if (IsSkipped()) return;
    // The interceptor claims its own record at the create.
    ZeroNativeFeatureRecord(record_);
    // The base fixture made the first claim in a cleared table, so its mirror entry is the one at
    // index 0.
    NativeFeatures.mirror_handles[0].store(0);
    NativeFeatures.mirror_slots[0].store(0);
    NativeFeatures.mirror_occupied.store(0);
    D3D12ProviderSlotValues slot{};
    slot.create_feature_target = Addr(0x1000);
    slot.evaluate_feature_target = Addr(0x2000);
    slot.release_feature_target = Addr(0x3000);
    slot.genuine_create_feature = reinterpret_cast<void*>(&GenuineCreate);
    slot.genuine_evaluate_feature = reinterpret_cast<void*>(&GenuineEvaluate);
    slot.genuine_release_feature = reinterpret_cast<void*>(&GenuineRelease);
    D3D12ProviderSlots[0].Store(slot);
    // Starts from an empty table and commits one generation, so no generation of an earlier test
    // can take part.
    InitHookGenerationTable(&D3D12HookGenerations);
    HookedExportSet sets[1] = {{Addr(0x100000), Addr(0x1000), Addr(0x2000), Addr(0x3000), nullptr, 1, 0, 0}};
    HookGenerationTicket ticket;
    ASSERT_TRUE(BeginHookGeneration(&D3D12HookGenerations, sets, 1, &ticket));
    CommitHookGeneration(&D3D12HookGenerations, &ticket);
    g_genuine_result = NVSDK_NGX_Result_Success;
    g_genuine_evaluates = 0;
    // Installs the routes under test, so the interceptor's last step reaches
    // RunResolvedOutputFrame.
    SetEvaluateRoutes(&ResolvedOutputEvaluateRoutes());
    NVSDK_NGX_Handle* out = nullptr;
    ASSERT_EQ(InterceptD3D12CreateFeature(0, g_world->main.list, NVSDK_NGX_Feature_SuperSampling, params_.get(), &out),
              NVSDK_NGX_Result_Success);
    ASSERT_EQ(out, &g_game_handle);
  }
  void TearDown() override {
    // Undone in front of the base TearDown, so the interceptor's routes are gone before the
    // fixture takes the services and the owned map away.
    SetEvaluateRoutes(nullptr);
    D3D12ProviderSlots[0].Store(D3D12ProviderSlotValues{});
    InitHookGenerationTable(&D3D12HookGenerations);
    NeuralFrame::TearDown();
  }
  NVSDK_NGX_Result Evaluate() {
    StateGuardSnapshot snapshot{};
    StateGuardStatus status = 0;
    ID3D12GraphicsCommandList* list = g_world->main.list;
    // COM has no call that reads a reference count, so an AddRef is paired with a Release and the
    // number the Release returns is kept.
    list->AddRef();
    const ULONG list_refs = list->Release();
    const NVSDK_NGX_Result r = InterceptD3D12EvaluateFeature(0, kNgxEntryCodeEvaluate, list, &g_game_handle,
                                                             params_.get(), nullptr, &snapshot, &status);
    // The restore double clears the tag, and an evaluate that captured nothing leaves it at 0, so
    // a nonzero tag would mean a capture that was not given back.
    EXPECT_EQ(snapshot.tag, 0u);
    // The devices the call's objects reported were kept for the call alone.
    EXPECT_EQ(CurrentThreadState()->device_answers_open, 0);
    EXPECT_EQ(CurrentThreadState()->device_answer_count, 0u);
    list->AddRef();
    EXPECT_EQ(list->Release(), list_refs) << "the list is held no longer than the call";
    return r;
  }
};

TEST_F(NeuralFrameThroughTheInterceptor, TheRoutesRunTheFrameAndTheGameAlwaysGetsItsGenuineResult) {
  const EvaluateRoutes& routes = ResolvedOutputEvaluateRoutes();
  // Two routes are replaced by the frame's own functions; the other two checked here must still be
  // the defaults.
  EXPECT_EQ(routes.run_resolved_output_frame, &RunResolvedOutputFrame);
  EXPECT_EQ(routes.classify_route_readiness, &ClassifyRouteReadiness);
  EXPECT_EQ(routes.decide_auto_placement, DefaultEvaluateRoutes().decide_auto_placement);
  EXPECT_EQ(routes.run_lean_upstream_evaluate, DefaultEvaluateRoutes().run_lean_upstream_evaluate);

  EXPECT_EQ(Evaluate(), NVSDK_NGX_Result_Success);  // creates the graph
  NativeFeatureRecord* record = FindNativeFeatureRecord(0, &g_game_handle);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->live_neural_graph, &g_neural_handle);
  g_fake.trace.clear();
  // An exception in the module's own recording must not reach the game: the call still returns the
  // genuine success.
  g_fake.decode_raises = true;  // the program's own recording raises
  EXPECT_EQ(Evaluate(), NVSDK_NGX_Result_Success);
  EXPECT_EQ(Steps({"encode", "evaluate", "decode", "restore"}), "encode evaluate decode restore");

  // A genuine failure reaches the game as it is, and no neural work runs after it.
  g_fake.trace.clear();
  g_genuine_result = NVSDK_NGX_Result_FAIL_UnsupportedInputFormat;
  EXPECT_EQ(Evaluate(), NVSDK_NGX_Result_FAIL_UnsupportedInputFormat);
  EXPECT_EQ(Steps({"capture"}), "");
  // Three evaluates of the game, three genuine calls: neither the raised exception nor the genuine
  // failure made the interceptor call again.
  EXPECT_EQ(g_genuine_evaluates, 3);
}

// ---- On the game's own guarded list, with the module's state capture and restore ----

using qvnsgtest::BindingEntries;
using qvnsgtest::EntryDifferences;
using qvnsgtest::kCopyCbv;
using qvnsgtest::kCopyExtent;
using qvnsgtest::kCopySrv;
using qvnsgtest::kCopyTable;
using qvnsgtest::kCopyUav;
using qvnsgtest::RecordedBindings;

// The game's graphics root signature: four root constants it never sets (b0), four it sets (b1),
// and a root CBV (b2), SRV (t0) and UAV (u0), at the copy program's root-view indices.
constexpr UINT kGraphicsConstants = 1;
// Ties the graphics root signature to the copy program's indices, since GameBinds uses the same
// three constants for the root views of both sides.
static_assert(kCopyCbv == 2 && kCopySrv == 3 && kCopyUav == 4);
ID3D12RootSignature* MakeGraphicsRootSignature(ID3D12Device* device) {
  D3D12_ROOT_PARAMETER parameters[5] = {};
  for (UINT i = 0; i < 2; ++i) {
    parameters[i].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
    // Register, space and number of values: four constants at b0 for the first parameter and four
    // at b1 for the second.
    parameters[i].Constants = {i, 0, 4};
  }
  parameters[kCopyCbv].ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
  parameters[kCopyCbv].Descriptor = {2, 0};
  parameters[kCopySrv].ParameterType = D3D12_ROOT_PARAMETER_TYPE_SRV;
  parameters[kCopySrv].Descriptor = {0, 0};
  parameters[kCopyUav].ParameterType = D3D12_ROOT_PARAMETER_TYPE_UAV;
  parameters[kCopyUav].Descriptor = {0, 0};
  D3D12_ROOT_SIGNATURE_DESC desc{5, parameters, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
  ID3DBlob* blob = nullptr;
  ID3DBlob* errors = nullptr;
  if (FAILED(D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &errors))) {
    // A failed serialization may still hand out a blob with the error text, which has to be
    // released.
    if (errors != nullptr) errors->Release();
    return nullptr;
  }
  ID3D12RootSignature* root_signature = nullptr;
  // A failed creation leaves the pointer null, and GameWorld::Create then gives up.
  device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), IID_ID3D12RootSignature,
                              reinterpret_cast<void**>(&root_signature));
  blob->Release();
  return root_signature;
}

// The game's world on its own device: its list with a queue, the evaluate's textures, its copy
// program's bindings over its source and destination (with root views), a second root signature
// for its graphics side, a sampler heap, a buffer its root views point into and its predication
// buffer (zero: NOT_EQUAL_ZERO lets its commands run). The module's recording is done by
// stand-ins of the codec and of the pass chain, each with its own copy program, heap and root
// signature over the module's own textures.
struct GameWorld {
  // Neither side is a multiple of 16, so the dispatches over the whole picture have to round their
  // group counts up.
  static constexpr UINT kWidth = 37, kHeight = 21;
  qvngpu::D3D12World gpu;
  ID3D12Resource *color = nullptr, *output = nullptr, *depth = nullptr, *motion = nullptr;
  ID3D12Resource *source = nullptr, *destination = nullptr, *owned_source = nullptr, *owned_destination = nullptr;
  ID3D12Resource *views = nullptr, *predicate = nullptr;
  // Three separate sets of bindings: the game's own, and one each for the codec and the pass
  // chain, so the module's recording really replaces what the game had bound.
  qvnsgtest::CopyBindings game, codec, chain;
  ID3D12RootSignature* graphics_rs = nullptr;
  ID3D12DescriptorHeap* samplers = nullptr;
  D3D12_GPU_VIRTUAL_ADDRESS address = 0;
  bool gpu_checks = true;  // vkd3d binds descriptor tables, so the copies can be read back
  // Starts as a failure, so a world whose Create never got to the install cannot pass for a
  // guarded one.
  StateGuardStatus guard = kStateGuardHookInstallFailed;
  bool reset_proof = false;

  // Hands the resource to the world's keep list and passes a null through, so that Create can test
  // its textures in one place.
  ID3D12Resource* Kept(ID3D12Resource* r) {
    if (r != nullptr) gpu.keep.push_back(r);
    return r;
  }
  ID3D12Resource* Texture(UINT w, UINT h, DXGI_FORMAT format, bool unordered, D3D12_RESOURCE_STATES state) {
    return Kept(gpu.Texture(w, h, format,
                            unordered ? D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS : D3D12_RESOURCE_FLAG_NONE, state));
  }
  bool Create() {
    if (!gpu.Create()) return false;
    ID3D12Device* d = gpu.device;
    color = Texture(64, 64, DXGI_FORMAT_R16G16B16A16_FLOAT, false, D3D12_RESOURCE_STATE_COMMON);
    output = Texture(128, 128, DXGI_FORMAT_R16G16B16A16_FLOAT, true, D3D12_RESOURCE_STATE_COMMON);
    depth = Texture(64, 64, DXGI_FORMAT_R32_FLOAT, false, D3D12_RESOURCE_STATE_COMMON);
    motion = Texture(64, 64, DXGI_FORMAT_R16G16_FLOAT, false, D3D12_RESOURCE_STATE_COMMON);
    // The sources start as copy destinations, because each picture begins with an upload; the
    // destinations start as unordered-access targets for the dispatch.
    source = Texture(kWidth, kHeight, DXGI_FORMAT_R16G16B16A16_FLOAT, false, D3D12_RESOURCE_STATE_COPY_DEST);
    destination = Texture(kWidth, kHeight, DXGI_FORMAT_R16G16B16A16_FLOAT, true, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    owned_source = Texture(kWidth, kHeight, DXGI_FORMAT_R16G16B16A16_FLOAT, false, D3D12_RESOURCE_STATE_COPY_DEST);
    owned_destination =
        Texture(kWidth, kHeight, DXGI_FORMAT_R16G16B16A16_FLOAT, true, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    // Root views take a bare address, so one 64 KiB buffer serves them all; GameBinds uses offsets
    // up to 4096. The flag is needed for the root UAVs.
    D3D12_RESOURCE_DESC buffer = qvntest::BufferDesc(65536);
    buffer.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
    views = Kept(qvntest::CreateCommitted(d, D3D12_HEAP_TYPE_DEFAULT, buffer, D3D12_RESOURCE_STATE_COMMON));
    predicate = gpu.Buffer(256, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COPY_DEST);
    ID3D12Resource* zeros = gpu.Buffer(256, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ);
    if (!color || !output || !depth || !motion || !source || !destination || !owned_source || !owned_destination ||
        !views || !predicate || !zeros) {
      return false;
    }
    void* mapped = nullptr;
    if (FAILED(zeros->Map(0, nullptr, &mapped))) return false;
    // The predicate must really hold zeros for the game's commands to run, so they are written to
    // an upload buffer and copied over.
    std::memset(mapped, 0, 256);
    zeros->Unmap(0, nullptr);
    gpu.list->CopyBufferRegion(predicate, 0, zeros, 0, 256);
    qvngpu::D3D12World::Transition(gpu.list, predicate, D3D12_RESOURCE_STATE_COPY_DEST,
                                   D3D12_RESOURCE_STATE_PREDICATION);
    if (!game.Create(d, source, destination, true) || !codec.Create(d, owned_source, owned_destination) ||
        !chain.Create(d, owned_source, owned_destination)) {
      return false;
    }
    graphics_rs = MakeGraphicsRootSignature(d);
    D3D12_DESCRIPTOR_HEAP_DESC hd{D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, 4, D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    d->CreateDescriptorHeap(&hd, IID_ID3D12DescriptorHeap, reinterpret_cast<void**>(&samplers));
    if (graphics_rs == nullptr || samplers == nullptr) return false;
    address = views->GetGPUVirtualAddress();
    // The guard and the Reset proof on the game's list, as the frame installs them on its first
    // not-tracked capture; the list's next Reset (in Run) begins a complete epoch.
    guard = StateGuardInstallStatus(InstallCommandListStateGuard(gpu.list));
    reset_proof = InstallCommandListResetProof(gpu.list);
    bool known = false;
    // The read-backs are judged unless the lack of descriptor indexing is certain: an answer that
    // is not known counts as yes.
    gpu_checks = qvngpu::VulkanOffersDescriptorIndexing(&known) || !known;
    return gpu.Run();
  }
};
GameWorld* g_game = nullptr;

// The guard's record as named text entries, the same form GameBinds returns, so the two can be
// compared entry by entry.
BindingEntries Recorded(ID3D12GraphicsCommandList* list) { return RecordedBindings::Of(list).Entries(); }

// The game's bindings, call by call, with the entry each call leaves in the guard's record.
BindingEntries GameBinds(ID3D12GraphicsCommandList* list) {
  using qvnsgtest::AddressText;
  using qvnsgtest::PointerText;
  const GameWorld& w = *g_game;
  BindingEntries e;
  list->SetPipelineState(w.game.pipeline);
  e["pipeline"] = "state " + PointerText(w.game.pipeline);
  // Both heaps go into one call, because a call to SetDescriptorHeaps replaces the heaps set
  // before it.
  ID3D12DescriptorHeap* heaps[] = {w.game.heap, w.samplers};
  list->SetDescriptorHeaps(2, heaps);
  e["resource heap"] = PointerText(w.game.heap);
  e["sampler heap"] = PointerText(w.samplers);

  list->SetComputeRootSignature(w.game.root_signature);
  e["compute root signature"] = PointerText(w.game.root_signature);
  list->SetComputeRootDescriptorTable(kCopyTable, w.game.table);
  e["compute[0]"] = AddressText("table", w.game.table.ptr);
  const UINT extent[2] = {GameWorld::kWidth, GameWorld::kHeight};
  list->SetComputeRoot32BitConstants(kCopyExtent, 2, extent, 0);
  list->SetComputeRoot32BitConstant(kCopyExtent, 77, 3);  // value 2 stays unset
  e["compute[1]"] = "constants";
  // There is no entry for constant 2, which the game left unset. A record or a restore that gave
  // it a value would show up as a difference.
  e["compute[1] constant 0"] = std::to_string(GameWorld::kWidth);
  e["compute[1] constant 1"] = std::to_string(GameWorld::kHeight);
  e["compute[1] constant 3"] = "77";
  // Each root view gets an offset of its own, so a view restored to the wrong slot or side is
  // noticed. The offsets are multiples of 256, as constant buffer views require.
  list->SetComputeRootConstantBufferView(kCopyCbv, w.address + 256);
  e["compute[2]"] = AddressText("cbv", w.address + 256);
  list->SetComputeRootShaderResourceView(kCopySrv, w.address + 512);
  e["compute[3]"] = AddressText("srv", w.address + 512);
  list->SetComputeRootUnorderedAccessView(kCopyUav, w.address + 1024);
  e["compute[4]"] = AddressText("uav", w.address + 1024);

  // vkd3d 1.6 keeps one set of descriptors and push constants for both sides of the list: a
  // graphics descriptor table on the same heap, or graphics root constants over the offsets of the
  // compute ones, take the game's compute bindings away from its next dispatch (seen without any
  // of the module's work in between). The game's graphics side thus has no table, and its
  // constants lie behind four it leaves unset.
  list->SetGraphicsRootSignature(w.graphics_rs);
  e["graphics root signature"] = PointerText(w.graphics_rs);
  // Three values are written from position 1 and the 8 afterwards at position 0, so the record has
  // to merge two calls into 8, 5, 6, 7.
  const UINT values[3] = {5, 6, 7};
  list->SetGraphicsRoot32BitConstants(kGraphicsConstants, 3, values, 1);
  list->SetGraphicsRoot32BitConstant(kGraphicsConstants, 8, 0);
  e["graphics[1]"] = "constants";
  e["graphics[1] constant 0"] = "8";
  e["graphics[1] constant 1"] = "5";
  e["graphics[1] constant 2"] = "6";
  e["graphics[1] constant 3"] = "7";
  list->SetGraphicsRootConstantBufferView(kCopyCbv, w.address + 2048);
  e["graphics[2]"] = AddressText("cbv", w.address + 2048);
  list->SetGraphicsRootShaderResourceView(kCopySrv, w.address + 3072);
  e["graphics[3]"] = AddressText("srv", w.address + 3072);
  list->SetGraphicsRootUnorderedAccessView(kCopyUav, w.address + 4096);
  e["graphics[4]"] = AddressText("uav", w.address + 4096);

  list->SetPredication(w.predicate, 0, D3D12_PREDICATION_OP_NOT_EQUAL_ZERO);
  // The op is written as its number: NOT_EQUAL_ZERO is 1.
  e["predication"] = PointerText(w.predicate) + "+0 op 1";
  return e;
}

void PassesThroughTheThread() {
  ThreadState* state = CurrentThreadState();
  // The same rule as in the evaluate double: the thread's out-slot gets the pass count when the
  // chain reports success, and is left alone otherwise.
  if (state->nested_pair_pass_count_out != nullptr && IsolatedCallLow(g_fake.evaluate_result) == 1) {
    *state->nested_pair_pass_count_out = g_fake.passes;
  }
}

// The module's state services (real capture and restore on the guard's record, the real guard
// and Reset-proof installs), counted; the codec's encode and decode and the pass chain record
// real commands with their own bindings; the rest are the doubles above.
const NeuralFrameServices& GuardedServices() {
  static const NeuralFrameServices services = [] {
    // Starts from the doubles and replaces some members by name, so a service not mentioned below
    // keeps its double.
    NeuralFrameServices s = kFakeServices;
    s.capture_state = [](ID3D12GraphicsCommandList* list, StateGuardSnapshot* snapshot) {
      Trace("capture");
      return ModuleNeuralFrameServices().capture_state(list, snapshot);
    };
    s.restore_state = [](StateRestoreScope* scope) {
      // The tag is looked at before the call is passed on. The module's restore keeps the tag, so
      // a second restore of the same snapshot would be counted here, and a count of 1 really means
      // one call.
      if (scope->snapshot != nullptr && scope->snapshot->tag != 0) {
        Trace("restore");
        ++g_fake.restores;
      }
      ModuleNeuralFrameServices().restore_state(scope);
    };
    s.list_mutation = ModuleNeuralFrameServices().list_mutation;
    s.install_state_guard = [](ID3D12GraphicsCommandList* list) {
      Trace("install-guard");
      return ModuleNeuralFrameServices().install_state_guard(list);
    };
    s.install_reset_proof = [](ID3D12GraphicsCommandList* list) {
      Trace("install-reset-proof");
      return ModuleNeuralFrameServices().install_reset_proof(list);
    };
    s.encode = [](Fp16Codec*, ID3D12GraphicsCommandList* list, ID3D12Resource*, const CodecEncodeParameters&) {
      Trace("encode");
      // An extent of 1x1 copies a single texel. That texel is what the read-back later checks, so
      // even a frame that ends at a failed encode leaves a visible result.
      g_game->codec.Bind(list, 1, 1);  // the first texel of the module's own source
      list->Dispatch(1, 1, 1);
      return g_fake.encode_result;
    };
    s.evaluate = [](NativeFeatureRecord*, Fp16Codec*, const NativeEvaluateCapture*, ID3D12GraphicsCommandList* list,
                    ID3D12Device*, int32_t*) -> IsolatedCallResult {
      Trace("evaluate");
      g_game->chain.Bind(list, 1, 1);
      // Disturbs the graphics side too, with another root signature and a constant, so the restore
      // has to bring back both sides of the list.
      list->SetGraphicsRootSignature(g_game->chain.root_signature);
      list->SetGraphicsRoot32BitConstant(kCopyExtent, 9, 0);
      list->Dispatch(1, 1, 1);
      PassesThroughTheThread();
      return g_fake.evaluate_result;
    };
    s.decode = [](Fp16Codec*, ID3D12GraphicsCommandList* list, ID3D12Resource*, const CodecDecodeParameters&) {
      Trace("decode");
      // Binds for the whole picture, unlike the encode and the chain with their single texel.
      g_game->codec.Bind(list, GameWorld::kWidth, GameWorld::kHeight);
      list->Dispatch((GameWorld::kWidth + 15) / 16, (GameWorld::kHeight + 15) / 16, 1);
      // Raised after the dispatch was recorded, so the list already holds the module's bindings
      // when the exception leaves the decode.
      if (g_fake.decode_raises) RaiseException(kRaised, 0, 0, nullptr);
      return g_fake.decode_result;
    };
    return s;
  }();
  return services;
}

// Runs the frame on a list that the module's state guard really watches. The bindings are captured
// and restored by the module's services, and the outcome is judged both from the guard's record
// and from what the GPU copied.
class NeuralFrameOnTheGamesList : public NeuralFrame {
 protected:
  static void SetUpTestSuite() {
    NeuralFrame::SetUpTestSuite();
    // The game's world is made once and kept. Without the base world it is not tried, because
    // SetUp skips anyway.
    if (g_game != nullptr || g_world == nullptr) return;
    auto* world = new GameWorld;
    if (world->Create()) g_game = world;
  }
  void SetUp() override {
    NeuralFrame::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (g_game == nullptr) GTEST_SKIP() << "the game's Direct3D 12 world could not be made";
    // The installs took place in GameWorld::Create; their outcomes are judged here, so a refused
    // guard fails the test instead of skipping it.
    ASSERT_EQ(g_game->guard, kStateGuardSuccess) << StateGuardStatusName(g_game->guard);
    ASSERT_TRUE(g_game->reset_proof);
    // The evaluate on the game's device.
    params_->Set("Color", g_game->color);
    params_->Set("Output", g_game->output);
    params_->Set("Depth", g_game->depth);
    params_->Set("MotionVectors", g_game->motion);
    const char* reason = nullptr;
    ASSERT_TRUE(CaptureNativeSrEvaluate(params_.get(), record_, &capture_, &reason)) << reason;
    game_list_ = g_game->gpu.list;
    // Replaces the plain doubles that the base SetUp installed, so it has to come after that call.
    SetNeuralFrameServicesForTesting(&GuardedServices());
  }

  // The game's next dispatch on the bindings it set before the frame, nothing bound again; then
  // the list runs (and is reopened by a proven Reset, a new epoch). True when the game's source
  // arrived whole in its destination; `owned_first` is the first texel of the module's own
  // destination.
  bool GamesNextDispatchCopies(const std::vector<uint64_t>& texels, uint64_t* owned_first) {
    GameWorld& w = *g_game;
    ID3D12GraphicsCommandList* list = w.gpu.list;
    // Rounds up to whole groups of 16: width 37 gives 3 and height 21 gives 2. No binding is set
    // before it, so it runs on whatever the frame left on the list.
    list->Dispatch((GameWorld::kWidth + 15) / 16, (GameWorld::kHeight + 15) / 16, 1);
    // Ends the predication, so the read-back copies below do not depend on the predicate.
    list->SetPredication(nullptr, 0, D3D12_PREDICATION_OP_EQUAL_ZERO);
    for (ID3D12Resource* t : {w.destination, w.owned_destination}) {
      qvngpu::D3D12World::Transition(list, t, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
    }
    ID3D12Resource* readback = w.gpu.RecordReadBack(w.destination, GameWorld::kWidth, GameWorld::kHeight);
    ID3D12Resource* owned_readback = w.gpu.RecordReadBack(w.owned_destination, GameWorld::kWidth, GameWorld::kHeight);
    for (ID3D12Resource* t : {w.destination, w.owned_destination}) {
      qvngpu::D3D12World::Transition(list, t, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    }
    // The pictures go back to the state in which the next upload expects them; the destinations
    // were returned to theirs just above.
    for (ID3D12Resource* t : {w.source, w.owned_source}) {
      qvngpu::D3D12World::Transition(list, t, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE,
                                     D3D12_RESOURCE_STATE_COPY_DEST);
    }
    // The read-back buffers hold the picture once the recorded list has run, so they are read
    // after this call and not before.
    EXPECT_TRUE(w.gpu.Run()) << "the game's list did not run";
    const std::vector<uint64_t> result =
        qvngpu::D3D12World::ReadBack(readback, GameWorld::kWidth, GameWorld::kHeight);
    *owned_first = qvngpu::D3D12World::ReadBack(owned_readback, GameWorld::kWidth, GameWorld::kHeight)[0];
    size_t copied = 0;
    for (size_t i = 0; i < texels.size(); ++i) copied += result[i] == texels[i];
    // One wrong texel is enough for a failure, so a copy over a wrong extent is noticed as well.
    return copied == texels.size();
  }

  // This frame's pictures: the game's source and the module's own, both different from every
  // earlier frame's; uploaded on the game's list.
  void UploadPictures(uint64_t frame, std::vector<uint64_t>* texels, std::vector<uint64_t>* owned) {
    GameWorld& w = *g_game;
    *texels = qvngpu::Pattern(GameWorld::kWidth, GameWorld::kHeight);
    *owned = *texels;
    // Flips the low six bits of each of the four 16-bit channels by the frame number, and for the
    // module's picture the six bits above them. Frame 1 gives the masks 0x0001 and 0x0040 per
    // channel, so the two pictures differ for frames 1 to 63.
    for (uint64_t& t : *texels) t ^= (frame & 0x3F) * 0x0001000100010001ull;
    for (uint64_t& t : *owned) t ^= ((frame & 0x3F) << 6) * 0x0001000100010001ull;
    w.gpu.RecordUpload(w.source, GameWorld::kWidth, GameWorld::kHeight, *texels);
    w.gpu.RecordUpload(w.owned_source, GameWorld::kWidth, GameWorld::kHeight, *owned);
    for (ID3D12Resource* t : {w.source, w.owned_source}) {
      qvngpu::D3D12World::Transition(w.gpu.list, t, D3D12_RESOURCE_STATE_COPY_DEST,
                                     D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    }
  }
  static uint64_t NextPictureFrame() {
    // Counts on across the cases, so a picture left in a destination by an earlier case cannot
    // pass for the present one. The first number is 1, since a mask of 0 would make both pictures
    // alike.
    static uint64_t frame = 0;
    return ++frame;
  }
};

// One way out of a frame whose state capture succeeded, with the steps it must show.
struct WayOut {
  const char* name;
  bool with_graph;
  void (*arrange)();
  const char* steps;
  // True also for a failed encode: its double records the dispatch before it reports the failure,
  // so the module's texel still has to arrive.
  bool owned_work;  // the module recorded its own work into the list
};

// The steps cover the list's own work alone; runtime, codec and create steps are filtered out,
// which is why the deferred and the unavailable case look the same.
const WayOut kWaysOut[] = {
    {"success", true, [] {}, "capture encode evaluate decode restore", true},
    {"graph created, first evaluation deferred", false, [] {}, "capture restore", false},
    {"runtime unavailable", false, [] { g_fake.runtime_ready = false; }, "capture restore", false},
    {"encode failure", true, [] { g_fake.encode_result = E_FAIL; }, "capture encode restore", true},
    {"non-1 result of the pass chain", true,
     [] { g_fake.evaluate_result = NVSDK_NGX_Result_FAIL_PlatformError; }, "capture encode evaluate restore", true},
    {"exception in the pass chain", true,
     [] { g_fake.evaluate_result = (uint64_t{kRaised} << 32) | NVSDK_NGX_Result_FAIL_PlatformError; },
     "capture encode evaluate restore", true},
    {"decode failure", true, [] { g_fake.decode_result = E_FAIL; }, "capture encode evaluate decode restore", true},
    {"exception in the own recording", true, [] { g_fake.decode_raises = true; },
     "capture encode evaluate decode restore", true},
};

// On every way out of a frame whose capture succeeded, the guard's record of the game's list
// after the frame holds each binding the game set, with its value, and nothing of the module's;
// the restore ran exactly once; and the game's next dispatch, nothing bound again, copies its own
// source on the GPU.
TEST_F(NeuralFrameOnTheGamesList, OnEveryWayOutTheGamesBindingsComeBackOnceAndItsNextDispatchWorks) {
  for (const WayOut& c : kWaysOut) {
    SCOPED_TRACE(c.name);
    SetUp();
    ID3D12GraphicsCommandList* list = game_list_;
    std::vector<uint64_t> texels, owned;
    const uint64_t frame = NextPictureFrame();
    // Uploaded before the game binds its state, so the copies and barriers are not subject to the
    // predication set there.
    UploadPictures(frame, &texels, &owned);
    const BindingEntries game = GameBinds(list);
    // The later comparisons rest on the guard's record, so it has to match the game's calls before
    // the frame is judged by it.
    ASSERT_EQ(EntryDifferences(game, Recorded(list)), "") << "the guard did not record the game's calls";
    // The creating frame runs on this list too, with its own capture and restore, and the game
    // does not bind again after it.
    if (c.with_graph) CreateGraph();
    c.arrange();

    const BindingEntries before = Recorded(list);
    RunFrame();
    const BindingEntries after = Recorded(list);

    EXPECT_EQ(Steps({"capture", "encode", "evaluate", "decode", "restore"}), c.steps);
    EXPECT_EQ(g_fake.restores, 1);
    EXPECT_EQ(restore_status_, kStateGuardSuccess) << StateGuardStatusName(restore_status_);
    EXPECT_EQ(snapshot_restore_state_, kSnapshotDone);
    EXPECT_EQ(EntryDifferences(before, after), "") << "the game's bindings before -> after the frame";
    // The second comparison is against what the game set and not just the state before this frame,
    // so a loss in the creating frame would be noticed too.
    EXPECT_EQ(EntryDifferences(game, after), "");
    const StateGuardRecord* record = FindStateGuardRecord(list);
    ASSERT_NE(record, nullptr);
    // A capture still marked as active, or a mutation still noted for the list, would show that
    // the frame was left half closed.
    EXPECT_EQ(record->capture_active, 0u);
    EXPECT_EQ(GetCommandListMutation(list), kMutationNone);
    EXPECT_EQ(NeuralSuccessCount.load(), std::string(c.name) == "success" ? 1 : 0);
    ExpectThreadGivenBack();
    // The restore is one-shot: the epoch is open for the next frame's capture.
    StateGuardSnapshot again;
    // A second capture and restore by hand, after the frame's own; their restore must also leave
    // the game's bindings in place for the dispatch below.
    PrepareEmptySnapshot(&again);
    EXPECT_EQ(CaptureCommandListState(list, &again), kStateGuardSuccess);
    EXPECT_EQ(RestoreCommandListState(&again), kStateGuardSuccess);

    uint64_t owned_first = 0;
    // Also runs and reopens the list, so the next case starts on a new epoch with the textures in
    // their first states.
    const bool copied = GamesNextDispatchCopies(texels, &owned_first);
    if (g_game->gpu_checks) {
      EXPECT_TRUE(copied) << "the game's next dispatch did not run on the game's bindings";
      // Without work of its own, the module left its destination as earlier cases had it, so there
      // is no texel to compare.
      if (c.owned_work) {
        EXPECT_EQ(owned_first, owned[0]) << "the module's own copy ran on its own bindings";
      }
    }
    TearDown();
  }
  if (!g_game->gpu_checks) std::printf("vkd3d binds no descriptor tables here: the read-backs were not judged\n");
}

// A list the guard does not track yet gets the guard and the Reset proof and stays native; in the
// same epoch the capture is refused as incomplete; after the list's next Reset the frame captures,
// runs and restores the game's bindings.
TEST_F(NeuralFrameOnTheGamesList, AnUntrackedListIsGuardedAndItsNextEpochRunsTheChain) {
  // A list made here was not seen by the guard, unlike the one in GameWorld, whose guard was
  // installed at creation.
  ID3D12Device* device = g_game->gpu.device;
  ID3D12CommandAllocator* allocator = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;
  ASSERT_EQ(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_ID3D12CommandAllocator,
                                           reinterpret_cast<void**>(&allocator)),
            S_OK);
  ASSERT_EQ(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr,
                                      IID_ID3D12GraphicsCommandList, reinterpret_cast<void**>(&list)),
            S_OK);
  game_list_ = list;
  // These calls precede the guard, so it cannot know them; this is why the epoch counts as
  // incomplete once the guard is in place.
  GameBinds(list);
  RunFrame();
  EXPECT_EQ(Steps({"capture", "install", "encode", "restore"}), "capture install-guard install-reset-proof");
  EXPECT_TRUE(LogContains("D3D12 command-list state guard installed: group="));
  EXPECT_TRUE(LogContains("resetProof=installed; native output kept until a complete recording epoch is observed"));
  EXPECT_EQ(LastStateCaptureStatus.load(), kStateGuardNotTracked);
  EXPECT_NE(FindStateGuardRecord(list), nullptr);

  g_fake.trace.clear();
  RunFrame();
  // The list is known now, so nothing is installed a second time, but the capture is still refused
  // because the recording began unobserved.
  EXPECT_EQ(Steps({"capture", "install", "encode", "restore"}), "capture");
  EXPECT_EQ(LastStateCaptureStatus.load(), kStateGuardIncompleteEpoch);
  EXPECT_TRUE(LogContains("reason=incomplete-recording-epoch mutation=none; genuine native DLSS output preserved"));
  EXPECT_EQ(g_fake.restores, 0);
  EXPECT_FALSE(record_->disabled);

  // The order is that of Direct3D 12: the list is closed before its allocator is reset, and the
  // allocator is reset before the list records into it again. The list was not submitted, so there
  // is no GPU work to wait for.
  ASSERT_EQ(list->Close(), S_OK);
  ASSERT_EQ(allocator->Reset(), S_OK);
  ASSERT_EQ(list->Reset(allocator, nullptr), S_OK);  // proven: the epoch is complete
  // The Reset cleared the bindings, so the game binds again, this time with the guard watching
  // from the first call.
  const BindingEntries game = GameBinds(list);
  // Two frames in one epoch: the first creates the graph and defers the evaluation, the second
  // runs the chain. One binding by the game has to survive both restores.
  for (const char* steps : {"capture restore", "capture encode evaluate decode restore"}) {
    SCOPED_TRACE(steps);
    g_fake.trace.clear();
    g_fake.restores = 0;
    RunFrame();
    EXPECT_EQ(Steps({"capture", "install", "encode", "evaluate", "decode", "restore"}), steps);
    EXPECT_EQ(g_fake.restores, 1);
    EXPECT_EQ(restore_status_, kStateGuardSuccess);
    EXPECT_EQ(EntryDifferences(game, Recorded(list)), "");
  }
  EXPECT_EQ(NeuralSuccessCount.load(), 1);
  // Errors made while recording are reported by Close, so this one result covers the commands
  // recorded since the Reset.
  EXPECT_EQ(list->Close(), S_OK) << "vkd3d accepted every call";
  list->Release();
  allocator->Release();
}

}  // namespace
