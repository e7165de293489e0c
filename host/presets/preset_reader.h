// The preset text reader: turns the bytes of a shared per-game preset or of a profile slot (the
// preset mode of the settings text) into a SettingsProfile and decides whether the file is a
// complete preset of a schema this build knows (1 to 10, 12 and 13). Older schemas are migrated:
// what a file of that schema cannot be trusted for is reset. Platform-neutral; the Windows side
// (presets.h) opens the file under ConfigFileLock and hands the bytes here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/config/settings_records.h"

namespace qvn {

// Schema written into presets and profiles by this build.
constexpr int32_t kCurrentPresetSchema = 13;

// Reads `raw_bytes` (the file as stored, line ends included) into `profile`, which starts from
// InitDefaultSettingsProfile. `stream_ok` is false when reading the file ended in an error or
// closing it failed; such a file is never accepted. Returns true when the preset is accepted;
// on false the profile is partly filled and must be discarded. Writes no log line and touches no
// live setting.
bool ReadPresetText(std::string_view raw_bytes, bool stream_ok, SettingsProfile& profile);

// The display name of the profile of slot `slot` whose file holds `raw_bytes`: its last display
// name line, sanitised as a stored name is (so nothing but printable ASCII comes out), or
// "Profile <slot + 1>" when it has none or nothing of it is left.
std::string ProfileDisplayNameOf(std::string_view raw_bytes, int32_t slot);

}  // namespace qvn
