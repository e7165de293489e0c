// Fuzzes the ReShade.ini early-load entry edit: arbitrary file bytes are read for the status and
// edited (add or remove this module's token). Checked on every input:
// - the edit's result follows from the status alone (the two read the file the same way);
// - a written edit changes nothing outside the LoadFromDllMain value (or, for a new key or
//   section, only inserts), byte for byte in the file's own encoding, and keeps every other
//   non-blank token of the value with its exact text and order;
// - the edited file reads as configured (add) or not configured (remove), the same edit again
//   finds nothing to change, and the opposite edit always changes it.
//
// The first input byte chooses the edit and how the file is built, so that the fuzzer reaches
// the value and token rules quickly as well as the decoder:
//   bit 0:    add (1) or remove (0);
//   bits 1-2: 0 the raw bytes, 1 "[ADDON]\r\nLoadFromDllMain=" followed by the bytes,
//             2 "[ADDON]\n" followed by the bytes, 3 the bytes as UTF-16 little-endian code units
//             after the byte-order mark.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "host/early_load/early_load_text.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/unit/early_load/test_code_page.h"

namespace {

using namespace qvn;

void Require(bool condition, const char* what) { qvnfuzz::Require(condition, "early-load", what); }

const AnsiCodePage& kFuzzAnsi = qvntest::kTestCodePage;

std::size_t MarkLength(IniTextEncoding encoding) {
  switch (encoding) {
    case IniTextEncoding::Utf8Bom:
      return 3;
    case IniTextEncoding::Utf16Le:
    case IniTextEncoding::Utf16Be:
      return 2;
    default:
      return 0;
  }
}

// The bytes of a piece of the text in the file's encoding, without the byte-order mark.
std::string PieceBytes(std::u16string_view piece, IniTextEncoding encoding) {
  std::string bytes;
  Require(EncodeIniText(piece, encoding, kFuzzAnsi, &bytes), "a piece of a decoded text does not encode");
  return bytes.substr(MarkLength(encoding));
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The value's tokens that are neither blank nor this module, with their exact text.
std::vector<std::u16string> OtherTokens(std::u16string_view value) {
  TokenList list;
  Require(SplitLoadFromDllMainTokens(value, &list), "an accepted value does not split");
  std::vector<std::u16string> others;
  for (const TokenRange& range : list.tokens) {
    const std::u16string_view token = value.substr(range.start, range.end - range.start);
    if (token.find_first_not_of(u" \t") == std::u16string_view::npos || TokenNamesThisModule(token)) continue;
    others.emplace_back(token);
  }
  return others;
}

std::u16string_view ValueOf(std::u16string_view text, const AddonSectionScan& scan) {
  return text.substr(scan.value_start, scan.value_end - scan.value_start);
}

std::string BuildFile(const uint8_t* data, std::size_t size, unsigned shape) {
  const std::string_view rest(reinterpret_cast<const char*>(data), size);
  switch (shape) {
    case 1:
      return "[ADDON]\r\nLoadFromDllMain=" + std::string(rest);
    case 2:
      return "[ADDON]\n" + std::string(rest);
    case 3: {
      std::string bytes = "\xFF\xFE";
      bytes.append(rest.substr(0, rest.size() & ~std::size_t{1}));
      return bytes;
    }
    default:
      return std::string(rest);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool add = (data[0] & 1) != 0;
  const std::string bytes = BuildFile(data + 1, size - 1, (data[0] >> 1) & 3);

  const int status = EarlyLoadStatusOfBytes(bytes, kFuzzAnsi);
  std::string written;
  const int result = PlanEarlyLoadEdit(bytes, add, kFuzzAnsi, &written);

  int expected = status;  // -1 and -2 alike
  if (status == kStatusConfigured) expected = add ? kEditNothingToChange : kEditWritten;
  if (status == kStatusNotConfigured) expected = add ? kEditWritten : kEditNothingToChange;
  Require(result == expected, "the edit's result does not follow from the status");
  if (result != kEditWritten) return 0;

  DecodedIni before;
  DecodedIni after;
  Require(DecodeIniText(bytes, kFuzzAnsi, &before), "an edited file did not decode");
  Require(DecodeIniText(written, kFuzzAnsi, &after), "the written file does not decode");
  Require(after.encoding == before.encoding, "the written file changed its encoding");
  Require(StartsWith(written, std::string_view(bytes).substr(0, MarkLength(before.encoding))),
          "the byte-order mark changed");

  AddonSectionScan scan;
  Require(ScanAddonSection(before.text, &scan) == kScanOk, "an edited file did not scan");
  const std::u16string_view old_text = before.text;
  const std::u16string_view new_text = after.text;
  std::size_t keep_front = 0;  // text kept in front of the change
  std::size_t keep_back = 0;   // text kept behind it
  if (scan.key_found) {
    keep_front = scan.value_start;
    keep_back = old_text.size() - scan.value_end;
  } else {
    Require(add, "a remove without a key wrote");
    while (keep_front < old_text.size() && keep_front < new_text.size() &&
           old_text[keep_front] == new_text[keep_front]) {
      ++keep_front;
    }
    keep_back = old_text.size() - keep_front;
  }
  Require(new_text.size() >= keep_front + keep_back, "the written text is shorter than what it keeps");
  Require(new_text.substr(0, keep_front) == old_text.substr(0, keep_front), "text before the change differs");
  Require(new_text.substr(new_text.size() - keep_back) == old_text.substr(old_text.size() - keep_back),
          "text after the change differs");
  const std::string_view body = std::string_view(written).substr(MarkLength(after.encoding));
  Require(StartsWith(body, PieceBytes(old_text.substr(0, keep_front), before.encoding)),
          "bytes before the change differ");
  Require(EndsWith(body, PieceBytes(old_text.substr(old_text.size() - keep_back), before.encoding)),
          "bytes after the change differ");

  AddonSectionScan new_scan;
  Require(ScanAddonSection(new_text, &new_scan) == kScanOk && new_scan.key_found, "the written key is not found");
  if (scan.key_found) {
    Require(new_scan.value_start == scan.value_start, "the key moved");
    Require(OtherTokens(ValueOf(new_text, new_scan)) == OtherTokens(ValueOf(old_text, scan)),
            "the other tokens changed");
  } else {
    Require(ValueOf(new_text, new_scan) == kEarlyLoadModuleName, "the new key does not hold the module alone");
  }

  Require(EarlyLoadStatusOfBytes(written, kFuzzAnsi) == (add ? kStatusConfigured : kStatusNotConfigured),
          "the written file does not read as edited");
  std::string again;
  Require(PlanEarlyLoadEdit(written, add, kFuzzAnsi, &again) == kEditNothingToChange,
          "a second identical edit changed the file");
  Require(PlanEarlyLoadEdit(written, !add, kFuzzAnsi, &again) == kEditWritten,
          "the opposite edit did not change the file");
  return 0;
}
