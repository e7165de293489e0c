// Prints the CPU time the add-on adds to one augmented frame of the synthetic Direct3D 12 game,
// outside the fake feature-18 runtime's own work, against the genuine evaluate alone. Each frame
// of the game measures its evaluate call and subtracts what the fake provider (the genuine
// evaluate) and the fake runtime (the passes) spent inside their own entries; runs with the
// pipeline off and on alternate, each after its warm-up frames. Not a test: run it under Wine and
// read the figures (goal: under 40 us added).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/integration/ngx_world/ngx_world.h"
#include "tests/integration/scenario.h"

namespace {

struct Figures {
  std::vector<double> call, genuine, runtime, added;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}
double Min(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

// One run of the game; its "bench" lines' medians go into `into` (one sample per run).
bool RunOnce(bool enabled, int round, Figures* into) {
  qvntest::NgxWorld world("NeuralFrameBenchmark." + std::string(enabled ? "on" : "off") + std::to_string(round));
  world.AddProvider("full", "nvngx_dlss.dll");
  world.AddProvider("dlssnr", "nvngx_dlssnr.dll");
  world.AddProvider("bridge\\full", "quorvane-nvngx.dll");
  world.Add("ReShade64.dll");
  world.Add("quorvane_seams.addon64", "quorvane.addon64");
  world.WriteFile("quorvane.cfg", std::string("config_schema=13\r\nhook_mode=1\r\nenabled=") + (enabled ? "1" : "0") +
                                      "\r\npasses=3.4\r\nlayers=4\r\n");
  const int rc = world.Run({"d3d12:320x180->640x360", "ngx:nvngx_dlss.dll", "create:1", "host:ReShade64.dll",
                            "host-load-addon", "event:init_device:0xC000", "event:init_swapchain",
                            "wait-log:CP158 native-NGX entry hooks committed", "seam-copy-program", "picture",
                            "bench-frames:60:10"});
  if (rc != 0) return false;
  for (const std::string& line : qvntest::LinesStartingWith(world.Output(), "bench ")) {
    const std::string name = line.substr(6, line.find(' ', 6) - 6);
    const double median = std::stod(qvntest::Field(line, "median_us"));
    if (name == "evaluate-call") into->call.push_back(median);
    if (name == "genuine-evaluate") into->genuine.push_back(median);
    if (name == "feature18-runtime") into->runtime.push_back(median);
    if (name == "added") into->added.push_back(median);
  }
  return true;
}

void Line(const char* name, const std::vector<double>& v, const std::vector<double>* reference) {
  std::printf("%-58s median %8.1f us  min %8.1f us", name, Median(v), Min(v));
  if (reference != nullptr && Median(*reference) > 0) {
    std::printf("  added %.1f us, %.2fx the genuine evaluate", Median(v), Median(v) / Median(*reference));
  }
  std::printf("\n");
}

}  // namespace

int main() {
  Figures off, on;
  for (int round = 0; round < 3; ++round) {
    if (!RunOnce(false, round, &off) || !RunOnce(true, round, &on)) {
      std::puts("the game did not run");
      return 1;
    }
  }
  std::printf("per run: the median of 60 frames after 10 warm-up frames; figures over 3 runs each, interleaved\n");
  Line("genuine evaluate alone (the provider's own work)", on.genuine, nullptr);
  Line("pipeline off: the evaluate call outside the provider", off.added, &on.genuine);
  Line("augmented frame: the fake runtime's own work (passes)", on.runtime, nullptr);
  Line("augmented frame: the add-on's own work (goal < 40 us)", on.added, &on.genuine);
  return 0;
}
