// A synthetic game for the loader and Direct3D 11 paths: it lives in its own game folder, loads
// the fake host and the add-on from there, loads game-folder DLLs that call the loader through
// their import tables, creates Direct3D 11 devices with the system's d3d11.dll and calls fake
// Direct3D 11 NGX providers.
//
// Usage: qvn_loader_game.exe step ...
// Every result line goes to stdout and to game.out.txt beside the executable.
//
// Steps:
//   host:<file>  host-load-addon  event:<name>[:<arg>]   the fake host, as in qvn_game.exe
//   write-file:<name>:<text>   a file in the game folder (\n for a line break)
//   wait-log:<text>            waits up to 10 s until quorvane.log contains the text
//   client:<path>              loads a loader client (relative to the game folder); it becomes
//                              the current one
//   call:<function>:<arg>[:<flags>]  one loader call through the current client's imports:
//                              "<function> <arg> result=null|nonnull lasterror=<n>"
//   slots                      "slot <name> patched=0|1" for each of the five import slots of
//                              the current client (patched: it no longer holds kernel32's entry)
//   d3d11-load                 loads the system's d3d11.dll
//   d3d11-device               D3D11CreateDevice: "d3d11-device hr=<hr> device=<pointer>"
//   d3d11-device-sc            D3D11CreateDeviceAndSwapChain on a window of its own
//   d3d11-ngx:<file>           loads a fake Direct3D 11 NGX provider from the game folder
//   d3d11-ngx-call:<create|evaluate|evaluate_c|release>  calls the current provider's export:
//                              "<verb> result=<hex> lasterror=<n> calls=<n>"
//   print-log  sleep:<ms>
#include <windows.h>
#include <d3d11.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/ngx_abi.h"
#include "testbed/common/game_support.h"
#include "testbed/common/print_file.h"
#include "testbed/fake_host/fake_host_control.h"

namespace {

using qvnbed::InDir;
using qvnbed::Need;
using qvnbed::Out;
using qvnbed::ReadShared;

HMODULE g_host = nullptr;
HMODULE g_client = nullptr;
HMODULE g_provider = nullptr;

HWND MakeWindow() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"qvn_loader_game";
  RegisterClassW(&wc);
  return CreateWindowExW(0, wc.lpszClassName, L"qvn", WS_OVERLAPPEDWINDOW, 0, 0, 64, 64, nullptr, nullptr,
                         wc.hInstance, nullptr);
}

bool D3D11Step(const std::string& verb) {
  HMODULE d3d11 = GetModuleHandleW(L"d3d11.dll");
  if (d3d11 == nullptr) return Out("error d3d11-not-loaded"), false;
  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* context = nullptr;
  IDXGISwapChain* swapchain = nullptr;
  HRESULT hr;
  if (verb == "d3d11-device") {
    auto create = Need<PFN_D3D11_CREATE_DEVICE>(d3d11, "D3D11CreateDevice");
    hr = create(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device, nullptr,
                &context);
  } else {
    auto create = Need<PFN_D3D11_CREATE_DEVICE_AND_SWAP_CHAIN>(d3d11, "D3D11CreateDeviceAndSwapChain");
    DXGI_SWAP_CHAIN_DESC desc{};
    desc.BufferDesc.Width = 64;
    desc.BufferDesc.Height = 64;
    desc.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.BufferCount = 2;
    desc.OutputWindow = MakeWindow();
    desc.Windowed = TRUE;
    desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
    hr = create(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &desc, &swapchain,
                &device, nullptr, &context);
  }
  // Kept alive for the rest of the run, so that no later device reuses its address.
  Out("%s hr=0x%08lX device=%p swapchain=%p", verb.c_str(), static_cast<unsigned long>(hr),
      static_cast<void*>(device), static_cast<void*>(swapchain));
  return true;
}

bool NgxCall(const std::string& verb) {
  if (g_provider == nullptr) return Out("error no-provider"), false;
  using Count = int (*)(int);
  auto count = Need<Count>(g_provider, "FakeD3D11Ngx_CallCount");
  NVSDK_NGX_Result result = NVSDK_NGX_Result_Fail;
  int entry = 0;
  SetLastError(1234);
  if (verb == "create") {
    NVSDK_NGX_Handle* handle = nullptr;
    result = Need<PFN_NVSDK_NGX_D3D11_CreateFeature>(g_provider, "NVSDK_NGX_D3D11_CreateFeature")(
        nullptr, static_cast<NVSDK_NGX_Feature>(1), nullptr, &handle);
  } else if (verb == "evaluate") {
    entry = 1;
    result = Need<PFN_NVSDK_NGX_D3D11_EvaluateFeature>(g_provider, "NVSDK_NGX_D3D11_EvaluateFeature")(
        nullptr, nullptr, nullptr, nullptr);
  } else if (verb == "evaluate_c") {
    entry = 2;
    result = Need<PFN_NVSDK_NGX_D3D11_EvaluateFeature_C>(g_provider, "NVSDK_NGX_D3D11_EvaluateFeature_C")(
        nullptr, nullptr, nullptr, nullptr);
  } else {
    entry = 3;
    result = Need<PFN_NVSDK_NGX_D3D11_ReleaseFeature>(g_provider, "NVSDK_NGX_D3D11_ReleaseFeature")(nullptr);
  }
  const DWORD error = GetLastError();
  Out("%s result=0x%08X lasterror=%lu calls=%d", verb.c_str(), static_cast<unsigned>(result), error, count(entry));
  return true;
}

bool Step(const std::string& step) {
  const size_t colon = step.find(':');
  const std::string verb = step.substr(0, colon);
  const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);

  if (verb == "host") {
    g_host = LoadLibraryW(InDir(arg).c_str());
    if (g_host == nullptr) return Out("error load-host name=%s", arg.c_str()), false;
    Need<PFN_FakeHost_SetRecordFile>(g_host, "FakeHost_SetRecordFile")(InDir(arg + ".record.txt").c_str());
  } else if (verb == "host-load-addon") {
    int ok = Need<PFN_FakeHost_LoadAddon>(g_host, "FakeHost_LoadAddon")(InDir("quorvane.addon64").c_str(), 1);
    Out("host-load-addon result=%d", ok);
  } else if (verb == "event") {
    const size_t second = arg.find(':');
    const std::string name = arg.substr(0, second);
    uint32_t value = second == std::string::npos ? 0 : std::stoul(arg.substr(second + 1), nullptr, 0);
    if (Need<PFN_FakeHost_FireEvent>(g_host, "FakeHost_FireEvent")(name.c_str(), value) < 0) {
      return Out("error unknown-event name=%s", name.c_str()), false;
    }
  } else if (verb == "write-file") {
    const size_t second = arg.find(':');
    std::string text = arg.substr(second + 1);
    for (size_t at; (at = text.find("\\n")) != std::string::npos;) text.replace(at, 2, "\r\n");
    FILE* file = _wfopen(InDir(arg.substr(0, second)).c_str(), L"wb");
    if (file == nullptr) return Out("error write-file %s", arg.c_str()), false;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  } else if (verb == "wait-log") {
    for (int i = 0; i < 1000; ++i) {
      if (ReadShared(InDir("quorvane.log")).find(arg) != std::string::npos) return Out("wait-log found"), true;
      Sleep(10);
    }
    return Out("error wait-log missing=%s", arg.c_str()), false;
  } else if (verb == "client") {
    g_client = LoadLibraryW(InDir(arg).c_str());
    Out("client %s loaded=%d", arg.c_str(), g_client != nullptr);
    if (g_client == nullptr) return false;
  } else if (verb == "call") {
    using CallFn = uint64_t (*)(const char*, const char*, uint32_t, uint32_t*);
    const size_t second = arg.find(':');
    const std::string function = arg.substr(0, second);
    std::string rest = second == std::string::npos ? "" : arg.substr(second + 1);
    uint32_t flags = 0;
    const size_t third = rest.rfind(':');
    if (third != std::string::npos && third > 1) {  // "C:\..." keeps its drive colon
      flags = std::stoul(rest.substr(third + 1), nullptr, 0);
      rest = rest.substr(0, third);
    }
    uint32_t error = 0;
    const uint64_t result = Need<CallFn>(g_client, "LoaderClient_Call")(function.c_str(), rest.c_str(), flags, &error);
    Out("%s %s result=%s lasterror=%u", function.c_str(), rest.c_str(), result ? "nonnull" : "null", error);
  } else if (verb == "slots") {
    using SlotFn = uint64_t (*)(int);
    static const char* const kNames[] = {"GetProcAddress", "LoadLibraryA", "LoadLibraryW", "LoadLibraryExA",
                                         "LoadLibraryExW"};
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    for (int i = 0; i < 5; ++i) {
      const uint64_t genuine = reinterpret_cast<uint64_t>(GetProcAddress(kernel32, kNames[i]));
      const uint64_t slot = Need<SlotFn>(g_client, "LoaderClient_Slot")(i);
      Out("slot %s patched=%d", kNames[i], slot != genuine);
    }
  } else if (verb == "d3d11-load") {
    Out("d3d11-load loaded=%d", LoadLibraryW(L"d3d11.dll") != nullptr);
  } else if (verb == "d3d11-device" || verb == "d3d11-device-sc") {
    return D3D11Step(verb);
  } else if (verb == "d3d11-ngx") {
    g_provider = LoadLibraryW(InDir(arg).c_str());
    Out("d3d11-ngx %s loaded=%d", arg.c_str(), g_provider != nullptr);
    if (g_provider == nullptr) return false;
  } else if (verb == "d3d11-ngx-call") {
    return NgxCall(arg);
  } else if (verb == "sleep") {
    Sleep(std::stoul(arg));
  } else if (verb == "print-log") {
    if (!qvnbed::PrintFileToStdout(InDir("quorvane.log"), "quorvane.log")) Out("log missing");
  } else {
    Out("error unknown-step %s", step.c_str());
    return false;
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  qvnbed::OpenGameOutput();
  for (int i = 1; i < argc; ++i) {
    std::wstring w = argv[i];
    if (!Step(std::string(w.begin(), w.end()))) return 2;
  }
  Out("done");
  qvnbed::CloseGameOutput();
  return 0;
}
