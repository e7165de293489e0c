// Platform-neutral pieces of the add-on shell: host candidate order, the log path, the
// rate-limit rules, the device API names and the hook-mode classes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/config/settings_records.h"
#include "host/entry/host_candidates.h"
#include "host/log_path.h"
#include "host/rate_limit.h"
#include "intercept/device_api_names.h"
#include "intercept/hook_mode.h"

namespace {

// Stands in for a module handle. The builder may only compare such values, since nothing is mapped
// behind them.
void* H(uintptr_t v) { return reinterpret_cast<void*>(v); }

}  // namespace

TEST(HostCandidates, HintThenNamedHostThenProcessModulesWithoutDuplicates) {
  // The list repeats the named host H(2), the hint H(1) and H(7), and holds a null, so each reason
  // to skip an entry occurs once.
  std::vector<void*> modules = {H(5), H(2), H(7), nullptr, H(1), H(7)};
  std::vector<void*> out(qvn::kMaxHostCandidates);
  // The builder gets no size for the output buffer, so the caller must provide kMaxHostCandidates
  // slots.
  size_t n = qvn::BuildHostCandidateList(H(1), H(2), modules.data(), modules.size(), out.data());
  EXPECT_EQ((std::vector<void*>{H(1), H(2), H(5), H(7)}), std::vector<void*>(out.begin(), out.begin() + n));

  // No hint (the entry point's case) and no module named like the host.
  n = qvn::BuildHostCandidateList(nullptr, nullptr, modules.data(), modules.size(), out.data());
  // With null for both leading arguments nothing is moved to the front: H(2) and H(1) keep their
  // module order, and neither null argument takes a slot.
  EXPECT_EQ((std::vector<void*>{H(5), H(2), H(7), H(1)}), std::vector<void*>(out.begin(), out.begin() + n));
}

TEST(HostCandidates, ListStopsAt1024) {
  std::vector<void*> modules;
  // Multiples of 16 never equal the hint 3 or the named host 5, so no entry is dropped as a
  // duplicate and 1102 distinct candidates compete for 1024 slots.
  for (uintptr_t i = 1; i <= 1100; ++i) modules.push_back(H(i * 16));
  std::vector<void*> out(qvn::kMaxHostCandidates);
  size_t n = qvn::BuildHostCandidateList(H(3), H(5), modules.data(), modules.size(), out.data());
  ASSERT_EQ(1024u, n);
  EXPECT_EQ(H(3), out[0]);
  EXPECT_EQ(H(5), out[1]);
  // The hint and the named host use two slots, which leaves 1022 for modules. The last slot, index
  // 1023, therefore holds module number 1022.
  EXPECT_EQ(H(1022 * 16), out[1023]);
}

TEST(LogPath, CutAfterLastBackslash) {
  char out[qvn::kLogPathCapacity];
  ASSERT_TRUE(qvn::BuildPathBesideModule("C:\\Games\\x\\quorvane.addon64", "quorvane.log", out, sizeof(out)));
  EXPECT_STREQ("C:\\Games\\x\\quorvane.log", out);
  // A module path without a backslash has no folder to cut at. The buffer still holds the previous
  // path, so the empty string below shows that a failure clears it.
  EXPECT_FALSE(qvn::BuildPathBesideModule("no-folder", "quorvane.log", out, sizeof(out)));
  EXPECT_STREQ("", out);
}

TEST(LogPath, LongestPathThatFitsAndOneByteMore) {
  char out[qvn::kLogPathCapacity];
  const std::string name = "quorvane.log";
  // Directory plus name plus terminator fill the 260 bytes exactly.
  std::string dir = "C:\\" + std::string(qvn::kLogPathCapacity - 1 - name.size() - 4, 'd') + "\\";
  // The folder has 3 + 243 + 1 = 247 characters and the name 12, so the result is 259 characters
  // and its terminator takes byte 260. The length of m.dll does not count, because it is cut off.
  ASSERT_TRUE(qvn::BuildPathBesideModule((dir + "m.dll").c_str(), name.c_str(), out, sizeof(out)));
  EXPECT_EQ(qvn::kLogPathCapacity - 1, std::strlen(out));
  // One more character makes 260 plus the terminator, 261 bytes. The call must refuse this rather
  // than return a shortened path.
  dir.insert(3, "d");
  EXPECT_FALSE(qvn::BuildPathBesideModule((dir + "m.dll").c_str(), name.c_str(), out, sizeof(out)));
  EXPECT_STREQ("", out);
}

TEST(RateLimit, RulesWriteTheCountedOccurrences) {
  struct Case {
    const char* rule;
    bool (*allows)(uint32_t);
    std::vector<uint32_t> expected_up_to_2400;
  };
  const Case cases[] = {
      {"first 8 then every 600", [](uint32_t n) { return qvn::FirstThenEvery(n, 8, 600); },
       {1, 2, 3, 4, 5, 6, 7, 8, 600, 1200, 1800, 2400}},
      {"first 4 then every 1200", [](uint32_t n) { return qvn::FirstThenEvery(n, 4, 1200); }, {1, 2, 3, 4, 1200, 2400}},
      {"first and every 600", [](uint32_t n) { return qvn::FirstAndEvery(n, 600); }, {1, 600, 1200, 1800, 2400}},
      {"first 3 only", [](uint32_t n) { return qvn::FirstOnly(n, 3); }, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> written;
    // Occurrences are numbered from 1. The end, 2400, is a multiple of both 600 and 1200, so the
    // periodic rules are checked right at the boundary.
    for (uint32_t n = 1; n <= 2400; ++n)
      if (c.allows(n)) written.push_back(n);
    EXPECT_EQ(c.expected_up_to_2400, written) << c.rule;
  }
}

TEST(RateLimit, SiteCounterCountsEveryOccurrence) {
  qvn::LogSiteCounter site;
  std::vector<uint32_t> written;
  for (int i = 0; i < 1300; ++i) {
    uint32_t n = 0;
    // The site keeps the count itself and hands it out through n. Suppressed calls must advance it
    // too, otherwise 600 and 1200 would not come up within 1300 calls.
    if (site.NextFirstThenEvery(8, 600, &n)) written.push_back(n);
  }
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 600, 1200}), written);
}

TEST(DeviceApiNames, KnownValuesAndUnknown) {
  // 0xC001 lies one above the D3D12 value and must be unknown, so the lookup needs an exact match
  // and not a range or a mask.
  const std::pair<uint32_t, const char*> cases[] = {
      {0x9000, "D3D9"}, {0xA000, "D3D10"}, {0xB000, "D3D11"}, {0xC000, "D3D12"}, {0x10000, "OpenGL"},
      {0x20000, "Vulkan"}, {0, "Unknown"}, {0xC001, "Unknown"},
  };
  for (const auto& [api, name] : cases) EXPECT_STREQ(name, qvn::GetDeviceApiName(api)) << std::hex << api;
}

TEST(HookMode, RawValuesMapAndClassFlagsFollowTheMode) {
  EXPECT_EQ(qvn::HookMode::OFF, qvn::MapHookMode(0));
  EXPECT_EQ(qvn::HookMode::FULL, qvn::MapHookMode(1));
  EXPECT_EQ(qvn::HookMode::NATIVE_NGX_ONLY, qvn::MapHookMode(2));
  for (int32_t raw : {3, 4, -1, 1000}) EXPECT_EQ(qvn::HookMode::AUTO, qvn::MapHookMode(raw)) << raw;

  struct Case {
    qvn::HookMode mode;
    uint8_t flags[5];
  };
  const Case cases[] = {
      {qvn::HookMode::OFF, {0, 0, 0, 0, 0}},
      {qvn::HookMode::FULL, {1, 0, 1, 1, 1}},
      {qvn::HookMode::NATIVE_NGX_ONLY, {1, 0, 0, 0, 1}},
      {qvn::HookMode::AUTO, {1, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    qvn::HookClassFlags f = qvn::ComputeHookClassFlags(c.mode);
    // The flags are compared as raw bytes, so a set flag has to be stored as exactly 1 and the
    // order of the five classes matters.
    EXPECT_EQ(0, std::memcmp(c.flags, f.flag, 5)) << qvn::GetHookModeName(static_cast<int32_t>(c.mode));
  }
}

TEST(HookMode, LatchedModeWinsOverTheConfiguredOne) {
  // This holds only while nothing in the process has stored a hook mode yet, so an earlier test
  // that leaves one behind would break it.
  EXPECT_EQ(qvn::HookMode::AUTO, qvn::GetEffectiveHookMode()) << "AUTO until the configuration is loaded";
  qvn::StoreLiveInt(qvn::LiveSettings.hook_mode, 0);
  EXPECT_EQ(qvn::HookMode::OFF, qvn::GetEffectiveHookMode());
  qvn::LatchedHookMode.store(1);
  EXPECT_EQ(qvn::HookMode::FULL, qvn::GetEffectiveHookMode());
  // Both values are process-wide and outlive the test, so they are put back to a pair that yields
  // AUTO again.
  qvn::StoreLiveInt(qvn::LiveSettings.hook_mode, 3);
  qvn::LatchedHookMode.store(-1);
}
