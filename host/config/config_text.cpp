#include "host/config/config_text.h"

#include <cstring>

namespace qvn {

namespace {
constexpr char kEndOfFile = 0x1A;  // Ctrl-Z ends a file read in text mode
}  // namespace

bool ConfigTextLines::Next(std::string_view* line) {
  if (ended_) return false;
  std::size_t length = 0;
  while (length + 1 < kBufferSize) {
    if (position_ >= raw_.size() || raw_[position_] == kEndOfFile) {
      ended_ = true;
      break;
    }
    char c = raw_[position_++];
    if (c == '\r' && position_ < raw_.size() && raw_[position_] == '\n') {
      c = '\n';
      ++position_;
    }
    buffer_[length++] = c;
    if (c == '\n') break;
  }
  if (length == 0) return false;
  // The piece is used as a C string: it ends at its first NUL.
  const void* nul = std::memchr(buffer_, '\0', length);
  if (nul) length = static_cast<std::size_t>(static_cast<const char*>(nul) - buffer_);
  *line = std::string_view(buffer_, length);
  return true;
}

bool SplitConfigLine(std::string_view line, std::string_view* key, std::string_view* value) {
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return false;
  *key = line.substr(0, equals);
  *value = line.substr(equals + 1);
  return true;
}

}  // namespace qvn
