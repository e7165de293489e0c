/*
 * Describes the keys of the main, preset and profile settings files in one constexpr table, and
 * matches, formats, converts and stores keys by it. A key name goes through MatchKeyName to find
 * its descriptor and instance index, ConvertKeyValue turns the text into a KeyValue, and
 * StoreKeyField copies that to a byte offset in the target record. Top-level keys are also sorted
 * at compile time into separate read and write orders for the files. The shared state is constant:
 * the table, the orders derived from it, and default records built on first use.
 */
#include "host/config/config_keys.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "host/config/config_number.h"
#include "host/config/settings_clamps.h"

namespace qvn {

namespace {

// Maps a member's C++ type to the storage kind that StoreKeyField and LoadKeyField switch on. A
// type not listed gives kNone rather than a compile error, and a field of that kind is then
// skipped silently, so a record member of a new type needs a new case here and in both switches.
template <class T>
constexpr FieldKind KindOf() {
  if constexpr (std::is_same_v<T, int32_t>) return FieldKind::kInt32;
  if constexpr (std::is_same_v<T, uint32_t>) return FieldKind::kUint32;
  if constexpr (std::is_same_v<T, uint8_t>) return FieldKind::kByte;
  if constexpr (std::is_same_v<T, float>) return FieldKind::kFloat;
  return FieldKind::kNone;
}

// Takes the kind from the member's declared type, so changing a member between the supported types
// needs no edit in the table. The member may be a nested path such as residual.glow_suppression,
// because both decltype and offsetof get the whole path.
#define QVN_FIELD(Record, member)                                                            \
  FieldRef {                                                                                 \
    KindOf<std::remove_cvref_t<decltype(std::declval<Record&>().member)>>(),                 \
        static_cast<uint32_t>(offsetof(Record, member))                                      \
  }
// Names the kind by hand because the member is an int32_t that holds a fraction times 1000. A
// deduced kInt32 would make StoreKeyField write value.i, while the parsed fraction sits in
// value.f.
#define QVN_THOUSANDTHS(Record, member) \
  FieldRef { FieldKind::kThousandths, static_cast<uint32_t>(offsetof(Record, member)) }
#define LIVE(member) QVN_FIELD(LiveSettingsRecord, member)
#define LIVE_MILLI(member) QVN_THOUSANDTHS(LiveSettingsRecord, member)
#define PROF(member) QVN_FIELD(SettingsProfile, member)
#define PASS(member) QVN_FIELD(PassSettings, member)
#define BRIDGE(member) QVN_FIELD(DepthBridgeSettings, member)
#define ENV(member) QVN_FIELD(EnvironmentDetailSettings, member)
#define CASCADE(member) QVN_FIELD(AdaptiveCascadeSettings, member)
#define BAND(member) QVN_FIELD(CascadeBand, member)

constexpr uint8_t kM = kFileMain;
constexpr uint8_t kP = kFilePreset;
constexpr uint8_t kMP = kFileMain | kFilePreset;

// The divisor 1 is not listed because it is the fallback of the key that uses this set: 4 and 2
// survive, while 1, 3 or 8 all end up as 1.
constexpr int32_t kWorkDivisors[] = {4, 2};
// Holds the same codes in the same order as ToggleHotkeyTable. A code missing here is turned into
// 0 when the file is read, even if the other table has a label for it, so the two must change
// together.
constexpr int32_t kHotkeyCodes[kToggleHotkeyCount] = {0x00, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75,
                                                      0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B, 0x2D,
                                                      0x2E, 0x24, 0x23, 0x21, 0x22, 0x13};

// Must be constexpr and stand before kKeys, which takes its replacement values for non-finite
// input from here. KeyDefault reads the cascade defaults from the same object, so the two cannot
// drift apart.
constexpr AdaptiveCascadeSettings kCascadeDefaults = MakeDefaultCascadeSettings();

// Builds one description; every setter returns a modified copy.
struct KeyBuilder {
  // Parts that no setter touches stay as value-initialisation leaves them. Later code relies on
  // this to recognise an unset rank, flag or field.
  ConfigKeyDesc d{};

  // Implicit on purpose, so that a chain of setters can stand directly in the kKeys initialiser
  // list.
  constexpr operator ConfigKeyDesc() const { return d; }
  // The third argument is what ClampToRange receives for non-finite floats, and it is separate
  // from the key's default. For motion_stability_strength it is 0.65, while the default is 0.2.
  // Integer keys go through IntRange, which looks only at the two bounds.
  constexpr KeyBuilder Clamp(float low, float high, float non_finite = 0.0f) const {
    KeyBuilder b = *this;
    b.d.range = KeyRange::kClamp;
    b.d.low = low;
    b.d.high = high;
    b.d.non_finite = non_finite;
    return b;
  }
  constexpr KeyBuilder Clamp(CascadeFloatRange r, float non_finite = 0.0f) const {
    return Clamp(r.low, r.high, non_finite);
  }
  // Bounds are compared as unsigned, so a negative number counts as too large and also gives the
  // fallback. The fallback may lie outside the range: hook_mode accepts 0 to 2 and turns -1 or 7
  // into 3.
  constexpr KeyBuilder UnsignedMax(float high, float fallback) const {
    KeyBuilder b = *this;
    b.d.range = KeyRange::kUnsignedMax;
    b.d.high = high;
    b.d.fallback = fallback;
    return b;
  }
  // Unlike Clamp, a value outside the bounds jumps to the fallback and not to the nearest bound.
  // With bounds 0 and 5 and fallback 3, as for adaptive_cascade_quality, 6 becomes 3.
  constexpr KeyBuilder InRangeElse(float low, float high, float fallback) const {
    KeyBuilder b = *this;
    b.d.range = KeyRange::kInRangeElse;
    b.d.low = low;
    b.d.high = high;
    b.d.fallback = fallback;
    return b;
  }
  // Keeps only a pointer to the set, so the array must live as long as the table, as the
  // namespace-scope constants above do. The count is narrowed to uint8_t, which limits a set to
  // 255 entries.
  template <std::size_t N>
  constexpr KeyBuilder OneOf(const int32_t (&set)[N], float fallback) const {
    KeyBuilder b = *this;
    b.d.range = KeyRange::kOneOf;
    b.d.set = set;
    b.d.set_count = static_cast<uint8_t>(N);
    b.d.fallback = fallback;
    return b;
  }
  // The flag tells a default of 0 apart from having no default at all. The value is given in the
  // units of the file, so the 1 of passes means 1.0 and KeyDefault turns it into 10 tenths.
  constexpr KeyBuilder Default(float value) const {
    KeyBuilder b = *this;
    b.d.default_value = value;
    b.d.flags |= kKeyHasDefault;
    return b;
  }
  // Adds to the flags already set, so it can come before or after Default and PresetRead without
  // losing theirs.
  constexpr KeyBuilder Flags(uint8_t flags) const {
    KeyBuilder b = *this;
    b.d.flags |= flags;
    return b;
  }
  // Replaces the mask that MakeKey copied from the read files. Zero keeps the range in the
  // descriptor for ApplyKeyIntRange and ApplyKeyFloatRange but stops ConvertKeyValue from applying
  // it to integers and floats while reading.
  constexpr KeyBuilder ClampIn(uint8_t files) const {
    KeyBuilder b = *this;
    b.d.clamp_files = files;
    return b;
  }
  // The mask belongs to the key's own family, so the same bit may appear for a pass, a bridge, an
  // environment and a balance key. Within a family no two keys share a bit, and a new key has to
  // keep it so. A key may own two: layer_%d_intensity sets bits 34 and 7 together.
  constexpr KeyBuilder Bits(uint64_t presence) const {
    KeyBuilder b = *this;
    b.d.presence = presence;
    return b;
  }
  constexpr KeyBuilder Live(FieldRef field) const {
    KeyBuilder b = *this;
    b.d.live = field;
    return b;
  }
  constexpr KeyBuilder Profile(FieldRef field) const {
    KeyBuilder b = *this;
    b.d.profile = field;
    return b;
  }
  // The offset counts from the start of one instance, such as a single PassSettings or
  // CascadeBand. The reader therefore has to pick the array element before the offset is applied,
  // whereas Live and Profile offsets start at the whole record.
  constexpr KeyBuilder Record(FieldRef field) const {
    KeyBuilder b = *this;
    b.d.record = field;
    return b;
  }
  // Written by the writer in `files` with `format`, at the given places among the top-level lines.
  constexpr KeyBuilder Write(uint8_t files, WriteFormat format, uint8_t main_rank = 0,
                             uint8_t preset_rank = 0) const {
    KeyBuilder b = *this;
    b.d.write_files = files;
    b.d.format = format;
    b.d.main_write_rank = main_rank;
    b.d.preset_write_rank = preset_rank;
    return b;
  }
  // Place in the preset reader's match order; `tracked` when it records the key's presence.
  constexpr KeyBuilder PresetRead(uint8_t rank, bool tracked) const {
    KeyBuilder b = *this;
    b.d.preset_read_rank = rank;
    if (tracked) b.d.flags |= kKeyPresetPresence;
    return b;
  }
};

// Clamping starts out enabled for the same files the key is read from, and ClampIn narrows it
// afterwards. A key with no files, such as profile_display_name, is neither read nor clamped
// through the file masks.
constexpr KeyBuilder MakeKey(const char* name, KeyScope scope, KeyReader reader, uint8_t files,
                             KeyRead read) {
  KeyBuilder b;
  b.d.name = name;
  b.d.scope = scope;
  b.d.reader = reader;
  b.d.read_files = files;
  b.d.clamp_files = files;
  b.d.read = read;
  return b;
}

constexpr KeyBuilder Top(const char* name, uint8_t files, KeyRead read) {
  return MakeKey(name, KeyScope::kSingle, KeyReader::kTopLevel, files, read);
}
// These keys have a reader of their own because ReadResidualControlKey sanitises the whole
// ResidualControls record after each of them. IsTopLevel still counts them, so they take part in
// the read and write orders and in the defaults.
constexpr KeyBuilder Residual(const char* name) {
  return MakeKey(name, KeyScope::kSingle, KeyReader::kResidualControls, kMP, KeyRead::kFloat);
}
constexpr KeyBuilder Environment(const char* name, KeyRead read) {
  return MakeKey(name, KeyScope::kSingle, KeyReader::kEnvironmentDetail, kMP, read);
}
// Cascade keys are stored raw: the normaliser applies the range.
constexpr KeyBuilder Cascade(const char* name, KeyRead read) {
  return MakeKey(name, KeyScope::kSingle, KeyReader::kCascade, kMP, read).ClampIn(0).Flags(
      kKeyNonFiniteDefault);
}
// The %s stands for a band name from kBandNames. The row describes the field once, and
// KeyInstanceCount says for how many bands it applies.
constexpr KeyBuilder Band(const char* name) {
  return MakeKey(name, KeyScope::kPerBand, KeyReader::kCascade, kMP, KeyRead::kFloat)
      .ClampIn(0)
      .Flags(kKeyNonFiniteDefault)
      .Write(kMP, WriteFormat::kFixed4);
}
constexpr KeyBuilder Pass(const char* name, KeyRead read) {
  return MakeKey(name, KeyScope::kPerPass, KeyReader::kPass, kMP, read);
}
constexpr KeyBuilder Bridge(const char* name, KeyRead read) {
  return MakeKey(name, KeyScope::kPerBridge, KeyReader::kDepthBridge, kMP, read);
}

// The 1 has to be 64 bits wide because the pass keys use bits up to 43, and shifting a 32-bit int
// that far is undefined.
constexpr uint64_t Bit(int n) { return uint64_t{1} << n; }

using KR = KeyRead;
using WF = WriteFormat;

// Among top-level rows the position is the main loader's match order, so moving one changes that
// order, while the preset reader and the main and preset writers use explicit ranks. Write takes
// the main rank before the preset rank: layers has 14 and 4, so it directly follows passes, with
// 13 and 3, in both files. A top-level row without Default, such as stage_b_blend, gives
// KeyDefault nothing to return. One without Live and Profile, such as two_pass, is passed over by
// ApplyTopLevelDefaults.
constexpr ConfigKeyDesc kKeys[] = {
    // ---- Top-level keys, in the main loader's match order ----
    Top("config_schema", kM, KR::kInt).Default(13).Write(kM, WF::kInteger, 1),
    Top("arm", kM, KR::kBool).Default(1).Live(LIVE(arm)).Write(kM, WF::kInteger, 2)
        .Flags(kKeyRestartOnly),
    Top("hook_mode", kM, KR::kInt).UnsignedMax(2, 3).Default(3).Live(LIVE(hook_mode))
        .Write(kM, WF::kInteger, 3).Flags(kKeyRestartOnly),
    Top("nr_interpolation_enabled", kM, KR::kStrictBool).Default(0)
        .Live(LIVE(nr_interpolation_enabled)).Write(kM, WF::kInteger, 5),
    Top("native_vulkan_enabled", kM, KR::kStrictBool).Default(0)
        .Live(LIVE(native_vulkan_enabled)).Write(kM, WF::kInteger, 4).Flags(kKeyRestartOnly),
    Top("early_load_policy", kM, KR::kInt).UnsignedMax(2, 0).Default(0)
        .Live(LIVE(early_load_policy)).Write(kM, WF::kInteger, 6).Flags(kKeyRestartOnly),
    Top("menu_accent_rgb", kM, KR::kDecimal).InRangeElse(0, 16777215, 4364026).Default(4364026)
        .Live(LIVE(menu_accent_rgb)).Write(kM, WF::kInteger, 8),
    Top("safe_neutral_start", kM, KR::kBool).Default(0).Live(LIVE(safe_neutral_start))
        .Write(kM, WF::kInteger, 7),
    Top("ui_correction_mode", kMP, KR::kInt).UnsignedMax(2, 0).Default(0)
        .Live(LIVE(ui_correction_mode)).Profile(PROF(ui_correction_mode))
        .Write(kMP, WF::kInteger, 9, 2).PresetRead(7, true),
    Top("toggle_hotkey_vk", kM, KR::kInt).OneOf(kHotkeyCodes, 0).Default(0)
        .Live(LIVE(toggle_hotkey_vk)).Write(kM, WF::kInteger, 10),
    Top("toggle_hotkey_modifiers", kM, KR::kInt).UnsignedMax(7, 0).Default(0)
        .Live(LIVE(toggle_hotkey_modifiers)).Write(kM, WF::kInteger, 11),
    Top("enabled", kM, KR::kBool).Default(1).Live(LIVE(enabled)).Write(kM, WF::kInteger, 12),
    Top("passes", kMP, KR::kPassTenths).Clamp(10, 300).Default(1).Live(LIVE(passes))
        .Profile(PROF(pass_amount_tenths)).Write(kMP, WF::kFixed1, 13, 3).PresetRead(2, true),
    Top("layers", kMP, KR::kInt).Clamp(1, 30).Default(1).Live(LIVE(layers))
        .Profile(PROF(pass_count)).Write(kMP, WF::kInteger, 14, 4).PresetRead(3, true),
    Top("neural_work_percent", kMP, KR::kInt).Clamp(10, 150).Default(100)
        .Live(LIVE(neural_work_percent)).Profile(PROF(neural_work_percent))
        .Write(kMP, WF::kInteger, 15, 5).PresetRead(4, true),
    Top("neural_placement_mode", kMP, KR::kInt).UnsignedMax(2, 0).Default(0)
        .Live(LIVE(neural_placement_mode)).Profile(PROF(placement_mode))
        .Write(kMP, WF::kInteger, 35, 24).PresetRead(5, true),
    Top("neural_correction_domain", kMP, KR::kInt).UnsignedMax(3, 0).Default(0)
        .Live(LIVE(neural_correction_domain)).Profile(PROF(correction_domain))
        .Write(kMP, WF::kInteger, 36, 25).PresetRead(6, false),
    Top("neural_work_divisor", kMP, KR::kInt).OneOf(kWorkDivisors, 1).Default(1)
        .Write(kMP, WF::kInteger, 16, 6).PresetRead(8, false),
    Top("two_pass", kM, KR::kBool).Default(0),
    Top("three_pass", kM, KR::kBool).Default(0),
    Top("adaptive_extreme", kM, KR::kInt),
    Top("frame_generation_coexistence", kM, KR::kBool).Default(0)
        .Live(LIVE(frame_generation_coexistence)).Write(kM, WF::kInteger, 17),
    Top("preserve_native_tone_color", kMP, KR::kBool).Default(0)
        .Live(LIVE(preserve_native_tone_color)).Profile(PROF(preserve_native_tone_color))
        .Write(kMP, WF::kInteger, 18, 7).PresetRead(9, true),
    Top("preserve_native_tone_color_strength", kMP, KR::kFloat).Clamp(0, 1, 1).Default(0)
        .Live(LIVE_MILLI(preserve_native_tone_color_strength))
        .Profile(PROF(preserve_native_tone_color_strength)).Write(kMP, WF::kFixed3, 19, 8)
        .PresetRead(10, true),
    Top("creative_lut", kMP, KR::kInt).UnsignedMax(4, 0).Default(0).Live(LIVE(creative_lut))
        .Profile(PROF(creative_lut)).Write(kMP, WF::kInteger, 20, 9).PresetRead(11, true),
    Residual("residual_shadow_multiplier")
        .Record(QVN_FIELD(ResidualControls, shadow_multiplier)).Clamp(0, 2, 1).Default(1)
        .Live(LIVE(residual_controls.shadow_multiplier))
        .Profile(PROF(residual.shadow_multiplier)).Write(kMP, WF::kFixed3, 45, 34)
        .PresetRead(12, false),
    Residual("residual_light_multiplier")
        .Record(QVN_FIELD(ResidualControls, light_multiplier)).Clamp(0, 2, 1).Default(1)
        .Live(LIVE(residual_controls.light_multiplier))
        .Profile(PROF(residual.light_multiplier)).Write(kMP, WF::kFixed3, 46, 35)
        .PresetRead(13, false),
    Residual("glow_suppression")
        .Record(QVN_FIELD(ResidualControls, glow_suppression)).Clamp(0, 1, 0).Default(0)
        .Live(LIVE(residual_controls.glow_suppression))
        .Profile(PROF(residual.glow_suppression)).Write(kMP, WF::kFixed3, 47, 36)
        .PresetRead(14, false),
    Top("creative_lut_strength", kMP, KR::kFloat).Clamp(0, 1, 1).Default(1)
        .Live(LIVE(creative_lut_strength)).Profile(PROF(creative_lut_strength))
        .Write(kMP, WF::kFixed3, 21, 10).PresetRead(15, true),
    Top("clean_velm_enabled", kMP, KR::kBool).Default(0).Live(LIVE(clean_velm_enabled))
        .Profile(PROF(clean_velm_enabled)).Write(kMP, WF::kInteger, 22, 11).PresetRead(16, true),
    Top("clean_velm_cleanup_strength", kMP, KR::kFloat).Clamp(0, 1, 0.65f).Default(0.65f)
        .Live(LIVE(clean_velm_cleanup_strength)).Profile(PROF(clean_velm_cleanup_strength))
        .Write(kMP, WF::kFixed3, 23, 12).PresetRead(17, true),
    Top("clean_velm_detail_retention", kMP, KR::kFloat).Clamp(0, 1, 0.85f).Default(0.85f)
        .Live(LIVE(clean_velm_detail_retention)).Profile(PROF(clean_velm_detail_retention))
        .Write(kMP, WF::kFixed3, 24, 13).PresetRead(18, true),
    Top("motion_stability_enabled", kMP, KR::kBool).Default(0)
        .Live(LIVE(motion_stability_enabled)).Profile(PROF(motion_stability_enabled))
        .Write(kMP, WF::kInteger, 25, 14).PresetRead(19, true),
    Top("motion_stability_strength", kMP, KR::kFloat).Clamp(0, 1, 0.65f).Default(0.2f)
        .Live(LIVE(motion_stability_strength)).Profile(PROF(motion_stability_strength))
        .Write(kMP, WF::kFixed3, 26, 15).PresetRead(20, true),
    Top("motion_stability_detail_retention", kMP, KR::kFloat).Clamp(0, 1, 0.9f).Default(1)
        .Live(LIVE(motion_stability_detail_retention))
        .Profile(PROF(motion_stability_detail_retention)).Write(kMP, WF::kFixed3, 27, 16)
        .PresetRead(21, true),
    Top("stage_b_blend", kM, KR::kFloat).Clamp(0, 1, 1),
    Top("stage_c_blend", kM, KR::kFloat).Clamp(0, 1, 1),
    Top("texture_boost", kMP, KR::kBool).Default(0).Live(LIVE(texture_boost))
        .Profile(PROF(texture_boost)).Write(kMP, WF::kInteger, 28, 17).PresetRead(22, true),
    Top("texture_boost_strength", kMP, KR::kFloat).Clamp(0, 2, 1).Default(1)
        .Live(LIVE(texture_boost_strength)).Profile(PROF(texture_boost_strength))
        .Write(kMP, WF::kFixed3, 29, 18).PresetRead(23, true),
    Top("adaptive_scene_white", kMP, KR::kBool).Default(0).Live(LIVE(adaptive_scene_white))
        .Profile(PROF(adaptive_scene_white)).Write(kMP, WF::kInteger, 30, 19)
        .PresetRead(24, true),
    Top("scene_paper_white_scale", kMP, KR::kFloat).Clamp(0.001f, 10, 1.765f).Default(1.765f)
        .Live(LIVE(scene_paper_white_scale)).Profile(PROF(scene_paper_white_scale))
        .Write(kMP, WF::kFixed3, 31, 20).PresetRead(25, true),
    Top("hdr_transfer_strength", kMP, KR::kFloat).Clamp(0, 10, 1).Default(1)
        .Live(LIVE(hdr_transfer_strength)).Profile(PROF(hdr_transfer_strength))
        .Write(kMP, WF::kFixed3, 32, 21).PresetRead(26, true),
    Top("color_strength", kMP, KR::kFloat).Clamp(0, 1, 1).Default(1)
        .Live(LIVE(color_strength)).Profile(PROF(color_strength))
        .Write(kMP, WF::kFixed3, 33, 22).PresetRead(27, true),
    Top("stack_tone_policy", kMP, KR::kInt).Default(2).Write(kMP, WF::kInteger, 37, 26)
        .PresetRead(28, false),
    Top("multipass_balance_mode", kMP, KR::kBool).Default(1)
        .Live(LIVE(multipass_balance_mode)).Profile(PROF(multipass_balance_mode))
        .Write(kMP, WF::kInteger, 38, 27).PresetRead(29, false),
    Top("auto_balance_profile", kMP, KR::kInt).UnsignedMax(3, 1).Default(1).Bits(Bit(0))
        .Live(LIVE(auto_balance_profile)).Profile(PROF(auto_balance_profile))
        .Write(kMP, WF::kInteger, 39, 28).PresetRead(30, false),
    // The main loader does not clamp the balance values while reading; it clamps them together
    // before publishing them.
    Top("balance_pass_cleanup", kMP, KR::kFloat).Clamp(0, 2, 1).ClampIn(kP).Default(1)
        .Bits(Bit(1)).Live(LIVE_MILLI(balance_pass_cleanup)).Profile(PROF(balance.pass_cleanup))
        .Write(kMP, WF::kFixed3, 40, 29).PresetRead(31, false),
    Top("balance_pass_halo", kMP, KR::kFloat).Clamp(0, 2, 1).ClampIn(kP).Default(1)
        .Bits(Bit(2)).Live(LIVE_MILLI(balance_pass_halo)).Profile(PROF(balance.pass_halo))
        .Write(kMP, WF::kFixed3, 41, 30).PresetRead(32, false),
    Top("balance_scale_sharpen", kMP, KR::kFloat).Clamp(0, 2, 1).ClampIn(kP).Default(1)
        .Bits(Bit(3)).Live(LIVE_MILLI(balance_scale_sharpen))
        .Profile(PROF(balance.scale_sharpen)).Write(kMP, WF::kFixed3, 42, 31)
        .PresetRead(33, false),
    Top("balance_scale_halo", kMP, KR::kFloat).Clamp(0, 2, 1).ClampIn(kP).Default(1)
        .Bits(Bit(4)).Live(LIVE_MILLI(balance_scale_halo)).Profile(PROF(balance.scale_halo))
        .Write(kMP, WF::kFixed3, 43, 32).PresetRead(34, false),
    Top("balance_detail_retention", kMP, KR::kFloat).Clamp(0, 1, 1).ClampIn(kP).Default(1)
        .Bits(Bit(5)).Live(LIVE_MILLI(balance_detail_retention))
        .Profile(PROF(balance.detail_retention)).Write(kMP, WF::kFixed3, 44, 33)
        .PresetRead(35, false),
    Top("detail_color_coupling", kMP, KR::kFloat).Clamp(0, 3, 0).Default(0)
        .Live(LIVE(detail_color_coupling)).Profile(PROF(detail_color_coupling))
        .Write(kMP, WF::kFixed3, 34, 23).PresetRead(36, false),

    // ---- Environment Detail (read from both files, never written) ----
    Environment("environment_detail", KR::kBool).Bits(1).Record(ENV(enabled)),
    Environment("environment_detail_threshold", KR::kFloat).Clamp(0, 1, 0.18f).Bits(2)
        .Record(ENV(threshold)),
    Environment("environment_detail_edge_boost", KR::kFloat).Clamp(0, 2, 0.35f).Bits(4)
        .Record(ENV(edge_boost)),
    Environment("environment_detail_color_selectivity", KR::kFloat).Clamp(0, 1, 0).Bits(8)
        .Record(ENV(color_selectivity)),
    Environment("environment_detail_skin_protection", KR::kFloat).Clamp(0, 1, 0.75f).Bits(16)
        .Record(ENV(skin_protection)),
    Environment("environment_detail_composite_strength", KR::kFloat).Clamp(0, 1, 1).Bits(32)
        .Record(ENV(composite_strength)),
    Environment("environment_detail_debug_mask", KR::kBool).Bits(64).Record(ENV(debug_mask)),
    Environment("environment_detail_full_b_preview", KR::kBool).Bits(128)
        .Record(ENV(full_b_preview)),

    // ---- Preset-only keys ----
    Top("preset_schema", kP, KR::kInt).Default(13).Write(kP, WF::kInteger, 0, 1)
        .PresetRead(1, true),
    MakeKey("profile_display_name", KeyScope::kSingle, KeyReader::kNone, 0, KR::kText)
        .Write(kFileProfile, WF::kText),

    // ---- Adaptive Detail Cascade: the globals, in writing order ----
    Cascade("adaptive_cascade_style", KR::kInt).InRangeElse(1, 1, 0).Record(CASCADE(style))
        .Write(kMP, WF::kInteger),
    Cascade("adaptive_cascade_quality", KR::kInt).InRangeElse(0, 5, 3).Record(CASCADE(quality))
        .Write(kMP, WF::kInteger),
    Cascade("adaptive_cascade_maximum_depth", KR::kInt).Clamp(1, 4)
        .Record(CASCADE(maximum_depth)).Write(kMP, WF::kInteger),
    Cascade("adaptive_cascade_novelty", KR::kFloat)
        .Clamp(kCascadeGlobalRanges[0], kCascadeDefaults.novelty).Record(CASCADE(novelty))
        .Write(kMP, WF::kFixed4),
    Cascade("adaptive_cascade_reinforcement", KR::kFloat)
        .Clamp(kCascadeGlobalRanges[1], kCascadeDefaults.reinforcement)
        .Record(CASCADE(reinforcement)).Write(kMP, WF::kFixed4),
    Cascade("adaptive_cascade_detail_budget", KR::kFloat)
        .Clamp(kCascadeGlobalRanges[2], kCascadeDefaults.detail_budget)
        .Record(CASCADE(detail_budget)).Write(kMP, WF::kFixed4),
    Cascade("adaptive_cascade_temporal", KR::kFloat)
        .Clamp(kCascadeGlobalRanges[3], kCascadeDefaults.temporal).Record(CASCADE(temporal))
        .Write(kMP, WF::kFixed4),
    Cascade("adaptive_cascade_motion_rejection", KR::kFloat)
        .Clamp(kCascadeGlobalRanges[4], kCascadeDefaults.motion_rejection)
        .Record(CASCADE(motion_rejection)).Write(kMP, WF::kFixed4),
    Cascade("adaptive_cascade_depth_rejection", KR::kFloat)
        .Clamp(kCascadeGlobalRanges[5], kCascadeDefaults.depth_rejection)
        .Record(CASCADE(depth_rejection)).Write(kMP, WF::kFixed4),
    Cascade("adaptive_cascade_disocclusion_rejection", KR::kFloat)
        .Clamp(kCascadeGlobalRanges[6], kCascadeDefaults.disocclusion_rejection)
        .Record(CASCADE(disocclusion_rejection)).Write(kMP, WF::kFixed4),
    Cascade("adaptive_cascade_residual_energy_threshold", KR::kFloat)
        .Clamp(kCascadeResidualEnergyRange, kCascadeDefaults.residual_energy_threshold)
        .Record(CASCADE(residual_energy_threshold)).Write(kMP, WF::kFixed6),
    Cascade("adaptive_cascade_debug_view", KR::kInt).InRangeElse(0, 19, 0)
        .Record(CASCADE(debug_view)).Write(kMP, WF::kInteger),
    Cascade("adaptive_cascade_debug_stage", KR::kInt).Clamp(1, 3).Record(CASCADE(debug_stage))
        .Write(kMP, WF::kInteger),

    // ---- Adaptive Detail Cascade: the ten fields of each band, in field order ----
    Band("adaptive_cascade_%s_structure").Clamp(kCascadeBandRanges[0]).Record(BAND(structure)),
    Band("adaptive_cascade_%s_tone").Clamp(kCascadeBandRanges[1]).Record(BAND(tone)),
    Band("adaptive_cascade_%s_gain").Clamp(kCascadeBandRanges[2]).Record(BAND(gain)),
    Band("adaptive_cascade_%s_excitation").Clamp(kCascadeBandRanges[3])
        .Record(BAND(excitation)),
    Band("adaptive_cascade_%s_renderer_anchor").Clamp(kCascadeBandRanges[4])
        .Record(BAND(renderer_anchor)),
    Band("adaptive_cascade_%s_intensity").Clamp(kCascadeBandRanges[5]).Record(BAND(intensity)),
    Band("adaptive_cascade_%s_response_weight").Clamp(kCascadeBandRanges[6])
        .Record(BAND(response_weight)),
    Band("adaptive_cascade_%s_excitation_limit").Clamp(kCascadeBandRanges[7])
        .Record(BAND(excitation_limit)),
    Band("adaptive_cascade_%s_neural_feedback").Clamp(kCascadeBandRanges[8])
        .Record(BAND(neural_feedback)),
    Band("adaptive_cascade_%s_contribution_headroom").Clamp(kCascadeBandRanges[9])
        .Record(BAND(contribution_headroom)),

    // ---- Per-pass keys: the twelve written ones in writing order, then the legacy ones ----
    Pass("layer_%d_nr_preset", KR::kInt).UnsignedMax(3, 0).Bits(Bit(32))
        .Record(PASS(model_preset)).Write(kMP, WF::kInteger),
    Pass("layer_%d_nr_style", KR::kInt).UnsignedMax(2, 0).Bits(Bit(33))
        .Record(PASS(model_style)).Write(kMP, WF::kInteger),
    Pass("layer_%d_intensity", KR::kFloat).Clamp(0, 10, 1).Bits(Bit(34) | Bit(7))
        .Record(PASS(intensity)).Write(kMP, WF::kFixed3),
    Pass("layer_%d_local_tone", KR::kFloat).Clamp(0, 1, 1).Bits(Bit(35) | Bit(9))
        .Record(PASS(local_tone)).Write(kMP, WF::kFixed3),
    Pass("layer_%d_local_structure", KR::kFloat).Clamp(0, 1, 1).Bits(Bit(36) | Bit(11))
        .Record(PASS(local_structure)).Write(kMP, WF::kFixed3),
    Pass("layer_%d_influence", KR::kFloat).Clamp(0, 1, 1).Bits(Bit(43))
        .Record(PASS(influence)).Write(kMP, WF::kFixed3),
    Pass("layer_%d_skin_structure", KR::kFloat).Clamp(0, 1, 1).Bits(Bit(37) | Bit(13))
        .Record(PASS(skin_structure)).Write(kMP, WF::kFixed3),
    Pass("layer_%d_auto_mask", KR::kBool).Bits(Bit(38) | Bit(15)).Record(PASS(auto_mask))
        .Write(kMP, WF::kInteger),
    Pass("layer_%d_ui_correction", KR::kBool).Bits(Bit(39)).Record(PASS(ui_correction))
        .Write(kMP, WF::kInteger),
    Pass("layer_%d_depth_convention", KR::kInt).UnsignedMax(2, 0).Bits(Bit(40))
        .Record(PASS(depth_convention)).Write(kMP, WF::kInteger),
    Pass("layer_%d_mvec_scale_x_multiplier", KR::kFloat).Clamp(0, 4, 1).Bits(Bit(41))
        .Record(PASS(mvec_scale_x_multiplier)).Write(kMP, WF::kFixed3),
    Pass("layer_%d_mvec_scale_y_multiplier", KR::kFloat).Clamp(0, 4, 1).Bits(Bit(42))
        .Record(PASS(mvec_scale_y_multiplier)).Write(kMP, WF::kFixed3),
    Pass("layer_%d_chain_previous_color", KR::kBool).Bits(Bit(0))
        .Record(PASS(chain_previous_color)),
    Pass("layer_%d_use_depth", KR::kBool).Bits(Bit(1)).Record(PASS(use_depth)),
    Pass("layer_%d_use_motion_vectors", KR::kBool).Bits(Bit(2)).Record(PASS(use_motion_vectors)),
    Pass("layer_%d_override_mvec_scale", KR::kBool).Bits(Bit(3))
        .Record(PASS(override_mvec_scale)),
    Pass("layer_%d_mvec_scale_multiplier", KR::kFloat).Clamp(0, 4, 1).Bits(Bit(4))
        .Record(PASS(mvec_scale_multiplier)),
    Pass("layer_%d_blend", KR::kFloatDiscarded).Bits(Bit(5)),
    Pass("layer_%d_override_intensity", KR::kBool).Bits(Bit(6))
        .Record(PASS(override_intensity)),
    Pass("layer_%d_override_local_tone", KR::kBool).Bits(Bit(8))
        .Record(PASS(override_local_tone)),
    Pass("layer_%d_override_local_structure", KR::kBool).Bits(Bit(10))
        .Record(PASS(override_local_structure)),
    Pass("layer_%d_override_skin_structure", KR::kBool).Bits(Bit(12))
        .Record(PASS(override_skin_structure)),
    Pass("layer_%d_override_auto_mask", KR::kBool).Bits(Bit(14))
        .Record(PASS(override_auto_mask)),
    Pass("layer_%d_material_lab", KR::kBool).Bits(Bit(16)).Record(PASS(material_lab)),
    Pass("layer_%d_surface_diffusion", KR::kFloat).Clamp(0, 1, 0).Bits(Bit(17))
        .Record(PASS(surface_diffusion)),
    Pass("layer_%d_diffusion_radius", KR::kFloat).Clamp(0.5f, 3, 1).Bits(Bit(18))
        .Record(PASS(diffusion_radius)),
    Pass("layer_%d_micro_sheen", KR::kFloat).Clamp(0, 1, 0).Bits(Bit(19))
        .Record(PASS(micro_sheen)),
    Pass("layer_%d_micro_contact", KR::kFloat).Clamp(0, 1, 0).Bits(Bit(20))
        .Record(PASS(micro_contact)),
    Pass("layer_%d_highlight_rolloff", KR::kFloat).Clamp(0, 1, 0).Bits(Bit(21))
        .Record(PASS(highlight_rolloff)),
    Pass("layer_%d_highlight_pivot", KR::kFloat).Clamp(0.01f, 64, 1).Bits(Bit(22))
        .Record(PASS(highlight_pivot)),
    Pass("layer_%d_luma_saturation", KR::kFloat).Clamp(0, 2, 1).Bits(Bit(23))
        .Record(PASS(luma_saturation)),
    Pass("layer_%d_soft_range_guard", KR::kFloat).Clamp(0, 1, 0).Bits(Bit(24))
        .Record(PASS(soft_range_guard)),
    Pass("layer_%d_range_high", KR::kFloat).Clamp(0.25f, 64, 4).Bits(Bit(25))
        .Record(PASS(range_high)),
    Pass("layer_%d_edge_protection", KR::kFloat).Clamp(0, 1, 1).Bits(Bit(26))
        .Record(PASS(edge_protection)),

    // ---- Per-bridge keys ----
    Bridge("depth_bridge_%d_enabled", KR::kBool).Bits(1).Record(BRIDGE(enabled))
        .Write(kMP, WF::kInteger),
    Bridge("depth_bridge_%d_mode", KR::kInt).UnsignedMax(1, 0).Bits(2).Record(BRIDGE(mode))
        .Write(kMP, WF::kInteger),
    Bridge("depth_bridge_%d_strength", KR::kFloat).Clamp(0, 1, 0.5f).Bits(4)
        .Record(BRIDGE(strength)).Write(kMP, WF::kFixed3),
    Bridge("depth_bridge_%d_start", KR::kFloat).Clamp(0, 0.999f, 0.65f).Bits(8)
        .Record(BRIDGE(start)).Write(kMP, WF::kFixed3),
    Bridge("depth_bridge_%d_far_limit", KR::kFloat).Clamp(0.001f, 1, 1).Bits(16)
        .Record(BRIDGE(far_limit)).Write(kMP, WF::kFixed3),
    Bridge("depth_bridge_%d_curve", KR::kFloat).Clamp(1, 8, 2).Bits(32).Record(BRIDGE(curve))
        .Write(kMP, WF::kFixed3),
    Bridge("depth_bridge_%d_edge_protection", KR::kFloat).Clamp(0, 1, 1).Bits(64)
        .Record(BRIDGE(edge_protection)).Write(kMP, WF::kFixed3),
};

// Also the highest rank BuildOrder looks for, so a write or preset rank above the number of rows
// would drop its key from the order.
constexpr std::size_t kKeyCount = std::size(kKeys);

constexpr bool IsTopLevel(const ConfigKeyDesc& k) {
  return k.reader == KeyReader::kTopLevel || k.reader == KeyReader::kResidualControls;
}

// Gives the capacity of every KeyOrder, since a single order cannot hold more top-level keys than
// the table has.
constexpr std::size_t CountTopLevel() {
  std::size_t n = 0;
  for (const ConfigKeyDesc& k : kKeys) n += IsTopLevel(k) ? 1 : 0;
  return n;
}

// A list of top-level keys in a fixed order, with its length.
struct KeyOrder {
  // Only the first count entries are set, the rest stay null. The pointers lead into kKeys, so
  // they hold for the whole run. An order that outgrew the array would fail to compile, as the
  // constants below are evaluated at compile time.
  std::array<const ConfigKeyDesc*, CountTopLevel()> keys{};
  std::size_t count = 0;
};

// Sort key of a top-level key in one of the four orders (0: not in the order).
constexpr int OrderRank(const ConfigKeyDesc& k, std::size_t table_index, uint8_t file, bool write) {
  if (!IsTopLevel(k) && !(write && k.reader == KeyReader::kNone)) return 0;
  // The writing orders follow the ranks alone for the main and preset files and do not look at
  // write_files. A key with no Write call has rank 0 and drops out. In the profile file each
  // matching key gets rank 1, so several of them would come out in table order.
  if (write) {
    if (file == kFileMain) return k.main_write_rank;
    if (file == kFilePreset) return k.preset_write_rank;
    return (k.write_files & kFileProfile) ? 1 : 0;
  }
  // A key of the other file must be dropped before the table position is used. Otherwise
  // preset_schema, which has a position like any other row, would enter the main read order.
  if ((k.read_files & file) == 0) return 0;
  if (file == kFileMain) return static_cast<int>(table_index) + 1;  // the table order
  // A key read from presets but given no PresetRead rank returns 0 here and is left out, so
  // FindTopLevelKey would not find it for a preset.
  return k.preset_read_rank;
}

// Runs through the whole table once per rank. Gaps in the ranks do no harm, as a rank without a
// key adds nothing. The upper limit of kKeyCount also covers the main read order, whose ranks are
// table positions plus one: config_schema at position 0 has rank 1.
constexpr KeyOrder BuildOrder(uint8_t file, bool write) {
  KeyOrder order;
  // Ranks are small and unique: pick them in increasing order.
  for (int rank = 1; rank <= static_cast<int>(kKeyCount); ++rank) {
    for (std::size_t i = 0; i < kKeyCount; ++i) {
      if (OrderRank(kKeys[i], i, file, write) == rank) order.keys[order.count++] = &kKeys[i];
    }
  }
  return order;
}

constexpr KeyOrder kMainReadOrder = BuildOrder(kFileMain, false);
constexpr KeyOrder kPresetReadOrder = BuildOrder(kFilePreset, false);
constexpr KeyOrder kMainWriteOrder = BuildOrder(kFileMain, true);
constexpr KeyOrder kPresetWriteOrder = BuildOrder(kFilePreset, true);
constexpr KeyOrder kProfileWriteOrder = BuildOrder(kFileProfile, true);

// The index in this array is also the index in AdaptiveCascadeSettings::bands, so reordering the
// names would attach stored settings to other bands. FormatKeyName copies a name into a 16-byte
// buffer without a length check; the longest one, foundation, has 10 characters.
constexpr const char* kBandNames[kCascadeBandCount] = {"foundation", "meso", "fine", "micro"};

// Splits a pattern at its "%d" or "%s".
struct PatternParts {
  std::string_view prefix;
  std::string_view suffix;
};

// For depth_bridge_%d_far_limit the parts are depth_bridge_ and _far_limit. The 2 skips the
// percent sign and the letter after it, so a pattern needs exactly one placeholder of two
// characters. A single key has no placeholder and comes back whole as the prefix. Both views point
// into the name held by the descriptor and copy nothing.
PatternParts SplitPattern(const ConfigKeyDesc& key) {
  const std::string_view pattern(key.name);
  if (key.scope == KeyScope::kSingle) return {pattern, {}};
  const std::size_t at = pattern.find('%');
  return {pattern.substr(0, at), pattern.substr(at + 2)};
}

// Copies bytes and does not write through a cast pointer, which avoids alignment and aliasing
// trouble at a computed address. T decides how many bytes are written, so it must match the
// member's size or the neighbouring member is overwritten.
template <class T>
void StoreRaw(void* record, uint32_t offset, T value) {
  std::memcpy(static_cast<unsigned char*>(record) + offset, &value, sizeof(T));
}

template <class T>
T LoadRaw(const void* record, uint32_t offset) {
  T value;
  std::memcpy(&value, static_cast<const unsigned char*>(record) + offset, sizeof(T));
  return value;
}

// Applies the descriptor's range without regard to clamp_files, which is the caller's matter. The
// bounds are held as floating-point numbers and are cast back to integers for the comparison.
int32_t IntRange(const ConfigKeyDesc& k, int32_t v) {
  switch (k.range) {
    case KeyRange::kNone:
      return v;
    case KeyRange::kClamp:
      // Values stop at the nearest bound: layers with bounds 1 and 30 turns 0 into 1 and 45 into
      // 30.
      if (v < static_cast<int32_t>(k.low)) return static_cast<int32_t>(k.low);
      if (v > static_cast<int32_t>(k.high)) return static_cast<int32_t>(k.high);
      return v;
    case KeyRange::kUnsignedMax:
      // The cast makes -1 into 4294967295, so one comparison rejects negative and too large values
      // alike.
      return static_cast<uint32_t>(v) > static_cast<uint32_t>(k.high)
                 ? static_cast<int32_t>(k.fallback)
                 : v;
    case KeyRange::kInRangeElse:
      // Equal bounds leave one accepted value: for adaptive_cascade_style, with bounds 1 and 1 and
      // fallback 0, only 1 survives.
      return (v < static_cast<int32_t>(k.low) || v > static_cast<int32_t>(k.high))
                 ? static_cast<int32_t>(k.fallback)
                 : v;
    case KeyRange::kOneOf:
      for (uint8_t i = 0; i < k.set_count; ++i) {
        if (k.set[i] == v) return v;
      }
      return static_cast<int32_t>(k.fallback);
  }
  return v;
}

// Defaults of the records, for the record keys.
struct DefaultRecords {
  PassSettings passes[kPassSettingsCount];
  DepthBridgeSettings bridges[kDepthBridgeCount];
  EnvironmentDetailSettings environment_detail;
};

// The records are filled on the first call and kept until the program ends, and the language makes
// that first initialisation thread-safe. Callers get a const reference into it. Cascade defaults
// are not here because kCascadeDefaults is already a compile-time constant.
const DefaultRecords& GetDefaultRecords() {
  static const DefaultRecords records = [] {
    DefaultRecords r{};
    InitDefaultPassSettings(r.passes);
    SetDefaultDepthBridges(r.bridges);
    r.environment_detail = DefaultEnvironmentDetailSettings();
    return r;
  }();
  return records;
}

// Finds the key among those of `reader`, converts its value and stores it into the instance's
// record (`record_of` gives the record of an instance index). Returns the key matched (also when
// its value did not convert) and whether the value was stored.
template <class RecordOf>
const ConfigKeyDesc* ReadRecordKey(KeyReader reader, std::string_view name, std::string_view value,
                                   RecordOf record_of, int32_t* index, bool* stored) {
  *stored = false;
  // Goes through the table in order and stops at the first match, so within one reader a name must
  // not fit two rows. MatchKeyName writes the index only on a match, so it belongs to the key
  // returned.
  for (const ConfigKeyDesc& k : kKeys) {
    if (k.reader != reader || !MatchKeyName(k, name, index)) continue;
    KeyValue v;
    // Both file bits are passed because these readers do not know which file the line came from. A
    // key then has its range applied if clamp_files names either file, and cascade keys, whose
    // mask is 0, stay raw. On failure the key is returned with stored still false, so a caller can
    // tell a bad value from an unknown name.
    if (!ConvertKeyValue(k, value, kFileMain | kFilePreset, &v)) return &k;
    // A key without a field, such as layer_%d_blend, has its value dropped but still counts as
    // stored. Its presence bit is therefore set by ReadPassSettingKey.
    if (k.record.kind != FieldKind::kNone) StoreKeyField(k.record, record_of(k, *index), v);
    *stored = true;
    return &k;
  }
  return nullptr;
}

}  // namespace

// Pairs each code of kHotkeyCodes with the label to show for it, in the same order.
const ToggleHotkey ToggleHotkeyTable[kToggleHotkeyCount] = {
    {0x00, "Unbound"}, {0x70, "F1"},     {0x71, "F2"},     {0x72, "F3"},       {0x73, "F4"},
    {0x74, "F5"},      {0x75, "F6"},     {0x76, "F7"},     {0x77, "F8"},       {0x78, "F9"},
    {0x79, "F10"},     {0x7A, "F11"},    {0x7B, "F12"},    {0x2D, "Insert"},   {0x2E, "Delete"},
    {0x24, "Home"},    {0x23, "End"},    {0x21, "Page Up"}, {0x22, "Page Down"}, {0x13, "Pause"},
};

// Code 0 also passes, since Unbound is a regular entry of the list. Modifiers are a key of their
// own and play no part here.
bool IsToggleHotkeyCode(int32_t code) {
  return std::find(std::begin(kHotkeyCodes), std::end(kHotkeyCodes), code) !=
         std::end(kHotkeyCodes);
}

std::span<const ConfigKeyDesc> ConfigKeyTable() { return kKeys; }

// Expects exactly one file bit. The first line picks the preset order for anything but the main
// file, but the check after it returns an empty span for the profile file or for a combination of
// bits.
std::span<const ConfigKeyDesc* const> TopLevelReadOrder(uint8_t file) {
  const KeyOrder& o = file == kFileMain ? kMainReadOrder : kPresetReadOrder;
  if (file != kFileMain && file != kFilePreset) return {};
  return {o.keys.data(), o.count};
}

// Unlike the read side this also has an order for the profile file. A combination of bits matches
// none of the comparisons and gives an empty span.
std::span<const ConfigKeyDesc* const> TopLevelWriteOrder(uint8_t file) {
  const KeyOrder* o = file == kFileMain     ? &kMainWriteOrder
                      : file == kFilePreset ? &kPresetWriteOrder
                      : file == kFileProfile ? &kProfileWriteOrder
                                             : nullptr;
  if (!o) return {};
  return {o->keys.data(), o->count};
}

// Sets the limit for the instance index in FormatKeyName, MatchKeyName and KeyDefault. A single
// key counts as one instance, so its only valid index is 0.
int32_t KeyInstanceCount(const ConfigKeyDesc& key) {
  switch (key.scope) {
    case KeyScope::kSingle:
      return 1;
    case KeyScope::kPerPass:
      return kPassSettingsCount;
    case KeyScope::kPerBridge:
      return kDepthBridgeCount;
    case KeyScope::kPerBand:
      return kCascadeBandCount;
  }
  return 0;
}

const char* CascadeBandName(int32_t band) {
  return band >= 0 && band < kCascadeBandCount ? kBandNames[band] : nullptr;
}

// Builds the concrete name from a zero-based index and returns its length without the terminator.
// Index 0 of layer_%d_blend gives layer_1_blend, which returns 13 and needs 14 bytes. A bad index
// or a buffer that is too small returns 0 and leaves the buffer as it was.
std::size_t FormatKeyName(const ConfigKeyDesc& key, int32_t index, char* buffer, std::size_t size) {
  if (index < 0 || index >= KeyInstanceCount(key) || size == 0) return 0;
  const PatternParts parts = SplitPattern(key);
  char middle[16];
  std::size_t middle_length = 0;
  if (key.scope == KeyScope::kPerBand) {
    const std::string_view band(kBandNames[index]);
    band.copy(middle, band.size());
    middle_length = band.size();
  } else if (key.scope != KeyScope::kSingle) {
    // Pass and bridge numbers in the files start at 1, while the arrays start at 0. MatchKeyName
    // subtracts the 1 again.
    middle_length = FormatInteger(middle, sizeof middle, index + 1);
  }
  const std::size_t length = parts.prefix.size() + middle_length + parts.suffix.size();
  // Checked before the first byte is copied, with one extra for the terminator, so a name is
  // written whole or not at all.
  if (length + 1 > size) return 0;
  char* out = buffer;
  out += parts.prefix.copy(out, parts.prefix.size());
  std::memcpy(out, middle, middle_length);
  out += middle_length;
  out += parts.suffix.copy(out, parts.suffix.size());
  *out = '\0';
  return length;
}

// The inverse of FormatKeyName: it accepts the names that function can produce and gives back the
// zero-based index. The index pointer may be null and is written only on success.
bool MatchKeyName(const ConfigKeyDesc& key, std::string_view name, int32_t* index) {
  const PatternParts parts = SplitPattern(key);
  if (key.scope == KeyScope::kSingle) {
    if (name != parts.prefix) return false;
    if (index) *index = 0;
    return true;
  }
  // At least one character must be left between the two parts. Without this check layer_blend
  // would pass the next test for layer_%d_blend, as the prefix layer_ and the suffix _blend would
  // share the same underscore. It also makes reading the first character of the middle valid
  // further down.
  if (name.size() <= parts.prefix.size() + parts.suffix.size()) return false;
  if (!name.starts_with(parts.prefix) || !name.ends_with(parts.suffix)) return false;
  // For the name layer_1_override_intensity the pattern layer_%d_intensity leaves 1_override as
  // the middle. That is longer than two characters and is refused, so the longer pattern gets its
  // key.
  const std::string_view middle =
      name.substr(parts.prefix.size(), name.size() - parts.prefix.size() - parts.suffix.size());
  int32_t found = -1;
  if (key.scope == KeyScope::kPerBand) {
    for (int32_t b = 0; b < kCascadeBandCount; ++b) {
      if (middle == kBandNames[b]) found = b;
    }
  } else {
    // Only the name the formatter produces: decimal digits without sign or leading zero.
    if (middle.size() > 2 || middle[0] == '0') return false;
    // No more than two digits get this far, so the sum cannot overflow. It also means that an
    // instance number above 99 could be written by the formatter but not matched here.
    int32_t number = 0;
    for (char c : middle) {
      if (c < '0' || c > '9') return false;
      number = number * 10 + (c - '0');
    }
    // The number in the name starts at 1, so layer_3 becomes index 2. A number above the instance
    // count leaves found at -1 and the name is refused.
    if (number >= 1 && number <= KeyInstanceCount(key)) found = number - 1;
  }
  if (found < 0) return false;
  if (index) *index = found;
  return true;
}

// Compares whole names in the file's read order. Pass, bridge, band and environment keys are not
// in that order and return null, as does any key the given file does not read.
const ConfigKeyDesc* FindTopLevelKey(std::string_view name, uint8_t file) {
  for (const ConfigKeyDesc* k : TopLevelReadOrder(file)) {
    if (name == k->name) return k;
  }
  return nullptr;
}

// Compares with the text in the table, so a repeated key is found by its pattern, such as
// layer_%d_blend. The concrete layer_1_blend returns null here and needs MatchKeyName.
const ConfigKeyDesc* FindKeyDesc(std::string_view name_or_pattern) {
  for (const ConfigKeyDesc& k : kKeys) {
    if (name_or_pattern == k.name) return &k;
  }
  return nullptr;
}

// Sets either the integer or the float member, depending on how the key is read, and the field
// kind must later pick the same one. When it returns false the output is untouched, so the caller
// can keep the earlier value. Strict booleans and kDecimal keys return true even for text that
// does not parse.
bool ConvertKeyValue(const ConfigKeyDesc& k, std::string_view value, uint8_t file, KeyValue* out) {
  // One shared bit is enough. The balance keys clamp only for presets: 5 for balance_pass_halo
  // stays 5 when read from the main file and is limited to 2 from a preset.
  const bool clamp = (k.clamp_files & file) != 0;
  switch (k.read) {
    case KeyRead::kInt: {
      int32_t v = 0;
      if (!ParseCInt(value, &v)) return false;
      out->i = clamp ? IntRange(k, v) : v;
      return true;
    }
    case KeyRead::kBool: {
      int32_t v = 0;
      if (!ParseCInt(value, &v)) return false;
      // Any non-zero number counts as on, so 2 and -1 are stored as 1. Ranges are not looked at
      // for booleans.
      out->i = v != 0 ? 1 : 0;
      return true;
    }
    case KeyRead::kStrictBool:
      out->i = ParseStrictBool(value);
      return true;
    case KeyRead::kDecimal: {
      uint32_t v = 0;
      // The range is checked here whatever clamp_files says, and bad text or a number out of range
      // gives the fallback, not a failure. The upper bound of menu_accent_rgb, 16777215, is one
      // below 2 to the power of 24, so a float holds it exactly.
      const bool ok = ParseDecimalUnsigned(value, static_cast<uint32_t>(k.high), &v) &&
                      v >= static_cast<uint32_t>(k.low);
      out->i = ok ? static_cast<int32_t>(v) : static_cast<int32_t>(k.fallback);
      return true;
    }
    case KeyRead::kFloat:
    case KeyRead::kFloatDiscarded: {
      float v = 0.0f;
      if (!ParseCFloat(value, &v)) return false;
      // Only the kClamp range has a meaning for floats; another kind of range would leave the
      // value unchanged.
      if (clamp && k.range == KeyRange::kClamp) v = ClampToRange(v, k.low, k.high, k.non_finite);
      out->f = v;
      return true;
    }
    case KeyRead::kPassTenths: {
      float v = 0.0f;
      // Infinity and NaN are refused here, so the key counts as not converted, unlike other float
      // keys, which have a replacement value for them.
      if (!ParseCFloat(value, &v) || !std::isfinite(v)) return false;
      // floor(value x 10 + 0.5), each step rounded to float.
      float tenths = v * 10.0f;
      // The bounds that follow are in tenths and not in file units. A value of 2.34 gives 23.4,
      // then 23.9, and is stored as 23; 0.5 gives 5 and is raised to the lower bound of 10, which
      // is 1.0.
      tenths = tenths + 0.5f;
      tenths = std::floor(tenths);
      // The limits apply for each file, and must come before the cast. A huge finite value can
      // become infinite when multiplied by 10, and converting that to an integer is undefined;
      // here it ends at 300.
      if (!(tenths >= k.low)) tenths = k.low;
      if (tenths > k.high) tenths = k.high;
      out->i = static_cast<int32_t>(tenths);
      return true;
    }
    case KeyRead::kText:
      // Text has no place in a KeyValue, so such a key always reports that it did not convert.
      return false;
  }
  return false;
}

// Top-level keys take the default from their descriptor, the other families read it out of a
// default record. Returns false for an index out of range, for a top-level key without a default,
// and for a key without a record field, such as layer_%d_blend.
bool KeyDefault(const ConfigKeyDesc& key, int32_t index, KeyValue* out) {
  if (index < 0 || index >= KeyInstanceCount(key)) return false;
  const void* record = nullptr;
  switch (key.reader) {
    case KeyReader::kTopLevel:
    case KeyReader::kResidualControls:
    case KeyReader::kNone: {
      if ((key.flags & kKeyHasDefault) == 0) return false;
      // The pass amount is held in tenths.
      out->i = key.read == KeyRead::kPassTenths
                   ? static_cast<int32_t>(std::floor(key.default_value * 10.0f + 0.5f))
                   : static_cast<int32_t>(key.default_value);
      out->f = key.default_value;
      return true;
    }
    case KeyReader::kCascade:
      // Band offsets count from one CascadeBand, so the record has to be the band itself. The
      // global cascade keys use offsets from the whole settings object.
      record = key.scope == KeyScope::kPerBand
                   ? static_cast<const void*>(&kCascadeDefaults.bands[index])
                   : static_cast<const void*>(&kCascadeDefaults);
      break;
    case KeyReader::kEnvironmentDetail:
      record = &GetDefaultRecords().environment_detail;
      break;
    case KeyReader::kDepthBridge:
      record = &GetDefaultRecords().bridges[index];
      break;
    case KeyReader::kPass:
      record = &GetDefaultRecords().passes[index];
      break;
  }
  if (key.record.kind == FieldKind::kNone) return false;
  *out = LoadKeyField(key.record, record);
  return true;
}

// The field kind decides whether value.i or value.f is used, so the value must come from a key
// whose reading fills that member. The record must be the type the offset was taken from, since
// nothing here can check it. A field of kind kNone writes nothing.
void StoreKeyField(FieldRef field, void* record, const KeyValue& value) {
  switch (field.kind) {
    case FieldKind::kNone:
      return;
    case FieldKind::kInt32:
      StoreRaw<int32_t>(record, field.offset, value.i);
      return;
    case FieldKind::kUint32:
      StoreRaw<uint32_t>(record, field.offset, static_cast<uint32_t>(value.i));
      return;
    case FieldKind::kByte:
      // Keeps the low 8 bits only, so a larger number would wrap and not be limited. The range has
      // to be applied beforehand.
      StoreRaw<uint8_t>(record, field.offset, static_cast<uint8_t>(value.i));
      return;
    case FieldKind::kFloat:
      StoreRaw<float>(record, field.offset, value.f);
      return;
    case FieldKind::kThousandths:
      StoreRaw<int32_t>(record, field.offset, ToLiveThousandths(value.f));
      return;
  }
}

// Integer and thousandths members of the live record go through StoreLiveInt, where StoreKeyField
// would copy bytes. The other kinds fall back to StoreKeyField.
void StoreLiveKeyField(FieldRef field, LiveSettingsRecord& live, const KeyValue& value) {
  // The pointer is formed for any kind but used only in the two cases whose member is an int32_t.
  int32_t* member = reinterpret_cast<int32_t*>(reinterpret_cast<unsigned char*>(&live) + field.offset);
  switch (field.kind) {
    case FieldKind::kInt32:
      StoreLiveInt(*member, value.i);
      return;
    case FieldKind::kThousandths:
      StoreLiveInt(*member, ToLiveThousandths(value.f));
      return;
    default:
      StoreKeyField(field, &live, value);
      return;
  }
}

// Reads back what StoreKeyField wrote, into the member that belongs to the kind. A kNone field
// returns the value as it was constructed, which cannot be told apart from a stored one, so
// KeyDefault checks the kind first.
KeyValue LoadKeyField(FieldRef field, const void* record) {
  KeyValue v;
  switch (field.kind) {
    case FieldKind::kNone:
      break;
    case FieldKind::kInt32:
      v.i = LoadRaw<int32_t>(record, field.offset);
      break;
    case FieldKind::kUint32:
      v.i = static_cast<int32_t>(LoadRaw<uint32_t>(record, field.offset));
      break;
    case FieldKind::kByte:
      v.i = LoadRaw<uint8_t>(record, field.offset);
      break;
    case FieldKind::kFloat:
      v.f = LoadRaw<float>(record, field.offset);
      break;
    case FieldKind::kThousandths:
      // Fills both members: a stored 650 gives i as 650 and f as 0.65. Storing the result again
      // uses f, so the scaling by 1000 is not applied twice.
      v.i = LoadRaw<int32_t>(record, field.offset);
      v.f = static_cast<float>(v.i) / 1000.0f;
      break;
  }
  return v;
}

// Overwrites only the members that a top-level key with a default points to and leaves the rest of
// the profile alone. Passes, bridges, the cascade and environment detail therefore need their own
// initialisation.
void ApplyTopLevelDefaults(SettingsProfile& profile) {
  for (const ConfigKeyDesc& k : kKeys) {
    KeyValue v;
    if (IsTopLevel(k) && k.profile.kind != FieldKind::kNone && KeyDefault(k, 0, &v)) {
      StoreKeyField(k.profile, &profile, v);
    }
  }
}

// Same walk as for the profile but through the live fields, which cover more keys, among them arm
// and toggle_hotkey_vk. LIVE_MILLI members are scaled on the way in by the field kind.
void ApplyTopLevelDefaults(LiveSettingsRecord& live) {
  for (const ConfigKeyDesc& k : kKeys) {
    KeyValue v;
    if (IsTopLevel(k) && k.live.kind != FieldKind::kNone && KeyDefault(k, 0, &v)) {
      StoreKeyField(k.live, &live, v);
    }
  }
}

// Returns true only when a value was stored, so an unknown key and a known key with unreadable
// text look the same to the caller. Values go in without their range applied, so the record may
// hold numbers outside it until it is normalised.
bool ReadCascadeSettingKey(std::string_view key, std::string_view value,
                           AdaptiveCascadeSettings& cascade) {
  int32_t index = 0;
  bool stored = false;
  ReadRecordKey(
      KeyReader::kCascade, key, value,
      [&](const ConfigKeyDesc& k, int32_t i) -> void* {
        // A band key matched at index 2 has to be stored in bands[2], as its offset is relative to
        // that element. For the global keys the index is 0 and unused.
        if (k.scope == KeyScope::kPerBand) return &cascade.bands[i];
        return &cascade;
      },
      &index, &stored);
  return stored;
}

// The presence mask may be null. The masks of this family end at 128, so the narrowing to 32 bits
// loses nothing.
bool ReadEnvironmentDetailKey(std::string_view key, std::string_view value,
                              EnvironmentDetailSettings& record, uint32_t* presence) {
  int32_t index = 0;
  bool stored = false;
  const ConfigKeyDesc* k = ReadRecordKey(
      KeyReader::kEnvironmentDetail, key, value,
      [&](const ConfigKeyDesc&, int32_t) -> void* { return &record; }, &index, &stored);
  // When stored is true a key was matched, so k is not null here. The bit is added to what earlier
  // lines set, and the caller has to clear the mask before the first one.
  if (stored && presence) *presence |= static_cast<uint32_t>(k->presence);
  return stored;
}

// Each bridge has its own presence mask, picked by the index found in the name. A value that did
// not convert leaves both the bridge and its mask unchanged.
bool ReadDepthBridgeKey(std::string_view key, std::string_view value,
                        DepthBridgeSettings (&bridges)[kDepthBridgeCount],
                        BridgeKeyPresence (*presence)[kDepthBridgeCount]) {
  int32_t index = 0;
  bool stored = false;
  const ConfigKeyDesc* k = ReadRecordKey(
      KeyReader::kDepthBridge, key, value,
      [&](const ConfigKeyDesc&, int32_t i) -> void* { return &bridges[i]; }, &index, &stored);
  if (stored && presence) (*presence)[index] |= static_cast<BridgeKeyPresence>(k->presence);
  return stored;
}

// The two output pointers are optional. The function only ever adds to them, so a caller can pass
// the same ones for all lines of a file and must reset them before the first.
bool ReadPassSettingKey(std::string_view key, std::string_view value,
                        PassSettings (&passes)[kPassSettingsCount], int32_t* any_key,
                        PassKeyPresence (*presence)[kPassSettingsCount]) {
  int32_t index = 0;
  bool stored = false;
  const ConfigKeyDesc* k = ReadRecordKey(
      KeyReader::kPass, key, value,
      [&](const ConfigKeyDesc&, int32_t i) -> void* { return &passes[i]; }, &index, &stored);
  if (!stored) return false;
  // Set to 1 by any stored pass key and not cleared here, so it tells after the loop whether the
  // file had at least one.
  if (any_key) *any_key = 1;
  // All bits of the descriptor are set at once: layer_2_intensity marks bits 34 and 7 in the
  // second mask.
  if (presence) (*presence)[index] |= k->presence;
  return true;
}

// Returns true as soon as the name matches, even if the value did not convert, unlike the other
// record readers. A caller can then treat the line as handled, and the control keeps its earlier
// value apart from the sanitising.
bool ReadResidualControlKey(std::string_view key, std::string_view value,
                            ResidualControls& controls) {
  int32_t index = 0;
  bool stored = false;
  const ConfigKeyDesc* k = ReadRecordKey(
      KeyReader::kResidualControls, key, value,
      [&](const ConfigKeyDesc&, int32_t) -> void* { return &controls; }, &index, &stored);
  if (!k) return false;
  // Runs over all the controls, not only the one just read, and also after a failed conversion.
  controls = SanitizeResidualControls(controls);
  return true;
}

// Applies the range whatever clamp_files says, which lets a caller limit values that
// ConvertKeyValue left raw, such as those of the cascade keys.
int32_t ApplyKeyIntRange(const ConfigKeyDesc& key, int32_t value) { return IntRange(key, value); }

// The float counterpart, with the same disregard for clamp_files. Only kClamp changes the value;
// any other range kind hands it back as it came, including non-finite input.
float ApplyKeyFloatRange(const ConfigKeyDesc& key, float value) {
  return key.range == KeyRange::kClamp ? ClampToRange(value, key.low, key.high, key.non_finite) : value;
}

}  // namespace qvn
