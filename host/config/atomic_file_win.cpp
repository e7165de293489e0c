// The Windows side of the atomic file write and the shared read.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "host/config/atomic_file.h"

namespace qvn {

namespace {

// Attempts of this process: every write gets a temporary name of its own.
std::atomic<uint32_t> g_attempt{0};
// A name left behind by an earlier process of the same id is skipped, a few times at most.
constexpr int kNameTries = 16;
// A target another process has open for a moment (reading it, or replacing it itself) refuses
// the move; it is tried again for about a tenth of a second before the write fails.
constexpr int kReplaceTries = 16;

bool IsTransientReplaceError(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

void Fail(AtomicWriteResult* result, AtomicWriteStage stage, int crt, unsigned long win32) {
  result->stage = stage;
  result->crt = crt;
  result->win32 = win32;
}

}  // namespace

bool PrepareAtomicWrite(const char* target, std::string_view bytes, AtomicWriteResult* result) {
  *result = AtomicWriteResult{};
  const uint32_t pid = GetCurrentProcessId();

  int fd = -1;
  for (int i = 0; i < kNameTries && fd < 0; ++i) {
    if (!FormatAtomicTemporaryPath(target, pid, g_attempt.fetch_add(1), result->temporary,
                                   sizeof(result->temporary))) {
      Fail(result, AtomicWriteStage::kTemporaryPath, ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE);
      return false;
    }
    errno = 0;
    _doserrno = 0;
    // Created new: a file of this name that already exists is never written into.
    fd = _open(result->temporary, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    Fail(result, AtomicWriteStage::kOpen, errno, static_cast<unsigned long>(_doserrno));
    return false;
  }

  std::size_t written = 0;
  while (written < bytes.size()) {
    const std::size_t chunk = bytes.size() - written < (1u << 20) ? bytes.size() - written : (1u << 20);
    const int n = _write(fd, bytes.data() + written, static_cast<unsigned>(chunk));
    if (n <= 0) {
      Fail(result, AtomicWriteStage::kWrite, errno, static_cast<unsigned long>(_doserrno));
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // On disk before it takes the target's name.
  if (result->stage == AtomicWriteStage::kNone && _commit(fd) != 0) {
    Fail(result, AtomicWriteStage::kWrite, errno, static_cast<unsigned long>(_doserrno));
  }
  if (_close(fd) != 0) Fail(result, AtomicWriteStage::kClose, errno, static_cast<unsigned long>(_doserrno));
  if (result->stage != AtomicWriteStage::kNone) {
    DiscardAtomicWrite(result);
    return false;
  }
  return true;
}

bool CommitAtomicWrite(const char* target, AtomicWriteMode mode, AtomicWriteResult* result) {
  const DWORD flags =
      MOVEFILE_WRITE_THROUGH | (mode == AtomicWriteMode::kReplaceExisting ? MOVEFILE_REPLACE_EXISTING : 0);
  for (int i = 0;; ++i) {
    if (MoveFileExA(result->temporary, target, flags)) return true;
    const DWORD error = GetLastError();
    if (i + 1 >= kReplaceTries || !IsTransientReplaceError(error)) {
      Fail(result, AtomicWriteStage::kReplace, 0, error);
      break;
    }
    Sleep(i < 4 ? 1 : 8);
  }
  DiscardAtomicWrite(result);
  return false;
}

void DiscardAtomicWrite(AtomicWriteResult* result) {
  const DWORD saved = GetLastError();
  DeleteFileA(result->temporary);
  SetLastError(saved);
}

bool WriteFileAtomically(const char* target, std::string_view bytes, AtomicWriteMode mode,
                         AtomicWriteResult* result) {
  AtomicWriteResult local;
  if (result == nullptr) result = &local;
  return PrepareAtomicWrite(target, bytes, result) && CommitAtomicWrite(target, mode, result);
}

bool TakeSharedFileLock(const char* target, uint32_t wait_ms, SharedFileLock* lock, unsigned long* error) {
  unsigned long local_error = 0;
  if (error == nullptr) error = &local_error;
  *error = 0;
  if (lock->handle != nullptr) {
    *error = ERROR_BUSY;
    return false;
  }
  char path[MAX_PATH];
  if (!FormatSharedLockPath(target, path, sizeof(path))) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return false;
  }
  const ULONGLONG deadline = GetTickCount64() + wait_ms;
  // Opened for reading only (a byte-range lock needs no more), so a lock file made read-only still
  // serves; shared with everyone, so that only the lock itself excludes.
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int i = 0;; ++i) {
    file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) break;
    const DWORD open_error = GetLastError();
    if (open_error != ERROR_SHARING_VIOLATION || GetTickCount64() >= deadline) {
      *error = open_error == ERROR_SHARING_VIOLATION ? ERROR_TIMEOUT : open_error;
      return false;
    }
    Sleep(i < 4 ? 0 : 1);
  }
  for (int i = 0;; ++i) {
    OVERLAPPED at{};
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) break;
    const DWORD lock_error = GetLastError();
    if (lock_error != ERROR_LOCK_VIOLATION || GetTickCount64() >= deadline) {
      CloseHandle(file);
      *error = lock_error == ERROR_LOCK_VIOLATION ? ERROR_TIMEOUT : lock_error;
      return false;
    }
    // The holder keeps it for one look at the target and one move: a short poll finds it free.
    Sleep(i < 4 ? 0 : 1);
  }
  lock->handle = file;
  return true;
}

void ReleaseSharedFileLock(SharedFileLock* lock) {
  if (lock->handle == nullptr) return;
  HANDLE file = static_cast<HANDLE>(lock->handle);
  lock->handle = nullptr;
  OVERLAPPED at{};
  UnlockFileEx(file, 0, 1, 0, &at);
  CloseHandle(file);
}

bool ReadWholeFile(const char* path, std::string* bytes, bool* stream_ok, unsigned long* error) {
  if (stream_ok) *stream_ok = true;
  if (error) *error = 0;
  bytes->clear();
  if (path == nullptr || path[0] == '\0') {
    if (error) *error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  // A file that another process is replacing at this moment refuses opens for a few milliseconds;
  // such a refusal is tried again like a refused replace.
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int i = 0;; ++i) {
    file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file != INVALID_HANDLE_VALUE) break;
    const DWORD open_error = GetLastError();
    if (i + 1 >= kReplaceTries || !IsTransientReplaceError(open_error)) {
      if (error) *error = open_error;
      return false;
    }
    Sleep(i < 4 ? 1 : 8);
  }
  char buffer[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, buffer, sizeof(buffer), &n, nullptr)) {
      if (stream_ok) *stream_ok = false;
      break;
    }
    if (n == 0) break;
    bytes->append(buffer, n);
  }
  if (!CloseHandle(file) && stream_ok) *stream_ok = false;
  return true;
}

}  // namespace qvn
