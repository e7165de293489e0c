/*
 * Runs the extra 8K instance D between two resampling steps and hands the caller's parameter
 * object back afterwards. An evaluate passes through the gates, the 4K contract check, the
 * one-time resource setup, the rebinding to 8K, the upsample, D, the restore and the downsample,
 * in that order. Failures inside the pass latch it off for the pair, yet the owner's success is
 * still reported unless the parameter object could not be restored. The two 8K textures rest in
 * UNORDERED_ACCESS between evaluates, with their current states tracked on the pair.
 */
#include "ngx/pairs/texture_boost.h"

#include <cstring>

#include "host/config/configuration.h"
#include "host/log.h"
#include "ngx/chain_stages/chain_stages.h"
#include "ngx/geometry/parameter_access.h"
#include "ngx/ngx_result_names.h"
#include "ngx/pairs/owner_pass.h"
#include "ngx/pairs/pair_resources.h"
#include "platform/seh/seh_support.h"

namespace qvn {

std::atomic<int32_t> TextureBoostSuccessCount{0};

namespace {

constexpr NVSDK_NGX_Result kSuccess = NVSDK_NGX_Result_Success;
constexpr NVSDK_NGX_Result kInvalid = NVSDK_NGX_Result_FAIL_InvalidParameter;
// The state in which the 8K textures are created and to which each path returns them. The barriers
// also take the owner's output to be in this state on entry.
constexpr uint32_t kUav = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
// A compute read of the resamplers and of the runtime.
constexpr uint32_t kComputeRead = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;
constexpr uint32_t kNativeWidth = 3840, kNativeHeight = 2160;
constexpr uint32_t kBoostWidth = 7680, kBoostHeight = 4320;

// The order matches the fields of ColorSubrect, since the read and write loops pair keys and
// values by index.
const char* const kColorSubrectKeys[4] = {"DLSSNR.ColorSubrectBaseX", "DLSSNR.ColorSubrectBaseY",
                                          "DLSSNR.ColorSubrectWidth", "DLSSNR.ColorSubrectHeight"};

// Direct3D 12 reports a size of UINT64_MAX for a description it cannot allocate, which the
// resource setup treats as out of memory.
uint64_t DeviceAllocationSize(ID3D12Device* device, const D3D12_RESOURCE_DESC& desc) {
  D3D12_RESOURCE_ALLOCATION_INFO info{};
  device->GetResourceAllocationInfo(&info, 0, 1, &desc);
  return info.SizeInBytes;
}

// The initial state must agree with the kUav that the setup stores on the pair, or the first
// transition barrier would name a wrong before-state.
HRESULT DeviceCreateTexture(ID3D12Device* device, const D3D12_RESOURCE_DESC& desc, ID3D12Resource** out) {
  D3D12_HEAP_PROPERTIES heap{};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  return device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                                         nullptr, __uuidof(ID3D12Resource), reinterpret_cast<void**>(out));
}

// Installed between evaluates; read on the evaluating thread.
Resample2xOperations g_resampler{};
// Usable without any installation, whereas the resampler table starts empty and makes the setup
// fail until one is installed.
TextureBoostAllocation g_allocation{&DeviceAllocationSize, &DeviceCreateTexture};

// The pointer is cleared even when the guarded Release does not complete, so the reference is not
// released a second time.
void ReleaseGuarded(ID3D12Resource*& resource) {
  if (resource == nullptr) return;
  ID3D12Resource* r = resource;
  GuardedInvoke([&] { r->Release(); });
  resource = nullptr;
}

// The caller's pointer is cleared before the guarded destroy, so a call that does not complete
// leaves no pointer to a half-destroyed helper.
void DestroyResampler(Resample2xHelper*& helper) {
  if (helper == nullptr) return;
  Resample2xHelper* h = helper;
  helper = nullptr;
  if (g_resampler.destroy != nullptr) GuardedInvoke([&] { g_resampler.destroy(h); });
}

// A missing helper, a missing table entry and a query that does not complete all count as not
// ready.
bool ResamplerReady(const Resample2xHelper* helper) {
  if (helper == nullptr || g_resampler.initialized == nullptr) return false;
  bool ready = false;
  return GuardedInvoke([&] { ready = g_resampler.initialized(helper); }) && ready;
}

// Never returns null, so the log calls can use the result directly. The text may belong to the
// helper, so use it before the helper is destroyed.
const char* ResamplerStatus(const Resample2xHelper* helper) {
  const char* text = nullptr;
  if (helper != nullptr && g_resampler.status_text != nullptr) {
    GuardedInvoke([&] { text = g_resampler.status_text(helper); });
  }
  return text != nullptr ? text : "resampler unavailable";
}

// Each way of not recording gives a failing HRESULT: E_NOTIMPL without a helper or table entry,
// E_FAIL when the guarded call does not complete. The caller therefore needs just one FAILED test.
HRESULT RecordUpsample(Resample2xHelper* helper, ID3D12GraphicsCommandList* list) {
  if (helper == nullptr || g_resampler.record_upsample == nullptr) return E_NOTIMPL;
  HRESULT hr = E_FAIL;
  return GuardedInvoke([&] { hr = g_resampler.record_upsample(helper, list); }) ? hr : E_FAIL;
}

HRESULT RecordDownsample(Resample2xHelper* helper, ID3D12GraphicsCommandList* list, float strength) {
  if (helper == nullptr || g_resampler.record_downsample == nullptr) return E_NOTIMPL;
  HRESULT hr = E_FAIL;
  return GuardedInvoke([&] { hr = g_resampler.record_downsample(helper, list, strength); }) ? hr : E_FAIL;
}

// The range is 0 to 2, and a NaN or infinite setting becomes 1. Values above 1 push the recipe
// past its targets, while the final blend is capped at 1 separately.
float ClampStrength(float strength) {
  if (!ngxparam::IsFiniteFloat(strength)) return 1.0f;
  return strength < 0.0f ? 0.0f : strength > 2.0f ? 2.0f : strength;
}

// NaN fails both comparisons and passes through unchanged, which is why the recipe still tests the
// result for finiteness before writing it.
float ClampRecipe(float v) { return v < 0.0f ? 0.0f : v > 8.0f ? 8.0f : v; }

void DisableTextureBoost(FeaturePair* pair, const char* reason) {
  // D's history is stale once a frame is missed, so the reset is requested before the early return
  // for a pair that has already failed.
  pair->history_reset[30] = 1;
  TextureBoostDegraded.exchange(1);
  TextureBoostDisableCount.fetch_add(1);
  // The global flag and the counter above are updated on each call, but the latch and the log line
  // belong to the pair's first failure alone.
  if (pair->boost_failed) return;
  pair->boost_failed = 1;
  WriteLogLine("pair A=%p D=%p Texture Boost disabled (%s); A/B/C remain available and the owner output is preserved",
               static_cast<void*>(pair->owner), static_cast<void*>(pair->texture_boost_handle), reason);
}

// The D contract: every size alias doubled, 1:1, an output subrect (when the owner has one) of
// the whole 8K texture.
DimensionAliases BoostAliases(const DimensionAliases& owner) {
  // The contract check has already pinned the owner's width and height to 3840x2160, so these
  // double to 7680x4320 and cannot overflow.
  DimensionAliases d = owner;
  d.width *= 2, d.height *= 2;
  d.out_width *= 2, d.out_height *= 2;
  d.nr_width *= 2, d.nr_height *= 2;
  d.input_width *= 2, d.input_height *= 2;
  d.output_width *= 2, d.output_height *= 2;
  d.nr_output_width *= 2, d.nr_output_height *= 2;
  // Input and output grow by the same factor, so D runs 1:1 and must not be told that it is
  // upscaling.
  d.scaling_ratio = d.scale = 1.0f;
  d.upscaling = 0;
  if (d.subrect_present) {
    d.subrect_x = d.subrect_y = 0;
    d.subrect_width = kBoostWidth;
    d.subrect_height = kBoostHeight;
  }
  return d;
}

const char* GuideState(bool ok) { return ok ? "ready" : "MISMATCH"; }

// What one evaluate bound on the caller's parameter object, and must give back.
struct OwnerBindings {
  // Borrowed from the caller for the length of one evaluate, as are the color and output pointers
  // below; nothing here adds or drops a reference.
  NVSDK_NGX_Parameter* parameters;
  // The alias under which the lookup found the resource. Binding and restoring both go through
  // this same key, so the other alias is left alone.
  const char* color_key;
  ID3D12Resource* color;
  const char* output_key;
  ID3D12Resource* output;
  // Either "DLSSNR.Reset" or "Reset", whichever was readable first. The evaluate stops before
  // binding anything when neither was.
  const char* reset_key;
  int32_t reset;
  DimensionAliases aliases;
  ColorSubrect subrect;
  TuningSnapshot* tuning;  // null before the recipe snapshot exists

  // Verified writes of everything; true when all of it reads back.
  bool Restore() {
    // Each check stands to the left of "&& ok", so it runs even after an earlier one failed. A
    // single mismatch therefore does not keep the remaining keys from being restored.
    bool ok = true;
    if (tuning != nullptr) {
      RestoreTuningKeys(parameters, tuning);
      ok = VerifyTuningKeys(parameters, *tuning) && ok;
    }
    ngxparam::SetResource(parameters, color_key, color);
    ngxparam::SetResource(parameters, output_key, output);
    ngxparam::SetInt(parameters, reset_key, reset);
    ok = ParameterResourceEquals(parameters, color_key, color) && ok;
    ok = ParameterResourceEquals(parameters, output_key, output) && ok;
    ok = ParameterIntEquals(parameters, reset_key, reset) && ok;
    ok = VerifyDimensionAliases(parameters, aliases) && ok;
    ok = ApplyColorSubrect(parameters, subrect) && ok;
    return ok;
  }
  // The best-effort rewrite when a verified restore failed.
  void Rollback() {
    // Goes over the same set of keys as Restore but checks nothing, because the caller of this
    // method already reports the failure.
    if (tuning != nullptr) RollbackTuningKeys(parameters, *tuning);
    ngxparam::SetResource(parameters, color_key, color);
    ngxparam::SetResource(parameters, output_key, output);
    ngxparam::SetInt(parameters, reset_key, reset);
    WriteDimensionAliases(parameters, aliases);
    WriteColorSubrect(parameters, subrect);
  }
  // 1 when the object reads as before, else 0xBAD00005 after the plain rewrite.
  NVSDK_NGX_Result GiveBack() {
    // Meant for paths that have nothing to do between the two attempts. The other paths call
    // Restore and Rollback themselves so that they can disable the pass and log in between.
    if (Restore()) return kSuccess;
    Rollback();
    return kInvalid;
  }
};

}  // namespace

// The helper arrives by value, so only this local copy is cleared; the owner of the pointer has to
// clear its own.
void DestroyTextureBoostResampler(Resample2xHelper* helper) { DestroyResampler(helper); }

void SetTextureBoostResampler(const Resample2xOperations& operations) { g_resampler = operations; }
void SetTextureBoostAllocation(const TextureBoostAllocation& allocation) { g_allocation = allocation; }
TextureBoostAllocation DefaultTextureBoostAllocation() { return {&DeviceAllocationSize, &DeviceCreateTexture}; }

// The values are gathered locally first, so a missing key returns false and leaves the caller's
// record untouched.
bool ReadColorSubrect(const NVSDK_NGX_Parameter* parameters, ColorSubrect* record) {
  uint32_t v[4] = {};
  for (int i = 0; i < 4; ++i) {
    if (!ngxparam::GetUint(parameters, kColorSubrectKeys[i], &v[i])) return false;
  }
  *record = {v[0], v[1], v[2], v[3]};
  return true;
}

void WriteColorSubrect(NVSDK_NGX_Parameter* parameters, const ColorSubrect& record) {
  const uint32_t v[4] = {record.x, record.y, record.width, record.height};
  for (int i = 0; i < 4; ++i) ngxparam::SetUint(parameters, kColorSubrectKeys[i], v[i]);
}

// The read-back catches a parameter object that drops or alters a write, which the plain setters
// give no sign of here.
bool ApplyColorSubrect(NVSDK_NGX_Parameter* parameters, const ColorSubrect& record) {
  WriteColorSubrect(parameters, record);
  ColorSubrect back{};
  return ReadColorSubrect(parameters, &back) && back.x == record.x && back.y == record.y &&
         back.width == record.width && back.height == record.height;
}

// The snapshot must have been taken from the same object beforehand: it supplies the starting
// values, and its entries are marked here as written. Keys that the snapshot did not find are
// skipped rather than added to the caller's object.
void ApplyTextureBoostRecipe(TextureBoostRecipe* recipe, NVSDK_NGX_Parameter* parameters, TuningSnapshot* snapshot,
                             float strength) {
  *recipe = TextureBoostRecipe{};
  const float s = ClampStrength(strength);
  struct Target {
    int index;
    float target;
  } const targets[4] = {{kTuningIntensity, 1.0f},
                        {kTuningLocalTone, 1.1f},
                        {kTuningLocalStructure, 3.0f},
                        {kTuningSkinStructure, 4.0f}};
  for (int i = 0; i < 4; ++i) {
    TuningEntry& entry = snapshot->entries[targets[i].index];
    if (!entry.present) continue;
    const float saved = snapshot->SavedFloat(targets[i].index);
    // Moves from the caller's value toward the target by the strength. With local structure saved
    // as 1.0 and target 3.0, strength 0.5 gives 2.0, 1.0 gives 3.0 and 2.0 gives 5.0. With local
    // tone saved as 3.0 and target 1.1, strength 2.0 gives -0.8, which the clamp raises to 0.
    const float value = ClampRecipe(saved + (targets[i].target - saved) * s);
    recipe->values[i] = value;
    // A value that is not finite stays in the record for the log but is not written, so the
    // caller's own setting remains in force for that key.
    if (!ngxparam::IsFiniteFloat(value)) continue;
    ngxparam::SetFloat(parameters, entry.key, value);
    entry.written = true;
    ++recipe->applied;
  }
  TuningEntry& auto_mask = snapshot->entries[kTuningAutoMask];
  if (auto_mask.present) {
    recipe->auto_mask_present = true;
    // Remembered before the overwrite so that the success line can tell "kept" from "forced".
    recipe->auto_mask_was_on = auto_mask.saved == 1;
    ngxparam::SetUint(parameters, auto_mask.key, 1);
    auto_mask.written = true;
  }
}

// Returns true only if every condition holds, and logs the first one that fails. The aliases are
// an output as well: the evaluate keeps them as the values to restore and as the base for the
// doubled 8K set.
bool CheckTextureBoostContract(const NVSDK_NGX_Parameter* parameters, const FeaturePair* pair, ID3D12Resource* color,
                               ID3D12Resource* output, DimensionAliases* aliases) {
  void* const a = pair->owner;
  // 1. Created for the native 4K contract.
  if (pair->upscale_owner || pair->boost_width != kNativeWidth || pair->boost_height != kNativeHeight) {
    WriteLogLine("pair A=%p Texture Boost contract rejected: owner_upscaling=%d captured=%ux%u", a,
                 static_cast<int>(pair->upscale_owner), pair->boost_width, pair->boost_height);
    return false;
  }
  // 2.-4. The evaluate's aliases: complete, native, of the created size.
  if (!ReadDimensionAliases(parameters, true, aliases)) {
    WriteLogLine("pair A=%p Texture Boost contract rejected: incomplete evaluation dimension aliases/output subrect",
                 a);
    return false;
  }
  const DimensionAliases& r = *aliases;
  if (!CheckExactNativeContract(r)) {
    WriteLogLine("pair A=%p Texture Boost contract rejected: non-native aliases W=%ux%u Out=%ux%u NR=%ux%u "
                 "Input=%ux%u Output=%ux%u NR.Output=%ux%u ratio=%.4f scale=%.4f upscaling=%d subrect=%u,%u %ux%u",
                 a, r.width, r.height, r.out_width, r.out_height, r.nr_width, r.nr_height, r.input_width,
                 r.input_height, r.output_width, r.output_height, r.nr_output_width, r.nr_output_height,
                 static_cast<double>(r.scaling_ratio), static_cast<double>(r.scale), r.upscaling, r.subrect_x,
                 r.subrect_y, r.subrect_width, r.subrect_height);
    return false;
  }
  // The creation size was already required to be 3840x2160, so equality here also fixes this
  // evaluate at 4K. Without it, a native evaluate of another size would get past the alias check.
  if (r.width != pair->boost_width || r.height != pair->boost_height) {
    WriteLogLine("pair A=%p Texture Boost contract rejected: create=%ux%u evaluate=%ux%u", a, pair->boost_width,
                 pair->boost_height, r.width, r.height);
    return false;
  }
  // 5. FP16 Color and Output of that size with whole subrects.
  if (!CheckPrivateSubrectContract(parameters, color, output)) {
    // Zeroed so that the log prints zeros when no describer is installed.
    ResourceShape c{}, o{};
    const DescribeResourceFn describe = ResourceDescriber.load();
    if (describe != nullptr) {
      describe(color, &c);
      describe(output, &o);
    }
    // The flags are rebuilt from two booleans using the D3D12 bits, 0x8 for deny-shader-resource
    // and 0x4 for allow-unordered-access. Other flags the resource may carry do not show up in
    // this line.
    WriteLogLine("pair A=%p Texture Boost contract rejected: native FP16 Color/Output shape or subrect mismatch; "
                 "Color=%llux%u fmt=%u flags=0x%X Output=%llux%u fmt=%u flags=0x%X",
                 a, static_cast<unsigned long long>(c.width), c.height, c.format,
                 (c.denies_shader_resource ? 0x8u : 0u) | (c.allows_unordered_access ? 0x4u : 0u),
                 static_cast<unsigned long long>(o.width), o.height, o.format,
                 (o.denies_shader_resource ? 0x8u : 0u) | (o.allows_unordered_access ? 0x4u : 0u));
    return false;
  }
  // 6. D has no UI, distortion or mask inputs at 8K.
  if (const char* key = FindOptionalPrivateSurface(parameters); key != nullptr) {
    WriteLogLine("pair A=%p Texture Boost contract rejected: optional resource %s is non-null", a, key);
    return false;
  }
  // 7. The guides cover the native size exactly.
  const bool depth = CheckResourceParameterSubrect(parameters, "DLSSNR.Depth", "DLSSNR.DepthSubrectBaseX",
                                                   "DLSSNR.DepthSubrectBaseY", "DLSSNR.DepthSubrectWidth",
                                                   "DLSSNR.DepthSubrectHeight", r.width, r.height);
  const bool mvec = CheckResourceParameterSubrect(parameters, "DLSSNR.MVec", "DLSSNR.MVecSubrectBaseX",
                                                  "DLSSNR.MVecSubrectBaseY", "DLSSNR.MVecSubrectWidth",
                                                  "DLSSNR.MVecSubrectHeight", r.width, r.height);
  // Both guides are checked before this test, so the log gives the state of each and not just of
  // the first that failed.
  if (!depth || !mvec) {
    WriteLogLine("pair A=%p Texture Boost contract rejected: input guides Depth=%s MVec=%s for %ux%u", a,
                 GuideState(depth), GuideState(mvec), r.width, r.height);
    return false;
  }
  return true;
}

// Builds everything or nothing. The new objects are kept in locals until the last step has
// succeeded, and a failure frees them and leaves the pair's fields as they were. Later calls
// merely confirm that the existing set still fits.
NVSDK_NGX_Result EnsureTextureBoostResources(FeaturePair* pair, ID3D12Resource* owner_output) {
  void* const a = pair->owner;
  void* const d = pair->texture_boost_handle;
  // 1. Made once: only for the output they were made for.
  if (pair->boost_upsample != nullptr || pair->boost_downsample != nullptr) {
    // The resamplers were initialised with this exact output resource, so another one is refused
    // even if its size and format are the same. Rebuilding here could disturb descriptors that
    // recorded GPU work still uses.
    if (owner_output == pair->boost_output_identity && pair->boost_input != nullptr && pair->boost_output != nullptr &&
        ResamplerReady(pair->boost_upsample) && ResamplerReady(pair->boost_downsample)) {
      return kSuccess;
    }
    WriteLogLine("pair A=%p D=%p Texture Boost output identity changed; immutable descriptors will not be rewritten "
                 "in flight",
                 a, d);
    return NVSDK_NGX_Result_FAIL_UnsupportedFormat;
  }
  // 2.-3. An FP16 4K output the resamplers can read and write.
  if (owner_output == nullptr) return kInvalid;
  ResourceShape shape{};
  const DescribeResourceFn describe = ResourceDescriber.load();
  // The shape record drives the checks, while the full description is fetched for its flags, which
  // the 8K textures copy.
  D3D12_RESOURCE_DESC desc{};
  if (describe == nullptr || !describe(owner_output, &shape) ||
      !GuardedInvoke([&] { owner_output->GetDesc(&desc); }) || !shape.texture2d || shape.width != kNativeWidth ||
      shape.height != kNativeHeight || shape.array_size != 1 || shape.mip_levels != 1 || shape.sample_count != 1 ||
      shape.format != kFormatR16G16B16A16Float || !shape.allows_unordered_access || shape.denies_shader_resource) {
    return NVSDK_NGX_Result_FAIL_UnsupportedFormat;
  }
  // 4. The device, and what the two 8K textures would commit.
  ID3D12Device* device = nullptr;
  // GetDevice adds a reference, so each return after it succeeds must release the device: the size
  // failure below does so itself, and the rest share one release after the initialisation.
  HRESULT hr = E_FAIL;
  if (!GuardedInvoke([&] {
        hr = owner_output->GetDevice(__uuidof(ID3D12Device), reinterpret_cast<void**>(&device));
      }) ||
      FAILED(hr) || device == nullptr) {
    return NVSDK_NGX_Result_FAIL_PlatformError;
  }
  D3D12_RESOURCE_DESC boost{};
  boost.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  boost.Width = kBoostWidth;
  boost.Height = kBoostHeight;
  boost.DepthOrArraySize = 1;
  boost.MipLevels = 1;
  boost.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
  boost.SampleDesc.Count = 1;
  boost.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  // The output was just checked to allow unordered access and not to deny shader reads. The copies
  // inherit both, and both are needed because each 8K texture is written in one step and read in
  // another.
  boost.Flags = desc.Flags;
  // A local copy, so the size query and the creation come from the same table.
  const TextureBoostAllocation allocation = g_allocation;
  // Each texel takes 8 bytes, so one texture holds 7680 * 4320 * 8 = 265,420,800 bytes before
  // alignment, and the two together about 506 MiB.
  uint64_t sizes[2] = {UINT64_MAX, UINT64_MAX};
  for (uint64_t& size : sizes) {
    if (!GuardedInvoke([&] { size = allocation.allocation_size(device, boost); })) size = UINT64_MAX;
  }
  // The last test keeps the sum that is logged later from wrapping around.
  if (sizes[0] == UINT64_MAX || sizes[1] == UINT64_MAX || sizes[0] > UINT64_MAX - sizes[1]) {
    GuardedInvoke([&] { device->Release(); });
    return NVSDK_NGX_Result_FAIL_OutOfGPUMemory;
  }
  // 5. The textures and the two resamplers.
  ID3D12Resource* input = nullptr;
  ID3D12Resource* output = nullptr;
  Resample2xHelper* up = nullptr;
  Resample2xHelper* down = nullptr;
  HRESULT failure = S_OK;
  const char* failure_text = "resource or helper allocation failed";
  // Stops at the first failure. A texture that was not reached stays null, which the cleanup
  // accepts.
  for (ID3D12Resource** texture : {&input, &output}) {
    hr = E_FAIL;
    if (!GuardedInvoke([&] { hr = allocation.create_texture(device, boost, texture); }) || FAILED(hr) ||
        *texture == nullptr) {
      // Covers a call that reports success but delivers no texture, which would otherwise leave a
      // success code in failure.
      failure = FAILED(hr) ? hr : E_FAIL;
      break;
    }
  }
  if (failure == S_OK && g_resampler.construct != nullptr) {
    GuardedInvoke([&] {
      // Each pointer is stored as soon as it exists, so if the second construction does not
      // complete, the first helper can still be destroyed.
      up = g_resampler.construct();
      down = g_resampler.construct();
    });
  }
  // An empty or incomplete resampler table ends here too, with both textures already made, so the
  // common cleanup has to release them.
  if (failure == S_OK && (up == nullptr || down == nullptr || g_resampler.initialize_upsample == nullptr ||
                          g_resampler.initialize_downsample == nullptr)) {
    failure = E_OUTOFMEMORY;
  }
  if (failure == S_OK) {
    hr = E_FAIL;
    // The upsampler reads the owner's output and fills D's input. The downsampler below goes the
    // other way, from D's output into the owner's output.
    if (!GuardedInvoke([&] { hr = g_resampler.initialize_upsample(up, device, owner_output, input); })) hr = E_FAIL;
    if (FAILED(hr)) {
      failure = hr;
      failure_text = ResamplerStatus(up);
    }
  }
  if (failure == S_OK) {
    hr = E_FAIL;
    if (!GuardedInvoke([&] { hr = g_resampler.initialize_downsample(down, device, output, owner_output); })) hr = E_FAIL;
    if (FAILED(hr)) {
      failure = hr;
      failure_text = ResamplerStatus(down);
    }
  }
  GuardedInvoke([&] { device->Release(); });
  if (failure != S_OK) {
    // Logged before the helpers are destroyed, because the failure text may point into one of
    // them.
    WriteLogLine("pair A=%p D=%p Texture Boost resource/pipeline setup failed: 0x%08X %s", a, d,
                 static_cast<unsigned>(failure), EscapedLogText(failure_text).c_str());
    DestroyResampler(up);
    DestroyResampler(down);
    ReleaseGuarded(input);
    ReleaseGuarded(output);
    return failure == E_OUTOFMEMORY ? NVSDK_NGX_Result_FAIL_OutOfGPUMemory : NVSDK_NGX_Result_FAIL_PlatformError;
  }
  GuardedInvoke([&] { input->SetName(L"Quorvane Texture Boost native 8K input"); });
  GuardedInvoke([&] { output->SetName(L"Quorvane Texture Boost 8K output"); });
  // Ownership passes to the pair here. Since all fields are set together, a non-null resampler on
  // the pair means that the whole set was built.
  pair->boost_input = input;
  pair->boost_output = output;
  pair->boost_output_identity = owner_output;
  pair->boost_upsample = up;
  pair->boost_downsample = down;
  // Must match the state in which create_texture makes the textures.
  pair->boost_input_state = pair->boost_output_state = kUav;
  WriteLogLine("pair A=%p D=%p Texture Boost ready: spatial 4K -> native neural 8K -> 4K; visible allocations=%llu "
               "bytes (8K input=%llu 8K output=%llu); output=%p; downsample bindings are terminal for this wrapped "
               "call",
               a, d, static_cast<unsigned long long>(sizes[0] + sizes[1]), static_cast<unsigned long long>(sizes[0]),
               static_cast<unsigned long long>(sizes[1]), static_cast<void*>(owner_output));
  return kSuccess;
}

NVSDK_NGX_Result EvaluateTextureBoost(ID3D12GraphicsCommandList* list, FeaturePair* pair,
                                      NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Result owner_result, long e) {
  // 1.-2. Only after a successful owner, for a pair that holds a live D.
  if (pair == nullptr) return owner_result;
  // D does not run this frame, so its history would have a gap. The flag makes its next evaluate
  // start afresh.
  if (owner_result != kSuccess) {
    pair->history_reset[30] = 1;
    return owner_result;
  }
  // These cases are ordinary reasons to skip, not failures, so nothing is latched except the
  // history reset. Turning the setting back on resumes the pass with a clean history.
  if (NeuralPipelineArmed.load() == 0 || LiveSettings.texture_boost == 0 || pair->texture_boost_handle == nullptr ||
      pair->upscale_owner || pair->boost_failed) {
    pair->history_reset[30] = 1;
    return kSuccess;
  }
  // 3.-5. The owner's bindings and the contract.
  if (list == nullptr || parameters == nullptr) {
    DisableTextureBoost(pair, "missing command list or parameters");
    return kSuccess;
  }
  // Zeroed, so a null reset_key below means that neither reset key was readable, and a null tuning
  // tells Restore that no recipe was applied.
  OwnerBindings owner{};
  owner.parameters = parameters;
  ResourceLookup color{}, output{};
  const bool color_found = GetResourceByAliases(parameters, "DLSSNR.Color", "Color", &color) && color.resource != nullptr;
  const bool output_found =
      GetResourceByAliases(parameters, "DLSSNR.Output", "Output", &output) && output.resource != nullptr;
  if (ngxparam::GetInt(parameters, "DLSSNR.Reset", &owner.reset)) {
    owner.reset_key = "DLSSNR.Reset";
  } else if (ngxparam::GetInt(parameters, "Reset", &owner.reset)) {
    owner.reset_key = "Reset";
  }
  owner.color_key = color.key_found;
  owner.color = static_cast<ID3D12Resource*>(color.resource);
  owner.output_key = output.key_found;
  owner.output = static_cast<ID3D12Resource*>(output.resource);
  // The lookups come first because the contract check needs both resources. A missing key is
  // logged under the same reason as a contract mismatch.
  if (!color_found || !output_found || owner.reset_key == nullptr ||
      !CheckTextureBoostContract(parameters, pair, owner.color, owner.output, &owner.aliases)) {
    DisableTextureBoost(pair, "exact native 4K resource/guide contract unavailable");
    return kSuccess;
  }
  if (!ReadColorSubrect(parameters, &owner.subrect)) {
    DisableTextureBoost(pair, "owner Color subrect unavailable");
    return kSuccess;
  }
  // Up to this point the caller's parameters have only been read, so these early exits have
  // nothing to give back.
  if (EnsureTextureBoostResources(pair, owner.output) != kSuccess) {
    DisableTextureBoost(pair, "8K resource or shader setup unavailable");
    return kSuccess;
  }
  // 6. D's native 8K contract.
  const ColorSubrect boost_subrect{0, 0, kBoostWidth, kBoostHeight};
  if (!VerifyDimensionAliases(parameters, BoostAliases(owner.aliases)) ||
      !ApplyColorSubrect(parameters, boost_subrect)) {
    NVSDK_NGX_Result r = kSuccess;
    // The tuning, resource and reset keys have not been touched yet, so putting back the aliases
    // and the color subrect is enough here.
    if (!VerifyDimensionAliases(parameters, owner.aliases) || !ApplyColorSubrect(parameters, owner.subrect)) {
      WriteDimensionAliases(parameters, owner.aliases);
      WriteColorSubrect(parameters, owner.subrect);
      r = kInvalid;
    }
    DisableTextureBoost(pair, "private native 8K contract rejected");
    return r;
  }
  // 7. The recipe and D's bindings, each read back.
  TuningSnapshot tuning;
  // Has to precede the recipe, since it records the caller's values. From the next line on,
  // Restore and Rollback include the tuning keys.
  SnapshotTuningKeys(parameters, &tuning);
  owner.tuning = &tuning;
  const float strength = ClampStrength(LiveSettings.texture_boost_strength);
  TextureBoostRecipe recipe;
  ApplyTextureBoostRecipe(&recipe, parameters, &tuning, strength);
  // D starts without history if a frame was missed, a reset was requested or the caller asked for
  // one. With the flag at 0 and the caller's reset at 1, the result is 1.
  const int32_t reset = pair->history_reset[30] != 0 || owner.reset != 0 ? 1 : 0;
  ngxparam::SetResource(parameters, owner.color_key, pair->boost_input);
  ngxparam::SetResource(parameters, owner.output_key, pair->boost_output);
  ngxparam::SetInt(parameters, owner.reset_key, reset);
  ColorSubrect bound{};
  // D must not run on a half-bound object: a rejected output write, for example, would leave it
  // writing to the owner's 4K texture under 8K dimensions.
  const bool bindings_ok = ParameterResourceEquals(parameters, owner.color_key, pair->boost_input) &&
                           ParameterResourceEquals(parameters, owner.output_key, pair->boost_output) &&
                           ParameterIntEquals(parameters, owner.reset_key, reset) &&
                           ReadColorSubrect(parameters, &bound) && bound.x == 0 && bound.y == 0 &&
                           bound.width == kBoostWidth && bound.height == kBoostHeight;
  if (!bindings_ok) {
    // No GPU work has been recorded yet, so there are no resource states to undo, just the
    // parameter object.
    const bool restored = owner.Restore();
    DisableTextureBoost(pair, "private resource/reset binding rejected");
    WriteLogLine("evaluate #%ld Texture Boost private binding verification failed; owner restoration=%s; D was not "
                 "called",
                 e, restored ? "verified" : "FAILED");
    if (restored) return kSuccess;
    owner.Rollback();
    return kInvalid;
  }
  // 8. The 4K-to-8K spatial seed.
  RecordUavBarrier(list, owner.output);
  // The UAV barrier before this makes the owner's writes complete, and the transition then lets
  // the upsampler read them.
  RecordTransitionBarrier(list, owner.output, kUav, kComputeRead);
  HRESULT hr = RecordUpsample(pair->boost_upsample, list);
  if (FAILED(hr)) {
    // The transition above is already in the command list, so the owner's output has to be
    // returned to its entry state even though the upsample failed.
    RecordTransitionBarrier(list, owner.output, kComputeRead, kUav);
    const NVSDK_NGX_Result r = owner.GiveBack();
    DisableTextureBoost(pair, "4K-to-8K spatial seed failed");
    WriteLogLine("evaluate #%ld Texture Boost upsample failed: 0x%08X %s; owner restore=%s and A output was not "
                 "overwritten",
                 e, static_cast<unsigned>(hr), EscapedLogText(ResamplerStatus(pair->boost_upsample)).c_str(),
                 r == kSuccess ? "verified" : "FAILED");
    return r;
  }
  // 9. D on the 8K pair, isolated; then the owner's object back.
  RecordTransitionBarrier(list, pair->boost_input, pair->boost_input_state, kComputeRead);
  // Updated together with the barrier, so that every later path can pass the tracked state as its
  // before-state.
  pair->boost_input_state = kComputeRead;
  // The result is held back until the parameter object has been restored, because that must happen
  // whether or not D succeeded.
  const NVSDK_NGX_Result d_result =
      EvaluatePrivateFeatureIsolated(list, pair->texture_boost_handle, parameters, nullptr);
  // Comes before the restore check so that all three outcomes below leave the owner's output in
  // its entry state. It also makes the texture writable for the downsample.
  RecordTransitionBarrier(list, owner.output, kComputeRead, kUav);
  if (!owner.Restore()) {
    // 10. Nothing more may be recorded on an object that is not the caller's again.
    DisableTextureBoost(pair, "owner contract restore failed after D");
    WriteLogLine("evaluate #%ld Texture Boost D=%p owner contract restoration FAILED; final best-effort owner rewrite "
                 "applied and no downsample recorded",
                 e, static_cast<void*>(pair->texture_boost_handle));
    owner.Rollback();
    // This only returns the pair's own texture to its resting state. D's output was never
    // transitioned, so it needs no barrier.
    RecordTransitionBarrier(list, pair->boost_input, pair->boost_input_state, kUav);
    pair->boost_input_state = kUav;
    return kInvalid;
  }
  // 11. D failed: the owner's output stands.
  if (d_result != kSuccess) {
    // D may have written part of its 8K output, but that is never blended, so the owner's 4K image
    // is unchanged.
    RecordTransitionBarrier(list, pair->boost_input, pair->boost_input_state, kUav);
    pair->boost_input_state = kUav;
    DisableTextureBoost(pair, "private native 8K evaluation failed");
    WriteLogLine("evaluate #%ld Texture Boost D=%p failed -> 0x%08X %s; preserved A output returned and no post-D "
                 "work recorded",
                 e, static_cast<void*>(pair->texture_boost_handle), static_cast<unsigned>(d_result),
                 GetNgxResultName(d_result));
    return kSuccess;
  }
  // 12. 8K back into the owner's output, blended by the strength.
  RecordUavBarrier(list, pair->boost_output);
  RecordTransitionBarrier(list, pair->boost_output, pair->boost_output_state, kComputeRead);
  pair->boost_output_state = kComputeRead;
  // Above 1 the strength affects the recipe alone. A setting of 1.5 extrapolates the tuning by 1.5
  // but blends at 1.0, while 0.4 uses 0.4 for both.
  hr = RecordDownsample(pair->boost_downsample, list, strength < 1.0f ? strength : 1.0f);
  {
    BarrierBatch back(list);
    // Recorded before the downsample result is looked at, so both 8K textures are back at rest on
    // the failure path as well.
    back.Transition(pair->boost_input, pair->boost_input_state, kUav);
    back.Transition(pair->boost_output, pair->boost_output_state, kUav);
    back.Record();
    pair->boost_input_state = pair->boost_output_state = kUav;
  }
  // The parameter object was already given back before the downsample, so the owner's success can
  // be returned directly.
  if (FAILED(hr)) {
    DisableTextureBoost(pair, "8K-to-4K downsample recording failed");
    WriteLogLine("evaluate #%ld Texture Boost downsample failed: 0x%08X %s; A output was not overwritten", e,
                 static_cast<unsigned>(hr), EscapedLogText(ResamplerStatus(pair->boost_downsample)).c_str());
    return kSuccess;
  }
  // Cleared only after the whole chain was recorded. Each earlier exit on a non-null pair sets the
  // flag, so D keeps its history just across consecutive successful frames.
  pair->history_reset[30] = 0;
  const int32_t n = TextureBoostSuccessCount.fetch_add(1) + 1;
  // Logs successes 1, 2 and 3, then 600, 1200 and so on. The count is shared by the process, not
  // kept per pair.
  if (n <= 3 || n % 600 == 0) {
    const char* mask = !recipe.auto_mask_present ? "missing" : recipe.auto_mask_was_on ? "kept" : "forced";
    WriteLogLine("evaluate #%ld Texture Boost #%ld D=%p success; spatial 4K->native neural 8K->4K strength=%.2f "
                 "recipe=(%.3f,%.3f,%.3f,%.3f) applied=%u auto-mask=%s; A output=%p",
                 e, static_cast<long>(n), static_cast<void*>(pair->texture_boost_handle),
                 static_cast<double>(strength), static_cast<double>(recipe.values[0]),
                 static_cast<double>(recipe.values[1]), static_cast<double>(recipe.values[2]),
                 static_cast<double>(recipe.values[3]), recipe.applied, mask, static_cast<void*>(owner.output));
  }
  return kSuccess;
}

}  // namespace qvn
