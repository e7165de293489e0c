// The first neural frame on the real Direct3D 12 device under Wine, the whole road: the synthetic
// game (320x180 -> 640x360) fills its colour input with a picture, binds its own compute state,
// evaluates DLSS through the hooked fake provider (whose genuine evaluate upscales the colour into
// the output), and presents with its own next dispatch, which reuses the state it bound before the
// evaluate. The add-on (built with its testing seams: the hand-assembled copy program in place of
// the compiled codec, and the neural frame's fault) records its chain into the game's list: a
// 3.4-pass chain through the fake feature-18 runtime, whose every evaluate leaves its mark in row
// 0 (handle id, evaluate number) and a square whose brightness is the pass's strength. The game's
// read-back of its output therefore shows which passes ran, in which order, and that the fourth
// (fractional) pass ran at 40 %.
#include <gtest/gtest.h>

#include <sstream>
#include <windows.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/integration/ngx_world/ngx_world.h"
#include "tests/integration/scenario.h"

namespace {

using qvntest::Field;
using qvntest::LinesStartingWith;
using qvntest::NgxWorld;

struct Frame {
  size_t texels = 0;
  size_t next_dispatch_equal = 0;
  std::string picture_equal;  // "<equal>/<compared>"
  int passes = -1;
  std::string row0, squares;
  std::string live;  // "device=<n> feature18-handles=<n>" after the frame
  bool Genuine() const {
    const size_t slash = picture_equal.find('/');
    return passes == 0 && squares == "none" && slash != std::string::npos &&
           picture_equal.substr(0, slash) == picture_equal.substr(slash + 1);
  }
};

std::string Rest(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  return at == std::string::npos ? "" : line.substr(at + 1);
}

class NeuralWorld {
 public:
  explicit NeuralWorld(const std::string& name, bool enabled = true, const std::string& more_config = "")
      : world_(name) {
    world_.AddChainModules();
    world_.WriteFile("quorvane.cfg", qvntest::ChainConfig(enabled) + more_config);
  }
  // Every frame from now on ends with the host's events of a Present: present and reshade_present
  // before the swapchain's Present, finish_present after it.
  void WithHostPresentEvents() { host_events_ = true; }
  // The NR interpolation program goes to the system compiler (Wine's), the codec keeps the copy
  // program.
  void WithSystemTemporalProgram() { copy_program_step_ = "seam-copy-program:system-temporal"; }
  // Runs `frames` frames; before[k] and after[k] are steps around frame k (from 1).
  int Run(int frames, std::map<int, std::vector<std::string>> before = {},
          std::map<int, std::vector<std::string>> after = {}) {
    std::vector<std::string> steps = {"d3d12:320x180->640x360", "other-device-mask", "ngx:nvngx_dlss.dll", "create:1",
                                      "host:ReShade64.dll", "host-load-addon", "event:init_device:0xC000",
                                      "event:init_swapchain", "wait-log:CP158 native-NGX entry hooks committed",
                                      copy_program_step_, "picture"};
    for (int k = 1; k <= frames; ++k) {
      const std::string f = "f" + std::to_string(k);
      steps.insert(steps.end(), before[k].begin(), before[k].end());
      for (const std::string& s : std::vector<std::string>{"bind-state", "evaluate:0", "present:" + f})
        steps.push_back(s);
      if (host_events_)
        for (const char* s : {"event:present", "event:reshade_present", "event:finish_present"}) steps.push_back(s);
      steps.push_back("marks:" + f);
      steps.push_back("live-objects");
      steps.insert(steps.end(), after[k].begin(), after[k].end());
    }
    const int rc = world_.Run(steps);
    Parse();
    return rc;
  }
  const Frame& At(int k) const { return frames_.at(k - 1); }
  // Every live-objects line of the run, in order (one per frame, and those of extra steps).
  const std::vector<std::string>& Live() const { return live_; }
  int Frames() const { return static_cast<int>(frames_.size()); }
  std::string Log() const { return qvntest::ReadFileBytes(world_.Dir() + "\\quorvane.log"); }
  size_t LogCount(const std::string& text) const { return qvntest::CountOccurrences(Log(), text); }
  std::vector<std::string> RuntimeRecord() const { return world_.Record("nvngx_dlssnr.dll"); }
  std::string Describe() const {
    std::string text;
    for (const std::string& line : world_.Output())
      if (line.rfind("present ", 0) == 0 || line.rfind("marks ", 0) == 0 || line.rfind("live-objects", 0) == 0 ||
          line.rfind("error", 0) == 0 || line.rfind("seam-", 0) == 0 || line.rfind("edit-file", 0) == 0 ||
          line.find("window foreground=") != std::string::npos || line.rfind("hold-queue", 0) == 0 ||
          line.rfind("release-queue", 0) == 0)
        text += "  " + line + "\n";
    return text;
  }
  NgxWorld& world() { return world_; }

 private:
  void Parse() {
    frames_.clear();
    live_.clear();
    for (const std::string& line : world_.Output()) {
      if (line.rfind("present ", 0) == 0) {
        Frame f;
        f.texels = std::stoul("0" + Field(line, "texels"));
        f.next_dispatch_equal = std::stoul("0" + Field(line, "next-dispatch-equal"));
        f.picture_equal = Field(line, "picture-equal");
        frames_.push_back(f);
      } else if (line.rfind("marks ", 0) == 0 && !frames_.empty()) {
        frames_.back().passes = std::stoi("0" + Field(line, "passes"));
        frames_.back().row0 = Field(line, "row0");
        frames_.back().squares = Field(line, "squares");
      } else if (line.rfind("live-objects ", 0) == 0) {
        live_.push_back(Rest(line, "device"));
        if (!frames_.empty() && frames_.back().live.empty()) frames_.back().live = live_.back();
      }
    }
  }
  NgxWorld world_;
  std::vector<Frame> frames_;
  std::vector<std::string> live_;  // every live-objects line, in order
  bool host_events_ = false;
  std::string copy_program_step_ = "seam-copy-program";
};

// Row 0 of a chain frame: A, D, C, B (ids 1, 4, 3, 2), with evaluate numbers falling.
void ExpectChainOrder(const Frame& f, const std::string& where) {
  qvntest::ExpectChainMarks(f.passes, f.row0, f.squares, "the game's output", where);
}

// The world itself, with the add-on loaded but its neural pipeline off: every frame is the genuine
// upscale of the game's picture, the game's next dispatch on the state it bound before the
// evaluate copies the output exactly, the frames are written as PNG, and nothing grows per frame.
TEST(NeuralFrame, WithThePipelineOffEveryFrameIsTheGenuineOutputAndTheGamesNextDispatchWorks) {
  NeuralWorld world(qvntest::CurrentTestName(), /*enabled=*/false);
  ASSERT_EQ(0, world.Run(3, {}, {{3, {"png:f3:f3.png"}}}));
  ASSERT_EQ(world.Frames(), 3) << world.Describe();
  for (int k = 1; k <= 3; ++k) {
    const Frame& f = world.At(k);
    EXPECT_EQ(f.texels, 640u * 360u) << world.Describe();
    EXPECT_EQ(f.next_dispatch_equal, f.texels) << "frame " << k << "\n" << world.Describe();
    EXPECT_TRUE(f.Genuine()) << "frame " << k << "\n" << world.Describe();
  }
  EXPECT_EQ(world.At(2).live, world.At(3).live) << world.Describe();
  EXPECT_TRUE(qvntest::ReadFileBytes(world.world().Dir() + "\\f3.png").rfind("\x89PNG", 0) == 0);
  for (const std::string& line : LinesStartingWith(world.world().Record("nvngx_dlss.dll"), "evaluate "))
    EXPECT_EQ(Field(line, "upscale"), "320x180->640x360") << line;
}

// The first valid frame creates the graph and stays genuine (one frame earlier the state guard is
// installed when the list was not yet tracked); every frame after carries the chain, in order,
// with the fractional owner pass scaled, and the game's state intact for its next dispatch.
TEST(NeuralFrame, TheFirstEvaluationIsDeferredAndEveryLaterFrameCarriesTheChain) {
  NeuralWorld world(qvntest::CurrentTestName());
  ASSERT_EQ(0, world.Run(5));
  ASSERT_EQ(world.Frames(), 5) << world.Describe();
  const bool guard_first = world.LogCount("D3D12 command-list state guard installed: group=") == 1;
  const int first_chain = guard_first ? 3 : 2;
  for (int k = 1; k <= 5; ++k) {
    const Frame& f = world.At(k);
    EXPECT_EQ(f.next_dispatch_equal, f.texels) << "the game's own bindings after the add-on, frame " << k << "\n"
                                               << world.Describe();
    if (k < first_chain) {
      EXPECT_TRUE(f.Genuine()) << "frame " << k << "\n" << world.Describe();
    } else {
      ExpectChainOrder(f, "frame " + std::to_string(k) + "\n" + world.Describe());
    }
  }
  EXPECT_EQ(world.LogCount("standalone feature 18 first evaluation deferred to the next valid frame: native="), 1u);
  EXPECT_EQ(world.LogCount("standalone feature 18 created: native="), 1u);
  EXPECT_EQ(world.LogCount("standalone neural frame succeeded: count=1 "), 1u);
  EXPECT_EQ(world.At(4).live, world.At(5).live) << "nothing grows per augmented frame\n" << world.Describe();
  const auto evaluates = LinesStartingWith(world.RuntimeRecord(), "evaluate ");
  EXPECT_EQ(evaluates.size(), static_cast<size_t>(4 * (6 - first_chain)));
  for (const std::string& line : evaluates) {
    EXPECT_EQ(Field(line, "copy"), "DLSSNR.Color->DLSSNR.Output") << line;
    EXPECT_EQ(Field(line, "result"), "0x00000001") << line;
  }
}

// With NR interpolation on and the game's queue proving its submissions, a still picture runs
// full, reuse, full (on the accumulated motion), reuse: every frame carries the chain's picture,
// the runtime evaluates only on full frames, and the first reuse, the first publication copy and
// the one reseed (the owner's first capture) are written.
TEST(NeuralFrame, WithNrInterpolationFullAndReuseFramesAlternateAndEveryFrameCarriesTheChain) {
  NeuralWorld world(qvntest::CurrentTestName(), true, "nr_interpolation_enabled=1\r\n");
  ASSERT_EQ(0, world.Run(6, {{1, {"host-queue:direct", "event:init_command_queue"}}}));
  ASSERT_EQ(world.Frames(), 6) << world.Describe();
  const bool guard_first = world.LogCount("D3D12 command-list state guard installed: group=") == 1;
  const int first_chain = guard_first ? 3 : 2;
  for (int k = first_chain; k <= 6; ++k) {
    ExpectChainOrder(world.At(k), "frame " + std::to_string(k) + "\n" + world.Describe());
    EXPECT_EQ(world.At(k).next_dispatch_equal, world.At(k).texels) << "frame " << k;
  }
  const int chain_frames = 7 - first_chain;
  const int full_frames = (chain_frames + 1) / 2;
  EXPECT_EQ(LinesStartingWith(world.RuntimeRecord(), "evaluate ").size(), static_cast<size_t>(4 * full_frames))
      << "reuse frames skip the neural evaluation\n" << world.Log();
  EXPECT_EQ(world.LogCount("NR interpolation REUSED: owner=1 logical="), 1u) << world.Log();
  EXPECT_EQ(world.LogCount("NR interpolation snapshot queued: owner=1 slot=0 "), 1u);
  EXPECT_EQ(world.LogCount("NR interpolation reseed reason: "), 1u) << world.Log();
  EXPECT_EQ(world.LogCount("NR interpolation fallback reason: "), 0u) << world.Log();
}

// Without the post-submit proof (the host never reported the game's queue) no recording is ever
// proven submitted: every frame discards the last reservation and stays a reseeded full frame.
TEST(NeuralFrame, WithNrInterpolationOnButNoSubmissionProofEveryFrameIsAReseededFullFrame) {
  NeuralWorld world(qvntest::CurrentTestName(), true, "nr_interpolation_enabled=1\r\n");
  ASSERT_EQ(0, world.Run(5));
  ASSERT_EQ(world.Frames(), 5) << world.Describe();
  const bool guard_first = world.LogCount("D3D12 command-list state guard installed: group=") == 1;
  const int first_chain = guard_first ? 3 : 2;
  for (int k = first_chain; k <= 5; ++k) ExpectChainOrder(world.At(k), "frame " + std::to_string(k));
  EXPECT_EQ(LinesStartingWith(world.RuntimeRecord(), "evaluate ").size(), static_cast<size_t>(4 * (6 - first_chain)));
  EXPECT_EQ(world.LogCount("NR interpolation REUSED"), 0u);
  EXPECT_EQ(world.LogCount("NR interpolation snapshot queued"), 0u);
  EXPECT_EQ(world.LogCount("NR interpolation reseed reason: "), static_cast<size_t>(6 - first_chain)) << world.Log();
  // The causes of each reseed line (before its totals): from the second frame on, a discarded
  // reservation.
  size_t discarded = 0;
  std::istringstream log(world.Log());
  for (std::string line; std::getline(log, line);) {
    const size_t at = line.find("NR interpolation reseed reason: ");
    if (at != std::string::npos && line.substr(at, line.find("; totals") - at).find(" discarded=1 ") != std::string::npos)
      ++discarded;
  }
  EXPECT_EQ(discarded, static_cast<size_t>(5 - first_chain)) << world.Log();
}

// A game that asks for "Reset" on every evaluate never gets a reuse frame: each chain frame is a
// reseeded full frame for the native reset.
TEST(NeuralFrame, WithNrInterpolationAGameResettingEveryFrameNeverReuses) {
  NeuralWorld world(qvntest::CurrentTestName(), true, "nr_interpolation_enabled=1\r\n");
  ASSERT_EQ(0, world.Run(5, {{1, {"host-queue:direct", "event:init_command_queue", "param:Reset=i:1"}}}));
  ASSERT_EQ(world.Frames(), 5) << world.Describe();
  const bool guard_first = world.LogCount("D3D12 command-list state guard installed: group=") == 1;
  const int first_chain = guard_first ? 3 : 2;
  for (int k = first_chain; k <= 5; ++k) ExpectChainOrder(world.At(k), "frame " + std::to_string(k));
  EXPECT_EQ(LinesStartingWith(world.RuntimeRecord(), "evaluate ").size(), static_cast<size_t>(4 * (6 - first_chain)));
  EXPECT_EQ(world.LogCount("NR interpolation REUSED"), 0u) << world.Log();
  EXPECT_EQ(world.LogCount("NR interpolation reseed reason: "), static_cast<size_t>(6 - first_chain)) << world.Log();
  EXPECT_GE(world.LogCount("NR interpolation snapshot queued: owner=1 slot=0 "), 1u) << "publications still run";
}

// Under Wine the system compiler cannot build the NR interpolation program (the codec keeps the
// copy program): the owner's first temporal frame fails in its helper, the driver falls back with
// "helper-failure" and the owner stays on plain evaluates ("helper-unavailable"), so every chain
// frame is the plain neural frame, evaluated by the runtime, with the game's bindings intact.
TEST(NeuralFrame, WithNrInterpolationButTheTemporalProgramNotCompilingEveryFrameIsThePlainChain) {
  NeuralWorld world(qvntest::CurrentTestName(), true, "nr_interpolation_enabled=1\r\n");
  world.WithSystemTemporalProgram();
  ASSERT_EQ(0, world.Run(5, {{1, {"host-queue:direct", "event:init_command_queue"}}}));
  ASSERT_EQ(world.Frames(), 5) << world.Describe();
  const bool guard_first = world.LogCount("D3D12 command-list state guard installed: group=") == 1;
  const int first_chain = guard_first ? 3 : 2;
  for (int k = first_chain; k <= 5; ++k) {
    ExpectChainOrder(world.At(k), "frame " + std::to_string(k) + "\n" + world.Describe());
    EXPECT_EQ(world.At(k).next_dispatch_equal, world.At(k).texels) << "frame " << k;
  }
  EXPECT_EQ(LinesStartingWith(world.RuntimeRecord(), "evaluate ").size(), static_cast<size_t>(4 * (6 - first_chain)))
      << "every chain frame evaluates\n" << world.Log();
  EXPECT_EQ(world.LogCount("NR interpolation allocation deferred: owner=1 result=0x8"), 1u) << world.Log();
  EXPECT_EQ(world.LogCount("reason=initialize temporal shaders or resources (0x8"), 1u) << world.Log();
  EXPECT_EQ(world.LogCount("NR interpolation fallback reason: owner=1 logical="), static_cast<size_t>(6 - first_chain))
      << world.Log();
  EXPECT_EQ(world.LogCount(" reason=helper-failure reasonCount=1 total=1 "), 1u) << world.Log();
  EXPECT_EQ(world.LogCount(" reason=helper-unavailable reasonCount="), static_cast<size_t>(5 - first_chain))
      << world.Log();
  EXPECT_EQ(world.LogCount("NR interpolation REUSED"), 0u);
  EXPECT_EQ(world.LogCount("NR interpolation snapshot queued"), 0u);
}

// Failures injected into one frame of a running chain (frame 4; frames 1 to 3 bring the chain
// up): the game's output of that frame is the genuine one, the game's next dispatch still works
// on its own bindings, the device and the runtime hold what they held after the frame before, and
// the add-on writes the line (and disables at the stage) its route gives for that failure.
struct FailureCase {
  const char* name;
  std::vector<std::string> before;  // steps before the failing frame
  std::vector<std::string> after;   // steps after it
  const char* line;                 // the route's line for the failure
  const char* disabled_at;          // the disable stage's name, or null when the route does not disable
  bool next_frame_runs;             // frame 5 carries the chain again
};

const FailureCase kFailures[] = {
    {"capture_refused", {"param:Depth=none"}, {"params-default"},
     "standalone neural path skipped native contract #1: pre=", nullptr, true},
    {"no_device", {"seam-fault:1"}, {"seam-fault:0"},
     "unified neural frame could not resolve the command-list device; native output remains active", "device lookup",
     false},
    {"readiness_refused", {"param:Depth=r:other-device-mask"}, {"params-default"}, "unified neural frame rejected: route=",
     "device lookup", false},
    {"state_not_tracked", {"destroy-list:direct", "list:direct"}, {},
     "native output kept until a complete recording epoch is observed", nullptr, true},
    {"encode_failure", {"seam-fault:2"}, {"seam-fault:0"}, "standalone output FP16 preserve/encode failed: ",
     "output preserve/encode", false},
    // The pass's own isolated call contains the runtime's exception: the chain fails and the frame
    // disables at the evaluate's stage.
    {"pair_chain_exception", {"dlssnr-script:evaluate#1:seh=0xE0000F18"}, {"dlssnr-script:"},
     "private DLSSNR evaluate raised exception 0xE0000F18; isolated call failed closed", "feature-18 evaluate", false},
    {"ngx_result_not_1", {"dlssnr-script:evaluate#1:result=0xBAD00004"}, {"dlssnr-script:"},
     "standalone neural evaluate/decode failed: ngx=0xBAD00004 ", "feature-18 evaluate", false},
    {"decode_failure", {"seam-fault:3"}, {"seam-fault:0"}, "standalone neural evaluate/decode failed: ngx=0x00000001 ",
     "output decode", false},
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class NeuralFrameFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(NeuralFrameFailure, LeavesTheGenuineOutputTheGamesStateAndNothingBehind) {
  const FailureCase& c = GetParam();
  NeuralWorld world(qvntest::CurrentTestName());
  ASSERT_EQ(0, world.Run(5, {{4, c.before}}, {{4, c.after}}));
  ASSERT_EQ(world.Frames(), 5) << world.Describe();
  ExpectChainOrder(world.At(3), "the chain runs before the failure\n" + world.Describe());
  const Frame& failed = world.At(4);
  EXPECT_TRUE(failed.Genuine()) << world.Describe();
  EXPECT_EQ(failed.next_dispatch_equal, failed.texels) << "the game's bindings are restored\n" << world.Describe();
  EXPECT_EQ(failed.live, world.At(3).live) << "the device's live objects and the runtime's handles\n"
                                           << world.Describe();
  EXPECT_GE(world.LogCount(c.line), 1u) << c.line;
  if (c.disabled_at != nullptr) {
    EXPECT_EQ(world.LogCount(std::string("standalone neural path disabled at ") + c.disabled_at + "; retry="), 1u)
        << c.disabled_at;
  } else {
    EXPECT_EQ(world.LogCount("standalone neural path disabled at "), 0u);
  }
  if (c.next_frame_runs) ExpectChainOrder(world.At(5), "the frame after the failure\n" + world.Describe());
  EXPECT_EQ(world.At(5).next_dispatch_equal, world.At(5).texels) << world.Describe();
}

INSTANTIATE_TEST_SUITE_P(Injected, NeuralFrameFailure, testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// A settings change while the game runs, on the real device: the user saves the running settings
// as a profile, edits its pass amount from 3.4 to 2.0 in the file and loads it again (the overlay's
// profile buttons; the configuration file itself is read once per process). The load applies the
// profile live: the running graph evaluates the new amount at once, and after 350 ms without a
// further edit the settle tick starts one fenced rebuild. Its boundary fence goes on the game's
// queue (the host raises the queue's command-list events); while that queue is held nothing is
// released, and once it has run the old graph is released, the next valid frame creates the
// two-pass graph (its first evaluation deferred) and every frame after carries two passes.
TEST(NeuralFrameLive, AnEditedProfileChangesThePassAmountThroughTheSettleAndOneFencedRebuild) {
  NeuralWorld world(qvntest::CurrentTestName());
  world.WithHostPresentEvents();
  ASSERT_EQ(0, world.Run(9, {{1, {"host-wraps-queue"}}},
                         {{4, {"seam-export-preset:profile.cfg", "edit-file:profile.cfg:passes=2.0",
                               "seam-load-preset:profile.cfg"}},
                          {5, {"sleep:400", "hold-queue", "event:finish_present", "live-objects",
                               "event:finish_present", "live-objects", "release-queue"}}}));
  ASSERT_EQ(world.Frames(), 9) << world.Describe();
  const std::string out = world.Describe();
  ExpectChainOrder(world.At(4), "the 3.4-pass chain before the edit\n" + out);
  EXPECT_EQ(world.LogCount("preset loaded and applied live from "), 1u) << out;
  EXPECT_EQ(world.LogCount("structural neural settings changed; one fenced graph rebuild is queued after the edit "
                           "settles"),
            1u);
  EXPECT_NE(qvntest::ReadFileBytes(world.world().Dir() + "\\quorvane.cfg").find("passes=2.0\r\n"), std::string::npos)
      << "the applied amount is saved";
  // Before the settle the running graph evaluates two of its passes.
  EXPECT_EQ(world.At(5).passes, 2) << out;
  EXPECT_EQ(world.At(5).squares, "0:0.500;1:0.250") << out;

  // The settle and the fence: with the game's queue held, two ticks free nothing.
  EXPECT_EQ(world.LogCount("Structural Feature-18 settings settled after 350 ms; starting one fenced graph rebuild"),
            1u);
  EXPECT_EQ(world.LogCount("neural graph teardown fence queued on 1 D3D12 queue(s)"), 1u) << world.Log();
  ASSERT_EQ(world.Live().size(), 11u) << out;
  EXPECT_NE(world.At(5).live.find("feature18-handles=4"), std::string::npos) << out;
  EXPECT_EQ(world.Live()[5], world.At(5).live) << "nothing is released while the queue still runs\n" << out;
  EXPECT_EQ(world.Live()[6], world.At(5).live) << "nothing is released while the queue still runs\n" << out;
  const std::string log = world.Log();
  const size_t fence = log.find("neural graph teardown fence queued on 1 D3D12 queue(s)");
  const size_t complete = log.find("neural graph teardown complete after live model settings; QVN handles, pair "
                                   "slots, codecs and retained resources reclaimed; pipeline=ENABLED");
  ASSERT_NE(complete, std::string::npos) << log;
  EXPECT_LT(fence, complete);
  EXPECT_EQ(world.LogCount("fenced=yes"), 1u);

  // The rebuild: the frame of the release is genuine and frees the old graph; the next valid frame
  // creates the new one and defers its first evaluation; then two passes, B and then the owner A.
  EXPECT_TRUE(world.At(6).Genuine()) << out;
  EXPECT_NE(world.At(6).live.find("feature18-handles=0"), std::string::npos) << out;
  EXPECT_TRUE(world.At(7).Genuine()) << out;
  EXPECT_EQ(world.LogCount("standalone feature 18 first evaluation deferred to the next valid frame: native="), 2u);
  EXPECT_EQ(world.LogCount("MODE=TWO_PASSES requested=2 created_private=1 effective=2"), 1u);
  for (int k = 8; k <= 9; ++k) {
    EXPECT_EQ(world.At(k).passes, 2) << "frame " << k << "\n" << out;
    EXPECT_EQ(world.At(k).row0.substr(0, 2), "5,") << "the new owner evaluates last: frame " << k << "\n" << out;
    EXPECT_EQ(world.At(k).squares, "4:0.500;5:0.250") << out;
    EXPECT_EQ(world.At(k).next_dispatch_equal, world.At(k).texels) << out;
  }
  EXPECT_NE(world.At(9).live.find("feature18-handles=2"), std::string::npos) << out;
  EXPECT_EQ(world.At(8).live, world.At(9).live) << "nothing grows per frame of the new graph\n" << out;
}

// The master hotkey (F8, no modifiers) on the real device: a press with the game's window in front
// turns the chain off at that frame's reshade_present (the graph is kept, nothing released); the
// key held through the next frame does not toggle again; a press while another window is in front
// does nothing; the next press in front turns it on again and the kept graph resumes with the
// same handles. Presses are 300 ms apart, beyond the debounce, so only the window decides.
TEST(NeuralFrameLive, TheHotkeyTurnsTheChainOffAndOnOnlyWithTheGameWindowInFront) {
  NeuralWorld world(qvntest::CurrentTestName(), true, "toggle_hotkey_vk=119\r\ntoggle_hotkey_modifiers=0\r\n");
  world.WithHostPresentEvents();
  ASSERT_EQ(0, world.Run(10, {{1, {"window"}},
                              {4, {"key:119:down"}},
                              {6, {"key:119:up", "other-window", "sleep:300", "key:119:down"}},
                              {7, {"key:119:up", "window", "sleep:300", "key:119:down"}},
                              {8, {"key:119:up"}}}));
  ASSERT_EQ(world.Frames(), 10) << world.Describe();
  const std::string out = world.Describe();
  ASSERT_EQ(qvntest::CountOccurrences(out, "window foreground=1"), 3u) << "the windows could not be put in front\n"
                                                                         << out;
  ExpectChainOrder(world.At(4), "the press's frame evaluated before the toggle\n" + out);
  for (int k = 5; k <= 7; ++k) EXPECT_TRUE(world.At(k).Genuine()) << "frame " << k << "\n" << out;
  for (int k = 8; k <= 10; ++k) ExpectChainOrder(world.At(k), "frame " + std::to_string(k) + "\n" + out);
  EXPECT_EQ(world.LogCount("master toggle hotkey pressed: vk=119 modifiers=0 requested=DISABLED"), 1u) << world.Log();
  EXPECT_EQ(world.LogCount("master toggle hotkey pressed: vk=119 modifiers=0 requested=ENABLED"), 1u) << world.Log();
  EXPECT_EQ(world.LogCount("master toggle hotkey pressed: "), 2u);
  EXPECT_EQ(world.LogCount("master neural pipeline resumed retained graph after disable"), 1u);
  EXPECT_EQ(world.LogCount("standalone feature 18 created: native="), 1u) << "the kept graph resumes";
  for (int k = 5; k <= 10; ++k) EXPECT_EQ(world.At(k).live, world.At(4).live) << "frame " << k << "\n" << out;
}

}  // namespace

// The control surface in the host's overlay for the running chain: the user opens the Passes page
// and clicks "Reset selected pass" with pass 1 selected (B, running at 0.25). The click reaches the
// live pass controls at once: the next frame's B square carries the default strength 1.0 with the
// same graph (no rebuild, nothing created or released), the other passes keep theirs, and once the
// controls have been quiet for 350 ms the settle tick saves the new value.
TEST(NeuralFrameLive, AClickInTheControlSurfaceReachesTheRunningChainOnTheNextFrame) {
  NeuralWorld world(qvntest::CurrentTestName());
  world.WithHostPresentEvents();
  ASSERT_EQ(0, world.Run(7, {{1, {"imgui-region:860x740"}}},
                         {{4, {"imgui-click:Passes##qvn_page_passes", "draw-overlays",
                               "imgui-click:Reset selected pass##qvn_pass_reset", "draw-overlays"}},
                          {5, {"draw-overlays", "sleep:400"}}}));
  ASSERT_EQ(world.Frames(), 7) << world.Describe();
  const std::string out = world.Describe();
  ExpectChainOrder(world.At(4), "the chain before the click\n" + out);
  const std::string config = qvntest::ReadFileBytes(world.world().Dir() + "\\quorvane.cfg");
  std::string record;
  for (const std::string& line : world.world().Record("ReShade64.dll")) record += line + "\n";
  EXPECT_EQ(qvntest::CountOccurrences(record, "imgui button label=Reset selected pass##qvn_pass_reset clicked=1"), 1u)
      << record;
  EXPECT_EQ(world.LogCount("pass 1 controls changed; path=LIVE_EVALUATE graphRebuilt=NO temporal histories=reset; "
                           "config=queued-after-settle"),
            1u)
      << world.Log();
  for (int k = 5; k <= 7; ++k) {
    EXPECT_EQ(world.At(k).passes, 4) << "frame " << k << "\n" << out;
    EXPECT_EQ(world.At(k).squares, "0:0.400;1:1.000;2:0.500;3:0.750") << "frame " << k << "\n" << out;
    EXPECT_EQ(world.At(k).live, world.At(4).live) << "the same graph runs on: frame " << k << "\n" << out;
    EXPECT_EQ(world.At(k).next_dispatch_equal, world.At(k).texels) << out;
  }
  EXPECT_EQ(world.LogCount("standalone feature 18 created: native="), 1u) << "no rebuild";
  EXPECT_EQ(world.LogCount("settled live neural controls: config=saved"), 1u) << world.Log();
  EXPECT_NE(config.find("\r\nlayer_1_intensity=1.000\r\n"), std::string::npos) << config;
  EXPECT_NE(config.find("\r\nlayer_2_intensity=0.500\r\n"), std::string::npos) << config;
}
