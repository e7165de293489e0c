// A synthetic game: it loads the fake host and the add-on from its own folder and plays a
// scripted sequence of host events, the way a real game and host would drive the add-on.
//
// Usage: qvn_game.exe [step ...]   (no steps: the demo script)
// Every result line goes to stdout and to game.out.txt beside the executable.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testbed/common/game_support.h"
#include "testbed/common/print_file.h"
#include "testbed/fake_host/fake_host_control.h"
#include "testbed/fake_proxy/fake_proxy_control.h"

namespace {

using qvnbed::InDir;
using qvnbed::Need;
using qvnbed::Out;
using qvnbed::ReadShared;
using qvnbed::Widen;

HMODULE g_host = nullptr;
HMODULE g_proxy = nullptr;
HMODULE g_raw_addon = nullptr;

void PrintLog() {
  if (!qvnbed::PrintFileToStdout(InDir("quorvane.log"), "quorvane.log")) Out("log missing");
}

bool Step(const std::string& step) {
  const size_t colon = step.find(':');
  const std::string verb = step.substr(0, colon);
  const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);

  if (verb == "host") {
    g_host = LoadLibraryW(InDir(arg).c_str());
    if (g_host == nullptr) return Out("error load-host name=%s", arg.c_str()), false;
    Need<PFN_FakeHost_SetRecordFile>(g_host, "FakeHost_SetRecordFile")(InDir(arg + ".record.txt").c_str());
  } else if (verb == "host-refuse") {
    Need<PFN_FakeHost_SetAcceptRegistration>(g_host, "FakeHost_SetAcceptRegistration")(0);
  } else if (verb == "host-event-max") {
    Need<PFN_FakeHost_SetEventMax>(g_host, "FakeHost_SetEventMax")(std::stoul(arg));
  } else if (verb == "imgui-null") {
    Need<PFN_FakeHost_NullImGuiEntry>(g_host, "FakeHost_NullImGuiEntry")(std::stoul(arg));
  } else if (verb == "proxy") {
    g_proxy = LoadLibraryW(InDir("version.dll").c_str());
    if (g_proxy == nullptr) return Out("error load-proxy"), false;
    Need<PFN_FakeProxy_SetRecordFile>(g_proxy, "FakeProxy_SetRecordFile")(InDir("version.dll.record.txt").c_str());
  } else if (verb == "proxy-result") {
    Need<PFN_FakeProxy_SetRegisterResult>(g_proxy, "FakeProxy_SetRegisterResult")(std::stoul(arg));
  } else if (verb == "proxy-sync") {
    Need<PFN_FakeProxy_SetSynchronousCall>(g_proxy, "FakeProxy_SetSynchronousCall")(arg.c_str());
  } else if (verb == "proxy-resolve") {
    void* result = Need<PFN_FakeProxy_Resolve>(g_proxy, "FakeProxy_Resolve")(arg.c_str());
    Out("resolve %s=%s", arg.c_str(), result ? "substitute" : "null");
  } else if (verb == "load-addon") {
    g_raw_addon = LoadLibraryW(InDir("quorvane.addon64").c_str());
    Out("load-addon result=%d", g_raw_addon != nullptr);
  } else if (verb == "free-addon") {
    if (g_raw_addon) FreeLibrary(g_raw_addon);
    g_raw_addon = nullptr;
  } else if (verb == "host-load-addon" || verb == "host-load-addon-noinit") {
    int ok = Need<PFN_FakeHost_LoadAddon>(g_host, "FakeHost_LoadAddon")(InDir("quorvane.addon64").c_str(),
                                                                         verb == "host-load-addon");
    Out("host-load-addon result=%d", ok);
  } else if (verb == "reload-addon") {
    // reload-addon:<count>: the host loads (with AddonInit) and unloads the add-on that many
    // times, so that every start-up of it runs again in this one process. The step fails when,
    // after some start-up, the add-on's log reported a failed configuration save.
    const int count = std::stoi(arg);
    int loaded = 0;
    int save_failures = 0;
    for (int i = 0; i < count; ++i) {
      loaded += Need<PFN_FakeHost_LoadAddon>(g_host, "FakeHost_LoadAddon")(InDir("quorvane.addon64").c_str(), 1);
      if (ReadShared(InDir("quorvane.log")).find("configuration save failure") != std::string::npos) ++save_failures;
      Need<PFN_FakeHost_UnloadAddon>(g_host, "FakeHost_UnloadAddon")();
    }
    Out("reload-addon cycles=%d loaded=%d save-failures=%d", count, loaded, save_failures);
    if (loaded != count || save_failures != 0) return false;
  } else if (verb == "host-addon-init") {
    Out("addon-init result=%d", Need<PFN_FakeHost_CallAddonInit>(g_host, "FakeHost_CallAddonInit")());
  } else if (verb == "host-unload-addon") {
    Need<PFN_FakeHost_UnloadAddon>(g_host, "FakeHost_UnloadAddon")();
  } else if (verb == "event") {
    const size_t second = arg.find(':');
    const std::string name = arg.substr(0, second);
    uint32_t value = second == std::string::npos ? 0 : std::stoul(arg.substr(second + 1), nullptr, 0);
    int called = Need<PFN_FakeHost_FireEvent>(g_host, "FakeHost_FireEvent")(name.c_str(), value);
    if (called < 0) return Out("error unknown-event name=%s", name.c_str()), false;
  } else if (verb == "draw-overlays") {
    Out("overlays drawn=%d", Need<PFN_FakeHost_DrawOverlays>(g_host, "FakeHost_DrawOverlays")());
  } else if (verb == "imgui-click") {
    // imgui-click:<label>: the next button or checkbox an overlay draws with that label is clicked
    Need<PFN_FakeHost_ClickImGuiItem>(g_host, "FakeHost_ClickImGuiItem")(arg.c_str());
  } else if (verb == "imgui-region") {
    // imgui-region:<width>x<height>: the size of the host's overlay window
    const size_t x = arg.find('x');
    if (x == std::string::npos) return Out("error bad-region %s", arg.c_str()), false;
    Need<PFN_FakeHost_SetImGuiRegion>(g_host, "FakeHost_SetImGuiRegion")(std::stoul(arg.substr(0, x)),
                                                                         std::stoul(arg.substr(x + 1)));
  } else if (verb == "sleep") {
    Sleep(std::stoul(arg));
  } else if (verb == "exists") {
    Out("exists %s=%d", arg.c_str(), GetFileAttributesW(InDir(arg).c_str()) != INVALID_FILE_ATTRIBUTES);
  } else if (verb == "mkdir") {
    CreateDirectoryW(InDir(arg).c_str(), nullptr);
  } else if (verb == "write-file") {
    // write-file:<name>:<text>, with \n in the text for a line break (written as given, binary).
    const size_t second = arg.find(':');
    std::string text = arg.substr(second + 1);
    for (size_t at; (at = text.find("\\n")) != std::string::npos;) text.replace(at, 2, "\r\n");
    FILE* file = _wfopen(InDir(arg.substr(0, second)).c_str(), L"wb");
    if (file == nullptr) return Out("error write-file %s", arg.c_str()), false;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  } else if (verb == "readonly") {
    SetFileAttributesW(InDir(arg).c_str(), FILE_ATTRIBUTE_READONLY);
  } else if (verb == "setenv") {
    const size_t eq = arg.find('=');
    SetEnvironmentVariableA(arg.substr(0, eq).c_str(), arg.substr(eq + 1).c_str());
  } else if (verb == "getenv") {
    char value[256];
    DWORD n = GetEnvironmentVariableA(arg.c_str(), value, sizeof(value));
    Out("env %s=%s", arg.c_str(), n == 0 ? "(unset)" : value);
  } else if (verb == "read-u32") {
    HMODULE addon = GetModuleHandleW(L"quorvane.addon64");
    auto* word = reinterpret_cast<const uint32_t*>(reinterpret_cast<void*>(addon ? GetProcAddress(addon, arg.c_str()) : nullptr));
    if (word == nullptr) return Out("error missing-export name=%s", arg.c_str()), false;
    Out("%s=%u", arg.c_str(), *word);
  } else if (verb == "load-module") {
    // load-module:<file in the game folder>
    Out("load-module %s=%d", arg.c_str(), LoadLibraryW(InDir(arg).c_str()) != nullptr);
  } else if (verb == "thread-load-module") {
    // thread-load-module:<file in the game folder>: loaded on a thread of its own; "hung" when
    // the thread has not finished within ten seconds (the loader's lock is held by nobody alive)
    struct Load {
      std::wstring path;
      bool loaded = false;
    };
    Load* load = new Load{InDir(arg)};  // left to a thread that hangs
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
          auto* l = static_cast<Load*>(p);
          l->loaded = LoadLibraryW(l->path.c_str()) != nullptr;
          return 0;
        },
        load, 0, nullptr);
    if (thread == nullptr) return Out("error thread-load-module %s", arg.c_str()), false;
    if (WaitForSingleObject(thread, 10000) != WAIT_OBJECT_0) {
      Out("thread-load-module %s=hung", arg.c_str());
      std::fflush(nullptr);
      TerminateProcess(GetCurrentProcess(), 3);
    }
    CloseHandle(thread);
    Out("thread-load-module %s=%d", arg.c_str(), load->loaded ? 1 : 0);
    delete load;
  } else if (verb == "module-loaded") {
    // module-loaded:<module name>: whether a module of that name is in the process
    Out("module-loaded %s=%d", arg.c_str(), GetModuleHandleW(Widen(arg).c_str()) != nullptr);
  } else if (verb == "host-load-addon-from") {
    // host-load-addon-from:<path in the game folder>: another add-on copy, loaded by the host
    int ok = Need<PFN_FakeHost_LoadAddon>(g_host, "FakeHost_LoadAddon")(InDir(arg).c_str(), 1);
    Out("host-load-addon-from %s result=%d", arg.c_str(), ok);
  } else if (verb == "read-u32-in") {
    // read-u32-in:<module path in the game folder>:<export>
    const size_t second = arg.find(':');
    const std::string export_name = arg.substr(second + 1);
    HMODULE module = GetModuleHandleW(InDir(arg.substr(0, second)).c_str());
    auto* word = reinterpret_cast<const uint32_t*>(
        reinterpret_cast<void*>(module ? GetProcAddress(module, export_name.c_str()) : nullptr));
    if (word == nullptr) return Out("error missing-export name=%s", arg.c_str()), false;
    Out("%s=%u", arg.c_str(), *word);
  } else if (verb == "owner-marker") {
    // Whether the process's feature-1 ownership marker exists.
    std::wstring name = L"Local\\Quorvane.Feature1Consumer.v1." + std::to_wstring(GetCurrentProcessId());
    HANDLE marker = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
    Out("owner-marker=%d", marker != nullptr);
    if (marker) CloseHandle(marker);
  } else if (verb == "neural-count") {
    using PFN_Count = int64_t (*)();
    HMODULE addon = GetModuleHandleW(L"quorvane.addon64");
    Out("neural-count=%lld", static_cast<long long>(Need<PFN_Count>(addon, "QVN_GetNeuralSuccessCount")()));
  } else if (verb == "print-log") {
    PrintLog();
  } else {
    Out("error unknown-step %s", step.c_str());
    return false;
  }
  return true;
}

const char* const kDemoScript[] = {
    "host:ReShade64.dll",         "host-load-addon",       "event:init_device:0xC000", "event:init_command_queue",
    "event:init_swapchain",       "event:present",         "event:reshade_present",    "event:finish_present",
    "event:present",              "event:reshade_present", "event:finish_present",     "draw-overlays",
    "event:destroy_swapchain",    "event:destroy_command_queue", "event:destroy_device", "neural-count",
    "host-unload-addon",          "print-log",
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  qvnbed::OpenGameOutput();

  std::vector<std::string> steps;
  for (int i = 1; i < argc; ++i) {
    std::wstring w = argv[i];
    steps.emplace_back(w.begin(), w.end());
  }
  if (steps.empty()) steps.assign(std::begin(kDemoScript), std::end(kDemoScript));

  for (const std::string& step : steps) {
    if (!Step(step)) return 2;
  }
  Out("done");
  qvnbed::CloseGameOutput();
  return 0;
}
