// What the add-on keeps of the features a Direct3D 12 game creates through a hooked provider: the
// synthetic game creates, evaluates and releases features 1, 11 and 13 in every shape the create
// and release paths tell apart, with and without the add-on. The game must get the genuine
// results, handles and last errors except where the add-on refuses by rule; the log must show
// each create as recorded.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/integration/ngx_world/ngx_world.h"
#include "tests/integration/scenario.h"

namespace {

using qvntest::Field;
using qvntest::LinesStartingWith;
using qvntest::NgxWorld;

const std::vector<std::string> kArmAndHook = {"host:ReShade64.dll", "host-load-addon", "event:init_device:0xC000",
                                              "event:init_swapchain",
                                              "wait-log:CP158 native-NGX entry hooks committed"};

struct GameRun {
  int exit_code = 0;
  std::vector<std::string> out;
  std::vector<std::string> record;
  std::vector<std::string> log;
};

GameRun RunGame(const std::string& name, bool with_addon, const std::vector<std::string>& calls) {
  NgxWorld world(name + (with_addon ? "-addon" : "-plain"));
  world.AddProvider("full", "nvngx_dlss.dll");
  std::vector<std::string> steps = {"d3d12", "ngx:nvngx_dlss.dll"};
  if (with_addon) {
    world.Add("ReShade64.dll");
    world.Add("quorvane.addon64");
    steps.insert(steps.end(), kArmAndHook.begin(), kArmAndHook.end());
  }
  steps.insert(steps.end(), calls.begin(), calls.end());
  GameRun run;
  run.exit_code = world.Run(steps);
  run.out = world.Output();
  run.record = world.Record("nvngx_dlss.dll");
  run.log = qvntest::ReadTextLines(world.Dir() + "\\quorvane.log");
  return run;
}

std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& line : lines)
    if (line.find(text) != std::string::npos) found.push_back(line);
  return found;
}

// "<verb> result lasterror id" of every create and release the game made, in order.
std::vector<std::string> Outcomes(const std::vector<std::string>& out) {
  std::vector<std::string> outcomes;
  for (const std::string& line : out) {
    for (const char* verb : {"create ", "release ", "evaluate "}) {
      if (line.rfind(verb, 0) == 0) {
        outcomes.push_back(std::string(verb) + Field(line, "result") + " lasterror=" + Field(line, "lasterror") +
                           " id=" + Field(line, "id"));
      }
    }
  }
  return outcomes;
}

// The create line the add-on wrote for the game's create on output line `create_line`.
std::string CreateLogFor(const GameRun& run, const std::string& create_line) {
  const std::string handle = Field(create_line, "handle");
  const auto lines = Matching(run.log, "standalone native DLSS create #");
  for (const std::string& line : lines)
    if (Field(line, "handle") == handle) return line.substr(line.find("standalone native DLSS create #"));
  return "";
}

TEST(D3D12NgxFeatures, EveryCreateShapeReachesTheProviderAndIsRecordedAsItsRulesSay) {
  const std::string qvrl = std::to_string(0x5156524Cu);
  const std::vector<std::string> calls = {
      "create:1",                                                  // 0 eligible
      "param:CreationNodeMask=u:2", "create:1",                     // 1 node mask 2
      "params-default", "param:DLSS.Feature.Create.Flags=u:0x80000000", "create:1",  // 2 unsigned flags
      "params-default", "param:DLSS.Feature.Create.Flags=none", "create:13",         // 3 no flags
      "params-default", "create:13",                                                 // 4 ray reconstruction
      "param:QVN.Feeder.ContractVersion=u:1", "create:1",                             // 5 partial marker
      "param:QVN.Feeder.ProviderId=u:" + std::to_string(0x444C3546u), "param:QVN.Feeder.HostMode=u:0",
      "param:QVN.Feeder.EvaluateCadence=u:1", "create:1",                             // 6 external feeder
      "params-default", "lasterror:4242", "script:create#1:lasterror=31", "create:11",  // 7 Frame Generation
      "create:18",                                                                    // 8 game's feature 18
      "script:create#1:result=0xBAD00004,lasterror=87", "create:11",                  // 9 failed FG create
      "script:create#1:handle=null", "create:1",                                      // 10 success, no handle
      "script:create#1:result=0xBAD00001", "create:1",                                // 11 failed create
      "script:create#1:nest=1", "create:13",                                          // 12 nested create
      "script:", "param:QVN.Feeder.ContractVersion=u:1", "param:QVN.Feeder.ProviderId=u:" + qvrl,
      "param:QVN.Feeder.HostMode=u:0", "param:QVN.Feeder.EvaluateCadence=u:1", "create:1",  // 13 universal feed
      "create:1",                                                                     // 14 again
  };
  const GameRun plain = RunGame(qvntest::CurrentTestName(), false, calls);
  const GameRun hooked = RunGame(qvntest::CurrentTestName(), true, calls);
  ASSERT_EQ(0, plain.exit_code);
  ASSERT_EQ(0, hooked.exit_code);
  const auto plain_creates = LinesStartingWith(plain.out, "create ");
  const auto creates = LinesStartingWith(hooked.out, "create ");
  ASSERT_EQ(15u, creates.size());
  ASSERT_EQ(15u, plain_creates.size());

  // The game gets the genuine result, handle and (for untracked creates) last error, except the
  // universal-feed create while the external feeder is present: parked with a null handle, never
  // reaching the provider.
  for (size_t i = 0; i < 13; ++i) {
    EXPECT_EQ(Field(plain_creates[i], "result"), Field(creates[i], "result")) << i;
    EXPECT_EQ(Field(plain_creates[i], "id"), Field(creates[i], "id")) << i;
  }
  for (size_t i : {7u, 8u, 9u}) EXPECT_EQ(Field(plain_creates[i], "lasterror"), Field(creates[i], "lasterror")) << i;
  EXPECT_EQ("31", Field(creates[7], "lasterror"));
  EXPECT_EQ("87", Field(creates[9], "lasterror"));
  for (size_t i : {13u, 14u}) {
    EXPECT_EQ("0xBAD00005", Field(creates[i], "result")) << i;
    EXPECT_EQ("-", Field(creates[i], "id")) << i;
  }
  EXPECT_EQ(LinesStartingWith(plain.record, "create ").size(), LinesStartingWith(hooked.record, "create ").size() + 2)
      << "the two refused creates never reached the provider";
  // The external feeder's marker was seen (create 6): the universal feed is parked, logged once.
  EXPECT_EQ(1u, Matching(hooked.log, "QVN Universal Feed feature-1 Create parked: external DLSS5-Feeder is present "
                                     "and owns negotiated synthetic ingress; Quorvane will consume the external "
                                     "Feeder contract instead")
                    .size());

  struct Expect {
    size_t create;
    const char* line;  // after the running number
  };
  const Expect tracked[] = {
      {0, "tracked=yes feature=1 node_masks=(0x1,0x1) flags=0xA neural=eligible feeder_marker=0 legacy_exact=0"},
      {1, "tracked=yes feature=1 node_masks=(0x2,0x1) flags=0xA neural=disabled feeder_marker=0 legacy_exact=0"},
      {2, "tracked=yes feature=1 node_masks=(0x1,0x1) flags=0x0 neural=disabled feeder_marker=0 legacy_exact=0"},
      {3, "tracked=yes feature=13 node_masks=(0x1,0x1) flags=0x0 neural=disabled feeder_marker=0 legacy_exact=0"},
      {4, "tracked=yes feature=13 node_masks=(0x1,0x1) flags=0xA neural=eligible feeder_marker=0 legacy_exact=0"},
      {5, "tracked=yes feature=1 node_masks=(0x1,0x1) flags=0xA neural=disabled feeder_marker=2 legacy_exact=0"},
      {6, "tracked=yes feature=1 node_masks=(0x1,0x1) flags=0xA neural=eligible feeder_marker=1 legacy_exact=0"},
      {12, "tracked=yes feature=13 node_masks=(0x1,0x1) flags=0xA neural=eligible feeder_marker=0 legacy_exact=0"},
  };
  for (const Expect& e : tracked) {
    const std::string line = CreateLogFor(hooked, creates[e.create]);
    EXPECT_NE(std::string::npos, line.find(e.line)) << e.create << ": " << line;
  }
  for (size_t i : {7u, 8u, 9u, 10u, 11u}) EXPECT_EQ("", CreateLogFor(hooked, creates[i])) << i;
  EXPECT_EQ(8u, Matching(hooked.log, "standalone native DLSS create #").size())
      << "the nested create is forwarded untracked";
  EXPECT_EQ(3u, Matching(hooked.log, "standalone neural path disabled at unsupported native create contract; "
                                     "retry=native-recreate/restart")
                    .size());
  EXPECT_EQ(1u, Matching(hooked.log, "standalone neural path disabled at invalid Feeder interop marker").size());
  EXPECT_EQ(1u, Matching(hooked.log, "Feeder interop Create marker rejected for native=").size());
  EXPECT_EQ(1u, Matching(hooked.log, "native Frame Generation feature 11 observed #1; forwarded untouched outside "
                                     "Quorvane's GPU lock; strict lifecycle registration=ready")
                    .size());
  EXPECT_EQ(1u, Matching(hooked.log, "native Frame Generation Feature-11 Create FAIL: attempt=2 failures=1 "
                                     "providerSlot=0")
                    .size());
  EXPECT_EQ(1u, Matching(hooked.log, "result=0xBAD00004 FeatureNotFound lastError=87").size());
  // The nested create reached the provider and came back to it untouched.
  const auto nested = LinesStartingWith(hooked.record, "create-nested ");
  ASSERT_EQ(1u, nested.size());
  EXPECT_EQ("0x00000001", Field(nested[0], "result"));
  // Every outermost create that succeeded with a handle is bound; the nested one is forwarded
  // before any bookkeeping.
  EXPECT_EQ(10u, Matching(hooked.log, "QVN_NGX: feature #").size());
}

TEST(D3D12NgxFeatures, ReleasesRetireTheirFeaturesAndARaceRefusesTheSecondCaller) {
  const std::vector<std::string> calls = {
      "create:1", "create:11", "create:13",                    // handles 0, 1, 2
      "release:0", "release:1", "release:2",                   // plain releases
      "script:create#1:handle=reuse", "create:11",              // handle 3: the memory of handle 2 again
      "script:release#1:lasterror=6", "release:null",          // forwarded, nothing retired
      "script:release#1:result=0xBAD00004,lasterror=9", "release:3",  // failed: the entry stays
      "script:", "create:1",                                   // handle 4
      "script:release#1:block", "spawn:release:4", "release-wait-blocked", "spawn:release:4", "sleep:300",
      "release-unblock", "join",
  };
  const GameRun plain = RunGame(qvntest::CurrentTestName(), false, calls);
  const GameRun hooked = RunGame(qvntest::CurrentTestName(), true, calls);
  ASSERT_EQ(0, plain.exit_code);
  ASSERT_EQ(0, hooked.exit_code);
  const auto plain_outcomes = Outcomes(plain.out);
  const auto outcomes = Outcomes(hooked.out);
  ASSERT_EQ(plain_outcomes.size(), outcomes.size());
  // Everything up to the race is exactly what the game gets without the add-on.
  ASSERT_GE(outcomes.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(plain_outcomes.begin(), plain_outcomes.end() - 2),
            std::vector<std::string>(outcomes.begin(), outcomes.end() - 2));

  // The race: the first release is held inside the provider; the second, which passed the lock-free
  // test meanwhile, gets the refusal and never reaches the provider.
  std::vector<std::string> race(outcomes.end() - 2, outcomes.end());
  std::sort(race.begin(), race.end());
  EXPECT_EQ("release 0x00000001", race[0].substr(0, 18));
  EXPECT_EQ("release 0xBAD00005", race[1].substr(0, 18));
  const auto releases = LinesStartingWith(hooked.record, "release ");
  EXPECT_EQ(LinesStartingWith(plain.record, "release ").size(), releases.size() + 1);

  // The reused handle memory is a new feature: bound under a new id and registered again.
  const auto bindings = Matching(hooked.log, "QVN_NGX: feature #");
  ASSERT_EQ(5u, bindings.size());
  EXPECT_EQ(Field(bindings[2], "handle"), Field(bindings[3], "handle")) << "the same handle value";
  EXPECT_NE(bindings[2].substr(bindings[2].find('#'), 4), bindings[3].substr(bindings[3].find('#'), 4));
  EXPECT_EQ(2u, Matching(hooked.log, "strict lifecycle registration=ready").size());
  EXPECT_EQ(3u, Matching(hooked.log, "standalone native DLSS create #").size());
}

TEST(D3D12NgxFeatures, TheCadenceOfTrackedEvaluatesIsReportedEveryFiveSeconds) {
  const std::vector<std::string> calls = {
      "create:1", "create:11", "event:finish_present", "evaluate:0", "evaluate:1", "event:finish_present",
      "evaluate:0", "param:Jitter.Offset.Y=none", "evaluate:0", "sleep:5100", "event:finish_present",
  };
  const GameRun hooked = RunGame(qvntest::CurrentTestName(), true, calls);
  ASSERT_EQ(0, hooked.exit_code);
  const auto summary = Matching(hooked.log, "Native cadence observations: windowMs=");
  ASSERT_EQ(1u, summary.size());
  // No Present of this thread made a swapchain its Present owner, so no finish_present is primary.
  EXPECT_NE(std::string::npos,
            summary[0].find("SR(captured/neuralAttempts/neuralSuccesses)=3/0/0 RR=0/0/0 finishCallbacks=3 "
                            "primaryCallbacks=0 sameHandlePrimaryInterval=2 "
                            "jitter(first/changed/unchanged/missing/zero)=1/0/1/1/0 handles=1 overflow=0 dropped=0"))
      << summary[0];
  EXPECT_EQ(1u, Matching(hooked.log, "Native cadence handle: slot=0 handle=").size());
}

}  // namespace
