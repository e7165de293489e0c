/*
 * Builds the path names and the on-disk text for atomic writes with no system calls, measuring
 * each name in full before copying any of it, so a name is never truncated.
 */
#include <cstring>

#include "host/config/atomic_file.h"
#include "host/config/config_number.h"

namespace qvn {

bool FormatAtomicTemporaryPath(const char* target, uint32_t process_id, uint32_t attempt, char* out,
                               std::size_t size) {
  if (out == nullptr || size == 0) return false;
  // Emptied before the remaining checks, so each later false return leaves an empty string.
  out[0] = '\0';
  if (target == nullptr || target[0] == '\0') return false;
  char pid[16];
  char count[16];
  const std::size_t pid_digits = FormatInteger(pid, sizeof pid, process_id);
  const std::size_t count_digits = FormatInteger(count, sizeof count, attempt);
  const std::string_view parts[] = {target, ".", {pid, pid_digits}, ".", {count, count_digits}, ".tmp"};
  std::size_t length = 0;
  for (std::string_view part : parts) length += part.size();
  // The extra one is the terminator: "a.ini", process 42, attempt 7 gives "a.ini.42.7.tmp", 14
  // characters, so size must be at least 15.
  if (length + 1 > size) return false;
  char* at = out;
  for (std::string_view part : parts) {
    std::memcpy(at, part.data(), part.size());
    at += part.size();
  }
  *at = '\0';
  return true;
}

bool FormatSharedLockPath(const char* target, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  if (target == nullptr || target[0] == '\0') return false;
  constexpr std::string_view kSuffix = ".lock";
  const std::size_t length = std::strlen(target);
  // With a 260-byte buffer the longest target accepted is 254 characters.
  if (length + kSuffix.size() + 1 > size) return false;
  std::memcpy(out, target, length);
  std::memcpy(out + length, kSuffix.data(), kSuffix.size());
  out[length + kSuffix.size()] = '\0';
  return true;
}

std::string TextModeBytes(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    // An existing CR is not looked at, so CR LF input becomes CR CR LF.
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  return bytes;
}

}  // namespace qvn
