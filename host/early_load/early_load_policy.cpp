/*
 * Settles whether this module's token belongs in ReShade.ini and acts on it through the callbacks
 * of the environment. RunEarlyLoadPolicy may run many times: while evidence is lacking it returns
 * with the state word still undecided, so a later run can try again. Once the evidence is enough,
 * it edits or logs itself or hands over to Add or LogNoEntry. The runs share the three atomic
 * words, and a compare-exchange out of the undecided state picks the one run that may edit the
 * entry or log the outcome.
 */
#include "host/early_load/early_load_policy.h"

#include <cstdio>

#include "intercept/canonical/present_evidence.h"

namespace qvn {

constinit std::atomic<uint32_t> EarlyLoadPolicyState{0};
constinit std::atomic<int32_t> LastEarlyLoadEditResult{0};
constinit std::atomic<uint32_t> StreamlineInterposerProof{0};

namespace {

constexpr uint32_t kVulkanApi = 0x20000;

void Log(const EarlyLoadPolicyEnv& env, const char* line) {
  if (env.log_line != nullptr) env.log_line(env.context, line);
}

// Succeeds only from the undecided state, so of several concurrent runs one gets true. The others
// leave the word as they found it and must neither edit nor log.
bool Claim(std::atomic<uint32_t>* state, uint32_t to) {
  uint32_t expected = kEarlyLoadUndecided;
  return state->compare_exchange_strong(expected, to);
}

void LogNoEntry(const EarlyLoadPolicyWords& w, const EarlyLoadPolicyEnv& env, int32_t policy, uint32_t s, uint32_t l,
                uint32_t c) {
  if (!Claim(w.state, kEarlyLoadDecided)) return;
  char line[320];
  std::snprintf(line, sizeof line,
                "QVN_EARLY_LOAD: policy=%s Streamline=%s load_order=%s common_present=%s; no automatic entry is "
                "required",
                policy == 2 ? "Never" : "Auto", StreamlineProofName(s), StreamlineLoadOrderName(l),
                GetCommonPresentOrderName(c));
  Log(env, line);
}

void Add(const EarlyLoadPolicyWords& w, const EarlyLoadPolicyEnv& env, int32_t policy, uint32_t s, uint32_t l,
         uint32_t c) {
  // Reading the status first avoids an edit, and a log line, when the token is already present.
  const int status = env.read_status(env.context);
  if (status == 1) {
    w.state->store(kEarlyLoadDecided);
    return;
  }
  // Only 0 (no token) and 2 (no file) lead to an edit. With duplicate keys, for example, the
  // status is -2: the line reports state=-2 and edit_entry is not called.
  if (status != 0 && status != 2) {
    if (!Claim(w.state, kEarlyLoadDecided)) return;
    char line[200];
    std::snprintf(line, sizeof line,
                  "QVN_EARLY_LOAD: automatic policy declined unsafe ReShade.ini state=%ld; file left byte-exact",
                  static_cast<long>(status));
    Log(env, line);
    return;
  }
  // Claimed before the file is touched, so a second run cannot start another edit. The result is
  // stored before the decided state, so whoever sees decided also sees this edit's result.
  if (!Claim(w.state, kEarlyLoadEditing)) return;
  const int result = env.edit_entry(env.context, true);
  w.last_edit_result->store(result);
  w.state->store(kEarlyLoadDecided);
  // 1 is still possible here, if the token was added between the status read and the edit.
  if (result != 1 && result != 2) return;  // the editor logged the failure
  char line[320];
  std::snprintf(line, sizeof line,
                "QVN_EARLY_LOAD: %s policy selected early load after measured Streamline=%s load_order=%s "
                "common_present=%s; applies on next launch",
                policy == 1 ? "Always" : "Auto", StreamlineProofName(s), StreamlineLoadOrderName(l),
                GetCommonPresentOrderName(c));
  Log(env, line);
}

}  // namespace

const char* StreamlineProofName(uint32_t proof) {
  return proof == 2 ? "v2" : proof == 1 ? "v1" : "absent";
}

const char* StreamlineLoadOrderName(uint32_t order) {
  return order == 2 ? "Streamline-before-QVN" : order == 1 ? "QVN-before-Streamline" : "unknown";
}

uint32_t RunEarlyLoadPolicy(const EarlyLoadPolicyWords& w, const EarlyLoadPolicyEnv& env) {
  // Tested before the policy value is read, so a Vulkan device removes the token even under
  // Always.
  if (env.primary_device_api(env.context) == kVulkanApi) {
    if (!Claim(w.state, kEarlyLoadEditing)) return w.state->load();
    const int result = env.edit_entry(env.context, false);
    w.last_edit_result->store(result);
    w.state->store(kEarlyLoadDecided);
    // A refused or failed removal is neither "removed" nor "not present": say which it was.
    char line[320];
    if (result == 2 || result == 1) {
      std::snprintf(line, sizeof line,
                    "QVN_EARLY_LOAD: native Vulkan device observed; normal ReShade add-on scan is authoritative and "
                    "QVN LoadFromDllMain is %s",
                    result == 2 ? "removed" : "not present");
    } else {
      std::snprintf(line, sizeof line,
                    "QVN_EARLY_LOAD: native Vulkan device observed; normal ReShade add-on scan is authoritative but "
                    "removing QVN LoadFromDllMain failed (result=%ld)",
                    static_cast<long>(result));
    }
    Log(env, line);
    return kEarlyLoadDecided;
  }

  // Also precedes the policy value: with the bootstrap active neither Always nor Auto writes an
  // entry.
  if (env.bootstrap_resolver_active(env.context)) {
    if (Claim(w.state, kEarlyLoadDecided)) {
      Log(env,
          "QVN_EARLY_LOAD: dedicated native-NGX bootstrap is active; ReShade LoadFromDllMain is neither required nor "
          "written");
    }
    return w.state->load();
  }

  const int32_t raw_policy = env.policy(env.context);
  // Values other than 1 and 2 count as Auto, so 7 becomes 0.
  const int32_t policy = raw_policy == 1 || raw_policy == 2 ? raw_policy : 0;
  const uint32_t l = env.streamline_load_order(env.context);
  uint32_t s = w.interposer_proof->load();
  const uint32_t c = env.present_evidence_state(env.context);

  // Probes only while the proof is open and Streamline loaded first. A probe of 0 is not stored,
  // which lets a later run probe again. The exchange keeps a proof that another run stored
  // meanwhile, and the reload picks up whichever value won.
  if (s == 0 && l == 2) {
    const uint32_t probe = env.probe_interposer(env.context);
    if (probe != 0) {
      uint32_t expected = 0;
      w.interposer_proof->compare_exchange_strong(expected, probe == 2 ? 2u : 1u);
    }
    s = w.interposer_proof->load();
  }

  if (policy == 1) {
    Add(w, env, policy, s, l, c);
    return w.state->load();
  }
  if (policy == 2) {
    LogNoEntry(w, env, policy, s, l, c);
    return w.state->load();
  }

  if (env.native_feature1_captures(env.context) > 0) {
    if (Claim(w.state, kEarlyLoadDecided)) {
      Log(env, "QVN_EARLY_LOAD: Auto kept normal registration because native Feature 1 was captured this session");
    }
    return w.state->load();
  }
  const uint64_t armed = env.arm_tick_ms(env.context);
  if (armed == 0) return w.state->load();
  const uint64_t now = env.now_ms(env.context);
  // The first test keeps the unsigned subtraction from wrapping when the clock reads below the arm
  // tick. With armed at 5000, the first tick that passes is 65000.
  if (now < armed || now - armed < kEarlyLoadAutoDelayMs) return w.state->load();
  if (c == kPresentOrderMixed) {
    if (Claim(w.state, kEarlyLoadDecided)) {
      Log(env, "QVN_EARLY_LOAD: Auto declined mixed Common Present evidence; ReShade.ini left unchanged");
    }
    return w.state->load();
  }
  // Without a proof Auto stays undecided instead of settling on no entry.
  if (s == 0) return w.state->load();
  bool add = false;
  // Present evidence outranks load order: host outside means no entry, host inside needs only
  // proof 2. Otherwise the load order must be known and be 2, so proof 2 with order 1 ends in
  // LogNoEntry.
  if (c == kPresentOrderHostOutside) {
    add = false;
  } else if (c == kPresentOrderHostInside) {
    add = s == 2;
  } else {
    if (l == 0) return w.state->load();
    add = s == 2 && l == 2;
  }
  if (add) {
    Add(w, env, policy, s, l, c);
  } else {
    LogNoEntry(w, env, policy, s, l, c);
  }
  return w.state->load();
}

}  // namespace qvn
