// The file side of the ReShade.ini early-load entry: finding the file beside this module, reading
// it whole, and putting an edited copy in place through a temporary file and ReplaceFileW.
#include "host/early_load/early_load_ini.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>

#include "host/early_load/early_load_text.h"
#include "host/log.h"
#include "platform/seh/seh_support.h"

// DecodeAnsi and EncodeAnsi pass char16_t buffers to the Win32 conversion calls as wchar_t, which
// works only while both types have the same size.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

namespace qvn {

namespace {

constexpr wchar_t kIniName[] = L"ReShade.ini";
constexpr DWORD kIoPieceBytes = 1024 * 1024;
constexpr int kNameAttempts = 32;
// BuildModuleSiblingPath starts with this capacity and doubles it up to the last one: 512, 1024
// and so on to 32768, seven tries at most.
constexpr DWORD kFirstModulePathCapacity = 512;
constexpr DWORD kLastModulePathCapacity = 32768;

// Process-wide counter of temporary and backup names.
std::atomic<uint32_t> g_name_counter{1};

// Converts in two passes, the first only to learn the length. MB_ERR_INVALID_CHARS makes an
// undefined byte sequence fail instead of being replaced, so an edit can't silently change text it
// could not read. Empty input is answered first because the API treats a zero length as an error.
bool DecodeAnsi(std::string_view bytes, std::u16string* text) {
  text->clear();
  if (bytes.empty()) return true;
  const int length = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                                         nullptr, 0);
  if (length <= 0) return false;
  text->resize(static_cast<std::size_t>(length));
  return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                             reinterpret_cast<wchar_t*>(text->data()), length) == length;
}

// Fails on a character that the code page can't hold. WC_NO_BEST_FIT_CHARS rules out look-alike
// substitutes, and used_default tells when the default character was put in instead, so a
// successful result holds no replaced characters.
bool EncodeAnsi(std::u16string_view text, std::string* bytes) {
  bytes->clear();
  if (text.empty()) return true;
  const wchar_t* wide = reinterpret_cast<const wchar_t*>(text.data());
  BOOL used_default = FALSE;
  const int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, static_cast<int>(text.size()), nullptr,
                                         0, nullptr, &used_default);
  if (length <= 0 || used_default) return false;
  bytes->resize(static_cast<std::size_t>(length));
  used_default = FALSE;
  return WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, static_cast<int>(text.size()), bytes->data(), length,
                             nullptr, &used_default) == length &&
         !used_default;
}

const AnsiCodePage kSystemAnsi{&DecodeAnsi, &EncodeAnsi};

// Writes upper-case hexadecimal, padded with zeros to at least `width` digits; a longer value is
// not cut. For example, 0x1A2B at width 8 gives 00001A2B. A 64-bit value needs at most 16 digits,
// so the buffer has room for each one.
void AppendHex(std::wstring* out, uint64_t value, int width) {
  char digits[17];
  const auto result = std::to_chars(digits, digits + sizeof(digits), value, 16);
  const int count = static_cast<int>(result.ptr - digits);
  for (int i = count; i < width; ++i) out->push_back(L'0');
  for (int i = 0; i < count; ++i) {
    const char c = digits[i];
    out->push_back(static_cast<wchar_t>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c));
  }
}

// A name beside `path` that no file has: P.quorvane-<kind>-<time>-<process>-<counter><extension>.
bool FindFreeName(const wchar_t* path, const wchar_t* kind, const wchar_t* extension, std::wstring* name) {
  // Each attempt takes a new counter value, so a retry gives another name even within the same
  // clock tick, and threads of this process don't build the same one.
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const uint64_t time = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    name->assign(path);
    name->append(L".quorvane-");
    name->append(kind);
    name->push_back(L'-');
    AppendHex(name, time, 16);
    name->push_back(L'-');
    AppendHex(name, GetCurrentProcessId(), 8);
    name->push_back(L'-');
    AppendHex(name, g_name_counter.fetch_add(1), 8);
    name->append(extension);
    // Only a not-found error shows that the name is free. Another failure, such as denied access,
    // may hide an existing file, so the next name is tried.
    if (GetFileAttributesW(name->c_str()) == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
    }
  }
  name->clear();
  return false;
}

// Advances by the count actually written, so a short write continues where it stopped. Empty input
// succeeds without a write.
bool WriteAll(HANDLE file, std::string_view bytes, DWORD* error) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, kIoPieceBytes));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + done, piece, &written, nullptr)) {
      *error = GetLastError();
      return false;
    }
    // A successful call that wrote nothing would keep this loop running forever, so it is turned
    // into an error.
    if (written == 0) {
      *error = ERROR_WRITE_FAULT;
      return false;
    }
    done += written;
  }
  return true;
}

// A hook replaces ReplaceFileW entirely. Its error code goes through the same path as a real one,
// so it can also set off the recovery for ERROR_UNABLE_TO_MOVE_REPLACEMENT_2.
bool CallReplaceFile(const wchar_t* replaced, const wchar_t* replacement, const wchar_t* backup,
                     const EarlyLoadFileHooks* hooks, DWORD* error) {
  if (hooks != nullptr && hooks->replace_file != nullptr) {
    unsigned long hook_error = 0;
    if (hooks->replace_file(replaced, replacement, backup, &hook_error)) return true;
    *error = hook_error;
    return false;
  }
  if (ReplaceFileW(replaced, replacement, backup, 0, nullptr, nullptr)) return true;
  *error = GetLastError();
  return false;
}

}  // namespace

bool BuildModuleSiblingPath(const wchar_t* file_name, std::wstring* path) {
  path->clear();
  HMODULE module = nullptr;
  // Looking the module up by this function's own address finds the binary that holds this code,
  // not the game's executable. The reference count stays unchanged, so there is nothing to
  // release.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<const wchar_t*>(&BuildModuleSiblingPath), &module)) {
    return false;
  }
  std::wstring buffer;
  for (DWORD capacity = kFirstModulePathCapacity;; capacity *= 2) {
    buffer.assign(capacity, L'\0');
    const DWORD length = GetModuleFileNameW(module, buffer.data(), capacity);
    if (length == 0) return false;
    // A path that doesn't fit is cut and the returned length equals the capacity, so only a
    // smaller length proves that the path is whole.
    if (length < capacity) {
      buffer.resize(length);
      break;
    }
    if (capacity >= kLastModulePathCapacity) return false;
  }
  const std::size_t separator = buffer.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return false;
  buffer.resize(separator + 1);
  buffer.append(file_name);
  *path = std::move(buffer);
  return true;
}

bool ReadIniBytes(const wchar_t* path, IniFileBytes* file) {
  *file = IniFileBytes{};
  // Full sharing keeps this read from failing when another program has the file open for writing.
  // It also means the contents can change afterwards, which is why WriteIniFileAtomically reads
  // them again before replacing.
  HANDLE handle = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    file->error = GetLastError();
    // Callers need the distinction: a missing file can be created by an edit, while any other open
    // error stops it.
    file->missing = file->error == ERROR_FILE_NOT_FOUND || file->error == ERROR_PATH_NOT_FOUND;
    return false;
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle, &size)) {
    file->error = GetLastError();
  } else if (size.QuadPart > static_cast<LONGLONG>(kMaxIniFileBytes)) {
    file->error = ERROR_FILE_TOO_LARGE;
  } else {
    file->bytes.resize(static_cast<std::size_t>(size.QuadPart));
    std::size_t done = 0;
    while (done < file->bytes.size()) {
      const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(file->bytes.size() - done, kIoPieceBytes));
      DWORD read = 0;
      if (!ReadFile(handle, file->bytes.data() + done, piece, &read, nullptr)) {
        file->error = GetLastError();
        break;
      }
      // The file became shorter than the size taken above. Its partial text must not pass for the
      // whole file, so this is an error.
      if (read == 0) {
        file->error = ERROR_HANDLE_EOF;
        break;
      }
      done += read;
    }
  }
  CloseHandle(handle);
  // The error field decides for all branches above. An empty file has no error and succeeds with
  // empty bytes, while a partly read one is cleared.
  if (file->error != 0) {
    file->bytes.clear();
    return false;
  }
  return true;
}

// Puts the complete text in a temporary file beside the target and flushes it before the target is
// touched, so a failed write leaves ReShade.ini as it was. The same folder also keeps both on one
// volume, as ReplaceFileW requires. kEditConflict means that the file no longer matches what the
// edit was planned from; kEditFailure covers the other errors.
int WriteIniFileAtomically(const wchar_t* path, std::string_view new_bytes, std::string_view first_bytes,
                           bool existed, const EarlyLoadFileHooks* hooks) {
  std::wstring temporary;
  if (!FindFreeName(path, L"temporary", L".tmp", &temporary)) return kEditFailure;

  // CREATE_NEW fails if the name was taken after FindFreeName looked, and the zero share mode
  // keeps others from opening the file until it is closed.
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    WriteLogLine("early-load config change failed while writing the flushed temporary file (Win32 %lu)",
                 static_cast<unsigned long>(GetLastError()));
    return kEditFailure;
  }
  DWORD error = 0;
  bool written = WriteAll(file, new_bytes, &error);
  if (written && !FlushFileBuffers(file)) {
    error = GetLastError();
    written = false;
  }
  // The file is closed in either case, but a close error is recorded only when no earlier step
  // failed, so the log shows the first cause.
  if (!CloseHandle(file) && written) {
    error = GetLastError();
    written = false;
  }
  if (!written) {
    DeleteFileW(temporary.c_str());
    WriteLogLine("early-load config change failed while writing the flushed temporary file (Win32 %lu)",
                 static_cast<unsigned long>(error));
    return kEditFailure;
  }
  // Runs before the conflict checks, so a change the hook makes to ReShade.ini is noticed by them.
  if (hooks != nullptr && hooks->after_temporary_written != nullptr) hooks->after_temporary_written(hooks->context);

  if (!existed) {
    // The edit was planned for a missing file, so one that exists now holds text the plan never
    // saw.
    if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) {
      DeleteFileW(temporary.c_str());
      WriteLogLine("early-load config creation aborted: ReShade.ini appeared during the edit");
      return kEditConflict;
    }
    // Without MOVEFILE_REPLACE_EXISTING: a file that appears now is never overwritten.
    if (MoveFileExW(temporary.c_str(), path, MOVEFILE_WRITE_THROUGH)) return kEditWritten;
    error = GetLastError();
    DeleteFileW(temporary.c_str());
    WriteLogLine("early-load atomic config creation failed (Win32 %lu)", static_cast<unsigned long>(error));
    // A file that appeared between the attribute check and the move gives the same conflict answer
    // as one found by the check.
    return (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) ? kEditConflict : kEditFailure;
  }

  IniFileBytes current;
  if (!ReadIniBytes(path, &current)) {
    DeleteFileW(temporary.c_str());
    WriteLogLine("early-load config change aborted: ReShade.ini became unreadable (Win32 %lu)", current.error);
    return current.missing ? kEditConflict : kEditFailure;
  }
  // The new text was derived from first_bytes, so replacing a file that differs would drop someone
  // else's change. Whole contents are compared, which also catches an edit that kept the size.
  if (current.bytes != first_bytes) {
    DeleteFileW(temporary.c_str());
    WriteLogLine("early-load config change aborted: ReShade.ini changed during the edit");
    return kEditConflict;
  }
  std::wstring backup;
  if (!FindFreeName(path, L"backup", L".bak", &backup)) {
    DeleteFileW(temporary.c_str());
    return kEditFailure;
  }
  if (CallReplaceFile(path, temporary.c_str(), backup.c_str(), hooks, &error)) {
    WriteLogLine("early-load backup saved beside ReShade.ini before atomic replacement");
    return kEditWritten;
  }
  if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
    // The old file was already renamed to the backup name when the new one could not take its
    // place: move it back so that ReShade.ini is still there as it was. Should that fail too, the
    // backup keeps the only copy of the old file and is left alone.
    MoveFileExW(backup.c_str(), path, MOVEFILE_WRITE_THROUGH);
  }
  DeleteFileW(temporary.c_str());
  WriteLogLine("early-load atomic replace failed (Win32 %lu); original ReShade.ini was not deliberately overwritten",
               static_cast<unsigned long>(error));
  return kEditFailure;
}

int ReadEarlyLoadStatusAt(const wchar_t* ini_path) {
  if (ini_path == nullptr) return kStatusUnreadable;
  IniFileBytes file;
  if (!ReadIniBytes(ini_path, &file)) return file.missing ? kStatusMissing : kStatusUnreadable;
  return EarlyLoadStatusOfBytes(file.bytes, kSystemAnsi);
}

int EditEarlyLoadEntryAt(const wchar_t* ini_path, bool add, const EarlyLoadFileHooks* hooks) {
  if (ini_path == nullptr) return kEditFailure;
  IniFileBytes file;
  // A missing file goes on as empty bytes with `existed` false, which later selects the move
  // instead of the replacement. Other read errors stop here, since unread text would otherwise be
  // planned over as if it were empty.
  bool existed = ReadIniBytes(ini_path, &file);
  if (!existed && !file.missing) {
    WriteLogLine("early-load config change failed while reading ReShade.ini (Win32 %lu)", file.error);
    return kEditFailure;
  }
  std::string new_bytes;
  const int planned = PlanEarlyLoadEdit(file.bytes, add, kSystemAnsi, &new_bytes);
  // Any other plan result is returned as it is, before a temporary file is made or the disk is
  // written.
  if (planned != kEditWritten) return planned;
  const int written = WriteIniFileAtomically(ini_path, new_bytes, file.bytes, existed, hooks);
  if (written == kEditWritten) {
    // Raised only once the new file is in place, so a conflict or failure leaves the flag
    // untouched.
    EarlyLoadEntryChanged.store(1);
    WriteLogLine("early-load config %s for next launch; exact unrelated text and tokens preserved; game restart required",
                 add ? "ENABLED" : "REMOVED");
  }
  return written;
}

// Called from the host's device and swapchain events: the file read keeps the game's last-error
// value, and a read that runs out of memory answers "unreadable" instead of throwing into the host.
int ReadEarlyLoadStatus() {
  const DWORD saved_error = GetLastError();
  // This answer stands when the path can't be built or the guarded body ends early.
  int status = kStatusUnreadable;
  GuardedInvoke([&] {
    std::wstring path;
    if (BuildModuleSiblingPath(kIniName, &path)) status = ReadEarlyLoadStatusAt(path.c_str());
  });
  SetLastError(saved_error);
  return status;
}

// Builds the same path as ReadEarlyLoadStatus, so the status and the edit concern the same file.
int EditEarlyLoadEntry(bool add) {
  std::wstring path;
  if (!BuildModuleSiblingPath(kIniName, &path)) return kEditFailure;
  return EditEarlyLoadEntryAt(path.c_str(), add);
}

}  // namespace qvn
