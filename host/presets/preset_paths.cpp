/*
 * Turns module, executable and environment paths into the names of preset and profile files,
 * working on text alone and keeping no state between calls. ExecutableStem and ModuleFolderOf
 * supply the pieces FormatPresetPaths joins. Profile paths take two steps: FormatProfileBase picks
 * the root, then FormatProfilePaths adds the scope folder and the slot's file. The joining goes
 * through Join, which measures all parts before it writes. Display names take a separate route,
 * filtered character by character with a numbered name as fallback.
 */
#include "host/presets/preset_paths.h"

#include <cstring>
#include <initializer_list>

#include "host/config/config_number.h"

namespace qvn {

namespace {

constexpr std::string_view kPresetFolderName = "quorvane-presets";
constexpr std::string_view kPresetExtension = ".cfg";
constexpr std::string_view kLocalProfilesTail = "Quorvane\\profiles";
constexpr std::string_view kModuleProfilesName = "quorvane-profiles";
constexpr std::string_view kGlobalScopeFolder = "global";
constexpr std::string_view kGameScopeFolder = "games";
constexpr std::string_view kProfileFilePrefix = "profile-";
constexpr std::string_view kDefaultStem = "game";
constexpr std::string_view kUnnamedProfile = "Profile ";

// Concatenates the parts into `out`; false (and `out` empty when it has room) when the result
// with its terminator does not fit.
bool Join(char* out, std::size_t size, std::initializer_list<std::string_view> parts) {
  if (out == nullptr || size == 0) return false;
  std::size_t length = 0;
  for (std::string_view part : parts) length += part.size();
  if (length + 1 > size) {
    out[0] = '\0';
    return false;
  }
  // The parts are copied with memcpy, so none of them may overlap the output.
  char* at = out;
  for (std::string_view part : parts) {
    std::memcpy(at, part.data(), part.size());
    at += part.size();
  }
  *at = '\0';
  return true;
}

// A view has no terminator of its own, so one is added: 259 characters pass, 260 do not.
bool FitsPathLimit(std::string_view path) {
  return !path.empty() && path.size() + 1 <= kPresetPathCapacity;
}

// Plain ranges keep the result independent of the locale, and bytes above 127 fail whether char is
// signed or not.
bool IsStemCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Printable ASCII other than "=" (the space included).
bool IsKeptNameCharacter(char c) { return c >= 0x20 && c <= 0x7E && c != '='; }

}  // namespace

bool ExecutableStem(std::string_view exe_path, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  if (!FitsPathLimit(exe_path)) return false;
  std::string_view base = exe_path;
  const std::size_t slash = base.rfind('\\');
  if (slash != std::string_view::npos) base = base.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  // "C:\Games\My Game.v2.exe" loses just ".exe" and ends as "My_Game_v2"; a base name of ".exe" is
  // kept whole and ends as "_exe".
  if (dot != std::string_view::npos && dot != 0) base = base.substr(0, dot);
  if (base.size() > kExecutableStemMaxLength) base = base.substr(0, kExecutableStemMaxLength);
  // The base name is empty when the path ends in a backslash.
  if (base.empty()) return Join(out, size, {kDefaultStem});
  if (base.size() + 1 > size) return false;
  for (std::size_t i = 0; i < base.size(); ++i) out[i] = IsStemCharacter(base[i]) ? base[i] : '_';
  out[base.size()] = '\0';
  return true;
}

bool ModuleFolderOf(std::string_view module_path, char* out, std::size_t size) {
  if (out != nullptr && size != 0) out[0] = '\0';
  if (!FitsPathLimit(module_path)) return false;
  const std::size_t slash = module_path.rfind('\\');
  if (slash == std::string_view::npos) return false;
  return Join(out, size, {module_path.substr(0, slash + 1)});
}

bool FormatPresetPaths(const char* module_folder, const char* stem, char* folder,
                       std::size_t folder_size, char* path, std::size_t path_size, char* file_name,
                       std::size_t name_size) {
  if (module_folder == nullptr || stem == nullptr) return false;
  char built_folder[kPresetPathCapacity];
  if (!Join(built_folder, sizeof built_folder, {module_folder, kPresetFolderName})) return false;
  if (folder != nullptr && !Join(folder, folder_size, {built_folder})) return false;
  if (!Join(file_name, name_size, {stem, kPresetExtension})) return false;
  // Reads back the name written one step earlier; a null or short `file_name` has already failed
  // there.
  return Join(path, path_size, {built_folder, "\\", file_name});
}

bool FormatProfileBase(const char* local_app_data, const char* module_folder, char* out,
                       std::size_t size) {
  const std::string_view local = local_app_data != nullptr ? local_app_data : "";
  // Once the variable has a usable length there is no second choice: a 250-character value needs
  // 269 bytes with the tail and terminator, so the call fails instead of trying the module folder.
  if (FitsPathLimit(local)) return Join(out, size, {local, "\\", kLocalProfilesTail});
  std::string_view folder = module_folder != nullptr ? module_folder : "";
  if (folder.empty()) {
    if (out != nullptr && size != 0) out[0] = '\0';
    return false;
  }
  // The join below adds its own backslash, so a trailing one would be doubled.
  if (folder.back() == '\\') folder.remove_suffix(1);
  return Join(out, size, {folder, "\\", kModuleProfilesName});
}

bool FormatProfilePaths(const char* base, int32_t scope, const char* stem, int32_t slot,
                        char* scope_folder, std::size_t folder_size, char* path,
                        std::size_t path_size) {
  if (base == nullptr || slot < 0 || slot >= kProfileSlotCount) return false;
  bool ok = false;
  if (scope == kProfileScopeGlobal) {
    ok = Join(scope_folder, folder_size, {base, "\\", kGlobalScopeFolder});
  } else {
    ok = stem != nullptr &&
         Join(scope_folder, folder_size, {base, "\\", kGameScopeFolder, "\\", stem});
  }
  // A null `path` asks for the scope folder alone, so success is already decided here.
  if (!ok || path == nullptr) return ok;
  char number[4];
  // The slot check above keeps the number between 1 and 5. The returned digit count bounds the
  // view used in the join.
  const std::size_t digits = FormatInteger(number, sizeof number, slot + 1);
  return Join(path, path_size,
              {scope_folder, "\\", kProfileFilePrefix, std::string_view(number, digits),
               kPresetExtension});
}

std::size_t FirstCreatableFolderOffset(std::string_view path) {
  // A drive root cannot be created, so creation has to begin behind it.
  const bool drive = path.size() >= 3 &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':' && path[2] == '\\';
  return drive ? 3 : 0;
}

std::string SanitizeProfileDisplayName(std::string_view typed, int32_t slot) {
  std::string name;
  bool blank_pending = false;
  for (char c : typed) {
    if (IsBlank(c)) {
      // A blank is remembered, not written, and only once the name has text. Leading blanks
      // therefore vanish, and trailing ones are never flushed: "  a \t =b " becomes "a b".
      blank_pending = !name.empty();
      continue;
    }
    if (!IsKeptNameCharacter(c)) continue;
    // The pending space and its character are counted together. With 62 characters kept, a space
    // plus a letter would make 64, so both are left out and the name cannot end in a space.
    const std::size_t needed = (blank_pending ? 1 : 0) + 1;
    if (name.size() + needed > kProfileDisplayNameMaxLength) break;
    if (blank_pending) name += ' ';
    name += c;
    blank_pending = false;
  }
  if (!name.empty()) return name;
  char number[4];
  const int32_t shown = slot >= 0 && slot < kProfileSlotCount ? slot + 1 : 1;
  const std::size_t digits = FormatInteger(number, sizeof number, shown);
  name = kUnnamedProfile;
  name.append(number, digits);
  return name;
}

}  // namespace qvn
