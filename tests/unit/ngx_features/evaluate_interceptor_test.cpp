// The evaluate interceptor and the native super-resolution capture on textures of a real
// Direct3D 12 device (vkd3d under Wine): a slot whose genuine entries are functions of this test,
// the game's parameters in a real parameter map, and a double of the evaluate routes that records
// what the interceptor captured and which route it took.
#include <gtest/gtest.h>
#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
// This file defines the Direct3D 12 interface ids it uses (mingw's dxguid predates them).
#include <initguid.h>
#include <d3d12.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/addon_state.h"
#include "control/graph_rebuild.h"
#include "control/placement.h"
#include "control/present_owner.h"
#include "control/route_contracts.h"
#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "intercept/canonical/canonical_registry.h"
#include "intercept/competing_provider.h"
#include "intercept/ngx_provider/provider_slots.h"
#include "ngx/features/evaluate_routing.h"
#include "ngx/features/feature_interceptors.h"
#include "ngx/features/native_feature_table.h"
#include "ngx/features/native_sr_capture.h"
#include "ngx/parameter_map.h"
#include "ngx/thunks/frame_generation_handles.h"
#include "ngx/thunks/gpu_lock.h"
#include "intercept/thread/thread_state.h"
#include "ngx/thunks/ngx_entry_thunks.h"
#include "platform/seh/seh_support.h"
#include "tests/unit/support/d3d12_helpers.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/game_evaluate_keys.h"

namespace {

using namespace qvn;

constexpr NVSDK_NGX_Result kOk = NVSDK_NGX_Result_Success;

// Makes a pointer out of a made-up number for the target and export fields that SetUp fills. The
// tests call the interceptors directly, so such an address serves to be stored and compared, not
// to be run.
void* Addr(uintptr_t v) { return reinterpret_cast<void*>(v); }

// ---- The device and the game's textures ----

// The shared device and list; textures may have mip levels here.
struct Device : qvntest::DeviceAndList {
  // The shared helper's description is taken as it is and then given the mip count, since the
  // helper is passed none. The texture starts in the COMMON state on the default heap, and a null
  // result is left for World::Create to find.
  ID3D12Resource* Texture(UINT64 w, UINT h, DXGI_FORMAT format, D3D12_RESOURCE_FLAGS flags, UINT16 mips = 1) {
    D3D12_RESOURCE_DESC desc = qvntest::TextureDesc2D(w, h, format, flags);
    desc.MipLevels = mips;
    return qvntest::CreateCommitted(device, D3D12_HEAP_TYPE_DEFAULT, desc, D3D12_RESOURCE_STATE_COMMON);
  }
};

// The textures that the tests share. SetUpTestSuite builds them once, and the tests put their
// pointers into parameter maps without writing to the textures, so one test cannot change what the
// next one sees. The second device exists for other_mask alone.
struct World {
  Device main, other;
  ID3D12Resource *color = nullptr, *output = nullptr, *depth = nullptr, *motion = nullptr, *exposure = nullptr,
                 *mask = nullptr, *other_mask = nullptr, *mipped_mask = nullptr;
  // Both devices must exist before a texture is asked for, so a failed device ends the creation at
  // once. The textures are then all requested and checked together, and one null pointer makes the
  // whole world unusable.
  bool Create() {
    if (!main.Create(true) || !other.Create(false)) return false;
    // 64x64 against the 128x128 output makes a scale of two, which the DLAA rows rely on. The
    // texture has no unordered access, so a row can also pass it as an output that must be
    // refused.
    color = main.Texture(64, 64, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_NONE);
    output = main.Texture(128, 128, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    depth = main.Texture(64, 64, DXGI_FORMAT_R32_FLOAT, D3D12_RESOURCE_FLAG_NONE);
    motion = main.Texture(64, 64, DXGI_FORMAT_R16G16_FLOAT, D3D12_RESOURCE_FLAG_NONE);
    exposure = main.Texture(1, 1, DXGI_FORMAT_R32_FLOAT, D3D12_RESOURCE_FLAG_NONE);
    mask = main.Texture(64, 64, DXGI_FORMAT_R8_UNORM, D3D12_RESOURCE_FLAG_NONE);
    // Same size and format as mask with a second mip level as the one difference, so a refusal can
    // only come from the mip count.
    mipped_mask = main.Texture(64, 64, DXGI_FORMAT_R8_UNORM, D3D12_RESOURCE_FLAG_NONE, 2);
    // Same shape as mask but made on the second device, which leaves the owning device as the one
    // thing to refuse.
    other_mask = other.Texture(64, 64, DXGI_FORMAT_R8_UNORM, D3D12_RESOURCE_FLAG_NONE);
    return color && output && depth && motion && exposure && mask && other_mask && mipped_mask;
  }
};
// Null until SetUpTestSuite has run. The fixture and the free helper GameEvaluateKeys both read
// it, which is why it is a global and not a member.
World* g_world = nullptr;

// ---- The genuine provider of slot 0 and the routes double ----

constexpr DWORD kProviderFault = 0xE0000042;

// What the genuine entries shall do, mixed with what they saw. Reset assigns a fresh Provider, so
// a test starts with a succeeding evaluate, no fault, no inner action and zero counts.
struct Provider {
  NVSDK_NGX_Result evaluate_result = kOk;
  bool evaluate_raises = false;  // the evaluate raises kProviderFault instead of returning
  // Differs from the 4321 that the fixture sets before a call, so a test can tell the provider's
  // last-error value from the game's.
  DWORD evaluate_error = 777;
  DWORD error_seen = 0;
  int evaluates = 0;
  // An action to run once in the middle of the next genuine evaluate. Tests use it to release,
  // create, evaluate or wait while the interceptor is still on the stack.
  std::function<void()> inside_evaluate;
  int releases = 0;  // read once the releasing thread ended
};
Provider g_provider;

// Stands for the provider's evaluate. It ignores its arguments and follows g_provider: count, note
// the last error, run the inner action, then raise or return.
NVSDK_NGX_Result GenuineEvaluate(ID3D12GraphicsCommandList*, const NVSDK_NGX_Handle*, const NVSDK_NGX_Parameter*,
                                 PFN_NVSDK_NGX_ProgressCallback) {
  // Counted before anything else, so an evaluate that goes on to raise is still seen as one
  // genuine call.
  ++g_provider.evaluates;
  // Read before the inner action, whose own API calls could replace the value the interceptor
  // handed over.
  g_provider.error_seen = GetLastError();
  if (g_provider.inside_evaluate) {
    // The action is moved out before it runs, because it may itself evaluate and come back here;
    // left in place it would start again inside itself.
    auto inner = std::move(g_provider.inside_evaluate);
    inner();
  }
  // Raised after the inner action, so a test can first bring another thread into position and then
  // let the evaluate fault.
  if (g_provider.evaluate_raises) RaiseException(kProviderFault, 0, 0, nullptr);
  // Set as the last step, since the inner action may have changed the thread's last error.
  SetLastError(g_provider.evaluate_error);
  return g_provider.evaluate_result;
}

// The handle that the next genuine create hands out. A test may set the same one twice, which is
// how a provider that reuses a handle is played.
NVSDK_NGX_Handle* g_create_handle = nullptr;
NVSDK_NGX_Result GenuineCreate(ID3D12GraphicsCommandList*, NVSDK_NGX_Feature, NVSDK_NGX_Parameter*,
                               NVSDK_NGX_Handle** out) {
  *out = g_create_handle;
  return kOk;
}
// Counts the call without looking at the handle. The tests compare this count with one to show
// that a release got through and was not made twice.
NVSDK_NGX_Result GenuineRelease(NVSDK_NGX_Handle*) {
  ++g_provider.releases;
  return kOk;
}

// Holds both the answers the routes shall give and a record of what they were asked. Tests often
// assign a fresh RoutesDouble just before a call, so that counts and flags belong to that call
// alone.
struct RoutesDouble {
  int placements = 0;
  bool captured = false;
  bool adopted_now = false;
  NativeEvaluateCapture capture{};
  // The tests use {0, 0} for the resolved output, {1, 0} for the Upstream placement and {1, 1} for
  // an evaluate held on the native output.
  PlacementDecision answer{0, 0};
  int upstream_calls = 0;
  bool upstream_serves = false;
  int neural_frames = 0;
  // Zero lets a capture through. Another value makes the capture fail with the name that the
  // second function of kDouble gives for it.
  uint32_t readiness = 0;
  const NVSDK_NGX_Handle* owned = nullptr;
  uint32_t marker_status = 0xFFFFFFFFu;  // as placement was told it
};
RoutesDouble g_routes;

// The functions stand in the order of the members of EvaluateRoutes: readiness, its name,
// placement, the Upstream route, the neural frame. They capture nothing and keep their state in
// g_routes.
const EvaluateRoutes kDouble{
    [](const UnifiedNeuralFrame&) { return g_routes.readiness; },
    [](uint32_t code) { return code == 0 ? "ready" : "route-not-ready"; },
    [](const PlacementRequest& r) {
      // The count tells a placement that was asked from one that was not; the flags alone cannot,
      // since captured is false in both cases when the capture was refused.
      ++g_routes.placements;
      g_routes.captured = r.captured;
      g_routes.adopted_now = r.adopted_now;
      g_routes.marker_status = r.marker_status;
      // Copied, because the tests look at it after the interceptor has returned. A request without
      // a capture leaves the old copy standing, so captured has to be checked before the copy is
      // trusted.
      if (r.capture != nullptr) g_routes.capture = *r.capture;
      return g_routes.answer;
    },
    [](uint32_t, const EvaluateCall&, NativeFeatureRecord*, NativeEvaluateCapture*, NVSDK_NGX_Result* result) {
      ++g_routes.upstream_calls;
      // The result is a failure code that no test gives to the genuine evaluate, so a caller that
      // receives it was answered by this route. When the route declines, *result is left alone.
      if (g_routes.upstream_serves) *result = NVSDK_NGX_Result_FAIL_UnsupportedInputFormat;
      return g_routes.upstream_serves;
    },
    [](const EvaluateCall&, NativeFeatureRecord*, NativeEvaluateCapture*, bool, bool) { ++g_routes.neural_frames; },
};
// The null test comes first because owned is null by default; without it a null handle would count
// as owned by the program.
bool OwnedByTheDouble(const NVSDK_NGX_Handle* h) { return h != nullptr && h == g_routes.owned; }

NVSDK_NGX_Handle g_handles[8];

// A game's parameter object over a map that counts what is asked of it: every getter call, and
// the calls per key.
class CountingParameters final : public NVSDK_NGX_Parameter {
 public:
  // The map is borrowed and must outlive this object. Setters pass straight through uncounted, so
  // a test can change keys between calls without disturbing the counts.
  explicit CountingParameters(NgxParameterMap* map) : map_(map) {}
  void SetVoidPointer(const char* n, void* v) override { map_->SetVoidPointer(n, v); }
  void SetD3d12Resource(const char* n, ID3D12Resource* v) override { map_->SetD3d12Resource(n, v); }
  void SetD3d11Resource(const char* n, ID3D11Resource* v) override { map_->SetD3d11Resource(n, v); }
  void SetI(const char* n, int v) override { map_->SetI(n, v); }
  void SetUI(const char* n, unsigned int v) override { map_->SetUI(n, v); }
  void SetD(const char* n, double v) override { map_->SetD(n, v); }
  void SetF(const char* n, float v) override { map_->SetF(n, v); }
  void SetULL(const char* n, unsigned long long v) override { map_->SetULL(n, v); }
  // The comma operator counts the question first and then returns the map's answer, so a getter
  // that finds nothing is counted too.
  NVSDK_NGX_Result GetVoidPointer(const char* n, void** v) const override { return Ask(n), map_->GetVoidPointer(n, v); }
  NVSDK_NGX_Result GetD3d12Resource(const char* n, ID3D12Resource** v) const override {
    return Ask(n), map_->GetD3d12Resource(n, v);
  }
  NVSDK_NGX_Result GetD3d11Resource(const char* n, ID3D11Resource** v) const override {
    return Ask(n), map_->GetD3d11Resource(n, v);
  }
  NVSDK_NGX_Result GetI(const char* n, int* v) const override { return Ask(n), map_->GetI(n, v); }
  NVSDK_NGX_Result GetUI(const char* n, unsigned int* v) const override { return Ask(n), map_->GetUI(n, v); }
  NVSDK_NGX_Result GetD(const char* n, double* v) const override { return Ask(n), map_->GetD(n, v); }
  NVSDK_NGX_Result GetF(const char* n, float* v) const override { return Ask(n), map_->GetF(n, v); }
  NVSDK_NGX_Result GetULL(const char* n, unsigned long long* v) const override { return Ask(n), map_->GetULL(n, v); }
  void Reset() override { map_->Reset(); }

  // Clears the total together with the table, which keeps the sum of per_key equal to calls.
  void ClearCounts() {
    calls = 0;
    per_key.clear();
  }
  // Looks the key up without inserting it, so asking about a key that was not requested gives 0
  // and adds no entry to Counts().
  int Asked(const char* key) const {
    const auto it = per_key.find(key);
    return it == per_key.end() ? 0 : it->second;
  }
  // "key=n ..." for a failure message.
  std::string Counts() const {
    std::string text;
    for (const auto& [key, n] : per_key) text += key + "=" + std::to_string(n) + " ";
    return text;
  }
  // Mutable because the getters are const in the interface and still have to count.
  mutable int calls = 0;
  mutable std::map<std::string, int> per_key;

 private:
  void Ask(const char* key) const {
    ++calls;
    // A null key gets its own name, since building a std::string from a null pointer is undefined.
    ++per_key[key != nullptr ? key : "(null)"];
  }
  NgxParameterMap* map_;
};

// The keys a game sets on a well-formed evaluate of the 64x64 -> 128x128 feature.
void GameEvaluateKeys(NgxParameterMap* p) {
  // Sets the sizes, quality and flags first; the calls below add the textures and per-frame
  // values. Table tests call this function before each edit, so that a row changes a well-formed
  // evaluate and not the leftovers of the row before.
  qvntest::SetGameEvaluateShape(p, 0x3);  // high dynamic range, low-resolution motion vectors
  p->Set("Color", g_world->color);
  p->Set("Output", g_world->output);
  p->Set("Depth", g_world->depth);
  p->Set("MotionVectors", g_world->motion);
  p->Set("ExposureTexture", g_world->exposure);
  p->Set("DLSS.Input.Bias.Current.Color.Mask", g_world->mask);
  // Both origin coordinates are given, because a mask that comes with just one of them is
  // rejected.
  p->Set("DLSS.Input.Bias.Current.Color.Subrect.Base.X", 0u);
  p->Set("DLSS.Input.Bias.Current.Color.Subrect.Base.Y", 0u);
  // The subrect covers the whole 64x64 colour texture, so moving a base by even one texel asks for
  // more than the texture holds.
  p->Set("DLSS.Render.Subrect.Dimensions.Width", 64u);
  p->Set("DLSS.Render.Subrect.Dimensions.Height", 64u);
  p->Set("Jitter.Offset.X", 0.25f);
  p->Set("Jitter.Offset.Y", -0.25f);
  // Equal to the render width and height, which is also what the fallback gives for a missing
  // scale. With these keys the log line, not the value, shows that a fallback was used.
  p->Set("MV.Scale.X", 64.0f);
  p->Set("MV.Scale.Y", 64.0f);
  p->Set("DLSS.Pre.Exposure", 1.5f);
  p->Set("Reset", 0);
}

// Gives a test one provider slot, the recording routes and the game's keys, with helpers that call
// the interceptors as a game would. The interceptors work on process-wide tables, so the fixture
// sets them before a test and clears them after it, and tests of this class cannot run side by
// side in one process.
class EvaluateInterceptor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_world = new World;
    ASSERT_TRUE(g_world->Create()) << "no Direct3D 12 device";
  }
  void SetUp() override {
    ASSERT_NE(g_world, nullptr);
    D3D12ProviderSlotValues slot{};
    // These three numbers return in the hooked export set below, so the slot and the hook
    // generation name the same targets. The genuine_* fields hold the functions that really get
    // called.
    slot.create_feature_target = Addr(0x1000);
    slot.evaluate_feature_target = Addr(0x2000);
    slot.release_feature_target = Addr(0x3000);
    slot.genuine_create_feature = reinterpret_cast<void*>(&GenuineCreate);
    slot.genuine_evaluate_feature = reinterpret_cast<void*>(&GenuineEvaluate);
    slot.genuine_release_feature = reinterpret_cast<void*>(&GenuineRelease);
    D3D12ProviderSlots[0].Store(slot);
    InitHookGenerationTable(&D3D12HookGenerations);
    HookedExportSet sets[1] = {{Addr(0x100000), Addr(0x1000), Addr(0x2000), Addr(0x3000), nullptr, 1, 0, 0}};
    HookGenerationTicket ticket;
    // The generation is opened to get a ticket and then committed with that ticket. Neither step
    // may be left out, and a failed opening ends the set-up here.
    ASSERT_TRUE(BeginHookGeneration(&D3D12HookGenerations, sets, 1, &ticket));
    CommitHookGeneration(&D3D12HookGenerations, &ticket);
    // Comes after the slot and the hook generation are in place, so lines logged by those steps
    // are gone before a test counts lines.
    Reset();
    SetEvaluateRoutes(&kDouble);
    params_ = std::make_unique<NgxParameterMap>();
    GameEvaluateKeys(params_.get());
  }
  void TearDown() override {
    // Puts the default routes back, so that later code is not answered by this double.
    SetEvaluateRoutes(nullptr);
    D3D12ProviderSlots[0].Store(D3D12ProviderSlotValues{});
    InitHookGenerationTable(&D3D12HookGenerations);
    Reset();
  }
  // Brings the features' process-wide state and both doubles back to the start; several tests also
  // call it between rows. It leaves the provider slot, hook generation, installed routes, params_
  // and GraphRebuildRequest alone, so tests compare the request's epoch with an earlier reading.
  static void Reset() {
    for (size_t i = 0; i < kNativeFeatureRecordCount; ++i) {
      // A record and its mirror entry share an index and are cleared together. A mirror left
      // behind would make the lock-free test report a handle that has no record.
      ZeroNativeFeatureRecord(&NativeFeatures.records[i]);
      NativeFeatures.mirror_handles[i].store(0);
      NativeFeatures.mirror_slots[i].store(0);
    }
    // One bit per mirror entry: entry 5 is bit 1 << 5.
    NativeFeatures.mirror_occupied.store(0);
    for (auto& row : FrameGenerationHandles.handles)
      for (auto& entry : row) entry.store(nullptr);
    ProcessCanonicalRegistry = CanonicalRegistry{};
    QVN_NativeFeature1Seen.store(0);
    ExternalFeederMarkerSeen.store(0);
    FeederTransport.store(0);
    LatchedCompetingProvider.store(0);
    NeuralPipelineArmed.store(0);
    AddonInitState.store(0);
    // -1 stands for no displayed frame yet. Captures made in this state lack
    // kCapabilityFrameIdentity, which the capture test relies on.
    DisplayEpoch.store(-1);
    FrameGenerationOffResumePending.store(0);
    LazyAdoptionCount.store(0);
    ProgramOwnedEvaluateCount.store(0);
    ObservedBackBufferWidth.store(0);
    ObservedBackBufferHeight.store(0);
    PublishLastNativeDlssContract(0, 0, 0, 0, 0);
    ProgramOwnedHandle.store(nullptr);
    FrameGenerationHotPassCount.store(0);  // the first Frame Generation passes are logged
    // These messages are written once and then held back. Without the two resets, a line counted
    // in one test would be missing in the next.
    ResetNativeSrCaptureOnceLines();
    ResetEvaluateOnceLines();
    // Also drops an inner action that did not run. Such a lambda refers to locals of a test or row
    // that may have ended.
    g_provider = Provider{};
    g_routes = RoutesDouble{};
    // Comes last, so that whatever the steps above logged is not counted by the test.
    qvntest::ClearCapturedLog();
  }
  // A tracked create of `feature` through slot 0 with the game's create keys.
  NVSDK_NGX_Handle* Create(int feature, NVSDK_NGX_Handle* handle) {
    // Chooses what GenuineCreate will hand out. The keys in params_ at this moment are the
    // create's keys, so a marker set before Create ends up in the record.
    g_create_handle = handle;
    NVSDK_NGX_Handle* out = nullptr;
    InterceptD3D12CreateFeature(0, g_world->main.list, static_cast<NVSDK_NGX_Feature>(feature), params_.get(), &out);
    return out;
  }
  NVSDK_NGX_Result Evaluate(const NVSDK_NGX_Handle* handle, ID3D12GraphicsCommandList* list = nullptr) {
    // A known value for the game's last error, set right before the call so that nothing can come
    // between.
    SetLastError(4321);
    const NVSDK_NGX_Result r = InterceptD3D12EvaluateFeature(
        0, kNgxEntryCodeEvaluate, list != nullptr ? list : g_world->main.list, handle, params_.get(), nullptr, nullptr,
        nullptr);
    // Read at once, since the checks below may change the thread's last error. When the provider
    // raises, control leaves before this point and last_error_ keeps its old value.
    last_error_ = GetLastError();
    // Every way out gives back the device answers the call kept.
    EXPECT_EQ(CurrentThreadState()->device_answers_open, 0);
    EXPECT_EQ(CurrentThreadState()->device_answer_count, 0u);
    return r;
  }
  // An evaluate on this thread as the entry thunk makes it: a structured exception from the
  // provider is caught here, and the thread gets back its GpuLock and hook depths. Returns the
  // exception code, 0 when the call returned (its result in *result).
  uint32_t EvaluateAsTheThunk(const NVSDK_NGX_Handle* handle, NVSDK_NGX_Result* result) {
    // The depths are taken before the call, because the thread may already be inside a lock or a
    // hook and must get back exactly that state, not zero.
    const int32_t lock_depth = CurrentThreadState()->gpu_lock_depth;
    const int32_t hook_depth = GetEvaluateHookDepth();
    SehFault fault;
    if (GuardedInvoke([&] { *result = Evaluate(handle); }, &fault)) return 0;
    // The exception leaves the interceptor without its normal way out. Were the lock depth not
    // unwound, this thread would go on owning GpuLock and a release waiting on another thread
    // would not get in.
    UnwindGpuLockToDepth(lock_depth);
    SetEvaluateHookDepth(hook_depth);
    return fault.code;
  }
  // Counts lines that contain the text, not occurrences within a line. A fixed part of a message
  // is enough, so expected texts may stop before a number or an address.
  static size_t CountLog(const std::string& text) {
    size_t n = 0;
    for (const std::string& line : qvntest::CapturedLogLines()) n += line.find(text) != std::string::npos;
    return n;
  }
  // Searches the records themselves, while IsStandaloneTrackedHandle answers for the published
  // handles. Tests ask both, to see that record and mirror come and go together. It takes no lock,
  // so call it when no other thread is changing records.
  static NativeFeatureRecord* RecordOf(const NVSDK_NGX_Handle* h) {
    for (NativeFeatureRecord& r : NativeFeatures.records)
      if (r.in_use && r.native_handle == h) return &r;
    return nullptr;
  }
  // The four interop keys of an ABI-1 tuple on the game's parameters.
  void SetMarker(uint32_t abi, uint32_t tag, uint32_t host_mode, uint32_t cadence) {
    // Writes just these four keys. SourceFrameId and EvaluateOrdinal from an earlier call stay on
    // the map; EraseMarker removes all six.
    params_->Set("QVN.Feeder.ContractVersion", abi);
    params_->Set("QVN.Feeder.ProviderId", tag);
    params_->Set("QVN.Feeder.HostMode", host_mode);
    params_->Set("QVN.Feeder.EvaluateCadence", cadence);
  }
  void EraseMarker() {
    for (const char* key : {"QVN.Feeder.ContractVersion", "QVN.Feeder.ProviderId", "QVN.Feeder.HostMode",
                            "QVN.Feeder.EvaluateCadence", "QVN.Feeder.SourceFrameId", "QVN.Feeder.EvaluateOrdinal"}) {
      params_->EraseParameter(key);
    }
  }
  // Made anew for each test. Tests that wrap it in a CountingParameters rely on the object staying
  // the same until TearDown.
  std::unique_ptr<NgxParameterMap> params_;
  DWORD last_error_ = 0;
};

// ---- The capture of a tracked evaluate: one row per validation ----

struct CaptureRow {
  const char* name;
  // Applied after GameEvaluateKeys, so it states just the difference from a well-formed evaluate.
  std::function<void(NgxParameterMap*)> edit;
  const char* reason;  // null: captured
  const char* log;     // a line the capture writes, or null
};

// Each row is tried twice: directly on CaptureNativeSrEvaluate, which names the reason, and
// through the interceptor, which must still make the genuine call. A refused capture costs the
// game nothing but the add-on's own work.
TEST_F(EvaluateInterceptor, CapturesOfATrackedEvaluateNameEachRefusal) {
  // Most sizes are picked to break one rule at a time. A depth base of 0xFFFFFFF0 plus 64 wraps to
  // 48 in 32 bits, which would look as if it fitted; a base of 1 needs 65 texels of 64; a 256x256
  // render size exceeds the 128x128 output. The row without unordered access uses a 64x64 output
  // contract, so the texture's size is right and only its flag is wrong.
  const std::vector<CaptureRow> rows = {
      {"well-formed", [](NgxParameterMap*) {}, nullptr, nullptr},
      {"aspect mismatch",
       [](NgxParameterMap* p) {
         // 1280x720 is about 1.78 to 1 and 2560x1080 about 2.37 to 1. The render subrect keys go
         // as well, because they still say 64x64.
         p->Set("Width", 1280u), p->Set("Height", 720u), p->Set("OutWidth", 2560u), p->Set("OutHeight", 1080u);
         p->EraseParameter("DLSS.Render.Subrect.Dimensions.Width");
         p->EraseParameter("DLSS.Render.Subrect.Dimensions.Height");
       },
       "aspect-ratio-mismatch", nullptr},
      {"DLAA at two times", [](NgxParameterMap* p) { p->Set("PerfQualityValue", 5); }, "dlaa-not-native-resolution",
       nullptr},
      {"output base non-zero", [](NgxParameterMap* p) { p->Set("DLSS.Output.Subrect.Base.Y", 1u); },
       "nonzero-output-subrect", nullptr},
      {"depth base overflowing", [](NgxParameterMap* p) { p->Set("DLSS.Input.Depth.Subrect.Base.X", 0xFFFFFFF0u); },
       "guide-subrect-overflow", nullptr},
      {"depth too small for its base", [](NgxParameterMap* p) { p->Set("DLSS.Input.Depth.Subrect.Base.X", 1u); },
       "depth-allocation-mismatch", nullptr},
      {"render subrect beyond the output",
       [](NgxParameterMap* p) { p->Set("DLSS.Render.Subrect.Dimensions.Width", 256u),
                                p->Set("DLSS.Render.Subrect.Dimensions.Height", 256u); },
       "invalid-active-dimensions", nullptr},
      {"output texture smaller than the contract", [](NgxParameterMap* p) { p->Set("Output", g_world->color); },
       "output-allocation-mismatch", nullptr},
      {"output without unordered access",
       [](NgxParameterMap* p) { p->Set("OutWidth", 64u), p->Set("OutHeight", 64u), p->Set("Output", g_world->color),
                                p->Set("Color", g_world->depth); },
       "output-allocation-mismatch", nullptr},
      {"no motion vectors", [](NgxParameterMap* p) { p->EraseParameter("MotionVectors"); }, "missing-motion-vectors",
       nullptr},
      {"infinite motion scale", [](NgxParameterMap* p) { p->Set("MV.Scale.X", INFINITY); }, "nonfinite-motion-scale",
       nullptr},
      {"missing MV.Scale.Y", [](NgxParameterMap* p) { p->EraseParameter("MV.Scale.Y"); }, nullptr,
       "native DLSS omitted MV.Scale.Y; using Reno-compatible render-size motion fallback (64.000,64.000) for "
       "render=64x64"},
      {"mask with only its X base",
       [](NgxParameterMap* p) { p->EraseParameter("DLSS.Input.Bias.Current.Color.Subrect.Base.Y"); }, nullptr,
       "native DLSS bias-current-colour mask rejected: only one subrect origin coordinate was supplied; active "
       "guide=64x64, continuing without it"},
      {"mask on another device",
       [](NgxParameterMap* p) { p->Set("DLSS.Input.Bias.Current.Color.Mask", g_world->other_mask); }, nullptr,
       "native DLSS bias-current-colour mask rejected: resource belongs to a different device"},
      {"mask with two mips",
       [](NgxParameterMap* p) { p->Set("DLSS.Input.Bias.Current.Color.Mask", g_world->mipped_mask); }, nullptr,
       "native DLSS bias-current-colour mask rejected: resource is not a Texture2D"},
      {"no mask", [](NgxParameterMap* p) { p->EraseParameter("DLSS.Input.Bias.Current.Color.Mask"); }, nullptr,
       "native DLSS bias-current-colour mask not published; continuing without DLSS.Input.Bias.Current.Color.Mask"},
  };
  // One tracked feature serves the whole table. The rows alter the evaluate's keys and not the
  // keys of its create.
  NVSDK_NGX_Handle* handle = Create(1, &g_handles[0]);
  ASSERT_NE(RecordOf(handle), nullptr);
  for (const CaptureRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Lets a line that an earlier row already caused be written again, which the count of exactly
    // one below needs.
    ResetNativeSrCaptureOnceLines();
    qvntest::ClearCapturedLog();
    GameEvaluateKeys(params_.get());
    row.edit(params_.get());
    NativeEvaluateCapture capture{};
    const char* reason = nullptr;
    const bool captured = CaptureNativeSrEvaluate(params_.get(), RecordOf(handle), &capture, &reason);
    EXPECT_EQ(row.reason == nullptr, captured);
    if (row.reason != nullptr) {
      // The reason is compared for refused rows alone; a captured row says nothing about what the
      // pointer holds.
      EXPECT_STREQ(row.reason, reason);
    }
    if (row.log != nullptr) {
      EXPECT_EQ(1u, CountLog(row.log)) << row.log;
    }

    // Through the interceptor: the genuine entry runs and the game gets its result either way.
    g_routes = RoutesDouble{};
    // The count is relative because the provider double is not reset between rows.
    const int before = g_provider.evaluates;
    EXPECT_EQ(kOk, Evaluate(handle));
    EXPECT_EQ(before + 1, g_provider.evaluates);
    EXPECT_EQ(row.reason == nullptr, g_routes.captured);
  }
}

TEST_F(EvaluateInterceptor, AnEvaluateWithoutAScaleTakesTheRememberedScaleOfTheSameSizesOnly) {
  NVSDK_NGX_Handle* handle = Create(1, &g_handles[0]);
  NativeFeatureRecord* record = RecordOf(handle);
  ASSERT_NE(record, nullptr);
  GameEvaluateKeys(params_.get());
  // Neither value equals the render size of 64, so the remembered scale and the render-size
  // fallback cannot be mistaken for each other.
  params_->Set("MV.Scale.X", -32.0f);
  params_->Set("MV.Scale.Y", 16.0f);
  NativeEvaluateCapture capture{};
  const char* reason = nullptr;
  ASSERT_TRUE(CaptureNativeSrEvaluate(params_.get(), record, &capture, &reason)) << reason;
  // The capture is called directly here, so the test has to store the scale itself before the next
  // capture can find it.
  RememberGameMotionScale(record, capture);

  // Same sizes, Y omitted: the game's last valid Y.
  params_->EraseParameter("MV.Scale.Y");
  ResetNativeSrCaptureOnceLines();
  qvntest::ClearCapturedLog();
  ASSERT_TRUE(CaptureNativeSrEvaluate(params_.get(), record, &capture, &reason)) << reason;
  // Y comes from memory and X from the call's own key, which still says -32. Signs are kept.
  EXPECT_EQ(-32.0f, capture.motion_scale_x);
  EXPECT_EQ(16.0f, capture.motion_scale_y);
  EXPECT_EQ(1u, CountLog("native DLSS omitted MV.Scale.Y; using last-valid game scale motion fallback "
                         "(-32.000,16.000) for render=64x64"));

  // The render size changed: the remembered scale is not used and is forgotten, so returning to
  // the old size finds none either.
  params_->Set("DLSS.Render.Subrect.Dimensions.Width", 32u);
  // At 32x32 the remembered scale belongs to other sizes, so Y falls back to the render height,
  // 32.
  params_->Set("DLSS.Render.Subrect.Dimensions.Height", 32u);
  ASSERT_TRUE(CaptureNativeSrEvaluate(params_.get(), record, &capture, &reason)) << reason;
  EXPECT_EQ(32.0f, capture.motion_scale_y);
  // This capture held a fallback and not a scale from the game for Y. Remembering it has to clear
  // the memory, or the next omission would bring back a scale of the wrong size.
  RememberGameMotionScale(record, capture);
  EXPECT_EQ(0, record->motion_scale_memory.valid);
  params_->Set("DLSS.Render.Subrect.Dimensions.Width", 64u);
  params_->Set("DLSS.Render.Subrect.Dimensions.Height", 64u);
  ASSERT_TRUE(CaptureNativeSrEvaluate(params_.get(), record, &capture, &reason)) << reason;
  // 64 is the render-size fallback. A value of 16 would mean that the old memory had survived the
  // change of size.
  EXPECT_EQ(64.0f, capture.motion_scale_y);
}

TEST_F(EvaluateInterceptor, ACaptureHoldsTheGamesInputs) {
  NVSDK_NGX_Handle* handle = Create(1, &g_handles[0]);
  // A pre-exposure of zero counts as valid and is read as 1, which both checks on pre_exposure
  // below cover.
  params_->Set("DLSS.Pre.Exposure", 0.0f);
  params_->Set("DLSS.Input.Bias.Current.Color.Subrect.Base.X", 0u);
  EXPECT_EQ(kOk, Evaluate(handle));
  ASSERT_TRUE(g_routes.captured);
  const NativeEvaluateCapture& c = g_routes.capture;
  EXPECT_EQ(g_world->color, c.color);
  EXPECT_STREQ("Color", c.color_key);
  EXPECT_EQ(g_world->output, c.output);
  EXPECT_EQ(g_world->depth, c.depth);
  EXPECT_EQ(g_world->motion, c.motion);
  EXPECT_EQ(g_world->exposure, c.exposure);
  EXPECT_EQ(g_world->mask, c.bias_mask);
  EXPECT_TRUE(c.bias_mask_accepted);
  EXPECT_TRUE(c.pre_exposure_valid);
  EXPECT_EQ(1.0f, c.pre_exposure) << "a pre-exposure of 0 reads as 1";
  EXPECT_EQ(64u, c.render_width);
  EXPECT_EQ(128u, c.output_height);
  EXPECT_EQ(64u, c.motion_width) << "low-resolution motion vectors";
  EXPECT_EQ(2u, c.quality);
  EXPECT_EQ(0u, c.feeder_frame);
  EXPECT_EQ(static_cast<uint32_t>(kRouteNegotiationNativeDirect), c.frame.route_negotiation);
  // The full set for a native feature without a displayed frame. The comparison is for equality,
  // so a capability that is missing and one too many both fail.
  const uint64_t inputs = kCapabilityColor | kCapabilityOutput | kCapabilityDepth | kCapabilityMotion |
                          kCapabilityExposure | kCapabilityJitter | kCapabilityReset | kCapabilityBiasMask |
                          kCapabilityNativeCreateContract | kCapabilityFiniteMotionScale;
  EXPECT_EQ(inputs, c.frame.capabilities);

  // A frame with a present epoch and an evaluate epoch has its identity.
  DisplayEpoch.store(7);
  // The same keys as before. What changed is the display epoch, so the one additional bit in the
  // capabilities is the frame identity.
  EXPECT_EQ(kOk, Evaluate(handle));
  EXPECT_TRUE(g_routes.capture.frame.present_epoch_present);
  EXPECT_EQ(7u, g_routes.capture.frame.present_epoch);
  EXPECT_TRUE(g_routes.capture.frame.frame_id_present);
  EXPECT_EQ(inputs | kCapabilityFrameIdentity, g_routes.capture.frame.capabilities);

  // A route that is not ready refuses the capture with its name.
  g_routes.readiness = 3;
  NativeEvaluateCapture capture{};
  const char* reason = nullptr;
  // The game's keys are still well-formed. The refusal comes from the readiness function, and its
  // reason is the text the double gives for a code other than 0.
  EXPECT_FALSE(CaptureNativeSrEvaluate(params_.get(), RecordOf(handle), &capture, &reason));
  EXPECT_STREQ("route-not-ready", reason);
}

// The host's back buffer (as init_swapchain observed it) gives the output size when the output
// texture has exactly that size, whatever the game's output keys say.
TEST_F(EvaluateInterceptor, TheHostsBackBufferSizeServesAsTheOutputSize) {
  // 100x100 keeps the square shape of the 64x64 render size, so a refusal is about the output
  // texture's size and not about the aspect ratio.
  params_->Set("OutWidth", 100u);  // the output texture and the back buffer are 128x128
  params_->Set("OutHeight", 100u);
  NVSDK_NGX_Handle* handle = Create(1, &g_handles[0]);
  ASSERT_NE(nullptr, RecordOf(handle));
  struct Row {
    const char* name;
    uint32_t width, height;
    bool captured;
  };
  // One matching dimension is not enough: 100x128 and 128x100 are refused like no observation at
  // all, and just 128x128 replaces the game's 100x100.
  const Row rows[] = {{"none observed", 0, 0, false},
                      {"the output texture's size", 128, 128, true},
                      {"another width", 100, 128, false},
                      {"another height", 128, 100, false}};
  // A new handle for each row, numbers 1 to 4. A handle adopted in one row would be a tracked one
  // in the next, and its adoption could not be seen again.
  int untracked = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qvntest::ClearCapturedLog();
    ObservedBackBufferWidth.store(row.width);
    ObservedBackBufferHeight.store(row.height);
    NativeEvaluateCapture capture{};
    const char* reason = nullptr;
    EXPECT_EQ(row.captured, CaptureNativeSrEvaluate(params_.get(), RecordOf(handle), &capture, &reason));
    if (row.captured) {
      EXPECT_EQ(128u, capture.output_width);
      EXPECT_EQ(128u, capture.output_height);
    } else {
      EXPECT_STREQ("output-allocation-mismatch", reason);
    }
    // An untracked evaluate of the same shape is adopted only with the host's size.
    const NVSDK_NGX_Handle* other = &g_handles[untracked++];
    EXPECT_EQ(kOk, Evaluate(other));
    EXPECT_EQ(row.captured, RecordOf(other) != nullptr);
    // The adoption line must carry the host's 128x128, not the 100x100 of the game's keys.
    EXPECT_EQ(row.captured ? 1u : 0u, CountLog("gameMode=Quality game=64x64->128x128 "));
  }
}

// ---- The interceptor's checks: one row per untracked evaluate shape ----

struct UntrackedRow {
  const char* name;
  std::function<void(NgxParameterMap*)> edit;
  bool adopted;
};

// The last native DLSS contract comes from every captured evaluate, also while the neural gate
// keeps the routes out (a Frame Generation transition waits on it for the replacement swapchain's
// size); an evaluate the capture refuses leaves it alone, an adoption publishes once its genuine
// call succeeded.
TEST_F(EvaluateInterceptor, EveryCapturedEvaluatePublishesTheLastNativeContractWhileTheNeuralGateIsShut) {
  // Reads the published record anew at each call and puts it into one string, so that a failed
  // comparison shows all five values.
  const auto published = [] {
    const NativeDlssContractRecord& c = LastNativeDlssContract;
    return std::to_string(c.render_width.load()) + "x" + std::to_string(c.render_height.load()) + "->" +
           std::to_string(c.output_width.load()) + "x" + std::to_string(c.output_height.load()) + " q" +
           std::to_string(c.quality.load());
  };
  // The first evaluate fails in the provider. Placement has been asked by then, hence adopted_now,
  // but the adoption is not kept.
  g_provider.evaluate_result = NVSDK_NGX_Result_FAIL_InvalidParameter;
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_InvalidParameter, Evaluate(&g_handles[1]));
  EXPECT_TRUE(g_routes.adopted_now);
  EXPECT_EQ("0x0->0x0 q0", published()) << "a failed adoption publishes nothing";
  g_provider.evaluate_result = kOk;
  // The handle has no record after the failure, so this evaluate is a second adoption attempt and
  // not a tracked evaluate.
  EXPECT_EQ(kOk, Evaluate(&g_handles[1]));
  ASSERT_NE(nullptr, RecordOf(&g_handles[1]));
  EXPECT_EQ("64x64->128x128 q2", published()) << "the adoption";

  NVSDK_NGX_Handle* handle = Create(1, &g_handles[0]);
  // Clears what the adoption published. Otherwise the refused capture could not be shown to leave
  // the contract alone.
  PublishLastNativeDlssContract(0, 0, 0, 0, 0);
  params_->Set("PerfQualityValue", 5);  // DLAA at two times: refused
  EXPECT_EQ(kOk, Evaluate(handle));
  EXPECT_FALSE(g_routes.captured);
  EXPECT_EQ("0x0->0x0 q0", published()) << "a refused capture";
  GameEvaluateKeys(params_.get());
  // Another quality than the adoption's 2, so the final q1 can only come from this evaluate.
  params_->Set("PerfQualityValue", 1);
  EXPECT_EQ(kOk, Evaluate(handle));
  EXPECT_TRUE(g_routes.captured);
  EXPECT_EQ(0, g_routes.neural_frames) << "the pipeline is not armed";
  EXPECT_EQ("64x64->128x128 q1", published()) << "a tracked evaluate behind the shut neural gate";
}

// An evaluate of an unknown handle may belong to another kind of feature, so adoption asks for
// more than a capture does. Each refused row has one doubt about it, and the genuine call still
// runs with its result unchanged.
TEST_F(EvaluateInterceptor, AnUntrackedEvaluateIsAdoptedOnlyAsAPlainSuperResolutionEvaluate) {
  // Some numbers behind the refusals: 128x100 does not have the square shape of 64x64, and a
  // colour base of 8 plus a width of 64 needs 72 texels where the texture has 64.
  const std::vector<UntrackedRow> rows = {
      {"plain", [](NgxParameterMap*) {}, true},
      {"DLSSG.EnableInterp present", [](NgxParameterMap* p) { p->Set("DLSSG.EnableInterp", 1); }, false},
      {"one render subrect key alone",
       [](NgxParameterMap* p) { p->EraseParameter("DLSS.Render.Subrect.Dimensions.Height"); }, false},
      {"subrect without jitter", [](NgxParameterMap* p) { p->EraseParameter("Jitter.Offset.X"),
                                                          p->EraseParameter("Jitter.Offset.Y"); }, false},
      {"aliases and quality in place of the subrect",
       [](NgxParameterMap* p) {
         // Without the subrect keys, the alias names for colour, output and depth together with
         // the quality value are enough for an adoption.
         p->EraseParameter("DLSS.Render.Subrect.Dimensions.Width");
         p->EraseParameter("DLSS.Render.Subrect.Dimensions.Height");
         p->Set("DLSS.Input.Color", g_world->color), p->Set("DLSS.Output", g_world->output);
         p->Set("DLSS.Input.Depth", g_world->depth);
       },
       true},
      {"aspect mismatch", [](NgxParameterMap* p) { p->Set("OutHeight", 100u); }, false},
      {"DLAA at two times", [](NgxParameterMap* p) { p->Set("PerfQualityValue", 5); }, false},
      {"colour is the output", [](NgxParameterMap* p) { p->Set("Color", g_world->output); }, false},
      {"node mask 2", [](NgxParameterMap* p) { p->Set("VisibilityNodeMask", 2u); }, false},
      {"negative create flags", [](NgxParameterMap* p) { p->Set("DLSS.Feature.Create.Flags", -1); }, false},
      {"colour base beyond the texture", [](NgxParameterMap* p) { p->Set("DLSS.Input.Color.Subrect.Base.X", 8u); },
       false},
      {"an interop marker", [](NgxParameterMap* p) { p->Set("QVN.Feeder.ContractVersion", 1u); }, false},
  };
  int i = 0;
  for (const UntrackedRow& row : rows) {
    SCOPED_TRACE(row.name);
    qvntest::ClearCapturedLog();
    GameEvaluateKeys(params_.get());
    row.edit(params_.get());
    // There are more rows than handles, so the index wraps. That works because a refused row
    // leaves no record and an adopted row removes its own below.
    const NVSDK_NGX_Handle* handle = &g_handles[i++ % 8];
    g_routes = RoutesDouble{};
    const int before = g_provider.evaluates;
    EXPECT_EQ(kOk, Evaluate(handle));
    EXPECT_EQ(before + 1, g_provider.evaluates);
    EXPECT_EQ(row.adopted, RecordOf(handle) != nullptr);
    EXPECT_EQ(row.adopted, g_routes.adopted_now);
    EXPECT_EQ(row.adopted ? 1u : 0u, CountLog("standalone native DLSS lazily adopted from Evaluate #"));
    if (row.adopted) {
      EXPECT_TRUE(IsStandaloneTrackedHandle(0, handle));
      EXPECT_EQ(1u, QVN_NativeFeature1Seen.load());
      EXPECT_EQ(1u, CountLog("gameMode=Quality game=64x64->128x128 node_masks=(0x1,0x1) flags=0x3"));
      // The next evaluate of the handle is a tracked one, captured against its record.
      g_routes = RoutesDouble{};
      // The record made by the adoption is now found by handle, so the same evaluate counts as
      // tracked and adopted_now stays false.
      EXPECT_EQ(kOk, Evaluate(handle));
      EXPECT_TRUE(g_routes.captured);
      EXPECT_FALSE(g_routes.adopted_now);
      // The order matters: RecordOf finds a record by its handle, and after zeroing there would be
      // nothing left to give to ClearNativeRecordMirrors.
      ClearNativeRecordMirrors(RecordOf(handle));
      ZeroNativeFeatureRecord(RecordOf(handle));
      // The adoption set this mark, and a later row's check for 1 would otherwise pass without an
      // adoption.
      QVN_NativeFeature1Seen.store(0);
    }
  }
}

// The adoption is published before the genuine call, so it has to be taken back both when the call
// returns a failure and when an exception passes through the interceptor.
TEST_F(EvaluateInterceptor, AnAdoptionWhoseFirstGenuineCallFailsOrRaisesLeavesNoRecord) {
  struct Row {
    const char* name;
    bool raises;
  };
  for (const Row row : {Row{"fails", false}, Row{"raises", true}}) {
    SCOPED_TRACE(row.name);
    Reset();
    g_provider.evaluate_result = NVSDK_NGX_Result_FAIL_InvalidParameter;
    g_provider.evaluate_raises = row.raises;
    NVSDK_NGX_Result result = kOk;
    // The raising row goes through the same path as a game's call. The helper catches the code and
    // gives back the thread's lock and hook depths, without which the next evaluate would start
    // inside a hook.
    EXPECT_EQ(row.raises ? kProviderFault : 0u, EvaluateAsTheThunk(&g_handles[1], &result));
    EXPECT_EQ(1, g_provider.evaluates);
    EXPECT_TRUE(g_routes.adopted_now) << "the adoption was tried";
    EXPECT_EQ(nullptr, RecordOf(&g_handles[1]));
    EXPECT_FALSE(IsStandaloneTrackedHandle(0, &g_handles[1]));
    EXPECT_EQ(0u, QVN_NativeFeature1Seen.load());
    // The adoption is announced after the genuine call has succeeded, so a failed attempt must not
    // log it.
    EXPECT_EQ(0u, CountLog("lazily adopted"));
    // A raised exception brings neither a result nor a last-error value, so there is nothing to
    // compare in that row.
    if (!row.raises) {
      EXPECT_EQ(NVSDK_NGX_Result_FAIL_InvalidParameter, result);
      EXPECT_EQ(777u, last_error_) << "the genuine call's last-error value";
    }
    // The handle is the game's again: its next evaluate is adopted afresh.
    g_provider.evaluate_raises = false;
    g_provider.evaluate_result = kOk;
    // Nothing may remain that marks the handle as tried. The same keys and the same handle must
    // now lead to a record.
    EXPECT_EQ(kOk, Evaluate(&g_handles[1]));
    EXPECT_NE(nullptr, RecordOf(&g_handles[1]));
  }
}

// The game releases its feature from inside the genuine evaluate, on the evaluating thread: the
// release reaches the provider and retires the record at once, and nothing after the genuine
// call routes on that record, nor undoes a record that now serves a new feature.
TEST_F(EvaluateInterceptor, AReleaseFromInsideTheEvaluateLeavesNothingToRouteOn) {
  // The rows with recreated are the hard ones: after the inner action the handle is tracked again,
  // but for another feature. Code that went by the handle alone would take the new record for its
  // own.
  struct Row {
    const char* name;
    bool created;     // tracked from its create, else adopted by this evaluate
    bool recreated;   // the game creates a feature again inside the evaluate and gets the same handle
    NVSDK_NGX_Result genuine;
  };
  const Row rows[] = {
      {"adopted", false, false, kOk},
      {"created", true, false, kOk},
      {"adopted, recreated, evaluate succeeds", false, true, kOk},
      {"adopted, recreated, evaluate fails", false, true, NVSDK_NGX_Result_FAIL_InvalidParameter},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    // Opens the gates of the neural frame. With them shut, the count of zero below would hold for
    // the wrong reason.
    NeuralPipelineArmed.store(1);
    AddonInitState.store(2);
    NVSDK_NGX_Handle* handle = &g_handles[2];
    if (row.created) {
      ASSERT_EQ(handle, Create(1, handle));
    }
    // Taken before the evaluate, because an adoption whose feature was released on the way must
    // not be counted.
    const uint32_t adoptions_before = static_cast<uint32_t>(LazyAdoptionCount.load());
    // Starts as a failure, so a release that was not made cannot pass for a successful one.
    NVSDK_NGX_Result released = NVSDK_NGX_Result_Fail;
    uint64_t successor = 0;
    g_provider.evaluate_result = row.genuine;
    // Runs inside GenuineEvaluate on the evaluating thread. An ASSERT in here leaves just this
    // lambda, so the checks after the evaluate run in either case.
    g_provider.inside_evaluate = [&] {
      ASSERT_TRUE(IsStandaloneTrackedHandle(0, handle)) << "tracked while its evaluate runs";
      released = InterceptD3D12ReleaseFeature(0, handle);
      if (row.recreated) {
        ASSERT_EQ(handle, Create(1, handle));
        // The claim generation tells two uses of a record apart even when the handle is the same.
        // It is compared again after the evaluate has finished.
        successor = RecordOf(handle)->claim_generation;
      }
    };
    // The game gets the provider's result although its feature was released in the meantime.
    EXPECT_EQ(row.genuine, Evaluate(handle));
    EXPECT_EQ(kOk, released);
    EXPECT_EQ(1, g_provider.releases);
    EXPECT_EQ(0, g_routes.neural_frames) << "no neural frame on a released feature";
    EXPECT_EQ(0u, CountLog("lazily adopted"));
    EXPECT_EQ(adoptions_before, static_cast<uint32_t>(LazyAdoptionCount.load()));
    if (row.recreated) {
      ASSERT_NE(nullptr, RecordOf(handle)) << "the new feature keeps its record";
      // In the row where the evaluate fails, taking back the adoption must stop at the record it
      // made itself. An unchanged generation shows that the successor was left alone.
      EXPECT_EQ(successor, RecordOf(handle)->claim_generation);
      EXPECT_EQ(0u, RecordOf(handle)->evaluate_epoch) << "the new feature was not evaluated yet";
      EXPECT_TRUE(IsStandaloneTrackedHandle(0, handle));
    } else {
      EXPECT_EQ(nullptr, RecordOf(handle));
      EXPECT_FALSE(IsStandaloneTrackedHandle(0, handle));
    }
    EXPECT_EQ(0u, GetEvaluateHookDepth());
  }
}

// An evaluate adopts an untracked feature; while its genuine evaluate runs, a release of the same
// handle on another thread passes the lock-free test and waits for GpuLock. However the adoption
// ends, the release reaches the provider once and the game gets the provider's result.
HANDLE g_release_waits = nullptr;

// Two threads are brought into a fixed order by two events: the evaluate stands in the genuine
// call, the release then comes to GpuLock, and the evaluate goes on. The release must not be lost
// even when the record it was waiting for is gone by the time it gets the lock.
TEST_F(EvaluateInterceptor, AReleaseThatWaitedOnAnAdoptionOfItsHandleReachesTheGenuineRelease) {
  struct Row {
    const char* name;
    NVSDK_NGX_Result genuine;
    bool raises;
  };
  const Row rows[] = {{"adoption succeeds", kOk, false},
                      {"adoption fails", NVSDK_NGX_Result_FAIL_InvalidParameter, false},
                      {"adoption raises", kOk, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    const NVSDK_NGX_Handle* handle = &g_handles[3];
    // Manual-reset events that start unset. Once set they stay set, so it does not matter whether
    // the waiting side arrives before or after the signal.
    HANDLE inside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_release_waits = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The observer is a plain function without captures, which is why its event is a global.
    SetTrackedReleaseObserverForTesting([] { SetEvent(g_release_waits); });
    g_provider.evaluate_result = row.genuine;
    g_provider.evaluate_raises = row.raises;
    // The evaluate is held here until the release has reported itself, so the release is sure to
    // overlap with the adoption.
    g_provider.inside_evaluate = [&] {
      SetEvent(inside);
      WaitForSingleObject(g_release_waits, INFINITE);
    };
    // Carries arguments and results between the test and its two threads. Each result starts with
    // a value that the test does not expect, so a thread that did not do its work is noticed.
    struct Game {
      decltype(this) test;
      const NVSDK_NGX_Handle* handle;
      NVSDK_NGX_Result evaluate = NVSDK_NGX_Result_Fail;
      uint32_t fault = 1;
      NVSDK_NGX_Result release = NVSDK_NGX_Result_Fail;
    } game{this, handle};
    HANDLE evaluating = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
          auto* g = static_cast<Game*>(p);
          // The fault is caught on the thread that raised it. Left uncaught, it would end the
          // process instead of the row.
          g->fault = g->test->EvaluateAsTheThunk(g->handle, &g->evaluate);
          return 0;
        },
        &game, 0, nullptr);
    // The releasing thread may start after this wait alone. Earlier it could find the handle
    // untracked and miss the case under test.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(inside, 10000)) << "the adoption is in its genuine evaluate";
    ASSERT_TRUE(IsStandaloneTrackedHandle(0, handle)) << "the adopted record is published";
    HANDLE releasing = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
          auto* g = static_cast<Game*>(p);
          g->release = InterceptD3D12ReleaseFeature(0, const_cast<NVSDK_NGX_Handle*>(g->handle));
          return 0;
        },
        &game, 0, nullptr);
    // Both threads must have ended before game and g_provider.releases are read, since those
    // fields have no lock of their own.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(releasing, 10000));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(evaluating, 10000));
    // Taken out before the event is closed below, so that a later release cannot signal a closed
    // handle.
    SetTrackedReleaseObserverForTesting(nullptr);
    EXPECT_EQ(row.raises ? kProviderFault : 0u, game.fault);
    if (!row.raises) {
      EXPECT_EQ(row.genuine, game.evaluate);
    }
    EXPECT_EQ(kOk, game.release) << "the genuine release's result";
    // One and not two: the retired record and the untracked way out must not both call the
    // provider.
    EXPECT_EQ(1, g_provider.releases);
    EXPECT_EQ(nullptr, RecordOf(handle));
    EXPECT_FALSE(IsStandaloneTrackedHandle(0, handle));
    for (HANDLE h : {releasing, evaluating, inside, g_release_waits}) CloseHandle(h);
  }
}

// The keys are those of a plain evaluate that would otherwise be adopted, so what keeps each
// handle out is its known type, its slot or its being null.
TEST_F(EvaluateInterceptor, ForwardedEvaluatesAreLeftToTheGenuineEntry) {
  struct Row {
    const char* name;
    std::function<const NVSDK_NGX_Handle*()> setup;
  };
  const std::vector<Row> rows = {
      {"a game's own feature 18", [&] { return Create(18, &g_handles[2]); }},
      {"an untracked ray reconstruction", [&] {
         // Created while a competing provider is latched: bound but not tracked.
         LatchedCompetingProvider.store(1);
         // The binding made by this create outlives the latch. At the evaluate no competing
         // provider is latched, and the handle is still known as feature 13 without a record.
         NVSDK_NGX_Handle* h = Create(13, &g_handles[3]);
         LatchedCompetingProvider.store(0);
         return h;
       }},
      {"a feature tracked under another slot", [&] {
         // Writes a mirror entry by hand, with index 5 in both arrays and bit 5 in the occupied
         // mask. Slot 3 differs from the slot 0 of the evaluate, and no record stands behind the
         // entry.
         NativeFeatures.mirror_handles[5].store(reinterpret_cast<uint64_t>(&g_handles[4]));
         NativeFeatures.mirror_slots[5].store(3);
         NativeFeatures.mirror_occupied.fetch_or(1u << 5);
         return &g_handles[4];
       }},
      {"a null handle", [&] { return static_cast<const NVSDK_NGX_Handle*>(nullptr); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const NVSDK_NGX_Handle* handle = row.setup();
    // Assigned after the setup, so that the placement count covers the evaluate alone.
    g_routes = RoutesDouble{};
    const int before = g_provider.evaluates;
    EXPECT_EQ(kOk, Evaluate(handle));
    EXPECT_EQ(before + 1, g_provider.evaluates);
    EXPECT_EQ(0, g_routes.placements) << "no record, no capture";
    EXPECT_EQ(4321u, g_provider.error_seen) << "the game's last-error value reaches the genuine entry";
    EXPECT_EQ(777u, last_error_) << "and the genuine one comes back";
  }
  EXPECT_EQ(nullptr, RecordOf(&g_handles[2]));
}

// The inner call uses another handle and adoptable keys. On its own it would be adopted, so the
// missing record shows that being inside another evaluate is what prevents it.
TEST_F(EvaluateInterceptor, ANestedEvaluateIsForwardedWithoutTrackingOrCapture) {
  NVSDK_NGX_Handle* outer = Create(1, &g_handles[0]);
  // Starts at -1, so the check for zero fails if the inner action did not run at all.
  int inner_placements = -1;
  NVSDK_NGX_Result inner_result = NVSDK_NGX_Result_Fail;
  g_provider.inside_evaluate = [&] {
    const int placements = g_routes.placements;
    // Calls the interceptor directly, because the fixture's Evaluate would also change the last
    // error and check thread state that the outer call is still using.
    inner_result = InterceptD3D12EvaluateFeature(0, kNgxEntryCodeEvaluate, g_world->main.list, &g_handles[5],
                                                 params_.get(), nullptr, nullptr, nullptr);
    inner_placements = g_routes.placements - placements;
  };
  EXPECT_EQ(kOk, Evaluate(outer));
  // One genuine call for the outer evaluate and one for the inner; neither may be dropped.
  EXPECT_EQ(2, g_provider.evaluates);
  EXPECT_EQ(kOk, inner_result);
  EXPECT_EQ(0, inner_placements);
  EXPECT_EQ(nullptr, RecordOf(&g_handles[5])) << "a plain evaluate nested inside another is not adopted";
  EXPECT_EQ(0u, GetEvaluateHookDepth());
}

// The same key decides differently depending on what is known of the handle. An unknown handle
// with it is registered as Frame Generation, a tracked one is not.
TEST_F(EvaluateInterceptor, FrameGenerationKeysRegisterTheHandleAndKeepTheLastErrors) {
  params_->Set("DLSSG.MultiFrameCount", 1u);
  EXPECT_EQ(kOk, Evaluate(&g_handles[6]));
  EXPECT_EQ(1, g_provider.evaluates);
  // The search returns an index in the slot's row, or -1 when the handle is not there.
  EXPECT_GE(FindFrameGenerationHandle(FrameGenerationHandles, 0, &g_handles[6]), 0)
      << "the next evaluate takes the thunk's hot path";
  EXPECT_EQ(4321u, g_provider.error_seen);
  EXPECT_EQ(777u, last_error_);
  EXPECT_EQ(1u, CountLog("native DLSS-G Evaluate #"));
  EXPECT_EQ(nullptr, RecordOf(&g_handles[6]));

  // A tracked handle whose binding has no type (adopted at an evaluate) is never taken for Frame
  // Generation by its keys: it stays the game's super-resolution feature.
  params_->EraseParameter("DLSSG.MultiFrameCount");
  // Adopted without the Frame Generation key. The key is added for the next evaluate, when the
  // record already exists.
  ASSERT_EQ(kOk, Evaluate(&g_handles[5]));
  ASSERT_NE(nullptr, RecordOf(&g_handles[5])) << "adopted";
  params_->Set("DLSSG.MultiFrameCount", 1u);
  g_routes = RoutesDouble{};
  EXPECT_EQ(kOk, Evaluate(&g_handles[5]));
  EXPECT_EQ(1, g_routes.placements) << "the tracked path";
  EXPECT_TRUE(g_routes.captured);
  EXPECT_EQ(-1, FindFrameGenerationHandle(FrameGenerationHandles, 0, &g_handles[5]));
  // Still one line, from the first handle. A second would mean that the tracked feature had been
  // handled as Frame Generation.
  EXPECT_EQ(1u, CountLog("native DLSS-G Evaluate #"));
  EXPECT_NE(nullptr, RecordOf(&g_handles[5]));
}

TEST_F(EvaluateInterceptor, InteropMarkersOfTheUniversalFeedAreRefused) {
  params_->Set("QVN.Feeder.ContractVersion", 1u);
  params_->Set("QVN.Feeder.ProviderId", kInteropTagUniversalFeed);
  params_->Set("QVN.Feeder.HostMode", 0u);
  params_->Set("QVN.Feeder.EvaluateCadence", 1u);
  // Neither a native feature 1 nor the feeder: left native.
  EXPECT_EQ(kOk, Evaluate(&g_handles[1]));
  EXPECT_EQ(1, g_provider.evaluates);
  // From here on the native feature owns the process, and the same call that was just forwarded is
  // refused without reaching the provider.
  QVN_NativeFeature1Seen.store(1);
  // Three refusals and a single log line: the game hears of each one through the result, the log
  // just of the first.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(NVSDK_NGX_Result_FAIL_InvalidParameter, Evaluate(&g_handles[1]));
  EXPECT_EQ(1, g_provider.evaluates) << "refused without the genuine call";
  EXPECT_EQ(1u, CountLog("Universal Ingress untracked feature-1 Evaluate refused: the game's native D3D12 DLSS "
                         "contract owns this process"));
  // Both conditions now hold, and the different message shows that the feeder's transport is
  // looked at before the native feature.
  FeederTransport.store(1);
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_InvalidParameter, Evaluate(&g_handles[1]));
  EXPECT_EQ(1u, CountLog("QVN Universal Feed untracked Evaluate parked: external DLSS5-Feeder owns negotiated "
                         "synthetic ingress"));
  // A valid external-feeder marker is accepted and noted; the call stays native.
  params_->Set("QVN.Feeder.ProviderId", kInteropTagExternalFeeder);
  FeederTransport.store(0);
  // The native feature is still marked as seen, so it is the provider id in the marker that lets
  // this call pass.
  EXPECT_EQ(kOk, Evaluate(&g_handles[1]));
  EXPECT_EQ(2, g_provider.evaluates);
  EXPECT_EQ(1u, ExternalFeederMarkerSeen.load());
  EXPECT_EQ(0u, GetEvaluateHookDepth());
}

// A feature created with the universal feed's marker while it was alone in the process: once a
// native feature 1 or the feeder owns the process, its evaluates are refused under GpuLock by the
// record's marker, whatever keys the evaluate carries.
TEST_F(EvaluateInterceptor, ATrackedUniversalFeedIsRefusedByItsRecordsMarker) {
  // Set before Create, so that the record takes the marker over.
  SetMarker(1, kInteropTagUniversalFeed, 0, 1);
  NVSDK_NGX_Handle* handle = Create(1, &g_handles[0]);
  ASSERT_NE(nullptr, RecordOf(handle));
  ASSERT_EQ(static_cast<uint32_t>(kFeederMarkerValid), RecordOf(handle)->interop_marker.status);
  // From here on the evaluates carry no interop keys. A later refusal can therefore come from
  // nothing but the marker in the record.
  EraseMarker();
  EXPECT_EQ(kOk, Evaluate(handle)) << "alone in the process";
  EXPECT_EQ(1, g_provider.evaluates);

  QVN_NativeFeature1Seen.store(1);
  // Run twice to show that each refusal returns the failure while the line is logged once.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(NVSDK_NGX_Result_FAIL_InvalidParameter, Evaluate(handle));
  EXPECT_EQ(1u, CountLog("Universal Ingress feature-1 Evaluate refused: the game's native D3D12 DLSS contract owns "
                         "this process"));
  FeederTransport.store(1);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(NVSDK_NGX_Result_FAIL_InvalidParameter, Evaluate(handle));
  EXPECT_EQ(1u, CountLog("QVN Universal Feed Evaluate parked: external DLSS5-Feeder owns negotiated synthetic "
                         "ingress"));
  EXPECT_EQ(1, g_provider.evaluates) << "refused without the genuine call";
  EXPECT_NE(nullptr, RecordOf(handle)) << "the record stays";
  EXPECT_EQ(0u, GetEvaluateHookDepth());
}

// The evaluate that adopts a feature never tries the Upstream route: the genuine call runs, and
// only the feature's next evaluate may be served there.
TEST_F(EvaluateInterceptor, AnAdoptingEvaluateMakesNoUpstreamAttempt) {
  // The route is ready to serve and the placement asks for it, so the zero calls below are due to
  // the adoption alone.
  g_routes.answer = PlacementDecision{1, 0};
  g_routes.upstream_serves = true;
  EXPECT_EQ(kOk, Evaluate(&g_handles[1]));
  EXPECT_TRUE(g_routes.adopted_now);
  EXPECT_EQ(0, g_routes.upstream_calls);
  EXPECT_EQ(1, g_provider.evaluates);
  ASSERT_NE(nullptr, RecordOf(&g_handles[1]));
  EXPECT_EQ(1u, CountLog("standalone native DLSS lazily adopted from Evaluate #1"));

  // The result is the double's own code, which proves that the route answered; the genuine count
  // stays where the adoption left it.
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_UnsupportedInputFormat, Evaluate(&g_handles[1]));
  EXPECT_FALSE(g_routes.adopted_now);
  EXPECT_EQ(1, g_routes.upstream_calls);
  EXPECT_EQ(1, g_provider.evaluates) << "the route served it";
}

// A feature created with the external feeder's ABI-1 marker: only an evaluate whose four keys
// equal the accepted tuple gets neural work (on the resolved output) or reaches the Upstream
// route; any other is left native, and a mismatch is logged.
TEST_F(EvaluateInterceptor, AnAbi1FeederIsServedOnlyForItsAcceptedTuple) {
  // Host mode 1 and cadence 1 are part of the accepted tuple. The rows then vary one or more of
  // the four values.
  SetMarker(1, kInteropTagExternalFeeder, 1, 1);
  NVSDK_NGX_Handle* handle = Create(1, &g_handles[0]);
  ASSERT_NE(nullptr, RecordOf(handle));
  ASSERT_EQ(1u, RecordOf(handle)->interop_marker.abi_version);
  NeuralPipelineArmed.store(1);
  AddonInitState.store(2);
  struct Row {
    const char* name;
    std::function<void()> keys;
    bool matches = false;
  };
  // The rows run in this order on one map. SetMarker leaves the two frame keys of the ABI-2 row in
  // place for the row after it, and the last row removes everything.
  const std::vector<Row> rows = {
      {"the accepted tuple", [&] { SetMarker(1, kInteropTagExternalFeeder, 1, 1); }, true},
      {"another host mode", [&] { SetMarker(1, kInteropTagExternalFeeder, 0, 1); }},
      {"an ABI-2 tuple of the same feeder",
       [&] {
         SetMarker(2, kInteropTagExternalFeeder, 1, 2);
         params_->Set("QVN.Feeder.SourceFrameId", 5u);
         params_->Set("QVN.Feeder.EvaluateOrdinal", 1u);
       }},
      {"an invalid cadence", [&] { SetMarker(1, kInteropTagExternalFeeder, 1, 2); }},
      {"no marker", [&] { EraseMarker(); }},
  };
  for (bool upstream : {false, true}) {
    // The two passes use epochs 1 to 5 and 101 to 105. No displayed frame comes up twice, so a
    // missing neural frame cannot be blamed on the once-per-frame gate.
    int64_t epoch = upstream ? 100 : 0;
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::Message() << row.name << (upstream ? ", Upstream" : ", resolved output"));
      DisplayEpoch.store(++epoch);  // a new displayed frame: the once-per-frame gates are open
      g_routes = RoutesDouble{};
      g_routes.answer = PlacementDecision{upstream ? 1u : 0u, 0};
      row.keys();
      // The counter lives in the record and goes on growing over the rows, so each row compares
      // with its own starting value.
      const uint32_t mismatches = RecordOf(handle)->marker_mismatch_count;
      const int genuine = g_provider.evaluates;
      EXPECT_EQ(kOk, Evaluate(handle));
      EXPECT_EQ(genuine + 1, g_provider.evaluates);
      if (upstream) {
        // Only the accepted tuple reaches the route (which declines here).
        EXPECT_EQ(row.matches ? 1 : 0, g_routes.upstream_calls);
      } else {
        EXPECT_EQ(row.matches ? 1 : 0, g_routes.neural_frames);
        EXPECT_EQ(mismatches + (row.matches ? 0 : 1), RecordOf(handle)->marker_mismatch_count);
      }
    }
  }
  // Several evaluates did not match, yet the log holds the first alone; the counter in the record
  // has the rest.
  EXPECT_EQ(1u, CountLog("Feeder interop Evaluate marker mismatch #1 for native=")) << "the first mismatch";
}

TEST_F(EvaluateInterceptor, ProgramOwnedHandlesAreForwardedAndCounted) {
  params_->Reset();  // nothing to adopt
  // The handle is known to the program and to nothing else. It has no record, and the emptied map
  // offers no keys for an adoption.
  g_routes.owned = &g_handles[7];
  ProgramOwnedHandle.store(&OwnedByTheDouble);
  EXPECT_EQ(kOk, Evaluate(&g_handles[7]));
  EXPECT_EQ(0u, CountLog("QVN-owned")) << "only once the add-on is initialised";
  AddonInitState.store(2);
  // Four successes, of which three are logged. The failure that follows is logged whatever the
  // count, which gives four lines.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(kOk, Evaluate(&g_handles[7]));
  g_provider.evaluate_result = NVSDK_NGX_Result_FAIL_FeatureNotFound;
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_FeatureNotFound, Evaluate(&g_handles[7]));
  // One evaluate before the add-on was initialised, four successes and one failure; being owned
  // does not keep a call from the provider.
  EXPECT_EQ(6, g_provider.evaluates);
  EXPECT_EQ(0, g_routes.placements);
  // Removed right after the last evaluate, so the process-wide pointer to this test's function
  // does not outlive its use.
  ProgramOwnedHandle.store(nullptr);
  EXPECT_EQ(4u, CountLog("QVN-owned provider evaluate bypassed native post-pass: count="))
      << "the first three and every failure";
  EXPECT_EQ(1u, CountLog("result=0xBAD00004"));
  EXPECT_EQ(777u, last_error_);
}

// The gates are opened one after another on the same feature. The count goes to one when the last
// gate opens and must stay there through each later obstacle.
TEST_F(EvaluateInterceptor, TheNeuralFrameRunsOnlyBehindItsGates) {
  NVSDK_NGX_Handle* handle = Create(1, &g_handles[0]);
  EXPECT_EQ(kOk, Evaluate(handle));
  EXPECT_EQ(0, g_routes.neural_frames) << "the pipeline is not armed";
  NeuralPipelineArmed.store(1);
  AddonInitState.store(1);
  EXPECT_EQ(kOk, Evaluate(handle));
  EXPECT_EQ(0, g_routes.neural_frames) << "the add-on is not initialised yet";
  AddonInitState.store(2);
  EXPECT_EQ(kOk, Evaluate(handle));
  EXPECT_EQ(1, g_routes.neural_frames);
  FrameGenerationOffResumePending.store(1);
  EXPECT_EQ(kOk, Evaluate(handle));
  EXPECT_EQ(1, g_routes.neural_frames) << "Frame Generation Off is resuming";
  FrameGenerationOffResumePending.store(0);
  g_provider.evaluate_result = NVSDK_NGX_Result_FAIL_OutOfDate;
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_OutOfDate, Evaluate(handle));
  EXPECT_EQ(1, g_routes.neural_frames) << "the genuine call failed";
  g_provider.evaluate_result = kOk;

  // A marker on an evaluate of a feature created without one: skipped and logged.
  params_->Set("QVN.Feeder.ContractVersion", 1u);
  EXPECT_EQ(kOk, Evaluate(handle));
  EXPECT_EQ(1, g_routes.neural_frames);
  EXPECT_EQ(1u, CountLog("Feeder interop Evaluate marker mismatch #1 for native="));
  params_->EraseParameter("QVN.Feeder.ContractVersion");

  // Upstream: a route that serves the call answers the game; one that declines leaves the
  // resolved-output frame out for feature 1.
  g_routes.upstream_serves = true;
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_UnsupportedInputFormat, Evaluate(handle));
  const int genuine = g_provider.evaluates;
  g_routes.upstream_serves = false;
  // With the Upstream placement, a declined call runs the genuine evaluate without the
  // resolved-output frame, so the add-on's work is not done at the other place instead.
  g_routes.answer = PlacementDecision{1, 0};
  EXPECT_EQ(kOk, Evaluate(handle));
  EXPECT_EQ(genuine + 1, g_provider.evaluates);
  EXPECT_EQ(1, g_routes.neural_frames);
}

TEST_F(EvaluateInterceptor, AnAbi2FeederGetsNeuralWorkOnOrdinalOneOnce) {
  params_->Set("QVN.Feeder.ContractVersion", 2u);
  params_->Set("QVN.Feeder.ProviderId", kInteropTagExternalFeeder);
  params_->Set("QVN.Feeder.HostMode", 1u);
  params_->Set("QVN.Feeder.EvaluateCadence", 2u);
  params_->Set("QVN.Feeder.SourceFrameId", 40u);
  // The create itself carries ordinal 0. The record's marker is valid with it, and the steps below
  // change just the ordinal and the source frame.
  params_->Set("QVN.Feeder.EvaluateOrdinal", 0u);
  NVSDK_NGX_Handle* handle = Create(1, &g_handles[0]);
  ASSERT_NE(RecordOf(handle), nullptr);
  ASSERT_EQ(static_cast<uint32_t>(kFeederMarkerValid), RecordOf(handle)->interop_marker.status);
  NeuralPipelineArmed.store(1);
  AddonInitState.store(2);
  DisplayEpoch.store(3);
  // neural_frames is the total after the step, not the step's own share, because g_routes is not
  // reset in the loop.
  struct Step {
    unsigned ordinal, source;
    int64_t epoch;
    int neural_frames;
  };
  // For source 40, ordinal 0 gives nothing, ordinal 1 gives the first frame and its repeat none.
  // For source 41, an ordinal 1 that comes first is passed over; after ordinal 0 the next ordinal
  // 1 gives the second frame.
  const Step steps[] = {{0, 40, 3, 0}, {1, 40, 3, 1}, {1, 40, 3, 1},  // a repeated ordinal 1 gets none
                        {1, 41, 4, 1},                                // ordinal 1 before ordinal 0
                        {0, 41, 4, 1}, {1, 41, 4, 2}};
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "ordinal " << s.ordinal << " source " << s.source);
    DisplayEpoch.store(s.epoch);
    params_->Set("QVN.Feeder.EvaluateOrdinal", s.ordinal);
    params_->Set("QVN.Feeder.SourceFrameId", s.source);
    EXPECT_EQ(kOk, Evaluate(handle));
    EXPECT_EQ(s.neural_frames, g_routes.neural_frames);
    // Steps without a neural frame are captured too, so it is the pairing of the ordinals that
    // holds the work back and not a refused capture.
    EXPECT_TRUE(g_routes.captured);
    EXPECT_TRUE(g_routes.capture.feeder_frame);
    EXPECT_EQ(s.source, g_routes.capture.frame.frame_id) << "the frame id is the feeder's source frame";
  }
}

// A feature created while the feeder's transport is up counts as the feeder's even though its keys
// carry no marker. Its evaluates then follow the feeder's rules for holding and for one pass per
// displayed frame.
TEST_F(EvaluateInterceptor, AnExternalFeedersEvaluateIsHeldOrGatedOncePerDisplayedFrame) {
  FeederTransport.store(1);  // legacy exact: the feeder's transport without a marker
  NVSDK_NGX_Handle* handle = Create(1, &g_handles[0]);
  ASSERT_NE(RecordOf(handle), nullptr);
  ASSERT_TRUE(RecordOf(handle)->legacy_exact);
  DisplayEpoch.store(9);

  // Held on the native output: forwarded, and a live graph is asked to retire.
  g_routes.answer = PlacementDecision{1, 1};
  // Any non-null pointer marks a graph as live. The address of an unused handle does, as long as
  // it is taken out again below.
  RecordOf(handle)->live_neural_graph = &g_handles[7];
  const uint32_t requests = GraphRebuildRequest.epoch.load();
  EXPECT_EQ(kOk, Evaluate(handle));
  EXPECT_EQ(1, g_provider.evaluates);
  EXPECT_EQ(0, g_routes.upstream_calls);
  // Compared with the reading from before, since Reset does not touch this request.
  EXPECT_EQ(requests + 1, GraphRebuildRequest.epoch.load());
  EXPECT_EQ(static_cast<uint32_t>(kGraphRebuildOutputContractChange), GraphRebuildRequest.requested_reason.load());
  RecordOf(handle)->live_neural_graph = nullptr;

  // Upstream: the first evaluate of a displayed frame reaches the route, a second one does not.
  g_routes.answer = PlacementDecision{1, 0};
  // The epoch is still 9, as for the held evaluate. That one did not use up the displayed frame,
  // so the route is reached here.
  EXPECT_EQ(kOk, Evaluate(handle));
  EXPECT_EQ(1, g_routes.upstream_calls);
  EXPECT_EQ(kOk, Evaluate(handle));
  EXPECT_EQ(1, g_routes.upstream_calls);
  // The held evaluate and the two after it. The route declined the one call it got, so each of the
  // three reached the provider.
  EXPECT_EQ(3, g_provider.evaluates);
  DisplayEpoch.store(10);
  EXPECT_EQ(kOk, Evaluate(handle));
  EXPECT_EQ(2, g_routes.upstream_calls);
}

// Without a route of its own the interceptor asks the placement decision: in Auto a native feature
// stays on the resolved output with its reason, and the feeder's first observation is held on the
// genuine call (a live graph asked to retire).
TEST_F(EvaluateInterceptor, TheDefaultRoutesAskThePlacementDecision) {
  // Takes out the double that SetUp installed, so g_routes records nothing here and the test has
  // to judge by log lines and process state.
  SetEvaluateRoutes(nullptr);
  ResetPlacementStateForTesting();
  // A destructor restores the mode, because a failed ASSERT returns from the test early and the
  // live setting would otherwise stay on Auto for the tests that follow.
  struct ModeBack {
    ~ModeBack() {
      StoreLiveInt(LiveSettings.neural_placement_mode, kPlacementModeUpscaled);
      ResetPlacementStateForTesting();
    }
  } mode_back;
  StoreLiveInt(LiveSettings.neural_placement_mode, kPlacementModeAuto);
  AddonInitState.store(2);
  NeuralPipelineArmed.store(1);
  NVSDK_NGX_Handle* sr = Create(1, &g_handles[0]);
  NVSDK_NGX_Handle* rr = Create(13, &g_handles[1]);
  ASSERT_NE(nullptr, RecordOf(sr));
  ASSERT_NE(nullptr, RecordOf(rr));
  EXPECT_EQ(kOk, Evaluate(sr));
  EXPECT_EQ(kOk, Evaluate(rr));
  // The numbers #1 and #2 depend on the placement state having been reset above, and on the two
  // evaluates running in this order.
  EXPECT_EQ(1u, CountLog("Auto placement #1: effective=Upscaled reason=native-sr-resolved-color-baseline "
                         "source=native-sr"));
  EXPECT_EQ(1u, CountLog("Auto placement #2: effective=Upscaled reason=ray-reconstruction-resolved-output "
                         "source=native-rr"));
  EXPECT_EQ(0u, EffectivePlacement.load());

  // Raised after the two native features were created, so that just the next create is taken for
  // the feeder's.
  FeederTransport.store(1);  // the feeder's transport: a record taken without marker keys
  NVSDK_NGX_Handle* feeder = Create(1, &g_handles[2]);
  ASSERT_TRUE(RecordOf(feeder)->legacy_exact);
  RecordOf(feeder)->live_neural_graph = &g_handles[7];
  const uint32_t requests = GraphRebuildRequest.epoch.load();
  const int evaluates = g_provider.evaluates;
  EXPECT_EQ(kOk, Evaluate(feeder));
  EXPECT_EQ(evaluates + 1, g_provider.evaluates);
  // The held evaluate asked once for the graph to retire, and the genuine call above still ran.
  EXPECT_EQ(requests + 1, GraphRebuildRequest.epoch.load());
  EXPECT_EQ(1u, CountLog("reason=external-feeder-observing source=external-dlss5-feeder"));
  RecordOf(feeder)->live_neural_graph = nullptr;
}

// ---- What an evaluate asks of the game's parameter object ----

// The interop keys of a marker: ContractVersion, ProviderId, HostMode, EvaluateCadence and, when
// given, SourceFrameId and EvaluateOrdinal.
struct InteropKeys {
  // The frame keys are 64-bit, so that -1 can mean not set while the whole 32-bit range stays
  // usable as a value.
  uint32_t version, tag, host_mode, cadence;
  int64_t source_frame = -1, ordinal = -1;  // -1: not set
};
void SetInteropKeys(NgxParameterMap* p, const InteropKeys& k) {
  p->Set("QVN.Feeder.ContractVersion", k.version);
  p->Set("QVN.Feeder.ProviderId", k.tag);
  p->Set("QVN.Feeder.HostMode", k.host_mode);
  p->Set("QVN.Feeder.EvaluateCadence", k.cadence);
  // A key that is not given is left out of the map and not written as 0, since the tests tell an
  // absent key from one that reads zero.
  if (k.source_frame >= 0) p->Set("QVN.Feeder.SourceFrameId", static_cast<uint32_t>(k.source_frame));
  if (k.ordinal >= 0) p->Set("QVN.Feeder.EvaluateOrdinal", static_cast<uint32_t>(k.ordinal));
}
constexpr const char* kSourceFrameId = "QVN.Feeder.SourceFrameId";
constexpr const char* kEvaluateOrdinal = "QVN.Feeder.EvaluateOrdinal";

// An evaluate the interceptor passes through (an untracked handle of no known type, without a
// command list: the thunk benchmark's evaluate) asks for the three Frame Generation keys under
// their two types and for the four marker keys (unsigned, then each other type while absent);
// SourceFrameId and EvaluateOrdinal only when ContractVersion reads 2.
TEST_F(EvaluateInterceptor, APassThroughEvaluateAsksOnlyForTheKeysItsAnswerNeeds) {
  // Getter calls are counted as a cost and not just as a result: a key that cannot change the
  // answer must not be asked for.
  struct Row {
    const char* name;
    std::function<void(NgxParameterMap*)> keys;
    bool native_seen;
    int getter_calls;
    int frame_key_asks;  // getter calls for SourceFrameId, and for EvaluateOrdinal
    NVSDK_NGX_Result result;
    uint32_t feeder_marker_seen;  // a valid external-feeder marker was noted
  };
  // Three Frame Generation keys under two types make 6. An absent interop key costs 8 getter
  // calls, a present unsigned one costs 1. So no interop keys give 6 + 4 * 8 = 38 calls, a
  // complete ABI-1 marker 6 + 4 = 10, and ABI 2 without its two frame keys 6 + 4 + 2 * 8 = 26.
  constexpr int kFrameGeneration = 6, kAbsent = 8;
  const std::vector<Row> rows = {
      {"no interop keys", [](NgxParameterMap*) {}, false, kFrameGeneration + 4 * kAbsent, 0, kOk, 0},
      {"only a SourceFrameId", [](NgxParameterMap* p) { p->Set(kSourceFrameId, 7u); }, false,
       kFrameGeneration + 4 * kAbsent, 0, kOk, 0},
      {"ABI 1 of the universal feed after a native feature 1",
       [](NgxParameterMap* p) { SetInteropKeys(p, {1, kInteropTagUniversalFeed, 0, 1}); }, true, kFrameGeneration + 4,
       0, NVSDK_NGX_Result_FAIL_InvalidParameter, 0},
      {"ABI 1 of the external feeder with a SourceFrameId",
       [](NgxParameterMap* p) { SetInteropKeys(p, {1, kInteropTagExternalFeeder, 0, 1, 5}); }, false,
       kFrameGeneration + 4, 0, kOk, 1},
      {"ABI 2 of the external feeder",
       [](NgxParameterMap* p) { SetInteropKeys(p, {2, kInteropTagExternalFeeder, 1, 2, 40, 1}); }, false,
       kFrameGeneration + 6, 1, kOk, 1},
      {"ABI 2 with EvaluateOrdinal 2",
       [](NgxParameterMap* p) { SetInteropKeys(p, {2, kInteropTagExternalFeeder, 1, 2, 40, 2}); }, false,
       kFrameGeneration + 6, 1, kOk, 0},
      {"ABI 2 of the universal feed without its frame keys, after a native feature 1",
       [](NgxParameterMap* p) { SetInteropKeys(p, {2, kInteropTagUniversalFeed, 0, 2}); }, true,
       kFrameGeneration + 4 + 2 * kAbsent, kAbsent, kOk, 0},
  };
  // Wraps the map that the rows edit directly, so preparing a row costs no counted call.
  CountingParameters counting(params_.get());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    GameEvaluateKeys(params_.get());
    row.keys(params_.get());
    QVN_NativeFeature1Seen.store(row.native_seen ? 1 : 0);
    counting.ClearCounts();
    // Called without a command list and past the fixture's Evaluate, with the counting object in
    // place of the plain map.
    const NVSDK_NGX_Result result = InterceptD3D12EvaluateFeature(0, kNgxEntryCodeEvaluate, nullptr, &g_handles[1],
                                                                  &counting, nullptr, nullptr, nullptr);
    EXPECT_EQ(row.getter_calls, counting.calls) << counting.Counts();
    EXPECT_EQ(row.frame_key_asks, counting.Asked(kSourceFrameId));
    EXPECT_EQ(row.frame_key_asks, counting.Asked(kEvaluateOrdinal));
    EXPECT_EQ(row.result, result);
    // Also covers the incomplete universal-feed marker in the last row: it is no valid marker, so
    // the call is forwarded even after a native feature 1.
    EXPECT_EQ(row.result == kOk ? 1 : 0, g_provider.evaluates) << "forwarded, or refused without the genuine call";
    EXPECT_EQ(0, g_routes.placements);
    EXPECT_EQ(row.feeder_marker_seen, ExternalFeederMarkerSeen.load());
  }
}

// A tracked evaluate reads the interop keys once, before GpuLock, and classifies under the lock
// from that reading. SourceFrameId is asked for when ContractVersion reads 2, or when the capture
// is a feeder's frame, whose identity it gives; EvaluateOrdinal only with ContractVersion 2.
TEST_F(EvaluateInterceptor, ATrackedEvaluateReadsTheInteropKeysOnce) {
  struct Row {
    const char* name;
    // Create and evaluate have separate keys, since what a marker on an evaluate means depends on
    // the marker the record took at its create.
    std::function<void(NgxParameterMap*)> create_keys, evaluate_keys;
    int marker_getter_calls;  // for the interop keys
    int source_frame_asks, ordinal_asks;  // getter calls for each
    uint32_t marker_status;  // as placement is told it
    bool feeder_frame;
    uint64_t frame_id;  // 0: the record's evaluate epoch
    int neural_frames;
  };
  // What the capture and the cadence window ask of the game's keys, whatever the marker.
  constexpr int kAbsent = 8, kCaptureAndCadence = 34;
  const auto none = [](NgxParameterMap*) {};
  const auto abi1 = [](NgxParameterMap* p) { SetInteropKeys(p, {1, kInteropTagExternalFeeder, 0, 1}); };
  const auto abi2 = [](NgxParameterMap* p) { SetInteropKeys(p, {2, kInteropTagExternalFeeder, 1, 2, 40, 0}); };
  // A native feature without interop keys costs 4 * 8 = 32 interop calls, so 66 in all. An ABI-1
  // feeder costs 4 + 1 = 5 with a SourceFrameId and 4 + 8 = 12 without one. In the last row the
  // capture still belongs to a feeder, but the ABI-1 tuple differs from the record's ABI-2 one and
  // gets no neural frame.
  const std::vector<Row> rows = {
      {"a native feature", none, none, 4 * kAbsent, 0, 0, kFeederMarkerAbsent, false, 0, 1},
      {"a native feature with only a SourceFrameId", none,
       [](NgxParameterMap* p) { p->Set(kSourceFrameId, 7u); }, 4 * kAbsent, 0, 0, kFeederMarkerAbsent, false, 0, 1},
      {"an ABI-1 feeder with a SourceFrameId", abi1,
       [](NgxParameterMap* p) { SetInteropKeys(p, {1, kInteropTagExternalFeeder, 0, 1, 77}); }, 4 + 1, 1, 0,
       kFeederMarkerValid, true, 77, 1},
      {"an ABI-1 feeder without a SourceFrameId", abi1, abi1, 4 + kAbsent, kAbsent, 0, kFeederMarkerValid, true, 0, 1},
      {"an ABI-2 feeder, ordinal 0", abi2, abi2, 6, 1, 1, kFeederMarkerValid, true, 40, 0},
      {"an ABI-2 feeder's record, an ABI-1 evaluate", abi2, abi1, 4 + kAbsent, kAbsent, 0, kFeederMarkerValid, true, 0, 0},
  };
  CountingParameters counting(params_.get());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    GameEvaluateKeys(params_.get());
    row.create_keys(params_.get());
    // Goes through params_ and not through the counting object, so the create's questions stay out
    // of the counts.
    NVSDK_NGX_Handle* handle = Create(1, &g_handles[0]);
    ASSERT_NE(nullptr, RecordOf(handle));
    NeuralPipelineArmed.store(1);
    AddonInitState.store(2);
    // A displayed frame is needed for the frame id that the row checks below.
    DisplayEpoch.store(5);
    // Starts again from the game's keys, so that the evaluate carries just what evaluate_keys
    // sets.
    GameEvaluateKeys(params_.get());
    row.evaluate_keys(params_.get());
    counting.ClearCounts();
    EXPECT_EQ(kOk, InterceptD3D12EvaluateFeature(0, kNgxEntryCodeEvaluate, g_world->main.list, handle, &counting,
                                                 nullptr, nullptr, nullptr));
    int interop_calls = 0;
    // rfind with position 0 tests whether the key starts with the prefix, without searching the
    // rest of it.
    for (const auto& [key, n] : counting.per_key) interop_calls += key.rfind("QVN.Feeder.", 0) == 0 ? n : 0;
    EXPECT_EQ(row.marker_getter_calls, interop_calls) << counting.Counts();
    EXPECT_EQ(kCaptureAndCadence + row.marker_getter_calls, counting.calls);
    EXPECT_EQ(row.source_frame_asks, counting.Asked(kSourceFrameId));
    EXPECT_EQ(row.ordinal_asks, counting.Asked(kEvaluateOrdinal));
    EXPECT_EQ(row.marker_status, g_routes.marker_status);
    EXPECT_TRUE(g_routes.captured);
    EXPECT_EQ(row.feeder_frame, g_routes.capture.feeder_frame != 0);
    EXPECT_TRUE(g_routes.capture.frame.frame_id_present);
    // Without a usable SourceFrameId the frame is identified by the record's evaluate epoch, read
    // here after the evaluate.
    EXPECT_EQ(row.frame_id != 0 ? row.frame_id : RecordOf(handle)->evaluate_epoch, g_routes.capture.frame.frame_id);
    EXPECT_EQ(row.neural_frames, g_routes.neural_frames);
    EXPECT_EQ(1, g_provider.evaluates);
  }
}

// A global, because the observer that signals it is a function without captures.
HANDLE g_evaluate_at_gpu_lock = nullptr;

// The lock-free test can be out of date by the time GpuLock is won, so the interceptor has to look
// again under the lock. The test takes the lock itself and retires the handle in that gap.
TEST_F(EvaluateInterceptor, ATrackedHandleRetiredBeforeTheLockIsRefused) {
  NVSDK_NGX_Handle* handle = Create(1, &g_handles[0]);
  NativeFeatureRecord* record = RecordOf(handle);
  ASSERT_NE(record, nullptr);
  // The evaluate passes its lock-free test and waits for GpuLock while a release retires the
  // record.
  struct Call {
    const NVSDK_NGX_Handle* handle;
    const NVSDK_NGX_Parameter* parameters;
    NVSDK_NGX_Result result;
  } call{handle, params_.get(), kOk};
  g_evaluate_at_gpu_lock = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, g_evaluate_at_gpu_lock);
  SetTrackedEvaluateObserverForTesting([] { SetEvent(g_evaluate_at_gpu_lock); });
  // Taken before the thread starts, so that the evaluate must stop at the lock and cannot finish
  // early.
  EnterGpuLock();
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        auto* c = static_cast<Call*>(p);
        c->result = InterceptD3D12EvaluateFeature(0, kNgxEntryCodeEvaluate, g_world->main.list, c->handle,
                                                  c->parameters, nullptr, nullptr, nullptr);
        return 0;
      },
      &call, 0, nullptr);
  // The outcome is kept and checked after LeaveGpuLock. A failing ASSERT at this point would
  // return with the lock still held and the other thread stuck behind it.
  const bool at_lock = WaitForSingleObject(g_evaluate_at_gpu_lock, 10000) == WAIT_OBJECT_0;
  // Done while this thread holds the lock, as a real release would. The pointer was looked up
  // before the thread started, so no search runs beside it.
  ClearNativeRecordMirrors(record);
  LeaveGpuLock();
  EXPECT_TRUE(at_lock) << "the evaluate came to GpuLock after its lock-free test";
  // The thread writes its result into call, a local of this test, so it has to end before the
  // result is read.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
  CloseHandle(thread);
  // The observer goes before its event is closed, so that no later evaluate signals a closed
  // handle.
  SetTrackedEvaluateObserverForTesting(nullptr);
  CloseHandle(g_evaluate_at_gpu_lock);
  // The call is refused and not forwarded: the handle was tracked when the evaluate began and has
  // been retired since, so the provider must not see it.
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_InvalidParameter, call.result);
  EXPECT_EQ(0, g_provider.evaluates);
}

}  // namespace
