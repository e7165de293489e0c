// What the stand-in configuration save of the preset tests records.
#pragma once

#include <atomic>

namespace qvntest {

extern std::atomic<int> ConfigurationSaves;
extern std::atomic<bool> ConfigurationSaveResult;

}  // namespace qvntest
