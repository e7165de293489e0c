// ReShade.ini files before and after an edit of the early-load entry, byte for byte. The native
// test runs them through the text functions, the Windows test through real files.
#pragma once

#include <string>
#include <vector>

namespace qvntest {

// UTF-16 with its byte-order mark, from ASCII text.
inline std::string Utf16Bytes(const std::string& ascii, bool big_endian) {
  // Both marks are free of zero bytes, so building the string from a plain literal keeps both of
  // them. FE FF announces high byte first, FF FE low byte first.
  std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : ascii) {
    // The zero high byte goes before or after the character, so 'A' becomes 00 41 in big-endian
    // order and 41 00 in little-endian. This widening holds for ASCII; multi-byte UTF-8 input
    // would come out as several wrong units.
    if (big_endian) bytes.push_back('\0');
    bytes.push_back(c);
    if (!big_endian) bytes.push_back('\0');
  }
  return bytes;
}

// One row of the table. The rows are brace-initialised by position, so a new member belongs at the
// end with a default, as test_code_page_only has, or each row must change.
struct IniShape {
  const char* name;
  bool exists;        // false: no ReShade.ini before the edit
  std::string before;
  bool add;
  // In the rows, 2 goes with changed bytes and 1 with a request that was already met. The rows
  // with -1 hold text that cannot be decoded, parsed or encoded back unchanged, and those with -2
  // have a second ADDON section or a second key. Both negative results leave the bytes as they
  // were.
  int result;         // EditEarlyLoadEntry's result
  std::string after;  // the file afterwards (before when nothing is written); empty with !exists
                      // and result 1 means still no file
  // Decoded through the test's own ANSI code page (Latin-1 with 0x80 and 0x88 both for the euro
  // sign); not run against a real code page.
  bool test_code_page_only = false;
};

// The expected bytes fix the edit's layout rules. The first line break of the file is used for new
// lines, and CRLF when there is none: "[A]\rB=1\r\n[ADDON]" gains "\r" and the key. A key added to
// a last section without a final break gets none either, while a new section does end in one. A
// token is joined with ';' if the list already uses it, otherwise with ','.
inline std::vector<IniShape> IniShapes() {
  const std::string key = "LoadFromDllMain=quorvane.addon64";
  // Held as a std::string so that + can join it to the literals in the rows.
  const std::string bom = "\xEF\xBB\xBF";
  // The row of odd length passes the size 7 because its text contains zero bytes; without it the
  // string would stop after three bytes. In the last row 0x88 decodes to the euro sign, which
  // encodes as 0x80, so writing the text back would alter a byte nobody edited.
  return {
      {"missing file, add", false, "", true, 2, "[ADDON]\r\n" + key + "\r\n"},
      {"missing file, remove", false, "", false, 1, ""},
      {"empty file, add", true, "", true, 2, "[ADDON]\r\n" + key + "\r\n"},
      {"no ADDON section, LF", true, "[GENERAL]\nA=1\n", true, 2, "[GENERAL]\nA=1\n[ADDON]\n" + key + "\n"},
      {"no ADDON section, CRLF, no final break", true, "[GENERAL]\r\nA=1", true, 2,
       "[GENERAL]\r\nA=1\r\n[ADDON]\r\n" + key + "\r\n"},
      {"no ADDON section, remove", true, "[GENERAL]\r\nA=1\r\n", false, 1, "[GENERAL]\r\nA=1\r\n"},
      {"ADDON without key before another section", true,
       "[ADDON]\r\nX=1\r\n; last words\r\n\r\n[OTHER]\r\nY=2\r\n", true, 2,
       "[ADDON]\r\nX=1\r\n; last words\r\n\r\n" + key + "\r\n[OTHER]\r\nY=2\r\n"},
      {"ADDON last, no final break, LF", true, "[GENERAL]\nA=1\n[ADDON]\nX=1", true, 2,
       "[GENERAL]\nA=1\n[ADDON]\nX=1\n" + key},
      {"ADDON header alone at the end", true, "[ADDON]", true, 2, "[ADDON]\r\n" + key},
      {"ADDON last, ends with a break", true, "[ADDON]\r\nX=1\r\n", true, 2, "[ADDON]\r\nX=1\r\n" + key + "\r\n"},
      {"first break decides, CR only", true, "[A]\rB=1\r\n[ADDON]", true, 2, "[A]\rB=1\r\n[ADDON]\r" + key},
      {"entry present with this module, add", true, "[ADDON]\r\nLoadFromDllMain=quorvane.addon64\r\n", true, 1,
       "[ADDON]\r\nLoadFromDllMain=quorvane.addon64\r\n"},
      {"entry present with this module, remove", true, "[ADDON]\r\nLoadFromDllMain=quorvane.addon64\r\nZ=0\r\n", false,
       2, "[ADDON]\r\nLoadFromDllMain=\r\nZ=0\r\n"},
      {"entry with others, add", true, "[ADDON]\nLoadFromDllMain=a.addon64;b.addon64\n[X]\n", true, 2,
       "[ADDON]\nLoadFromDllMain=a.addon64;b.addon64;quorvane.addon64\n[X]\n"},
      {"entry with others, remove spaced token", true,
       "[ADDON]\r\nLoadFromDllMain=a.addon64; quorvane.addon64 ;b.addon64\r\n", false, 2,
       "[ADDON]\r\nLoadFromDllMain=a.addon64;b.addon64\r\n"},
      {"entry with others, no module, remove", true, "[ADDON]\r\nLoadFromDllMain=a.addon64\r\n", false, 1,
       "[ADDON]\r\nLoadFromDllMain=a.addon64\r\n"},
      {"letter case, spaces and header comment", true,
       " [ addon ] ; early\r\n  loadfromdllmain =  a.addon64  \r\n", true, 2,
       " [ addon ] ; early\r\n  loadfromdllmain =  a.addon64  ,quorvane.addon64\r\n"},
      {"full path in upper case counts as this module", true,
       "[ADDON]\r\nLoadFromDllMain=C:\\Games\\QUORVANE.ADDON64,x\r\n", true, 1,
       "[ADDON]\r\nLoadFromDllMain=C:\\Games\\QUORVANE.ADDON64,x\r\n"},
      {"UTF-8 with byte-order mark", true, bom + "[ADDON]\r\nLoadFromDllMain=a.addon64\r\n; \xC3\xA9t\xC3\xA9\r\n",
       true, 2, bom + "[ADDON]\r\nLoadFromDllMain=a.addon64,quorvane.addon64\r\n; \xC3\xA9t\xC3\xA9\r\n"},
      {"UTF-8 without mark, non-ASCII kept", true, "[\xE2\x82\xAC]\r\nk=\xF0\x9F\x98\x80\r\n", true, 2,
       "[\xE2\x82\xAC]\r\nk=\xF0\x9F\x98\x80\r\n[ADDON]\r\n" + key + "\r\n"},
      {"UTF-16 LE with LF", true, Utf16Bytes("[GENERAL]\nA=1\n[ADDON]\nX=1\n", false), true, 2,
       Utf16Bytes("[GENERAL]\nA=1\n[ADDON]\nX=1\n" + key + "\n", false)},
      {"UTF-16 BE, remove", true, Utf16Bytes("[ADDON]\r\nLoadFromDllMain=quorvane.addon64,b\r\n", true), false, 2,
       Utf16Bytes("[ADDON]\r\nLoadFromDllMain=b\r\n", true)},
      {"ANSI text kept in its code page", true, "; caf\xE9\r\n[ADDON]\r\n", true, 2,
       "; caf\xE9\r\n[ADDON]\r\n" + key + "\r\n"},
      {"two ADDON sections", true, "[ADDON]\r\nA=1\r\n[Addon]\r\n", true, -2, "[ADDON]\r\nA=1\r\n[Addon]\r\n"},
      {"two keys", true, "[ADDON]\nLoadFromDllMain=a\nLOADFROMDLLMAIN=b\n", false, -2,
       "[ADDON]\nLoadFromDllMain=a\nLOADFROMDLLMAIN=b\n"},
      {"header without closing bracket elsewhere", true, "[ADDON]\r\n[OTHER\r\n", true, -1, "[ADDON]\r\n[OTHER\r\n"},
      {"unclosed quote", true, "[ADDON]\r\nLoadFromDllMain=\"quorvane.addon64\r\n", true, -1,
       "[ADDON]\r\nLoadFromDllMain=\"quorvane.addon64\r\n"},
      {"byte-order mark with invalid UTF-8", true, bom + "[ADDON]\r\n\xC3(\r\n", true, -1,
       bom + "[ADDON]\r\n\xC3(\r\n"},
      {"UTF-16 of odd length", true, std::string("\xFF\xFE[\0A\0]", 7), true, -1, std::string("\xFF\xFE[\0A\0]", 7)},
      {"ANSI byte that re-encodes differently", true, "; \x88\r\n", true, -1, "; \x88\r\n", true},
  };
}

}  // namespace qvntest
