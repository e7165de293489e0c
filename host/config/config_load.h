// The start-up load of the configuration: turns the text of quorvane.cfg into the live settings,
// brings older files up to the current schema, applies safe neutral start, logs the summary of the
// effective settings and says whether the file must be rewritten. Platform-neutral: the Windows
// side opens the file, consumes the apply-tuning-once environment marker, publishes the producer
// gate and the hook mode, and performs the re-save.
#pragma once

#include <cstdint>
#include <string_view>

#include "gpu/cascade_settings.h"
#include "host/config/settings_records.h"

namespace qvn {

// Schema this build reads as current and writes.
constexpr int32_t kCurrentConfigSchema = 13;

// Values of QVN_ProducerGateState the load publishes.
constexpr uint32_t kProducerGateOpen = 1;
constexpr uint32_t kProducerGateClosed = 2;

struct ConfigLoadResult {
  // The file is not complete and current and must be rewritten.
  bool needs_resave = false;
  // kProducerGateOpen when `enabled` is on, else kProducerGateClosed.
  uint32_t producer_gate_state = kProducerGateClosed;
  // Safe neutral start replaced the loaded tuning in the live settings. The re-save must then
  // write `loaded_live` and `loaded_cascade`, so that the tuning saved in the file survives.
  bool tuning_preserved = false;
  // When `tuning_preserved`: the live record and the cascade just before the neutral reset.
  LiveSettingsRecord loaded_live{};
  AdaptiveCascadeSettings loaded_cascade{};
};

// What a re-save after a load writes from: the preserved tuning when safe neutral start replaced
// it in the live settings, else the live settings themselves.
inline const LiveSettingsRecord& ResaveSettings(const ConfigLoadResult& load) {
  return load.tuning_preserved ? load.loaded_live : LiveSettings;
}
inline const AdaptiveCascadeSettings& ResaveCascade(const ConfigLoadResult& load) {
  return load.tuning_preserved ? load.loaded_cascade : CurrentCascadeSettings;
}

// What a save writes from for the rest of a process whose tuning safe neutral start replaced:
// the tuning kept from the file (`kept`, the load's `loaded_live`) with the control plane as it
// is live now (`live`), so that the neutral tuning never reaches the file while changes of the
// hook mode, the master switch, the hotkey and the other control-plane settings still do.
LiveSettingsRecord KeptTuningWithLiveControlPlane(const LiveSettingsRecord& kept,
                                                  const LiveSettingsRecord& live);

// The config_schema that configuration text declares, read as the load reads it (the last
// convertible occurrence wins); 0 without one.
int32_t ConfigTextSchema(std::string_view file_text);

// Loads the configuration from `file_text`, the raw bytes of the configuration file that opened
// (null when none opened). `tuning_marker_consumed` is true when the process carried the
// apply-tuning-once marker and the caller removed it: safe neutral start then keeps the file's
// tuning for this start.
//
// Publishes LiveSettings, CurrentCascadeSettings, NativeVulkanEffective (only when it is still
// -1), NeuralPipelineArmed and SettingsGeneration, and sets ConfigurationPublished to 1 last.
// Logs the messages of the load and the summary (the caller logs the outcome of the re-save).
// Start-up only: runs before any other thread reads settings and takes no lock.
ConfigLoadResult LoadConfigurationText(const std::string_view* file_text,
                                       bool tuning_marker_consumed);

}  // namespace qvn
