// The module's video status block over the process's own words.
#include <windows.h>

#include "host/config/settings_records.h"
#include "host/diagnostics/video_status_mapping.h"
#include "host/log.h"
#include "intercept/competing_provider.h"

namespace qvn {
namespace {

constinit VideoStatusMapping g_video_status{};

VideoStatusEnv ProcessEnv() {
  VideoStatusEnv env{};
  env.detect_transport = [](void*) { return DetectFeederTransport(); };
  env.transport = &FeederTransport;
  env.live_passes = [](void*) { return ClampVideoStatusPasses(LoadLiveInt(LiveSettings.layers)); };
  // The live pass-count setter is not in the module yet: a request that needs a change stays
  // deferred (nothing changes, the feeder may keep it pending).
  env.set_passes = [](void*, int32_t) -> int32_t { return kVsRequestDeferred; };
  // No feature pair is tracked yet, so none is found: one pass.
  env.completed_passes = [](void*, const void*, int32_t) -> int32_t { return 1; };
  env.log = &WriteLogLine;
  return env;
}

}  // namespace

bool EnsureVideoStatusMapping() { return EnsureVideoStatusMappingIn(&g_video_status, ProcessEnv()); }

void ServicePassCountRequest() { ServicePassCountRequestIn(&g_video_status, ProcessEnv()); }

void PublishVideoStatusResult(const void* owner, int32_t ngx_result, int32_t decode_result) {
  PublishVideoStatusResultIn(&g_video_status, ProcessEnv(), owner, ngx_result, decode_result);
}

}  // namespace qvn
