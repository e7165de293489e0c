// The Texture Boost pass of a feature pair: after a successful owner evaluate on a native
// 3840x2160 owner, the owner's output is upsampled to 7680x4320, the pair's extra feature-18
// instance D evaluates natively at 8K with a stronger detail recipe, and the result is blended
// back down into the owner's output. Only one pair in the process holds D (TextureBoostClaim).
// The two 8K textures and the two resamplers are made on first use. The first failure disables
// the pass for the pair (never retried); the owner's output stays as the owner produced it, and
// the caller's parameter object is given back exactly as it was on every way out (verified
// writes, plain writes when those fail; only an unrestorable object gives 0xBAD00005).
//
// The resamplers and the 8K allocations are reached through two small seams, so that the pass's
// logic can run on a test device without 0.5 GiB of textures. Windows only; runs on the
// evaluating thread under GpuLock and SettingsLock with the pair's evaluating word held.
#pragma once

#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include <atomic>
#include <cstdint>

#include "ngx/pairs/feature_pairs.h"
#include "ngx/pass_controls/pass_controls.h"

namespace qvn {

// What the pass asks of the exact-2x FP16 resampler (one object per direction; the mode is fixed
// by the Initialize that succeeded). Each entry mirrors the method of the same name; every call
// is made inside the guarded call. A table left without `construct` makes resource setup fail
// ("resource or helper allocation failed"), so the pass disables itself.
struct Resample2xOperations {
  Resample2xHelper* (*construct)();
  void (*destroy)(Resample2xHelper* helper);
  HRESULT (*initialize_upsample)(Resample2xHelper* helper, ID3D12Device* device, ID3D12Resource* source,
                                 ID3D12Resource* destination);
  HRESULT (*initialize_downsample)(Resample2xHelper* helper, ID3D12Device* device, ID3D12Resource* source,
                                   ID3D12Resource* destination);
  HRESULT (*record_upsample)(Resample2xHelper* helper, ID3D12GraphicsCommandList* command_list);
  HRESULT (*record_downsample)(Resample2xHelper* helper, ID3D12GraphicsCommandList* command_list, float strength);
  bool (*initialized)(const Resample2xHelper* helper);
  const char* (*status_text)(const Resample2xHelper* helper);
};
// Installs the resampler (copied); call between evaluates.
void SetTextureBoostResampler(const Resample2xOperations& operations);
// Destroys a resampler through the installed entries (nothing when none is installed); the
// pair's release and a failed setup both free them here.
void DestroyTextureBoostResampler(Resample2xHelper* helper);

// The 8K allocations (the device's own calls by default, each guarded by the caller).
struct TextureBoostAllocation {
  // The size the device would commit for the description; all ones when it cannot.
  uint64_t (*allocation_size)(ID3D12Device* device, const D3D12_RESOURCE_DESC& desc);
  // A committed default-heap texture of the description, created in UNORDERED_ACCESS.
  HRESULT (*create_texture)(ID3D12Device* device, const D3D12_RESOURCE_DESC& desc, ID3D12Resource** out);
};
void SetTextureBoostAllocation(const TextureBoostAllocation& allocation);
// The device's own calls.
TextureBoostAllocation DefaultTextureBoostAllocation();

// Process-wide: successful Texture Boost evaluations (throttles the success line).
extern std::atomic<int32_t> TextureBoostSuccessCount;

struct ColorSubrect {
  uint32_t x, y, width, height;  // "DLSSNR.ColorSubrectBaseX", "...BaseY", "...Width", "...Height"
};
bool ReadColorSubrect(const NVSDK_NGX_Parameter* parameters, ColorSubrect* record);
void WriteColorSubrect(NVSDK_NGX_Parameter* parameters, const ColorSubrect& record);
// Writes, then reads back; true when all four keys read the record.
bool ApplyColorSubrect(NVSDK_NGX_Parameter* parameters, const ColorSubrect& record);

// What the recipe wrote, for the success line.
struct TextureBoostRecipe {
  float values[4];  // intensity, local tone, local structure, skin structure
  uint32_t applied;
  bool auto_mask_present;
  bool auto_mask_was_on;
};
void ApplyTextureBoostRecipe(TextureBoostRecipe* recipe, NVSDK_NGX_Parameter* parameters, TuningSnapshot* snapshot,
                             float strength);

bool CheckTextureBoostContract(const NVSDK_NGX_Parameter* parameters, const FeaturePair* pair, ID3D12Resource* color,
                               ID3D12Resource* output, DimensionAliases* aliases);

NVSDK_NGX_Result EnsureTextureBoostResources(FeaturePair* pair, ID3D12Resource* owner_output);

// Runs after every owner evaluate; returns what the caller reports (the owner's result, or
// 0xBAD00005 when the parameter object could not be given back).
NVSDK_NGX_Result EvaluateTextureBoost(ID3D12GraphicsCommandList* command_list, FeaturePair* pair,
                                      NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Result owner_result,
                                      long evaluate_number);

}  // namespace qvn
