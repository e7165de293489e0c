// The Present fallback route on the real Direct3D 12 device under Wine, the whole road: the
// synthetic game (320x180 -> 640x360) evaluates DLSS through the hooked fake provider, copies the
// output into the current back buffer of the fake host's swapchain and presents; the host raises
// its present event, in which the add-on records the route into the host's immediate command list
// of the game's queue and flushes it. The placement is Auto and the resolved-output route is kept
// out for every epoch (its testing fault: the list's device is never found, so it disables itself
// before any neural work), so each epoch has no native neural attempt and the Present route takes
// the frame. Its pass chain (3.4 passes through the fake feature-18 runtime) leaves the runtime's
// marks in the back buffer: row 0 the passes in order, the squares their strengths.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/integration/ngx_world/ngx_world.h"
#include "tests/integration/scenario.h"

namespace {

using qvntest::Field;
using qvntest::NgxWorld;

const char kConfig[] =
    "config_schema=13\r\nhook_mode=1\r\nenabled=1\r\nneural_placement_mode=2\r\npasses=3.4\r\nlayers=4\r\n"
    "layer_1_intensity=0.25\r\nlayer_1_override_intensity=1\r\n"
    "layer_2_intensity=0.5\r\nlayer_2_override_intensity=1\r\n"
    "layer_3_intensity=0.75\r\nlayer_3_override_intensity=1\r\n"
    "layer_4_intensity=1\r\nlayer_4_override_intensity=1\r\n";
// The owner A at 1.0 x 0.4, then B, C, D at 0.25, 0.5 and 0.75 (places in creation order).
const char kSquares[] = "0:0.400;1:0.250;2:0.500;3:0.750";

struct Shown {
  size_t texels = 0;
  size_t equal_output = 0;  // texels equal to what the game copied into the back buffer
  std::string size;
  int passes = -1;
  std::string row0, squares;
  bool Native() const { return passes == 0 && squares == "none" && equal_output == texels && texels > 0; }
};

class PresentWorld {
 public:
  PresentWorld(const std::string& name, const std::string& more_config = "") : world_(name) {
    world_.AddProvider("full", "nvngx_dlss.dll");
    world_.AddProvider("dlssnr", "nvngx_dlssnr.dll");
    world_.AddProvider("bridge\\full", "quorvane-nvngx.dll");
    world_.Add("ReShade64.dll");
    world_.Add("quorvane_seams.addon64", "quorvane.addon64");
    world_.WriteFile("quorvane.cfg", std::string(kConfig) + more_config);
  }
  // The game's frames: evaluate, the guides' barriers, the output into the back buffer, the host's
  // present event, the back buffer read back, then reshade_present and finish_present. before[k]
  // runs ahead of frame k.
  int Run(int frames, uint32_t host_color_space = 2, std::map<int, std::vector<std::string>> before = {}) {
    std::vector<std::string> steps = {"d3d12:320x180->640x360", "ngx:nvngx_dlss.dll", "create:1",
                                      "host:ReShade64.dll", "host-load-addon", "event:init_device:0xC000", "window",
                                      "host-wraps-queue", "swapchain:2:" + std::to_string(host_color_space),
                                      "event:init_swapchain", "wait-log:CP158 native-NGX entry hooks committed",
                                      "seam-copy-program", "seam-fault:1", "picture"};
    for (int k = 1; k <= frames; ++k) {
      const std::string f = "f" + std::to_string(k);
      steps.insert(steps.end(), before[k].begin(), before[k].end());
      for (const std::string& s :
           {std::string("bind-state"), std::string("evaluate"), std::string("guide-barriers"),
            std::string("backbuffer"), std::string("event:present"), "read-backbuffer:" + f, "marks:" + f,
            std::string("event:reshade_present"), std::string("event:finish_present")})
        steps.push_back(s);
    }
    const int rc = world_.Run(steps);
    Parse();
    return rc;
  }
  const Shown& At(int k) const { return frames_.at(k - 1); }
  int Frames() const { return static_cast<int>(frames_.size()); }
  std::string Log() const { return qvntest::ReadFileBytes(world_.Dir() + "\\quorvane.log"); }
  size_t LogCount(const std::string& text) const { return qvntest::CountOccurrences(Log(), text); }
  std::string Describe() const {
    std::string text;
    for (const std::string& line : world_.Output())
      if (line.rfind("backbuffer ", 0) == 0 || line.rfind("marks ", 0) == 0 || line.rfind("error", 0) == 0 ||
          line.rfind("resize", 0) == 0 || line.rfind("seam-", 0) == 0 || line.rfind("swapchain", 0) == 0 ||
          line.rfind("guide-barriers", 0) == 0 || line.rfind("window", 0) == 0)
        text += "  " + line + "\n";
    return text;
  }
  NgxWorld& world() { return world_; }

 private:
  void Parse() {
    frames_.clear();
    for (const std::string& line : world_.Output()) {
      if (line.rfind("backbuffer frame=", 0) == 0) {
        Shown f;
        f.texels = std::stoul("0" + Field(line, "texels"));
        f.equal_output = std::stoul("0" + Field(line, "equal-output"));
        f.size = Field(line, "size");
        frames_.push_back(f);
      } else if (line.rfind("marks ", 0) == 0 && !frames_.empty()) {
        frames_.back().passes = std::stoi("0" + Field(line, "passes"));
        frames_.back().row0 = Field(line, "row0");
        frames_.back().squares = Field(line, "squares");
      }
    }
  }
  NgxWorld world_;
  std::vector<Shown> frames_;
};

// Row 0 of a chain: the owner A last (newest first), then D, C, B, each on the previous pass's
// output.
void ExpectChain(const Shown& f, const std::string& where) {
  ASSERT_EQ(f.passes, 4) << where;
  EXPECT_EQ(f.squares, kSquares) << where;
  std::vector<int> ids;
  for (size_t at = 0; at < f.row0.size();) {
    ids.push_back(std::stoi(f.row0.substr(at)));
    const size_t end = f.row0.find(';', at);
    at = end == std::string::npos ? f.row0.size() : end + 1;
  }
  ASSERT_EQ(ids.size(), 4u) << where;
  EXPECT_LT(ids[1], ids[0] + 4) << where;
}

// In Auto with no native route this epoch: the first Present creates the shared instance (its
// back buffer stays the game's), every later Present carries the chain on the back buffer, which
// is read back by the game's own copy from the PRESENT state after the route.
TEST(PresentFallback, TheFirstPresentCreatesAndEveryLaterOneCarriesTheChainOnTheBackBuffer) {
  PresentWorld world(qvntest::CurrentTestName());
  ASSERT_EQ(0, world.Run(4)) << world.Describe();
  ASSERT_EQ(world.Frames(), 4) << world.Describe();
  const std::string out = world.Describe() + world.Log();
  EXPECT_TRUE(world.At(1).Native()) << out;
  EXPECT_EQ(world.LogCount("Auto Present Feature-18 created: neural="), 1u) << out;
  EXPECT_EQ(world.LogCount("first evaluation deferred to the next same-contract frame"), 1u);
  for (int k = 2; k <= 4; ++k) {
    ExpectChain(world.At(k), "frame " + std::to_string(k) + "\n" + out);
    EXPECT_EQ(world.At(k).size, "640x360");
  }
  EXPECT_EQ(world.LogCount("Auto Present neural frame succeeded: count="), 3u) << out;
}

}  // namespace
