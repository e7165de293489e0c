// qvn_make_preset.exe <file> [pass amount tenths] [neural work percent]
// Writes a complete per-game preset, as the add-on's own export would write it, from the default
// settings with the pass amount and work percentage changed. The demo places it beside the
// add-on to show a preset being picked up at start-up.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/config/config_keys.h"
#include "host/config/config_write.h"
#include "host/config/settings_records.h"

namespace {

int32_t Number(const char* text, int32_t fallback) {
  int32_t value = fallback;
  if (text != nullptr) std::from_chars(text, text + std::strlen(text), value);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qvn_make_preset <file> [pass amount tenths] [neural work percent]\n");
    return 2;
  }
  using namespace qvn;
  LiveSettingsRecord live{};
  ApplyTopLevelDefaults(live);
  InitDefaultPassSettings(live.pass_settings);
  SanitizeAllPassSettings(live.pass_settings);
  SetDefaultDepthBridges(live.depth_bridges);
  live.environment_detail = DefaultEnvironmentDetailSettings();
  live.passes = Number(argc > 2 ? argv[2] : nullptr, 30);
  live.layers = PassAmountToPassCount(live.passes);
  live.neural_work_percent = Number(argc > 3 ? argv[3] : nullptr, 75);

  SettingsImage image{};
  TakeSettingsSnapshot(live, MakeDefaultCascadeSettings(), &image);
  const std::string text = WriteSettingsText(false, image, live);
  std::FILE* file = std::fopen(argv[1], "wb");
  if (file == nullptr) return 1;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && written ? 0 : 1;
}
