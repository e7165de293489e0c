// The early-load policy in a game process: decided when arming acquires the provider ownership,
// once, with ReShade.ini beside the add-on edited (Always), left alone (Never) or refused when it
// holds duplicate sections.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>

#include "tests/integration/scenario.h"

using qvntest::Scenario;

namespace {

// Callers compare the count with 1, so a policy line that is logged twice fails just as a missing
// one does.
size_t Count(const std::string& text, const std::string& part) { return qvntest::CountOccurrences(text, part); }
std::string ReadFile(const std::string& path) { return qvntest::ReadFileBytes(path); }

TEST(EarlyLoadPolicyInAGame, DecidedOnceAtArming) {
  const struct {
    const char* name;
    const char* policy;
    const char* ini;  // write-file text of ReShade.ini, null for none
    const char* ini_after;
    const char* line;
  } cases[] = {
      {"always_no_file", "1", nullptr, "[ADDON]\r\nLoadFromDllMain=quorvane.addon64\r\n",
       "QVN_EARLY_LOAD: Always policy selected early load after measured Streamline=absent load_order=unknown "
       "common_present=unknown; applies on next launch"},
      {"never_keeps_the_entry", "2", "[ADDON]\\nLoadFromDllMain=quorvane.addon64\\n",
       "[ADDON]\r\nLoadFromDllMain=quorvane.addon64\r\n",
       "QVN_EARLY_LOAD: policy=Never Streamline=absent load_order=unknown common_present=unknown; no automatic entry "
       "is required"},
      {"always_duplicates", "1", "[ADDON]\\nA=1\\n[Addon]\\nB=2\\n", "[ADDON]\r\nA=1\r\n[Addon]\r\nB=2\r\n",
       "QVN_EARLY_LOAD: automatic policy declined unsafe ReShade.ini state=-2; file left byte-exact"},
  };
  // Each case gets its own scenario folder, named after the case, so a ReShade.ini left by one
  // cannot reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s(qvntest::CurrentTestName() + "_" + c.name);
    s.AddHost();
    // The doubled backslash passes the two characters \n to the write-file step, which turns them
    // into CRLF, as the ini_after texts show.
    std::vector<std::string> steps = {std::string("write-file:quorvane.cfg:config_schema=13\\nearly_load_policy=") +
                                      c.policy + "\\n"};
    if (c.ini != nullptr) steps.push_back(std::string("write-file:ReShade.ini:") + c.ini);
    // Both files have to be written before the add-on loads. The swapchain event is sent twice so
    // that a decision repeated on the second one would show in the log.
    steps.insert(steps.end(), {"host:ReShade64.dll", "host-load-addon", "event:init_device:0xC000",
                               "event:init_swapchain", "event:init_swapchain", "host-unload-addon"});
    ASSERT_EQ(0, s.Run(steps));
    const std::string log = s.Log();
    // The prefix count rules out any second policy line, whatever its wording; the next check
    // requires that the single line is this case's.
    EXPECT_EQ(1u, Count(log, "QVN_EARLY_LOAD:")) << log;
    EXPECT_EQ(1u, Count(log, c.line)) << log;
    // A byte comparison: the Always case without a file must have created it, while the other two
    // must find their text unaltered.
    EXPECT_EQ(ReadFile(s.Dir() + "\\ReShade.ini"), c.ini_after);
  }
}

}  // namespace
