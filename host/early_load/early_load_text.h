// The text side of the host's ReShade.ini early-load entry: decoding the file's bytes byte-exactly,
// finding the [ADDON] section's LoadFromDllMain key, and adding or removing this module's token in
// it while every other byte stays as it was. Pure functions over bytes; platform-neutral. The
// system ANSI code page is reached through an AnsiCodePage supplied by the caller.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvn {

// The module's token in LoadFromDllMain and the line written for a new key.
inline constexpr std::u16string_view kEarlyLoadModuleName = u"quorvane.addon64";
inline constexpr std::u16string_view kEarlyLoadKeyLine = u"LoadFromDllMain=quorvane.addon64";

// ReShade.ini larger than this is not read.
inline constexpr std::size_t kMaxIniFileBytes = 8u * 1024u * 1024u;

enum class IniTextEncoding : int32_t {
  Utf8 = 0,         // UTF-8 without byte-order mark
  Utf8Bom = 1,      // UTF-8 with EF BB BF
  Utf16Le = 2,      // UTF-16 little-endian with FF FE
  Utf16Be = 3,      // UTF-16 big-endian with FE FF
  AnsiCodePage = 4, // the system ANSI code page
};

// The system ANSI code page. `decode` must fail on bytes the code page does not define; `encode`
// must fail on any character that would need a best-fit or default character. Either may be null
// (then ANSI text is never accepted).
struct AnsiCodePage {
  bool (*decode)(std::string_view bytes, std::u16string* text) = nullptr;
  bool (*encode)(std::u16string_view text, std::string* bytes) = nullptr;
};

// A file as read and decoded.
struct DecodedIni {
  std::string bytes;      // the bytes as read
  std::u16string text;    // the text without byte-order mark
  IniTextEncoding encoding = IniTextEncoding::Utf8;
  bool existed = false;
};

// Strict UTF-8 (no overlong forms, no encoded surrogates, nothing above U+10FFFF) to UTF-16 and
// back. Encoding fails on an unpaired surrogate.
bool DecodeUtf8Strict(std::string_view bytes, std::u16string* text);
bool EncodeUtf8Strict(std::u16string_view text, std::string* bytes);

// No NUL code unit, every high surrogate followed by a low one, no lone low surrogate.
bool IsWellFormedUtf16(std::u16string_view text);

// Encodes `text` the way a file of `encoding` holds it (with its byte-order mark). False when a
// character cannot be encoded exactly.
bool EncodeIniText(std::u16string_view text, IniTextEncoding encoding, const AnsiCodePage& ansi, std::string* bytes);

// Decodes `bytes` into out->text and out->encoding (out->bytes and out->existed are left alone).
// False unless the text is well-formed and re-encodes to exactly the same bytes.
bool DecodeIniText(std::string_view bytes, const AnsiCodePage& ansi, DecodedIni* out);

// Where the [ADDON] section and its LoadFromDllMain key stand in the decoded text (indices in
// UTF-16 code units).
struct AddonSectionScan {
  bool section_found = false;
  bool key_found = false;
  std::size_t value_start = 0;  // just after the key's '='
  std::size_t value_end = 0;    // the end of that line's content, before its line break
  std::size_t section_end = 0;  // where the text after the [ADDON] section begins
  std::u16string line_break = u"\r\n";  // the text's first line break, CR LF when it has none
};

inline constexpr int kScanOk = 0;
inline constexpr int kScanMalformed = 1;
inline constexpr int kScanDuplicate = 2;

// 0 scanned, 1 a malformed section header, 2 two [ADDON] sections or two LoadFromDllMain keys.
int ScanAddonSection(std::u16string_view text, AddonSectionScan* scan);

// The tokens of a LoadFromDllMain value: ranges into the value, and the positions of the ','
// or ';' separators between them (one fewer than the tokens).
struct TokenRange {
  std::size_t start = 0;
  std::size_t end = 0;
};
struct TokenList {
  std::vector<TokenRange> tokens;
  std::vector<std::size_t> separators;
};

// False when the value ends inside double quotes.
bool SplitLoadFromDllMainTokens(std::u16string_view value, TokenList* list);

// True when the token (as split, untrimmed) names this module: a bare or double-quoted name or
// path whose last component is "quorvane.addon64", in any letter case.
bool TokenNamesThisModule(std::u16string_view token);

inline constexpr int kTokensMalformed = -1;
inline constexpr int kTokensUnchanged = 0;
inline constexpr int kTokensChanged = 1;

// Adds (add) or removes this module's token in a LoadFromDllMain value. Returns -1 (unclosed
// quote), 0 (unchanged) or 1 (changed; *new_value holds the new value).
int EditLoadFromDllMainTokens(std::u16string_view value, bool add, std::u16string* new_value);

// Result values of an edit (EarlyLoadEditResult).
inline constexpr int kEditWritten = 2;
inline constexpr int kEditNothingToChange = 1;
inline constexpr int kEditMalformed = -1;
inline constexpr int kEditDuplicate = -2;
inline constexpr int kEditConflict = -3;
inline constexpr int kEditFailure = -4;

// Edits the whole text: 2 changed (*new_text set), 1 nothing to change, -1 malformed, -2
// duplicates.
int EditLoadFromDllMainLine(std::u16string_view text, bool add, std::u16string* new_text);

// Status values of a read (EarlyLoadStatus).
inline constexpr int kStatusConfigured = 1;
inline constexpr int kStatusNotConfigured = 0;
inline constexpr int kStatusMissing = 2;
inline constexpr int kStatusMalformed = -1;
inline constexpr int kStatusDuplicate = -2;
inline constexpr int kStatusUnreadable = -3;

// The status of a file that was read whole: 1, 0, -1 or -2.
int EarlyLoadStatusOfBytes(std::string_view bytes, const AnsiCodePage& ansi);

// The text part of an edit of a file that was read whole (a missing file is empty bytes). Logs
// the rejections. Returns 2 with *new_bytes to be written, 1 nothing to change, -1 malformed or
// not encodable, -2 duplicates.
int PlanEarlyLoadEdit(std::string_view bytes, bool add, const AnsiCodePage& ansi, std::string* new_bytes);

// Set to 1 once an edit was written: the change applies at the next launch of the game.
extern std::atomic<int32_t> EarlyLoadEntryChanged;

}  // namespace qvn
