// Prints what the entry hooks add to one evaluate of a provider: the fake provider's
// EvaluateFeature called directly, then through the installed detour, the slot's Evaluate thunk,
// the interceptor and the trampoline. Not a test: run it (under Wine here) and read the figures.
#include <windows.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/locks.h"
#include "intercept/arming.h"
#include "intercept/hooks/hook_transactions.h"
#include "intercept/ngx_provider/hook_installer.h"
#include "ngx/thunks/ngx_entry_thunks.h"
#include "platform/ngx_abi.h"
#include "testbed/fake_ngx/fake_ngx_control.h"
#include "tests/unit/ngx_hooks/scripted_discovery.h"

namespace qvn {
std::atomic<ExportResolverFn> ExportResolver{nullptr};
}  // namespace qvn

namespace {

using namespace qvn;

std::string Fixed(double value, int decimals) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, decimals);
  return std::string(buffer, result.ptr);
}

double NanosecondsPerEvaluate(PFN_NVSDK_NGX_D3D12_EvaluateFeature evaluate, int calls) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  const NVSDK_NGX_Handle handle{1};
  double best = 1e30;
  for (int run = 0; run < 5; ++run) {
    LARGE_INTEGER start, end;
    QueryPerformanceCounter(&start);
    for (int i = 0; i < calls; ++i) evaluate(nullptr, &handle, nullptr, nullptr);
    QueryPerformanceCounter(&end);
    const double ns = static_cast<double>(end.QuadPart - start.QuadPart) * 1e9 /
                      static_cast<double>(frequency.QuadPart) / calls;
    if (ns < best) best = ns;
  }
  return best;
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

}  // namespace

int main() {
  CreateProcessLocks();
  wchar_t path[MAX_PATH];
  std::wstring folder(path, GetModuleFileNameW(nullptr, path, MAX_PATH));
  folder = folder.substr(0, folder.find_last_of(L"\\/") + 1);
  HMODULE provider = LoadLibraryW((folder + L"ngx\\full\\nvngx_dlss.dll").c_str());
  if (provider == nullptr) {
    std::puts("the fake provider ngx\\full\\nvngx_dlss.dll is missing");
    return 1;
  }
  auto get = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(provider, name)); };
  auto evaluate = reinterpret_cast<PFN_NVSDK_NGX_D3D12_EvaluateFeature>(get("NVSDK_NGX_D3D12_EvaluateFeature"));
  reinterpret_cast<PFN_FakeNgx_SetRecordFile>(get("FakeNgx_SetRecordFile"))(nullptr);  // no file writes

  const int calls = 200000;
  const double direct = NanosecondsPerEvaluate(evaluate, calls);

  BenchmarkPort port;
  port.set.module = provider;
  port.set.create_feature = get("NVSDK_NGX_D3D12_CreateFeature");
  port.set.evaluate_feature = reinterpret_cast<void*>(evaluate);
  port.set.release_feature = get("NVSDK_NGX_D3D12_ReleaseFeature");
  port.set.evaluate_feature_c = get("NVSDK_NGX_D3D12_EvaluateFeature_C");
  port.set.has_evaluate_feature = port.set.has_evaluate_feature_c = 1;
  if (!RunD3D12NgxEntryHookInstall(port, D3D12HookGenerations, D3D12ProviderSlots, D3D12NgxInstaller)) {
    std::puts("installing the entry hooks failed");
    return 1;
  }
  const double hooked = NanosecondsPerEvaluate(evaluate, calls);
  std::printf("fake provider EvaluateFeature: direct %s ns, through the entry hook %s ns, added %s ns per call "
              "(ratio %s)\n",
              Fixed(direct, 1).c_str(), Fixed(hooked, 1).c_str(), Fixed(hooked - direct, 1).c_str(),
              Fixed(hooked / direct, 2).c_str());
  return 0;
}
