/*
 * Tests the module rules on made-up paths, handles and lists, with no loaded module needed. Path
 * checks come first: normalization, the file-name part and its length limits. Next come the rules
 * built on a path and a handle: exclusion, override flags and the provider tier, followed by the
 * path hash. The last tests drive the handle collection loop through a scripted callback that
 * records the buffer size of each call, so that growth, retries and failures can be checked
 * exactly.
 */
#include "intercept/modules/module_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qvn::DiscoveryExclusionEntry;
using qvn::DiscoveryOverrideEntry;
using qvn::ModuleHandle;

// The number need not be the address of a module: handles serve here as values to compare and
// sort.
ModuleHandle Handle(std::uintptr_t v) { return reinterpret_cast<ModuleHandle>(v); }

TEST(ModulePaths, FinishNormalization) {
  struct Case {
    const wchar_t* full;
    const wchar_t* expected;  // null: fails
  } cases[] = {
      {L"\\\\?\\UNC\\server\\share\\x.dll", L"\\\\server\\share\\x.dll"},
      {L"\\\\?\\unc\\server\\share\\x.dll", L"\\\\server\\share\\x.dll"},
      {L"\\\\?\\C:\\x.dll", L"C:\\x.dll"},
      {L"C:\\dir\\", L"C:\\dir"},
      {L"C:\\dir\\\\\\", L"C:\\dir"},
      {L"C:\\", L"C:\\"},
      {L"\\\\?\\C:\\", L"C:\\"},
      {L"\\\\server\\share\\x.dll", L"\\\\server\\share\\x.dll"},
      {L"\\\\?\\", nullptr},
  };
  for (const Case& c : cases) {
    std::wstring path = c.full;
    const bool ok = qvn::FinishNormalizedModulePath(&path);
    if (c.expected == nullptr) {
      EXPECT_FALSE(ok) << std::string(path.begin(), path.end());
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(path, c.expected);
    }
  }
}

// Both ends of the length range are tested: 0 and 32768 characters fail, 32767 passes. Forward
// slashes come out as backslashes.
TEST(ModulePaths, PrepareAcceptsOneTo32767Characters) {
  std::wstring out;
  EXPECT_FALSE(qvn::PrepareModulePathForFullPath(L"", &out));
  EXPECT_FALSE(qvn::PrepareModulePathForFullPath(std::wstring(32768, L'a'), &out));
  EXPECT_TRUE(qvn::PrepareModulePathForFullPath(std::wstring(32767, L'a'), &out));
  ASSERT_TRUE(qvn::PrepareModulePathForFullPath(L"C:/Games/bin/nvngx.dll", &out));
  EXPECT_EQ(out, L"C:\\Games\\bin\\nvngx.dll");
}

// The cut is made after the last separator of either kind, so a path that ends in one gives an
// empty name.
TEST(ModulePaths, FileNamePart) {
  EXPECT_EQ(qvn::GetFileNamePart(L"C:\\Games\\nvngx.dll"), L"nvngx.dll");
  EXPECT_EQ(qvn::GetFileNamePart(L"C:\\Games/sub/nvngx.dll"), L"nvngx.dll");
  EXPECT_EQ(qvn::GetFileNamePart(L"nvngx.dll"), L"nvngx.dll");
  EXPECT_EQ(qvn::GetFileNamePart(L"C:\\Games\\"), L"");
}

TEST(ModuleExclusion, ByHandleAndByName) {
  const DiscoveryExclusionEntry list[] = {
      {Handle(0x5000), nullptr},
      {nullptr, L""},
      {nullptr, L"nvngx.dll"},
      {nullptr, L"C:\\Other\\_nvngx.dll"},
  };
  struct Case {
    std::uintptr_t module;
    const wchar_t* path;
    bool excluded;
  } cases[] = {
      {0x5000, L"C:\\anything.dll", true},        // by handle
      {0x6000, L"C:\\Games\\NVNGX.DLL", true},    // file-name part, any case
      {0x6000, L"C:\\Games\\xnvngx.dll", false},  // equal lengths only
      {0x6000, L"C:\\Games\\_nvngx.dll", false},  // a name with a separator matches the whole path only
      {0x6000, L"c:\\other\\_NVNGX.dll", true},
      {0x6000, L"C:\\Other\\sub\\_nvngx.dll", false},
      {0, L"C:\\anything.dll", false},  // a null entry handle never matches, not even a null module
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qvn::IsModuleExcluded(Handle(c.module), c.path, list), c.excluded)
        << std::wstring(c.path).size() << " " << c.module;
  }
  // The same handle is excluded by the list above, so the result comes from the list and not from
  // the handle.
  EXPECT_FALSE(qvn::IsModuleExcluded(Handle(0x5000), L"C:\\x.dll", {}));
}

// An entry counts when handle, token and path all match, with the path compared in any case. For
// 0x1000 with token 7, the first two entries match and give 1|0 = 1 and 0|1 = 1; with token 8 only
// the third does, giving 0 and 1.
TEST(ModuleOverrides, ApplyOnlyWithHandleTokenAndPath) {
  const DiscoveryOverrideEntry list[] = {
      {Handle(0x1000), 7, L"C:\\Games\\a.dll", 1, 0},
      {Handle(0x1000), 7, L"c:\\games\\A.DLL", 0, 1},  // combined by OR
      {Handle(0x1000), 8, L"C:\\Games\\a.dll", 0, 1},  // older generation
      {Handle(0x2000), 7, L"C:\\Games\\b.dll", 1, 0},
      {Handle(0x3000), 7, nullptr, 1, 1},
  };
  struct Case {
    std::uintptr_t module;
    const wchar_t* path;
    std::uint64_t token;
    std::uint8_t first;
    std::uint8_t second;
  } cases[] = {
      {0x1000, L"C:\\Games\\a.dll", 7, 1, 1},
      {0x1000, L"C:\\Games\\a.dll", 8, 0, 1},
      {0x1000, L"C:\\Games\\a.dll", 9, 0, 0},
      {0x1000, L"C:\\Games\\b.dll", 7, 0, 0},  // same handle, other path (module replaced)
      {0x2000, L"C:\\Games\\b.dll", 7, 1, 0},
      {0x3000, L"C:\\Games\\c.dll", 7, 0, 0},  // an entry without a path never applies
  };
  for (const Case& c : cases) {
    // Starting at 9, which no case expects, shows that both flags are written even when no entry
    // matches.
    std::uint8_t first = 9;
    std::uint8_t second = 9;
    qvn::GetModuleOverrideFlags(Handle(c.module), c.path, c.token, list, &first, &second);
    EXPECT_EQ(first, c.first) << c.module << " token " << c.token;
    EXPECT_EQ(second, c.second) << c.module << " token " << c.token;
  }
}

TEST(ProviderTier, Rules) {
  const std::wstring prefix = std::wstring(L"C:\\Windows") + std::wstring(qvn::kDriverStoreSuffix);
  ASSERT_EQ(qvn::kDriverStoreSuffix.size(), 37u);
  const std::wstring in_store = prefix + L"nv_dispi.inf_amd64_1234\\_nvngx.dll";
  // The order of the rules shows in the cases: tier 0 holds even with an override flag set, either
  // flag then gives 1, a runtime name gives 2 and the rest 3. Lying in the driver store is not
  // enough by itself, as other.dll there gets 3.
  struct Case {
    std::wstring path;
    std::wstring prefix;
    std::uint8_t first;
    std::uint8_t second;
    qvn::ProviderTier tier;
  } cases[] = {
      {in_store, prefix, 0, 0, 0},
      {L"c:\\windows\\system32\\driverstore\\filerepository\\x\\_NVNGX.DLL", prefix, 0, 0, 0},
      {in_store, L"", 0, 0, 2},                        // prefix unknown
      {L"C:\\Games\\_nvngx.dll", prefix, 0, 0, 2},
      {L"C:\\Games\\_nvngx.dll", prefix, 1, 0, 1},      // override beats the runtime name
      {L"C:\\Games\\nvngx_dlss.dll", prefix, 0, 0, 0},  // anywhere
      {L"C:\\Games\\nvngx_dlss.dll", L"", 0, 1, 0},
      {L"C:\\Games\\nvngx.dll", prefix, 0, 0, 2},
      {L"C:\\Games\\NVNGX_DLSSD.dll", prefix, 0, 0, 2},
      {L"C:\\Games\\game.exe", prefix, 0, 1, 1},
      {L"C:\\Games\\game.exe", prefix, 0, 0, 3},
      {prefix + L"other.dll", prefix, 0, 0, 3},
      {L"_nvngx.dll", prefix, 0, 0, 2},                 // shorter than the prefix
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qvn::ClassifyProviderTier(c.path, c.prefix, c.first, c.second), c.tier)
        << std::string(c.path.begin(), c.path.end());
  }
}

// The values are 32-bit FNV-1a over both bytes of each code unit, low byte first. For "a", the
// byte 0x61 gives 0xE40C292C and the zero high byte then gives 0x2B24D044.
TEST(ModulePathHash, KnownValues) {
  EXPECT_EQ(qvn::ComputeModulePathHash(L""), 0x811C9DC5u);
  EXPECT_EQ(qvn::ComputeModulePathHash(L"a"), 0x2B24D044u);
  EXPECT_EQ(qvn::ComputeModulePathHash(L"A"), 0x2B24D044u);
  EXPECT_EQ(qvn::ComputeModulePathHash(L"C:\\Games\\nvngx.dll"), 0x8031B30Au);
  EXPECT_EQ(qvn::ComputeModulePathHash(L"C:\\GAMES\\NVNGX.DLL"), 0x8031B30Au);
  // Only A to Z are lowered; the high byte of every unit takes part.
  EXPECT_NE(qvn::ComputeModulePathHash(L"\u00C4"), qvn::ComputeModulePathHash(L"\u00E4"));
  // U+0161 has the low byte 0x61, the same as "a", so these would be equal if the high byte were
  // dropped.
  EXPECT_NE(qvn::ComputeModulePathHash(L"\u0161"), qvn::ComputeModulePathHash(L"a"));
  // These three code units hash to 0, which is stored as 1 (0 means no hash).
  const wchar_t zero[] = {wchar_t(0xC709), L't', wchar_t(0x0906), 0};
  EXPECT_EQ(qvn::ComputeModulePathHash(zero), 1u);
}

// A scripted K32EnumProcessModulesEx: each call reports the module list of its step.
struct ScriptedEnumeration {
  std::vector<std::vector<std::uintptr_t>> lists;  // the list each call sees; the last repeats
  // Its length is also the call counter that picks the list for each step.
  std::vector<std::uint32_t> buffer_bytes_seen;
  bool fail = false;

  // A buffer that is too small is still a success: only the handles that fit are written, while
  // needed reports the full size. The caller has to compare the two to notice the cut.
  bool operator()(ModuleHandle* buffer, std::uint32_t bytes, std::uint32_t* needed, std::uint32_t* error) {
    buffer_bytes_seen.push_back(bytes);
    if (fail) {
      *error = 5;
      return false;
    }
    // Needs at least one list unless fail is set.
    const auto& list = lists[std::min(buffer_bytes_seen.size() - 1, lists.size() - 1)];
    *needed = static_cast<std::uint32_t>(list.size() * sizeof(ModuleHandle));
    for (std::size_t i = 0; i < list.size() && (i + 1) * sizeof(ModuleHandle) <= bytes; ++i) buffer[i] = Handle(list[i]);
    return true;
  }
};

// Gives n distinct nonzero values in descending order, so sorting has work to do: Range(3) is
// 0x30000, 0x20000, 0x10000.
std::vector<std::uintptr_t> Range(std::size_t n) {
  std::vector<std::uintptr_t> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(0x10000 * (n - i));
  return v;
}

TEST(ModuleEnumeration, SortsAndRemovesDuplicates) {
  ScriptedEnumeration script;
  script.lists = {{0x3000, 0x1000, 0x3000, 0x2000}};
  // Passed by reference so that the recorded calls land in this object and not in a copy.
  const qvn::ModuleEnumeration result = qvn::CollectModuleHandles(std::ref(script));
  EXPECT_EQ(result.error, 0u);
  EXPECT_EQ(result.handles, (std::vector<ModuleHandle>{Handle(0x1000), Handle(0x2000), Handle(0x3000)}));
  EXPECT_EQ(script.buffer_bytes_seen, (std::vector<std::uint32_t>{128 * 8}));
}

TEST(ModuleEnumeration, GrowsTheBufferAndGivesUp) {
  {
    ScriptedEnumeration script;
    script.lists = {Range(200), Range(200)};
    const qvn::ModuleEnumeration result = qvn::CollectModuleHandles(std::ref(script));
    EXPECT_EQ(result.error, 0u);
    EXPECT_EQ(result.handles.size(), 200u);
    // The first call has room for 128 handles of 8 bytes. It learns that 200 are needed, and the
    // retry asks for 200 + 32 = 232.
    EXPECT_EQ(script.buffer_bytes_seen, (std::vector<std::uint32_t>{128 * 8, 232 * 8}));
  }
  {
    // The list grows past the buffer on every call.
    ScriptedEnumeration script;
    // Each list outgrows the spare 32 slots: 130 needed leads to a buffer of 162, but the next
    // list has 170. Twenty lists outlast the 16 calls allowed, so the repeating last list never
    // lets the loop succeed.
    for (std::size_t i = 0; i < 20; ++i) script.lists.push_back(Range(130 + 40 * i));
    const qvn::ModuleEnumeration result = qvn::CollectModuleHandles(std::ref(script));
    EXPECT_EQ(result.error, 1237u);
    EXPECT_TRUE(result.handles.empty());
    EXPECT_EQ(script.buffer_bytes_seen.size(), 16u);
  }
  {
    ScriptedEnumeration script;
    // With the 32 spare slots this would take 0x10001 handles, one more than the 0x10000 that the
    // next case reaches and is still granted.
    script.lists = {Range(0xFFE1)};
    const qvn::ModuleEnumeration result = qvn::CollectModuleHandles(std::ref(script));
    EXPECT_EQ(result.error, 8u);
    EXPECT_TRUE(result.handles.empty());
  }
  {
    ScriptedEnumeration script;
    script.lists = {Range(0xFFE0)};
    EXPECT_EQ(qvn::CollectModuleHandles(std::ref(script)).handles.size(), 0xFFE0u);
  }
  {
    ScriptedEnumeration script;
    script.lists = {Range(3)};
    // The callback's own error code, 5, must come back unchanged, with no handles.
    script.fail = true;
    const qvn::ModuleEnumeration result = qvn::CollectModuleHandles(std::ref(script));
    EXPECT_EQ(result.error, 5u);
    EXPECT_TRUE(result.handles.empty());
  }
}

}  // namespace
