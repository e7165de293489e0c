// Prints where the time of arming goes on the host's callback thread: each step of the arming
// procedure measured on its own in a process that holds the modules of a Direct3D 12 game, the
// first installation's provider scan split by the platform call it spends its time in, and the
// time the real add-on keeps the callback thread in the init_swapchain that arms it, in fresh
// processes of the synthetic Direct3D 12 game, against a later init_swapchain and the 10 ms budget.
// First of all it prints what registration costs in DllMain, under the loader lock: the add-on's
// attach beside the host against the same file mapped without its entry point, and the export
// checks of the host module that registration makes against plain GetProcAddress lookups.
// Not a test: run it (under Wine here) and read the figures. Extra module names on the command
// line are loaded before measuring.
#include <windows.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "intercept/competing_provider.h"
#include "intercept/hooks/hook_transactions.h"
#include "intercept/modules/module_image.h"
#include "intercept/modules/module_system_win.h"
#include "intercept/modules/ngx_discovery_win.h"
#include "intercept/ngx_provider/hook_installer.h"
#include "platform/hook/hook_engine.h"
#include "tests/unit/hook/fixture_module.h"

namespace qvn {
// The arming code this program does not link; hook_transactions.cpp refers to it.
std::atomic<ExportResolverFn> ExportResolver{nullptr};
FARPROC ResolveExport(HMODULE module, const char* name) { return ::GetProcAddress(module, name); }
}  // namespace qvn

namespace {

// The first two rounds run in full but leave no samples. MeasureRegistration and the step loop in
// main share both counts; with 15 kept rounds the median is the true middle sample, index 7 after
// sorting.
constexpr int kWarmRounds = 2;
constexpr int kRounds = 15;
// The printed lines spell out "10 ms" as text, so a change here needs the same change in those
// format strings.
constexpr double kBudgetMs = 10.0;

// Milliseconds since an arbitrary start; only differences mean something. The counter frequency is
// fixed while the system runs, so it is read once. At 10,000,000 ticks a second, 25,000 ticks come
// out as 2.5 ms.
double NowMs() {
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) * 1000.0 / frequency;
}

std::string Fixed(double value, int decimals) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, decimals);
  // to_chars writes no terminating NUL, so the end of the text comes from result.ptr.
  return std::string(buffer, result.ptr);
}

std::string Padded(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// Takes its argument by value because sorting must not disturb the caller's samples, which are
// kept in round order. An even count gives the upper of the two middle values, and no samples give
// 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double Min(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// Time and calls per platform call of the module reader, for the split of the scan.
struct CallTally {
  const char* name;
  double ms = 0;
  long long calls = 0;
};
// These values index g_tallies, so the names there must stand in the same order; kTallies comes
// last because it is the array's size.
enum Tally { kRead, kQueryRegion, kModuleInformation, kReference, kRelease, kResolve, kPath, kEnumerate, kTallies };
CallTally g_tallies[kTallies] = {{"ReadProcessMemory"},     {"VirtualQuery"},       {"K32GetModuleInformation"},
                                 {"GetModuleHandleExW"},    {"FreeLibrary"},        {"GetProcAddress"},
                                 {"module path (GetModuleFileNameW+GetFullPathNameW)"}, {"K32EnumProcessModulesEx"}};

// Runs fn once and charges its time and one call to the given tally. The totals are plain fields
// without a lock, so tallied calls must come from one thread at a time. The clock is read on both
// sides of fn, which adds a little to very short calls.
template <typename Fn>
auto Tallied(Tally which, Fn fn) {
  const double start = NowMs();
  auto result = fn();
  g_tallies[which].ms += NowMs() - start;
  ++g_tallies[which].calls;
  return result;
}

// The process's module reader with every call timed.
class TallyingView final : public qvn::ProcessView {
 public:
  bool ReadMemory(std::uintptr_t address, void* buffer, std::size_t size, std::size_t* bytes_read) override {
    return Tallied(kRead, [&] { return inner().ReadMemory(address, buffer, size, bytes_read); });
  }
  bool QueryRegion(std::uintptr_t address, qvn::MemoryRegionInfo* info) override {
    return Tallied(kQueryRegion, [&] { return inner().QueryRegion(address, info); });
  }
  bool QueryModuleInformation(qvn::ModuleHandle module, std::uintptr_t* base, std::uint32_t* size) override {
    return Tallied(kModuleInformation, [&] { return inner().QueryModuleInformation(module, base, size); });
  }
  qvn::ModuleHandle ReferenceModuleFromAddress(std::uintptr_t address) override {
    return Tallied(kReference, [&] { return inner().ReferenceModuleFromAddress(address); });
  }
  void ReleaseModule(qvn::ModuleHandle module) override {
    // Tallied stores what the lambda returns, which cannot be void, hence the 0 that nobody reads.
    Tallied(kRelease, [&] {
      inner().ReleaseModule(module);
      return 0;
    });
  }
  std::uintptr_t ResolveExport(qvn::ModuleHandle module, const char* name) override {
    return Tallied(kResolve, [&] { return inner().ResolveExport(module, name); });
  }
  bool GetModulePath(qvn::ModuleHandle module, std::wstring* path) override {
    return Tallied(kPath, [&] { return inner().GetModulePath(module, path); });
  }

 private:
  // Each timed call goes on to the process's real view, so the scan sees the modules and memory of
  // this process and its work is not simulated.
  static qvn::ProcessView& inner() { return qvn::GetProcessView(); }
};

class TallyingSystem final : public qvn::ModuleDiscoverySystem {
 public:
  qvn::ProcessView& View() override { return view_; }
  qvn::ModuleEnumeration EnumerateModules() override {
    return Tallied(kEnumerate, [] { return qvn::EnumerateProcessModules(); });
  }
  // Forwarded without a tally: its time counts in the scan's total but has no row of its own, so
  // the printed shares need not add up to 100%.
  bool GetDriverStorePrefix(std::wstring* prefix) override { return qvn::GetDriverStorePrefix(prefix); }

 private:
  TallyingView view_;
};

// Ignores its argument and answers 1, so the callback adds next to nothing to the measured scan.
std::uint64_t Token(std::uint64_t) { return 1; }

// The request the Direct3D 12 installer builds when no module was observed yet.
qvn::NgxDiscoveryRequest InstallerRequest(qvn::DiscoveryExclusionEntry* exclusions) {
  // The request keeps only a pointer to the caller's array, which must hold
  // kDiscoveryExclusionCount entries and outlive every scan made with the request. The array in
  // main lives until the program ends.
  qvn::BuildInstallerExclusions(GetModuleHandleW(nullptr), exclusions);
  qvn::NgxDiscoveryRequest request;
  request.exclusions = exclusions;
  request.exclusion_count = qvn::kDiscoveryExclusionCount;
  request.token_callback = &Token;
  request.mode = qvn::kDiscoveryTiered;
  return request;
}

// One row of the report. The loop in main calls run once a round and times the whole call, so
// anything done inside it counts. Samples are milliseconds from the rounds after the warm-up, and
// in_first_installation also adds the row's median to the second sum.
struct Step {
  std::string name;
  std::function<void()> run;
  bool in_first_installation;
  std::vector<double> samples = {};
};

using IntFn = int (*)(int);
// Set to the fixture's function before each transaction, which receives this variable's address.
// PassThrough calls through it, so one variable serves the newest attachment only.
IntFn g_genuine = nullptr;
int PassThrough(int x) { return g_genuine(x); }

// Idle threads standing in for a game's threads: every hook transaction enrols them.
constexpr int kGameThreads = 24;
// The event passed in is manual-reset, so a single SetEvent releases all of these threads; an
// auto-reset event would wake just one.
DWORD WINAPI Idle(void* stop) {
  WaitForSingleObject(static_cast<HANDLE>(stop), INFINITE);
  return 0;
}

// Widens byte by byte, which is right for ASCII only; the folder names passed here are ASCII
// literals.
std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::wstring ExecutableFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}

// Splits at line feeds and drops carriage returns. A last line without a line feed is not
// returned: "a\r\nb" gives just "a". A file that does not open gives no lines, which RunGameOnce
// then counts as a failed run.
std::vector<std::string> ReadLines(const std::wstring& path) {
  std::vector<std::string> lines;
  FILE* file = _wfopen(path.c_str(), L"rb");
  if (file == nullptr) return lines;
  std::string line;
  for (int c; (c = std::fgetc(file)) != EOF;) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else if (c != '\r') {
      line.push_back(static_cast<char>(c));
    }
  }
  std::fclose(file);
  return lines;
}

// One game in its own folder: the synthetic Direct3D 12 game, the fake host, the add-on and
// optionally a provider that the game loads before the host.
struct GameVariant {
  std::string name;
  bool provider;
  std::wstring folder;
  // Milliseconds of the first and the second init_swapchain. Both are appended together, so equal
  // indexes belong to the same process.
  std::vector<double> arming_ms, later_ms;
};

// Sets game.folder and fills it for RunGameOnce. The folder may remain from an earlier run: a
// failing CreateDirectoryW is ignored and CopyFileW overwrites, so the newest binaries are used.
// The first file that cannot be copied ends the preparation.
bool PrepareGame(GameVariant& game) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring root = std::wstring(temp) + L"qvn-arming-benchmark\\";
  CreateDirectoryW(root.c_str(), nullptr);
  game.folder = root + Widen(game.name) + L"\\";
  CreateDirectoryW(game.folder.c_str(), nullptr);
  const std::wstring bin = ExecutableFolder();
  std::vector<std::pair<std::wstring, std::wstring>> files = {
      {bin + L"qvn_d3d12_game.exe", L"qvn_d3d12_game.exe"},
      {bin + L"ReShade64.dll", L"ReShade64.dll"},
      {bin + L"quorvane.addon64", L"quorvane.addon64"}};
  // The provider goes into this variant's folder only, so the other variant has no copy beside its
  // executable.
  if (game.provider) files.push_back({bin + L"ngx\\full\\nvngx_dlss.dll", L"nvngx_dlss.dll"});
  for (const auto& [from, to] : files) {
    if (!CopyFileW(from.c_str(), (game.folder + to).c_str(), FALSE)) {
      std::printf("note: cannot copy %ls; the game figures are left out\n", from.c_str());
      return false;
    }
  }
  return true;
}

// One fresh game process: create the device, load the host and the add-on (its start-up runs in
// AddonInit), then time the init_swapchain that arms and a later init_swapchain.
bool RunGameOnce(GameVariant& game, bool keep) {
  // An output file left by the previous round would be read as this run's figures if the new
  // process failed to write one. Removing the log and the configuration also makes each run start
  // without them.
  for (const wchar_t* stale : {L"quorvane.log", L"quorvane.cfg", L"game.out.txt"}) DeleteFileW((game.folder + stale).c_str());
  // The path is quoted because the temporary folder may contain spaces, which would otherwise
  // split it into several arguments.
  std::wstring command = L"\"" + game.folder + L"qvn_d3d12_game.exe\" d3d12";
  if (game.provider) command += L" ngx:nvngx_dlss.dll";
  command += L" host:ReShade64.dll host-load-addon event:init_device:0xC000 timed-event:init_swapchain "
             L"timed-event:init_swapchain";
  // The worker's first pass hooks the provider; the game waits for it so that every run ends alike.
  if (game.provider) command += L" \"wait-log:CP158 native-NGX entry hooks committed\"";
  // The game's own output goes to its game.out.txt only.
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  // The handle is inheritable and CreateProcessW below is told to inherit handles. Without both,
  // the standard handles in STARTUPINFOW would be values that mean nothing in the child.
  HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = startup.hStdOutput = startup.hStdError = null_device;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into its command line, so it gets the string's own buffer and never a
  // literal.
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      game.folder.c_str(), &startup, &process);
  // The child holds its own inherited copy, so this one is closed whether or not the process
  // started.
  CloseHandle(null_device);
  if (!started) return false;
  CloseHandle(process.hThread);
  // A game that hangs is ended after 60 seconds. Its output is still read below, but finished
  // stays false, so the run fails and none of its times are kept.
  const bool finished = WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0;
  if (!finished) TerminateProcess(process.hProcess, 99);
  CloseHandle(process.hProcess);
  std::vector<double> swapchains;
  for (const std::string& line : ReadLines(game.folder + L"game.out.txt")) {
    // Takes the number after " us=", whose four characters are skipped. A line "timed-event
    // init_swapchain us=12345" gives 12.345 ms; timed events with another name are passed over.
    const size_t at = line.find(" us=");
    if (line.rfind("timed-event ", 0) != 0 || at == std::string::npos) continue;
    long long us = 0;
    std::from_chars(line.data() + at + 4, line.data() + line.size(), us);
    if (line.rfind("timed-event init_swapchain", 0) == 0) swapchains.push_back(us / 1000.0);
  }
  // The command line asks for two timed init_swapchain events, the first of which arms. With any
  // other count it would be unclear which time is which, so the run is rejected.
  if (!finished || swapchains.size() != 2) return false;
  if (keep) {
    game.arming_ms.push_back(swapchains[0]);
    game.later_ms.push_back(swapchains[1]);
  }
  return true;
}

void MeasureGames() {
  constexpr int kGameRounds = 7;
  std::vector<GameVariant> games = {{"no-provider", false, {}, {}, {}}, {"provider-loaded", true, {}, {}, {}}};
  for (GameVariant& game : games) {
    if (!PrepareGame(game)) return;
  }
  // Round 0 is a warm-up whose times are dropped, leaving seven samples for each variant. The
  // variants alternate within a round, so a slow change in the machine's load touches both. One
  // failed run ends the measurement before any figure is printed.
  for (int round = 0; round < 1 + kGameRounds; ++round) {
    for (GameVariant& game : games) {
      if (!RunGameOnce(game, round > 0)) {
        std::printf("note: the game run %s failed; the game figures are left out\n", game.name.c_str());
        return;
      }
    }
  }
  std::printf("the add-on in fresh Direct3D 12 game processes, %d runs each (callback thread's time in the event)\n",
              kGameRounds);
  for (const GameVariant& game : games) {
    const double arming = Median(game.arming_ms);
    const double later = Median(game.later_ms);
    // "Added" is the difference of the two medians, while the budget factor uses the whole arming
    // time. With medians of 25 ms and 1 ms it prints 24.000 ms added and 2.50x.
    std::printf("  %s median %s ms  min %s ms  added %s ms over a later init_swapchain (%s ms); %sx the 10 ms "
                "budget\n",
                Padded("init_swapchain that arms, " + game.name, 52).c_str(), Fixed(arming, 3).c_str(),
                Fixed(Min(game.arming_ms), 3).c_str(), Fixed(arming - later, 3).c_str(), Fixed(later, 3).c_str(),
                Fixed(arming / kBudgetMs, 2).c_str());
  }
}

// Registration in DllMain. The add-on is loaded beside the fake host: its attach finds the host
// and registers, its unload unregisters. Registration's own time runs from its module enumeration
// (K32EnumProcessModules, detoured here to note the time) to the end of the attach. Beside it: the
// whole attach against the same file mapped without running its entry point, and the export
// checks registration makes on the host module (its tables, then the eight checked lookups)
// against eight plain GetProcAddress calls. Rounds interleave the figures.
using EnumModulesFn = BOOL(WINAPI*)(HANDLE, HMODULE*, DWORD, LPDWORD);
// The hook transaction gets this pointer's address. NotingEnumModules calls through it, so it must
// lead to the genuine code; a pointer to the detoured entry would make the detour call itself
// without end.
EnumModulesFn g_enum_genuine = nullptr;
double g_enum_entered_ms = 0;
BOOL WINAPI NotingEnumModules(HANDLE process, HMODULE* modules, DWORD bytes, LPDWORD needed) {
  // Zero means no enumeration since timed_load last cleared it. Only the first call sets the time,
  // so a further enumeration within the same load does not move the start.
  if (g_enum_entered_ms == 0) g_enum_entered_ms = NowMs();
  return g_enum_genuine(process, modules, bytes, needed);
}

void MeasureRegistration() {
  // Microseconds, unlike kBudgetMs; the printed text names it as 1 ms.
  constexpr double kRegistrationBudgetUs = 1000.0;
  const std::wstring bin = ExecutableFolder();
  HMODULE host = LoadLibraryW((bin + L"ReShade64.dll").c_str());
  const std::wstring addon = bin + L"quorvane.addon64";
  g_enum_genuine = reinterpret_cast<EnumModulesFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "K32EnumProcessModules")));
  const qvn::HookAttachment noting{reinterpret_cast<void**>(&g_enum_genuine), reinterpret_cast<void*>(&NotingEnumModules)};
  // The transaction comes last in this chain, so nothing is detoured unless the host, the add-on's
  // file and the genuine function were all found. The detour is not taken out again and stays for
  // the rest of the process.
  if (host == nullptr || GetFileAttributesW(addon.c_str()) == INVALID_FILE_ATTRIBUTES || g_enum_genuine == nullptr ||
      qvn::RunHookTransaction(&noting, 1) != 0) {
    std::printf("note: the host, the add-on or the enumeration detour is missing; the registration figures are left "
                "out\n");
    return;
  }
  // Both lookup loops run over this list. The report's text says 8, so the number there must
  // follow the array's length.
  static const char* const kHostNames[] = {"ReShadeRegisterAddon",          "ReShadeLogMessage",
                                           "ReShadeRegisterEventForAddon",  "ReShadeUnregisterEventForAddon",
                                           "ReShadeGetImGuiFunctionTable",  "ReShadeRegisterOverlayForAddon",
                                           "ReShadeUnregisterOverlayForAddon", "ReShadeUnregisterAddon"};
  std::vector<double> registration, attach, mapped, checks, lookups;
  // Microseconds of one load; -1 when it failed.
  auto timed_load = [&addon](DWORD flags, double* registration_us) {
    g_enum_entered_ms = 0;
    const double start = NowMs();
    HMODULE module = LoadLibraryExW(addon.c_str(), nullptr, flags);
    const double end = NowMs();
    if (module == nullptr) return -1.0;
    FreeLibrary(module);
    // A load that never enumerated modules did not reach registration; the -1 makes the round loop
    // stop.
    if (registration_us != nullptr) *registration_us = g_enum_entered_ms == 0 ? -1.0 : (end - g_enum_entered_ms) * 1000.0;
    return (end - start) * 1000.0;
  };
  volatile std::uintptr_t sink = 0;
  for (int round = 0; round < kWarmRounds + kRounds; ++round) {
    const bool keep = round >= kWarmRounds;
    double registration_us = -1;
    const double attach_us = timed_load(LOAD_WITH_ALTERED_SEARCH_PATH, &registration_us);
    // With this flag Windows maps the file without calling DllMain and without loading its
    // imports, so the difference from the full attach holds the cost of both.
    const double mapped_us = timed_load(DONT_RESOLVE_DLL_REFERENCES, nullptr);
    if (attach_us < 0 || mapped_us < 0 || registration_us < 0) {
      std::printf("note: the add-on did not load or did not register; the registration figures are left out\n");
      FreeLibrary(host);
      return;
    }
    double start = NowMs();
    // The table check is part of the timed work. If it rejects the module, the lookups are skipped
    // and the time covers the check alone.
    if (qvn::ExportTablesSoundForLookup(host)) {
      for (const char* n : kHostNames) sink = sink + qvn::GetProcessView().ResolveExport(host, n);
    }
    const double checks_us = (NowMs() - start) * 1000.0;
    start = NowMs();
    for (const char* n : kHostNames) sink = sink + reinterpret_cast<std::uintptr_t>(GetProcAddress(host, n));
    const double lookups_us = (NowMs() - start) * 1000.0;
    if (keep) {
      registration.push_back(registration_us);
      attach.push_back(attach_us);
      mapped.push_back(mapped_us);
      checks.push_back(checks_us);
      lookups.push_back(lookups_us);
    }
  }
  std::printf("registration in DllMain, under the loader lock (%d interleaved runs after %d warm-up rounds)\n", kRounds,
              kWarmRounds);
  // Prints one row. With a reference, "added" is the difference of the medians: 180 us against 30
  // us gives 150.0 us and 0.15x. An empty reference counts as 0, so the measured median itself is
  // the addition and reference_name only completes the sentence.
  auto line = [&](const char* name, const std::vector<double>& measured, const char* reference_name,
                  const std::vector<double>& reference) {
    const double added = Median(measured) - (reference.empty() ? 0 : Median(reference));
    std::string text = "  " + Padded(name, 58) + " median " + Fixed(Median(measured), 1) + " us  min " +
                       Fixed(Min(measured), 1) + " us  added " + Fixed(added, 1) + " us";
    if (!reference.empty()) {
      text += std::string(" over ") + reference_name + " (median " + Fixed(Median(reference), 1) + " us  min " +
              Fixed(Min(reference), 1) + " us)";
    } else {
      text += std::string(" to ") + reference_name;
    }
    text += "; " + Fixed(added / kRegistrationBudgetUs, 2) + "x the 1 ms budget";
    std::printf("%s\n", text.c_str());
  };
  line("registration (module enumeration to the end of the attach)", registration, "the attach", {});
  line("host export checks (tables + 8 checked lookups)", checks, "8 plain GetProcAddress", lookups);
  line("whole attach of the add-on beside the host", attach, "the file mapped without its entry", mapped);
  FreeLibrary(host);
}

}  // namespace

int main(int argc, char** argv) {
  // The modules of a Direct3D 12 game beside the host, and whatever the command line adds.
  std::vector<std::string> names = {"d3d12.dll",  "dxgi.dll",   "d3d11.dll",   "d3dcompiler_47.dll", "user32.dll",
                                    "gdi32.dll",  "ole32.dll",  "oleaut32.dll", "winmm.dll",          "ws2_32.dll",
                                    "advapi32.dll", "xinput1_3.dll", "dinput8.dll"};
  for (int i = 1; i < argc; ++i) names.emplace_back(argv[i]);
  // This program's folder holds the fake proxy under the name version.dll: system modules that
  // import version.dll must get the system's.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // The handles are not freed, because the modules must stay loaded for the scan to walk over
  // them. One that is missing costs a note and does not stop the run.
  for (const std::string& name : names) {
    if (LoadLibraryA(name.c_str()) == nullptr) std::printf("note: %s not loaded\n", name.c_str());
  }
  // Comes before the idle threads are started, so its hook transaction and its loads do not share
  // the process with them.
  MeasureRegistration();
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Closing a handle does not end its thread; all 24 keep waiting on the event until it is set
  // near the end of main.
  for (int i = 0; i < kGameThreads; ++i) CloseHandle(CreateThread(nullptr, 0, &Idle, stop, 0, nullptr));

  qvn::DiscoveryExclusionEntry exclusions[qvn::kDiscoveryExclusionCount];
  const qvn::NgxDiscoveryRequest request = InstallerRequest(exclusions);
  static TallyingSystem tallying;
  // Numbers the mutex names so that each round creates a new object. The process id in the name
  // keeps two benchmarks running at once from opening each other's.
  int marker_serial = 0;
  PVOID cookie = nullptr;

  using LdrRegister = LONG(NTAPI*)(ULONG, void(NTAPI*)(ULONG, const void*, void*), void*, void**);
  using LdrUnregister = LONG(NTAPI*)(void*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto ldr_register = reinterpret_cast<LdrRegister>(reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrRegisterDllNotification")));
  auto ldr_unregister =
      reinterpret_cast<LdrUnregister>(reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnregisterDllNotification")));
  static void(NTAPI * const on_notification)(ULONG, const void*, void*) = [](ULONG, const void*, void*) {};

  // The order matters: the split by platform call further down reads the scan's samples as
  // steps[5]. A step inserted before the scan, or moved past it, needs that index changed too.
  std::vector<Step> steps;
  steps.push_back({"ownership marker (CreateMutexW, CloseHandle)",
                   [&] {
                     const std::wstring name = L"Local\\QvnArmingBenchmark." + std::to_wstring(GetCurrentProcessId()) +
                                               L"." + std::to_wstring(++marker_serial);
                     CloseHandle(CreateMutexW(nullptr, FALSE, name.c_str()));
                   },
                   false});
  steps.push_back({"competing provider and feeder checks",
                   [] {
                     qvn::DetectFeederTransport();
                     qvn::DetectCompetingProvider();
                   },
                   false});
  steps.push_back({"genuine loader entries (5 lookups in kernel32)",
                   [] {
                     HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
                     for (const char* n : {"GetProcAddress", "LoadLibraryA", "LoadLibraryW", "LoadLibraryExA",
                                           "LoadLibraryExW"}) {
                       GetProcAddress(kernel32, n);
                     }
                   },
                   false});
  steps.push_back({"pin the module (GetModuleHandleExW pin)",
                   [] {
                     HMODULE pinned = nullptr;
                     // The address of main selects this executable, which stays loaded until the
                     // process ends anyway, so pinning it again in each round changes nothing.
                     GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                        reinterpret_cast<LPCWSTR>(&main), &pinned);
                   },
                   false});
  steps.push_back({"DLL notifications (register + unregister)",
                   [&] {
                     // An NTSTATUS of zero or more is success. Only then is the cookie valid, so
                     // unregistering depends on it. Where the register function was not found, the
                     // step does nothing and its time is close to zero.
                     if (ldr_register != nullptr && ldr_register(0, on_notification, nullptr, &cookie) >= 0 &&
                         ldr_unregister != nullptr) {
                       ldr_unregister(cookie);
                     }
                   },
                   false});
  // Uses the tallying system, so this step alone fills g_tallies. The result is dropped inside the
  // lambda, which puts its destruction in the measured time.
  steps.push_back({"first installation: D3D12 provider scan (no provider loaded)",
                   [&] { qvn::NgxDiscoveryResult r = qvn::DiscoverNgxRuntimeModules(tallying, request); }, true});
  steps.push_back({"first installation: open the other threads (" + std::to_string(kGameThreads) + " game threads)",
                   [] {
                     // The array is static to keep it off the stack. The handles opened are closed
                     // again within the step, so no round leaves any behind and the closing is
                     // timed too.
                     static HANDLE handles[qvn::kThreadHandleCapacity];
                     size_t count = 0;
                     qvn::OpenOtherProcessThreads(handles, qvn::kThreadHandleCapacity, &count);
                     qvn::CloseCollectedThreads(qvn::GetThreadEnumerationTable(), handles, &count);
                   },
                   true});
  steps.push_back({"hook transaction: attach + commit of one entry, threads enrolled",
                   [] {
                     // Each round asks for a fixture copy and hooks its entry, and does not detach
                     // it afterwards. The time covers getting the copy as well as the transaction.
                     // A failure is reported on stderr, but the round's sample is still kept.
                     HMODULE copy = qvnhooktest::LoadFixtureCopy();
                     g_genuine = qvnhooktest::FixtureFunction<IntFn>(copy, "fx_spin");
                     const qvn::HookAttachment entry{reinterpret_cast<void**>(&g_genuine),
                                                     reinterpret_cast<void*>(&PassThrough)};
                     if (g_genuine == nullptr || qvn::RunHookTransaction(&entry, 1) != 0) {
                       std::fputs("hook transaction failed\n", stderr);
                     }
                   },
                   false});
  steps.push_back({"discovery worker start (event + thread)",
                   [] {
                     HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
                     HANDLE thread = CreateThread(
                         nullptr, 0, [](void*) -> DWORD { return 0; }, nullptr, 0, nullptr);
                     // Waiting for the thread puts its creation, its empty run and its end into
                     // the sample.
                     WaitForSingleObject(thread, INFINITE);
                     CloseHandle(thread);
                     CloseHandle(event);
                   },
                   false});

  // Rounds interleave the steps; the first rounds only warm up.
  for (int round = 0; round < kWarmRounds + kRounds; ++round) {
    if (round == kWarmRounds) {
      // Clears what the warm-up rounds tallied. The tallies then cover the same 15 scans as the
      // samples, which is why they can be divided by kRounds below.
      for (CallTally& t : g_tallies) t.ms = 0, t.calls = 0;
    }
    for (Step& step : steps) {
      const double start = NowMs();
      step.run();
      const double elapsed = NowMs() - start;
      if (round >= kWarmRounds) step.samples.push_back(elapsed);
    }
  }

  // Counted after the rounds, so modules that the steps loaded and kept are included.
  qvn::ModuleEnumeration modules = qvn::EnumerateProcessModules();
  std::printf("arming steps, %d warm runs each (%zu modules, %d other threads in the process)\n", kRounds,
              modules.handles.size(), kGameThreads);
  double total = 0;
  double installation = 0;
  for (const Step& step : steps) {
    const double median = Median(step.samples);
    // The total adds medians of separate steps, so it is an estimate and not the median of any
    // whole round. The two steps marked in_first_installation, the scan and the opening of
    // threads, also go into the smaller sum.
    total += median;
    if (step.in_first_installation) installation += median;
    std::printf("  %s median %s ms  min %s ms  (%s of the 10 ms budget)\n", Padded(step.name, 70).c_str(),
                Fixed(median, 3).c_str(), Fixed(Min(step.samples), 3).c_str(), Fixed(median / kBudgetMs, 2).c_str());
  }
  std::printf("  %s median %s ms  (%sx the 10 ms budget)\n", Padded("sum of the steps", 70).c_str(),
              Fixed(total, 3).c_str(), Fixed(total / kBudgetMs, 2).c_str());
  std::printf("  %s median %s ms  (%sx the 10 ms budget)\n",
              Padded("first installation without a provider (scan + threads)", 70).c_str(),
              Fixed(installation, 3).c_str(), Fixed(installation / kBudgetMs, 2).c_str());

  double scan = 0;
  // The mean is used here instead of the median because the tallies are sums over all kept rounds;
  // dividing both by kRounds makes the shares comparable.
  for (double sample : steps[5].samples) scan += sample / kRounds;
  std::printf("D3D12 provider scan by platform call (per scan, averaged over the %d runs: %s ms)\n", kRounds,
              Fixed(scan, 3).c_str());
  for (const CallTally& t : g_tallies) {
    // Skips platform calls the scan never made, which also keeps the time per call from dividing
    // by zero.
    if (t.calls == 0) continue;
    const double per_scan = t.ms / kRounds;
    // Calls per scan use whole-number division, so 100 calls in 15 rounds print as 6. The time per
    // call uses the full count: 3 ms over 600 calls gives 5.00 us.
    std::printf("  %s %8lld calls  %s ms  (%s us per call, %s%% of the scan)\n", Padded(t.name, 52).c_str(),
                t.calls / kRounds, Fixed(per_scan, 3).c_str(), Fixed(t.ms * 1000.0 / t.calls, 2).c_str(),
                Fixed(scan > 0 ? per_scan * 100.0 / scan : 0, 1).c_str());
  }
  // Releases the idle threads before the games run, so they are no longer held waiting while the
  // fresh processes are timed.
  SetEvent(stop);
  MeasureGames();
  return 0;
}
