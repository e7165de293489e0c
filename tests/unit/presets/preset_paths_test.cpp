// Names and paths of presets and profiles, and the display name a profile stores.
#include "host/presets/preset_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace qvn {
namespace {

// Returns a marker on failure, so a refused path shows up as a plain string mismatch and the unset
// buffer is never read.
std::string Stem(const std::string& exe_path) {
  char out[kPresetPathCapacity];
  return ExecutableStem(exe_path, out, sizeof out) ? out : "<failed>";
}

// The stem is the text after the last backslash, cut at its last dot. Each byte other than an
// ASCII letter, digit, '-' or '_' becomes '_', so "caf\xe9+" gives "caf__". An empty file name
// gives "game".
TEST(PresetPaths, ExecutableStem) {
  const struct {
    const char* path;
    const char* stem;
  } cases[] = {
      {"C:\\Games\\My Game.demo.exe", "My_Game_demo"},
      {"C:\\Games\\.exe", "_exe"},  // a leading dot starts no extension
      {"C:\\Games.v2\\game", "game"},
      {"C:\\Games\\x-y_Z9.exe", "x-y_Z9"},
      {"C:\\Games\\caf\xe9+.exe", "caf__"},
      {"C:\\Games\\", "game"},
      {"C:\\Games\\.", "_"},
      {"game.exe", "game"},
  };
  for (const auto& c : cases) EXPECT_EQ(Stem(c.path), c.stem) << c.path;
  // The path itself fits; only the stem is cut, from 200 characters to 127, and that still counts
  // as success.
  EXPECT_EQ(Stem("C:\\" + std::string(200, 'a') + ".exe"), std::string(127, 'a'));
  EXPECT_EQ(Stem(""), "<failed>");
  EXPECT_EQ(Stem("C:\\" + std::string(257, 'a')), "<failed>");  // 260 characters
}

TEST(PresetPaths, PresetPathBesideTheModule) {
  char module_folder[kPresetPathCapacity];
  // The folder keeps its trailing backslash, the form in which FormatPresetPaths and
  // FormatProfileBase take the module folder below.
  ASSERT_TRUE(ModuleFolderOf("C:\\Games\\X\\quorvane.addon64", module_folder, sizeof module_folder));
  EXPECT_STREQ(module_folder, "C:\\Games\\X\\");
  // Without a backslash there is no folder to return, so the call fails.
  EXPECT_FALSE(ModuleFolderOf("quorvane.addon64", module_folder, sizeof module_folder));

  char folder[kPresetPathCapacity];
  char path[kPresetPathCapacity];
  char name[kPresetPathCapacity];
  ASSERT_TRUE(FormatPresetPaths("C:\\Games\\X\\", "My_Game_demo", folder, sizeof folder, path,
                                sizeof path, name, sizeof name));
  EXPECT_STREQ(folder, "C:\\Games\\X\\quorvane-presets");
  EXPECT_STREQ(path, "C:\\Games\\X\\quorvane-presets\\My_Game_demo.cfg");
  EXPECT_STREQ(name, "My_Game_demo.cfg");
  // 239 + 16 + 1 + 4 + 4 characters do not fit in 260 bytes.
  const std::string deep = "C:\\" + std::string(236, 'd') + "\\";
  EXPECT_FALSE(FormatPresetPaths(deep.c_str(), "game", nullptr, 0, path, sizeof path, name, sizeof name));
}

TEST(PresetPaths, ProfilePaths) {
  char base[kPresetPathCapacity];
  ASSERT_TRUE(FormatProfileBase("C:\\Users\\u\\AppData\\Local", "C:\\Games\\X\\", base, sizeof base));
  EXPECT_STREQ(base, "C:\\Users\\u\\AppData\\Local\\Quorvane\\profiles");
  // Without a usable local application-data folder: beside the module.
  for (const char* local : {static_cast<const char*>(nullptr), ""}) {
    ASSERT_TRUE(FormatProfileBase(local, "C:\\Games\\X\\", base, sizeof base));
    EXPECT_STREQ(base, "C:\\Games\\X\\quorvane-profiles");
  }
  const std::string too_long(260, 'l');
  // A local folder that is too long is treated like a missing one: the call still succeeds, with
  // the folder beside the module.
  ASSERT_TRUE(FormatProfileBase(too_long.c_str(), "C:\\Games\\X\\", base, sizeof base));
  EXPECT_STREQ(base, "C:\\Games\\X\\quorvane-profiles");

  char folder[kPresetPathCapacity];
  char path[kPresetPathCapacity];
  // Slots count from 0 and file names from 1, so slot 0 is profile-1. The global folder leaves the
  // stem out.
  ASSERT_TRUE(FormatProfilePaths("B:\\p", kProfileScopeGlobal, "stem", 0, folder, sizeof folder,
                                 path, sizeof path));
  EXPECT_STREQ(folder, "B:\\p\\global");
  EXPECT_STREQ(path, "B:\\p\\global\\profile-1.cfg");
  ASSERT_TRUE(FormatProfilePaths("B:\\p", 0, "stem", 4, folder, sizeof folder, path, sizeof path));
  EXPECT_STREQ(path, "B:\\p\\games\\stem\\profile-5.cfg");
  // An unknown scope such as 7 falls back to the per-game folder, but a slot outside 0 to 4 is
  // refused.
  ASSERT_TRUE(FormatProfilePaths("B:\\p", 7, "stem", 2, folder, sizeof folder, path, sizeof path));
  EXPECT_STREQ(path, "B:\\p\\games\\stem\\profile-3.cfg");
  EXPECT_FALSE(FormatProfilePaths("B:\\p", 1, "stem", 5, folder, sizeof folder, path, sizeof path));
  EXPECT_FALSE(FormatProfilePaths("B:\\p", 1, "stem", -1, folder, sizeof folder, path, sizeof path));
  // 243 characters: even the shorter tail "\global\profile-1.cfg" adds 21, and 264 exceed the
  // 260-byte path, although the folder alone would fit.
  const std::string deep = "B:\\" + std::string(240, 'd');
  EXPECT_FALSE(FormatProfilePaths(deep.c_str(), 1, "stem", 0, folder, sizeof folder, path, sizeof path));

  // The offset skips the drive root "C:\", which cannot be created; paths that do not start with a
  // drive give 0.
  EXPECT_EQ(FirstCreatableFolderOffset("C:\\Users\\u"), 3u);
  EXPECT_EQ(FirstCreatableFolderOffset("\\\\server\\share"), 0u);
  EXPECT_EQ(FirstCreatableFolderOffset("relative\\dir"), 0u);
}

// Line breaks, '=' and non-ASCII bytes are dropped, not replaced, and runs of blanks shrink to
// one. Dropping '=' from "a = b" leaves two blanks side by side, which must still merge into "a
// b".
TEST(PresetPaths, DisplayNameIsStoredSafely) {
  const struct {
    const char* typed;
    int slot;
    const char* stored;
  } cases[] = {
      {"  Night   Dri=ve  ", 0, "Night Drive"},
      {"\tA\t \tB\t", 0, "A B"},
      {"a = b", 0, "a b"},
      {"two\r\nlines\n", 0, "twolines"},
      {"caf\xc3\xa9 au lait", 0, "caf au lait"},
      {"", 2, "Profile 3"},          // each slot its own number
      {"   \t ", 4, "Profile 5"},
      {"==\n", 0, "Profile 1"},
      {"", 9, "Profile 1"},
  };
  // When nothing is left of the name, the slot supplies it: slot 2 gives "Profile 3", while the
  // out-of-range slot 9 gives "Profile 1".
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeProfileDisplayName(c.typed, c.slot), c.stored) << c.typed;
  }
  EXPECT_EQ(SanitizeProfileDisplayName(std::string(70, 'x'), 0), std::string(63, 'x'));
  // A blank at the limit is never kept as a trailing one.
  EXPECT_EQ(SanitizeProfileDisplayName(std::string(62, 'x') + " yz", 0), std::string(62, 'x'));
}

}  // namespace
}  // namespace qvn
