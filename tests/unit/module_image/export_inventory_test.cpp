/*
 * Checks how a module in a fake process becomes a usable export set, from raw export addresses up
 * to the final choice between several modules. Fake images go through EvaluateProviderModule,
 * which pins the owning modules and appends candidates, records and remembered verdicts to a
 * scope. Classification turns each candidate into a numeric code, where 0 means usable, and the
 * two selectors then group usable candidates by tier. Reference counts in the fake process show
 * that what a PinnedModuleSet takes is given back. The later tables build candidates directly, so
 * classification and selection are tested without a process.
 */
#include "intercept/modules/export_inventory.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/unit/module_image/fake_process.h"

namespace {

using namespace qvntest;
using qvn::ExportSetSelection;
using qvn::ModuleHandle;
using qvn::NgxExportSet;
using qvn::PinnedModuleSet;
using qvn::ProviderModuleCandidate;
using qvn::ShortExportDescription;

// The two bases lie 0x10000000 apart, so an address computed from one image cannot fall inside the
// other and its owner is unambiguous.
constexpr std::uintptr_t kA = 0x180000000;
constexpr std::uintptr_t kB = 0x190000000;
ModuleHandle H(std::uintptr_t v) { return reinterpret_cast<ModuleHandle>(v); }
void* P(std::uintptr_t v) { return reinterpret_cast<void*>(v); }

// The order is relied on throughout: index 0 is Create, 1 Evaluate, 2 Release and 3 Evaluate_C in
// Code(), entry_points and name_counts alike. Reordering the names would silently change what the
// tests check.
const std::vector<std::string> kAllFour = {"NVSDK_NGX_D3D12_CreateFeature", "NVSDK_NGX_D3D12_EvaluateFeature",
                                           "NVSDK_NGX_D3D12_ReleaseFeature", "NVSDK_NGX_D3D12_EvaluateFeature_C"};

// Entry point k of a runtime at `base`: 0x10 apart in its .text section.
std::uintptr_t Code(std::uintptr_t base, std::size_t k) { return base + kTextRva + 0x10 * (k + 1); }

// A runtime exporting `names`, each resolving into its own .text.
FakeModule& AddRuntime(FakeProcess& process, std::uintptr_t base, std::wstring path,
                       const std::vector<std::string>& names = kAllFour) {
  // `names` decides only what the image's export table lists. The returned reference is written
  // through after a second AddRuntime in the forwarder tests, so the module container must keep it
  // valid when it grows.
  FakeModule& m = process.AddModule(base, BuildImage(names), std::move(path));
  // All four names get an address even when the image does not list them, so a missing name is
  // told apart from one that does not resolve. An entry holds a list of addresses: two of them
  // make successive resolutions answer differently.
  for (std::size_t k = 0; k < kAllFour.size(); ++k) m.exports[kAllFour[k]] = {Code(base, k)};
  return m;
}

// `pinned` is declared after `process` because it is built from it and, being destroyed first, can
// still give its references back to a live process.
struct Scan {
  FakeProcess process;
  PinnedModuleSet pinned{process};
  qvn::ProviderEvaluationScope scope;
  std::vector<qvn::DiscoveryExclusionEntry> exclusions;
  std::vector<qvn::DiscoveryOverrideEntry> overrides;

  // The scope stores pointers to this object's own members, so a copied Scan would still point
  // into the one it was copied from.
  Scan() {
    scope.view = &process;
    scope.pinned = &pinned;
    scope.driver_store_prefix = L"C:\\Windows\\System32\\DriverStore\\FileRepository\\";
  }
  // The lists are copied into the scope on each call, so a test can change them between
  // evaluations. The module must be one that leaves a record, since back() on an empty list is
  // undefined; the returned reference should be read before another evaluation appends to the
  // list.
  const qvn::EvaluatedModuleRecord& Evaluate(std::uintptr_t module) {
    scope.exclusions = exclusions;
    scope.overrides = overrides;
    qvn::EvaluateProviderModule(scope, H(module), process.modules[module].path, nullptr);
    return scope.records.back();
  }
};

TEST(EvaluateProviderModule, UsableRuntime) {
  Scan scan;
  AddRuntime(scan.process, kA, L"C:\\Game\\nvngx.dll");
  const qvn::EvaluatedModuleRecord& record = scan.Evaluate(kA);
  EXPECT_EQ(record.classification.code, 0);
  const NgxExportSet& set = record.classification.set;
  EXPECT_EQ(set.module, H(kA));
  EXPECT_EQ(set.create_feature, P(Code(kA, 0)));
  EXPECT_EQ(set.evaluate_feature, P(Code(kA, 1)));
  EXPECT_EQ(set.release_feature, P(Code(kA, 2)));
  EXPECT_EQ(set.evaluate_feature_c, P(Code(kA, 3)));
  EXPECT_EQ(set.has_evaluate_feature, 1);
  EXPECT_EQ(set.has_evaluate_feature_c, 1);
  EXPECT_EQ(set.sharer_count, 1u);

  const ProviderModuleCandidate& candidate = scan.scope.candidates.at(0);
  // No override applies here, so the name nvngx.dll alone gives tier 2; custom.dll in the override
  // test falls to tier 3 without one.
  EXPECT_EQ(candidate.tier, 2);
  EXPECT_EQ(candidate.path_hash, qvn::ComputeModulePathHash(L"C:\\Game\\nvngx.dll"));
  const qvn::RememberedProviderModule& remembered = scan.scope.remembered.at(0);
  // 3 is the verdict that goes with code 0; the table below checks the other codes through
  // VerdictOfCode.
  EXPECT_EQ(remembered.verdict, 3);
  EXPECT_EQ(remembered.entry_points[2].owning_path, L"C:\\Game\\nvngx.dll");
  EXPECT_EQ(remembered.entry_points[2].owning_path_hash, candidate.path_hash);
  // The remembered entry keeps the owning path as text, while the candidate keeps only the short
  // form with its hash. Both must describe the same address.
  EXPECT_EQ(remembered.entry_points[2].Short(), candidate.entry_points[2]);

  // Four descriptions of one module hold one reference, given back once.
  EXPECT_EQ(scan.pinned.handles().size(), 1u);
  EXPECT_EQ(scan.process.modules[kA].references, 1);
  scan.pinned.ReleaseAll();
  EXPECT_EQ(scan.process.modules[kA].references, 0);
  EXPECT_EQ(scan.process.released, (std::vector<std::uintptr_t>{kA}));
}

// Each case starts from two intact runtimes and changes one thing about kA. The last column is
// has_evaluate_feature, which is 0 in refused cases because a refusal returns a default set.
TEST(EvaluateProviderModule, ExportShapes) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::function<void(FakeProcess&)> change;
    std::uint8_t code;
    std::uint8_t has_evaluate;
  } cases[] = {
      {"Create, EvaluateFeature_C and Release only",
       {"NVSDK_NGX_D3D12_CreateFeature", "NVSDK_NGX_D3D12_EvaluateFeature_C", "NVSDK_NGX_D3D12_ReleaseFeature"},
       nullptr, 0, 0},
      {"EvaluateFeature and EvaluateFeature_C at one address", kAllFour,
       [](FakeProcess& p) { p.modules[kA].exports["NVSDK_NGX_D3D12_EvaluateFeature_C"] = {Code(kA, 1)}; }, 0, 1},
      {"CreateFeature named twice",
       {"NVSDK_NGX_D3D12_CreateFeature", "NVSDK_NGX_D3D12_CreateFeature", "NVSDK_NGX_D3D12_EvaluateFeature",
        "NVSDK_NGX_D3D12_ReleaseFeature"},
       nullptr, 2, 0},
      {"ReleaseFeature missing", {"NVSDK_NGX_D3D12_CreateFeature", "NVSDK_NGX_D3D12_EvaluateFeature"}, nullptr, 1, 0},
      {"EvaluateFeature in a writable data section", kAllFour,
       [](FakeProcess& p) {
         // The page is made executable so that the page check passes and only the section check
         // can produce code 4.
         p.modules[kA].exports["NVSDK_NGX_D3D12_EvaluateFeature"] = {kA + kDataRva + 0x10};
         p.RegionAt(kA + kDataRva)->protect = qvn::kPageExecuteReadWrite;  // executable page, data section
       },
       4, 0},
      {"EvaluateFeature_C in a data section", kAllFour,
       [](FakeProcess& p) { p.modules[kA].exports["NVSDK_NGX_D3D12_EvaluateFeature_C"] = {kA + kDataRva + 0x10}; },
       7, 0},
      {"CreateFeature does not resolve", kAllFour,
       [](FakeProcess& p) { p.modules[kA].exports.erase("NVSDK_NGX_D3D12_CreateFeature"); }, 3, 0},
      {"ReleaseFeature changes between the two resolutions", kAllFour,
       [](FakeProcess& p) { p.modules[kA].exports["NVSDK_NGX_D3D12_ReleaseFeature"] = {Code(kA, 2), Code(kA, 5)}; },
       3, 0},
      {"CreateFeature forwards into another module, ReleaseFeature does not", kAllFour,
       [](FakeProcess& p) { p.modules[kA].exports["NVSDK_NGX_D3D12_CreateFeature"] = {Code(kB, 0)}; }, 5, 0},
      {"ReleaseFeature shares CreateFeature's address", kAllFour,
       [](FakeProcess& p) { p.modules[kA].exports["NVSDK_NGX_D3D12_ReleaseFeature"] = {Code(kA, 0)}; }, 6, 0},
      {"EvaluateFeature_C forwards into another module", kAllFour,
       [](FakeProcess& p) { p.modules[kA].exports["NVSDK_NGX_D3D12_EvaluateFeature_C"] = {Code(kB, 3)}; }, 8, 0},
      {"EvaluateFeature_C shares ReleaseFeature's address", kAllFour,
       [](FakeProcess& p) { p.modules[kA].exports["NVSDK_NGX_D3D12_EvaluateFeature_C"] = {Code(kA, 2)}; }, 9, 0},
  };
  for (const Case& c : cases) {
    Scan scan;
    AddRuntime(scan.process, kA, L"C:\\Game\\nvngx.dll", c.names);
    // kB is present in every case so that forwarded entries land in a real module. They then fail
    // for belonging to a different module, code 5 or 8, and not for having no owner.
    AddRuntime(scan.process, kB, L"C:\\Game\\other.dll");
    // The change runs after both modules exist, because it edits their export lists and regions in
    // place.
    if (c.change) c.change(scan.process);
    const qvn::EvaluatedModuleRecord& record = scan.Evaluate(kA);
    EXPECT_EQ(record.classification.code, c.code) << c.what;
    EXPECT_EQ(record.classification.set.has_evaluate_feature, c.has_evaluate) << c.what;
    if (c.code != 0) {
      // A refused candidate must not leak a half-filled set whose pointers a caller might use.
      EXPECT_EQ(record.classification.set, NgxExportSet()) << c.what;
    }
    EXPECT_EQ(scan.scope.remembered.back().verdict, qvn::VerdictOfCode(c.code)) << c.what;
    // The pinned set would otherwise hold its references until the Scan is destroyed. The total
    // covers kB as well, which the forwarding cases may have pinned.
    scan.pinned.ReleaseAll();
    EXPECT_EQ(scan.process.TotalReferences(), 0) << c.what;
  }
}

TEST(EvaluateProviderModule, ModulesWithoutNamesOrHeadersLeaveNoTrace) {
  Scan scan;
  // The four exports would still resolve in this module; it is skipped because its image lists
  // none of their names.
  AddRuntime(scan.process, kA, L"C:\\Game\\plain.dll", {"DllMain"});
  std::vector<std::uint8_t> broken = BuildImage(kAllFour);
  // This image does list all four names, so only the altered file header can keep it out of the
  // lists.
  Put16(broken, kFileHeader, 0x014C);
  scan.process.AddModule(kB, std::move(broken), L"C:\\Game\\nvngx.dll");
  scan.scope.view = &scan.process;
  // The function is called directly because Scan::Evaluate reads the last record, and these
  // modules leave none.
  qvn::EvaluateProviderModule(scan.scope, H(kA), L"C:\\Game\\plain.dll", nullptr);
  qvn::EvaluateProviderModule(scan.scope, H(kB), L"C:\\Game\\nvngx.dll", nullptr);
  EXPECT_TRUE(scan.scope.candidates.empty());
  EXPECT_TRUE(scan.scope.records.empty());
  EXPECT_TRUE(scan.scope.remembered.empty());
  EXPECT_TRUE(scan.pinned.handles().empty());
}

TEST(EvaluateProviderModule, ForwardersGroupWithTheirTarget) {
  Scan scan;
  FakeModule& forwarder = AddRuntime(scan.process, kA, L"C:\\Game\\nvngx.dll");
  AddRuntime(scan.process, kB, L"C:\\Game\\nvngx_dlssd.dll");
  for (std::size_t k = 0; k < 4; ++k) forwarder.exports[kAllFour[k]] = {Code(kB, k)};
  // The set names the module that owns the code, not the module that was evaluated: kA's exports
  // all resolve into kB.
  EXPECT_EQ(scan.Evaluate(kA).classification.set.module, H(kB));
  EXPECT_EQ(scan.Evaluate(kB).classification.code, 0);
  const ExportSetSelection s = qvn::SelectDecisiveTierExportSets(scan.scope.candidates.data(), 2);
  EXPECT_EQ(s.status, qvn::kSelectionFound);
  // Both candidates pass, but they have the same owner and addresses, so they merge into one set
  // with two sharers. set_count counts groups, passing_count counts candidates.
  EXPECT_EQ(s.set_count, 1u);
  EXPECT_EQ(s.primary.module, H(kB));
  EXPECT_EQ(s.primary.sharer_count, 2u);
  EXPECT_EQ(s.passing_count, 2u);
  // Only the target was referenced by the descriptions, once.
  EXPECT_EQ(scan.process.modules[kA].references, 0);
  EXPECT_EQ(scan.process.modules[kB].references, 1);
}

TEST(EvaluateProviderModule, ExclusionOverridesAndDeferredTier) {
  {
    // Entry points that resolve into an excluded module are not admissible.
    Scan scan;
    FakeModule& forwarder = AddRuntime(scan.process, kA, L"C:\\Game\\nvngx.dll");
    AddRuntime(scan.process, kB, L"C:\\Game\\sl.dlss.dll");
    for (std::size_t k = 0; k < 4; ++k) forwarder.exports[kAllFour[k]] = {Code(kB, k)};
    // The exclusion matches by file name, with no handle given. nvngx.dll itself is not excluded;
    // it fails with code 4 because its entry points belong to the excluded module.
    scan.exclusions.push_back({nullptr, L"sl.dlss.dll"});
    scan.Evaluate(kA);
    EXPECT_EQ(scan.scope.records.back().classification.code, 4);
    EXPECT_EQ(scan.scope.remembered.back().entry_points[0].excluded, 1);
    EXPECT_EQ(scan.scope.remembered.back().entry_points[0].admissible, 0);
  }
  {
    // An override of the current token raises a plain module to tier 1.
    Scan scan;
    AddRuntime(scan.process, kA, L"C:\\Game\\bin\\custom.dll");
    scan.scope.start_token = 41;
    // The override counts only while its token equals the scope's start token: 41 matches and
    // gives tier 1, while 42 below leaves the stale entry without effect and the module back at
    // tier 3.
    scan.overrides.push_back({H(kA), 41, L"C:\\Game\\bin\\custom.dll", 1, 0});
    scan.Evaluate(kA);
    EXPECT_EQ(scan.scope.candidates.back().tier, 1);
    EXPECT_EQ(scan.scope.candidates.back().first_override_flag, 1);
    scan.scope.start_token = 42;
    scan.Evaluate(kA);
    EXPECT_EQ(scan.scope.candidates.back().tier, 3);
  }
  {
    Scan scan;
    AddRuntime(scan.process, kA, L"C:\\Game\\nvngx.dll");
    qvn::DeferredProviderModule deferred{H(kA), L"C:\\Game\\nvngx.dll", 1, 0, 1};
    // The deferred record supplies the tier and flags, since the same file name without one was
    // placed in tier 2 above.
    qvn::EvaluateProviderModule(scan.scope, H(kA), deferred.path, &deferred);
    EXPECT_EQ(scan.scope.candidates.back().tier, 1);
    EXPECT_EQ(scan.scope.candidates.back().second_override_flag, 1);
    EXPECT_EQ(scan.scope.remembered.back().tier, 1);
  }
}

TEST(PinModuleOfAddress, ReferencesAndRefusals) {
  FakeProcess process;
  AddRuntime(process, kA, L"C:\\a.dll");
  AddRuntime(process, kB, L"C:\\b.dll");
  // The region is committed and executable, so the null result expected for it below must come
  // from its not being part of a module image.
  process.regions.push_back({0x7000000, 0x1000, 0x7000000, qvn::kMemCommit, qvn::kPageExecuteRead, 0x20000, true});
  {
    // The inner block ends the set's lifetime, so its destructor has given the references back
    // before the release list is read.
    PinnedModuleSet set(process);
    EXPECT_EQ(qvn::PinModuleOfAddress(set, P(Code(kA, 0))), H(kA));
    // A data address pins its module just as a code address does, and a module already in the set
    // is not referenced again: kA is looked up twice and still counts 1.
    EXPECT_EQ(qvn::PinModuleOfAddress(set, P(kA + kDataRva)), H(kA));
    EXPECT_EQ(qvn::PinModuleOfAddress(set, P(Code(kB, 2))), H(kB));
    EXPECT_EQ(qvn::PinModuleOfAddress(set, P(0x7000010)), nullptr) << "private memory";
    EXPECT_EQ(qvn::PinModuleOfAddress(set, P(0x100)), nullptr) << "unmapped";
    EXPECT_EQ(qvn::PinModuleOfAddress(set, nullptr), nullptr);
    EXPECT_EQ(process.modules[kA].references, 1);
    EXPECT_EQ(process.modules[kB].references, 1);
  }
  EXPECT_EQ(process.released, (std::vector<std::uintptr_t>{kB, kA})) << "newest first";
  EXPECT_EQ(process.TotalReferences(), 0);

  process.released.clear();
  {
    PinnedModuleSet set(process);
    process.refuse_references = true;
    // When the loader refuses the reference, the module must not be reported as pinned, because
    // nothing would keep it loaded.
    EXPECT_EQ(qvn::PinModuleOfAddress(set, P(Code(kA, 0))), nullptr);
    process.refuse_references = false;
    // The loader answers a handle other than the region's image: the reference goes back.
    process.reference_handle_skew = 0x1000;
    EXPECT_EQ(qvn::PinModuleOfAddress(set, P(Code(kA, 0))), nullptr);
    EXPECT_EQ(process.TotalReferences(), 0);
    process.reference_handle_skew = 0;
    // The image is gone when queried again after taking the reference.
    process.query_fails_after = process.query_calls + 1;
    // One more query is allowed, the one that finds the region before the reference is taken. The
    // check afterwards then fails, and the fresh reference must be returned rather than kept for
    // an image that is gone.
    EXPECT_EQ(qvn::PinModuleOfAddress(set, P(Code(kA, 0))), nullptr);
    process.query_fails_after = 0;
    EXPECT_EQ(process.TotalReferences(), 0);
    EXPECT_TRUE(set.handles().empty());
  }
}

TEST(PinnedModuleSet, OwnershipMoves) {
  FakeProcess process;
  AddRuntime(process, kA, L"C:\\a.dll");
  AddRuntime(process, kB, L"C:\\b.dll");
  PinnedModuleSet scan(process);
  qvn::PinModuleOfAddress(scan, P(Code(kA, 0)));
  qvn::PinModuleOfAddress(scan, P(Code(kB, 0)));

  // A reference taken out of the scan's set and adopted by another set is released once.
  PinnedModuleSet held(process);
  // TakeReference removes the handle from the set without releasing it, so the second call finds
  // nothing and returns false.
  ASSERT_TRUE(scan.TakeReference(H(kB)));
  EXPECT_FALSE(scan.TakeReference(H(kB)));
  // Adopting the handle does not take a new reference: kB still counts 1 after the scan's set has
  // released everything it had left.
  qvn::AddPinnedModule(held, H(kB));
  scan.ReleaseAll();
  EXPECT_EQ(process.modules[kA].references, 0);
  EXPECT_EQ(process.modules[kB].references, 1);

  // Assigning over a set releases what it held first.
  PinnedModuleSet other(process);
  qvn::PinModuleOfAddress(other, P(Code(kA, 0)));
  // held gives kB back and takes over other's reference to kA without adding one, so kA stays at
  // 1.
  held = std::move(other);
  EXPECT_EQ(process.modules[kB].references, 0);
  EXPECT_EQ(process.modules[kA].references, 1);
  PinnedModuleSet moved(std::move(held));
  // A moved-from set must be empty; if it kept its handles, this call would release kA while
  // `moved` still relies on it.
  held.ReleaseAll();
  EXPECT_EQ(process.modules[kA].references, 1);
  moved.ReleaseAll();
  EXPECT_EQ(process.TotalReferences(), 0);
}

TEST(DescribeExportAddress, Flags) {
  FakeProcess process;
  AddRuntime(process, kA, L"C:\\Game\\nvngx.dll");
  PinnedModuleSet set(process);
  const std::vector<qvn::DiscoveryExclusionEntry> none;

  const qvn::ExportAddressDescription code = qvn::DescribeExportAddress(P(Code(kA, 0)), none, set);
  EXPECT_EQ(code.Short(), (ShortExportDescription{P(Code(kA, 0)), H(kA), qvn::ComputeModulePathHash(L"C:\\Game\\nvngx.dll"),
                                                  1, 1, 1, 1, 1, 1}));
  const qvn::ExportAddressDescription data = qvn::DescribeExportAddress(P(kA + kDataRva + 8), none, set);
  EXPECT_EQ(data.executable, 0);
  EXPECT_EQ(data.in_code_section, 0);
  // Admissibility does not depend on the address being code: this data address is admissible yet
  // neither executable nor in a code section. Callers have to check those flags separately.
  EXPECT_EQ(data.admissible, 1);

  // The guard flag cancels the execute right of the page, although the protection value still
  // includes it.
  process.RegionAt(kA + kTextRva)->protect = qvn::kPageExecuteRead | qvn::kPageGuard;
  EXPECT_EQ(qvn::DescribeExportAddress(P(Code(kA, 0)), none, set).executable, 0) << "guard page";
  process.RegionAt(kA + kTextRva)->protect = qvn::kPageExecuteRead;

  // Without a path the module cannot be checked against the exclusions, so it is not admissible;
  // it is not marked excluded either.
  process.modules[kA].path.clear();
  const qvn::ExportAddressDescription no_path = qvn::DescribeExportAddress(P(Code(kA, 0)), none, set);
  EXPECT_EQ(no_path.owning_path_hash, 0u);
  EXPECT_EQ(no_path.admissible, 0);
  EXPECT_EQ(no_path.excluded, 0);

  EXPECT_EQ(qvn::DescribeExportAddress(nullptr, none, set).Short(), ShortExportDescription());
  const qvn::ExportAddressDescription outside = qvn::DescribeExportAddress(P(0x100), none, set);
  // An unmapped address is kept in the description with every other field at its default, while a
  // null address yields a wholly default description.
  EXPECT_EQ(outside.Short(), (ShortExportDescription{P(0x100)}));
  EXPECT_EQ(process.modules[kA].references, 1);
}

// Candidates built directly, for the classification and selection tables.
ShortExportDescription Complete(std::uintptr_t module, std::uintptr_t address) {
  // The path hash is derived from the module base, so different modules differ in handle and hash:
  // 0x180000000 gives 0x180000, and 0x190000000 gives 0x190000.
  return {P(address), H(module), static_cast<std::uint32_t>(module >> 12), 1, 1, 1, 1, 1, 1};
}

ProviderModuleCandidate Candidate(std::uint8_t tier, std::uintptr_t module, std::uintptr_t create,
                                  std::uintptr_t evaluate, std::uintptr_t release, std::uintptr_t evaluate_c) {
  ProviderModuleCandidate c;
  c.module = H(module);
  c.tier = tier;
  const std::uintptr_t addresses[4] = {create, evaluate, release, evaluate_c};
  for (std::size_t k = 0; k < 4; ++k) {
    // Address 0 stands for a name that is not exported: its count stays 0 and its entry stays
    // default.
    if (addresses[k] == 0) continue;
    c.name_counts[k] = 1;
    c.entry_points[k] = Complete(module, addresses[k]);
  }
  return c;
}

ProviderModuleCandidate Runtime(std::uint8_t tier, std::uintptr_t module) {
  return Candidate(tier, module, module + 0x1010, module + 0x1020, module + 0x1030, module + 0x1040);
}

// The table fixes the order of the checks as well as the codes. A duplicated CreateFeature gives 2
// even when ReleaseFeature is absent, which alone would give 1, so reordering the checks changes
// results.
TEST(ClassifyCandidateExportSet, CodesInOrder) {
  using C = ProviderModuleCandidate;
  constexpr std::uintptr_t m = kA;
  struct Case {
    const char* what;
    std::function<void(C&)> change;
    std::uint8_t code;
  } cases[] = {
      {"usable", [](C&) {}, 0},
      {"CreateFeature not exported", [](C& c) { c.name_counts[0] = 0; }, 1},
      {"ReleaseFeature not exported", [](C& c) { c.name_counts[2] = 0; }, 1},
      {"no evaluate entry", [](C& c) { c.name_counts[1] = 0; c.name_counts[3] = 0; }, 1},
      {"CreateFeature twice decides before a missing ReleaseFeature", [](C& c) { c.name_counts[0] = 2; c.name_counts[2] = 0; }, 2},
      {"EvaluateFeature_C twice", [](C& c) { c.name_counts[3] = 255; }, 2},
      {"CreateFeature unresolved", [](C& c) { c.entry_points[0] = {}; }, 3},
      {"EvaluateFeature unresolved", [](C& c) { c.entry_points[1] = {}; }, 3},
      {"ReleaseFeature outside code", [](C& c) { c.entry_points[2].in_code_section = 0; }, 4},
      {"CreateFeature without owning module", [](C& c) { c.entry_points[0].owning_module = nullptr; }, 4},
      {"EvaluateFeature not admissible", [](C& c) { c.entry_points[1].admissible = 0; }, 4},
      {"ReleaseFeature path hash differs", [](C& c) { c.entry_points[2].owning_path_hash ^= 1; }, 5},
      {"EvaluateFeature in another module", [](C& c) { c.entry_points[1] = Complete(kB, kB + 0x1020); }, 5},
      {"CreateFeature and ReleaseFeature at one address", [](C& c) { c.entry_points[2].address = c.entry_points[0].address; }, 6},
      {"EvaluateFeature at ReleaseFeature's address", [](C& c) { c.entry_points[1].address = c.entry_points[2].address; }, 6},
      {"EvaluateFeature_C unresolved", [](C& c) { c.entry_points[3] = {}; }, 7},
      {"EvaluateFeature_C not executable", [](C& c) { c.entry_points[3].executable = 0; }, 7},
      {"EvaluateFeature_C in another module", [](C& c) { c.entry_points[3] = Complete(kB, kB + 0x1040); }, 8},
      {"EvaluateFeature_C at CreateFeature's address", [](C& c) { c.entry_points[3].address = c.entry_points[0].address; }, 9},
      {"both evaluate entries at one address", [](C& c) { c.entry_points[3].address = c.entry_points[1].address; }, 0},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh usable candidate, so its single change is what decides the
    // code.
    ProviderModuleCandidate candidate = Runtime(2, m);
    c.change(candidate);
    const qvn::ExportSetClassification result = qvn::ClassifyCandidateExportSet(candidate);
    EXPECT_EQ(result.code, c.code) << c.what;
    if (c.code != 0) {
      EXPECT_EQ(result.set, NgxExportSet()) << c.what;
    }
  }
  const qvn::ExportSetClassification usable = qvn::ClassifyCandidateExportSet(Runtime(2, m));
  EXPECT_EQ(usable.set, (NgxExportSet{H(m), P(m + 0x1010), P(m + 0x1020), P(m + 0x1030), P(m + 0x1040), 1, 1, 1}));
}

using SelectFn = ExportSetSelection (*)(const ProviderModuleCandidate*, std::size_t);
// Both selectors share one signature, so a loop can run the same checks on each wherever they must
// agree.
constexpr SelectFn kDecisive = qvn::SelectDecisiveTierExportSets;
constexpr SelectFn kAcross = qvn::SelectExportSetsAcrossTiers;

// Modules lie 0x1000000 apart, for example 0x101000000 for 1 and 0x104000000 for 4. Runtime's
// offsets reach only 0x1040, so two modules never share an address.
std::uintptr_t ModuleNo(int i) { return 0x100000000ull + 0x1000000ull * i; }

TEST(ExportSetSelection, EmptyAndUnusable) {
  ProviderModuleCandidate broken = Runtime(0, ModuleNo(1));
  // The duplicate name makes this candidate unusable, code 2, so its tier 0 must not count as
  // decisive.
  broken.name_counts[0] = 2;
  for (SelectFn select : {kDecisive, kAcross}) {
    const ExportSetSelection s = select(&broken, 1);
    EXPECT_EQ(s.status, qvn::kSelectionNone);
    // 4 lies one past the last tier used here, 3, and is reported when no candidate passes.
    EXPECT_EQ(s.decisive_tier, 4);
    EXPECT_EQ(s.set_count, 0u);
    EXPECT_EQ(s.passing_count, 0u);
    EXPECT_EQ(s.primary, NgxExportSet());
    EXPECT_EQ(select(nullptr, 0).status, qvn::kSelectionNone);
  }
}

TEST(ExportSetSelection, DecisiveTierWins) {
  std::vector<ProviderModuleCandidate> c = {Runtime(3, ModuleNo(1)), Runtime(2, ModuleNo(2)), Runtime(1, ModuleNo(3)),
                                            Runtime(0, ModuleNo(4)), Runtime(2, ModuleNo(5))};
  const ExportSetSelection s = kDecisive(c.data(), c.size());
  EXPECT_EQ(s.status, qvn::kSelectionFound);
  EXPECT_EQ(s.decisive_tier, 0);
  EXPECT_EQ(s.set_count, 1u);
  // Decisive selection counts only the candidates of the tier it settles on, 1 of the 5 here; the
  // all-tier selection below counts all 5.
  EXPECT_EQ(s.passing_count, 1u);
  EXPECT_EQ(s.primary.module, H(ModuleNo(4)));
  EXPECT_EQ(s.sets[0], s.primary);
  EXPECT_EQ(s.sets[1], NgxExportSet());

  const ExportSetSelection all = kAcross(c.data(), c.size());
  EXPECT_EQ(all.status, qvn::kSelectionFound);
  EXPECT_EQ(all.decisive_tier, 0);
  EXPECT_EQ(all.set_count, 5u);
  EXPECT_EQ(all.passing_count, 5u);
  // Tier order, then list order within a tier.
  const std::uintptr_t order[] = {ModuleNo(4), ModuleNo(3), ModuleNo(2), ModuleNo(5), ModuleNo(1)};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(all.sets[i].module, H(order[i])) << i;
}

TEST(ExportSetSelection, TwoCopiesByTier) {
  for (std::uint8_t tier : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{3}}) {
    std::vector<ProviderModuleCandidate> c = {Runtime(tier, ModuleNo(1)), Runtime(tier, ModuleNo(2))};
    const ExportSetSelection s = kDecisive(c.data(), c.size());
    if (tier == 3) {
      // Two different implementations are ambiguous in tier 3 and refused, while tiers 1 and 2
      // accept both. The all-tier selection does not apply this rule.
      EXPECT_EQ(s.status, qvn::kSelectionRefused);
      EXPECT_EQ(s.set_count, 0u);
      EXPECT_EQ(s.primary, NgxExportSet());
    } else {
      EXPECT_EQ(s.status, qvn::kSelectionFound);
      EXPECT_EQ(s.set_count, 2u);
    }
    // The tier and the passing count are filled in even on refusal, so the result still tells
    // where selection stopped.
    EXPECT_EQ(s.decisive_tier, tier);
    EXPECT_EQ(s.passing_count, 2u);
    const ExportSetSelection all = kAcross(c.data(), c.size());
    EXPECT_EQ(all.status, qvn::kSelectionFound) << int(tier);
    EXPECT_EQ(all.set_count, 2u);
  }
  // One tier-3 implementation shared by two modules is accepted.
  std::vector<ProviderModuleCandidate> shared = {Runtime(3, ModuleNo(1)), Runtime(3, ModuleNo(1))};
  const ExportSetSelection s = kDecisive(shared.data(), shared.size());
  EXPECT_EQ(s.status, qvn::kSelectionFound);
  EXPECT_EQ(s.primary.sharer_count, 2u);
}

TEST(ExportSetSelection, GroupsCollectEvaluateEntriesAndRefuseConflicts) {
  const std::uintptr_t m = ModuleNo(1);
  // The three candidates agree on module, CreateFeature and ReleaseFeature, which puts them in one
  // group; they differ only in their evaluate entries.
  const ProviderModuleCandidate evaluate_only = Candidate(1, m, m + 0x1010, m + 0x1020, m + 0x1030, 0);
  const ProviderModuleCandidate evaluate_c_only = Candidate(2, m, m + 0x1010, 0, m + 0x1030, m + 0x1040);
  const ProviderModuleCandidate other_evaluate = Candidate(1, m, m + 0x1010, m + 0x1050, m + 0x1030, 0);
  {
    const ProviderModuleCandidate c[] = {evaluate_only, evaluate_c_only, Candidate(2, m, m + 0x1010, 0, m + 0x1030, m + 0x1040)};
    const ExportSetSelection s = kAcross(c, 3);
    EXPECT_EQ(s.status, qvn::kSelectionFound);
    EXPECT_EQ(s.decisive_tier, 1);
    EXPECT_EQ(s.set_count, 1u);
    // The tier 1 candidate supplies 0x1020 and the first tier 2 one adds 0x1040. The third only
    // repeats that, raising the sharer count to 3.
    EXPECT_EQ(s.primary, (NgxExportSet{H(m), P(m + 0x1010), P(m + 0x1020), P(m + 0x1030), P(m + 0x1040), 1, 1, 3}));
    // A member without EvaluateFeature does not take the group's away.
    const ProviderModuleCandidate reversed[] = {Candidate(1, m, m + 0x1010, 0, m + 0x1030, m + 0x1040), evaluate_only};
    EXPECT_EQ(kDecisive(reversed, 2).primary.evaluate_feature, P(m + 0x1020));
    EXPECT_EQ(kDecisive(reversed, 2).primary.evaluate_feature_c, P(m + 0x1040));
  }
  for (SelectFn select : {kDecisive, kAcross}) {
    const ProviderModuleCandidate c[] = {Runtime(0, ModuleNo(5)), evaluate_only, other_evaluate};
    // Starting at c + 1 leaves out the tier 0 runtime, so both selectors meet the conflict: one
    // group with EvaluateFeature at 0x1020 and at 0x1050.
    const ExportSetSelection s = select(c + 1, 2);
    EXPECT_EQ(s.status, qvn::kSelectionRefused);
    EXPECT_EQ(s.decisive_tier, 1);
    EXPECT_EQ(s.set_count, 0u);
    // Each candidate is usable by itself, so both are counted; the refusal arises only when they
    // are grouped.
    EXPECT_EQ(s.passing_count, 2u);
    EXPECT_EQ(s.sets[0], NgxExportSet());
    EXPECT_EQ(s.primary, NgxExportSet());
  }
  // Decisive selection stops at tier 0 and never sees the conflict below; the all-tier one does.
  const ProviderModuleCandidate c[] = {evaluate_only, Runtime(0, ModuleNo(5)), other_evaluate};
  EXPECT_EQ(kDecisive(c, 3).status, qvn::kSelectionFound);
  EXPECT_EQ(kAcross(c, 3).status, qvn::kSelectionRefused);
}

TEST(ExportSetSelection, EightGroupsAcceptedNinthRefused) {
  std::vector<ProviderModuleCandidate> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(Runtime(2, ModuleNo(i + 1)));
  for (SelectFn select : {kDecisive, kAcross}) {
    const ExportSetSelection s = select(eight.data(), eight.size());
    EXPECT_EQ(s.status, qvn::kSelectionFound);
    EXPECT_EQ(s.set_count, 8u);
    // Eight groups fill the result, and within one tier they keep the order of the list.
    EXPECT_EQ(s.sets[7].module, H(ModuleNo(8)));
  }
  std::vector<ProviderModuleCandidate> nine = eight;
  nine.push_back(Runtime(2, ModuleNo(9)));
  for (SelectFn select : {kDecisive, kAcross}) {
    const ExportSetSelection s = select(nine.data(), nine.size());
    EXPECT_EQ(s.status, qvn::kSelectionRefused);
    EXPECT_EQ(s.decisive_tier, 2);
    // The ninth group refuses the whole selection; the result is not cut down to the first eight.
    EXPECT_EQ(s.set_count, 0u);
    EXPECT_EQ(s.passing_count, 9u);
  }
  // A ninth copy of an existing group is a merge, not a ninth group.
  std::vector<ProviderModuleCandidate> shared = eight;
  shared.push_back(Runtime(2, ModuleNo(3)));
  EXPECT_EQ(kDecisive(shared.data(), shared.size()).status, qvn::kSelectionFound);
  EXPECT_EQ(kDecisive(shared.data(), shared.size()).sets[2].sharer_count, 2u);

  // Across tiers the groups add up: five in tier 0 and four in tier 3 refuse while visiting tier 3.
  std::vector<ProviderModuleCandidate> spread;
  // Entries 0 to 4 go to tier 0 and 5 to 8 to tier 3. The fifth to eighth groups are reached as 5
  // + 3 = 8, and the last tier 3 entry would be the ninth.
  for (int i = 0; i < 9; ++i) spread.push_back(Runtime(i < 5 ? 0 : 3, ModuleNo(i + 1)));
  const ExportSetSelection across = kAcross(spread.data(), spread.size());
  EXPECT_EQ(across.status, qvn::kSelectionRefused);
  // On this refusal decisive_tier names the tier being visited when the limit was exceeded,
  // whereas a successful all-tier selection reports its best tier.
  EXPECT_EQ(across.decisive_tier, 3);
  const ExportSetSelection decisive = kDecisive(spread.data(), spread.size());
  EXPECT_EQ(decisive.status, qvn::kSelectionFound);
  EXPECT_EQ(decisive.set_count, 5u);
}

}  // namespace
