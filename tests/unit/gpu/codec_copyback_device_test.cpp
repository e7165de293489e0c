// The codec's copybacks, input restore, owner carrier and exposure capture on the real Direct3D 12
// device under Wine, read back: the game's 8-bit and 10-bit input carries the neural result during
// a stand-in genuine call and has its own bytes back bit for bit afterwards, also when the genuine
// call raises (with its last-error value kept); the 1x1 exposure texel lands in the exposure cache
// and the capture follows its owner rules; the owner carrier holds its source's top-left region
// and zeros elsewhere.
//
#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

// The fixture first: it names ::testing from inside namespace qvn, which has a testing of its own.
#include "tests/unit/gpu/codec_device_fixture.h"

#include "gpu/codec/codec_copyback.h"
#include "gpu/codec_object/fp16_codec.h"
#include "intercept/submission/submission_tracker.h"
#include "intercept/thread/thread_state.h"
#include "platform/seh/seh_support.h"

namespace qvn {
namespace {

using W = qvngpu::D3D12World;
constexpr D3D12_RESOURCE_STATES kNonPixel = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;
// The literal is above the largest signed 32-bit value, so the cast turns it into the negative
// HRESULT that the codec's results are compared with. The expected status texts below spell out
// the same value in hex, so the two have to change together.
constexpr HRESULT kNotReady = static_cast<HRESULT>(0x80070015);


// 32-bit texels that differ everywhere; every 32-bit value is a valid texel of both formats.
std::vector<uint32_t> Texels32(UINT width, UINT height, uint32_t seed) {
  std::vector<uint32_t> t(static_cast<size_t>(width) * height);
  // The multiplier is odd, so i + 1 times it stays different for each i modulo 2^32, and the XOR
  // with one constant per seed keeps that. With seed 1 the first texel is 0x9E3779B1 ^ 0x9E3779B9
  // = 0x00000008. A copy that lands one texel off therefore cannot compare equal by chance.
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint32_t>((i + 1) * 2654435761u) ^ (seed * 0x9E3779B9u);
  return t;
}

// The helpers only record commands. Nothing reaches the device until world.Run(), so a test
// records all its steps first, keeps the read-back buffers they return, and looks at texels only
// after the run. Between helpers a texture rests in NON_PIXEL_SHADER_RESOURCE, the state that each
// transition here starts from or returns to.
class CopybackDeviceTest : public CodecDeviceTest {
 public:
  // Records an upload of 4-byte texels into a texture in COPY_DEST.
  void Upload32(ID3D12Resource* texture, UINT width, UINT height, DXGI_FORMAT format,
                const std::vector<uint32_t>& texels) {
    // The 4 is the size of a texel in bytes, so texels must hold width * height entries and the
    // format must be a 32-bit one.
    world.RecordUploadTexels(world.list, texture, width, height, format, 4, texels.data());
  }
  // Records a copy of a texture in NON_PIXEL_SHADER_RESOURCE into a read-back buffer.
  ID3D12Resource* ReadBack32(ID3D12Resource* texture, UINT width, UINT height, DXGI_FORMAT format) {
    return ReadBack32On(world.list, texture, width, height, format);
  }
  ID3D12Resource* ReadBack32On(ID3D12GraphicsCommandList* list, ID3D12Resource* texture, UINT width, UINT height,
                               DXGI_FORMAT format) {
    // A copy may only read from COPY_SOURCE. The second transition undoes this one, so a read-back
    // can be placed between any two steps without upsetting the state the next step expects.
    W::Transition(list, texture, kNonPixel, D3D12_RESOURCE_STATE_COPY_SOURCE);
    ID3D12Resource* readback = world.RecordReadBackTexels(list, texture, width, height, format, 4);
    W::Transition(list, texture, D3D12_RESOURCE_STATE_COPY_SOURCE, kNonPixel);
    return readback;
  }
  static std::vector<uint32_t> Read32(ID3D12Resource* readback, UINT width, UINT height) {
    // The buffer has its contents only once the list that recorded the copy has been executed, so
    // this belongs after world.Run().
    return W::ReadTexels<uint32_t>(readback, width, height);
  }
  // A game texture with these texels, left in NON_PIXEL_SHADER_RESOURCE.
  ID3D12Resource* GameWith(UINT width, UINT height, DXGI_FORMAT format, const std::vector<uint32_t>& texels) {
    ID3D12Resource* r = GameTexture(width, height, format);
    // A failed creation is handed on as null, so that the calling test can stop with its own
    // ASSERT and nothing is recorded on a null texture.
    if (r == nullptr) return nullptr;
    Upload32(r, width, height, format, texels);
    W::Transition(world.list, r, D3D12_RESOURCE_STATE_COPY_DEST, kNonPixel);
    return r;
  }

  // The codec's active-subrect encode: the raw subrect into Original, and the snapshot.
  void Encode(Fp16Codec& codec, ID3D12Resource* input, UINT x, UINT y) {
    // ASSERT_EQ needs a function returning void, and on failure it leaves only this helper; the
    // calling test goes on.
    ASSERT_EQ(codec.EncodeActiveSubrect(world.list, input, x, y, CodecEncodeParameters{}), S_OK) << codec.status();
  }
  // The codec's owned decode of Output (feature 18 leaves it as it is here); the read-back of
  // Decoded afterwards, the neural result the copies carry.
  ID3D12Resource* Decode(Fp16Codec& codec, DXGI_FORMAT format) {
    CodecDecodeParameters p;
    p.neural_width = codec.work_width();
    p.neural_height = codec.work_height();
    // This is an EXPECT because ASSERT_EQ cannot be used in a function that returns a value. The
    // status text is printed with a failure, as it names the step that refused.
    EXPECT_EQ(codec.DecodeOwned(world.list, p), S_OK) << codec.status();
    return ReadBack32(codec.decoded(), codec.display_width(), codec.display_height(), format);
  }
};

// The stand-in for the game's genuine DLSS call: it reads the game's input (a read-back recorded
// into the same list), sets the thread's last-error value and, when asked, raises.
constexpr DWORD kGenuineLastError = 0x2A5u;
// RaiseException clears bit 28 of the code it is given. That bit is already zero here, so the code
// that arrives in the SehFault equals this constant.
constexpr DWORD kGenuineFault = 0xE0C0FFEEu;
// The call is passed as a plain function with a void* context, so everything it needs and
// everything it observes travels in this struct. The last three fields are results; their defaults
// of null and 0 show a call that did not happen.
struct Genuine {
  CopybackDeviceTest* test;
  // The pointer is set to ReadBack32, which records into world.list, the same list as the
  // substitution. The read-back thus sits between the copy of the neural result and the restore,
  // and sees what a real consumer at that point would see.
  ID3D12Resource* (CopybackDeviceTest::*read)(ID3D12Resource*, UINT, UINT, DXGI_FORMAT);
  ID3D12Resource* input;
  UINT width, height;
  DXGI_FORMAT format;
  bool raise;
  ID3D12Resource* seen = nullptr;
  ID3D12GraphicsCommandList* current_list = nullptr;
  int calls = 0;
};

// A driver that leaves its own last-error value behind in every ResourceBarrier of the list: the
// list object gets a copy of its method table with that one entry replaced, while it lives.
class BarrierLastErrorDriver {
 public:
  // Zero-based position in the method table of ID3D12GraphicsCommandList: 3 entries of IUnknown, 4
  // of ID3D12Object, GetDevice and GetType make 9, and the 17 methods from Close to
  // SetPipelineState follow, so ResourceBarrier has index 26.
  static constexpr size_t kResourceBarrierSlot = 26;
  // It must differ from kGenuineLastError, or a value overwritten by a barrier would look like a
  // value that was kept.
  static constexpr DWORD kDriverLastError = 0xD1D;
  explicit BarrierLastErrorDriver(ID3D12GraphicsCommandList* list) : list_(list) {
    // A COM object begins with the pointer to its method table. Changing that pointer affects this
    // one list, while changing the table itself would affect every list that shares it.
    void** object = reinterpret_cast<void**>(list);
    original_ = static_cast<void**>(object[0]);
    std::memcpy(table_, original_, sizeof(table_));
    // Barrier forwards through this pointer, so it has to be set before the object is switched to
    // the new table. The other entries are copied as they are, and calls to them still go straight
    // to the device's list.
    Original() = reinterpret_cast<BarrierFn>(original_[kResourceBarrierSlot]);
    table_[kResourceBarrierSlot] = reinterpret_cast<void*>(&Barrier);
    object[0] = table_;
  }
  // table_ is part of this object, so the list must get its own table back before this memory goes
  // away. The list has to outlive the driver for the same reason.
  ~BarrierLastErrorDriver() { reinterpret_cast<void**>(list_)[0] = original_; }
  // A copy would hold a second table that the list does not point to, and its destructor would
  // take the hook off while the first driver is still in use.
  BarrierLastErrorDriver(const BarrierLastErrorDriver&) = delete;
  BarrierLastErrorDriver& operator=(const BarrierLastErrorDriver&) = delete;

 private:
  using BarrierFn = void(STDMETHODCALLTYPE*)(ID3D12GraphicsCommandList*, UINT, const D3D12_RESOURCE_BARRIER*);
  // Barrier is a static function with the signature of the table entry and gets no driver object,
  // so the forwarded pointer is kept in one static. All drivers share it, which is enough as long
  // as the lists they wrap have the same ResourceBarrier.
  static BarrierFn& Original() {
    static BarrierFn fn = nullptr;
    return fn;
  }
  static void STDMETHODCALLTYPE Barrier(ID3D12GraphicsCommandList* self, UINT count,
                                        const D3D12_RESOURCE_BARRIER* barriers) {
    Original()(self, count, barriers);
    // The value is set after the forwarded call, so it is what the thread is left with, whatever
    // the device did in between.
    SetLastError(kDriverLastError);
  }
  ID3D12GraphicsCommandList* list_;
  void** original_;
  void* table_[128];
};

// Each case records encode, decode, substitution with the call inside it, and a final read-back
// into one list, then runs it once. Three buffers come out: the neural result, the input as the
// call saw it and the input at the end. They are compared with an image built on the CPU.
TEST_F(CopybackDeviceTest, TheSubstitutedInputGetsTheGamesOwnBytesBackBitForBit) {
  UseCopyProgram();
  // The active subrect covers columns 7 to 18 and rows 5 to 12 of the 24x16 input. That leaves 7
  // columns on the left, 5 on the right, 5 rows above and 3 below, all different from a centred or
  // zero offset, so a wrong origin or size shows up in texels that should be untouched.
  constexpr UINT kW = 24, kH = 16, kAw = 12, kAh = 8, kX = 7, kY = 5;
  const struct {
    DXGI_FORMAT format;
    bool raise;
  } cases[] = {{DXGI_FORMAT_R8G8B8A8_UNORM, false},
               {DXGI_FORMAT_R10G10B10A2_UNORM, false},
               {DXGI_FORMAT_R8G8B8A8_UNORM, true},
               {DXGI_FORMAT_R10G10B10A2_UNORM, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format == DXGI_FORMAT_R8G8B8A8_UNORM ? "8-bit" : "10-bit") +
                 (c.raise ? ", the genuine call raises" : ", the genuine call returns"));
    const std::vector<uint32_t> game = Texels32(kW, kH, 1);
    ID3D12Resource* input = GameWith(kW, kH, c.format, game);
    ASSERT_NE(input, nullptr);
    Fp16Codec codec;
    ASSERT_EQ(codec.EnsureForActiveInput(world.device, input, kAw, kAh, 100), S_OK) << codec.status();
    // The encode comes first because it takes the snapshot that the restore later copies back. The
    // decode follows, since the substitution copies Decoded into the input.
    Encode(codec, input, kX, kY);
    ID3D12Resource* decoded_back = Decode(codec, c.format);

    // The thread's current list before: a sentinel that must be back afterwards.
    auto* outer = reinterpret_cast<ID3D12GraphicsCommandList*>(0x5EA7);
    void* saved = nullptr;
    // The previous list is kept in saved and put back further down. No ASSERT may stand between
    // the two calls, because an early return would leave the sentinel as the thread's current
    // list.
    SwapThreadCommandList(&saved, outer, false);
    Genuine genuine{this, &CopybackDeviceTest::ReadBack32, input, kW, kH, c.format, c.raise};
    // The lambda captures nothing, so it can be used as a plain function pointer; its state comes
    // in through the context.
    auto call = [](void* context) {
      auto* g = static_cast<Genuine*>(context);
      ++g->calls;
      g->current_list = CurrentThreadState()->current_native_command_list;
      g->seen = (g->test->*g->read)(g->input, g->width, g->height, g->format);
      // This has to follow the read-back: the barriers recorded there go through
      // BarrierLastErrorDriver and would overwrite the value.
      SetLastError(kGenuineLastError);
      // Raising comes last, so all the fields are filled in by then and the checks on them hold
      // for the raising cases as well.
      if (g->raise) RaiseException(kGenuineFault, 0, 0, nullptr);
    };
    InputSubstitutionResults results;
    // Starting from 0 makes sure that the value found afterwards was not left over from an earlier
    // case.
    SetLastError(0);
    SehFault fault;
    ID3D12GraphicsCommandList* list = world.list;
    Fp16Codec* codec_ptr = &codec;
    bool returned = false;
    DWORD last_error = 0;
    {
      // The driver lives only around the substitution. Any barrier recorded after the genuine call
      // leaves 0xD1D behind, so the later check for 0x2A5 passes only if the call's value is put
      // back after the last of them.
      BarrierLastErrorDriver driver(list);
      returned = GuardedInvoke(
          [&] { RecordInputSubstitutionAround(codec_ptr, list, input, kX, kY, false, call, &genuine, &results); },
          &fault);
      // Read at once, before the driver's destructor or any other call can change the value.
      last_error = GetLastError();
    }
    // Taken before the thread's real list is put back on the next line, which would hide a list
    // left behind by the substitution.
    ID3D12GraphicsCommandList* after_list = CurrentThreadState()->current_native_command_list;
    RestoreThreadCommandListOnScopeExit(saved);

    EXPECT_EQ(returned, !c.raise);
    if (c.raise) {
      EXPECT_EQ(fault.code, kGenuineFault);
    }
    EXPECT_EQ(last_error, kGenuineLastError) << "the genuine call's last-error value";
    EXPECT_EQ(genuine.calls, 1);
    EXPECT_EQ(genuine.current_list, outer) << "the step put the thread's list back before the genuine call";
    EXPECT_EQ(after_list, outer);
    EXPECT_EQ(results.commit, S_OK) << codec.status();
    EXPECT_EQ(results.restore, S_OK) << codec.status();
    ID3D12Resource* final_back = ReadBack32(input, kW, kH, c.format);
    // The restore inside the substitution has used up the snapshot, so a second one is refused.
    // The refusal is checked after the final read-back was recorded and before the list runs.
    EXPECT_EQ(codec.RestoreInput(world.list, input, kX, kY), kNotReady);
    EXPECT_STREQ(codec.status(), "input restore requires a live encoded snapshot failed (0x80070015)");
    ASSERT_TRUE(world.Run());
    ASSERT_NE(genuine.seen, nullptr);
    const std::vector<uint32_t> neural = Read32(decoded_back, kAw, kAh);
    const std::vector<uint32_t> during = Read32(genuine.seen, kW, kH);
    std::vector<uint32_t> expected_during = game;
    size_t replaced = 0;
    for (UINT y = 0; y < kAh; ++y) {
      for (UINT x = 0; x < kAw; ++x) {
        // Row 0, column 0 of the subrect is texel 5 * 24 + 7 = 127 of the input, and its last
        // texel is 12 * 24 + 18 = 306.
        uint32_t& texel = expected_during[(kY + y) * kW + kX + x];
        // Counted before the texel is replaced. Where both images held the same value, the
        // comparison below would pass without any copy, so all 12 * 8 = 96 texels have to differ.
        replaced += texel != neural[y * kAw + x];
        texel = neural[y * kAw + x];
      }
    }
    EXPECT_EQ(replaced, size_t{kAw} * kAh) << "the neural result differs from the game's subrect everywhere";
    EXPECT_EQ(during, expected_during) << "the genuine call reads the neural result in the active subrect";
    EXPECT_EQ(Read32(final_back, kW, kH), game) << "the game's own bytes afterwards";
  }
}

TEST_F(CopybackDeviceTest, TheCopiesAndTheRestoreRefuseWhatTheyCannotServe) {
  UseCopyProgram();
  // An 8x4 subrect at (8, 4) ends exactly at the right and bottom edges of the 16x8 input, which
  // makes it the furthest origin that is still accepted.
  constexpr UINT kW = 16, kH = 8, kAw = 8, kAh = 4;
  const DXGI_FORMAT format = DXGI_FORMAT_R8G8B8A8_UNORM;
  ID3D12Resource* input = GameWith(kW, kH, format, Texels32(kW, kH, 3));
  ASSERT_NE(input, nullptr);
  Fp16Codec codec;
  ASSERT_EQ(codec.EnsureForActiveInput(world.device, input, kAw, kAh, 100), S_OK) << codec.status();
  struct Expect {
    HRESULT result;
    const char* status;
  };
  // The result is computed before the lambda's body runs, so the status read here belongs to the
  // call under test, provided no other codec call comes between.
  auto check = [&](HRESULT hr, const Expect& e, const char* what) {
    EXPECT_EQ(hr, e.result) << what;
    EXPECT_STREQ(codec.status(), e.status) << what;
  };
  ID3D12GraphicsCommandList* list = world.list;
  // The refusals for a missing decode or encode must be tried first: once Encode and Decode have
  // run below, the codec no longer gives these answers.
  check(codec.CopyDecodedToInputSubrect(list, input, 0, 0),
        {kNotReady, "input copyback requires decoded active-subrect codec failed (0x80070015)"}, "before a decode");
  check(codec.RestoreInput(list, input, 0, 0),
        {kNotReady, "input restore requires a live encoded snapshot failed (0x80070015)"}, "before an encode");
  check(codec.CopyDecodedToInput(list, input),
        {kNotReady, "whole input copyback requires decoded read-only codec failed (0x80070015)"},
        "whole copy on an active-subrect codec");
  Encode(codec, input, 8, 4);
  Decode(codec, format);
  // With x = 9 the subrect would end at column 9 + 8 = 17 of a 16-wide input.
  check(codec.CopyDecodedToInputSubrect(list, input, 9, 4),
        {E_INVALIDARG, "input copyback active resource contract failed (0x80070057)"}, "one pixel beyond the edge");
  EXPECT_EQ(codec.CopyDecodedToInputSubrect(list, input, 8, 4), S_OK) << codec.status();
  EXPECT_EQ(codec.CopyDecodedToInputSubrect(list, input, 8, 4), S_OK) << "a copy may be repeated";
  check(codec.RestoreInput(list, input, 8, 3),
        {E_INVALIDARG, "input restore snapshot resource contract failed (0x80070057)"}, "another origin");
  // Another list than the encode's.
  ID3D12CommandAllocator* allocator = nullptr;
  ID3D12GraphicsCommandList* other = nullptr;
  ASSERT_EQ(world.device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_ID3D12CommandAllocator,
                                                 reinterpret_cast<void**>(&allocator)),
            S_OK);
  // A new command list is already open for recording, so a refusal of this one comes from its not
  // being the list of the encode.
  ASSERT_EQ(world.device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr,
                                            IID_ID3D12GraphicsCommandList, reinterpret_cast<void**>(&other)),
            S_OK);
  check(codec.RestoreInput(other, input, 8, 4),
        {E_INVALIDARG, "input restore snapshot resource contract failed (0x80070057)"}, "another command list");
  // An input of another format is refused by the record-time contract before the copy's checks.
  ID3D12Resource* ten_bit = GameWith(kW, kH, DXGI_FORMAT_R10G10B10A2_UNORM, Texels32(kW, kH, 5));
  check(codec.RestoreInput(list, ten_bit, 8, 4), {E_INVALIDARG, "record resource arguments failed (0x80070057)"},
        "another format");
  // The three refused restores above must leave the snapshot alive, so the correct one still
  // succeeds after them.
  EXPECT_EQ(codec.RestoreInput(list, input, 8, 4), S_OK) << codec.status();
  other->Close();
  other->Release();
  allocator->Release();
  ASSERT_TRUE(world.Run());
}

TEST_F(CopybackDeviceTest, TheWholeCopybackWritesDecodedOverTheGamesInput) {
  UseCopyProgram();
  constexpr UINT kW = 20, kH = 12;
  const DXGI_FORMAT format = DXGI_FORMAT_R10G10B10A2_UNORM;
  ID3D12Resource* input = GameWith(kW, kH, format, Texels32(kW, kH, 6));
  ASSERT_NE(input, nullptr);
  Fp16Codec codec;
  ASSERT_EQ(codec.EnsureForInput(world.device, input, 0, 0, false, 100), S_OK) << codec.status();
  // Only a decode makes the whole copyback possible; the same call succeeds further down once
  // Decode has been recorded.
  EXPECT_EQ(codec.CopyDecodedToInput(world.list, input), kNotReady);
  // This read-back is recorded before the copyback and a second one after it, so the two together
  // show whether the copy changed Decoded.
  ID3D12Resource* decoded_before = Decode(codec, format);
  EXPECT_EQ(codec.CopyDecodedToInputSubrect(world.list, input, 0, 0), kNotReady) << "a whole-resource codec";
  ASSERT_EQ(codec.CopyDecodedToInput(world.list, input), S_OK) << codec.status();
  ID3D12Resource* back = ReadBack32(input, kW, kH, format);
  ID3D12Resource* decoded_back = ReadBack32(codec.decoded(), kW, kH, format);
  ASSERT_TRUE(world.Run());
  const std::vector<uint32_t> neural = Read32(decoded_before, kW, kH);
  // If the decoded image equalled the uploaded one, the next check would pass even without a copy.
  EXPECT_NE(neural, Texels32(kW, kH, 6));
  EXPECT_EQ(Read32(back, kW, kH), neural);
  EXPECT_EQ(Read32(decoded_back, kW, kH), neural) << "Decoded is left as it was";
}

// The exposure texture of each accepted kind: its texel arrives at offset 0 of the exposure cache.
TEST_F(CopybackDeviceTest, TheExposureTexelOfA1x1TextureIsCapturedIntoTheCache) {
  UseCopyProgram();
  ID3D12Resource* game = GameTexture(16, 16);
  ASSERT_NE(game, nullptr);
  W::Transition(world.list, game, D3D12_RESOURCE_STATE_COPY_DEST, kNonPixel);
  Fp16Codec codec;
  ASSERT_EQ(codec.EnsureForOutput(world.device, game, 100), S_OK) << codec.status();
  const struct {
    DXGI_FORMAT format;
    uint32_t texel;
    uint32_t bytes;
  } cases[] = {{DXGI_FORMAT_R32_FLOAT, 0x40490FDBu, 4}, {DXGI_FORMAT_R16_FLOAT, 0x4248u, 2}};
  // The address of this variable is the owner's identity; its value plays no part.
  int owner = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    ID3D12Resource* exposure = GameTexture(1, 1, c.format);
    ASSERT_NE(exposure, nullptr);
    // Even a single texel needs a whole row in the upload buffer, because D3D12 requires row
    // pitches in multiples of 256 bytes.
    ID3D12Resource* upload = world.Buffer(256, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ);
    uint8_t* mapped = nullptr;
    upload->Map(0, nullptr, reinterpret_cast<void**>(&mapped));
    // On a little-endian machine the first c.bytes bytes of the 32-bit value are its low ones, so
    // the two-byte format gets exactly 0x4248.
    std::memcpy(mapped, &c.texel, c.bytes);
    upload->Unmap(0, nullptr);
    D3D12_TEXTURE_COPY_LOCATION dst{};
    dst.pResource = exposure;
    dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    D3D12_TEXTURE_COPY_LOCATION src{};
    src.pResource = upload;
    src.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    src.PlacedFootprint.Footprint = {c.format, 1, 1, 1, 256};
    world.list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
    W::Transition(world.list, exposure, D3D12_RESOURCE_STATE_COPY_DEST, kNonPixel);

    ASSERT_EQ(codec.CaptureExposure(world.list, exposure, 2.5f, &owner), S_OK) << codec.status();
    float scale = 0.0f;
    // The owner and scale are available as soon as the capture is recorded, before the list has
    // run; the texel itself reaches the cache only on execution.
    EXPECT_TRUE(codec.GetCapturedExposure(&owner, &scale));
    EXPECT_EQ(scale, 2.5f);
    ID3D12Resource* readback = world.Buffer(256, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST);
    W::Transition(world.list, codec.exposure_cache(), kNonPixel, D3D12_RESOURCE_STATE_COPY_SOURCE);
    world.list->CopyBufferRegion(readback, 0, codec.exposure_cache(), 0, 256);
    // The codec's next capture in this loop uses the same cache, so it goes back to the state it
    // was found in.
    W::Transition(world.list, codec.exposure_cache(), D3D12_RESOURCE_STATE_COPY_SOURCE, kNonPixel);
    ASSERT_TRUE(world.Run());
    uint32_t captured = 0;
    D3D12_RANGE range{0, 4};
    readback->Map(0, &range, reinterpret_cast<void**>(&mapped));
    // captured starts at 0 and only the format's own bytes are copied in, so for R16_FLOAT the
    // upper half stays 0 and whatever follows the texel in the cache is ignored.
    std::memcpy(&captured, mapped, c.bytes);
    readback->Unmap(0, nullptr);
    EXPECT_EQ(captured, c.texel);
  }
}

// The steps run in order on one codec, each starting from the owner the previous one left. A
// refused capture leaves another owner's capture alone. A refusal for the holder itself drops its
// capture, except when there is simply no texture. The textures get no contents, since only owner,
// scale, result and status are checked.
TEST_F(CopybackDeviceTest, TheExposureCaptureFollowsItsOwner) {
  UseCopyProgram();
  ID3D12Resource* game = GameTexture(16, 16);
  ASSERT_NE(game, nullptr);
  W::Transition(world.list, game, D3D12_RESOURCE_STATE_COPY_DEST, kNonPixel);
  Fp16Codec codec;
  Fp16Codec not_ready;
  ASSERT_EQ(codec.EnsureForOutput(world.device, game, 100), S_OK) << codec.status();
  ID3D12Resource* textures[3] = {GameTexture(1, 1, DXGI_FORMAT_R32_FLOAT), GameTexture(2, 1, DXGI_FORMAT_R32_FLOAT),
                                 GameTexture(1, 1, DXGI_FORMAT_R32G32_FLOAT)};
  for (ID3D12Resource* t : textures) {
    ASSERT_NE(t, nullptr);
    W::Transition(world.list, t, D3D12_RESOURCE_STATE_COPY_DEST, kNonPixel);
  }
  ID3D12CommandAllocator* copy_allocator = nullptr;
  ID3D12GraphicsCommandList* copy_list = nullptr;
  ASSERT_EQ(world.device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_COPY, IID_ID3D12CommandAllocator,
                                                 reinterpret_cast<void**>(&copy_allocator)),
            S_OK);
  ASSERT_EQ(world.device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_COPY, copy_allocator, nullptr,
                                            IID_ID3D12GraphicsCommandList, reinterpret_cast<void**>(&copy_list)),
            S_OK);

  int a = 0, b = 0;
  enum Texture { kNone, kGood, kWide, kTwoChannel };
  // The values index owners, with kNobody standing for the null owner. In Step::held the same
  // value means that no owner has a capture.
  enum Owner { kNobody, kA, kB };
  enum List { kDirect, kCopy, kNoList };
  enum Op { kCapture, kReset };
  const void* owners[3] = {nullptr, &a, &b};
  const float nan = std::nanf("");
  const struct Step {
    const char* what;
    Op op;
    Texture texture;
    float scale;
    Owner owner;
    List list;
    HRESULT result;
    const char* status;  // null: the status is not looked at
    // The state after the step: the one owner whose query must succeed, and the scale it must
    // return.
    Owner held;
    float held_scale;
  } steps[] = {
      {"capture for A", kCapture, kGood, 2.0f, kA, kDirect, S_OK, nullptr, kA, 2.0f},
      {"no texture for B keeps A", kCapture, kNone, 3.0f, kB, kDirect, S_FALSE, nullptr, kA, 2.0f},
      {"no texture for A keeps A", kCapture, kNone, 3.0f, kA, kDirect, S_FALSE, nullptr, kA, 2.0f},
      {"2x1 for B keeps A", kCapture, kWide, 3.0f, kB, kDirect, S_FALSE, nullptr, kA, 2.0f},
      {"R32G32 for B keeps A", kCapture, kTwoChannel, 3.0f, kB, kDirect, S_FALSE, nullptr, kA, 2.0f},
      {"scale 0 for B keeps A", kCapture, kGood, 0.0f, kB, kDirect, S_FALSE, nullptr, kA, 2.0f},
      {"scale NaN for B keeps A", kCapture, kGood, nan, kB, kDirect, S_FALSE, nullptr, kA, 2.0f},
      {"no owner keeps A", kCapture, kGood, 3.0f, kNobody, kDirect, S_FALSE, nullptr, kA, 2.0f},
      {"2x1 for A forgets A", kCapture, kWide, 3.0f, kA, kDirect, S_FALSE, nullptr, kNobody, 0},
      {"capture for B", kCapture, kGood, 3.0f, kB, kDirect, S_OK, nullptr, kB, 3.0f},
      {"a copy list for B fails and forgets B", kCapture, kGood, 3.0f, kB, kCopy, E_INVALIDARG,
       "exposure capture command-list type failed (0x80070057)", kNobody, 0},
      {"capture for A again", kCapture, kGood, 4.0f, kA, kDirect, S_OK, nullptr, kA, 4.0f},
      {"no list for B keeps A", kCapture, kGood, 3.0f, kB, kNoList, E_INVALIDARG,
       "exposure capture command list failed (0x80070057)", kA, 4.0f},
      {"no list for A forgets A", kCapture, kGood, 3.0f, kA, kNoList, E_INVALIDARG,
       "exposure capture command list failed (0x80070057)", kNobody, 0},
      {"capture for B again", kCapture, kGood, 5.0f, kB, kDirect, S_OK, nullptr, kB, 5.0f},
      {"a reset for A keeps B", kReset, kNone, 0, kA, kDirect, S_OK, nullptr, kB, 5.0f},
      {"a reset without owner forgets B", kReset, kNone, 0, kNobody, kDirect, S_OK, nullptr, kNobody, 0},
  };
  for (const Step& s : steps) {
    if (s.op == kCapture) {
      // kNone is 0, so the textures start at index 0 with kGood; kWide, for instance, is 2 and
      // picks textures[1]. The enum and the array must keep the same order.
      ID3D12Resource* texture = s.texture == kNone ? nullptr : textures[s.texture - 1];
      ID3D12GraphicsCommandList* list = s.list == kDirect ? world.list : s.list == kCopy ? copy_list : nullptr;
      EXPECT_EQ(codec.CaptureExposure(list, texture, s.scale, owners[s.owner]), s.result) << s.what;
      if (s.status != nullptr) {
        EXPECT_STREQ(codec.status(), s.status) << s.what;
      }
    } else {
      codec.ResetExposure(owners[s.owner]);
    }
    // Both owners are asked after every step, so a capture that reached the wrong owner is noticed
    // as well as one that was lost.
    for (int o = kA; o <= kB; ++o) {
      float scale = -1.0f;
      EXPECT_EQ(codec.GetCapturedExposure(owners[o], &scale), s.held == o) << s.what << ", owner " << o;
      if (s.held == o) {
        EXPECT_EQ(scale, s.held_scale) << s.what;
      }
    }
    // A null owner gets no capture even while another owner holds one.
    EXPECT_FALSE(codec.GetCapturedExposure(nullptr, nullptr)) << s.what;
  }
  // The texture, scale and owner are all valid here, so the refusal comes from the codec never
  // having been set up.
  EXPECT_EQ(not_ready.CaptureExposure(world.list, textures[0], 1.0f, &a), kNotReady);
  EXPECT_STREQ(not_ready.status(), "exposure capture before Ensure failed (0x80070015)");
  copy_list->Close();
  copy_list->Release();
  copy_allocator->Release();
  ASSERT_TRUE(world.Run());
}

TEST_F(CopybackDeviceTest, TheOwnerCarrierHoldsItsSourcesTopLeftAndZerosElsewhere) {
  UseCopyProgram();
  constexpr UINT kW = 16, kH = 8;
  ID3D12Resource* input = GameTexture(kW, kH);
  ID3D12Resource* first = GameTexture(kW, kH);
  ID3D12Resource* second = GameTexture(kW, kH);
  ID3D12Resource* packed = GameTexture(kW, kH, DXGI_FORMAT_R11G11B10_FLOAT);
  ASSERT_TRUE(input && first && second && packed);
  const std::vector<uint64_t> first_texels = qvngpu::Pattern(kW, kH);
  std::vector<uint64_t> second_texels = first_texels;
  // This flips the lowest bit of each byte, so every texel of the second source differs from the
  // first in all four 16-bit channels, and a leftover of the first cannot pass for the second.
  for (uint64_t& t : second_texels) t ^= 0x0101010101010101ull;
  world.RecordUpload(first, kW, kH, first_texels);
  world.RecordUpload(second, kW, kH, second_texels);
  for (ID3D12Resource* r : {input, first, second, packed}) {
    W::Transition(world.list, r, D3D12_RESOURCE_STATE_COPY_DEST, kNonPixel);
  }
  // This codec is set up like the next one except for the fifth argument. With false there is no
  // owner carrier and recording one is refused; with true it is accepted.
  Fp16Codec without;
  ASSERT_EQ(without.EnsureForInput(world.device, input, 0, 0, false, 100), S_OK) << without.status();
  EXPECT_EQ(without.RecordOwnerCarrier(world.list, first, kW, kH), kNotReady);
  EXPECT_STREQ(without.status(), "owner carrier before Ensure failed (0x80070015)");
  Fp16Codec codec;
  ASSERT_EQ(codec.EnsureForInput(world.device, input, 0, 0, true, 100), S_OK) << codec.status();
  // One column more than the 16 of the source and the carrier.
  EXPECT_EQ(codec.RecordOwnerCarrier(world.list, first, kW + 1, kH), E_INVALIDARG);
  EXPECT_STREQ(codec.status(), "owner carrier arguments failed (0x80070057)");
  EXPECT_EQ(codec.RecordOwnerCarrier(world.list, packed, kW, kH), E_INVALIDARG);
  EXPECT_STREQ(codec.status(), "owner carrier FP16 source failed (0x80070057)");

  // The whole first source, then the top-left 10x5 of the second: the rest is cleared.
  ASSERT_EQ(codec.RecordOwnerCarrier(world.list, first, kW, kH), S_OK) << codec.status();
  // The first call has filled the whole carrier, so the zeros expected outside 10x5 must come from
  // this call clearing them, not from a fresh resource.
  ASSERT_EQ(codec.RecordOwnerCarrier(world.list, second, 10, 5), S_OK) << codec.status();
  W::Transition(world.list, codec.owner_carrier(), kNonPixel, D3D12_RESOURCE_STATE_COPY_SOURCE);
  ID3D12Resource* back = world.RecordReadBack(codec.owner_carrier(), kW, kH);
  W::Transition(world.list, codec.owner_carrier(), D3D12_RESOURCE_STATE_COPY_SOURCE, kNonPixel);
  ASSERT_TRUE(world.Run());
  const std::vector<uint64_t> carrier = W::ReadBack(back, kW, kH);
  // Of the 16 * 8 = 128 texels, the 10 * 5 = 50 at the top left come from the second source and
  // the other 78 stay zero.
  std::vector<uint64_t> expected(kW * kH, 0);
  for (UINT y = 0; y < 5; ++y) {
    for (UINT x = 0; x < 10; ++x) expected[y * kW + x] = second_texels[y * kW + x];
  }
  EXPECT_EQ(carrier, expected);
}

}  // namespace
}  // namespace qvn
