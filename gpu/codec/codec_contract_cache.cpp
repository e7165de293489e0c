/*
 * Hands out colour codecs one per contract and remembers which contracts failed. A request first
 * walks the linked list of live codecs; on no match it forms a key, is refused while that key
 * backs off, and otherwise goes to a guarded build whose outcome updates the failure table. A
 * successful build links the codec and adds its estimate to CommittedHelperBytes, which later
 * builds are tested against. Release empties list, table and byte total together, and a static
 * object registers it for teardown at load.
 */
#include "gpu/codec/codec_contract_cache.h"

#include <cstring>
#include <new>

#include "gpu/codec_object/fp16_codec.h"
#include "host/log.h"
#include "intercept/submission/teardown_inputs.h"
#include "platform/seh/seh_support.h"

namespace qvn {

// Raised here by each codec's estimate, the same figure the budget test used, not by a measured
// size.
uint64_t CommittedHelperBytes = 0;
// Value-initialised, so the list starts empty and every failure slot starts invalid.
CodecContractCache StandaloneCodecCache{};

namespace {

constexpr uint64_t kBackOffBaseMs = 1000;
// Caps both the stored count and the shift, so the longest delay is 1000 << 3 = 8000 ms.
constexpr uint32_t kMaxFailureCount = 3;

uint64_t SystemNow() { return GetTickCount64(); }
uint64_t (*g_now)() = &SystemNow;

// Applied before both the lookup and the key, so two percentages that clamp to the same bound
// share one codec and one failure entry.
uint32_t ClampPercent(uint32_t percent) {
  if (percent < kCodecMinPercent) return kCodecMinPercent;
  if (percent > kCodecMaxPercent) return kCodecMaxPercent;
  return percent;
}

// Compares padding bytes too, so a key must be zeroed before its fields are set and copied as raw
// bytes.
bool KeysEqual(const CodecContractKey& a, const CodecContractKey& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// What Ensure is asked for the role: the read-only flag, the residual extent, the carrier and
// the active size (the estimate is asked for exactly the same).
struct RoleRequest {
  // True for both input roles, false for the output role.
  bool read_only;
  uint32_t residual_width, residual_height;
  bool carrier;
  uint32_t active_width, active_height;
};

// Keeps just the arguments the role uses. For the active input the active size also stands in as
// residual extent: 1280x720 gives {true, 1280, 720, false, 1280, 720}, whatever residual extent or
// carrier the caller passed.
RoleRequest RequestOf(CodecRole role, uint32_t residual_width, uint32_t residual_height, bool owner_carrier,
                      uint32_t active_width, uint32_t active_height) {
  switch (role) {
    case kCodecRoleInput: return {true, residual_width, residual_height, owner_carrier, 0, 0};
    case kCodecRolePerformanceActiveInput: return {true, active_width, active_height, false, active_width, active_height};
    default: return {false, 0, 0, false, 0, 0};
  }
}

// Compares device and role here and leaves the rest to the codec's own contract check for that
// role. Arguments the role does not use are not compared, so they cannot prevent a hit.
bool Matches(const CodecCacheNode& node, ID3D12Device* device, ID3D12Resource* resource, CodecRole role,
             uint32_t residual_width, uint32_t residual_height, bool owner_carrier, uint32_t percent,
             uint32_t active_width, uint32_t active_height) {
  if (node.device != device || node.role != role || node.codec == nullptr) return false;
  switch (role) {
    case kCodecRoleInput:
      return node.codec->MatchesInputContract(device, resource, residual_width, residual_height, owner_carrier,
                                              percent);
    case kCodecRolePerformanceActiveInput:
      return node.codec->MatchesActiveInputContract(device, resource, active_width, active_height, percent);
    case kCodecRoleOutput: return node.codec->MatchesOutputContract(device, resource, percent);
  }
  return false;
}

// Steps 5 to 10 of an acquisition: the budget of four contracts, the estimate, the byte budget,
// the codec and its node. The codec, or null after the failure's line was written.
Fp16Codec* BuildCodec(ID3D12Device* device, ID3D12Resource* resource, CodecRole role, const RoleRequest& r,
                      uint32_t percent, Fp16Codec** building) {
  CodecContractCache& cache = StandaloneCodecCache;
  const char* role_name = CodecRoleName(static_cast<uint32_t>(role));
  // Counted after the back-off test in the caller, so a refused retry raises backoff_refusals and
  // not misses.
  cache.misses.fetch_add(1);
  // Nothing is evicted to make room: once four codecs are cached, a new contract gets null until
  // the cache is released.
  if (cache.count >= kCodecContractCacheCapacity) {
    WriteLogLine("standalone FP16 codec contract budget (%d) exhausted; new %s contract remains on native DLSS",
                 static_cast<int>(kCodecContractCacheCapacity), role_name);
    return nullptr;
  }
  uint64_t estimate = 0;
  // Uses the same request as the Ensure call below, so the budget is decided before any codec
  // object exists.
  const HRESULT estimated = EstimateCodecBytes(device, resource, r.read_only, r.residual_width, r.residual_height,
                                               r.carrier, &estimate, percent, r.active_width, r.active_height);
  if (FAILED(estimated)) {
    WriteLogLine(
        "standalone FP16 codec committed-resource preflight failed: role=%s result=0x%08lX estimated=%llu "
        "current=%llu budget=%llu; new contract remains on native DLSS",
        role_name, static_cast<unsigned long>(estimated), static_cast<unsigned long long>(estimate),
        static_cast<unsigned long long>(CommittedHelperBytes), static_cast<unsigned long long>(kHelperBudgetBytes));
    return nullptr;
  }
  if (!HelperBudgetAllows(CommittedHelperBytes, estimate)) {
    WriteLogLine(
        "standalone FP16 codec committed-resource budget exhausted: role=%s estimated=%llu current=%llu "
        "budget=%llu; new contract remains on native DLSS",
        role_name, static_cast<unsigned long long>(estimate), static_cast<unsigned long long>(CommittedHelperBytes),
        static_cast<unsigned long long>(kHelperBudgetBytes));
    return nullptr;
  }
  // The new codec is also published through building, so that the caller can delete it if an
  // exception leaves this function before it is linked.
  Fp16Codec* codec = new (std::nothrow) Fp16Codec();
  if (codec == nullptr) return nullptr;
  *building = codec;
  HRESULT hr = E_INVALIDARG;
  switch (role) {
    case kCodecRoleInput:
      hr = codec->EnsureForInput(device, resource, r.residual_width, r.residual_height, r.carrier, percent);
      break;
    case kCodecRolePerformanceActiveInput:
      hr = codec->EnsureForActiveInput(device, resource, r.active_width, r.active_height, percent);
      break;
    case kCodecRoleOutput: hr = codec->EnsureForOutput(device, resource, percent); break;
  }
  if (FAILED(hr)) {
    // The status is read from the codec, so the line comes before the delete. Clearing building
    // first keeps the caller from deleting the codec a second time should the destructor raise.
    WriteLogLine("standalone FP16 codec allocation failed: %s", codec->status());
    *building = nullptr;
    delete codec;
    return nullptr;
  }
  CodecCacheNode* node = new (std::nothrow) CodecCacheNode{device, role, codec, cache.head};
  if (node == nullptr) {
    WriteLogLine("standalone FP16 codec bookkeeping allocation failed");
    *building = nullptr;
    delete codec;
    return nullptr;
  }
  // From here the list owns the codec. Linking, clearing building and raising the byte total all
  // come before the log call, so an exception while logging cannot make the caller delete a linked
  // codec.
  cache.head = node;
  ++cache.count;
  *building = nullptr;
  const uint64_t previous = CommittedHelperBytes;
  CommittedHelperBytes = previous + estimate;
  WriteLogLine(
      "standalone FP16 %s codec contract cached (%u/%d): display=%ux%u work=%ux%u percent=%u owner-carrier=%ux%u "
      "native=%u view=%u estimated=%llu current=%llu budget=%llu total=%llu",
      role_name, cache.count, static_cast<int>(kCodecContractCacheCapacity), codec->display_width(),
      codec->display_height(), codec->work_width(), codec->work_height(), codec->percent(), codec->carrier_width(),
      codec->carrier_height(), static_cast<unsigned>(codec->native_format()),
      static_cast<unsigned>(codec->view_format()), static_cast<unsigned long long>(estimate),
      static_cast<unsigned long long>(previous), static_cast<unsigned long long>(kHelperBudgetBytes),
      static_cast<unsigned long long>(CommittedHelperBytes));
  return codec;
}

// What the teardown's audit reads of the cache.
uint32_t CacheNodes() {
  uint32_t nodes = 0;
  for (CodecCacheNode* n = StandaloneCodecCache.head; n != nullptr; n = n->next) ++nodes;
  return nodes;
}
uint32_t CacheCodecs() {
  uint32_t codecs = 0;
  // Adds 1 for each node that holds a codec, so the result falls below the node count if a node
  // has none.
  for (CodecCacheNode* n = StandaloneCodecCache.head; n != nullptr; n = n->next) codecs += n->codec != nullptr;
  return codecs;
}
uint64_t HelperBytes() { return CommittedHelperBytes; }

// The constructor runs during static initialisation. It reads the current inputs, replaces four
// members and writes the set back, which keeps what others registered before it.
struct CodecCacheTeardownInputsAtLoad {
  CodecCacheTeardownInputsAtLoad() {
    TeardownInputs inputs = CurrentTeardownInputs();
    inputs.codec_cache_nodes = &CacheNodes;
    inputs.codec_count = &CacheCodecs;
    inputs.committed_helper_bytes = &HelperBytes;
    inputs.release_standalone_codec_cache = &ReleaseStandaloneCodecCache;
    SetTeardownInputs(inputs);
  }
} g_codec_cache_teardown_inputs_at_load;

}  // namespace

// Keeps at most one entry per key. A success clears it; a failure reuses the key's entry, else the
// first free slot, else the slot the cursor names.
void RecordCodecContractOutcome(const CodecContractKey& key, uint64_t now, bool success) {
  CodecContractCache& cache = StandaloneCodecCache;
  if (success) {
    for (CodecContractFailure& f : cache.failure_table) {
      if (f.valid && KeysEqual(f.key, key)) f = CodecContractFailure{};
    }
    return;
  }
  CodecContractFailure* entry = nullptr;
  for (CodecContractFailure& f : cache.failure_table) {
    if (f.valid && KeysEqual(f.key, key)) {
      entry = &f;
      break;
    }
  }
  const bool same_key = entry != nullptr;
  if (entry == nullptr) {
    for (CodecContractFailure& f : cache.failure_table) {
      if (!f.valid) {
        entry = &f;
        break;
      }
    }
  }
  if (entry == nullptr) {
    // Overwrites an entry in turn when all slots are taken. The contract that loses its entry also
    // loses its back-off and may be tried again at once.
    entry = &cache.failure_table[cache.next_failure_slot % kCodecContractFailureSlots];
    cache.next_failure_slot = (cache.next_failure_slot + 1) % kCodecContractFailureSlots;
  }
  // A slot taken over from another key starts again at 0. For one key, successive failures see n =
  // 0, 1, 2, 3 and wait 1000, 2000, 4000 and 8000 ms; after that n stays 3.
  const uint32_t n = same_key ? entry->failure_count : 0;
  const uint64_t delay = kBackOffBaseMs << (n < kMaxFailureCount ? n : kMaxFailureCount);
  // A raw copy carries the padding along, which KeysEqual depends on.
  std::memcpy(&entry->key, &key, sizeof(key));
  // Saturates, because a wrapped sum would lie in the past and end the back-off immediately.
  entry->retry_after = now > UINT64_MAX - delay ? UINT64_MAX : now + delay;
  entry->failure_count = n + 1 < kMaxFailureCount ? n + 1 : kMaxFailureCount;
  entry->valid = true;
  cache.failures.fetch_add(1);
}

Fp16Codec* AcquireStandaloneCodec(ID3D12Device* device, ID3D12Resource* resource, CodecRole role,
                                  uint32_t residual_width, uint32_t residual_height, bool owner_carrier,
                                  uint32_t percent, uint32_t active_width, uint32_t active_height) {
  percent = ClampPercent(percent);
  if (device == nullptr || resource == nullptr) return nullptr;
  if (role != kCodecRoleInput && role != kCodecRolePerformanceActiveInput && role != kCodecRoleOutput) return nullptr;
  CodecContractCache& cache = StandaloneCodecCache;
  // The lookup precedes the back-off test, so a live codec is served even if its key has a failure
  // entry.
  for (CodecCacheNode* n = cache.head; n != nullptr; n = n->next) {
    if (Matches(*n, device, resource, role, residual_width, residual_height, owner_carrier, percent, active_width,
                active_height)) {
      cache.hits.fetch_add(1);
      return n->codec;
    }
  }

  D3D12_RESOURCE_DESC desc{};
  // If the description cannot be read, the key holds zeros for size and format, and the attempt
  // still goes through the back-off.
  if (!GuardedInvoke([&] { resource->GetDesc(&desc); })) desc = {};
  CodecContractKey key;
  // Clears the padding between members before they are filled.
  std::memset(&key, 0, sizeof(key));
  key.device = device;
  key.role = static_cast<uint32_t>(role);
  key.width = desc.Width;
  key.height = desc.Height;
  key.format = static_cast<uint32_t>(desc.Format);
  key.residual_width = residual_width;
  key.residual_height = residual_height;
  key.active_width = active_width;
  key.active_height = active_height;
  key.percent = percent;
  key.owner_carrier = owner_carrier;
  // Read once for both the test and the record, so a delay counts from before the build, however
  // long that took.
  const uint64_t now = g_now();

  for (const CodecContractFailure& f : cache.failure_table) {
    // At now == retry_after the contract may be tried again. The expired entry stays, so another
    // failure lengthens the delay instead of starting over.
    if (f.valid && KeysEqual(f.key, key) && now < f.retry_after) {
      cache.backoff_refusals.fetch_add(1);
      return nullptr;
    }
  }

  const RoleRequest request =
      RequestOf(role, residual_width, residual_height, owner_carrier, active_width, active_height);
  Fp16Codec* codec = nullptr;
  Fp16Codec* building = nullptr;
  // An exception that leaves the build fails the contract like any failure; a codec it left
  // behind unlinked goes.
  if (!GuardedInvoke([&] { codec = BuildCodec(device, resource, role, request, percent, &building); })) {
    codec = nullptr;
    // Null if the exception came before the allocation or after the codec was linked; the delete
    // then does nothing.
    delete building;
  }
  // Any null result counts as a failure, so contracts refused by the capacity or byte budget back
  // off as well.
  RecordCodecContractOutcome(key, now, codec != nullptr);
  return codec;
}

std::atomic<void (*)(Fp16Codec*)> g_destroy_observer{nullptr};

void SetCodecDestroyObserver(void (*observer)(Fp16Codec* codec)) { g_destroy_observer.store(observer); }

void ReleaseStandaloneCodecCache() {
  CodecContractCache& cache = StandaloneCodecCache;
  CodecCacheNode* n = cache.head;
  // The list is detached before the walk, so an observer that looks at the cache finds no codec
  // about to be deleted.
  cache.head = nullptr;
  void (*observer)(Fp16Codec*) = g_destroy_observer.load();
  while (n != nullptr) {
    CodecCacheNode* next = n->next;
    if (observer != nullptr) observer(n->codec);
    delete n->codec;
    delete n;
    n = next;
  }
  cache.count = 0;
  // Set to 0 as a whole, since nodes do not store the estimate they added.
  CommittedHelperBytes = 0;
  for (CodecContractFailure& f : cache.failure_table) f = CodecContractFailure{};
  cache.next_failure_slot = 0;
}

uint32_t StandaloneCodecCount() { return StandaloneCodecCache.count; }

void SetCodecContractCacheClockForTesting(uint64_t (*now)()) { g_now = now != nullptr ? now : &SystemNow; }

}  // namespace qvn
