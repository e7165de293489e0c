// The input substitution of the Upstream routes: for the duration of the game's genuine DLSS call
// the decoded neural result replaces the game's own input colour in its active subrect, and the
// game's own bytes (the raw copy the active-subrect encode kept in Original) are put back after
// it. The codec's copyback, restore, owner-carrier and exposure operations themselves are members
// of Fp16Codec (gpu/codec_object/fp16_codec.h). Windows only (D3D12 types). Every call runs on the
// thread that holds GpuLock.
#pragma once

#include <windows.h>
// The RPC headers before d3d12.h, which otherwise asks for a newer rpcndr.h than mingw's.
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include <cstdint>

namespace qvn {

class Fp16Codec;

// Makes `list` the thread's current command list for owned recording (with `register_list` also
// registered for submission tracking), records Fp16Codec::RestoreInput when `restore` is set, else
// Fp16Codec::CopyDecodedToInputSubrect, puts the thread's previous current list back and returns
// the codec's result (E_INVALIDARG without a codec). The thread's last-error value is the same
// after the call as before it.
HRESULT RecordInputSubstitutionStep(Fp16Codec* codec, ID3D12GraphicsCommandList* list, ID3D12Resource* input,
                                    uint32_t x, uint32_t y, bool register_list, bool restore);

struct InputSubstitutionResults {
  HRESULT commit = E_FAIL;   // the step before the genuine call
  HRESULT restore = S_FALSE;  // the step after it; S_FALSE when it was not recorded (commit failed)
};

// The game's genuine call with the input substituted around it: the commit step, then
// genuine(context), then, only when the commit succeeded, the restore step. The restore is
// recorded also when an exception leaves the genuine call (the exception then goes on outward,
// with `results` filled). The genuine call always runs, once; the thread's last-error value after
// this call is the one the genuine call left.
void RecordInputSubstitutionAround(Fp16Codec* codec, ID3D12GraphicsCommandList* list, ID3D12Resource* input,
                                   uint32_t x, uint32_t y, bool register_list, void (*genuine)(void* context),
                                   void* context, InputSubstitutionResults* results);

}  // namespace qvn
