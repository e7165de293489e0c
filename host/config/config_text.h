// Line reading of the settings text files (the configuration, presets and profiles). Lines come
// out exactly as the C runtime's text-mode fgets with a 256-byte buffer gives them from the raw
// bytes of the file, so a file reads the same whichever runtime the add-on is loaded next to.
// Platform-neutral.
#pragma once

#include <cstddef>
#include <string_view>

namespace qvn {

// Splits raw file bytes into lines:
// - CR LF becomes LF (a lone CR stays as it is);
// - a Ctrl-Z byte (0x1A) ends the file;
// - a line is at most 255 bytes: a longer one continues as further pieces, each a line of its
//   own; every piece that reaches the line end keeps its LF;
// - each piece is then handled as a C string, so it ends at its first NUL byte.
// The view returned by Next stays valid until the next call of Next or the end of the object.
class ConfigTextLines {
 public:
  static constexpr std::size_t kBufferSize = 256;

  explicit ConfigTextLines(std::string_view raw_file_bytes) : raw_(raw_file_bytes) {}
  ConfigTextLines(const ConfigTextLines&) = delete;
  ConfigTextLines& operator=(const ConfigTextLines&) = delete;

  // The next line; false at the end of the file.
  bool Next(std::string_view* line);

 private:
  std::string_view raw_;
  std::size_t position_ = 0;
  bool ended_ = false;
  char buffer_[kBufferSize];
};

// Splits a line at its first '=': the key is every byte before it (compared byte-exactly, no
// trimming), the value everything after it, the line end included. False when the line has no
// '=' (such lines are ignored).
bool SplitConfigLine(std::string_view line, std::string_view* key, std::string_view* value);

}  // namespace qvn
