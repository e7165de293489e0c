// The entry-hook installer with the real hook engine and the 32 entry thunks, against fake NGX
// providers loaded into this process: a call through the hooked entry reaches the provider
// through the slot's thunk and returns exactly the genuine result and last-error value; a
// structured exception in the provider reaches the caller unchanged with the thread's bookkeeping
// undone; a failed transaction restores the slots and patches no byte. Hooks last for the process,
// so every test works from whatever the tests before it (in any order) left in force.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "control/streamline/streamline.h"
#include "host/locks.h"
#include "intercept/canonical/com_unwrap.h"
#include "intercept/hooks/hook_transactions.h"
#include "intercept/ngx_provider/hook_installer.h"
#include "intercept/thread/thread_state.h"
#include "ngx/features/native_feature_table.h"
#include "ngx/parameter_map.h"
#include "ngx/thunks/evaluate_snapshot_frame.h"
#include "ngx/thunks/frame_generation_handles.h"
#include "ngx/thunks/gpu_lock.h"
#include "ngx/thunks/ngx_entry_thunks.h"
#include "platform/hook/hook_engine.h"
#include "platform/ngx_abi.h"
#include "platform/seh/seh_support.h"
#include "platform/seh/stack_commit.h"
#include "testbed/com_wrappers/fake_com.h"
#include "testbed/fake_ngx/fake_ngx_control.h"
#include "tests/unit/ngx_hooks/scripted_discovery.h"
#include "tests/unit/support/log_capture.h"

namespace qvn {
std::atomic<ExportResolverFn> ExportResolver{nullptr};
}  // namespace qvn

namespace {

using namespace qvn;

std::wstring ExecutableFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}

struct Provider {
  HMODULE module = nullptr;
  PFN_NVSDK_NGX_D3D12_CreateFeature create = nullptr;
  PFN_NVSDK_NGX_D3D12_EvaluateFeature evaluate = nullptr;
  PFN_NVSDK_NGX_D3D12_EvaluateFeature_C evaluate_c = nullptr;
  PFN_NVSDK_NGX_D3D12_ReleaseFeature release = nullptr;
  PFN_FakeNgx_SetScript set_script = nullptr;
  PFN_FakeNgx_CallCount call_count = nullptr;

  NgxExportSet ExportSet() const {
    NgxExportSet set{};
    set.module = module;
    set.create_feature = reinterpret_cast<void*>(create);
    set.evaluate_feature = reinterpret_cast<void*>(evaluate);
    set.release_feature = reinterpret_cast<void*>(release);
    set.evaluate_feature_c = reinterpret_cast<void*>(evaluate_c);
    set.has_evaluate_feature = 1;
    set.has_evaluate_feature_c = 1;
    return set;
  }
};

Provider LoadProvider(const wchar_t* relative) {
  Provider p;
  p.module = LoadLibraryW((ExecutableFolder() + relative).c_str());
  if (p.module == nullptr) return p;
  auto get = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(p.module, name)); };
  p.create = reinterpret_cast<PFN_NVSDK_NGX_D3D12_CreateFeature>(get("NVSDK_NGX_D3D12_CreateFeature"));
  p.evaluate = reinterpret_cast<PFN_NVSDK_NGX_D3D12_EvaluateFeature>(get("NVSDK_NGX_D3D12_EvaluateFeature"));
  p.evaluate_c = reinterpret_cast<PFN_NVSDK_NGX_D3D12_EvaluateFeature_C>(get("NVSDK_NGX_D3D12_EvaluateFeature_C"));
  p.release = reinterpret_cast<PFN_NVSDK_NGX_D3D12_ReleaseFeature>(get("NVSDK_NGX_D3D12_ReleaseFeature"));
  p.set_script = reinterpret_cast<PFN_FakeNgx_SetScript>(get("FakeNgx_SetScript"));
  p.call_count = reinterpret_cast<PFN_FakeNgx_CallCount>(get("FakeNgx_CallCount"));
  return p;
}

// The found results hold no real loader references: the providers stay loaded by the test.
qvntest::ReferenceCountingView g_references;

// Discovery answers with the given groups; the transaction is the process's real one.
class EnginePort : public InstallerPort {
 public:
  std::vector<NgxExportSet> found;

  bool PassesGate() override { return true; }
  void EnterInstallLock() override { EnterCriticalSection(&HookInstallLock); }
  void LeaveInstallLock() override { LeaveCriticalSection(&HookInstallLock); }
  uint64_t LoaderGeneration() override { return 1; }
  std::vector<DiscoveryOverrideEntry> SnapshotOverrides(uint64_t) override { return {}; }
  void* AddonModuleHandle() override { return GetModuleHandleW(nullptr); }
  uint64_t (*TokenCallback())(uint64_t) override {
    return [](uint64_t) -> uint64_t { return 1; };
  }
  NgxDiscoveryResult Discover(const NgxDiscoveryRequest&) override {
    return qvntest::FoundResult(found, g_references, 1, 1, L"");
  }
  uint8_t Revalidate(NgxDiscoveryResult&, const NgxDiscoveryRequest&) override { return 0; }
  void SetProcessedGeneration(uint64_t) override {}
  bool PinAddon() override { return true; }
  void MarkArmed() override {}
  long OpenThreads() override { return 0; }
  long AttachAndCommit(const ProviderHookAttachment* entries, size_t count) override {
    std::vector<HookAttachment> attachments;
    for (size_t i = 0; i < count; ++i) attachments.push_back(HookAttachment{entries[i].genuine, entries[i].detour});
    return RunHookTransaction(attachments.data(), attachments.size());
  }
  void CloseThreads() override {}
  void* EntryThunk(size_t slot, uint32_t bit) override { return GetD3D12NgxEntryThunk(slot, bit); }
};

std::vector<uint8_t> EntryBytes(const Provider& p) {
  std::vector<uint8_t> bytes;
  for (void* entry : {reinterpret_cast<void*>(p.create), reinterpret_cast<void*>(p.evaluate),
                      reinterpret_cast<void*>(p.evaluate_c), reinterpret_cast<void*>(p.release)}) {
    const uint8_t* code = static_cast<const uint8_t*>(entry);
    bytes.insert(bytes.end(), code, code + 16);
  }
  return bytes;
}

bool Install(EnginePort& port) {
  return RunD3D12NgxEntryHookInstall(port, D3D12HookGenerations, D3D12ProviderSlots, D3D12NgxInstaller);
}

// The slot whose module is `module`, or kD3D12ProviderSlotCount.
size_t SlotOf(HMODULE module) {
  for (size_t i = 0; i < kD3D12ProviderSlotCount; ++i) {
    if (D3D12ProviderSlots[i].module.load() == module) return i;
  }
  return kD3D12ProviderSlotCount;
}

class D3D12EntryThunks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CreateProcessLocks();
    primary_ = LoadProvider(L"ngx\\full\\nvngx_dlss.dll");
    other_ = LoadProvider(L"ngx\\full\\qvn_ngx_other.dll");
  }
  // Hooks are never removed, so each test that calls through them makes sure they are in force:
  // the first one of the process installs them, every later one finds them. The primary
  // provider's slot goes to `slot_`.
  static void HookPrimary() {
    ASSERT_NE(nullptr, primary_.module);
    slot_ = SlotOf(primary_.module);
    if (slot_ < kD3D12ProviderSlotCount && D3D12ProviderSlots[slot_].hooked_entries.load() == 15 &&
        IsSlotInCurrentHookGeneration(&D3D12HookGenerations, slot_)) {
      return;
    }
    EnginePort port;
    port.found = {primary_.ExportSet()};
    ASSERT_TRUE(Install(port));
    slot_ = SlotOf(primary_.module);
    ASSERT_LT(slot_, kD3D12ProviderSlotCount);
    ASSERT_EQ(15u, D3D12ProviderSlots[slot_].hooked_entries.load());
  }
  static Provider primary_;
  static Provider other_;
  static size_t slot_;
};
Provider D3D12EntryThunks::primary_;
Provider D3D12EntryThunks::other_;
size_t D3D12EntryThunks::slot_ = kD3D12ProviderSlotCount;

// Whatever is hooked already (the other tests may have hooked the primary provider), a failed
// commit leaves every slot, the generations and the provider's code as they were.
TEST_F(D3D12EntryThunks, AFailedCommitRestoresEverySlotAndPatchesNoByte) {
  ASSERT_NE(nullptr, other_.module);
  const std::vector<uint8_t> bytes = EntryBytes(other_);
  std::vector<D3D12ProviderSlotValues> slots_before;
  for (const D3D12ProviderSlot& slot : D3D12ProviderSlots) slots_before.push_back(slot.Load());
  const uint64_t current_before = D3D12HookGenerations.current_index.load();
  const uint64_t count_before = D3D12HookGenerations.generation_count.load();
  const uint32_t attempt = D3D12NgxInstaller.failed_attempts.load() + 1;
  qvntest::ClearCapturedLog();
  EnginePort port;
  port.found = {other_.ExportSet()};
  hook::testing::FailPatchWriteAt(3, 5);  // the fourth write fails after three were made
  Install(port);
  hook::testing::FailPatchWriteAt(-1, 0);

  EXPECT_EQ(bytes, EntryBytes(other_));
  for (size_t i = 0; i < kD3D12ProviderSlotCount; ++i) EXPECT_EQ(slots_before[i], D3D12ProviderSlots[i].Load()) << i;
  EXPECT_EQ(kD3D12ProviderSlotCount, SlotOf(other_.module));
  EXPECT_EQ(current_before, D3D12HookGenerations.current_index.load());
  EXPECT_EQ(count_before, D3D12HookGenerations.generation_count.load());
  EXPECT_TRUE(qvntest::LogContains("CP106 native-NGX entry-hook transaction failed: win32=5 attempt=" +
                                   std::to_string(attempt) + ";"));

  // The provider is called directly: no thunk notes a callback.
  other_.set_script("evaluate:result=0xBAD00004");
  EXPECT_EQ(0xBAD00004u, other_.evaluate(nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(qvntest::LogContains("native NGX callback observed"));
}

TEST_F(D3D12EntryThunks, CallsThroughTheHookedEntriesReturnTheGenuineResultAndLastError) {
  ASSERT_NO_FATAL_FAILURE(HookPrimary());
  EXPECT_NE(reinterpret_cast<void*>(primary_.evaluate), D3D12ProviderSlots[slot_].genuine_evaluate_feature.load())
      << "the genuine word holds the trampoline";
  const uint64_t total = NativeEvaluateTotal.load();

  struct Case {
    const char* script;
    uint32_t result;
    DWORD last_error;
  };
  const Case cases[] = {
      {"evaluate:result=1,lasterror=0", 1, 0},
      {"evaluate:result=0xBAD00004,lasterror=87", 0xBAD00004, 87},
      {"evaluate:result=0xBAD0000E,lasterror=1234567", 0xBAD0000E, 1234567},
      {"evaluate:result=0xBAD00002", 0xBAD00002, 4321},  // the provider leaves the caller's value
  };
  const NVSDK_NGX_Handle handle{42};
  for (const Case& c : cases) {
    ASSERT_EQ(1, primary_.set_script(c.script)) << c.script;
    SetLastError(4321);
    EXPECT_EQ(c.result, primary_.evaluate(nullptr, &handle, nullptr, nullptr)) << c.script;
    EXPECT_EQ(c.last_error, GetLastError()) << c.script;
    EXPECT_EQ(1, primary_.call_count("evaluate")) << c.script << ": the provider ran once";
  }
  // The other entries, through their own thunks.
  primary_.set_script("evaluate_c:result=0xBAD00010,lasterror=5;create:result=1,handle=9;release:result=0xBAD00011");
  EXPECT_EQ(0xBAD00010u, primary_.evaluate_c(nullptr, &handle, nullptr, nullptr));
  EXPECT_EQ(5u, GetLastError());
  NVSDK_NGX_Handle* created = nullptr;
  EXPECT_EQ(1u, primary_.create(nullptr, NVSDK_NGX_Feature_SuperSampling, nullptr, &created));
  ASSERT_NE(nullptr, created);
  EXPECT_EQ(9u, created->Id);
  EXPECT_EQ(0xBAD00011u, primary_.release(created));
  EXPECT_EQ(0, NativeEvaluateInFlight.load());
  EXPECT_EQ(total, NativeEvaluateTotal.load()) << "forwarded evaluates are no Frame Generation evaluates";
}

// Slot 7 is never filled here: its thunks still note their first callback, once per entry, and
// then find nothing to call.
TEST(D3D12EntryThunkCallbacks, TheFirstCallOfEachSlotAndEntryIsLoggedOnce) {
  ResetFirstNgxCallbacksForTesting();  // once per process: this test plays a fresh one
  qvntest::ClearCapturedLog();
  const NVSDK_NGX_Handle handle{5};
  for (int round = 0; round < 2; ++round) {
    auto create = reinterpret_cast<PFN_NVSDK_NGX_D3D12_CreateFeature>(GetD3D12NgxEntryThunk(7, kNgxEntryCreateFeature));
    auto evaluate =
        reinterpret_cast<PFN_NVSDK_NGX_D3D12_EvaluateFeature>(GetD3D12NgxEntryThunk(7, kNgxEntryEvaluateFeature));
    auto evaluate_c =
        reinterpret_cast<PFN_NVSDK_NGX_D3D12_EvaluateFeature_C>(GetD3D12NgxEntryThunk(7, kNgxEntryEvaluateFeatureC));
    auto release =
        reinterpret_cast<PFN_NVSDK_NGX_D3D12_ReleaseFeature>(GetD3D12NgxEntryThunk(7, kNgxEntryReleaseFeature));
    NVSDK_NGX_Handle* created = nullptr;
    EXPECT_EQ(NVSDK_NGX_Result_FAIL_PlatformError, create(nullptr, NVSDK_NGX_Feature_SuperSampling, nullptr, &created));
    EXPECT_EQ(NVSDK_NGX_Result_FAIL_PlatformError, evaluate(nullptr, &handle, nullptr, nullptr));
    EXPECT_EQ(NVSDK_NGX_Result_FAIL_PlatformError, evaluate_c(nullptr, &handle, nullptr, nullptr));
    EXPECT_EQ(NVSDK_NGX_Result_FAIL_PlatformError, release(nullptr));
  }
  NoteFirstNgxCallback(8, kNgxEntryCodeCreate);
  NoteFirstNgxCallback(100, kNgxEntryCodeEvaluate);
  const std::vector<std::string> lines = qvntest::CapturedLogLines();
  ASSERT_EQ(4u, lines.size());
  for (const char* entry : {"Create", "Evaluate", "Evaluate_C", "Release"}) {
    const std::string line = std::string("CP106 native NGX callback observed: slot=7 entry=") + entry +
                             "; this confirms callback delivery, not neural success";
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), line)) << entry << ": logged once per (slot, entry)";
  }
}

TEST_F(D3D12EntryThunks, AProviderCrashReachesTheCallerAsWithoutTheAddon) {
  ASSERT_NO_FATAL_FAILURE(HookPrimary());
  const NVSDK_NGX_Handle handle{42};
  ThreadState* thread = CurrentThreadState();
  auto* marker_list = reinterpret_cast<ID3D12GraphicsCommandList*>(uintptr_t{0x1234560});
  thread->current_native_command_list = marker_list;
  SetEvaluateHookDepth(3);
  const int32_t gpu_depth = thread->gpu_lock_depth;

  for (uint32_t code : {0xC0000005u, 0xE0001234u}) {
    const std::string script = "evaluate:seh=" + std::to_string(code);
    ASSERT_EQ(1, primary_.set_script(script.c_str()));
    SehFault fault;
    const bool returned = GuardedInvoke([&] { primary_.evaluate(nullptr, &handle, nullptr, nullptr); }, &fault);
    EXPECT_FALSE(returned);
    EXPECT_EQ(code, fault.code);
    EXPECT_EQ(0, NativeEvaluateInFlight.load()) << "the in-flight count dropped during the unwind";
    EXPECT_EQ(marker_list, thread->current_native_command_list);
    EXPECT_EQ(3, GetEvaluateHookDepth());
    EXPECT_EQ(gpu_depth, thread->gpu_lock_depth);
  }
  // The same crash without the add-on, for comparison: the code the game sees is identical.
  primary_.set_script("release:seh=0xC0000005");
  SehFault direct;
  EXPECT_FALSE(GuardedInvoke([&] { primary_.release(nullptr); }, &direct));
  EXPECT_EQ(0xC0000005u, direct.code);
  thread->current_native_command_list = nullptr;
  SetEvaluateHookDepth(0);
}

TEST_F(D3D12EntryThunks, RegisteredFrameGenerationHandlesOfTheSlotGoStraightToTheGenuineEntry) {
  ASSERT_NO_FATAL_FAILURE(HookPrimary());
  const NVSDK_NGX_Handle frame_generation{77};
  const NVSDK_NGX_Handle other_slot{78};
  const size_t next_slot = (slot_ + 1) % kD3D12ProviderSlotCount;
  ASSERT_TRUE(RegisterFrameGenerationHandle(slot_, &frame_generation));
  // Registered under another slot, evaluated through the primary's.
  ASSERT_TRUE(RegisterFrameGenerationHandle(next_slot, &other_slot));

  primary_.set_script("evaluate:result=0xBAD00009,lasterror=444");
  const int32_t hot = FrameGenerationHotPassCount.load();
  const uint64_t total = NativeEvaluateTotal.load();
  SetLastError(1);
  EXPECT_EQ(0xBAD00009u, primary_.evaluate(nullptr, &frame_generation, nullptr, nullptr));
  EXPECT_EQ(444u, GetLastError());
  EXPECT_EQ(hot + 1, FrameGenerationHotPassCount.load());
  EXPECT_EQ(total + 1, NativeEvaluateTotal.load()) << "a Frame Generation evaluate is counted";
  EXPECT_EQ(0xBAD00009u, primary_.evaluate(nullptr, &other_slot, nullptr, nullptr));
  EXPECT_EQ(hot + 1, FrameGenerationHotPassCount.load()) << "another slot's handle goes to the interceptor";
  EXPECT_EQ(total + 1, NativeEvaluateTotal.load()) << "and is forwarded there uncounted";
  EXPECT_EQ(2, primary_.call_count("evaluate"));

  // A slot without a provider: the handle is found, but there is nothing to call.
  ASSERT_NE(5u, slot_);
  ASSERT_TRUE(RegisterFrameGenerationHandle(5, &frame_generation));
  auto slot5 = reinterpret_cast<PFN_NVSDK_NGX_D3D12_EvaluateFeature>(GetD3D12NgxEntryThunk(5, kNgxEntryEvaluateFeature));
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_PlatformError, slot5(nullptr, &frame_generation, nullptr, nullptr));
  EXPECT_EQ(hot + 1, FrameGenerationHotPassCount.load());

  // Unregistered (a second registration of the same handle claimed nothing more), the handle
  // goes to the interceptor again, and the slots count no claimed entry.
  ASSERT_TRUE(RegisterFrameGenerationHandle(slot_, &frame_generation));
  UnregisterFrameGenerationHandle(slot_, &frame_generation);
  UnregisterFrameGenerationHandle(next_slot, &other_slot);
  UnregisterFrameGenerationHandle(5, &frame_generation);
  for (size_t slot : {slot_, next_slot, size_t{5}}) EXPECT_EQ(0u, FrameGenerationHandles.claimed[slot].load()) << slot;
  EXPECT_EQ(0xBAD00009u, primary_.evaluate(nullptr, &frame_generation, nullptr, nullptr));
  EXPECT_EQ(hot + 1, FrameGenerationHotPassCount.load());
  EXPECT_EQ(3, primary_.call_count("evaluate"));
}

// The hot pass-through reads the game's DLSS-G keys and classifies each evaluate of the handle
// before the genuine call; the first passes and every invalid or orphan frame are logged with the
// reading; the game's keys and last-error value reach the provider as it set them.
TEST_F(D3D12EntryThunks, TheFrameGenerationPassCapturesAndClassifiesEachEvaluate) {
  ASSERT_NO_FATAL_FAILURE(HookPrimary());
  const NVSDK_NGX_Handle handle{91};
  ASSERT_TRUE(RegisterFrameGenerationHandle(slot_, &handle));  // a fresh sequence
  NgxParameterMap params;
  params.SetD3d12Resource("DLSSG.Backbuffer", reinterpret_cast<ID3D12Resource*>(0x5000));
  params.SetD3d12Resource("DLSSG.HUDLess", reinterpret_cast<ID3D12Resource*>(0x6000));
  params.SetULL("DLSSG.BackbufferFrameID", 40);
  params.SetULL("DLSSG.MultiFrameCount", 2);
  primary_.set_script("evaluate:result=0x1,lasterror=555");
  const uint64_t application = DlssgCaptureStatistics.application.load();
  const uint64_t generated = DlssgCaptureStatistics.generated_continuation.load();
  const uint64_t orphan = DlssgCaptureStatistics.invalid_or_orphan.load();

  struct Step {
    uint64_t frame_id, index;
    const char* logged;  // the frame name of the log line, or null: not logged
  } steps[] = {
      {40, 1, "frame=application logical=1 index=1 count=2 source-role=hudless"},
      {40, 2, "frame=generated-continuation logical=1 index=2 count=2 source-role=unknown"},
      {41, 1, nullptr},  // application frame 2, past the first three passes
      {40, 2, "frame=orphan-continuation logical=2 index=2 count=2"},
  };
  FrameGenerationHotPassCount.store(1);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.frame_id * 10 + step.index);
    params.SetULL("DLSSG.BackbufferFrameID", step.frame_id);
    params.SetULL("DLSSG.MultiFrameIndex", step.index);
    qvntest::ClearCapturedLog();
    SetLastError(9);
    EXPECT_EQ(1u, primary_.evaluate(nullptr, &handle, &params, nullptr));
    EXPECT_EQ(555u, GetLastError());
    size_t lines = 0;
    for (const std::string& line : qvntest::CapturedLogLines()) {
      if (line.find("used strict Feature-11 hot pass-through; genuine result=0x00000001") == std::string::npos) continue;
      ++lines;
      if (step.logged != nullptr) EXPECT_NE(std::string::npos, line.find(step.logged)) << line;
      EXPECT_NE(std::string::npos, line.find("QVNBaseHandoff=native-producer-output/late-replay-disabled "
                                             "requestModified=NO resourceContentsModifiedHere=NO"));
    }
    EXPECT_EQ(step.logged != nullptr ? 1u : 0u, lines);
  }
  EXPECT_EQ(application + 2, DlssgCaptureStatistics.application.load());
  EXPECT_EQ(generated + 1, DlssgCaptureStatistics.generated_continuation.load());
  EXPECT_EQ(orphan + 1, DlssgCaptureStatistics.invalid_or_orphan.load());
  EXPECT_EQ(40u, DlssgCaptureStatistics.last_frame_id.load());
  EXPECT_EQ(2u, DlssgCaptureStatistics.last_index.load());
  unsigned long long frame_id = 0;
  EXPECT_EQ(NVSDK_NGX_Result_Success, params.GetULL("DLSSG.BackbufferFrameID", &frame_id));
  EXPECT_EQ(40u, frame_id) << "nothing is written to the game's parameters";
  UnregisterFrameGenerationHandle(slot_, &handle);
}

TEST(D3D12EntryThunkFamily, EverySlotAndKindHasItsOwnFunction) {
  std::vector<void*> seen;
  for (size_t slot = 0; slot < kD3D12ProviderSlotCount; ++slot) {
    for (uint32_t bit : {1u, 2u, 4u, 8u}) {
      void* thunk = GetD3D12NgxEntryThunk(slot, bit);
      ASSERT_NE(nullptr, thunk);
      EXPECT_EQ(seen.end(), std::find(seen.begin(), seen.end(), thunk)) << slot << "/" << bit;
      seen.push_back(thunk);
    }
  }
  EXPECT_EQ(nullptr, GetD3D12NgxEntryThunk(8, 1));
  EXPECT_EQ(nullptr, GetD3D12NgxEntryThunk(0, 3));
}

bool OtherThreadCanEnterGpuLock() {
  HANDLE t = CreateThread(
      nullptr, 0,
      [](void*) -> DWORD {
        if (!TryEnterCriticalSection(&GpuLock)) return 0;
        LeaveCriticalSection(&GpuLock);
        return 1;
      },
      nullptr, 0, nullptr);
  WaitForSingleObject(t, INFINITE);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  CloseHandle(t);
  return code == 1;
}

TEST(GpuLockDepth, UnwindingLeavesExactlyTheEntriesAboveTheSavedDepth) {
  CreateProcessLocks();
  ThreadState* thread = CurrentThreadState();
  ASSERT_EQ(0, thread->gpu_lock_depth);
  EnterGpuLock();
  EnterGpuLock();
  EnterGpuLock();
  EXPECT_EQ(3, thread->gpu_lock_depth);
  UnwindGpuLockToDepth(1);
  EXPECT_EQ(1, thread->gpu_lock_depth);
  EXPECT_FALSE(OtherThreadCanEnterGpuLock()) << "still held once";
  UnwindGpuLockToDepth(1);  // nothing above the saved depth: no leave
  EXPECT_FALSE(OtherThreadCanEnterGpuLock());
  LeaveGpuLock();
  EXPECT_EQ(0, thread->gpu_lock_depth);
  EXPECT_TRUE(OtherThreadCanEnterGpuLock());
}


// A genuine evaluate that leaves the thread's bookkeeping changed, as a provider calling back into
// the program (or the program's own work under the thunk) may when it returns or raises: GpuLock
// entered twice, a reference borrowed and not given back, another current command list and a
// deeper hook depth.
struct LeftBehind {
  qvnfake::FakeComObject* wrapper;
  bool raise;
  int calls;
} g_left_behind{};

NVSDK_NGX_Result LeavingGenuineEvaluate(ID3D12GraphicsCommandList*, const NVSDK_NGX_Handle*,
                                        const NVSDK_NGX_Parameter*, PFN_NVSDK_NGX_ProgressCallback) {
  ++g_left_behind.calls;
  EnterGpuLock();
  EnterGpuLock();
  OpenNativeObjectScope(g_left_behind.wrapper);  // the borrow stays on the thread's list
  ThreadState* thread = CurrentThreadState();
  thread->current_native_command_list = reinterpret_cast<ID3D12GraphicsCommandList*>(uintptr_t{0xBADC0DE0});
  thread->evaluate_hook_depth += 5;
  if (g_left_behind.raise) RaiseException(0xE0001235, 0, 0, nullptr);
  return NVSDK_NGX_Result_Success;
}

// Slot 6 is never hooked here: its genuine word is set to the function above, and the thunk is
// called directly.
class D3D12EvaluateThunkExit : public ::testing::Test {
 protected:
  static constexpr size_t kSlot = 6;
  void SetUp() override {
    CreateProcessLocks();
    ASSERT_EQ(nullptr, D3D12ProviderSlots[kSlot].genuine_evaluate_feature.load());
    D3D12ProviderSlots[kSlot].genuine_evaluate_feature.store(reinterpret_cast<void*>(&LeavingGenuineEvaluate));
    wrapper_.Answer(kSecondaryWrapperIid, &inner_);
    g_left_behind = LeftBehind{&wrapper_, false, 0};
  }
  void TearDown() override {
    D3D12ProviderSlots[kSlot].genuine_evaluate_feature.store(nullptr);
    ThreadState* thread = CurrentThreadState();
    thread->current_native_command_list = nullptr;
    thread->evaluate_hook_depth = 0;
    while (BorrowedReferenceCount() > 0) static_cast<ComUnknown*>(TakeBorrowAt(0))->Release();
    UnwindGpuLockToDepth(0);
  }
  // The slot's Evaluate thunk with an unknown handle: the interceptor forwards to the genuine word.
  static bool CallThunk(NVSDK_NGX_Result* result, SehFault* fault) {
    auto thunk = reinterpret_cast<PFN_NVSDK_NGX_D3D12_EvaluateFeature>(
        GetD3D12NgxEntryThunk(kSlot, kNgxEntryEvaluateFeature));
    static const NVSDK_NGX_Handle handle{61};
    return GuardedInvoke([&] { *result = thunk(nullptr, &handle, nullptr, nullptr); }, fault);
  }
  qvnfake::FakeComObject inner_;
  qvnfake::FakeComObject wrapper_;
};

// The thread comes back with exactly the bookkeeping it went in with, whether the call returns or
// an exception passes through it: the caller's own GpuLock entry and borrow stay, the call's are
// given back.
TEST_F(D3D12EvaluateThunkExit, GivesBackWhatTheCallLeftOnTheThreadOnBothWaysOut) {
  ThreadState* thread = CurrentThreadState();
  qvnfake::FakeComObject kept_inner;
  qvnfake::FakeComObject kept_wrapper;
  kept_wrapper.Answer(kSecondaryWrapperIid, &kept_inner);
  OpenNativeObjectScope(&kept_wrapper);  // the caller's borrow, from before the call
  ASSERT_EQ(1u, BorrowedReferenceCount());
  auto* list = reinterpret_cast<ID3D12GraphicsCommandList*>(uintptr_t{0x7770});
  thread->current_native_command_list = list;
  SetEvaluateHookDepth(2);
  EnterGpuLock();
  const uint32_t inner_refs = inner_.refs;
  const uint32_t kept_refs = kept_inner.refs;

  for (const bool raise : {false, true, false}) {
    g_left_behind.raise = raise;
    NVSDK_NGX_Result result = NVSDK_NGX_Result_FAIL_PlatformError;
    SehFault fault;
    const int calls = g_left_behind.calls;
    EXPECT_EQ(!raise, CallThunk(&result, &fault)) << raise;
    EXPECT_EQ(calls + 1, g_left_behind.calls);
    if (raise) {
      EXPECT_EQ(0xE0001235u, fault.code) << "the exception went on to the caller";
    } else {
      EXPECT_EQ(NVSDK_NGX_Result_Success, result);
    }
    EXPECT_EQ(1, thread->gpu_lock_depth) << raise;
    EXPECT_FALSE(OtherThreadCanEnterGpuLock()) << raise << ": the caller's entry is still held";
    EXPECT_EQ(1u, BorrowedReferenceCount()) << raise;
    EXPECT_EQ(inner_refs, inner_.refs) << raise << ": the call's borrow was released";
    EXPECT_EQ(kept_refs, kept_inner.refs) << raise << ": the caller's borrow was not";
    EXPECT_EQ(list, thread->current_native_command_list) << raise;
    EXPECT_EQ(2, GetEvaluateHookDepth()) << raise;
    EXPECT_EQ(0, NativeEvaluateInFlight.load()) << raise;
  }
  LeaveGpuLock();
  EXPECT_TRUE(OtherThreadCanEnterGpuLock());
}

// With the thread's recorded stack limit just below the stack pointer, the thunk commits the
// snapshot frame's stack itself before it uses it, and the call goes through as usual.
TEST_F(D3D12EvaluateThunkExit, CommitsTheSnapshotFrameWhenTheRecordedStackEndsTooClose) {
  NT_TIB* tib;
  asm("movq %%gs:0x30, %0" : "=r"(tib));  // the TEB's self pointer; the TEB starts with the TIB
  void* const real_limit = tib->StackLimit;
  volatile char here = 0;
  const uintptr_t close_limit = (reinterpret_cast<uintptr_t>(&here) & ~uintptr_t{0xFFF}) - 0x1000;
  ASSERT_FALSE(StackCommitCovers(reinterpret_cast<uintptr_t>(&here), close_limit,
                                 reinterpret_cast<uintptr_t>(tib->StackBase), kEvaluateSnapshotFrameStackBytes));
  NVSDK_NGX_Result result = NVSDK_NGX_Result_FAIL_PlatformError;
  SehFault fault;
  tib->StackLimit = reinterpret_cast<void*>(close_limit);
  const bool returned = CallThunk(&result, &fault);
  tib->StackLimit = real_limit;
  EXPECT_TRUE(returned) << std::hex << fault.code;
  EXPECT_EQ(NVSDK_NGX_Result_Success, result);
  EXPECT_EQ(1, g_left_behind.calls);
  EXPECT_EQ(0, CurrentThreadState()->gpu_lock_depth);
  EXPECT_EQ(0u, BorrowedReferenceCount());
}
}  // namespace
