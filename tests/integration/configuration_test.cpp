// The configuration file in a game process: creation of the default file, legacy migration,
// loading, the re-save rules and save failures.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/integration/scenario.h"

using qvntest::LinesStartingWith;
using qvntest::Scenario;

namespace {

std::string ReadFile(const Scenario& s, const std::string& name) {
  std::ifstream in(s.Dir() + "\\" + name, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::vector<std::string> kStart = {"host:ReShade64.dll", "host-load-addon"};

std::vector<std::string> With(std::vector<std::string> first, const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

}  // namespace

TEST(Configuration, DefaultFileIsWrittenAndLoadsAsCurrent) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  ASSERT_EQ(0, s.Run(With(kStart, {"read-u32:QVN_ProducerGateState"})));
  const std::string log = s.Log();
  EXPECT_TRUE(Has(log, "  wrote default-on one-pass config to " + s.Dir() + "\\quorvane.cfg\r\n")) << log;
  EXPECT_FALSE(Has(log, "legacy config/provider-arm schema")) << "the default file needs no re-save";
  EXPECT_FALSE(Has(log, "incomplete compact config"));
  EXPECT_TRUE(Has(log, "HOOK_MODE=AUTO; restart-only scope selects"));
  const std::string cfg = ReadFile(s, "quorvane.cfg");
  EXPECT_EQ(0u, cfg.find("config_schema=13\r\narm=1\r\nhook_mode=3\r\n")) << cfg.substr(0, 200);
  EXPECT_TRUE(Has(cfg, "\r\ndepth_bridge_29_edge_protection=1.000\r\n"));
  EXPECT_FALSE(s.Exists("quorvane.cfg.tmp"));
  EXPECT_EQ(1u, LinesStartingWith(s.GameOutput(), "QVN_ProducerGateState=1").size());
}

TEST(Configuration, LegacyFileIsMigratedAndKept) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  ASSERT_EQ(0, s.Run(With({"write-file:brellow.cfg:hook_mode=2\\nenabled=0\\n"}, kStart)));
  const std::string log = s.Log();
  EXPECT_TRUE(Has(log, "migrated legacy config " + s.Dir() + "\\brellow.cfg to " + s.Dir() +
                           "\\quorvane.cfg; legacy file retained"))
      << log;
  EXPECT_EQ("hook_mode=2\r\nenabled=0\r\n", ReadFile(s, "brellow.cfg"));
  // Schema 0: rewritten in full, with what was read.
  EXPECT_TRUE(Has(log, "legacy config/provider-arm schema -> current schema: saved atomically; source retained"));
  const std::string cfg = ReadFile(s, "quorvane.cfg");
  EXPECT_EQ(0u, cfg.find("config_schema=13\r\n"));
  EXPECT_TRUE(Has(cfg, "\r\nhook_mode=2\r\n"));
  EXPECT_TRUE(Has(cfg, "\r\nenabled=0\r\n"));
  EXPECT_TRUE(Has(log, "MODE=SAFE_FORWARD enabled=0"));
}

TEST(Configuration, NewerSchemaIsReadButNeverRewritten) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  const std::string newer = "config_schema=14\\nhook_mode=1\\nenabled=1\\nsome_future_key=7\\n";
  ASSERT_EQ(0, s.Run(With({"write-file:quorvane.cfg:" + newer}, kStart)));
  EXPECT_EQ("config_schema=14\r\nhook_mode=1\r\nenabled=1\r\nsome_future_key=7\r\n", ReadFile(s, "quorvane.cfg"));
  const std::string log = s.Log();
  EXPECT_FALSE(Has(log, "legacy config/provider-arm schema")) << log;
  EXPECT_TRUE(Has(log, "HOOK_MODE=FULL;"));
}

TEST(Configuration, SafeNeutralStartKeepsTheSavedTuningInTheFile) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  ASSERT_EQ(0, s.Run(With({"write-file:quorvane.cfg:config_schema=13\\nsafe_neutral_start=1\\nenabled=1\\n"
                           "passes=3.0\\nneural_work_percent=50\\n"},
                          kStart)));
  const std::string log = s.Log();
  EXPECT_TRUE(Has(log, "SAFE_NEUTRAL_START=1; reset to one pass")) << log;
  EXPECT_TRUE(Has(log, "requested_passes=1 "));
  EXPECT_TRUE(Has(log, "NEURAL_WORK_SCALE=NATIVE percent=100"));
  const std::string cfg = ReadFile(s, "quorvane.cfg");
  EXPECT_TRUE(Has(cfg, "\r\nsafe_neutral_start=1\r\n"));
  EXPECT_TRUE(Has(cfg, "\r\npasses=3.0\r\n")) << "the user's tuning stays in the file";
  EXPECT_TRUE(Has(cfg, "\r\nneural_work_percent=50\r\n"));
}

TEST(Configuration, TuningOnceMarkerIsConsumed) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  ASSERT_EQ(0, s.Run(With({"write-file:quorvane.cfg:config_schema=13\\nsafe_neutral_start=1\\npasses=2.0\\n",
                           "setenv:QVN_UNIVERSAL_HOST_APPLY_TUNING_ONCE=1"},
                          With(kStart, {"getenv:QVN_UNIVERSAL_HOST_APPLY_TUNING_ONCE"}))));
  EXPECT_TRUE(Has(s.Log(), "process-local UniversalFrame Apply marker consumed")) << s.Log();
  EXPECT_EQ(1u, LinesStartingWith(s.GameOutput(), "env QVN_UNIVERSAL_HOST_APPLY_TUNING_ONCE=(unset)").size());
}

TEST(Configuration, FailedReplaceIsReportedAndLeavesTheFile) {
  Scenario s(qvntest::CurrentTestName());
  s.AddHost();
  // A folder in the destination's place makes the replace fail.
  ASSERT_EQ(0, s.Run(With({"mkdir:quorvane.cfg"}, kStart)));
  const std::string log = s.Log();
  EXPECT_TRUE(Has(log, "configuration save failure #1: stage=replace configuration CRT=0 Win32=")) << log;
  EXPECT_TRUE(Has(log, "legacy config/provider-arm schema -> current schema: SESSION_ONLY_SAVE_FAILED"));
  EXPECT_FALSE(s.Exists("quorvane.cfg.tmp"));
}
