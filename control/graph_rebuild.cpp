/*
 * Turns a request to disable, resume or rebuild the neural graph into shared state that other code
 * acts on. Under one hold of the rebuild lock it disarms the pipeline, raises the epoch, closes
 * the producer gate and asks for a teardown. A request that finds a teardown already under way
 * joins it instead of starting another.
 */
#include "control/graph_rebuild.h"

#include "control/graph_teardown_state.h"
#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "host/log.h"

namespace qvn {

std::atomic<uint32_t> DeferredSaveRequested{0};

const char* GetGraphRebuildReasonName(uint32_t reason) {
  switch (reason) {
    case kGraphRebuildMasterDisable:
      return "master disable";
    case kGraphRebuildManualRefresh:
      return "manual refresh";
    case kGraphRebuildLiveModelSettings:
      return "live model settings";
    case kGraphRebuildOutputContractChange:
      return "output contract change";
    case kGraphRebuildNativeFeatureRecreation:
      return "native DLSS feature recreation";
    case kGraphRebuildFrameGenerationTransition:
      return "Frame Generation topology transition";
    case kGraphRebuildPassModelAllocation:
      return "pass/model allocation change";
    default:
      return "none";
  }
}

void RequestGraphRebuild(bool enable, GraphRebuildReason reason, bool commit) {
  const bool master_disable = !enable && reason == kGraphRebuildMasterDisable && !commit;
  const bool resume = enable && reason == kGraphRebuildManualRefresh && commit;

  LockRebuildRequest();
  const uint32_t state = GraphTeardownState.load();
  // Other requests take the live setting in place of the caller's flag, so a rebuild cannot switch
  // the pipeline on or off.
  if (!master_disable && !resume) enable = LoadLiveInt(LiveSettings.enabled) != 0;

  // A master disable while nothing is torn down retains the graph for a later resume; a disable
  // or a resume that finds a teardown pending or working keeps the mark it finds.
  const bool pending = state == kGraphTeardownRequested || state == kGraphTeardownWorking;
  if (state == kGraphTeardownIdle) {
    GraphRebuildRequest.retain_on_disable.store(master_disable ? 1u : 0u);
  } else if (!pending || !(master_disable || resume)) {
    GraphRebuildRequest.retain_on_disable.store(0);
  }

  StoreLiveInt(LiveSettings.enabled, enable ? 1 : 0);
  GraphRebuildRequest.requested_reason.store(reason);
  NeuralPipelineArmed.store(0);
  TeardownWaitLogged.store(0);
  const uint32_t epoch = GraphRebuildRequest.epoch.fetch_add(1) + 1;

  // A disable from Idle at epoch 5 sets the retain mark; a resume while that teardown is pending
  // raises the epoch to 6 and stores 6 here. Any other request stores 0 and so cancels an earlier
  // resume.
  const bool resumes = resume && pending && GraphRebuildRequest.retain_on_disable.load() != 0;
  GraphRebuildRequest.resume_epoch.store(resumes ? epoch : 0u);

  // A blocked teardown keeps its gate blocked: only a restart opens it again.
  if (state != kGraphTeardownBlocked) ProducerGateStateWord().store(kProducerGateStateClosed);
  ProducerGateEpochWord().store(epoch);

  uint32_t idle = kGraphTeardownIdle;
  // When a teardown is already under way its original reason stays, while requested_reason holds
  // the newest one.
  if (GraphTeardownState.compare_exchange_strong(idle, kGraphTeardownRequested)) {
    GraphRebuildRequest.teardown_reason.store(reason);
  }
  UnlockRebuildRequest();

  if (state == kGraphTeardownBlocked) {
    WriteLogLine("neural graph rebuild remains blocked after an uncertain release; restart required before "
                 "re-enabling");
  }
}

}  // namespace qvn
