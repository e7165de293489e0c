// Member-by-member equality of live settings records, driven by the configuration key table
// (padding bytes play no part; floats compare bit for bit, so NaN equals the same NaN).
#pragma once

#include <cstring>

#include "host/config/config_keys.h"
#include "host/config/settings_records.h"

namespace qvntest {

inline bool SameField(qvn::FieldRef field, const void* a, const void* b) {
  const qvn::KeyValue x = qvn::LoadKeyField(field, a);
  const qvn::KeyValue y = qvn::LoadKeyField(field, b);
  return x.i == y.i && std::memcmp(&x.f, &y.f, sizeof x.f) == 0;
}

// Every member a key of `reader` fills, in every one of `count` records.
template <class Record>
bool SameRecords(qvn::KeyReader reader, const Record* a, const Record* b, int count) {
  for (const qvn::ConfigKeyDesc& k : qvn::ConfigKeyTable()) {
    if (k.reader != reader || k.record.kind == qvn::FieldKind::kNone) continue;
    for (int i = 0; i < count; ++i) {
      if (!SameField(k.record, &a[i], &b[i])) return false;
    }
  }
  return true;
}

inline bool SamePasses(const qvn::PassSettings (&a)[qvn::kPassSettingsCount],
                       const qvn::PassSettings (&b)[qvn::kPassSettingsCount]) {
  return SameRecords(qvn::KeyReader::kPass, a, b, qvn::kPassSettingsCount);
}

inline bool SameLiveSettings(const qvn::LiveSettingsRecord& a, const qvn::LiveSettingsRecord& b) {
  for (const qvn::ConfigKeyDesc& k : qvn::ConfigKeyTable()) {
    if (k.live.kind != qvn::FieldKind::kNone && !SameField(k.live, &a, &b)) return false;
  }
  return a.motion_stability_edge_guard == b.motion_stability_edge_guard &&
         SameRecords(qvn::KeyReader::kEnvironmentDetail, &a.environment_detail,
                     &b.environment_detail, 1) &&
         SamePasses(a.pass_settings, b.pass_settings) &&
         SameRecords(qvn::KeyReader::kDepthBridge, a.depth_bridges, b.depth_bridges,
                     qvn::kDepthBridgeCount);
}

}  // namespace qvntest
