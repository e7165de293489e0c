// Prints the CPU time the add-on adds to one augmented frame of the synthetic Direct3D 12 game,
// outside the fake feature-18 runtime's own work, against the genuine evaluate alone. Each frame
// of the game measures its evaluate call and subtracts what the fake provider (the genuine
// evaluate) and the fake runtime (the passes) spent inside their own entries; runs with the
// pipeline off and on alternate, each after its warm-up frames. The figure the goal names comes
// from runs with no timer beside the evaluate; the lines that take the device's and the parameter
// objects' work apart come from runs of their own with those timers in. With the pipeline on every
// measured frame must carry the whole 3.4-pass chain (four feature-18 evaluates; the first frame,
// whose evaluation is deferred, lies in the warm-up), else the run is refused. The add-on's work
// includes the time the device spends in the recording calls the add-on makes (Dispatch, copies,
// barriers, UAV clears: the game times them in its list's interface table); separate lines give
// that time and the add-on's work without it. Likewise the add-on's work includes the time spent
// inside the provider's parameter objects' methods (the Set/Get calls the add-on makes on the
// game's parameter object: code of the provider, timed by the fake provider for calls whose return
// address lies in the add-on's module); separate lines give that time and the add-on's work
// without the device's and the parameter objects' work. Not a test: run it under Wine and read the figures
// (goal: under 40 us added). The same frames on the Upstream route (placement Upstream: the chain
// runs on the render-resolution colour before the genuine evaluate, which the add-on then calls
// with the result) are measured alike; its first neural frame waits for the creation's
// initialisation ticket, signalled after the game's submission on its queue (the host reports the
// queue), and also lies in the warm-up.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/integration/ngx_world/ngx_world.h"
#include "tests/integration/scenario.h"

namespace {

// Per figure the medians of the runs and the smallest frame of any run.
struct Figure {
  std::vector<double> medians;
  double min = 1e300;
};
struct Figures {
  Figure call, genuine, runtime, added, device_calls, without_device_calls, param_calls, without_param_calls;
  int fewest_device_calls = 1 << 30, most_device_calls = 0;
  long long fewest_param_calls = 1LL << 60, most_param_calls = 0;
  std::vector<double> counter_read_ns;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

enum class Mode { kOff, kResolvedOutput, kUpstream };

const char* ModeName(Mode mode) {
  return mode == Mode::kOff ? "off" : mode == Mode::kResolvedOutput ? "on" : "upstream";
}

// One run of the game; its "bench" lines go into `into` (one median per run and the minimum). A
// timed run also times the device's recording calls and the parameter objects' methods.
bool RunOnce(Mode mode, bool timed, int round, Figures* into) {
  const bool enabled = mode != Mode::kOff;
  qvntest::NgxWorld world("NeuralFrameBenchmark." + std::string(ModeName(mode)) + (timed ? "-timed" : "") +
                          std::to_string(round));
  world.AddChainModules();
  world.WriteFile("quorvane.cfg", std::string("config_schema=13\r\nhook_mode=1\r\nenabled=") + (enabled ? "1" : "0") +
                                      "\r\npasses=3.4\r\nlayers=4\r\n" +
                                      (mode == Mode::kUpstream ? "neural_placement_mode=1\r\n" : ""));
  std::vector<std::string> steps = {"d3d12:320x180->640x360", "ngx:nvngx_dlss.dll", "create:1", "host:ReShade64.dll",
                                    "host-load-addon", "event:init_device:0xC000", "event:init_swapchain",
                                    "wait-log:CP158 native-NGX entry hooks committed"};
  if (mode == Mode::kUpstream) steps.insert(steps.end(), {"host-queue:direct", "event:init_command_queue"});
  steps.insert(steps.end(), {"seam-copy-program", "picture", timed ? "bench-frames:60:10" : "bench-frames:60:10:untimed"});
  const int rc = world.Run(steps);
  if (rc != 0) return false;
  bool chain = !enabled;
  for (const std::string& line : qvntest::LinesStartingWith(world.Output(), "bench ")) {
    const std::string name = line.substr(6, line.find(' ', 6) - 6);
    if (name == "passes") {
      const std::string fewest = qvntest::Field(line, "min"), most = qvntest::Field(line, "max");
      chain = enabled ? fewest == "4" && most == "4" : most == "0";
      if (!chain) std::printf("run %s%s%d: %s (a frame without the expected chain)\n", ModeName(mode),
                              timed ? "-timed" : "", round, line.c_str());
      continue;
    }
    if (name == "device-call-count") {
      into->fewest_device_calls = std::min(into->fewest_device_calls, std::stoi(qvntest::Field(line, "min")));
      into->most_device_calls = std::max(into->most_device_calls, std::stoi(qvntest::Field(line, "max")));
      continue;
    }
    if (name == "counter-read-cost") {
      into->counter_read_ns.push_back(std::stod(qvntest::Field(line, "ns")));
      continue;
    }
    if (name == "param-call-count") {
      into->fewest_param_calls = std::min(into->fewest_param_calls, std::stoll(qvntest::Field(line, "min")));
      into->most_param_calls = std::max(into->most_param_calls, std::stoll(qvntest::Field(line, "max")));
      continue;
    }
    Figure* figure = name == "evaluate-call"       ? &into->call
                     : name == "genuine-evaluate"  ? &into->genuine
                     : name == "feature18-runtime" ? &into->runtime
                     : name == "added"             ? &into->added
                     : name == "device-calls"      ? &into->device_calls
                     : name == "added-without-device-calls" ? &into->without_device_calls
                     : name == "param-calls"       ? &into->param_calls
                     : name == "added-without-device-and-param-calls" ? &into->without_param_calls
                                                   : nullptr;
    if (figure == nullptr) continue;
    figure->medians.push_back(std::stod(qvntest::Field(line, "median_us")));
    figure->min = std::min(figure->min, std::stod(qvntest::Field(line, "min_us")));
  }
  return chain;
}

// "<what> (N calls)", or "(N-M calls)" when the frames differ.
std::string Calls(const char* what, long long fewest, long long most) {
  char text[128];
  if (fewest == most) {
    std::snprintf(text, sizeof(text), "%s (%lld calls)", what, most);
  } else {
    std::snprintf(text, sizeof(text), "%s (%lld-%lld calls)", what, fewest, most);
  }
  return text;
}

void Line(const char* name, const Figure& v, const Figure* reference) {
  std::printf("%-60s median %8.1f us  min %8.1f us", name, Median(v.medians), v.min);
  if (reference != nullptr && Median(reference->medians) > 0) {
    std::printf("  added %.1f us, %.3fx the genuine evaluate", Median(v.medians),
                Median(v.medians) / Median(reference->medians));
  }
  std::printf("\n");
}

// The parameter objects' lines of one route (false when the provider did not time its parameter
// objects).
bool ParameterLines(const std::string& in_it, const std::string& without, const Figures& f,
                    const Figures& reference) {
  if (f.param_calls.medians.empty()) return false;
  Line(Calls(in_it.c_str(), f.fewest_param_calls, f.most_param_calls).c_str(), f.param_calls, nullptr);
  Line(without.c_str(), f.without_param_calls, &reference.genuine);
  std::printf("  (the timers' own cost, one counter read of %.0f ns: one per timed parameter call inside its span is "
              "taken out of the first line, one per timed call, the device's and the parameter objects', outside "
              "the spans out of the second)\n",
              Median(f.counter_read_ns));
  return true;
}

}  // namespace

int main() {
  Figures off, on, upstream, on_timed, upstream_timed;
  for (int round = 0; round < 3; ++round) {
    if (!RunOnce(Mode::kOff, false, round, &off) || !RunOnce(Mode::kResolvedOutput, false, round, &on) ||
        !RunOnce(Mode::kUpstream, false, round, &upstream) ||
        !RunOnce(Mode::kResolvedOutput, true, round, &on_timed) ||
        !RunOnce(Mode::kUpstream, true, round, &upstream_timed)) {
      std::puts("the game did not run, or a frame ran without the chain");
      return 1;
    }
  }
  std::printf("per run: 60 frames after 10 warm-up frames, every one with the 3.4-pass chain (4 evaluates) on the "
              "resolved output or Upstream; the median of the 3 runs' medians and the fastest frame of any run, runs "
              "interleaved\n");
  Line("genuine evaluate alone (the provider's own work)", on.genuine, nullptr);
  Line("pipeline off: the evaluate call outside the provider", off.added, &on.genuine);
  Line("augmented frame: the fake runtime's own work (passes)", on.runtime, nullptr);
  Line("augmented frame: the add-on's own work (goal < 40 us)", on.added, &on.genuine);
  Line("Upstream: the genuine evaluate (the provider's own work)", upstream.genuine, nullptr);
  Line("Upstream: the fake runtime's own work (passes)", upstream.runtime, nullptr);
  Line("Upstream: the add-on's own work", upstream.added, &on.genuine);
  std::puts("runs of their own with the device's recording calls and the parameter objects' methods timed (the "
            "timers add their own cost):");
  if (on_timed.device_calls.medians.empty()) {
    std::puts("the device's own recording calls were not timed");
    return 1;
  }
  Line("augmented frame: the add-on's own work with the timers", on_timed.added, &on.genuine);
  Line(Calls("in it: the device's own recording calls", on_timed.fewest_device_calls, on_timed.most_device_calls)
           .c_str(),
       on_timed.device_calls, nullptr);
  Line("augmented frame: the add-on's own work without those calls", on_timed.without_device_calls, &on.genuine);
  if (!ParameterLines("in it: the parameter objects' own work",
                      "augmented frame: the add-on's own work without the device's and the parameter objects' work",
                      on_timed, on)) {
    std::puts("the parameter objects' own work was not timed");
    return 1;
  }
  Line("Upstream: the add-on's own work with the timers", upstream_timed.added, &on.genuine);
  if (!upstream_timed.without_device_calls.medians.empty()) {
    Line("Upstream: the add-on's own work without the device's recording calls", upstream_timed.without_device_calls,
         &on.genuine);
  }
  ParameterLines("Upstream: in it: the parameter objects' own work",
                 "Upstream: the add-on's own work without the device's and the parameter objects' work",
                 upstream_timed, on);
  return 0;
}
