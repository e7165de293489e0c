/*
 * Defines the process-wide configuration state, plus one query that reports the neutral-start
 * setting only after the first load has published, so module-load defaults never count as
 * configured.
 */
#include "host/config/configuration.h"

#include "host/config/settings_records.h"

namespace qvn {

std::atomic<int32_t> NativeVulkanEffective{-1};
std::atomic<uint32_t> ConfigurationPublished{0};
std::atomic<uint64_t> SettingsGeneration{0};
std::atomic<uint32_t> NeuralPipelineArmed{0};
std::atomic<uint32_t> LastSaveFailed{0};
std::atomic<int32_t> ConfigSaveFailureCount{0};

bool IsSafeNeutralStartConfigured() {
  return ConfigurationPublished.load() != 0 && LoadLiveInt(LiveSettings.safe_neutral_start) != 0;
}

}  // namespace qvn
