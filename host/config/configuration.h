// The configuration's process-wide state, and the start-up and save entry points that the
// Windows side of the add-on implements over the platform-neutral loader and writer.
#pragma once

#include <atomic>
#include <cstdint>

namespace qvn {

// native_vulkan_enabled in effect for this process: -1 until the first load, then 0 or 1.
extern std::atomic<int32_t> NativeVulkanEffective;
// Set once the first load has published its values into the live settings. Before that no
// configured value (the hook mode included) is known.
extern std::atomic<uint32_t> ConfigurationPublished;
// Counts loads and saves.
extern std::atomic<uint64_t> SettingsGeneration;
// The neural wrapping switch; the load sets it from `enabled`.
extern std::atomic<uint32_t> NeuralPipelineArmed;
// 1 when the last save failed; the number of failed saves of the process.
extern std::atomic<uint32_t> LastSaveFailed;
extern std::atomic<int32_t> ConfigSaveFailureCount;

// Start-up only: creates quorvane.cfg from a legacy file or the default text when it is missing.
void MigrateLegacyConfiguration();
// Start-up only: reads quorvane.cfg (or a legacy file), publishes the live settings, logs the
// summary and re-saves when the file is not complete and current.
void LoadConfiguration();
// Writes the live settings to quorvane.cfg atomically; true when the file was replaced. A file of
// a newer schema is never replaced: the last look at it and the move are one step under the lock
// that game processes share beside it (quorvane.cfg.lock). A save that cannot take that lock
// within a second writes nothing and logs the failure; the live settings stay as they are.
bool SaveConfiguration();

// Tests only: the module path the configuration files are found beside, in place of this
// module's own (null restores it).
void SetConfigurationModulePathForTesting(const char* module_path);

// Tests only: a step that every save runs while it holds both configuration locks, after it found
// the file on disk replaceable and right before it moves its own file over it (null removes it).
void SetConfigurationLockedStepForTesting(void (*step)());

// Tests only: the save counts and the start-up facts a fresh process begins with (no refused or
// failed save yet, the file not found unreadable), so each test sees its saves' first log lines.
void ResetConfigurationSavesForTesting();

// The loaded value of safe_neutral_start (false until the configuration was published).
bool IsSafeNeutralStartConfigured();

}  // namespace qvn
