// The host's ReShade.ini early-load entry: the file beside this module, read and edited through
// the byte-exact text functions of early_load_text.h and replaced atomically with a backup.
#pragma once

#include <string>
#include <string_view>

namespace qvn {

// 1 configured (the entry names this module), 0 not configured, 2 ReShade.ini missing,
// -1 malformed or not re-encodable to the same bytes, -2 duplicate sections or keys,
// -3 unreadable. Reads the file on every call; takes no lock and logs nothing.
int ReadEarlyLoadStatus();

// Adds (add) or removes this module's token in the entry. 2 changed and written, 1 nothing to
// change, -1 malformed or not re-encodable, -2 duplicates, -3 the file changed, vanished or
// appeared during the edit, -4 failure. Takes no lock; for the discovery worker or a host thread.
int EditEarlyLoadEntry(bool add);

// The full path of `file_name` in this module's folder; false when the module path cannot be had
// or has no folder.
bool BuildModuleSiblingPath(const wchar_t* file_name, std::wstring* path);

// A whole file read for the entry: `missing` when it or its folder does not exist, else `error`
// is the Win32 error of a failed read (223 above the size limit, 38 for a short read).
struct IniFileBytes {
  std::string bytes;
  bool missing = false;
  unsigned long error = 0;
};
bool ReadIniBytes(const wchar_t* path, IniFileBytes* file);

// Seams of the file layer for tests; the real operations pass none.
struct EarlyLoadFileHooks {
  // Called once the temporary file is written and closed, before ReShade.ini is read again.
  void (*after_temporary_written)(void* context) = nullptr;
  // Stands in for ReplaceFileW: true on success, else *error holds the Win32 error.
  bool (*replace_file)(const wchar_t* replaced, const wchar_t* replacement, const wchar_t* backup,
                       unsigned long* error) = nullptr;
  void* context = nullptr;
};

// The operations on a given ReShade.ini path (null: no path).
int ReadEarlyLoadStatusAt(const wchar_t* ini_path);
int EditEarlyLoadEntryAt(const wchar_t* ini_path, bool add, const EarlyLoadFileHooks* hooks = nullptr);

// Writes `new_bytes` to a fresh temporary file beside `path` and puts it in place: over the old
// file with a backup when it existed (only while it still holds `first_bytes`), else as a new
// file that must not appear meanwhile. Returns 2, -3 or -4 as EditEarlyLoadEntry does.
int WriteIniFileAtomically(const wchar_t* path, std::string_view new_bytes, std::string_view first_bytes,
                           bool existed, const EarlyLoadFileHooks* hooks = nullptr);

}  // namespace qvn
