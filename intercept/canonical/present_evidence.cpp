/*
 * Turns unwrap results and host values into flag bits, registry codes and a verdict on which side
 * of Streamline's proxies the host sits. While Streamline is present, each Present adds one vote
 * to the caller's evidence record, and the verdict is derived from the running totals. Those
 * totals only grow here, so an early one-sided verdict can later give way to mixed.
 */
#include "intercept/canonical/present_evidence.h"

#include "intercept/canonical/com_unwrap.h"

namespace qvn {

CommonPresentEvidence ProcessPresentEvidence;

namespace {

std::atomic<uint32_t> g_dxgi_counters[7] = {};

}  // namespace

uint32_t UnwrapFlagBits(int32_t unwrap_kind, const void* native_identity) {
  uint32_t bits = 0;
  // A null native identity withholds bit 0 but not bit 1, so the Streamline path yields 3 with an
  // identity and 2 without.
  if ((unwrap_kind == kUnwrapStreamlinePath || unwrap_kind == kUnwrapSecondaryPath) && native_identity != nullptr)
    bits |= 1;
  if (unwrap_kind == kUnwrapStreamlinePath) bits |= 2;
  return bits;
}

bool IsOutsideStreamlineNow(const PresentEvidenceInput& in) {
  return in.unwrap_kind == kUnwrapStreamlinePath && in.input_identity != nullptr && in.native_identity != nullptr &&
         in.input_identity != in.native_identity;
}

uint32_t RecordPresentEvidence(CommonPresentEvidence& evidence, const PresentEvidenceInput& in) {
  const bool via_streamline = in.unwrap_kind == kUnwrapStreamlinePath;
  // Equal non-null pointers mean unwrapping changed nothing, so the host already held the native
  // object.
  const bool native_now = !via_streamline && in.input_identity != nullptr && in.native_identity != nullptr &&
                          in.input_identity == in.native_identity;
  evidence.observations.fetch_add(1);
  // Without Streamline only the observation total moves, so it can exceed the sum of the three
  // votes.
  if (!in.streamline_present) return evidence.state.load();
  if (IsOutsideStreamlineNow(in)) {
    evidence.outside.fetch_add(1);
  } else if (in.streamline_load_order == 2 && native_now) {
    evidence.inside.fetch_add(1);
  } else {
    evidence.ambiguous.fetch_add(1);
    return evidence.state.load();
  }
  const uint64_t o = evidence.outside.load();
  const uint64_t i = evidence.inside.load();
  // A one-sided verdict needs three votes and none against. After outside=3, one inside vote
  // matches no branch and the old state stays; at inside=3 it becomes mixed.
  if (o >= 3 && i == 0) {
    evidence.state.store(kPresentOrderHostOutside);
  } else if (i > 2 && o == 0) {
    evidence.state.store(kPresentOrderHostInside);
  } else if (o > 2 && i > 2) {
    evidence.state.store(kPresentOrderMixed);
  }
  return evidence.state.load();
}

const char* GetCommonPresentOrderName(uint32_t state) {
  switch (state) {
    case kPresentOrderHostOutside: return "ReShade-outside-Streamline";
    case kPresentOrderHostInside: return "ReShade-inside-Streamline";
    case kPresentOrderMixed: return "mixed/ambiguous";
    default: return "unknown";
  }
}

int32_t DxgiColorSpaceFromHost(uint32_t host_color_space) {
  switch (host_color_space) {
    case 1: return 0;   // DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709
    case 2: return 1;   // DXGI_COLOR_SPACE_RGB_FULL_G10_NONE_P709
    case 3: return 12;  // DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020
    default: return -1;
  }
}

uint32_t CanonicalQueueType(uint32_t d3d12_list_type) {
  switch (d3d12_list_type) {
    case 0: return 1;  // D3D12_COMMAND_LIST_TYPE_DIRECT
    case 2: return 2;  // D3D12_COMMAND_LIST_TYPE_COMPUTE
    case 3: return 3;  // D3D12_COMMAND_LIST_TYPE_COPY
    // Bundles (type 1) also land here.
    default: return 0;
  }
}

void GetDxgiObserverCounters(DxgiObserverCounters* out) {
  if (out == nullptr) return;
  // The order must match the counter indices.
  uint32_t* fields[7] = {&out->factory_creations, &out->present, &out->present1, &out->swapchain_creations,
                         &out->swapchain_for_hwnd_creations, &out->resize_buffers, &out->rollbacks};
  for (int i = 0; i < 7; ++i) *fields[i] = g_dxgi_counters[i].load();
}

}  // namespace qvn
