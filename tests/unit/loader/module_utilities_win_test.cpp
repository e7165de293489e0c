// The module utilities in a test process that stands in for the add-on (its own module is the
// "add-on module", so "beside the add-on" is this program's folder).
#include <windows.h>
#include <gtest/gtest.h>

#include <string>

#include "host/addon_state.h"
#include "intercept/loader/loader_hooks.h"
#include "intercept/modules/module_system_win.h"

namespace qvn {
HMODULE AddonModule = GetModuleHandleW(nullptr);
}  // namespace qvn

namespace {

using namespace qvn;

std::wstring Beside(const wchar_t* name) {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring s(path, n);
  return s.substr(0, s.find_last_of(L'\\') + 1) + name;
}

std::wstring PathOf(HMODULE module) {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
  return std::wstring(path, n);
}

// The files beside this program: the loader client under its own name and under the name of a
// system DLL.
void PlaceFilesBeside() {
  const std::wstring client = Beside(L"..\\..\\bin\\qvn_loader_client.dll");
  ASSERT_TRUE(CopyFileW(client.c_str(), Beside(L"qvn_loader_client.dll").c_str(), FALSE));
  ASSERT_TRUE(CopyFileW(client.c_str(), Beside(L"d3d12.dll").c_str(), FALSE));
  CreateDirectoryW(Beside(L"a_folder").c_str(), nullptr);
}

TEST(LoadLibraryBesideAddon, LoadsOnlyAFileBesideTheAddonAndReportsItsPath) {
  PlaceFilesBeside();
  wchar_t path[MAX_PATH];
  HMODULE module = LoadLibraryBesideAddon(L"qvn_loader_client.dll", path);
  ASSERT_NE(nullptr, module);
  EXPECT_EQ(Beside(L"qvn_loader_client.dll"), std::wstring(path));
  EXPECT_EQ(CompareStringOrdinal(PathOf(module).c_str(), -1, path, -1, TRUE), CSTR_EQUAL);
  FreeLibrary(module);

  EXPECT_EQ(nullptr, LoadLibraryBesideAddon(L"qvn_no_such_file.dll", path));
  EXPECT_EQ(nullptr, LoadLibraryBesideAddon(L"a_folder", path)) << "a directory";
  EXPECT_EQ(nullptr, LoadLibraryBesideAddon(std::wstring(300, L'a').c_str(), path)) << "too long";
}

TEST(LoadLibraryBesideAddon, ASameNamedModuleFromElsewhereIsRefused) {
  // A d3d12.dll lies beside the add-on; the system's d3d12.dll is loaded first. Wine hands out
  // its own loaded module for a load of the file beside the add-on.
  PlaceFilesBeside();
  HMODULE system = LoadLibraryW(L"C:\\windows\\system32\\d3d12.dll");
  ASSERT_NE(nullptr, system);
  const std::wstring beside = Beside(L"d3d12.dll");
  ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(beside.c_str()));
  HMODULE probe = LoadLibraryExW(beside.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
  const bool other = probe != nullptr && CompareStringOrdinal(PathOf(probe).c_str(), -1, beside.c_str(), -1, TRUE) != CSTR_EQUAL;
  if (probe != nullptr) FreeLibrary(probe);
  if (!other) GTEST_SKIP() << "the loader loads the file beside the add-on itself here";
  wchar_t path[MAX_PATH];
  EXPECT_EQ(nullptr, LoadLibraryBesideAddon(L"d3d12.dll", path));
}

TEST(ModuleUtilities, BaseNameAndFullPath) {
  HMODULE self = GetModuleHandleW(nullptr);
  EXPECT_TRUE(ModuleBaseNameEquals(self, L"QVN_UNIT_LOADER_MODULES.EXE"));
  EXPECT_FALSE(ModuleBaseNameEquals(self, L"qvn_unit_loader_modules"));
  EXPECT_TRUE(ModuleBaseNameEquals(GetModuleHandleW(L"kernel32.dll"), L"kernel32.dll"));

  std::wstring path;
  EXPECT_FALSE(GetModuleFullPath(nullptr, &path));
  EXPECT_TRUE(path.empty());
  ASSERT_TRUE(GetModuleFullPath(self, &path));
  EXPECT_EQ(CompareStringOrdinal(path.c_str(), -1, PathOf(self).c_str(), -1, TRUE), CSTR_EQUAL) << std::string(path.begin(), path.end());
  EXPECT_NE(L'\\', path.back());
}

}  // namespace
