/*
 * The variadic form hands its arguments to the va_list form, which formats into a stack buffer,
 * cut at 2047 characters.
 */
#include "tests/fuzz/fuzz_support.h"

#include <cstdarg>

#include "host/log.h"

namespace qvn {

void WriteLogLineV(const char* format, va_list args) {
  char message[2048];
  std::vsnprintf(message, sizeof message, format, args);
}

void WriteLogLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLogLineV(format, args);
  va_end(args);
}

}  // namespace qvn
