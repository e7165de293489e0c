// The proofs in a game process: the synthetic Direct3D 12 game records and submits real command
// lists on a direct and a compute queue, resets them (once while still open), destroys one with
// work pending, and the fake host raises the queue, command-list and device events with the
// real objects (or the testbed's synthetic queue of a second implementation) as natives. The game
// must see what it sees without the add-on, and the add-on's log tells what was proven.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tests/integration/ngx_world/ngx_world.h"
#include "tests/integration/scenario.h"

namespace {

using qvntest::NgxWorld;

size_t Count(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

size_t IndexOf(const std::vector<std::string>& lines, const std::string& text) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return i;
  return lines.size();
}

const std::vector<std::string> kGameSteps = {
    "d3d12", "queues",
    // Both queues ask; the compute queue asks for nothing.
    "host-queue:direct", "event:init_command_queue", "host-queue:compute", "event:init_command_queue",
    "host-list:direct", "submit:direct", "event:execute_command_list", "wait:direct", "submit:compute",
    "wait:compute",
    // A Reset of a closed list, then of the same list still open (the runtime refuses it).
    "reset:direct", "reset:direct", "event:reset_command_list", "event:dispatch:4", "event:barrier",
    // A queue of a second implementation is refused; later requests are refused too.
    "host-queue:synthetic", "event:init_command_queue", "host-queue:direct", "event:init_command_queue",
    "submit:direct", "wait:direct",
    // The same list twice in one call; a list destroyed with its work still pending.
    "reset:compute", "submit-twice:compute", "destroy-list:compute", "list:compute", "submit:compute",
    "wait:compute", "host-queue:compute", "event:destroy_command_queue", "event:destroy_device"};

std::vector<std::string> HostSteps() {
  return {"host:ReShade64.dll", "host-load-addon", "event:init_device:0xC000"};
}

struct GameRun {
  int exit_code = 0;
  std::vector<std::string> out;
  std::vector<std::string> record;
  std::vector<std::string> log;
};

GameRun RunGame(const std::string& name, bool with_addon) {
  NgxWorld world(name);
  world.Add("ReShade64.dll");
  if (with_addon) world.Add("quorvane.addon64");
  std::vector<std::string> steps = kGameSteps;
  const std::vector<std::string> host = HostSteps();
  steps.insert(steps.begin() + 2, host.begin(), host.end());
  if (!with_addon) steps.erase(steps.begin() + 3);  // no add-on to load
  GameRun run;
  run.exit_code = world.Run(steps);
  run.out = world.Output();
  run.record = qvntest::ReadTextLines(world.Dir() + "\\ReShade64.dll.record.txt");
  run.log = qvntest::ReadTextLines(world.Dir() + "\\quorvane.log");
  return run;
}

// The game's own lines that tell what its calls returned.
std::vector<std::string> Outcomes(const std::vector<std::string>& out) {
  std::vector<std::string> outcomes;
  for (const std::string& line : out) {
    for (const char* verb : {"submit", "wait ", "reset ", "destroy-list", "done"})
      if (line.rfind(verb, 0) == 0) outcomes.push_back(line);
  }
  return outcomes;
}

TEST(SubmissionGame, ProofsInstallOnceRefuseTheSecondImplementationAndLeaveTheGameUnchanged) {
  const GameRun with = RunGame(qvntest::CurrentTestName() + "-addon", true);
  const GameRun without = RunGame(qvntest::CurrentTestName() + "-plain", false);
  if (Count(with.out, "error d3d12 stage=device") > 0) GTEST_SKIP() << "no Direct3D 12 device";
  ASSERT_EQ(with.exit_code, 0) << "game output ends with: " << (with.out.empty() ? "" : with.out.back());
  ASSERT_EQ(without.exit_code, 0);
  EXPECT_EQ(Outcomes(with.out), Outcomes(without.out));
  EXPECT_EQ(Count(with.out, "reset direct hr=0x00000000"), 1u);
  EXPECT_EQ(Count(with.out, "wait direct ok=1"), 2u);
  EXPECT_EQ(Count(with.out, "wait compute ok=1"), 2u);
  EXPECT_EQ(Count(with.record, "dispatch skipped=0"), 1u);
  EXPECT_EQ(Count(with.record, "fire_event name=destroy_command_list arg=0x0 callbacks=1"), 1u);

  EXPECT_EQ(Count(with.log, "D3D12 ExecuteCommandLists post-submit proof installed: target="), 1u);
  EXPECT_EQ(Count(with.log, "post-submit detour failed"), 0u);
  EXPECT_EQ(Count(with.log, "D3D12 submission proof rejected a second ExecuteCommandLists implementation; restart "
                            "required"),
            1u);
  const char* first_lines[] = {"D3D12 first proof submission entered: queue=",
                               "D3D12 first proof submission returned from the native queue",
                               "D3D12 first proof submission confirmed: generation=0"};
  size_t previous = 0;
  for (const char* line : first_lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Count(with.log, line), 1u);
    const size_t at = IndexOf(with.log, line);
    EXPECT_GE(at, previous);
    previous = at;
  }
  EXPECT_LT(IndexOf(with.log, "post-submit proof installed"), IndexOf(with.log, first_lines[0]));
}

}  // namespace
