// Hook-mode latching, the interception state's transitions, the competing provider names and
// the ownership marker's name.
#include <gtest/gtest.h>

#include <string>

#include "host/config/settings_records.h"
#include "intercept/hook_mode.h"

namespace {

using namespace qvn;

// LatchedHookMode is process-wide and -1 means that nothing is latched yet. The cases drive it
// through LatchHookMode, which takes the live setting once, and GetEffectiveHookMode, which then
// reports the latched mode and not the setting.
class HookModeLatch : public ::testing::Test {
 protected:
  // Arming, tested in the same program, latches the mode for the process; each case here starts
  // unlatched whatever ran before it.
  void SetUp() override { LatchedHookMode.store(-1); }
  // Both the latch and the live setting outlive a test. 3 is the raw value that latches as AUTO,
  // so the next test finds neither a latched mode nor a setting left by a case here.
  void TearDown() override {
    LatchedHookMode.store(-1);
    StoreLiveInt(LiveSettings.hook_mode, 3);
  }
};

TEST_F(HookModeLatch, TheFirstLatchWinsOverLaterConfigurationChanges) {
  StoreLiveInt(LiveSettings.hook_mode, 1);
  EXPECT_EQ(HookMode::FULL, LatchHookMode());
  // Only the live setting moves to 0. The latch already holds 1, so both the getter and a second
  // LatchHookMode call still answer FULL.
  StoreLiveInt(LiveSettings.hook_mode, 0);
  EXPECT_EQ(HookMode::FULL, GetEffectiveHookMode()) << "a changed hook_mode waits for the next start";
  EXPECT_EQ(HookMode::FULL, LatchHookMode());
  EXPECT_EQ(1, LatchedHookMode.load());
}

TEST_F(HookModeLatch, AnUnknownRawValueIsLatchedAsAuto) {
  // 7 lies outside 0..3. The mapping comes before the store, so the latch holds 3 and not 7, and a
  // later reader of the raw word needs no range check.
  StoreLiveInt(LiveSettings.hook_mode, 7);
  EXPECT_EQ(HookMode::AUTO, LatchHookMode());
  EXPECT_EQ(3, LatchedHookMode.load()) << "latched mapped into 0..3";
}

TEST(InterceptionStateWord, TransitionsOnlyFromTheStatesThatAllowThem) {
  // One row for each starting state, with what each operation must answer there. CLAIMING can move
  // on to ARMED or YIELDED, ARMED can only yield, and the other three refuse both moves.
  struct Case {
    InterceptionState from;
    bool armed;    // MarkInterceptionArmed succeeds
    bool yielded;  // MarkInterceptionYielded succeeds
    bool active;
  };
  const Case cases[] = {
      {InterceptionState::DISARMED, false, false, false}, {InterceptionState::CLAIMING, true, true, true},
      {InterceptionState::ARMED, false, true, true},      {InterceptionState::YIELDED, false, false, false},
      {InterceptionState::FAILED, false, false, false},
  };
  for (const Case& c : cases) {
    const auto from = static_cast<uint32_t>(c.from);
    SetInterceptionState(c.from);
    EXPECT_EQ(c.active, IsInterceptionActive()) << from;
    EXPECT_EQ(c.armed, MarkInterceptionArmed()) << from;
    // A refused transition must also leave the state alone: arming from YIELDED returns false and
    // the word still reads YIELDED.
    EXPECT_EQ(c.armed ? InterceptionState::ARMED : c.from, GetInterceptionState()) << from;
    // The starting state is set again because a successful arm has changed it. From CLAIMING the
    // word is now ARMED, and the yield would otherwise be tried from the wrong row.
    SetInterceptionState(c.from);
    EXPECT_EQ(c.yielded, MarkInterceptionYielded()) << from;
    EXPECT_EQ(c.yielded ? InterceptionState::YIELDED : c.from, GetInterceptionState()) << from;
    EXPECT_EQ(static_cast<uint32_t>(GetInterceptionState()), QVN_Feature1InterceptionState.load())
        << "the exported word is the state";
  }
  // The state word is shared by the whole test program, so it must not stay at the last row's
  // FAILED.
  SetInterceptionState(InterceptionState::DISARMED);
}

TEST(CompetingProvider, FileNamesAreMatchedAfterTheLastSeparatorIgnoringAsciiCase) {
  // The first four rows cover both names, both separators and mixed case. The others must give 0:
  // the name as a folder, with a suffix, with a prefix or one character short, then a path that
  // ends in a separator and an empty one.
  const std::pair<const char*, uint32_t> cases[] = {
      {"renodx-dlss5.addon64", 1},
      {"renodx-dlss.addon64", 2},
      {"C:\\Games\\RENODX-DLSS5.ADDON64", 1},
      {"C:/Games/mods\\ReNoDx-Dlss.Addon64", 2},
      {"C:\\renodx-dlss.addon64\\other.dll", 0},
      {"renodx-dlss.addon64.bak", 0},
      {"xrenodx-dlss.addon64", 0},
      {"renodx-dlss5.addon6", 0},
      {"C:\\Games\\", 0},
      {"", 0},
  };
  for (const auto& [path, id] : cases) {
    EXPECT_EQ(id, CompetingProviderIdFromPathA(path)) << path;
    const std::string narrow = path;
    // Copying char by char widens correctly because the paths in the table are plain ASCII.
    const std::wstring wide(narrow.begin(), narrow.end());
    EXPECT_EQ(id, CompetingProviderIdFromPathW(wide.c_str())) << path;
  }
  EXPECT_EQ(0u, CompetingProviderIdFromPathA(nullptr));
  EXPECT_EQ(0u, CompetingProviderIdFromPathW(nullptr));
  // Only A to Z fold: a wide character that merely looks like a letter does not match.
  EXPECT_EQ(0u, CompetingProviderIdFromPathW(L"renodx-dlss\u0130.addon64"));

  EXPECT_STREQ("renodx-dlss5.addon64", GetCompetingProviderName(1));
  EXPECT_STREQ("renodx-dlss.addon64", GetCompetingProviderName(2));
  for (uint32_t id : {0u, 3u, 0xFFFFFFFFu}) EXPECT_STREQ("none", GetCompetingProviderName(id)) << id;
}

TEST(OwnershipMarker, NameCarriesTheDecimalProcessIdAndRespectsTheBuffer) {
  wchar_t name[kOwnershipMarkerNameCapacity];
  // The fixed part has 35 characters and "1234" adds 4, so the result is 39: the length without
  // the terminator.
  EXPECT_EQ(39u, BuildOwnershipMarkerName(1234, name, kOwnershipMarkerNameCapacity));
  EXPECT_EQ(std::wstring(L"Local\\Quorvane.Feature1Consumer.v1.1234"), name);
  // The largest 32-bit id has ten digits and gives the longest name, 45 characters. The capacity
  // must hold that and the terminator.
  BuildOwnershipMarkerName(4294967295u, name, kOwnershipMarkerNameCapacity);
  EXPECT_EQ(std::wstring(L"Local\\Quorvane.Feature1Consumer.v1.4294967295"), name);
  BuildOwnershipMarkerName(0, name, kOwnershipMarkerNameCapacity);
  EXPECT_EQ(std::wstring(L"Local\\Quorvane.Feature1Consumer.v1.0"), name);

  wchar_t small[8];
  // The filler makes a missing terminator visible, since the array then holds no zero unless the
  // function writes one.
  for (wchar_t& c : small) c = L'#';
  EXPECT_EQ(7u, BuildOwnershipMarkerName(1234, small, 8));
  EXPECT_EQ(std::wstring(L"Local\\Q"), small) << "cut, and still terminated";
  // With a capacity of 0 there is no room even for a terminator, so the function must not write at
  // all.
  wchar_t untouched = L'#';
  EXPECT_EQ(0u, BuildOwnershipMarkerName(1234, &untouched, 0));
  EXPECT_EQ(L'#', untouched);
}

}  // namespace
