/*
 * Formats a message into a stack buffer and appends it, with a time stamp, to a file that is
 * opened and closed for each line. If that fails, the message goes to the host's log function when
 * one is set, preceded once per process by a notice. StartLogFile sets the path that the writers
 * read.
 */
#include "host/log.h"

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "host/addon_state.h"
#include "host/locks.h"
#include "host/log_path.h"

namespace qvn {

namespace {

char g_log_path_storage[kLogPathCapacity];
std::atomic<const char*> g_log_path{""};
std::atomic<uint32_t> g_host_log_notice_sent{0};

constexpr size_t kMessageBufferBytes = 2048;
constexpr size_t kNoticeBufferBytes = 420;

// Appends one line to the file; returns 0 on success, else the open's error code (0 when the
// open succeeded but the write or the close failed) with *ok false.
bool AppendLine(const char* path, const char* message, int* error_code) {
  // Taken before the lock, so lines from competing threads can land slightly out of time order.
  SYSTEMTIME now;
  GetLocalTime(&now);
  *error_code = 0;
  bool ok = false;
  EnterCriticalSection(&LogLock);
  // Cleared so that a stale value from earlier code is not reported as the open's error.
  errno = 0;
  FILE* file = path[0] != '\0' ? std::fopen(path, "a") : nullptr;
  if (file == nullptr) {
    *error_code = path[0] != '\0' ? errno : ENOENT;
  } else {
    int written = std::fprintf(file, "%02u:%02u:%02u.%03u  %s\n", static_cast<unsigned>(now.wHour),
                               static_cast<unsigned>(now.wMinute), static_cast<unsigned>(now.wSecond),
                               static_cast<unsigned>(now.wMilliseconds), message);
    // Buffered text may reach the file only here, so a failed close counts as a failed write.
    int closed = std::fclose(file);
    ok = written >= 0 && closed == 0;
  }
  LeaveCriticalSection(&LogLock);
  return ok;
}

}  // namespace

const char* GetLogPath() { return g_log_path.load(); }

bool StartLogFile() {
  char module_path[MAX_PATH * 2] = {};
  DWORD length = GetModuleFileNameA(AddonModule, module_path, sizeof(module_path));
  // A result equal to the buffer size means the path was cut.
  if (length == 0 || length >= sizeof(module_path)) return false;
  if (!BuildPathBesideModule(module_path, "quorvane.log", g_log_path_storage, sizeof(g_log_path_storage))) {
    return false;
  }
  // Published after the storage is completely built, so other threads never read a partial path.
  g_log_path.store(g_log_path_storage);
  // Every process starts with an empty log.
  if (FILE* file = std::fopen(g_log_path_storage, "w")) std::fclose(file);
  return true;
}

void WriteLogLineV(const char* format, va_list args) {
  // Saved first, because the file and host calls below can change it.
  DWORD saved_error = GetLastError();
  char message[kMessageBufferBytes];
  // Longer messages are cut to 2,047 characters plus the terminator.
  int formatted = std::vsnprintf(message, sizeof(message), format, args);
  if (formatted < 0) message[0] = '\0';

  const char* path = g_log_path.load();
  int error_code = 0;
  if (!AppendLine(path, message, &error_code)) {
    hostabi::PFN_ReShadeLogMessage host_log = HostEntryPoints.LogMessage.load();
    if (host_log != nullptr) {
      uint32_t expected = 0;
      // The exchange succeeds for one thread only, so concurrent failures still send a single
      // notice.
      if (g_host_log_notice_sent.compare_exchange_strong(expected, 1)) {
        char notice[kNoticeBufferBytes];
        std::snprintf(notice, sizeof(notice),
                      "QVN file log unavailable: path=%s errno=%d; diagnostics continue in ReShade.log", path,
                      error_code);
        host_log(AddonModule, hostabi::log_warning, notice);
      }
      host_log(AddonModule, hostabi::log_info, message);
    }
  }
  SetLastError(saved_error);
}

void WriteLogLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLogLineV(format, args);
  va_end(args);
}

}  // namespace qvn
