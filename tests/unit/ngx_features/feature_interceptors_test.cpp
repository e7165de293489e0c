// The CreateFeature and ReleaseFeature interceptors over a slot whose genuine entries are
// functions of this test, the native feature table and the Frame Generation registration behind
// them, and the evaluate's cadence feed. (Windows: the interceptors take GpuLock and keep the
// thread's last-error value.)
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "control/feeder_interop.h"
#include "control/graph_rebuild.h"
#include "host/addon_state.h"
#include "host/locks.h"
#include "intercept/canonical/canonical_registry.h"
#include "intercept/competing_provider.h"
#include "intercept/ngx_provider/provider_slots.h"
#include "intercept/thread/thread_state.h"
#include "ngx/features/feature_interceptors.h"
#include "ngx/features/native_cadence.h"
#include "ngx/features/native_feature_table.h"
#include "ngx/ngx_result_names.h"
#include "ngx/thunks/frame_generation_handles.h"
#include "ngx/thunks/ngx_entry_thunks.h"
#include "tests/unit/ngx_features/addon_world_stub.h"
#include "tests/unit/support/log_capture.h"

namespace {

using namespace qvn;

// A game's parameter object: each value is found only by the getter of the type it was set with.
class GameParameters final : public NVSDK_NGX_Parameter {
 public:
  // Stored beside each value and compared by the getters, so a key set as int is not found through
  // GetUI. This lets a test choose which getter the reader has to use.
  enum Type { kUint, kInt, kFloat };
  // These setters return the object so that a contract can be built in one chain. Setting a key
  // again replaces its type as well as its value: after U("VisibilityNodeMask", 1),
  // I("VisibilityNodeMask", -1) leaves nothing for GetUI to find.
  GameParameters& U(const char* k, unsigned v) { return Put(k, kUint, v, 0, 0); }
  GameParameters& I(const char* k, int v) { return Put(k, kInt, 0, v, 0); }
  GameParameters& F(const char* k, float v) { return Put(k, kFloat, 0, 0, v); }
  GameParameters& Erase(const char* k) {
    values_.erase(k);
    return *this;
  }
  void SetVoidPointer(const char*, void*) override {}
  void SetD3d12Resource(const char*, ID3D12Resource*) override {}
  void SetD3d11Resource(const char*, ID3D11Resource*) override {}
  void SetI(const char* k, int v) override { I(k, v); }
  void SetUI(const char* k, unsigned int v) override { U(k, v); }
  void SetD(const char*, double) override {}
  void SetF(const char* k, float v) override { F(k, v); }
  void SetULL(const char*, unsigned long long) override {}
  // The kinds this object does not store fail for any key, just as an absent key does, so a reader
  // that probes them falls through to its next choice.
  NVSDK_NGX_Result GetVoidPointer(const char*, void**) const override { return NVSDK_NGX_Result_FAIL_InvalidParameter; }
  NVSDK_NGX_Result GetD3d12Resource(const char*, ID3D12Resource**) const override {
    return NVSDK_NGX_Result_FAIL_InvalidParameter;
  }
  NVSDK_NGX_Result GetD3d11Resource(const char*, ID3D11Resource**) const override {
    return NVSDK_NGX_Result_FAIL_InvalidParameter;
  }
  NVSDK_NGX_Result GetI(const char* k, int* v) const override { return Get(k, kInt, [&](const Value& x) { *v = x.i; }); }
  NVSDK_NGX_Result GetUI(const char* k, unsigned int* v) const override {
    return Get(k, kUint, [&](const Value& x) { *v = x.u; });
  }
  NVSDK_NGX_Result GetD(const char*, double*) const override { return NVSDK_NGX_Result_FAIL_InvalidParameter; }
  NVSDK_NGX_Result GetF(const char* k, float* v) const override {
    return Get(k, kFloat, [&](const Value& x) { *v = x.f; });
  }
  NVSDK_NGX_Result GetULL(const char*, unsigned long long*) const override {
    return NVSDK_NGX_Result_FAIL_InvalidParameter;
  }
  void Reset() override { values_.clear(); }

 private:
  struct Value {
    Type type;
    unsigned u;
    int i;
    float f;
  };
  // Overwrites the whole entry, with the fields of the other types passed as zero. The type tag
  // alone decides which of u, i and f has a meaning.
  GameParameters& Put(const char* k, Type t, unsigned u, int i, float f) {
    values_[k] = Value{t, u, i, f};
    return *this;
  }
  // An absent key and a key of another type give the same failure, and in both cases the caller's
  // output variable is left untouched. The callback runs only on a match and copies the field that
  // belongs to the getter.
  NVSDK_NGX_Result Get(const char* k, Type t, const std::function<void(const Value&)>& take) const {
    auto it = values_.find(k);
    if (it == values_.end() || it->second.type != t) return NVSDK_NGX_Result_FAIL_InvalidParameter;
    take(it->second);
    return NVSDK_NGX_Result_Success;
  }
  std::map<std::string, Value> values_;
};

// A parameter object holding one key under one getter's type, recording which getters were asked
// for it, in order.
class ProbeParameters final : public NVSDK_NGX_Parameter {
 public:
  // The order is part of the test: the presence test walks these values from kUI to kNone and
  // takes a getter's number plus one as the count of getters expected to be asked. Moving an entry
  // means changing the expected order there too. kNone matches no getter, so the key then looks
  // absent.
  enum Getter { kUI, kI, kULL, kF, kD, kVoidPointer, kD3d11Resource, kD3d12Resource, kNone };
  ProbeParameters(const char* key, Getter holds, unsigned value) : key_(key), holds_(holds), value_(value) {}
  std::vector<Getter> asked;

  void SetVoidPointer(const char*, void*) override {}
  void SetD3d12Resource(const char*, ID3D12Resource*) override {}
  void SetD3d11Resource(const char*, ID3D11Resource*) override {}
  void SetI(const char*, int) override {}
  void SetUI(const char*, unsigned int) override {}
  void SetD(const char*, double) override {}
  void SetF(const char*, float) override {}
  void SetULL(const char*, unsigned long long) override {}
  NVSDK_NGX_Result GetVoidPointer(const char* k, void** v) const override { return Get(k, kVoidPointer, v); }
  NVSDK_NGX_Result GetD3d12Resource(const char* k, ID3D12Resource** v) const override {
    return Get(k, kD3d12Resource, v);
  }
  NVSDK_NGX_Result GetD3d11Resource(const char* k, ID3D11Resource** v) const override {
    return Get(k, kD3d11Resource, v);
  }
  NVSDK_NGX_Result GetI(const char* k, int* v) const override { return Get(k, kI, v); }
  NVSDK_NGX_Result GetUI(const char* k, unsigned int* v) const override { return Get(k, kUI, v); }
  NVSDK_NGX_Result GetD(const char* k, double* v) const override { return Get(k, kD, v); }
  NVSDK_NGX_Result GetF(const char* k, float* v) const override { return Get(k, kF, v); }
  NVSDK_NGX_Result GetULL(const char* k, unsigned long long* v) const override { return Get(k, kULL, v); }
  void Reset() override {}

 private:
  template <typename T>
  NVSDK_NGX_Result Get(const char* k, Getter getter, T* out) const {
    // Requests for other keys fail before anything is recorded, so the list holds just the probes
    // of the one key under test, even though the reader asks this object for its other keys as
    // well.
    if (std::strcmp(k, key_) != 0) return NVSDK_NGX_Result_FAIL_InvalidParameter;
    // The getters are const in the NGX interface, yet the recording has to change the object. The
    // cast is valid as long as the object itself is not declared const, as with the local in the
    // presence test.
    const_cast<ProbeParameters*>(this)->asked.push_back(getter);
    if (getter != holds_) return NVSDK_NGX_Result_FAIL_InvalidParameter;
    // A number cannot be static_cast to a pointer type, so the branch is chosen at compile time
    // for each getter. Pointer getters hand out a fixed non-null address that points at no object,
    // so a reader may test it but not follow it.
    if constexpr (std::is_pointer_v<T>) {
      *out = reinterpret_cast<T>(uintptr_t{0x5000});
    } else {
      *out = static_cast<T>(value_);
    }
    return NVSDK_NGX_Result_Success;
  }
  // Holds the caller's pointer, not a copy of the text, so the string must outlive the object. A
  // string literal does.
  const char* key_;
  Getter holds_;
  unsigned value_;
};

// The create contract of a well-formed DLSS create.
GameParameters DlssCreateParameters() {
  GameParameters p;
  // Input 960x540 and output 1920x1080 give the ratio 2 on both axes, which is why the create
  // table expects uniform_scale to be set. Sizes and node masks are stored as unsigned, quality
  // and flags as int, so reading the full contract needs both getters.
  p.U("CreationNodeMask", 1).U("VisibilityNodeMask", 1).U("Width", 960).U("Height", 540).U("OutWidth", 1920);
  p.U("OutHeight", 1080).I("PerfQualityValue", 2).I("DLSS.Feature.Create.Flags", 0x21);
  return p;
}

// Writes the four marker keys as unsigned values. The create table shows that they are judged
// together: contract version 1 with cadence 1 and version 2 with cadence 2 are accepted, while
// version 1 with cadence 2, or the version key alone, is rejected and disables the record at stage
// 9.
void Marker(GameParameters& p, unsigned abi, unsigned tag, unsigned host_mode, unsigned cadence) {
  p.U("QVN.Feeder.ContractVersion", abi).U("QVN.Feeder.ProviderId", tag).U("QVN.Feeder.HostMode", host_mode);
  p.U("QVN.Feeder.EvaluateCadence", cadence);
}

// The genuine provider of slot 0: hands out the scripted handle and result, sets a last error.
struct Provider {
  NVSDK_NGX_Result create_result = NVSDK_NGX_Result_Success;
  NVSDK_NGX_Handle* create_handle = nullptr;
  // When false, the genuine create leaves the caller's output variable as it was. That differs
  // from a null create_handle, which is written as null.
  bool write_handle = true;
  // Set as the last step of the genuine create, so a test can tell whether the interceptor's own
  // later work, such as logging and registration, disturbed the value the game should see.
  DWORD create_error = 0;
  NVSDK_NGX_Result release_result = NVSDK_NGX_Result_Success;
  DWORD release_error = 0;
  std::function<void()> inside_create;   // runs inside the genuine create (nesting)
  std::function<void()> inside_release;  // runs inside the genuine release (blocking)
  int creates = 0;
  int releases = 0;
  // Handles in the order in which the releases arrived, null ones included.
  std::vector<const NVSDK_NGX_Handle*> released;
};
// The genuine entries are plain functions reached through untyped pointers in the slot, with no
// room for a context argument, so their script and their counters have to be global.
Provider g_provider;

NVSDK_NGX_Result GenuineCreate(ID3D12GraphicsCommandList*, NVSDK_NGX_Feature, NVSDK_NGX_Parameter*,
                               NVSDK_NGX_Handle** out) {
  ++g_provider.creates;
  // The hook runs before the handle is written. A nested create can therefore change create_handle
  // for itself and must put the outer value back before it returns, or the outer caller would
  // receive the inner handle.
  if (g_provider.inside_create) {
    // Moved into a local before the call because the hook itself creates a feature and so
    // re-enters this function. Left in place, it would start itself again on each level.
    auto inner = std::move(g_provider.inside_create);
    inner();
  }
  if (out != nullptr && g_provider.write_handle) *out = g_provider.create_handle;
  // Kept after the hook and the handle write, so that nothing in this function can overwrite the
  // scripted error before the interceptor gets control back.
  SetLastError(g_provider.create_error);
  return g_provider.create_result;
}

NVSDK_NGX_Result GenuineRelease(NVSDK_NGX_Handle* handle) {
  // The count and the handle are recorded before the hook, which may block, so a release that is
  // still waiting inside the provider is already counted. Unlike the create hook, this one stays
  // installed and runs on each release.
  ++g_provider.releases;
  g_provider.released.push_back(handle);
  if (g_provider.inside_release) g_provider.inside_release();
  SetLastError(g_provider.release_error);
  return g_provider.release_result;
}

// Succeeds without touching the last-error value. An evaluate that ends with another value than
// the caller set has therefore been disturbed by the interceptor.
NVSDK_NGX_Result GenuineEvaluate(ID3D12GraphicsCommandList*, const NVSDK_NGX_Handle*, const NVSDK_NGX_Parameter*,
                                 PFN_NVSDK_NGX_ProgressCallback) {
  return NVSDK_NGX_Result_Success;
}

void* Addr(uintptr_t v) { return reinterpret_cast<void*>(v); }

// Handles are told apart by address alone, so the contents do not matter. Distinct elements of one
// array can neither be equal nor null, and an index repeated within a test plays a provider that
// reuses a handle value.
NVSDK_NGX_Handle g_handles[40];
NVSDK_NGX_Handle* Handle(int i) { return &g_handles[i]; }

class FeatureInterceptors : public ::testing::Test {
 protected:
  // Publishes a complete hook generation before each test. Creates through a slot without a
  // current generation are forwarded untracked and unbound, so without this step the tests of
  // tracking would find no records.
  void SetUp() override {
    D3D12ProviderSlotValues slot{};
    slot.create_feature_target = Addr(0x1000);
    slot.evaluate_feature_target = Addr(0x2000);
    slot.release_feature_target = Addr(0x3000);
    // The genuine entries are real functions because the interceptors call them. The targets above
    // are mere addresses: the tests enter the interceptors directly and never go through a hooked
    // export.
    slot.genuine_create_feature = reinterpret_cast<void*>(&GenuineCreate);
    slot.genuine_evaluate_feature = reinterpret_cast<void*>(&GenuineEvaluate);
    slot.genuine_release_feature = reinterpret_cast<void*>(&GenuineRelease);
    // Both slots forward to the same provider functions, so the counters in g_provider add up
    // calls from either slot.
    for (size_t i = 0; i < 2; ++i) D3D12ProviderSlots[i].Store(slot);
    InitHookGenerationTable(&D3D12HookGenerations);
    HookedExportSet sets[2] = {{Addr(0x100000), Addr(0x1000), Addr(0x2000), Addr(0x3000), nullptr, 1, 0, 0},
                               {Addr(0x200000), Addr(0x11000), Addr(0x12000), Addr(0x13000), nullptr, 1, 0, 0}};
    HookGenerationTicket ticket;
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // generation that was never begun. The ticket links this step to the commit that follows and
    // must stay the same object.
    ASSERT_TRUE(BeginHookGeneration(&D3D12HookGenerations, sets, 2, &ticket));
    CommitHookGeneration(&D3D12HookGenerations, &ticket);
    ResetWorld();
  }
  // Emptying the slots and the generation table leaves no pointers to this test's functions in
  // process-wide state for tests that run later.
  void TearDown() override {
    for (D3D12ProviderSlot& slot : D3D12ProviderSlots) slot.Store(D3D12ProviderSlotValues{});
    InitHookGenerationTable(&D3D12HookGenerations);
    ResetWorld();
  }
  // Also called in the middle of tests, to start a new scenario without losing the hooks: it
  // leaves the slots and the generation table alone. It does not reset the once-per-process log
  // lines, the rebuild request epoch or StandaloneRetryEpoch, so tests that use those reset them,
  // restore them or compare against a value read beforehand.
  static void ResetWorld() {
    // The mirror arrays live outside the records and carry handle and slot again, so both are
    // cleared together. A mirror left behind would report a handle as tracked with no record to
    // match it.
    for (size_t i = 0; i < kNativeFeatureRecordCount; ++i) {
      ZeroNativeFeatureRecord(&NativeFeatures.records[i]);
      NativeFeatures.mirror_handles[i].store(0);
      NativeFeatures.mirror_slots[i].store(0);
    }
    NativeFeatures.mirror_occupied.store(0);
    NativeFeatures.disabled_count.store(0);
    NativeFeatures.explicit_retry_count.store(0);
    for (auto& row : FrameGenerationHandles.handles)
      for (auto& entry : row) entry.store(nullptr);
    ProcessCanonicalRegistry = CanonicalRegistry{};
    QVN_NativeFeature1Seen.store(0);
    ExternalFeederMarkerSeen.store(0);
    FeederTransport.store(0);
    LatchedCompetingProvider.store(0);
    FrameGenerationCreateAttempts.store(0);
    FrameGenerationCreateFailures.store(0);
    FrameGenerationRegistrations.store(0);
    NativeCadence.counters = NativeCadenceCounters{};
    // Replaces the whole script, which also drops the hooks. They capture locals of the test by
    // reference and must not be called after that test has returned.
    g_provider = Provider{};
    qvntest::ClearCapturedLog();
  }
  // Counts bindings over the whole registry, not per slot or handle. The expected numbers
  // therefore rely on the reset at the start of each scenario.
  static uint32_t LiveBindings() {
    CanonicalRegistryStats stats{};
    GetCanonicalRegistryStats(ProcessCanonicalRegistry, &stats);
    return stats.live_bindings;
  }
  static std::string LastLogLine() {
    const auto lines = qvntest::CapturedLogLines();
    return lines.empty() ? "" : lines.back();
  }
  static bool Logged(const std::string& text) { return qvntest::LogContains(text); }
  // A create through slot 0 handing out `handle`; returns the result the game gets.
  static NVSDK_NGX_Result Create(int feature, GameParameters* p, NVSDK_NGX_Handle* handle,
                                 NVSDK_NGX_Handle** out = nullptr, size_t slot = 0) {
    // The script is set just before the call, and the stub writes this handle even when
    // create_result is a failure. Passing null plays a provider that reports its result without
    // giving a handle.
    g_provider.create_handle = handle;
    // The default output variable starts as a non-null value that is no handle, like an
    // uninitialised variable in a game. An interceptor that looked at it before the provider had
    // written it would meet garbage, not a convenient null.
    NVSDK_NGX_Handle* local = reinterpret_cast<NVSDK_NGX_Handle*>(uintptr_t{0xDEAD});
    return InterceptD3D12CreateFeature(slot, nullptr, static_cast<NVSDK_NGX_Feature>(feature), p,
                                       out != nullptr ? out : &local);
  }
};

// One row per create shape: what the game gets, whether a record exists and how it stands, and
// the create line.
TEST_F(FeatureInterceptors, CreatesOfEveryShape) {
  struct Case {
    const char* name;
    int feature;
    // An empty function here means something other than none: the create is then made with a null
    // parameter object, and the checks of the recorded sizes are skipped.
    std::function<void(GameParameters&)> shape;  // edits the well-formed contract
    NVSDK_NGX_Result genuine_result;
    bool null_handle;
    // Expected:
    NVSDK_NGX_Result result;
    bool genuine_called;
    bool tracked;
    // Two stages occur in the table: 1 for a create contract that cannot be used, such as a
    // creation node mask of 2 or missing flags, and 9 for a rejected interop marker. A disabled
    // feature is still tracked, and the game still gets its genuine handle and result.
    uint32_t disable_stage;  // 0: not disabled
    const char* log;         // a line that must be written ("" none of the create lines)
  };
  auto none = [](GameParameters&) {};
  // The flag rows fix the border of the signed range: 0x7FFFFFFF held as unsigned is accepted and
  // logged as it is, while 0x80000000 is logged as 0x0 and disables the record. In the same way a
  // node mask of -1 held as int is logged as the default 0x1 but still disables, whereas an absent
  // mask takes that default and stays eligible.
  const Case cases[] = {
      {"eligible super resolution", 1, none, NVSDK_NGX_Result_Success, false, NVSDK_NGX_Result_Success, true, true, 0,
       "tracked=yes feature=1 node_masks=(0x1,0x1) flags=0x21 neural=eligible feeder_marker=0 legacy_exact=0"},
      {"ray reconstruction", 13, none, NVSDK_NGX_Result_Success, false, NVSDK_NGX_Result_Success, true, true, 0,
       "tracked=yes feature=13 node_masks=(0x1,0x1) flags=0x21 neural=eligible"},
      {"creation node mask 2", 1, [](GameParameters& p) { p.U("CreationNodeMask", 2); }, NVSDK_NGX_Result_Success,
       false, NVSDK_NGX_Result_Success, true, true, 1, "tracked=yes feature=1 node_masks=(0x2,0x1) flags=0x21 neural=disabled"},
      {"negative int node mask", 1, [](GameParameters& p) { p.I("VisibilityNodeMask", -1); },
       NVSDK_NGX_Result_Success, false, NVSDK_NGX_Result_Success, true, true, 1, "node_masks=(0x1,0x1) flags=0x21 neural=disabled"},
      {"node masks absent default to 1", 1,
       [](GameParameters& p) { p.Erase("CreationNodeMask").Erase("VisibilityNodeMask"); }, NVSDK_NGX_Result_Success,
       false, NVSDK_NGX_Result_Success, true, true, 0, "node_masks=(0x1,0x1) flags=0x21 neural=eligible"},
      {"flags only as unsigned 0x80000000", 1,
       [](GameParameters& p) { p.U("DLSS.Feature.Create.Flags", 0x80000000u); }, NVSDK_NGX_Result_Success, false,
       NVSDK_NGX_Result_Success, true, true, 1, "flags=0x0 neural=disabled"},
      {"flags as unsigned 0x7FFFFFFF", 1, [](GameParameters& p) { p.U("DLSS.Feature.Create.Flags", 0x7FFFFFFFu); },
       NVSDK_NGX_Result_Success, false, NVSDK_NGX_Result_Success, true, true, 0, "flags=0x7FFFFFFF neural=eligible"},
      {"negative int flags", 1, [](GameParameters& p) { p.I("DLSS.Feature.Create.Flags", -2); },
       NVSDK_NGX_Result_Success, false, NVSDK_NGX_Result_Success, true, true, 1, "neural=disabled"},
      {"no flags", 1, [](GameParameters& p) { p.Erase("DLSS.Feature.Create.Flags"); }, NVSDK_NGX_Result_Success, false,
       NVSDK_NGX_Result_Success, true, true, 1, "neural=disabled"},
      {"partial interop marker", 1, [](GameParameters& p) { p.U("QVN.Feeder.ContractVersion", 1); },
       NVSDK_NGX_Result_Success, false, NVSDK_NGX_Result_Success, true, true, 9,
       "neural=disabled feeder_marker=2 legacy_exact=0"},
      {"ABI 1 with cadence 2", 1, [](GameParameters& p) { Marker(p, 1, kInteropTagExternalFeeder, 0, 2); },
       NVSDK_NGX_Result_Success, false, NVSDK_NGX_Result_Success, true, true, 9, "feeder_marker=2"},
      {"external feeder marker", 1, [](GameParameters& p) { Marker(p, 1, kInteropTagExternalFeeder, 1, 1); },
       NVSDK_NGX_Result_Success, false, NVSDK_NGX_Result_Success, true, true, 0, "neural=eligible feeder_marker=1"},
      {"ABI 2 external feeder marker", 13, [](GameParameters& p) { Marker(p, 2, kInteropTagExternalFeeder, 0, 2); },
       NVSDK_NGX_Result_Success, false, NVSDK_NGX_Result_Success, true, true, 0, "feature=13 node_masks=(0x1,0x1) flags=0x21 neural=eligible feeder_marker=1"},
      {"genuine failure", 1, none, NVSDK_NGX_Result_FAIL_OutOfGPUMemory, false,
       NVSDK_NGX_Result_FAIL_OutOfGPUMemory, true, false, 0, ""},
      {"success without a handle", 1, none, NVSDK_NGX_Result_Success, true, NVSDK_NGX_Result_Success, true, false, 0,
       ""},
      {"no parameters", 1, nullptr, NVSDK_NGX_Result_Success, false, NVSDK_NGX_Result_Success, true, true, 1,
       "neural=disabled"},
      {"a game's feature 18", 18, none, NVSDK_NGX_Result_Success, false, NVSDK_NGX_Result_Success, true, false, 0, ""},
      {"another feature", 2, none, NVSDK_NGX_Result_Success, false, NVSDK_NGX_Result_Success, true, false, 0, ""},
  };
  for (const Case& c : cases) {
    // Each row reuses Handle(1) and expects counts from zero, so records, bindings and captured
    // log of the previous row must be gone. Otherwise a line written for an earlier row could
    // satisfy the log check of this one.
    ResetWorld();
    GameParameters p = DlssCreateParameters();
    if (c.shape) c.shape(p);
    g_provider.create_result = c.genuine_result;
    g_provider.write_handle = true;
    NVSDK_NGX_Handle* out = nullptr;
    const NVSDK_NGX_Result result = Create(c.feature, c.shape ? &p : nullptr, c.null_handle ? nullptr : Handle(1), &out);
    EXPECT_EQ(c.result, result) << c.name;
    EXPECT_EQ(c.genuine_called ? 1 : 0, g_provider.creates) << c.name;
    // This holds for the failing row too: the stub writes its handle along with the error, and the
    // interceptor passes it on without clearing it.
    EXPECT_EQ(c.null_handle ? nullptr : Handle(1), out) << c.name << ": the genuine handle reaches the game";
    NativeFeatureRecord* record = FindNativeFeatureRecord(0, Handle(1));
    // The record lookup and the mirror lookup are separate paths to the same answer, so both are
    // checked. They must agree for tracked and untracked handles alike.
    EXPECT_EQ(c.tracked, record != nullptr) << c.name;
    EXPECT_EQ(c.tracked, IsStandaloneTrackedHandle(0, Handle(1))) << c.name;
    if (record != nullptr) {
      EXPECT_EQ(c.feature, record->feature_type) << c.name;
      EXPECT_EQ(c.disable_stage, record->disable_stage) << c.name;
      EXPECT_EQ(c.disable_stage != 0, record->disabled != 0) << c.name;
      // The shapes change masks, flags or marker keys but never sizes or quality, so the same
      // numbers are expected from each row that passes parameters, disabled ones included.
      if (c.shape) {
        EXPECT_EQ(960u, record->create_width) << c.name;
        EXPECT_EQ(1080u, record->create_out_height) << c.name;
        EXPECT_EQ(2u, record->create_quality) << c.name;
        EXPECT_TRUE(record->quality_valid) << c.name;
        EXPECT_TRUE(record->uniform_scale) << c.name;
      }
    }
    // Binding is wider than tracking: features 18 and 2 get no record, yet their handles are
    // bound. It takes both a success and a non-null handle.
    const bool bound = c.genuine_result == NVSDK_NGX_Result_Success && !c.null_handle;
    EXPECT_EQ(bound ? 1u : 0u, LiveBindings()) << c.name << ": every successful create is bound";
    if (c.log[0] != '\0') {
      EXPECT_TRUE(Logged(c.log)) << c.name << " / " << LastLogLine();
    } else {
      // Looks for the common start of the create line, so no variant of it, eligible or disabled,
      // may have been written for an untracked row.
      EXPECT_FALSE(Logged("standalone native DLSS create #")) << c.name;
    }
    if (c.disable_stage == 9) EXPECT_TRUE(Logged("Feeder interop Create marker rejected for native=")) << c.name;
  }
}

TEST_F(FeatureInterceptors, TrackedCreatesSetTheProcessFacts) {
  GameParameters p = DlssCreateParameters();
  ASSERT_EQ(NVSDK_NGX_Result_Success, Create(13, &p, Handle(1)));
  EXPECT_EQ(1u, QVN_NativeFeature1Seen.load()) << "a feature-13 create without marker counts as native feature 1";
  EXPECT_EQ(0u, ExternalFeederMarkerSeen.load());
  // Reuses the parameter object of the first create and adds a marker to it, so the two creates
  // differ in marker, feature number and handle.
  Marker(p, 1, kInteropTagExternalFeeder, 0, 1);
  ASSERT_EQ(NVSDK_NGX_Result_Success, Create(1, &p, Handle(2)));
  EXPECT_EQ(1u, ExternalFeederMarkerSeen.load());

  // A competing provider: forwarded and bound, not tracked.
  ResetWorld();
  LatchedCompetingProvider.store(2);
  // Built afresh because the old object still carries the marker keys. With them, neither this
  // scenario nor the legacy one below would be a create without a marker.
  p = DlssCreateParameters();
  EXPECT_EQ(NVSDK_NGX_Result_Success, Create(1, &p, Handle(3)));
  EXPECT_EQ(nullptr, FindNativeFeatureRecord(0, Handle(3)));
  EXPECT_EQ(0u, QVN_NativeFeature1Seen.load());
  EXPECT_EQ(1u, LiveBindings());

  // Legacy exact: no marker while the external feeder transport is present.
  ResetWorld();
  FeederTransport.store(1);
  EXPECT_EQ(NVSDK_NGX_Result_Success, Create(1, &p, Handle(4)));
  EXPECT_TRUE(Logged("legacy_exact=1"));
}

TEST_F(FeatureInterceptors, AUniversalFeedCreateIsRefusedOrParkedWithoutCallingTheProvider) {
  ResetEvaluateOnceLines();  // the lines are once per process; this test plays a fresh one
  GameParameters native = DlssCreateParameters();
  // This ordinary create makes the process one with a native DLSS feature, which is the fact that
  // gets the universal-feed creates below refused.
  ASSERT_EQ(NVSDK_NGX_Result_Success, Create(1, &native, Handle(1)));
  GameParameters universal = DlssCreateParameters();
  Marker(universal, 1, kInteropTagUniversalFeed, 0, 1);
  for (int i = 0; i < 2; ++i) {
    // The output starts as a real handle so that the null found afterwards proves that the
    // interceptor cleared it. The game must not be left with a stale handle after a refusal.
    NVSDK_NGX_Handle* out = Handle(30);
    EXPECT_EQ(NVSDK_NGX_Result_FAIL_InvalidParameter, Create(1, &universal, Handle(2), &out));
    EXPECT_EQ(nullptr, out);
  }
  // The single call is the native create. The two refused ones returned before they reached the
  // provider.
  EXPECT_EQ(1, g_provider.creates);
  // Compares whole lines and counts them: two refusals have to leave exactly one entry, which a
  // plain search for the text could not show.
  const auto lines = qvntest::CapturedLogLines();
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(),
                          "Universal Ingress feature-1 Create refused: the game's native D3D12 DLSS contract already "
                          "owns this process"))
      << "once per process";

  // With the external feeder present it is parked instead.
  ResetWorld();
  FeederTransport.store(2);
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_InvalidParameter, Create(1, &universal, Handle(2)));
  EXPECT_EQ(0, g_provider.creates);
  EXPECT_TRUE(Logged("QVN Universal Feed feature-1 Create parked: external DLSS5-Feeder is present"));

  // Alone in the process it is created and tracked like any other; as feature 13 it is never stopped.
  ResetWorld();
  EXPECT_EQ(NVSDK_NGX_Result_Success, Create(1, &universal, Handle(2)));
  EXPECT_TRUE(Logged("tracked=yes feature=1 node_masks=(0x1,0x1) flags=0x21 neural=eligible feeder_marker=1"));
  // The fact is set by hand to recreate the condition that refused the feature-1 create earlier.
  // The same marker on a feature-13 create still goes through.
  QVN_NativeFeature1Seen.store(1);
  EXPECT_EQ(NVSDK_NGX_Result_Success, Create(13, &universal, Handle(3)));
}

// With neither a native feature nor the external feeder seen, a universal-feed create asks for
// the feeder's transport of the moment: the feeder's module loaded now parks it, and the bit is
// recorded for the process.
TEST_F(FeatureInterceptors, AUniversalFeedCreateDetectsAndRecordsTheFeedersTransportOfTheMoment) {
  // The parked line is written once per process and another test may have used it up already, in
  // which case the log check below would find nothing.
  ResetEvaluateOnceLines();
  GameParameters universal = DlssCreateParameters();
  Marker(universal, 1, kInteropTagUniversalFeed, 0, 1);
  wchar_t exe[MAX_PATH];
  // The path buffer is filled while the constructor's arguments are evaluated, and the returned
  // length tells the constructor how many characters to take.
  const std::wstring exe_path(exe, GetModuleFileNameW(nullptr, exe, MAX_PATH));
  const std::wstring folder = exe_path.substr(0, exe_path.find_last_of(L"\\/") + 1);
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  // The process id in the folder name keeps parallel runs of the test binary from sharing, and
  // deleting, each other's copy.
  const std::wstring copy_folder = std::wstring(temp) + L"qvn-feeder-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(copy_folder.c_str(), nullptr);
  const std::wstring copy = copy_folder + L"\\dlss5-feed.addon64";
  // An existing module is copied under the feeder's file name, so renodx-dlss.addon64 must lie
  // beside the test executable and be loadable. The FALSE argument lets the copy overwrite a file
  // left by an earlier run.
  ASSERT_TRUE(CopyFileW((folder + L"renodx-dlss.addon64").c_str(), copy.c_str(), FALSE));
  HMODULE feeder = LoadLibraryW(copy.c_str());
  ASSERT_NE(nullptr, feeder);
  NVSDK_NGX_Handle* out = Handle(30);
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_InvalidParameter, Create(1, &universal, Handle(2), &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(0, g_provider.creates);
  // The value was 0 after the reset and no test code set it, so the create itself must have
  // detected the module and stored the bit.
  EXPECT_EQ(1u, FeederTransport.load());
  EXPECT_TRUE(Logged("QVN Universal Feed feature-1 Create parked: external DLSS5-Feeder is present"));
  // The order matters on Windows: the file of a loaded module cannot be deleted, and a folder must
  // be empty before it can be removed.
  FreeLibrary(feeder);
  DeleteFileW(copy.c_str());
  RemoveDirectoryW(copy_folder.c_str());

  // The recorded bit keeps parking it once the module is gone.
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_InvalidParameter, Create(1, &universal, Handle(2)));
  EXPECT_EQ(0, g_provider.creates);
}

TEST_F(FeatureInterceptors, FrameGenerationCreatesRegisterTheirHandlesAndKeepTheLastError) {
  GameParameters p;
  g_provider.create_error = 4321;
  for (int i = 1; i <= 16; ++i) {
    // A value different from the provider's 4321 is set before each create, so the 4321 read
    // afterwards can only come from the genuine call and must have survived the registration and
    // logging after it.
    SetLastError(7);
    EXPECT_EQ(NVSDK_NGX_Result_Success, Create(11, &p, Handle(i)));
    EXPECT_EQ(4321u, GetLastError());
    EXPECT_GE(FindFrameGenerationHandle(FrameGenerationHandles, 0, Handle(i)), 0) << i;
  }
  EXPECT_EQ(nullptr, FindNativeFeatureRecord(0, Handle(1)));
  EXPECT_TRUE(Logged("native Frame Generation feature 11 observed #3; forwarded untouched outside Quorvane's GPU "
                     "lock; strict lifecycle registration=ready"));
  EXPECT_FALSE(Logged("observed #4;")) << "the first three only while registration succeeds";
  // The seventeenth handle of the slot finds no entry: logged every time.
  for (int i = 17; i <= 18; ++i) {
    // A full handle table costs the game nothing: the create still succeeds with the genuine
    // handle, and only the registration is reported as unavailable.
    EXPECT_EQ(NVSDK_NGX_Result_Success, Create(11, &p, Handle(i)));
    EXPECT_EQ(-1, FindFrameGenerationHandle(FrameGenerationHandles, 0, Handle(i)));
    EXPECT_TRUE(Logged("observed #" + std::to_string(i) + "; forwarded untouched outside Quorvane's GPU lock; "
                       "strict lifecycle registration=unavailable/fallback-graph"));
  }
  EXPECT_TRUE(RegisterFrameGenerationHandle(0, Handle(3))) << "an already registered handle";
  EXPECT_TRUE(RegisterFrameGenerationHandle(1, Handle(17))) << "another slot has its own sixteen";
  EXPECT_FALSE(RegisterFrameGenerationHandle(8, Handle(20)));
  EXPECT_FALSE(RegisterFrameGenerationHandle(0, nullptr));

  // A release the provider refuses keeps the entry and the binding.
  const uint32_t bound = LiveBindings();
  g_provider.release_result = NVSDK_NGX_Result_FAIL_FeatureNotFound;
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_FeatureNotFound, InterceptD3D12ReleaseFeature(0, Handle(5)));
  EXPECT_GE(FindFrameGenerationHandle(FrameGenerationHandles, 0, Handle(5)), 0);
  EXPECT_EQ(bound, LiveBindings());
  g_provider.release_result = NVSDK_NGX_Result_Success;

  // Releasing one frees its entry for the next handle.
  g_provider.release_error = 55;
  // The value 1 is there to be replaced. Reading 55 afterwards shows that the provider's error got
  // through the unregistering and unbinding that follow a successful release.
  SetLastError(1);
  EXPECT_EQ(NVSDK_NGX_Result_Success, InterceptD3D12ReleaseFeature(0, Handle(5)));
  EXPECT_EQ(55u, GetLastError());
  EXPECT_EQ(-1, FindFrameGenerationHandle(FrameGenerationHandles, 0, Handle(5)));
  // The slot's sixteen entries were full, so this handle can be registered only in the entry that
  // Handle(5) gave up.
  EXPECT_EQ(NVSDK_NGX_Result_Success, Create(11, &p, Handle(19)));
  EXPECT_GE(FindFrameGenerationHandle(FrameGenerationHandles, 0, Handle(19)), 0);

  // A failed Frame Generation create: logged with its arguments, result and last error kept.
  g_provider.create_result = NVSDK_NGX_Result_FAIL_FeatureNotSupported;
  g_provider.create_error = 87;
  SetLastError(3);
  // Attempts count failures as well: sixteen creates, two without an entry, one after the release
  // and this one make attempt 20, with a failure count of 1.
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_FeatureNotSupported, Create(11, &p, nullptr));
  EXPECT_EQ(87u, GetLastError());
  EXPECT_TRUE(Logged("native Frame Generation Feature-11 Create FAIL: attempt=20 failures=1 providerSlot=0"));
  EXPECT_TRUE(Logged("result=0xBAD00001"));
  EXPECT_TRUE(Logged("lastError=87 primaryApi="));
}

TEST_F(FeatureInterceptors, NestedAndUnpublishedCreatesAreForwardedUntracked) {
  GameParameters p = DlssCreateParameters();
  NVSDK_NGX_Handle* inner_out = nullptr;
  // Starts as a failure so that the success checked later proves that the nested create really ran
  // and returned.
  NVSDK_NGX_Result inner = NVSDK_NGX_Result_FAIL_PlatformError;
  // Runs while the outer create is inside the provider, so the inner call meets the interceptor on
  // a thread that is already in a create. It is forwarded with its own handle, and the outer
  // create alone is recorded and bound.
  g_provider.inside_create = [&] {
    g_provider.create_handle = Handle(2);
    inner = InterceptD3D12CreateFeature(0, nullptr, NVSDK_NGX_Feature_SuperSampling, &p, &inner_out);
    g_provider.create_handle = Handle(1);
  };
  g_provider.create_handle = Handle(1);
  NVSDK_NGX_Handle* out = nullptr;
  ASSERT_EQ(NVSDK_NGX_Result_Success, InterceptD3D12CreateFeature(0, nullptr, NVSDK_NGX_Feature_SuperSampling, &p, &out));
  EXPECT_EQ(NVSDK_NGX_Result_Success, inner);
  EXPECT_EQ(Handle(2), inner_out);
  EXPECT_EQ(nullptr, FindNativeFeatureRecord(0, Handle(2))) << "the nested create is not tracked";
  EXPECT_NE(nullptr, FindNativeFeatureRecord(0, Handle(1)));
  EXPECT_EQ(1u, LiveBindings()) << "nor bound";
  // The depth must return to zero after nesting. If it stayed raised, later creates on this thread
  // would be taken for nested ones and go untracked.
  EXPECT_EQ(0, GetCreateHookDepth());

  // A slot outside the current hook generation forwards.
  ResetWorld();
  // An initialised table without a committed generation makes the slot unpublished while its
  // genuine entries remain, so the create still reaches the provider.
  InitHookGenerationTable(&D3D12HookGenerations);
  EXPECT_EQ(NVSDK_NGX_Result_Success, Create(1, &p, Handle(3)));
  EXPECT_EQ(nullptr, FindNativeFeatureRecord(0, Handle(3)));
  EXPECT_EQ(0u, LiveBindings());
  // A slot past the table, or one without a genuine CreateFeature, calls nothing.
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_PlatformError, Create(1, &p, Handle(3), nullptr, 8));
  D3D12ProviderSlots[1].Store(D3D12ProviderSlotValues{});
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_PlatformError, Create(1, &p, Handle(3), nullptr, 1));
  // The one call comes from the unpublished slot. The creates through slot 8 and the emptied slot
  // 1 failed before any provider function was called.
  EXPECT_EQ(1, g_provider.creates);
}

TEST_F(FeatureInterceptors, TheSeventeenthFeatureStaysNativeAndASuccessorAsksForTheOldGraphsRetirement) {
  GameParameters p = DlssCreateParameters();
  // Fills the record table to its last entry, so the next create finds no record to claim.
  for (int i = 1; i <= 16; ++i) ASSERT_EQ(NVSDK_NGX_Result_Success, Create(1, &p, Handle(i)));
  EXPECT_EQ(NVSDK_NGX_Result_Success, Create(1, &p, Handle(17)));
  EXPECT_TRUE(Logged("handle=" + [] {
                char text[32];
                std::snprintf(text, sizeof(text), "%p", static_cast<void*>(Handle(17)));
                return std::string(text);
              }() + " tracked=NO (table full) feature=1"));
  EXPECT_FALSE(IsStandaloneTrackedHandle(0, Handle(17)));
  EXPECT_EQ(17u, LiveBindings()) << "still bound";

  // Record 1 serves a live graph; the game replaces its feature.
  FindNativeFeatureRecord(0, Handle(1))->live_neural_graph = Addr(0x18);
  // Frees a record that has no live graph, which gives the successor a place in the full table
  // while the record of Handle(1) still holds the old graph.
  ASSERT_EQ(NVSDK_NGX_Result_Success, InterceptD3D12ReleaseFeature(0, Handle(2)));
  // Read beforehand because the epoch is not reset between tests. The check below then expects
  // exactly one new request, whatever the starting value was.
  const uint32_t requests = GraphRebuildRequest.epoch.load();
  ASSERT_EQ(NVSDK_NGX_Result_Success, Create(1, &p, Handle(20)));
  EXPECT_TRUE(Logged("standalone native DLSS replacement created: old neural graph retirement requested before "
                     "successor="));
  EXPECT_EQ(requests + 1, GraphRebuildRequest.epoch.load());
  EXPECT_EQ(kGraphRebuildNativeFeatureRecreation, GraphRebuildRequest.requested_reason.load());
}

TEST_F(FeatureInterceptors, AClaimedRecordStartsClean) {
  ASSERT_NE(nullptr, FindOrClaimNativeFeatureRecord(0, Handle(1)));
  NativeFeatureRecord* record = FindOrClaimNativeFeatureRecord(0, Handle(1));
  EXPECT_EQ(record, FindOrClaimNativeFeatureRecord(0, Handle(1))) << "the same key finds the same record";
  // Saved before the record is overwritten, so that the second claim can be shown to have got a
  // different generation although it reuses the same memory.
  const uint64_t first_generation = record->claim_generation;
  // Every field of the old occupant is dirty (its Upstream proof, placement latch, settings
  // generation...), and the record was freed by a path that only dropped its in-use flag.
  std::memset(static_cast<void*>(record), 0xA5, sizeof(*record));
  record->in_use = 0;
  // The mirrors are kept outside the record, so the fill above did not reach them. Without this
  // call the old key would still be listed as tracked.
  ClearNativeRecordMirrors(record);
  // A non-zero epoch shows that a claim copies the current value into the record. Left at 0, it
  // could not be told from a field that was merely zeroed.
  StandaloneRetryEpoch.store(9);
  NativeFeatureRecord* fresh = FindOrClaimNativeFeatureRecord(1, Handle(2));
  ASSERT_EQ(record, fresh);
  // The comparison below covers the whole record byte by byte. A new field that starts at anything
  // but zero must therefore be added to this expected record, as was done for the two quality
  // fields that start at -1.
  NativeFeatureRecord expected{};
  expected.provider_slot = 1;
  expected.native_handle = Handle(2);
  // Taken from the claimed record because the test does not fix its value. That it changed is
  // checked on its own further down.
  expected.claim_generation = fresh->claim_generation;
  expected.graph_private_quality = -1;
  expected.guide_quality = -1;
  expected.retry_epoch = 9;
  expected.in_use = 1;
  EXPECT_EQ(0, std::memcmp(&expected, fresh, sizeof(expected))) << "nothing of the old occupant remains";
  EXPECT_NE(first_generation, fresh->claim_generation);
  EXPECT_TRUE(IsStandaloneTrackedHandle(1, Handle(2)));
  EXPECT_FALSE(IsStandaloneTrackedHandle(0, Handle(2))) << "the slot is part of the key";
  EXPECT_FALSE(IsStandaloneTrackedHandle(0, nullptr));
  // The world reset leaves this value alone, and the next test expects epoch=0 in its log lines.
  StandaloneRetryEpoch.store(0);
}

TEST_F(FeatureInterceptors, DisableCountersCountEachRecordOnce) {
  NativeFeatureRecord* a = FindOrClaimNativeFeatureRecord(0, Handle(1));
  DisableStandalonePathAtStage(a, kStandaloneStageFeature18Create, true);
  // The record is already disabled when this second stage hits it. Both counters stay at 1 because
  // they count records, not disable calls.
  DisableStandalonePathAtStage(a, kStandaloneStageFeature18Evaluate, true);
  EXPECT_EQ(1u, NativeFeatures.disabled_count.load());
  EXPECT_EQ(1u, NativeFeatures.explicit_retry_count.load());
  // The last argument says whether the explicit button can retry. Going from true to false takes
  // the record out of the retry count but leaves it among the disabled ones, so the counts go from
  // 1 and 1 to 1 and 0.
  DisableStandalonePathAtStage(a, kStandaloneStageOutputDecode, false);
  EXPECT_EQ(1u, NativeFeatures.disabled_count.load());
  EXPECT_EQ(0u, NativeFeatures.explicit_retry_count.load());
  EXPECT_EQ(kStandaloneStageOutputDecode, NativeFeatures.last_disable_stage.load());
  EXPECT_EQ("standalone neural path disabled at output decode; retry=native-recreate/restart epoch=0", LastLogLine());
  DisableStandalonePathAtStage(a, kStandaloneStageCodecAcquisition, true);
  EXPECT_EQ("standalone neural path disabled at FP16 codec acquisition; retry=explicit-button epoch=0", LastLogLine());
  EXPECT_STREQ("unknown", StandaloneFailureStageName(10));
  // Releasing the disabled feature gives both counts back.
  g_provider.create_handle = Handle(1);
  ASSERT_EQ(NVSDK_NGX_Result_Success, InterceptD3D12ReleaseFeature(0, Handle(1)));
  EXPECT_EQ(0u, NativeFeatures.disabled_count.load());
  EXPECT_EQ(0u, NativeFeatures.explicit_retry_count.load());
}

TEST_F(FeatureInterceptors, SharedRules) {
  // Runs through the whole block of codes from 0xBAD00000 to 0xBAD00014, so a code wrongly counted
  // as soft is caught as well as a missing one. Seven of the twenty-one are soft.
  for (uint32_t code = 0xBAD00000u; code <= 0xBAD00014u; ++code) {
    const bool soft = code == 0xBAD00005u || code == 0xBAD00008u || code == 0xBAD00009u || code == 0xBAD0000Au ||
                      code == 0xBAD0000Eu || code == 0xBAD00010u || code == 0xBAD00012u;
    EXPECT_EQ(soft, IsSoftNgxFailure(code)) << std::hex << code;
  }
  EXPECT_FALSE(IsSoftNgxFailure(1));
  EXPECT_EQ(reinterpret_cast<void*>(&GenuineEvaluate), PickProviderEntry(0, 1));
  EXPECT_EQ(nullptr, PickProviderEntry(0, 3)) << "two addresses, EvaluateFeature_C missing";
  EXPECT_EQ(nullptr, PickProviderEntry(0, 0));
  EXPECT_EQ(nullptr, PickProviderEntry(0, 2));
  EXPECT_EQ(nullptr, PickProviderEntry(8, 1));
}

TEST_F(FeatureInterceptors, ReleasesRetireWhatTheCreateKept) {
  GameParameters p = DlssCreateParameters();
  // Plain tracked release: record zeroed, mirrors and binding gone; the genuine result returned.
  ASSERT_EQ(NVSDK_NGX_Result_Success, Create(1, &p, Handle(1)));
  EXPECT_EQ(NVSDK_NGX_Result_Success, InterceptD3D12ReleaseFeature(0, Handle(1)));
  EXPECT_EQ(nullptr, FindNativeFeatureRecord(0, Handle(1)));
  EXPECT_FALSE(IsStandaloneTrackedHandle(0, Handle(1)));
  EXPECT_EQ(0u, LiveBindings());
  // The first claim in an empty table takes record 0, so this looks at the memory the released
  // feature had used, without going through a lookup.
  EXPECT_FALSE(NativeFeatures.records[0].in_use);

  // A failed genuine release changes nothing.
  ASSERT_EQ(NVSDK_NGX_Result_Success, Create(1, &p, Handle(2)));
  // A copy of the whole record, compared byte by byte after the refused release, so a change to
  // any field would show, not just a lost handle.
  NativeFeatureRecord before = *FindNativeFeatureRecord(0, Handle(2));
  g_provider.release_result = NVSDK_NGX_Result_FAIL_FeatureNotFound;
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_FeatureNotFound, InterceptD3D12ReleaseFeature(0, Handle(2)));
  ASSERT_NE(nullptr, FindNativeFeatureRecord(0, Handle(2)));
  EXPECT_EQ(0, std::memcmp(&before, FindNativeFeatureRecord(0, Handle(2)), sizeof(before)));
  EXPECT_TRUE(IsStandaloneTrackedHandle(0, Handle(2)));
  EXPECT_EQ(1u, LiveBindings());
  g_provider.release_result = NVSDK_NGX_Result_Success;

  // A release with a live graph keeps the record claimed for the fenced retirement.
  NativeFeatureRecord* record = FindNativeFeatureRecord(0, Handle(2));
  record->live_neural_graph = Addr(0x18);
  // Read before the release because the deferred path raises this epoch by one, although no
  // evaluate took place.
  const uint64_t epoch = record->evaluate_epoch;
  EXPECT_EQ(NVSDK_NGX_Result_Success, InterceptD3D12ReleaseFeature(0, Handle(2)));
  EXPECT_TRUE(record->in_use);
  EXPECT_TRUE(record->released);
  // The handle is dropped at once although the record stays claimed. This is what lets the
  // provider hand out the same handle value again, further below, without the old record being
  // found for it.
  EXPECT_EQ(nullptr, record->native_handle);
  EXPECT_EQ(epoch + 1, record->evaluate_epoch);
  EXPECT_FALSE(IsStandaloneTrackedHandle(0, Handle(2)));
  EXPECT_EQ(0u, LiveBindings());
  EXPECT_TRUE(Logged("standalone native DLSS released with a live neural graph: feature-18 retirement deferred until "
                     "its D3D12 fence"));
  EXPECT_EQ(kGraphRebuildNativeFeatureRecreation, GraphRebuildRequest.requested_reason.load());
  EXPECT_TRUE(OtherRecordHoldsNeuralGraph(0, Handle(3))) << "a successor waits for the retirement";
  EXPECT_EQ(nullptr, FindNativeFeatureRecord(0, nullptr)) << "the released record answers for no handle";
  EXPECT_EQ(nullptr, FindOrClaimNativeFeatureRecord(0, nullptr));
  EXPECT_EQ(NVSDK_NGX_Result_Success, Create(1, &p, Handle(2)));
  EXPECT_NE(record, FindNativeFeatureRecord(0, Handle(2))) << "the handle value comes back as a new feature";

  // A null handle is forwarded, nothing retired, the last error kept.
  g_provider.release_result = NVSDK_NGX_Result_FAIL_InvalidParameter;
  g_provider.release_error = 6;
  // Counted relative to this point because the provider has already served several releases in
  // this test.
  const int releases = g_provider.releases;
  SetLastError(0);
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_InvalidParameter, InterceptD3D12ReleaseFeature(0, nullptr));
  EXPECT_EQ(releases + 1, g_provider.releases);
  EXPECT_EQ(nullptr, g_provider.released.back());
  EXPECT_EQ(6u, GetLastError());
  // The deferred record also has a null native handle by now. This shows that the release of a
  // null handle did not match it and free it while its graph still awaits retirement.
  EXPECT_TRUE(record->in_use);
}

TEST_F(FeatureInterceptors, AReusedHandleValueGetsANewBindingId) {
  GameParameters p = DlssCreateParameters();
  ASSERT_EQ(NVSDK_NGX_Result_Success, Create(11, &p, Handle(1)));
  // Has to be read before the next create, since the stub reports only the most recent binding id.
  const uint64_t first = qvntest::LastStubBindingId();
  ASSERT_EQ(NVSDK_NGX_Result_Success, InterceptD3D12ReleaseFeature(0, Handle(1)));
  ASSERT_EQ(NVSDK_NGX_Result_Success, Create(1, &p, Handle(1)));
  EXPECT_NE(first, qvntest::LastStubBindingId());
  EXPECT_EQ(1u, LiveBindings());
}

// Global because the observer lambda captures nothing and so cannot reach an event that is local
// to the test.
HANDLE g_second_release_waits = nullptr;

TEST_F(FeatureInterceptors, OfTwoRacingReleasesOneGetsTheGenuineResultAndTheOtherTheRefusal) {
  GameParameters p = DlssCreateParameters();
  ASSERT_EQ(NVSDK_NGX_Result_Success, Create(1, &p, Handle(1)));
  // Both events are manual-reset and start unsignalled. Once set they stay set, so it does not
  // matter whether the waiting thread arrives before or after the signal.
  HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_provider.inside_release = [&] {
    SetEvent(entered);
    WaitForSingleObject(go, INFINITE);
  };
  // The initial result is neither of the two expected ones, so a thread that never reached its
  // release would be noticed.
  struct Release {
    NVSDK_NGX_Result result = NVSDK_NGX_Result_FAIL_PlatformError;
  } first, second;
  // Captures nothing so that it converts to a thread start function, and gets its result object
  // through the argument. Those objects are locals of the test, so both threads must end before it
  // returns.
  auto run = [](void* r) -> DWORD {
    static_cast<Release*>(r)->result = InterceptD3D12ReleaseFeature(0, Handle(1));
    return 0;
  };
  HANDLE a = CreateThread(nullptr, 0, run, &first, 0, nullptr);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(entered, 10000)) << "the first release is inside the provider";
  // The second release passes the lock-free test and goes on to wait for GpuLock, held by the
  // first: only then does the first one leave the provider.
  g_second_release_waits = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Installed after the first release is already inside the provider, so the signal can come only
  // from the second thread.
  SetTrackedReleaseObserverForTesting([] { SetEvent(g_second_release_waits); });
  HANDLE b = CreateThread(nullptr, 0, run, &second, 0, nullptr);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_second_release_waits, 10000));
  // Lets the first release finish while the second is under way. The second then finds the handle
  // already retired and is refused without calling the provider, which keeps the genuine release
  // from running twice on one handle.
  SetEvent(go);
  // Both threads are waited for before the observer is removed and the events are closed, since
  // they may still use either until they end.
  WaitForSingleObject(a, INFINITE);
  WaitForSingleObject(b, INFINITE);
  SetTrackedReleaseObserverForTesting(nullptr);
  CloseHandle(g_second_release_waits);
  EXPECT_EQ(NVSDK_NGX_Result_Success, first.result);
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_InvalidParameter, second.result);
  EXPECT_EQ(1, g_provider.releases) << "the genuine release ran once";
  for (HANDLE h : {a, b, entered, go}) CloseHandle(h);
}

TEST_F(FeatureInterceptors, EvaluatesOfTrackedFeaturesFeedTheCadenceWindow) {
  GameParameters p = DlssCreateParameters();
  ASSERT_EQ(NVSDK_NGX_Result_Success, Create(13, &p, Handle(1)));
  ASSERT_EQ(NVSDK_NGX_Result_Success, Create(11, &p, Handle(2)));
  // Added after the creates, as values that belong to a frame. Both offsets are exactly zero, so
  // each captured evaluate also counts as one without jitter.
  p.F("Jitter.Offset.X", 0.0f).F("Jitter.Offset.Y", 0.0f);
  for (int i = 0; i < 3; ++i) {
    // One value covers both evaluates of the round, so neither the captured feature-13 evaluate
    // nor the Frame Generation one may disturb it.
    SetLastError(77);
    EXPECT_EQ(NVSDK_NGX_Result_Success,
              InterceptD3D12EvaluateFeature(0, 1, nullptr, Handle(1), &p, nullptr, nullptr, nullptr));
    EXPECT_EQ(NVSDK_NGX_Result_Success,
              InterceptD3D12EvaluateFeature(0, 1, nullptr, Handle(2), &p, nullptr, nullptr, nullptr));
    EXPECT_EQ(77u, GetLastError());
  }
  EXPECT_EQ(3u, NativeCadence.counters.rr_captured);
  EXPECT_EQ(0u, NativeCadence.counters.sr_captured) << "Frame Generation is not a native DLSS evaluate";
  // Three and not six: the Frame Generation evaluates carry the same zero jitter but are left out
  // of the window entirely.
  EXPECT_EQ(3u, NativeCadence.counters.jitter_zero);
  EXPECT_EQ(3u, FindNativeFeatureRecord(0, Handle(1))->evaluate_epoch);
  EXPECT_EQ(0, GetEvaluateHookDepth());
}

// An interop key counts as present under whichever getter holds it: the unsigned one gives its
// value, each of the other seven, asked in turn, gives all bits set.
TEST(FeederInteropPresence, EveryGetterIsAskedInTurnUntilOneAnswers) {
  using G = ProbeParameters::Getter;
  const std::vector<G> order = {G::kUI, G::kI,           G::kULL,           G::kF,
                                G::kD,  G::kVoidPointer, G::kD3d11Resource, G::kD3d12Resource};
  // Indexed by the getter's number, so it must keep the order of the Getter enumeration, including
  // the last name for kNone.
  const char* const names[] = {"unsigned", "int", "unsigned 64-bit", "float", "double", "void pointer",
                               "ID3D11Resource", "ID3D12Resource", "none"};
  for (int g = G::kUI; g <= G::kNone; ++g) {
    SCOPED_TRACE(names[g]);
    // The tag is given to each variant, but it should be seen only through the unsigned getter.
    // Under the others the reader has to report all bits set and ignore the number held.
    ProbeParameters p("QVN.Feeder.ProviderId", static_cast<G>(g), kInteropTagExternalFeeder);
    FeederContractKeys keys;
    ReadFeederContractKeys(&keys, &p);
    const FeederContractReading& reading = keys.keys[kFeederKeyProviderId];
    EXPECT_EQ(g != G::kNone, reading.present != 0);
    if (g == G::kUI) {
      EXPECT_EQ(kInteropTagExternalFeeder, reading.value);
    } else if (g != G::kNone) {
      EXPECT_EQ(0xFFFFFFFFu, reading.value);
    }
    // The reader must stop at the first getter that answers. With the key held as float, number 3,
    // four getters are asked: unsigned, int, unsigned 64-bit and float. With no holder, all eight
    // are asked.
    const size_t asked = g == G::kNone ? order.size() : static_cast<size_t>(g) + 1;
    EXPECT_EQ(std::vector<G>(order.begin(), order.begin() + asked), p.asked) << "in order, up to the one that answers";
    EXPECT_FALSE(keys.keys[kFeederKeyContractVersion].present) << "no other key is present";
  }
}

}  // namespace
