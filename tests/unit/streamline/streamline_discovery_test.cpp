// Streamline discovery and detours in one process against the fake Streamline, with the real hook
// engine. Detours and published targets live for the process, so the one test walks through the
// refusals first and then the installation in order.
#include <windows.h>
#include <gtest/gtest.h>

#include <cstring>

#include "control/streamline/streamline.h"
#include "intercept/canonical/com_unwrap.h"
#include "intercept/hook_mode.h"
#include "ngx/features/evaluate_routing.h"
#include "tests/unit/streamline/streamline_standins.h"
#include "tests/unit/support/log_capture.h"
#include "testbed/fake_streamline/fake_streamline_control.h"

namespace {

using namespace qvn;
using qvnfake::FakeDlssgRecord;
using qvnfake::FakeInterposerRecord;
using qvnsl::FakeRecord;

size_t CountLog(const char* text) {
  size_t n = 0;
  for (const std::string& line : qvntest::CapturedLogLines()) n += line.find(text) != std::string::npos;
  return n;
}

void* Target(StreamlineTarget t) { return StreamlineObserverTargets.functions[t].target.load(); }
uint32_t State(StreamlineTarget t) { return StreamlineObserverTargets.functions[t].install_state.load(); }

using PluginResolver = void* (*)(const char*);
void* PluginFunction(HMODULE plugin, const char* name) {
  auto resolve = reinterpret_cast<PluginResolver>(reinterpret_cast<void*>(GetProcAddress(plugin, "slGetPluginFunction")));
  return resolve != nullptr ? resolve(name) : nullptr;
}

TEST(StreamlineDiscovery, RefusalsLeaveTheGameUntouchedThenOnePassInstalls) {
  LatchedHookMode.store(static_cast<int32_t>(HookMode::FULL));
  SetInterceptionState(InterceptionState::CLAIMING);

  // Nothing loaded: nothing resolved.
  EXPECT_FALSE(InstallDlssgObservers());
  EXPECT_FALSE(InstallResourceTagHandoff());
  EXPECT_FALSE(RecoverStreamlineNativeInterface());

  // An interposer without slGetFeatureFunction fails its proof.
  HMODULE incomplete = qvnsl::LoadFake(L"streamline-incomplete\\sl.interposer.dll");
  ASSERT_NE(nullptr, incomplete);
  EXPECT_FALSE(InstallDlssgObservers());
  EXPECT_FALSE(RecoverStreamlineNativeInterface());
  EXPECT_EQ(1u, StreamlineNativeInterfaceRecovery.recovery_status.load());
  EXPECT_EQ(nullptr, StreamlineObserverTargets.interposer.load());
  ASSERT_TRUE(FreeLibrary(incomplete));

  // A DLSS-G plug-in without its sl.common.dll sibling, an address in a data page and the
  // program's own observer are refused without publishing anything.
  HMODULE lone = qvnsl::LoadFake(L"streamline-lone\\sl.dlss_g.dll");
  ASSERT_NE(nullptr, lone);
  void* lone_setter = PluginFunction(lone, "slDLSSGSetOptions");
  ASSERT_NE(nullptr, lone_setter);
  EXPECT_FALSE(CheckStreamlineCommonSibling(lone));
  EXPECT_FALSE(AcceptDlssgSetterTarget(lone_setter));
  FakeRecord<FakeDlssgRecord>(lone)->setter_choice = 2;
  EXPECT_FALSE(AcceptDlssgSetterTarget(PluginFunction(lone, "slDLSSGSetOptions")));
  EXPECT_FALSE(AcceptDlssgSetterTarget(reinterpret_cast<void*>(&ObserveDlssgSetOptions)));
  EXPECT_FALSE(AcceptDlssgGetterTarget(reinterpret_cast<void*>(&ObserveDlssgGetState)));
  EXPECT_EQ(nullptr, Target(kSlSetter));
  EXPECT_EQ(0u, StreamlineObserverTargets.second_implementation.load());
  ASSERT_TRUE(FreeLibrary(lone)) << "a refused module is not pinned";

  // The genuine set. AUTO only reports the control surface.
  HMODULE common = qvnsl::LoadFake(L"streamline\\sl.common.dll");
  HMODULE plugin = qvnsl::LoadFake(L"streamline\\sl.dlss_g.dll");
  HMODULE interposer = qvnsl::LoadFake(L"streamline\\sl.interposer.dll");
  ASSERT_TRUE(common != nullptr && plugin != nullptr && interposer != nullptr);
  FakeDlssgRecord* dlssg = FakeRecord<FakeDlssgRecord>(plugin);
  FakeInterposerRecord* sl_record = FakeRecord<FakeInterposerRecord>(interposer);
  auto game_resolver = reinterpret_cast<sl::PFN_slGetFeatureFunction>(
      reinterpret_cast<void*>(GetProcAddress(interposer, "slGetFeatureFunction")));
  void* genuine_setter = PluginFunction(plugin, "slDLSSGSetOptions");
  void* genuine_getter = PluginFunction(plugin, "slDLSSGGetState");
  unsigned char resolver_bytes[16];
  std::memcpy(resolver_bytes, reinterpret_cast<void*>(game_resolver), sizeof resolver_bytes);

  LatchedHookMode.store(static_cast<int32_t>(HookMode::AUTO));
  EXPECT_TRUE(InstallDlssgObservers());
  EXPECT_FALSE(InstallResourceTagHandoff());
  EXPECT_EQ(1u, CountLog("Streamline DLSS-G control surface detected"));
  EXPECT_EQ(0, std::memcmp(resolver_bytes, reinterpret_cast<void*>(game_resolver), sizeof resolver_bytes));
  EXPECT_EQ(nullptr, Target(kSlResolver));

  // An interception state other than claiming or armed installs nothing.
  LatchedHookMode.store(static_cast<int32_t>(HookMode::FULL));
  SetInterceptionState(InterceptionState::YIELDED);
  EXPECT_FALSE(InstallDlssgObservers());
  EXPECT_FALSE(InstallResourceTagHandoff());
  SetInterceptionState(InterceptionState::CLAIMING);

  // FULL: the first pass detours the resolver and the setter; the getter follows alone on the
  // next pass once the resolver is installed.
  const uint32_t wakes = qvnsl::Wakes.load();
  SetLastError(4321);
  EXPECT_TRUE(InstallDlssgObservers());
  EXPECT_EQ(4321u, GetLastError());
  EXPECT_EQ(reinterpret_cast<void*>(game_resolver), Target(kSlResolver));
  EXPECT_EQ(genuine_setter, Target(kSlSetter));
  EXPECT_EQ(genuine_getter, Target(kSlGetter));
  EXPECT_EQ(2u, State(kSlResolver));
  EXPECT_EQ(2u, State(kSlSetter));
  EXPECT_EQ(0u, State(kSlGetter));
  EXPECT_GT(qvnsl::Wakes.load(), wakes) << "an accepted target not yet installed wakes the worker";
  EXPECT_EQ(1u, CountLog("resolver=yes set_options=yes get_state=pending"));
  EXPECT_TRUE(InstallDlssgObservers());
  EXPECT_EQ(2u, State(kSlGetter));
  EXPECT_EQ(1u, CountLog("resolver=yes set_options=yes get_state=yes"));

  EXPECT_TRUE(InstallResourceTagHandoff());
  EXPECT_EQ(1u, CountLog("Streamline ResourceTag handoff installed: legacy=yes frame=unavailable"));
  EXPECT_EQ(nullptr, Target(kSlFrameTag)) << "this interposer's SDK line has no slSetTagForFrame";

  EXPECT_TRUE(RecoverStreamlineNativeInterface());
  const StreamlineNativeInterface native = ReadStreamlineNativeInterface();
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(interposer, "slGetNativeInterface")),
            reinterpret_cast<void*>(native.get_native_interface));
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(interposer, "slSetD3DDevice")), native.set_d3d_device);
  EXPECT_EQ(1u, CountLog("read-only native-interface recovery available slGetNativeInterface=yes "
                         "slUpgradeInterface=yes slSetD3DDevice=yes"));

  // The game's resolver reaches the genuine one: result and last error as it left them, and the
  // observer in place of the accepted setter; the getter stays genuine.
  const uint32_t resolver_calls = sl_record->resolver_calls;
  void* handed = nullptr;
  SetLastError(77);
  EXPECT_EQ(0, game_resolver(1000, "slDLSSGSetOptions", &handed));
  EXPECT_EQ(77u, GetLastError());
  EXPECT_EQ(resolver_calls + 1, sl_record->resolver_calls);
  EXPECT_EQ(reinterpret_cast<void*>(&ObserveDlssgSetOptions), handed);
  EXPECT_EQ(1u, StreamlineObserverTargets.resolver_wraps.load());
  EXPECT_EQ(0, game_resolver(1000, "slDLSSGGetState", &handed));
  EXPECT_EQ(genuine_getter, handed);
  EXPECT_EQ(25, game_resolver(1000, nullptr, &handed)) << "the genuine refusal reaches the game";
  handed = nullptr;
  EXPECT_EQ(28, game_resolver(1000, "slUnknown", &handed));
  EXPECT_EQ(nullptr, handed);

  // A setter cached before the detour reaches the observer and then the genuine setter.
  alignas(8) unsigned char viewport[40] = {};
  alignas(8) unsigned char options[112] = {};
  dlssg->set_result = 0;
  dlssg->set_last_error = 99;
  const uint32_t set_calls = dlssg->set_calls;
  EXPECT_EQ(0, reinterpret_cast<sl::PFN_slDLSSGSetOptions>(genuine_setter)(viewport, options));
  EXPECT_EQ(99u, GetLastError());
  EXPECT_EQ(set_calls + 1, dlssg->set_calls);
  EXPECT_EQ(options, dlssg->last_options);
  EXPECT_EQ(1u, DlssgOptionsState.set_calls.load());

  // A second, different setter is left to the game and reported once.
  dlssg->setter_choice = 1;
  EXPECT_EQ(0, game_resolver(1000, "slDLSSGSetOptions", &handed));
  EXPECT_EQ(PluginFunction(plugin, "slDLSSGSetOptions"), handed);
  EXPECT_NE(genuine_setter, handed);
  EXPECT_EQ(1u, CountLog("slDLSSGSetOptions resolver returned a second implementation"));
  EXPECT_EQ(genuine_setter, Target(kSlSetter));
  EXPECT_TRUE(InstallDlssgObservers());
  EXPECT_TRUE(InstallDlssgObservers());
  EXPECT_EQ(1u, CountLog("Streamline detour rejected a second resolver/setter/getter implementation"));
  dlssg->setter_choice = 0;

  // A second arming changes nothing.
  void* genuine_before[kSlTargetCount];
  for (int i = 0; i < kSlTargetCount; ++i) genuine_before[i] = StreamlineObserverTargets.functions[i].genuine.load();
  std::memcpy(resolver_bytes, reinterpret_cast<void*>(game_resolver), sizeof resolver_bytes);
  const size_t lines = qvntest::CapturedLogLines().size();
  EXPECT_TRUE(InstallDlssgObservers());
  EXPECT_TRUE(InstallResourceTagHandoff());
  EXPECT_TRUE(RecoverStreamlineNativeInterface());
  EXPECT_EQ(lines, qvntest::CapturedLogLines().size());
  for (int i = 0; i < kSlTargetCount; ++i) {
    EXPECT_EQ(genuine_before[i], StreamlineObserverTargets.functions[i].genuine.load());
  }
  EXPECT_EQ(0, std::memcmp(resolver_bytes, reinterpret_cast<void*>(game_resolver), sizeof resolver_bytes));
}

}  // namespace
