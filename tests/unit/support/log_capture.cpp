/*
 * Stands in for the host logger: each message is formatted into a 2048-byte stack buffer, so
 * longer text is cut, then appended to one process-wide list under a mutex. Readers get a copy, so
 * a test can search it while other threads log. Lines stay until ClearCapturedLog.
 */
#include "tests/unit/support/log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "host/log.h"

namespace {
std::mutex g_mutex;
std::vector<std::string> g_lines;
}  // namespace

namespace qvn {

void WriteLogLineV(const char* format, va_list args) {
  char message[2048];
  std::vsnprintf(message, sizeof(message), format, args);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.emplace_back(message);
}

void WriteLogLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLogLineV(format, args);
  va_end(args);
}

}  // namespace qvn

namespace qvntest {

std::vector<std::string> CapturedLogLines() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

void ClearCapturedLog() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
}

bool LogContains(const std::string& text) {
  for (const std::string& line : CapturedLogLines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace qvntest
