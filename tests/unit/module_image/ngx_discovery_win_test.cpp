// NGX discovery through the real process: this executable exports three of the NGX entry names,
// so it is the one implementation group a scan of the own process can find.
#include <windows.h>

#include <gtest/gtest.h>

#include "intercept/modules/module_system_win.h"
#include "intercept/modules/ngx_discovery_win.h"

extern "C" {
// The three bodies return different values, so they are not identical code that a linker could
// fold into one address; the test compares each address with its own export.
__declspec(dllexport) __attribute__((noinline)) int NVSDK_NGX_D3D12_CreateFeature() { return 21; }
__declspec(dllexport) __attribute__((noinline)) int NVSDK_NGX_D3D12_EvaluateFeature() { return 22; }
__declspec(dllexport) __attribute__((noinline)) int NVSDK_NGX_D3D12_ReleaseFeature() { return 23; }
}

namespace {

std::uint64_t Generation = 1;
// Ignores its argument, because Request leaves the user data at its default; the generation is a
// global that a test raises by hand.
std::uint64_t ReadGeneration(std::uint64_t) { return Generation; }

qvn::NgxDiscoveryRequest Request(const qvn::DiscoveryExclusionEntry* exclusions = nullptr, std::uint64_t count = 0) {
  qvn::NgxDiscoveryRequest r;
  r.exclusions = exclusions;
  r.exclusion_count = count;
  r.token_callback = &ReadGeneration;
  r.mode = qvn::kDiscoveryTiered;
  return r;
}

TEST(Win32NgxDiscovery, FindsThisExecutableAndRevalidatesIt) {
  qvn::NgxDiscoveryResult r = qvn::DiscoverNgxRuntimeModules(Request());
  ASSERT_EQ(r.status, qvn::kDiscoveryStatusFound) << "error " << r.error;
  const HMODULE self = GetModuleHandleW(nullptr);
  ASSERT_EQ(r.chosen.count, 1u);
  EXPECT_EQ(r.chosen.primary.module, self);
  EXPECT_EQ(r.chosen.primary.create_feature, reinterpret_cast<void*>(&NVSDK_NGX_D3D12_CreateFeature));
  EXPECT_EQ(r.chosen.primary.evaluate_feature, reinterpret_cast<void*>(&NVSDK_NGX_D3D12_EvaluateFeature));
  EXPECT_EQ(r.chosen.primary.release_feature, reinterpret_cast<void*>(&NVSDK_NGX_D3D12_ReleaseFeature));
  // The fourth entry name is not exported here. A module with the other three still forms a group,
  // with this flag at 0.
  EXPECT_EQ(r.chosen.primary.has_evaluate_feature_c, 0);
  EXPECT_EQ(r.selection.decisive_tier, 3);  // a name outside the runtime names
  EXPECT_EQ(qvn::CountRetainedModules(r), 1u);
  std::wstring own_path;
  ASSERT_TRUE(qvn::GetModulePath(self, &own_path));
  EXPECT_EQ(r.chosen.primary_path, own_path);

  EXPECT_EQ(qvn::RevalidateNgxDiscovery(r, Request()), 0);
  EXPECT_EQ(r.held->revalidated, 1);
  // Nothing about the executable changes; the raised generation alone makes the re-check return 3
  // and drop the held reference.
  ++Generation;
  EXPECT_EQ(qvn::RevalidateNgxDiscovery(r, Request()), 3);
  EXPECT_EQ(r.status, qvn::kDiscoveryStatusChanged);
  EXPECT_EQ(r.held, nullptr);
}

TEST(Win32NgxDiscovery, ExcludedExecutableIsRememberedButNotChosen) {
  // Excludes by handle, with no name given. The sole candidate is then skipped, which leaves
  // nothing to choose, yet it is still listed among the remembered modules.
  const qvn::DiscoveryExclusionEntry exclusion{GetModuleHandleW(nullptr), nullptr};
  qvn::NgxDiscoveryResult r = qvn::DiscoverNgxRuntimeModules(Request(&exclusion, 1));
  EXPECT_EQ(r.status, qvn::kDiscoveryStatusNothing);
  ASSERT_EQ(r.remembered.size(), 1u);
  EXPECT_EQ(r.remembered[0].module, GetModuleHandleW(nullptr));
  EXPECT_EQ(r.remembered[0].tier, qvn::kProviderTierNone);
}

}  // namespace
