// The status banner: one chip condensing the whole state of the add-on, chosen by a fixed priority
// over the published words. Platform-neutral.
#pragma once

#include <cstdint>

#include "overlay/surface_inputs.h"
#include "overlay/surface_ui.h"

namespace qvn::overlay {

struct BannerChoice {
  int row = 0;  // the matching row of the priority table (1..26)
  StatusLevel level = StatusLevel::kWaiting;
  char text[256] = {};
};

// Upstream in effect: the configured placement is Upstream, or Auto with Upstream in effect.
bool UpstreamInEffect(int32_t placement_mode, uint32_t effective_placement);

// The first matching row for the status and the configured placement and master switch.
BannerChoice ChooseStatusBanner(const SurfaceStatus& status, int32_t placement_mode, bool master_enabled);

}  // namespace qvn::overlay
