// The Lean Upstream route on a real Direct3D 12 device (vkd3d under Wine): the game's list and
// textures are real, the capture is the module's own capture of a well-formed evaluate, the
// initialisation ticket's fence is a real fence, and the services the route asks of the rest of
// the module (state capture and restore, the runtime, the codec and its recording, the input
// substitution, the pair creation and the pass chain) are doubles that keep a trace. The game's
// genuine evaluate is a double that records the colour bindings it sees.
#include <gtest/gtest.h>
#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <initguid.h>
#include <d3d12.h>

#include <memory>
#include <string>
#include <vector>

#include "control/graph_rebuild.h"
#include "control/graph_teardown_state.h"
#include "control/placement.h"
#include "control/route_contracts.h"
#include "host/addon_state.h"
#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "intercept/competing_provider.h"
#include "intercept/d3d12/state_guard.h"
#include "intercept/d3d12/submission_proofs.h"
#include "intercept/ngx_provider/provider_slots.h"
#include "intercept/submission/submission_tracker.h"
#include "intercept/thread/thread_state.h"
#include "ngx/features/evaluate_routing.h"
#include "ngx/features/feature_interceptors.h"
#include "ngx/features/lean_upstream_frame.h"
#include "ngx/features/native_feature_table.h"
#include "ngx/features/native_sr_capture.h"
#include "ngx/features/neural_frame_services.h"
#include "ngx/features/resolved_output_frame.h"
#include "ngx/isolated/isolated_call.h"
#include "ngx/parameter_map.h"
#include "ngx/runtime/feature18_runtime.h"
#include "platform/seh/seh_support.h"
#include "tests/unit/support/d3d12_helpers.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/game_evaluate_keys.h"

namespace {

using namespace qvn;
using qvntest::LogContains;

// The exception code the doubles raise. The exit table spells it out as 0xE0000042 in the log
// lines it looks for, so the constant and those strings have to change together.
constexpr DWORD kRaised = 0xE0000042;
// At 125 percent a render width of 13107 gives a work width of exactly 16384 (the Direct3D 12
// Texture2D limit) and 13108 gives 16385.
constexpr UINT kLimitWidth = 13108;
// Only the width comes near the limit: at 125 percent a height of 8 works at 10, far below 16384,
// so the width alone decides the two texture limit rows of the exit table.
constexpr UINT kLimitHeight = 8;

using Gpu = qvntest::DeviceAndList;

// The devices and textures the tests share. All textures come from `main` except `other_color`,
// which has the same description as `color` but belongs to the second device, so a check of the
// owning device is what tells the two apart.
struct World {
  Gpu main, other;
  ID3D12Resource *color = nullptr, *wide_color = nullptr, *output = nullptr, *depth = nullptr, *motion = nullptr;
  ID3D12Resource *decoded = nullptr, *other_color = nullptr, *second_color = nullptr;
  // A frame as wide as a work size at the Direct3D 12 texture limit needs (kLimitWidth x
  // kLimitHeight: colour, output, depth and motion).
  ID3D12Resource *limit_color = nullptr, *limit_output = nullptr, *limit_depth = nullptr, *limit_motion = nullptr;
  // Returns false when either device or any one texture could not be made. The textures are
  // checked together at the end, so a new member has to be added to that condition too, or a test
  // may run with a null resource.
  bool Create() {
    if (!main.Create(true) || !other.Create(false)) return false;
    color = main.Texture(64, 64, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_NONE);
    // Larger than the 64x64 render size so that the colour can start at a moved origin: from
    // (100,50) the rectangle ends at (164,114), still inside 192x128.
    wide_color = main.Texture(192, 128, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_NONE);
    output = main.Texture(128, 128, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    depth = main.Texture(64, 64, DXGI_FORMAT_R32_FLOAT, D3D12_RESOURCE_FLAG_NONE);
    motion = main.Texture(64, 64, DXGI_FORMAT_R16G16_FLOAT, D3D12_RESOURCE_FLAG_NONE);
    // The route's own result as the doubles present it. On the owned alias handoff the genuine
    // evaluate has to see this pointer instead of the game's colour.
    decoded = main.Texture(64, 64, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    other_color = other.Texture(64, 64, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_NONE);
    // Same size, format and flags as `color`, so a frame that switches to it differs from the one
    // before in the pointer alone.
    second_color = main.Texture(64, 64, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_NONE);
    limit_color = main.Texture(kLimitWidth, kLimitHeight, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_NONE);
    limit_output = main.Texture(kLimitWidth, kLimitHeight, DXGI_FORMAT_R16G16B16A16_FLOAT,
                                D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    limit_depth = main.Texture(kLimitWidth, kLimitHeight, DXGI_FORMAT_R32_FLOAT, D3D12_RESOURCE_FLAG_NONE);
    limit_motion = main.Texture(kLimitWidth, kLimitHeight, DXGI_FORMAT_R16G16_FLOAT, D3D12_RESOURCE_FLAG_NONE);
    return limit_color && limit_output && limit_depth && limit_motion && second_color && color && wide_color &&
           output && depth && motion && decoded && other_color;
  }
};
// Null when no device or texture could be made; SetUp then skips the test, so a test body can use
// it without a check.
World* g_world = nullptr;

// ---- The doubles ----

struct Fake {
  // The names of the doubles' steps in call order. It grows over all frames of a test, so a test
  // that checks one frame clears it first.
  std::vector<std::string> trace;
  // Any status but success leaves the snapshot's tag at zero. The restore double then does
  // nothing, and the frame is expected to show no restore.
  StateGuardStatus capture_status = kStateGuardSuccess;
  // Counts restores of a filled snapshot. RunFrame saves it beforehand, and the checks compare the
  // difference over one frame, not the total.
  int restores = 0;
  bool runtime_ready = true;
  bool codec_available = true;
  bool populate_ok = true;
  NVSDK_NGX_Result create_result = NVSDK_NGX_Result_Success;
  // Two halves in one 64-bit value: the low half is the NGX result, the high half the exception
  // code if the call raised one. The EvaluateRaised row builds it as kRaised shifted left by 32,
  // combined with the platform error.
  IsolatedCallResult evaluate_result = NVSDK_NGX_Result_Success;
  // The pass count the evaluate double reports; it equals the three layers SetUp stores in the
  // live settings.
  int32_t passes = 3;
  HRESULT encode_result = S_OK;
  HRESULT decode_result = S_OK;
  HRESULT check_restore_result = S_OK;
  HRESULT commit_result = S_OK;
  HRESULT restore_result = S_OK;
  HRESULT fence_result = S_OK;
  // Makes the lookup of the owned result return null although encode, evaluate and decode
  // succeeded, which leads to the rejected handoff of the OwnedAliasRejected row.
  bool decoded_missing = false;
  bool decode_raises = false;
  // Chooses the handoff: false gives the genuine evaluate the owned texture, true writes the
  // result into the game's own colour for the length of the call.
  bool fg_protected = false;
  // The game's colour holds the neural result (between a commit and a successful restore).
  bool substituted = false;
  // The genuine evaluate.
  NVSDK_NGX_Result genuine_result = NVSDK_NGX_Result_Success;
  bool genuine_raises = false;
  int genuine_calls = 0;
  ID3D12Resource* seen_color = nullptr;
  ID3D12Resource* seen_dlss_color = nullptr;
  // All bits set marks a key the genuine evaluate did not find, so a missing origin can't be
  // mistaken for an origin of 0.
  uint32_t seen_x = 0xFFFFFFFFu, seen_y = 0xFFFFFFFFu;
  bool seen_substituted = false;
  // The thread's current command list at the moment of the genuine call. It must equal the value
  // from before the frame, which shows that the route had already ended its own recording.
  void* seen_thread_list = nullptr;
  CodecEncodeParameters last_encode{};
  uint32_t encode_x = 0, encode_y = 0;
};
// Set back to its defaults by SetUp. The doubles are plain functions without captures, so this
// global carries both their settings and what they recorded.
Fake g_fake;
Fp16Codec* g_codec = nullptr;
// Its address identifies the neural graph: the create double hands it out, and the tests compare
// the record's live graph with it.
NVSDK_NGX_Handle g_neural_handle;
NVSDK_NGX_Handle g_game_handle;
// The parameter map that the runtime's `private_map` points to. This pointer owns it, so the
// runtime's pointer has to be cleared before the map is destroyed. The tests read it to see what
// the route wrote, such as "Reset".
std::unique_ptr<NgxParameterMap> g_owned;

void Trace(const std::string& step) { g_fake.trace.push_back(step); }

// The initialisers are positional: their order must follow the members of NeuralFrameServices.
// Entries that add to the trace do so before they act on their settings, so a refused step still
// appears there.
const NeuralFrameServices kFrameServices{
    [](ID3D12GraphicsCommandList*, StateGuardSnapshot* snapshot) -> StateGuardStatus {
      Trace("capture");
      if (snapshot == nullptr) return kStateGuardNullArgument;
      if (g_fake.capture_status == kStateGuardSuccess) snapshot->tag = kStateGuardSnapshotTag;
      return g_fake.capture_status;
    },
    [](StateRestoreScope* scope) {
      // A scope without a filled snapshot is neither traced nor counted. Since a restore clears
      // the tag, running the same scope twice counts once, and a tag still set after the frame
      // means the state was captured but not given back.
      if (scope->snapshot == nullptr || scope->snapshot->tag == 0) return;
      Trace("restore");
      ++g_fake.restores;
      scope->snapshot->tag = 0;
      if (scope->status != nullptr) *scope->status = kStateGuardSuccess;
    },
    [](const void*) -> uint32_t { return 0; },
    [](ID3D12GraphicsCommandList*) -> uint64_t {
      Trace("install-guard");
      return uint64_t{3} << 32;
    },
    [](ID3D12GraphicsCommandList*) {
      Trace("install-reset-proof");
      return true;
    },
    [](intptr_t, bool, ID3D12GraphicsCommandList*) {
      Trace("runtime");
      return g_fake.runtime_ready;
    },
    [](intptr_t, ID3D12GraphicsCommandList*, uint32_t) { return false; },
    [](ID3D12Device*, ID3D12Resource*, CodecRole role, uint32_t, uint32_t, bool, uint32_t percent, uint32_t w,
       uint32_t h) -> Fp16Codec* {
      // Puts percent and size in the trace, so one string comparison checks both. The size is the
      // render size, not the scaled one: a frame at 50 percent gives "codec@50/64x64". A wrong
      // role adds a suffix and breaks the comparison.
      Trace("codec@" + std::to_string(percent) + (role == kCodecRolePerformanceActiveInput ? "" : "-wrong-role") +
            "/" + std::to_string(w) + "x" + std::to_string(h));
      return g_fake.codec_available ? g_codec : nullptr;
    },
    [](const Fp16Codec*, const Fp16Codec*, const NVSDK_NGX_Parameter*, const NativeEvaluateCapture*, uint32_t,
       uint32_t, uint32_t, uint8_t upstream, uint8_t) {
      // Steps matches by prefix, so asking for "populate" also finds "populate-not-upstream". A
      // wrong flag therefore shows up as a different string and not as a step that is merely
      // absent.
      Trace(upstream == 1 ? "populate" : "populate-not-upstream");
      return g_fake.populate_ok;
    },
    [](ID3D12GraphicsCommandList*, uint32_t feature, NVSDK_NGX_Parameter*, NVSDK_NGX_Handle** out) -> NVSDK_NGX_Result {
      // Adds the feature number, so a correct creation reads "create-18". On a failed result the
      // handle is set to null, which leaves the caller no graph to keep.
      Trace("create-" + std::to_string(feature));
      *out = g_fake.create_result == NVSDK_NGX_Result_Success ? &g_neural_handle : nullptr;
      return g_fake.create_result;
    },
    [](NativeFeatureRecord*, Fp16Codec*, const NativeEvaluateCapture*, ID3D12GraphicsCommandList*, ID3D12Device*,
       int32_t*) -> IsolatedCallResult {
      Trace("evaluate");
      // The pass count goes out through a pointer that the route places in the thread state for
      // the length of the call. It is written only if that pointer is set and the low half of the
      // result is 1, which is success.
      ThreadState* state = CurrentThreadState();
      if (state->nested_pair_pass_count_out != nullptr && IsolatedCallLow(g_fake.evaluate_result) == 1) {
        *state->nested_pair_pass_count_out = g_fake.passes;
      }
      return g_fake.evaluate_result;
    },
    [](const Fp16Codec*) {
      return NeuralCodecFacts{64, 64, 100, DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT,
                              "fake codec"};
    },
    [](Fp16Codec*, ID3D12GraphicsCommandList*, ID3D12Resource*, const CodecEncodeParameters&) {
      // Whole-texture encode and external decode have names of their own in the trace, so the
      // interceptor test can show that no resolved-output work followed an Upstream frame.
      Trace("whole-encode");
      return S_OK;
    },
    [](Fp16Codec*, ID3D12GraphicsCommandList*, ID3D12Resource*, const CodecDecodeParameters&) {
      Trace("external-decode");
      return S_OK;
    },
    [](Fp16Codec*) { return S_OK; },
    [](Fp16Codec*, ID3D12GraphicsCommandList*, ID3D12Resource*, float, const void*) -> HRESULT { return S_OK; },
    [](const Fp16Codec*, const void*, float*) { return false; },
    [](Fp16Codec*, const void*) {},
};

// As RecordInputSubstitutionAround: the commit, the genuine call, then (only after a successful
// commit) the restore, which also runs while an exception leaves the genuine call.
void FakeSubstituteAround(Fp16Codec*, ID3D12GraphicsCommandList*, ID3D12Resource*, uint32_t, uint32_t, bool,
                          void (*genuine)(void*), void* context, InputSubstitutionResults* results) {
  // Follows the commit, genuine call, restore order in a form the tests can steer. The genuine
  // call comes after a failed commit as well, because the game's evaluate has to run once whatever
  // the route manages to do.
  Trace("commit");
  results->commit = g_fake.commit_result;
  // Stands for a restore that did not run. S_FALSE is not negative, so after a failed commit the
  // result does not also read as a failed restore.
  results->restore = S_FALSE;
  if (results->commit >= 0) g_fake.substituted = true;
  // The restore is a cleanup and not a plain next statement, so it also runs when the genuine call
  // leaves by an exception. Without that the game's colour would keep the neural result.
  InvokeWithCleanup([&] { genuine(context); },
                    [&] {
                      // A failed commit changed nothing, so there is nothing to put back and
                      // "restore-input" stays out of the trace.
                      if (results->commit < 0) return;
                      Trace("restore-input");
                      results->restore = g_fake.restore_result;
                      // After a failed restore `substituted` stays true, which models a game
                      // colour that still holds the neural result.
                      if (results->restore >= 0) g_fake.substituted = false;
                    });
}

// The services used by the Upstream route itself, again matched to the struct by position. Encode
// keeps the origin it was given, because that origin disappears from the parameters the genuine
// evaluate sees on the owned alias handoff.
const LeanUpstreamServices kLeanServices{
    [](Fp16Codec*, ID3D12GraphicsCommandList*, ID3D12Resource*, uint32_t x, uint32_t y,
       const CodecEncodeParameters& p) {
      Trace("encode");
      g_fake.last_encode = p;
      g_fake.encode_x = x;
      g_fake.encode_y = y;
      return g_fake.encode_result;
    },
    [](Fp16Codec*, ID3D12GraphicsCommandList*, const CodecDecodeParameters&) {
      Trace("decode");
      // Raised after the step is traced and in the middle of the route's recording, when list
      // state has been captured and has still to be given back.
      if (g_fake.decode_raises) RaiseException(kRaised, 0, 0, nullptr);
      return g_fake.decode_result;
    },
    [](Fp16Codec*, ID3D12GraphicsCommandList*, ID3D12Resource*, uint32_t, uint32_t) {
      // Traced on the scoped handoff only. It comes before the list state is restored and before
      // the commit, so a restore that cannot work is found while the game's colour is still
      // untouched.
      Trace("check-restore");
      return g_fake.check_restore_result;
    },
    [](const Fp16Codec*) -> ID3D12Resource* { return g_fake.decoded_missing ? nullptr : g_world->decoded; },
    &FakeSubstituteAround,
    [](ID3D12Device* device, void** fence) -> HRESULT {
      *fence = nullptr;
      // The output pointer is already null here, so a refused creation leaves no fence behind. A
      // successful one is a real fence at 0, and its ticket is pending until the value reaches 1.
      if (FAILED(g_fake.fence_result)) return g_fake.fence_result;
      return device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_ID3D12Fence, fence);
    },
    [] { return g_fake.fg_protected; },
};

// Records what the game's evaluate would see, then returns or raises as told. Recording comes
// first so that a test can still read the values after an exception.
NVSDK_NGX_Result FakeGenuine(ID3D12GraphicsCommandList*, const NVSDK_NGX_Handle*, const NVSDK_NGX_Parameter* p,
                             PFN_NVSDK_NGX_ProgressCallback) {
  Trace("genuine");
  ++g_fake.genuine_calls;
  // The observations of the previous frame are cleared before the keys are read; a binding that is
  // missing now would otherwise pass with the old pointer.
  g_fake.seen_color = nullptr;
  g_fake.seen_dlss_color = nullptr;
  g_fake.seen_x = g_fake.seen_y = 0xFFFFFFFFu;
  // The parameters are null in the NoParameters row. The cleared values then stand, and the test
  // leaves out its check of the colour.
  if (p != nullptr) {
    p->GetD3d12Resource("Color", &g_fake.seen_color);
    p->GetD3d12Resource("DLSS.Input.Color", &g_fake.seen_dlss_color);
    p->GetUI("DLSS.Input.Color.Subrect.Base.X", &g_fake.seen_x);
    p->GetUI("DLSS.Input.Color.Subrect.Base.Y", &g_fake.seen_y);
  }
  g_fake.seen_substituted = g_fake.substituted;
  g_fake.seen_thread_list = CurrentThreadState()->current_native_command_list;
  if (g_fake.genuine_raises) RaiseException(kRaised, 0, 0, nullptr);
  return g_fake.genuine_result;
}

// Joins the traced steps that begin with one of the given prefixes, in the order they ran. A test
// also names steps that must not happen: if one does, the text differs from the expected string.
std::string Steps(std::initializer_list<const char*> of_interest) {
  std::string text;
  for (const std::string& step : g_fake.trace) {
    for (const char* wanted : of_interest) {
      // Matches at position 0 only: "create" finds "create-18" and "restore" also finds
      // "restore-input", but "encode" does not find "whole-encode". The break keeps a step that
      // fits two prefixes from being listed twice.
      if (step.rfind(wanted, 0) == 0) {
        text += (text.empty() ? "" : " ") + step;
        break;
      }
    }
  }
  return text;
}

// The keys of a well-formed evaluate of the 64x64 -> 128x128 feature; `color` bound as "Color"
// (and as "DLSS.Input.Color" too when `both_keys`).
void GameEvaluateKeys(NgxParameterMap* p, ID3D12Resource* color, bool both_keys) {
  qvntest::SetGameEvaluateShape(p, 0x2);
  p->Set("Color", color);
  // Without `both_keys` the second colour key stays absent, and the route has to work from "Color"
  // alone.
  if (both_keys) p->Set("DLSS.Input.Color", color);
  p->Set("Output", g_world->output);
  p->Set("Depth", g_world->depth);
  p->Set("MotionVectors", g_world->motion);
  p->Set("MV.Scale.X", 64.0f);
  p->Set("MV.Scale.Y", 64.0f);
}

// The ticket of the record's graph: moved to "signalled after submission" with its fence
// completed at `value` from the CPU (what the queue's signal does once the list has run).
void CompleteTicket(uint64_t id, uint64_t value) {
  // The tests do not submit the list, so the state and the fence are moved by hand. The id must be
  // that of a live ticket, because free entries carry id 0. A value of 1 completes the ticket;
  // UINT64_MAX is what Direct3D 12 reports for a fence whose device was removed.
  SubmissionTracker& t = ProcessSubmissionTracker();
  for (InitializationTicket& ticket : t.tickets) {
    if (ticket.id != id) continue;
    ticket.state = kTicketSignalled;
    static_cast<ID3D12Fence*>(ticket.fence)->Signal(value);
  }
}

// Null once the ticket has been released, which is how the tests see a release. Id 0 means that
// there is no ticket and must not match a free entry. The pointer leads into the tracker's own
// storage, so look it up again after a release.
InitializationTicket* FindTicket(uint64_t id) {
  for (InitializationTicket& ticket : ProcessSubmissionTracker().tickets)
    if (id != 0 && ticket.id == id) return &ticket;
  return nullptr;
}

// Drives one feature record, claimed for `g_game_handle` in slot 0, through frames of the route. A
// test changes a setting, calls RunFrame and then ExpectFrameGivenBack, which compares with the
// values RunFrame saved before the call.
class LeanUpstream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_world = new World;
    if (!g_world->Create()) {
      delete g_world;
      g_world = nullptr;
    }
    // The doubles receive this codec but do not touch its contents; it has to exist so that a
    // successful acquisition can return something other than null.
    g_codec = new Fp16Codec;
    InstallD3D12SubmissionPlatform();
  }
  // One test also calls this by hand to begin again with another kind of record, so it must reset
  // all the state it depends on without a TearDown before it.
  void SetUp() override {
    if (g_world == nullptr) GTEST_SKIP() << "no Direct3D 12 device";
    // The feature table, the submission tracker and the live settings belong to the whole process.
    // What an earlier test left there would change which record is claimed and whether a contract
    // counts as new.
    for (NativeFeatureRecord& r : NativeFeatures.records) ZeroNativeFeatureRecord(&r);
    for (size_t i = 0; i < kNativeFeatureRecordCount; ++i) {
      NativeFeatures.mirror_handles[i].store(0);
      NativeFeatures.mirror_slots[i].store(0);
    }
    NativeFeatures.mirror_occupied.store(0);
    NativeFeatures.disabled_count.store(0);
    NativeFeatures.explicit_retry_count.store(0);
    qvn::testing::ResetSubmissionTrackerForTest();
    g_fake = Fake{};
    SetNeuralFrameServicesForTesting(&kFrameServices);
    SetLeanUpstreamServicesForTesting(&kLeanServices);
    // The ProofObserveOnly row looks for "observe-only #1", which holds only if the numbering of
    // these lines starts again for each test.
    ResetLeanUpstreamLinesForTesting();
    SetNeuralFrameFaultForTesting(NeuralFrameFault::kNone);
    g_owned = std::make_unique<NgxParameterMap>();
    Feature18Runtime.private_map.store(g_owned.get());
    // From here on the settings form a baseline that passes the route's gates: full work size,
    // three layers, route enabled, add-on ready, pipeline armed and no competing provider. The
    // rows of the exit table each depart from it.
    StoreLiveInt(LiveSettings.neural_work_percent, 100);
    StoreLiveInt(LiveSettings.layers, 3);
    StoreLiveInt(LiveSettings.enabled, 1);
    LiveSettings.scene_paper_white_scale = 1.0f;
    LiveSettings.color_strength = 1.0f;
    LiveSettings.hdr_transfer_strength = 1.0f;
    LiveSettings.residual_controls = ResidualControls{1.0f, 1.0f, 0.0f};
    NeuralSuccessCount.store(0);
    DirectUpstreamProven.store(0);
    AddonInitState.store(2);
    NeuralPipelineArmed.store(1);
    LatchedCompetingProvider.store(0);
    qvntest::ClearCapturedLog();
    params_ = std::make_unique<NgxParameterMap>();
    GameEvaluateKeys(params_.get(), g_world->color, false);
    // The record is claimed after the table was cleared, and its contract has the sizes of the
    // shared textures: 64x64 in, 128x128 out.
    record_ = FindOrClaimNativeFeatureRecord(0, &g_game_handle);
    ASSERT_NE(record_, nullptr);
    NativeCreateContract contract{64, 64, 128, 128, 2, 1, 1, 0, 1, 1, 0x2, 1};
    FillClaimedNativeRecord(record_, NVSDK_NGX_Feature_SuperSampling, contract, FeederInteropMarker{}, nullptr);
  }
  // GoogleTest runs this after a skipped SetUp too, so it must not rely on `g_world` or `record_`.
  // The runtime's pointer is cleared before the map it points to is freed.
  void TearDown() override {
    SetNeuralFrameServicesForTesting(nullptr);
    SetLeanUpstreamServicesForTesting(nullptr);
    SetNeuralFrameFaultForTesting(NeuralFrameFault::kNone);
    Feature18Runtime.private_map.store(nullptr);
    g_owned.reset();
    // The tracker's tickets and their fences are released under its lock, and only after the
    // doubles have been taken out.
    LockSubmissionTracking();
    ReleaseTicketsAndTimelines();
    UnlockSubmissionTracking();
  }

  // One evaluate of the game on the Upstream route, captured as the interceptor captures it.
  bool RunFrame() {
    // The values the later checks compare with are saved before the route runs, so they are valid
    // even when the genuine evaluate raises. The members set after the call are not: an exception
    // leaves `snapshot_left_filled_` with the value of an earlier frame.
    ThreadState* state = CurrentThreadState();
    list_before_ = state->current_native_command_list;
    count_before_ = state->nested_pair_pass_count_out;
    value_before_ = state->nested_pair_value_out;
    restores_before_ = g_fake.restores;
    genuine_before_ = g_fake.genuine_calls;
    AdvanceNativeRecordEpoch(record_);  // as the interceptor does before routing
    NativeEvaluateCapture capture{};
    const char* reason = nullptr;
    // A capture that fails is passed to the route as null, exactly like the one `no_capture_`
    // withholds.
    const bool captured = CaptureNativeSrEvaluate(params_.get(), record_, &capture, &reason);
    StateGuardSnapshot snapshot{};
    restore_status_ = 0xFFFFFFFFu;
    EvaluateCall call{};
    call.slot = 0;
    call.kind = 1;
    call.command_list = g_world->main.list;
    call.handle = &g_game_handle;
    // The capture above still reads the real map, so the NoParameters row takes away only what the
    // call itself carries.
    call.parameters = no_parameters_ ? nullptr : params_.get();
    call.snapshot = &snapshot;
    call.status = &restore_status_;
    call.thread = state;
    call.genuine = &FakeGenuine;
    // Starts as a failure, so a successful result shows that the route stored the genuine
    // evaluate's answer.
    result_ = NVSDK_NGX_Result_Fail;
    rebuild_epoch_before_ = GraphRebuildRequest.epoch.load();
    const bool served = RunLeanUpstreamEvaluate(kPlacementUpstream, call, record_,
                                                captured && !no_capture_ ? &capture : nullptr, &result_);
    snapshot_left_filled_ = snapshot.tag != 0;
    return served;
  }
  // After every frame: the genuine evaluate ran once and its result is the game's, the thread is
  // given back, the list's state was restored exactly `restores` times, and the game's bindings
  // are its own.
  void ExpectFrameGivenBack(int restores) {
    // `restores` is 0 for a frame that ended before the list state was captured and 1 for a frame
    // that recorded something or tried to. A test that changes the game's colour must keep
    // `game_color_` or `wide_` in step, or the last check fails.
    ThreadState* state = CurrentThreadState();
    EXPECT_EQ(g_fake.genuine_calls - genuine_before_, 1);
    EXPECT_EQ(result_, g_fake.genuine_result);
    EXPECT_EQ(state->current_native_command_list, list_before_);
    EXPECT_EQ(state->nested_pair_pass_count_out, count_before_);
    EXPECT_EQ(state->nested_pair_value_out, value_before_);
    EXPECT_EQ(g_fake.restores - restores_before_, restores);
    EXPECT_FALSE(snapshot_left_filled_);
    // The genuine call ran on the game's list, not inside the route's owned recording.
    EXPECT_EQ(g_fake.seen_thread_list, list_before_);
    ID3D12Resource* color = nullptr;
    params_->GetD3d12Resource("Color", &color);
    EXPECT_EQ(color, game_color());
  }
  ID3D12Resource* game_color() const {
    // An explicitly set colour wins over the wide one, and that one over the default.
    return game_color_ != nullptr ? game_color_ : wide_ ? g_world->wide_color : g_world->color;
  }
  bool RebuildRequested(uint32_t reason) const {
    // Both parts are needed. The reason may be left over from an earlier request, because SetUp
    // does not clear it; the changed epoch shows that the request came from this frame.
    return GraphRebuildRequest.epoch.load() != rebuild_epoch_before_ &&
           GraphRebuildRequest.requested_reason.load() == reason;
  }
  // Frame 1 observes, frame 2 proves and creates; with `initialise` the ticket then completes.
  void BringToGraph(bool initialise) {
    // A failed ASSERT in here ends this helper only, not the calling test. With `initialise` the
    // fence is complete, but no frame has looked at it yet: the next RunFrame notices it and makes
    // the first evaluation, so the success count is still 0 on return.
    RunFrame();
    ASSERT_EQ(record_->live_neural_graph, nullptr);
    RunFrame();
    ASSERT_EQ(record_->live_neural_graph, &g_neural_handle);
    if (initialise) CompleteTicket(record_->initialization_ticket_id, 1);
    g_fake.trace.clear();
    qvntest::ClearCapturedLog();
  }

  std::unique_ptr<NgxParameterMap> params_;
  NativeFeatureRecord* record_ = nullptr;
  NVSDK_NGX_Result result_ = NVSDK_NGX_Result_Fail;
  StateGuardStatus restore_status_ = 0;
  bool snapshot_left_filled_ = false;
  bool no_parameters_ = false;
  bool no_capture_ = false;
  bool wide_ = false;
  ID3D12Resource* game_color_ = nullptr;  // the game's colour when neither of the two above
  void* list_before_ = nullptr;
  int32_t* count_before_ = nullptr;
  uint64_t* value_before_ = nullptr;
  int restores_before_ = 0;
  int genuine_before_ = 0;
  uint32_t rebuild_epoch_before_ = 0;
};

TEST_F(LeanUpstream, DeclinesWithoutUpstreamPlacementGenuineOrRecord) {
  EvaluateCall call{};
  call.genuine = &FakeGenuine;
  NVSDK_NGX_Result result = NVSDK_NGX_Result_Fail;
  // A refusal differs from an exit: the route returns false without calling the genuine evaluate
  // and leaves `result` alone, so the caller still has to run it. The rows of the exit table
  // return true because the route ran it itself.
  EXPECT_FALSE(RunLeanUpstreamEvaluate(kPlacementResolvedOutput, call, record_, nullptr, &result));
  EXPECT_FALSE(RunLeanUpstreamEvaluate(kPlacementUpstream, call, nullptr, nullptr, &result));
  call.genuine = nullptr;
  EXPECT_FALSE(RunLeanUpstreamEvaluate(kPlacementUpstream, call, record_, nullptr, &result));
  EXPECT_EQ(g_fake.genuine_calls, 0);
  EXPECT_EQ(result, NVSDK_NGX_Result_Fail);
}

TEST_F(LeanUpstream, ProvesOverTwoEvaluatesCreatesWithoutEvaluatingThenWaitsForTheTicketThenEvaluates) {
  // Frame 1: observe only.
  EXPECT_TRUE(RunFrame());
  ExpectFrameGivenBack(0);
  EXPECT_TRUE(LogContains("Lean Upstream observe-only #"));
  EXPECT_EQ(Steps({"runtime", "codec", "create"}), "");

  // Frame 2: proven, the graph created with a ticket, no evaluation; the game's own input.
  g_fake.trace.clear();
  EXPECT_TRUE(RunFrame());
  ExpectFrameGivenBack(1);
  EXPECT_TRUE(LogContains("Lean Upstream contract proven #"));
  EXPECT_TRUE(LogContains("Performance feature 18 created: native="));
  // The codec and the parameters are obtained before the state capture, so a refusal there needs
  // no restore. The genuine call comes after the restore. "encode" and "evaluate" are asked for to
  // show that the creation frame does neither.
  EXPECT_EQ(Steps({"runtime", "codec", "populate", "capture", "create", "encode", "evaluate", "restore", "genuine"}),
            "runtime codec@100/64x64 populate capture create-18 restore genuine");
  EXPECT_EQ(g_fake.seen_color, g_world->color);
  EXPECT_EQ(record_->graph_placement, 1u);
  // The graph works on the colour before upscaling, so its size is the render width of 64 and not
  // the output width of 128.
  EXPECT_EQ(record_->graph_display_width, 64u);
  EXPECT_FALSE(record_->initialization_complete);
  const uint64_t id = record_->initialization_ticket_id;
  InitializationTicket* ticket = FindTicket(id);
  ASSERT_NE(ticket, nullptr);
  EXPECT_EQ(ticket->state, kTicketArmed);
  // The owner is the record's index plus one: the first record gives 1.
  EXPECT_EQ(ticket->owner, static_cast<uint64_t>(record_ - NativeFeatures.records) + 1);
  EXPECT_NE(ticket->registration_generation, 0u);
  EXPECT_EQ(NeuralSuccessCount.load(), 0);

  // Frame 3: the ticket is armed (not submitted): native, no line.
  g_fake.trace.clear();
  qvntest::ClearCapturedLog();
  EXPECT_TRUE(RunFrame());
  ExpectFrameGivenBack(0);
  EXPECT_EQ(Steps({"codec", "encode", "evaluate"}), "");
  EXPECT_TRUE(qvntest::CapturedLogLines().empty());

  // Signalled but not completed: still pending.
  ticket->state = kTicketSignalled;
  EXPECT_TRUE(RunFrame());
  EXPECT_EQ(Steps({"codec", "encode", "evaluate"}), "");

  // Completed: this frame evaluates, through the owned alias.
  CompleteTicket(id, 1);
  g_fake.trace.clear();
  EXPECT_TRUE(RunFrame());
  ExpectFrameGivenBack(1);
  EXPECT_TRUE(LogContains("Performance feature 18 initialization completed on GPU"));
  // The frame that sees the completed fence also releases the ticket; from then on
  // `initialization_complete` answers the question.
  EXPECT_EQ(FindTicket(id), nullptr);
  EXPECT_TRUE(record_->initialization_complete);
  // "check-restore" and "commit" are asked for to show their absence: the owned alias does not
  // write into the game's colour, so there is nothing to check or commit.
  EXPECT_EQ(Steps({"capture", "encode", "evaluate", "decode", "check-restore", "restore", "commit", "genuine"}),
            "capture encode evaluate decode restore genuine");
  EXPECT_EQ(g_fake.seen_color, g_world->decoded);
  EXPECT_EQ(NeuralSuccessCount.load(), 1);
  EXPECT_TRUE(LogContains("Performance neural frame succeeded: count=1"));
  EXPECT_TRUE(LogContains("ColorHandoff=private-owned-alias"));
  EXPECT_TRUE(LogContains("FGRoute=direct-upstream/no-downstream-colour-work"));
  EXPECT_TRUE(LogContains("ColorContract=native-upstream-compatibility"));
  EXPECT_EQ(DirectUpstreamProven.load(), 1u);
  int32_t reset = 0;
  EXPECT_EQ(g_owned->GetI("Reset", &reset), NVSDK_NGX_Result_Success);
  // The first evaluation has no history, so it must ask for a reset. The pending flag is cleared
  // once that frame has succeeded.
  EXPECT_EQ(reset, 1);
  EXPECT_FALSE(record_->history_reset_pending);
  EXPECT_EQ(record_->last_working_percent, 100u);
}

// The colour the genuine evaluate sees, on both handoffs, with a moved origin and both keys.
TEST_F(LeanUpstream, TheColourIsSubstitutedOnlyDuringTheGenuineCall) {
  // Tells `game_color` which texture the frame binds. The keys set next replace those from SetUp,
  // and both colour keys then name the wide texture.
  wide_ = true;
  GameEvaluateKeys(params_.get(), g_world->wide_color, true);
  params_->Set("DLSS.Input.Color.Subrect.Base.X", 100u);
  params_->Set("DLSS.Input.Color.Subrect.Base.Y", 50u);
  BringToGraph(true);

  // Owned alias: both keys point at the owned result at origin (0,0) during the call only.
  EXPECT_TRUE(RunFrame());
  ExpectFrameGivenBack(1);
  EXPECT_EQ(g_fake.encode_x, 100u);
  EXPECT_EQ(g_fake.encode_y, 50u);
  EXPECT_EQ(g_fake.seen_color, g_world->decoded);
  EXPECT_EQ(g_fake.seen_dlss_color, g_world->decoded);
  // The owned result is a texture of its own, filled from its corner, so the game's origin of
  // (100,50) would point outside its 64x64 texels. The encode above did read from that origin.
  EXPECT_EQ(g_fake.seen_x, 0u);
  EXPECT_EQ(g_fake.seen_y, 0u);
  ID3D12Resource* dlss = nullptr;
  uint32_t x = 0, y = 0;
  params_->GetD3d12Resource("DLSS.Input.Color", &dlss);
  params_->GetUI("DLSS.Input.Color.Subrect.Base.X", &x);
  params_->GetUI("DLSS.Input.Color.Subrect.Base.Y", &y);
  EXPECT_EQ(dlss, g_world->wide_color);
  EXPECT_EQ(x, 100u);
  EXPECT_EQ(y, 50u);

  // Scoped handoff (Frame Generation protects the colour): the game's own resource and origin,
  // holding the neural result for the duration of the call.
  g_fake.fg_protected = true;
  g_fake.trace.clear();
  qvntest::ClearCapturedLog();
  EXPECT_TRUE(RunFrame());
  ExpectFrameGivenBack(1);
  // The restore is checked first, then the list's own state is given back, and after that the
  // commit, the genuine call and the input restore follow. The genuine call thus sits directly
  // between the two copies.
  EXPECT_EQ(Steps({"decode", "check-restore", "restore", "commit", "genuine", "restore-input"}),
            "decode check-restore restore commit genuine restore-input");
  EXPECT_EQ(g_fake.seen_color, g_world->wide_color);
  // On this handoff the resource stays the game's, so the origin must stay as well.
  EXPECT_EQ(g_fake.seen_x, 100u);
  EXPECT_TRUE(g_fake.seen_substituted);
  EXPECT_FALSE(g_fake.substituted);
  EXPECT_TRUE(LogContains("ColorHandoff=scoped-original-resource"));
  EXPECT_EQ(NeuralSuccessCount.load(), 2);
  EXPECT_FALSE(record_->disabled);
}

TEST_F(LeanUpstream, AnExceptionOfTheGenuineEvaluateGoesOnAfterTheHandoffIsUndone) {
  BringToGraph(true);
  for (bool scoped : {false, true}) {
    SCOPED_TRACE(scoped ? "scoped" : "owned alias");
    g_fake.fg_protected = scoped;
    g_fake.genuine_raises = true;
    SehFault fault;
    // ExpectFrameGivenBack can't serve here: the exception leaves RunFrame before it stores the
    // members set after the call. The checks below use the saved values and the doubles instead.
    EXPECT_FALSE(GuardedInvoke([&] { RunFrame(); }, &fault));
    EXPECT_EQ(fault.code, kRaised);
    EXPECT_EQ(g_fake.genuine_calls - genuine_before_, 1);
    EXPECT_FALSE(g_fake.substituted);
    ID3D12Resource* color = nullptr;
    params_->GetD3d12Resource("Color", &color);
    EXPECT_EQ(color, g_world->color);
    EXPECT_EQ(CurrentThreadState()->current_native_command_list, list_before_);
    EXPECT_EQ(g_fake.restores - restores_before_, 1);
    // An exception of the game's own evaluate is not a failure of the route. The record stays
    // enabled, which also lets the second pass of this loop evaluate again.
    EXPECT_FALSE(record_->disabled);
  }
}

// ---- The table of exits ----

enum class Phase { kFresh, kProven, kGraph, kInitialised };

struct ExitCase {
  const char* name;
  // How far the record is brought first. kFresh runs no frame; kProven runs one, so the examined
  // frame would prove and create; kGraph creates and leaves the ticket armed; kInitialised also
  // completes the ticket and has one successful evaluation behind it.
  Phase phase;
  // Runs after the phase's frames and just before the examined one, so what it changes can't
  // disturb the way there.
  void (*prepare)(LeanUpstream*);
  int restores;
  uint32_t stage;  // the record's disable stage afterwards (0: not disabled)
  // Text that must appear in the log of the examined frame; null means the log is not looked at.
  const char* line;
  bool parked;
  uint32_t rebuild;  // the rebuild reason requested this frame (0: none)
  bool neural_input = false;  // the genuine call saw the neural result in the game's own colour
  // The prover's match count afterwards (-1: not looked at); 0 for a gate that refuses before the
  // proof, which must not have observed the contract.
  int observations = -1;
};

// Opens the fixture's protected members to the table's lambdas. They receive a LeanUpstream
// pointer and cast it down, which is valid because the table is run by this class only.
class LeanUpstreamExits : public LeanUpstream, public ::testing::WithParamInterface<ExitCase> {
 public:
  void SetNoParameters() { no_parameters_ = true; }
  void SetNoCapture() { no_capture_ = true; }
  void SetGameColor(ID3D12Resource* color) {
    // Remembered as well as bound, because ExpectFrameGivenBack compares the binding with
    // `game_color_`.
    game_color_ = color;
    params_->Set("Color", color);
  }
  NgxParameterMap* params() { return params_.get(); }
  // The kLimitWidth x kLimitHeight frame rendered at `render_width` x `render_height`, at `percent`.
  void SetLimitFrame(uint32_t render_width, uint32_t render_height, int32_t percent) {
    // Colour, output, depth and motion are replaced together, so the whole frame fits the larger
    // size and the percent is what is left to decide. At 125 percent a render width of 13107 gives
    // 16383.75, which counts as 16384.
    SetGameColor(g_world->limit_color);
    params_->Set("Width", render_width);
    params_->Set("Height", render_height);
    params_->Set("OutWidth", kLimitWidth);
    params_->Set("OutHeight", kLimitHeight);
    params_->Set("Output", g_world->limit_output);
    params_->Set("Depth", g_world->limit_depth);
    params_->Set("MotionVectors", g_world->limit_motion);
    StoreLiveInt(LiveSettings.neural_work_percent, percent);
  }
  NativeFeatureRecord* record() { return record_; }
};

// The rows follow the order in which the route can stop. `restores` turns from 0 to 1 where the
// state capture has succeeded. Rows with `observations` 0 stop before the proof, and 1 means the
// contract was accepted as a new candidate.
const ExitCase kExits[] = {
    {"PipelineNotArmed", Phase::kFresh, [](LeanUpstream*) { NeuralPipelineArmed.store(0); }, 0, 0, nullptr, false, 0,
     false, 0},
    {"NoParameters", Phase::kFresh, [](LeanUpstream* t) { static_cast<LeanUpstreamExits*>(t)->SetNoParameters(); }, 0,
     0, nullptr, false, 0, false, 0},
    {"AddonNotReady", Phase::kFresh, [](LeanUpstream*) { AddonInitState.store(1); }, 0, 0, nullptr, false, 0, false,
     0},
    {"CompetingProvider", Phase::kFresh, [](LeanUpstream*) { LatchedCompetingProvider.store(2); }, 0, 0, nullptr,
     false, 0, false, 0},
    {"DisabledWithoutParkedContract", Phase::kFresh,
     [](LeanUpstream* t) {
       DisableStandalonePathAtStage(static_cast<LeanUpstreamExits*>(t)->record(), kStandaloneStageInputEncode, true);
       qvntest::ClearCapturedLog();
     },
     0, kStandaloneStageInputEncode, nullptr, false, 0, false, 0},
    {"ColourNotReady", Phase::kFresh, [](LeanUpstream* t) { static_cast<LeanUpstreamExits*>(t)->SetNoCapture(); }, 0,
     0, "Performance placement skipped #", false, 0, false, 0},
    {"NoListDevice", Phase::kFresh, [](LeanUpstream*) { SetNeuralFrameFaultForTesting(NeuralFrameFault::kNoDevice); },
     0, kStandaloneStageDeviceLookup, "standalone neural path disabled at device lookup; retry=explicit-button", false,
     0, false, 0},
    {"ColourOfAnotherDevice", Phase::kFresh,
     [](LeanUpstream* t) { static_cast<LeanUpstreamExits*>(t)->SetGameColor(g_world->other_color); }, 0, 0,
     nullptr, false, 0, false, 0},
    // The work size: both work dimensions of the render size at the clamped percent must be
    // 1..16384. A work width of exactly 16384 passes the gate (the frame goes on to the proof);
    // one texel more keeps the frame native before the proof.
    {"WorkSizeAtTheTextureLimit", Phase::kFresh,
     [](LeanUpstream* t) { static_cast<LeanUpstreamExits*>(t)->SetLimitFrame(kLimitWidth - 1, kLimitHeight, 125); },
     0, 0, "active=(0,0)+13107x8 display=13108x8 work=125%; no QVN allocation this frame", false, 0, false, 1},
    {"WorkSizeAboveTheTextureLimit", Phase::kFresh,
     [](LeanUpstream* t) { static_cast<LeanUpstreamExits*>(t)->SetLimitFrame(kLimitWidth, kLimitHeight, 125); }, 0,
     0, nullptr, false, 0, false, 0},
    // A percent outside 10..150 counts as the nearer bound: 400 as 150 (a 6554 x 4 render works at
    // 9831 x 6; at 400 percent it would need 26216), 5 as 10.
    {"WorkPercentAboveTheRangeClamped", Phase::kFresh,
     [](LeanUpstream* t) { static_cast<LeanUpstreamExits*>(t)->SetLimitFrame(6554, 4, 400); }, 0, 0,
     "active=(0,0)+6554x4 display=13108x8 work=150%; no QVN allocation this frame", false, 0, false, 1},
    {"WorkPercentBelowTheRangeClamped", Phase::kFresh,
     [](LeanUpstream*) { StoreLiveInt(LiveSettings.neural_work_percent, 5); }, 0, 0,
     "work=10%; no QVN allocation this frame", false, 0, false, 1},
    // Proof state 1 (a new candidate). State 0, an incomplete contract, does not come from an
    // evaluate: the gates before the proof already hold every field it needs non-zero (the list's
    // device; the colour, whose description the colour check found at least origin + render size;
    // the render size, through the work-size gate; the output size, through the readiness; the
    // percent, clamped).
    {"ProofObserveOnly", Phase::kFresh, [](LeanUpstream*) {}, 0, 0, "Lean Upstream observe-only #1: native=", false, 0,
     false, 1},
    {"ProofParked", Phase::kProven,
     [](LeanUpstream* t) {
       // The frame before made this contract the candidate. Marking the same contract as parked
       // makes the examined frame meet it as one that has already failed.
       NativeFeatureRecord* r = static_cast<LeanUpstreamExits*>(t)->record();
       r->upstream_prover.parked = r->upstream_prover.candidate;
       r->upstream_prover.parked_valid = 1;
     },
     0, 0, "Lean Upstream parked failed contract #", true, 0},
    {"RuntimeUnavailable", Phase::kProven, [](LeanUpstream*) { g_fake.runtime_ready = false; }, 0, 0, nullptr, false,
     0},
    {"LiveGraphForAnotherContract", Phase::kGraph,
     [](LeanUpstream*) { StoreLiveInt(LiveSettings.neural_work_percent, 50); }, 0, 0,
     "Performance placement contract changed for native=", false, kGraphRebuildOutputContractChange},
    {"TicketPending", Phase::kGraph, [](LeanUpstream*) {}, 0, 0, nullptr, false, 0},
    {"TicketLost", Phase::kGraph,
     [](LeanUpstream* t) {
       const InitializationTicket* ticket =
           FindTicket(static_cast<LeanUpstreamExits*>(t)->record()->initialization_ticket_id);
       // The tracker is changed under its lock. A list that was reset without being submitted will
       // not signal this ticket's fence, so waiting on would have no end; the route has to ask for
       // a rebuild instead.
       LockSubmissionTracking();
       ProveGenerationReset(ticket->registration_generation);  // the list was reset unsubmitted
       UnlockSubmissionTracking();
     },
     0, 0, "Performance initialization proof lost: native=", false, kGraphRebuildNativeFeatureRecreation},
    {"TicketDeviceRemoved", Phase::kGraph,
     [](LeanUpstream* t) { CompleteTicket(static_cast<LeanUpstreamExits*>(t)->record()->initialization_ticket_id, UINT64_MAX); },
     0, 0, "state=5 result=0x887A0005", false, kGraphRebuildNativeFeatureRecreation},
    {"CodecWithoutLastWorkingPercent", Phase::kProven, [](LeanUpstream*) { g_fake.codec_available = false; }, 0,
     kStandaloneStageCodecAcquisition, "standalone neural path disabled at FP16 codec acquisition", true,
     kGraphRebuildNativeFeatureRecreation},
    {"CodecWithLastWorkingPercent", Phase::kProven,
     [](LeanUpstream* t) {
       // The counterpart of the row before: a remembered percent for the same size and device
       // gives the route something to go back to. It then asks for a rebuild and neither disables
       // the record nor parks the contract.
       g_fake.codec_available = false;
       NativeFeatureRecord* r = static_cast<LeanUpstreamExits*>(t)->record();
       r->last_working_percent = 50;
       r->last_working_display_width = 64;
       r->last_working_display_height = 64;
       r->last_working_device = g_world->main.device;
     },
     0, 0, nullptr, false, kGraphRebuildOutputContractChange},
    {"OwnedParametersRefused", Phase::kProven, [](LeanUpstream*) { g_fake.populate_ok = false; }, 0,
     kStandaloneStageUnsupportedCreateContract, "disabled at unsupported native create contract", true,
     kGraphRebuildNativeFeatureRecreation},
    {"StateCaptureNotTracked", Phase::kProven, [](LeanUpstream*) { g_fake.capture_status = kStateGuardNotTracked; }, 0,
     0, nullptr, false, 0},
    {"TicketFenceRefused", Phase::kProven, [](LeanUpstream*) { g_fake.fence_result = E_OUTOFMEMORY; }, 1,
     kStandaloneStageFeature18Create, "Performance initialization fence preparation failed: result=0x8007000E", true,
     kGraphRebuildNativeFeatureRecreation},
    {"CreateFailed", Phase::kProven, [](LeanUpstream*) { g_fake.create_result = NVSDK_NGX_Result_FAIL_OutOfDate; }, 1,
     kStandaloneStageFeature18Create, "disabled at feature-18 create", true, kGraphRebuildNativeFeatureRecreation},
    {"EncodeFailed", Phase::kInitialised, [](LeanUpstream*) { g_fake.encode_result = E_FAIL; }, 1,
     kStandaloneStageInputEncode, "disabled at input encode", true, kGraphRebuildNativeFeatureRecreation},
    {"EvaluateFailed", Phase::kInitialised,
     [](LeanUpstream*) { g_fake.evaluate_result = NVSDK_NGX_Result_FAIL_UnsupportedInputFormat; }, 1,
     kStandaloneStageFeature18Evaluate, "Performance neural evaluation failed: ngx=0xBAD00008", true,
     kGraphRebuildNativeFeatureRecreation},
    {"EvaluateRaised", Phase::kInitialised,
     [](LeanUpstream*) { g_fake.evaluate_result = (uint64_t{kRaised} << 32) | NVSDK_NGX_Result_FAIL_PlatformError; },
     1, kStandaloneStageFeature18Evaluate,
     "private DLSSNR Performance layered evaluation raised exception 0xE0000042", true,
     kGraphRebuildNativeFeatureRecreation},
    {"DecodeFailed", Phase::kInitialised, [](LeanUpstream*) { g_fake.decode_result = E_FAIL; }, 1,
     kStandaloneStageOutputDecode, "Performance owned output decode failed: ngx=0x00000001 decode=0x80004005", true,
     kGraphRebuildNativeFeatureRecreation},
    {"ScopedRestoreCheckFailed", Phase::kInitialised,
     [](LeanUpstream*) {
       // The check belongs to the scoped handoff, so its failure can be reached only with the
       // colour protected.
       g_fake.fg_protected = true;
       g_fake.check_restore_result = E_INVALIDARG;
     },
     1, kStandaloneStageOutputDecode, "Performance owned output decode failed", true,
     kGraphRebuildNativeFeatureRecreation},
    {"ScopedCommitFailed", Phase::kInitialised,
     [](LeanUpstream*) {
       // With the commit refused, the genuine evaluate still runs and sees the game's own picture,
       // hence no `neural_input` in this row.
       g_fake.fg_protected = true;
       g_fake.commit_result = E_FAIL;
     },
     1, kStandaloneStageOutputDecode, "Performance scoped Color commit FAILED for native=", true,
     kGraphRebuildNativeFeatureRecreation},
    {"ScopedRestoreFailed", Phase::kInitialised,
     [](LeanUpstream*) {
       // The commit worked, so the genuine call did see the neural result. This is the row that
       // sets `neural_input`.
       g_fake.fg_protected = true;
       g_fake.restore_result = E_FAIL;
     },
     1, kStandaloneStageOutputDecode, "Performance scoped Color restore FAILED for native=", true,
     kGraphRebuildNativeFeatureRecreation, true},
    // An exception of the route's own recording ends it there: the list and state are given back
    // and the genuine evaluate runs on the game's own input.
    {"OwnRecordingRaised", Phase::kInitialised, [](LeanUpstream*) { g_fake.decode_raises = true; }, 1, 0,
     "Performance Lean Upstream route raised exception 0xE0000042", false, 0},
    {"OwnedAliasRejected", Phase::kInitialised, [](LeanUpstream*) { g_fake.decoded_missing = true; }, 1,
     kStandaloneStageOutputDecode, "Performance native input handoff rejected after successful decode", true,
     kGraphRebuildNativeFeatureRecreation},
};

TEST_P(LeanUpstreamExits, TheGenuineEvaluateRunsOnceOnTheGamesOwnInput) {
  const ExitCase& c = GetParam();
  // One observing frame is enough for kProven, since the second matching evaluate is the one that
  // proves the contract.
  if (c.phase == Phase::kProven) RunFrame();
  if (c.phase == Phase::kGraph || c.phase == Phase::kInitialised) {
    BringToGraph(c.phase == Phase::kInitialised);
    RunFrame();  // the first call after the creation frame on the proof
  }
  g_fake.trace.clear();
  qvntest::ClearCapturedLog();
  // Rows of the kInitialised phase already have a success behind them, so the test compares with
  // this count and not with 0.
  const int successes = NeuralSuccessCount.load();
  c.prepare(this);
  // True for each row: even when the route gives up, it has run the genuine evaluate itself and
  // the caller must not run it again.
  EXPECT_TRUE(RunFrame());
  ExpectFrameGivenBack(c.restores);
  // The game's own colour binding reached the genuine evaluate, holding the game's own picture
  // (but for a scoped commit whose restore then failed).
  if (!no_parameters_) {
    EXPECT_EQ(g_fake.seen_color, game_color());
  }
  EXPECT_EQ(g_fake.seen_substituted, c.neural_input);
  EXPECT_EQ(NeuralSuccessCount.load(), successes);
  EXPECT_EQ(record_->disabled != 0, c.stage != 0);
  if (c.stage != 0) {
    EXPECT_EQ(record_->disable_stage, c.stage);
  }
  if (c.stage != 0 && c.stage != kStandaloneStageDeviceLookup) {
    EXPECT_TRUE(record_->explicit_retry);
  }
  if (c.line != nullptr) {
    EXPECT_TRUE(LogContains(c.line)) << c.line;
  }
  EXPECT_EQ(record_->upstream_prover.parked_valid != 0, c.parked);
  if (c.observations >= 0) {
    EXPECT_EQ(record_->upstream_prover.match_count, static_cast<uint32_t>(c.observations));
  }
  if (c.rebuild != 0) {
    EXPECT_TRUE(RebuildRequested(c.rebuild));
  } else {
    // An unchanged epoch proves that no rebuild was requested. The reason field can't show this,
    // because it keeps its last value.
    EXPECT_EQ(GraphRebuildRequest.epoch.load(), rebuild_epoch_before_);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LeanUpstreamExits, ::testing::ValuesIn(kExits),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });


// Two identical colour buffers used in turn keep one contract: proven, created and evaluated.
TEST_F(LeanUpstream, AGameAlternatingTwoIdenticalColourBuffersProvesAndEvaluates) {
  // The second frame binds the other buffer and must still count as the second match, so the
  // contract can't depend on the colour's pointer.
  RunFrame();
  game_color_ = g_world->second_color;
  params_->Set("Color", g_world->second_color);
  RunFrame();
  ASSERT_EQ(record_->live_neural_graph, &g_neural_handle);
  CompleteTicket(record_->initialization_ticket_id, 1);
  for (ID3D12Resource* color : {g_world->color, g_world->second_color, g_world->color}) {
    game_color_ = color;
    params_->Set("Color", color);
    g_fake.trace.clear();
    RunFrame();
    ExpectFrameGivenBack(1);
    EXPECT_EQ(Steps({"encode", "evaluate", "decode"}), "encode evaluate decode");
    EXPECT_EQ(g_fake.seen_color, g_world->decoded);
  }
  EXPECT_EQ(NeuralSuccessCount.load(), 3);
  // Changing the buffer under a live graph must not look like a changed contract either.
  EXPECT_EQ(GraphRebuildRequest.epoch.load(), rebuild_epoch_before_);
}

// A universal-feed source (here the native Direct3D 11 ingress) records without submission
// tracking: no ticket, so its first evaluation is the frame after the creation.
TEST_F(LeanUpstream, AUniversalFeedSourceCreatesWithoutATicketAndEvaluatesNextFrame) {
  // Set before the first frame, because whether the creation gets a ticket is decided from the
  // record's source.
  record_->native_d3d11_ingress = 1;
  RunFrame();
  RunFrame();
  ASSERT_EQ(record_->live_neural_graph, &g_neural_handle);
  EXPECT_EQ(record_->initialization_ticket_id, 0u);
  EXPECT_TRUE(record_->initialization_complete);
  for (const InitializationTicket& ticket : ProcessSubmissionTracker().tickets) EXPECT_EQ(ticket.id, 0u);
  // No list may have been registered with the tracker, not even one without a ticket.
  EXPECT_EQ(ProcessSubmissionTracker().list_count, 0u);
  g_fake.trace.clear();
  RunFrame();
  ExpectFrameGivenBack(1);
  EXPECT_EQ(Steps({"encode", "evaluate", "decode"}), "encode evaluate decode");
  EXPECT_EQ(NeuralSuccessCount.load(), 1);
  EXPECT_EQ(DirectUpstreamProven.load(), 0u);  // an ingress record is never a direct Upstream frame
}

// ---- Parking, disabling and the ways back ----

TEST_F(LeanUpstream, AFailureOnAnExternalFeederRecordParksInsteadOfDisabling) {
  record_->legacy_exact = 1;  // the feeder's transport
  BringToGraph(true);
  // One successful frame first, so the failure that follows hits a graph that is known to work.
  RunFrame();
  g_fake.encode_result = E_FAIL;
  qvntest::ClearCapturedLog();
  RunFrame();
  ExpectFrameGivenBack(1);
  EXPECT_TRUE(LogContains("DLSS5-Feeder Upstream contract parked at input encode; falling back to resolved-output"));
  EXPECT_FALSE(record_->disabled);
  EXPECT_TRUE(record_->upstream_prover.parked_valid);
  // The history no longer fits after the fallback, so the next evaluation has to begin with a
  // reset.
  EXPECT_TRUE(record_->history_reset_pending);
  EXPECT_TRUE(RebuildRequested(kGraphRebuildNativeFeatureRecreation));
}

// The scoped handoff's restore failed: the game's colour stays altered, so the route stops for
// the record whatever its kind (a feeder record too, which a failure otherwise only parks) and
// asks for the rebuild; the following frames stay native on the game's own input.
TEST_F(LeanUpstream, AFailedRestoreDisablesTheRouteForTheRecordAndRequestsTheRebuild) {
  for (bool feeder : {false, true}) {
    SCOPED_TRACE(feeder ? "feeder record" : "native record");
    // Begins the second pass with a fresh record, fresh doubles and a fresh parameter map;
    // otherwise the disabled record of the first pass would be used again.
    SetUp();
    record_->legacy_exact = feeder ? 1 : 0;
    BringToGraph(true);
    g_fake.fg_protected = true;
    g_fake.restore_result = E_FAIL;
    RunFrame();
    ExpectFrameGivenBack(1);
    EXPECT_TRUE(g_fake.seen_substituted);
    EXPECT_TRUE(LogContains("Performance scoped Color restore FAILED for native="));
    EXPECT_TRUE(record_->disabled);
    EXPECT_EQ(record_->disable_stage, kStandaloneStageOutputDecode);
    EXPECT_TRUE(RebuildRequested(kGraphRebuildNativeFeatureRecreation));
    EXPECT_EQ(NeuralSuccessCount.load(), 0);
    EXPECT_EQ(DirectUpstreamProven.load(), 0u);
    // The pipeline stays disarmed until the rebuild; even armed, the record runs nothing.
    NeuralPipelineArmed.store(1);
    g_fake.trace.clear();
    RunFrame();
    ExpectFrameGivenBack(0);
    EXPECT_EQ(Steps({"codec", "encode", "commit"}), "");
  }
}

TEST_F(LeanUpstream, ADisabledRecordWithAParkedContractComesBackOnlyForADifferentContract) {
  BringToGraph(true);
  RunFrame();
  g_fake.decode_result = E_FAIL;
  RunFrame();
  ASSERT_TRUE(record_->disabled);
  ASSERT_TRUE(record_->upstream_prover.parked_valid);
  // Does by hand what a rebuild would have done before the game's next evaluate: no live graph and
  // an armed pipeline. The parked contract stays, and it is what the next frames are about.
  record_->live_neural_graph = nullptr;  // the fenced teardown released the graph
  NeuralPipelineArmed.store(1);
  g_fake.decode_result = S_OK;

  // The same contract: parked.
  qvntest::ClearCapturedLog();
  RunFrame();
  ExpectFrameGivenBack(0);
  EXPECT_TRUE(LogContains("Lean Upstream parked failed contract #"));
  EXPECT_TRUE(record_->disabled);

  // Another contract: re-enabled, and it must prove itself over two evaluates.
  StoreLiveInt(LiveSettings.neural_work_percent, 50);
  qvntest::ClearCapturedLog();
  RunFrame();
  ExpectFrameGivenBack(0);
  EXPECT_TRUE(LogContains("Lean Upstream contract changed after parked failure: previous=output decode; new contract"));
  EXPECT_TRUE(LogContains("Lean Upstream observe-only #"));
  EXPECT_FALSE(record_->disabled);
  EXPECT_FALSE(record_->upstream_prover.parked_valid);
  // The counters must follow the record back; they would otherwise go on reporting a disabled
  // record that no longer exists.
  EXPECT_EQ(NativeFeatures.disabled_count.load(), 0u);
  EXPECT_EQ(NativeFeatures.explicit_retry_count.load(), 0u);
  g_fake.trace.clear();
  RunFrame();
  EXPECT_TRUE(LogContains("Lean Upstream contract proven #"));
  EXPECT_EQ(Steps({"codec", "create"}), "codec@50/64x64 create-18");
}

TEST_F(LeanUpstream, AnExplicitRetryReArmsADisabledRecord) {
  DisableStandalonePathAtStage(record_, kStandaloneStageCodecAcquisition, true);
  // Without a new retry request the record stays disabled, even though it was marked for an
  // explicit retry.
  RunFrame();
  EXPECT_FALSE(LogContains("standalone explicit retry consumed"));
  // Stands for the user's request. The record takes it up at its next evaluate, and the contract
  // then has to be proven from the beginning.
  StandaloneRetryEpoch.fetch_add(1);
  qvntest::ClearCapturedLog();
  RunFrame();
  ExpectFrameGivenBack(0);
  EXPECT_TRUE(LogContains("standalone explicit retry consumed: previous=FP16 codec acquisition"));
  EXPECT_TRUE(LogContains("Lean Upstream observe-only #"));
  EXPECT_FALSE(record_->disabled);
}

TEST_F(LeanUpstream, AnUntrackedListGetsItsGuardAndTheNextEvaluateCreatesOnTheProvenContract) {
  RunFrame();
  g_fake.capture_status = kStateGuardNotTracked;
  g_fake.trace.clear();
  RunFrame();
  ExpectFrameGivenBack(0);
  // An untracked list can't be captured, so the route installs its guard and the reset proof for
  // later and creates nothing in this frame. No snapshot was filled, hence no restore.
  EXPECT_EQ(Steps({"capture", "install-guard", "install-reset-proof", "create"}),
            "capture install-guard install-reset-proof");
  EXPECT_EQ(LastStateCaptureStatus.load(), static_cast<uint32_t>(kStateGuardNotTracked));
  g_fake.capture_status = kStateGuardSuccess;
  g_fake.trace.clear();
  // The proof was kept through the failed capture, so this third frame creates at once and does
  // not observe again.
  RunFrame();  // proven earlier (state 3)
  ExpectFrameGivenBack(1);
  EXPECT_EQ(Steps({"capture", "create"}), "capture create-18");
  EXPECT_EQ(record_->live_neural_graph, &g_neural_handle);
}

// The tickets' fences on the real device: completed values 0, 1 and all bits set.
TEST_F(LeanUpstream, ReleaseAndSweepReadTheRealFences) {
  void* previous = nullptr;
  SwapThreadCommandList(&previous, g_world->main.list, true);
  RestoreThreadCommandListOnScopeExit(previous);
  SubmissionTracker& t = ProcessSubmissionTracker();
  // Has the form PrepareInitializationTicket calls back: it makes a real fence at 0 and returns
  // the HRESULT as a plain integer.
  auto make = [](void* device, void** fence) -> int32_t {
    return static_cast<ID3D12Device*>(device)->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_ID3D12Fence, fence);
  };
  for (uint64_t completed : {uint64_t{0}, uint64_t{1}, UINT64_MAX}) {
    SCOPED_TRACE(::testing::Message() << "completed " << completed);
    LockSubmissionTracking();
    uint64_t id = 0;
    ASSERT_EQ(PrepareInitializationTicket(t, 1, g_world->main.list, make, g_world->main.device, &id), 0);
    CompleteTicket(id, completed == 0 ? 0 : completed);
    if (completed == 0) FindTicket(id)->state = kTicketSignalled;
    // A release frees the ticket only if the GPU is known to be done. Completed value 1 frees it.
    // Value 0 is still pending, and all bits set is the sign of a removed device, so both are kept
    // and marked as failed.
    ReleaseInitializationTicket(t, id);
    const bool freed = FindTicket(id) == nullptr;
    EXPECT_EQ(freed, completed == 1);
    if (!freed) {
      EXPECT_EQ(FindTicket(id)->failed, 1u);
      // Nothing has moved since the release, so this sweep must leave the ticket where it is.
      SweepFailedInitializationTickets(t);
      EXPECT_NE(FindTicket(id), nullptr);
      // A signal from the CPU may also lower a fence. The pending one goes from 0 to 1 and the one
      // with all bits set goes down to 2; both then read as completed, and the next sweep frees
      // them.
      static_cast<ID3D12Fence*>(FindTicket(id)->fence)->Signal(completed == 0 ? 1 : 2);
      SweepFailedInitializationTickets(t);
      // A fence that reads all bits set stays so after a device removal; here the value moved.
      EXPECT_EQ(FindTicket(id), nullptr);
    }
    UnlockSubmissionTracking();
  }
}

// ---- Through the evaluate interceptor, with the routes the start-up installs ----

NVSDK_NGX_Result GenuineCreate(ID3D12GraphicsCommandList*, NVSDK_NGX_Feature, NVSDK_NGX_Parameter*,
                               NVSDK_NGX_Handle** out) {
  *out = &g_game_handle;
  return NVSDK_NGX_Result_Success;
}
NVSDK_NGX_Result GenuineRelease(NVSDK_NGX_Handle*) { return NVSDK_NGX_Result_Success; }
void* Addr(uintptr_t v) { return reinterpret_cast<void*>(v); }

TEST_F(LeanUpstream, TheInterceptorServesAnUpstreamPlacedEvaluateThroughTheRoute) {
  // Drops the record SetUp claimed, together with its entry in the handle mirror, so that the
  // create interceptor below has to claim and fill one for `g_game_handle` itself.
  ZeroNativeFeatureRecord(record_);
  NativeFeatures.mirror_handles[0].store(0);
  NativeFeatures.mirror_slots[0].store(0);
  NativeFeatures.mirror_occupied.store(0);
  D3D12ProviderSlotValues slot{};
  slot.create_feature_target = Addr(0x1000);
  slot.evaluate_feature_target = Addr(0x2000);
  slot.release_feature_target = Addr(0x3000);
  // The genuine entries are functions that can really be called, unlike the three target addresses
  // above, which are just numbers.
  slot.genuine_create_feature = reinterpret_cast<void*>(&GenuineCreate);
  slot.genuine_evaluate_feature = reinterpret_cast<void*>(&FakeGenuine);
  slot.genuine_release_feature = reinterpret_cast<void*>(&GenuineRelease);
  D3D12ProviderSlots[0].Store(slot);
  InitHookGenerationTable(&D3D12HookGenerations);
  // Carries the same three target addresses as the provider slot, so that the hook set and the
  // slot describe one provider.
  HookedExportSet sets[1] = {{Addr(0x100000), Addr(0x1000), Addr(0x2000), Addr(0x3000), nullptr, 1, 0, 0}};
  HookGenerationTicket hooks;
  ASSERT_TRUE(BeginHookGeneration(&D3D12HookGenerations, sets, 1, &hooks));
  CommitHookGeneration(&D3D12HookGenerations, &hooks);
  const EvaluateRoutes& routes = NeuralEvaluateRoutes();
  // The start-up routes replace the Upstream entry and leave the resolved-output entry as that
  // route's own table has it.
  EXPECT_EQ(routes.run_resolved_output_frame, ResolvedOutputEvaluateRoutes().run_resolved_output_frame);
  EXPECT_NE(routes.run_lean_upstream_evaluate, DefaultEvaluateRoutes().run_lean_upstream_evaluate);
  SetEvaluateRoutes(&routes);
  // Kept so that the end of the test can put the placement back; SetUp does not set it.
  const int32_t mode = LoadLiveInt(LiveSettings.neural_placement_mode);
  StoreLiveInt(LiveSettings.neural_placement_mode, 1);  // Upstream
  NVSDK_NGX_Handle* out = nullptr;
  ASSERT_EQ(InterceptD3D12CreateFeature(0, g_world->main.list, NVSDK_NGX_Feature_SuperSampling, params_.get(), &out),
            NVSDK_NGX_Result_Success);
  // Each evaluate gets a new snapshot and status, as separate calls from a game would.
  auto evaluate = [&] {
    StateGuardSnapshot snapshot{};
    StateGuardStatus status = 0;
    return InterceptD3D12EvaluateFeature(0, kNgxEntryCodeEvaluate, g_world->main.list, &g_game_handle,
                                         params_.get(), nullptr, &snapshot, &status);
  };
  // Frame 1 observes, frame 2 creates, and frames 3 and 4 evaluate. The ticket is completed
  // between frames 2 and 3, because nothing here submits the list.
  for (int frame = 1; frame <= 4; ++frame) {
    if (frame == 3) {
      NativeFeatureRecord* record = FindNativeFeatureRecord(0, &g_game_handle);
      ASSERT_NE(record, nullptr);
      ASSERT_EQ(record->live_neural_graph, &g_neural_handle);
      CompleteTicket(record->initialization_ticket_id, 1);
    }
    // A failure of the game's own evaluate must come back to the caller unchanged. The neural part
    // of that frame has already succeeded, so the success count still goes up to 2.
    if (frame == 4) g_fake.genuine_result = NVSDK_NGX_Result_FAIL_UnsupportedInputFormat;
    const int before = g_fake.genuine_calls;
    EXPECT_EQ(evaluate(), g_fake.genuine_result) << "frame " << frame;
    EXPECT_EQ(g_fake.genuine_calls - before, 1) << "frame " << frame;
  }
  // Frame 3 evaluated and handed the owned result in; no resolved-output work ran after it.
  EXPECT_EQ(Steps({"encode", "evaluate", "decode", "whole-encode", "external-decode"}),
            "encode evaluate decode encode evaluate decode");
  EXPECT_EQ(NeuralSuccessCount.load(), 2);
  // The placement, the routes, the provider slot and the hook table are process-wide and SetUp
  // does not reset them, so this test has to put them back for the tests after it.
  StoreLiveInt(LiveSettings.neural_placement_mode, mode);
  SetEvaluateRoutes(nullptr);
  D3D12ProviderSlots[0].Store(D3D12ProviderSlotValues{});
  InitHookGenerationTable(&D3D12HookGenerations);
}

}  // namespace
