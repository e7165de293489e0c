// The Present fallback route with doubles of every service it asks of the module, the host and
// the Direct3D 12 objects: the gates in their order with their skip reasons and lines, the colour
// contracts of the swapchain's colour space, the creation on the first Present and the evaluation
// on the next, the barriers around the work, the contract changes, the failures, and the words
// and references the route gives back on every way out.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "control/frame_generation_transition.h"
#include "control/graph_rebuild.h"
#include "control/graph_teardown_state.h"
#include "control/placement.h"
#include "control/present_fallback.h"
#include "control/present_owner.h"
#include "control/present_route_instance.h"
#include "gpu/codec_object/fp16_codec.h"
#include "host/addon_state.h"
#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "intercept/competing_provider.h"
#include "intercept/thread/thread_state.h"
#include "ngx/features/evaluate_routing.h"
#include "ngx/features/resolved_output_frame.h"
#include "ngx/geometry/parameter_access.h"
#include "ngx/pairs/pass_balance.h"
#include "ngx/parameter_map.h"
#include "testbed/fake_host/fake_objects.h"
#include "tests/unit/support/log_capture.h"

// The discovery worker is not part of this program.
namespace qvn {
// An empty body is enough for the link, so a wake asked for by the code under test has no effect
// here and no test can observe it.
void WakeDiscoveryWorker() {}
}  // namespace qvn

namespace {

using namespace qvn;
using qvntest::LogContains;

// Stand-ins the doubles hand out; the route never calls into them itself.
ID3D12Device* const kDevice = reinterpret_cast<ID3D12Device*>(0x1000);
// Differs from kDevice in address alone, which is all the same_object double compares. It plays
// the foreign device in the endpoint test and the wrong device in the contract comparison.
ID3D12Device* const kOtherDevice = reinterpret_cast<ID3D12Device*>(0x1100);
ID3D12Resource* const kDepth = reinterpret_cast<ID3D12Resource*>(0x2000);
ID3D12Resource* const kMotion = reinterpret_cast<ID3D12Resource*>(0x2100);
ID3D12Resource* const kBackBuffer = reinterpret_cast<ID3D12Resource*>(0x3000);
ID3D12GraphicsCommandList* const kList = reinterpret_cast<ID3D12GraphicsCommandList*>(0x4000);
ID3D12CommandQueue* const kQueue = reinterpret_cast<ID3D12CommandQueue*>(0x4100);
Fp16Codec* const kCodec = reinterpret_cast<Fp16Codec*>(0x5000);
// The create_pair double hands out the address of this handle and its content is not read here.
// Tests recognise a created instance by comparing that address.
NVSDK_NGX_Handle g_handle{};
// The display epoch each test starts in. SetUp gives it to DisplayEpoch and to the guide, while
// the last success and dispatch epochs start at 1, so neither looks like work already done in this
// epoch.
constexpr int64_t kEpoch = 7;

// The world the doubles answer from, and what they were asked.
struct Doubles {
  // When false, take_guide returns false with an empty snapshot, and Present() then expects no
  // guide references to be released.
  bool guide_held = true;
  struct PresentGuideSnapshot guide {};
  ID3D12GraphicsCommandList* list = kList;
  ID3D12Resource* back_buffer = kBackBuffer;
  // Null here would mean that resource_device hands out no reference, so the count in
  // device_references stays in step with what the route has to release.
  ID3D12Device* buffer_device = kDevice;
  D3D12_RESOURCE_DESC desc{};
  NativeFrameGenerationPresence presence{};
  bool runtime = true;
  bool codec = true;
  // Stays in step with the requested size and work scale by hand: Resize and the work-scale test
  // change these facts together with the settings. The text at the end turns up in the encode
  // failure line.
  NeuralCodecFacts facts{640, 360, 100, 10, 10, "codec status"};
  NVSDK_NGX_Result create_result = NVSDK_NGX_Result_Success;
  uint32_t evaluate_result = NVSDK_NGX_Result_Success;
  // Reaches the route through the thread's pass-count slot and not through a return value. The
  // success line prints it as passes=4.
  int32_t passes = 4;
  HRESULT encode_result = S_OK;
  HRESULT decode_result = S_OK;
  HRESULT copy_result = S_OK;
  bool decode_raises = false;
  // A real parameter map and not a double, so values such as Reset and PerfQualityValue travel
  // through the same accessors the tests use to set and read them.
  std::unique_ptr<NgxParameterMap> owned = std::make_unique<NgxParameterMap>();

  // The order of the calls that matter, compared as a whole by the tests. Doubles that merely
  // answer a question, such as describe or current_back_buffer, leave no entry, so a trace holding
  // just take_guide does not mean that nothing else was asked.
  std::vector<std::string> trace;
  // Counts the non-null objects given back. Present() compares its growth with the references
  // handed out during the same call.
  int releases = 0;
  int device_references = 0;  // handed out by resource_device
  int create_calls = 0;
  std::vector<std::pair<D3D12_RESOURCE_STATES, D3D12_RESOURCE_STATES>> transitions;
  CodecEncodeParameters encode{};
  CodecDecodeParameters decode{};
  // Stays at -1 until an evaluation reads Reset, which keeps "not evaluated" apart from "evaluated
  // without a reset".
  int32_t owned_reset_at_evaluate = -1;
  bool evaluate_saw_slots = false;
};
// The services are plain function pointers made from lambdas without captures, so they cannot
// carry state and reach the current test's world through this pointer. It is set in SetUp and null
// between tests.
Doubles* g = nullptr;

// The initialisers are matched by position, so their order has to follow the members of
// PresentFallbackServices. Two entries of the same signature could be swapped without a compile
// error; the names in the comments are the guide when one is added or moved.
const PresentFallbackServices kDoubles{
    /*take_guide=*/[](struct PresentGuideSnapshot* out) {
      // Recorded before the answer is chosen, so a Present without a guide still leaves this entry
      // in the trace.
      g->trace.push_back("take_guide");
      *out = g->guide_held ? g->guide : (struct PresentGuideSnapshot){};
      return g->guide_held;
    },
    /*release=*/[](IUnknown* object) { g->releases += object != nullptr ? 1 : 0; },
    /*immediate_list=*/[](hostabi::command_queue*) { return g->list; },
    /*native_queue=*/[](hostabi::command_queue*) { return kQueue; },
    /*flush_immediate=*/[](hostabi::command_queue*) { g->trace.push_back("flush"); },
    /*current_back_buffer=*/[](hostabi::swapchain*) { return g->back_buffer; },
    /*resource_device=*/[](ID3D12Resource*) {
      // Stands for the reference a real device query adds. Without the count, Present() could not
      // tell a released back buffer device from an extra release.
      g->device_references += g->buffer_device != nullptr ? 1 : 0;
      return g->buffer_device;
    },
    /*describe=*/[](ID3D12Resource*, D3D12_RESOURCE_DESC* out) {
      *out = g->desc;
      return true;
    },
    /*same_object=*/[](const void* a, const void* b) { return a != nullptr && a == b; },
    /*frame_generation_presence=*/[] { return g->presence; },
    /*install_proofs=*/[](ID3D12CommandQueue*, ID3D12GraphicsCommandList*) { g->trace.push_back("proofs"); },
    /*ensure_runtime=*/[](intptr_t, bool force_isolated, ID3D12GraphicsCommandList*) {
      // The entry shows which kind of runtime was asked for. The traces expect the isolated one,
      // so a change of that argument fails them.
      g->trace.push_back(force_isolated ? "runtime isolated" : "runtime");
      return g->runtime;
    },
    /*owned_parameters=*/[]() -> NVSDK_NGX_Parameter* { return g->owned.get(); },
    /*acquire_codec=*/[](ID3D12Device*, ID3D12Resource*, uint32_t w, uint32_t h, uint32_t percent) {
      // Puts the request into the trace as text, for example "codec 640x360@100", so a wrong size
      // or work scale fails the same comparison as a wrong order.
      g->trace.push_back("codec " + std::to_string(w) + "x" + std::to_string(h) + "@" + std::to_string(percent));
      return g->codec ? kCodec : nullptr;
    },
    /*describe_codec=*/[](const Fp16Codec*) { return g->facts; },
    /*populate=*/[](const Fp16Codec*, const NVSDK_NGX_Parameter* game, const NativeEvaluateCapture* capture,
                    uint32_t) {
      // Starts at -1 so that a Reset the accessor does not write shows up as reset=-1 in the trace
      // instead of passing for a reset of 0.
      int32_t reset = -1;
      ngxparam::GetInt(game, "Reset", &reset);
      // The evaluate double later reads Reset from the parameters it is given. This copy is what
      // lets a test follow a pending reset from the game-side map through to the evaluation.
      ngxparam::SetInt(g->owned.get(), "Reset", reset);  // as the module's population does
      g->trace.push_back("populate reset=" + std::to_string(reset) + " output=" +
                         std::to_string(capture->output_width) + "x" + std::to_string(capture->output_height));
      return true;
    },
    /*create_pair=*/[](ID3D12GraphicsCommandList*, NVSDK_NGX_Parameter*, NVSDK_NGX_Handle** out) {
      g->trace.push_back("create");
      // Counted for each attempt, failed ones included, so the retry at quality 0 makes two calls
      // out of one Present.
      ++g->create_calls;
      *out = g->create_result == NVSDK_NGX_Result_Success ? &g_handle : nullptr;
      // A failed result comes with a null handle, set just above. That combination is what sends
      // the route into its compatibility retry.
      return g->create_result;
    },
    /*evaluate=*/[](ID3D12GraphicsCommandList*, const NVSDK_NGX_Handle*, const NVSDK_NGX_Parameter* parameters) {
      g->trace.push_back("evaluate");
      ThreadState* state = CurrentThreadState();
      // Sampled during the call because the route puts the slot back before it returns; afterwards
      // Present() can see the restored value and nothing of the one used here.
      g->evaluate_saw_slots = state->nested_pair_pass_count_out != nullptr;
      // The count is written on success alone, so a failed evaluation leaves the slot as the route
      // prepared it. The null check lets a missing slot show up as a failed expectation instead of
      // a crash.
      if (g->evaluate_result == NVSDK_NGX_Result_Success && state->nested_pair_pass_count_out != nullptr) {
        *state->nested_pair_pass_count_out = g->passes;
      }
      ngxparam::GetInt(parameters, "Reset", &g->owned_reset_at_evaluate);
      return static_cast<IsolatedCallResult>(g->evaluate_result);
    },
    /*transition=*/[](ID3D12GraphicsCommandList*, ID3D12Resource*, D3D12_RESOURCE_STATES before,
                      D3D12_RESOURCE_STATES after) {
      g->trace.push_back("transition");
      // Keeps the before and after states in order, so a test can check that the second transition
      // undoes the first.
      g->transitions.push_back({before, after});
    },
    /*encode=*/[](Fp16Codec*, ID3D12GraphicsCommandList*, ID3D12Resource*, const CodecEncodeParameters& p) {
      g->trace.push_back("encode");
      // The parameters are kept even when the result is a failure, because the copy is made before
      // encode_result is returned.
      g->encode = p;
      return g->encode_result;
    },
    /*ensure_clean_velm=*/[](Fp16Codec*) -> HRESULT { return S_OK; },
    /*decode=*/[](Fp16Codec*, ID3D12GraphicsCommandList*, const CodecDecodeParameters& p) {
      g->trace.push_back("decode");
      g->decode = p;
      // A structured exception, not a C++ one, raised after the call has been traced and its
      // parameters stored. It arrives while the back buffer is out of the PRESENT state and the
      // thread's words are borrowed, which is when the route's clean-up has the most to give back.
      if (g->decode_raises) RaiseException(0xE0000042, 0, 0, nullptr);
      return g->decode_result;
    },
    /*copy_back=*/[](Fp16Codec*, ID3D12GraphicsCommandList*, ID3D12Resource*) {
      g->trace.push_back("copy_back");
      return g->copy_result;
    },
};

// Builds a world in which the gates let the route through, so a test changes one thing and sees
// its effect alone. Much of the state is process-wide and survives a test, which is why SetUp
// writes it out in full instead of relying on defaults.
class PresentFallback : public testing::Test {
 protected:
  void SetUp() override {
    doubles_ = std::make_unique<Doubles>();
    // Has to point at the new world before the route can call a double, since the doubles
    // dereference it without a check.
    g = doubles_.get();
    // Tests expect exact values such as skips of 1 or count=1 in a line, so counters and the
    // shared instance must not carry over from the test before.
    ResetPresentFallbackForTesting();
    SetPresentFallbackServicesForTesting(&kDoubles);
    struct PresentGuideSnapshot& guide = g->guide;
    // A snapshot that satisfies the guide gates: valid, of the current epoch, from an eligible
    // source, with both resources readable and an output equal to the back buffer. The gate cases
    // each spoil part of it.
    guide.valid = 1;
    guide.epoch = kEpoch;
    // An arbitrary starting number; the exact-frame test checks that the route remembers it as
    // consumed and then moves to 4 for a fresh guide.
    guide.sequence = 3;
    guide.source_kind = kPresentSourceSuperResolution;
    guide.feature_type = 1;
    guide.device = kDevice;
    guide.guide_depth = kDepth;
    guide.guide_motion = kMotion;
    guide.render_width = 320;
    guide.render_height = 180;
    guide.output_width = 640;
    guide.output_height = 360;
    guide.depth_barrier_seen = guide.depth_readable = guide.motion_barrier_seen = guide.motion_readable = 1;
    guide.barrier_count = 2;
    guide.hook_slot = 0;
    // An easily recognised value that the tests follow from the guide into the instance's
    // create_flags and the contract comparison.
    guide.native_create_flags = 0xA;
    // The accepted shape of a back buffer: a two-dimensional, single-sample texture with one mip
    // level, at the swapchain's size. The format is DXGI value 10, which is the format=10 of the
    // codec line.
    g->desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    g->desc.Width = 640;
    g->desc.Height = 360;
    g->desc.DepthOrArraySize = 1;
    g->desc.MipLevels = 1;
    g->desc.SampleDesc.Count = 1;
    g->desc.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;

    host_device_.api = hostabi::device_api::d3d12;
    identity_ = SwapchainIdentity{};
    identity_.host_swapchain = &swapchain_;
    identity_.host_device = &host_device_;
    // The identity holds the native device as an integer, so it must be the same address the guide
    // and the back buffer report for the endpoint to be accepted.
    identity_.native_device = reinterpret_cast<uint64_t>(kDevice);
    identity_.back_buffer_width = 640;
    identity_.back_buffer_height = 360;
    // With the flag set, value 1 selects the linear scRGB contract with a diffuse white of 250.
    // Tests of another colour space overwrite the second field before they present.
    identity_.color_space_known = 1;
    identity_.dxgi_color_space = 1;

    NeuralPipelineArmed.store(1);
    LatchedCompetingProvider.store(0);
    StoreLiveInt(LiveSettings.neural_placement_mode, kPlacementModeAuto);
    StoreLiveInt(LiveSettings.neural_work_percent, 100);
    // A request of 0 is logged as auto and comes out as the linear domain for the colour spaces
    // used here.
    StoreLiveInt(LiveSettings.neural_correction_domain, 0);
    LiveSettings.scene_paper_white_scale = 1.0f;
    LiveSettings.hdr_transfer_strength = 1.0f;
    LiveSettings.color_strength = 1.0f;
    LiveSettings.clean_velm_enabled = 0;
    LiveSettings.residual_controls = ResidualControls{1.0f, 1.0f, 0.0f};
    LiveSettings.detail_color_coupling = 0.0f;
    LiveSettings.preserve_native_tone_color = 0;
    LiveSettings.preserve_native_tone_color_strength = 0;
    LiveSettings.creative_lut = 0;
    LiveSettings.creative_lut_strength = 1.0f;
    // Equal to the back buffer, so the game's DLSS output counts as the final output. The
    // NotFinalOutput case changes this width to 1280.
    LastNativeDlssContract.output_width.store(640);
    LastNativeDlssContract.output_height.store(360);
    DisplayEpoch.store(kEpoch);
    FrameGenerationTransition.state.store(kFrameGenerationIdle);
    FrameGenerationOffResumePending.store(0);
    // An epoch other than the current one. Equal to DisplayEpoch, either word would end the route,
    // because a neural frame would already have been made or recorded for this Present.
    LastNeuralSuccessEpoch.store(1);
    LastNeuralDispatchEpoch.store(1);
    // Starts at a placement other than Present, so a test can tell that a successful frame changed
    // it and that a failed one did not.
    EffectivePlacement.store(kPlacementResolvedOutput);
    GraphTeardownState.store(kGraphTeardownIdle);
    GraphRebuildRequest.requested_reason.store(0);
    // Comes last so that lines written while the state was being set up do not count in tests that
    // expect an empty log or a certain number of lines.
    qvntest::ClearCapturedLog();
  }
  void TearDown() override {
    // The services are withdrawn while g is still valid; with g cleared first, a call into a
    // double during the clean-up would dereference null.
    SetPresentFallbackServicesForTesting(nullptr);
    ResetPresentFallbackForTesting();
    // The resize test leaves a teardown requested in this process-wide word, so it goes back to
    // idle here.
    GraphTeardownState.store(kGraphTeardownIdle);
    g = nullptr;
  }

  // One Present; the thread's words and the guide's references are given back on every way out.
  bool Present() {
    // Notes the thread's words before the call and compares them afterwards. As each test presents
    // through this method, the check covers the gates, the failures and the raised exception as
    // well as the successful frame.
    ThreadState* state = CurrentThreadState();
    const void* list_before = state->current_native_command_list;
    const int32_t depth_before = state->gpu_lock_depth;
    const int32_t* count_before = state->nested_pair_pass_count_out;
    const int releases_before = g->releases, references_before = g->device_references;
    // Decides whether the three guide references are expected back: with no guide held, none were
    // handed over.
    const bool held = g->guide_held;
    const bool served = RunAutoPresentFallback(&queue_, &swapchain_, identity_);
    EXPECT_EQ(state->current_native_command_list, list_before);
    EXPECT_EQ(state->gpu_lock_depth, depth_before);
    EXPECT_EQ(state->nested_pair_pass_count_out, count_before);
    // For a Present that holds a guide and asks once for the back buffer's device, this is 3 + 1 =
    // 4 releases. A gate that ends the route before the device is asked for gives 3, and a Present
    // without a guide gives 0.
    EXPECT_EQ(g->releases - releases_before, (held ? 3 : 0) + g->device_references - references_before)
        << "the guide's device, depth and motion references, and the back buffer's device";
    // The Present finishes: the next one is in the next display epoch, with its own guide.
    DisplayEpoch.fetch_add(1);
    // Moves the guide along with the epoch, for example both from 7 to 8. Otherwise a second
    // Present would stop at the epoch gate instead of reaching what the test is about. The
    // sequence number stays as it is.
    g->guide.epoch = DisplayEpoch.load();
    return served;
  }
  // The first Present creates the instance; the trace starts over after it.
  void Create() {
    // False because the first Present creates the instance and leaves the evaluation to the next.
    // A fatal assertion leaves just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_FALSE(Present());
    ASSERT_EQ(SharedPresentRouteInstance.load(), &SharedFeature18Instance);
    // Drops the creation's records but keeps its effects: the instance exists, the epoch is 8 and
    // a history reset is pending for the first evaluation.
    g->trace.clear();
    g->transitions.clear();
    qvntest::ClearCapturedLog();
  }
  // The world at another size: the game's DLSS output, its guide and the back buffer.
  void Resize(uint32_t w, uint32_t h) {
    // These sizes have to move together. If one stayed behind, a size gate would end the route
    // before it compares the new contract with the live instance.
    identity_.back_buffer_width = w;
    identity_.back_buffer_height = h;
    g->guide.output_width = w;
    g->guide.output_height = h;
    g->desc.Width = w;
    g->desc.Height = h;
    g->facts.work_width = w;
    g->facts.work_height = h;
    LastNativeDlssContract.output_width.store(w);
    LastNativeDlssContract.output_height.store(h);
  }

  std::unique_ptr<Doubles> doubles_;
  fakehost::FakeDevice host_device_;
  fakehost::FakeCommandQueue queue_;
  // Must be declared before swapchain_, which binds to it: members are initialised in the order of
  // their declaration.
  fakehost::FakeEffectRuntime runtime_;
  hostabi::swapchain& swapchain_ = runtime_;
  SwapchainIdentity identity_{};
};

// ---- The gates ----

struct GateCase {
  // Becomes the suffix of the generated test name, so it has to be unique within the table and
  // made of letters and digits.
  const char* name;
  // Runs after SetUp and spoils the passing world. It takes the test's own objects by reference;
  // the process-wide words are written directly.
  void (*arrange)(Doubles& d, SwapchainIdentity& id, fakehost::FakeDevice& device);
  uint32_t reason;
  const char* line;  // the skip line's distinguishing text; null: no line
};

// Where a row breaks two conditions, the expected reason belongs to the earlier gate, so the row
// also pins the order. Rows with a null line are silent skips, and a new row has to say which kind
// it is.
const GateCase kGates[] = {
    {"NotReady", [](Doubles&, SwapchainIdentity&, fakehost::FakeDevice&) { NeuralPipelineArmed.store(0); },
     kPresentSkipDisabled, nullptr},
    {"CompetingProvider", [](Doubles&, SwapchainIdentity&, fakehost::FakeDevice&) { LatchedCompetingProvider.store(1); },
     kPresentSkipDisabled, nullptr},
    {"NotAuto",
     [](Doubles& d, SwapchainIdentity&, fakehost::FakeDevice&) {
       // Any placement mode other than Auto belongs to another route; here the upscaled one is
       // chosen.
       StoreLiveInt(LiveSettings.neural_placement_mode, kPlacementModeUpscaled);
       d.guide.sealed = 1;  // a later gate that would log: the earlier one ends the route first
     },
     kPresentSkipNotAuto, nullptr},
    {"NotFinalOutput",
     [](Doubles&, SwapchainIdentity&, fakehost::FakeDevice&) { LastNativeDlssContract.output_width.store(1280); },
     kPresentSkipNotFinalOutput, nullptr},
    {"ExactFrameRequiredNotProven",
     [](Doubles& d, SwapchainIdentity&, fakehost::FakeDevice&) { d.presence.exact_application_frame_required = 1; },
     kPresentSkipFrameGenerationActive, nullptr},
    {"FrameGenerationTransition",
     [](Doubles&, SwapchainIdentity&, fakehost::FakeDevice&) { FrameGenerationTransition.state.store(1); },
     kPresentSkipFrameGenerationTransition, nullptr},
    {"FrameGenerationResumePending",
     [](Doubles&, SwapchainIdentity&, fakehost::FakeDevice&) { FrameGenerationOffResumePending.store(1); },
     kPresentSkipFrameGenerationResumePending, nullptr},
    {"NativeNeuralSucceeded",
     [](Doubles&, SwapchainIdentity&, fakehost::FakeDevice&) { LastNeuralSuccessEpoch.store(kEpoch); },
     kPresentSkipNativeNeuralSucceeded, nullptr},
    {"NativeNeuralRecorded",
     [](Doubles&, SwapchainIdentity&, fakehost::FakeDevice&) { LastNeuralDispatchEpoch.store(kEpoch); },
     kPresentSkipNativeNeuralRecorded, nullptr},
    {"NoGuide", [](Doubles& d, SwapchainIdentity&, fakehost::FakeDevice&) { d.guide_held = false; },
     kPresentSkipGuideUnavailable, nullptr},
    {"SealedGuide",
     [](Doubles& d, SwapchainIdentity&, fakehost::FakeDevice&) {
       // Invalid and sealed together mean ambiguous, a logged reason. This differs from the
       // NoGuide row, where no snapshot is held at all and the skip is silent.
       d.guide.valid = 0;
       d.guide.sealed = 1;
     },
     kPresentSkipGuideAmbiguous, "reason=guide-ambiguous"},
    {"SourceNotEligible",
     [](Doubles& d, SwapchainIdentity&, fakehost::FakeDevice&) {
       // An ineligible source and an old epoch are set together. The source gate has to win, which
       // also shows in the log, since the epoch mismatch is silent.
       d.guide.source_kind = 3;
       d.guide.epoch = kEpoch - 1;  // later gates fail too
     },
     kPresentSkipSourceNotEligible, "reason=source-not-eligible"},
    {"GuideOfAnotherEpoch", [](Doubles& d, SwapchainIdentity&, fakehost::FakeDevice&) { d.guide.epoch = kEpoch - 1; },
     kPresentSkipGuideEpochMismatch, nullptr},
    {"GuideStateUnsafe", [](Doubles& d, SwapchainIdentity&, fakehost::FakeDevice&) { d.guide.motion_readable = 0; },
     kPresentSkipGuideStateUnsafe, "reason=guide-state-unsafe"},
    {"ApiUnsupported",
     [](Doubles&, SwapchainIdentity&, fakehost::FakeDevice& device) { device.api = hostabi::device_api::vulkan; },
     kPresentSkipApiUnsupported, "reason=api-unsupported"},
    {"D3D11WithoutIngress",
     [](Doubles&, SwapchainIdentity&, fakehost::FakeDevice& device) { device.api = hostabi::device_api::d3d11; },
     kPresentSkipCrossApiEndpointUnavailable, "reason=cross-api-endpoint-unavailable"},
    {"OutputExtentMismatch",
     [](Doubles& d, SwapchainIdentity&, fakehost::FakeDevice&) {
       // The guide now describes 1280x720 against a back buffer of 640x360. The game's own DLSS
       // contract still says 640x360, so the earlier final-output gate passes.
       d.guide.output_width = 1280;
       d.guide.output_height = 720;
       d.list = nullptr;  // a later silent gate
     },
     kPresentSkipOutputExtentMismatch, "reason=output-extent-mismatch"},
    {"NoImmediateList", [](Doubles& d, SwapchainIdentity&, fakehost::FakeDevice&) { d.list = nullptr; },
     kPresentSkipQueueUnavailable, nullptr},
};

class PresentFallbackGate : public PresentFallback, public testing::WithParamInterface<GateCase> {};

TEST_P(PresentFallbackGate, EndsTheRouteWithItsReasonAndOnlyTheLoggedReasonsWriteTheLine) {
  const GateCase& c = GetParam();
  // Has to come before Present() and after SetUp, which would otherwise overwrite the arranged
  // state.
  c.arrange(*g, identity_, host_device_);
  EXPECT_FALSE(Present());
  EXPECT_EQ(LastPresentFallbackSkip.load(), c.reason);
  EXPECT_STREQ(PresentFallbackSkipReasonName(c.reason), PresentFallbackSkipReasonName(LastPresentFallbackSkip.load()));
  // One Present gives one skip, whichever gate ended it; the silent ones are counted too.
  EXPECT_EQ(PresentFallbackCounters.skips.load(), 1);
  EXPECT_EQ(PresentFallbackCounters.attempts.load(), 0) << "no GPU work after a gate";
  // The guide is taken before the gates are judged, even when the pipeline is not armed. That is
  // why each of these exits still owes the guide's references.
  EXPECT_EQ(g->trace, std::vector<std::string>{"take_guide"});
  // Checks both directions: a logged reason must write the line, and a silent one must not, as it
  // could otherwise fill the log on every frame.
  EXPECT_EQ(LogContains("Auto Present fallback skipped: "), c.line != nullptr);
  if (c.line != nullptr) {
    EXPECT_TRUE(LogContains(c.line));
  }
}

// Names each test after its row, so a failure reports for example SealedGuide instead of an index.
INSTANTIATE_TEST_SUITE_P(Gates, PresentFallbackGate, testing::ValuesIn(kGates),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PresentFallback, TheSkipLineNamesTheGuideAndIsRateLimited) {
  // Spoils the depth half of the guide, while the gate table spoils the motion half; both give the
  // same reason, and the line tells them apart.
  g->guide.depth_readable = 0;
  EXPECT_FALSE(Present());
  EXPECT_TRUE(LogContains("Auto Present fallback skipped: reason=guide-state-unsafe epoch=7 source=native-sr guide=yes "
                          "guideEpoch=7 output=640x360 expected=640x360 depthReadable=no motionReadable=yes "
                          "guideBarriers=2"))
      << (qvntest::CapturedLogLines().empty() ? "" : qvntest::CapturedLogLines().back());
  // With the Present above this makes eleven skips, enough to pass the limit of six lines and far
  // from the next one that would be logged.
  for (int i = 0; i < 10; ++i) Present();
  size_t lines = 0;
  for (const std::string& line : qvntest::CapturedLogLines()) lines += line.find("fallback skipped") != std::string::npos;
  EXPECT_EQ(lines, 6u) << "the first six skips, then every 1200th";
}

TEST_F(PresentFallback, AnExactApplicationFrameIsServedOnceAndOnlyWhenProven) {
  // The same demand that ends the route in the ExactFrameRequiredNotProven case. What follows
  // supplies the proof missing there: the matched and quiet guide, and a Present record on this
  // thread for the same swapchain, device, queue and epoch.
  g->presence.exact_application_frame_required = 1;
  g->guide.streamline_matched = 1;
  g->guide.depth_lifecycle = g->guide.motion_lifecycle = 1;
  g->guide.quiet = 1;
  ThreadState* thread = CurrentThreadState();
  thread->present_valid = 1;
  thread->present_host_swapchain = &swapchain_;
  thread->present_native_swapchain = reinterpret_cast<IDXGISwapChain*>(0x6000);
  thread->present_native_device = kDevice;
  thread->present_native_queue = kQueue;
  thread->present_display_epoch = static_cast<uint64_t>(kEpoch);
  // Taken from the live counter so that the guide and the module agree on the number of native
  // evaluations.
  g->guide.native_evaluate_total = NativeEvaluateTotal.load();
  EXPECT_FALSE(Present());
  // The return value is false because this Present only creates, so the ready reason is what shows
  // that the gates were passed.
  EXPECT_EQ(LastPresentFallbackSkip.load(), kPresentSkipReady);
  EXPECT_EQ(LastConsumedGuideSequence.load(), 3u);
  EXPECT_EQ(g->create_calls, 1);
  // The same snapshot again: consumed.
  thread->present_display_epoch = static_cast<uint64_t>(DisplayEpoch.load());
  // The thread's record was moved to the new epoch just above, so it still fits. What stops this
  // Present is the guide's sequence, still 3 and already consumed.
  EXPECT_FALSE(Present());
  EXPECT_EQ(g->create_calls, 1);
  // An instance exists by now, so without the consumed check this second Present would have
  // evaluated the same application frame again.
  EXPECT_EQ(std::count(g->trace.begin(), g->trace.end(), "evaluate"), 0);
  // A Present record of another queue proves nothing.
  g->guide.sequence = 4;
  // The new sequence and the current epoch both fit, which leaves the queue changed on the next
  // line as the one thing that does not.
  thread->present_display_epoch = static_cast<uint64_t>(DisplayEpoch.load());
  thread->present_native_queue = reinterpret_cast<ID3D12CommandQueue*>(0x4200);
  EXPECT_FALSE(Present());
  EXPECT_EQ(LastPresentFallbackSkip.load(), kPresentSkipFrameGenerationActive);
  // The thread's state outlives the test, so the made-up record is marked invalid before another
  // test runs on this thread.
  thread->present_valid = 0;
}

// ---- The endpoint ----

TEST_F(PresentFallback, ABackBufferOfAnotherDeviceIsRejectedWithTheEndpointLine) {
  // The guide and the identity still name kDevice. Work recorded for one device cannot use a
  // resource of another, so the endpoint is refused before any attempt is counted.
  g->buffer_device = kOtherDevice;
  EXPECT_FALSE(Present());
  EXPECT_TRUE(LogContains("Auto Present fallback endpoint rejected: count=1 api=D3D12 list="));
  EXPECT_TRUE(LogContains("; native presentation preserved"));
  EXPECT_EQ(PresentFallbackCounters.attempts.load(), 0);
  // The device reference was already taken when the endpoint was refused, so Present() expects it
  // back along with the guide's three.
  EXPECT_EQ(g->device_references, 1);
}

TEST_F(PresentFallback, ABackBufferOfAnotherShapeEndsTheRouteSilently) {
  // One mip level too many is enough: the route stops before it asks for the runtime or a codec.
  g->desc.MipLevels = 2;
  EXPECT_FALSE(Present());
  EXPECT_EQ(g->trace, std::vector<std::string>{"take_guide"});
  EXPECT_TRUE(qvntest::CapturedLogLines().empty());
}

// ---- The colour contracts ----

struct ColorCase {
  // One row for each colour space: what the swapchain reports, and the contract name, encoding and
  // diffuse white that must follow from it.
  const char* name;
  uint8_t known;
  int32_t dxgi;
  // Null marks a colour space without a contract. The test then takes its other branch and expects
  // an untouched native frame.
  const char* contract;  // null: none
  uint32_t encoding;
  float white;
};
// The SDR row has a diffuse white of 100 and the two HDR rows 250. The last two rows separate a
// known but unlisted value from a colour space that was not reported.
const ColorCase kColors[] = {
    {"Srgb", 1, 0, "swapchain-sdr-p709", kColorSpaceSrgbNonlinear, 100.0f},
    {"ScrgbLinear", 1, 1, "swapchain-linear-scrgb", kColorSpaceLinearScrgb, 250.0f},
    {"Bt2100Pq", 1, 12, "swapchain-bt2100-pq", kColorSpaceBt2100Pq, 250.0f},
    {"Unlisted", 1, 5, nullptr, 0, 0.0f},
    {"Unknown", 0, -1, nullptr, 0, 0.0f},
};

class PresentFallbackColor : public PresentFallback, public testing::WithParamInterface<ColorCase> {};

TEST_P(PresentFallbackColor, TheSwapchainColourSpaceGivesTheEncodeAndDecodeTheirContract) {
  const ColorCase& c = GetParam();
  identity_.color_space_known = c.known;
  identity_.dxgi_color_space = c.dxgi;
  // Asks the mapping directly first, so a wrong table entry is told apart from a route that fails
  // to pass the contract on.
  const SwapchainColorContract contract = SwapchainColorContractOf(c.known != 0, c.dxgi);
  EXPECT_EQ(contract.valid, c.contract != nullptr);
  if (c.contract == nullptr) {
    EXPECT_STREQ(contract.name, "swapchain-colorspace-unavailable");
    EXPECT_FALSE(Present());
    EXPECT_TRUE(LogContains("CP105 Present colour space unknown/unsupported; native frame preserved rather than "
                            "applying the legacy colour guess"));
    EXPECT_EQ(PresentFallbackCounters.attempts.load(), 0) << "no GPU work";
    // An unsupported colour space must be refused before creation, or an instance would be left
    // behind under a contract that does not exist.
    EXPECT_EQ(SharedPresentRouteInstance.load(), nullptr);
    return;
  }
  EXPECT_STREQ(contract.name, c.contract);
  ASSERT_NO_FATAL_FAILURE(Create());
  // The contract is stored with the instance at creation, which is what later lets the route
  // notice a change of colour space.
  EXPECT_EQ(SharedFeature18Instance.output_contract_native, static_cast<int32_t>(c.encoding));
  EXPECT_FLOAT_EQ(SharedFeature18Instance.output_contract_diffuse_white, c.white);
  ASSERT_TRUE(Present());
  EXPECT_EQ(g->encode.source_encoding, c.encoding);
  EXPECT_FLOAT_EQ(g->encode.diffuse_white, c.white);
  EXPECT_EQ(g->encode.correction_domain, kTransferLinear) << "the effective domain of a request of 0";
  EXPECT_FALSE(g->encode.adaptive_exposure);
  // The decode has to undo what the encode did, so both must carry the same encoding, white and
  // domain; a difference would shift the picture's colours or brightness.
  EXPECT_EQ(g->decode.source_encoding, c.encoding);
  EXPECT_FLOAT_EQ(g->decode.diffuse_white, c.white);
  EXPECT_EQ(g->decode.correction_domain, kTransferLinear);
}

INSTANTIATE_TEST_SUITE_P(ColorSpaces, PresentFallbackColor, testing::ValuesIn(kColors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PresentFallback, TheCreatedLineNamesTheContractTheDomainsAndTheColourSpace) {
  identity_.dxgi_color_space = 12;
  // An explicit request, in contrast to the default of 0: it is kept as the effective domain, so
  // the line shows pq for both.
  StoreLiveInt(LiveSettings.neural_correction_domain, 3);
  EXPECT_FALSE(Present());
  EXPECT_EQ(SharedFeature18Instance.correction_domain, 3u);
  // This test puts no PerfQualityValue into the owned map and the line reports quality 0. The next
  // test sets 6 and gets the other quality name.
  EXPECT_TRUE(LogContains("encoding=bt2100-pq diffuseWhite=250.0 colorReason=swapchain-bt2100-pq correctionDomain=pq "
                          "requestedDomain=pq dxgiColorSpace=12 endpoint=native-d3d12 "
                          "Feature18Quality=CompatibilityFallback(0);"))
      << (qvntest::CapturedLogLines().empty() ? "" : qvntest::CapturedLogLines().back());
}

// ---- Creation and evaluation ----

TEST_F(PresentFallback, TheFirstPresentOnlyCreatesAndTheNextEncodesChainsDecodesAndCopiesBack) {
  // Set before the first Present, because the quality is read at creation and kept in the
  // instance.
  ngxparam::SetUint(g->owned.get(), "PerfQualityValue", 6);
  EXPECT_FALSE(Present());
  // No transition, encode or evaluate appears: the back buffer is not touched in the Present that
  // creates. The flush still comes, since the creation was recorded on the list.
  EXPECT_EQ(g->trace, (std::vector<std::string>{"take_guide", "runtime isolated", "codec 640x360@100",
                                                "populate reset=0 output=640x360", "proofs", "create", "flush"}));
  const PresentRouteInstance& i = SharedFeature18Instance;
  EXPECT_EQ(i.handle, &g_handle);
  EXPECT_EQ(i.device, kDevice);
  EXPECT_EQ(i.route_key, 0);
  EXPECT_EQ(i.placement_width, 640u);
  EXPECT_EQ(i.placement_height, 360u);
  EXPECT_EQ(i.work_percent, 100u);
  EXPECT_EQ(i.create_flags, 0xAu);
  EXPECT_EQ(i.endpoint, 0);
  EXPECT_EQ(i.quality, 6u);
  EXPECT_EQ(PresentRouteHistoryResetRequest.load(), 1) << "the first evaluation starts without history";
  // Creating counts as neural work recorded in epoch 7. The next Present runs in epoch 8, so the
  // gate for already recorded work does not stop it.
  EXPECT_EQ(LastNeuralDispatchEpoch.load(), static_cast<uint64_t>(kEpoch));
  EXPECT_TRUE(LogContains("Auto Present Feature-18 created: neural="));
  EXPECT_TRUE(LogContains("output=640x360 work=640x360@100% hookSlot=0 encoding=linear-scrgb diffuseWhite=250.0 "
                          "colorReason=swapchain-linear-scrgb correctionDomain=linear requestedDomain=auto "
                          "dxgiColorSpace=1 endpoint=native-d3d12 Feature18Quality=RenoMaximum(6); first evaluation "
                          "deferred to the next same-contract frame"));
  // A creation alone shows nothing on screen, so the effective placement must not claim Present
  // yet.
  EXPECT_NE(EffectivePlacement.load(), kPlacementPresent);

  g->trace.clear();
  EXPECT_TRUE(Present());
  // The reset is 1 here and was 0 at creation, because the creation left a request pending. The
  // copy back is recorded before the closing transition, and the flush follows once the back
  // buffer is in PRESENT again.
  EXPECT_EQ(g->trace, (std::vector<std::string>{"take_guide", "runtime isolated", "codec 640x360@100",
                                                "populate reset=1 output=640x360", "proofs", "transition", "encode",
                                                "evaluate", "decode", "copy_back", "transition", "flush"}));
  // Exactly one pair. A further transition with a wrong before state would be invalid in Direct3D
  // 12.
  ASSERT_EQ(g->transitions.size(), 2u);
  EXPECT_EQ(g->transitions[0].first, D3D12_RESOURCE_STATE_PRESENT);
  EXPECT_EQ(g->transitions[0].second, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  EXPECT_EQ(g->transitions[1].first, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  EXPECT_EQ(g->transitions[1].second, D3D12_RESOURCE_STATE_PRESENT) << "the back buffer goes back to PRESENT";
  // The pass count depends on the slot being in place during the evaluation; that it is put back
  // afterwards is checked by Present().
  EXPECT_TRUE(g->evaluate_saw_slots);
  EXPECT_EQ(g->owned_reset_at_evaluate, 1) << "the pending reset reaches the evaluation";
  EXPECT_EQ(PresentRouteHistoryResetRequest.load(), 0) << "cleared after the successful evaluation";
  EXPECT_EQ(g->decode.neural_width, 640u);
  EXPECT_EQ(EffectivePlacement.load(), kPlacementPresent);
  // The second Present ran in epoch 8. Recording that epoch is what lets other checks see that
  // this frame already has its neural result.
  EXPECT_EQ(LastNeuralSuccessEpoch.load(), static_cast<uint64_t>(kEpoch + 1));
  EXPECT_EQ(PresentFallbackCounters.successes.load(), 1);
  EXPECT_TRUE(LogContains("Auto Present neural frame succeeded: count=1 neural="));
  EXPECT_TRUE(LogContains("epoch=8 source=native-sr frame=epoch:8 output=640x360 work=640x360@100% sourceFeature=1 "
                          "encoding=linear-scrgb diffuseWhite=250.0 CommonPresent="));
  EXPECT_TRUE(LogContains("passes=4 endpoint=native-d3d12"));
  EXPECT_EQ(g->create_calls, 1);
}

TEST_F(PresentFallback, ACreateWithoutHandleRetriesAtQualityZeroThenLatchesUntilTheContractChanges) {
  g->create_result = NVSDK_NGX_Result_Fail;
  EXPECT_FALSE(Present());
  // The first attempt and the retry at quality 0, both in the same Present. The failure line below
  // still counts them as one failure.
  EXPECT_EQ(g->create_calls, 2);
  EXPECT_TRUE(LogContains("Auto Present Feature-18 compatibility fallback: quality=0 result=0xBAD00000"));
  EXPECT_TRUE(LogContains("Auto Present Feature-18 create failed: count=1 result=0xBAD00000"));
  // Without this latch the route would repeat a failing creation, with its retry, on each
  // following Present.
  EXPECT_EQ(SharedFeature18Instance.create_failed, 1);
  EXPECT_EQ(SharedPresentRouteInstance.load(), nullptr);
  // The same contract: nothing is created.
  EXPECT_FALSE(Present());
  // Still 2: the second Present found the same contract and the latch set, so it made no attempt.
  EXPECT_EQ(g->create_calls, 2);
  // Another work scale: the latch clears and the creation is tried again.
  g->create_result = NVSDK_NGX_Result_Success;
  StoreLiveInt(LiveSettings.neural_work_percent, 50);
  // The codec double does not work out its own scale, so its facts are changed by hand to agree
  // with the requested 50 percent.
  g->facts.percent = 50;
  EXPECT_FALSE(Present());
  // One more call and not two, because the creation succeeds at the first attempt and needs no
  // retry.
  EXPECT_EQ(g->create_calls, 3);
  EXPECT_EQ(SharedFeature18Instance.create_failed, 0);
  EXPECT_EQ(SharedPresentRouteInstance.load(), &SharedFeature18Instance);
}

TEST_F(PresentFallback, AnEncodeFailureReturnsTheBackBufferToPresentAndFlushes) {
  ASSERT_NO_FATAL_FAILURE(Create());
  g->encode_result = E_FAIL;
  EXPECT_FALSE(Present());
  // Nothing after the encode runs, yet the second transition and the flush do: the first
  // transition is already on the list and has to be matched.
  EXPECT_EQ(g->trace, (std::vector<std::string>{"take_guide", "runtime isolated", "codec 640x360@100",
                                                "populate reset=1 output=640x360", "proofs", "transition", "encode",
                                                "transition", "flush"}));
  ASSERT_EQ(g->transitions.size(), 2u);
  EXPECT_EQ(g->transitions[1].second, D3D12_RESOURCE_STATE_PRESENT);
  // The result is E_FAIL in hexadecimal, and the text after it comes from the codec facts of the
  // doubles.
  EXPECT_TRUE(LogContains("Auto Present encode failed: count=1 result=0x80004005 codec status; backbuffer restored "
                          "and native presentation preserved"));
  EXPECT_NE(EffectivePlacement.load(), kPlacementPresent);
}

// One failing step for each row, with the steps still expected to run. The later steps must not
// follow a failure, or an unfinished picture could reach the back buffer.
struct FailureCase {
  const char* name;
  uint32_t evaluate;
  HRESULT decode, copy;
  // Whether the call was made, not whether it succeeded: the copy back in the last row is made and
  // fails.
  bool decoded, copied;
};
const FailureCase kFailures[] = {
    {"EvaluateFailed", 0xBAD00004u, S_OK, S_OK, false, false},
    {"DecodeFailed", NVSDK_NGX_Result_Success, E_FAIL, S_OK, true, false},
    {"CopyBackFailed", NVSDK_NGX_Result_Success, S_OK, E_INVALIDARG, true, true},
};
class PresentFallbackFailure : public PresentFallback, public testing::WithParamInterface<FailureCase> {};

TEST_P(PresentFallbackFailure, AFailedFrameIsPresentedUnchangedAndResetsTheHistory) {
  const FailureCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Create());
  // Create() leaves a request pending for the first evaluation. Clearing it here means the 1
  // expected below can come from the failure alone.
  PresentRouteHistoryResetRequest.store(0);
  g->evaluate_result = c.evaluate;
  g->decode_result = c.decode;
  g->copy_result = c.copy;
  EXPECT_FALSE(Present());
  EXPECT_EQ(std::count(g->trace.begin(), g->trace.end(), "decode"), c.decoded ? 1 : 0);
  EXPECT_EQ(std::count(g->trace.begin(), g->trace.end(), "copy_back"), c.copied ? 1 : 0);
  ASSERT_EQ(g->transitions.size(), 2u);
  EXPECT_EQ(g->transitions[1].second, D3D12_RESOURCE_STATE_PRESENT);
  EXPECT_EQ(g->trace.back(), "flush");
  EXPECT_TRUE(LogContains("Auto Present neural frame failed: count=1 ngx="));
  // After a failed frame the history may not match what was shown, so the next evaluation has to
  // start without it.
  EXPECT_EQ(PresentRouteHistoryResetRequest.load(), 1);
  EXPECT_NE(EffectivePlacement.load(), kPlacementPresent);
  EXPECT_EQ(PresentFallbackCounters.successes.load(), 0);
}

// An exception in the route's own recording: the exit returns the back buffer to PRESENT, flushes,
// and gives the thread's list, out-slots, GpuLock and the guide references back.
TEST_F(PresentFallback, AnExceptionInTheRecordingReturnsTheBackBufferAndEverythingHeld) {
  ASSERT_NO_FATAL_FAILURE(Create());
  g->decode_raises = true;
  // The exception must end inside the route: it is reported as an unserved Present and does not
  // reach the caller.
  EXPECT_FALSE(Present());
  EXPECT_TRUE(LogContains("Auto Present fallback raised exception 0xE0000042; native presentation preserved"));
  // The first transition came from the normal path and the second from the exit, which has to know
  // that the back buffer was still out of PRESENT.
  ASSERT_EQ(g->transitions.size(), 2u);
  EXPECT_EQ(g->transitions[1].first, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  EXPECT_EQ(g->transitions[1].second, D3D12_RESOURCE_STATE_PRESENT);
  EXPECT_EQ(g->trace.back(), "flush");
  EXPECT_NE(EffectivePlacement.load(), kPlacementPresent);
}

INSTANTIATE_TEST_SUITE_P(Failures, PresentFallbackFailure, testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PresentFallback, WithoutTheRuntimeOrACodecThePresentStaysNativeWithItsLine) {
  g->runtime = false;
  EXPECT_FALSE(Present());
  EXPECT_TRUE(LogContains("Auto Present fallback could not resolve Feature-18 runtime: attempt=1 hookSlot=0; native "
                          "presentation preserved"));
  // Put right again so that the second Present gets past the runtime and fails at the codec
  // instead.
  g->runtime = true;
  g->codec = false;
  EXPECT_FALSE(Present());
  EXPECT_TRUE(LogContains("Auto Present fallback codec unavailable: count=1 output=640x360 format=10 work=100%; native "
                          "presentation preserved"));
  // Both failures come before the creation, so no instance and no create latch result from them.
  EXPECT_EQ(g->create_calls, 0);
}

// ---- Contract changes ----

TEST_F(PresentFallback, AResizedSwapchainAsksForOneFencedRebuildAndStaysNative) {
  ASSERT_NO_FATAL_FAILURE(Create());
  // Done after the creation, so the live instance still describes 640x360 while the world around
  // it is 800x450.
  Resize(800, 450);
  EXPECT_FALSE(Present());
  // The old graph may still be in use by the GPU, so the route neither creates a second one beside
  // it nor evaluates with the wrong size.
  EXPECT_EQ(std::count(g->trace.begin(), g->trace.end(), "create"), 0);
  EXPECT_EQ(std::count(g->trace.begin(), g->trace.end(), "encode"), 0);
  EXPECT_TRUE(LogContains("Auto Present fallback contract changed while its bounded Feature-18 graph is live; this "
                          "frame remains native and a normal fenced structural refresh/restart is required"));
  EXPECT_TRUE(LogContains("Auto Present fallback requested a fenced Feature-18 rebuild: output=640x360 work=100% -> "
                          "output=800x450 work=100%; native presentation preserved until the release"));
  // The rebuild is handed over through this word with its reason; the route itself releases
  // nothing.
  EXPECT_EQ(GraphRebuildRequest.requested_reason.load(), static_cast<uint32_t>(kGraphRebuildOutputContractChange));
  EXPECT_EQ(GraphTeardownState.load(), static_cast<uint32_t>(kGraphTeardownRequested));
  EXPECT_EQ(NeuralPipelineArmed.load(), 0u) << "the request disarms: the next Presents wait for the teardown";
  EXPECT_EQ(SharedFeature18Instance.placement_width, 640u) << "only the fenced teardown releases the instance";
}

TEST_F(PresentFallback, ASwitchFromSdrToScrgbKeepsTheInstanceAndResetsItsHistoryOnce) {
  identity_.dxgi_color_space = 0;
  ASSERT_NO_FATAL_FAILURE(Create());
  // Uses up the reset left by the creation, so that the one seen after the switch must come from
  // the colour change.
  ASSERT_TRUE(Present());
  EXPECT_EQ(PresentRouteHistoryResetRequest.load(), 0);
  qvntest::ClearCapturedLog();
  identity_.dxgi_color_space = 1;
  ASSERT_TRUE(Present());
  EXPECT_TRUE(LogContains("Auto Present color contract changed: srgb-nonlinear/100.0 -> linear-scrgb/250.0; "
                          "Feature-18 history resets once while the native swapchain resource remains authoritative"));
  EXPECT_EQ(g->owned_reset_at_evaluate, 1);
  // A change of colour contract, unlike a change of size, fits the existing graph: encode and
  // decode take the new values and the history alone is dropped.
  EXPECT_EQ(g->create_calls, 1) << "the instance is kept";
  EXPECT_FLOAT_EQ(g->encode.diffuse_white, 250.0f);
  qvntest::ClearCapturedLog();
  ASSERT_TRUE(Present());
  EXPECT_FALSE(LogContains("color contract changed"));
  EXPECT_EQ(g->owned_reset_at_evaluate, 0) << "once";
}

TEST_F(PresentFallback, PresentGraphContractMatchesEveryStoredWordAndAZeroUpstreamFlag) {
  ASSERT_NO_FATAL_FAILURE(Create());
  // The values are those the creation stored: device, route key, size, work percent and create
  // flags, with the upstream flag last. The comparisons below change one word at a time, so each
  // word is shown to count.
  EXPECT_TRUE(PresentGraphContractMatches(kDevice, 0, 640, 360, 100, 0xA, 0));
  EXPECT_FALSE(PresentGraphContractMatches(kOtherDevice, 0, 640, 360, 100, 0xA, 0));
  EXPECT_FALSE(PresentGraphContractMatches(kDevice, 1, 640, 360, 100, 0xA, 0));
  EXPECT_FALSE(PresentGraphContractMatches(kDevice, 0, 640, 361, 100, 0xA, 0));
  EXPECT_FALSE(PresentGraphContractMatches(kDevice, 0, 640, 360, 90, 0xA, 0));
  EXPECT_FALSE(PresentGraphContractMatches(kDevice, 0, 640, 360, 100, 0xB, 0));
  EXPECT_FALSE(PresentGraphContractMatches(kDevice, 0, 640, 360, 100, 0xA, 1));
  // The other side of the line above: there the asked flag was 1, here the stored one is. Either
  // alone must break the match.
  SharedFeature18Instance.upstream = 1;
  EXPECT_FALSE(PresentGraphContractMatches(kDevice, 0, 640, 360, 100, 0xA, 0));
}

// The decode the Upstream and Present routes record takes its colour, LUT, preservation, residual
// and Clean Velm values from the live settings and the pass balance, out-of-range ones as their
// readers define them.
TEST_F(PresentFallback, TheDecodeTakesTheLiveSettingsAndThePassBalance) {
  LiveSettings.scene_paper_white_scale = 2.5f;
  LiveSettings.hdr_transfer_strength = 0.75f;
  LiveSettings.color_strength = 0.5f;
  LiveSettings.detail_color_coupling = 0.25f;
  LiveSettings.preserve_native_tone_color = 1;
  // An integer setting that has to come out as the fraction 0.4 in the decode.
  LiveSettings.preserve_native_tone_color_strength = 400;
  LiveSettings.creative_lut = 3;
  // Not a number would spread through each pixel the strength is multiplied into, so the reader
  // has to replace it before it gets to the decode.
  LiveSettings.creative_lut_strength = std::numeric_limits<float>::quiet_NaN();
  LiveSettings.residual_controls.shadow_multiplier = 0.8f;
  LiveSettings.residual_controls.light_multiplier = 1.2f;
  LiveSettings.residual_controls.glow_suppression = 0.1f;
  // The settings are copied once and the decode is filled from the copy. A later change of
  // LiveSettings needs another read to be seen, as at the end of this test.
  const NeuralFrameSettings k = ReadNeuralFrameSettings();
  // Halo guard is 0.4 against a residual glow suppression of 0.1, chosen apart so that the test
  // shows which of the two is taken.
  PassBalance balance;
  balance.cleanup_enabled = true;
  balance.cleanup_strength = 0.6f;
  balance.detail_retention = 0.9f;
  balance.sharpening = 0.3f;
  balance.halo_guard = 0.4f;
  CodecDecodeParameters d;
  FillDecodeFromSettings(&d, k, balance, 4);
  EXPECT_EQ(d.paper_white_scale, 2.5f);
  EXPECT_EQ(d.transfer_strength, 0.75f);
  EXPECT_EQ(d.color_strength, 0.5f);
  EXPECT_EQ(d.coupling, 0.25f);
  EXPECT_TRUE(d.preserve);
  EXPECT_FLOAT_EQ(d.preserve_strength, 0.4f);
  EXPECT_EQ(d.lut_index, 3u);
  EXPECT_EQ(d.lut_strength, 1.0f) << "a strength that is not finite reads as full";
  EXPECT_EQ(d.residual_shadow, 0.8f);
  EXPECT_EQ(d.residual_light, 1.2f);
  EXPECT_EQ(d.glow_suppression, 0.4f) << "the larger of the halo guard and the residual glow suppression";
  EXPECT_EQ(d.clean_velm_strength, 0.6f);
  EXPECT_EQ(d.clean_velm_detail_retention, 0.9f);
  EXPECT_EQ(d.auto_sharpen, 0.3f);
  // Fills the same structure again, which still holds 0.6 from the call with four passes. The 0
  // expected next must therefore be written and not just left out.
  FillDecodeFromSettings(&d, k, balance, 1);
  EXPECT_EQ(d.clean_velm_strength, 0.0f) << "one pass has no Clean Velm cleanup";
  // Index 3 was accepted above, while 5 lies outside the known tables and reads as 0 instead of
  // being passed on.
  LiveSettings.creative_lut = 5;
  EXPECT_EQ(ReadNeuralFrameSettings().lut, 0u);
}

}  // namespace
