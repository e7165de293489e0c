/*
 * Checks how PE headers, export tables and forwarders are read from a process whose memory may be
 * malformed or unreadable. The tests typically build a sound image, change a few bytes, map it at
 * a fixed base in a FakeProcess and compare the answer with the expected one, so a failure can be
 * traced to that change. Reading the headers comes first, because the export functions take the
 * parsed headers as input. The fake's read log and reference counts then show what was touched and
 * which modules are still held.
 */
#include "intercept/modules/module_image.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "tests/unit/module_image/fake_process.h"

namespace {

using namespace qvntest;
using qvn::ExportNameBuffer;
using qvn::ModuleHandle;
using qvn::ModuleImageHeaders;
using qvn::NgxNameCounts;

// The base lies above 4 GiB, so an address cut to 32 bits would miss the image.
constexpr std::uintptr_t kBase = 0x180000000;
const ModuleHandle kModule = reinterpret_cast<ModuleHandle>(kBase);

// The counts follow this order, as {2, 0, 1, 0} for two creates and one release shows. The list is
// not sorted, so the four names can only be counted by walking the name table, not by binary
// search.
const std::vector<std::string> kAllFour = {"NVSDK_NGX_D3D12_CreateFeature", "NVSDK_NGX_D3D12_EvaluateFeature",
                                           "NVSDK_NGX_D3D12_ReleaseFeature", "NVSDK_NGX_D3D12_EvaluateFeature_C"};

// The wrapping case starts 2 below the highest address: three bytes fit and the fourth would be at
// address 0. In the short read the fake delivers 8 of 16 bytes and still reports success, so
// ReadProcessBlock has to compare the byte count itself.
TEST(ReadProcessBlock, ArgumentAndLengthChecks) {
  FakeProcess process;
  process.AddModule(kBase, BuildImage({}), L"C:\\m.dll");
  char buffer[16];
  struct Case {
    const char* what;
    std::uintptr_t address;
    void* buffer;
    std::size_t size;
    bool expected;
  } cases[] = {
      {"size 0 with null address and buffer", 0, nullptr, 0, true},
      {"null address", 0, buffer, 4, false},
      {"null buffer", kBase, nullptr, 4, false},
      {"range wrapping past the top", std::numeric_limits<std::uintptr_t>::max() - 2, buffer, 4, false},
      {"short read at the end of the image", kBase + kImageSize - 8, buffer, 16, false},
      {"unmapped", 0x1000, buffer, 4, false},
      {"full read", kBase, buffer, 16, true},
  };
  for (const Case& c : cases) {
    process.reads.clear();
    EXPECT_EQ(qvn::ReadProcessBlock(process, c.address, c.buffer, c.size), c.expected) << c.what;
  }
  // Refused arguments never reach the process.
  process.reads.clear();
  qvn::ReadProcessBlock(process, std::numeric_limits<std::uintptr_t>::max() - 2, buffer, 4);
  // A false result alone would not tell a refused range from an unmapped one; the empty read log
  // does.
  EXPECT_TRUE(process.reads.empty());
}

// Sections have to come back in table order, and their names as terminated strings although the PE
// name field is a plain 8-byte array.
TEST(ReadModuleHeaders, WellFormedImage) {
  FakeProcess process;
  process.AddModule(kBase, BuildImage(kAllFour), L"C:\\m.dll");
  ModuleImageHeaders headers;
  ASSERT_TRUE(qvn::ReadModuleHeaders(process, kModule, &headers));
  EXPECT_EQ(headers.module_base, kBase);
  EXPECT_EQ(headers.image_size, kImageSize);
  EXPECT_EQ(headers.export_directory_rva, kExportDirRva);
  EXPECT_EQ(headers.export_directory_size, 0x40u);
  ASSERT_EQ(headers.sections.size(), 3u);
  EXPECT_STREQ(headers.sections[0].name, ".text");
  EXPECT_EQ(headers.sections[1].virtual_address, kRdataRva);
  EXPECT_EQ(headers.sections[2].characteristics, 0xC0000040u);
}

TEST(ReadModuleHeaders, MalformedImagesFail) {
  using Bytes = std::vector<std::uint8_t>;
  // Several values sit one step past a limit. 63 is just inside the 64-byte DOS header. The NT
  // headers take 4 + 20 + 240 = 264 bytes, so starting them 263 before the end leaves one byte
  // outside. An optional header of 0xFFF0 bytes moves the section table to 0x10088, far past
  // 0x4000. With a stated image size of 0x1B0 the table, which spans 0x188 to 0x200, is still
  // backed by memory but exceeds what the image claims.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> corrupt;
  } cases[] = {
      {"DOS signature", [](Bytes& b) { Put16(b, 0, 0x4D5A); }},
      {"e_lfanew inside the DOS header", [](Bytes& b) { Put32(b, 60, 63); }},
      {"e_lfanew negative", [](Bytes& b) { Put32(b, 60, 0x80000000u); }},
      {"NT headers past the image end", [](Bytes& b) { Put32(b, 60, kImageSize - 263); }},
      {"NT signature", [](Bytes& b) { Put32(b, kNtOffset, 0x00004551); }},
      {"machine x86", [](Bytes& b) { Put16(b, kFileHeader, 0x014C); }},
      {"optional header too small", [](Bytes& b) { Put16(b, kFileHeader + 16, 224); }},
      {"PE32 magic", [](Bytes& b) { Put16(b, kOptionalHeader, 0x10B); }},
      {"image size 0", [](Bytes& b) { Put32(b, kOptionalHeader + 56, 0); }},
      {"image size above the module", [](Bytes& b) { Put32(b, kOptionalHeader + 56, kImageSize + 1); }},
      {"no sections", [](Bytes& b) { Put16(b, kFileHeader + 2, 0); }},
      {"129 sections", [](Bytes& b) { Put16(b, kFileHeader + 2, 129); }},
      {"section table past the image", [](Bytes& b) { Put16(b, kFileHeader + 16, 0xFFF0); }},
      {"section table past the optional-header image size", [](Bytes& b) { Put32(b, kOptionalHeader + 56, 0x1B0); }},
  };
  for (const Case& c : cases) {
    FakeProcess process;
    // Each case starts from a fresh sound image, so the one corruption is the only reason for the
    // failure.
    Bytes image = BuildImage(kAllFour);
    c.corrupt(image);
    process.AddModule(kBase, std::move(image), L"C:\\m.dll");
    ModuleImageHeaders headers;
    EXPECT_FALSE(qvn::ReadModuleHeaders(process, kModule, &headers)) << c.what;
  }
}

TEST(ReadModuleHeaders, LoaderAndMappingFailures) {
  {
    FakeProcess process;
    process.AddModule(kBase, BuildImage({}), L"C:\\m.dll").info_fails = true;
    ModuleImageHeaders headers;
    EXPECT_FALSE(qvn::ReadModuleHeaders(process, kModule, &headers)) << "module information";
  }
  {
    FakeProcess process;
    // The bytes are all mapped and well formed; only the size reported by the loader is too small
    // to hold a DOS header.
    process.AddModule(kBase, BuildImage({}), L"C:\\m.dll").size = 63;
    ModuleImageHeaders headers;
    EXPECT_FALSE(qvn::ReadModuleHeaders(process, kModule, &headers)) << "image below 64 bytes";
  }
  {
    FakeProcess process;
    process.AddModule(kBase, BuildImage({}), L"C:\\m.dll");
    // AddModule pushes one region per page, so index 0 is the headers and index 1 is .text.
    process.regions[0].readable = false;  // header page unmapped while unloading
    ModuleImageHeaders headers;
    EXPECT_FALSE(qvn::ReadModuleHeaders(process, kModule, &headers)) << "unreadable headers";
  }
  {
    // Section table straddling into an unreadable page: a short read fails the header read.
    FakeProcess process;
    std::vector<std::uint8_t> image = BuildImage({});
    // The size becomes 0x1000 - 0x98 - 20 = 0xF54, which puts the section table at 0xFEC. Just 20
    // of its 120 bytes lie in the header page and the rest falls into .text, made unreadable
    // below.
    Put16(image, kFileHeader + 16, 0x1000 - kOptionalHeader - 20);
    process.AddModule(kBase, std::move(image), L"C:\\m.dll");
    process.regions[1].readable = false;
    ModuleImageHeaders headers;
    EXPECT_FALSE(qvn::ReadModuleHeaders(process, kModule, &headers)) << "section table short read";
  }
}

// An unusable directory is not a header error: the read succeeds with RVA and size zeroed, and
// counting succeeds with no names found. The lookup check still has to object, except with a
// directory count of 0, where no directory is declared at all.
TEST(ReadModuleHeaders, UnusableExportDirectoryMeansNoExports) {
  using Bytes = std::vector<std::uint8_t>;
  // A directory at 0x3FE0 with size 0x40 would end at 0x4020, past the image. In the wrapping case
  // 0x2000 + 0xFFFFF000 is 0x100001000, which in 32 bits becomes 0x1000 and would seem to fit, so
  // the sum must not be taken in 32 bits.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
    qvn::ExportTableStatus lookup;
  } cases[] = {
      {"directory count 0", [](Bytes& b) { Put32(b, kOptionalHeader + 108, 0); }, qvn::kExportTablesSound},
      {"size below 40", [](Bytes& b) { Put32(b, kOptionalHeader + 116, 39); }, qvn::kExportDirectoryUnreadable},
      {"directory past the image end", [](Bytes& b) { Put32(b, kOptionalHeader + 112, kImageSize - 0x20); },
       qvn::kExportDirectoryUnreadable},
      {"RVA + size wrapping 32 bits", [](Bytes& b) { Put32(b, kOptionalHeader + 116, 0xFFFFF000u); },
       qvn::kExportDirectoryUnreadable},
  };
  for (const Case& c : cases) {
    FakeProcess process;
    Bytes image = BuildImage(kAllFour);
    c.change(image);
    process.AddModule(kBase, std::move(image), L"C:\\m.dll");
    ModuleImageHeaders headers;
    ASSERT_TRUE(qvn::ReadModuleHeaders(process, kModule, &headers)) << c.what;
    EXPECT_EQ(headers.export_directory_rva, 0u) << c.what;
    EXPECT_EQ(headers.export_directory_size, 0u) << c.what;
    // Starting at 9 shows that the zeros are written by the call and are not left over from
    // initialization.
    NgxNameCounts counts{9, 9, 9, 9};
    EXPECT_TRUE(qvn::CountNgxD3D12Exports(process, headers, &counts)) << c.what;
    EXPECT_EQ(counts, (NgxNameCounts{0, 0, 0, 0})) << c.what;
    // The reader ignores the directory, but the loader would walk it.
    EXPECT_EQ(static_cast<int>(qvn::CheckExportTablesForLookup(process, headers)), static_cast<int>(c.lookup))
        << c.what;
  }
}

// A module nothing is known of (a host candidate) is checked whole before the loader is asked for
// any of its names, whatever names it exports.
TEST(CheckExportTablesForLookup, EveryTableTheLoaderWalksIsChecked) {
  using Bytes = std::vector<std::uint8_t>;
  // The name list decides how many entries each table has, so `change` may touch only entries that
  // exist: with two names, index 1 is the last. An empty list gives an image without an export
  // directory.
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::function<void(Bytes&)> change;
    qvn::ExportTableStatus expected;
  } cases[] = {
      {"sound tables of other names", {"ReShadeRegisterAddon", "Other"}, [](Bytes&) {}, qvn::kExportTablesSound},
      {"no export directory", {}, [](Bytes&) {}, qvn::kExportTablesSound},
      {"function table outside the image without any NGX name", {"ReShadeRegisterAddon"},
       [](Bytes& b) { Put32(b, kExportDirRva + 28, 0x7FFF0000); }, qvn::kExportFunctionTableOutsideImage},
      {"a name outside the image", {"A", "B"}, [](Bytes& b) { Put32(b, kNameTableRva + 4, kImageSize); },
       qvn::kExportNameOutsideImage},
      {"a name table outside the image", {"A"}, [](Bytes& b) { Put32(b, kExportDirRva + 32, 0x7FFF0000); },
       qvn::kExportNameTableOutsideImage},
      {"an export directory outside the image", {"A"}, [](Bytes& b) { Put32(b, kOptionalHeader + 112, 0x7FFF0000); },
       qvn::kExportDirectoryUnreadable},
      {"an unterminated forwarder of a function no NGX name reaches", {"A", "B"},
       [](Bytes& b) {
         // The eight bytes fill 0x2038 to 0x203F, the last of the directory, without a terminator.
         // The name table right behind them holds 0x2048, whose third byte is zero, so a search
         // that ran past the directory would wrongly find an end.
         std::memset(&b[kExportDirRva + 0x38], 'x', 8);
         Put32(b, kFunctionTableRva + 4, kExportDirRva + 0x38);
       },
       qvn::kExportForwarderUnterminated},
      {"a terminated forwarder", {"A", "B"},
       [](Bytes& b) {
         // The fourth byte copied is the terminator of the literal.
         std::memcpy(&b[kExportDirRva + 0x38], "m.f", 4);
         Put32(b, kFunctionTableRva + 4, kExportDirRva + 0x38);
       },
       qvn::kExportTablesSound},
  };
  for (const Case& c : cases) {
    FakeProcess process;
    Bytes image = BuildImage(c.names);
    c.change(image);
    process.AddModule(kBase, std::move(image), L"C:\\m.dll");
    ModuleImageHeaders headers;
    // Header reading has to succeed even with a broken export directory, so that the status below
    // comes from the table check.
    ASSERT_TRUE(qvn::ReadModuleHeaders(process, kModule, &headers)) << c.what;
    EXPECT_EQ(static_cast<int>(qvn::CheckExportTablesForLookup(process, headers)), static_cast<int>(c.expected))
        << c.what;
  }
}

struct CountResult {
  bool ok;
  NgxNameCounts counts;
};

// A failed header read and a failed count both come back as not ok. Tests that must tell them
// apart call the two functions themselves.
CountResult CountIn(FakeProcess& process) {
  ModuleImageHeaders headers;
  CountResult r{false, {}};
  if (!qvn::ReadModuleHeaders(process, kModule, &headers)) return r;
  r.ok = qvn::CountNgxD3D12Exports(process, headers, &r.counts);
  return r;
}

// Duplicates add up, and a match needs the whole name in the same case: a trailing underscore, a
// shortened name or D3D11 in place of D3D12 counts as nothing. A module without exports is a
// success with zero counts.
TEST(CountNgxD3D12Exports, CountsTheFourNamesExactly) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    NgxNameCounts expected;
  } cases[] = {
      {"no export directory", {}, {0, 0, 0, 0}},
      {"all four", kAllFour, {1, 1, 1, 1}},
      {"create twice among others",
       {"A", "NVSDK_NGX_D3D12_CreateFeature", "NVSDK_NGX_D3D12_CreateFeature", "NVSDK_NGX_D3D12_ReleaseFeature"},
       {2, 0, 1, 0}},
      {"case and near misses", {"nvsdk_ngx_d3d12_CreateFeature", "NVSDK_NGX_D3D12_CreateFeature_", "NVSDK_NGX_D3D12_Evaluate",
                                "NVSDK_NGX_D3D11_CreateFeature"}, {0, 0, 0, 0}},
      {"other names only", {"DllMain", "GetProcAddress", "NvOptimusEnablement"}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    FakeProcess process;
    process.AddModule(kBase, BuildImage(c.names), L"C:\\m.dll");
    const CountResult r = CountIn(process);
    EXPECT_TRUE(r.ok) << c.what;
    EXPECT_EQ(r.counts, c.expected) << c.what;
  }
}

TEST(CountNgxD3D12Exports, CountSaturatesAt255) {
  // 300 name-table entries all pointing at one name string.
  std::vector<std::uint8_t> image = BuildImage({"NVSDK_NGX_D3D12_ReleaseFeature"});
  // 300 name pointers take 0x4B0 bytes and end at 0x24F0, so this string at 0x2800 is clear of
  // them and still ends before the ordinal table at 0x2A00.
  const std::uint32_t string_rva = kRdataRva + 0x800;
  std::memcpy(&image[string_rva], "NVSDK_NGX_D3D12_EvaluateFeature", 32);
  // Only the name count grows; the function count stays 1. The ordinal entries read for the extra
  // names are zero and so refer to function 0, which keeps the tables sound.
  Put32(image, kExportDirRva + 24, 300);
  for (std::uint32_t i = 0; i < 300; ++i) Put32(image, kNameTableRva + 4 * i, string_rva);
  FakeProcess process;
  process.AddModule(kBase, std::move(image), L"C:\\m.dll");
  const CountResult r = CountIn(process);
  EXPECT_TRUE(r.ok);
  // A counter that wrapped at 8 bits would give 300 - 256 = 44 instead of 255.
  EXPECT_EQ(r.counts, (NgxNameCounts{0, 255, 0, 0}));
}

TEST(CountNgxD3D12Exports, BadNameTablesFail) {
  using Bytes = std::vector<std::uint8_t>;
  // Four name pointers need 16 bytes, so a table 8 bytes before the image end is cut off. The RVA
  // kImageSize is the first one outside the image.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
  } cases[] = {
      {"more than 1,048,576 names", [](Bytes& b) { Put32(b, kExportDirRva + 24, 0x100001); }},
      {"name table past the image end", [](Bytes& b) { Put32(b, kExportDirRva + 32, kImageSize - 8); }},
      {"name RVA outside the image", [](Bytes& b) { Put32(b, kNameTableRva + 4, kImageSize); }},
      {"'N' name running to the image end",
       [](Bytes& b) {
         // The run covers 0x3FF0 to 0x3FFF, so no terminator follows before the image ends.
         std::memset(&b[kImageSize - 16], 'N', 16);
         Put32(b, kNameTableRva + 4, kImageSize - 16);
       }},
  };
  for (const Case& c : cases) {
    FakeProcess process;
    Bytes image = BuildImage(kAllFour);
    c.change(image);
    process.AddModule(kBase, std::move(image), L"C:\\m.dll");
    EXPECT_FALSE(CountIn(process).ok) << c.what;
  }
  {
    // A name table that fits in the image but lists more names than the reader accepts: refused
    // without reading the table.
    FakeProcess process;
    Bytes image = BuildImage(kAllFour);
    // 0x100001 pointers take 0x400004 bytes and end at 0x402044, inside the 8 MiB image. The
    // bounds check therefore passes and only the limit on the count can refuse the table.
    image.resize(0x800000, 0);
    Put32(image, kOptionalHeader + 56, 0x800000);
    Put32(image, kExportDirRva + 24, 0x100001);
    process.AddModule(kBase, std::move(image), L"C:\\m.dll");
    EXPECT_FALSE(CountIn(process).ok);
    // The log also holds the header and directory reads, which are small; reading the table in
    // large blocks would exceed this bound.
    for (const auto& [address, size] : process.reads) EXPECT_LT(size, 0x1000u);
  }
  {
    // Exactly 1,048,576 names, all empty strings: accepted.
    FakeProcess process;
    Bytes image = BuildImage(kAllFour);
    const std::uint32_t count = 0x100000;
    // The pointers get 4 MiB of their own behind the four pages, because .rdata has no room for
    // them. The size in the optional header has to grow as well, or the table would count as
    // outside the image.
    const std::uint32_t size = kImageSize + count * 4;
    image.resize(size, 0);
    Put32(image, kOptionalHeader + 56, size);
    Put32(image, kExportDirRva + 24, count);
    Put32(image, kExportDirRva + 32, kImageSize);
    // .data is all zero, so this RVA is an empty string. As none of the four names turns up, the
    // function and ordinal tables, still sized for four entries, are not consulted.
    for (std::uint32_t i = 0; i < count; ++i) Put32(image, kImageSize + 4 * i, kDataRva);
    process.AddModule(kBase, std::move(image), L"C:\\m.dll");
    const CountResult r = CountIn(process);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.counts, (NgxNameCounts{0, 0, 0, 0}));
  }
}

// The loader's own lookup walks the function and ordinal tables without checking them, so a
// module whose tables are unsound is refused before any of its names is looked up.
TEST(CountNgxD3D12Exports, UnsoundFunctionAndOrdinalTablesAreRefusedWithTheirStatus) {
  using Bytes = std::vector<std::uint8_t>;
  constexpr std::uint32_t kFunctionCount = kExportDirRva + 20;
  constexpr std::uint32_t kFunctionsRva = kExportDirRva + 28;
  constexpr std::uint32_t kOrdinalsRva = kExportDirRva + 36;
  // With four names and four functions, the function table needs 16 bytes and the ordinal table 8,
  // so starting them 8 and 6 bytes before the end cuts both off. Valid ordinals are 0 to 3, so 4
  // is out of range, and with no functions even ordinal 0 is. The unreadable cases move a table to
  // .data, because hiding .rdata would take the export directory away too.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
    // Runs after AddModule, since the regions it changes do not exist earlier; nullptr leaves the
    // mapping alone.
    std::function<void(FakeProcess&)> map;
    qvn::ExportTableStatus expected;
  } cases[] = {
      {"function table far outside the image", [](Bytes& b) { Put32(b, kFunctionsRva, 0x7FFF0000); }, nullptr,
       qvn::kExportFunctionTableOutsideImage},
      {"function table running past the image end", [](Bytes& b) { Put32(b, kFunctionsRva, kImageSize - 8); }, nullptr,
       qvn::kExportFunctionTableOutsideImage},
      {"function table at RVA 0", [](Bytes& b) { Put32(b, kFunctionsRva, 0); }, nullptr,
       qvn::kExportFunctionTableOutsideImage},
      {"ordinal table far outside the image", [](Bytes& b) { Put32(b, kOrdinalsRva, 0x7FFF0000); }, nullptr,
       qvn::kExportOrdinalTableOutsideImage},
      {"ordinal table running past the image end", [](Bytes& b) { Put32(b, kOrdinalsRva, kImageSize - 6); }, nullptr,
       qvn::kExportOrdinalTableOutsideImage},
      {"4,294,967,295 functions", [](Bytes& b) { Put32(b, kFunctionCount, 0xFFFFFFFFu); }, nullptr,
       qvn::kExportFunctionCountTooLarge},
      {"65,537 functions", [](Bytes& b) { Put32(b, kFunctionCount, 0x10001); }, nullptr,
       qvn::kExportFunctionCountTooLarge},
      {"more names than the reader accepts", [](Bytes& b) { Put32(b, kExportDirRva + 24, 0xFFFFFFFFu); }, nullptr,
       qvn::kExportNameCountTooLarge},
      {"no functions at all", [](Bytes& b) { Put32(b, kFunctionCount, 0); }, nullptr, qvn::kExportOrdinalOutOfRange},
      {"an ordinal past the function table", [](Bytes& b) { Put16(b, kOrdinalTableRva + 2, 4); }, nullptr,
       qvn::kExportOrdinalOutOfRange},
      {"a function RVA outside the image", [](Bytes& b) { Put32(b, kFunctionTableRva + 4, 0x7FFF0000); }, nullptr,
       qvn::kExportFunctionOutsideImage},
      {"a function RVA just past the image end", [](Bytes& b) { Put32(b, kFunctionTableRva + 12, kImageSize); }, nullptr,
       qvn::kExportFunctionOutsideImage},
      {"a forwarder string running off the export directory",
       [](Bytes& b) {
         // Fills the directory up to its last byte at 0x203F, this time for function 0, whose name
         // is one of the four.
         std::memset(&b[kExportDirRva + 0x38], 'x', 8);
         Put32(b, kFunctionTableRva, kExportDirRva + 0x38);
       },
       nullptr, qvn::kExportForwarderUnterminated},
      {"a function table in an unreadable page", [](Bytes& b) { Put32(b, kFunctionsRva, kDataRva); },
       [](FakeProcess& p) { p.RegionAt(kBase + kDataRva)->readable = false; }, qvn::kExportFunctionTableUnreadable},
      {"an ordinal table in an unreadable page", [](Bytes& b) { Put32(b, kOrdinalsRva, kDataRva); },
       [](FakeProcess& p) { p.RegionAt(kBase + kDataRva)->readable = false; }, qvn::kExportOrdinalTableUnreadable},
  };
  for (const Case& c : cases) {
    FakeProcess process;
    Bytes image = BuildImage(kAllFour);
    c.change(image);
    process.AddModule(kBase, std::move(image), L"C:\\m.dll");
    if (c.map) c.map(process);
    ModuleImageHeaders headers;
    ASSERT_TRUE(qvn::ReadModuleHeaders(process, kModule, &headers)) << c.what;
    NgxNameCounts counts{9, 9, 9, 9};
    // Starts as the success value, so the expected failure has to be written by the call. The
    // counts likewise start at 9 and must be zero after a failure, even though all four names are
    // present.
    qvn::ExportTableStatus status = qvn::kExportTablesSound;
    EXPECT_FALSE(qvn::CountNgxD3D12Exports(process, headers, &counts, &status)) << c.what;
    EXPECT_EQ(static_cast<int>(status), static_cast<int>(c.expected)) << c.what;
    EXPECT_EQ(counts, (NgxNameCounts{0, 0, 0, 0})) << c.what;
    // The same tables are unsound for a lookup of any name.
    EXPECT_EQ(static_cast<int>(qvn::CheckExportTablesForLookup(process, headers)), static_cast<int>(c.expected))
        << c.what;
  }
}

TEST(CountNgxD3D12Exports, SoundTablesWithForwardersAndEmptySlotsAreAccepted) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::function<void(Bytes&)> change;
    NgxNameCounts expected;
  } cases[] = {
      {"as linked", kAllFour, [](Bytes&) {}, {1, 1, 1, 1}},
      {"a forwarder ending inside the export directory", kAllFour,
       [](Bytes& b) {
         // Eight characters and the terminator occupy 0x2028 to 0x2030, between the 40-byte
         // directory and its stated end at 0x2040. In the empty-slot case an RVA of 0 is accepted
         // as an unused entry and the name still counts.
         std::memcpy(&b[kExportDirRva + 0x28], "other.Fn", 9);
         Put32(b, kFunctionTableRva, kExportDirRva + 0x28);
       },
       {1, 1, 1, 1}},
      {"an empty function slot", kAllFour, [](Bytes& b) { Put32(b, kFunctionTableRva + 8, 0); }, {1, 1, 1, 1}},
      // Without any of the four names nothing will be looked up: the tables are not consulted.
      {"unsound tables of a module without the four names", {"alpha", "beta"},
       [](Bytes& b) { Put32(b, kExportDirRva + 28, 0x7FFF0000); }, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    FakeProcess process;
    Bytes image = BuildImage(c.names);
    c.change(image);
    process.AddModule(kBase, std::move(image), L"C:\\m.dll");
    ModuleImageHeaders headers;
    ASSERT_TRUE(qvn::ReadModuleHeaders(process, kModule, &headers)) << c.what;
    NgxNameCounts counts{};
    // Starts as a failure value, so success has to overwrite it.
    qvn::ExportTableStatus status = qvn::kExportNameUnreadable;
    EXPECT_TRUE(qvn::CountNgxD3D12Exports(process, headers, &counts, &status)) << c.what;
    EXPECT_EQ(static_cast<int>(status), static_cast<int>(qvn::kExportTablesSound)) << c.what;
    EXPECT_EQ(counts, c.expected) << c.what;
  }
}

struct NameRead {
  bool ok;
  std::string name;
};

// Reads one name at a chosen RVA, without a name table entry pointing to it, so images without
// exports can be used.
NameRead ReadNameAt(FakeProcess& process, std::uint32_t rva) {
  ModuleImageHeaders headers;
  NameRead r{false, {}};
  if (!qvn::ReadModuleHeaders(process, kModule, &headers)) return r;
  ExportNameBuffer buffer;
  r.ok = qvn::ReadExportName(process, headers, rva, &buffer);
  // The conversion stops at the first NUL, so the buffer has to hold a terminated string whatever
  // the result was.
  r.name = buffer.data();
  return r;
}

// At most 95 characters are kept, and a longer name is cut without an error. The known name has 29
// characters, so the 200-character one keeps it plus 66 of its 171 'x'. A name with another first
// letter succeeds with an empty result.
TEST(ReadExportName, LengthLimit) {
  const std::string create = "NVSDK_NGX_D3D12_CreateFeature";
  struct Case {
    const char* what;
    std::string stored;
    std::string expected;
  } cases[] = {
      {"95 characters kept whole", "N" + std::string(94, 'x'), "N" + std::string(94, 'x')},
      {"96 characters cut at 95", "N" + std::string(95, 'x'), "N" + std::string(94, 'x')},
      {"200 characters beginning with a known name", create + std::string(200 - create.size(), 'x'),
       create + std::string(95 - create.size(), 'x')},
      {"one character", "N", "N"},
      {"not beginning with 'N'", "MVSDK", ""},
  };
  for (const Case& c : cases) {
    FakeProcess process;
    std::vector<std::uint8_t> image = BuildImage({});
    // No terminator is copied; the zeroed image supplies it.
    std::memcpy(&image[kRdataRva + 0x100], c.stored.data(), c.stored.size());
    process.AddModule(kBase, std::move(image), L"C:\\m.dll");
    const NameRead r = ReadNameAt(process, kRdataRva + 0x100);
    EXPECT_TRUE(r.ok) << c.what;
    EXPECT_EQ(r.name, c.expected) << c.what;
  }
  // The cut 200-character name counts as none of the four.
  FakeProcess process;
  process.AddModule(kBase, BuildImage({create + std::string(171, 'x')}), L"C:\\m.dll");
  // The cut name begins with a known one but is longer, so only a comparison of prefixes would
  // count it.
  EXPECT_EQ(CountIn(process).counts, (NgxNameCounts{0, 0, 0, 0}));
}

TEST(ReadExportName, OnlyNamesBeginningWithNAreReadBeyondTheirFirstByte) {
  FakeProcess process;
  process.AddModule(kBase, BuildImage({"alpha", "Beta", "NVSDK_NGX_D3D12_CreateFeature", "zeta"}), L"C:\\m.dll");
  ModuleImageHeaders headers;
  ASSERT_TRUE(qvn::ReadModuleHeaders(process, kModule, &headers));
  // Drops the header reads, so the log below holds only what counting does.
  process.reads.clear();
  NgxNameCounts counts{};
  ASSERT_TRUE(qvn::CountNgxD3D12Exports(process, headers, &counts));
  EXPECT_EQ(counts, (NgxNameCounts{1, 0, 0, 0}));
  const std::uintptr_t strings = kBase + kNameTableRva + 16;
  // Four pointers take 16 bytes, so the strings start at 0x2050. "alpha" and "Beta" take 6 and 5
  // bytes with their terminators, which puts the 'N' name at 0x205B.
  const std::uintptr_t n_name = strings + 6 + 5;
  bool block_read = false;
  for (const auto& [address, size] : process.reads) {
    if (address == n_name + 1) {
      // The first byte has been read on its own, so the rest starts one further on. A later
      // one-byte read at the same address would turn this false again.
      block_read = size > 1;
    } else if (address >= strings && address < kBase + kOrdinalTableRva) {  // the name strings
      EXPECT_EQ(size, 1u) << std::hex << address;
    }
  }
  EXPECT_TRUE(block_read) << "the rest of a name beginning with 'N' is read in one call";
}

TEST(ReadExportName, BoundaryAndFallbackReads) {
  // A name that starts at the last byte of a region: the block read is empty, the byte-wise read
  // continues into the next readable region.
  {
    FakeProcess process;
    std::vector<std::uint8_t> image = BuildImage({});
    // Only the 'N' lies in .rdata, at 0x2FFF; the other 28 characters and the terminator are in
    // .data. With no exports in this image, the end of .rdata is free for the string.
    std::memcpy(&image[kDataRva - 1], "NVSDK_NGX_D3D12_CreateFeature", 30);
    process.AddModule(kBase, std::move(image), L"C:\\m.dll");
    const NameRead r = ReadNameAt(process, kDataRva - 1);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.name, "NVSDK_NGX_D3D12_CreateFeature");
  }
  // The same name running into an unreadable page fails instead of being cut short.
  {
    FakeProcess process;
    std::vector<std::uint8_t> image = BuildImage({});
    // The first four characters are readable and the remaining 25 are not. Returning the readable
    // part would report a wrong name as a success.
    std::memcpy(&image[kDataRva - 4], "NVSDK_NGX_D3D12_CreateFeature", 30);
    process.AddModule(kBase, std::move(image), L"C:\\m.dll");
    process.RegionAt(kBase + kDataRva)->readable = false;
    EXPECT_FALSE(ReadNameAt(process, kDataRva - 4).ok);
  }
  // A guarded page takes the byte-wise path and still reads the name.
  {
    FakeProcess process;
    std::vector<std::uint8_t> image = BuildImage({});
    std::memcpy(&image[kRdataRva + 0x300], "NVSDK_NGX_D3D12_ReleaseFeature", 31);
    process.AddModule(kBase, std::move(image), L"C:\\m.dll");
    // Only the reported protection changes; the region stays readable in the fake, so the bytes
    // are still delivered.
    process.RegionAt(kBase + kRdataRva)->protect = kPageReadOnly | qvn::kPageGuard;
    const NameRead r = ReadNameAt(process, kRdataRva + 0x300);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.name, "NVSDK_NGX_D3D12_ReleaseFeature");
  }
  // A name that runs to the image end is unreadable even when the memory after the image holds
  // its terminator: names are read inside the image only.
  {
    FakeProcess process;
    std::vector<std::uint8_t> image = BuildImage({});
    std::memset(&image[kImageSize - 16], 'N', 16);
    process.AddModule(kBase, std::move(image), L"C:\\m.dll");
    // The zero page starts exactly at the image end, so a reader that ignored the image size would
    // find a terminator there and succeed.
    process.AddModule(kBase + kImageSize, std::vector<std::uint8_t>(0x1000, 0), L"C:\\next.dll");
    EXPECT_FALSE(ReadNameAt(process, kImageSize - 16).ok);
  }
  // Outside the image: fails without reading.
  {
    FakeProcess process;
    process.AddModule(kBase, BuildImage({}), L"C:\\m.dll");
    ModuleImageHeaders headers;
    ASSERT_TRUE(qvn::ReadModuleHeaders(process, kModule, &headers));
    process.reads.clear();
    ExportNameBuffer buffer;
    EXPECT_FALSE(qvn::ReadExportName(process, headers, kImageSize, &buffer));
    EXPECT_TRUE(process.reads.empty());
  }
}

// An image exporting `names` (sorted, as linkers write them) whose function `forwarded` is the
// forwarder string `forwarder`, placed inside the export directory.
std::vector<std::uint8_t> ForwardingImage(const std::vector<std::string>& names, std::size_t forwarded,
                                          const std::string& forwarder) {
  std::vector<std::uint8_t> b = BuildImage(names);
  // 0x2900 lies behind the strings of a short name list and before the ordinal table at 0x2A00.
  constexpr std::uint32_t kForwarderRva = kRdataRva + 0x900;
  // The function entry counts as a forwarder only if its RVA is inside the directory. With the
  // original size of 0x40 the string at 0x2900 would be taken for a plain function address.
  Put32(b, kOptionalHeader + 116, 0xA00);  // the directory reaches past the strings
  std::memcpy(&b[kForwarderRva], forwarder.c_str(), forwarder.size() + 1);
  Put32(b, kFunctionTableRva + 4 * forwarded, kForwarderRva);
  return b;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void; after a failure the
// caller gets the headers in whatever state the read left them.
ModuleImageHeaders HeadersOf(FakeProcess& process, std::uintptr_t base) {
  ModuleImageHeaders headers;
  EXPECT_TRUE(qvn::ReadModuleHeaders(process, reinterpret_cast<ModuleHandle>(base), &headers));
  return headers;
}

// The loader follows a forwarder by loading the module it names; the lookup is asked only when
// every module on the way is already loaded, each held while the caller looks the name up.
TEST(ExportLookupStaysInLoadedModules, ForwardersAreFollowedOnlyIntoLoadedModules) {
  constexpr std::uintptr_t kSecond = 0x190000000;
  constexpr std::uintptr_t kThird = 0x1A0000000;
  const std::vector<std::string> names = {"Alpha", "Beta", "Gamma"};
  // A forwarder is split into a module and a function name, or '#' and an ordinal; "second.#2"
  // means Gamma here, as the ordinal base is 0. An empty part or a malformed number refuses the
  // lookup before any module is referenced.
  struct Case {
    const char* what;
    std::string first_forwarder;   // Beta of the first module
    std::string second_forwarder;  // Beta of the second module ("" = its own code)
    bool third_loaded;
    bool expected;
    // References are kept even when the answer is false: going through the second module into a
    // missing third one leaves 1. The circular case takes a further reference to the same module
    // at each hop and ends only at the hop limit.
    std::size_t held;
  };
  const Case cases[] = {
      {"into a loaded module's code", "second.Beta", "", false, true, 1},
      {"by ordinal into a loaded module", "second.#2", "", false, true, 1},
      {"into a module that is not loaded", "absent.Beta", "", false, false, 0},
      {"through a loaded module into one that is not", "second.Beta", "third.Beta", false, false, 1},
      {"through two loaded modules", "second.Beta", "third.Beta", true, true, 2},
      {"back into itself, round and round", "second.Beta", "second.Beta", false, false, qvn::kMaxForwarderHops},
      {"malformed: no module", ".Beta", "", false, false, 0},
      {"malformed: no function", "second.", "", false, false, 0},
      {"malformed: ordinal not a number", "second.#x1", "", false, false, 0},
  };
  for (const Case& c : cases) {
    FakeProcess process;
    process.AddModule(kBase, ForwardingImage(names, 1, c.first_forwarder), L"C:\\first.dll");
    process.AddModule(kSecond, c.second_forwarder.empty() ? BuildImage(names) : ForwardingImage(names, 1, c.second_forwarder),
                      L"C:\\second.dll");
    // The key carries ".dll", while the forwarder text says just "second". This map alone decides
    // what counts as loaded: the third module is mapped in every case, but is found only when it
    // has an entry.
    process.loaded_names["second.dll"] = kSecond;
    process.AddModule(kThird, BuildImage(names), L"C:\\third.dll");
    if (c.third_loaded) process.loaded_names["third.dll"] = kThird;
    std::vector<ModuleHandle> held;
    EXPECT_EQ(c.expected, qvn::ExportLookupStaysInLoadedModules(process, HeadersOf(process, kBase), "Beta", &held))
        << c.what;
    EXPECT_EQ(c.held, held.size()) << c.what;
    // Nothing releases the references within a case, so the total must equal the number of handles
    // in `held`. A larger total would mean a reference the caller cannot give back.
    EXPECT_EQ(static_cast<int>(held.size()), process.TotalReferences()) << c.what << ": one reference per hop";
    // Names that are not forwarded, or not exported at all, need nothing loaded.
    std::vector<ModuleHandle> none;
    // "Alpha" is plain code in the first module and "Delta" is in no table. Both lookups end
    // without leaving the module, so they are allowed and add no handle.
    EXPECT_TRUE(qvn::ExportLookupStaysInLoadedModules(process, HeadersOf(process, kBase), "Alpha", &none)) << c.what;
    EXPECT_TRUE(qvn::ExportLookupStaysInLoadedModules(process, HeadersOf(process, kBase), "Delta", &none)) << c.what;
    EXPECT_TRUE(none.empty()) << c.what;
  }
}

TEST(ExportLookupStaysInLoadedModules, ATargetWithUnsoundTablesIsNotAsked) {
  constexpr std::uintptr_t kSecond = 0x190000000;
  const std::vector<std::string> names = {"Alpha", "Beta", "Gamma"};
  FakeProcess process;
  process.AddModule(kBase, ForwardingImage(names, 1, "second.Beta"), L"C:\\first.dll");
  std::vector<std::uint8_t> second = BuildImage(names);
  // The forwarder itself is sound and its module is loaded; only the tables the next lookup would
  // walk are bad.
  Put32(second, kExportDirRva + 28, 0x7FFF0000);  // the function table lies outside the image
  process.AddModule(kSecond, std::move(second), L"C:\\second.dll");
  process.loaded_names["second.dll"] = kSecond;
  std::vector<ModuleHandle> held;
  EXPECT_FALSE(qvn::ExportLookupStaysInLoadedModules(process, HeadersOf(process, kBase), "Beta", &held));
  // The second module is referenced before its tables are checked, so the refusal still leaves one
  // handle to release.
  EXPECT_EQ(1u, held.size()) << "the reference is the caller's to give back";
}

TEST(LocateExport, BinarySearchOfTheNameTableAndOrdinals) {
  FakeProcess process;
  // The names are in ascending order, as the binary search requires; the last two differ only in
  // their final letter.
  process.AddModule(kBase, BuildImage({"Alpha", "Beta", "Gamma", "Gammb"}), L"C:\\m.dll");
  const ModuleImageHeaders headers = HeadersOf(process, kBase);
  for (std::uint32_t i = 0; i < 4; ++i) {
    const char* name = std::array<const char*, 4>{"Alpha", "Beta", "Gamma", "Gammb"}[i];
    qvn::ExportEntry entry;
    ASSERT_TRUE(qvn::LocateExport(process, headers, name, 0, &entry)) << name;
    EXPECT_TRUE(entry.found) << name;
    // The position in the name table is also the ordinal, so "Gammb" at index 3 leads to 0x1000 +
    // 0x30 = 0x1030.
    EXPECT_EQ(kTextRva + 0x10 * i, entry.rva) << name;
    EXPECT_FALSE(entry.forwarded) << name;
  }
  // These cover a name before the first entry, one after the last, and a shortened and a
  // lengthened "Alpha". The call still returns true, since the tables were readable; a missing
  // name is told by `found` alone.
  for (const char* missing : {"", "Alph", "Alphaa", "Zeta", "A"}) {
    qvn::ExportEntry entry;
    ASSERT_TRUE(qvn::LocateExport(process, headers, missing, 0, &entry)) << missing;
    EXPECT_FALSE(entry.found) << missing;
  }
  qvn::ExportEntry by_ordinal;
  // A null name selects the search by ordinal: 2 minus the base 0 is slot 2, at 0x1020.
  ASSERT_TRUE(qvn::LocateExport(process, headers, nullptr, 2, &by_ordinal));  // base 0 in these images
  EXPECT_EQ(kTextRva + 0x20, by_ordinal.rva);
  // Four functions have slots 0 to 3, so 4 is the first one outside. The entry is reused, so the
  // call has to clear what the previous lookup left in it.
  ASSERT_TRUE(qvn::LocateExport(process, headers, nullptr, 4, &by_ordinal));
  EXPECT_FALSE(by_ordinal.found) << "past the function table";
}

}  // namespace
