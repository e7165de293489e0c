#include "host/config/configuration.h"

namespace qvn {

std::atomic<int32_t> NativeVulkanEffective{-1};
std::atomic<uint32_t> ConfigurationPublished{0};

void MigrateLegacyConfiguration() {}

void LoadConfiguration() {}

bool IsSafeNeutralStartConfigured() { return false; }

}  // namespace qvn
