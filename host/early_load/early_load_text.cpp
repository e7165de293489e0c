/*
 * Turns the bytes of an INI file into UTF-16 text, finds the value of one key in one section,
 * edits its token list and encodes the result as the file was encoded. PlanEarlyLoadEdit runs that
 * whole path, while EarlyLoadStatusOfBytes stops after reading the tokens. Both go through
 * DecodeIniText, ScanAddonSection and the token splitter, so they agree on which files are
 * malformed or hold duplicates. Positions found by the scan are indices into the decoded text, and
 * an edit splices there, leaving the text around it as it was. Input that cannot be reproduced
 * byte for byte is refused before anything is edited.
 */
#include "host/early_load/early_load_text.h"

#include "host/log.h"

namespace qvn {

std::atomic<int32_t> EarlyLoadEntryChanged{0};

namespace {

constexpr std::u16string_view kAddonSectionName = u"ADDON";
constexpr std::u16string_view kLoadFromDllMainKey = u"LoadFromDllMain";
constexpr std::u16string_view kAddonHeader = u"[ADDON]";

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }
bool IsLineBreak(char16_t c) { return c == u'\r' || c == u'\n'; }
bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Strips spaces and tabs only and returns a view into the caller's text, which must outlive it.
// Text that is all blank gives an empty view.
std::u16string_view Trim(std::u16string_view s) {
  std::size_t a = 0;
  std::size_t b = s.size();
  while (a < b && IsBlank(s[a])) ++a;
  while (b > a && IsBlank(s[b - 1])) --b;
  return s.substr(a, b - a);
}

char16_t FoldAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// Ordinal comparison ignoring the case of ASCII letters (the names compared are all ASCII).
bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

void AppendUtf16(char32_t code_point, std::u16string* text) {
  if (code_point < 0x10000) {
    text->push_back(static_cast<char16_t>(code_point));
  } else {
    // Splits a code point above the 16-bit range into a surrogate pair. For U+1F600 the remainder
    // is 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten, 0x200, give DE00.
    code_point -= 0x10000;
    text->push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
    text->push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
  }
}

// Appends, so a byte-order mark already in the output stays in front. Surrogates pass unchecked
// here, which is why DecodeIniText and PlanEarlyLoadEdit test the text with IsWellFormedUtf16
// before encoding.
bool EncodeUtf16(std::u16string_view text, bool big_endian, std::string* bytes) {
  bytes->reserve(bytes->size() + text.size() * 2);
  for (char16_t unit : text) {
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>(unit >> 8);
    if (big_endian) {
      bytes->push_back(high);
      bytes->push_back(low);
    } else {
      bytes->push_back(low);
      bytes->push_back(high);
    }
  }
  return true;
}

bool DecodeUtf16(std::string_view bytes, bool big_endian, std::u16string* text) {
  // An odd byte count would leave half a code unit, and the loop below reads bytes in pairs.
  if (bytes.size() % 2 != 0) return false;
  text->clear();
  text->reserve(bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    // The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended into the
    // other half of the unit.
    const unsigned first = static_cast<unsigned char>(bytes[i]);
    const unsigned second = static_cast<unsigned char>(bytes[i + 1]);
    text->push_back(static_cast<char16_t>(big_endian ? (first << 8) | second : (second << 8) | first));
  }
  return true;
}

bool StartsWith(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";

}  // namespace

bool DecodeUtf8Strict(std::string_view bytes, std::u16string* text) {
  text->clear();
  text->reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const unsigned char lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      text->push_back(lead);
      ++i;
      continue;
    }
    std::size_t length = 0;
    // The default range of a continuation byte. Some leads narrow it for the second byte, which is
    // enough to exclude overlong forms, surrogates and values that are too large.
    unsigned char min_second = 0x80;
    unsigned char max_second = 0xBF;
    char32_t code_point = 0;
    // C0 and C1 are left out because they could only start overlong forms. They end in the final
    // else, as do stray continuation bytes and leads from F5 up.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code_point = lead & 0x0F;
      if (lead == 0xE0) min_second = 0xA0;  // no overlong forms
      if (lead == 0xED) max_second = 0x9F;  // no encoded surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code_point = lead & 0x07;
      if (lead == 0xF0) min_second = 0x90;  // no overlong forms
      if (lead == 0xF4) max_second = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // A sequence cut off by the end of the input fails here, before its missing bytes are read.
    if (n - i < length) return false;
    const unsigned char second = static_cast<unsigned char>(bytes[i + 1]);
    if (second < min_second || second > max_second) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char c = static_cast<unsigned char>(bytes[i + k]);
      if (!IsContinuation(c)) return false;
      // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to
      // 0x20AC.
      code_point = (code_point << 6) | (c & 0x3F);
    }
    AppendUtf16(code_point, text);
    i += length;
  }
  return true;
}

// Appends to the output and may leave part of the text there when it fails, so the bytes count
// only when it returns true.
bool EncodeUtf8Strict(std::u16string_view text, std::string* bytes) {
  bytes->reserve(bytes->size() + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (IsLowSurrogate(text[i])) return false;
    if (IsHighSurrogate(text[i])) {
      if (i + 1 >= text.size() || !IsLowSurrogate(text[i + 1])) return false;
      // The inverse of AppendUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The low
      // half is consumed here, so a low surrogate met at the top of the loop is unpaired.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      bytes->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      bytes->push_back(static_cast<char>(0xC0 | (c >> 6)));
      bytes->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      bytes->push_back(static_cast<char>(0xE0 | (c >> 12)));
      bytes->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      bytes->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      bytes->push_back(static_cast<char>(0xF0 | (c >> 18)));
      bytes->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      bytes->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      bytes->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

bool IsWellFormedUtf16(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    // Rejecting NUL also catches UTF-16 files of ASCII text without a byte-order mark: their zero
    // bytes are valid UTF-8 and would otherwise pass as text.
    if (c == 0 || IsLowSurrogate(c)) return false;
    if (IsHighSurrogate(c)) {
      if (i + 1 >= text.size() || !IsLowSurrogate(text[i + 1])) return false;
      ++i;
    }
  }
  return true;
}

bool EncodeIniText(std::u16string_view text, IniTextEncoding encoding, const AnsiCodePage& ansi, std::string* bytes) {
  bytes->clear();
  switch (encoding) {
    case IniTextEncoding::Utf8:
      return EncodeUtf8Strict(text, bytes);
    case IniTextEncoding::Utf8Bom:
      bytes->append(kUtf8Bom);
      return EncodeUtf8Strict(text, bytes);
    case IniTextEncoding::Utf16Le:
      bytes->append(kUtf16LeBom);
      return EncodeUtf16(text, false, bytes);
    case IniTextEncoding::Utf16Be:
      bytes->append(kUtf16BeBom);
      return EncodeUtf16(text, true, bytes);
    case IniTextEncoding::AnsiCodePage:
      if (ansi.encode == nullptr) return false;
      // Empty text needs no code page call, but a missing encoder is refused even then.
      if (text.empty()) return true;
      return ansi.encode(text, bytes);
  }
  return false;
}

// A byte-order mark settles the encoding: if the rest then fails to decode, no other encoding is
// tried. Without a mark, strict UTF-8 comes before the ANSI code page, so plain ASCII and empty
// files count as UTF-8.
bool DecodeIniText(std::string_view bytes, const AnsiCodePage& ansi, DecodedIni* out) {
  std::u16string text;
  IniTextEncoding encoding;
  // Tested before plain UTF-8, which would accept the mark too and leave U+FEFF at the start of
  // the text, where it would hide a section header on the first line.
  if (bytes.size() >= 3 && StartsWith(bytes, kUtf8Bom)) {
    encoding = IniTextEncoding::Utf8Bom;
    if (!DecodeUtf8Strict(bytes.substr(3), &text)) return false;
  } else if (bytes.size() >= 2 && StartsWith(bytes, kUtf16LeBom)) {
    encoding = IniTextEncoding::Utf16Le;
    if (!DecodeUtf16(bytes.substr(2), false, &text)) return false;
  } else if (bytes.size() >= 2 && StartsWith(bytes, kUtf16BeBom)) {
    encoding = IniTextEncoding::Utf16Be;
    if (!DecodeUtf16(bytes.substr(2), true, &text)) return false;
  } else if (DecodeUtf8Strict(bytes, &text)) {
    encoding = IniTextEncoding::Utf8;
  } else {
    encoding = IniTextEncoding::AnsiCodePage;
    if (ansi.decode == nullptr || !ansi.decode(bytes, &text)) return false;
  }
  if (!IsWellFormedUtf16(text)) return false;
  std::string again;
  // The round trip shows that the unedited parts will be written back as they were read. The
  // result is stored only afterwards, so a failure leaves *out untouched.
  if (!EncodeIniText(text, encoding, ansi, &again) || again != bytes) return false;
  out->text = std::move(text);
  out->encoding = encoding;
  return true;
}

// Walks the text line by line and goes on to the end even after the key is found, since a later
// line may hold a duplicate or a malformed header.
int ScanAddonSection(std::u16string_view text, AddonSectionScan* scan) {
  *scan = AddonSectionScan{};
  const std::size_t n = text.size();
  bool break_seen = false;
  bool inside_addon = false;
  int addon_sections = 0;
  int keys = 0;
  std::size_t pos = 0;
  while (pos < n) {
    const std::size_t line_start = pos;
    std::size_t content_end = line_start;
    while (content_end < n && !IsLineBreak(text[content_end])) ++content_end;
    std::size_t next = content_end;
    if (content_end < n) {
      // CR LF counts as one break, a lone CR or LF as one too. The first break found becomes the
      // style for inserted lines, so a file that starts with LF lines gets LF.
      const bool pair = text[content_end] == u'\r' && content_end + 1 < n && text[content_end + 1] == u'\n';
      next = content_end + (pair ? 2 : 1);
      if (!break_seen) {
        scan->line_break.assign(text.substr(content_end, next - content_end));
        break_seen = true;
      }
    }
    pos = next;

    const std::u16string_view line = text.substr(line_start, content_end - line_start);
    const std::u16string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == u';' || trimmed[0] == u'#') continue;

    if (trimmed[0] == u'[') {
      const std::size_t close = trimmed.find(u']');
      // This applies to headers of other sections as well: one without a closing bracket rejects
      // the whole text.
      if (close == std::u16string_view::npos) return kScanMalformed;
      const std::u16string_view rest = Trim(trimmed.substr(close + 1));
      // A comment may follow the bracket, so "[ADDON] ; note" is accepted while "[ADDON] x" is
      // malformed.
      if (!rest.empty() && rest[0] != u';' && rest[0] != u'#') return kScanMalformed;
      // The section runs up to the next header line, so blank and comment lines before that header
      // still belong to it and a new key is placed after them.
      if (inside_addon) scan->section_end = line_start;
      inside_addon = EqualsIgnoringCase(Trim(trimmed.substr(1, close - 1)), kAddonSectionName);
      if (inside_addon) {
        ++addon_sections;
        scan->section_found = true;
      }
      continue;
    }

    if (!inside_addon) continue;
    // Searched in the untrimmed line so that the index can be added to line_start. Lines without
    // '=' are not keys and are passed over.
    const std::size_t equals = line.find(u'=');
    if (equals == std::u16string_view::npos) continue;
    if (EqualsIgnoringCase(Trim(line.substr(0, equals)), kLoadFromDllMainKey)) {
      ++keys;
      scan->key_found = true;
      // In "[ADDON]", CR LF, "LoadFromDllMain=x" the line starts at 9 and '=' stands at 15 within
      // it, so the value spans 25 to 26. Blanks around the value are part of the range.
      scan->value_start = line_start + equals + 1;
      scan->value_end = content_end;
    }
  }
  if (inside_addon) scan->section_end = n;
  // Duplicates are reported only after the full scan, so a malformed header anywhere takes
  // precedence over them.
  return (addon_sections >= 2 || keys >= 2) ? kScanDuplicate : kScanOk;
}

// Separators inside double quotes do not split. The value a,"b;c" gives the ranges 0-1 and 2-7
// with one separator at 1. An empty value gives one empty token, so a successful split has at
// least one.
bool SplitLoadFromDllMainTokens(std::u16string_view value, TokenList* list) {
  list->tokens.clear();
  list->separators.clear();
  bool quoted = false;
  std::size_t token_start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char16_t c = value[i];
    if (c == u'"') {
      if (quoted && i + 1 < value.size() && value[i + 1] == u'"') {
        ++i;  // a doubled quote inside quotes is one literal quote
      } else {
        quoted = !quoted;
      }
    } else if (!quoted && (c == u',' || c == u';')) {
      list->tokens.push_back({token_start, i});
      list->separators.push_back(i);
      token_start = i + 1;
    }
  }
  // The ranges gathered so far stay in the list but leave out the unfinished token, so the list is
  // usable only on true.
  if (quoted) return false;
  list->tokens.push_back({token_start, value.size()});
  return true;
}

bool TokenNamesThisModule(std::u16string_view token) {
  std::u16string_view name = Trim(token);
  if (name.empty()) return false;
  if (name.front() == u'"' || name.back() == u'"') {
    // Quotes count only as a pair around the whole token. The size test rejects a lone quote
    // character, which is both front and back.
    if (name.size() < 2 || name.front() != u'"' || name.back() != u'"') return false;
    name = name.substr(1, name.size() - 2);
  }
  // Quotes left inside, doubled ones included, mean the token does not name this module.
  if (name.find(u'"') != std::u16string_view::npos) return false;
  // Only the last path component is compared, after either kind of slash, so
  // "C:\mods\Quorvane.addon64" matches.
  const std::size_t separator = name.find_last_of(u"\\/");
  if (separator != std::u16string_view::npos) name = name.substr(separator + 1);
  return EqualsIgnoringCase(name, kEarlyLoadModuleName);
}

// Adding ends with exactly one token for this module, so surplus ones are dropped; removing takes
// out all of them.
int EditLoadFromDllMainTokens(std::u16string_view value, bool add, std::u16string* new_value) {
  TokenList list;
  if (!SplitLoadFromDllMainTokens(value, &list)) return kTokensMalformed;
  const auto token_text = [&](std::size_t i) {
    return value.substr(list.tokens[i].start, list.tokens[i].end - list.tokens[i].start);
  };
  const auto is_blank = [&](std::size_t i) { return Trim(token_text(i)).empty(); };

  std::size_t named = 0;
  for (std::size_t i = 0; i < list.tokens.size(); ++i) {
    if (TokenNamesThisModule(token_text(i))) ++named;
  }
  if ((add && named == 1) || (!add && named == 0)) return kTokensUnchanged;

  if (add && named == 0) {
    bool any_non_blank = false;
    for (std::size_t i = 0; i < list.tokens.size(); ++i) any_non_blank = any_non_blank || !is_blank(i);
    new_value->assign(value);
    // A separator is needed only after a last token with content, and it repeats the last one in
    // use: "a;b" gets ';' and "a" gets ','. For "a;" the token goes straight after the existing
    // separator.
    if (any_non_blank && !is_blank(list.tokens.size() - 1)) {
      new_value->push_back(list.separators.empty() ? u',' : value[list.separators.back()]);
    }
    new_value->append(kEarlyLoadModuleName);
    return kTokensChanged;
  }

  // Rebuild from the tokens that stay, each joined by the separator that stood before it.
  new_value->clear();
  // Reached when removing, or when adding finds two or more tokens of this module. Blank tokens
  // are dropped along the way.
  bool kept_any = false;
  bool kept_module = false;
  for (std::size_t i = 0; i < list.tokens.size(); ++i) {
    if (is_blank(i)) continue;
    if (TokenNamesThisModule(token_text(i))) {
      // Removal skips every match, while adding keeps the first one in its place and skips the
      // rest.
      if (!add || kept_module) continue;
      kept_module = true;
    }
    // An earlier token was kept, so i is at least 1 and the index is valid. Removing this module
    // from "a;quorvane.addon64,b" gives "a,b", with the separator that stood before b.
    if (kept_any) new_value->push_back(value[list.separators[i - 1]]);
    // The token is copied untrimmed, so its blanks and quotes survive.
    new_value->append(token_text(i));
    kept_any = true;
  }
  return kTokensChanged;
}

// Handles three layouts: the key exists and its value is replaced, the section exists and gains a
// key line, or neither exists and both go at the end of the text.
int EditLoadFromDllMainLine(std::u16string_view text, bool add, std::u16string* new_text) {
  AddonSectionScan scan;
  const int scanned = ScanAddonSection(text, &scan);
  if (scanned == kScanMalformed) return kEditMalformed;
  if (scanned == kScanDuplicate) return kEditDuplicate;

  if (scan.key_found) {
    std::u16string value;
    const int edited =
        EditLoadFromDllMainTokens(text.substr(scan.value_start, scan.value_end - scan.value_start), add, &value);
    if (edited == kTokensMalformed) return kEditMalformed;
    if (edited == kTokensUnchanged) return kEditNothingToChange;
    // Only the value range is replaced, so the spelling of the key and the line's own break stay.
    new_text->assign(text.substr(0, scan.value_start));
    new_text->append(value);
    new_text->append(text.substr(scan.value_end));
    return kEditWritten;
  }
  if (!add) return kEditNothingToChange;

  const bool ends_with_break = !text.empty() && IsLineBreak(text.back());
  if (scan.section_found) {
    new_text->assign(text.substr(0, scan.section_end));
    // When the section ends the text without a final break, one goes before the new line and none
    // after it, so the text still ends without one. Otherwise the new line takes the position of
    // the next header, or of the end, and brings its own break: "[ADDON]\nA=1\n[X]" gets it
    // between A=1 and [X].
    if (scan.section_end == text.size() && !ends_with_break) {
      new_text->append(scan.line_break);
      new_text->append(kEarlyLoadKeyLine);
    } else {
      new_text->append(kEarlyLoadKeyLine);
      new_text->append(scan.line_break);
    }
    new_text->append(text.substr(scan.section_end));
    return kEditWritten;
  }

  new_text->assign(text);
  // Keeps the new header off an unfinished last line. Empty text needs no break first and becomes
  // just the header and the key line, each ended by CR LF.
  if (!text.empty() && !ends_with_break) new_text->append(scan.line_break);
  new_text->append(kAddonHeader);
  new_text->append(scan.line_break);
  new_text->append(kEarlyLoadKeyLine);
  new_text->append(scan.line_break);
  return kEditWritten;
}

int EarlyLoadStatusOfBytes(std::string_view bytes, const AnsiCodePage& ansi) {
  DecodedIni decoded;
  if (!DecodeIniText(bytes, ansi, &decoded)) return kStatusMalformed;
  AddonSectionScan scan;
  const int scanned = ScanAddonSection(decoded.text, &scan);
  if (scanned == kScanMalformed) return kStatusMalformed;
  if (scanned == kScanDuplicate) return kStatusDuplicate;
  if (!scan.key_found) return kStatusNotConfigured;
  // A view into decoded.text, valid only while decoded lives and is unchanged.
  const std::u16string_view value =
      std::u16string_view(decoded.text).substr(scan.value_start, scan.value_end - scan.value_start);
  TokenList list;
  if (!SplitLoadFromDllMainTokens(value, &list)) return kStatusMalformed;
  // One matching token is enough, so a value that names this module twice also counts as
  // configured.
  for (const TokenRange& token : list.tokens) {
    if (TokenNamesThisModule(value.substr(token.start, token.end - token.start))) return kStatusConfigured;
  }
  return kStatusNotConfigured;
}

int PlanEarlyLoadEdit(std::string_view bytes, bool add, const AnsiCodePage& ansi, std::string* new_bytes) {
  DecodedIni decoded;
  if (!DecodeIniText(bytes, ansi, &decoded)) {
    WriteLogLine(
        "early-load config change rejected: ReShade.ini encoding or Unicode text cannot be round-tripped exactly");
    return kEditMalformed;
  }
  std::u16string new_text;
  const int edited = EditLoadFromDllMainLine(decoded.text, add, &new_text);
  if (edited == kEditMalformed) {
    WriteLogLine("early-load config change rejected: malformed INI or unmatched quoted LoadFromDllMain token");
    return kEditMalformed;
  }
  if (edited == kEditDuplicate) {
    WriteLogLine("early-load config change rejected: duplicate [ADDON] sections or LoadFromDllMain keys");
    return kEditDuplicate;
  }
  // Only "nothing to change" gets here, and *new_bytes is left untouched.
  if (edited != kEditWritten) return edited;
  // Uses the encoding the file was read in, so an edit does not convert it. Empty bytes decode as
  // plain UTF-8, so a new file is written without a byte-order mark.
  if (!IsWellFormedUtf16(new_text) || !EncodeIniText(new_text, decoded.encoding, ansi, new_bytes)) {
    return kEditMalformed;
  }
  return kEditWritten;
}

}  // namespace qvn
