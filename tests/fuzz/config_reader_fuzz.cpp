// Fuzzes the configuration load: arbitrary bytes go to LoadConfigurationText, and every record it
// publishes must already be what the sanitisers make of it (ranges held, no non-finite value where
// a fallback replaces it, retired settings off). The re-save text the writer makes from the result
// must then load as a complete current file that gives back the same settings (to the precision of
// the text) and writes the same text again.
//
// The first input byte chooses how the file is built, so that the fuzzer reaches the completeness
// and re-save rules as well as the line reader:
//   bits 0-1: 0 the raw bytes, 1 the default file followed by the bytes (later lines win),
//             2 the default file with some lines removed (one byte each, up to a 0xFF byte),
//               then the rest of the bytes, 3 no file at all;
//   bit 2:    the apply-tuning-once marker was consumed;
//   bit 3:    the default file is written with CR LF line ends.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/cascade_settings.h"
#include "host/config/config_keys.h"
#include "host/config/config_load.h"
#include "host/config/config_write.h"
#include "host/config/configuration.h"
#include "host/config/settings_clamps.h"
#include "host/config/settings_records.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/unit/config_load/settings_equal.h"

namespace {

using namespace qvn;

void Require(bool condition, const char* what) { qvnfuzz::Require(condition, "config reader", what); }

LiveSettingsRecord g_module_load_live;
std::string g_default_text;
std::vector<std::string_view> g_default_lines;

// A key's range holds the value: applying it again would change nothing.
bool IntInRange(const ConfigKeyDesc& k, int32_t v) {
  if (k.read == KeyRead::kBool || k.read == KeyRead::kStrictBool) return v == 0 || v == 1;
  switch (k.range) {
    case KeyRange::kNone:
      return true;
    case KeyRange::kClamp:
      return v >= static_cast<int32_t>(k.low) && v <= static_cast<int32_t>(k.high);
    case KeyRange::kUnsignedMax:
      return static_cast<uint32_t>(v) <= static_cast<uint32_t>(k.high) ||
             v == static_cast<int32_t>(k.fallback);
    case KeyRange::kInRangeElse:
      return (v >= static_cast<int32_t>(k.low) && v <= static_cast<int32_t>(k.high)) ||
             v == static_cast<int32_t>(k.fallback);
    case KeyRange::kOneOf:
      for (uint8_t i = 0; i < k.set_count; ++i) {
        if (k.set[i] == v) return true;
      }
      return v == static_cast<int32_t>(k.fallback);
  }
  return false;
}

bool FloatInRange(const ConfigKeyDesc& k, float v) {
  if (k.range != KeyRange::kClamp) return true;
  return std::isfinite(v) && v >= k.low && v <= k.high;
}

// Checks one published live record and cascade.
void CheckPublished(const LiveSettingsRecord& live, const AdaptiveCascadeSettings& cascade) {
  for (const ConfigKeyDesc& k : ConfigKeyTable()) {
    if (k.live.kind == FieldKind::kNone) continue;
    const KeyValue v = LoadKeyField(k.live, &live);
    switch (k.live.kind) {
      case FieldKind::kInt32:
        Require(IntInRange(k, v.i), k.name);
        break;
      case FieldKind::kFloat:
        Require(FloatInRange(k, v.f), k.name);
        break;
      case FieldKind::kThousandths:
        Require(v.i >= static_cast<int32_t>(k.low * 1000) &&
                    v.i <= static_cast<int32_t>(k.high * 1000),
                k.name);
        break;
      default:
        break;
    }
  }
  Require(live.passes >= kMinPassAmountTenths && live.passes <= kMaxPassAmountTenths,
          "pass amount range");
  Require(live.layers == PassAmountToPassCount(live.passes), "layers follow the pass amount");
  Require(live.arm == (live.hook_mode != 0 ? 1 : 0), "arm follows the hook mode");
  Require(live.texture_boost == 0 || live.neural_work_percent == 100,
          "Texture Boost only at the native working scale");
  Require(live.neural_correction_domain == 0 && live.frame_generation_coexistence == 0 &&
              live.preserve_native_tone_color == 0 &&
              live.preserve_native_tone_color_strength == 0 && live.detail_color_coupling == 0.0f,
          "retired settings off");
  Require(live.residual_controls.shadow_multiplier == 1.0f &&
              live.residual_controls.light_multiplier == 1.0f,
          "residual multipliers neutral");
  const ResidualControls residual = SanitizeResidualControls(live.residual_controls);
  Require(std::memcmp(&residual, &live.residual_controls, sizeof residual) == 0,
          "residual controls sanitised");

  PassSettings passes[kPassSettingsCount];
  std::memcpy(passes, live.pass_settings, sizeof passes);
  SanitizeAllPassSettings(passes);
  Require(qvntest::SamePasses(passes, live.pass_settings), "passes sanitised");

  DepthBridgeSettings bridges[kDepthBridgeCount];
  SetDefaultDepthBridges(bridges);
  Require(qvntest::SameRecords(KeyReader::kDepthBridge, bridges, live.depth_bridges,
                               kDepthBridgeCount),
          "bridges all off");
  const EnvironmentDetailSettings environment = DefaultEnvironmentDetailSettings();
  Require(qvntest::SameRecords(KeyReader::kEnvironmentDetail, &environment,
                               &live.environment_detail, 1),
          "Environment Detail at its defaults");

  AdaptiveCascadeSettings normalised = cascade;
  NormalizeCascadeSettings(normalised);
  Require(std::memcmp(&normalised, &cascade, sizeof cascade) == 0, "cascade normalised");
  Require(cascade.style == 0, "cascade style off");
}

// Half a unit of the last decimal a float is written with, plus float rounding.
float WriteTolerance(WriteFormat format, float v) {
  const float slack = 1e-6f * std::max(1.0f, std::fabs(v));
  switch (format) {
    case WriteFormat::kFixed1:
      return 0.05f + slack;
    case WriteFormat::kFixed3:
      return 0.0005f + slack;
    case WriteFormat::kFixed4:
      return 0.00005f + slack;
    case WriteFormat::kFixed6:
      return 0.0000005f + slack;
    default:
      return 0.0f;
  }
}

bool SameAsWritten(const ConfigKeyDesc& k, FieldRef field, const void* a, const void* b) {
  const KeyValue x = LoadKeyField(field, a);
  const KeyValue y = LoadKeyField(field, b);
  if (field.kind != FieldKind::kFloat) return x.i == y.i;
  return std::fabs(x.f - y.f) <= WriteTolerance(k.format, x.f);
}

// `after` is what loading the text written from `before` gave.
void CheckSameAsWritten(const LiveSettingsRecord& before, const AdaptiveCascadeSettings& cascade,
                        const LiveSettingsRecord& after,
                        const AdaptiveCascadeSettings& cascade_after) {
  for (const ConfigKeyDesc& k : ConfigKeyTable()) {
    if (k.live.kind != FieldKind::kNone) {
      Require(SameAsWritten(k, k.live, &before, &after), k.name);
    }
    if (k.record.kind == FieldKind::kNone) continue;
    if (k.reader == KeyReader::kPass) {
      for (int32_t i = 0; i < kPassSettingsCount; ++i) {
        Require(SameAsWritten(k, k.record, &before.pass_settings[i], &after.pass_settings[i]),
                k.name);
      }
    } else if (k.reader == KeyReader::kCascade) {
      if (k.scope == KeyScope::kPerBand) {
        for (int32_t b = 0; b < kCascadeBandCount; ++b) {
          Require(SameAsWritten(k, k.record, &cascade.bands[b], &cascade_after.bands[b]), k.name);
        }
      } else {
        Require(SameAsWritten(k, k.record, &cascade, &cascade_after), k.name);
      }
    }
  }
}

std::string SavedText(const ConfigLoadResult& r) {
  const LiveSettingsRecord& source = ResaveSettings(r);
  SettingsImage image;
  TakeSettingsSnapshot(source, ResaveCascade(r), &image);
  return WriteSettingsText(true, image, source);
}

// A load as the first one of a process.
ConfigLoadResult FreshLoad(const std::string* text, bool marker) {
  LiveSettings = g_module_load_live;
  SetDefaultCascadeSettings(CurrentCascadeSettings);
  NativeVulkanEffective.store(-1);
  ConfigurationPublished.store(0);
  const std::string_view view = text ? std::string_view(*text) : std::string_view();
  return LoadConfigurationText(text ? &view : nullptr, marker);
}

void CheckLoad(const ConfigLoadResult& r) {
  const LiveSettingsRecord& live = LiveSettings;
  Require(ConfigurationPublished.load() == 1, "published");
  Require(NeuralPipelineArmed.load() == static_cast<uint32_t>(live.enabled), "armed = enabled");
  Require(r.producer_gate_state == (live.enabled ? kProducerGateOpen : kProducerGateClosed),
          "producer gate");
  Require(NativeVulkanEffective.load() == live.native_vulkan_enabled, "native Vulkan effective");
  CheckPublished(live, CurrentCascadeSettings);
  if (r.tuning_preserved) {
    Require(live.safe_neutral_start == 1, "tuning kept only for safe neutral start");
    CheckPublished(r.loaded_live, r.loaded_cascade);
  }
}

std::string BuildText(uint8_t mode, const uint8_t* data, std::size_t size) {
  const bool crlf = (mode & 8) != 0;
  std::string text;
  std::size_t used = 0;
  if ((mode & 3) == 2) {
    std::vector<bool> removed(g_default_lines.size(), false);
    while (used < size && data[used] != 0xFF) {
      removed[data[used] % g_default_lines.size()] = true;
      ++used;
    }
    if (used < size) ++used;  // the 0xFF
    for (std::size_t i = 0; i < g_default_lines.size(); ++i) {
      if (!removed[i]) text.append(g_default_lines[i]);
    }
  } else if ((mode & 3) == 1) {
    text = g_default_text;
  }
  if (crlf) {
    std::string converted;
    for (char c : text) {
      if (c == '\n') converted += '\r';
      converted += c;
    }
    text.swap(converted);
  }
  text.append(reinterpret_cast<const char*>(data) + used, size - used);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_module_load_live = LiveSettings;
  g_default_text = DefaultConfigurationText();
  std::string_view rest(g_default_text);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::size_t length = end == std::string_view::npos ? rest.size() : end + 1;
    g_default_lines.push_back(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const bool marker = (mode & 4) != 0;
  const bool no_file = (mode & 3) == 3;
  const std::string text = BuildText(mode, data + 1, size - 1);

  const ConfigLoadResult first = FreshLoad(no_file ? nullptr : &text, marker);
  CheckLoad(first);
  const LiveSettingsRecord first_live = LiveSettings;
  const AdaptiveCascadeSettings first_cascade = CurrentCascadeSettings;

  // The re-save text loads as a complete current file with the same settings.
  const std::string saved = SavedText(first);
  const ConfigLoadResult second = FreshLoad(&saved, marker);
  CheckLoad(second);
  Require(second.needs_resave == (LiveSettings.safe_neutral_start != 0),
          "a written file is complete and current");
  Require(second.tuning_preserved == first.tuning_preserved, "safe neutral start kept");
  CheckSameAsWritten(first_live, first_cascade, LiveSettings, CurrentCascadeSettings);
  if (first.tuning_preserved) {
    CheckSameAsWritten(first.loaded_live, first.loaded_cascade, second.loaded_live,
                       second.loaded_cascade);
  }
  // And it writes the same text again: no setting drifts from save to save.
  Require(SavedText(second) == saved, "the text is stable from one save to the next");
  return 0;
}
