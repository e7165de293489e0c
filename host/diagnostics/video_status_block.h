// The video status block: 64 bytes of named shared memory that the external feeder's process
// reads and through which it asks for a pass count. The feeder's process is outside the program,
// so everything this side reads back from the block is checked before it is used. The rules over
// the block's sixteen 32-bit words are platform-neutral; the mapping is video_status_mapping.h.
#pragma once

#include <cstdint>

namespace qvn {

constexpr uint32_t kVideoStatusBytes = 64;
constexpr uint32_t kVideoStatusWords = kVideoStatusBytes / 4;
constexpr uint32_t kVideoStatusTag = 0x53565651;  // "QVVS" little-endian
constexpr uint32_t kVideoStatusVersion = 2;

// Word indices (byte offset / 4).
enum VideoStatusWord : uint32_t {
  kVsTag = 0,
  kVsVersion = 1,
  kVsProcessId = 2,
  kVsSize = 3,
  kVsState = 4,
  kVsPublishSequence = 5,
  kVsRequestedPasses = 6,
  kVsCompletedPasses = 7,
  kVsSuccessCount = 8,
  kVsFailureCount = 9,
  kVsNgxResult = 10,
  kVsDecodeResult = 11,
  kVsPassCountRequest = 12,  // written by the feeder
  kVsRequestSequence = 13,   // written by the feeder
  kVsAcknowledgedSequence = 14,
  kVsRequestStatus = 15,
};

// Request status values (also the LiveSettingResult values of the pass-count setter).
constexpr uint32_t kVsRequestApplied = 0;
constexpr uint32_t kVsRequestAlreadyInEffect = 1;
constexpr uint32_t kVsRequestDeferred = 2;
constexpr uint32_t kVsRequestInvalid = 3;

constexpr int32_t kVsMinPasses = 1;
constexpr int32_t kVsMaxPasses = 30;

int32_t ClampVideoStatusPasses(int32_t passes);

// Fills a new block: bytes 8 to 63 zero, tag, version, process id, size, the pass-count request
// at the live count, a full fence, then state 1.
void InitializeVideoStatusBlock(uint32_t* words, uint32_t process_id, int32_t live_passes);

struct PassCountControl {
  void* context;
  int32_t (*live_passes)(void* context);  // clamped to 1..30 by the caller of it
  // Applies a count not persisted: 0 applied, 1 unchanged, 2 deferred, 3 refused.
  int32_t (*set_passes)(void* context, int32_t passes);
};

// Serves a pending pass-count request. Returns the status written, or -1 when nothing was
// pending (both sequences 0).
int32_t ServicePassCountRequestOn(uint32_t* words, const PassCountControl& control);

// Publishes one frame's outcome: the result fields, then the success or failure count, a full
// fence, then the publish sequence. `completed` is held inside 1..requested.
void PublishVideoStatusResultOn(uint32_t* words, int32_t requested, int32_t completed, int32_t ngx_result,
                                int32_t decode_result);

}  // namespace qvn
