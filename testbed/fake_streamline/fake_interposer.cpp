// A stand-in for Streamline's interposer, "sl.interposer.dll", built from the real interposer's
// documented behaviour:
// - slGetNewFrameToken and slGetFeatureFunction, by which the add-on recognises the interposer
//   (one build leaves out slGetFeatureFunction for the refusal cases);
// - slGetFeatureFunction hands out the DLSS-G plug-in's functions (feature 1000) from the loaded
//   "sl.dlss_g.dll": 21 while no plug-in is loaded, 25 for a null name, 28 for an unknown name;
// - slSetTag: 25 for null tags or a count of 0, else the steered result; slSetTagForFrame only in
//   the build of the newer SDK line (QVN_FAKE_INTERPOSER_FRAME_TAGS), as older interposers lack it;
// - slGetNativeInterface (returns its argument AddRef'd, 25 for null), slUpgradeInterface and
//   slSetD3DDevice.
#include <windows.h>
#include <unknwn.h>

#include <cstdint>

#include "testbed/fake_streamline/fake_streamline_control.h"

namespace {
qvnfake::FakeInterposerRecord g_record{};
}

extern "C" __declspec(dllexport) qvnfake::FakeInterposerRecord* FakeStreamlineRecord() { return &g_record; }

extern "C" __declspec(dllexport) int32_t slGetNewFrameToken(void** token, const uint32_t* frame_index) {
  static uint32_t frame = 0;
  if (token != nullptr) *token = &frame;
  if (frame_index != nullptr) frame = *frame_index;
  return 0;
}

#ifndef QVN_FAKE_INTERPOSER_INCOMPLETE
extern "C" __declspec(dllexport) int32_t slGetFeatureFunction(uint32_t feature, const char* name, void** function) {
  ++g_record.resolver_calls;
  if (function == nullptr || name == nullptr) return 25;
  if (feature != 1000) return 28;
  HMODULE plugin = GetModuleHandleW(L"sl.dlss_g.dll");
  if (plugin == nullptr) return 21;
  using PluginResolver = void* (*)(const char*);
  auto resolve = reinterpret_cast<PluginResolver>(reinterpret_cast<void*>(GetProcAddress(plugin, "slGetPluginFunction")));
  void* found = resolve != nullptr ? resolve(name) : nullptr;
  if (found == nullptr) return 28;
  *function = found;
  return 0;
}
#endif

namespace {
int32_t RecordTagCall(const void* frame, const void* viewport, const void* tags, uint32_t count, void* command_buffer) {
  g_record.last_frame = frame;
  g_record.last_viewport = viewport;
  g_record.last_tags = tags;
  g_record.last_tag_count = count;
  g_record.last_command_buffer = command_buffer;
  if (g_record.inside_tag != nullptr) g_record.inside_tag();
  if (g_record.tag_raise_code != 0) RaiseException(g_record.tag_raise_code, 0, 0, nullptr);
  SetLastError(g_record.tag_last_error);
  if (tags == nullptr || count == 0) return 25;
  return g_record.tag_result;
}
}  // namespace

extern "C" __declspec(dllexport) int32_t slSetTag(const void* viewport, const void* tags, uint32_t count,
                                                  void* command_buffer) {
  ++g_record.tag_calls;
  return RecordTagCall(nullptr, viewport, tags, count, command_buffer);
}

#ifdef QVN_FAKE_INTERPOSER_FRAME_TAGS
extern "C" __declspec(dllexport) int32_t slSetTagForFrame(const void* frame, const void* viewport, const void* tags,
                                                          uint32_t count, void* command_buffer) {
  ++g_record.frame_tag_calls;
  return RecordTagCall(frame, viewport, tags, count, command_buffer);
}
#endif

extern "C" __declspec(dllexport) int32_t slGetNativeInterface(void* proxy, void** base) {
  if (proxy == nullptr || base == nullptr) return 25;
  static_cast<IUnknown*>(proxy)->AddRef();
  *base = proxy;
  return 0;
}

extern "C" __declspec(dllexport) int32_t slUpgradeInterface(void** base) { return base == nullptr ? 25 : 0; }

extern "C" __declspec(dllexport) int32_t slSetD3DDevice(void* device) { return device == nullptr ? 25 : 0; }

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
