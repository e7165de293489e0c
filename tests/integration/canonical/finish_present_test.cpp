// The finish_present event counts display epochs: every finished Present raises DisplayEpoch by
// one, before start-up has finished too, and the thread's last-error value survives it.
#include <gtest/gtest.h>
#include <windows.h>

#include "control/host_events.h"
#include "host/addon_state.h"
#include "intercept/thread/thread_state.h"
#include "ngx/features/evaluate_routing.h"

namespace qvn {
// The add-on's words the events read, for a program that links them without the add-on.
std::atomic<uint32_t> StreamlineLoadOrder{0};
std::atomic<uint32_t> AddonInitState{0};
std::atomic<int64_t> DisplayEpoch{-1};
std::atomic<uint32_t> FrameGenerationOffResumePending{0};
bool SaveConfiguration() { return false; }
}  // namespace qvn

namespace {

TEST(FinishPresent, EveryFinishedPresentIsOneMoreDisplayEpoch) {
  for (const uint32_t init_state : {0u, 2u}) {
    qvn::AddonInitState.store(init_state);
    const int64_t before = qvn::DisplayEpoch.load();
    SetLastError(4321);
    for (int i = 0; i < 3; ++i) qvn::OnFinishPresent(nullptr, nullptr);
    EXPECT_EQ(qvn::DisplayEpoch.load(), before + 3) << "start-up state " << init_state;
    EXPECT_EQ(GetLastError(), 4321u);
  }
  qvn::AddonInitState.store(0);
}

// The thread's Present observation serves its own present only: the event clears it on the way out.
TEST(FinishPresent, PresentEventClearsTheThreadsPresentObservation) {
  qvn::AddonInitState.store(2);
  qvn::ThreadState* thread = qvn::CurrentThreadState();
  thread->present_valid = 1;
  SetLastError(4321);
  qvn::OnPresent(nullptr, nullptr, nullptr, nullptr, 0, nullptr);
  EXPECT_EQ(thread->present_valid, 0);
  EXPECT_EQ(GetLastError(), 4321u);
  qvn::AddonInitState.store(0);
}

}  // namespace
