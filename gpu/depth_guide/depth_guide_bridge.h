// The depth-guide bridge: before one private pass of a feature pair, the game's Depth is read by
// the pair's DepthGuideRemapHelper for that resource, the remapped proxy is moved to
// NON_PIXEL_SHADER_RESOURCE and the parameter map's Depth aliases are pointed at it. Every
// rejection happens before anything is recorded and leaves the game's Depth bound; a failed
// alias verification puts the captured resources back and checks them, and only a failed
// restoration escalates to disabling the pair's private passes. The bridge never touches Color,
// the Frame Generation resources or the game's Depth and its state.
//
// Callers hold FeaturePairLock (the degrade operations run inside) and the GPU lock. Windows only.
#pragma once

#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include <cstdint>

#include "host/config/settings_records.h"
#include "ngx/pairs/feature_pairs.h"
#include "ngx/pass_controls/pass_controls.h"
#include "platform/ngx_abi.h"

namespace qvn {

constexpr uint32_t kDepthHelperCacheSlots = 3;

// The pair engine's capture of the call's Depth bindings before the passes: the two alias items
// ("DLSSNR.Depth", "Depth") with their captured resources and present flags, the game's Depth
// resource and whether the capture was taken.
struct DepthAliasCapture {
  GuideBindingEntry aliases[2];
  ID3D12Resource* depth;
  bool taken;
};

struct DepthBridgeOutcome {
  bool applied;
  bool restore_failed;
  uint32_t bridge_index;  // 0-based
  uint32_t slot;
  ID3D12Resource* proxy;  // no reference taken
};

// The capture is taken, names a Depth, and every present alias holds that Depth.
bool CheckDepthAliasCapture(const DepthAliasCapture& capture);
// Every present alias reads back as the proxy through the void-pointer and the resource getters
// (a getter that fails counts against it unless the other one found the key).
bool VerifyAliasesBoundToProxy(const NVSDK_NGX_Parameter* parameters, const GuideBindingEntry* aliases, int count,
                               ID3D12Resource* proxy);

// The slot (0 to 2) of the pair's ready helper for this Depth, creating one on the list's device
// in the next free slot when there is none; every refusal disables the pair's depth bridge with
// its reason. *slot is 3 unless true is returned.
bool AcquireDepthGuideHelper(ID3D12GraphicsCommandList* command_list, FeaturePair* pair, ID3D12Resource* depth,
                             uint32_t width, uint32_t height, uint32_t* slot);

struct DepthBridgeCall {
  ID3D12GraphicsCommandList* command_list;
  FeaturePair* pair;
  NVSDK_NGX_Parameter* parameters;
  const DepthAliasCapture* capture;
  const DepthBridgeSettings* bridge;
  const PassSettings* pass;
  bool native_convention_known;
  uint32_t native_depth_inverted;  // 0 or 1
  uint32_t width, height;
  bool source_state_proven;  // the game's Depth is in NON_PIXEL_SHADER_RESOURCE
  uint32_t bridge_index;
  long evaluate_number;
};
DepthBridgeOutcome ApplyDepthGuideBridge(const DepthBridgeCall& call);

// Destroys a helper the pair release or the fenced teardown hands over.
void DestroyDepthGuideRemapHelper(DepthGuideRemapHelper* helper);

}  // namespace qvn
