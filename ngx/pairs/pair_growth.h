// Live growth of a pair's private passes: when the pass count was raised after the pair was
// created, the next evaluate of the owner A creates the missing private passes on its own thread
// and commits them into the pair only if nothing changed the pair meanwhile; otherwise what it
// created is released again, newest first. A pair grows at most once per PassTopologyEpoch value.
// When not every pass can be created, the working prefix is kept and the live pass count is
// lowered to what exists. Windows only.
#pragma once

#include <cstdint>

#include "ngx/pairs/feature_pairs.h"

namespace qvn {

// Called by the pair evaluate before it claims the pair's evaluating word, with FeaturePairLock
// released and SettingsLock and GpuLock held. While it runs outside FeaturePairLock the pair's
// lifecycle is CREATING, so evaluates, releases and other growth leave the pair alone. Every NGX
// call goes through the isolated calls. True when the pair was grown by at least one pass.
bool GrowPrivatePasses(ID3D12GraphicsCommandList* command_list, NVSDK_NGX_Parameter* parameters, FeaturePair* pair,
                       uint32_t requested_private, long evaluate_number);

}  // namespace qvn
