#include "host/config/config_write.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "host/config/config_keys.h"
#include "host/config/config_number.h"
#include "host/config/settings_clamps.h"

namespace qvn {

namespace {

// The first line of a preset, with the version that wrote it.
constexpr char kPresetHeader[] = "# Quorvane 2.0.0 shared per-game preset";

// A main-mode file has 663 lines, a preset 653; both fit with room to spare.
constexpr std::size_t kTextReserve = 32 * 1024;

// Values the writer reads straight from the live settings, not from the image (by their live
// member).
constexpr std::size_t kLiveReadMembers[] = {
    offsetof(LiveSettingsRecord, native_vulkan_enabled),
    offsetof(LiveSettingsRecord, nr_interpolation_enabled),
    offsetof(LiveSettingsRecord, early_load_policy),
    offsetof(LiveSettingsRecord, menu_accent_rgb),
    offsetof(LiveSettingsRecord, neural_placement_mode),
    offsetof(LiveSettingsRecord, neural_correction_domain),
};

// The control-plane values the image holds outside its profile, by the live member of their key.
struct ControlPlaneMember {
  std::size_t live_offset;
  int32_t SettingsImage::*member;
};
constexpr ControlPlaneMember kControlPlane[] = {
    {offsetof(LiveSettingsRecord, arm), &SettingsImage::arm},
    {offsetof(LiveSettingsRecord, hook_mode), &SettingsImage::hook_mode},
    {offsetof(LiveSettingsRecord, safe_neutral_start), &SettingsImage::safe_neutral_start},
    {offsetof(LiveSettingsRecord, toggle_hotkey_vk), &SettingsImage::toggle_hotkey_vk},
    {offsetof(LiveSettingsRecord, toggle_hotkey_modifiers),
     &SettingsImage::toggle_hotkey_modifiers},
    {offsetof(LiveSettingsRecord, enabled), &SettingsImage::enabled},
    {offsetof(LiveSettingsRecord, frame_generation_coexistence),
     &SettingsImage::frame_generation_coexistence},
};

// Floats held inside their key's range by the snapshot, and by the writer (by profile member).
// Every other float is taken and written as it is held.
constexpr std::size_t kSnapshotClampedFloats[] = {
    offsetof(SettingsProfile, creative_lut_strength),
};
constexpr std::size_t kWriteClampedFloats[] = {
    offsetof(SettingsProfile, preserve_native_tone_color_strength),
    offsetof(SettingsProfile, creative_lut_strength),
    offsetof(SettingsProfile, detail_color_coupling),
};

bool IsTopLevel(const ConfigKeyDesc& k) {
  return k.reader == KeyReader::kTopLevel || k.reader == KeyReader::kResidualControls;
}

bool IsMember(FieldRef field, std::size_t offset) {
  return field.kind != FieldKind::kNone && field.offset == offset;
}

template <std::size_t N>
bool IsAnyMember(FieldRef field, const std::size_t (&offsets)[N]) {
  for (std::size_t offset : offsets) {
    if (IsMember(field, offset)) return true;
  }
  return false;
}

bool IsLiveRead(const ConfigKeyDesc& k) { return IsAnyMember(k.live, kLiveReadMembers); }

const ControlPlaneMember* ControlPlaneOf(const ConfigKeyDesc& k) {
  for (const ControlPlaneMember& c : kControlPlane) {
    if (IsMember(k.live, c.live_offset)) return &c;
  }
  return nullptr;
}

// The working-scale divisor is the one written key that holds no setting of its own and has a
// set of values: it is derived from the working scale.
bool IsWorkDivisor(const ConfigKeyDesc& k) {
  return k.live.kind == FieldKind::kNone && k.profile.kind == FieldKind::kNone &&
         k.range == KeyRange::kOneOf;
}

int32_t WorkDivisorForScale(int32_t percent) {
  if (percent < 38) return 4;
  if (percent < 75) return 2;
  return 1;
}

bool IsIntegerField(FieldKind kind) {
  return kind == FieldKind::kInt32 || kind == FieldKind::kUint32 || kind == FieldKind::kByte;
}

// The range the loader of `file` gives an integer key.
int32_t ClampInteger(const ConfigKeyDesc& k, int32_t v, uint8_t file) {
  return (k.clamp_files & file) == 0 ? v : ApplyKeyIntRange(k, v);
}

float ClampFloat(const ConfigKeyDesc& k, float v) { return ApplyKeyFloatRange(k, v); }

// One member of a live record; integers are read atomically.
KeyValue LoadLiveField(FieldRef field, const LiveSettingsRecord& live) {
  if (field.kind != FieldKind::kInt32 && field.kind != FieldKind::kThousandths) {
    return LoadKeyField(field, &live);
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(&live);
  const int32_t raw = LoadLiveInt(*reinterpret_cast<const int32_t*>(bytes + field.offset));
  return LoadKeyField(FieldRef{field.kind, 0}, &raw);
}

// Appends "name=value\n". Integers are written signed, or unsigned for unsigned members; the pass
// amount in tenths is written as tenths / 10.
class TextWriter {
 public:
  TextWriter() { text_.reserve(kTextReserve); }

  void Comment(const char* text) {
    text_ += text;
    text_ += '\n';
  }

  void Line(const ConfigKeyDesc& k, int32_t index, FieldKind kind, const KeyValue& v) {
    char buffer[kKeyNameBufferSize + 64];
    std::size_t length = FormatKeyName(k, index, buffer, kKeyNameBufferSize);
    if (length == 0) return;
    buffer[length++] = '=';
    char* value = buffer + length;
    const std::size_t capacity = sizeof(buffer) - length;
    std::size_t written = 0;
    switch (k.format) {
      case WriteFormat::kInteger:
        written = kind == FieldKind::kUint32
                      ? FormatInteger(value, capacity, static_cast<uint32_t>(v.i))
                      : FormatInteger(value, capacity, v.i);
        break;
      case WriteFormat::kFixed1:
      case WriteFormat::kFixed3:
      case WriteFormat::kFixed4:
      case WriteFormat::kFixed6: {
        const double x = k.read == KeyRead::kPassTenths ? v.i / 10.0 : static_cast<double>(v.f);
        written = FormatFixed(value, capacity, x, Precision(k.format));
        break;
      }
      case WriteFormat::kNone:
      case WriteFormat::kText:
        return;
    }
    text_.append(buffer, length + written);
    text_ += '\n';
  }

  std::string Take() { return std::move(text_); }

 private:
  static int Precision(WriteFormat format) {
    switch (format) {
      case WriteFormat::kFixed1:
        return 1;
      case WriteFormat::kFixed3:
        return 3;
      case WriteFormat::kFixed4:
        return 4;
      default:
        return 6;
    }
  }

  std::string text_;
};

// The image's profile as it is written: integers inside the ranges the loader gives them, the
// pass count derived from the pass amount, the balance options clamped, the write-clamped floats
// inside their ranges and the cascade normalised.
SettingsProfile PrepareProfile(const SettingsProfile& in, uint8_t file) {
  SettingsProfile p = in;
  for (const ConfigKeyDesc* k : TopLevelWriteOrder(file)) {
    if (k->profile.kind == FieldKind::kNone) continue;
    KeyValue v = LoadKeyField(k->profile, &p);
    if (IsIntegerField(k->profile.kind)) {
      v.i = ClampInteger(*k, v.i, file);
    } else if (IsAnyMember(k->profile, kWriteClampedFloats)) {
      v.f = ClampFloat(*k, v.f);
    }
    StoreKeyField(k->profile, &p, v);
  }
  p.pass_count = PassAmountToPassCount(p.pass_amount_tenths);
  ClampBalanceOptions(p.balance);
  NormalizeCascadeSettings(p.cascade);
  return p;
}

void WriteTopLevel(TextWriter& out, uint8_t file, const SettingsImage& image,
                   const SettingsProfile& p, const LiveSettingsRecord& live) {
  for (const ConfigKeyDesc* k : TopLevelWriteOrder(file)) {
    KeyValue v;
    FieldKind kind = FieldKind::kInt32;
    if (IsLiveRead(*k)) {
      v = LoadLiveField(k->live, live);
      v.i = ClampInteger(*k, v.i, file);
    } else if (const ControlPlaneMember* c = ControlPlaneOf(*k)) {
      v.i = ClampInteger(*k, image.*(c->member), file);
    } else if (k->profile.kind != FieldKind::kNone) {
      kind = k->profile.kind;
      v = LoadKeyField(k->profile, &p);
    } else if (IsWorkDivisor(*k)) {
      v.i = WorkDivisorForScale(p.neural_work_percent);
    } else if (!KeyDefault(*k, 0, &v)) {
      continue;
    }
    out.Line(*k, 0, kind, v);
  }
}

void WriteCascade(TextWriter& out, uint8_t file, const AdaptiveCascadeSettings& cascade) {
  const std::span<const ConfigKeyDesc> table = ConfigKeyTable();
  for (const ConfigKeyDesc& k : table) {
    if (k.reader != KeyReader::kCascade || k.scope != KeyScope::kSingle) continue;
    if ((k.write_files & file) == 0) continue;
    out.Line(k, 0, k.record.kind, LoadKeyField(k.record, &cascade));
  }
  for (int32_t band = 0; band < kCascadeBandCount; ++band) {
    for (const ConfigKeyDesc& k : table) {
      if (k.reader != KeyReader::kCascade || k.scope != KeyScope::kPerBand) continue;
      if ((k.write_files & file) == 0) continue;
      out.Line(k, band, k.record.kind, LoadKeyField(k.record, &cascade.bands[band]));
    }
  }
}

// Each pass from a sanitised copy (the legacy per-pass keys have no write format and are skipped).
void WritePasses(TextWriter& out, uint8_t file, const PassSettings (&passes)[kPassSettingsCount]) {
  for (int32_t i = 0; i < kPassSettingsCount; ++i) {
    PassSettings pass = passes[i];
    SanitizePassSettings(pass, i != 0);
    pass.influence = ClampZeroToOne(pass.influence);
    for (const ConfigKeyDesc& k : ConfigKeyTable()) {
      if (k.reader != KeyReader::kPass || (k.write_files & file) == 0) continue;
      out.Line(k, i, k.record.kind, LoadKeyField(k.record, &pass));
    }
  }
}

// Depth-guide bridges are retired: every bridge is written with the keys' defaults (off),
// whatever the settings hold.
void WriteBridgeDefaults(TextWriter& out, uint8_t file) {
  for (int32_t i = 0; i < kDepthBridgeCount; ++i) {
    for (const ConfigKeyDesc& k : ConfigKeyTable()) {
      if (k.reader != KeyReader::kDepthBridge || (k.write_files & file) == 0) continue;
      KeyValue v;
      if (KeyDefault(k, i, &v)) out.Line(k, i, k.record.kind, v);
    }
  }
}

void WritePassDefaults(TextWriter& out) {
  for (int32_t i = 0; i < kPassSettingsCount; ++i) {
    for (const ConfigKeyDesc& k : ConfigKeyTable()) {
      if (k.reader != KeyReader::kPass || (k.write_files & kFileMain) == 0) continue;
      KeyValue v;
      if (KeyDefault(k, i, &v)) out.Line(k, i, k.record.kind, v);
    }
  }
}

// The default file holds neither the accent colour, nor the retired colour coupling, nor the
// residual controls; it holds the neural placement and correction domain right after the
// working scale.
bool IsPlacementOrDomain(const ConfigKeyDesc& k) {
  return IsMember(k.profile, offsetof(SettingsProfile, placement_mode)) ||
         IsMember(k.profile, offsetof(SettingsProfile, correction_domain));
}

bool IsLeftOutOfDefault(const ConfigKeyDesc& k) {
  return k.reader == KeyReader::kResidualControls ||
         IsMember(k.live, offsetof(LiveSettingsRecord, menu_accent_rgb)) ||
         IsMember(k.profile, offsetof(SettingsProfile, detail_color_coupling));
}

void WriteDefaultLine(TextWriter& out, const ConfigKeyDesc& k) {
  KeyValue v;
  if (!KeyDefault(k, 0, &v)) return;
  const FieldKind kind = k.profile.kind != FieldKind::kNone ? k.profile.kind : FieldKind::kInt32;
  out.Line(k, 0, kind, v);
}

}  // namespace

void TakeSettingsSnapshot(const LiveSettingsRecord& source, const AdaptiveCascadeSettings& cascade,
                          SettingsImage* image) {
  SettingsImage out{};
  InitDefaultSettingsProfile(out.profile);
  for (const ConfigKeyDesc& k : ConfigKeyTable()) {
    if (!IsTopLevel(k) || k.live.kind == FieldKind::kNone || IsLiveRead(k)) continue;
    const ControlPlaneMember* control = ControlPlaneOf(k);
    if (control == nullptr && k.profile.kind == FieldKind::kNone) continue;
    KeyValue v = LoadLiveField(k.live, source);
    if (k.read == KeyRead::kBool) {
      v.i = v.i != 0 ? 1 : 0;
    } else if (k.live.kind == FieldKind::kInt32) {
      v.i = ClampInteger(k, v.i, kFileMain);
    } else if (IsAnyMember(k.profile, kSnapshotClampedFloats)) {
      v.f = ClampFloat(k, v.f);
    }
    if (control != nullptr) {
      out.*(control->member) = v.i;
    } else {
      StoreKeyField(k.profile, &out.profile, v);
    }
  }
  // The configuration never keeps the colour coupling; only a preset carries it.
  out.profile.detail_color_coupling = 0.0f;
  ClampBalanceOptions(out.profile.balance);
  out.profile.cascade = cascade;
  for (int32_t i = 0; i < kPassSettingsCount; ++i) out.profile.passes[i] = source.pass_settings[i];
  for (int32_t i = 0; i < kDepthBridgeCount; ++i) out.profile.bridges[i] = source.depth_bridges[i];
  *image = out;
}

std::string WriteSettingsText(bool main_mode, const SettingsImage& image,
                              const LiveSettingsRecord& live) {
  const uint8_t file = main_mode ? kFileMain : kFilePreset;
  const SettingsProfile p = PrepareProfile(image.profile, file);
  TextWriter out;
  // The loaders skip this line: it holds no "=".
  if (!main_mode) out.Comment(kPresetHeader);
  WriteTopLevel(out, file, image, p, live);
  WriteCascade(out, file, p.cascade);
  WritePasses(out, file, p.passes);
  WriteBridgeDefaults(out, file);
  return out.Take();
}

std::string DefaultConfigurationText() {
  TextWriter out;
  const std::span<const ConfigKeyDesc* const> order = TopLevelWriteOrder(kFileMain);
  for (const ConfigKeyDesc* k : order) {
    if (IsLeftOutOfDefault(*k) || IsPlacementOrDomain(*k)) continue;
    WriteDefaultLine(out, *k);
    if (IsMember(k->profile, offsetof(SettingsProfile, neural_work_percent))) {
      for (const ConfigKeyDesc* moved : order) {
        if (IsPlacementOrDomain(*moved)) WriteDefaultLine(out, *moved);
      }
    }
  }
  WritePassDefaults(out);
  WriteBridgeDefaults(out, kFileMain);
  return out.Take();
}

}  // namespace qvn
