// The add-on's one log: quorvane.log beside the module, with the host's log as the fallback.
// Safe from any thread at any time after DLL attach; it never throws and keeps the thread's
// last-error value.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>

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

// Text that comes from outside (NGX parameter names, module paths, configuration values) is
// logged through one of these, never with a bare %s or %ls: a CR or LF in it would otherwise start
// a forged line. The escaped text is plain printable ASCII: CR, LF and tab become "\r", "\n" and
// "\t"; every other byte below 0x20, 0x7F and every byte from 0x80 up becomes "\xHH"; a wide
// text's units from 0x80 up become "\uHHHH". Backslashes stay as they are, so paths read as
// paths. The result goes into the caller's buffer (no heap) and is always terminated; a text that
// does not fit is cut before the first escape that would not fit and ends in "...". A null text
// gives "(null)". Each returns `out`.
inline const char* EscapeLogText(const char* text, char* out, size_t capacity);
inline const char* EscapeLogText(const wchar_t* text, char* out, size_t capacity);
// The same for `length` units that need not be terminated.
inline const char* EscapeLogText(const char* text, size_t length, char* out, size_t capacity);
inline const char* EscapeLogText(const wchar_t* text, size_t length, char* out, size_t capacity);

// An escaped copy of outside text on the caller's stack, for one log call:
//   WriteLogLine("... path=%s", EscapedLogText(path).c_str());
class EscapedLogText {
 public:
  static constexpr size_t kCapacity = 1024;
  explicit EscapedLogText(const char* text) { EscapeLogText(text, text_, kCapacity); }
  explicit EscapedLogText(const wchar_t* text) { EscapeLogText(text, text_, kCapacity); }
  EscapedLogText(const char* text, size_t length) { EscapeLogText(text, length, text_, kCapacity); }
  EscapedLogText(const wchar_t* text, size_t length) { EscapeLogText(text, length, text_, kCapacity); }
  EscapedLogText(const EscapedLogText&) = delete;
  EscapedLogText& operator=(const EscapedLogText&) = delete;
  const char* c_str() const { return text_; }

 private:
  char text_[kCapacity];
};

namespace log_text_detail {

// Appends the escaped form of one unit; false, with nothing written, when it would not leave room
// for the "..." mark and the terminator.
inline bool AppendEscaped(uint32_t unit, bool wide, char* out, size_t capacity, size_t* used) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char piece[10];
  size_t n = 0;
  auto hex = [&](int digits) {
    for (int d = digits - 1; d >= 0; --d) piece[n++] = kHex[(unit >> (4 * d)) & 0xF];
  };
  if (unit >= 0x20 && unit < 0x7F) {
    piece[n++] = static_cast<char>(unit);
  } else if (unit == '\r' || unit == '\n' || unit == '\t') {
    piece[n++] = '\\';
    piece[n++] = unit == '\r' ? 'r' : unit == '\n' ? 'n' : 't';
  } else if (wide && unit > 0xFFFF) {
    piece[n++] = '\\';
    piece[n++] = 'U';
    hex(8);
  } else if (wide && unit >= 0x80) {
    piece[n++] = '\\';
    piece[n++] = 'u';
    hex(4);
  } else {
    piece[n++] = '\\';
    piece[n++] = 'x';
    hex(2);
  }
  if (*used + n + 4 > capacity) return false;
  for (size_t i = 0; i < n; ++i) out[(*used)++] = piece[i];
  return true;
}

template <typename Unit>
const char* Escape(const Unit* text, size_t length, bool counted, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return out;
  size_t used = 0;
  if (text == nullptr) {
    for (const char* p = "(null)"; *p != '\0' && used + 1 < capacity; ++p) out[used++] = *p;
    out[used] = '\0';
    return out;
  }
  for (size_t i = 0; counted ? i < length : text[i] != 0; ++i) {
    const uint32_t unit = static_cast<uint32_t>(static_cast<std::make_unsigned_t<Unit>>(text[i]));
    if (!AppendEscaped(unit, sizeof(Unit) > 1, out, capacity, &used)) {
      for (int k = 0; k < 3 && used + 1 < capacity; ++k) out[used++] = '.';
      break;
    }
  }
  out[used] = '\0';
  return out;
}

}  // namespace log_text_detail

inline const char* EscapeLogText(const char* text, char* out, size_t capacity) {
  return log_text_detail::Escape(text, 0, false, out, capacity);
}
inline const char* EscapeLogText(const wchar_t* text, char* out, size_t capacity) {
  return log_text_detail::Escape(text, 0, false, out, capacity);
}
inline const char* EscapeLogText(const char* text, size_t length, char* out, size_t capacity) {
  return log_text_detail::Escape(text, length, true, out, capacity);
}
inline const char* EscapeLogText(const wchar_t* text, size_t length, char* out, size_t capacity) {
  return log_text_detail::Escape(text, length, true, out, capacity);
}

}  // namespace qvn
