/*
 * Creates the shared block on first use, then passes requests and frame results to the word-level
 * functions. Both paths go through EnsureVideoStatusMappingIn, which needs the feeder-host bit and
 * lets one thread create the block while others wait. Creation is tried once, and without a view
 * both paths do nothing.
 */
#include "host/diagnostics/video_status_mapping.h"

#include <cwchar>

namespace qvn {

bool EnsureVideoStatusMappingIn(VideoStatusMapping* mapping, const VideoStatusEnv& env) {
  const uint32_t detected = env.detect_transport(env.context);
  uint32_t bits = env.transport->load();
  // A failed exchange reloads bits, so bits added by another thread are merged rather than lost.
  // The loop ends at once when detection brings nothing new.
  while ((bits | detected) != bits && !env.transport->compare_exchange_weak(bits, bits | detected)) {
  }
  bits |= detected;
  if ((bits & kFeederHostProcessBit) == 0) return false;
  if (mapping->view.load() != nullptr) return true;

  int32_t expected = 0;
  // Only the thread that moves state from 0 to 1 creates the block. After a failure state is -1,
  // so later calls come through here and return false without another try.
  if (!mapping->state.compare_exchange_strong(expected, 1)) {
    while (mapping->state.load() == 1) Sleep(1);
    return mapping->view.load() != nullptr;
  }
  const DWORD saved_error = GetLastError();
  const DWORD pid = GetCurrentProcessId();
  wchar_t name[128];
  std::swprintf(name, 128, L"Local\\Quorvane.VideoStatus.%lu", static_cast<unsigned long>(pid));
  HANDLE handle = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kVideoStatusBytes, name);
  // An existing name still yields a valid handle and shows only in the last error, so it is read
  // before another call can change it.
  const DWORD create_error = GetLastError();
  if (handle == nullptr || create_error == ERROR_ALREADY_EXISTS) {
    if (handle != nullptr) CloseHandle(handle);
    env.log("video telemetry mapping creation failed/collided: Win32 %lu",
            static_cast<unsigned long>(handle == nullptr ? create_error : ERROR_ALREADY_EXISTS));
    mapping->state.store(-1);
    SetLastError(saved_error);
    return false;
  }
  void* view = MapViewOfFile(handle, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kVideoStatusBytes);
  if (view == nullptr) {
    const DWORD view_error = GetLastError();
    CloseHandle(handle);
    env.log("video telemetry mapping view failed: Win32 %lu", static_cast<unsigned long>(view_error));
    mapping->state.store(-1);
    SetLastError(saved_error);
    return false;
  }
  uint32_t* words = static_cast<uint32_t*>(view);
  InitializeVideoStatusBlock(words, pid, ClampVideoStatusPasses(env.live_passes(env.context)));
  mapping->handle.store(handle);
  // Stored after the block is filled, because the early return above tests the view alone. The
  // state follows to release waiting threads.
  mapping->view.store(words);
  mapping->state.store(2);
  env.log("video telemetry ready: mapping=%ls pid=%lu", name, static_cast<unsigned long>(pid));
  SetLastError(saved_error);
  return true;
}

void ServicePassCountRequestIn(VideoStatusMapping* mapping, const VideoStatusEnv& env) {
  if (!EnsureVideoStatusMappingIn(mapping, env)) return;
  // PassCountControl takes plain function pointers, so its captureless lambdas reach env through
  // this context. It may live on the stack because it is used only during the call below.
  struct Bridge {
    const VideoStatusEnv* env;
  } bridge{&env};
  PassCountControl control{};
  control.context = &bridge;
  control.live_passes = [](void* c) {
    const VideoStatusEnv& e = *static_cast<Bridge*>(c)->env;
    return e.live_passes(e.context);
  };
  control.set_passes = [](void* c, int32_t passes) {
    const VideoStatusEnv& e = *static_cast<Bridge*>(c)->env;
    return e.set_passes(e.context, passes);
  };
  ServicePassCountRequestOn(mapping->view.load(), control);
}

void PublishVideoStatusResultIn(VideoStatusMapping* mapping, const VideoStatusEnv& env, const void* owner,
                                int32_t ngx_result, int32_t decode_result) {
  if (!EnsureVideoStatusMappingIn(mapping, env)) return;
  const int32_t requested = ClampVideoStatusPasses(env.live_passes(env.context));
  const int32_t completed = env.completed_passes(env.context, owner, requested);
  PublishVideoStatusResultOn(mapping->view.load(), requested, completed, ngx_result, decode_result);
}

}  // namespace qvn
