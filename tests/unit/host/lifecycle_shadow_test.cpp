/*
 * Exercises a fixed-size record of device creations and destructions through its status codes and
 * the snapshot image copied out of it. Most tests start from a fresh record, add or destroy
 * devices by native identity, then compare the image's counters and entries with the calls made. A
 * writer that gets in holds the spin flag and moves the generation on by two, and a reader accepts
 * only an even generation. Several tests set these atomics directly to stage a busy writer, a torn
 * read or an exhausted counter on one thread. The last two run real threads against one record and
 * call the wrappers for the process-wide one.
 */
#include "host/lifecycle_shadow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace qvn {
namespace {

using Status = LifecycleShadowStatus;
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Differs from zero, so a byte the code cleared can be told from one it never wrote.
constexpr uint8_t kFill = 0xCD;

// The defaults give a valid identity, and devices built with them share one adapter LUID. The host
// pointer is native + 0x10000, so it stays non-null even for native 0, and a refusal of that
// identity is due to the native value alone.
D3D12DeviceIdentity Identity(uint64_t native, uint32_t flags = kIdentityFlagValidLuid, uint32_t luid_low = 0x1234,
                             int32_t luid_high = 0) {
  D3D12DeviceIdentity identity;
  identity.host_device = reinterpret_cast<void*>(static_cast<uintptr_t>(native + 0x10000));
  identity.native_identity = native;
  identity.adapter_luid_low = luid_low;
  identity.adapter_luid_high = luid_high;
  identity.api = kD3D12DeviceApiValue;
  identity.node_count = 1;
  identity.identity_flags = flags;
  return identity;
}

// GoogleTest builds a new fixture for each test, so counters, serials and the generation start
// afresh and the tests can expect absolute values.
class LifecycleShadowTest : public ::testing::Test {
 protected:
  Status Add(uint64_t native, uint64_t* serial = nullptr) { return AddLifecycleShadowDevice(shadow_, Identity(native), serial); }
  Status Add(const D3D12DeviceIdentity& identity, uint64_t* serial = nullptr) {
    return AddLifecycleShadowDevice(shadow_, identity, serial);
  }
  Status Destroy(uint64_t native, uint64_t* serial = nullptr) {
    return MarkLifecycleShadowDeviceDestroyed(shadow_, native, serial);
  }
  // The image is filled with a pattern first, so a field the copy missed shows up as 0xCD bytes
  // instead of passing as zero. The record's generation must be even when this is called; a test
  // that stages a write in progress has to end it first.
  DeviceLifecycleShadowSnapshot Snapshot() {
    DeviceLifecycleShadowSnapshot image;
    std::memset(&image, kFill, sizeof(image));
    // Fatal ASSERT macros work only in functions that return void, so a failed copy is reported
    // here and the patterned image is still returned.
    EXPECT_EQ(CopyLifecycleShadowSnapshot(shadow_, &image, sizeof(image), 1), Status::kDone);
    return image;
  }

  DeviceLifecycleShadow shadow_;
};

// A size of zero gives true.
bool AllBytes(const void* data, size_t size, uint8_t value) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != value) return false;
  }
  return true;
}

// Copying the bytes allows any offset, aligned or not. There is no bounds check: offset +
// sizeof(T) must stay within the vector.
template <typename T>
T ReadAt(const std::vector<uint8_t>& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

TEST_F(LifecycleShadowTest, EmptyRecordGivesZeroedImageInExactBuffer) {
  // Exactly 1,896 bytes on the heap, so an overrun is caught by the address sanitizer.
  auto exact = std::make_unique<uint8_t[]>(kLifecycleShadowSnapshotSize);
  std::memset(exact.get(), kFill, kLifecycleShadowSnapshotSize);
  ASSERT_EQ(CopyLifecycleShadowSnapshot(shadow_, exact.get(), kLifecycleShadowSnapshotSize, 1), Status::kDone);

  std::vector<uint8_t> bytes(exact.get(), exact.get() + kLifecycleShadowSnapshotSize);
  // Raw offsets are read instead of struct fields, so a layout change fails even if header and
  // code change together. The three words are the version, the image size in bytes and the entry
  // capacity.
  EXPECT_EQ(ReadAt<uint32_t>(bytes, 0), 1u);
  EXPECT_EQ(ReadAt<uint32_t>(bytes, 4), 1896u);
  EXPECT_EQ(ReadAt<uint32_t>(bytes, 8), 16u);
  EXPECT_TRUE(AllBytes(bytes.data() + 12, 1896 - 12, 0)) << "count, flags, generation, counters, entries";

  // A larger buffer receives exactly 1,896 bytes; the rest is left alone.
  std::vector<uint8_t> larger(kLifecycleShadowSnapshotSize + 64, kFill);
  // The last 64 bytes must keep the fill pattern, which shows that the copy goes by the image size
  // and not by the size passed in.
  ASSERT_EQ(CopyLifecycleShadowSnapshot(shadow_, larger.data(), larger.size(), 1), Status::kDone);
  EXPECT_EQ(std::memcmp(larger.data(), bytes.data(), kLifecycleShadowSnapshotSize), 0);
  EXPECT_TRUE(AllBytes(larger.data() + kLifecycleShadowSnapshotSize, 64, kFill));
}

// One device is added first so that the before and after images hold non-zero counters to compare.
// Rows with two wrong arguments fix the order of the checks: buffer, then version, then size.
TEST_F(LifecycleShadowTest, SnapshotArgumentErrorsTouchNothing) {
  ASSERT_EQ(Add(7), Status::kDone);
  const DeviceLifecycleShadowSnapshot before = Snapshot();

  struct Case {
    bool null_buffer;
    size_t size;
    uint32_t version;
    Status expected;
  };
  const Case cases[] = {
      {true, 1896, 1, Status::kBadArgument},
      {true, 0, 2, Status::kBadArgument},  // buffer is checked first
      {false, 1896, 2, Status::kBadVersion},
      {false, 1896, 0, Status::kBadVersion},
      {false, 0, 2, Status::kBadVersion},  // version before size
      {false, 1895, 1, Status::kBufferTooSmall},
      {false, 0, 1, Status::kBufferTooSmall},
  };
  for (const Case& c : cases) {
    // The buffer is larger than any size passed, so a write beyond the claimed size would still
    // land inside it and be seen.
    std::vector<uint8_t> buffer(2048, kFill);
    EXPECT_EQ(CopyLifecycleShadowSnapshot(shadow_, c.null_buffer ? nullptr : buffer.data(), c.size, c.version),
              c.expected)
        << "size " << c.size << " version " << c.version;
    EXPECT_TRUE(AllBytes(buffer.data(), buffer.size(), kFill));
  }

  // Comparing whole images also shows that a refused copy counts neither as torn nor as a bad
  // argument.
  const DeviceLifecycleShadowSnapshot after = Snapshot();
  EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0) << "no counter or generation may move";
}

TEST_F(LifecycleShadowTest, AddAndDestroyRecordEveryField) {
  // The values are chosen to expose a bad conversion: the low LUID part has its top bit set, the
  // high part is negative, and the node count differs from the default of 1.
  D3D12DeviceIdentity identity = Identity(0xABC0, kIdentityFlagValidLuid, 0x89ABCDEF, -2);
  identity.node_count = 3;
  uint64_t serial = 0;
  ASSERT_EQ(Add(identity, &serial), Status::kDone);
  EXPECT_EQ(serial, 1u);

  DeviceLifecycleShadowSnapshot image = Snapshot();
  EXPECT_EQ(image.count, 1u);
  // One write raises the generation twice, on entering and on leaving: 0, 1, 2. The destroy below
  // takes it to 4.
  EXPECT_EQ(image.generation, 2u);
  EXPECT_EQ(image.event_sequence, 1u);
  EXPECT_EQ(image.last_serial, 1u);
  EXPECT_EQ(image.add_calls, 1u);
  EXPECT_EQ(image.live_devices, 1u);
  EXPECT_EQ(image.live_high_water, 1u);
  const LifecycleShadowSnapshotEntry& entry = image.entries[0];
  EXPECT_EQ(entry.serial, 1u);
  EXPECT_EQ(entry.create_sequence, 1u);
  EXPECT_EQ(entry.destroy_sequence, 0u);
  EXPECT_EQ(entry.host_device, reinterpret_cast<uintptr_t>(identity.host_device));
  EXPECT_EQ(entry.native_identity, 0xABC0u);
  EXPECT_EQ(entry.adapter_luid_low, 0x89ABCDEFu);
  EXPECT_EQ(entry.adapter_luid_high, -2);
  EXPECT_TRUE(AllBytes(entry.reserved, sizeof(entry.reserved), 0));
  EXPECT_EQ(entry.api, 0xC000u);
  EXPECT_EQ(entry.node_count, 3u);
  EXPECT_EQ(entry.identity_flags, 1u);
  EXPECT_EQ(entry.state, kLifecycleEntryLive);
  // The 15 entries after the first must still be zero.
  EXPECT_TRUE(AllBytes(&image.entries[1], sizeof(image.entries) - sizeof(entry), 0));

  // Cleared so that the 1 expected below can only have come from the destroy call.
  serial = 0;
  ASSERT_EQ(Destroy(0xABC0, &serial), Status::kDone);
  EXPECT_EQ(serial, 1u);
  image = Snapshot();
  EXPECT_EQ(image.generation, 4u);
  EXPECT_EQ(image.event_sequence, 2u);
  EXPECT_EQ(image.destroy_calls, 1u);
  EXPECT_EQ(image.live_devices, 0u);
  // The high-water mark keeps its peak when the live count falls.
  EXPECT_EQ(image.live_high_water, 1u);
  EXPECT_EQ(image.count, 1u) << "destroyed devices keep their entry";
  EXPECT_EQ(image.entries[0].destroy_sequence, 2u);
  EXPECT_EQ(image.entries[0].state, kLifecycleEntryDestroyed);
  // The lookup finds live entries only, although the destroyed entry is still in the record.
  EXPECT_EQ(FindLifecycleShadowDevice(shadow_, 0xABC0), kLifecycleShadowNotFound);
}

// A second add of a live device is refused but still reports the serial of the existing entry. It
// uses up no serial and no entry, so four calls leave count and last_serial at 2.
TEST_F(LifecycleShadowTest, AddingALiveDeviceAgainReturnsItsSerial) {
  ASSERT_EQ(Add(1), Status::kDone);
  ASSERT_EQ(Add(2), Status::kDone);
  uint64_t serial = 99;
  EXPECT_EQ(Add(1, &serial), Status::kAlreadyLive);
  EXPECT_EQ(serial, 1u);
  EXPECT_EQ(Add(1), Status::kAlreadyLive) << "serial out is optional";

  const DeviceLifecycleShadowSnapshot image = Snapshot();
  EXPECT_EQ(image.already_live, 2u);
  EXPECT_EQ(image.count, 2u);
  EXPECT_EQ(image.add_calls, 4u);
  EXPECT_EQ(image.event_sequence, 4u) << "refused adds that got in still advance the sequence";
  EXPECT_EQ(image.last_serial, 2u);
  EXPECT_EQ(image.live_devices, 2u);
}

// An entry is never reused: a device that comes back gets the next index and the next serial, and
// its old entry stays destroyed. Add, destroy, add are events 1, 2 and 3, hence the create
// sequence of 3.
TEST_F(LifecycleShadowTest, RecreatedDeviceGetsNewEntryAndSerial) {
  uint64_t serial = 0;
  ASSERT_EQ(Add(5), Status::kDone);
  ASSERT_EQ(Destroy(5), Status::kDone);
  ASSERT_EQ(Add(5, &serial), Status::kDone);
  EXPECT_EQ(serial, 2u);
  EXPECT_EQ(FindLifecycleShadowDevice(shadow_, 5), 1u);

  DeviceLifecycleShadowSnapshot image = Snapshot();
  EXPECT_EQ(image.recreations, 1u);
  EXPECT_EQ(image.count, 2u);
  EXPECT_EQ(image.entries[0].state, kLifecycleEntryDestroyed);
  EXPECT_EQ(image.entries[1].state, kLifecycleEntryLive);
  EXPECT_EQ(image.entries[1].create_sequence, 3u);

  // Both entries now carry native identity 5. Matching the first one by identity alone would
  // return serial 1.
  ASSERT_EQ(Destroy(5, &serial), Status::kDone);
  EXPECT_EQ(serial, 2u) << "the live entry is the one marked";
  serial = 77;
  // With no live entry left, the call is still counted but the caller's serial isn't written.
  EXPECT_EQ(Destroy(5, &serial), Status::kNoLiveEntry);
  EXPECT_EQ(serial, 77u);

  // Two destroyed entries match, but one add is one re-creation.
  ASSERT_EQ(Add(5, &serial), Status::kDone);
  EXPECT_EQ(serial, 3u);
  image = Snapshot();
  EXPECT_EQ(image.recreations, 2u);
  EXPECT_EQ(image.destroy_without_entry, 1u);
  EXPECT_EQ(image.destroy_calls, 3u);
  EXPECT_EQ(image.live_devices, 1u);
  EXPECT_EQ(image.live_high_water, 1u);
}

// Each device is destroyed before the next is added, so the record fills up with no device alive.
// Capacity limits the devices ever recorded, not those alive at once.
TEST_F(LifecycleShadowTest, SeventeenthDeviceFindsRecordFull) {
  for (uint64_t n = 1; n <= 16; ++n) {
    uint64_t serial = 0;
    ASSERT_EQ(Add(n, &serial), Status::kDone);
    ASSERT_EQ(serial, n);
    ASSERT_EQ(Destroy(n), Status::kDone);
  }
  uint64_t serial = 55;
  EXPECT_EQ(Add(17, &serial), Status::kFull);
  EXPECT_EQ(serial, 55u);

  DeviceLifecycleShadowSnapshot image = Snapshot();
  EXPECT_EQ(image.full, 1u);
  EXPECT_EQ(image.flags, kSnapshotFlagFullSeen);
  EXPECT_EQ(image.count, 16u);
  EXPECT_EQ(image.last_serial, 16u);
  EXPECT_EQ(image.add_calls, 17u);
  // 16 adds, 16 destroys and the refused add make 33 events.
  EXPECT_EQ(image.event_sequence, 33u);
  EXPECT_EQ(image.live_devices, 0u);
  EXPECT_EQ(image.entries[15].serial, 16u);

  // Device 3 is known, but coming back needs a new entry and none is free.
  EXPECT_EQ(Add(3), Status::kFull) << "a destroyed device cannot come back either";
  EXPECT_EQ(Destroy(17), Status::kNoLiveEntry);
  EXPECT_EQ(Snapshot().full, 2u);
}

// An add raises same_adapter once if any earlier entry, live or destroyed, has the valid bit and
// equal low and high LUID parts. It raises same_adapter_live only if at least one such entry is
// live. Device 2 matches live device 1, giving 1 and 1; device 8 matches destroyed entries only,
// so just the first counter moves.
TEST_F(LifecycleShadowTest, SameAdapterCountersNeedValidLuidOnBothSides) {
  struct Step {
    bool add;
    uint64_t native;
    uint32_t flags;
    uint32_t luid_low;
    int32_t luid_high;
    uint64_t same_adapter;  // counters after the step
    uint64_t same_adapter_live;
  };
  const Step steps[] = {
      {true, 1, 1, 5, 0, 0, 0},
      {true, 2, 1, 5, 0, 1, 1},
      {true, 3, 0, 5, 0, 1, 1},   // new identity has no valid LUID
      {true, 4, 1, 5, 1, 1, 1},   // high part differs
      {true, 5, 1, 6, 0, 1, 1},   // low part differs
      {true, 6, 2, 5, 0, 1, 1},   // flag bit 1 alone is not a valid LUID
      {true, 7, 3, 5, 0, 2, 2},   // bit 0 among others is
      {false, 1, 0, 0, 0, 2, 2},
      {false, 2, 0, 0, 0, 2, 2},
      {false, 7, 0, 0, 0, 2, 2},
      // Destroyed 1, 2 and 7 match: counted once. Live 3 and 6 share the LUID value but not the
      // valid bit, so the adapter has no live entry.
      {true, 8, 1, 5, 0, 3, 2},
      {true, 9, 1, 5, 1, 4, 3},   // live 4
  };
  // The expected counters are running totals, so each row depends on all rows before it. A step
  // that fails ends the test, since the later numbers would mean nothing. Destroy rows use only
  // the native identity.
  for (const Step& s : steps) {
    if (s.add) {
      ASSERT_EQ(Add(Identity(s.native, s.flags, s.luid_low, s.luid_high)), Status::kDone) << s.native;
    } else {
      ASSERT_EQ(Destroy(s.native), Status::kDone) << s.native;
    }
    const DeviceLifecycleShadowSnapshot image = Snapshot();
    EXPECT_EQ(image.same_adapter, s.same_adapter) << "after device " << s.native;
    EXPECT_EQ(image.same_adapter_live, s.same_adapter_live) << "after device " << s.native;
  }
}

// Two adds and one destroy are refused before they take the spin flag, so bad_arguments is the
// only counter they move. Flag value 4 is refused while 3 is accepted. The last add uses native 1
// again and succeeds, so the refused one left no entry behind.
TEST_F(LifecycleShadowTest, BadArgumentsAreCountedBeforeEntering) {
  EXPECT_EQ(Add(Identity(0)), Status::kBadArgument);
  EXPECT_EQ(Add(Identity(1, 4)), Status::kBadArgument);
  EXPECT_EQ(Destroy(0), Status::kBadArgument);
  EXPECT_EQ(Add(Identity(1, 3)), Status::kDone);

  const DeviceLifecycleShadowSnapshot image = Snapshot();
  EXPECT_EQ(image.bad_arguments, 3u);
  EXPECT_EQ(image.generation, 2u) << "only the valid add entered";
  EXPECT_EQ(image.add_calls, 1u);
  EXPECT_EQ(image.destroy_calls, 0u);
  EXPECT_EQ(image.event_sequence, 1u);
}

TEST_F(LifecycleShadowTest, BusyWriterGivesUpWithoutTouchingTheRecord) {
  ASSERT_EQ(Add(1), Status::kDone);
  // Nothing on this thread will release the flag, so the calls below return only because a writer
  // stops trying after a while.
  shadow_.spin_flag.store(1);  // another writer is inside
  uint64_t serial = 42;
  EXPECT_EQ(Add(2, &serial), Status::kBusy);
  EXPECT_EQ(Destroy(1, &serial), Status::kBusy);
  EXPECT_EQ(serial, 42u);
  EXPECT_EQ(shadow_.spin_flag.load(), 1u) << "the loser must not release the winner's flag";

  // The reader does not need the spin flag: only the generation decides.
  DeviceLifecycleShadowSnapshot image = Snapshot();
  // Busy calls are counted without entering the record, so this counter moves while the generation
  // and the call counters stay put.
  EXPECT_EQ(image.busy, 2u);
  EXPECT_EQ(image.flags, kSnapshotFlagBusySeen);
  EXPECT_EQ(image.generation, 2u);
  EXPECT_EQ(image.add_calls, 1u);
  EXPECT_EQ(image.destroy_calls, 0u);
  EXPECT_EQ(image.event_sequence, 1u);
  EXPECT_EQ(image.count, 1u);
  EXPECT_EQ(image.entries[0].state, kLifecycleEntryLive);

  // Once the flag is free, device 2 gets serial 2: the attempt that gave up used none.
  shadow_.spin_flag.store(0);
  EXPECT_EQ(Add(2, &serial), Status::kDone);
  EXPECT_EQ(serial, 2u);
}

TEST_F(LifecycleShadowTest, TornSnapshotLeavesBufferUntouched) {
  ASSERT_EQ(Add(1), Status::kDone);
  // An odd generation means a writer has entered and not yet left; 3 lies between the finished
  // states 2 and 4. The reader gives up with the same kBusy status that a writer gets, but counts
  // it under torn.
  shadow_.generation.store(3);  // a write is in progress
  std::vector<uint8_t> buffer(kLifecycleShadowSnapshotSize, kFill);
  EXPECT_EQ(CopyLifecycleShadowSnapshot(shadow_, buffer.data(), buffer.size(), 1), Status::kBusy);
  EXPECT_EQ(CopyLifecycleShadowSnapshot(shadow_, buffer.data(), buffer.size(), 1), Status::kBusy);
  EXPECT_TRUE(AllBytes(buffer.data(), buffer.size(), kFill));

  // Even again, so the next snapshot is accepted and can show what the two failed reads counted.
  shadow_.generation.store(4);
  const DeviceLifecycleShadowSnapshot image = Snapshot();
  EXPECT_EQ(image.torn, 2u);
  EXPECT_EQ(image.generation, 4u);
  EXPECT_EQ(image.busy, 0u) << "torn reads are not busy writers";
  EXPECT_EQ(image.flags, 0u);
}

TEST_F(LifecycleShadowTest, SerialAndSequenceLimitsHold) {
  // The next serial would wrap to 0, so the add has to be refused. It finds this out after
  // entering: the call is counted and the generation still reaches 2, but no entry is made.
  shadow_.last_serial.store(kU64Max);
  uint64_t serial = 9;
  EXPECT_EQ(Add(1, &serial), Status::kSerialsExhausted);
  EXPECT_EQ(serial, 9u);
  DeviceLifecycleShadowSnapshot image = Snapshot();
  EXPECT_EQ(image.count, 0u);
  EXPECT_EQ(image.add_calls, 1u);
  EXPECT_EQ(image.live_devices, 0u);
  EXPECT_EQ(image.generation, 2u) << "the writer left properly";

  // A second record is needed because the first has no serials left.
  DeviceLifecycleShadow other;
  // The first add takes the sequence to the maximum, and the next two events stay there instead of
  // wrapping. A wrap could give a destroy sequence of 0, the value that a live entry holds.
  other.event_sequence.store(kU64Max - 1);
  ASSERT_EQ(AddLifecycleShadowDevice(other, Identity(1), nullptr), Status::kDone);
  ASSERT_EQ(AddLifecycleShadowDevice(other, Identity(2), nullptr), Status::kDone);
  ASSERT_EQ(MarkLifecycleShadowDeviceDestroyed(other, 1, nullptr), Status::kDone);
  ASSERT_EQ(CopyLifecycleShadowSnapshot(other, &image, sizeof(image), 1), Status::kDone);
  EXPECT_EQ(image.event_sequence, kU64Max);
  EXPECT_EQ(image.entries[0].create_sequence, kU64Max);
  EXPECT_EQ(image.entries[1].create_sequence, kU64Max);
  EXPECT_EQ(image.entries[0].destroy_sequence, kU64Max);
}

// Two writers race each other while a reader copies continuously. Every image the reader accepts
// must be internally consistent, and the busy and torn counters must match exactly what the
// callers were told.
TEST(LifecycleShadowConcurrencyTest, AcceptedImagesAreConsistent) {
  // All three threads work on this one record, so it must outlive both joins.
  auto shadow = std::make_unique<DeviceLifecycleShadow>();
  std::atomic<int> writers_running{2};
  std::atomic<uint64_t> busy_seen{0};

  // The bases 100 and 200 give identities 100 to 104 and 200 to 204, so neither thread destroys
  // the other's device. If a destroy finds the record busy, its device stays live and a later add
  // is told so. After 16 entries new adds find the record full, and the race goes on over the
  // counters.
  auto writer = [&](uint64_t base) {
    for (uint64_t i = 0; i < 4000; ++i) {
      const uint64_t native = base + i % 5;
      // Only kBusy is tallied. Already live, full and no live entry are normal results here, and
      // the image's own counters account for them.
      if (AddLifecycleShadowDevice(*shadow, Identity(native), nullptr) == Status::kBusy) busy_seen.fetch_add(1);
      if (MarkLifecycleShadowDeviceDestroyed(*shadow, native, nullptr) == Status::kBusy) busy_seen.fetch_add(1);
    }
    writers_running.fetch_sub(1);
  };

  // Plain integers are enough, as only the reading thread touches these two.
  uint64_t torn_seen = 0;
  uint64_t accepted = 0;
  // A fatal assertion inside a lambda leaves only the lambda, so the reading loop has to test for
  // failure itself.
  auto check = [&](const DeviceLifecycleShadowSnapshot& image) {
    uint64_t live = 0, destroyed = 0;
    for (uint32_t i = 0; i < image.count; ++i) {
      live += image.entries[i].state == kLifecycleEntryLive;
      destroyed += image.entries[i].state == kLifecycleEntryDestroyed;
    }
    ASSERT_EQ(image.generation % 2, 0u);
    ASSERT_EQ(live + destroyed, image.count);
    // Each call that gets in advances the sequence once. An add then ends as a new entry, already
    // live or full, and a destroy either marks an entry or finds none, so an image mixed from two
    // moments would most likely break one of these sums.
    ASSERT_EQ(image.event_sequence, image.add_calls + image.destroy_calls);
    ASSERT_EQ(image.add_calls, image.count + image.already_live + image.full);
    ASSERT_EQ(image.destroy_calls, destroyed + image.destroy_without_entry);
    ASSERT_EQ(image.live_devices, live);
    // Serials start at 1 and each new entry takes the next one, so the last serial equals the
    // number of entries.
    ASSERT_EQ(image.last_serial, image.count);
  };

  std::thread a(writer, 100);
  std::thread b(writer, 200);
  DeviceLifecycleShadowSnapshot image;
  while (writers_running.load() != 0) {
    const Status status = CopyLifecycleShadowSnapshot(*shadow, &image, sizeof(image), 1);
    if (status == Status::kBusy) {
      ++torn_seen;
      continue;
    }
    ASSERT_EQ(status, Status::kDone);
    ++accepted;
    check(image);
    // Leaving the loop instead of the test lets both threads be joined; destroying a std::thread
    // that is still joinable ends the process.
    if (::testing::Test::HasFatalFailure()) break;
  }
  a.join();
  b.join();

  // No writer is left, so this copy has no reason to be refused.
  ASSERT_EQ(CopyLifecycleShadowSnapshot(*shadow, &image, sizeof(image), 1), Status::kDone);
  check(image);
  // Two writers make two calls in each of 4000 rounds, 16,000 in all, and each call either got in
  // or was counted as busy.
  EXPECT_EQ(image.add_calls + image.destroy_calls + image.busy, 2u * 2u * 4000u);
  EXPECT_EQ(image.busy, busy_seen.load());
  EXPECT_EQ(image.torn, torn_seen);
  EXPECT_EQ(shadow->spin_flag.load(), 0u);
  // Reported for information only. How many images the reader accepts depends on scheduling, so no
  // minimum is required.
  RecordProperty("accepted_images", static_cast<int>(accepted));
}

// The process-wide record. Other code in this executable may use it too, so only differences are
// checked.
TEST(LifecycleShadowGlobalTest, WrappersWorkOnTheProcessRecord) {
  DeviceLifecycleShadowSnapshot before, after;
  ASSERT_EQ(CopyLifecycleShadowSnapshot(&before, sizeof(before), 1), Status::kDone);
  // This passes the same image again: the differences below rely on the refused call leaving it
  // alone.
  ASSERT_EQ(CopyLifecycleShadowSnapshot(&before, sizeof(before), 2), Status::kBadVersion);

  const uint64_t native = 0x7F00DEAD0000ull;
  uint64_t added = 0, destroyed = 0;
  const Status add_status = AddLifecycleShadowDevice(Identity(native), &added);
  // Full is a valid result here, because earlier users of the process-wide record may have taken
  // all its entries.
  ASSERT_TRUE(add_status == Status::kDone || add_status == Status::kFull);
  // Called even if the add found no room, since a destroy without an entry is counted too. That is
  // why both call counters must rise by exactly one in either case, provided nothing else writes
  // to the record between the two snapshots.
  const Status destroy_status = MarkLifecycleShadowDeviceDestroyed(native, &destroyed);
  ASSERT_EQ(CopyLifecycleShadowSnapshot(&after, sizeof(after), 1), Status::kDone);

  EXPECT_EQ(after.add_calls, before.add_calls + 1);
  EXPECT_EQ(after.destroy_calls, before.destroy_calls + 1);
  if (add_status == Status::kDone) {
    EXPECT_EQ(destroy_status, Status::kDone);
    EXPECT_EQ(destroyed, added);
    EXPECT_EQ(after.count, before.count + 1);
    // Entries are appended, so the old count is the index of the new one: with 3 entries before,
    // the device is at entries[3].
    EXPECT_EQ(after.entries[before.count].native_identity, native);
    EXPECT_EQ(after.entries[before.count].state, kLifecycleEntryDestroyed);
  }
}

}  // namespace
}  // namespace qvn
