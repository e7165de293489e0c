/*
 * Points the parameter map's Depth aliases at a remapped proxy ahead of one pass.
 * ApplyDepthGuideBridge checks settings and preconditions, AcquireDepthGuideHelper finds or builds
 * the helper for that Depth in the pair's cache, the helper records its dispatch, and the proxy is
 * then transitioned and bound. The pair carries the shared state: helper pointers, ready flags,
 * tracked proxy states and the count must change together. Once depth_bridge_disabled is set on
 * the pair, later calls return without doing any work.
 */
#include "gpu/depth_guide/depth_guide_bridge.h"

#include <new>

#include "gpu/depth_guide/depth_guide_remap_helper.h"
#include "host/log.h"
#include "intercept/canonical/com_unwrap.h"
#include "ngx/pairs/pair_resources.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

constexpr uint32_t kUnorderedAccess = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
constexpr uint32_t kNonPixelShaderResource = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;

// Writes *value only when the guarded call completed and the map reported success, so a missing
// key leaves the caller's value alone.
bool ReadUint(const NVSDK_NGX_Parameter* parameters, const char* key, uint32_t* value) {
  unsigned int v = 0;
  NVSDK_NGX_Result r = NVSDK_NGX_Result_Fail;
  if (!GuardedInvoke([&] { r = parameters->GetUI(key, &v); })) return false;
  if (r != NVSDK_NGX_Result_Success) return false;
  *value = v;
  return true;
}

bool FullFrameDepthSubrect(const NVSDK_NGX_Parameter* parameters, uint32_t width, uint32_t height) {
  if (parameters == nullptr || width == 0 || height == 0) return false;
  // The starting values are ones that cannot pass the final comparison. All four keys must be
  // readable: for a 1920x1080 call only base 0,0 with size 1920x1080 passes, and an absent key
  // counts as a refusal, not as a full frame.
  uint32_t x = 1, y = 1, w = 0, h = 0;
  return ReadUint(parameters, "DLSSNR.DepthSubrectBaseX", &x) && ReadUint(parameters, "DLSSNR.DepthSubrectBaseY", &y) &&
         ReadUint(parameters, "DLSSNR.DepthSubrectWidth", &w) && ReadUint(parameters, "DLSSNR.DepthSubrectHeight", &h) &&
         x == 0 && y == 0 && w == width && h == height;
}

// Reports nothing, so callers have to read the aliases back to learn whether the write took
// effect.
void SetAlias(NVSDK_NGX_Parameter* parameters, const char* key, ID3D12Resource* value) {
  GuardedInvoke([&] { parameters->SetD3d12Resource(key, value); });
}

// GetDevice adds a reference, so each non-null result must be given to ReleaseDevice on every
// path.
ID3D12Device* ListDevice(ID3D12GraphicsCommandList* list) {
  void* obtained = nullptr;
  HRESULT hr = E_FAIL;
  if (!GuardedInvoke([&] { hr = list->GetDevice(IID_ID3D12Device, &obtained); })) return nullptr;
  return SUCCEEDED(hr) ? static_cast<ID3D12Device*>(obtained) : nullptr;
}

void ReleaseDevice(ID3D12Device* device) {
  if (device != nullptr) GuardedInvoke([&] { device->Release(); });
}

}  // namespace

bool CheckDepthAliasCapture(const DepthAliasCapture& capture) {
  if (!capture.taken || capture.depth == nullptr) return false;
  for (const GuideBindingEntry& alias : capture.aliases) {
    // An absent alias is skipped, so a capture with neither alias present still passes if it names
    // a Depth.
    if (alias.present && alias.saved != capture.depth) return false;
  }
  return true;
}

bool VerifyAliasesBoundToProxy(const NVSDK_NGX_Parameter* parameters, const GuideBindingEntry* aliases, int count,
                               ID3D12Resource* proxy) {
  if (parameters == nullptr || proxy == nullptr) return false;
  GuideBindingEntry expected[2] = {};
  if (count < 0 || count > 2) return false;
  // Keys and present flags come from the captured entries and only the resource is replaced. The
  // array holds two entries, which is why count is bounded before this loop writes.
  for (int i = 0; i < count; ++i) expected[i] = {aliases[i].key, proxy, aliases[i].present};
  return VerifyAliasBindings(parameters, expected, count);
}

// Looks for a helper built for this exact resource pointer and appends a new one if none is found.
// Slots are filled in order from 0 and nothing here evicts or replaces one.
bool AcquireDepthGuideHelper(ID3D12GraphicsCommandList* list, FeaturePair* pair, ID3D12Resource* depth, uint32_t width,
                             uint32_t height, uint32_t* slot) {
  *slot = kDepthHelperCacheSlots;
  if (list == nullptr || pair == nullptr || depth == nullptr || width == 0 || height == 0 ||
      pair->depth_bridge_disabled) {
    return false;
  }
  const uint32_t count = pair->depth_helper_count;
  // The count is the loop bound and the next free index, so a value above the cache size would
  // reach past the arrays.
  if (count > kDepthHelperCacheSlots) {
    DisablePairDepthBridge(pair, "depth helper cache count is invalid");
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    DepthGuideRemapHelper* helper = pair->depth_helpers[i];
    // Slots ahead of the match are checked too, so a hole in slot 0 refuses the call even if slot
    // 1 holds the right helper.
    if (!pair->depth_slot_ready[i] || helper == nullptr) {
      DisablePairDepthBridge(pair, "depth helper cache mapping lost");
      return false;
    }
    if (helper->source_depth() != depth) continue;
    // The same pointer is not enough: the size and description must still equal those the helper
    // was built with. A mismatch disables the bridge; the helper is not rebuilt.
    if (!helper->ProxyMatchesSource(depth, width, height)) {
      DisablePairDepthBridge(pair, i == 0 ? "game Depth identity/description changed"
                                          : "rotating game Depth description changed");
      return false;
    }
    *slot = i;
    return true;
  }
  // With helpers for Depths A, B and C cached, a fourth resource D ends up here and disables the
  // bridge, while A to C would have returned from the loop.
  if (count == kDepthHelperCacheSlots) {
    DisablePairDepthBridge(pair, "rotating game Depth exceeded the three-source cache");
    return false;
  }
  ID3D12Device* device = ListDevice(list);
  if (device == nullptr) {
    DisablePairDepthBridge(pair, "could not obtain the recording D3D12 device");
    return false;
  }
  // All helpers of a pair must share one device. Comparing with slot 0 is enough because each
  // later slot had to pass this same test.
  if (count > 0 && pair->depth_helpers[0]->device() != nullptr &&
      !IsSameUnderlyingObject(device, pair->depth_helpers[0]->device())) {
    ReleaseDevice(device);
    DisablePairDepthBridge(pair, "rotating game Depth device changed");
    return false;
  }
  auto* helper = new (std::nothrow) DepthGuideRemapHelper();
  if (helper == nullptr) {
    ReleaseDevice(device);
    DisablePairDepthBridge(pair, "helper allocation failed");
    return false;
  }
  const HRESULT hr = helper->Initialize(device, depth, width, height);
  // Initialize takes its own reference when it succeeds, so the local one is dropped on both
  // outcomes.
  ReleaseDevice(device);
  if (FAILED(hr)) {
    // The log reads the helper's status text, so it has to come before the delete.
    WriteLogLine("pair A=%p true depth-guide helper cache slot %u/%u unavailable: %s",
                 static_cast<void*>(pair->owner), count + 1, kDepthHelperCacheSlots, helper->status());
    delete helper;
    DisablePairDepthBridge(pair, hr == E_OUTOFMEMORY ? "helper allocation failed"
                                                     : "strict source/proxy contract unavailable");
    return false;
  }
  pair->depth_helpers[count] = helper;
  // Initialize creates the proxy in UNORDERED_ACCESS, so tracking starts there. The count is
  // raised after the slot's entries are filled, because the lookup treats an unready slot below
  // the count as lost.
  pair->depth_helper_states[count] = kUnorderedAccess;
  pair->depth_slot_ready[count] = 1;
  pair->depth_helper_count = count + 1;
  WriteLogLine("pair A=%p true depth-guide helper cache slot %u/%u ready: %s; source is read-only and proxy state is "
               "QVN-owned",
               static_cast<void*>(pair->owner), count + 1, kDepthHelperCacheSlots, helper->status());
  *slot = count;
  return true;
}

DepthBridgeOutcome ApplyDepthGuideBridge(const DepthBridgeCall& call) {
  DepthBridgeOutcome outcome{};
  outcome.bridge_index = call.bridge_index;
  FeaturePair* pair = call.pair;
  const DepthBridgeSettings* bridge = call.bridge;
  // A NaN strength is not "0 or less": it goes on to Record, which refuses it.
  if (pair == nullptr || bridge == nullptr || call.pass == nullptr || call.capture == nullptr || !bridge->enabled ||
      bridge->strength <= 0.0f || !call.pass->use_depth || pair->depth_bridge_disabled) {
    // A bridge that is switched off or not applicable is no failure: the pair is not disabled and
    // applied stays false.
    return outcome;
  }
  const DepthAliasCapture& capture = *call.capture;
  const bool capture_ok = CheckDepthAliasCapture(capture);
  const bool full_frame = FullFrameDepthSubrect(call.parameters, call.width, call.height);
  bool known = false;
  uint32_t inverted = 0;
  // Convention 1 gives inverted 0 and convention 2 gives inverted 1. Convention 0 takes the native
  // flag, but only if it is known and is 0 or 1; other values leave known false and are refused
  // below.
  switch (call.pass->depth_convention) {
    case 1: known = true; inverted = 0; break;
    case 2: known = true; inverted = 1; break;
    case 0:
      known = call.native_convention_known && call.native_depth_inverted <= 1;
      inverted = call.native_depth_inverted;
      break;
    default: break;
  }
  const char* reason = nullptr;
  if (call.command_list == nullptr) {
    reason = "null command list";
  } else if (!call.source_state_proven) {
    reason = "source NON_PIXEL_SHADER_RESOURCE state not proven";
  } else if (!capture_ok) {
    reason = "missing/inconsistent Depth aliases";
  } else if (!full_frame) {
    reason = "non-full-frame or missing Depth subrect";
  } else if (!known) {
    reason = "Depth convention unavailable";
  }
  if (reason != nullptr) {
    DisablePairDepthBridge(pair, reason);
    WriteLogLine("evaluate #%ld depth bridge %u (%s) rejected before allocation/dispatch; original Depth remains bound",
                 call.evaluate_number, call.bridge_index + 1, reason);
    return outcome;
  }

  uint32_t slot = kDepthHelperCacheSlots;
  if (!AcquireDepthGuideHelper(call.command_list, pair, capture.depth, call.width, call.height, &slot)) {
    return outcome;
  }
  // Record writes the proxy through a UAV, so it must be in UNORDERED_ACCESS. A successful call
  // leaves it in NON_PIXEL_SHADER_RESOURCE, so the proxy and its tracked state must both be moved
  // back before the slot is used again, or this check disables the bridge.
  if (slot >= kDepthHelperCacheSlots || !pair->depth_slot_ready[slot] || pair->depth_helpers[slot] == nullptr ||
      pair->depth_helper_states[slot] != kUnorderedAccess) {
    DisablePairDepthBridge(pair, "owned proxy state tracking lost");
    return outcome;
  }
  DepthGuideRemapHelper* helper = pair->depth_helpers[slot];
  DepthGuideRemapParameters parameters{};
  // Settings values other than 1 become mode 0, so Record's own mode check cannot refuse them.
  parameters.Mode = bridge->mode == 1 ? 1u : 0u;
  parameters.Strength = bridge->strength;
  parameters.Start = bridge->start;
  parameters.FarLimit = bridge->far_limit;
  parameters.Curve = bridge->curve;
  parameters.EdgeProtection = bridge->edge_protection;
  parameters.DepthInverted = static_cast<uint8_t>(inverted);
  // The aliases have not been touched yet, so a refusal here needs no rollback.
  if (FAILED(helper->Record(call.command_list, parameters))) {
    WriteLogLine("evaluate #%ld depth bridge %u dispatch rejected: %s; original Depth remains bound",
                 call.evaluate_number, call.bridge_index + 1, helper->status());
    DisablePairDepthBridge(pair, "helper Record rejected");
    return outcome;
  }
  ID3D12Resource* proxy = helper->proxy();
  RecordTransitionBarrier(call.command_list, proxy, kUnorderedAccess, kNonPixelShaderResource);
  // The tracked state changes together with the barrier; the rollback below uses it as the
  // barrier's before-state.
  pair->depth_helper_states[slot] = kNonPixelShaderResource;

  for (const GuideBindingEntry& alias : capture.aliases) {
    // Keys that were absent at capture stay absent, which keeps the map's set of keys unchanged.
    if (alias.present) SetAlias(call.parameters, alias.key, proxy);
  }
  if (VerifyAliasesBoundToProxy(call.parameters, capture.aliases, 2, proxy)) {
    outcome.applied = true;
    outcome.slot = slot;
    outcome.proxy = proxy;
    if (!pair->depth_bridge_contract_logged) {
      WriteLogLine("evaluate #%ld depth bridge contract: original Depth=%p stays NON_PIXEL_SHADER_RESOURCE; QVN "
                   "proxy=%p R32_FLOAT %ux%u; zero-origin full-frame; cache slot=%u/%u; no Color/Frame-Generation "
                   "mutation",
                   call.evaluate_number, static_cast<void*>(capture.depth), static_cast<void*>(proxy), call.width,
                   call.height, slot + 1, kDepthHelperCacheSlots);
      pair->depth_bridge_contract_logged = 1;
    }
    return outcome;
  }

  // Rollback puts each captured resource back under its own key, then reads the map again to
  // confirm it.
  for (const GuideBindingEntry& alias : capture.aliases) {
    if (alias.present) SetAlias(call.parameters, alias.key, static_cast<ID3D12Resource*>(alias.saved));
  }
  const bool restored = VerifyAliasBindings(call.parameters, capture.aliases, 2);
  // The dispatch stays recorded, so the proxy is returned to UNORDERED_ACCESS to agree with what
  // the next use of the slot expects.
  RecordTransitionBarrier(call.command_list, proxy, pair->depth_helper_states[slot], kUnorderedAccess);
  pair->depth_helper_states[slot] = kUnorderedAccess;
  if (restored) {
    DisablePairDepthBridge(pair, "proxy alias binding rejected");
  } else {
    // The map may still name the proxy or a mix of resources here, so disabling only the bridge
    // would not be enough. restore_failed tells the caller.
    outcome.restore_failed = true;
    DisablePairPrivatePasses(pair, "depth bridge pre-call alias restoration failed");
  }
  return outcome;
}

// The destructor drops the proxy, heap and pipeline references. Command lists do not keep these
// alive, so the GPU must have finished all work that uses them.
void DestroyDepthGuideRemapHelper(DepthGuideRemapHelper* helper) { delete helper; }

}  // namespace qvn
