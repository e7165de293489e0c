// The replacements' logic over a recording environment: the caller always gets the genuine
// module or address and the genuine last-error value; loads raise the generation and wake the
// worker; only the outermost, waitable load of a provider module asks for a ticket and waits
// (never a data or resource load); resolutions feed the observation table, the worker and the
// Direct3D 11 lifecycle count; and the wait rule itself.
#include "intercept/loader/loader_hooks_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qvn {
namespace {

// What the environment callbacks read and write. calls is an ordered log, so a test can check the
// sequence of side effects and not just their presence. last_error plays the thread's last-error
// value, and depth_seen_by_genuine stays at -1 until the genuine call has run.
struct World {
  uint32_t last_error = 0;
  int32_t depth = 0;
  bool may_wait = true;
  bool hooked = false;
  uint64_t next_ticket = 5;
  std::vector<std::string> calls;
  int32_t depth_seen_by_genuine = -1;
  void* substitute_vulkan = nullptr;
  void* substitute_d3d11 = nullptr;
  bool competing = false;
};
// The callbacks are lambdas without captures, so they reach the current world through this
// pointer. The fixtures set it in SetUp and clear it in TearDown; an environment must not be used
// outside that span.
World* g_world = nullptr;

void Call(const std::string& what) { g_world->calls.push_back(what); }

LoaderHookEnvironment LoaderEnv() {
  LoaderHookEnvironment env{};
  env.get_last_error = [] { return g_world->last_error; };
  env.set_last_error = [](uint32_t v) { g_world->last_error = v; };
  env.loader_call_depth = [] { return &g_world->depth; };
  env.latch_competing_provider = [](const void* name, bool wide) { Call(std::string("latch") + (wide ? "W" : "A")); };
  env.may_wait_for_discovery = [] {
    Call("may_wait");
    return g_world->may_wait;
  };
  // Knows one provider name, in exactly this spelling and in narrow form only; a wide name is
  // never a match here.
  env.is_provider_module_name = [](const void* name, bool wide) {
    Call("is_provider_name");
    return !wide && std::strcmp(static_cast<const char*>(name), "NVNGX.DLL") == 0;
  };
  env.is_provider_module_hooked = [](void*) {
    Call("is_hooked");
    return g_world->hooked;
  };
  // The ticket is handed out only when asked for; a plain signal returns 0. The log text tells the
  // two apart.
  env.signal_loader_activity = [](bool want) {
    Call(want ? "signal want" : "signal");
    // The signal keeps the last-error value.
    return want ? g_world->next_ticket : 0;
  };
  env.wait_for_discovery = [](uint64_t ticket, uint32_t budget, void*) {
    Call("wait ticket=" + std::to_string(ticket) + " budget=" + std::to_string(budget));
    g_world->last_error = 999;  // the wait's own calls leave a value behind
  };
  // The plain form: cleanup is not reached if body throws. The test with a throwing load puts its
  // own version in this place.
  env.run_with_cleanup = [](void (*body)(void*), void (*cleanup)(void*), void* context) {
    body(context);
    cleanup(context);
  };
  return env;
}

struct Genuine {
  void* module;
  uint32_t error;
};

// Notes the nesting depth at the moment of the genuine call and then sets the error, as the real
// loader would, so later callbacks have a value they could spoil.
void* CallGenuine(void* context) {
  auto* g = static_cast<Genuine*>(context);
  g_world->depth_seen_by_genuine = g_world->depth;
  g_world->last_error = g->error;
  Call("genuine");
  return g->module;
}

class LoaderReplacement : public ::testing::Test {
 protected:
  void SetUp() override { g_world = &world_; }
  void TearDown() override { g_world = nullptr; }
  // Loads by narrow name. The address of genuine_entry only has to be non-null here, since
  // CallGenuine does the work. The 1234 set beforehand shows up if the genuine error value is not
  // what the caller ends up with.
  void* Load(const char* name, void* module, uint32_t error, bool has_flags = false, uint32_t flags = 0) {
    Genuine g{module, error};
    static int genuine_entry;
    world_.last_error = 1234;  // what the caller had before
    return RunLoadLibraryReplacement(LoaderEnv(), &genuine_entry, name, false, has_flags, flags, &CallGenuine, &g);
  }
  World world_;
};

int g_module;

TEST_F(LoaderReplacement, TheCallerGetsTheGenuineModuleAndLastErrorOnSuccessAndFailure) {
  struct Case {
    const char* name;
    void* module;
    uint32_t error;
    bool may_wait;
  } cases[] = {
      {"engine.dll", &g_module, 0, false},
      {"engine.dll", &g_module, 183, true},
      {"NVNGX.DLL", &g_module, 0, true},   // waits, and the wait's own error is not seen
      {"missing.dll", nullptr, 126, true},
      {"NVNGX.DLL", nullptr, 193, true},
  };
  for (const Case& c : cases) {
    // Assigning to world_ keeps its address, so g_world still points at the fresh world.
    world_ = World{};
    world_.may_wait = c.may_wait;
    EXPECT_EQ(c.module, Load(c.name, c.module, c.error)) << c.name;
    // In the row where NVNGX.DLL loads, the wait leaves 999 behind, so the expected 0 shows that
    // the genuine value is put back after the wait.
    EXPECT_EQ(c.error, world_.last_error) << c.name;
    EXPECT_EQ(0, world_.depth) << c.name;
    // The depth is raised to 1 before the genuine call and is back at 0 afterwards, which is how a
    // load made from within another one can be told from an outermost load.
    EXPECT_EQ(1, world_.depth_seen_by_genuine) << c.name;
  }
}

TEST_F(LoaderReplacement, AFailedLoadHasNoSideEffects) {
  // A provider name is used on purpose: even then a null module means no latch, no signal and no
  // wait.
  Load("NVNGX.DLL", nullptr, 126);
  EXPECT_EQ((std::vector<std::string>{"genuine"}), world_.calls);
}

TEST_F(LoaderReplacement, TheOutermostWaitableLoadOfAProviderWaitsWithItsTicket) {
  // The whole chain in order. The ticket is the 5 that the signal returned, so the signal has to
  // come before the wait; the budget of 100 is chosen by the replacement itself.
  Load("NVNGX.DLL", &g_module, 0);
  EXPECT_EQ((std::vector<std::string>{"genuine", "latchA", "may_wait", "is_provider_name", "is_hooked", "signal want",
                                      "wait ticket=5 budget=100"}),
            world_.calls);
}

TEST_F(LoaderReplacement, OtherLoadsSignalButNeverWait) {
  // The expected lists also show where the questions stop. A refused wait skips the name check, a
  // foreign name skips the hooked check, and the flags 0x1, 0x2, 0x20 and 0x40 skip even may_wait.
  // The last row is the counterpart: 0x1100 contains none of those bits, so that load does wait.
  struct Case {
    const char* what;
    const char* name;
    bool may_wait;
    bool hooked;
    bool has_flags;
    uint32_t flags;
    std::vector<std::string> expected;
  } cases[] = {
      {"not a provider name", "engine.dll", true, false, false, 0,
       {"genuine", "latchA", "may_wait", "is_provider_name", "signal"}},
      {"already hooked", "NVNGX.DLL", true, true, false, 0,
       {"genuine", "latchA", "may_wait", "is_provider_name", "is_hooked", "signal"}},
      {"may not wait", "NVNGX.DLL", false, false, false, 0, {"genuine", "latchA", "may_wait", "signal"}},
      {"as data file", "NVNGX.DLL", true, false, true, 0x2, {"genuine", "latchA", "signal"}},
      {"as image resource", "NVNGX.DLL", true, false, true, 0x20, {"genuine", "latchA", "signal"}},
      {"without references", "NVNGX.DLL", true, false, true, 0x1, {"genuine", "latchA", "signal"}},
      {"exclusive data file", "NVNGX.DLL", true, false, true, 0x40, {"genuine", "latchA", "signal"}},
      {"search flags only", "NVNGX.DLL", true, false, true, 0x1100,
       {"genuine", "latchA", "may_wait", "is_provider_name", "is_hooked", "signal want", "wait ticket=5 budget=100"}},
  };
  for (const Case& c : cases) {
    world_ = World{};
    world_.may_wait = c.may_wait;
    world_.hooked = c.hooked;
    Load(c.name, &g_module, 0, c.has_flags, c.flags);
    EXPECT_EQ(c.expected, world_.calls) << c.what;
  }
}

TEST_F(LoaderReplacement, AnUnknownGenuineEntryGivesNullAtOnce) {
  world_.last_error = 77;
  Genuine g{&g_module, 0};
  // Without a genuine entry the result is null although CallGenuine could have returned a module;
  // the empty log shows it was not called.
  EXPECT_EQ(nullptr, RunLoadLibraryReplacement(LoaderEnv(), nullptr, "x.dll", false, false, 0, &CallGenuine, &g));
  EXPECT_TRUE(world_.calls.empty());
  EXPECT_EQ(0, world_.depth);
}

TEST_F(LoaderReplacement, TheDepthIsRestoredWhenTheGenuineCallThrows) {
  LoaderHookEnvironment env = LoaderEnv();
  // Runs the cleanup on both ways out and passes the exception on. If the depth were not lowered
  // here, it would stay at 1 and every later load would look nested.
  env.run_with_cleanup = [](void (*body)(void*), void (*cleanup)(void*), void* context) {
    try {
      body(context);
    } catch (...) {
      cleanup(context);
      throw;
    }
    cleanup(context);
  };
  static int genuine_entry;
  EXPECT_THROW(RunLoadLibraryReplacement(
                   env, &genuine_entry, "x.dll", false, false, 0, [](void*) -> void* { throw 1; }, nullptr),
               int);
  EXPECT_EQ(0, world_.depth);
}

// --- the resolver ---------------------------------------------------------------------------

ResolverHookEnvironment ResolverEnv() {
  ResolverHookEnvironment env{};
  env.get_last_error = [] { return g_world->last_error; };
  env.set_last_error = [](uint32_t v) { g_world->last_error = v; };
  env.competing_latched = [] { return g_world->competing; };
  env.wake_discovery_worker = [] { Call("wake"); };
  env.note_ngx_export_resolution = [](void*, const char* name) { Call(std::string("note ") + name); };
  env.count_d3d11_lifecycle_resolution = [] { Call("d3d11 lifecycle"); };
  // Both substitute callbacks leave an error value of their own, 5 and 6, even when they return
  // null. A test that reads 0 or 127 afterwards knows that the resolver's value was restored.
  env.substitute_vulkan_init_entry = [](void*, void*, const char* name) {
    g_world->last_error = 5;
    return g_world->substitute_vulkan;
  };
  env.substitute_d3d11_provider_entry = [](void*, const char*) {
    g_world->last_error = 6;
    return g_world->substitute_d3d11;
  };
  return env;
}

int g_export;
// A name whose pointer value is at most 0xFFFF is an ordinal and must not be read as a string, so
// the range is tested before strcmp. Only the text "missing" fails, with null and error 127;
// everything else gives g_export and 0.
void* Resolve(void* module, const char* name) {
  g_world->last_error = reinterpret_cast<uintptr_t>(name) > 0xFFFF && std::strcmp(name, "missing") == 0 ? 127 : 0;
  return reinterpret_cast<uintptr_t>(name) > 0xFFFF && std::strcmp(name, "missing") == 0 ? nullptr : &g_export;
}

class ResolverReplacement : public ::testing::Test {
 protected:
  void SetUp() override { g_world = &world_; }
  void TearDown() override { g_world = nullptr; }
  World world_;
};

TEST_F(ResolverReplacement, SideEffectsByName) {
  // One row per kind of name: some wake the worker, some are noted under their own name, one
  // counts as Direct3D 11 lifecycle and then wakes, and some do nothing. A failed resolution has
  // no effect, and a competing provider silences names that would otherwise have one.
  struct Case {
    const char* name;
    bool competing;
    std::vector<std::string> expected;
  } cases[] = {
      {"slGetFeatureFunction", false, {"wake"}},
      {"NVSDK_NGX_D3D12_EvaluateFeature_C", false, {"note NVSDK_NGX_D3D12_EvaluateFeature_C"}},
      {"NVSDK_NGX_VULKAN_CreateFeature1", false, {"note NVSDK_NGX_VULKAN_CreateFeature1"}},
      {"NVSDK_NGX_D3D11_GetCapabilityParameters", false, {"d3d11 lifecycle", "wake"}},
      {"NVSDK_NGX_D3D11_Shutdown", false, {}},
      {"NVSDK_NGX_D3D12_Init", false, {}},
      {"missing", false, {}},
      {"slGetFeatureFunction", true, {}},
      {"NVSDK_NGX_D3D12_CreateFeature", true, {}},
  };
  int module;
  for (const Case& c : cases) {
    world_ = World{};
    world_.competing = c.competing;
    ResolveFn resolver = &Resolve;
    RunResolverReplacement(ResolverEnv(), resolver, &module, c.name);
    EXPECT_EQ(c.expected, world_.calls) << c.name << (c.competing ? " competing" : "");
  }
}

TEST_F(ResolverReplacement, TheCallerGetsTheResolversAddressOrTheSubstituteAndTheResolversLastError) {
  int module;
  int vulkan_thunk;
  int d3d11_thunk;
  EXPECT_EQ(&g_export, RunResolverReplacement(ResolverEnv(), &Resolve, &module, "GetFoo"));
  EXPECT_EQ(0u, world_.last_error);
  EXPECT_EQ(nullptr, RunResolverReplacement(ResolverEnv(), &Resolve, &module, "missing"));
  EXPECT_EQ(127u, world_.last_error);

  world_.substitute_d3d11 = &d3d11_thunk;
  // The substitute replaces the address found, but the error is still the resolver's 0 and not the
  // 6 left by the substitution.
  EXPECT_EQ(&d3d11_thunk, RunResolverReplacement(ResolverEnv(), &Resolve, &module, "NVSDK_NGX_D3D11_CreateFeature"));
  EXPECT_EQ(0u, world_.last_error);
  world_.substitute_vulkan = &vulkan_thunk;
  // The Direct3D 11 substitute is still set and its callback ignores the name, so this also shows
  // that the Vulkan one is returned for a Vulkan initialisation name.
  EXPECT_EQ(&vulkan_thunk, RunResolverReplacement(ResolverEnv(), &Resolve, &module, "NVSDK_NGX_VULKAN_Init_Ext"));
  // Null is returned even though both substitutes are ready, so a substitute never stands in for a
  // resolver that is absent.
  EXPECT_EQ(nullptr, RunResolverReplacement(ResolverEnv(), nullptr, &module, "GetFoo")) << "no resolver";
}

TEST_F(ResolverReplacement, AnOrdinalOrANullModuleIsForwardedWithoutSideEffects) {
  int module;
  int thunk;
  // A substitute is offered so that returning g_export proves it was passed over, once for an
  // ordinal and once for a null module with a matching name.
  world_.substitute_d3d11 = &thunk;
  EXPECT_EQ(&g_export, RunResolverReplacement(ResolverEnv(), &Resolve, &module, reinterpret_cast<const char*>(5)));
  EXPECT_EQ(&g_export, RunResolverReplacement(ResolverEnv(), &Resolve, nullptr, "NVSDK_NGX_D3D11_CreateFeature"));
  EXPECT_TRUE(world_.calls.empty());
}

TEST_F(ResolverReplacement, TheVulkanResolverOnlySubstitutesInitialisationEntries) {
  int module;
  int thunk;
  // Both substitutes are offered, yet CreateFeature gets the genuine address; only the
  // initialisation name is exchanged. The empty log shows that this variant neither notes the
  // names nor wakes the worker.
  world_.substitute_vulkan = &thunk;
  world_.substitute_d3d11 = &thunk;
  EXPECT_EQ(&g_export, RunVulkanResolverReplacement(ResolverEnv(), &Resolve, &module, "NVSDK_NGX_VULKAN_CreateFeature"));
  EXPECT_EQ(&thunk, RunVulkanResolverReplacement(ResolverEnv(), &Resolve, &module, "NVSDK_NGX_VULKAN_Init_with_ProjectID"));
  EXPECT_EQ(0u, world_.last_error);
  EXPECT_TRUE(world_.calls.empty());
}

// --- names and the wait rule ----------------------------------------------------------------------

TEST(LoaderNames, BootstrapAndVulkanInitialisationNames) {
  // Names are matched whole and with case: Shutdown1 belongs to the set, while Shutdown and the
  // lower-case init do not.
  EXPECT_TRUE(IsD3D11NgxBootstrapExport("NVSDK_NGX_D3D11_Shutdown1"));
  EXPECT_TRUE(IsD3D11NgxBootstrapExport("NVSDK_NGX_D3D11_Init_with_ProjectID"));
  EXPECT_FALSE(IsD3D11NgxBootstrapExport("NVSDK_NGX_D3D11_Shutdown"));
  EXPECT_FALSE(IsD3D11NgxBootstrapExport("nvsdk_ngx_d3d11_init"));
  // 0xFFFF is the highest value that still counts as an ordinal, so the function must answer
  // without reading through it.
  EXPECT_FALSE(IsD3D11NgxBootstrapExport(reinterpret_cast<const char*>(0xFFFF)));
  // The two spellings with a project ID share class 4, and the _Ext form has class 5. Zero means
  // the name is no known initialisation entry, which covers Init_Ext3 and ordinals.
  EXPECT_EQ(4u, ClassifyVulkanInitExport("NVSDK_NGX_VULKAN_Init_ProjectID"));
  EXPECT_EQ(4u, ClassifyVulkanInitExport("NVSDK_NGX_VULKAN_Init_with_ProjectID"));
  EXPECT_EQ(5u, ClassifyVulkanInitExport("NVSDK_NGX_VULKAN_Init_ProjectID_Ext"));
  EXPECT_EQ(0u, ClassifyVulkanInitExport("NVSDK_NGX_VULKAN_Init_Ext3"));
  EXPECT_EQ(0u, ClassifyVulkanInitExport(reinterpret_cast<const char*>(2)));
}

bool g_callout_called = false;
// Leaves a mark when it is called, so a test can tell whether the question was asked at all.
bool InsideCallout() {
  g_callout_called = true;
  return true;
}
bool OutsideCallout() { return false; }

TEST(MayWaitForDiscovery, EveryConditionMustHold) {
  // The facts under which waiting is allowed: depth 1 is the outermost load, worker state 2 is
  // running, and the caller on thread 41 is not the worker on thread 40. Each case below breaks a
  // single one of them.
  DiscoveryWaitFacts ok{1, false, true, true, &OutsideCallout, true, false, 2, 40, 41};
  ASSERT_TRUE(EvaluateMayWaitForDiscovery(ok));
  struct Case {
    const char* what;
    void (*change)(DiscoveryWaitFacts&);
  } cases[] = {
      {"nested load", [](DiscoveryWaitFacts& f) { f.loader_call_depth = 2; }},
      {"inside an isolated call", [](DiscoveryWaitFacts& f) { f.inside_isolated_call = true; }},
      {"no WaitOnAddress", [](DiscoveryWaitFacts& f) { f.wait_on_address_resolved = false; }},
      {"no WakeByAddressAll", [](DiscoveryWaitFacts& f) { f.wake_by_address_resolved = false; }},
      {"no loader-callout test (Wine)", [](DiscoveryWaitFacts& f) { f.within_loader_callout = nullptr; }},
      {"not claiming", [](DiscoveryWaitFacts& f) { f.interception_active = false; }},
      {"competing provider", [](DiscoveryWaitFacts& f) { f.competing_latched = true; }},
      {"worker not running", [](DiscoveryWaitFacts& f) { f.worker_state = 1; }},
      {"no worker thread", [](DiscoveryWaitFacts& f) { f.worker_thread_id = 0; }},
      {"on the worker", [](DiscoveryWaitFacts& f) { f.current_thread_id = 40; }},
      {"inside a loader callout", [](DiscoveryWaitFacts& f) { f.within_loader_callout = &InsideCallout; }},
  };
  for (const Case& c : cases) {
    DiscoveryWaitFacts facts = ok;
    c.change(facts);
    EXPECT_FALSE(EvaluateMayWaitForDiscovery(facts)) << c.what;
  }
  // The callout test is asked last.
  g_callout_called = false;
  // The mark is cleared first because the last case above used InsideCallout. A depth of 2 already
  // settles the answer, so the callout function must not run.
  DiscoveryWaitFacts nested = ok;
  nested.loader_call_depth = 2;
  nested.within_loader_callout = &InsideCallout;
  EvaluateMayWaitForDiscovery(nested);
  EXPECT_FALSE(g_callout_called);
}

}  // namespace
}  // namespace qvn
