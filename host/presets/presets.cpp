// The file and folder side of presets and profiles: module, executable and environment values,
// folder creation, the atomic export and the locked read. Path text and the preset reader are
// platform-neutral (preset_paths.h, preset_reader.h).
#include "host/presets/presets.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "host/addon_state.h"
#include "host/config/atomic_file.h"
#include "host/config/config_keys.h"
#include "host/config/config_write.h"
#include "host/locks.h"
#include "host/log.h"
#include "host/presets/preset_paths.h"
#include "host/presets/preset_reader.h"

namespace qvn {

namespace {

constexpr char kLocalAppDataVariable[] = "LOCALAPPDATA";

char g_module_path_override[kPresetPathCapacity];
// While true, ModuleFolder uses the text above instead of asking Windows for the add-on's own
// path.
std::atomic<bool> g_module_path_overridden{false};

// The buffer starts zeroed, so an unfilled one reads as an empty string, and sizeof on `text`
// gives the true capacity.
struct PathText {
  char text[kPresetPathCapacity] = {};
};

// A module file name of 1 to 259 characters, else false.
bool ModuleFileName(HMODULE module, PathText* out) {
  const DWORD length = GetModuleFileNameA(module, out->text, sizeof(out->text));
  // Windows cuts a name that is too long and returns the buffer size, so a length equal to the
  // size means a truncated path, which must not be used.
  if (length == 0 || length >= sizeof(out->text)) {
    out->text[0] = '\0';
    return false;
  }
  return true;
}

bool ModuleFolder(PathText* folder) {
  PathText module_path;
  if (g_module_path_overridden.load()) {
    std::strcpy(module_path.text, g_module_path_override);
  } else if (!ModuleFileName(AddonModule, &module_path)) {
    return false;
  }
  return ModuleFolderOf(module_path.text, folder->text, sizeof(folder->text));
}

bool ProcessExecutableStem(PathText* stem) {
  PathText exe_path;
  // A null module stands for the executable of the running process.
  return ModuleFileName(nullptr, &exe_path) &&
         ExecutableStem(exe_path.text, stem->text, sizeof(stem->text));
}

bool IsDirectory(const char* path) {
  const DWORD attributes = GetFileAttributesA(path);
  // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would pass
  // for a directory.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Creates `path` (an existing one is fine); true when it is then a directory.
bool EnsureDirectory(const char* path) {
  // The result is ignored because the call also fails when the directory exists. The check below
  // settles it, and a plain file of that name gives false.
  CreateDirectoryA(path, nullptr);
  return IsDirectory(path);
}

// Creates every level of `folder` from its first creatable level on.
bool EnsureFolderLevels(const char* folder) {
  const std::string_view path(folder);
  PathText level;
  // For "C:\A\B" the scan starts at "A", creates "C:\A" at the next backslash and leaves "C:\A\B"
  // to the final call.
  for (std::size_t i = FirstCreatableFolderOffset(path); i < path.size(); ++i) {
    // A leading or doubled backslash ends no new level, so nothing is created for it.
    if (path[i] != '\\' || i == 0 || path[i - 1] == '\\') continue;
    // `folder` must be shorter than kPresetPathCapacity, which holds for text taken from a
    // PathText.
    std::memcpy(level.text, folder, i);
    level.text[i] = '\0';
    if (!EnsureDirectory(level.text)) return false;
  }
  return EnsureDirectory(folder);
}

// The profile display name line, named after its key.
std::string DisplayNameLine(const char* typed, int32_t slot) {
  // `typed` must not be null, since it is turned into a view; ExportPreset checks that before
  // calling.
  std::string line;
  for (const ConfigKeyDesc* k : TopLevelWriteOrder(kFileProfile)) line += k->name;
  line += '=';
  line += SanitizeProfileDisplayName(typed, slot);
  line += '\n';
  return line;
}

}  // namespace

void SetPresetModulePathForTesting(const char* module_path) {
  // Null or a path that is too long switches the override off, and the real module path is used
  // again.
  if (module_path == nullptr || std::strlen(module_path) >= sizeof(g_module_path_override)) {
    g_module_path_overridden.store(false);
    return;
  }
  std::strcpy(g_module_path_override, module_path);
  // Set after the copy, so the flag is not raised before the text is in place.
  g_module_path_overridden.store(true);
}

void SnapshotSettingsProfile(SettingsProfile& profile) {
  // For callers that do not already hold SettingsLock; the lock covers the whole copy, so the
  // profile is one consistent state.
  EnterCriticalSection(&SettingsLock);
  SnapshotSettingsProfileUnderLock(profile);
  LeaveCriticalSection(&SettingsLock);
}

bool BuildPresetPath(char* path, std::size_t path_size, char* file_name, std::size_t name_size,
                     bool create_folder) {
  PathText module_folder;
  PathText stem;
  PathText folder;
  if (!ModuleFolder(&module_folder) || !ProcessExecutableStem(&stem)) return false;
  if (!FormatPresetPaths(module_folder.text, stem.text, folder.text, sizeof(folder.text), path,
                         path_size, file_name, name_size)) {
    return false;
  }
  // One level is enough here, because the preset folder sits directly in the module's folder.
  // Loading passes false, so looking for a preset creates nothing.
  return !create_folder || EnsureDirectory(folder.text);
}

bool BuildProfilePath(int32_t scope, int32_t slot, char* path, std::size_t path_size,
                      bool create_folders) {
  if (slot < 0 || slot >= kProfileSlotCount || path == nullptr || path_size == 0) return false;
  PathText local_app_data;
  const DWORD length =
      GetEnvironmentVariableA(kLocalAppDataVariable, local_app_data.text, sizeof(local_app_data.text));
  // Windows returns 0 for an unset or empty variable and the required size when the buffer is too
  // small. Both cases fall back to the module folder.
  const bool have_local = length != 0 && length < sizeof(local_app_data.text);
  PathText module_folder;
  // The module folder is resolved only when it is needed, so failing to find it does not matter
  // while the variable is usable.
  if (!have_local && !ModuleFolder(&module_folder)) return false;
  PathText base;
  if (!FormatProfileBase(have_local ? local_app_data.text : nullptr, module_folder.text, base.text,
                         sizeof(base.text))) {
    return false;
  }
  PathText stem;
  // For the global scope the stem stays empty, which is fine because FormatProfilePaths does not
  // read it there.
  if (scope != kProfileScopeGlobal && !ProcessExecutableStem(&stem)) return false;
  PathText scope_folder;
  if (!FormatProfilePaths(base.text, scope, stem.text, slot, scope_folder.text,
                          sizeof(scope_folder.text), path, path_size)) {
    return false;
  }
  // Every level from the base down to the scope folder.
  return !create_folders || EnsureFolderLevels(scope_folder.text);
}

bool ExportPreset(const char* path, const char* display_name, int32_t profile_slot) {
  PathText target;
  // Null and empty both select the per-game path, whose folder is created on the way. For an
  // explicit path no folder is created here.
  if (path != nullptr && path[0] != '\0') {
    if (std::strlen(path) >= sizeof(target.text)) {
      WriteLogLine("preset export failed: explicit path is too long");
      return false;
    }
    std::strcpy(target.text, path);
  } else {
    PathText file_name;
    if (!BuildPresetPath(target.text, sizeof(target.text), file_name.text, sizeof(file_name.text),
                         true)) {
      WriteLogLine("preset export failed: could not resolve/create the per-game path");
      return false;
    }
  }
  // The longest temporary name an attempt of this process can get must fit.
  PathText temporary;
  // A length check made before any settings are gathered; the resulting text itself is not used.
  if (!FormatAtomicTemporaryPath(target.text, GetCurrentProcessId(), UINT32_MAX, temporary.text,
                                 sizeof(temporary.text))) {
    WriteLogLine("preset export failed: temporary path is too long (%s)", EscapedLogText(target.text).c_str());
    return false;
  }

  SettingsImage image{};
  // Starts both multipliers at 1, the same values as the reader's residual reset, before the
  // snapshot fills the profile.
  image.profile.residual.shadow_multiplier = 1.0f;
  image.profile.residual.light_multiplier = 1.0f;
  // SettingsLock is released again before ConfigFileLock is entered below, so the file write does
  // not hold up users of the live settings.
  SnapshotSettingsProfile(image.profile);
  std::string text = WriteSettingsText(false, image, LiveSettings);
  // The name goes last, and ProfileDisplayNameOf takes the last name line it finds. The slot
  // matters only for the numbered name used when nothing of the typed one is left.
  if (display_name != nullptr) text += DisplayNameLine(display_name, profile_slot);
  const std::string bytes = TextModeBytes(text);

  // ListProfiles and ReadPresetFile take the same lock, so they do not read while this write is
  // running.
  EnterCriticalSection(&ConfigFileLock);
  const bool ok = WriteFileAtomically(target.text, bytes, AtomicWriteMode::kReplaceExisting, nullptr);
  LeaveCriticalSection(&ConfigFileLock);

  WriteLogLine(
      "preset export %s: %s (all pass/NR/color-codec/Texture/Native Look settings; master enabled "
      "intentionally excluded)",
      ok ? "saved" : "FAILED", EscapedLogText(target.text).c_str());
  return ok;
}

bool ListProfiles(int32_t scope, ProfileSlotInfo (&slots)[kProfileSlotCount]) {
  bool built = true;
  for (int32_t slot = 0; slot < kProfileSlotCount; ++slot) {
    ProfileSlotInfo& info = slots[slot];
    // Clears whatever the caller's array held, so a skipped slot reads as empty.
    info = ProfileSlotInfo{};
    PathText path;
    if (!BuildProfilePath(scope, slot, path.text, sizeof(path.text), false)) {
      // Remembered instead of returned at once; the whole list is cleared after the loop.
      built = false;
      continue;
    }
    std::string bytes;
    bool stream_ok = true;
    EnterCriticalSection(&ConfigFileLock);
    const bool opened = ReadWholeFile(path.text, &bytes, &stream_ok);
    LeaveCriticalSection(&ConfigFileLock);
    // A missing or unreadable file is just an empty slot and does not make the call fail.
    if (!opened || !stream_ok) continue;
    // Means that the file could be read, not that it is a complete preset; ReadPresetText is not
    // run here.
    info.present = true;
    const std::string name = ProfileDisplayNameOf(bytes, slot);
    // Copies no terminator. Leaving the last byte alone relies on the cleared record above to end
    // the text.
    std::memcpy(info.display_name, name.data(), std::min(name.size(), sizeof(info.display_name) - 1));
  }
  // All or nothing: one path that cannot be built empties the slots already filled.
  if (!built) {
    for (ProfileSlotInfo& info : slots) info = ProfileSlotInfo{};
  }
  return built;
}

bool ReadPresetFile(SettingsProfile& profile, char* path, std::size_t path_size,
                    const char* explicit_path) {
  if (path == nullptr || path_size == 0) return false;
  // `path` doubles as the report of which file was tried. It stays empty when none could be
  // settled on, and LoadPreset words its log line by that.
  path[0] = '\0';
  if (explicit_path != nullptr && explicit_path[0] != '\0') {
    if (std::strlen(explicit_path) >= path_size) return false;
    std::strcpy(path, explicit_path);
  } else {
    PathText file_name;
    if (!BuildPresetPath(path, path_size, file_name.text, sizeof(file_name.text), false)) {
      path[0] = '\0';
      return false;
    }
  }

  std::string bytes;
  bool stream_ok = true;
  // The lock covers the read alone; parsing works on the copied bytes afterwards.
  EnterCriticalSection(&ConfigFileLock);
  const bool opened = ReadWholeFile(path, &bytes, &stream_ok);
  LeaveCriticalSection(&ConfigFileLock);
  // A file that did not open leaves the profile untouched, while a refused one leaves it partly
  // filled.
  return opened && ReadPresetText(bytes, stream_ok, profile);
}

LiveSettingResult LoadPreset(const char* path, bool reexport) {
  SettingsProfile profile{};
  profile.residual.shadow_multiplier = 1.0f;
  profile.residual.light_multiplier = 1.0f;
  PathText used;
  // The profile is a local, so a refused file is dropped here without reaching the live settings.
  if (!ReadPresetFile(profile, used.text, sizeof(used.text), path)) {
    WriteLogLine("preset load FAILED: expected a complete preset_schema=1 through 13 file at %s",
                 used.text[0] != '\0' ? EscapedLogText(used.text).c_str() : "<unresolved per-game path>");
    return LiveSettingResult::kNotReady;
  }

  bool saved = true;
  bool restart_required = false;
  const LiveSettingResult result = ApplySettingsProfile(profile, &saved, &restart_required);
  bool copy_saved = true;
  // The export writes the live settings, not the file just read, so it makes sense only once the
  // two agree. After a deferred or ignored load it would store the old settings as this game's
  // preset.
  if (reexport &&
      (result == LiveSettingResult::kApplied || result == LiveSettingResult::kUnchanged)) {
    // A failed copy changes the log line but not the result, since the settings themselves are
    // already in effect.
    copy_saved = ExportPreset(nullptr, nullptr, 0);
  }

  switch (result) {
    case LiveSettingResult::kApplied:
      WriteLogLine("preset loaded and applied live from %s; all settings=%s%s%s", EscapedLogText(used.text).c_str(),
                   saved ? "saved to main cfg" : "SESSION_ONLY_SAVE_FAILED",
                   restart_required ? "; restart still required for an unarmed Texture Boost handle" : "",
                   copy_saved ? "" : "; current-game copy SAVE_FAILED");
      break;
    case LiveSettingResult::kUnchanged:
      WriteLogLine("preset loaded from %s; current settings already match%s", EscapedLogText(used.text).c_str(),
                   restart_required ? "; Texture Boost still requires restart" : "");
      break;
    // Nothing was changed and nothing is queued; the caller has to load again.
    case LiveSettingResult::kDeferred:
      WriteLogLine(
          "preset load from %s deferred: a wrapped NGX call or pair lifecycle is active; settings "
          "unchanged (press Load again)",
          EscapedLogText(used.text).c_str());
      break;
    default:
      WriteLogLine("preset load from %s ignored: runtime is not ready", EscapedLogText(used.text).c_str());
      break;
  }
  return result;
}

}  // namespace qvn
