/*
 * Checks a registry that gives one id to an object however many pointers it is seen through,
 * together with the feature bindings that refer to those ids. A test builds a request, registers
 * it, and reads the result back from the entry table, a lookup or the statistics. Registering can
 * find an entry, create one, add aliases, create a missing parent, or merge two entries that turn
 * out to be the same object. Objects and bindings draw ids from one counter, so the order of calls
 * in a test decides the numbers it expects. Fixture tests start from a freshly initialised
 * registry.
 */
#include "intercept/canonical/canonical_registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

namespace qvn {
namespace {

// Distinct fake addresses; the registry only compares them.
const void* P(uintptr_t n) { return reinterpret_cast<const void*>(0x10000 + n * 0x40); }

// Leaves every field but kind and key pointer at zero or null; tests then set just the fields they
// are about.
CanonicalObjectRequest Key(CanonicalObjectKind kind, const void* key) {
  CanonicalObjectRequest r{};
  r.kind = kind;
  r.key_pointer = key;
  return r;
}

// GoogleTest makes a new fixture object for each test, so no entry, id or count passes from one
// test to the next.
class CanonicalRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { InitCanonicalRegistry(reg()); }

  CanonicalRegistry& reg() { return *registry_; }

  uint64_t Register(const CanonicalObjectRequest& r, uint32_t expected_code = kCanonicalDone) {
    // Starts with a value no test expects, so a call that leaves the output unwritten cannot pass
    // for one that wrote 0.
    uint64_t id = 0xdead;
    EXPECT_EQ(expected_code, RegisterCanonicalObject(reg(), r, &id));
    return id;
  }

  // Reads the table directly instead of using the lookup under test. The result points into the
  // registry, so later calls can change what it shows; it is null when no live entry has the id.
  const CanonicalObjectEntry* Entry(uint64_t id) {
    for (const CanonicalObjectEntry& e : reg().objects) {
      if (e.live && e.id == id) return &e;
    }
    return nullptr;
  }

  // Returns a copy, so a test has to call it again after each change. An unknown id fails the test
  // and yields a zeroed binding.
  FeatureBindingEntry Binding(uint64_t id) {
    FeatureBindingEntry b{};
    EXPECT_TRUE(FindFeatureBindingById(reg(), id, &b));
    return b;
  }

  CanonicalRegistryStats Stats() {
    CanonicalRegistryStats s{};
    GetCanonicalRegistryStats(reg(), &s);
    return s;
  }

  // An entry of `kind` seen through `count` pointers starting at P(first).
  uint64_t EntryWithAliases(CanonicalObjectKind kind, uintptr_t first, uint32_t count) {
    const uint64_t id = Register(Key(kind, P(first)));
    for (uint32_t i = 1; i < count; ++i) {
      // The key finds the existing entry and the raw pointer adds one alias, so the id must stay
      // the same. With first 100 and count 10, the entry ends up holding P(100) to P(109).
      CanonicalObjectRequest r = Key(kind, P(first));
      r.raw_pointer = P(first + i);
      EXPECT_EQ(id, Register(r));
    }
    return id;
  }

  std::unique_ptr<CanonicalRegistry> registry_ = std::make_unique<CanonicalRegistry>();
};

TEST_F(CanonicalRegistryTest, IdsComeFromOneCounterStartingAtOneAndSkipZeroOnWrap) {
  EXPECT_EQ(1u, Register(Key(kCanonicalDevice, P(1))));
  uint64_t binding = 0;
  // The fields in braces are provider number, handle, device pointer, queue pointer, feature type
  // and thread.
  ASSERT_EQ(kCanonicalDone, RegisterFeatureBinding(reg(), {1, P(2), nullptr, nullptr, 1, 7}, &binding));
  EXPECT_EQ(2u, binding);

  // The highest id is still handed out. The next would be 0, which stands for no object, so the
  // counter goes on with 1.
  reg().next_id = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(std::numeric_limits<uint64_t>::max(), Register(Key(kCanonicalQueue, P(3))));
  EXPECT_EQ(1u, Register(Key(kCanonicalQueue, P(4))));
  EXPECT_EQ(2u, Register(Key(kCanonicalQueue, P(5))));
}

// Here InitCanonicalRegistry is not called. The counter itself is zero, and the first id must
// still be 1.
TEST(CanonicalRegistryZeroed, ZeroFilledRegistryBehavesAsInitialised) {
  auto reg = std::make_unique<CanonicalRegistry>();  // value-initialised: all zero, like the global
  uint64_t id = 0;
  EXPECT_EQ(kCanonicalDone, RegisterCanonicalObject(*reg, Key(kCanonicalDevice, P(1)), &id));
  EXPECT_EQ(1u, id);
  EXPECT_EQ(1u, FindCanonicalId(*reg, kCanonicalDevice, P(1)));
}

TEST_F(CanonicalRegistryTest, HostPointerThenNativePointerGiveOneEntryWithBothAliases) {
  const void* host = P(1);
  const void* native = P(2);
  CanonicalObjectRequest first = Key(kCanonicalDevice, host);
  // The key is stored as the first alias and the raw pointer as the second, which the alias checks
  // below rely on.
  first.raw_pointer = native;
  first.flags = kCanonicalFlagHostEvent;
  const uint64_t id = Register(first);

  // This request no longer mentions the host pointer; it finds the entry through the alias left by
  // the first one.
  CanonicalObjectRequest second = Key(kCanonicalDevice, native);
  second.native_identity = native;
  second.native_interface = native;
  second.raw_pointer = native;
  second.flags = kCanonicalFlagUnwrapped;
  EXPECT_EQ(id, Register(second));

  const CanonicalObjectEntry* e = Entry(id);
  ASSERT_NE(nullptr, e);
  // The native pointer arrives again three times in the second request, and a pointer already
  // known is not added twice.
  EXPECT_EQ(2u, e->alias_count);
  EXPECT_EQ(host, e->aliases[0]);
  EXPECT_EQ(native, e->aliases[1]);
  EXPECT_EQ(native, e->native_identity);
  // Despite its name this field is not the first alias, which is the host pointer.
  EXPECT_EQ(native, e->first_pointer);
  // Flags add up over registrations; a later request does not clear earlier ones.
  EXPECT_EQ(kCanonicalFlagHostEvent | kCanonicalFlagUnwrapped, e->flags);
  EXPECT_EQ(id, FindCanonicalId(reg(), kCanonicalDevice, host));
  EXPECT_EQ(0u, FindCanonicalId(reg(), kCanonicalQueue, host));  // lookups are per kind
  EXPECT_EQ(1u, Stats().live_devices);
  EXPECT_EQ(id, Stats().last_device_id);
}

TEST_F(CanonicalRegistryTest, FindMatchesNativeIdentityAndInterfaceAndRefusesKindZeroAndNull) {
  CanonicalObjectRequest r = Key(kCanonicalSwapchain, P(1));
  r.native_identity = P(2);
  r.native_interface = P(3);
  const uint64_t id = Register(r);
  for (const void* p : {P(1), P(2), P(3)}) EXPECT_EQ(id, FindCanonicalId(reg(), kCanonicalSwapchain, p));
  EXPECT_EQ(0u, FindCanonicalId(reg(), kCanonicalSwapchain, P(4)));
  EXPECT_EQ(0u, FindCanonicalId(reg(), kCanonicalNoKind, P(1)));
  EXPECT_EQ(0u, FindCanonicalId(reg(), kCanonicalSwapchain, nullptr));
}

// Device A (older) and device B each have dependants; a request that names one pointer of each
// folds B into A wherever B's id was recorded.
TEST_F(CanonicalRegistryTest, LinkingTwoEntriesMergesIntoTheOlderIdAndRepointsEveryReference) {
  const uint64_t a = Register(Key(kCanonicalDevice, P(1)));
  CanonicalObjectRequest b_req = Key(kCanonicalDevice, P(2));
  b_req.window = 77;
  b_req.flags = kCanonicalFlagPresent;
  const uint64_t b = Register(b_req);

  CanonicalObjectRequest queue = Key(kCanonicalQueue, P(10));
  // Dependants name B by pointer, but the entries store B's id. That is why a merge has to rewrite
  // them.
  queue.device_pointer = P(2);
  queue.queue_type = 1;
  const uint64_t q = Register(queue);
  CanonicalObjectRequest swapchain = Key(kCanonicalSwapchain, P(20));
  swapchain.device_pointer = P(2);
  swapchain.queue_pointer = P(10);
  const uint64_t s = Register(swapchain);
  uint64_t binding = 0;
  ASSERT_EQ(kCanonicalDone, RegisterFeatureBinding(reg(), {1, P(30), P(2), P(10), 1, 5}, &binding));
  EXPECT_EQ(b, Binding(binding).device_id);
  // Without this, the check on last_device_id after the merge would not show that the statistics
  // are repointed too.
  Register(Key(kCanonicalDevice, P(2)));  // B is now the last device
  ASSERT_EQ(b, Stats().last_device_id);

  // The newer entry's pointer comes first, so the older id must still be chosen.
  CanonicalObjectRequest link = Key(kCanonicalDevice, P(2));
  link.raw_pointer = P(1);
  EXPECT_EQ(a, Register(link));

  EXPECT_EQ(a, FindCanonicalId(reg(), kCanonicalDevice, P(2)));
  // The newer id is gone for good; its pointer P(2) now leads to the older one.
  EXPECT_EQ(nullptr, Entry(b));
  EXPECT_EQ(a, Entry(q)->device_id);
  EXPECT_EQ(a, Entry(s)->device_id);
  // Only the device was merged, so references to the queue keep their id.
  EXPECT_EQ(q, Entry(s)->queue_id);
  EXPECT_EQ(a, Binding(binding).device_id);
  EXPECT_EQ(q, Binding(binding).queue_id);
  const CanonicalObjectEntry* kept = Entry(a);
  EXPECT_EQ(2u, kept->alias_count);
  EXPECT_EQ(77u, kept->window);                    // taken over where the keeper had nothing
  EXPECT_EQ(uint32_t{kCanonicalFlagPresent}, kept->flags);
  const CanonicalRegistryStats st = Stats();
  EXPECT_EQ(1u, st.live_devices);
  EXPECT_EQ(a, st.last_device_id);
  // The older device had no parents recorded, so nothing contradicted it and no conflict is
  // counted.
  EXPECT_EQ(0u, st.conflict_count);
}

TEST_F(CanonicalRegistryTest, MergeKeepsTheKeepersValuesAndCountsParentConflicts) {
  CanonicalObjectRequest keep_req = Key(kCanonicalSwapchain, P(1));
  // P(50), P(51) and P(60) were never registered; naming them as parents creates their entries,
  // which the lookups below then find.
  keep_req.device_pointer = P(50);
  keep_req.width = 1920;
  const uint64_t keep = Register(keep_req);
  CanonicalObjectRequest other_req = Key(kCanonicalSwapchain, P(2));
  other_req.device_pointer = P(51);
  other_req.queue_pointer = P(60);
  other_req.width = 640;
  other_req.height = 480;
  const uint64_t other = Register(other_req);
  const uint64_t dev50 = FindCanonicalId(reg(), kCanonicalDevice, P(50));
  const uint64_t q60 = FindCanonicalId(reg(), kCanonicalQueue, P(60));

  // The code reports the conflict, but the merge is carried out all the same: the other entry's
  // pointer leads to the keeper afterwards.
  EXPECT_EQ(kCanonicalParentConflict, MergeCanonicalEntries(reg(), keep, other));
  const CanonicalObjectEntry* e = Entry(keep);
  EXPECT_EQ(dev50, e->device_id);  // both set and different: keeper's stays
  EXPECT_EQ(q60, e->queue_id);     // keeper had none: taken
  EXPECT_EQ(1920u, e->width);
  // The keeper had no height, so 480 is taken over, while its own width of 1920 wins against 640.
  // Width and height can therefore come from different entries.
  EXPECT_EQ(480u, e->height);
  EXPECT_EQ(1u, Stats().conflict_count);
  EXPECT_EQ(keep, FindCanonicalId(reg(), kCanonicalSwapchain, P(2)));
}

TEST_F(CanonicalRegistryTest, MergeRefusesEntriesThatAreNotBothLiveOrDifferInKind) {
  const uint64_t device = Register(Key(kCanonicalDevice, P(1)));
  const uint64_t queue = Register(Key(kCanonicalQueue, P(2)));
  EXPECT_EQ(kCanonicalBadRequest, MergeCanonicalEntries(reg(), device, queue));
  // No entry has the id 999, and 0 in the next line is never an id. Both are refused like a
  // mismatch of kinds.
  EXPECT_EQ(kCanonicalBadRequest, MergeCanonicalEntries(reg(), device, 999));
  EXPECT_EQ(kCanonicalBadRequest, MergeCanonicalEntries(reg(), 0, device));
  // Merging an entry with itself succeeds and must leave it alive, not free it as the absorbed
  // half.
  EXPECT_EQ(kCanonicalDone, MergeCanonicalEntries(reg(), device, device));
  EXPECT_EQ(device, FindCanonicalId(reg(), kCanonicalDevice, P(1)));
  EXPECT_EQ(queue, FindCanonicalId(reg(), kCanonicalQueue, P(2)));
}

// A merge whose combined aliases exceed sixteen is refused before anything moves: no pointer may
// end up matching two live entries.
TEST_F(CanonicalRegistryTest, MergeAliasOverflowIsRefusedWholeAndExactFitCompletesWhole) {
  // 10 + 7 and 16 + 1 both make 17 aliases, one too many; 10 + 6 makes exactly 16 and fits.
  struct Case {
    uint32_t a_aliases, b_aliases;
    uint32_t expected;
  };
  for (const Case c : {Case{10, 7, kCanonicalAliasOverflow}, Case{16, 1, kCanonicalAliasOverflow},
                       Case{10, 6, kCanonicalDone}}) {
    SCOPED_TRACE(testing::Message() << c.a_aliases << "+" << c.b_aliases);
    // The cases reuse the same addresses, so each one needs an empty registry.
    InitCanonicalRegistry(reg());
    const uint64_t a = EntryWithAliases(kCanonicalDevice, 100, c.a_aliases);
    const uint64_t b = EntryWithAliases(kCanonicalDevice, 200, c.b_aliases);
    // Naming one pointer of each entry is what triggers the merge.
    CanonicalObjectRequest link = Key(kCanonicalDevice, P(100));
    link.raw_pointer = P(200);
    Register(link, c.expected);

    if (c.expected == kCanonicalDone) {
      // Sixteen aliases are full use of the limit, and each pointer of the absorbed entry must
      // still be found.
      EXPECT_EQ(16u, Entry(a)->alias_count);
      EXPECT_EQ(nullptr, Entry(b));
      for (uint32_t i = 0; i < c.b_aliases; ++i) EXPECT_EQ(a, FindCanonicalId(reg(), kCanonicalDevice, P(200 + i)));
      continue;
    }
    ASSERT_NE(nullptr, Entry(a));
    ASSERT_NE(nullptr, Entry(b));
    EXPECT_EQ(c.a_aliases, Entry(a)->alias_count);
    EXPECT_EQ(c.b_aliases, Entry(b)->alias_count);
    for (uint32_t i = 0; i < c.b_aliases; ++i) {
      const void* p = P(200 + i);
      // Looks for a half-done merge, in which some of B's pointers had been copied into A before
      // the limit was hit.
      for (uint32_t j = 0; j < Entry(a)->alias_count; ++j) EXPECT_NE(p, Entry(a)->aliases[j]);
      EXPECT_EQ(b, FindCanonicalId(reg(), kCanonicalDevice, p));
    }
    EXPECT_EQ(2u, Stats().live_devices);
    // Removing one of them leaves the other fully findable.
    EXPECT_EQ(kCanonicalDone, RemoveCanonicalObject(reg(), kCanonicalDevice, P(200)));
    EXPECT_EQ(a, FindCanonicalId(reg(), kCanonicalDevice, P(100)));
    // P(201) was an alias of the removed entry and must disappear with it. Had the refused merge
    // left it in A, this lookup would still find it.
    EXPECT_EQ(0u, FindCanonicalId(reg(), kCanonicalDevice, P(201)));
  }
}

// A request may name a parent the registry has not seen. The parent then gets an entry of its own,
// made from that one pointer.
TEST_F(CanonicalRegistryTest, UnknownParentIsRegisteredOnTheSpotWithThatPointerAsItsOnlyAlias) {
  CanonicalObjectRequest queue = Key(kCanonicalQueue, P(10));
  queue.raw_pointer = P(11);
  queue.device_pointer = P(1);
  const uint64_t q = Register(queue);
  const uint64_t device = FindCanonicalId(reg(), kCanonicalDevice, P(1));
  ASSERT_NE(0u, device);
  EXPECT_NE(q, device);
  const CanonicalObjectEntry* d = Entry(device);
  EXPECT_EQ(1u, d->alias_count);
  EXPECT_EQ(nullptr, d->native_identity);
  // The new parent's id is stored in the queue at once; no second registration is needed.
  EXPECT_EQ(device, Entry(q)->device_id);
  EXPECT_EQ(q, Stats().last_queue_id);
  // Parent lookups are by kind: the queue's own pointer is no device.
  EXPECT_EQ(0u, FindCanonicalId(reg(), kCanonicalDevice, P(10)));
}

TEST_F(CanonicalRegistryTest, ParentConflictKeepsTheFirstRelationshipAndReturnsFour) {
  const uint64_t device_a = Register(Key(kCanonicalDevice, P(1)));
  const uint64_t device_b = Register(Key(kCanonicalDevice, P(2)));
  CanonicalObjectRequest sc = Key(kCanonicalSwapchain, P(10));
  sc.device_pointer = P(1);
  const uint64_t id = Register(sc);

  sc.device_pointer = P(2);
  sc.width = 800;
  // Unlike the other refusals tested here, a parent conflict is reported on a request that has
  // otherwise been applied.
  EXPECT_EQ(id, Register(sc, kCanonicalParentConflict));  // out id is still given
  EXPECT_EQ(device_a, Entry(id)->device_id);
  EXPECT_EQ(800u, Entry(id)->width);  // the rest of the request still applies
  EXPECT_EQ(1u, Stats().conflict_count);
  EXPECT_EQ(id, Stats().last_swapchain_id);

  // Returning to the recorded parent is no conflict, so the code is success again and the count
  // stays at 1.
  sc.device_pointer = P(1);
  EXPECT_EQ(id, Register(sc));
  EXPECT_EQ(1u, Stats().conflict_count);
  EXPECT_NE(device_a, device_b);
}

TEST_F(CanonicalRegistryTest, BadObjectRequestsAreRefusedWithoutEffect) {
  CanonicalObjectRequest no_pointer{};
  no_pointer.kind = kCanonicalDevice;
  no_pointer.device_pointer = P(1);  // a parent pointer alone is no match pointer
  // A missing kind, a kind beyond the accepted ones, and a request without a pointer to match on.
  const CanonicalObjectRequest cases[] = {Key(kCanonicalNoKind, P(1)), Key(5, P(1)), no_pointer};
  for (const CanonicalObjectRequest& r : cases) {
    uint64_t id = 0xdead;
    EXPECT_EQ(kCanonicalBadRequest, RegisterCanonicalObject(reg(), r, &id));
    // The output is set to 0 on refusal, so a caller that ignores the code does not keep an old
    // id.
    EXPECT_EQ(0u, id);
  }
  // A refused request must not use up an id; the counter still stands at its starting value.
  EXPECT_EQ(1u, reg().next_id);
  EXPECT_EQ(0u, Stats().live_devices);
}

TEST_F(CanonicalRegistryTest, TableLimitsAnswerWithTheirCodesAndChangeNothingElse) {
  // Fills each slot with P(0) up to the capacity. P(500) below has to be new, so these addresses
  // must change if the capacity grows beyond 500.
  for (uintptr_t i = 0; i < kCanonicalObjectCapacity; ++i) Register(Key(kCanonicalDevice, P(i)));
  const uint64_t next = reg().next_id;
  const CanonicalRegistryStats before = Stats();
  uint64_t id = 0xdead;
  EXPECT_EQ(kCanonicalTableFull, RegisterCanonicalObject(reg(), Key(kCanonicalDevice, P(500)), &id));
  EXPECT_EQ(0u, id);
  // Finding no free slot comes before taking an id, so the failed call leaves no gap in the
  // numbering.
  EXPECT_EQ(next, reg().next_id);
  EXPECT_EQ(0u, FindCanonicalId(reg(), kCanonicalDevice, P(500)));
  EXPECT_EQ(before.live_devices, Stats().live_devices);
  EXPECT_EQ(before.last_device_id, Stats().last_device_id);
  // A known object still registers in a full table.
  EXPECT_EQ(1u, Register(Key(kCanonicalDevice, P(0))));

  // Bindings have a table of their own, so they can still be added while the object table is full.
  // P(2000) must lie beyond the addresses used here.
  for (uintptr_t i = 0; i < kFeatureBindingCapacity; ++i) {
    ASSERT_EQ(kCanonicalDone, RegisterFeatureBinding(reg(), {1, P(1000 + i), nullptr, nullptr, 1, 1}, nullptr));
  }
  const uint64_t last_binding = Stats().last_binding_id;
  EXPECT_EQ(kCanonicalTableFull, RegisterFeatureBinding(reg(), {1, P(2000), nullptr, nullptr, 1, 1}, &id));
  // Observing an unknown provider and handle would create a binding, so it meets the same limit as
  // registering one.
  EXPECT_EQ(kCanonicalTableFull, ObserveFeatureBinding(reg(), 2, P(2000), nullptr, nullptr, &id));
  EXPECT_EQ(0u, id);
  EXPECT_EQ(kFeatureBindingCapacity, Stats().live_bindings);
  EXPECT_EQ(last_binding, Stats().last_binding_id);
}

TEST_F(CanonicalRegistryTest, SeventeenthAliasReturnsThreeAndKeepsTheFirstSixteen) {
  // The entry holds P(0) to P(15), which makes P(16) the seventeenth pointer.
  const uint64_t id = EntryWithAliases(kCanonicalQueue, 0, kCanonicalAliasCapacity);
  CanonicalObjectRequest r = Key(kCanonicalQueue, P(0));
  r.raw_pointer = P(16);
  r.queue_type = 2;
  uint64_t out = 0xdead;
  EXPECT_EQ(kCanonicalAliasOverflow, RegisterCanonicalObject(reg(), r, &out));
  // The entry exists, yet the output is 0: an alias overflow does not give the id, whereas a
  // parent conflict does.
  EXPECT_EQ(0u, out);
  const CanonicalObjectEntry* e = Entry(id);
  EXPECT_EQ(16u, e->alias_count);
  for (uintptr_t i = 0; i < 16; ++i) EXPECT_EQ(P(i), e->aliases[i]);
  EXPECT_EQ(0u, FindCanonicalId(reg(), kCanonicalQueue, P(16)));
  EXPECT_EQ(0u, e->queue_type);  // nothing after the aliases was applied
}

TEST_F(CanonicalRegistryTest, TableFullForANewParentEndsTheCall) {
  // Leaves one free slot for a call that needs two, one for the queue and one for its unknown
  // device.
  for (uintptr_t i = 0; i < kCanonicalObjectCapacity - 1; ++i) Register(Key(kCanonicalFactory, P(i)));
  CanonicalObjectRequest queue = Key(kCanonicalQueue, P(500));
  queue.device_pointer = P(501);
  uint64_t id = 0xdead;
  EXPECT_EQ(kCanonicalTableFull, RegisterCanonicalObject(reg(), queue, &id));
  EXPECT_EQ(0u, id);
  // The caller gets no id, and no device entry is left behind for P(501).
  EXPECT_EQ(0u, FindCanonicalId(reg(), kCanonicalDevice, P(501)));
}

TEST_F(CanonicalRegistryTest, RemovalByAnyMatchPointerFreesTheEntryAndAReusedAddressGetsANewId) {
  CanonicalObjectRequest r = Key(kCanonicalDevice, P(1));
  r.native_identity = P(2);
  r.native_interface = P(3);
  r.raw_pointer = P(4);
  // Each round removes the same device through a different one of its four pointers. The clean-up
  // at the end of the round leaves no live object or binding for the next, while ids keep growing.
  for (const void* by : {P(1), P(2), P(3), P(4)}) {
    const uint64_t old_id = Register(r);
    CanonicalObjectRequest queue = Key(kCanonicalQueue, P(10));
    // Links the queue through the native identity, which works as well as the key for naming a
    // parent.
    queue.device_pointer = P(2);
    const uint64_t q = Register(queue);
    uint64_t binding = 0;
    ASSERT_EQ(kCanonicalDone, RegisterFeatureBinding(reg(), {1, P(20), P(2), nullptr, 1, 1}, &binding));

    EXPECT_EQ(kCanonicalDone, RemoveCanonicalObject(reg(), kCanonicalDevice, by));
    for (const void* p : {P(1), P(2), P(3), P(4)}) EXPECT_EQ(0u, FindCanonicalId(reg(), kCanonicalDevice, p));
    // The entry was freed by the first call, so a second removal by the same pointer finds
    // nothing.
    EXPECT_EQ(kCanonicalNotFound, RemoveCanonicalObject(reg(), kCanonicalDevice, by));
    EXPECT_EQ(0u, Stats().live_devices);
    // References to the removed id stay as they were.
    EXPECT_EQ(old_id, Entry(q)->device_id);
    EXPECT_EQ(old_id, Binding(binding).device_id);

    // Another device at the same native address is a new object; an evaluate of the old feature
    // on it is a conflict, not a match.
    CanonicalObjectRequest reused = Key(kCanonicalDevice, P(2));
    const uint64_t new_id = Register(reused);
    // The freed slot may be used again, but the id is new, which is how a reused address is told
    // apart from the old device.
    EXPECT_GT(new_id, old_id);
    EXPECT_EQ(1u, Entry(new_id)->alias_count);
    // P(2) now resolves to the new device while the binding still holds the old id; the two
    // differ, so the call reports a conflict and keeps the old id.
    EXPECT_EQ(kCanonicalParentConflict, ObserveFeatureBinding(reg(), 1, P(20), P(2), nullptr, nullptr));
    EXPECT_EQ(old_id, Binding(binding).device_id);

    // Needed before the next round: a live device at P(2) would match the full request and be
    // extended instead of a new one being made.
    EXPECT_EQ(kCanonicalDone, RemoveCanonicalObject(reg(), kCanonicalDevice, P(2)));
    EXPECT_EQ(kCanonicalDone, RemoveCanonicalObject(reg(), kCanonicalQueue, P(10)));
    EXPECT_EQ(kCanonicalDone, RemoveFeatureBinding(reg(), 1, P(20)));
  }
}

TEST_F(CanonicalRegistryTest, RemovalRefusesKindZeroNullAndOtherKinds) {
  Register(Key(kCanonicalDevice, P(1)));
  EXPECT_EQ(kCanonicalNotFound, RemoveCanonicalObject(reg(), kCanonicalNoKind, P(1)));
  EXPECT_EQ(kCanonicalNotFound, RemoveCanonicalObject(reg(), kCanonicalDevice, nullptr));
  // The pointer belongs to a live device, but removal looks only among entries of the kind it is
  // given.
  EXPECT_EQ(kCanonicalNotFound, RemoveCanonicalObject(reg(), kCanonicalSwapchain, P(1)));
  EXPECT_EQ(1u, Stats().live_devices);
}

// A command list that a device was reached through is dropped as an alias when it is destroyed:
// a new command list of another device at the same address then links nothing to the first
// device, instead of merging the two devices.
TEST_F(CanonicalRegistryTest, DroppedAliasNoLongerTiesAReusedAddressToTheEntry) {
  const void* list = P(50);
  // The device is reached through the command list as key, while its native identity is P(1).
  CanonicalObjectRequest a = Key(kCanonicalDevice, list);
  a.native_identity = P(1);
  const uint64_t device_a = Register(a);
  EXPECT_EQ(kCanonicalDone, RemoveCanonicalAlias(reg(), kCanonicalDevice, list));
  // The first call already dropped the alias, so the second has nothing to remove.
  EXPECT_EQ(kCanonicalNotFound, RemoveCanonicalAlias(reg(), kCanonicalDevice, list));
  // The native identity is never dropped this way.
  EXPECT_EQ(kCanonicalNotFound, RemoveCanonicalAlias(reg(), kCanonicalDevice, P(1)));
  EXPECT_EQ(device_a, FindCanonicalId(reg(), kCanonicalDevice, P(1)));
  EXPECT_EQ(0u, FindCanonicalId(reg(), kCanonicalDevice, list));

  CanonicalObjectRequest b = Key(kCanonicalDevice, list);
  // Same list address, different native identity. If the list were still an alias of the first
  // device, this request would match that entry and no second device would appear.
  b.native_identity = P(2);
  const uint64_t device_b = Register(b);
  EXPECT_NE(device_a, device_b);
  EXPECT_EQ(2u, Stats().live_devices);
  // The list has been dropped, so the one alias left is P(1): a native identity is recorded among
  // the aliases as well.
  EXPECT_EQ(1u, Entry(device_a)->alias_count);
}

// The generation tells a caller that kept a registration's answer whether registering the same
// request again could change or answer anything else: every change moves it, a repeat does not.
TEST_F(CanonicalRegistryTest, EveryChangeOfTheObjectsMovesTheGenerationAndARepeatDoesNot) {
  // The full request is kept and registered again below, because only an exact repeat must leave
  // the generation alone.
  CanonicalObjectRequest device = Key(kCanonicalDevice, P(1));
  device.native_identity = P(2);
  device.raw_pointer = P(3);
  const uint64_t id = Register(device);
  uint64_t generation = reg().generation;
  EXPECT_EQ(Register(device), id);
  EXPECT_EQ(reg().generation, generation) << "a repeated registration changes nothing";
  EXPECT_EQ(ObserveFeatureBinding(reg(), 1, P(90), P(1), nullptr, nullptr), kCanonicalBindingCreated);
  EXPECT_EQ(reg().generation, generation) << "bindings do not name a device's registration";

  // A named change and the function that makes it. The lambdas capture nothing, which lets them
  // convert to plain function pointers; they work only on the registry passed in.
  struct Change {
    const char* what;
    void (*apply)(CanonicalRegistry&);
  };
  const Change changes[] = {
      {"a new alias", [](CanonicalRegistry& r) {
         // The native identity P(2) finds the device and the unknown key P(4) becomes its new
         // alias.
         CanonicalObjectRequest q = Key(kCanonicalDevice, P(4));
         q.native_identity = P(2);
         RegisterCanonicalObject(r, q, nullptr);
       }},
      {"a flag", [](CanonicalRegistry& r) {
         CanonicalObjectRequest q = Key(kCanonicalDevice, P(1));
         q.flags = kCanonicalFlagHostEvent;
         RegisterCanonicalObject(r, q, nullptr);
       }},
      {"another raw pointer", [](CanonicalRegistry& r) {
         CanonicalObjectRequest q = Key(kCanonicalDevice, P(1));
         // P(4) has been an alias since the first change, so only the stored raw pointer differs
         // here.
         q.raw_pointer = P(4);
         RegisterCanonicalObject(r, q, nullptr);
       }},
      {"another object becoming the last device", [](CanonicalRegistry& r) {
         RegisterCanonicalObject(r, Key(kCanonicalDevice, P(20)), nullptr);
       }},
      {"a merge", [](CanonicalRegistry& r) {
         // Uses the device added by the step before and makes P(20) an alias of the older one,
         // which the next step then drops. The changes build on each other and cannot be reordered
         // freely.
         const uint64_t other = FindCanonicalId(r, kCanonicalDevice, P(20));
         MergeCanonicalEntries(r, FindCanonicalId(r, kCanonicalDevice, P(1)), other);
       }},
      {"a dropped alias", [](CanonicalRegistry& r) { RemoveCanonicalAlias(r, kCanonicalDevice, P(20)); }},
      {"a removal", [](CanonicalRegistry& r) { RemoveCanonicalObject(r, kCanonicalDevice, P(2)); }},
      {"a new entry", [](CanonicalRegistry& r) {
         // The same request as at the start of the test. After the removal it makes a new entry,
         // so the same request can give a different answer.
         CanonicalObjectRequest q = Key(kCanonicalDevice, P(1));
         q.native_identity = P(2);
         q.raw_pointer = P(3);
         RegisterCanonicalObject(r, q, nullptr);
       }},
      {"a new registry", [](CanonicalRegistry& r) { InitCanonicalRegistry(r); }},
  };
  for (const Change& change : changes) {
    change.apply(reg());
    // Each step must raise the value strictly. That includes initialising the registry: a
    // generation reset to an earlier value could match one a caller still holds.
    EXPECT_GT(reg().generation, generation) << change.what;
    generation = reg().generation;
  }
  // Nothing that fails changes anything.
  EXPECT_EQ(RemoveCanonicalObject(reg(), kCanonicalDevice, P(77)), kCanonicalNotFound);
  EXPECT_EQ(RemoveCanonicalAlias(reg(), kCanonicalDevice, P(77)), kCanonicalNotFound);
  // Failed calls must leave it alone, or callers would register again for no reason.
  EXPECT_EQ(reg().generation, generation);
}

// A feature can be seen in use before its creation is seen. The observation then makes the
// binding, and the creation completes it later.
TEST_F(CanonicalRegistryTest, EvaluateBeforeCreateMakesTheBindingOnceThenObservesIt) {
  const uint64_t device = Register(Key(kCanonicalDevice, P(1)));
  uint64_t id = 0;
  // The code differs from plain success, so the caller can tell that this observation made the
  // binding.
  EXPECT_EQ(kCanonicalBindingCreated, ObserveFeatureBinding(reg(), 3, P(40), P(1), nullptr, &id));
  ASSERT_NE(0u, id);
  FeatureBindingEntry b = Binding(id);
  EXPECT_EQ(uint32_t{kBindingFlagFirstSeenAtEvaluate}, b.flags);
  // Type and thread are known only from the creation, so they stay 0 until it arrives.
  EXPECT_EQ(0, b.feature_type);
  EXPECT_EQ(0u, b.thread);
  EXPECT_EQ(1u, b.observations);
  EXPECT_EQ(device, b.device_id);

  uint64_t again = 0;
  // Starts at -1 because 0 is itself a meaningful answer here: the type is not known yet.
  int32_t observed_type = -1;
  EXPECT_EQ(kCanonicalDone, ObserveFeatureBinding(reg(), 3, P(40), P(1), nullptr, &again, &observed_type));
  EXPECT_EQ(id, again);
  EXPECT_EQ(2u, Binding(id).observations);
  EXPECT_EQ(0, observed_type);  // not created yet

  // The creation that arrives afterwards fills in the same binding.
  EXPECT_EQ(kCanonicalDone, RegisterFeatureBinding(reg(), {3, P(40), P(1), nullptr, 1, 99}, &again));
  EXPECT_EQ(id, again);
  b = Binding(id);
  EXPECT_EQ(1, b.feature_type);
  EXPECT_EQ(99u, b.thread);
  // Registering the creation does not count as an observation; the two calls before it did.
  EXPECT_EQ(2u, b.observations);
  // The flag records how the binding was first met, so the later creation does not clear it.
  EXPECT_EQ(uint32_t{kBindingFlagFirstSeenAtEvaluate}, b.flags);
  EXPECT_EQ(id, Stats().last_binding_id);
  // An observation after the creation hands out the created type.
  EXPECT_EQ(kCanonicalDone, ObserveFeatureBinding(reg(), 3, P(40), P(1), nullptr, &again, &observed_type));
  EXPECT_EQ(1, observed_type);
  // A refused observation leaves the out value alone.
  observed_type = -1;
  EXPECT_EQ(kCanonicalBadRequest, ObserveFeatureBinding(reg(), 3, nullptr, P(1), nullptr, &again, &observed_type));
  EXPECT_EQ(-1, observed_type);
}

TEST_F(CanonicalRegistryTest, ObserveConflictsKeepTheCreationDeviceAndUnknownPointersChangeNothing) {
  const uint64_t device_a = Register(Key(kCanonicalDevice, P(1)));
  Register(Key(kCanonicalDevice, P(2)));
  // The binding is created without a queue, so a later observation can supply it.
  const uint64_t queue = Register(Key(kCanonicalQueue, P(3)));
  uint64_t id = 0;
  ASSERT_EQ(kCanonicalDone, RegisterFeatureBinding(reg(), {1, P(40), P(1), nullptr, 1, 1}, &id));

  uint64_t out = 0;
  // Device B is known and differs from the creation device, which makes this a conflict; the id is
  // still given.
  EXPECT_EQ(kCanonicalParentConflict, ObserveFeatureBinding(reg(), 1, P(40), P(2), nullptr, &out));
  EXPECT_EQ(id, out);
  EXPECT_EQ(device_a, Binding(id).device_id);
  EXPECT_EQ(1u, Stats().conflict_count);

  // P(99) belongs to no device, so it cannot contradict the recorded one. The same call still
  // fills in the queue.
  EXPECT_EQ(kCanonicalDone, ObserveFeatureBinding(reg(), 1, P(40), P(99), P(3), nullptr));
  EXPECT_EQ(device_a, Binding(id).device_id);  // unknown device pointer: no change
  EXPECT_EQ(queue, Binding(id).queue_id);      // empty queue id: filled
  EXPECT_EQ(2u, Binding(id).observations);
  EXPECT_EQ(1u, Stats().conflict_count);
}

TEST_F(CanonicalRegistryTest, BindingKeyIsProviderAndHandleAndRemovalFreesIt) {
  const uint64_t device = Register(Key(kCanonicalDevice, P(1)));
  uint64_t first = 0, other_provider = 0, again = 0;
  ASSERT_EQ(kCanonicalDone, RegisterFeatureBinding(reg(), {1, P(40), P(1), nullptr, 1, 1}, &first));
  // The same handle under another provider number is a separate binding.
  ASSERT_EQ(kCanonicalDone, RegisterFeatureBinding(reg(), {2, P(40), nullptr, nullptr, 1, 1}, &other_provider));
  EXPECT_NE(first, other_provider);
  // Re-creation with a device pointer that matches nothing clears the device id.
  ASSERT_EQ(kCanonicalDone, RegisterFeatureBinding(reg(), {1, P(40), P(77), nullptr, 11, 2}, &again));
  // The binding keeps its id but takes the new creation's data. Unlike a parent in an object
  // request, the unknown device pointer is not registered on the spot, so the device id becomes 0.
  EXPECT_EQ(first, again);
  EXPECT_EQ(0u, Binding(first).device_id);
  EXPECT_NE(0u, device);

  EXPECT_EQ(kCanonicalDone, RemoveFeatureBinding(reg(), 1, P(40)));
  // The output pointer may be null when the caller only wants to know whether the binding exists.
  EXPECT_FALSE(FindFeatureBindingById(reg(), first, nullptr));
  EXPECT_TRUE(FindFeatureBindingById(reg(), other_provider, nullptr));
  EXPECT_EQ(kCanonicalNotFound, RemoveFeatureBinding(reg(), 1, P(40)));
  EXPECT_EQ(kCanonicalNotFound, RemoveFeatureBinding(reg(), 0, P(40)));
  EXPECT_EQ(kCanonicalNotFound, RemoveFeatureBinding(reg(), 1, nullptr));
  EXPECT_FALSE(FindFeatureBindingById(reg(), 0, nullptr));

  // A handle reused after release is a new binding.
  ASSERT_EQ(kCanonicalDone, RegisterFeatureBinding(reg(), {1, P(40), nullptr, nullptr, 1, 1}, &again));
  // Ids only grow here, so being above the second binding's id also rules out the first one's.
  EXPECT_GT(again, other_provider);
}

TEST_F(CanonicalRegistryTest, BadBindingRequestsAreRefused) {
  uint64_t id = 0xdead;
  // Provider number 0 and a null handle each make a request invalid, for registering and for
  // observing alike.
  EXPECT_EQ(kCanonicalBadRequest, RegisterFeatureBinding(reg(), {0, P(1), nullptr, nullptr, 1, 1}, &id));
  EXPECT_EQ(0u, id);
  EXPECT_EQ(kCanonicalBadRequest, RegisterFeatureBinding(reg(), {1, nullptr, nullptr, nullptr, 1, 1}, &id));
  EXPECT_EQ(kCanonicalBadRequest, ObserveFeatureBinding(reg(), 0, P(1), nullptr, nullptr, &id));
  EXPECT_EQ(kCanonicalBadRequest, ObserveFeatureBinding(reg(), 1, nullptr, nullptr, nullptr, &id));
  EXPECT_EQ(0u, Stats().live_bindings);
  // None of the four refused calls took an id.
  EXPECT_EQ(1u, reg().next_id);
}

TEST_F(CanonicalRegistryTest, StatsCountLiveObjectsByKindAndDistinctProviders) {
  Register(Key(kCanonicalFactory, P(1)));
  const uint64_t device = Register(Key(kCanonicalDevice, P(2)));
  CanonicalObjectRequest q = Key(kCanonicalQueue, P(3));
  q.device_pointer = P(2);
  const uint64_t queue = Register(q);
  CanonicalObjectRequest sc = Key(kCanonicalSwapchain, P(4));
  sc.factory_pointer = P(1);
  sc.device_pointer = P(2);
  const uint64_t swapchain = Register(sc);
  // Registered directly after the other swapchain and without parents, so it gets the very next
  // id; the last swapchain check relies on this.
  Register(Key(kCanonicalSwapchain, P(5)));
  RemoveCanonicalObject(reg(), kCanonicalSwapchain, P(5));

  // Providers 2, 1, 2, 3 with the first provider-3 binding removed and one provider-3 left.
  uint64_t last = 0;
  RegisterFeatureBinding(reg(), {2, P(10), P(2), nullptr, 1, 1}, nullptr);
  RegisterFeatureBinding(reg(), {1, P(11), nullptr, nullptr, 1, 1}, nullptr);
  RegisterFeatureBinding(reg(), {3, P(12), nullptr, nullptr, 1, 1}, nullptr);
  RegisterFeatureBinding(reg(), {2, P(13), P(2), nullptr, 1, 1}, nullptr);
  RegisterFeatureBinding(reg(), {3, P(14), nullptr, nullptr, 1, 1}, &last);
  // Removes one of the two bindings of provider 3, so that provider must still be counted through
  // the other.
  RemoveFeatureBinding(reg(), 3, P(12));

  const CanonicalRegistryStats s = Stats();
  EXPECT_EQ(1u, s.live_factories);
  EXPECT_EQ(1u, s.live_devices);
  EXPECT_EQ(1u, s.live_queues);
  EXPECT_EQ(1u, s.live_swapchains);
  // Five were registered and one removed. The four left belong to providers 2, 1, 2 and 3, which
  // makes three distinct numbers.
  EXPECT_EQ(4u, s.live_bindings);
  EXPECT_EQ(3u, s.distinct_provider_numbers);
  // Only the two bindings of provider 2 named a device.
  EXPECT_EQ(2u, s.bindings_with_device);
  EXPECT_EQ(0u, s.conflict_count);
  EXPECT_EQ(device, s.last_device_id);
  EXPECT_EQ(queue, s.last_queue_id);
  EXPECT_EQ(swapchain + 1, s.last_swapchain_id);  // the removed one was still the last seen
  EXPECT_EQ(last, s.last_binding_id);
  EXPECT_EQ(FindCanonicalId(reg(), kCanonicalFactory, P(1)), Entry(swapchain)->factory_id);
}

}  // namespace
}  // namespace qvn
