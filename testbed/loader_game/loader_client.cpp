// A game-folder DLL that imports the five loader functions from KERNEL32.dll and calls them
// through its import table, the way a game's engine module does; it also reports what its import
// slots hold, so that a test can see whether they were patched.
#include <windows.h>

#include <cstdint>
#include <cstring>

// The import-table slots of this module (the linker names each slot __imp_<function>).
extern "C" {
extern void* __imp_GetProcAddress;
extern void* __imp_LoadLibraryA;
extern void* __imp_LoadLibraryW;
extern void* __imp_LoadLibraryExA;
extern void* __imp_LoadLibraryExW;
}

namespace {

constexpr DWORD kPresetError = 1234;

wchar_t* Widen(const char* text, wchar_t* out, size_t capacity) {
  size_t i = 0;
  for (; text[i] != 0 && i + 1 < capacity; ++i) out[i] = static_cast<unsigned char>(text[i]);
  out[i] = 0;
  return out;
}

}  // namespace

extern "C" {

// Calls one loader function through this module's import table with the last-error value preset
// to 1234 and reports the value the call left. `verb` is the function's name; for GetProcAddress
// `arg` is "<module>!<name>" (the module by GetModuleHandleA; a name "#<n>" is ordinal n).
__declspec(dllexport) uint64_t LoaderClient_Call(const char* verb, const char* arg, uint32_t flags,
                                                 uint32_t* last_error) {
  wchar_t wide[MAX_PATH];
  void* result = nullptr;
  if (std::strcmp(verb, "GetProcAddress") == 0) {
    char module_name[MAX_PATH];
    const char* bang = std::strchr(arg, '!');
    const size_t n = bang != nullptr ? static_cast<size_t>(bang - arg) : 0;
    std::memcpy(module_name, arg, n);
    module_name[n] = 0;
    HMODULE module = GetModuleHandleA(module_name);
    const char* name = bang != nullptr ? bang + 1 : arg;
    const char* proc = name[0] == '#' ? reinterpret_cast<const char*>(static_cast<uintptr_t>(atoi(name + 1))) : name;
    SetLastError(kPresetError);
    result = reinterpret_cast<void*>(GetProcAddress(module, proc));
  } else if (std::strcmp(verb, "LoadLibraryA") == 0) {
    SetLastError(kPresetError);
    result = LoadLibraryA(arg);
  } else if (std::strcmp(verb, "LoadLibraryW") == 0) {
    Widen(arg, wide, MAX_PATH);
    SetLastError(kPresetError);
    result = LoadLibraryW(wide);
  } else if (std::strcmp(verb, "LoadLibraryExA") == 0) {
    SetLastError(kPresetError);
    result = LoadLibraryExA(arg, nullptr, flags);
  } else if (std::strcmp(verb, "LoadLibraryExW") == 0) {
    Widen(arg, wide, MAX_PATH);
    SetLastError(kPresetError);
    result = LoadLibraryExW(wide, nullptr, flags);
  }
  *last_error = GetLastError();
  return reinterpret_cast<uint64_t>(result);
}

// What the import slot of one of the five names holds now (0 GetProcAddress, 1 LoadLibraryA,
// 2 LoadLibraryW, 3 LoadLibraryExA, 4 LoadLibraryExW).
__declspec(dllexport) uint64_t LoaderClient_Slot(int which) {
  void* const* slots[] = {&__imp_GetProcAddress, &__imp_LoadLibraryA, &__imp_LoadLibraryW, &__imp_LoadLibraryExA,
                          &__imp_LoadLibraryExW};
  if (which < 0 || which > 4) return 0;
  return reinterpret_cast<uint64_t>(*static_cast<void* const volatile*>(slots[which]));
}

}  // extern "C"
