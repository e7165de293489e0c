// The configuration files beside the module: migration of a legacy file, the start-up load and
// the atomic save. Parsing and text writing are platform-neutral (host/config/); this file only
// finds, reads, writes and replaces files, and publishes the words that live on this side.
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpu/cascade_settings.h"
#include "host/addon_state.h"
#include "host/config/atomic_file.h"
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
constexpr char kLegacyNames[2][12] = {"brellow.cfg", "lumbrel.cfg"};
constexpr char kTuningOnceVariable[] = "QVN_UNIVERSAL_HOST_APPLY_TUNING_ONCE";

struct ConfigPath {
  char text[kLogPathCapacity] = {};
};

// Set by the load when safe neutral start replaced the file's tuning for this process: every save
// then writes the kept tuning (with the live control plane), never the neutral one. Written once
// by the start-up thread before any other thread can save; read under SettingsLock.
std::atomic<bool> g_tuning_kept{false};
LiveSettingsRecord g_kept_tuning{};
AdaptiveCascadeSettings g_kept_cascade{};
// Refused saves of a newer file (logged at 1 to 4 and every 100th).
std::atomic<int32_t> g_newer_schema_refusals{0};
// Set once by the load when quorvane.cfg existed but could not be read: no save of this process
// replaces it. Refused saves are logged at 1 to 4 and every 100th.
std::atomic<unsigned long> g_unreadable_error{0};
std::atomic<int32_t> g_unreadable_refusals{0};

char g_module_path_override[MAX_PATH * 2];
std::atomic<bool> g_module_path_overridden{false};

// A file of the module's folder; empty when the module path cannot be had or is too long.
ConfigPath PathBesideModule(const char* name) {
  ConfigPath path;
  char module_path[MAX_PATH * 2] = {};
  DWORD length = 0;
  if (g_module_path_overridden.load()) {
    length = static_cast<DWORD>(std::strlen(g_module_path_override));
    std::memcpy(module_path, g_module_path_override, length + 1);
  } else {
    length = GetModuleFileNameA(AddonModule, module_path, sizeof(module_path));
  }
  if (length != 0 && length < sizeof(module_path)) {
    BuildPathBesideModule(module_path, name, path.text, sizeof(path.text));
  }
  return path;
}

bool FileExists(const ConfigPath& path) {
  return path.text[0] != '\0' && GetFileAttributesA(path.text) != INVALID_FILE_ATTRIBUTES;
}

bool IsPlainFile(const ConfigPath& path) {
  if (path.text[0] == '\0') return false;
  const DWORD attributes = GetFileAttributesA(path.text);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// True (and the variable removed from the process environment) when the one-shot tuning marker
// is set to exactly "1".
bool ConsumeTuningOnceMarker() {
  char value[4] = {};
  if (GetEnvironmentVariableA(kTuningOnceVariable, value, sizeof(value)) != 1 || value[0] != '1') return false;
  SetEnvironmentVariableA(kTuningOnceVariable, nullptr);
  return true;
}

const char* SaveStageName(AtomicWriteStage stage) {
  switch (stage) {
    case AtomicWriteStage::kTemporaryPath:
    case AtomicWriteStage::kOpen:
      return "open temporary file";
    case AtomicWriteStage::kWrite:
      return "write configuration";
    case AtomicWriteStage::kClose:
      return "close temporary file";
    default:
      return "replace configuration";
  }
}

// The schema of the configuration on disk now (0 when it does not read). The caller holds
// ConfigFileLock and the lock beside the configuration.
int32_t SchemaOnDisk(const ConfigPath& destination) {
  std::string bytes;
  return ReadWholeFile(destination.text, &bytes) ? ConfigTextSchema(bytes) : 0;
}

// How long a save waits for another game process's save of the same configuration; one holds the
// lock for a look at the file and a move only.
constexpr uint32_t kConfigurationLockWaitMs = 1000;

std::atomic<void (*)()> g_locked_step{nullptr};

// What the file work of one save did.
struct SaveFileWork {
  bool ok = false;
  int32_t newer_schema = 0;      // not written: the file on disk is of this newer schema
  unsigned long unreadable = 0;  // not written: the file could not be read at start-up
  const char* stage = nullptr;   // a failure outside the write itself (else the write's stage)
  AtomicWriteResult write;
};

// The file work of a save; the caller holds ConfigFileLock. The new text goes to a temporary file
// first; then, under the lock that every game process takes beside the configuration, the file on
// disk is looked at once more and replaced only when it is not of a newer schema, so that no
// other process's newer file can come between the look and the move. Nothing that fails here,
// an allocation included, keeps either lock or leaves the temporary file behind.
void WriteConfigurationFile(const ConfigPath& destination, const std::string& bytes, SaveFileWork* work) {
  SharedFileLock lock;
  bool prepared = false;
  try {
    work->unreadable = g_unreadable_error.load();
    if (work->unreadable != 0) return;
    if (destination.text[0] == '\0') {
      work->write.stage = AtomicWriteStage::kTemporaryPath;
      work->write.crt = ENOENT;
      work->write.win32 = ERROR_PATH_NOT_FOUND;
      return;
    }
    if (!PrepareAtomicWrite(destination.text, bytes, &work->write)) return;
    prepared = true;
    unsigned long lock_error = 0;
    if (!TakeSharedFileLock(destination.text, kConfigurationLockWaitMs, &lock, &lock_error)) {
      // Not written; the live settings stay as they are, and a later save writes them.
      work->stage = "lock configuration";
      work->write.crt = 0;
      work->write.win32 = lock_error;
      prepared = false;
      DiscardAtomicWrite(&work->write);
      return;
    }
    const int32_t schema = SchemaOnDisk(destination);
    if (schema > kCurrentConfigSchema) {
      work->newer_schema = schema;
      prepared = false;
      DiscardAtomicWrite(&work->write);
    } else {
      if (void (*step)() = g_locked_step.load()) step();
      prepared = false;
      work->ok = CommitAtomicWrite(destination.text, AtomicWriteMode::kReplaceExisting, &work->write);
    }
    ReleaseSharedFileLock(&lock);
  } catch (...) {
    ReleaseSharedFileLock(&lock);
    if (prepared) DiscardAtomicWrite(&work->write);
    work->ok = false;
    work->newer_schema = 0;
    work->stage = "check configuration";
    work->write.crt = ENOMEM;
    work->write.win32 = ERROR_NOT_ENOUGH_MEMORY;
  }
}

}  // namespace

void SetConfigurationLockedStepForTesting(void (*step)()) { g_locked_step.store(step); }

void ResetConfigurationSavesForTesting() {
  g_newer_schema_refusals.store(0);
  g_unreadable_error.store(0);
  g_unreadable_refusals.store(0);
  ConfigSaveFailureCount.store(0);
}

void SetConfigurationModulePathForTesting(const char* module_path) {
  if (module_path == nullptr || std::strlen(module_path) >= sizeof(g_module_path_override)) {
    g_module_path_overridden.store(false);
    return;
  }
  std::strcpy(g_module_path_override, module_path);
  g_module_path_overridden.store(true);
}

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
  // Both the copy and the default file are created only where no configuration exists: another
  // game process starting at the same moment may have made one already, and it is kept.
  if (source.text[0] != '\0') {
    std::string bytes;
    unsigned long error = 0;
    bool stream_ok = true;
    AtomicWriteResult write;
    bool ok = ReadWholeFile(source.text, &bytes, &stream_ok, &error);
    if (ok && !stream_ok) {
      ok = false;
      error = ERROR_READ_FAULT;
    }
    if (ok) {
      ok = WriteFileAtomically(config.text, bytes, AtomicWriteMode::kCreateOnly, &write);
      if (!ok) error = write.win32;
    }
    if (ok) {
      WriteLogLine("migrated legacy config %s to %s; legacy file retained", EscapedLogText(source.text).c_str(),
                   EscapedLogText(config.text).c_str());
    } else {
      WriteLogLine("failed to migrate legacy config %s to %s (error %lu); legacy file retained",
                   EscapedLogText(source.text).c_str(), EscapedLogText(config.text).c_str(), error);
    }
    return;
  }

  AtomicWriteResult write;
  if (!WriteFileAtomically(config.text, TextModeBytes(DefaultConfigurationText()), AtomicWriteMode::kCreateOnly,
                           &write)) {
    if (write.stage != AtomicWriteStage::kReplace || !FileExists(config)) {
      WriteLogLine("failed to create default config at %s; cascade remains disabled",
                   EscapedLogText(config.text).c_str());
    }
    return;
  }
  WriteLogLine("wrote default-on one-pass config to %s", EscapedLogText(config.text).c_str());
}

void LoadConfiguration() {
  const bool marker_consumed = ConsumeTuningOnceMarker();

  std::string bytes;
  const ConfigPath config = PathBesideModule(kConfigName);
  unsigned long read_error = 0;
  g_unreadable_error.store(0);
  bool opened = ReadWholeFile(config.text, &bytes, nullptr, &read_error);
  if (!opened && read_error != ERROR_FILE_NOT_FOUND && read_error != ERROR_PATH_NOT_FOUND &&
      IsPlainFile(config)) {
    // The user's file is there but another program keeps it from being read: whatever this
    // process would save is not what the user kept, so the file is left alone for the session.
    g_unreadable_error.store(read_error);
    WriteLogLine(
        "configuration %s exists but cannot be read (error %lu); it is kept unchanged and settings changed now "
        "last for this session only",
        EscapedLogText(config.text).c_str(), read_error);
  }
  for (size_t i = 0; !opened && i < 2; ++i) {
    const ConfigPath legacy = PathBesideModule(kLegacyNames[i]);
    if (ReadWholeFile(legacy.text, &bytes)) {
      opened = true;
      WriteLogLine("using legacy config %s because %s is unavailable", EscapedLogText(legacy.text).c_str(), kConfigName);
    }
  }
  const std::string_view text(bytes);
  const ConfigLoadResult result = LoadConfigurationText(opened ? &text : nullptr, marker_consumed);

  QVN_ProducerGateState.store(result.producer_gate_state);
  if (result.tuning_preserved) {
    g_kept_tuning = result.loaded_live;
    g_kept_cascade = result.loaded_cascade;
  }
  g_tuning_kept.store(result.tuning_preserved);

  if (result.needs_resave && g_unreadable_error.load() == 0) {
    // When safe neutral start replaced the loaded tuning for this start only, the file keeps it.
    const bool saved = SaveConfiguration();
    WriteLogLine("legacy config/provider-arm schema -> current schema: %s; source retained",
                 saved ? "saved atomically" : "SESSION_ONLY_SAVE_FAILED");
  }
}

bool SaveConfiguration() {
  SettingsGeneration.fetch_add(1);
  const ConfigPath destination = PathBesideModule(kConfigName);

  SettingsImage image{};
  EnterCriticalSection(&SettingsLock);
  if (g_tuning_kept.load()) {
    TakeSettingsSnapshot(KeptTuningWithLiveControlPlane(g_kept_tuning, LiveSettings), g_kept_cascade, &image);
  } else {
    TakeSettingsSnapshot(LiveSettings, CurrentCascadeSettings, &image);
  }
  LeaveCriticalSection(&SettingsLock);
  const std::string bytes = TextModeBytes(WriteSettingsText(true, image, LiveSettings));

  SaveFileWork work;
  EnterCriticalSection(&ConfigFileLock);
  WriteConfigurationFile(destination, bytes, &work);
  LastSaveFailed.exchange(work.ok ? 0 : 1);
  LeaveCriticalSection(&ConfigFileLock);

  if (work.newer_schema != 0) {
    const int32_t count = g_newer_schema_refusals.fetch_add(1) + 1;
    if (count <= 4 || count % 100 == 0) {
      WriteLogLine(
          "configuration save #%ld not written: %s has config_schema=%ld from a newer build and is kept "
          "unchanged; settings changed now last for this session only",
          static_cast<long>(count), EscapedLogText(destination.text).c_str(), static_cast<long>(work.newer_schema));
    }
  } else if (work.unreadable != 0) {
    const int32_t count = g_unreadable_refusals.fetch_add(1) + 1;
    if (count <= 4 || count % 100 == 0) {
      WriteLogLine(
          "configuration save #%ld not written: %s could not be read at start-up (error %lu) and is kept "
          "unchanged; settings changed now last for this session only",
          static_cast<long>(count), EscapedLogText(destination.text).c_str(), work.unreadable);
    }
  } else if (!work.ok) {
    const int32_t count = ConfigSaveFailureCount.fetch_add(1) + 1;
    if (count <= 4 || count % 100 == 0) {
      WriteLogLine("configuration save failure #%ld: stage=%s CRT=%d Win32=%lu destination=%s temporary=%s",
                   static_cast<long>(count),
                   work.stage != nullptr ? work.stage : SaveStageName(work.write.stage), work.write.crt,
                   work.write.win32, EscapedLogText(destination.text).c_str(),
                   EscapedLogText(work.write.temporary).c_str());
    }
  }
  return work.ok;
}

}  // namespace qvn
