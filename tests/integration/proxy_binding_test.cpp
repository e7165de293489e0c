// The early-load proxy binding and the bootstrap resolver export.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/integration/scenario.h"

using qvntest::Field;
using qvntest::LinesStartingWith;
using qvntest::Scenario;

TEST(BootstrapProxy, SynchronousCallBackDuringAttachCreatesNothing) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  s.AddProxy();
  ASSERT_EQ(0, s.Run({"proxy", "proxy-sync:NVSDK_NGX_D3D12_CreateFeature", "host:ReShade64.dll",
                      "host-load-addon-noinit", "exists:quorvane.log", "host-addon-init", "exists:quorvane.log"}));
  auto proxy = s.Record("version.dll");
  auto resolves = LinesStartingWith(proxy, "resolve when=synchronous");
  // Bound once at load and once more by AddonInit, each time calling back at once.
  ASSERT_EQ(2u, resolves.size());
  EXPECT_EQ("null", Field(resolves[0], "result"));
  auto exists = LinesStartingWith(s.GameOutput(), "exists quorvane.log=");
  ASSERT_EQ(2u, exists.size());
  EXPECT_EQ("exists quorvane.log=0", exists[0]) << "start-up must not run under the loader lock";
  EXPECT_EQ("exists quorvane.log=1", exists[1]) << "start-up runs at the next trigger";
  EXPECT_NE(std::string::npos, s.Log().find("initialized outside loader lock"));
}

TEST(BootstrapProxy, BoundAtLoadAndAgainAtEveryAddonInit) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  s.AddProxy();
  ASSERT_EQ(0, s.Run({"proxy", "host:ReShade64.dll", "host-load-addon", "host-addon-init"}));
  EXPECT_EQ(3u, LinesStartingWith(s.Record("version.dll"), "register_resolver result=1").size());
  EXPECT_TRUE(LinesStartingWith(s.Record("version.dll"), "get_status").empty()) << "the status entry is never called";
  EXPECT_EQ(1u, LinesStartingWith(s.Record(), "register_addon").size());
}

TEST(BootstrapProxy, RefusedRegistrationLeavesTheResolverInactive) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  s.AddProxy();
  ASSERT_EQ(0, s.Run({"proxy", "proxy-result:0", "host:ReShade64.dll", "host-load-addon", "event:init_device:0xB000",
                      "proxy-resolve:NVSDK_NGX_D3D11_Init", "free-addon"}));
  auto resolves = LinesStartingWith(s.Record("version.dll"), "resolve when=later");
  ASSERT_EQ(1u, resolves.size());
  EXPECT_EQ("null", Field(resolves[0], "result"));
  // Nothing was bound, so nothing is unbound at unload.
  EXPECT_TRUE(LinesStartingWith(s.Record("version.dll"), "unregister_resolver").empty());
}

TEST(BootstrapProxy, ResolverKeepsGenuineAddressesBeforeAndAfterStartup) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  s.AddProxy();
  ASSERT_EQ(0, s.Run({"proxy", "host:ReShade64.dll", "host-load-addon-noinit", "proxy-resolve:#7",
                      "proxy-resolve:NVSDK_NGX_D3D12_EvaluateFeature", "host-addon-init",
                      "proxy-resolve:NVSDK_NGX_D3D12_EvaluateFeature", "proxy-resolve:#7"}));
  auto resolves = LinesStartingWith(s.GameOutput(), "resolve ");
  ASSERT_EQ(4u, resolves.size());
  for (const std::string& line : resolves) EXPECT_NE(std::string::npos, line.find("=null")) << line;
}

// The game's first lookup of an NGX name through the proxy arms the add-on; the hook
// installation it calls for belongs to the discovery worker, so the lookup returns at once with
// the genuine address. The figures (the proxy's own timing of each lookup) are printed, not
// asserted: where the installation runs is asserted by the resolver's unit test.
TEST(BootstrapProxy, NgxLookupsWithAProviderLoadedKeepTheGenuineAddress) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  s.AddProxy();
  s.Add("ngx\\full\\nvngx_dlss.dll", "nvngx_dlss.dll");
  ASSERT_EQ(0, s.Run({"proxy", "host:ReShade64.dll", "host-load-addon", "load-module:nvngx_dlss.dll",
                      "proxy-resolve:NVSDK_NGX_D3D12_CreateFeature", "proxy-resolve:NVSDK_NGX_D3D12_EvaluateFeature",
                      "proxy-resolve:NVSDK_NGX_D3D12_ReleaseFeature"}));
  auto resolves = LinesStartingWith(s.Record("version.dll"), "resolve when=later");
  ASSERT_EQ(3u, resolves.size());
  for (const std::string& line : resolves) {
    EXPECT_EQ("null", Field(line, "result")) << line;
    std::printf("bootstrap lookup %s: %s us\n", Field(line, "name").c_str(), Field(line, "us").c_str());
  }
  EXPECT_NE(std::string::npos, s.Log().find("standalone provider ownership acquired"));
}
