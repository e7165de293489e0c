// Module utilities: loading a DLL from the add-on's own folder with its path checked after the
// load, comparing a module's file name, and a module's normalised full path.
#include <windows.h>

#include <string>
#include <string_view>

#include "host/addon_state.h"
#include "intercept/loader/loader_hooks.h"
#include "intercept/modules/module_rules.h"
#include "intercept/modules/module_system_win.h"
#include "platform/seh/seh_support.h"

namespace qvn {

HMODULE LoadLibraryBesideAddon(const wchar_t* file_name, wchar_t* path_out) {
  if (file_name == nullptr || path_out == nullptr) return nullptr;
  path_out[0] = L'\0';
  const DWORD length = GetModuleFileNameW(AddonModule, path_out, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  path_out[length] = L'\0';
  wchar_t* cut = nullptr;
  for (wchar_t* p = path_out; *p != 0; ++p) {
    if (*p == L'\\') cut = p + 1;
  }
  if (cut == nullptr) return nullptr;
  size_t at = static_cast<size_t>(cut - path_out);
  for (const wchar_t* p = file_name; *p != 0; ++p) {
    if (at + 1 >= MAX_PATH) {
      path_out[0] = L'\0';
      return nullptr;
    }
    path_out[at++] = *p;
  }
  path_out[at] = L'\0';
  const DWORD attributes = GetFileAttributesW(path_out);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return nullptr;
  HMODULE module = nullptr;
  // The module's entry point runs inside the load.
  GuardedInvoke([&] {
    module = LoadLibraryExW(path_out, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
  });
  if (module == nullptr) return nullptr;
  wchar_t loaded[MAX_PATH];
  const DWORD loaded_length = GetModuleFileNameW(module, loaded, MAX_PATH);
  if (loaded_length == 0 || loaded_length >= MAX_PATH ||
      !EqualsOrdinalIgnoreCase(std::wstring_view(loaded, loaded_length), std::wstring_view(path_out, at))) {
    // A same-named module already loaded from elsewhere.
    FreeLibrary(module);
    return nullptr;
  }
  return module;
}

bool ModuleBaseNameEquals(HMODULE module, const wchar_t* name) {
  if (name == nullptr) return false;
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  std::wstring_view base;
  if (length != 0 && length < MAX_PATH) {
    std::wstring_view full(path, length);
    const size_t slash = full.rfind(L'\\');
    base = slash == std::wstring_view::npos ? full : full.substr(slash + 1);
  }
  return EqualsOrdinalIgnoreCase(base, std::wstring_view(name));
}

bool GetModuleFullPath(HMODULE module, std::wstring* path) {
  path->clear();
  if (module == nullptr) return false;
  bool ok = false;
  // The path readers allocate; an allocation failure is a path that cannot be read.
  GuardedInvoke([&] { ok = GetModulePath(module, path) && !path->empty(); });
  if (!ok) path->clear();
  return ok;
}

}  // namespace qvn
