// Our declarations of the Streamline interface the add-on touches: the calling shapes of the
// functions it resolves or observes, the structure-type identifiers, the byte offsets of the
// fields it reads, and the constants those fields take. Structures are never declared as C++
// types: the observers read them by offset and by the version the game's header carries, so a
// structure newer or older than ours is read no further than its version allows.
// Platform-neutral.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvn::sl {

// sl::Result is a 32-bit integer (0 success, positive errors).
using Result = int32_t;
constexpr Result kResultOk = 0;
constexpr Result kResultNotInitialized = 21;
constexpr Result kResultInvalidParameter = 25;
constexpr Result kResultMissingOrInvalidApi = 28;

constexpr uint32_t kFeatureDlssG = 1000;

// The calling shapes (x64, every by-reference argument a pointer).
using PFN_slGetFeatureFunction = Result (*)(uint32_t feature, const char* function_name, void** function);
using PFN_slGetNewFrameToken = Result (*)(void** token, const uint32_t* frame_index);
using PFN_slSetTag = Result (*)(const void* viewport, const void* tags, uint32_t tag_count, void* command_buffer);
using PFN_slSetTagForFrame = Result (*)(const void* frame, const void* viewport, const void* tags, uint32_t tag_count,
                                        void* command_buffer);
using PFN_slGetNativeInterface = Result (*)(void* proxy, void** base);
using PFN_slUpgradeInterface = Result (*)(void** base);
using PFN_slSetD3DDevice = Result (*)(void* device);
using PFN_slDLSSGSetOptions = Result (*)(const void* viewport, const void* options);
using PFN_slDLSSGGetState = Result (*)(const void* viewport, void* state, const void* options);

// A structure-type identifier as it lies in memory (the Windows GUID layout).
struct StructType {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
static_assert(sizeof(StructType) == 16);

// The header of every versioned structure: next pointer, type identifier, 64-bit version.
constexpr size_t kHeaderTypeOffset = 8;
constexpr size_t kHeaderVersionOffset = 24;
constexpr size_t kHeaderSize = 32;

constexpr StructType kViewportHandleType = {0x171B6435, 0x9B3C, 0x4FC8, {0x99, 0x94, 0xFB, 0xE5, 0x25, 0x69, 0xAA, 0xA4}};
constexpr StructType kResourceType = {0x3A9D70CF, 0x2418, 0x4B72, {0x83, 0x91, 0x13, 0xF8, 0x72, 0x1C, 0x72, 0x61}};
constexpr StructType kResourceTagType = {0x4C6A5AAD, 0xB445, 0x496C, {0x87, 0xFF, 0x1A, 0xF3, 0x84, 0x5B, 0xE6, 0x53}};
constexpr StructType kDlssgOptionsType = {0xFAC5F1CB, 0x2DFD, 0x4F36, {0xA1, 0xE6, 0x3A, 0x9E, 0x86, 0x52, 0x56, 0xC5}};
constexpr StructType kDlssgStateType = {0xCC8AC8E1, 0xA179, 0x44F5, {0x97, 0xFA, 0xE7, 0x41, 0x12, 0xF9, 0xBC, 0x61}};

// ViewportHandle (40 bytes): u32 id at 32.
constexpr size_t kViewportIdOffset = 32;
constexpr size_t kViewportHandleSize = 40;

// DLSSGOptions: fifteen u32 from 32 (mode, frames to generate, flags, ...) through 88; the
// callback pointer at 96; from version 3 the queue-parallelism u32 at 108 (112 bytes).
constexpr size_t kOptionsModeOffset = 32;
constexpr size_t kOptionsFirstWordOffset = 32;
constexpr size_t kOptionsWordCount = 15;  // 32, 36, ..., 88
constexpr size_t kOptionsV1Size = 104;
constexpr size_t kOptionsV3WordOffset = 108;
constexpr size_t kOptionsV3Size = 112;
// Members of versions 4 and 5 are not published; taken as a byte at 112 and a u32 at 116.
constexpr size_t kOptionsV4ByteOffset = 112;
constexpr size_t kOptionsV5WordOffset = 116;

// DLSSGMode: 0 off, 1 on, 2 auto (3 is a bound).
constexpr uint32_t kDlssgModeOff = 0;

// DLSSGState (56 bytes at version 1, 80 at version 3): status at 40, frames presented at 48.
constexpr size_t kStateStatusOffset = 40;
constexpr size_t kStateFramesPresentedOffset = 48;
constexpr size_t kStateV1Size = 56;

// ResourceTag (64 bytes, array stride 64): Resource* at 32, buffer type at 40, lifecycle at 44,
// extent at 48.
constexpr size_t kTagStride = 64;
constexpr size_t kTagResourceOffset = 32;
constexpr size_t kTagBufferTypeOffset = 40;
constexpr size_t kTagLifecycleOffset = 44;

// Resource (112 bytes): native pointer at 40, u32 state at 64.
constexpr size_t kResourceNativeOffset = 40;
constexpr size_t kResourceStateOffset = 64;
constexpr size_t kResourceSize = 112;

// Buffer types read.
constexpr uint32_t kBufferTypeDepth = 0;
constexpr uint32_t kBufferTypeMotionVectors = 1;
constexpr uint32_t kBufferTypeHudLessColor = 2;
constexpr uint32_t kBufferTypeBackbuffer = 53;

// ResourceLifecycle.
constexpr uint32_t kLifecycleOnlyValidNow = 0;
constexpr uint32_t kLifecycleValidUntilPresent = 1;
constexpr uint32_t kLifecycleValidUntilEvaluate = 2;

}  // namespace qvn::sl
