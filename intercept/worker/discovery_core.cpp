/*
 * Runs the passes of a discovery worker that installs hooks as modules come and go, and keeps a
 * table of the export kinds seen per module. Signals raise loader_generation and set wake_pending;
 * RunDiscoveryPassWith takes them, runs the installers and publishes a completed generation, which
 * frees callers blocked in WaitForDiscoveryCompletionWith. A ticket is a value of
 * requested_generation and is answered once completed_generation reaches it. Table entries are
 * claimed under a spin word, while busy and readers words on each entry settle an update that
 * meets an unload. System functions and installers are passed in as records of function pointers.
 */
#include "intercept/worker/discovery_core.h"

#include <new>
#include <utility>

#include "host/log.h"

namespace qvn {

namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Puts the thread's last-error value back on every way out of a scope, so the caller does not see
// what the calls in between left there. It holds the system record by reference, so the record
// must outlive it. A missing getter reads as 0.
class LastErrorKeeper {
 public:
  explicit LastErrorKeeper(const DiscoverySystem& system)
      : system_(system), value_(system.get_last_error ? system.get_last_error() : 0) {}
  ~LastErrorKeeper() {
    if (system_.set_last_error) system_.set_last_error(value_);
  }
  LastErrorKeeper(const LastErrorKeeper&) = delete;
  LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

 private:
  const DiscoverySystem& system_;
  uint32_t value_;
};

// True when this call raised the word.
bool RaiseToAtLeast(std::atomic<uint64_t>& word, uint64_t value) {
  // The word only goes up. A failed exchange reloads current, so the loop ends once another thread
  // has gone far enough: raising 5 to 7 returns true, but if 9 is stored first the result is false
  // and 9 stays.
  uint64_t current = word.load();
  while (current < value) {
    if (word.compare_exchange_weak(current, value)) return true;
  }
  return false;
}

constexpr char AsciiLower(char32_t c) {
  return static_cast<char>(c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c);
}

// `count` characters of `chars` equal `ascii` (lower case) ignoring ASCII case.
template <typename Char>
bool EqualsAsciiNoCase(const Char* chars, std::size_t count, const char* ascii) {
  std::size_t i = 0;
  for (; i < count; ++i) {
    char32_t c = static_cast<char32_t>(chars[i]);
    // The end of ascii is tested first, so a longer name never reads past the literal. A negative
    // char has become a huge char32_t and fails the 0x7F test, which also means AsciiLower narrows
    // without loss.
    if (ascii[i] == '\0' || c > 0x7F || AsciiLower(c) != ascii[i]) return false;
  }
  // Rejects a name that is only a prefix: "nvngx" matches five characters of "nvngx.dll" and then
  // finds a dot instead of the end.
  return ascii[i] == '\0';
}

// Compares the whole part after the last slash or backslash: "bin/NVNGX.dll" matches,
// "nvngx.dll.bak" does not. A path of more than 32767 characters is refused, which also bounds the
// read.
template <typename Char>
bool IsNgxProviderModuleNameT(const Char* path) {
  if (path == nullptr) return false;
  constexpr std::size_t kMaxPath = 32767;
  std::size_t length = 0;
  std::size_t name_start = 0;
  for (; path[length] != 0; ++length) {
    if (length >= kMaxPath) return false;
    if (path[length] == '\\' || path[length] == '/') name_start = length + 1;
  }
  static constexpr const char* kNames[] = {"_nvngx.dll", "nvngx.dll", "nvngx_dlss.dll", "nvngx_dlssd.dll",
                                           "sl.interposer.dll"};
  for (const char* name : kNames) {
    if (EqualsAsciiNoCase(path + name_start, length - name_start, name)) return true;
  }
  return false;
}

// Updates a live, idle entry of `module` under a raised reader count; false when none was found.
bool TryUpdateObservation(ModuleObservation& entry, void* module, uint32_t kinds, uint64_t generation,
                          bool* changed) {
  // The id marks one claim of the entry. After the reader count is raised, module, id and busy are
  // checked again, because the entry may have been freed in between, or freed and claimed anew for
  // a module loaded at the same address.
  uint64_t id = entry.id.load();
  if (entry.module.load() != module || id == 0) return false;
  entry.readers.fetch_add(1);
  bool updated = false;
  if (entry.busy.load() == 0 && entry.module.load() == module && entry.id.load() == id) {
    // A change is a kind bit that was not set or a newer generation. With kinds 1 stored,
    // recording 5 reports a change; recording 5 again with the same generation does not.
    const uint32_t before = entry.kinds.fetch_or(kinds);
    const bool raised = RaiseToAtLeast(entry.newest_generation, generation);
    *changed = (before & kinds) != kinds || raised;
    updated = true;
  }
  entry.readers.fetch_sub(1);
  return updated;
}

// Waits without a bound, so code that must not block, such as ClearModuleObservations, tries the
// exchange itself.
void AcquireSpin(std::atomic<uint32_t>& spin) {
  while (spin.exchange(1) != 0) CpuRelax();
}

}  // namespace

// Only the call that turns wake_pending from 0 to 1 sets the event; later signals fold into it
// until a pass takes the word. With no event yet, the word stays 1 and the next pass still sees
// it.
void WakeDiscoveryWorkerWith(SmartDiscoveryStateRecord& state, const DiscoverySystem& system) {
  LastErrorKeeper keep(system);
  if (state.wake_pending.exchange(1) == 0) {
    void* event = state.event.load();
    if (event != nullptr && system.set_event != nullptr) system.set_event(event);
  }
}

// Both counters rise before the wake, so the pass that takes this wake also sees the request. With
// requested_generation at 4 the caller gets ticket 5 and waits for completed_generation to reach
// 5; 0 is returned when no ticket was wanted.
uint64_t SignalLoaderActivityWith(SmartDiscoveryStateRecord& state, DiscoveryCompletionBarrier& barrier,
                                  bool want_ticket, const DiscoverySystem& system) {
  state.loader_generation.fetch_add(1);
  uint64_t ticket = want_ticket ? barrier.requested_generation.fetch_add(1) + 1 : 0;
  WakeDiscoveryWorkerWith(state, system);
  return ticket;
}

// The generation must rise before the wake counter, so that a waiter who sees the new counter also
// finds the new generation. The counter moves even when the generation does not, which lets
// waiters check their predicate again.
void PublishDiscoveryCompletionWith(DiscoveryCompletionBarrier& barrier, uint64_t generation,
                                    const DiscoverySystem& system) {
  LastErrorKeeper keep(system);
  RaiseToAtLeast(barrier.completed_generation, generation);
  barrier.wake_counter.fetch_add(1);
  WakeByAddressAllFn wake = barrier.wake_by_address_all.load();
  if (wake != nullptr) wake(&barrier.wake_counter);
}

// True means the ticket was answered or the predicate held. False means the wait functions are
// absent, the budget ran out or the wait itself failed, so the caller cannot take the pass as
// done.
bool WaitForDiscoveryCompletionWith(DiscoveryCompletionBarrier& barrier, uint64_t ticket, uint32_t budget_ms,
                                    DiscoveryWaitPredicate predicate, void* argument,
                                    const DiscoverySystem& system) {
  WaitOnAddressFn wait = barrier.wait_on_address.load();
  if (wait == nullptr || barrier.wake_by_address_all.load() == nullptr) return false;
  LastErrorKeeper keep(system);
  const uint64_t start = system.tick_ms();
  // Read before the completed generation. If a publish lands between that check and the wait, the
  // counter no longer equals observed and the wait returns at once; in the other order the wake
  // could be missed.
  uint64_t observed = barrier.wake_counter.load();
  if (barrier.completed_generation.load() >= ticket) return true;
  for (;;) {
    if (predicate != nullptr && predicate(argument)) return true;
    // Measured from the start each time, so unrelated wakes do not stretch the budget: with 100 ms
    // and a wake after 30, the next wait lasts at most 70. The test before the subtraction keeps
    // the remainder from wrapping.
    const uint64_t elapsed = system.tick_ms() - start;
    if (elapsed >= budget_ms) return false;
    const unsigned long remaining = static_cast<unsigned long>(budget_ms - elapsed);
    // A timeout does not return here: the generation and the predicate get one more look before
    // the budget test ends the loop.
    if (!wait(&barrier.wake_counter, &observed, sizeof observed, remaining) &&
        system.get_last_error() != kErrorTimeout) {
      return false;
    }
    observed = barrier.wake_counter.load();
    if (barrier.completed_generation.load() >= ticket) return true;
  }
}

bool ShouldRunDiscoveryPass(const DiscoveryPassSnapshot& s) {
  if (s.wake_pending != 0) return true;
  if (s.loader_generation != s.processed_generation) return true;
  if (s.period == 0) return true;
  if (s.timed_pass_count < s.last_timed_count_processed) return true;  // the 32-bit count wrapped
  // With period 10 and 40 as the last processed count, 49 does not run and 50 does, provided no
  // signal is pending.
  return s.timed_pass_count - s.last_timed_count_processed >= s.period;
}

namespace {
LogSiteCounter g_installer_exception_log;

// The worker's boundary: nothing an installer throws may end the worker thread (and with it the
// process) or skip the rest of the pass.
void RunInstallerWithoutThrowing(void (*installer)()) {
  if (installer == nullptr) return;
  const char* failure = nullptr;
  try {
    installer();
    return;
  } catch (const std::bad_alloc&) {
    failure = "out of memory";
  } catch (...) {
    failure = "unexpected exception";
  }
  uint32_t n = 0;
  if (g_installer_exception_log.NextFirstThenEvery(3, 600, &n)) {
    WriteLogLine("smart-discovery installer stopped by an exception: %s (#%lu); the pass continues and the next pass "
                 "retries",
                 failure, static_cast<unsigned long>(n));
  }
}
}  // namespace

// Installers run again on later passes, so each must cope with work already done;
// recover_streamline_interface even runs twice in one pass when flags 3 and 4 are both set. Null
// table entries are skipped, and the early-load policy runs whatever the flags say.
void RunDiscoveryInstallers(const HookClassFlags& flags, const DiscoveryInstallerTable& t) {
  auto run = [](void (*installer)()) { RunInstallerWithoutThrowing(installer); };
  if (flags.flag[2]) run(t.patch_loader_imports);
  if (flags.flag[0]) run(t.install_d3d11_creation_observers);
  if (flags.flag[3]) run(t.recover_streamline_interface);
  if (flags.flag[4]) {
    run(t.install_d3d12_entry_hooks);
    run(t.install_d3d11_provider_hooks);
    run(t.install_vulkan_hooks);
    run(t.recover_streamline_interface);
    run(t.install_resource_tag_handoff);
    run(t.install_dlssg_observers);
  }
  run(t.apply_early_load_policy);
}

namespace {
bool IsActiveState(InterceptionState s) { return s == InterceptionState::CLAIMING || s == InterceptionState::ARMED; }

uint64_t ReadKeepingLastError(const std::atomic<uint64_t>& word, const DiscoverySystem& system) {
  LastErrorKeeper keep(system);
  return word.load();
}
}  // namespace

// A refused pass consumes no signal and publishes nothing. A yielded pass releases the waiters
// without installing, a skipped one found neither a signal nor a due timer, and an installed one
// ran the installers. Waiters are released in all three of these cases.
DiscoveryPassOutcome RunDiscoveryPassWith(SmartDiscoveryStateRecord& state, DiscoveryCompletionBarrier& barrier,
                                          const DiscoveryPassEnvironment& env, bool timed) {
  // 1. Only the worker, only while armed, never nested.
  if (!env.arm_gate()) return DiscoveryPassOutcome::refused;
  if (env.current_thread_id() != state.worker_thread_id.load()) return DiscoveryPassOutcome::refused;
  uint32_t idle = 0;
  // Works as a try-lock: a nested call from an installer on the worker thread is refused instead
  // of hanging. Every path past this point has to store 0 again.
  if (!state.pass_busy.compare_exchange_strong(idle, 1)) return DiscoveryPassOutcome::refused;

  // 2-3. A competing provider or an interception that stopped: release every waiting loader and
  // install nothing.
  const uint32_t competing = env.check_competing_provider();
  const InterceptionState s = env.interception_state();
  if (competing != 0 || !IsActiveState(s)) {
    // Yields only if the state is still active. The requested count is read after this, so tickets
    // handed out during the yield are released too.
    if (IsActiveState(s)) env.yield_interception();
    state.pass_busy.store(0);
    PublishDiscoveryCompletionWith(barrier, ReadKeepingLastError(barrier.requested_generation, env.system),
                                   env.system);
    return DiscoveryPassOutcome::yielded;
  }

  // 4. Take the signals this pass answers. Tickets handed out after this read wait for the next
  // pass.
  const uint8_t wake = state.wake_pending.exchange(0) != 0 ? 1 : 0;
  // Read after wake_pending was cleared. A signal raises the count before it sets the wake, so a
  // ticket missed here leaves wake_pending at 1 and gets another pass.
  const uint64_t requested = ReadKeepingLastError(barrier.requested_generation, env.system);
  // A timed pass counts itself; any other pass reuses the current count, so it cannot make the
  // period elapse on its own.
  const uint32_t t = timed ? state.timed_pass_count.fetch_add(1) + 1 : state.timed_pass_count.load();

  // 5. The settled line, once per process.
  if (env.is_settled()) {
    uint32_t not_logged = 0;
    if (state.settled_logged.compare_exchange_strong(not_logged, 1)) {
      if (state.notification_state.load() == 2) {
        WriteLogLine("smart discovery settled: loader/resolver/Ldr-notification signals remain active; full "
                     "reconciliation continues once per 60 seconds");
      } else {
        WriteLogLine("smart discovery settled without DLL notifications: the worker-only full-module fallback is "
                     "reduced to once per 60 seconds; loader/resolver signals remain active");
      }
    }
  }

  // 6. The installers.
  const DiscoveryPassSnapshot snapshot{state.loader_generation.load(), state.processed_generation.load(), t,
                                       state.last_timed_count_processed.load(), 1, wake};
  DiscoveryPassOutcome outcome = DiscoveryPassOutcome::skipped;
  // The snapshot's period is 1, so a timed pass always gets here with at least one new count and
  // runs. An untimed pass with no pending signal sees a difference of 0 and is skipped.
  if (ShouldRunDiscoveryPass(snapshot)) {
    HookClassFlags flags{};
    env.get_hook_class_flags(&flags);
    RunDiscoveryInstallers(flags, env.installers);
    state.last_timed_count_processed.store(t);
    outcome = DiscoveryPassOutcome::installed;
  }

  // 7. Release the loaders whose tickets this pass covered.
  state.pass_busy.store(0);
  // Publishes the count read in step 4, not the current one. If 7 was read there and ticket 8 was
  // handed out during the installers, 7 is published and the holder of 8 waits for the next pass.
  PublishDiscoveryCompletionWith(barrier, requested, env.system);

  // 8. Anything that arrived meanwhile gets exactly one more pass.
  if (state.wake_pending.load() != 0 || state.processed_generation.load() != state.loader_generation.load()) {
    // Sets the event only if wake_pending is still 0; a signal that already raised it has dealt
    // with the event itself.
    WakeDiscoveryWorkerWith(state, env.system);
  }
  return outcome;
}

// Tries a known module without the spin word first, then takes it to find a match or the first
// free entry. Only the low four bits of kind_bits count, and with none of them, or a null module,
// nothing is recorded. *changed is false unless something new was stored.
uint32_t RecordModuleExportKinds(ModuleObservationTable& table, void* module, uint32_t kind_bits,
                                 uint64_t generation, bool* changed) {
  bool ignored = false;
  if (changed == nullptr) changed = &ignored;
  *changed = false;
  const uint32_t kinds = kind_bits & 0xF;
  if (module == nullptr || kinds == 0) return kModuleNothingToRecord;
  for (;;) {
    for (ModuleObservation& entry : table.entries) {
      if (TryUpdateObservation(entry, module, kinds, generation, changed)) return kModuleRecorded;
    }
    AcquireSpin(table.spin);
    ModuleObservation* match = nullptr;
    ModuleObservation* free_entry = nullptr;
    for (ModuleObservation& entry : table.entries) {
      void* m = entry.module.load();
      if (m == module) {
        match = &entry;
        break;
      }
      if (m == nullptr && free_entry == nullptr) free_entry = &entry;
    }
    if (match == nullptr) {
      if (free_entry == nullptr) {
        table.spin.store(0);
        return kModuleTableFull;
      }
      // The module is stored after the other fields, so a reader that finds it also finds a filled
      // entry; until busy drops, such a reader gives up and comes back through the spin word. The
      // fresh id sets this claim apart from earlier use of the same address.
      free_entry->busy.store(1);
      free_entry->kinds.store(kinds);
      free_entry->first_generation.store(generation);
      free_entry->newest_generation.store(generation);
      free_entry->id.store(table.next_id.fetch_add(1));
      free_entry->module.store(module);
      free_entry->busy.store(0);
      table.spin.store(0);
      *changed = true;
      return kModuleRecorded;
    }
    const bool updated = TryUpdateObservation(*match, module, kinds, generation, changed);
    table.spin.store(0);
    if (updated) return kModuleRecorded;
    // Busy: the unload path is freeing it; look again.
    CpuRelax();
  }
}

// Runs under the loader lock, so no wait here may depend on another thread without a bound: a
// resolver thread holding the spin word or a reader count can be preempted or suspended (a hook
// transaction suspends every other thread). Past the bound the entry is freed anyway. Its fields
// are cleared before its module, with the busy flag raised, so readers skip it and a claim
// (which takes only free entries) never sees it half cleared; a reader that was already inside its
// update may still OR stale bits into the freed entry, which the next claim overwrites.
void ClearModuleObservations(ModuleObservationTable& table, void* module) {
  if (module == nullptr) return;
  bool locked = false;
  for (uint32_t i = 0; i < kUnloadSpinLimit; ++i) {
    if (table.spin.exchange(1) == 0) {
      locked = true;
      break;
    }
    CpuRelax();
  }
  for (ModuleObservation& entry : table.entries) {
    if (entry.module.load() != module) continue;
    // Raised before readers is checked, while TryUpdateObservation raises readers before it checks
    // busy. Whichever comes second sees the other, so either the reader backs off or this loop
    // waits for it.
    entry.busy.store(1);
    for (uint32_t i = 0; i < kUnloadSpinLimit && entry.readers.load() != 0; ++i) CpuRelax();
    entry.kinds.store(0);
    entry.first_generation.store(0);
    entry.newest_generation.store(0);
    entry.id.store(0);
    entry.module.store(nullptr);
    entry.busy.store(0);
  }
  // Releases the word only if this call took it; storing 0 over another thread's hold would let a
  // third thread in beside it.
  if (locked) table.spin.store(0);
}

namespace {
LogSiteCounter g_snapshot_failure_log;
}  // namespace

// Tries the spin word once and never waits. Only handles are copied under it, because reading
// paths and allocating could take long or throw.
void SnapshotObservedModulesWith(ModuleObservationTable& table, uint64_t token, ModulePathReader read_path,
                                 std::vector<ObservedModulePath>* modules,
                                 std::vector<DiscoveryOverrideEntry>* overrides) {
  modules->clear();
  overrides->clear();
  if (table.spin.exchange(1) != 0) return;  // held: the caller scans without overrides
  void* copied[kModuleObservationCapacity];
  std::size_t count = 0;
  for (ModuleObservation& entry : table.entries) {
    void* m = entry.module.load();
    const uint32_t kinds = entry.kinds.load();
    // Needs bits 1 and 4 together plus at least one of 2 and 8: kinds 7 and 13 qualify, 5 and 11
    // do not.
    if (m != nullptr && (kinds & 5) == 5 && (kinds & 0xA) != 0) copied[count++] = m;
  }
  table.spin.store(0);
  // The lists and paths are built outside the spin word; running out of memory there (or anything
  // the path reader throws) leaves both lists empty, which is the same as a busy table.
  const char* failure = nullptr;
  try {
    modules->reserve(kModuleObservationCapacity);
    overrides->reserve(kModuleObservationCapacity);
    for (std::size_t i = 0; i < count; ++i) {
      std::wstring path;
      // The module may have been unloaded since the spin word was released, so an unreadable path
      // drops just that module.
      if (!read_path(copied[i], &path) || path.empty()) continue;
      modules->push_back(ObservedModulePath{copied[i], std::move(path)});
    }
    // Each override is given a pointer into a path held by *modules. Building them after the last
    // push_back means no later move can shift those characters; the caller must keep *modules
    // unchanged while it uses the overrides.
    for (const ObservedModulePath& m : *modules) {
      overrides->push_back(DiscoveryOverrideEntry{m.module, token, m.path.c_str(), 1, 0});
    }
  } catch (const std::bad_alloc&) {
    failure = "out of memory";
  } catch (...) {
    failure = "unexpected exception";
  }
  if (failure != nullptr) {
    overrides->clear();
    modules->clear();
    uint32_t n = 0;
    if (g_snapshot_failure_log.NextFirstThenEvery(3, 600, &n)) {
      WriteLogLine("module observation snapshot failed: %s (#%lu); discovery scans without observed-module overrides",
                   failure, static_cast<unsigned long>(n));
    }
  }
}

// An unload clears the table before the generation rises, so the pass it wakes does not find the
// departed module there. With neural_success_count at 1 an unload with a base only clears, while a
// load still signals. Ignored names return before either step.
DllNotificationOutcome HandleDllNotificationWith(SmartDiscoveryStateRecord& state, ModuleObservationTable& table,
                                                 uint32_t reason, const char16_t* base_name,
                                                 std::size_t byte_length, void* module_base,
                                                 int32_t neural_success_count, const DiscoverySystem& system) {
  if (reason != kDllLoaded && reason != kDllUnloaded) return DllNotificationOutcome::not_counted;
  if (IsIgnoredNotificationBaseName(base_name, byte_length)) {
    state.ignored_notification_count.fetch_add(1);
    return DllNotificationOutcome::ignored;
  }
  if (reason == kDllUnloaded && module_base != nullptr) {
    ClearModuleObservations(table, module_base);
    // After the first neural success an unload no longer wakes the worker.
    if (neural_success_count > 0) return DllNotificationOutcome::cleared_only;
  }
  state.loader_generation.fetch_add(1);
  WakeDiscoveryWorkerWith(state, system);
  return DllNotificationOutcome::signalled;
}

// The length is in bytes of 16-bit characters, so an odd one is refused and no terminator is
// needed. The minimum of 7 is "sl." plus ".dll", which keeps prefix and suffix from overlapping:
// "sl.dll" has 6 characters and is not ignored.
bool IsIgnoredNotificationBaseName(const char16_t* chars, std::size_t byte_length) {
  if (chars == nullptr || byte_length % 2 != 0) return false;
  const std::size_t n = byte_length / 2;
  if (EqualsAsciiNoCase(chars, n, "nvngx_dlssg.dll")) return true;
  return n >= 7 && EqualsAsciiNoCase(chars, 3, "sl.") && EqualsAsciiNoCase(chars + n - 4, 4, ".dll");
}

// This name also satisfies IsIgnoredNotificationBaseName, so a caller that must react to it has to
// ask here separately.
bool IsStreamlineInterposerBaseName(const char16_t* chars, std::size_t byte_length) {
  return chars != nullptr && byte_length % 2 == 0 && EqualsAsciiNoCase(chars, byte_length / 2, "sl.interposer.dll");
}

bool IsNgxProviderModuleNameA(const char* path) { return IsNgxProviderModuleNameT(path); }
bool IsNgxProviderModuleNameW(const wchar_t* path) { return IsNgxProviderModuleNameT(path); }

void ResetDiscoveryLogLinesForTesting() {
  g_installer_exception_log.ResetForTesting();
  g_snapshot_failure_log.ResetForTesting();
}

}  // namespace qvn
