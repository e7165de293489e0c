// Loader and resolver import patching in the process: the game modules' import-table entries of
// GetProcAddress and the four LoadLibrary functions are replaced, in place and slot by slot, by
// the replacements below (in hook mode FULL; on a Vulkan game with native Vulkan on, the
// executable's GetProcAddress alone). Also the module utilities used elsewhere.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "intercept/arming_installers.h"

namespace qvn {

// The replacements, with the signatures of the functions they replace. Each returns the genuine
// result (or a substitute entry) and leaves the genuine call's last-error value.
FARPROC WINAPI HookedGetProcAddress(HMODULE module, LPCSTR name);
FARPROC WINAPI HookedVulkanGetProcAddress(HMODULE module, LPCSTR name);
HMODULE WINAPI HookedLoadLibraryA(LPCSTR name);
HMODULE WINAPI HookedLoadLibraryW(LPCWSTR name);
HMODULE WINAPI HookedLoadLibraryExA(LPCSTR name, HANDLE file, DWORD flags);
HMODULE WINAPI HookedLoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags);

// Whether the calling thread may wait for the discovery worker after loading a provider: the
// outermost load on the thread, outside isolated NGX calls and loader callouts, not on the worker,
// with every loader-coordination function resolved (a system without the loader-callout test
// never waits).
bool MayWaitForDiscovery();

// Loads a DLL that lies in the add-on's own folder. The path (260 wide characters) receives its
// full path. Null when the file is not there, the load fails, or the loaded module is a
// same-named one from elsewhere (its reference is given back).
HMODULE LoadLibraryBesideAddon(const wchar_t* file_name, wchar_t* path_out);

// The file-name part of the module's path equals `name`, case-insensitively.
bool ModuleBaseNameEquals(HMODULE module, const wchar_t* name);

// The module's normalised full path; false (and an empty path) when it cannot be read.
bool GetModuleFullPath(HMODULE module, std::wstring* path);

}  // namespace qvn
