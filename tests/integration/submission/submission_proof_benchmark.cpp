// Prints what the post-submit proof adds to one ExecuteCommandLists call on the real runtime
// (vkd3d under Wine) against the genuine call reached through the proof's trampoline: idle with an
// untracked list, idle with a tracked list (the counting pass), and with tracking active (a ticket
// armed, so the submission is serialised and its keys collected). Not a test: run it and read the
// figures.
#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <initguid.h>
#include <d3d12.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "host/locks.h"
#include "intercept/d3d12/host_events.h"
#include "intercept/d3d12/submission_proofs.h"
#include "intercept/submission/submission_tracker.h"
#include "intercept/thread/thread_state.h"
#include "tests/integration/submission/d3d12_world.h"
#include "tests/unit/hook/call_timing.h"

namespace qvn {
std::atomic<uint32_t> StreamlineLoadOrder{0};
}

namespace {

using ExecuteFn = void(STDMETHODCALLTYPE*)(ID3D12CommandQueue*, UINT, ID3D12CommandList* const*);

struct Submission {
  ID3D12CommandQueue* queue;
  ID3D12CommandList* list;
  ExecuteFn genuine;  // null: through the queue (and so through the proof)
  bool own_submission = false;  // with the thread's own-submission flag set
};

void RunSubmissions(void* context, int calls) {
  const Submission& s = *static_cast<const Submission*>(context);
  ID3D12CommandList* lists[] = {s.list};
  qvn::CurrentThreadState()->own_submission = s.own_submission ? 1 : 0;
  if (s.genuine != nullptr) {
    for (int i = 0; i < calls; ++i) s.genuine(s.queue, 1, lists);
  } else {
    for (int i = 0; i < calls; ++i) s.queue->ExecuteCommandLists(1, lists);
  }
  qvn::CurrentThreadState()->own_submission = 0;
}

}  // namespace

int main() {
  qvn::CreateProcessLocks();
  qvnsubtest::D3D12World world;
  if (!world.Create()) {
    std::fputs("no Direct3D 12 device (is a display running?)\n", stderr);
    return 1;
  }
  if (!qvn::InstallExecuteCommandListsProof(world.direct)) {
    std::fputs("the post-submit proof was not installed\n", stderr);
    return 1;
  }
  auto genuine = reinterpret_cast<ExecuteFn>(qvn::testing::ExecuteCommandListsGenuineEntry());
  qvnsubtest::RecordingList untracked = world.MakeList();
  qvnsubtest::RecordingList tracked = world.MakeList();
  qvnsubtest::RecordingList pending = world.MakeList();
  untracked.list->Close();
  tracked.list->Close();
  qvnsubtest::Register(tracked.list);
  // A ticket for a recording that is never submitted keeps tracking active while armed.
  const uint64_t pending_generation = qvnsubtest::Register(pending.list);

  Submission genuine_call{world.direct, untracked.list, genuine};
  Submission idle_untracked{world.direct, untracked.list, nullptr};
  Submission idle_tracked{world.direct, tracked.list, nullptr};
  Submission bypass{world.direct, tracked.list, nullptr, true};
  const std::vector<qvnbench::Variant> idle_variants = {
      qvnbench::EmptyCallVariant(),
      {"genuine ExecuteCommandLists (trampoline)", &RunSubmissions, &genuine_call},
      {"through the proof, idle, untracked list", &RunSubmissions, &idle_untracked},
      {"through the proof, idle, tracked list", &RunSubmissions, &idle_tracked},
      {"through the proof, own-submission bypass", &RunSubmissions, &bypass},
  };
  constexpr size_t kReference = 1;
  constexpr int kCalls = 400;
  constexpr int kRounds = 61;
  std::string report;
  auto add_lines = [&](const std::vector<qvnbench::Variant>& variants, const std::vector<qvnbench::Figure>& figures,
                       size_t first) {
    for (size_t i = first; i < variants.size(); ++i) {
      const bool against = i > kReference;
      report += qvnbench::FigureLine(variants[i].name, figures[i], against ? &variants[kReference].name : nullptr,
                                     against ? &figures[0] : nullptr);
    }
  };
  add_lines(idle_variants, qvnbench::MeasureInterleaved(idle_variants, kReference, kCalls, kRounds), 0);
  world.WaitIdle(world.direct);

  qvnsubtest::ArmTicket(world.device, 0, pending_generation, nullptr);
  Submission active_tracked{world.direct, tracked.list, nullptr};
  const std::vector<qvnbench::Variant> active_variants = {
      qvnbench::EmptyCallVariant(),
      {"genuine ExecuteCommandLists (trampoline)", &RunSubmissions, &genuine_call},
      {"through the proof, tracking active, tracked list", &RunSubmissions, &active_tracked},
  };
  add_lines(active_variants, qvnbench::MeasureInterleaved(active_variants, kReference, kCalls, kRounds), 2);
  world.WaitIdle(world.direct);
  std::fputs(report.c_str(), stdout);
  return 0;
}
