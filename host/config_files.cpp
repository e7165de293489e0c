// The configuration files beside the module: migration of a legacy file, the start-up load and
// the atomic save. Parsing and text writing are platform-neutral (host/config/); this file only
// finds, reads, writes and replaces files, and publishes the words that live on this side.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gpu/cascade_settings.h"
#include "host/addon_state.h"
#include "host/config/config_load.h"
#include "host/config/config_write.h"
#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "host/locks.h"
#include "host/log.h"
#include "host/log_path.h"

namespace qvn {

namespace {

constexpr char kConfigName[] = "quorvane.cfg";
constexpr char kTemporaryName[] = "quorvane.cfg.tmp";
constexpr char kLegacyNames[2][12] = {"brellow.cfg", "lumbrel.cfg"};
constexpr char kTuningOnceVariable[] = "QVN_UNIVERSAL_HOST_APPLY_TUNING_ONCE";

struct ConfigPath {
  char text[kLogPathCapacity] = {};
};

// A file of the module's folder; empty when the module path cannot be had or is too long.
ConfigPath PathBesideModule(const char* name) {
  ConfigPath path;
  char module_path[MAX_PATH * 2] = {};
  DWORD length = GetModuleFileNameA(AddonModule, module_path, sizeof(module_path));
  if (length != 0 && length < sizeof(module_path)) {
    BuildPathBesideModule(module_path, name, path.text, sizeof(path.text));
  }
  return path;
}

bool FileExists(const ConfigPath& path) {
  return path.text[0] != '\0' && GetFileAttributesA(path.text) != INVALID_FILE_ATTRIBUTES;
}

// The whole file as bytes; false when it does not open. A read error ends the text quietly.
bool ReadFileBytes(const ConfigPath& path, std::string* bytes) {
  if (path.text[0] == '\0') return false;
  FILE* file = std::fopen(path.text, "rb");
  if (file == nullptr) return false;
  bytes->clear();
  char buffer[16384];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) bytes->append(buffer, n);
  std::fclose(file);
  return true;
}

// True (and the variable removed from the process environment) when the one-shot tuning marker
// is set to exactly "1".
bool ConsumeTuningOnceMarker() {
  char value[4] = {};
  if (GetEnvironmentVariableA(kTuningOnceVariable, value, sizeof(value)) != 1 || value[0] != '1') return false;
  SetEnvironmentVariableA(kTuningOnceVariable, nullptr);
  return true;
}

struct SaveFailure {
  const char* stage = nullptr;
  int crt = 0;
  unsigned long win32 = 0;
};

bool SaveSettings(const LiveSettingsRecord& source, const AdaptiveCascadeSettings& cascade) {
  SettingsGeneration.fetch_add(1);
  const ConfigPath destination = PathBesideModule(kConfigName);
  const ConfigPath temporary = PathBesideModule(kTemporaryName);

  SettingsImage image{};
  EnterCriticalSection(&SettingsLock);
  TakeSettingsSnapshot(source, cascade, &image);
  LeaveCriticalSection(&SettingsLock);

  SaveFailure failure;
  EnterCriticalSection(&ConfigFileLock);
  errno = 0;
  _doserrno = 0;
  FILE* file = temporary.text[0] != '\0' ? std::fopen(temporary.text, "w") : nullptr;
  if (file == nullptr) {
    failure = {"open temporary file", errno, static_cast<unsigned long>(_doserrno)};
  } else {
    const std::string text = WriteSettingsText(true, image, LiveSettings);
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
      failure = {"write configuration", errno, static_cast<unsigned long>(_doserrno)};
    }
    if (std::fclose(file) != 0) failure = {"close temporary file", errno, static_cast<unsigned long>(_doserrno)};
    if (failure.stage == nullptr &&
        !MoveFileExA(temporary.text, destination.text, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      failure = {"replace configuration", 0, GetLastError()};
    }
  }
  const bool ok = failure.stage == nullptr;
  if (!ok && temporary.text[0] != '\0') DeleteFileA(temporary.text);
  LastSaveFailed.exchange(ok ? 0 : 1);
  LeaveCriticalSection(&ConfigFileLock);

  if (!ok) {
    const int32_t count = ConfigSaveFailureCount.fetch_add(1) + 1;
    if (count <= 4 || count % 100 == 0) {
      WriteLogLine("configuration save failure #%ld: stage=%s CRT=%d Win32=%lu destination=%s temporary=%s",
                   static_cast<long>(count), failure.stage, failure.crt, failure.win32,
                   EscapedLogText(destination.text).c_str(), EscapedLogText(temporary.text).c_str());
    }
  }
  return ok;
}

}  // namespace

void MigrateLegacyConfiguration() {
  const ConfigPath config = PathBesideModule(kConfigName);
  if (config.text[0] == '\0' || FileExists(config)) return;

  ConfigPath source;
  for (const char* legacy : kLegacyNames) {
    ConfigPath candidate = PathBesideModule(legacy);
    if (FileExists(candidate)) {
      source = candidate;
      break;
    }
  }
  if (source.text[0] != '\0') {
    const ConfigPath temporary = PathBesideModule(kTemporaryName);
    DeleteFileA(temporary.text);
    if (CopyFileA(source.text, temporary.text, FALSE) &&
        MoveFileExA(temporary.text, config.text, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      WriteLogLine("migrated legacy config %s to %s; legacy file retained", EscapedLogText(source.text).c_str(),
                   EscapedLogText(config.text).c_str());
    } else {
      const unsigned long error = GetLastError();
      DeleteFileA(temporary.text);
      WriteLogLine("failed to migrate legacy config %s to %s (error %lu); legacy file retained",
                   EscapedLogText(source.text).c_str(), EscapedLogText(config.text).c_str(), error);
    }
    return;
  }

  FILE* file = std::fopen(config.text, "w");
  if (file == nullptr) {
    WriteLogLine("failed to create default config at %s; cascade remains disabled", EscapedLogText(config.text).c_str());
    return;
  }
  const std::string text = DefaultConfigurationText();
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    // A half-written default would load as an incomplete file; leave none instead.
    DeleteFileA(config.text);
    WriteLogLine("failed to create default config at %s; cascade remains disabled", EscapedLogText(config.text).c_str());
    return;
  }
  WriteLogLine("wrote default-on one-pass config to %s", EscapedLogText(config.text).c_str());
}

void LoadConfiguration() {
  const bool marker_consumed = ConsumeTuningOnceMarker();

  std::string bytes;
  bool opened = ReadFileBytes(PathBesideModule(kConfigName), &bytes);
  for (size_t i = 0; !opened && i < 2; ++i) {
    const ConfigPath legacy = PathBesideModule(kLegacyNames[i]);
    if (ReadFileBytes(legacy, &bytes)) {
      opened = true;
      WriteLogLine("using legacy config %s because %s is unavailable", EscapedLogText(legacy.text).c_str(), kConfigName);
    }
  }
  const std::string_view text(bytes);
  const ConfigLoadResult result = LoadConfigurationText(opened ? &text : nullptr, marker_consumed);

  QVN_ProducerGateState.store(result.producer_gate_state);

  if (result.needs_resave) {
    // When safe neutral start replaced the loaded tuning for this start only, the file keeps it.
    const bool saved = SaveSettings(ResaveSettings(result), ResaveCascade(result));
    WriteLogLine("legacy config/provider-arm schema -> current schema: %s; source retained",
                 saved ? "saved atomically" : "SESSION_ONLY_SAVE_FAILED");
  }
}

bool SaveConfiguration() { return SaveSettings(LiveSettings, CurrentCascadeSettings); }

}  // namespace qvn
