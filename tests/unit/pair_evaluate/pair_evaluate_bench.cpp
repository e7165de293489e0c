// Benchmark: the CPU time the program adds to one 4-pass pair evaluate (three private passes and
// the owner) on a real Direct3D 12 command list, outside the fake feature-18 runtime's own work,
// in two cases: on the program's own parameter map, and on a foreign parameter object (a game's,
// here one that forwards every call to the same map, so only the guarded calls differ).
// The fake does no GPU work here, so what it costs is its own reads of the parameter object and
// its record of the call; the reference is the same four evaluates called on the fake directly,
// on the same list and parameter object. What remains is the program's: admission, locks,
// working copies, parameter reads and writes, resource checks, the isolated calls and its own
// Direct3D 12 recording (the seed copies and their barriers). Runs warm up, then interleave
// blocks of both with a fixed CPU loop whose time shows how fast the machine ran meanwhile (on a
// loaded machine compare runs by the ratio to it); each figure is printed with its median and min
// per evaluate.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ngx/geometry/parameter_access.h"
#include "ngx/pairs/pair_evaluate.h"
#include "ngx/isolated/isolated_call.h"
#include "tests/unit/pair_evaluate/pair_world.h"

namespace {

constexpr int kBlock = 200;
constexpr int kRounds = 21;

double Now() {
  LARGE_INTEGER t, f;
  QueryPerformanceCounter(&t);
  QueryPerformanceFrequency(&f);
  return static_cast<double>(t.QuadPart) * 1e9 / static_cast<double>(f.QuadPart);
}

void RestartList(pairtest::World& w) {
  w.list->Close();
  w.allocator->Reset();
  w.list->Reset(w.allocator, nullptr);
}

double PairBlock(pairtest::World& w, const NVSDK_NGX_Parameter* parameters) {
  RestartList(w);
  const double start = Now();
  for (int i = 0; i < kBlock; ++i) {
    pairtest::Runtime().evaluates.clear();
    qvn::EvaluateFeaturePair(w.list, pairtest::Handle(0), parameters, nullptr, nullptr, nullptr);
  }
  return (Now() - start) / kBlock;
}

// A fixed amount of byte scanning and branching, like the program's own work: how fast this
// processor runs at the moment (a busy sibling thread on the same core slows it as it slows the
// program).
const char* volatile g_words[8] = {"DLSSNR.Color", "DLSSNR.Output", "DLSSNR.Reset", "DLSSNR.Intensity",
                                   "DLSSNR.LocalToneStrength", "DLSSNR.MVecScaleX", "DLSSNR.UICorrection", "Depth"};
size_t g_sink = 0;
double CpuReferenceBlock() {
  const double start = Now();
  size_t n = 0;
  for (int round = 0; round < 256; ++round) {
    for (int i = 0; i < 8; ++i) {
      const char* word = g_words[i];
      const char* p = word;
      while (*p != '\0') ++p;
      n += static_cast<size_t>(p - word);
    }
  }
  g_sink += n;
  return Now() - start;
}

double ReferenceBlock(pairtest::World& w, const NVSDK_NGX_Parameter* parameters) {
  RestartList(w);
  const PFN_NVSDK_NGX_D3D12_EvaluateFeature fake = qvn::Feature18Runtime.evaluate.load();
  const double start = Now();
  for (int i = 0; i < kBlock; ++i) {
    pairtest::Runtime().evaluates.clear();
    for (uint32_t pass : {1u, 2u, 3u, 0u}) fake(w.list, pairtest::Handle(pass), parameters, nullptr);
  }
  return (Now() - start) / kBlock;
}

// A foreign parameter object: forwards every call to the program's map and counts them.
class CountingParameters final : public NVSDK_NGX_Parameter {
 public:
  explicit CountingParameters(NVSDK_NGX_Parameter* inner) : inner_(inner) {}
  void SetVoidPointer(const char* n, void* v) override { ++calls, inner_->SetVoidPointer(n, v); }
  void SetD3d12Resource(const char* n, ID3D12Resource* v) override { ++calls, inner_->SetD3d12Resource(n, v); }
  void SetD3d11Resource(const char* n, ID3D11Resource* v) override { ++calls, inner_->SetD3d11Resource(n, v); }
  void SetI(const char* n, int v) override { ++calls, inner_->SetI(n, v); }
  void SetUI(const char* n, unsigned int v) override { ++calls, inner_->SetUI(n, v); }
  void SetD(const char* n, double v) override { ++calls, inner_->SetD(n, v); }
  void SetF(const char* n, float v) override { ++calls, inner_->SetF(n, v); }
  void SetULL(const char* n, unsigned long long v) override { ++calls, inner_->SetULL(n, v); }
  NVSDK_NGX_Result GetVoidPointer(const char* n, void** v) const override { return ++calls, inner_->GetVoidPointer(n, v); }
  NVSDK_NGX_Result GetD3d12Resource(const char* n, ID3D12Resource** v) const override {
    return ++calls, inner_->GetD3d12Resource(n, v);
  }
  NVSDK_NGX_Result GetD3d11Resource(const char* n, ID3D11Resource** v) const override {
    return ++calls, inner_->GetD3d11Resource(n, v);
  }
  NVSDK_NGX_Result GetI(const char* n, int* v) const override { return ++calls, inner_->GetI(n, v); }
  NVSDK_NGX_Result GetUI(const char* n, unsigned int* v) const override { return ++calls, inner_->GetUI(n, v); }
  NVSDK_NGX_Result GetD(const char* n, double* v) const override { return ++calls, inner_->GetD(n, v); }
  NVSDK_NGX_Result GetF(const char* n, float* v) const override { return ++calls, inner_->GetF(n, v); }
  NVSDK_NGX_Result GetULL(const char* n, unsigned long long* v) const override { return ++calls, inner_->GetULL(n, v); }
  void Reset() override { inner_->Reset(); }
  mutable unsigned calls = 0;

 private:
  NVSDK_NGX_Parameter* inner_;
};

struct Figure {
  double median, min;
};
Figure Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front()};
}

}  // namespace

int main() {
  pairtest::World& w = pairtest::TheWorld();
  if (!w.SetUp()) {
    std::printf("no Direct3D 12 device\n");
    return 77;
  }
  pairtest::Runtime().gpu_marks = false;  // the fake records the call and does no GPU work
  qvn::SetChainStageServices(qvn::ChainStageServices{});
  w.SetPassAmount(40);
  w.MakePair(3);
  if (!w.BeginFrame()) return 1;
  CountingParameters foreign(w.parameters);
  for (const NVSDK_NGX_Parameter* parameters : {static_cast<const NVSDK_NGX_Parameter*>(w.parameters),
                                                static_cast<const NVSDK_NGX_Parameter*>(&foreign)}) {
    int32_t passes = 0;
    qvn::EvaluateFeaturePair(w.list, pairtest::Handle(0), parameters, nullptr, &passes, nullptr);
    if (passes != 4) {
      std::printf("the chain did not run four passes (%d)\n", passes);
      return 1;
    }
  }
  // QVN_BENCH_SPIN=N: only N blocks of pair evaluates, for a profiler attached to the process
  // (QVN_BENCH_FOREIGN=1: on the foreign object).
  if (const char* spin = std::getenv("QVN_BENCH_SPIN")) {
    const NVSDK_NGX_Parameter* target = std::getenv("QVN_BENCH_FOREIGN") != nullptr
                                                ? static_cast<const NVSDK_NGX_Parameter*>(&foreign)
                                                : w.parameters;
    for (int i = std::atoi(spin); i > 0; --i) PairBlock(w, target);
    w.list->Close();
    w.TearDown();
    return 0;
  }
  for (int i = 0; i < 5; ++i) {  // warm-up
    PairBlock(w, w.parameters);
    ReferenceBlock(w, w.parameters);
    PairBlock(w, &foreign);
    ReferenceBlock(w, &foreign);
    CpuReferenceBlock();
  }
  // How much of the added time is the parameter object's own work: its calls per evaluate (the
  // fake's own among them), and the cost of one read of a key near the end of the map, as the
  // evaluate makes it on the program's map (a direct call) and as a single read of a foreign
  // object (under its own guarded call).
  foreign.calls = 0;
  qvn::EvaluateFeaturePair(w.list, pairtest::Handle(0), &foreign, nullptr, nullptr, nullptr);
  const unsigned calls = foreign.calls;
  foreign.calls = 0;
  const PFN_NVSDK_NGX_D3D12_EvaluateFeature fake = qvn::Feature18Runtime.evaluate.load();
  for (uint32_t pass : {1u, 2u, 3u, 0u}) fake(w.list, pairtest::Handle(pass), &foreign, nullptr);
  const unsigned fake_calls = foreign.calls;
  std::vector<double> direct_reads, guarded_reads;
  for (int round = 0; round < kRounds; ++round) {
    float v = 0;
    double start = Now();
    const NVSDK_NGX_Parameter* before = qvn::ngxparam::SetDirectParameterObject(w.parameters);
    for (int i = 0; i < kBlock; ++i) qvn::ngxparam::GetFloat(w.parameters, "DLSSNR.MVecScaleY", &v);
    qvn::ngxparam::SetDirectParameterObject(before);
    direct_reads.push_back((Now() - start) / kBlock);
    start = Now();
    for (int i = 0; i < kBlock; ++i) qvn::ngxparam::GetFloat(w.parameters, "DLSSNR.MVecScaleY", &v);
    guarded_reads.push_back((Now() - start) / kBlock);
  }
  const Figure fd = Summarise(direct_reads), fg = Summarise(guarded_reads);
  struct Case {
    const char* name;
    const NVSDK_NGX_Parameter* parameters;
    std::vector<double> pair, reference, added;
  } cases[] = {{"the program's own parameter map", w.parameters, {}, {}, {}},
               {"a foreign parameter object", &foreign, {}, {}, {}}};
  std::vector<double> cpu;
  for (int round = 0; round < kRounds; ++round) {
    for (Case& c : cases) {
      const double p = PairBlock(w, c.parameters);
      const double r = ReferenceBlock(w, c.parameters);
      c.pair.push_back(p);
      c.reference.push_back(r);
      c.added.push_back(p - r);
    }
    cpu.push_back(CpuReferenceBlock());
  }
  const Figure fc = Summarise(cpu);
  for (const Case& c : cases) {
    const Figure fp = Summarise(c.pair), fr = Summarise(c.reference), fa = Summarise(c.added);
    std::printf("on %s:\n", c.name);
    std::printf("  pair evaluate, 4 passes on a vkd3d command list: median %.0f ns, min %.0f ns\n", fp.median, fp.min);
    std::printf("  fake runtime alone, the same 4 evaluates: median %.0f ns, min %.0f ns\n", fr.median, fr.min);
    std::printf("  added by the program per 4-pass evaluate: median %.0f ns, min %.0f ns (added %.1f us; %.2fx the goal "
                "of 20 us); %.2fx the fake's own work; %.2fx the CPU reference loop\n",
                fa.median, fa.min, fa.median / 1000.0, fa.median / 20000.0, fp.median / fr.median, fa.median / fc.median);
  }
  std::printf("CPU reference loop (2048 short key scans): median %.0f ns, min %.0f ns\n", fc.median, fc.min);
  std::printf("parameter-object calls per 4-pass evaluate: %u, %u of them the fake's; one read of a key near the end "
              "of the program's parameter map: median %.0f ns, min %.0f ns as the evaluate makes it on that map "
              "(%u such reads: %.1f us); median %.0f ns, min %.0f ns as a single guarded read (%.1f us)\n",
              calls, fake_calls, fd.median, fd.min, calls - fake_calls, (calls - fake_calls) * fd.median / 1000.0,
              fg.median, fg.min, (calls - fake_calls) * fg.median / 1000.0);
  w.list->Close();
  w.TearDown();
  return 0;
}
