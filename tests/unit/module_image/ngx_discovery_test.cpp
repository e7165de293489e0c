/*
 * Runs NGX runtime discovery and its re-check against an in-memory process whose modules, paths,
 * export targets and loader generation a test can script. A Discovery object bundles that process,
 * a token counter and the override and exclusion lists; Run scans with them, and Revalidate
 * re-checks an earlier result against their present state. A typical test builds a few modules,
 * scans, changes the process or the token, and compares the reported status with the references
 * the fake process still counts. The Discovery must outlive its results, because a result that
 * holds modules gives its references back when it is destroyed.
 */
#include "intercept/modules/ngx_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/unit/module_image/fake_process.h"

namespace {

using namespace qvntest;
using qvn::ModuleHandle;
using qvn::NgxDiscoveryRequest;
using qvn::NgxDiscoveryResult;

// The bases lie 0x10000000 apart, so the address windows that ReadInside tests for two modules
// cannot overlap while kImageSize stays below that distance.
constexpr std::uintptr_t kA = 0x180000000;
constexpr std::uintptr_t kB = 0x190000000;
constexpr std::uintptr_t kC = 0x1A0000000;
constexpr std::uintptr_t kD = 0x1B0000000;
ModuleHandle H(std::uintptr_t v) { return reinterpret_cast<ModuleHandle>(v); }
void* P(std::uintptr_t v) { return reinterpret_cast<void*>(v); }

const std::wstring kDriverStore = L"C:\\Windows\\System32\\DriverStore\\FileRepository\\";

const std::vector<std::string> kAllFour = {"NVSDK_NGX_D3D12_CreateFeature", "NVSDK_NGX_D3D12_EvaluateFeature",
                                           "NVSDK_NGX_D3D12_ReleaseFeature", "NVSDK_NGX_D3D12_EvaluateFeature_C"};

// Gives entry k its own 0x10-byte slot, one slot into .text: Code(kA, 0) is kA + kTextRva + 0x10
// and Code(kA, 3) is kA + kTextRva + 0x40. Two modules whose exports answer with the same
// addresses count as one implementation, which is how a forwarder is made.
std::uintptr_t Code(std::uintptr_t base, std::size_t k) { return base + kTextRva + 0x10 * (k + 1); }

// A process whose module list is its fake modules, with a scriptable failure in any call.
class FakeSystem : public qvn::ModuleDiscoverySystem {
 public:
  class Process : public FakeProcess {
   public:
    // The hook runs ahead of the lookup, so a hook that throws leaves *path unwritten and the
    // exception goes straight into the code under test.
    bool GetModulePath(ModuleHandle module, std::wstring* path) override {
      if (on_path) on_path();
      return FakeProcess::GetModulePath(module, path);
    }
    std::function<void()> on_path;
  };

  qvn::ProcessView& View() override { return process; }
  qvn::ModuleEnumeration EnumerateModules() override {
    qvn::ModuleEnumeration e;
    // A nonzero error leaves the handle list empty; with 0 the list follows the iteration order of
    // process.modules.
    e.error = enumeration_error;
    if (e.error == 0) {
      for (const auto& [base, m] : process.modules) e.handles.push_back(H(base));
    }
    return e;
  }
  // The prefix is fixed and the call succeeds each time; the modules in these tests live under
  // C:\Game, outside it.
  bool GetDriverStorePrefix(std::wstring* prefix) override {
    *prefix = kDriverStore;
    return true;
  }

  // A module exporting `names`, entry k resolving to `target`'s .text (itself by default).
  FakeModule& AddRuntime(std::uintptr_t base, std::wstring path, std::uintptr_t target = 0,
                         const std::vector<std::string>& names = kAllFour) {
    FakeModule& m = process.AddModule(base, BuildImage(names), std::move(path));
    // The lookup answers cover the four names whatever `names` holds, which shapes the image bytes
    // alone. A target of 0 means the module itself, so AddRuntime(kB, path, kA) answers entry 0
    // with Code(kA, 0) and thereby forwards to A.
    for (std::size_t k = 0; k < kAllFour.size(); ++k) m.exports[kAllFour[k]] = {Code(target ? target : base, k)};
    return m;
  }
  // Judges a logged read by its first address, in the half-open window from base to base +
  // kImageSize. A read that starts below the window and runs into it is not counted.
  bool ReadInside(std::uintptr_t base) const {
    return std::any_of(process.reads.begin(), process.reads.end(),
                       [&](const auto& r) { return r.first >= base && r.first < base + kImageSize; });
  }
  // Pass a base that was added before: indexing the map with an unknown one would create an empty
  // module, which EnumerateModules would then list.
  int References(std::uintptr_t base) { return process.modules[base].references; }
  // Complements References: a count of 0 references with 1 release shows that a module was taken
  // and given back exactly once, not simply left alone.
  long Releases(std::uintptr_t base) const { return std::count(process.released.begin(), process.released.end(), base); }

  Process process;
  std::uint32_t enumeration_error = 0;
};

// The loader generation; `on_read` runs before read number n (counted from 1) returns.
struct TokenSource {
  std::uint64_t value = 7;
  int reads = 0;
  // Number of the read that raises the value. The counter is raised before the comparison, so 0
  // never matches; with 2, the first read gives 7 and the second gives 8.
  int bump_at = 0;
  static std::uint64_t Read(std::uint64_t user_data) {
    // The callback receives one integer, so the request carries the address of the TokenSource in
    // it; the object must not move while a request is in use.
    auto* t = reinterpret_cast<TokenSource*>(user_data);
    if (++t->reads == t->bump_at) ++t->value;
    return t->value;
  }
};

// One scripted process with the inputs of a request. Request stores raw pointers into the two
// vectors and to the token, so neither list may be changed between making a request and using it.
struct Discovery {
  FakeSystem system;
  TokenSource token;
  std::vector<qvn::DiscoveryExclusionEntry> exclusions;
  std::vector<qvn::DiscoveryOverrideEntry> overrides;

  NgxDiscoveryRequest Request(std::uint8_t mode = qvn::kDiscoveryTiered) {
    NgxDiscoveryRequest r;
    // An empty list goes in as null with count 0. The explicit null matters because data() of an
    // empty vector need not be null.
    r.overrides = overrides.empty() ? nullptr : overrides.data();
    r.override_count = overrides.size();
    r.exclusions = exclusions.empty() ? nullptr : exclusions.data();
    r.exclusion_count = exclusions.size();
    r.token_callback = &TokenSource::Read;
    r.user_data = reinterpret_cast<std::uint64_t>(&token);
    r.mode = mode;
    return r;
  }
  NgxDiscoveryResult Run(std::uint8_t mode = qvn::kDiscoveryTiered) {
    return qvn::DiscoverNgxRuntimeModules(system, Request(mode));
  }
  // Builds a new request, so exclusions added since the scan take part in the re-check. The codes
  // the tests expect are 0 for a kept result, 1 for a bad request, 2 for a result that cannot be
  // re-checked, 3 for a moved generation, 4 for a changed module and 5 for an exception.
  std::uint8_t Revalidate(NgxDiscoveryResult& result, std::uint8_t mode = qvn::kDiscoveryTiered) {
    return qvn::RevalidateNgxDiscovery(system, result, Request(mode));
  }
};

// Leaves status and error to the caller, because an emptied result still tells why it was emptied.
void ExpectEmptied(const NgxDiscoveryResult& r) {
  EXPECT_EQ(r.selection.status, 0);
  EXPECT_EQ(r.selection.decisive_tier, qvn::kProviderTierNone);
  EXPECT_EQ(r.selection.set_count, 0u);
  EXPECT_EQ(r.chosen.count, 0u);
  EXPECT_TRUE(r.chosen.primary_path.empty());
  EXPECT_TRUE(r.remembered.empty());
  EXPECT_EQ(r.held, nullptr);
  EXPECT_EQ(qvn::CountRetainedModules(r), 0u);
}

// A tier-0 runtime at A, a forwarder at B (a second tier-0 copy whose entries resolve into A), a
// tier-3 runtime at C and a module without NGX exports at D.
void BuildWorld(FakeSystem& s) {
  s.AddRuntime(kA, L"C:\\Game\\nvngx_dlss.dll");
  s.AddRuntime(kB, L"C:\\Game\\plugins\\nvngx_dlss.dll", kA);
  s.AddRuntime(kC, L"C:\\Game\\other.dll");
  s.process.AddModule(kD, BuildImage({}), L"C:\\Game\\plain.dll");
}

TEST(NgxDiscovery, FoundResultHoldsOneReferencePerChosenModuleAndReleasesEachOnce) {
  Discovery d;
  BuildWorld(d.system);
  {
    NgxDiscoveryResult r = d.Run();
    ASSERT_EQ(r.status, qvn::kDiscoveryStatusFound);
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.start_token, 7u);
    EXPECT_EQ(r.end_token, 7u);
    EXPECT_EQ(r.selection.decisive_tier, 0);
    // Two modules pass but they form one group: B's entries resolve to A's code, so the chosen
    // count is 1 while the sharer count is 2.
    EXPECT_EQ(r.selection.passing_count, 2u);
    ASSERT_EQ(r.chosen.count, 1u);
    EXPECT_EQ(r.chosen.primary.module, H(kA));
    EXPECT_EQ(r.chosen.primary.create_feature, P(Code(kA, 0)));
    EXPECT_EQ(r.chosen.primary.sharer_count, 2u);
    EXPECT_EQ(r.chosen.slots[0].set, r.chosen.primary);
    EXPECT_EQ(r.chosen.primary_path, L"C:\\Game\\nvngx_dlss.dll");
    EXPECT_EQ(r.chosen.slots[0].path, r.chosen.primary_path);
    EXPECT_TRUE(qvn::SelectionsEqual(r.chosen, r.selection));

    // The owner and the forwarder that leads to it keep one reference each; the tier-3 runtime
    // and the plain module were referenced during the scan and released before the return.
    EXPECT_EQ(qvn::CountRetainedModules(r), 2u);
    EXPECT_EQ(d.system.References(kA), 1);
    EXPECT_EQ(d.system.References(kB), 1);
    EXPECT_EQ(d.system.References(kC), 0);
    EXPECT_EQ(d.system.References(kD), 0);
    EXPECT_EQ(d.system.Releases(kC), 1);
    EXPECT_EQ(d.system.Releases(kD), 1);
    EXPECT_EQ(d.system.Releases(kA), 0);
    // Tiered: the tier-3 runtime's headers are never read.
    EXPECT_FALSE(d.system.ReadInside(kC));

    // The entries record what a later re-check compares, and they include the forwarder B: a
    // change to it must fail the re-check although A owns the code.
    ASSERT_NE(r.held, nullptr);
    ASSERT_EQ(r.held->revalidation_entries.size(), 2u);
    EXPECT_EQ(r.held->revalidation_entries[0].module, H(kA));
    EXPECT_EQ(r.held->revalidation_entries[1].module, H(kB));
    EXPECT_EQ(r.held->revalidation_entries[1].path, L"C:\\Game\\plugins\\nvngx_dlss.dll");
    EXPECT_EQ(r.held->revalidation_entries[1].tier, 0);
    EXPECT_EQ(r.held->revalidated, 0);
    EXPECT_EQ(r.remembered.size(), 2u);  // the evaluated tier-0 copies only
  }
  // The result went out of scope at the end of the block, and its destructor gave back both
  // references, one release per module.
  EXPECT_EQ(d.system.process.TotalReferences(), 0);
  EXPECT_EQ(d.system.Releases(kA), 1);
  EXPECT_EQ(d.system.Releases(kB), 1);
}

TEST(NgxDiscovery, ModesChooseTheSameOrMoreGroups) {
  // Both modules hold code of their own, so they are two groups. The decisive-tier mode reads A
  // yet chooses B alone, the tiered mode stops before reading A, and the all-tiers mode keeps
  // both, hence two references.
  struct Case {
    std::uint8_t mode;
    std::uint64_t sets;
    bool tier2_read;
    int retained;
  } cases[] = {
      {qvn::kDiscoveryDecisiveTier, 1, true, 1},
      {qvn::kDiscoveryTiered, 1, false, 1},
      {qvn::kDiscoveryAllTiers, 2, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Discovery d;
    // The tier-2 module has the lower base, so B coming out as primary shows that the tier decides
    // and not the address.
    d.system.AddRuntime(kA, L"C:\\Game\\nvngx.dll");       // tier 2
    d.system.AddRuntime(kB, L"C:\\Game\\nvngx_dlss.dll");  // tier 0
    {
      NgxDiscoveryResult r = d.Run(c.mode);
      ASSERT_EQ(r.status, qvn::kDiscoveryStatusFound);
      EXPECT_EQ(r.selection.decisive_tier, 0);
      ASSERT_EQ(r.chosen.count, c.sets);
      EXPECT_EQ(r.chosen.primary.module, H(kB));
      if (c.sets == 2) {
        EXPECT_EQ(r.chosen.slots[1].set.module, H(kA));
        EXPECT_EQ(r.chosen.slots[1].path, L"C:\\Game\\nvngx.dll");
      }
      EXPECT_EQ(d.system.ReadInside(kA), c.tier2_read);
      EXPECT_EQ(static_cast<int>(qvn::CountRetainedModules(r)), c.retained);
      EXPECT_EQ(d.system.process.TotalReferences(), c.retained);
      // The re-check must give back whatever references it takes itself, so the total is the same
      // before and after it.
      EXPECT_EQ(d.Revalidate(r, c.mode), 0);
      EXPECT_EQ(d.system.process.TotalReferences(), c.retained);
    }
    EXPECT_EQ(d.system.process.TotalReferences(), 0);
  }
}

TEST(NgxDiscovery, TieredScanDescendsUntilATierDecides) {
  struct Case {
    const char* name;
    // TokenSource starts at 7, so an override stamped 7 belongs to the running generation and one
    // stamped 6 does not.
    std::uint64_t override_token;  // 0: no override
    std::uintptr_t chosen;
    std::uint8_t tier;
    bool tier2_copy_read;
  } cases[] = {
      {"no tier 0: tier 2 decides", 0, kA, 2, true},
      {"override of this generation lifts A to tier 1", 7, kA, 1, false},
      {"override of another generation is ignored", 6, kA, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Discovery d;
    d.system.AddRuntime(kA, L"C:\\Game\\bin\\nvngx.dll");
    d.system.AddRuntime(kB, L"C:\\Game\\nvngx.dll", kA);  // tier-2 forwarder into A
    d.system.AddRuntime(kC, L"C:\\Game\\other.dll");
    if (c.override_token != 0) d.overrides = {{H(kA), c.override_token, L"C:\\Game\\bin\\nvngx.dll", 1, 0}};
    NgxDiscoveryResult r = d.Run();
    ASSERT_EQ(r.status, qvn::kDiscoveryStatusFound);
    EXPECT_EQ(r.chosen.primary.module, H(c.chosen));
    EXPECT_EQ(r.selection.decisive_tier, c.tier);
    EXPECT_EQ(d.system.ReadInside(kB), c.tier2_copy_read);
    EXPECT_FALSE(d.system.ReadInside(kC));
    // At tier 1 the scan ends with A alone. At tier 2 the forwarder B is read as well, joins A's
    // group and is kept with it, which makes two references.
    EXPECT_EQ(qvn::CountRetainedModules(r), c.tier == 1 ? 1u : 2u);
    EXPECT_EQ(d.system.process.TotalReferences(), static_cast<int>(qvn::CountRetainedModules(r)));
    EXPECT_EQ(d.Revalidate(r), 0);
  }
}

TEST(NgxDiscovery, NothingFoundAndExcludedModules) {
  Discovery d;
  d.system.process.AddModule(kA, BuildImage({}), L"C:\\Game\\plain.dll");
  d.system.AddRuntime(kB, L"C:\\Game\\nvngx_dlss.dll");  // excluded by handle
  d.system.AddRuntime(kC, L"C:\\Game\\SL.Interposer.dll");
  // The two ways to exclude: by handle with no name, and by file name with no handle. The name
  // matches SL.Interposer.dll although its case differs.
  d.exclusions = {{H(kB), nullptr}, {nullptr, L"sl.interposer.dll"}};
  NgxDiscoveryResult r = d.Run(qvn::kDiscoveryDecisiveTier);
  EXPECT_EQ(r.status, qvn::kDiscoveryStatusNothing);
  EXPECT_EQ(r.error, 0u);
  EXPECT_EQ(r.selection.decisive_tier, qvn::kProviderTierNone);
  EXPECT_EQ(r.chosen.count, 0u);
  EXPECT_EQ(r.held, nullptr);
  // Only the excluded modules are remembered, by path, tier 4, code 1, verdict 0, and never read.
  ASSERT_EQ(r.remembered.size(), 2u);
  EXPECT_EQ(r.remembered[0].module, H(kB));
  EXPECT_EQ(r.remembered[1].path, L"C:\\Game\\SL.Interposer.dll");
  for (const auto& m : r.remembered) {
    EXPECT_EQ(m.tier, qvn::kProviderTierNone);
    EXPECT_EQ(m.code, 1);
    EXPECT_EQ(m.verdict, 0);
  }
  EXPECT_FALSE(d.system.ReadInside(kB));
  EXPECT_FALSE(d.system.ReadInside(kC));
  EXPECT_EQ(d.system.process.TotalReferences(), 0);
}

TEST(NgxDiscovery, TokenMovingDuringTheScanYieldsChangedWithNothingHeld) {
  Discovery d;
  BuildWorld(d.system);
  d.token.bump_at = 2;  // a module loads between the two reads
  NgxDiscoveryResult r = d.Run();
  EXPECT_EQ(r.status, qvn::kDiscoveryStatusChanged);
  EXPECT_EQ(r.start_token, 7u);
  EXPECT_EQ(r.end_token, 8u);
  // The scan had modules referenced by then, but a token that went from 7 to 8 voids its findings:
  // the groups, the remembered modules and the references are dropped, and the two tokens stay to
  // show the change.
  ExpectEmptied(r);
  EXPECT_EQ(d.system.process.TotalReferences(), 0);
}

TEST(NgxDiscovery, AmbiguousEnumerationFailureAndBadRequests) {
  {
    Discovery d;  // two different implementations that only tier 3 offers
    d.system.AddRuntime(kA, L"C:\\Game\\a.dll");
    d.system.AddRuntime(kB, L"C:\\Game\\b.dll");
    NgxDiscoveryResult r = d.Run();
    EXPECT_EQ(r.status, qvn::kDiscoveryStatusAmbiguous);
    EXPECT_EQ(r.held, nullptr);
    EXPECT_EQ(d.system.process.TotalReferences(), 0);
  }
  {
    Discovery d;
    BuildWorld(d.system);
    // The system's error code must reach the result unchanged, next to the status for a failed
    // enumeration.
    d.system.enumeration_error = qvn::kErrorRetry;
    NgxDiscoveryResult r = d.Run();
    EXPECT_EQ(r.status, qvn::kDiscoveryStatusEnumerationFailed);
    EXPECT_EQ(r.error, qvn::kErrorRetry);
    EXPECT_EQ(d.system.process.TotalReferences(), 0);
  }
  Discovery d;
  BuildWorld(d.system);
  // Each entry breaks one rule of a request: a known mode, a token callback, and a list behind
  // each nonzero count. The third works because the override list is empty, so its pointer is
  // null.
  std::vector<std::function<void(NgxDiscoveryRequest&)>> spoilers = {
      [](NgxDiscoveryRequest& r) { r.mode = 3; },
      [](NgxDiscoveryRequest& r) { r.token_callback = nullptr; },
      [](NgxDiscoveryRequest& r) { r.override_count = 1; },
      [](NgxDiscoveryRequest& r) { r.exclusions = nullptr; r.exclusion_count = 2; },
  };
  for (std::size_t i = 0; i < spoilers.size(); ++i) {
    SCOPED_TRACE(i);
    NgxDiscoveryRequest bad = d.Request();
    spoilers[i](bad);
    NgxDiscoveryResult r = qvn::DiscoverNgxRuntimeModules(d.system, bad);
    EXPECT_EQ(r.status, qvn::kDiscoveryStatusBadRequest);
    // A bad request is refused before the token or the process memory is read.
    EXPECT_EQ(d.token.reads, 0);
    EXPECT_TRUE(d.system.process.reads.empty());

    NgxDiscoveryResult found = d.Run();
    ASSERT_EQ(found.status, qvn::kDiscoveryStatusFound);
    // Run has read the token, so the counter goes back to 0 here. In the next round the check for
    // zero reads then also covers the refused re-check that follows this line.
    d.token.reads = 0;
    EXPECT_EQ(qvn::RevalidateNgxDiscovery(d.system, found, bad), 1);
    EXPECT_EQ(found.status, qvn::kDiscoveryStatusBadRequest);
    ExpectEmptied(found);
    EXPECT_EQ(d.system.process.TotalReferences(), 0);
    d.system.process.reads.clear();
  }
}

TEST(NgxDiscovery, RevalidationOfAnUnchangedProcessKeepsTheResult) {
  Discovery d;
  BuildWorld(d.system);
  NgxDiscoveryResult r = d.Run();
  ASSERT_EQ(r.status, qvn::kDiscoveryStatusFound);
  // A copy taken before the re-checks; comparing the result with itself would prove nothing.
  const qvn::NgxExportSet primary = r.chosen.primary;
  EXPECT_EQ(d.Revalidate(r), 0);
  EXPECT_EQ(d.Revalidate(r), 0);
  EXPECT_EQ(r.status, qvn::kDiscoveryStatusFound);
  EXPECT_EQ(r.chosen.primary, primary);
  EXPECT_EQ(r.remembered.size(), 2u);
  ASSERT_NE(r.held, nullptr);
  // Still 1 after two successful re-checks: it is a flag and not a counter.
  EXPECT_EQ(r.held->revalidated, 1);
  EXPECT_EQ(qvn::CountRetainedModules(r), 2u);
  // Its own references are taken and given back; the held ones stay as they were.
  EXPECT_EQ(d.system.process.TotalReferences(), 2);
  EXPECT_EQ(d.system.References(kA), 1);
  EXPECT_EQ(d.system.References(kB), 1);
}

TEST(NgxDiscovery, RevalidationFailsAndEmptiesTheResultAfterAChange) {
  // `returned` is the code of the re-check; `status` and `error` are what the result holds
  // afterwards. A change to A or to the forwarder B gives 4, a moved generation gives 3, and a
  // path that differs in case alone passes. Setting bump_at to reads + 2 lets the first token read
  // of the re-check still agree and moves the second.
  struct Case {
    const char* name;
    std::function<void(Discovery&)> change;
    std::uint8_t returned;
    std::uint8_t status;
    std::uint32_t error;
  } cases[] = {
      {"renamed", [](Discovery& d) { d.system.process.modules[kB].path = L"C:\\Game\\plugins\\nvngx_dlss2.dll"; }, 4, 0,
       13},
      {"path case only", [](Discovery& d) { d.system.process.modules[kB].path = L"C:\\GAME\\PLUGINS\\NVNGX_DLSS.DLL"; },
       0, 1, 0},
      {"excluded now", [](Discovery& d) { d.exclusions = {{nullptr, L"C:\\Game\\plugins\\nvngx_dlss.dll"}}; }, 4, 0, 13},
      {"export moved",
       [](Discovery& d) { d.system.process.modules[kA].exports["NVSDK_NGX_D3D12_EvaluateFeature"] = {kA + kTextRva + 0x200}; },
       4, 0, 13},
      {"forwarder retargeted",
       [](Discovery& d) { d.system.process.modules[kB].exports["NVSDK_NGX_D3D12_ReleaseFeature"] = {Code(kB, 2)}; }, 4, 0,
       13},
      {"generation moved", [](Discovery& d) { ++d.token.value; }, 3, 3, 0},
      {"generation moves during the re-check", [](Discovery& d) { d.token.bump_at = d.token.reads + 2; }, 3, 3, 0},
      {"headers unreadable", [](Discovery& d) { d.system.process.memory[kB][0] = 0; }, 4, 0, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Discovery d;
    BuildWorld(d.system);
    NgxDiscoveryResult r = d.Run();
    ASSERT_EQ(r.status, qvn::kDiscoveryStatusFound);
    c.change(d);
    EXPECT_EQ(d.Revalidate(r), c.returned);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error, c.error);
    if (c.returned == 0) {
      EXPECT_EQ(qvn::CountRetainedModules(r), 2u);
      EXPECT_EQ(d.system.process.TotalReferences(), 2);
    } else {
      ExpectEmptied(r);
      EXPECT_EQ(d.system.process.TotalReferences(), 0);
    }
  }
}

TEST(NgxDiscovery, RevalidationRefusesResultsThatWereNotFound) {
  Discovery d;
  d.system.process.AddModule(kA, BuildImage({}), L"C:\\Game\\plain.dll");
  NgxDiscoveryResult nothing = d.Run();
  // A result that found nothing cannot be re-checked: the call returns 2 and sets the error, while
  // the status stays as the scan left it.
  EXPECT_EQ(d.Revalidate(nothing), 2);
  EXPECT_EQ(nothing.status, qvn::kDiscoveryStatusNothing);
  EXPECT_EQ(nothing.error, qvn::kDiscoveryErrorInvalidData);

  // A found result whose chosen sets no longer describe its selection.
  Discovery e;
  BuildWorld(e.system);
  NgxDiscoveryResult r = e.Run();
  ASSERT_EQ(r.status, qvn::kDiscoveryStatusFound);
  // The selection still says 2 sharers, so the chosen sets and the selection disagree. The result
  // is refused, and the references it held are given back all the same.
  r.chosen.slots[0].set.sharer_count = 9;
  EXPECT_EQ(e.Revalidate(r), 2);
  ExpectEmptied(r);
  EXPECT_EQ(e.system.process.TotalReferences(), 0);
}

TEST(NgxDiscovery, ExceptionsEndTheScanAndTheRecheckWithNothingHeld) {
  struct Case {
    std::function<void()> thrower;
    // Running out of memory has an error code of its own; another standard exception ends up as an
    // unhandled one.
    std::uint32_t error;
  } cases[] = {
      {[] { throw std::bad_alloc(); }, qvn::kDiscoveryErrorNotEnoughMemory},
      {[] { throw std::runtime_error("boom"); }, qvn::kDiscoveryErrorUnhandledException},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    {
      Discovery d;
      BuildWorld(d.system);
      int calls = 0;
      d.system.process.on_path = [&] {
        // Two path lookups succeed before the third throws, so the exception strikes in the middle
        // of the scan, and whatever was referenced by then must be given back.
        if (++calls == 3) c.thrower();
      };
      NgxDiscoveryResult r = d.Run(qvn::kDiscoveryDecisiveTier);
      EXPECT_EQ(r.status, qvn::kDiscoveryStatusFailed);
      EXPECT_EQ(r.error, c.error);
      ExpectEmptied(r);
      EXPECT_EQ(d.system.process.TotalReferences(), 0);
    }
    Discovery d;
    BuildWorld(d.system);
    NgxDiscoveryResult r = d.Run();
    ASSERT_EQ(r.status, qvn::kDiscoveryStatusFound);
    // Here the first path lookup of the re-check throws, while the result still holds its two
    // modules from the scan.
    d.system.process.on_path = c.thrower;
    EXPECT_EQ(d.Revalidate(r), 5);
    EXPECT_EQ(r.status, qvn::kDiscoveryStatusFailed);
    EXPECT_EQ(r.error, c.error);
    ExpectEmptied(r);
    EXPECT_EQ(d.system.process.TotalReferences(), 0);
  }
}

TEST(NgxDiscovery, ResultsMoveTheirReferences) {
  Discovery d;
  BuildWorld(d.system);
  NgxDiscoveryResult first = d.Run();
  ASSERT_EQ(first.status, qvn::kDiscoveryStatusFound);
  NgxDiscoveryResult moved(std::move(first));
  // Reading the moved-from object is intended: the move must leave it as an empty result, so that
  // its destructor releases nothing that `moved` now owns.
  EXPECT_EQ(first.status, qvn::kDiscoveryStatusNothing);
  ExpectEmptied(first);
  EXPECT_EQ(qvn::CountRetainedModules(moved), 2u);
  EXPECT_EQ(moved.chosen.primary_path, L"C:\\Game\\nvngx_dlss.dll");

  // Assigning over a found result gives back the target's references first.
  NgxDiscoveryResult second = d.Run();
  // Two results are alive, and each scan took its own reference on A and on B: 2 + 2 = 4.
  EXPECT_EQ(d.system.process.TotalReferences(), 4);
  moved = std::move(second);
  EXPECT_EQ(d.system.process.TotalReferences(), 2);
  EXPECT_EQ(qvn::CountRetainedModules(moved), 2u);
  EXPECT_EQ(second.held, nullptr);

  // Clears the selection and the chosen sets alone. The status, the remembered modules and the
  // held references survive, so the references still have to be released separately below.
  qvn::ResetDiscoverySelection(moved);
  EXPECT_EQ(moved.status, qvn::kDiscoveryStatusFound);
  EXPECT_EQ(moved.selection.decisive_tier, qvn::kProviderTierNone);
  EXPECT_EQ(moved.chosen.count, 0u);
  EXPECT_EQ(moved.remembered.size(), 2u);
  qvn::ReleasePinnedModuleSet(moved.held, nullptr);
  EXPECT_EQ(d.system.process.TotalReferences(), 0);
  EXPECT_EQ(d.system.process.released.back(), kA);  // newest first: B went before A
}

}  // namespace
