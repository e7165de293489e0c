// The decisions of the canonical object front-ends that need no Windows API: the flag bits that
// unwrapping adds, the evidence of whether the host sits inside or outside Streamline's proxies
// (read by the Auto early-load policy), and the value mappings of queue types and colour spaces.
// Platform-neutral.
#pragma once

#include <atomic>
#include <cstdint>

namespace qvn {

// The CanonicalObjectFlags bits an unwrap result adds: bit 0 when a wrapper layer was passed on
// the way to a native identity (kind 4 or 6), bit 1 for the Streamline path (kind 4).
uint32_t UnwrapFlagBits(int32_t unwrap_kind, const void* native_identity);

// CommonPresentEvidence state values.
constexpr uint32_t kPresentOrderUnknown = 0;
constexpr uint32_t kPresentOrderHostOutside = 1;
constexpr uint32_t kPresentOrderHostInside = 2;
constexpr uint32_t kPresentOrderMixed = 3;

struct CommonPresentEvidence {
  std::atomic<uint64_t> observations{0};
  std::atomic<uint64_t> outside{0};    // the host's swapchain was a Streamline proxy
  std::atomic<uint64_t> inside{0};     // native swapchain while Streamline was loaded before us
  std::atomic<uint64_t> ambiguous{0};
  std::atomic<uint32_t> state{0};
  std::atomic<uint32_t> logged{0};     // once-flag of the QVN_COMMON_PRESENT line
};

// The process's record: lives for the process, never reset.
extern CommonPresentEvidence ProcessPresentEvidence;

struct PresentEvidenceInput {
  bool streamline_present;       // sl.interposer.dll loaded and proven
  uint32_t streamline_load_order;  // StreamlineLoadOrder
  int32_t unwrap_kind;           // of the host's native swapchain
  const void* input_identity;
  const void* native_identity;
};

// Whether this Present saw the host outside Streamline's proxy (the via-Streamline unwrap reached
// a different object).
bool IsOutsideStreamlineNow(const PresentEvidenceInput& in);

// Counts one Present observation and moves the state; returns the state afterwards.
uint32_t RecordPresentEvidence(CommonPresentEvidence& evidence, const PresentEvidenceInput& in);

// "unknown", "ReShade-outside-Streamline", "ReShade-inside-Streamline", "mixed/ambiguous".
const char* GetCommonPresentOrderName(uint32_t state);

// The host's colour space (0 unknown, 1 sRGB, 2 scRGB, 3 HDR10 PQ, 4 HDR10 HLG) as a DXGI colour
// space: 0, 1 and 12 for sRGB, extended linear and ST2084, -1 for every other value.
int32_t DxgiColorSpaceFromHost(uint32_t host_color_space);

// D3D12_COMMAND_LIST_TYPE of a queue as a registry queue type: direct 1, compute 2, copy 3,
// anything else 0.
uint32_t CanonicalQueueType(uint32_t d3d12_list_type);

// DxgiObserverCounters: nothing in this system observes swap-chain methods, so every snapshot
// reads zero.
struct DxgiObserverCounters {
  uint32_t factory_creations;
  uint32_t present;
  uint32_t present1;
  uint32_t swapchain_creations;
  uint32_t swapchain_for_hwnd_creations;
  uint32_t resize_buffers;
  uint32_t rollbacks;
};
void GetDxgiObserverCounters(DxgiObserverCounters* out);

}  // namespace qvn
