// The add-on's one log: quorvane.log beside the module, with the host's log as the fallback.
// Safe from any thread at any time after DLL attach; it never throws and keeps the thread's
// last-error value.
#pragma once

#include <cstdarg>

#include "host/rate_limit.h"

namespace qvn {

#if defined(__clang__)
#define QVN_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define QVN_PRINTF_FORMAT(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#endif

void WriteLogLine(const char* format, ...) QVN_PRINTF_FORMAT(1, 2);
void WriteLogLineV(const char* format, va_list args);

// Start-up: sets the log path beside the module and truncates the file. Returns false when the
// path cannot be built (every message then goes to the host's log).
bool StartLogFile();

// The log path, empty before StartLogFile.
const char* GetLogPath();

}  // namespace qvn
