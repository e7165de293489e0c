// Records, pools, the lock-free lookup, the lifetime observer, the hook groups and the recorders
// of the command-list state guard.
#include "intercept/d3d12/state_guard.h"

#include <windows.h>
#include <unknwn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "intercept/d3d12/command_signature_observer.h"
#include "intercept/d3d12/state_guard_calls.h"
#include "intercept/hooks/hook_transactions.h"
#include "intercept/thread/thread_state.h"
#include "platform/d3d12/d3d12_missing.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace ls = d3d12::list_slot;

// The position in this array is the target index used throughout the module: targets, trampolines,
// kTable and the kTarget constants all rely on it. The first 20 entries are read from the base
// list's method table and the last three from the ID3D12GraphicsCommandList4 table, so a new base
// method must go before BeginRenderPass and kBaseTargets must grow with it.
const size_t kStateGuardTargetSlots[kStateGuardTargets] = {
    ls::ClearState,
    ls::SetPipelineState,
    ls::ExecuteBundle,
    ls::SetDescriptorHeaps,
    ls::SetComputeRootSignature,
    ls::SetGraphicsRootSignature,
    ls::SetComputeRootDescriptorTable,
    ls::SetGraphicsRootDescriptorTable,
    ls::SetComputeRoot32BitConstant,
    ls::SetGraphicsRoot32BitConstant,
    ls::SetComputeRoot32BitConstants,
    ls::SetGraphicsRoot32BitConstants,
    ls::SetComputeRootConstantBufferView,
    ls::SetGraphicsRootConstantBufferView,
    ls::SetComputeRootShaderResourceView,
    ls::SetGraphicsRootShaderResourceView,
    ls::SetComputeRootUnorderedAccessView,
    ls::SetGraphicsRootUnorderedAccessView,
    ls::ExecuteIndirect,
    ls::SetPredication,
    ls::BeginRenderPass,
    ls::EndRenderPass,
    ls::SetPipelineState1,
};

// Key of the private-data entry that holds the lifetime observer. A list keeps one entry per key,
// so attaching a second observer replaces and releases the first.
const uint8_t kStateLifetimeObserverGuid[16] = {0x82, 0x2F, 0x54, 0x5D, 0xD5, 0x7F, 0x0D, 0x4D,
                                                0x8F, 0x6A, 0x96, 0x44, 0x37, 0x3A, 0x71, 0x25};

namespace {

constexpr uint32_t kBaseTargets = 20;  // the ID3D12GraphicsCommandList entries
// Masking replaces the modulo in the index, and the wrapped distances in DeleteIndexSlot rely on
// it too, so the slot count must stay a power of two.
constexpr uint32_t kIndexMask = kStateGuardIndexSlots - 1;

// ---- Storage ------------------------------------------------------------------------------------

StateGuardRecord g_static_records[kStateGuardStaticRecords];
// Chunks fill from the front and are never freed. Scans can therefore stop at the first null
// entry, and a record pointer kept in a thread's cache stays readable after its list is removed.
StateGuardRecord* g_chunks[kStateGuardMaxChunks];  // published with an atomic exchange

// One entry of an open-addressed hash table with linear probing. Key 0 means empty, which is why a
// null list is turned away before any probe. The table is read and written only under
// StateGuardTableLock.
struct IndexSlot {
  uint64_t key;
  StateGuardRecord* record;
};
IndexSlot g_index[kStateGuardIndexSlots];
// Number of tracked lists per hash bin. A zero lets FindStateGuardRecord reject an untracked list
// without scanning the record arrays.
std::atomic<int32_t> g_bins[kStateGuardBins];

// Only recording_epoch is atomic, because StartRecordingEpoch and RecordClearState advance it
// without a lock. The plain counters change only under the exclusive StateGuardTableLock.
struct StateGuardCounters {
  std::atomic<uint64_t> recording_epoch;
  uint64_t registrations;
  uint64_t removals;
  uint64_t serial;
  uint64_t observer_removals;
  uint64_t observer_attach_failures;
};
StateGuardCounters g_counters;

// Serialises allocation, the index and the plain counters. Lookups by FindStateGuardRecord do not
// take it and depend on the order in which keys are stored. SRW locks are not recursive, and the
// functions here release the hook lock before they register a record, so the two are not nested.
SRWLOCK StateGuardTableLock = SRWLOCK_INIT;
SRWLOCK StateGuardHookLock = SRWLOCK_INIT;

// One set of method implementations and the detours placed on it. The state goes from free to
// installing to installed, and back to free through ClearGroup on failure. A target that is set
// while its present flag is 0 is code that another group already detours.
struct StateGuardHookGroup {
  std::atomic<uint32_t> state;
  void* targets[kStateGuardTargets];
  uint8_t present[kStateGuardTargets];
  void* trampolines[kStateGuardTargets];  // the hook engine's slots: the target until attached
};
StateGuardHookGroup g_groups[kStateGuardHookGroups];

// Pairs with the exchange in StoreKey: a reader that sees a key also sees the record body written
// before that key was stored.
uint64_t LoadKey(const StateGuardRecord* record) { return __atomic_load_n(&record->list_key, __ATOMIC_ACQUIRE); }
void StoreKey(StateGuardRecord* record, uint64_t key) { __atomic_exchange_n(&record->list_key, key, __ATOMIC_ACQ_REL); }
StateGuardRecord* LoadChunk(uint32_t i) { return __atomic_load_n(&g_chunks[i], __ATOMIC_ACQUIRE); }

// The low four bits of an aligned pointer carry little, so they are shifted out and high address
// bits are folded in. The last shift brings the high half of the product down, because the thread
// cache, the bins and the index all select by the low bits of the result.
uint64_t HashList(uint64_t p) {
  const uint64_t m = ((p >> 4) ^ (p >> 37)) * 0xFF51AFD7ED558CCDull;
  return m ^ (m >> 33);
}

// Every field but the key to zero (the key is the caller's).
void ClearRecordBody(StateGuardRecord* record) {
  // Callers pass a record whose key is already 0, so a lookup without the lock cannot match it
  // while the body is being wiped.
  const uint64_t key = LoadKey(record);
  std::memset(static_cast<void*>(record), 0, sizeof(*record));
  record->list_key = key;
}

// A cleared slot reads as unset: kind, handle, address and mask 0. The constant values are left as
// they are, since nothing reads a value whose mask bit is clear; this keeps recording to a few
// stores instead of clearing 288 bytes per slot (18 KB per block).
void ClearSlot(RootArgumentSlot* slot) {
  slot->kind = kRootArgumentUnset;
  slot->gpu_descriptor_handle = 0;
  slot->gpu_virtual_address = 0;
  slot->constants_set_mask = 0;
}
void ClearBlockSlots(RootArgumentBlock* block) {
  for (RootArgumentSlot& slot : block->slots) ClearSlot(&slot);
}
void ConvertToConstants(RootArgumentSlot* slot) {
  // A slot that already holds constants keeps its mask, so that partial writes add up: a write at
  // offset 0 followed by one at offset 3 leaves mask 0b1001. Any other kind is cleared first, so
  // that no stale mask bit, handle or address survives.
  if (slot->kind == kRootArgumentConstants) return;
  ClearSlot(slot);
  slot->kind = kRootArgumentConstants;
}

// ---- Allocation and the index (under StateGuardTableLock) ---------------------------------------

StateGuardRecord* AllocateStateGuardRecord() {
  // A record is free when its key is 0. Returning it does not claim it: the caller has to store a
  // key before it lets go of the table lock, or the next call hands out the same record. Only when
  // the normal static records are used up are the heap chunks searched, and null means that every
  // chunk is full or that calloc failed.
  for (uint32_t i = 0; i < kStateGuardNormalStaticRecords; ++i) {
    if (LoadKey(&g_static_records[i]) == 0) return &g_static_records[i];
  }
  for (uint32_t c = 0; c < kStateGuardMaxChunks; ++c) {
    StateGuardRecord* chunk = LoadChunk(c);
    if (chunk == nullptr) {
      chunk = static_cast<StateGuardRecord*>(std::calloc(kStateGuardChunkRecords, sizeof(StateGuardRecord)));
      if (chunk == nullptr) return nullptr;
      // The release store makes the zeroed records visible before the pointer, so a concurrent
      // scan reads each key in the new chunk as free.
      __atomic_store_n(&g_chunks[c], chunk, __ATOMIC_RELEASE);
      return &chunk[0];
    }
    for (uint32_t i = 0; i < kStateGuardChunkRecords; ++i) {
      if (LoadKey(&chunk[i]) == 0) return &chunk[i];
    }
  }
  return nullptr;
}

// The tail of the static array is kept for early registrations, so that they cannot use up the
// records meant for full ones. There is no fallback to chunks.
StateGuardRecord* AllocateReserveRecord() {
  for (uint32_t i = kStateGuardNormalStaticRecords; i < kStateGuardStaticRecords; ++i) {
    if (LoadKey(&g_static_records[i]) == 0) return &g_static_records[i];
  }
  return nullptr;
}

// The index slot holding `key`, or -1; `*empty` gets the first empty slot met (or -1).
int32_t ProbeIndex(uint64_t key, int32_t* empty) {
  const uint32_t home = static_cast<uint32_t>(HashList(key)) & kIndexMask;
  if (empty != nullptr) *empty = -1;
  // An empty slot ends the search, since a key is never stored beyond a gap in its probe run;
  // DeleteIndexSlot keeps this true. If the table is full and lacks the key, both the result and
  // `*empty` are -1 and registration fails.
  for (uint32_t n = 0; n < kStateGuardIndexSlots; ++n) {
    const uint32_t i = (home + n) & kIndexMask;
    if (g_index[i].key == key) return static_cast<int32_t>(i);
    if (g_index[i].key == 0) {
      if (empty != nullptr) *empty = static_cast<int32_t>(i);
      return -1;
    }
  }
  return -1;
}

// Closes the gap instead of leaving a marker, so that ProbeIndex may stop at the first empty slot.
// An entry moves into the hole only if the hole lies nearer to its home than its present place.
// With the hole at 5, an entry at 6 with home 5 has distances 0 and 1 and moves; an entry at 6
// with home 6 has a wrapped distance of the whole mask against 0 and stays.
void DeleteIndexSlot(uint32_t slot) {
  uint32_t hole = slot;
  uint32_t j = slot;
  for (uint32_t n = 1; n < kStateGuardIndexSlots; ++n) {
    j = (j + 1) & kIndexMask;
    if (g_index[j].key == 0) break;
    const uint32_t home = static_cast<uint32_t>(HashList(g_index[j].key)) & kIndexMask;
    if (((hole - home) & kIndexMask) < ((j - home) & kIndexMask)) {
      g_index[hole] = g_index[j];
      hole = j;
    }
  }
  g_index[hole] = IndexSlot{0, nullptr};
}

uint32_t ReadListType(void* list) {
  // The all-ones value stands for an unreadable type. It equals neither the direct nor the compute
  // type, so the callers that test for those turn such a list away.
  uint32_t type = 0xFFFFFFFF;
  auto get_type = reinterpret_cast<d3d12::fn::GetType>(sgcall::ReadEntry(list, ls::GetType));
  if (get_type == nullptr) return type;
  if (!GuardedInvoke([&] { type = get_type(list); })) type = 0xFFFFFFFF;
  return type;
}

// ---- The lifetime observer ------------------------------------------------------------------------

class StateLifetimeObserver final : public IUnknown {
 public:
  // A COM object stored in the list's private data. D3D12 holds a reference to it and drops that
  // reference when the list is destroyed or the entry is replaced, and the last Release then
  // removes the list's record. The serial ties the observer to one registration, since the address
  // alone may be reused by a later list.
  StateLifetimeObserver(void* list, uint64_t serial) : list_(list), serial_(serial) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!sgcall::SameInterfaceId(reinterpret_cast<const d3d12::InterfaceId*>(&iid), d3d12::kIidUnknown)) {
      return E_NOINTERFACE;
    }
    AddRef();
    *out = static_cast<IUnknown*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&references_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&references_);
    if (left == 0) {
      // Removal takes StateGuardTableLock, so nobody may drop the last reference while holding it.
      // An observer that was never attached leaves the record alone, as its end says nothing about
      // the list's lifetime.
      if (attached_ != 0) RemoveStateGuardRecord(list_, &serial_);
      delete this;
    }
    // The count was copied to a local because the object may be gone by now.
    return static_cast<ULONG>(left);
  }
  uint8_t attached_ = 0;

 private:
  // The initial reference belongs to AttachStateLifetimeObserver, which releases it once the list
  // has taken its own or has refused.
  volatile LONG references_ = 1;
  void* list_;
  uint64_t serial_;
};

void CountAttachFailure() {
  AcquireSRWLockExclusive(&StateGuardTableLock);
  ++g_counters.observer_attach_failures;
  ReleaseSRWLockExclusive(&StateGuardTableLock);
}

// Must run without the table lock: storing the new observer can release an older one under the
// same key, and that observer's last Release takes the lock. A failure is only counted; the record
// stays in use and is then removed by an explicit untrack instead of by the list's destruction.
void AttachStateLifetimeObserver(void* list, uint64_t serial) {
  auto* observer = new (std::nothrow) StateLifetimeObserver(list, serial);
  if (observer == nullptr) {
    CountAttachFailure();
    return;
  }
  long result = -1;
  auto set = reinterpret_cast<d3d12::fn::SetPrivateDataInterface>(sgcall::ReadEntry(list, d3d12::kSlotSetPrivateDataInterface));
  if (set != nullptr) {
    if (!GuardedInvoke([&] {
          result = set(list, reinterpret_cast<const d3d12::InterfaceId*>(kStateLifetimeObserverGuid),
                       static_cast<IUnknown*>(observer));
        })) {
      result = -1;
    }
  }
  // The flag has to be set before the Release below. After a failure that call destroys the
  // observer, and the zero flag keeps the fresh record from being removed with it; after a success
  // the list's reference keeps the observer alive.
  observer->attached_ = result >= 0 ? 1 : 0;
  if (result < 0) CountAttachFailure();
  observer->Release();
}

// ---- Hook groups ------------------------------------------------------------------------------------

void* Trampoline(uint32_t group, uint32_t target) {
  return __atomic_load_n(&g_groups[group].trampolines[target], __ATOMIC_ACQUIRE);
}

void ClearGroup(StateGuardHookGroup& group) {
  for (uint32_t i = 0; i < kStateGuardTargets; ++i) {
    group.targets[i] = nullptr;
    group.present[i] = 0;
    __atomic_store_n(&group.trampolines[i], nullptr, __ATOMIC_RELEASE);
  }
  // The state turns free last, so a group that can be claimed again has no targets or trampolines
  // left from the failed attempt.
  group.state.store(kHookGroupFree);
}

}  // namespace

// ---- Records -----------------------------------------------------------------------------------------

uint64_t NextRecordingEpoch() { return g_counters.recording_epoch.fetch_add(1) + 1; }

// Writes the state a list has after Reset or ClearState: no root signatures, heaps or predication,
// and the given pipeline. Everything is then known, which is what ends an earlier unsupported or
// overflow mark. The epoch, capture and identity fields are left to the callers because they treat
// them differently.
void ApplyPostResetState(StateGuardRecord* r, void* initial_state) {
  r->unsupported = 0;
  r->first_mutation = kMutationNone;
  r->capture_overflow = 0;
  r->heaps_known = 1;
  r->pipeline_known = 1;
  r->pipeline_null = initial_state == nullptr ? 1 : 0;
  r->predication_known = 1;
  r->render_pass_active = 0;
  r->pipeline_kind = initial_state != nullptr ? kPipelineStateObject : kPipelineNone;
  r->pipeline_state = initial_state;
  r->state_object = nullptr;
  r->resource_heap = nullptr;
  r->sampler_heap = nullptr;
  r->predication_resource = nullptr;
  r->predication_offset = 0;
  r->predication_operation = 0;
  r->compute.valid = 1;
  r->compute.root_signature = nullptr;
  ClearBlockSlots(&r->compute);
  r->graphics.valid = 1;
  r->graphics.root_signature = nullptr;
  ClearBlockSlots(&r->graphics);
}

void MarkStateGuardUnsupported(StateGuardRecord* record, uint32_t mutation) {
  record->unsupported = 1;
  // Only the first cause is kept; later ones do not overwrite it. Both fields hold until
  // ApplyPostResetState runs again.
  if (record->first_mutation == kMutationNone) record->first_mutation = mutation;
}

// Runs for nearly every recorded call, so it takes no lock: it tries a per-thread cache entry,
// then the bin count, and only then scans the records. It does not use g_index, whose entries move
// during deletion and are stable only under the lock.
StateGuardRecord* FindStateGuardRecord(const void* list) {
  const uint64_t key = reinterpret_cast<uint64_t>(list);
  if (key == 0) return nullptr;
  const uint64_t h = HashList(key);
  StateGuardCacheEntry& cached = CurrentThreadState()->state_guard_cache[h & (kStateGuardCacheEntries - 1)];
  // The key in the record is compared as well as the cached one. Removal does not visit the caches
  // of other threads, so a cached pointer may lead to a record that is now free or serves another
  // list; its current key exposes this.
  if (cached.command_list_key == key && cached.state_record != nullptr &&
      LoadKey(static_cast<StateGuardRecord*>(cached.state_record)) == key) {
    return static_cast<StateGuardRecord*>(cached.state_record);
  }
  // Registration raises the bin before it stores the key, and removal lowers it after clearing the
  // key, so a key that is visible always has a nonzero bin.
  if (g_bins[h & (kStateGuardBins - 1)].load(std::memory_order_acquire) == 0) return nullptr;
  StateGuardRecord* found = nullptr;
  for (uint32_t i = 0; i < kStateGuardStaticRecords && found == nullptr; ++i) {
    if (LoadKey(&g_static_records[i]) == key) found = &g_static_records[i];
  }
  for (uint32_t c = 0; c < kStateGuardMaxChunks && found == nullptr; ++c) {
    StateGuardRecord* chunk = LoadChunk(c);
    if (chunk == nullptr) break;
    for (uint32_t i = 0; i < kStateGuardChunkRecords; ++i) {
      if (LoadKey(&chunk[i]) == key) {
        found = &chunk[i];
        break;
      }
    }
  }
  if (found != nullptr) {
    cached.command_list_key = key;
    cached.state_record = found;
  }
  return found;
}

// Finds or creates the record of a list. An early record comes from the reserve and gets no serial
// and no observer; a later full registration promotes it. Without apply_initial_state a new record
// has no complete epoch, and the recorders skip it until a reset or ClearState makes its state
// known. Null is returned for a null list, a full index or when no record is free.
StateGuardRecord* RegisterStateGuardRecord(ID3D12GraphicsCommandList* list, bool apply_initial_state,
                                           ID3D12PipelineState* initial_state, bool early) {
  const uint64_t key = reinterpret_cast<uint64_t>(list);
  if (key == 0) return nullptr;
  StateGuardRecord* result = nullptr;
  bool attach = false;
  uint64_t serial = 0;
  AcquireSRWLockExclusive(&StateGuardTableLock);
  int32_t empty = -1;
  const int32_t slot = ProbeIndex(key, &empty);
  if (slot >= 0) {
    StateGuardRecord* found = g_index[slot].record;
    result = found;
    if (!early && found->early != 0) {
      // Promotion moves the recorded state from the reserve to a normal record, which frees the
      // reserve entry. If no normal record is free, the early one stays registered, but the caller
      // gets null.
      StateGuardRecord* promoted = AllocateStateGuardRecord();
      if (promoted == nullptr) {
        result = nullptr;
      } else {
        std::memcpy(static_cast<void*>(promoted), found, sizeof(*promoted));
        promoted->list_key = 0;
        promoted->early = 0;
        promoted->serial = ++g_counters.serial;
        ++g_counters.registrations;
        StoreKey(found, 0);
        ClearRecordBody(found);
        // The entry keeps its place in the index and only its record pointer changes, so the bin
        // count stays as it is.
        g_index[slot].record = promoted;
        StoreKey(promoted, key);
        result = promoted;
        attach = true;
        serial = promoted->serial;
      }
    }
    if (result != nullptr && apply_initial_state) {
      ApplyPostResetState(result, initial_state);
      result->epoch = NextRecordingEpoch();
      result->epoch_complete = 1;
    }
  } else if (empty >= 0) {
    StateGuardRecord* record = early ? AllocateReserveRecord() : AllocateStateGuardRecord();
    if (record != nullptr) {
      ClearRecordBody(record);
      record->early = early ? 1 : 0;
      // Early records keep serial 0. Full ones start at 1, so an observer's serial never matches
      // an early record.
      if (!early) record->serial = ++g_counters.serial;
      record->list_type = ReadListType(list);
      if (apply_initial_state) {
        ApplyPostResetState(record, initial_state);
        record->epoch = NextRecordingEpoch();
        record->epoch_complete = 1;
      }
      // The key is stored last: until then a lookup cannot find the record, and afterwards it sees
      // the finished body and a raised bin.
      g_index[empty] = IndexSlot{key, record};
      if (!early) ++g_counters.registrations;
      g_bins[HashList(key) & (kStateGuardBins - 1)].fetch_add(1);
      StoreKey(record, key);
      result = record;
      attach = !early;
      serial = record->serial;
    }
  }
  ReleaseSRWLockExclusive(&StateGuardTableLock);
  // Done after the unlock, because attaching calls into the list and may come back through an
  // older observer's Release into RemoveStateGuardRecord, which takes the same lock.
  if (attach) AttachStateLifetimeObserver(list, serial);
  return result;
}

// A null serial removes whatever record the list has; with a serial, only the registration that
// the observer was made for.
void RemoveStateGuardRecord(const void* list, const uint64_t* serial) {
  const uint64_t key = reinterpret_cast<uint64_t>(list);
  if (key == 0) return;
  AcquireSRWLockExclusive(&StateGuardTableLock);
  const int32_t slot = ProbeIndex(key, nullptr);
  if (slot >= 0) {
    StateGuardRecord* record = g_index[slot].record;
    // Suppose a list is registered with serial 7, untracked, and registered again with serial 8.
    // Attaching the second observer releases the first, which arrives here with 7; the mismatch
    // keeps the new record.
    if (serial == nullptr || *serial == record->serial) {
      if (serial != nullptr) ++g_counters.observer_removals;
      if (record->early == 0) ++g_counters.removals;
      // The key goes to 0 before the body is wiped, so a lookup either misses or finds the record
      // still filled, but does not start on a wiped one.
      StoreKey(record, 0);
      ClearRecordBody(record);
      DeleteIndexSlot(static_cast<uint32_t>(slot));
      g_bins[HashList(key) & (kStateGuardBins - 1)].fetch_sub(1);
    }
  }
  ReleaseSRWLockExclusive(&StateGuardTableLock);
}

void UntrackCommandList(ID3D12GraphicsCommandList* list) { RemoveStateGuardRecord(list, nullptr); }

void DropEarlyStateGuardRecord(ID3D12GraphicsCommandList* list) {
  StateGuardRecord* record = FindStateGuardRecord(list);
  // Only a record that was never promoted is dropped, and not during a capture, since the
  // recorders still need its capture_active flag.
  if (record != nullptr && record->early != 0 && record->capture_active == 0) RemoveStateGuardRecord(list, nullptr);
}

// Tracks a list ahead of its full registration, but only if its methods are already detoured by an
// installed group; otherwise its calls would pass unrecorded. It never installs hooks. True means
// that the list has a record, early or full, and not that its state is known yet.
bool TryEarlyRegisterCommandList(ID3D12GraphicsCommandList* list) {
  if (list == nullptr) return false;
  if (FindStateGuardRecord(list) != nullptr) return true;
  const uint32_t type = ReadListType(list);
  if (type != d3d12::kListDirect && type != d3d12::kListCompute) return false;
  void* const* table = sgcall::ReadTable(list);
  if (table == nullptr) return false;
  void* const* table4 = nullptr;
  if (void* list4 = sgcall::Query(list, d3d12::kIidGraphicsCommandList4)) {
    // The later target slots are read from the table of the list4 interface as an extension of the
    // base table, which holds only when both interfaces are the same pointer.
    const bool same = list4 == static_cast<void*>(list);
    if (same) table4 = sgcall::ReadTable(list4);
    sgcall::Release(list4);
    if (!same) return false;
  }
  bool matched = false;
  // Keeps the groups' targets from changing during the comparison. It is released before the
  // registration, which takes the table lock.
  AcquireSRWLockShared(&StateGuardHookLock);
  for (uint32_t g = 0; g < kStateGuardHookGroups && !matched; ++g) {
    matched = g_groups[g].state.load() == kHookGroupInstalled && HookGroupMatchesVtable(g, table, table4);
  }
  ReleaseSRWLockShared(&StateGuardHookLock);
  if (!matched) return false;
  return RegisterStateGuardRecord(list, false, nullptr, true) != nullptr;
}

uint64_t CurrentRecordingEpoch(const void* list) {
  const StateGuardRecord* record = FindStateGuardRecord(list);
  return record != nullptr && record->epoch_complete != 0 ? record->epoch : 0;
}

// For a list that has just been reset. It does not register: an untracked list gives false.
// Capture flags left from the previous recording are cleared, so an unfinished capture does not
// carry over into the new epoch.
bool StartRecordingEpoch(ID3D12GraphicsCommandList* list, ID3D12PipelineState* initial_state) {
  StateGuardRecord* record = FindStateGuardRecord(list);
  if (record == nullptr) return false;
  ApplyPostResetState(record, initial_state);
  record->epoch_complete = 1;
  record->capture_active = 0;
  record->private_clear = 0;
  record->epoch = NextRecordingEpoch();
  return true;
}

RootArgumentSlot* GetRootArgumentSlot(const void* list, bool graphics, uint32_t root_index) {
  StateGuardRecord* record = FindStateGuardRecord(list);
  if (record == nullptr || record->epoch_complete == 0) return nullptr;
  if (root_index >= kRootArgumentSlotCount) {
    // An index beyond the slots cannot be stored, so the record notes that it is incomplete. The
    // mark stays until the next reset or clear, even if later calls are in range.
    record->capture_overflow = 1;
    return nullptr;
  }
  return graphics ? &record->graphics.slots[root_index] : &record->compute.slots[root_index];
}

void GetStateGuardStats(StateGuardStats* out) {
  if (out == nullptr) return;
  StateGuardStats stats{};
  // The shared lock holds off registration and removal, so the record counts and the counters
  // belong to the same moment. Capacity covers the normal static records and the chunks allocated
  // so far; the reserve is reported separately.
  AcquireSRWLockShared(&StateGuardTableLock);
  for (uint32_t i = 0; i < kStateGuardStaticRecords; ++i) {
    if (LoadKey(&g_static_records[i]) == 0) continue;
    if (i < kStateGuardNormalStaticRecords) {
      ++stats.records_in_use;
    } else {
      ++stats.reserve_in_use;
    }
  }
  stats.capacity = kStateGuardNormalStaticRecords;
  stats.reserve_capacity = kStateGuardReserveRecords;
  for (uint32_t c = 0; c < kStateGuardMaxChunks; ++c) {
    StateGuardRecord* chunk = LoadChunk(c);
    if (chunk == nullptr) break;
    stats.capacity += kStateGuardChunkRecords;
    for (uint32_t i = 0; i < kStateGuardChunkRecords; ++i) stats.records_in_use += LoadKey(&chunk[i]) != 0 ? 1 : 0;
  }
  stats.registrations = g_counters.registrations;
  stats.removals = g_counters.removals;
  stats.observer_removals = g_counters.observer_removals;
  stats.observer_attach_failures = g_counters.observer_attach_failures;
  ReleaseSRWLockShared(&StateGuardTableLock);
  *out = stats;
}

// ---- Recorders ------------------------------------------------------------------------------------

namespace {

// The gate for most recorders. Without a seen reset or clear, the calls made earlier are unknown,
// and recording only the later ones would pass a partial state off as a whole one.
StateGuardRecord* RecordingRecord(const void* list) {
  StateGuardRecord* record = FindStateGuardRecord(list);
  return record != nullptr && record->epoch_complete != 0 ? record : nullptr;
}

// ClearState defines the whole state, so it is applied even when the start of the recording was
// missed, and such a list gets an epoch here. A list with a complete epoch keeps its number, since
// this is still the same recording.
void RecordClearState(void* list, void* pipeline_state) {
  StateGuardRecord* r = FindStateGuardRecord(list);
  if (r == nullptr) return;
  ApplyPostResetState(r, pipeline_state);
  if (r->epoch_complete == 0) {
    r->epoch_complete = 1;
    r->epoch = NextRecordingEpoch();
  }
  // Notes whether the clear came while a capture was active.
  r->private_clear = r->capture_active;
}

void RecordSetPipelineState(void* list, void* pso) {
  StateGuardRecord* r = RecordingRecord(list);
  if (r == nullptr) return;
  r->pipeline_known = 1;
  // Set to 1 only by a reset or clear without a pipeline. An explicit null passed here gives
  // kPipelineNone with this flag 0, so the two cases can be told apart.
  r->pipeline_null = 0;
  r->pipeline_state = pso;
  r->state_object = nullptr;
  r->pipeline_kind = pso != nullptr ? kPipelineStateObject : kPipelineNone;
}

void RecordSetPipelineState1(void* list, void* state_object) {
  StateGuardRecord* r = RecordingRecord(list);
  if (r == nullptr) return;
  r->pipeline_known = 1;
  r->pipeline_null = 0;
  // A list has one current pipeline, either a pipeline state or a state object, and the last call
  // wins. Each recorder therefore drops the other's pointer.
  r->pipeline_state = nullptr;
  r->state_object = state_object;
  r->pipeline_kind = state_object != nullptr ? kPipelineStateObject1 : kPipelineNone;
}

void RecordExecuteBundle(void* list) {
  // What the bundle recorded is not read here, so its effect on the list's state is unknown for
  // the rest of the epoch.
  if (StateGuardRecord* r = RecordingRecord(list)) MarkStateGuardUnsupported(r, kMutationExecuteBundle);
}

bool ReadHeapDesc(void* heap, d3d12::DescriptorHeapDesc* desc) {
  auto get_desc = reinterpret_cast<d3d12::fn::DescriptorHeapGetDesc>(sgcall::ReadEntry(heap, d3d12::kSlotDescriptorHeapGetDesc));
  if (get_desc == nullptr) return false;
  return GuardedInvoke([&] { get_desc(heap, desc); });
}

void RecordSetDescriptorHeaps(void* list, uint32_t count, void* const* heaps) {
  StateGuardRecord* r = RecordingRecord(list);
  if (r == nullptr) return;
  // D3D12 binds at most one CBV/SRV/UAV heap and one sampler heap, so a larger count cannot be
  // represented and the array is not even read.
  if (count > 2 || (heaps == nullptr && count > 0)) {
    r->capture_overflow = 1;
    return;
  }
  // Each call replaces the whole set. A call with only a CBV/SRV/UAV heap leaves sampler_heap null
  // here and so records the sampler heap as unbound.
  void* resource_heap = nullptr;
  void* sampler_heap = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    void* heap = nullptr;
    if (!GuardedInvoke([&] { heap = heaps[i]; })) heap = nullptr;
    // The type starts at a value that is no heap type and the flags at 0, so a description that
    // was not filled in fails the shader-visible test.
    d3d12::DescriptorHeapDesc desc{0xFFFFFFFF, 0, 0, 0};
    if (heap == nullptr || !ReadHeapDesc(heap, &desc) || (desc.flags & d3d12::kHeapFlagShaderVisible) == 0) {
      r->capture_overflow = 1;
      continue;
    }
    void** place = desc.type == d3d12::kHeapCbvSrvUav ? &resource_heap
                   : desc.type == d3d12::kHeapSampler ? &sampler_heap
                                                      : nullptr;
    // Rejects heap types that cannot be bound, and a second heap of a type already seen in this
    // call.
    if (place == nullptr || *place != nullptr) {
      r->capture_overflow = 1;
      continue;
    }
    *place = heap;
  }
  // The mark lasts for the epoch, so an overflow from an earlier call also ends the update here
  // and leaves the recorded heaps alone.
  if (r->capture_overflow != 0) return;
  // Descriptor table handles point into the bound heaps, so a change of heap makes them invalid
  // and they are cleared. Constants and root views do not depend on heaps and stay, and setting
  // the same heaps again keeps the tables.
  if (r->heaps_known == 0 || resource_heap != r->resource_heap || sampler_heap != r->sampler_heap) {
    r->resource_heap = resource_heap;
    r->sampler_heap = sampler_heap;
    for (RootArgumentBlock* block : {&r->compute, &r->graphics}) {
      // Only direct lists have graphics root arguments, so a compute list's block holds none to
      // clear.
      if (block == &r->graphics && r->list_type != d3d12::kListDirect) continue;
      for (RootArgumentSlot& slot : block->slots) {
        if (slot.kind == kRootArgumentDescriptorTable) ClearSlot(&slot);
      }
    }
  }
  r->heaps_known = 1;
}

void RecordSetRootSignature(void* list, bool graphics, void* root_signature) {
  StateGuardRecord* r = RecordingRecord(list);
  if (r == nullptr) return;
  RootArgumentBlock& block = graphics ? r->graphics : r->compute;
  // Setting the signature that is already bound keeps the arguments in D3D12, so the slots must
  // survive here as well. A different one makes them all stale, and they are cleared below.
  if (block.valid != 0 && block.root_signature == root_signature) return;
  block.valid = 1;
  block.root_signature = root_signature;
  ClearBlockSlots(&block);
}

void RecordSetDescriptorTable(void* list, bool graphics, uint32_t index, uint64_t handle) {
  RootArgumentSlot* slot = GetRootArgumentSlot(list, graphics, index);
  if (slot == nullptr) return;
  // A root parameter holds one kind of argument, so what the slot held before is dropped first.
  ClearSlot(slot);
  slot->kind = kRootArgumentDescriptorTable;
  slot->gpu_descriptor_handle = handle;
}

void RecordSetConstant(void* list, bool graphics, uint32_t index, uint32_t value, uint32_t offset) {
  StateGuardRecord* r = RecordingRecord(list);
  if (r == nullptr) return;
  RootArgumentSlot* slot = GetRootArgumentSlot(list, graphics, index);
  if (slot == nullptr) return;
  // Tested before the conversion, so that a rejected write does not wipe a view or table held in
  // the slot. It also keeps the shift below within the mask.
  if (offset >= kRootConstantCapacity) {
    r->capture_overflow = 1;
    return;
  }
  ConvertToConstants(slot);
  slot->constants[offset] = value;
  // The mask records which values were really set; offset 5 adds bit 5, or 0x20.
  slot->constants_set_mask |= 1ull << offset;
}

void RecordSetConstants(void* list, bool graphics, uint32_t index, uint32_t count, const void* values,
                        uint32_t offset) {
  StateGuardRecord* r = RecordingRecord(list);
  if (r == nullptr) return;
  RootArgumentSlot* slot = GetRootArgumentSlot(list, graphics, index);
  if (slot == nullptr) return;
  // The limit is tested by subtraction because a sum could wrap: count 4 with offset 0xFFFFFFFE
  // adds up to 2 and would pass. Testing count first keeps the subtraction itself from going below
  // zero.
  if (values == nullptr || count > kRootConstantCapacity || offset > kRootConstantCapacity - count) {
    r->capture_overflow = 1;
    return;
  }
  // The caller's values are copied to a local under guard first. If the read fails halfway, the
  // slot still holds its earlier contents and only the overflow mark is set.
  uint32_t copied[kRootConstantCapacity];
  if (!GuardedInvoke([&] { std::memcpy(copied, values, count * sizeof(uint32_t)); })) {
    r->capture_overflow = 1;
    return;
  }
  ConvertToConstants(slot);
  for (uint32_t i = 0; i < count; ++i) {
    slot->constants[offset + i] = copied[i];
    slot->constants_set_mask |= 1ull << (offset + i);
  }
}

void RecordSetRootView(void* list, bool graphics, uint8_t kind, uint32_t index, uint64_t address) {
  RootArgumentSlot* slot = GetRootArgumentSlot(list, graphics, index);
  if (slot == nullptr) return;
  ClearSlot(slot);
  slot->kind = kind;
  slot->gpu_virtual_address = address;
}

void RecordSetPredication(void* list, void* resource, uint64_t offset, uint32_t operation) {
  StateGuardRecord* r = RecordingRecord(list);
  if (r == nullptr) return;
  r->predication_known = 1;
  r->predication_resource = resource;
  // A null resource turns predication off and the other two arguments lose their meaning. Storing
  // zeros gives every disabled state the same form.
  r->predication_offset = resource != nullptr ? offset : 0;
  r->predication_operation = resource != nullptr ? operation : 0;
}

void RecordBeginRenderPass(void* list) {
  StateGuardRecord* r = RecordingRecord(list);
  if (r == nullptr) return;
  // A pass that begins inside another, or while a capture is active, breaks the sequence the
  // record can describe. Begin, Begin marks the list at the second call; Begin, End, Begin does
  // not.
  if (r->capture_active != 0 || r->render_pass_active != 0) MarkStateGuardUnsupported(r, kMutationRenderPassSequence);
  r->render_pass_active = 1;
}

void RecordEndRenderPass(void* list) {
  StateGuardRecord* r = RecordingRecord(list);
  if (r == nullptr) return;
  // Here an end without a recorded begin is the broken case.
  if (r->capture_active != 0 || r->render_pass_active == 0) MarkStateGuardUnsupported(r, kMutationRenderPassSequence);
  r->render_pass_active = 0;
}

// Applies a root-mutating signature's mutations; false when one cannot be applied.
bool ApplyRootMutations(StateGuardRecord* r, const CommandSignatureDescription& d) {
  RootArgumentBlock* block = d.pipeline == kSignatureCompute    ? &r->compute
                             : d.pipeline == kSignatureGraphics ? &r->graphics
                                                                : nullptr;
  if (block == nullptr || d.mutation_count < 1 || d.mutation_count > kMaxRootMutations) return false;
  // Mutations are applied one after another and not rolled back: if the third is refused, the
  // first two stay in the slots. The caller answers a false by marking the record unsupported.
  for (uint32_t m = 0; m < d.mutation_count; ++m) {
    const RootMutation& mutation = d.mutations[m];
    if (mutation.root_index >= kRootArgumentSlotCount) return false;
    RootArgumentSlot* slot = &block->slots[mutation.root_index];
    switch (mutation.kind) {
      case kMutateConstants: {
        if (mutation.value_count < 1 || mutation.value_count > kRootConstantCapacity ||
            mutation.first_value > kRootConstantCapacity - mutation.value_count) {
          return false;
        }
        ConvertToConstants(slot);
        for (uint32_t v = mutation.first_value; v < mutation.first_value + mutation.value_count; ++v) {
          // After ExecuteIndirect, D3D12 leaves the root constants that the signature changed at
          // zero and its root views null. The recorded values are thus known without reading the
          // argument buffer.
          slot->constants[v] = 0;
          slot->constants_set_mask |= 1ull << v;
        }
        break;
      }
      case kMutateCbv:
      case kMutateSrv:
      case kMutateUav:
        ClearSlot(slot);
        // Maps by distance from the CBV entry: an SRV mutation, one after kMutateCbv, gives the
        // kind one after kRootArgumentCbv. Both enums must keep CBV, SRV and UAV in this order.
        slot->kind = static_cast<uint8_t>(kRootArgumentCbv + (mutation.kind - kMutateCbv));
        slot->gpu_virtual_address = 0;
        break;
      default: return false;
    }
  }
  return true;
}

void RecordExecuteIndirect(void* list, void* signature) {
  StateGuardRecord* r = RecordingRecord(list);
  if (r == nullptr) return;
  CommandSignatureDescription description;
  if (!ReadCommandSignatureDescription(signature, &description)) {
    MarkStateGuardUnsupported(r, kMutationExecuteIndirectUnknownSignature);
    return;
  }
  // Such a signature changes none of the tracked state, so it is accepted even during a capture.
  if (description.signature_class == kSignatureStateNeutral) return;
  // During a capture a root-mutating signature is not applied but marked as a mutation. Outside
  // one, only a class that is neither neutral nor root-mutating ends up here, and it is reported
  // as unknown.
  if (r->capture_active != 0 || description.signature_class != kSignatureRootMutating) {
    MarkStateGuardUnsupported(r, description.signature_class == kSignatureRootMutating
                                     ? kMutationExecuteIndirectRootMutation
                                     : kMutationExecuteIndirectUnknownSignature);
    return;
  }
  if (!ApplyRootMutations(r, description)) MarkStateGuardUnsupported(r, kMutationExecuteIndirectRootMutation);
}

// ---- The detours: one set per group, each calling the genuine method first ------------------------

template <uint32_t G>
struct GroupDetours {
  // A detour receives only the list and the arguments and cannot tell which group it serves.
  // Making the group a template argument gives each group its own functions, each bound to its own
  // trampolines.
  template <typename Fn>
  static Fn Genuine(uint32_t target) {
    return reinterpret_cast<Fn>(Trampoline(G, target));
  }
  static void __stdcall ClearState(void* l, void* pso) {
    Genuine<d3d12::fn::ClearState>(kTargetClearState)(l, pso);
    RecordClearState(l, pso);
  }
  static void __stdcall SetPipelineState(void* l, void* pso) {
    Genuine<d3d12::fn::SetPipelineState>(kTargetSetPipelineState)(l, pso);
    RecordSetPipelineState(l, pso);
  }
  static void __stdcall ExecuteBundle(void* l, void* bundle) {
    Genuine<d3d12::fn::ExecuteBundle>(kTargetExecuteBundle)(l, bundle);
    RecordExecuteBundle(l);
  }
  // The recorders that call into the game's objects keep the last-error value the genuine call left.
  static void __stdcall SetDescriptorHeaps(void* l, uint32_t n, void* const* heaps) {
    Genuine<d3d12::fn::SetDescriptorHeaps>(kTargetSetDescriptorHeaps)(l, n, heaps);
    // Reading the heap descriptions calls foreign code, which may change the thread's last error.
    // The game must find the value that its own call left.
    const DWORD error = GetLastError();
    RecordSetDescriptorHeaps(l, n, heaps);
    SetLastError(error);
  }
  template <bool Graphics, uint32_t T>
  static void __stdcall SetRootSignature(void* l, void* rs) {
    Genuine<d3d12::fn::SetRootSignature>(T)(l, rs);
    RecordSetRootSignature(l, Graphics, rs);
  }
  template <bool Graphics, uint32_t T>
  static void __stdcall SetDescriptorTable(void* l, uint32_t i, uint64_t handle) {
    Genuine<d3d12::fn::SetRootDescriptorTable>(T)(l, i, handle);
    RecordSetDescriptorTable(l, Graphics, i, handle);
  }
  template <bool Graphics, uint32_t T>
  static void __stdcall SetConstant(void* l, uint32_t i, uint32_t value, uint32_t offset) {
    Genuine<d3d12::fn::SetRoot32BitConstant>(T)(l, i, value, offset);
    RecordSetConstant(l, Graphics, i, value, offset);
  }
  template <bool Graphics, uint32_t T>
  static void __stdcall SetConstants(void* l, uint32_t i, uint32_t n, const void* values, uint32_t offset) {
    Genuine<d3d12::fn::SetRoot32BitConstants>(T)(l, i, n, values, offset);
    const DWORD error = GetLastError();
    RecordSetConstants(l, Graphics, i, n, values, offset);
    SetLastError(error);
  }
  template <bool Graphics, uint8_t Kind, uint32_t T>
  static void __stdcall SetRootView(void* l, uint32_t i, uint64_t address) {
    Genuine<d3d12::fn::SetRootView>(T)(l, i, address);
    RecordSetRootView(l, Graphics, Kind, i, address);
  }
  static void __stdcall ExecuteIndirect(void* l, void* signature, uint32_t max_count, void* arguments,
                                        uint64_t argument_offset, void* count_buffer, uint64_t count_offset) {
    Genuine<d3d12::fn::ExecuteIndirect>(kTargetExecuteIndirect)(l, signature, max_count, arguments, argument_offset,
                                                                count_buffer, count_offset);
    const DWORD error = GetLastError();
    RecordExecuteIndirect(l, signature);
    SetLastError(error);
  }
  static void __stdcall SetPredication(void* l, void* resource, uint64_t offset, uint32_t operation) {
    Genuine<d3d12::fn::SetPredication>(kTargetSetPredication)(l, resource, offset, operation);
    RecordSetPredication(l, resource, offset, operation);
  }
  static void __stdcall BeginRenderPass(void* l, uint32_t n, const d3d12::RenderPassRenderTargetDesc* targets,
                                        const d3d12::RenderPassDepthStencilDesc* depth, uint32_t flags) {
    Genuine<d3d12::fn::BeginRenderPass>(kTargetBeginRenderPass)(l, n, targets, depth, flags);
    RecordBeginRenderPass(l);
  }
  static void __stdcall EndRenderPass(void* l) {
    Genuine<d3d12::fn::EndRenderPass>(kTargetEndRenderPass)(l);
    RecordEndRenderPass(l);
  }
  static void __stdcall SetPipelineState1(void* l, void* state_object) {
    Genuine<d3d12::fn::SetPipelineState1>(kTargetSetPipelineState1)(l, state_object);
    RecordSetPipelineState1(l, state_object);
  }

  // Entry i is attached to target i, so the order must match kStateGuardTargetSlots, and each
  // template index must equal the position of its entry. A mismatch would forward a call to the
  // wrong method.
  static inline void* const kTable[kStateGuardTargets] = {
      reinterpret_cast<void*>(&ClearState),
      reinterpret_cast<void*>(&SetPipelineState),
      reinterpret_cast<void*>(&ExecuteBundle),
      reinterpret_cast<void*>(&SetDescriptorHeaps),
      reinterpret_cast<void*>(&SetRootSignature<false, kTargetSetComputeRootSignature>),
      reinterpret_cast<void*>(&SetRootSignature<true, kTargetSetGraphicsRootSignature>),
      reinterpret_cast<void*>(&SetDescriptorTable<false, kTargetSetComputeRootDescriptorTable>),
      reinterpret_cast<void*>(&SetDescriptorTable<true, kTargetSetGraphicsRootDescriptorTable>),
      reinterpret_cast<void*>(&SetConstant<false, kTargetSetComputeRoot32BitConstant>),
      reinterpret_cast<void*>(&SetConstant<true, kTargetSetGraphicsRoot32BitConstant>),
      reinterpret_cast<void*>(&SetConstants<false, kTargetSetComputeRoot32BitConstants>),
      reinterpret_cast<void*>(&SetConstants<true, kTargetSetGraphicsRoot32BitConstants>),
      reinterpret_cast<void*>(&SetRootView<false, kRootArgumentCbv, kTargetSetComputeRootConstantBufferView>),
      reinterpret_cast<void*>(&SetRootView<true, kRootArgumentCbv, kTargetSetGraphicsRootConstantBufferView>),
      reinterpret_cast<void*>(&SetRootView<false, kRootArgumentSrv, kTargetSetComputeRootShaderResourceView>),
      reinterpret_cast<void*>(&SetRootView<true, kRootArgumentSrv, kTargetSetGraphicsRootShaderResourceView>),
      reinterpret_cast<void*>(&SetRootView<false, kRootArgumentUav, kTargetSetComputeRootUnorderedAccessView>),
      reinterpret_cast<void*>(&SetRootView<true, kRootArgumentUav, kTargetSetGraphicsRootUnorderedAccessView>),
      reinterpret_cast<void*>(&ExecuteIndirect),
      reinterpret_cast<void*>(&SetPredication),
      reinterpret_cast<void*>(&BeginRenderPass),
      reinterpret_cast<void*>(&EndRenderPass),
      reinterpret_cast<void*>(&SetPipelineState1),
  };
};

// One entry per group. If kStateGuardHookGroups is raised without adding one here, the new group's
// table is null and installation would read through it.
void* const* const kGroupDetours[kStateGuardHookGroups] = {GroupDetours<0>::kTable, GroupDetours<1>::kTable,
                                                           GroupDetours<2>::kTable, GroupDetours<3>::kTable};

// Pins this module and the module of every target of the group (the detoured code and the code
// left to another group alike); 0 or a Win32 code.
long PinStateGuardModules(const StateGuardHookGroup& group) {
  // Unloading any of these modules would leave a patched method jumping into freed memory, or a
  // trampoline returning to it. A pinned module stays loaded until the process ends.
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                          reinterpret_cast<LPCWSTR>(&PinStateGuardModules), &module)) {
    return 126;
  }
  for (uint32_t i = 0; i < kStateGuardTargets; ++i) {
    if (group.targets[i] == nullptr) continue;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            static_cast<LPCWSTR>(group.targets[i]), &module)) {
      return 126;
    }
  }
  return 0;
}

uint64_t InstallResult(uint32_t group, StateGuardStatus status) {
  // The group goes into the high 32 bits and the status into the low 32, so group 2 with status s
  // gives 0x200000000 + s. Without a group the high half is all ones.
  return (static_cast<uint64_t>(group) << 32) | status;
}

}  // namespace

bool HookGroupMatchesVtable(uint32_t group, void* const* list_table, void* const* list4_table) {
  if (group >= kStateGuardHookGroups || list_table == nullptr) return false;
  const StateGuardHookGroup& g = g_groups[group];
  void* entries[kStateGuardTargets];
  // The tables belong to foreign objects, so their entries are copied under guard and compared
  // afterwards. Without a list4 table the last three entries are null and match only a group that
  // was installed without them. The callers hold the hook lock, which keeps the targets stable.
  if (!GuardedInvoke([&] {
        for (uint32_t i = 0; i < kStateGuardTargets; ++i) {
          void* const* table = i < kBaseTargets ? list_table : list4_table;
          entries[i] = table != nullptr ? table[kStateGuardTargetSlots[i]] : nullptr;
        }
      })) {
    return false;
  }
  for (uint32_t i = 0; i < kStateGuardTargets; ++i) {
    if (g.targets[i] != entries[i]) return false;
  }
  return true;
}

uint32_t GetHookGroupState(uint32_t group) {
  return group < kStateGuardHookGroups ? g_groups[group].state.load() : kHookGroupFree;
}

// Hooks the implementation behind this list, or reuses the group that already covers it, and
// registers the list. Everything is read and checked before the hook lock is taken, and a failure
// frees the claimed group again. Hooks are shared by all lists with the same methods, while the
// record belongs to this one list. The status can be kStateGuardNotTracked beside a valid group:
// the hooks are in place, but no record was free.
uint64_t InstallCommandListStateGuard(ID3D12GraphicsCommandList* list) {
  constexpr uint32_t kNoGroup = 0xFFFFFFFF;
  if (list == nullptr) return InstallResult(kNoGroup, kStateGuardNullArgument);
  const uint32_t type = ReadListType(list);
  if (type != d3d12::kListDirect && type != d3d12::kListCompute) {
    return InstallResult(kNoGroup, kStateGuardUnsupportedListType);
  }
  // The device gets the command-signature observer, whatever comes of it.
  if (auto get_device = reinterpret_cast<d3d12::fn::GetDevice>(sgcall::ReadEntry(list, d3d12::kSlotGetDevice))) {
    void* device = nullptr;
    long result = -1;
    if (GuardedInvoke([&] { result = get_device(list, &d3d12::kIidDevice, &device); }) && result >= 0 &&
        device != nullptr) {
      InstallCommandSignatureObserver(static_cast<ID3D12Device*>(device));
      // GetDevice returned a reference of its own, which is given back once the observer has been
      // installed.
      sgcall::Release(device);
    }
  }
  void* const* table = sgcall::ReadTable(list);
  if (table == nullptr) return InstallResult(kNoGroup, kStateGuardHookInstallFailed);
  void* const* table4 = nullptr;
  if (void* list4 = sgcall::Query(list, d3d12::kIidGraphicsCommandList4)) {
    const bool same = list4 == static_cast<void*>(list);
    if (same) table4 = sgcall::ReadTable(list4);
    sgcall::Release(list4);
    if (!same) return InstallResult(kNoGroup, kStateGuardHookTargetConflict);
    if (table4 == nullptr) return InstallResult(kNoGroup, kStateGuardHookInstallFailed);
  }
  void* targets[kStateGuardTargets] = {};
  if (!GuardedInvoke([&] {
        for (uint32_t i = 0; i < kStateGuardTargets; ++i) {
          void* const* from = i < kBaseTargets ? table : table4;
          targets[i] = from != nullptr ? from[kStateGuardTargetSlots[i]] : nullptr;
        }
      })) {
    return InstallResult(kNoGroup, kStateGuardHookInstallFailed);
  }
  // Every target must be committed executable memory before any is patched. The three list4
  // targets are exempt only when the list does not offer that interface.
  for (uint32_t i = 0; i < kStateGuardTargets; ++i) {
    if (i < kBaseTargets || table4 != nullptr) {
      if (targets[i] == nullptr || !IsCommittedExecutableAddress(targets[i])) {
        return InstallResult(kNoGroup, kStateGuardHookInstallFailed);
      }
    }
  }

  AcquireSRWLockExclusive(&StateGuardHookLock);
  for (uint32_t g = 0; g < kStateGuardHookGroups; ++g) {
    if (g_groups[g].state.load() == kHookGroupInstalled && HookGroupMatchesVtable(g, table, table4)) {
      // The hook lock is released first so that registration takes the table lock alone.
      ReleaseSRWLockExclusive(&StateGuardHookLock);
      StateGuardRecord* record = RegisterStateGuardRecord(list, false, nullptr, false);
      return InstallResult(g, record != nullptr ? kStateGuardSuccess : kStateGuardNotTracked);
    }
  }
  uint32_t claimed = kNoGroup;
  for (uint32_t g = 0; g < kStateGuardHookGroups && claimed == kNoGroup; ++g) {
    uint32_t expected = kHookGroupFree;
    // The exchange both tests and claims, so a group is taken only from the free state. With no
    // free group left, a further implementation is reported as a conflict.
    if (g_groups[g].state.compare_exchange_strong(expected, kHookGroupInstalling)) claimed = g;
  }
  if (claimed == kNoGroup) {
    ReleaseSRWLockExclusive(&StateGuardHookLock);
    return InstallResult(kNoGroup, kStateGuardHookTargetConflict);
  }
  StateGuardHookGroup& group = g_groups[claimed];
  for (uint32_t i = 0; i < kStateGuardTargets; ++i) {
    group.targets[i] = targets[i];
    group.present[i] = targets[i] != nullptr ? 1 : 0;
    // Until the hook engine replaces it, the slot holds the method itself.
    __atomic_store_n(&group.trampolines[i], targets[i], __ATOMIC_RELEASE);
  }
  // Shared code: at the same entry it stays with the group that has it; at another entry the two
  // implementations cannot be told apart.
  for (uint32_t other = 0; other < kStateGuardHookGroups; ++other) {
    if (other == claimed || g_groups[other].state.load() != kHookGroupInstalled) continue;
    for (uint32_t i = 0; i < kStateGuardTargets; ++i) {
      if (group.targets[i] == nullptr) continue;
      for (uint32_t j = 0; j < kStateGuardTargets; ++j) {
        if (g_groups[other].targets[j] != group.targets[i]) continue;
        if (j != i) {
          ClearGroup(group);
          ReleaseSRWLockExclusive(&StateGuardHookLock);
          return InstallResult(kNoGroup, kStateGuardHookTargetConflict);
        }
        // The other group's detour already covers this code, and patching it twice would record
        // each call twice. That detour serves lists of both groups, since records are found by
        // list and not by group.
        group.present[i] = 0;
      }
    }
  }
  // Pinned before the first patch, so that no detour ever points into a module that can still be
  // unloaded.
  long error = PinStateGuardModules(group);
  if (error == 0) {
    HookAttachment attachments[kStateGuardTargets];
    size_t count = 0;
    for (uint32_t i = 0; i < kStateGuardTargets; ++i) {
      if (group.present[i] != 0) attachments[count++] = HookAttachment{&group.trampolines[i], kGroupDetours[claimed][i]};
    }
    // With every target covered by other groups there is nothing to attach. The group is still
    // installed, so that later lists with this method table are recognised.
    error = count > 0 ? RunHookTransaction(attachments, count) : 0;
  }
  if (error != 0) {
    ClearGroup(group);
    ReleaseSRWLockExclusive(&StateGuardHookLock);
    return InstallResult(kNoGroup, kStateGuardHookInstallFailed);
  }
  // Stored only after the transaction succeeded: matching looks at installed groups alone, so no
  // list is registered on the strength of hooks that are not in place.
  group.state.store(kHookGroupInstalled);
  ReleaseSRWLockExclusive(&StateGuardHookLock);
  StateGuardRecord* record = RegisterStateGuardRecord(list, false, nullptr, false);
  return InstallResult(claimed, record != nullptr ? kStateGuardSuccess : kStateGuardNotTracked);
}

}  // namespace qvn
