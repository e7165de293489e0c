// The standalone codec cache on the recording fake Direct3D 12 with an injected clock: a hit, the
// fifth contract refused with its line and then silently for a second, the back-off of a failing
// contract, the 1 GiB helper budget at its edge, nine failing contracts sharing eight entries,
// clamped work percentages, and the teardown that leaves no codec, byte or back-off behind.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/codec/codec_contract_cache.h"
#include "gpu/codec_object/codec_programs.h"
#include "gpu/codec_object/fp16_codec.h"
#include "gpu/shader_build/shader_compiler.h"
#include "testbed/fake_d3d12/fake_d3d12.h"
#include "tests/unit/gpu/codec_device_fixture.h"
#include "tests/unit/support/log_capture.h"

namespace qvn {
namespace {

// Drives AcquireStandaloneCodec with fake textures and checks three outputs: the returned pointer,
// the global counters and byte total, and the captured log lines. The cache, its failure table,
// the clock value and the compiler seam are process-wide, so the fixture empties and installs them
// before a test and undoes this afterwards. Tests steer outcomes through the fake's reported
// allocation size, an injected failure of CreateCommittedResource, or by moving the clock.
// Counters outlive a cache release, which is why they are compared as differences. One test skips
// the device and feeds outcomes straight to RecordCodecContractOutcome.
constexpr uint32_t kFullSupport1 = 0x20 | 0x100 | 0x2000000;  // Texture2D, shader load, typed UAVs
constexpr uint32_t kFullSupport2 = 0x80;                       // typed UAV stores
constexpr uint64_t kMiB = 1ull << 20;

// Milliseconds. Time stands still unless a test moves it, so a back-off can be checked one
// millisecond before its end and exactly at it.
uint64_t g_now = 0;
uint64_t TestNow() { return g_now; }

class CodecCacheTest : public testing::Test {
 protected:
  // The seam has to be in place before the first codec is built. The cache is emptied because it
  // is global and could hold codecs or back-offs from an earlier test, and the log is cleared last
  // so that exact line counts start from zero.
  void SetUp() override {
    ResetCodecProgramsForTesting();
    seam.compile = CompileToCopyProgram;
    SetShaderCompilerSeamForTesting(&seam);
    ReleaseStandaloneCodecCache();
    g_now = 100000;
    SetCodecContractCacheClockForTesting(&TestNow);
    device = new qvnfake::FakeDevice(&world);
    world.format_support[DXGI_FORMAT_R16G16B16A16_FLOAT] = {kFullSupport1, kFullSupport2};
    qvntest::ClearCapturedLog();
  }
  // The order matters: the cache gives up its codecs first, then the textures and the device go,
  // and only then can the live count be expected to be zero. The seam pointer is withdrawn here
  // because it points into the fixture, which is about to be destroyed.
  void TearDown() override {
    ReleaseStandaloneCodecCache();
    EXPECT_EQ(CommittedHelperBytes, 0u);
    for (ID3D12Resource* r : games) r->Release();
    device->Release();
    EXPECT_EQ(world.live, 0) << "objects left alive";
    SetCodecContractCacheClockForTesting(nullptr);
    SetShaderCompilerSeamForTesting(nullptr);
    ResetCodecProgramsForTesting();
  }
  // Makes a texture whose one reference belongs to the fixture and is dropped in TearDown; tests
  // must not release it. A fresh width is the tests' usual way to get a contract that has no codec
  // and no back-off yet.
  ID3D12Resource* Game(UINT64 width, UINT height) {
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    desc.Width = width;
    desc.Height = height;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
    desc.SampleDesc.Count = 1;
    auto* r = new qvnfake::FakeResource(&world, device, desc, 0x900000 + games.size() * 0x1000);
    games.push_back(r);
    return r;
  }
  // Passes no explicit work size, so the percentage decides it: a 400 wide texture at 10 % works
  // at 40.
  Fp16Codec* Output(ID3D12Resource* game, uint32_t percent = 100) {
    return AcquireStandaloneCodec(device, game, kCodecRoleOutput, 0, 0, false, percent, 0, 0);
  }
  // Counts matching lines, not occurrences: a line that holds the text twice adds one.
  static size_t LinesContaining(const std::string& text) {
    size_t n = 0;
    for (const std::string& line : qvntest::CapturedLogLines()) n += line.find(text) != std::string::npos;
    return n;
  }
  struct Counters {
    uint64_t hits, misses, failures, refusals;
  };
  // Takes a snapshot of the running totals. They are not reset between tests, so only the
  // difference of two snapshots means anything.
  static Counters Read() {
    const CodecContractCache& c = StandaloneCodecCache;
    return {c.hits.load(), c.misses.load(), c.failures.load(), c.backoff_refusals.load()};
  }

  qvnfake::D3D12World world;
  qvnfake::FakeDevice* device = nullptr;
  ShaderCompilerSeam seam;
  std::vector<ID3D12Resource*> games;
};

TEST_F(CodecCacheTest, TheSameContractIsHandedOutAgainAndCountsAHit) {
  ID3D12Resource* game = Game(640, 360);
  const Counters before = Read();
  Fp16Codec* first = AcquireStandaloneCodec(device, game, kCodecRoleInput, 320, 180, true, 50, 0, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->carrier_width(), 160u);
  EXPECT_EQ(AcquireStandaloneCodec(device, game, kCodecRoleInput, 320, 180, true, 50, 0, 0), first);
  // Another role, or the same role without the carrier, is another contract.
  Fp16Codec* output = Output(game, 50);
  ASSERT_NE(output, nullptr);
  EXPECT_NE(output, first);
  Fp16Codec* no_carrier = AcquireStandaloneCodec(device, game, kCodecRoleInput, 320, 180, false, 50, 0, 0);
  ASSERT_NE(no_carrier, nullptr);
  EXPECT_NE(no_carrier, first);
  const Counters after = Read();
  // The repeated request is the one hit; the first input, the output and the carrierless input are
  // the three misses.
  EXPECT_EQ(after.hits - before.hits, 1u);
  EXPECT_EQ(after.misses - before.misses, 3u);
  EXPECT_EQ(StandaloneCodecCount(), 3u);
  // Six descriptions with the carrier, five without, for each of the three.
  EXPECT_EQ(CommittedHelperBytes, (6 + 5 + 5) * device->allocation_size);
  const std::vector<std::string> lines = qvntest::CapturedLogLines();
  // One line for each contract built; the hit wrote none.
  ASSERT_EQ(lines.size(), 3u);
  // The estimate is six descriptions of 65536 bytes each, 393216 in all, and with nothing
  // committed before it the total is the same.
  EXPECT_EQ(lines[0],
            "standalone FP16 input codec contract cached (1/4): display=640x360 work=320x180 percent=50 "
            "owner-carrier=160x90 native=10 view=10 estimated=393216 current=0 budget=1073741824 total=393216");
}

TEST_F(CodecCacheTest, TheFifthContractIsRefusedWithItsLineThenSilentlyWhileItBacksOff) {
  // Widths 64 to 67 make four distinct contracts and use up the contract limit.
  for (UINT i = 0; i < 4; ++i) ASSERT_NE(Output(Game(64 + i, 32)), nullptr);
  ID3D12Resource* fifth = Game(128, 32);
  const char* line = "standalone FP16 codec contract budget (4) exhausted; new output contract remains on native DLSS";
  // Read after the four successes, so the differences below cover the fifth contract alone.
  const Counters start = Read();
  // Retried after 1, 2, 4, 8 and again 8 seconds; refused silently just before each.
  const uint64_t waits[] = {1000, 2000, 4000, 8000, 8000};
  uint64_t t = g_now;
  EXPECT_EQ(Output(fifth), nullptr);
  size_t lines = 1;
  EXPECT_EQ(LinesContaining(line), lines);
  for (uint64_t wait : waits) {
    g_now = t + wait - 1;
    EXPECT_EQ(Output(fifth), nullptr);
    EXPECT_EQ(LinesContaining(line), lines) << "refused without a line " << wait - 1 << " ms after";
    g_now = t + wait;
    EXPECT_EQ(Output(fifth), nullptr);
    EXPECT_EQ(LinesContaining(line), ++lines) << "tried again " << wait << " ms after";
    // Each failed retry starts the next wait from its own time. From 100000 the tries fall at
    // 101000, 103000, 107000, 115000 and 123000.
    t = g_now;
  }
  const Counters end = Read();
  // The first request and five retries make six misses, each also a failure. The five requests
  // inside a wait count as refusals only, not as misses or failures.
  EXPECT_EQ(end.misses - start.misses, 6u);
  EXPECT_EQ(end.failures - start.failures, 6u);
  EXPECT_EQ(end.refusals - start.refusals, 5u);
  EXPECT_EQ(StandaloneCodecCount(), 4u);
}

TEST_F(CodecCacheTest, ASuccessForgetsTheFailingContract) {
  ID3D12Resource* game = Game(200, 100);
  world.failures["CreateCommittedResource"] = E_OUTOFMEMORY;
  EXPECT_EQ(Output(game), nullptr);
  EXPECT_EQ(LinesContaining("standalone FP16 codec allocation failed: create native Original failed (0x8007000E)"),
            1u);
  // The one second wait is just over, so this is a real second attempt. It fails too and doubles
  // the wait to two seconds.
  g_now += 1000;
  EXPECT_EQ(Output(game), nullptr);
  world.failures.clear();
  // The device works again, but one millisecond is still missing, so the null result comes from
  // the back-off and not from the allocation.
  g_now += 1999;
  EXPECT_EQ(Output(game), nullptr) << "still backing off for 2 s";
  g_now += 1;
  Fp16Codec* codec = Output(game);
  ASSERT_NE(codec, nullptr);
  // Success removes the entry itself instead of leaving an expired one, so a later failure would
  // start at one second again.
  for (const CodecContractFailure& f : StandaloneCodecCache.failure_table) EXPECT_FALSE(f.valid);
}

// Runs without the fixture, as recording an outcome needs neither a device nor the clock: the time
// is passed in. It therefore empties the global cache itself at both ends.
TEST(CodecContractOutcome, BackOffDoublesToEightSecondsAndASuccessStartsItAgain) {
  ReleaseStandaloneCodecCache();
  CodecContractKey key;
  // Entries are found by comparing raw bytes, so any padding in the key has to be zeroed along
  // with the fields.
  std::memset(&key, 0, sizeof(key));
  key.width = 1920;
  key.height = 1080;
  key.percent = 100;
  auto entry = [&]() -> const CodecContractFailure* {
    for (const CodecContractFailure& f : StandaloneCodecCache.failure_table) {
      if (f.valid && std::memcmp(&f.key, &key, sizeof(key)) == 0) return &f;
    }
    return nullptr;
  };
  const struct {
    bool success;
    uint64_t retry_in;  // 0: no entry afterwards
    uint32_t count;
  } steps[] = {{false, 1000, 1}, {false, 2000, 2}, {false, 4000, 3}, {false, 8000, 3}, {false, 8000, 3},
               {true, 0, 0},     {false, 1000, 1}};
  uint64_t now = 5000;
  for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
    RecordCodecContractOutcome(key, now, steps[i].success);
    const CodecContractFailure* f = entry();
    if (steps[i].retry_in == 0) {
      EXPECT_EQ(f, nullptr) << "step " << i;
    } else {
      ASSERT_NE(f, nullptr) << "step " << i;
      EXPECT_EQ(f->retry_after, now + steps[i].retry_in) << "step " << i;
      EXPECT_EQ(f->failure_count, steps[i].count) << "step " << i;
    }
    // Outcomes come 100 ms apart, well inside the waits, and are recorded all the same. The first
    // failure at 5000 gives 6000, the second at 5100 gives 7100.
    now += 100;
  }
  // Near the end of the clock the retry time saturates.
  RecordCodecContractOutcome(key, UINT64_MAX - 10, false);
  ASSERT_NE(entry(), nullptr);
  // This is the second failure in a row, so 2000 ms are added. A wrapping sum would give 1989, a
  // time long past, and the contract would be retried at once.
  EXPECT_EQ(entry()->retry_after, UINT64_MAX);
  ReleaseStandaloneCodecCache();
}

TEST_F(CodecCacheTest, TheHelperBudgetHoldsAtOneGibibyte) {
  device->allocation_size = 128 * kMiB;  // five descriptions: 640 MiB
  ASSERT_NE(Output(Game(100, 100)), nullptr);
  EXPECT_EQ(CommittedHelperBytes, 640 * kMiB);
  // 400 MiB does not fit into the 384 MiB left.
  device->allocation_size = 80 * kMiB;
  // The new width matters: a contract that had already failed would be refused by its back-off
  // without writing the line checked next.
  EXPECT_EQ(Output(Game(101, 100)), nullptr);
  EXPECT_EQ(LinesContaining("standalone FP16 codec committed-resource budget exhausted: role=output "
                            "estimated=419430400 current=671088640 budget=1073741824; new contract remains on "
                            "native DLSS"),
            1u);
  // Exactly the 384 MiB left fits (an input contract with its carrier: six descriptions).
  device->allocation_size = 64 * kMiB;
  ASSERT_NE(AcquireStandaloneCodec(device, Game(102, 100), kCodecRoleInput, 0, 0, true, 100, 0, 0), nullptr);
  // Six times 64 MiB is 384 MiB, which brings the total to the budget exactly; reaching the limit
  // is allowed, passing it is not.
  EXPECT_EQ(CommittedHelperBytes, kHelperBudgetBytes);
  // Then nothing more, however small.
  device->allocation_size = 1;
  EXPECT_EQ(Output(Game(103, 100)), nullptr);
  EXPECT_EQ(LinesContaining("committed-resource budget exhausted: role=output estimated=5 current=1073741824"), 1u);
  // Two codecs are below the limit of four contracts, so the refusals above came from the byte
  // budget.
  EXPECT_EQ(StandaloneCodecCount(), 2u);
  // A failed estimate is its own line.
  device->allocation_size = UINT64_MAX;
  // Direct3D 12 reports a size of UINT64_MAX when it cannot size a resource. The result is logged
  // as a failed preflight with an estimate of 0, even though the budget is already full.
  EXPECT_EQ(Output(Game(104, 100)), nullptr);
  EXPECT_EQ(LinesContaining("standalone FP16 codec committed-resource preflight failed: role=output "
                            "result=0x8007000E estimated=0 current=1073741824 budget=1073741824; new contract "
                            "remains on native DLSS"),
            1u);
}

TEST_F(CodecCacheTest, NineFailingContractsShareTheEightEntriesRoundRobin) {
  device->allocation_size = UINT64_MAX;  // every estimate fails
  std::vector<ID3D12Resource*> keys;
  for (UINT i = 0; i < 9; ++i) {
    keys.push_back(Game(300 + i, 10));
    EXPECT_EQ(Output(keys.back()), nullptr);
  }
  // The ninth took the entry of the first; the others are where they were.
  EXPECT_EQ(StandaloneCodecCache.failure_table[0].key.width, 308u);
  for (UINT i = 1; i < 8; ++i) EXPECT_EQ(StandaloneCodecCache.failure_table[i].key.width, 300u + i);
  // The slot index has wrapped: the ninth failure was written to slot 0, so slot 1 is the next to
  // be overwritten.
  EXPECT_EQ(StandaloneCodecCache.next_failure_slot, 1u);
  // Half of the first one second wait, so no entry has expired yet.
  g_now += 500;
  const Counters before = Read();
  // The second contract has to be asked before the first. The first fails again and takes the next
  // slot, which is the one holding the second's back-off.
  EXPECT_EQ(Output(keys[1]), nullptr);
  EXPECT_EQ(Read().refusals - before.refusals, 1u) << "the second is still backing off";
  EXPECT_EQ(Output(keys[0]), nullptr);
  EXPECT_EQ(Read().misses - before.misses, 1u) << "the first was forgotten and is tried at once";
}

TEST_F(CodecCacheTest, WorkPercentagesAreClampedInTheKeyAndInEnsure) {
  ID3D12Resource* game = Game(400, 200);
  Fp16Codec* low = Output(game, 5);
  ASSERT_NE(low, nullptr);
  EXPECT_EQ(low->percent(), 10u);
  EXPECT_EQ(low->work_width(), 40u);
  // Asking for 10 % finds the codec made for 5 %, so the clamp is applied before the key is
  // compared, not just when sizes are computed.
  EXPECT_EQ(Output(game, 10), low);
  Fp16Codec* high = Output(game, 200);
  ASSERT_NE(high, nullptr);
  EXPECT_EQ(high->percent(), 150u);
  EXPECT_EQ(high->work_width(), 600u);
  EXPECT_EQ(Output(game, 150), high);
  // A failing contract asked at 5 % backs off the same contract asked at 10 %.
  ID3D12Resource* other = Game(500, 200);
  world.failures["CreateCommittedResource"] = E_OUTOFMEMORY;
  EXPECT_EQ(Output(other, 5), nullptr);
  world.failures.clear();
  const Counters before = Read();
  // The injected failure is already gone, so a null result here can only come from the back-off
  // recorded under the clamped key.
  EXPECT_EQ(Output(other, 10), nullptr);
  EXPECT_EQ(Read().refusals - before.refusals, 1u);
}

TEST_F(CodecCacheTest, TheTeardownLeavesNoCodecBytesOrBackOff) {
  ID3D12Resource* cached = Game(256, 128);
  ASSERT_NE(Output(cached), nullptr);
  ID3D12Resource* failing = Game(512, 128);
  world.failures["CreateCommittedResource"] = E_OUTOFMEMORY;
  EXPECT_EQ(Output(failing), nullptr);
  world.failures.clear();
  const int live_with_codec = world.live;
  const Counters before = Read();

  // Whoever keeps a registry of live codecs hears of each one before it is destroyed.
  static std::vector<Fp16Codec*> destroyed;
  destroyed.clear();
  SetCodecDestroyObserver([](Fp16Codec* codec) { destroyed.push_back(codec); });
  // A cache hit on the codec built above. After the release the pointer is dangling and is only
  // compared, not followed.
  Fp16Codec* held = Output(cached);
  ReleaseStandaloneCodecCache();
  // Removed before another codec is built, so the release in TearDown does not report to it.
  SetCodecDestroyObserver(nullptr);
  EXPECT_EQ(destroyed, std::vector<Fp16Codec*>{held});
  EXPECT_EQ(StandaloneCodecCount(), 0u);
  EXPECT_EQ(StandaloneCodecCache.head, nullptr);
  EXPECT_EQ(CommittedHelperBytes, 0u);
  // Textures and the device stay alive; the drop of nine is the share of the one cached codec.
  EXPECT_EQ(world.live, live_with_codec - 9) << "the codec's root signature, pipelines, heap and resources";
  const Counters kept = Read();
  EXPECT_EQ(kept.misses, before.misses) << "the statistics survive";
  EXPECT_EQ(kept.failures, before.failures);

  // No back-off is left: the failing contract builds at once, and the bytes start from its estimate.
  g_now += 1;
  // Only 1 ms has passed since the failure, far less than its one second wait, so a codec here
  // proves that the release emptied the failure table too.
  ASSERT_NE(Output(failing), nullptr);
  EXPECT_EQ(CommittedHelperBytes, 5 * device->allocation_size);
  EXPECT_EQ(StandaloneCodecCount(), 1u);
}

}  // namespace
}  // namespace qvn
