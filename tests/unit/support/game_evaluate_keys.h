// The keys a game sets on every evaluate of the tests' 64x64 -> 128x128 super-resolution feature.
#pragma once

#include "ngx/parameter_map.h"

namespace qvntest {

// Empties the map and sets the feature's shape: node masks 1, render 64x64, output 128x128,
// quality 2 and the creation flags given; the caller binds the resources and the rest.
inline void SetGameEvaluateShape(qvn::NgxParameterMap* p, int create_flags) {
  p->Reset();
  p->Set("CreationNodeMask", 1u);
  p->Set("VisibilityNodeMask", 1u);
  p->Set("Width", 64u);
  p->Set("Height", 64u);
  p->Set("OutWidth", 128u);
  p->Set("OutHeight", 128u);
  p->Set("PerfQualityValue", 2);
  p->Set("DLSS.Feature.Create.Flags", create_flags);
}

}  // namespace qvntest
