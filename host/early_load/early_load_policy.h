// The early-load policy: whether the next launch should have the host load this module early,
// decided once per process from what was seen of Streamline and the host's Present, and made so
// through the ReShade.ini entry. The decision runs over an environment of readers and actions so
// that it needs no Windows API; the module's binding to the process words is ApplyEarlyLoadPolicy.
// Platform-neutral.
#pragma once

#include <atomic>
#include <cstdint>

namespace qvn {

// EarlyLoadPolicyState values.
constexpr uint32_t kEarlyLoadUndecided = 0;
constexpr uint32_t kEarlyLoadEditing = 1;
constexpr uint32_t kEarlyLoadDecided = 2;

// Auto waits this long after arming began before it decides from Present and Streamline evidence.
constexpr uint64_t kEarlyLoadAutoDelayMs = 60000;

// 0 undecided, 1 an edit is in progress, 2 decided.
extern std::atomic<uint32_t> EarlyLoadPolicyState;
// The EarlyLoadEditResult of the last edit made by the policy (or the overlay).
extern std::atomic<int32_t> LastEarlyLoadEditResult;
// 0 not examined, 1 the interposer failed its proof, 2 it passed.
extern std::atomic<uint32_t> StreamlineInterposerProof;

struct EarlyLoadPolicyWords {
  std::atomic<uint32_t>* state;
  std::atomic<int32_t>* last_edit_result;
  std::atomic<uint32_t>* interposer_proof;
};

// Everything the decision reads and does. Readers are called at most once per run, in the order
// of the algorithm.
struct EarlyLoadPolicyEnv {
  void* context;
  uint32_t (*primary_device_api)(void* context);
  bool (*bootstrap_resolver_active)(void* context);
  int32_t (*policy)(void* context);  // early_load_policy: 1 Always, 2 Never, else Auto
  uint32_t (*streamline_load_order)(void* context);
  uint32_t (*present_evidence_state)(void* context);
  int64_t (*native_feature1_captures)(void* context);
  uint64_t (*arm_tick_ms)(void* context);  // 0 before arming began
  uint64_t (*now_ms)(void* context);
  // 0 no "sl.interposer.dll" loaded; 1 loaded and failed the proof; 2 loaded and proven.
  uint32_t (*probe_interposer)(void* context);
  int (*read_status)(void* context);        // ReadEarlyLoadStatus
  int (*edit_entry)(void* context, bool add);  // EditEarlyLoadEntry
  void (*log_line)(void* context, const char* line);
};

// One run of the policy. Returns the state word afterwards.
uint32_t RunEarlyLoadPolicy(const EarlyLoadPolicyWords& words, const EarlyLoadPolicyEnv& env);

// "v2", "v1", "absent".
const char* StreamlineProofName(uint32_t proof);
// "Streamline-before-QVN", "QVN-before-Streamline", "unknown".
const char* StreamlineLoadOrderName(uint32_t order);

}  // namespace qvn
