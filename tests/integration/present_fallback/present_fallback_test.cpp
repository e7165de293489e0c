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
  // Auto placement (2) unless told otherwise.
  PresentWorld(const std::string& name, int placement = 2) : world_(name) {
    world_.AddChainModules();
    world_.WriteFile("quorvane.cfg",
                     qvntest::ChainConfig(true) + "neural_placement_mode=" + std::to_string(placement) + "\r\n");
  }
  // The game's frames: evaluate, the guides' barriers, the output into the back buffer, the host's
  // present event, the back buffer read back, then reshade_present and finish_present. before[k]
  // runs ahead of frame k.
  // `guide_usage`: where the game's barrier after its evaluate moves its depth and motion.
  int Run(int frames, uint32_t host_color_space = 2, std::map<int, std::vector<std::string>> before = {},
          const std::string& guide_usage = "0x40") {
    std::vector<std::string> steps = {"d3d12:320x180->640x360", "ngx:nvngx_dlss.dll", "create:1",
                                      "host:ReShade64.dll", "host-load-addon", "event:init_device:0xC000", "window",
                                      "host-wraps-queue", "swapchain:2:" + std::to_string(host_color_space),
                                      "event:init_swapchain", "wait-log:CP158 native-NGX entry hooks committed",
                                      "seam-copy-program", "seam-fault:1", "picture"};
    for (int k = 1; k <= frames; ++k) {
      const std::string f = "f" + std::to_string(k);
      steps.insert(steps.end(), before[k].begin(), before[k].end());
      for (const std::string& s :
           {std::string("bind-state"), std::string("evaluate"), "guide-barriers:" + guide_usage,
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
// output; the squares at the places of the instance's handles (`squares`).
void ExpectChain(const Shown& f, const std::string& where, const std::string& squares = qvntest::kChainSquares) {
  ASSERT_EQ(f.passes, 4) << where;
  EXPECT_EQ(f.squares, squares) << where;
  const std::vector<std::pair<int, int>> marks = qvntest::ChainMarks(f.row0);
  ASSERT_EQ(marks.size(), 4u) << where;
  EXPECT_EQ(marks[1].first, marks[0].first + 3) << "the owner A evaluates last, after D: " << where;
  EXPECT_EQ(marks[2].first, marks[0].first + 2) << where;
  EXPECT_EQ(marks[3].first, marks[0].first + 1) << "B evaluates first, on the back buffer: " << where;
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

namespace {

// The two creations of a resize, at the old size and at the new one, the second after `after`.
void ExpectCreatedAtBothSizes(const std::string& log, const std::string& after, const std::string& out) {
  EXPECT_EQ(qvntest::CountOccurrences(log, "Auto Present Feature-18 created: neural="), 2u) << out;
  EXPECT_EQ(qvntest::CountOccurrences(log, "first evaluation deferred to the next same-contract frame"), 2u) << out;
  const size_t created_first = log.find("Auto Present Feature-18 created: neural=");
  const size_t created_second = log.find("Auto Present Feature-18 created: neural=", created_first + 1);
  ASSERT_NE(created_second, std::string::npos) << out;
  EXPECT_EQ(log.compare(log.find(" output=", created_first), 34, " output=640x360 work=640x360@100% "), 0) << out;
  EXPECT_EQ(log.compare(log.find(" output=", created_second), 34, " output=800x450 work=800x450@100% "), 0) << out;
  const size_t released = log.find("Present feature 18 release #1: neural=");
  ASSERT_NE(released, std::string::npos) << out;
  EXPECT_LT(released, created_second) << out;
  EXPECT_LT(log.find(after), created_second) << out;
}

// The frames from `from` on: native up to the first one that carries the chain, which must be
// `first`, then the chain on every frame at the new size, on the new instance's handles (they
// follow the four released ones).
void ExpectChainAgainAtTheNewSize(const PresentWorld& world, int from, int first, const std::string& out) {
  for (int k = from; k < first; ++k) {
    EXPECT_TRUE(world.At(k).Native()) << "frame " << k << "\n" << out;
    EXPECT_EQ(world.At(k).size, "800x450") << "frame " << k;
  }
  for (int k = first; k <= world.Frames(); ++k) {
    ExpectChain(world.At(k), "frame " + std::to_string(k) + " after the resize\n" + out,
                "4:0.400;5:0.250;6:0.500;7:0.750");
    EXPECT_EQ(world.At(k).size, "800x450");
  }
}

// A window resize of the confirmed Present owner (two finished Presents at the DLSS output size)
// while the instance is live: the game releases its DLSS feature, the host destroys the swapchain
// (resize), the game makes its textures and the back buffers at the new size and creates its
// feature again. The destruction arms the Frame Generation topology transition, whose drain proves
// the queue's boundary; the first finished Present of the replacement (the same window and device
// at the game's new DLSS output size) commits it: every feature 18, the Present route's instance
// with them, is released under fences, and the transition settles. The route's own contract check
// never sees the old instance at the new size. The next Present creates it at the new size and
// every Present after carries the chain on the new back buffer.
TEST(PresentFallback, AResizeOfThePresentOwnerCommitsItsTransitionAndTheRouteRunsAgainAtTheNewSize) {
  PresentWorld world(qvntest::CurrentTestName());
  const int frames = 8;
  ASSERT_EQ(0, world.Run(frames, 2, {{4, {"release", "resize:400x225->800x450", "create:1", "picture"}}}))
      << world.Describe();
  ASSERT_EQ(world.Frames(), frames) << world.Describe();
  const std::string log = world.Log();
  const std::string out = world.Describe() + log;
  ExpectChain(world.At(3), "before the resize\n" + out);
  EXPECT_EQ(world.At(3).size, "640x360");
  for (const char* line :
       {"Frame Generation topology transition #1 armed at primary swapchain destruction: resize=yes neural recording "
        "gated until the replacement Present",
        "Frame Generation pre-destruction drain complete: submitted_lists=",
        "Present feature 18 release #1: neural=", "result=0x00000001 Success successes=1 failures=0 fenced=yes",
        "Frame Generation replacement Present settled: neural pipeline=rearmed for lazy feature creation "
        "(desired_at_arm=enabled)"}) {
    EXPECT_EQ(world.LogCount(line), 1u) << line << "\n" << out;
  }
  EXPECT_EQ(world.LogCount("fenced=yes"), 1u) << out;
  EXPECT_EQ(world.LogCount("drain blocked"), 0u) << out;
  EXPECT_EQ(world.LogCount("Auto Present fallback requested a fenced Feature-18 rebuild"), 0u) << out;
  EXPECT_LT(log.find("Frame Generation topology transition #1 armed"), log.find("Present feature 18 release #1"))
      << out;
  ExpectCreatedAtBothSizes(log, "Frame Generation replacement Present settled", out);
  // Frame 4 is the replacement's first Present (gated; its finish commits), frame 5 creates,
  // frame 6 is the first neural one.
  ExpectChainAgainAtTheNewSize(world, 4, 6, out);
}

// A resize before the swapchain is the confirmed Present owner (one finished Present: only the
// candidate) arms no transition; the first Present at the new size finds the live instance's
// contract changed: it stays native and asks for one fenced rebuild, which releases the instance;
// the next Present creates it at the new size and every Present after carries the chain.
TEST(PresentFallback, AResizeBeforeTheOwnerIsConfirmedRebuildsTheInstanceThroughTheRoutesContractChange) {
  PresentWorld world(qvntest::CurrentTestName());
  const int frames = 6;
  ASSERT_EQ(0, world.Run(frames, 2, {{2, {"release", "resize:400x225->800x450", "create:1", "picture"}}}))
      << world.Describe();
  ASSERT_EQ(world.Frames(), frames) << world.Describe();
  const std::string log = world.Log();
  const std::string out = world.Describe() + log;
  EXPECT_TRUE(world.At(1).Native()) << out;
  EXPECT_EQ(world.LogCount("Frame Generation topology"), 0u) << out;
  EXPECT_EQ(world.LogCount("Auto Present fallback requested a fenced Feature-18 rebuild: output=640x360 work=100% -> "
                           "output=800x450 work=100%; native presentation preserved until the release"),
            1u)
      << out;
  EXPECT_EQ(world.LogCount("Present feature 18 release #1: neural="), 1u) << out;
  EXPECT_EQ(world.LogCount("result=0x00000001 Success successes=1 failures=0 fenced=yes"), 1u) << out;
  EXPECT_EQ(world.LogCount("fenced=yes"), 1u) << out;
  ExpectCreatedAtBothSizes(log, "Auto Present fallback requested a fenced Feature-18 rebuild", out);
  // Frame 2 asks for the rebuild; the fenced teardown releases the instance over the next frames,
  // then one Present creates it and the following ones are neural.
  int first = 0;
  for (int k = 3; k <= frames && first == 0; ++k)
    if (world.At(k).passes == 4) first = k;
  ASSERT_NE(first, 0) << "the route never ran again at the new size\n" << out;
  EXPECT_LT(first, frames) << out;
  ExpectChainAgainAtTheNewSize(world, 2, first, out);
}

}  // namespace

namespace {

// The swapchain's colour space through the host: the created instance's contract names the
// encoding and diffuse white of the space, and the chain runs (the testing build's codec programs
// copy, so the marks survive every encoding); a space without a contract leaves every Present
// native with the CP105 line.
struct HostSpace {
  const char* name;
  uint32_t host;  // the host's colour space value
  const char* created;  // the created line's contract text; null: none
};
const HostSpace kSpaces[] = {
    {"Srgb", 1, "encoding=srgb-nonlinear diffuseWhite=100.0 colorReason=swapchain-sdr-p709"},
    {"ScrgbLinear", 2, "encoding=linear-scrgb diffuseWhite=250.0 colorReason=swapchain-linear-scrgb"},
    {"Hdr10Pq", 3, "encoding=bt2100-pq diffuseWhite=250.0 colorReason=swapchain-bt2100-pq"},
    {"Unknown", 0, nullptr},
};
class PresentFallbackSpace : public testing::TestWithParam<HostSpace> {};

TEST_P(PresentFallbackSpace, TheSwapchainColourSpaceNamesTheContractOrKeepsThePresentNative) {
  const HostSpace& c = GetParam();
  PresentWorld world(qvntest::CurrentTestName());
  ASSERT_EQ(0, world.Run(2, c.host)) << world.Describe();
  ASSERT_EQ(world.Frames(), 2) << world.Describe();
  const std::string out = world.Describe() + world.Log();
  if (c.created == nullptr) {
    EXPECT_EQ(world.LogCount("CP105 Present colour space unknown/unsupported; native frame preserved rather than "
                             "applying the legacy colour guess"),
              2u)
        << out;
    EXPECT_EQ(world.LogCount("Auto Present Feature-18 created"), 0u) << out;
    for (int k = 1; k <= 2; ++k) EXPECT_TRUE(world.At(k).Native()) << "frame " << k << "\n" << out;
    return;
  }
  EXPECT_EQ(world.LogCount(c.created), 1u) << out;
  EXPECT_TRUE(world.At(1).Native()) << out;
  ExpectChain(world.At(2), out);
}

INSTANTIATE_TEST_SUITE_P(HostColorSpaces, PresentFallbackSpace, testing::ValuesIn(kSpaces),
                         [](const auto& info) { return std::string(info.param.name); });

// Two gates on the real road: when the game's barrier after its evaluate moves its guides to a
// state shaders cannot read (here the depth-write usage), the guide state is not safe (the logged
// reason, every frame native); in Upscaled placement the route does nothing and writes nothing.
TEST(PresentFallback, GuidesMovedOutOfAReadableStateSkipWithTheLineAndUpscaledIsSilent) {
  {
    PresentWorld world(qvntest::CurrentTestName() + "_unsafe");
    ASSERT_EQ(0, world.Run(2, 2, {}, /*guide_usage=*/"0x10")) << world.Describe();
    ASSERT_EQ(world.Frames(), 2);
    const std::string out = world.Describe() + world.Log();
    EXPECT_EQ(world.LogCount("Auto Present fallback skipped: reason=guide-state-unsafe epoch="), 2u) << out;
    EXPECT_EQ(world.LogCount("guide=yes"), 2u) << out;
    EXPECT_EQ(world.LogCount("output=640x360 expected=640x360 depthReadable=no motionReadable=no guideBarriers=2"), 2u)
        << out;
    for (int k = 1; k <= 2; ++k) EXPECT_TRUE(world.At(k).Native()) << out;
  }
  {
    PresentWorld world(qvntest::CurrentTestName() + "_upscaled", /*placement=*/0);
    ASSERT_EQ(0, world.Run(2)) << world.Describe();
    ASSERT_EQ(world.Frames(), 2);
    const std::string out = world.Describe() + world.Log();
    EXPECT_EQ(world.LogCount("Auto Present"), 0u) << out;
    for (int k = 1; k <= 2; ++k) EXPECT_TRUE(world.At(k).Native()) << out;
  }
}

}  // namespace
