// Loading and migration of the configuration file, and the process-wide values published by the
// load that other parts of the add-on read before and after start-up.
#pragma once

#include <atomic>
#include <cstdint>

namespace qvn {

// native_vulkan_enabled in effect for this process: -1 until the first load, then 0 or 1.
extern std::atomic<int32_t> NativeVulkanEffective;

// Set once the first load has published its values into the live settings. Before that, no
// configured value (hook mode included) is known.
extern std::atomic<uint32_t> ConfigurationPublished;

// Moves a configuration left by an earlier product name into place (start-up only).
void MigrateLegacyConfiguration();

// Reads the configuration beside the module and publishes it (start-up only).
void LoadConfiguration();

// The loaded value of safe_neutral_start (false until the configuration was published).
bool IsSafeNeutralStartConfigured();

}  // namespace qvn
