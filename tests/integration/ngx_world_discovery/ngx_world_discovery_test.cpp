// Discovery over fake NGX providers loaded into this process under Wine: the scan ranks them by
// path, follows forwarders to the module that owns the code, and the result alone keeps the chosen
// modules loaded once the test has dropped its own references.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "intercept/modules/module_image.h"
#include "intercept/modules/module_system_win.h"
#include "intercept/modules/ngx_discovery_win.h"
#include "tests/integration/ngx_world/ngx_world.h"

namespace {

std::uint64_t ReadGeneration(std::uint64_t) { return 5; }

qvn::NgxDiscoveryRequest Request() {
  qvn::NgxDiscoveryRequest r;
  r.token_callback = &ReadGeneration;
  r.mode = qvn::kDiscoveryTiered;
  return r;
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A folder of its own under bin\scenarios, holding copies of the providers a test loads.
std::string Folder(const std::string& name) {
  const std::string bin = qvntest::BinDirectory();
  CreateDirectoryA((bin + "scenarios").c_str(), nullptr);
  const std::string dir = bin + "scenarios\\" + name;
  CreateDirectoryA(dir.c_str(), nullptr);
  return dir;
}

std::string Copy(const std::string& dir, const std::string& variant, const std::string& file) {
  const std::string target = dir + "\\" + file;
  EXPECT_TRUE(CopyFileA((qvntest::BinDirectory() + "ngx\\" + variant + "\\" + file).c_str(), target.c_str(), FALSE))
      << target;
  return target;
}

HMODULE Load(const std::string& path) {
  HMODULE m = LoadLibraryExW(Wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  EXPECT_NE(m, nullptr) << path << " error " << GetLastError();
  return m;
}

bool Loaded(const std::string& path) { return GetModuleHandleW(Wide(path).c_str()) != nullptr; }

void* Proc(HMODULE m, const char* name) { return reinterpret_cast<void*>(GetProcAddress(m, name)); }

TEST(NgxWorldDiscovery, BestTierIsChosenAndOnlyItStaysReferenced) {
  const std::string dir = Folder("ngx_world_discovery_tiers");
  const std::string dlss = Copy(dir, "full", "nvngx_dlss.dll");
  const std::string other = Copy(dir, "full", "qvn_ngx_other.dll");
  HMODULE dlss_module = Load(dlss);
  HMODULE other_module = Load(other);
  ASSERT_TRUE(dlss_module && other_module);
  {
    qvn::NgxDiscoveryResult r = qvn::DiscoverNgxRuntimeModules(Request());
    ASSERT_EQ(r.status, qvn::kDiscoveryStatusFound) << "error " << r.error;
    EXPECT_EQ(r.selection.decisive_tier, 0);
    ASSERT_EQ(r.chosen.count, 1u);
    EXPECT_EQ(r.chosen.primary.module, dlss_module);
    EXPECT_EQ(r.chosen.primary.create_feature, Proc(dlss_module, "NVSDK_NGX_D3D12_CreateFeature"));
    EXPECT_EQ(r.chosen.primary.evaluate_feature_c, Proc(dlss_module, "NVSDK_NGX_D3D12_EvaluateFeature_C"));
    EXPECT_TRUE(qvn::EqualsOrdinalIgnoreCase(qvn::GetFileNamePart(r.chosen.primary_path), L"nvngx_dlss.dll"));
    EXPECT_EQ(qvn::CountRetainedModules(r), 1u);

    // Dropping the test's own references: the tier-3 copy goes, the chosen one stays.
    FreeLibrary(other_module);
    FreeLibrary(dlss_module);
    EXPECT_FALSE(Loaded(other));
    EXPECT_TRUE(Loaded(dlss));
    EXPECT_EQ(qvn::RevalidateNgxDiscovery(r, Request()), 0);
    EXPECT_TRUE(Loaded(dlss));
  }
  EXPECT_FALSE(Loaded(dlss));
}

TEST(NgxWorldDiscovery, ForwarderAndItsTargetAreBothHeld) {
  const std::string dir = Folder("ngx_world_discovery_forward");
  const std::string target = Copy(dir, "target", "qvn_ngx_target.dll");
  const std::string forwarder = Copy(dir, "forward_all", "nvngx.dll");
  HMODULE target_module = Load(target);
  HMODULE forwarder_module = Load(forwarder);
  ASSERT_TRUE(target_module && forwarder_module);
  {
    qvn::NgxDiscoveryResult r = qvn::DiscoverNgxRuntimeModules(Request());
    ASSERT_EQ(r.status, qvn::kDiscoveryStatusFound) << "error " << r.error;
    EXPECT_EQ(r.selection.decisive_tier, 2);  // nvngx.dll outranks the target's own name
    ASSERT_EQ(r.chosen.count, 1u);
    EXPECT_EQ(r.chosen.primary.module, target_module);
    EXPECT_EQ(r.chosen.primary.release_feature, Proc(target_module, "NVSDK_NGX_D3D12_ReleaseFeature"));
    EXPECT_TRUE(qvn::EqualsOrdinalIgnoreCase(qvn::GetFileNamePart(r.chosen.primary_path), L"qvn_ngx_target.dll"));
    EXPECT_EQ(qvn::CountRetainedModules(r), 2u);
    ASSERT_NE(r.held, nullptr);
    ASSERT_EQ(r.held->revalidation_entries.size(), 1u);
    EXPECT_EQ(r.held->revalidation_entries[0].module, forwarder_module);

    FreeLibrary(forwarder_module);
    FreeLibrary(target_module);
    EXPECT_TRUE(Loaded(forwarder));
    EXPECT_TRUE(Loaded(target));
    EXPECT_EQ(qvn::RevalidateNgxDiscovery(r, Request()), 0);
  }
  EXPECT_FALSE(Loaded(forwarder));
  EXPECT_FALSE(Loaded(target));
}

// The loader's lookup of a forwarded export loads the module the forwarder names. Discovery asks
// the loader only when that module is already loaded: a provider whose entries forward into a
// module the game did not load is not a provider, and the module stays unloaded although the
// loader would find it (qvn_ngx_unloaded.dll lies beside this executable).
TEST(NgxWorldDiscovery, ForwarderIntoAModuleNotLoadedLoadsNothing) {
  const std::string dir = Folder("ngx_world_discovery_forward_unloaded");
  const std::string forwarder = Copy(dir, "forward_unloaded", "nvngx.dll");
  HMODULE forwarder_module = Load(forwarder);
  ASSERT_NE(forwarder_module, nullptr);
  ASSERT_EQ(GetModuleHandleW(L"qvn_ngx_unloaded.dll"), nullptr);
  {
    qvn::NgxDiscoveryResult r = qvn::DiscoverNgxRuntimeModules(Request());
    EXPECT_NE(r.status, qvn::kDiscoveryStatusFound);
    EXPECT_EQ(GetModuleHandleW(L"qvn_ngx_unloaded.dll"), nullptr);
    bool evaluated = false;
    for (const qvn::RememberedProviderModule& m : r.remembered) {
      if (m.module != forwarder_module) continue;
      evaluated = true;
      EXPECT_EQ(m.code, qvn::kExportSetUnresolved);
      for (const qvn::ExportAddressDescription& d : m.entry_points) EXPECT_EQ(d.address, nullptr);
    }
    EXPECT_TRUE(evaluated);
  }
  EXPECT_EQ(GetModuleHandleW(L"qvn_ngx_unloaded.dll"), nullptr);
  // With the fault, the loaded target would stay for the other tests of this process.
  for (int i = 0; i < 16; ++i) {
    HMODULE loaded = GetModuleHandleW(L"qvn_ngx_unloaded.dll");
    if (loaded == nullptr) break;
    FreeLibrary(loaded);
  }
  FreeLibrary(forwarder_module);
}

TEST(NgxWorldDiscovery, DriverStoreRuntimeOutranksTheCopyBesideTheGame) {
  const std::string package = "qvn_discovery_pkg";
  const std::string driver = qvntest::PlaceInDriverStore("full", "_nvngx.dll", package);
  ASSERT_FALSE(driver.empty());
  const std::string dir = Folder("ngx_world_discovery_driver");
  const std::string beside = Copy(dir, "full", "nvngx.dll");
  HMODULE driver_module = Load(driver);
  HMODULE beside_module = Load(beside);
  ASSERT_TRUE(driver_module && beside_module);
  {
    qvn::NgxDiscoveryResult r = qvn::DiscoverNgxRuntimeModules(Request());
    ASSERT_EQ(r.status, qvn::kDiscoveryStatusFound) << "error " << r.error;
    EXPECT_EQ(r.selection.decisive_tier, 0);
    ASSERT_EQ(r.chosen.count, 1u);
    EXPECT_EQ(r.chosen.primary.module, driver_module);
    EXPECT_EQ(qvn::CountRetainedModules(r), 1u);
  }
  FreeLibrary(beside_module);
  FreeLibrary(driver_module);
  EXPECT_FALSE(Loaded(driver));
  qvntest::RemoveFromDriverStore(package);
}

// Modules whose function or ordinal tables point outside the image (the loader's own lookup would
// fault on most of them): the reader refuses each with its status before any lookup, and a scan
// with one loaded leaves no trace of it and goes on to the next tier.
TEST(NgxWorldDiscovery, ModulesWithUnsoundExportTablesAreRefusedBeforeAnyLookup) {
  struct Case {
    const char* variant;
    qvn::ExportTableStatus status;
  } cases[] = {
      {"functions_outside", qvn::kExportFunctionTableOutsideImage},
      {"ordinals_outside", qvn::kExportOrdinalTableOutsideImage},
      {"function_count_huge", qvn::kExportFunctionCountTooLarge},
      {"function_rva_outside", qvn::kExportFunctionOutsideImage},
  };
  const std::string dir = Folder("ngx_world_discovery_malformed");
  const std::string other = Copy(dir, "full", "qvn_ngx_other.dll");
  HMODULE other_module = Load(other);
  ASSERT_NE(other_module, nullptr);
  for (const Case& c : cases) {
    const std::string path = qvntest::BinDirectory() + "malformed\\" + c.variant + "\\nvngx_dlss.dll";
    HMODULE malformed = Load(path);
    ASSERT_NE(malformed, nullptr) << c.variant;

    qvn::ModuleImageHeaders headers;
    ASSERT_TRUE(qvn::ReadModuleHeaders(qvn::GetProcessView(), malformed, &headers)) << c.variant;
    qvn::NgxNameCounts counts{};
    qvn::ExportTableStatus status = qvn::kExportTablesSound;
    EXPECT_FALSE(qvn::CountNgxD3D12Exports(qvn::GetProcessView(), headers, &counts, &status)) << c.variant;
    EXPECT_EQ(static_cast<int>(status), static_cast<int>(c.status)) << c.variant;

    {
      qvn::NgxDiscoveryResult r = qvn::DiscoverNgxRuntimeModules(Request());
      ASSERT_EQ(r.status, qvn::kDiscoveryStatusFound) << c.variant << " error " << r.error;
      EXPECT_EQ(r.selection.decisive_tier, 3) << c.variant;
      EXPECT_EQ(r.chosen.primary.module, other_module) << c.variant;
      for (const qvn::RememberedProviderModule& m : r.remembered) EXPECT_NE(m.module, malformed) << c.variant;
    }
    FreeLibrary(malformed);
    EXPECT_FALSE(Loaded(path)) << c.variant << ": the scan kept a reference";
  }
  FreeLibrary(other_module);
}

}  // namespace
