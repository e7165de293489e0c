#include "platform/hook/hook_engine.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/hook/hook_layout.h"
#include "platform/hook/page_protection_win.h"

namespace qvn::hook {
namespace {

// Trampoline memory: blocks of one allocation granule, each within reach of the targets whose
// slots it holds. Slots are handed out in order and never freed once committed (hooks are never
// removed); a transaction that does not commit gives back the slots it took.
constexpr uint64_t kBlockBytes = 64 * 1024;
constexpr uint32_t kSlotsPerBlock = static_cast<uint32_t>(kBlockBytes / kSlotBytes);
constexpr size_t kMaxBlocks = 256;
// A little under 2 GB, so that every byte of a block is reachable with rel32 from the target.
constexpr uint64_t kReach = 0x7FF00000ull;
constexpr int kMaxStubHops = 8;

struct Block {
  uint8_t* base;
  uint32_t used;
  uint32_t used_at_begin;
};

struct Record {
  void** slot;
  void* previous_slot_value;
  uint8_t* target;
  uint8_t* slot_memory;
  x64::RelocatedPrologue prologue;
  uint8_t patch[kPatchBytes];
  uint8_t original[kPatchBytes];
  // Offsets inside the patched bytes where a moved call returns (InteriorReturnOffsets).
  uint32_t return_offsets;
  bool slot_written;
  bool patched;
  // References on the modules the target's stubs led into (other than the target's own).
  HMODULE held_modules[kMaxStubHops];
  uint8_t held_count;
};

struct ThreadEntry {
  HANDLE handle;
  uint64_t original_ip;
  uint64_t moved_ip;
  bool move;
  bool context_set;
};

// Everything a transaction needs lives here, in static storage: between the first suspension and
// the last resumption nothing may come from a heap.
struct Transaction {
  long pending_error;
  size_t record_count;
  Record records[kMaxAttachesPerTransaction];
  size_t thread_count;
  ThreadEntry threads[kMaxThreadsPerTransaction];
};

std::atomic<DWORD> g_owner{0};
Transaction g_tx;
Block g_blocks[kMaxBlocks];
size_t g_block_count = 0;
alignas(16) CONTEXT g_context;

std::atomic<int> g_fail_write_index{-1};
std::atomic<long> g_fail_write_code{0};

uint64_t AddressOf(const void* p) { return reinterpret_cast<uint64_t>(p); }

long LastErrorOr(long fallback) {
  const DWORD error = GetLastError();
  return error != 0 ? static_cast<long>(error) : fallback;
}

// Bytes from `address` (at most `limit`) that lie in committed executable memory, across adjacent
// regions.
size_t ExecutableBytesAt(const uint8_t* address, size_t limit) {
  size_t available = 0;
  while (available < limit) {
    MEMORY_BASIC_INFORMATION info;
    const uint8_t* at = address + available;
    if (VirtualQuery(at, &info, sizeof(info)) != sizeof(info)) break;
    if (info.State != MEM_COMMIT || !IsExecutableProtection(info.Protect)) break;
    const uint64_t region_end = AddressOf(info.BaseAddress) + info.RegionSize;
    available += static_cast<size_t>(region_end - AddressOf(at));
  }
  return available < limit ? available : limit;
}

bool IsReadable(const void* address, size_t bytes) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(address, &info, sizeof(info)) != sizeof(info)) return false;
  if (info.State != MEM_COMMIT || (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) || info.Protect == 0) return false;
  return AddressOf(address) + bytes <= AddressOf(info.BaseAddress) + info.RegionSize;
}

bool IsInTrampolineMemory(const void* address) {
  const uint64_t a = AddressOf(address);
  for (size_t i = 0; i < g_block_count; ++i) {
    const uint64_t base = AddressOf(g_blocks[i].base);
    if (a >= base && a < base + kBlockBytes) return true;
  }
  return false;
}

// The allocation base of the loaded image that holds `address`; 0 when it lies in no image.
uint64_t ImageBaseOf(const void* address) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(address, &info, sizeof(info)) != sizeof(info)) return 0;
  if (info.State != MEM_COMMIT || info.Type != MEM_IMAGE) return 0;
  return AddressOf(info.AllocationBase);
}

// The length of the function that begins at `code` when the unwind table of its image lists it;
// 0 otherwise (leaf functions are not listed, code outside images has no table).
size_t ListedFunctionLength(const uint8_t* code) {
  DWORD64 image_base = 0;
  const PRUNTIME_FUNCTION entry = RtlLookupFunctionEntry(AddressOf(code), &image_base, nullptr);
  if (entry == nullptr || image_base + entry->BeginAddress != AddressOf(code)) return 0;
  return entry->EndAddress > entry->BeginAddress ? entry->EndAddress - entry->BeginAddress : 0;
}

// Where the jump stub at `code` leads (null when it is no stub or its pointer cannot be read).
uint8_t* StubDestination(uint8_t* code, StubKind* kind) {
  const size_t available = ExecutableBytesAt(code, 16);
  uint64_t destination = 0;
  *kind = DecodeJumpStub(code, available, AddressOf(code), &destination);
  if (*kind == StubKind::kNone) return nullptr;
  if (*kind != StubKind::kIndirect) return reinterpret_cast<uint8_t*>(destination);
  const void* cell = reinterpret_cast<const void*>(destination);
  uint8_t* next = nullptr;
  if (!IsReadable(cell, sizeof(next))) return nullptr;
  std::memcpy(&next, cell, sizeof(next));
  return next;
}

struct FollowedCode {
  uint8_t* code;
  uint8_t* entered_from;  // the stub whose jump led to `code`; null when none was followed
  HMODULE held_modules[kMaxStubHops];
  uint8_t held_count;
};

void ReleaseModules(HMODULE* modules, uint8_t* count) {
  for (uint8_t i = 0; i < *count; ++i) FreeLibrary(modules[i]);
  *count = 0;
}

// Follows the stubs that leave the function (IsStubToFollow) to the code they lead to. Stops at
// anything it cannot read, at the engine's own relays (a second hook on the same function then
// chains behind the first) and after a few hops. Every module other than the target's own that
// the stubs lead into gets a reference: the patched code and the trampoline's jump back lie
// there, so it must stay loaded as the target's own module does. A module that gives no
// reference is not entered.
void FollowJumpStubs(uint8_t* target, FollowedCode* out) {
  out->code = target;
  out->entered_from = nullptr;
  out->held_count = 0;
  const uint64_t own_image = ImageBaseOf(target);
  uint8_t* code = target;
  uint8_t* entered_from = nullptr;
  for (int hop = 0; hop < kMaxStubHops; ++hop) {
    StubKind kind = StubKind::kNone;
    uint8_t* next = StubDestination(code, &kind);
    if (next == nullptr || IsInTrampolineMemory(next) || ExecutableBytesAt(next, 1) == 0) break;

    const uint64_t here_image = ImageBaseOf(code);
    const uint64_t next_image = ImageBaseOf(next);
    JumpDestinationFacts facts;
    facts.jump_in_image = here_image != 0;
    facts.other_image = next_image != 0 && next_image != here_image;
    StubKind next_kind = StubKind::kNone;
    StubDestination(next, &next_kind);
    facts.is_long_jump = next_kind == StubKind::kNear || next_kind == StubKind::kIndirect;
    if (!IsStubToFollow(kind, AddressOf(code), AddressOf(next), facts)) break;

    if (next_image != 0 && next_image != own_image) {
      bool held = false;
      for (uint8_t i = 0; i < out->held_count; ++i) held |= AddressOf(out->held_modules[i]) == next_image;
      if (!held) {
        HMODULE module = nullptr;
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(next), &module)) {
          break;
        }
        out->held_modules[out->held_count++] = module;
      }
    }
    entered_from = code;
    code = next;
  }
  out->code = code;
  out->entered_from = entered_from;
}

bool BlockInReach(const Block& block, uint64_t target) {
  const uint64_t low = AddressOf(block.base);
  const uint64_t high = low + kBlockBytes;
  const uint64_t lowest = low < target ? low : target;
  const uint64_t highest = high > target ? high : target;
  return highest - lowest < kReach;
}

uint8_t* TryAllocateAt(uint64_t address) {
  return static_cast<uint8_t*>(VirtualAlloc(reinterpret_cast<void*>(address), kBlockBytes,
                                            MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

// A new block within reach of `target`: the nearest free granule below it, else above it.
uint8_t* AllocateBlockNear(uint64_t target) {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const uint64_t granule = system.dwAllocationGranularity ? system.dwAllocationGranularity : kBlockBytes;
  const uint64_t min_address = AddressOf(system.lpMinimumApplicationAddress);
  const uint64_t max_address = AddressOf(system.lpMaximumApplicationAddress);
  const uint64_t reach = kReach - kBlockBytes;
  const uint64_t low = target > reach + min_address ? target - reach : min_address;
  const uint64_t high = max_address - target > reach ? target + reach : max_address;

  uint64_t address = target / granule * granule;
  while (address >= low && address >= granule) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof(info)) != sizeof(info)) break;
    if (info.State == MEM_FREE) {
      if (address + kBlockBytes <= AddressOf(info.BaseAddress) + info.RegionSize) {
        if (uint8_t* block = TryAllocateAt(address)) return block;
      }
      address -= granule;
    } else {
      const uint64_t base = AddressOf(info.AllocationBase);
      if (base < granule) break;
      address = (base - 1) / granule * granule;
    }
  }
  address = (target + granule - 1) / granule * granule;
  while (address + kBlockBytes <= high) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof(info)) != sizeof(info)) break;
    const uint64_t region_end = AddressOf(info.BaseAddress) + info.RegionSize;
    if (info.State == MEM_FREE && address + kBlockBytes <= region_end) {
      if (uint8_t* block = TryAllocateAt(address)) return block;
      address += granule;
    } else {
      const uint64_t next = (region_end + granule - 1) / granule * granule;
      address = next > address ? next : address + granule;
    }
  }
  return nullptr;
}

// Takes the next free slot of a block within reach of `target`; null when there is none and no
// block can be added.
uint8_t* ReserveSlot(uint64_t target) {
  for (size_t i = 0; i < g_block_count; ++i) {
    Block& block = g_blocks[i];
    if (block.used < kSlotsPerBlock && BlockInReach(block, target)) {
      return block.base + static_cast<uint64_t>(block.used++) * kSlotBytes;
    }
  }
  if (g_block_count == kMaxBlocks) return nullptr;
  uint8_t* base = AllocateBlockNear(target);
  if (base == nullptr) return nullptr;
  Block& block = g_blocks[g_block_count++];
  block.base = base;
  block.used = 1;
  block.used_at_begin = 0;
  return base;
}

// Gives back the slot ReserveSlot just returned (slots are taken in order, by the owner alone).
void ReleaseLastSlot(uint8_t* slot) {
  for (size_t i = 0; i < g_block_count; ++i) {
    Block& block = g_blocks[i];
    if (block.used > 0 && block.base + static_cast<uint64_t>(block.used - 1) * kSlotBytes == slot) {
      --block.used;
      return;
    }
  }
}

// Writes code bytes that other threads may execute. When the bytes lie in one aligned quadword
// they are stored in one atomic write, so that a thread running them sees either the old or the
// new instruction.
void StoreCode(uint8_t* destination, const uint8_t* bytes, size_t count) {
  const uint64_t address = AddressOf(destination);
  const uint64_t aligned = address & ~uint64_t{7};
  if (address + count <= aligned + 8) {
    auto* word = reinterpret_cast<uint64_t*>(aligned);
    uint64_t value = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    std::memcpy(reinterpret_cast<uint8_t*>(&value) + (address - aligned), bytes, count);
    __atomic_store_n(word, value, __ATOMIC_SEQ_CST);
  } else {
    std::memcpy(destination, bytes, count);
  }
}

// Makes `count` bytes at `destination` writable, stores `bytes`, restores the protection and
// flushes the instruction cache. Returns 0 or the system's code.
long WriteCode(uint8_t* destination, const uint8_t* bytes, size_t count) {
  DWORD previous = 0;
  if (!VirtualProtect(destination, count, PAGE_EXECUTE_READWRITE, &previous)) return LastErrorOr(kErrorGenFailure);
  StoreCode(destination, bytes, count);
  DWORD ignored = 0;
  const bool restored = VirtualProtect(destination, count, previous, &ignored) != 0;
  const long restore_error = restored ? 0 : LastErrorOr(kErrorGenFailure);
  FlushInstructionCache(GetCurrentProcess(), destination, count);
  return restore_error;
}

// Writes a freshly built slot into trampoline memory and leaves it executable, not writable.
long WriteSlot(uint8_t* slot, const uint8_t* bytes) {
  DWORD previous = 0;
  // The page stays executable throughout: other slots on it may be running.
  if (!VirtualProtect(slot, kSlotBytes, PAGE_EXECUTE_READWRITE, &previous)) return LastErrorOr(kErrorGenFailure);
  std::memcpy(slot, bytes, kSlotBytes);
  if (!VirtualProtect(slot, kSlotBytes, PAGE_EXECUTE_READ, &previous)) return LastErrorOr(kErrorGenFailure);
  FlushInstructionCache(GetCurrentProcess(), slot, kSlotBytes);
  return 0;
}

bool IsReadableProtection(DWORD protect) {
  if (protect & (PAGE_GUARD | PAGE_NOACCESS)) return false;
  switch (protect & 0xFF) {
    case PAGE_READONLY:
    case PAGE_READWRITE:
    case PAGE_WRITECOPY:
    case PAGE_EXECUTE_READ:
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY: return true;
    default: return false;
  }
}

// True when the stack of a suspended thread, from `rsp` to the end of the committed region that
// holds it (the live frames), holds a return address into the bytes a record's patch overwrites:
// once patched, that call would return into the middle of the patch. Only records whose moved
// bytes contain a call that ends inside them can be returned into.
bool StackReturnsIntoPatches(uint64_t rsp) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(reinterpret_cast<const void*>(rsp), &info, sizeof(info)) != sizeof(info)) return false;
  if (info.State != MEM_COMMIT || !IsReadableProtection(info.Protect)) return false;
  const uint64_t end = AddressOf(info.BaseAddress) + info.RegionSize;
  for (uint64_t at = (rsp + 7) & ~uint64_t{7}; at + 8 <= end; at += 8) {
    uint64_t value;
    std::memcpy(&value, reinterpret_cast<const void*>(at), sizeof(value));
    for (size_t i = 0; i < g_tx.record_count; ++i) {
      const Record& record = g_tx.records[i];
      const uint64_t offset = value - AddressOf(record.target);  // wraps below the target
      if (offset < 32 && ((record.return_offsets >> offset) & 1) != 0) return true;
    }
  }
  return false;
}

bool OwnsTransaction() { return g_owner.load() == GetCurrentThreadId(); }

long Fail(long code) {
  if (g_tx.pending_error == 0) g_tx.pending_error = code;
  return code;
}

bool HasExited(HANDLE thread) {
  DWORD exit_code = 0;
  return GetExitCodeThread(thread, &exit_code) && exit_code != STILL_ACTIVE;
}

std::atomic<void (*)(bool)> g_window_observer{nullptr};

void ResumeEnrolledThreads() {
  for (size_t i = 0; i < g_tx.thread_count; ++i) ResumeThread(g_tx.threads[i].handle);
  if (g_tx.thread_count != 0) {
    if (auto observer = g_window_observer.load()) observer(false);
  }
}

// Ends the transaction without committing: trampolines taken by it are given back, threads
// resumed, and the process may begin the next transaction.
void EndTransaction(bool committed) {
  ResumeEnrolledThreads();
  if (!committed) {
    for (size_t i = 0; i < g_block_count; ++i) g_blocks[i].used = g_blocks[i].used_at_begin;
    // Only now, with every thread running again: FreeLibrary takes the loader lock.
    for (size_t i = 0; i < g_tx.record_count; ++i) {
      ReleaseModules(g_tx.records[i].held_modules, &g_tx.records[i].held_count);
    }
  }
  g_tx.record_count = 0;
  g_tx.thread_count = 0;
  g_tx.pending_error = 0;
  g_owner.store(0);
}

// Undoes a partial commit: restores thread contexts already changed, the patched bytes and the
// slots.
void UndoCommit() {
  for (size_t t = 0; t < g_tx.thread_count; ++t) {
    ThreadEntry& thread = g_tx.threads[t];
    if (!thread.context_set) continue;
    g_context.ContextFlags = CONTEXT_CONTROL;
    if (GetThreadContext(thread.handle, &g_context)) {
      g_context.Rip = thread.original_ip;
      SetThreadContext(thread.handle, &g_context);
    }
    thread.context_set = false;
  }
  for (size_t i = g_tx.record_count; i-- > 0;) {
    Record& record = g_tx.records[i];
    if (record.patched) WriteCode(record.target, record.original, kPatchBytes);
    record.patched = false;
    if (record.slot_written) __atomic_store_n(record.slot, record.previous_slot_value, __ATOMIC_SEQ_CST);
    record.slot_written = false;
  }
}

// Builds and writes the trampoline for the code `followed` leads to and records the hook; the
// record takes over the module references on success.
long AttachFollowed(void** slot, void* detour, const FollowedCode& followed) {
  uint8_t* target = followed.code;
  const size_t available = ExecutableBytesAt(target, kPrologueReadBytes);
  if (available == 0) return kErrorInvalidAddress;
  uint8_t source[kPrologueReadBytes];
  std::memcpy(source, target, available);

  uint8_t* slot_memory = ReserveSlot(AddressOf(target));
  if (slot_memory == nullptr) return kErrorNotEnoughMemory;
  Record& record = g_tx.records[g_tx.record_count];
  record = Record{};
  uint8_t staged[kSlotBytes];
  long result = BuildTrampolineSlot(source, available, AddressOf(target), AddressOf(detour), staged,
                                    AddressOf(slot_memory), &record.prologue);
  if (result == 0 && !EncodePatch(AddressOf(target), AddressOf(slot_memory), record.patch)) {
    result = kErrorNotEnoughMemory;
  }
  if (result == 0) {
    // The function's own code must not branch back into the bytes the patch takes. Where the
    // unwind table gives the function's length the search covers exactly the function.
    const size_t listed = ListedFunctionLength(target);
    const size_t window = listed != 0 && listed < kBranchScanBytes ? listed : kBranchScanBytes;
    const size_t readable = ExecutableBytesAt(target, window);
    size_t branch_offset = 0;
    if (FindBranchIntoPatch(target, readable, AddressOf(target), record.prologue.source_length, listed != 0,
                            AddressOf(followed.entered_from), &branch_offset)) {
      result = kErrorNotSupported;
    }
  }
  if (result == 0) {
    const uint64_t begin = AddressOf(target);
    const uint64_t end = begin + record.prologue.source_length;
    for (size_t i = 0; i < g_tx.record_count; ++i) {
      const Record& other = g_tx.records[i];
      const uint64_t other_begin = AddressOf(other.target);
      const uint64_t other_end = other_begin + other.prologue.source_length;
      if (begin < other_end && other_begin < end) result = kErrorInvalidOperation;
    }
  }
  if (result == 0) result = WriteSlot(slot_memory, staged);
  if (result != 0) {
    ReleaseLastSlot(slot_memory);
    return result;
  }
  record.slot = slot;
  record.target = target;
  record.return_offsets = InteriorReturnOffsets(source, available, record.prologue);
  record.slot_memory = slot_memory;
  std::memcpy(record.original, source, kPatchBytes);
  std::memcpy(record.held_modules, followed.held_modules, sizeof(record.held_modules));
  record.held_count = followed.held_count;
  ++g_tx.record_count;
  return 0;
}

}  // namespace

long TransactionBegin() {
  DWORD expected = 0;
  if (!g_owner.compare_exchange_strong(expected, GetCurrentThreadId())) return kErrorInvalidOperation;
  g_tx.pending_error = 0;
  g_tx.record_count = 0;
  g_tx.thread_count = 0;
  for (size_t i = 0; i < g_block_count; ++i) g_blocks[i].used_at_begin = g_blocks[i].used;
  return 0;
}

long UpdateThread(void* thread_handle) {
  if (!OwnsTransaction()) return kErrorInvalidOperation;
  if (thread_handle == nullptr) return Fail(kErrorInvalidParameter);
  HANDLE thread = static_cast<HANDLE>(thread_handle);
  // The calling thread cannot suspend itself and is not inside the functions it patches.
  if (thread == GetCurrentThread() || GetThreadId(thread) == GetCurrentThreadId()) return 0;
  if (g_tx.thread_count == kMaxThreadsPerTransaction) return Fail(kErrorNotEnoughMemory);
  if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
    const long error = LastErrorOr(kErrorGenFailure);
    if (HasExited(thread)) return 0;
    return Fail(error);
  }
  ThreadEntry& entry = g_tx.threads[g_tx.thread_count++];
  entry = ThreadEntry{};
  entry.handle = thread;
  if (g_tx.thread_count == 1) {
    if (auto observer = g_window_observer.load()) observer(true);
  }
  return 0;
}

long Attach(void** slot, void* detour) {
  if (!OwnsTransaction()) return kErrorInvalidOperation;
  if (g_tx.thread_count != 0) return Fail(kErrorInvalidOperation);
  if (slot == nullptr || *slot == nullptr || detour == nullptr) return Fail(kErrorInvalidParameter);
  if (g_tx.record_count == kMaxAttachesPerTransaction) return Fail(kErrorNotEnoughMemory);

  FollowedCode followed;
  FollowJumpStubs(static_cast<uint8_t*>(*slot), &followed);
  const long result = AttachFollowed(slot, detour, followed);
  if (result != 0) {
    ReleaseModules(followed.held_modules, &followed.held_count);
    return Fail(result);
  }
  return 0;
}

long TransactionCommit() {
  if (!OwnsTransaction()) return kErrorInvalidOperation;
  if (g_tx.pending_error != 0) {
    const long error = g_tx.pending_error;
    EndTransaction(false);
    return error;
  }

  // 1. Where each enrolled thread continues, and whether one is inside a call made from the
  // bytes a patch overwrites (it must return before they can be patched: retried later).
  // Nothing has been written yet, so a failure here needs no undo.
  bool returns_into_patch = false;
  for (size_t i = 0; i < g_tx.record_count; ++i) returns_into_patch |= g_tx.records[i].return_offsets != 0;
  long error = 0;
  for (size_t t = 0; t < g_tx.thread_count && error == 0; ++t) {
    ThreadEntry& thread = g_tx.threads[t];
    g_context.ContextFlags = CONTEXT_CONTROL;
    if (!GetThreadContext(thread.handle, &g_context)) {
      const long context_error = LastErrorOr(kErrorGenFailure);
      if (!HasExited(thread.handle)) error = context_error;
      continue;
    }
    if (returns_into_patch && StackReturnsIntoPatches(g_context.Rsp)) {
      error = kErrorRetry;
      break;
    }
    thread.original_ip = g_context.Rip;
    for (size_t i = 0; i < g_tx.record_count; ++i) {
      const Record& record = g_tx.records[i];
      uint64_t moved_ip = 0;
      const IpPlacement placement =
          PlaceInstructionPointer(record.prologue, AddressOf(record.target),
                                  AddressOf(record.slot_memory) + kTrampolineOffset, g_context.Rip, &moved_ip);
      if (placement == IpPlacement::kUnmappable) error = kErrorInvalidData;
      if (placement == IpPlacement::kMoved) {
        thread.move = true;
        thread.moved_ip = moved_ip;
      }
    }
  }

  // 2. Slots first: a caller that reaches a detour as soon as its patch is in place must find the
  // trampoline in the slot, not the patched function.
  for (size_t i = 0; i < g_tx.record_count && error == 0; ++i) {
    Record& record = g_tx.records[i];
    record.previous_slot_value = __atomic_load_n(record.slot, __ATOMIC_SEQ_CST);
    __atomic_store_n(record.slot, static_cast<void*>(record.slot_memory + kTrampolineOffset), __ATOMIC_SEQ_CST);
    record.slot_written = true;
  }

  // 3. The patches.
  for (size_t i = 0; i < g_tx.record_count && error == 0; ++i) {
    Record& record = g_tx.records[i];
    if (static_cast<int>(i) == g_fail_write_index.load()) {
      g_fail_write_index.store(-1);
      error = g_fail_write_code.load();
      break;
    }
    error = WriteCode(record.target, record.patch, kPatchBytes);
    // Marked even on failure: a failed restore of the protection comes after the bytes were
    // written, and writing the original bytes back over unchanged ones is harmless.
    record.patched = true;
  }

  // 4. Threads inside rewritten bytes continue in the trampolines.
  for (size_t t = 0; t < g_tx.thread_count && error == 0; ++t) {
    ThreadEntry& thread = g_tx.threads[t];
    if (!thread.move) continue;
    g_context.ContextFlags = CONTEXT_CONTROL;
    if (!GetThreadContext(thread.handle, &g_context)) {
      error = LastErrorOr(kErrorGenFailure);
      break;
    }
    g_context.Rip = thread.moved_ip;
    if (!SetThreadContext(thread.handle, &g_context)) {
      error = LastErrorOr(kErrorGenFailure);
      break;
    }
    thread.context_set = true;
  }

  if (error != 0) UndoCommit();
  EndTransaction(error == 0);
  return error;
}

long TransactionAbort() {
  if (!OwnsTransaction()) return kErrorInvalidOperation;
  EndTransaction(false);
  return 0;
}

namespace testing {
void FailPatchWriteAt(int index, long code) {
  g_fail_write_code.store(code);
  g_fail_write_index.store(index);
}
void SetSuspensionWindowObserver(void (*observer)(bool open)) { g_window_observer.store(observer); }
}  // namespace testing

}  // namespace qvn::hook
