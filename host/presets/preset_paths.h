// Names and paths of the per-game preset and of the profile slots, and the display name a
// profile carries. Everything here is text work on paths given by the caller; the Windows side
// (presets.h) supplies the module, executable and environment values and touches the disk.
// Platform-neutral.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvn {

// Every preset and profile path is ANSI and built in a buffer of this size; a path that does not
// fit with its terminator is a failure.
constexpr std::size_t kPresetPathCapacity = 260;
// The executable stem keeps at most this many characters.
constexpr std::size_t kExecutableStemMaxLength = 127;
// A profile display name keeps at most this many characters.
constexpr std::size_t kProfileDisplayNameMaxLength = 63;
// Profile slots 0 to 4 (files profile-1.cfg to profile-5.cfg).
constexpr int32_t kProfileSlotCount = 5;
// Profile scope 1 is all games; every other value is this game.
constexpr int32_t kProfileScopeGlobal = 1;

// The stem of the executable at `exe_path` (a full path, 1 to 259 characters): its base name
// after the last backslash, cut before the last "." unless that "." is its first character, every
// character other than A-Z, a-z, 0-9, "_" and "-" replaced by "_", at most 127 characters; an
// empty result becomes "game". False (and `out` empty) when the path is empty or too long, or
// the buffer too small.
bool ExecutableStem(std::string_view exe_path, char* out, std::size_t size);

// The folder of the module at `module_path` (1 to 259 characters) with its trailing backslash:
// the path cut after its last backslash. False when the path is empty, too long or has no
// backslash, or the buffer is too small.
bool ModuleFolderOf(std::string_view module_path, char* out, std::size_t size);

// The per-game preset: folder "<module folder>quorvane-presets", file name "<stem>.cfg", path
// "<folder>\<file name>". `folder` may be null. False when any output does not fit.
bool FormatPresetPaths(const char* module_folder, const char* stem, char* folder,
                       std::size_t folder_size, char* path, std::size_t path_size, char* file_name,
                       std::size_t name_size);

// The profile base folder: "<local app data>\Quorvane\profiles" when `local_app_data` is 1 to 259
// characters, else "<module folder without its trailing backslash>\quorvane-profiles".
bool FormatProfileBase(const char* local_app_data, const char* module_folder, char* out,
                       std::size_t size);

// The folder of a scope inside the base ("<base>\global", or "<base>\games\<stem>") and the path
// of a slot's file inside it ("<scope folder>\profile-<slot + 1>.cfg"). False for a slot outside
// 0 to 4 or an output that does not fit; `path` may be null.
bool FormatProfilePaths(const char* base, int32_t scope, const char* stem, int32_t slot,
                        char* scope_folder, std::size_t folder_size, char* path,
                        std::size_t path_size);

// Where folder creation starts in `path`: after a leading drive letter, colon and backslash
// ("C:\"), else at the start.
std::size_t FirstCreatableFolderOffset(std::string_view path);

// The display name as a profile file stores it: printable ASCII other than "=" only (every other
// character dropped, so no line break can reach the file), leading blanks (spaces and tabs)
// dropped, each inner run of blanks turned into one space, trailing ones dropped, at most 63
// characters. A name with nothing left becomes "Profile <slot + 1>" (slot 0 to 4; any other
// value counts as slot 0).
std::string SanitizeProfileDisplayName(std::string_view typed, int32_t slot);

}  // namespace qvn
