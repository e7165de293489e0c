// The process-wide cache of standalone colour codecs: at most four codecs, one per contract,
// handed out again while their contract matches, built subject to the committed-memory budget of
// the GPU helpers (1 GiB), with a negative cache of failing contracts that backs off 1, 2, 4 and
// then 8 seconds. Emptied only by the fenced teardown. No lock of its own: every caller holds
// GpuLock; only the four statistics counters are atomic. Windows only (D3D12 types).
#pragma once

#include <windows.h>
// The RPC headers before d3d12.h, which otherwise asks for a newer rpcndr.h than mingw's.
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include <atomic>
#include <cstdint>

#include "gpu/codec/codec_vocabulary.h"

namespace qvn {

class Fp16Codec;

constexpr uint32_t kCodecContractCacheCapacity = 4;
constexpr uint32_t kCodecContractFailureSlots = 8;

// Committed GPU memory of the standalone codecs, the Adaptive Detail Cascades and the Motion
// Stability bridges, held against kHelperBudgetBytes (1 GiB). Raised by its owners under
// GpuLock; set to 0 only by the fenced release.
extern uint64_t CommittedHelperBytes;

// Fully initialised (zeroed first) and compared bytewise.
struct CodecContractKey {
  ID3D12Device* device;
  uint32_t role;
  uint64_t width;
  uint32_t height;
  uint32_t format;
  uint32_t residual_width;
  uint32_t residual_height;
  uint32_t active_width;
  uint32_t active_height;
  uint32_t percent;  // after clamping to 10..150
  bool owner_carrier;
};

struct CodecContractFailure {
  CodecContractKey key;
  uint64_t retry_after;    // GetTickCount64 milliseconds
  uint32_t failure_count;  // 1 to 3
  bool valid;
};

struct CodecCacheNode {
  ID3D12Device* device;  // no reference
  CodecRole role;
  Fp16Codec* codec;      // owned
  CodecCacheNode* next;
};

struct CodecContractCache {
  CodecCacheNode* head;  // newest first
  uint32_t count;
  std::atomic<uint64_t> hits;
  std::atomic<uint64_t> misses;
  std::atomic<uint64_t> failures;
  std::atomic<uint64_t> backoff_refusals;
  CodecContractFailure failure_table[kCodecContractFailureSlots];
  uint32_t next_failure_slot;
};

extern CodecContractCache StandaloneCodecCache;

// The cached codec of this contract, or a new one; null when none can be had (the caller stays
// on native DLSS). The residual extent and the carrier apply to the input role, the active size
// to the performance-active-input role; the output role passes zeros. The codec stays owned by
// the cache.
Fp16Codec* AcquireStandaloneCodec(ID3D12Device* device, ID3D12Resource* resource, CodecRole role,
                                  uint32_t residual_width, uint32_t residual_height, bool owner_carrier,
                                  uint32_t percent, uint32_t active_width, uint32_t active_height);

// The negative cache's update for one outcome of `key` at `now`.
void RecordCodecContractOutcome(const CodecContractKey& key, uint64_t now, bool success);

// The fenced teardown's part: destroys every cached codec, frees the nodes, empties the list and
// the failure table and sets the count and CommittedHelperBytes to 0; the statistics stay.
void ReleaseStandaloneCodecCache();

uint32_t StandaloneCodecCount();

// Called with each cached codec just before the cache destroys it (null: none), so a registry of
// live codecs forgets it first.
void SetCodecDestroyObserver(void (*observer)(Fp16Codec* codec));

// The clock of the back-off (GetTickCount64 unless a test sets another; null puts it back).
void SetCodecContractCacheClockForTesting(uint64_t (*now)());

}  // namespace qvn
