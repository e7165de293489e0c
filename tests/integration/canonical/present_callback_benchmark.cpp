// Prints what the add-on's present callback (host event present, OnPresent) costs per present
// on the real Direct3D 12 device under Wine: the fake host's device, queue and swapchain objects
// over a real device, queue and flip swapchain, as the host hands them to the callback, with the
// loader's DLL notifications registered as arming registers them. Measured without Streamline and
// with the testbed's stand-in interposer loaded (and proven). The reference is the same callback
// with the interposer looked up at every present, as it was before (one GetModuleHandleW, which
// under Wine searches the DLL path on disk when the module is not loaded); that lookup alone is
// shown too. Not a test: run it (under Wine here) and read the figures.
#include <windows.h>
// The RPC headers before d3d12.h, which otherwise asks for a newer rpcndr.h than mingw's.
#include <rpc.h>
#include <rpcndr.h>
#include <initguid.h>
#include <d3d12.h>
#include <dxgi1_4.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "control/host_events.h"
#include "control/present_events.h"
#include "host/early_load/streamline_proof.h"
#include "host/locks.h"
#include "intercept/canonical/canonical_registry.h"
#include "intercept/canonical_frontends.h"
#include "testbed/fake_host/fake_objects.h"
#include "tests/integration/canonical/interposer_notifications.h"
#include "tests/unit/hook/call_timing.h"

namespace qvn {
// The add-on's words the callback reads, for a program that links it without the add-on: a
// started add-on, Streamline not loaded before it; the configuration save of the live setters
// (the present events never reach one) saves nothing.
std::atomic<uint32_t> StreamlineLoadOrder{0};
std::atomic<uint32_t> AddonInitState{2};
std::atomic<int64_t> DisplayEpoch{-1};
std::atomic<uint32_t> FrameGenerationOffResumePending{0};
bool SaveConfiguration() { return false; }
}  // namespace qvn

namespace {

struct PresentWorld {
  ID3D12Device* device = nullptr;
  ID3D12CommandQueue* queue = nullptr;
  IDXGISwapChain1* swapchain = nullptr;
  HWND window = nullptr;
  fakehost::FakeDevice host_device;
  fakehost::FakeCommandQueue host_queue;
  fakehost::FakeEffectRuntime host_swapchain;

  bool Create() {
    if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_ID3D12Device, reinterpret_cast<void**>(&device))))
      return false;
    D3D12_COMMAND_QUEUE_DESC qd{};
    qd.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    if (FAILED(device->CreateCommandQueue(&qd, IID_ID3D12CommandQueue, reinterpret_cast<void**>(&queue)))) return false;
    window = CreateWindowExW(0, L"STATIC", L"qvn", WS_POPUP, 0, 0, 320, 200, nullptr, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
    IDXGIFactory2* factory = nullptr;
    if (window == nullptr || FAILED(CreateDXGIFactory1(IID_IDXGIFactory2, reinterpret_cast<void**>(&factory))))
      return false;
    DXGI_SWAP_CHAIN_DESC1 desc{};
    desc.Width = 320;
    desc.Height = 200;
    desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.BufferCount = 2;
    desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
    factory->CreateSwapChainForHwnd(queue, window, &desc, nullptr, nullptr, &swapchain);
    factory->Release();
    if (swapchain == nullptr) return false;
    host_device.native = reinterpret_cast<uint64_t>(device);
    host_queue.owner = &host_device;
    host_queue.native = reinterpret_cast<uint64_t>(queue);
    host_swapchain.owner = &host_device;
    host_swapchain.queue = &host_queue;
    host_swapchain.hwnd = window;
    host_swapchain.native = reinterpret_cast<uint64_t>(swapchain);
    return true;
  }
};

PresentWorld g_world;

// The present event's Present observation, as the add-on's table has it.
qvn::PresentEventsPlatform ObservingPlatform() {
  qvn::PresentEventsPlatform p{};
  p.observe_present = [](hostabi::command_queue* queue, hostabi::swapchain* swapchain) {
    qvn::ObservePresentSwapchain(queue, swapchain, 0);
  };
  return p;
}
const qvn::PresentEventsPlatform g_observing_platform = ObservingPlatform();

void RunPresentCallbacks(void*, int calls) {
  qvn::SetPresentEventsPlatform(&g_observing_platform);
  for (int i = 0; i < calls; ++i) {
    qvn::OnPresent(&g_world.host_queue, &g_world.host_swapchain, nullptr, nullptr, 0, nullptr);
  }
}
void RunPresentCallbacksLookingUp(void*, int calls) {
  qvn::EnableStreamlineInterposerCache(false);
  RunPresentCallbacks(nullptr, calls);
  qvn::EnableStreamlineInterposerCache(true);
}

void RunModuleLookups(void*, int calls) {
  for (int i = 0; i < calls; ++i) {
    HMODULE module = GetModuleHandleW(L"sl.interposer.dll");
    asm volatile("" : : "r"(module));
  }
}

bool ProveInterposer(void* module) { return qvn::ProveStreamlineInterposer(static_cast<HMODULE>(module)); }

std::wstring BuildDir() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path, n);
  for (int i = 0; i < 3; ++i) dir = dir.substr(0, dir.find_last_of(L"\\/"));
  return dir;
}

std::string Measure(const char* setting) {
  const std::vector<qvnbench::Variant> variants = {
      {std::string("present callback, interposer looked up at every present, ") + setting,
       &RunPresentCallbacksLookingUp, nullptr},
      {std::string("present callback, ") + setting, &RunPresentCallbacks, nullptr},
      {std::string("GetModuleHandleW(sl.interposer.dll), ") + setting, &RunModuleLookups, nullptr},
  };
  const std::vector<qvnbench::Figure> figures =
      qvnbench::MeasureInterleaved(variants, 0, /*calls_per_batch=*/20, /*rounds=*/41);
  const std::string reference = "looked up at every present";
  std::string report;
  report += qvnbench::FigureLine(variants[0].name, figures[0], nullptr, nullptr, "us", 1000);
  report += qvnbench::FigureLine(variants[1].name, figures[1], &reference, nullptr, "us", 1000);
  report += qvnbench::FigureLine(variants[2].name, figures[2], nullptr, nullptr, "us", 1000);
  return report;
}

}  // namespace

int main() {
  qvn::CreateProcessLocks();
  qvn::InitCanonicalRegistry(qvn::ProcessCanonicalRegistry);
  if (!g_world.Create()) {
    std::printf("no Direct3D 12 device or swapchain (is a display running?)\n");
    return 1;
  }
  if (!qvntest::RegisterInterposerNotifications()) {
    std::printf("LdrRegisterDllNotification failed\n");
    return 1;
  }
  qvn::SetStreamlineInterposerProver(&ProveInterposer);
  std::string report = Measure("Streamline not loaded");
  HMODULE interposer = LoadLibraryW((BuildDir() + L"\\bin\\streamline\\sl.interposer.dll").c_str());
  if (interposer == nullptr) {
    std::printf("the stand-in sl.interposer.dll did not load\n");
    return 1;
  }
  report += Measure("Streamline loaded");
  std::fputs(report.c_str(), stdout);
  return 0;
}
