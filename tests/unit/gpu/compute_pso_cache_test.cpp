// The compute pipeline-state cache against a stand-in device: hits and misses over the key,
// the key, blob and budget limits, round-robin eviction, rejected blobs and unavailable blobs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "gpu/pipeline_cache/compute_pso_cache.h"

namespace qvn {
namespace {

struct FakePipeline {
  int id;
};

// A device that creates numbered pipelines, hands out a cached blob of a chosen size whose first
// byte is the pipeline's number, and may refuse every cached blob or every blob query.
class FakeCreator final : public PsoCreator {
 public:
  uint32_t luid_low = 7;
  int32_t luid_high = -2;
  size_t blob_size = 64;
  bool blob_query_fails = false;      // GetCachedBlob answers E_NOTIMPL, as vkd3d may
  bool rejects_cached_blobs = false;  // a creation with a CachedPSO fails
  int32_t create_result = 0;
  // Runs inside a creation with a CachedPSO, before it answers: what another thread does
  // meanwhile (the cache holds no lock across the device's call).
  std::function<void()> inside_cached_create;
  std::vector<std::vector<uint8_t>> cached_seen;  // the CachedPSO of every Create ({} for none)
  int live_pipelines = 0;
  int live_blobs = 0;
  int next_id = 1;

  bool AdapterLuid(uint32_t* low, int32_t* high) override {
    *low = luid_low;
    *high = luid_high;
    return true;
  }
  int32_t Create(const void* cached, size_t size, void** pipeline) override {
    const uint8_t* bytes = static_cast<const uint8_t*>(cached);
    cached_seen.emplace_back(bytes, bytes + size);
    if (cached != nullptr && inside_cached_create) std::exchange(inside_cached_create, nullptr)();
    if (create_result < 0) return create_result;
    if (cached != nullptr && rejects_cached_blobs) return static_cast<int32_t>(0x887E0001);  // driver mismatch
    *pipeline = new FakePipeline{next_id++};
    ++live_pipelines;
    return 0;
  }
  int32_t GetCachedBlob(void* pipeline, const void** data, size_t* size, void** blob) override {
    if (blob_query_fails) return static_cast<int32_t>(0x80004001);
    auto* bytes = new std::vector<uint8_t>(blob_size, 0xB0);
    if (!bytes->empty()) (*bytes)[0] = static_cast<uint8_t>(static_cast<FakePipeline*>(pipeline)->id);
    *data = bytes->data();
    *size = bytes->size();
    *blob = bytes;
    ++live_blobs;
    return 0;
  }
  void ReleaseBlob(void* blob) override {
    delete static_cast<std::vector<uint8_t>*>(blob);
    --live_blobs;
  }
  void ReleasePipeline(void* pipeline) override {
    delete static_cast<FakePipeline*>(pipeline);
    --live_pipelines;
  }
};

struct Program {
  std::vector<uint8_t> shader;
  std::vector<uint8_t> root_signature;
  ComputePsoKey Key(uint32_t node_mask = 0, uint32_t flags = 0) const {
    ComputePsoKey key;
    key.node_mask = node_mask;
    key.flags = flags;
    key.shader = shader.data();
    key.shader_size = shader.size();
    key.root_signature = root_signature.data();
    key.root_signature_size = root_signature.size();
    return key;
  }
};

Program MakeProgram(uint8_t tag, size_t shader_size = 128, size_t root_size = 172) {
  Program p{std::vector<uint8_t>(shader_size, tag), std::vector<uint8_t>(root_size, 0x5A)};
  return p;
}

class PsoCacheTest : public testing::Test {
 protected:
  // One creation through the cache; the pipeline is released at once (the cache holds none).
  int32_t Create(const ComputePsoKey& key) {
    void* pipeline = nullptr;
    const int32_t hr = cache.CreateWith(device, key, &pipeline);
    if (pipeline != nullptr) device.ReleasePipeline(pipeline);
    return hr;
  }
  const std::vector<uint8_t>& LastCached() const { return device.cached_seen.back(); }

  ComputePsoCache cache;
  FakeCreator device;
};

TEST_F(PsoCacheTest, SecondCreationOfAnEqualPipelineGetsTheFirstBlob) {
  const Program program = MakeProgram(1);
  ASSERT_EQ(Create(program.Key()), 0);
  EXPECT_TRUE(LastCached().empty());
  ASSERT_EQ(Create(program.Key()), 0);
  ASSERT_EQ(LastCached().size(), device.blob_size);
  EXPECT_EQ(LastCached()[0], 1);  // the blob of pipeline 1
  const ComputePsoCacheCounters c = cache.Counters();
  EXPECT_EQ(c.hits, 1u);
  EXPECT_EQ(c.misses, 1u);
  EXPECT_EQ(c.uncached_creations, 1u);
  EXPECT_EQ(c.entry_count, 1u);
  EXPECT_EQ(c.total_bytes, 128u + 172u + device.blob_size);
  EXPECT_EQ(device.live_pipelines, 0);
  EXPECT_EQ(device.live_blobs, 0);
}

TEST_F(PsoCacheTest, AnyChangedKeyPartIsADistinctEntry) {
  const Program base = MakeProgram(1);
  Program other_shader = base;
  other_shader.shader[100] ^= 1;
  Program other_root = base;
  other_root.root_signature[171] ^= 1;
  Program longer_root = base;
  longer_root.root_signature.push_back(0x5A);
  struct Case {
    const char* what;
    ComputePsoKey key;
    uint32_t luid_low;
  } cases[] = {
      {"program bytes", other_shader.Key(), 7},
      {"root-signature bytes", other_root.Key(), 7},
      {"root-signature length", longer_root.Key(), 7},
      {"node mask", base.Key(1, 0), 7},
      {"flags", base.Key(0, 1), 7},
      {"adapter", base.Key(), 8},
  };
  for (const Case& c : cases) {
    ComputePsoCache fresh;
    FakeCreator dev;
    void* p = nullptr;
    ASSERT_EQ(fresh.CreateWith(dev, base.Key(), &p), 0);
    dev.ReleasePipeline(p);
    dev.luid_low = c.luid_low;
    ASSERT_EQ(fresh.CreateWith(dev, c.key, &p), 0) << c.what;
    dev.ReleasePipeline(p);
    EXPECT_TRUE(dev.cached_seen.back().empty()) << c.what;
    EXPECT_EQ(fresh.Counters().entry_count, 2u) << c.what;
    EXPECT_EQ(fresh.Counters().hits, 0u) << c.what;
  }
}

TEST_F(PsoCacheTest, KeysOutsideTheLimitsAreNeitherLookedUpNorStored) {
  struct Case {
    const char* what;
    size_t shader_size;
    size_t root_size;
  } cases[] = {
      {"2 MiB program", 2u << 20, 172},
      {"program just over 1 MiB", (1u << 20) + 1, 172},
      {"root signature over 64 KiB", 128, (64u << 10) + 1},
      {"empty root signature", 128, 0},
  };
  for (const Case& c : cases) {
    ComputePsoCache fresh;
    FakeCreator dev;
    const Program program = MakeProgram(3, c.shader_size, c.root_size);
    for (int i = 0; i < 2; ++i) {
      void* p = nullptr;
      ASSERT_EQ(fresh.CreateWith(dev, program.Key(), &p), 0) << c.what;
      ASSERT_NE(p, nullptr) << c.what;
      dev.ReleasePipeline(p);
      EXPECT_TRUE(dev.cached_seen.back().empty()) << c.what;
    }
    const ComputePsoCacheCounters counters = fresh.Counters();
    EXPECT_EQ(counters.entry_count, 0u) << c.what;
    EXPECT_EQ(counters.hits + counters.misses, 0u) << c.what;
    EXPECT_EQ(counters.uncached_creations, 2u) << c.what;
  }
  // The largest key inside the limits is stored.
  const Program largest = MakeProgram(4, 1u << 20, 64u << 10);
  ASSERT_EQ(Create(largest.Key()), 0);
  EXPECT_EQ(cache.Counters().entry_count, 1u);
}

TEST_F(PsoCacheTest, BlobsOutsideOneByteToFourMiBAreNotStoredButThePipelineIsMade) {
  const Program program = MakeProgram(1);
  device.blob_size = 5u << 20;
  ASSERT_EQ(Create(program.Key()), 0);
  EXPECT_EQ(cache.Counters().entry_count, 0u);
  device.blob_size = 0;
  ASSERT_EQ(Create(program.Key()), 0);
  EXPECT_EQ(cache.Counters().entry_count, 0u);
  device.blob_size = 4u << 20;
  ASSERT_EQ(Create(program.Key()), 0);
  EXPECT_EQ(cache.Counters().entry_count, 1u);
  EXPECT_EQ(device.live_blobs, 0);
  EXPECT_FALSE(cache.Insert(program.Key(), nullptr, 10));
}

TEST_F(PsoCacheTest, SeventeenthKeyReplacesTheRoundRobinEntryAndTheIndexAdvances) {
  std::vector<Program> programs;
  for (int i = 0; i < 18; ++i) programs.push_back(MakeProgram(static_cast<uint8_t>(i + 1)));
  for (int i = 0; i < 16; ++i) ASSERT_EQ(Create(programs[i].Key()), 0);
  ComputePsoCacheCounters c = cache.Counters();
  ASSERT_EQ(c.entry_count, 16u);
  ASSERT_EQ(c.next_victim, 0u);
  const uint64_t serial_of_second = cache.EntrySerial(1);

  ASSERT_EQ(Create(programs[16].Key()), 0);  // replaces entry 0
  c = cache.Counters();
  EXPECT_EQ(c.entry_count, 16u);
  EXPECT_EQ(c.next_victim, 1u);
  EXPECT_EQ(cache.EntrySerial(0), 17u);
  ASSERT_EQ(Create(programs[17].Key()), 0);  // then entry 1
  EXPECT_EQ(cache.Counters().next_victim, 2u);
  EXPECT_NE(cache.EntrySerial(1), serial_of_second);

  // The evicted first program is a miss now (and takes entry 2 in turn); the sixth is a hit.
  ASSERT_EQ(Create(programs[0].Key()), 0);
  EXPECT_TRUE(LastCached().empty());
  EXPECT_EQ(cache.Counters().next_victim, 3u);
  ASSERT_EQ(Create(programs[5].Key()), 0);
  EXPECT_FALSE(LastCached().empty());
}

TEST_F(PsoCacheTest, TheSixteenMiBBudgetEvictsRoundRobinUntilTheNewEntryFits) {
  device.blob_size = 4u << 20;  // each entry a little over 4 MiB: three fit, a fourth does not
  std::vector<Program> programs;
  for (int i = 0; i < 5; ++i) programs.push_back(MakeProgram(static_cast<uint8_t>(i + 1)));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Create(programs[i].Key()), 0);
  ASSERT_EQ(cache.Counters().entry_count, 3u);
  ASSERT_EQ(Create(programs[3].Key()), 0);  // slot 3 is free, but the budget empties slot 0
  ComputePsoCacheCounters c = cache.Counters();
  EXPECT_EQ(c.entry_count, 3u);
  EXPECT_LE(c.total_bytes, kComputePsoMaxTotalBytes);
  EXPECT_EQ(cache.EntrySerial(0), 0u);
  EXPECT_NE(cache.EntrySerial(3), 0u);
  EXPECT_EQ(c.next_victim, 1u);
  ASSERT_EQ(Create(programs[0].Key()), 0);  // a miss now
  EXPECT_TRUE(LastCached().empty());
}

TEST_F(PsoCacheTest, ARejectedBlobEmptiesItsEntryAndTheFreshBlobIsStored) {
  const Program program = MakeProgram(1);
  ASSERT_EQ(Create(program.Key()), 0);  // pipeline 1, its blob stored
  device.rejects_cached_blobs = true;
  ASSERT_EQ(Create(program.Key()), 0);  // the blob fails, pipeline 2 made without it
  ASSERT_EQ(device.cached_seen.size(), 3u);
  EXPECT_EQ(device.cached_seen[1][0], 1);
  EXPECT_TRUE(device.cached_seen[2].empty());
  ComputePsoCacheCounters c = cache.Counters();
  EXPECT_EQ(c.rejected_blobs, 1u);
  EXPECT_EQ(c.uncached_creations, 2u);
  EXPECT_EQ(c.entry_count, 1u);
  device.rejects_cached_blobs = false;
  ASSERT_EQ(Create(program.Key()), 0);
  EXPECT_EQ(LastCached()[0], 2);  // the new blob replaced the old one
  EXPECT_EQ(device.live_pipelines, 0);
}

// While the device rejects the looked-up blob, another thread stores a fresh blob under the same
// key: the rejection empties only the entry it looked up (by its serial), never the newer one.
TEST_F(PsoCacheTest, ARejectedBlobLeavesAnEntryStoredMeanwhileUnderTheSameKey) {
  const Program program = MakeProgram(1);
  ASSERT_EQ(Create(program.Key()), 0);  // pipeline 1, its blob stored as serial 1
  ComputePsoKey stored = program.Key();
  stored.luid_low = device.luid_low;
  stored.luid_high = device.luid_high;
  const uint8_t fresh[16] = {9, 9, 9, 9};
  device.rejects_cached_blobs = true;
  device.blob_query_fails = true;  // the creation without the blob stores nothing itself
  device.inside_cached_create = [&] { ASSERT_TRUE(cache.Insert(stored, fresh, sizeof(fresh))); };
  ASSERT_EQ(Create(program.Key()), 0);
  const ComputePsoCacheCounters c = cache.Counters();
  EXPECT_EQ(c.rejected_blobs, 1u);
  EXPECT_EQ(c.entry_count, 1u);
  EXPECT_EQ(cache.EntrySerial(0), 2u) << "the entry stored meanwhile";
  PsoBytes out;
  uint64_t serial = 0;
  ASSERT_TRUE(cache.Lookup(stored, &out, &serial));
  EXPECT_EQ(serial, 2u);
  ASSERT_EQ(out.size, sizeof(fresh));
  EXPECT_EQ(std::memcmp(out.data.get(), fresh, sizeof(fresh)), 0);
}

TEST_F(PsoCacheTest, AnUnavailableBlobStoresNothingAndCreationsStillWork) {
  const Program program = MakeProgram(1);
  device.blob_query_fails = true;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Create(program.Key()), 0);
  const ComputePsoCacheCounters c = cache.Counters();
  EXPECT_EQ(c.entry_count, 0u);
  EXPECT_EQ(c.misses, 3u);
  EXPECT_EQ(c.uncached_creations, 3u);
}

TEST_F(PsoCacheTest, AFailedCreationReturnsTheDeviceResultAndStoresNothing) {
  const Program program = MakeProgram(1);
  device.create_result = static_cast<int32_t>(0x80070057);
  void* pipeline = reinterpret_cast<void*>(1);
  EXPECT_EQ(cache.CreateWith(device, program.Key(), &pipeline), static_cast<int32_t>(0x80070057));
  EXPECT_EQ(pipeline, nullptr);
  EXPECT_EQ(cache.Counters().entry_count, 0u);
}

TEST_F(PsoCacheTest, InsertOfAnEqualKeyReplacesItsEntryInPlace) {
  const Program a = MakeProgram(1);
  const Program b = MakeProgram(2);
  const uint8_t blob1[4] = {1, 1, 1, 1};
  const uint8_t blob2[8] = {2, 2, 2, 2, 2, 2, 2, 2};
  ASSERT_TRUE(cache.Insert(a.Key(), blob1, sizeof(blob1)));
  ASSERT_TRUE(cache.Insert(b.Key(), blob1, sizeof(blob1)));
  ASSERT_TRUE(cache.Insert(a.Key(), blob2, sizeof(blob2)));
  EXPECT_EQ(cache.Counters().entry_count, 2u);
  EXPECT_EQ(cache.EntrySerial(0), 3u);
  EXPECT_EQ(cache.Counters().total_bytes, 2u * (128 + 172) + sizeof(blob1) + sizeof(blob2));
  PsoBytes out;
  uint64_t serial = 0;
  ASSERT_TRUE(cache.Lookup(a.Key(), &out, &serial));
  EXPECT_EQ(out.size, sizeof(blob2));
  EXPECT_EQ(serial, 3u);
}

}  // namespace
}  // namespace qvn
