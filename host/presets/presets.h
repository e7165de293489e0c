// Shared per-game presets and profile slots on disk: where they live, their export (temporary
// file and atomic replacement under ConfigFileLock), their reading and their live application.
// The per-game preset lives beside the module in "quorvane-presets"; the five profile slots per
// scope under the user's local application-data folder (or beside the module without one).
// Paths are built only from the module folder, the executable's stem, the scope and the slot
// number; a typed display name never reaches a path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "control/settings_apply/settings_apply.h"
#include "host/config/settings_records.h"
#include "host/presets/preset_paths.h"

namespace qvn {

// Formats the per-game preset path and its file name; with `create_folder` it also creates the
// preset folder (one level), which must then be a directory. True when both were formatted (and,
// when asked, the folder is there).
bool BuildPresetPath(char* path, std::size_t path_size, char* file_name, std::size_t name_size,
                     bool create_folder);

// Formats the file of profile `slot` (0 to 4) in `scope` (1 all games, else this game). With
// `create_folders` every level of the base folder (after a leading "X:\"), the "games" folder of
// the this-game scope and the scope folder are created, and each must then be a directory.
bool BuildProfilePath(int32_t scope, int32_t slot, char* path, std::size_t path_size,
                      bool create_folders);

// Writes the live settings (everything but the master switch) to `path`, or to the per-game preset
// (its folder created) when `path` is null or empty; an explicit path's folder must exist. With a
// display name the file is a profile of slot `profile_slot` and ends with its sanitised name
// (an empty one stored as "Profile <slot + 1>"). True when the file was replaced; on failure the
// previous file is left as it was.
bool ExportPreset(const char* path, const char* display_name, int32_t profile_slot);

// One profile slot as a list shows it: whether its file exists and reads, and its display name
// (printable ASCII only; "Profile <slot + 1>" for a file without one).
struct ProfileSlotInfo {
  bool present = false;
  char display_name[64] = {};
};

// Lists the five slots of `scope` (1 all games, else this game) in slot order, reading each file
// under ConfigFileLock; nothing is created. False when the slot paths cannot be built (then every
// slot is absent).
bool ListProfiles(int32_t scope, ProfileSlotInfo (&slots)[kProfileSlotCount]);

// Reads a preset into `profile` (the per-game preset when `explicit_path` is null or empty). The
// path used is left in `path` for the caller's log line, also on failure. True when the file was
// read and accepted.
bool ReadPresetFile(SettingsProfile& profile, char* path, std::size_t path_size,
                    const char* explicit_path);

// Reads a preset (the per-game one when `path` is null) and applies it live; with `reexport` a
// load that applied or matched also rewrites the per-game preset, so that a loaded profile
// becomes this game's preset. kNotReady also stands for a file that could not be read.
LiveSettingResult LoadPreset(const char* path, bool reexport);

// Fills `profile` from the live settings under SettingsLock.
void SnapshotSettingsProfile(SettingsProfile& profile);

// Tests only: the module path the preset and profile paths are built from, in place of this
// module's own (null restores it).
void SetPresetModulePathForTesting(const char* module_path);

}  // namespace qvn
