// The configuration key table: every key of the configuration file and of the preset and profile
// files, described once. Each description gives the key's name (or its per-pass, per-bridge or
// per-band pattern), which files carry it, how its value is read, its default, its range, its
// non-finite fallback, its presence bits, the record member it fills and how the writer writes
// it. The loader, the preset reader, the writer and the record readers below all work from it.
// Platform-neutral.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "gpu/cascade_settings.h"
#include "host/config/settings_records.h"

namespace qvn {

// Files (bit mask).
constexpr uint8_t kFileMain = 1;     // quorvane.cfg
constexpr uint8_t kFilePreset = 2;   // presets and profiles
constexpr uint8_t kFileProfile = 4;  // written into profiles only, after the preset text

// Candidate key names are built into buffers of this size; every name fits.
constexpr std::size_t kKeyNameBufferSize = 96;

enum class KeyScope : uint8_t {
  kSingle,     // one key
  kPerPass,    // "%d" is the pass number 1 to 30
  kPerBridge,  // "%d" is the bridge number 1 to 29
  kPerBand,    // "%s" is the cascade band name
};

// The code that reads the key.
enum class KeyReader : uint8_t {
  kTopLevel,           // the loader's and the preset reader's own key list
  kResidualControls,   // ReadResidualControlKey
  kCascade,            // ReadCascadeSettingKey
  kEnvironmentDetail,  // ReadEnvironmentDetailKey
  kDepthBridge,        // ReadDepthBridgeKey
  kPass,               // ReadPassSettingKey
  kNone,               // not read by any loader
};

// How the value text converts.
enum class KeyRead : uint8_t {
  kInt,             // C "%d"
  kFloat,           // C "%f"
  kBool,            // "%d", non-zero is 1
  kStrictBool,      // 1 only for a lone integer 1; always converts
  kDecimal,         // base-10 digits only; any failure takes the fallback; always converts
  kPassTenths,      // "%f", then floor(value x 10 + 0.5) in float arithmetic, clamped to the
                    // range; a non-finite value does not convert
  kFloatDiscarded,  // "%f", the value is not stored
  kText,            // free text, never converted
};

// The range applied while reading (in the files of `clamp_files`).
enum class KeyRange : uint8_t {
  kNone,
  kClamp,        // held inside [low, high]; for floats a non-finite value takes `non_finite`
  kUnsignedMax,  // compared as unsigned: above `high` (so every negative value) takes `fallback`
  kInRangeElse,  // outside [low, high] takes `fallback`
  kOneOf,        // a value not in `set` takes `fallback`
};

enum class WriteFormat : uint8_t {
  kNone,
  kInteger,  // "%d", "%ld", "%u"
  kFixed1,   // "%.1f" (the pass amount, tenths / 10.0)
  kFixed3,   // "%.3f"
  kFixed4,   // "%.4f"
  kFixed6,   // "%.6f"
  kText,     // "%s"
};

// Storage of a member.
enum class FieldKind : uint8_t {
  kNone,
  kInt32,
  kUint32,
  kByte,
  kFloat,
  kThousandths,  // int32 holding value x 1000 + 0.5, truncated
};

struct FieldRef {
  FieldKind kind;
  uint32_t offset;  // byte offset in its record
};

// Key flags.
constexpr uint8_t kKeyPresetPresence = 1;  // the preset reader records whether the key occurred
constexpr uint8_t kKeyRestartOnly = 2;     // takes effect at the next start of the process
constexpr uint8_t kKeyHasDefault = 4;      // `default_value` holds the key's default
// A non-finite value takes the default of the same field of the same instance (cascade keys; the
// normaliser applies it, as it applies their range).
constexpr uint8_t kKeyNonFiniteDefault = 8;

struct ConfigKeyDesc {
  const char* name;  // exact name, or a pattern with one "%d" or "%s"
  KeyScope scope;
  KeyReader reader;
  uint8_t read_files;   // files whose loader reads the key
  uint8_t clamp_files;  // files in which the range is applied while reading
  uint8_t write_files;  // writer modes that write the key
  KeyRead read;
  KeyRange range;
  float low;
  float high;
  float fallback;    // result for an out-of-range integer
  float non_finite;  // result for NaN or an infinity (float reads with kClamp)
  const int32_t* set;  // kOneOf
  uint8_t set_count;
  uint8_t flags;
  float default_value;  // top-level keys; record keys take theirs from the default records
  uint64_t presence;     // PassKeyPresence, BridgeKeyPresence, Environment Detail or balance bits
  FieldRef live;     // member of LiveSettingsRecord (top-level keys)
  FieldRef profile;  // member of SettingsProfile (top-level keys)
  FieldRef record;   // member of the pass, bridge, Environment Detail, cascade or band record
  WriteFormat format;
  uint8_t preset_read_rank;   // place in the preset reader's match order (0: not read)
  uint8_t main_write_rank;    // place in the main-mode writer's top-level lines (0: not written)
  uint8_t preset_write_rank;  // place in the preset-mode writer's top-level lines (0: not written)
};

// The whole table. Top-level keys come first in the main loader's match order, then the
// Environment Detail keys, the preset-only keys, the cascade keys (globals, then band fields),
// the per-pass keys (the twelve written ones first, in writing order) and the per-bridge keys.
std::span<const ConfigKeyDesc> ConfigKeyTable();

// The top-level keys (reader kTopLevel or kResidualControls) a file's loader tries, in its match
// order; and those the writer writes in a mode, in writing order.
std::span<const ConfigKeyDesc* const> TopLevelReadOrder(uint8_t file);
std::span<const ConfigKeyDesc* const> TopLevelWriteOrder(uint8_t file);

// Number of keys a description stands for: 1, 30, 29 or 4.
int32_t KeyInstanceCount(const ConfigKeyDesc& key);
// The key name of one instance (index 0-based) into `buffer`; returns its length, 0 when the
// index is outside the key's instances or the buffer too small. The name is NUL-terminated.
std::size_t FormatKeyName(const ConfigKeyDesc& key, int32_t index, char* buffer, std::size_t size);
// True when `name` is an instance of `key`; `index` receives its 0-based index.
bool MatchKeyName(const ConfigKeyDesc& key, std::string_view name, int32_t* index);
// Band names in band order: "foundation", "meso", "fine", "micro".
const char* CascadeBandName(int32_t band);

// The top-level key the loader of `file` matches `name` to, or null.
const ConfigKeyDesc* FindTopLevelKey(std::string_view name, uint8_t file);
// The key description by exact name or pattern text, or null (for code and tests that need a
// key's rules).
const ConfigKeyDesc* FindKeyDesc(std::string_view name_or_pattern);

// A converted value: `i` for integer and boolean reads and the pass tenths, `f` for floats.
struct KeyValue {
  int32_t i = 0;
  float f = 0.0f;
};

// Converts a value text by the key's read rule, then applies its range when `file` is one the key
// is clamped in. False when the text does not convert (the key then counts as absent).
bool ConvertKeyValue(const ConfigKeyDesc& key, std::string_view value, uint8_t file, KeyValue* out);

// A key's read range applied to an integer or float value (the clamp, the unsigned bound, the
// in-range test or the value set, with their fallbacks); for use on values that did not come
// straight from the text, such as values the loader publishes again or the writer writes.
int32_t ApplyKeyIntRange(const ConfigKeyDesc& key, int32_t value);
float ApplyKeyFloatRange(const ConfigKeyDesc& key, float value);

// The key's default (for record keys: of the instance `index`). False when the key has none.
bool KeyDefault(const ConfigKeyDesc& key, int32_t index, KeyValue* out);

// Stores a converted value into the member `field` of `record` (integers into integer members,
// floats into float and thousandths members), and reads one back the same way.
void StoreKeyField(FieldRef field, void* record, const KeyValue& value);
KeyValue LoadKeyField(FieldRef field, const void* record);
// The same into a member of the live settings: 32-bit integer and thousandths members are
// stored atomically (readers outside SettingsLock load them with LoadLiveInt).
void StoreLiveKeyField(FieldRef field, LiveSettingsRecord& live, const KeyValue& value);

// Writes the defaults of the top-level keys into the members of a profile or of the live settings.
void ApplyTopLevelDefaults(SettingsProfile& profile);
void ApplyTopLevelDefaults(LiveSettingsRecord& live);

// ---- Record key readers ----
// Each takes the key text (the bytes before the first "=") and the value text of one line and
// returns true when it recognised the key with a convertible value and stored it.

// The 13 global keys and the ten keys of each band; stores the raw value (normalising is left to
// NormalizeCascadeSettings).
bool ReadCascadeSettingKey(std::string_view key, std::string_view value,
                           AdaptiveCascadeSettings& cascade);
// The eight Environment Detail keys, clamped; ORs the key's bit into `presence` when given.
bool ReadEnvironmentDetailKey(std::string_view key, std::string_view value,
                              EnvironmentDetailSettings& record, uint32_t* presence);
// The seven keys of each bridge 1 to 29, clamped; ORs the bit into that bridge's presence.
bool ReadDepthBridgeKey(std::string_view key, std::string_view value,
                        DepthBridgeSettings (&bridges)[kDepthBridgeCount],
                        BridgeKeyPresence (*presence)[kDepthBridgeCount]);
// The 34 keys of each pass 1 to 30, clamped; sets `any_key` to 1 and ORs the key's bits into that
// pass's presence when given.
bool ReadPassSettingKey(std::string_view key, std::string_view value,
                        PassSettings (&passes)[kPassSettingsCount], int32_t* any_key,
                        PassKeyPresence (*presence)[kPassSettingsCount]);
// "residual_shadow_multiplier", "residual_light_multiplier", "glow_suppression": stores the
// converted value, then sanitises all three together; true for these names even when the value
// did not convert.
bool ReadResidualControlKey(std::string_view key, std::string_view value,
                            ResidualControls& controls);

// ---- The toggle hotkey ----

struct ToggleHotkey {
  int32_t code;  // virtual-key code
  const char* name;
};
constexpr int32_t kToggleHotkeyCount = 20;
extern const ToggleHotkey ToggleHotkeyTable[kToggleHotkeyCount];
bool IsToggleHotkeyCode(int32_t code);

}  // namespace qvn
