// Prints what the entry hooks add to one evaluate of a provider: the fake provider's
// EvaluateFeature of one copy called directly, against the same function of a second copy
// called through the installed detour, the slot's Evaluate thunk, the interceptor and the
// trampoline, the two interleaved. With the provider answering at once, two more figures split
// the path into its layers: the interceptor body called directly (what it and its forward through
// the trampoline add; the rest of the hooked figure is the detour and the thunk) and the forward
// through the trampoline alone. Not a test: run it (under Wine here) and read the figures.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/locks.h"
#include "intercept/arming.h"
#include "intercept/hooks/hook_transactions.h"
#include "intercept/ngx_provider/hook_installer.h"
#include "ngx/parameter_map.h"
#include "ngx/thunks/ngx_entry_thunks.h"
#include "ngx/thunks/state_guard_reserve.h"
#include "platform/ngx_abi.h"
#include "testbed/fake_ngx/fake_ngx_control.h"
#include "tests/unit/hook/call_timing.h"
#include "tests/unit/ngx_hooks/scripted_discovery.h"

namespace qvn {
std::atomic<ExportResolverFn> ExportResolver{nullptr};
}  // namespace qvn

namespace {

using namespace qvn;

// A batch of evaluates through the entry in `context`.
void RunEvaluates(void* context, int calls) {
  const auto evaluate = *static_cast<PFN_NVSDK_NGX_D3D12_EvaluateFeature*>(context);
  const NVSDK_NGX_Handle handle{1};
  for (int i = 0; i < calls; ++i) evaluate(nullptr, &handle, nullptr, nullptr);
}

// The layers of the hooked path, each called directly with the evaluate RunEvaluates makes.
struct Layers {
  size_t slot;
  PFN_NVSDK_NGX_D3D12_EvaluateFeature trampoline;  // the slot's genuine word
} g_layers{};

void RunInterceptorAlone(void*, int calls) {
  const NVSDK_NGX_Handle handle{1};
  StateGuardSnapshot* snapshot = new StateGuardSnapshot;
  for (int i = 0; i < calls; ++i) {
    ReserveEmptySnapshot(snapshot);
    StateGuardStatus status = kStateGuardAlreadyRestored;
    InterceptD3D12EvaluateFeature(g_layers.slot, kNgxEntryCodeEvaluate, nullptr, &handle, nullptr, nullptr, snapshot,
                                  &status);
  }
  delete snapshot;
}

// The same evaluate with a game's parameter object (the usual super-resolution keys, no interop
// or Frame Generation keys): every key the interceptor's answer needs is asked of the object.
struct WithParameters {
  PFN_NVSDK_NGX_D3D12_EvaluateFeature evaluate;
  NgxParameterMap* parameters;
};
void RunEvaluatesWithParameters(void* context, int calls) {
  const auto* c = static_cast<const WithParameters*>(context);
  const NVSDK_NGX_Handle handle{1};
  for (int i = 0; i < calls; ++i) c->evaluate(nullptr, &handle, c->parameters, nullptr);
}

void RunForwardThroughTrampoline(void*, int calls) {
  const NVSDK_NGX_Handle handle{1};
  for (int i = 0; i < calls; ++i) CallGenuineEvaluate(g_layers.trampoline, nullptr, &handle, nullptr, nullptr);
}

// Loads a private copy of the provider under a new name (a copy is a module of its own, so one
// copy can be hooked and the other stay direct). Null on failure. Copies left by earlier runs
// are deleted first.
HMODULE LoadProviderCopy(const std::wstring& source, int index) {
  wchar_t temp[MAX_PATH];
  const std::wstring folder = std::wstring(temp, GetTempPathW(MAX_PATH, temp)) + L"qvn-entry-thunk-benchmark\\";
  CreateDirectoryW(folder.c_str(), nullptr);
  if (index == 1) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"*.dll").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        DeleteFileW((folder + found.cFileName).c_str());
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
  }
  const std::wstring copy =
      folder + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(index) + L"-nvngx_dlss.dll";
  if (!CopyFileW(source.c_str(), copy.c_str(), FALSE)) return nullptr;
  return LoadLibraryW(copy.c_str());
}

// The found results hold no real loader references: the providers stay loaded by the test.
qvntest::ReferenceCountingView g_references;

class BenchmarkPort : public InstallerPort {
 public:
  NgxExportSet set{};
  bool PassesGate() override { return true; }
  void EnterInstallLock() override {}
  void LeaveInstallLock() override {}
  uint64_t LoaderGeneration() override { return 1; }
  std::vector<DiscoveryOverrideEntry> SnapshotOverrides(uint64_t) override { return {}; }
  void* AddonModuleHandle() override { return nullptr; }
  uint64_t (*TokenCallback())(uint64_t) override {
    return [](uint64_t) -> uint64_t { return 1; };
  }
  NgxDiscoveryResult Discover(const NgxDiscoveryRequest&) override {
    return qvntest::FoundResult({set}, g_references, 1, 1, L"");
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

// Times the variants interleaved and appends their lines: variant 0 is the empty call, variant 1
// the direct reference the later ones are measured against.
void MeasureAndReport(const std::vector<qvnbench::Variant>& variants, int calls_per_batch, int rounds,
                      std::string* report) {
  constexpr size_t kReference = 1;
  const std::vector<qvnbench::Figure> figures =
      qvnbench::MeasureInterleaved(variants, kReference, calls_per_batch, rounds);
  const std::string reference_name = "direct";
  for (size_t i = 0; i < variants.size(); ++i) {
    const bool measured_against_reference = i > kReference;
    *report += qvnbench::FigureLine(variants[i].name, figures[i], measured_against_reference ? &reference_name : nullptr,
                                    measured_against_reference ? &figures[0] : nullptr);
  }
}

}  // namespace

int main() {
  CreateProcessLocks();
  wchar_t path[MAX_PATH];
  std::wstring folder(path, GetModuleFileNameW(nullptr, path, MAX_PATH));
  folder = folder.substr(0, folder.find_last_of(L"\\/") + 1);
  const std::wstring source = folder + L"ngx\\full\\nvngx_dlss.dll";
  HMODULE direct_provider = LoadProviderCopy(source, 1);
  HMODULE provider = LoadProviderCopy(source, 2);
  if (direct_provider == nullptr || provider == nullptr) {
    std::puts("cannot load copies of the fake provider ngx\\full\\nvngx_dlss.dll");
    return 1;
  }
  auto get = [](HMODULE module, const char* name) { return reinterpret_cast<void*>(GetProcAddress(module, name)); };
  for (HMODULE module : {direct_provider, provider}) {
    reinterpret_cast<PFN_FakeNgx_SetRecordFile>(get(module, "FakeNgx_SetRecordFile"))(nullptr);  // no file writes
  }
  const char* const kEvaluate = "NVSDK_NGX_D3D12_EvaluateFeature";
  auto direct = reinterpret_cast<PFN_NVSDK_NGX_D3D12_EvaluateFeature>(get(direct_provider, kEvaluate));
  auto hooked = reinterpret_cast<PFN_NVSDK_NGX_D3D12_EvaluateFeature>(get(provider, kEvaluate));

  BenchmarkPort port;
  port.set.module = provider;
  port.set.create_feature = get(provider, "NVSDK_NGX_D3D12_CreateFeature");
  port.set.evaluate_feature = reinterpret_cast<void*>(hooked);
  port.set.release_feature = get(provider, "NVSDK_NGX_D3D12_ReleaseFeature");
  port.set.evaluate_feature_c = get(provider, "NVSDK_NGX_D3D12_EvaluateFeature_C");
  port.set.has_evaluate_feature = port.set.has_evaluate_feature_c = 1;
  if (!RunD3D12NgxEntryHookInstall(port, D3D12HookGenerations, D3D12ProviderSlots, D3D12NgxInstaller)) {
    std::puts("installing the entry hooks failed");
    return 1;
  }

  const std::vector<qvnbench::Variant> variants = {
      qvnbench::EmptyCallVariant(),
      {"fake provider EvaluateFeature, direct", &RunEvaluates, &direct},
      {"fake provider EvaluateFeature, through the entry hook", &RunEvaluates, &hooked},
  };
  std::string report;
  // The working provider's own time spreads by a fifth from batch to batch: more rounds keep the
  // median of the differences steady.
  MeasureAndReport(variants, /*calls_per_batch=*/5000, /*rounds=*/201, &report);
  // The same with both copies answering at once: the difference is then only what the hook, the
  // thunk and the interceptor add, without the provider's own work and its spread.
  for (HMODULE module : {direct_provider, provider}) {
    reinterpret_cast<PFN_FakeNgx_SetBareEvaluate>(get(module, "FakeNgx_SetBareEvaluate"))(1);
  }
  for (size_t slot = 0; slot < kD3D12ProviderSlotCount; ++slot) {
    if (D3D12ProviderSlots[slot].module.load() == provider) g_layers.slot = slot;
  }
  g_layers.trampoline =
      reinterpret_cast<PFN_NVSDK_NGX_D3D12_EvaluateFeature>(PickGenuineEvaluate(g_layers.slot, kNgxEntryCodeEvaluate));
  // QVN_BENCH_SPIN=N: N million hooked evaluates of the bare provider and nothing else, for
  // attaching a profiler to the hooked path alone.
  char spin_text[16] = {};
  if (GetEnvironmentVariableA("QVN_BENCH_SPIN", spin_text, sizeof(spin_text)) > 0) {
    const int millions = std::atoi(spin_text);
    for (int i = 0; i < millions * 200; ++i) RunEvaluates(&hooked, 5000);
    return 0;
  }
  const std::vector<qvnbench::Variant> bare_variants = {
      qvnbench::EmptyCallVariant(),
      {"bare provider EvaluateFeature (returns at once), direct", &RunEvaluates, &direct},
      {"bare provider EvaluateFeature (returns at once), through the entry hook", &RunEvaluates, &hooked},
      {"  of which the evaluate interceptor called directly (with its forward through the trampoline)",
       &RunInterceptorAlone, nullptr},
      {"  of which the forward through the trampoline alone", &RunForwardThroughTrampoline, nullptr},
  };
  MeasureAndReport(bare_variants, /*calls_per_batch=*/5000, /*rounds=*/41, &report);
  // With a parameter object the interceptor asks it for the three Frame Generation keys and the
  // four interop marker keys (each a guarded call into the object, an absent marker key one per
  // getter), which the evaluates above without one skip.
  auto parameters = std::make_unique<NgxParameterMap>();
  parameters->SetUI("Width", 1280);
  parameters->SetUI("Height", 720);
  parameters->SetUI("OutWidth", 2560);
  parameters->SetUI("OutHeight", 1440);
  parameters->SetF("Jitter.Offset.X", 0.25f);
  parameters->SetF("Jitter.Offset.Y", -0.25f);
  WithParameters direct_with{direct, parameters.get()}, hooked_with{hooked, parameters.get()};
  const std::vector<qvnbench::Variant> parameter_variants = {
      qvnbench::EmptyCallVariant(),
      {"bare provider EvaluateFeature with a parameter object, direct", &RunEvaluatesWithParameters, &direct_with},
      {"bare provider EvaluateFeature with a parameter object, through the entry hook", &RunEvaluatesWithParameters,
       &hooked_with},
  };
  MeasureAndReport(parameter_variants, /*calls_per_batch=*/2000, /*rounds=*/41, &report);
  std::fputs(report.c_str(), stdout);
  return 0;
}
