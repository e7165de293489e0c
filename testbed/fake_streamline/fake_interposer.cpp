// A stand-in for Streamline's interposer: a module named "sl.interposer.dll" that carries the two
// exports by which the add-on recognises the genuine interposer. Built a second time without
// "slGetFeatureFunction" for the refusal cases.
#include <windows.h>

#include <cstdint>

extern "C" __declspec(dllexport) int32_t slGetNewFrameToken(void** token, const uint32_t* frame_index) {
  static uint32_t frame = 0;
  if (token != nullptr) *token = &frame;
  if (frame_index != nullptr) frame = *frame_index;
  return 0;
}

#ifndef QVN_FAKE_INTERPOSER_INCOMPLETE
extern "C" __declspec(dllexport) int32_t slGetFeatureFunction(uint32_t, const char*, void** function) {
  if (function != nullptr) *function = nullptr;
  return 1;
}
#endif

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
