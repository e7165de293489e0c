// Restores the live settings and the live cascade record when a test that changes them ends.
#pragma once

#include "gpu/cascade_settings.h"
#include "host/config/settings_records.h"

namespace qvn {

class LiveSettingsGuard {
 public:
  LiveSettingsGuard() : live_(LiveSettings), cascade_(CurrentCascadeSettings) {}
  ~LiveSettingsGuard() {
    LiveSettings = live_;
    CurrentCascadeSettings = cascade_;
  }
  LiveSettingsGuard(const LiveSettingsGuard&) = delete;
  LiveSettingsGuard& operator=(const LiveSettingsGuard&) = delete;

 private:
  LiveSettingsRecord live_;
  AdaptiveCascadeSettings cascade_;
};

}  // namespace qvn
