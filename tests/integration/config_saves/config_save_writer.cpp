// A game process that saves the configuration over and over, for the tests of saves of several
// processes at once. It first writes, in a folder of its own, the file its saves produce (with
// the given menu accent and pass amount), then saves into the shared folder as often as asked.
//
//   qvn_config_save_writer <shared folder> <own folder> <accent> <tenths> <saves> <event prefix> <index>
//                          [<window save>]
//
// Events (made by the test): "<prefix>.start" is waited for before the first shared save;
// "<prefix>.ready.<index>" is set once the own file is written. With a window save, that save, once it found the shared file
// replaceable and before it moves its own over it, sets "<prefix>.window" and waits up to 300 ms
// for "<prefix>.placed".
//
// The own folder then holds "quorvane.cfg" (the bytes each successful save writes) and
// "result.txt": "saved=%d refused=%d failed=%d saved_after_refused=%d" (refused: not written
// because the file on disk is of a newer schema; failed: any other failed save).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "host/locks.h"

namespace {

HANDLE g_window = nullptr;
HANDLE g_placed = nullptr;
int g_save = 0;
int g_window_save = -1;

void WindowStep() {
  if (g_save != g_window_save) return;
  SetEvent(g_window);
  // Shorter than a save waits for the lock, so the other writer's saves go on meanwhile.
  WaitForSingleObject(g_placed, 300);
}

HANDLE OpenNamedEvent(const std::string& name) { return OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  using namespace qvn;
  if (argc < 8) return 64;
  const std::string shared = argv[1];
  const std::string own = argv[2];
  const int accent = std::atoi(argv[3]);
  const int tenths = std::atoi(argv[4]);
  const int saves = std::atoi(argv[5]);
  const std::string prefix = argv[6];
  const std::string index = argv[7];
  if (argc > 8) g_window_save = std::atoi(argv[8]);

  HANDLE start = OpenNamedEvent(prefix + ".start");
  HANDLE ready = OpenNamedEvent(prefix + ".ready." + index);
  if (start == nullptr || ready == nullptr) return 65;
  if (g_window_save >= 0) {
    g_window = OpenNamedEvent(prefix + ".window");
    g_placed = OpenNamedEvent(prefix + ".placed");
    if (g_window == nullptr || g_placed == nullptr) return 65;
  }

  CreateProcessLocks();
  SetConfigurationModulePathForTesting((own + "\\quorvane.addon64").c_str());
  LoadConfiguration();
  StoreLiveInt(LiveSettings.menu_accent_rgb, accent);
  EnterCriticalSection(&SettingsLock);
  StoreLiveInt(LiveSettings.passes, tenths);
  StoreLiveInt(LiveSettings.layers, (tenths + 9) / 10);
  LeaveCriticalSection(&SettingsLock);
  if (!SaveConfiguration()) return 66;

  SetConfigurationModulePathForTesting((shared + "\\quorvane.addon64").c_str());
  SetConfigurationLockedStepForTesting(WindowStep);
  SetEvent(ready);
  if (WaitForSingleObject(start, 60000) != WAIT_OBJECT_0) return 67;

  int saved = 0;
  int refused = 0;
  int saved_after_refused = 0;
  for (g_save = 0; g_save < saves; ++g_save) {
    const int32_t failures = ConfigSaveFailureCount.load();
    if (SaveConfiguration()) {
      ++saved;
      if (refused != 0) ++saved_after_refused;
    } else if (ConfigSaveFailureCount.load() == failures) {
      ++refused;
    }
  }
  SetConfigurationLockedStepForTesting(nullptr);

  FILE* result = std::fopen((own + "\\result.txt").c_str(), "wb");
  if (result == nullptr) return 68;
  std::fprintf(result, "saved=%d refused=%d failed=%d saved_after_refused=%d", saved, refused,
               static_cast<int>(ConfigSaveFailureCount.load()), saved_after_refused);
  std::fclose(result);
  return 0;
}
