// The Upstream route end to end on the real Direct3D 12 device under Wine: the synthetic game
// (320x180 -> 640x360) with the neural placement Upstream fills its colour input with a picture,
// binds its own compute state, evaluates DLSS through the hooked fake provider and presents with
// its own next dispatch. The add-on (built with its testing seams: the hand-assembled copy program
// in place of the compiled codec) runs the 3.4-pass chain through the fake feature-18 runtime on
// the game's render-resolution colour and hands the result to the genuine evaluate, whose
// nearest-neighbour upscale into the output shows the colour it read: the runtime's marks (row 0
// and one square per pass) in render coordinates over the game's picture. After the frame the game
// reads its own colour texture back and compares it bit for bit with the picture it uploaded.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <utility>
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
  std::string color_equal;    // the game's colour input after the frame against its picture
  std::string render;         // the render-marks line
  int passes = -1;            // in the colour the genuine evaluate read
  std::string row0, squares;  // likewise
  std::string picture_equal;  // that colour against the picture outside the marks
  std::string upscale_equal;  // the output against the upscale of that colour
  std::string live;
  std::string genuine_color;  // "Color" as the genuine evaluate saw it (the provider's record)
  std::string upscale;        // what the genuine evaluate recorded
};

bool Whole(const std::string& fraction) {
  const size_t slash = fraction.find('/');
  return slash != std::string::npos && slash > 0 && fraction.substr(0, slash) == fraction.substr(slash + 1);
}

class UpstreamWorld {
 public:
  // With `streamline` the game loads the fake Streamline and turns DLSS-G frame generation on
  // (the colour's identity is then protected: the scoped handoff).
  // Without `submission_proof` the host never reports the game's queue: no post-submit proof, so
  // no submission of the game's is ever seen.
  // With an origin the game's colour texture is larger than the render size and its active subrect
  // starts there.
  UpstreamWorld(const std::string& name, bool streamline, bool submission_proof = true, unsigned x = 0,
                unsigned y = 0)
      : world_(name), streamline_(streamline), submission_proof_(submission_proof), x_(x), y_(y) {
    world_.AddChainModules();
    if (streamline) {
      world_.Add("streamline-frame\\sl.interposer.dll", "sl.interposer.dll");
      world_.Add("streamline-frame\\sl.dlss_g.dll", "sl.dlss_g.dll");
      world_.Add("streamline-frame\\sl.common.dll", "sl.common.dll");
    }
    world_.WriteFile("quorvane.cfg", qvntest::ChainConfig(true, "neural_placement_mode=1\r\n"));
  }
  int Run(int frames) {
    std::vector<std::string> steps = {"d3d12:320x180->640x360" +
                                      (x_ != 0 || y_ != 0 ? "@" + std::to_string(x_) + "," + std::to_string(y_) : "")};
    if (streamline_) steps.push_back("sl-load:.");
    for (const char* s : {"ngx:nvngx_dlss.dll", "create:1", "host:ReShade64.dll", "host-load-addon",
                          "event:init_device:0xC000", "event:init_swapchain",
                          "wait-log:CP158 native-NGX entry hooks committed"})
      steps.push_back(s);
    if (submission_proof_)
      for (const char* s : {"host-queue:direct", "event:init_command_queue"}) steps.push_back(s);
    for (const char* s : {"seam-copy-program", "picture"}) steps.push_back(s);
    // The game turns DLSS-G frame generation on through its observed setter.
    if (streamline_)
      for (const char* s : {"wait-log:get_state=yes", "sl-resolve", "sl-options:0:1:1"}) steps.push_back(s);
    for (int k = 1; k <= frames; ++k) {
      const std::string f = "f" + std::to_string(k);
      for (const std::string& s : {std::string("bind-state"), std::string("evaluate:0"), "present:" + f,
                                   "render-marks:" + f, std::string("live-objects")})
        steps.push_back(s);
    }
    const int rc = world_.Run(steps);
    Parse();
    return rc;
  }
  const Frame& At(int k) const { return frames_.at(k - 1); }
  int Frames() const { return static_cast<int>(frames_.size()); }
  const std::string& GameColor() const { return game_color_; }
  // The colour texture's texel count, and what the genuine upscale of the game's own colour reads.
  std::string ColorTexels() const {
    const std::string n = std::to_string((320 + x_) * (180 + y_));
    return n + "/" + n;
  }
  std::string GameUpscale() const {
    return x_ != 0 || y_ != 0 ? "320x180+" + std::to_string(x_) + "," + std::to_string(y_) + "->640x360"
                              : "320x180->640x360";
  }
  std::string Log() const { return qvntest::ReadFileBytes(world_.Dir() + "\\quorvane.log"); }
  size_t LogCount(const std::string& text) const { return qvntest::CountOccurrences(Log(), text); }
  std::vector<std::string> RuntimeRecord() const { return world_.Record("nvngx_dlssnr.dll"); }
  std::string Describe() const {
    std::string text;
    for (const std::string& line : world_.Output())
      if (line.rfind("present ", 0) == 0 || line.rfind("render-marks ", 0) == 0 ||
          line.rfind("live-objects", 0) == 0 || line.rfind("error", 0) == 0 || line.rfind("resources ", 0) == 0)
        text += "  " + line + "\n";
    return text;
  }

 private:
  void Parse() {
    frames_.clear();
    for (const std::string& line : world_.Output()) {
      if (line.rfind("resources ", 0) == 0) {
        game_color_ = Field(line, "color");
      } else if (line.rfind("present ", 0) == 0) {
        Frame f;
        f.texels = std::stoul("0" + Field(line, "texels"));
        f.next_dispatch_equal = std::stoul("0" + Field(line, "next-dispatch-equal"));
        f.color_equal = Field(line, "color-equal");
        frames_.push_back(f);
      } else if (line.rfind("render-marks ", 0) == 0 && !frames_.empty()) {
        Frame& f = frames_.back();
        f.render = line;
        f.passes = std::stoi("0" + Field(line, "passes"));
        f.row0 = Field(line, "row0");
        f.squares = Field(line, "squares");
        f.picture_equal = Field(line, "picture-equal");
        f.upscale_equal = Field(line, "upscale-equal");
      } else if (line.rfind("live-objects ", 0) == 0 && !frames_.empty() && frames_.back().live.empty()) {
        frames_.back().live = line.substr(line.find(" device=") + 1);
      }
    }
    // The genuine evaluates, one per frame in order.
    const auto evaluates = LinesStartingWith(world_.Record("nvngx_dlss.dll"), "evaluate ");
    for (size_t i = 0; i < evaluates.size() && i < frames_.size(); ++i) {
      frames_[i].genuine_color = Field(evaluates[i], "Color");
      frames_[i].upscale = Field(evaluates[i], "upscale");
    }
  }
  NgxWorld world_;
  bool streamline_;
  bool submission_proof_;
  unsigned x_, y_;
  std::vector<Frame> frames_;
  std::string game_color_;
};

// The colour the genuine evaluate read carries the chain: row 0 lists A, D, C, B (ids 1, 4, 3, 2)
// with evaluate numbers falling, the squares show each pass's strength with the fractional owner
// at 40 %, the rest of it is the game's picture, and the output is its upscale.
void ExpectMarkedColour(const Frame& f, const std::string& upscale, const std::string& where) {
  qvntest::ExpectChainMarks(f.passes, f.row0, f.squares, "the game's colour", where);
  if (f.passes != 4) return;
  EXPECT_TRUE(Whole(f.picture_equal)) << "the game's picture under the marks: " << where;
  EXPECT_TRUE(Whole(f.upscale_equal)) << "the output is the genuine upscale of the marked colour: " << where;
  EXPECT_EQ(f.upscale, upscale) << where;
}

// A frame the genuine evaluate ran on the game's own colour.
void ExpectGenuine(const UpstreamWorld& world, const Frame& f, const std::string& where) {
  EXPECT_EQ(f.passes, 0) << where;
  EXPECT_EQ(f.squares, "none") << where;
  EXPECT_TRUE(Whole(f.picture_equal)) << where;
  EXPECT_TRUE(Whole(f.upscale_equal)) << where;
  EXPECT_EQ(f.genuine_color, world.GameColor()) << where;
  EXPECT_EQ(f.upscale, world.GameUpscale()) << where;
}

// The creation frame is the first with feature-18 handles alive; it stays genuine (no evaluation
// in the creation call) and the first neural frame is the next one, once the GPU has run the
// creation's submission and signalled its initialisation ticket. From then on every frame runs.
void ExpectTheRoute(const UpstreamWorld& world, int frames, bool scoped) {
  const std::string out = world.Describe();
  ASSERT_EQ(world.Frames(), frames) << out;
  int created = 0;
  for (int k = 1; k <= frames && created == 0; ++k)
    if (std::stoi("0" + Field("x " + world.At(k).live, "feature18-handles")) > 0) created = k;
  ASSERT_GE(created, 2) << "the contract proves itself over two evaluates before anything is made\n" << out;
  ASSERT_LT(created, frames) << out;
  for (int k = 1; k <= created; ++k) ExpectGenuine(world, world.At(k), "frame " + std::to_string(k) + "\n" + out);
  for (int k = created + 1; k <= frames; ++k) {
    const Frame& f = world.At(k);
    // The scoped handoff lends the game's colour at its origin; the owned alias binds the owned
    // result at (0,0).
    ExpectMarkedColour(f, scoped ? world.GameUpscale() : "320x180->640x360", "frame " + std::to_string(k) + "\n" + out);
    if (scoped) {
      EXPECT_EQ(f.genuine_color, world.GameColor()) << "the neural result in the game's own colour: frame " << k;
    } else {
      EXPECT_NE(f.genuine_color, world.GameColor()) << "the owned decoded result bound as Color: frame " << k;
      EXPECT_NE(f.genuine_color, "-") << k;
    }
  }
  for (int k = 1; k <= frames; ++k) {
    const Frame& f = world.At(k);
    EXPECT_EQ(f.color_equal, world.ColorTexels())
        << "the game's colour texture afterwards is its own, bit for bit: frame " << k << "\n" << out;
    EXPECT_EQ(f.next_dispatch_equal, f.texels) << "the game's own bindings after the add-on, frame " << k << "\n" << out;
  }
  EXPECT_EQ(world.At(frames - 1).live, world.At(frames).live) << "nothing grows per neural frame\n" << out;
  EXPECT_EQ(world.LogCount("Lean Upstream contract proven #"), 1u) << world.Log();
  EXPECT_EQ(world.LogCount("Performance feature 18 created: native="), 1u) << world.Log();
  EXPECT_EQ(world.LogCount("Performance feature 18 initialization completed on GPU: native="), 1u) << world.Log();
  EXPECT_EQ(world.LogCount("Performance initialization proof lost"), 0u);
  EXPECT_EQ(world.LogCount("Performance neural frame succeeded: count=1 "), 1u) << world.Log();
  EXPECT_EQ(world.LogCount(scoped ? "ColorHandoff=scoped-original-resource" : "ColorHandoff=private-owned-alias"),
            static_cast<size_t>(std::min(frames - created, 3)))
      << world.Log();
  EXPECT_EQ(world.LogCount("standalone neural path disabled at "), 0u) << world.Log();
  const auto evaluates = LinesStartingWith(world.RuntimeRecord(), "evaluate ");
  EXPECT_EQ(evaluates.size(), static_cast<size_t>(4 * (frames - created)));
  for (const std::string& line : evaluates) EXPECT_EQ(Field(line, "result"), "0x00000001") << line;
}

// The handoffs, each with the colour's active subrect at the origin and at (100,50) of a larger
// texture. Without Frame Generation the game's "Color" points at the owned decoded result (origin
// (0,0)) only for the genuine call, and the game's colour texture is never written. With DLSS-G
// frame generation on (set through Streamline) the colour's identity is protected: the neural
// result is copied into the game's own colour subrect for the genuine call and the game's own
// bytes are copied back after it.
struct HandoffCase {
  const char* name;
  bool scoped;
  unsigned x, y;
};
const HandoffCase kHandoffs[] = {
    {"owned_alias", false, 0, 0},
    {"owned_alias_at_100_50", false, 100, 50},
    {"scoped", true, 0, 0},
    {"scoped_at_100_50", true, 100, 50},
};

void PrintTo(const HandoffCase& c, std::ostream* os) { *os << c.name; }

class LeanUpstreamHandoff : public testing::TestWithParam<HandoffCase> {};

TEST_P(LeanUpstreamHandoff, TheGenuineEvaluateReadsTheMarkedColourAndTheGamesColourStaysItsOwn) {
  const HandoffCase& c = GetParam();
  UpstreamWorld world(qvntest::CurrentTestName(), /*streamline=*/c.scoped, /*submission_proof=*/true, c.x, c.y);
  ASSERT_EQ(0, world.Run(6));
  ExpectTheRoute(world, 6, c.scoped);
}

INSTANTIATE_TEST_SUITE_P(Handoffs, LeanUpstreamHandoff, testing::ValuesIn(kHandoffs),
                         [](const auto& info) { return std::string(info.param.name); });

// The first neural frame waits for the GPU to have run the creation: with no submission of the
// game's ever seen, the creation's ticket is never signalled; the game's next Reset of its list
// ends the recording unsubmitted, the ticket is lost, and no frame ever evaluates.
TEST(LeanUpstream, WithoutASeenSubmissionTheCreationsTicketIsLostAndNoFrameEvaluates) {
  UpstreamWorld world(qvntest::CurrentTestName(), /*streamline=*/false, /*submission_proof=*/false);
  ASSERT_EQ(0, world.Run(5));
  ASSERT_EQ(world.Frames(), 5) << world.Describe();
  for (int k = 1; k <= 5; ++k) {
    ExpectGenuine(world, world.At(k), "frame " + std::to_string(k) + "\n" + world.Describe());
    EXPECT_EQ(world.At(k).color_equal, "57600/57600") << k;
  }
  EXPECT_EQ(world.LogCount("Performance feature 18 created: native="), 1u) << world.Log();
  EXPECT_EQ(world.LogCount("Performance feature 18 initialization completed on GPU"), 0u) << world.Log();
  EXPECT_GE(world.LogCount("Performance initialization proof lost: native="), 1u) << world.Log();
  EXPECT_EQ(world.LogCount("Performance neural frame succeeded"), 0u);
  EXPECT_TRUE(LinesStartingWith(world.RuntimeRecord(), "evaluate ").empty());
}

}  // namespace
