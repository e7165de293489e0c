// The module reader and the export inventory over the real process: the loader's own modules,
// this executable's exported NGX-named functions, crafted images in allocated memory read through
// ReadProcessMemory and read directly, and the direct reader's checks of the mapped images that
// the loader is asked about (unreadable and guard pages, the guarded copy).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "intercept/modules/export_inventory.h"
#include "intercept/modules/module_system_win.h"
#include "platform/seh/guarded_read.h"
#include "tests/unit/hook/fixture_module.h"
#include "tests/unit/module_image/fake_process.h"

extern "C" {
__declspec(dllexport) __attribute__((noinline)) int NVSDK_NGX_D3D12_CreateFeature() { return 11; }
__declspec(dllexport) __attribute__((noinline)) int NVSDK_NGX_D3D12_EvaluateFeature() { return 12; }
__declspec(dllexport) __attribute__((noinline)) int NVSDK_NGX_D3D12_ReleaseFeature() { return 13; }
}

namespace {

using qvn::ModuleHandle;

HMODULE Kernel32() { return GetModuleHandleW(L"kernel32.dll"); }

TEST(Win32Modules, EnumerationListsTheLoadedModules) {
  const qvn::ModuleEnumeration modules = qvn::EnumerateProcessModules();
  ASSERT_EQ(modules.error, 0u);
  ASSERT_GE(modules.handles.size(), 2u);
  for (std::size_t i = 1; i < modules.handles.size(); ++i) {
    EXPECT_LT(reinterpret_cast<std::uintptr_t>(modules.handles[i - 1]), reinterpret_cast<std::uintptr_t>(modules.handles[i]));
  }
  auto contains = [&](HMODULE h) {
    for (ModuleHandle m : modules.handles) {
      if (m == h) return true;
    }
    return false;
  };
  EXPECT_TRUE(contains(GetModuleHandleW(nullptr)));
  EXPECT_TRUE(contains(Kernel32()));
}

TEST(Win32Modules, PathsAreNormalised) {
  std::wstring path;
  ASSERT_TRUE(qvn::GetModulePath(Kernel32(), &path));
  EXPECT_TRUE(qvn::EqualsOrdinalIgnoreCase(qvn::GetFileNamePart(path), L"KERNEL32.DLL"));
  EXPECT_NE(path.rfind(L"\\\\?\\", 0), 0u);
  std::wstring again;
  ASSERT_TRUE(qvn::NormalizeModulePath(path, &again));
  EXPECT_EQ(again, path);

  struct Case {
    const wchar_t* in;
    const wchar_t* out;  // null: fails
  } cases[] = {
      {L"C:/windows/system32/../system32/kernel32.dll", L"C:\\windows\\system32\\kernel32.dll"},
      {L"C:\\dir\\", L"C:\\dir"},
      {L"C:\\", L"C:\\"},
      {L"\\\\?\\C:\\x.dll", L"C:\\x.dll"},
      {L"\\\\?\\UNC\\server\\share\\x.dll", L"\\\\server\\share\\x.dll"},
      {L"", nullptr},
  };
  for (const Case& c : cases) {
    std::wstring out;
    const bool ok = qvn::NormalizeModulePath(c.in, &out);
    const std::string shown(c.in, c.in + std::wcslen(c.in));
    if (c.out == nullptr) {
      EXPECT_FALSE(ok) << shown;
    } else {
      ASSERT_TRUE(ok) << shown;
      EXPECT_EQ(out, c.out) << shown;
    }
  }
  // Case-insensitive comparison beyond ASCII comes from the system.
  EXPECT_TRUE(qvn::EqualsOrdinalIgnoreCase(L"C:\\\u00C4\\nvngx.dll", L"c:\\\u00E4\\NVNGX.DLL"));
}

TEST(Win32Modules, DriverStorePrefix) {
  std::wstring prefix;
  ASSERT_TRUE(qvn::GetDriverStorePrefix(&prefix));
  wchar_t windows[MAX_PATH] = {};
  ASSERT_GT(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
  std::wstring directory;
  ASSERT_TRUE(qvn::NormalizeModulePath(windows, &directory));
  EXPECT_EQ(prefix, directory + L"\\System32\\DriverStore\\FileRepository\\");
  EXPECT_EQ(qvn::ClassifyProviderTier(prefix + L"nv.inf_amd64_x\\_nvngx.dll", prefix, 0, 0), 0);
}

TEST(Win32Modules, ReadsALoadedSystemModule) {
  qvn::Win32ProcessView& view = qvn::GetProcessView();
  qvn::ModuleImageHeaders headers;
  ASSERT_TRUE(qvn::ReadModuleHeaders(view, Kernel32(), &headers));
  EXPECT_EQ(headers.module_base, reinterpret_cast<std::uintptr_t>(Kernel32()));
  EXPECT_GT(headers.image_size, 0x1000u);
  EXPECT_NE(headers.export_directory_rva, 0u);
  bool has_code = false;
  for (const qvn::ImageSectionHeader& s : headers.sections) has_code |= (s.characteristics & qvn::kSectionMemExecute) != 0;
  EXPECT_TRUE(has_code);
  qvn::NgxNameCounts counts{7, 7, 7, 7};
  ASSERT_TRUE(qvn::CountNgxD3D12Exports(view, headers, &counts));
  EXPECT_EQ(counts, (qvn::NgxNameCounts{0, 0, 0, 0}));
}

TEST(Win32Modules, EvaluatesThisExecutableAsAProvider) {
  qvn::Win32ProcessView& view = qvn::GetProcessView();
  const HMODULE self = GetModuleHandleW(nullptr);
  std::wstring path;
  ASSERT_TRUE(qvn::GetModulePath(self, &path));
  {
    qvn::PinnedModuleSet pinned(view);
    qvn::ProviderEvaluationScope scope;
    scope.view = &view;
    scope.pinned = &pinned;
    ASSERT_TRUE(qvn::GetDriverStorePrefix(&scope.driver_store_prefix));
    qvn::EvaluateProviderModule(scope, self, path, nullptr);
    ASSERT_EQ(scope.records.size(), 1u);
    const qvn::ExportSetClassification& c = scope.records[0].classification;
    EXPECT_EQ(c.code, 0);
    EXPECT_EQ(c.set.module, self);
    EXPECT_EQ(c.set.create_feature, reinterpret_cast<void*>(&NVSDK_NGX_D3D12_CreateFeature));
    EXPECT_EQ(c.set.evaluate_feature, reinterpret_cast<void*>(&NVSDK_NGX_D3D12_EvaluateFeature));
    EXPECT_EQ(c.set.release_feature, reinterpret_cast<void*>(&NVSDK_NGX_D3D12_ReleaseFeature));
    EXPECT_EQ(c.set.has_evaluate_feature_c, 0);
    EXPECT_EQ(scope.candidates[0].tier, 3);
    EXPECT_EQ(scope.remembered[0].entry_points[0].owning_path, path);
    EXPECT_EQ(pinned.handles().size(), 1u);

    // A writable global of the image is described as such.
    static int data_word = 5;
    const qvn::ExportAddressDescription data = qvn::DescribeExportAddress(&data_word, {}, pinned);
    EXPECT_EQ(data.owning_module, self);
    EXPECT_EQ(data.executable, 0);
    EXPECT_EQ(data.in_code_section, 0);
    EXPECT_EQ(pinned.handles().size(), 1u);
  }
  // Private memory belongs to no image.
  qvn::PinnedModuleSet pinned(view);
  void* heap = VirtualAlloc(nullptr, 0x1000, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(qvn::PinModuleOfAddress(pinned, heap), nullptr);
  VirtualFree(heap, 0, MEM_RELEASE);
}

// Crafted images in committed memory, reported as a module of the image's size, read through
// ReadProcessMemory (Win32ProcessView) or directly (MappedImageView). (Wine reads the reserved and
// free pages next to an allocation as zeros, so short reads through ReadProcessMemory are shown
// through the scripted process of the native tests instead.)
template <typename Reader>
class CraftedImageView : public Reader {
 public:
  CraftedImageView() {
    base_ = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, qvntest::kImageSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  }
  ~CraftedImageView() override {
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
  }
  void Load(const std::vector<std::uint8_t>& bytes) { std::memcpy(base_, bytes.data(), qvntest::kImageSize); }
  ModuleHandle handle() const { return base_; }

  bool QueryModuleInformation(ModuleHandle module, std::uintptr_t* base, std::uint32_t* image_size) override {
    if (module != base_) return false;
    *base = reinterpret_cast<std::uintptr_t>(base_);
    *image_size = qvntest::kImageSize;
    return true;
  }

 private:
  std::uint8_t* base_ = nullptr;
};

template <typename Reader>
class CraftedImages : public ::testing::Test {};
using Readers = ::testing::Types<qvn::Win32ProcessView, qvn::MappedImageView>;
TYPED_TEST_SUITE(CraftedImages, Readers);

TYPED_TEST(CraftedImages, MalformedHeadersAndExportTablesFailTheRead) {
  using namespace qvntest;
  CraftedImageView<TypeParam> view;
  ASSERT_NE(view.handle(), nullptr);
  const std::vector<std::string> names = {"NVSDK_NGX_D3D12_CreateFeature", "NVSDK_NGX_D3D12_ReleaseFeature", "zz"};
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* what;
    void (*change)(Bytes&);
    bool headers_ok;
    bool count_ok;
    qvn::NgxNameCounts counts;
  } cases[] = {
      {"well formed", [](Bytes&) {}, true, true, {1, 0, 1, 0}},
      {"machine x86", [](Bytes& b) { Put16(b, kFileHeader, 0x014C); }, false, false, {}},
      {"bad DOS signature", [](Bytes& b) { Put16(b, 0, 0); }, false, false, {}},
      {"bad NT signature", [](Bytes& b) { Put32(b, kNtOffset, 0x4550 << 8); }, false, false, {}},
      {"NT headers past the image end", [](Bytes& b) { Put32(b, 60, kImageSize - 263); }, false, false, {}},
      {"section table past the image", [](Bytes& b) { Put32(b, kOptionalHeader + 56, kSectionTable + 100); }, false, false, {}},
      {"129 sections", [](Bytes& b) { Put16(b, kFileHeader + 2, 129); }, false, false, {}},
      {"export directory outside the image", [](Bytes& b) { Put32(b, kOptionalHeader + 112, kImageSize - 0x20); }, true, true, {}},
      {"name outside the image", [](Bytes& b) { Put32(b, kNameTableRva + 8, kImageSize); }, true, false, {}},
      {"more than 1,048,576 names", [](Bytes& b) { Put32(b, kExportDirRva + 24, 0x100001); }, true, false, {}},
      {"200-character name",
       [](Bytes& b) {
         const std::string name = std::string("NVSDK_NGX_D3D12_CreateFeature") + std::string(171, 'x');
         std::memcpy(&b[kRdataRva + 0x400], name.data(), name.size());
         Put32(b, kNameTableRva, kRdataRva + 0x400);
       },
       true, true, {0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    Bytes image = BuildImage(names);
    c.change(image);
    view.Load(image);
    qvn::ModuleImageHeaders headers;
    const bool headers_ok = qvn::ReadModuleHeaders(view, view.handle(), &headers);
    EXPECT_EQ(headers_ok, c.headers_ok) << c.what;
    if (!headers_ok) continue;
    qvn::NgxNameCounts counts{};
    EXPECT_EQ(qvn::CountNgxD3D12Exports(view, headers, &counts), c.count_ok) << c.what;
    if (c.count_ok) {
      EXPECT_EQ(counts, c.counts) << c.what;
    }
  }
  // Unmapped memory and wrapping ranges fail.
  char buffer[16];
  EXPECT_FALSE(qvn::ReadProcessBlock(view, 0x10, buffer, sizeof(buffer)));
  EXPECT_FALSE(qvn::ReadProcessBlock(view, ~std::uintptr_t{0} - 4, buffer, sizeof(buffer)));
  EXPECT_TRUE(qvn::ReadProcessBlock(view, reinterpret_cast<std::uintptr_t>(view.handle()), buffer, sizeof(buffer)));
}

// The direct reader takes a module's base and size from its mapped headers, as the loader reports
// them, and only for the start of an image allocation whose headers end inside it.
TEST(MappedImages, ModuleInformationAgreesWithTheLoader) {
  qvn::MappedImageView view;
  for (HMODULE module : {GetModuleHandleW(nullptr), Kernel32(), GetModuleHandleW(L"ntdll.dll")}) {
    std::uintptr_t base = 0, loader_base = 0;
    std::uint32_t size = 0, loader_size = 0;
    ASSERT_TRUE(view.QueryModuleInformation(module, &base, &size));
    ASSERT_TRUE(qvn::GetProcessView().QueryModuleInformation(module, &loader_base, &loader_size));
    EXPECT_EQ(base, loader_base);
    EXPECT_EQ(size, loader_size);
  }
  std::uintptr_t base = 0;
  std::uint32_t size = 0;
  // Private memory holding a copy of an image's headers is no module; nor is an address inside one.
  void* heap = VirtualAlloc(nullptr, 0x10000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ASSERT_NE(heap, nullptr);
  std::memcpy(heap, Kernel32(), 0x1000);
  EXPECT_FALSE(view.QueryModuleInformation(heap, &base, &size));
  VirtualFree(heap, 0, MEM_RELEASE);
  EXPECT_FALSE(view.QueryModuleInformation(reinterpret_cast<char*>(Kernel32()) + 0x1000, &base, &size));
  EXPECT_FALSE(view.QueryModuleInformation(nullptr, &base, &size));

  // An image whose header claims more than its mapping is refused.
  HMODULE fixture = qvnhooktest::LoadFixtureCopy();
  ASSERT_NE(fixture, nullptr);
  auto* bytes = reinterpret_cast<unsigned char*>(fixture);
  std::uint32_t nt_offset = 0;
  std::memcpy(&nt_offset, bytes + 60, 4);
  unsigned char* size_field = bytes + nt_offset + 24 + 56;
  DWORD old_protect = 0;
  ASSERT_TRUE(VirtualProtect(size_field, 4, PAGE_READWRITE, &old_protect));
  std::uint32_t mapped_size = 0;
  std::memcpy(&mapped_size, size_field, 4);
  const std::uint32_t claimed = mapped_size + 0x100000;
  std::memcpy(size_field, &claimed, 4);
  EXPECT_FALSE(qvn::MappedImageView().QueryModuleInformation(fixture, &base, &size));
  EXPECT_FALSE(qvn::ExportTablesSoundForLookup(fixture));
  std::memcpy(size_field, &mapped_size, 4);
  EXPECT_TRUE(qvn::MappedImageView().QueryModuleInformation(fixture, &base, &size));
  EXPECT_EQ(size, mapped_size);
}

// The guarded copy survives a read that faults: a no-access page ends it with false.
TEST(MappedImages, GuardedCopyCatchesAFaultingRead) {
  auto* block = static_cast<unsigned char*>(VirtualAlloc(nullptr, 0x2000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0x5A, 0x2000);
  unsigned char out[32] = {};
  ASSERT_TRUE(qvn::GuardedCopy(out, block + 0x1000 - 16, sizeof(out)));
  EXPECT_EQ(out[0], 0x5A);
  EXPECT_EQ(out[31], 0x5A);
  DWORD old_protect = 0;
  ASSERT_TRUE(VirtualProtect(block + 0x1000, 0x1000, PAGE_NOACCESS, &old_protect));
  EXPECT_FALSE(qvn::GuardedCopy(out, block + 0x1000 - 16, sizeof(out)));
  EXPECT_FALSE(qvn::GuardedCopy(out, block + 0x1000, 1));
  // The direct reader stops at the unreadable page without touching it: a short read.
  qvn::MappedImageView view;
  std::size_t read = 0;
  EXPECT_FALSE(view.ReadMemory(reinterpret_cast<std::uintptr_t>(block + 0x1000 - 16), out, sizeof(out), &read));
  EXPECT_EQ(read, 16u);
  EXPECT_FALSE(qvn::ReadProcessBlock(view, reinterpret_cast<std::uintptr_t>(block + 0x1000 - 16), out, sizeof(out)));
  VirtualFree(block, 0, MEM_RELEASE);
}

// A module whose export tables sit on a page that cannot be read is refused before the loader is
// asked about it (the loader's lookup would fault on it; under Wine ReadProcessMemory reads such a
// page as if it were readable). A guard page is refused without being touched: it stays armed.
TEST(MappedImages, ExportTablesOnUnreadablePagesRefuseTheModule) {
  HMODULE fixture = qvnhooktest::LoadFixtureCopy();
  ASSERT_NE(fixture, nullptr);
  ASSERT_TRUE(qvn::ExportTablesSoundForLookup(fixture));
  const std::uintptr_t genuine = reinterpret_cast<std::uintptr_t>(GetProcAddress(fixture, "fx_spin"));
  ASSERT_NE(genuine, 0u);
  EXPECT_EQ(qvn::GetProcessView().ResolveExport(fixture, "fx_spin"), genuine);
  qvn::ModuleImageHeaders headers;
  ASSERT_TRUE(qvn::ReadModuleHeaders(qvn::GetProcessView(), fixture, &headers));
  ASSERT_NE(headers.export_directory_rva, 0u);
  char* page = reinterpret_cast<char*>(fixture) + (headers.export_directory_rva & ~0xFFFu);
  MEMORY_BASIC_INFORMATION before{};
  ASSERT_EQ(VirtualQuery(page, &before, sizeof(before)), sizeof(before));

  struct Case {
    const char* what;
    DWORD protect;
  } cases[] = {{"no access", PAGE_NOACCESS}, {"guard page", PAGE_READONLY | PAGE_GUARD}};
  for (const Case& c : cases) {
    DWORD old_protect = 0;
    ASSERT_TRUE(VirtualProtect(page, 1, c.protect, &old_protect)) << c.what;
    EXPECT_FALSE(qvn::ExportTablesSoundForLookup(fixture)) << c.what;
    EXPECT_EQ(qvn::GetProcessView().ResolveExport(fixture, "fx_spin"), 0u) << c.what;
    MEMORY_BASIC_INFORMATION during{};
    ASSERT_EQ(VirtualQuery(page, &during, sizeof(during)), sizeof(during));
    EXPECT_EQ(during.Protect, c.protect) << c.what;
    ASSERT_TRUE(VirtualProtect(page, 1, before.Protect, &old_protect)) << c.what;
    EXPECT_TRUE(qvn::ExportTablesSoundForLookup(fixture)) << c.what;
  }
}

}  // namespace
