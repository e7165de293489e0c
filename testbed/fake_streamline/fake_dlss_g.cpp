// A stand-in for Streamline's DLSS-G plug-in, "sl.dlss_g.dll": its setter and getter are handed
// out by name through the plug-in's own resolver, which the fake interposer's
// slGetFeatureFunction(1000, ...) asks. The setter records its arguments and returns the steered
// result and last-error value; the getter writes status and frames presented into the game's
// state, no further than the state's version allows (56 bytes at version 1).
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "testbed/fake_streamline/fake_streamline_control.h"

namespace {

qvnfake::FakeDlssgRecord g_record{};
// A data page that is not code: what the "outside an executable page" variant hands out.
alignas(16) unsigned char g_not_code[64] = {0xC3};

int32_t SetOptions(const void* viewport, const void* options) {
  ++g_record.set_calls;
  g_record.last_viewport = viewport;
  g_record.last_options = options;
  if (g_record.inside_set != nullptr) g_record.inside_set(viewport, options);
  SetLastError(g_record.set_last_error);
  return g_record.set_result;
}

__attribute__((noinline)) int32_t AlternateSetOptions(const void* viewport, const void* options) {
  ++g_record.alternate_set_calls;
  g_record.last_viewport = viewport;
  g_record.last_options = options;
  SetLastError(g_record.set_last_error);
  return g_record.set_result;
}

int32_t GetState(const void* viewport, void* state, const void* options) {
  ++g_record.get_calls;
  g_record.last_state = state;
  g_record.last_get_options = options;
  if (g_record.get_result == 0 && state != nullptr) {
    auto* bytes = static_cast<unsigned char*>(state);
    std::memcpy(bytes + 40, &g_record.status, 4);
    std::memcpy(bytes + 48, &g_record.frames_presented, 4);
  }
  SetLastError(g_record.get_last_error);
  return g_record.get_result;
}

}  // namespace

extern "C" __declspec(dllexport) qvnfake::FakeDlssgRecord* FakeStreamlineRecord() { return &g_record; }

extern "C" __declspec(dllexport) void* slGetPluginFunction(const char* name) {
  if (name == nullptr) return nullptr;
  if (std::strcmp(name, "slDLSSGSetOptions") == 0) {
    switch (g_record.setter_choice) {
      case 1: return reinterpret_cast<void*>(&AlternateSetOptions);
      case 2: return g_not_code;
      case 3: return g_record.setter_override;
      default: return reinterpret_cast<void*>(&SetOptions);
    }
  }
  if (std::strcmp(name, "slDLSSGGetState") == 0) return reinterpret_cast<void*>(&GetState);
  return nullptr;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
