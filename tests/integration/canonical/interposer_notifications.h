// The loader's DLL notifications, registered as arming registers them, doing for Streamline's
// interposer what the add-on's notification callback does: report its loads and unloads to the
// Present observation, whose interposer answer is then kept between presents.
#pragma once

#include <windows.h>

#include "intercept/canonical_frontends.h"
#include "intercept/discovery.h"
#include "intercept/worker/discovery_core.h"

namespace qvntest {

inline void NTAPI ReportInterposerNotification(ULONG reason, const void* data, void*) {
  const auto* notification = static_cast<const qvn::DllNotificationData*>(data);
  const qvn::CountedUtf16String* name = notification != nullptr ? notification->base_name : nullptr;
  if (name != nullptr && qvn::IsStreamlineInterposerBaseName(name->buffer, name->length)) {
    qvn::NoteStreamlineInterposerNotification(reason, notification->base);
  }
}

// Registers the notification (for the life of the process) and turns the kept answer on.
inline bool RegisterInterposerNotifications() {
  using Register = LONG(NTAPI*)(ULONG, void(NTAPI*)(ULONG, const void*, void*), void*, void**);
  auto reg = reinterpret_cast<Register>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "LdrRegisterDllNotification")));
  void* cookie = nullptr;
  if (reg == nullptr || reg(0, &ReportInterposerNotification, nullptr, &cookie) < 0) return false;
  qvn::EnableStreamlineInterposerCache(true);
  return true;
}

}  // namespace qvntest
