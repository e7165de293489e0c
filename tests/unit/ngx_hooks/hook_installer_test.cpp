// The hook-generation table and the Direct3D 12 entry-hook installer over a scripted port: what
// is attached and published for each discovery, and that every abort and failure leaves the
// slots, the generations and the retained results as they were.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "intercept/ngx_provider/hook_installer.h"
#include "tests/unit/ngx_hooks/scripted_discovery.h"
#include "tests/unit/support/log_capture.h"

namespace {

using namespace qvn;

// Runs the table functions and RunD3D12NgxEntryHookInstall on made-up addresses, so no real module
// is loaded or patched. In the fixture tests, Install queues a discovery result in ScriptedPort
// and runs one installer pass. The pass takes the result through Discover, and the test then
// compares the port's records, the provider slots, the generation table and the installer state.
// Module references are counted in one g_references shared by the whole file, so each fixture test
// has to end with that count back at zero. The plain TEST cases call the table, validation and key
// functions without a port.
void* Addr(uintptr_t value) { return reinterpret_cast<void*>(value); }

// A provider module at `base` with entries at fixed offsets.
NgxExportSet Provider(uintptr_t base, bool evaluate = true, bool evaluate_c = true) {
  // Value initialisation leaves the entries and flags that are not chosen below at null and zero.
  // Provider(0x100000) has Create at 0x100010, Release at 0x100020, EvaluateFeature at 0x100030
  // and EvaluateFeature_C at 0x100040.
  NgxExportSet set{};
  set.module = Addr(base);
  set.create_feature = Addr(base + 0x10);
  set.release_feature = Addr(base + 0x20);
  if (evaluate) {
    set.evaluate_feature = Addr(base + 0x30);
    set.has_evaluate_feature = 1;
  }
  if (evaluate_c) {
    set.evaluate_feature_c = Addr(base + 0x40);
    set.has_evaluate_feature_c = 1;
  }
  return set;
}

// The held modules of a result refer to this view, so it has to outlive every retained result;
// namespace scope ensures that. The count carries over from one test to the next unless TearDown
// brings it back to zero.
qvntest::ReferenceCountingView g_references;

// The default token equals what the port's LoaderGeneration and TokenCallback return, so the
// result reads as a scan during which the loader did not change.
NgxDiscoveryResult Found(std::vector<NgxExportSet> sets, uint64_t token = 7) {
  return qvntest::FoundResult(sets, g_references, token);
}

// Both values are copied out of the attachment entry, because a successful transaction overwrites
// the genuine word the entry points to.
struct Attached {
  void* genuine;  // the target the genuine word held
  void* detour;
};

class ScriptedPort : public InstallerPort {
 public:
  bool gate = true;
  bool pin = true;
  // A value other than zero is returned by AttachAndCommit as the error code, after the entries
  // have been recorded but before a genuine word is changed.
  long transaction_result = 0;
  uint8_t revalidation = 0;
  // Has to return to zero on every way out of a pass, including those where a port call throws;
  // TearDown checks it.
  int lock_depth = 0;
  // Stays 0 until SetProcessedGeneration is called, so 0 after a pass shows that the pass did not
  // record its scan as processed.
  uint64_t processed = 0;
  int armed_calls = 0;
  // Taken from the front, one per Discover call. A result that a pass never asked for stays queued
  // and would be served to the next pass.
  std::deque<NgxDiscoveryResult> discoveries;
  // Cleared only when a new transaction starts. A pass that stops earlier leaves the previous
  // entries here, so a test that expects no attachment clears the list first.
  std::vector<Attached> attached;  // of the last transaction
  NgxDiscoveryRequest last_query{};
  std::vector<DiscoveryExclusionEntry> last_exclusions;  // the query's own array is the installer's
  // The port call that runs out of memory: "snapshot", "discover" or "revalidate".
  std::string out_of_memory_in;

  void ThrowIfOutOfMemory(const char* call) const {
    if (out_of_memory_in == call) throw std::bad_alloc();
  }

  bool PassesGate() override { return gate; }
  void EnterInstallLock() override { ++lock_depth; }
  void LeaveInstallLock() override { --lock_depth; }
  uint64_t LoaderGeneration() override { return 7; }
  std::vector<DiscoveryOverrideEntry> SnapshotOverrides(uint64_t) override {
    ThrowIfOutOfMemory("snapshot");
    return {};
  }
  void* AddonModuleHandle() override { return Addr(0xADD0000); }
  // The lambda captures nothing, which is what lets it convert to the plain function pointer the
  // interface asks for.
  uint64_t (*TokenCallback())(uint64_t) override {
    return [](uint64_t) -> uint64_t { return 7; };
  }
  NgxDiscoveryResult Discover(const NgxDiscoveryRequest& query) override {
    last_query = query;
    // The copied last_query still points at the installer's exclusion array, so after the call
    // only this copy of the entries may be read.
    last_exclusions.assign(query.exclusions, query.exclusions + query.exclusion_count);
    // Throws after the query is recorded but before a result is taken, so the queued result is
    // still there afterwards and the test has to clear it.
    ThrowIfOutOfMemory("discover");
    // An empty queue yields a default result, which is an outcome other than found, instead of
    // reading the front of an empty deque.
    if (discoveries.empty()) return NgxDiscoveryResult{};
    NgxDiscoveryResult next = std::move(discoveries.front());
    discoveries.pop_front();
    return next;
  }
  // A changed result is emptied, as RevalidateNgxDiscovery does.
  uint8_t Revalidate(NgxDiscoveryResult& result, const NgxDiscoveryRequest&) override {
    ThrowIfOutOfMemory("revalidate");
    // Assigning an empty result also destroys the held module set, so the installer cannot retain
    // this result or read its sets after a changed revalidation.
    if (revalidation != 0) result = NgxDiscoveryResult{};
    return revalidation;
  }
  void SetProcessedGeneration(uint64_t token) override { processed = token; }
  bool PinAddon() override { return pin; }
  void MarkArmed() override { ++armed_calls; }
  long OpenThreads() override { return 0; }
  long AttachAndCommit(const ProviderHookAttachment* entries, size_t count) override {
    attached.clear();
    // The targets are read before the loop below replaces them. Recording comes ahead of the
    // failure return, so a test can also see what a failed transaction tried to attach.
    for (size_t i = 0; i < count; ++i) attached.push_back(Attached{*entries[i].genuine, entries[i].detour});
    // Returning here leaves every genuine word as the installer wrote it, so any slot value that
    // has to be put back is the installer's own work.
    if (transaction_result != 0) return transaction_result;
    // The engine replaces every genuine word with its trampoline.
    for (size_t i = 0; i < count; ++i) *entries[i].genuine = Trampoline(*entries[i].genuine);
    return 0;
  }
  void CloseThreads() override {}
  void* EntryThunk(size_t slot, uint32_t bit) override { return Thunk(slot, bit); }

  // The offsets keep the address ranges apart: a target at 0x100030 gets the trampoline 0x7100030,
  // while thunks start at 0x9000000. A mix-up of target, trampoline and detour therefore shows as
  // a wrong value.
  static void* Trampoline(void* target) { return Addr(reinterpret_cast<uintptr_t>(target) + 0x7000000); }
  // Slots lie 0x100 apart and the entry bit is added, so each slot and entry pair has its own
  // address; slot 1 with bit 2 gives 0x9000102.
  static void* Thunk(size_t slot, uint32_t bit) { return Addr(0x9000000 + slot * 0x100 + bit); }
};

class D3D12EntryHookInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table is set up before any pass, as the installer is handed a table that already holds
    // the empty generation 0. The captured log is shared between tests and has to start empty.
    InitHookGenerationTable(&table);
    qvntest::ClearCapturedLog();
  }
  void TearDown() override {
    // The state holds retained results as raw pointers and the fixture frees them. This has to
    // come before the reference check, since deleting a result is what gives its module references
    // back.
    for (size_t i = 0; i < state.retained_count; ++i) delete state.retained[i];
    EXPECT_EQ(0, g_references.live);
    EXPECT_EQ(0, port.lock_depth);
  }
  // Returns what the installer reports, which is whether hooks are in force and not whether this
  // pass added any. After a first success, a pass that fails or is refused still returns true.
  bool Install(NgxDiscoveryResult outcome) {
    port.discoveries.push_back(std::move(outcome));
    return RunD3D12NgxEntryHookInstall(port, table, slots, state);
  }
  // Copies each slot into plain values, so that a state taken before a pass can be compared as a
  // whole with the state after it.
  std::vector<D3D12ProviderSlotValues> SlotValues() const {
    std::vector<D3D12ProviderSlotValues> out;
    for (const D3D12ProviderSlot& slot : slots) out.push_back(slot.Load());
    return out;
  }

  HookGenerationTable table;
  D3D12ProviderSlot slots[kD3D12ProviderSlotCount];
  D3D12NgxInstallerState state;
  ScriptedPort port;
};

TEST(HookGenerationTable, AppendsCommitsAndDiscardsOnlyThePendingLastGeneration) {
  HookGenerationTable table;
  InitHookGenerationTable(&table);
  // Generation 0 is the empty one made by the initialiser, so a count of 1 means that nothing has
  // been hooked yet.
  EXPECT_EQ(1u, table.generation_count.load());
  EXPECT_FALSE(IsSlotInCurrentHookGeneration(&table, 0));

  HookedExportSet set = ToHookedExportSet(Provider(0x100000));
  HookGenerationTicket first;
  ASSERT_TRUE(BeginHookGeneration(&table, &set, 1, &first));
  EXPECT_EQ(1u, first.generation_index);
  EXPECT_EQ(1, first.pending);
  EXPECT_FALSE(IsSlotInCurrentHookGeneration(&table, 0)) << "a pending generation is not current";
  CommitHookGeneration(&table, &first);
  EXPECT_TRUE(IsSlotInCurrentHookGeneration(&table, 0));
  EXPECT_FALSE(IsSlotInCurrentHookGeneration(&table, 1));

  HookedExportSet two[2] = {set, ToHookedExportSet(Provider(0x200000))};
  HookGenerationTicket second;
  ASSERT_TRUE(BeginHookGeneration(&table, two, 2, &second));
  // Begin raised the count from 2 to 3 and discard takes it back to 2. The current index was never
  // moved to 2, so generation 1 with its single set stays in force.
  DiscardHookGeneration(&table, &second);
  EXPECT_EQ(0, second.pending);
  EXPECT_EQ(2u, table.generation_count.load());
  EXPECT_EQ(1u, table.current_index.load());
  HookGeneration current;
  uint64_t index = 0;
  CopyCurrentHookGeneration(&table, &current, &index);
  EXPECT_EQ(1u, index);
  EXPECT_EQ(1u, current.count);

  // Committing a ticket that is no longer pending, or generation 0, changes nothing.
  CommitHookGeneration(&table, &second);
  // Index 0 with the pending flag set by hand: the flag alone must not be enough to make the empty
  // generation current again.
  HookGenerationTicket zero{0, 1};
  CommitHookGeneration(&table, &zero);
  EXPECT_EQ(1u, table.current_index.load());

  // 17 generations at most.
  for (uint64_t g = 2; g < kHookGenerationCapacity; ++g) {
    // Generations 0 and 1 exist already, so g runs from 2 to 16 and the last commit fills the
    // final place, index 16.
    HookGenerationTicket t;
    ASSERT_TRUE(BeginHookGeneration(&table, &set, 1, &t));
    CommitHookGeneration(&table, &t);
  }
  // Starts out pending with an index, so the check for 0 below proves that a refused Begin resets
  // the ticket instead of leaving old content that could be committed.
  HookGenerationTicket full{5, 1};
  EXPECT_FALSE(BeginHookGeneration(&table, &set, 1, &full));
  EXPECT_EQ(0, full.pending);
  EXPECT_EQ(16u, table.current_index.load());
}

TEST(HookGenerationTable, RefusesInvalidSetsWithoutAppending) {
  HookGenerationTable table;
  InitHookGenerationTable(&table);
  HookedExportSet good = ToHookedExportSet(Provider(0x100000));
  HookedExportSet wrong_flag = good;
  wrong_flag.separate_evaluate_c_detour = 0;  // EvaluateFeature_C has its own address
  // The valid set comes first, so a refusal shows that one bad set rejects the whole batch and not
  // just itself.
  HookedExportSet sets[2] = {good, wrong_flag};
  HookGenerationTicket ticket;
  EXPECT_FALSE(BeginHookGeneration(&table, sets, 2, &ticket));
  EXPECT_FALSE(BeginHookGeneration(&table, nullptr, 1, &ticket));
  // One set more than the eight provider slots.
  HookedExportSet nine[9] = {good, good, good, good, good, good, good, good, good};
  EXPECT_FALSE(BeginHookGeneration(&table, nine, 9, &ticket));
  EXPECT_EQ(1u, table.generation_count.load());
  // The place the next generation would use is still empty, so the refused batch left no partly
  // written sets behind.
  EXPECT_EQ(0u, table.generations[1].count);
}

TEST(HookedExportSetValidation, AcceptsOnlyUsableSets) {
  struct Case {
    const char* name;
    NgxExportSet set;
    bool valid;
    // The expected flag is 1 only where EvaluateFeature_C has an address that differs from
    // EvaluateFeature, which is when it needs a detour of its own.
    uint8_t separate;
  };
  NgxExportSet no_module = Provider(0x100000);
  no_module.module = nullptr;
  NgxExportSet create_is_release = Provider(0x100000);
  create_is_release.release_feature = create_is_release.create_feature;
  NgxExportSet null_evaluate_c = Provider(0x100000);
  null_evaluate_c.evaluate_feature_c = nullptr;
  NgxExportSet alias = Provider(0x100000);
  alias.evaluate_feature_c = alias.evaluate_feature;
  const Case cases[] = {
      {"complete", Provider(0x100000), true, 1},
      {"evaluate only", Provider(0x100000, true, false), true, 0},
      {"evaluate_c only", Provider(0x100000, false, true), true, 1},
      {"one address for both evaluates", alias, true, 0},
      {"no evaluate at all", Provider(0x100000, false, false), false, 0},
      {"no module", no_module, false, 0},
      {"create equals release", create_is_release, false, 0},
      {"evaluate_c flagged but null", null_evaluate_c, false, 0},
  };
  for (const Case& c : cases) {
    HookedExportSet out;
    // Fills the output with a non-zero pattern, so that a null module after a refusal can only
    // come from the validation clearing it.
    std::memset(&out, 0xCC, sizeof(out));
    EXPECT_EQ(c.valid, ValidateHookedExportSet(ToHookedExportSet(c.set), &out)) << c.name;
    if (c.valid) {
      EXPECT_EQ(c.separate, out.separate_evaluate_c_detour) << c.name;
    } else {
      EXPECT_EQ(nullptr, out.module) << c.name << ": the output is zeroed";
    }
  }
}

TEST(NgxEntryKeys, FeatureKeysCompareSlotAndHandle) {
  // Only the addresses matter: a and b hold equal values, yet they are two different handles.
  int a = 0, b = 0;
  EXPECT_TRUE(FeatureKeyEquals(2, &a, 2, &a));
  EXPECT_FALSE(FeatureKeyEquals(2, &a, 3, &a));
  EXPECT_FALSE(FeatureKeyEquals(2, &a, 2, &b));
}

TEST_F(D3D12EntryHookInstaller, OneAddressForBothEvaluatesIsDetouredOnceThroughTheEvaluateThunk) {
  NgxExportSet alias = Provider(0x100000);
  alias.evaluate_feature_c = alias.evaluate_feature;
  ASSERT_TRUE(Install(Found({alias})));

  // Four entries are flagged but only three addresses are distinct. Attaching EvaluateFeature_C as
  // well would detour the same address a second time.
  ASSERT_EQ(3u, port.attached.size());  // Create, Release, Evaluate, in that order
  EXPECT_EQ(alias.create_feature, port.attached[0].genuine);
  EXPECT_EQ(ScriptedPort::Thunk(0, kNgxEntryCreateFeature), port.attached[0].detour);
  EXPECT_EQ(alias.release_feature, port.attached[1].genuine);
  EXPECT_EQ(ScriptedPort::Thunk(0, kNgxEntryReleaseFeature), port.attached[1].detour);
  EXPECT_EQ(alias.evaluate_feature, port.attached[2].genuine);
  EXPECT_EQ(ScriptedPort::Thunk(0, kNgxEntryEvaluateFeature), port.attached[2].detour);

  const D3D12ProviderSlotValues slot = slots[0].Load();
  // Bits 1, 2 and 4 stand for the three attached entries; bit 8 for EvaluateFeature_C stays clear
  // because it has no detour of its own.
  EXPECT_EQ(7u, slot.hooked_entries);
  // The shared address is still recorded as the target of EvaluateFeature_C, while its genuine
  // pointer stays null since no trampoline was made for it.
  EXPECT_EQ(alias.evaluate_feature, slot.evaluate_feature_c_target);
  EXPECT_EQ(nullptr, slot.genuine_evaluate_feature_c);
  EXPECT_EQ(ScriptedPort::Trampoline(alias.evaluate_feature), slot.genuine_evaluate_feature);
  EXPECT_EQ(ScriptedPort::Trampoline(alias.create_feature), slot.genuine_create_feature);
  EXPECT_TRUE(IsSlotInCurrentHookGeneration(&table, 0));
  EXPECT_EQ(1u, state.last_committed_index.load());
  EXPECT_EQ(kInstallerIdleHooked, state.run_state.load());
  EXPECT_EQ(1, port.armed_calls);
  EXPECT_EQ(7u, port.processed);

  // The request: tiered, the add-on by handle first, then the thirteen names.
  EXPECT_EQ(kDiscoveryTiered, port.last_query.mode);
  ASSERT_EQ(kDiscoveryExclusionCount, port.last_query.exclusion_count);
  // The port's snapshot was empty, and an empty list is passed on as a null pointer.
  EXPECT_EQ(nullptr, port.last_query.overrides);
  EXPECT_EQ(Addr(0xADD0000), port.last_exclusions[0].module);
  EXPECT_EQ(nullptr, port.last_exclusions[0].name);
  EXPECT_EQ(std::wstring(L"quorvane.addon64"), port.last_exclusions[1].name);
  EXPECT_EQ(std::wstring(L"lumbrel.addon64"), port.last_exclusions[13].name);

  EXPECT_TRUE(qvntest::LogContains(
      "CP158 native-NGX entry hooks committed for 1 canonical owner group(s), decisiveTier=1 retainedModules=1; weaker "
      "provider tiers remain game-owned; callback delivery is reported separately"));
  EXPECT_TRUE(qvntest::LogContains("CP158 native-NGX owner[0] PASS path=C:\\game\\nvngx_dlss.dll owner="));

  EXPECT_EQ(1, g_references.live) << "the retained result keeps the provider loaded";

  // The same group again changes nothing and still reports success; that result's references go
  // back.
  ASSERT_TRUE(Install(Found({alias})));
  // The second result raised the live count to 2 while the pass ran. With nothing to attach there
  // is no commit, so that result is not retained and the count drops back to 1.
  EXPECT_EQ(1u, table.current_index.load());
  EXPECT_EQ(1u, state.retained_count);
  EXPECT_EQ(1, g_references.live);
}

TEST_F(D3D12EntryHookInstaller, AnAddedEvaluateCAttachesOnlyThatEntryInANewGeneration) {
  ASSERT_TRUE(Install(Found({Provider(0x100000, true, false)})));
  EXPECT_EQ(7u, slots[0].hooked_entries.load());
  NgxExportSet full = Provider(0x100000);
  ASSERT_TRUE(Install(Found({full})));
  // The list covers the last transaction only, so one entry means that the three already hooked
  // entries were not attached again.
  ASSERT_EQ(1u, port.attached.size());
  EXPECT_EQ(full.evaluate_feature_c, port.attached[0].genuine);
  EXPECT_EQ(ScriptedPort::Thunk(0, kNgxEntryEvaluateFeatureC), port.attached[0].detour);
  // The new bit 8 is added to the earlier 7.
  EXPECT_EQ(15u, slots[0].hooked_entries.load());
  EXPECT_EQ(2u, table.current_index.load());
  EXPECT_EQ(ScriptedPort::Trampoline(full.evaluate_feature_c), slots[0].genuine_evaluate_feature_c.load());
  // The entries hooked before keep their trampolines.
  EXPECT_EQ(ScriptedPort::Trampoline(full.evaluate_feature), slots[0].genuine_evaluate_feature.load());
  // Each commit retains the result it was built from, even when the module is the same as before.
  EXPECT_EQ(2u, state.retained_count);
}

TEST_F(D3D12EntryHookInstaller, AbortsPublishNothingAndLogNothing) {
  ASSERT_TRUE(Install(Found({Provider(0x100000)})));
  const auto before = SlotValues();
  qvntest::ClearCapturedLog();

  struct Case {
    const char* name;
    NgxExportSet set;
  };
  NgxExportSet moved_evaluate = Provider(0x100000);
  // Module, Create and Release still match slot 0, but EvaluateFeature is now at 0x100050 and not
  // 0x100030. The group is neither the hooked one nor a new one, so the pass stops.
  moved_evaluate.evaluate_feature = Addr(0x100050);
  NgxExportSet invalid = Provider(0x300000, false, false);
  const Case cases[] = {{"EvaluateFeature moved for the same module and entries", moved_evaluate},
                        {"invalid set", invalid}};
  for (const Case& c : cases) {
    // Needed because the port clears the list only when a transaction starts; otherwise the
    // entries of the first commit would still be here.
    port.attached.clear();
    EXPECT_TRUE(Install(Found({c.set}))) << c.name << ": returns whether anything was hooked before";
    EXPECT_TRUE(port.attached.empty()) << c.name;
    EXPECT_EQ(before, SlotValues()) << c.name;
    EXPECT_EQ(1u, table.current_index.load()) << c.name;
    EXPECT_EQ(2u, table.generation_count.load()) << c.name;
    EXPECT_EQ(1u, state.retained_count) << c.name;
    EXPECT_EQ(kInstallerIdleHooked, state.run_state.load()) << c.name;
  }
  // The provider at 0x200000 is valid and would get a slot, so the refused pin is the only thing
  // that stops this pass, and it does so before anything is attached.
  port.pin = false;
  EXPECT_TRUE(Install(Found({Provider(0x200000)})));
  EXPECT_TRUE(port.attached.empty());
  EXPECT_EQ(1u, table.current_index.load());
  EXPECT_TRUE(qvntest::CapturedLogLines().empty());
}

TEST_F(D3D12EntryHookInstaller, DiscoveryOutcomesOtherThanFoundInstallNothing) {
  port.gate = false;
  EXPECT_FALSE(Install(Found({Provider(0x100000)})));
  EXPECT_EQ(1u, port.discoveries.size()) << "the gate refuses before discovery";
  // Drops the result the gate left unread. It would otherwise be served first to the next pass,
  // ahead of the changed result.
  port.discoveries.clear();
  port.gate = true;

  NgxDiscoveryResult changed;
  changed.status = kDiscoveryStatusChanged;
  changed.end_token = 9;
  EXPECT_FALSE(Install(std::move(changed)));
  EXPECT_EQ(0u, port.processed) << "a scan the loader raced leaves the processed generation as it was";

  NgxDiscoveryResult nothing;
  // The status keeps its default, so this is a completed scan that found no provider. Its end
  // token is recorded as processed all the same, unlike that of the raced scan above.
  nothing.end_token = 11;
  EXPECT_FALSE(Install(std::move(nothing)));
  EXPECT_EQ(11u, port.processed);
  EXPECT_EQ(kInstallerIdleNothingHooked, state.run_state.load());
  EXPECT_EQ(0, port.armed_calls);
}

TEST_F(D3D12EntryHookInstaller, ATransactionFailureRestoresEverySlotAndDropsThePendingGeneration) {
  ASSERT_TRUE(Install(Found({Provider(0x100000, true, false)})));
  const auto before = SlotValues();
  // The pass under test has work in both a hooked slot and a free one: slot 0 gains one entry and
  // slot 1 gets four. Both kinds of change have to be undone when the transaction returns 5.
  port.transaction_result = 5;
  EXPECT_TRUE(Install(Found({Provider(0x100000), Provider(0x200000)})));
  EXPECT_EQ(5u, port.attached.size()) << "EvaluateFeature_C of slot 0 and four entries of slot 1 were tried";
  EXPECT_EQ(before, SlotValues());
  EXPECT_EQ(1u, table.current_index.load());
  EXPECT_EQ(2u, table.generation_count.load());
  EXPECT_EQ(1u, state.retained_count);
  // The failed result held references to two modules, which made three live during the pass; only
  // the one of the first commit remains.
  EXPECT_EQ(1, g_references.live) << "the failed result gave its module references back";
  EXPECT_EQ(kInstallerIdleHooked, state.run_state.load());
  EXPECT_TRUE(qvntest::LogContains(
      "CP106 native-NGX entry-hook transaction failed: win32=5 attempt=1; no new installation state was published; "
      "previous hooks remain active and discovery will retry"));

  // A changed revalidation is a failure too (ERROR_RETRY), and a later pass succeeds.
  port.transaction_result = 0;
  // Any value other than zero counts as changed. The installer reports it as error 1237, and the
  // attempt number goes on from the failed transaction above.
  port.revalidation = 3;
  EXPECT_TRUE(Install(Found({Provider(0x200000)})));
  EXPECT_TRUE(qvntest::LogContains("win32=1237 attempt=2"));
  EXPECT_EQ(before, SlotValues());
  port.revalidation = 0;
  EXPECT_TRUE(Install(Found({Provider(0x200000)})));
  EXPECT_EQ(2u, table.current_index.load()) << "the discarded generation's index is reused";
  // The new provider takes the next free slot beside slot 0, although this discovery lists only
  // the module at 0x200000.
  EXPECT_TRUE(IsSlotInCurrentHookGeneration(&table, 1));
}

TEST_F(D3D12EntryHookInstaller, AfterSixteenCommitsTheHooksStayAndExhaustionIsLoggedOnce) {
  // Eight groups with EvaluateFeature, one commit each, then EvaluateFeature_C for each: the
  // sixteen changes the table can hold.
  for (uintptr_t i = 0; i < 8; ++i) {
    std::vector<NgxExportSet> sets;
    // Pass i lists the groups hooked so far plus one new group, so every pass has exactly one
    // change to commit.
    for (uintptr_t j = 0; j <= i; ++j) sets.push_back(Provider(0x100000 * (j + 1), true, false));
    ASSERT_TRUE(Install(Found(sets))) << i;
  }
  for (uintptr_t i = 0; i < 8; ++i) {
    // Each of these passes lists a single group and adds one entry to its slot. The groups missing
    // from the discovery keep their hooks, as the check of all eight slots below shows.
    ASSERT_TRUE(Install(Found({Provider(0x100000 * (i + 1))}))) << i;
  }
  EXPECT_EQ(16u, table.current_index.load());
  EXPECT_EQ(16u, state.retained_count);
  for (const D3D12ProviderSlot& slot : slots) EXPECT_EQ(15u, slot.hooked_entries.load());
  const auto before = SlotValues();

  qvntest::ClearCapturedLog();
  EXPECT_TRUE(Install(Found({Provider(0x900000)})));
  // A different provider from the one before, so the single log line shows that the exhaustion is
  // not reported again for each new module.
  EXPECT_TRUE(Install(Found({Provider(0xA00000)})));
  EXPECT_EQ(before, SlotValues());
  EXPECT_EQ(16u, table.current_index.load());
  const auto lines = qvntest::CapturedLogLines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("CP106 native-NGX entry-hook capacity exhausted: all eight provider slots "
                                             "are in use; newly discovered providers stay game-owned"));
}

TEST_F(D3D12EntryHookInstaller, ModuleCountsAsHookedOnlyOnceItsCommitIsRecordedAndArmed) {
  NgxExportSet set = Provider(0x100000);
  ASSERT_TRUE(Install(Found({set})));
  // The last argument says whether the hooks are armed; with false the same module does not count,
  // even though its commit is recorded.
  EXPECT_TRUE(IsD3D12ProviderModuleHooked(table, state, set.module, true));
  EXPECT_FALSE(IsD3D12ProviderModuleHooked(table, state, set.module, false));
  EXPECT_FALSE(IsD3D12ProviderModuleHooked(table, state, Addr(0x200000), true));
  EXPECT_FALSE(IsD3D12ProviderModuleHooked(table, state, nullptr, true));
  // The table still has generation 1 as current, so this reproduces the moment between the commit
  // and the write of the index.
  state.last_committed_index.store(0);  // committed, but the index not yet written
  EXPECT_FALSE(IsD3D12ProviderModuleHooked(table, state, set.module, true));

  EXPECT_TRUE(IsPublishedD3D12ProviderEntry(&table, slots, set.evaluate_feature_c));
  EXPECT_FALSE(IsPublishedD3D12ProviderEntry(&table, slots, nullptr));
  // One byte past Create at 0x100010: an address has to match an entry exactly, and lying inside
  // the module is not enough.
  EXPECT_FALSE(IsPublishedD3D12ProviderEntry(&table, slots, Addr(0x100011)));
}

TEST_F(D3D12EntryHookInstaller, TheCapacityLineNamesTheRealCauseAndARealExhaustionIsStillSaid) {
  std::vector<NgxExportSet> five;
  for (uintptr_t j = 1; j <= 5; ++j) five.push_back(Provider(0x100000 * j));
  // All five groups go into one generation, so the index is 1 and not 5.
  ASSERT_TRUE(Install(Found(five)));
  const auto before = SlotValues();
  qvntest::ClearCapturedLog();

  // Four new groups beside five hooked ones: three slots are free, so none of the four is hooked.
  std::vector<NgxExportSet> four;
  for (uintptr_t j = 6; j <= 9; ++j) four.push_back(Provider(0x100000 * j));
  EXPECT_TRUE(Install(Found(four)));
  // Runs the same refusal a second time to show that it is logged once and that the slots stay
  // unchanged on both passes.
  EXPECT_TRUE(Install(Found(four)));
  EXPECT_EQ(before, SlotValues());
  EXPECT_EQ(1u, table.current_index.load());
  std::vector<std::string> lines = qvntest::CapturedLogLines();
  ASSERT_EQ(1u, lines.size()) << "the same refusal on the next pass is not repeated";
  EXPECT_EQ(
      "CP106 native-NGX entry-hook capacity exceeded: discovery found 4 new provider group(s) but only 3 of the eight "
      "provider slots are free (5 in use); none of the new groups is hooked, they stay game-owned and the hooks in "
      "force remain active",
      lines[0]);
  EXPECT_EQ(std::string::npos, lines[0].find("all eight provider slots are in use"));

  // Three of them fit; after that every slot is in use, and a further provider is a real
  // exhaustion, said although a capacity line was written before.
  ASSERT_TRUE(Install(Found({four[0], four[1], four[2]})));
  EXPECT_EQ(2u, table.current_index.load());
  qvntest::ClearCapturedLog();
  EXPECT_TRUE(Install(Found({Provider(0xA00000)})));
  EXPECT_TRUE(Install(Found({Provider(0xB00000)})));
  lines = qvntest::CapturedLogLines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("CP106 native-NGX entry-hook capacity exhausted: all eight provider "
                                             "slots are in use; newly discovered providers stay game-owned"));
}

TEST_F(D3D12EntryHookInstaller, OutOfMemoryInThePortsDiscoveryCallsPublishesNothing) {
  ASSERT_TRUE(Install(Found({Provider(0x100000)})));
  const auto before = SlotValues();
  qvntest::ClearCapturedLog();

  for (const char* call : {"discover", "revalidate"}) {
    port.out_of_memory_in = call;
    EXPECT_TRUE(Install(Found({Provider(0x100000), Provider(0x200000)}))) << call << ": hooked before";
    // For "discover" the queued result was never taken and has to be dropped, or the next pass
    // would receive it and the reference count below would be too high. For "revalidate" the queue
    // is already empty.
    port.discoveries.clear();
    EXPECT_EQ(before, SlotValues()) << call;
    EXPECT_EQ(1u, table.current_index.load()) << call;
    EXPECT_EQ(2u, table.generation_count.load()) << call;
    EXPECT_EQ(1u, state.retained_count) << call;
    EXPECT_EQ(kInstallerIdleHooked, state.run_state.load()) << call;
    EXPECT_EQ(0, port.lock_depth) << call;
    EXPECT_EQ(1, g_references.live) << call << ": only the retained result holds references";
  }
  // The number in brackets counts failed allocations across both calls, so the revalidation
  // failure below carries #2.
  EXPECT_TRUE(qvntest::LogContains("native-NGX entry-hook discovery failed: out of memory (#1); nothing new was "
                                   "published, the hooks in force remain active and discovery will retry"));
  EXPECT_TRUE(qvntest::LogContains("native-NGX entry-hook revalidation failed: out of memory (#2)"));
  // Running out of memory while revalidating is also reported as a failed transaction, with error
  // 8. It is attempt 1 because the earlier discovery failure never got that far.
  EXPECT_TRUE(qvntest::LogContains("CP106 native-NGX entry-hook transaction failed: win32=8 attempt=1"));

  // Without the observation snapshot the scan runs without overrides and still installs.
  port.out_of_memory_in = "snapshot";
  // A failed snapshot does not end the pass: the result is taken, attached and committed as
  // generation 2.
  EXPECT_TRUE(Install(Found({Provider(0x200000)})));
  EXPECT_EQ(nullptr, port.last_query.overrides);
  EXPECT_EQ(2u, table.current_index.load());
  EXPECT_TRUE(IsSlotInCurrentHookGeneration(&table, 1));
}

TEST_F(D3D12EntryHookInstaller, AModulePathFromOutsideStaysOnItsOwnLogLine) {
  // The path holds a non-ASCII letter, a line break followed by text shaped like a log entry, and
  // a control character. Written out raw, it would look like a second line in the log.
  const wchar_t* path = L"C:\\Spiel\u00e9\r\n12:00:00.000  CP158 forged\x01\\nvngx_dlss.dll";
  ASSERT_TRUE(Install(qvntest::FoundResult({Provider(0x100000)}, g_references, 7, 1, path)));
  const std::vector<std::string> lines = qvntest::CapturedLogLines();
  // The commit line and the owner line; a third one would mean that the line break in the path had
  // split the entry.
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos,
            lines[1].find("CP158 native-NGX owner[0] PASS path=C:\\Spiel\\u00E9\\r\\n12:00:00.000  CP158 forged\\x01\\nvngx_dlss.dll "
                          "owner="))
      << lines[1];
  // The escaped text contains a backslash and a letter, so only a raw carriage return, line feed
  // or control character fails this check.
  for (const std::string& line : lines) EXPECT_EQ(std::string::npos, line.find_first_of("\r\n\x01"));
}

}  // namespace
