// What the neural frame on the resolved output and its feature-18 graph ask of the rest of the
// module: the command-list state capture, the feature-18 runtime, the standalone codec and its
// recording, the owned parameters, the pair creation and the neural evaluation. The frame calls
// them through this table, which holds the module's own functions; a test program installs a
// table of doubles to drive each step (the module never changes it). Windows only.
#pragma once

#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include <cstdint>

#include "gpu/codec/codec_vocabulary.h"
#include "gpu/codec_object/fp16_codec.h"
#include "intercept/d3d12/state_capture.h"
#include "ngx/isolated/isolated_call.h"
#include "platform/ngx_abi.h"

namespace qvn {

struct NativeFeatureRecord;
struct NativeEvaluateCapture;

// What the frame reads of a codec.
struct NeuralCodecFacts {
  uint32_t work_width, work_height;
  uint32_t percent;
  uint32_t native_format, view_format;
  const char* status;
};

struct NeuralFrameServices {
  StateGuardStatus (*capture_state)(ID3D12GraphicsCommandList* list, StateGuardSnapshot* snapshot);
  // Restores a filled snapshot once and stores its status (RestoreStateOnScopeExit).
  void (*restore_state)(StateRestoreScope* scope);
  uint32_t (*list_mutation)(const void* list);
  uint64_t (*install_state_guard)(ID3D12GraphicsCommandList* list);
  bool (*install_reset_proof)(ID3D12GraphicsCommandList* list);
  bool (*ensure_runtime)(intptr_t slot, bool force_isolated, ID3D12GraphicsCommandList* list);
  bool (*switch_runtime_to_isolated)(intptr_t slot, ID3D12GraphicsCommandList* list, uint32_t create_result);
  Fp16Codec* (*acquire_codec)(ID3D12Device* device, ID3D12Resource* resource, CodecRole role, uint32_t residual_width,
                              uint32_t residual_height, bool owner_carrier, uint32_t percent, uint32_t active_width,
                              uint32_t active_height);
  bool (*populate_parameters)(const Fp16Codec* codec, const Fp16Codec* codec_again, const NVSDK_NGX_Parameter* game,
                              const NativeEvaluateCapture* capture, uint32_t creation_node_mask,
                              uint32_t visibility_node_mask, uint32_t create_flags, uint8_t upstream,
                              uint8_t force_ui_correction);
  NVSDK_NGX_Result (*create_pair)(ID3D12GraphicsCommandList* list, uint32_t feature_id,
                                  NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Handle** out_handle);
  IsolatedCallResult (*evaluate)(NativeFeatureRecord* record, Fp16Codec* codec, const NativeEvaluateCapture* capture,
                                 ID3D12GraphicsCommandList* list, ID3D12Device* device, int32_t* passes);
  NeuralCodecFacts (*describe_codec)(const Fp16Codec* codec);
  HRESULT (*encode)(Fp16Codec* codec, ID3D12GraphicsCommandList* list, ID3D12Resource* output,
                    const CodecEncodeParameters& parameters);
  HRESULT (*decode)(Fp16Codec* codec, ID3D12GraphicsCommandList* list, ID3D12Resource* output,
                    const CodecDecodeParameters& parameters);
  HRESULT (*ensure_clean_velm)(Fp16Codec* codec);
  HRESULT (*capture_exposure)(Fp16Codec* codec, ID3D12GraphicsCommandList* list, ID3D12Resource* exposure,
                              float scale, const void* owner);
  bool (*captured_exposure)(const Fp16Codec* codec, const void* owner, float* scale);
  void (*reset_exposure)(Fp16Codec* codec, const void* owner);
};

// The module's table.
const NeuralFrameServices& ModuleNeuralFrameServices();
// The table in use (never null).
const NeuralFrameServices& CurrentNeuralFrameServices();
// Test programs only: installs a table (null puts the module's back); it must outlive its use.
void SetNeuralFrameServicesForTesting(const NeuralFrameServices* services);

// The program's own feature-18 parameter object: the isolated runtime's map when that route is
// bound, else the runtime's parameter object; null when neither exists.
NVSDK_NGX_Parameter* OwnedFeature18Parameters();

// The list's device with one reference, or null (also while the test fault asks for none).
ID3D12Device* ResolveListDevice(ID3D12GraphicsCommandList* list);
// Gives back a reference ResolveListDevice returned (guarded); null does nothing.
void ReleaseListDevice(ID3D12Device* device);

}  // namespace qvn
