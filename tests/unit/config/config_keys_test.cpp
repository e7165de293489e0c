/*
 * Checks the table that describes the configuration keys, and the readers driven by it.
 * AllInstances expands each description into its concrete names; ReadLine then passes a name and
 * value through the readers in file order into a Targets object, and StoredValue and
 * StoredPresence look up what arrived. The main file stores top-level keys in the live record and
 * the preset file in a profile, so most checks run for both. Much of the checking loops over the
 * table itself, so a new key is covered at once, but the pinned counts, sizes and masks have to be
 * updated by hand.
 */
#include "host/config/config_keys.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "host/config/config_number.h"

namespace qvn {
namespace {

// One expanded key.
struct Instance {
  // Points into the table and is later compared by address with its entries, so ConfigKeyTable()
  // must hand out the same lasting storage on each call.
  const ConfigKeyDesc* key;
  // Zero-based, whereas numbers in key names start at 1: layer_30 has index 29.
  int32_t index;
  std::string name;
};

// A name that cannot be formatted is reported here and kept as an empty string, so the expansion
// goes on and its size still matches the table.
std::vector<Instance> AllInstances() {
  std::vector<Instance> out;
  for (const ConfigKeyDesc& k : ConfigKeyTable()) {
    for (int32_t i = 0; i < KeyInstanceCount(k); ++i) {
      char name[kKeyNameBufferSize];
      // The result is the length without the terminator, and 0 means failure.
      const std::size_t n = FormatKeyName(k, i, name, sizeof name);
      EXPECT_NE(0u, n) << k.name << " " << i;
      out.push_back({&k, i, std::string(name, n)});
    }
  }
  return out;
}

// Takes the pattern as it stands in the table, such as "layer_%d_intensity". An unknown name fails
// the test but still yields a valid reference to a static empty description, so the caller does
// not dereference null.
const ConfigKeyDesc& Key(const char* name) {
  const ConfigKeyDesc* k = FindKeyDesc(name);
  EXPECT_NE(nullptr, k) << name;
  static const ConfigKeyDesc kMissing{};
  return k ? *k : kMissing;
}

TEST(ConfigKeys, TableExpandsToUniqueNamesThatFitTheNameBuffer) {
  const std::vector<Instance> all = AllInstances();
  // 52 top-level, 8 Environment Detail, 2 preset-only, 13 + 40 cascade, 30 x 34 pass and
  // 29 x 7 bridge keys.
  EXPECT_EQ(52u + 8 + 2 + 53 + 30 * 34 + 29 * 7, all.size());
  // The sum above is 115 single and cascade keys, 1020 pass keys and 203 bridge keys, 1338 in all.
  std::set<std::string> names;
  for (const Instance& in : all) {
    EXPECT_TRUE(names.insert(in.name).second) << "duplicate " << in.name;
    // Strictly less, because the terminator needs a byte too.
    EXPECT_LT(in.name.size(), kKeyNameBufferSize) << in.name;
    // Every name matches its own description, as the same instance, and no other description.
    for (const ConfigKeyDesc& other : ConfigKeyTable()) {
      // -1 is no valid index, so a match that forgets to report its instance fails the comparison
      // below.
      int32_t index = -1;
      const bool match = MatchKeyName(other, in.name, &index);
      if (&other == in.key) {
        EXPECT_TRUE(match) << in.name;
        EXPECT_EQ(in.index, index) << in.name;
      } else {
        EXPECT_FALSE(match) << in.name << " also matches " << other.name;
      }
    }
  }
  // The highest instance numbers are spelled out here because the loop above would accept any
  // numbering that formatting and matching agree on.
  EXPECT_EQ(1u, names.count("layer_30_edge_protection"));
  EXPECT_EQ(1u, names.count("depth_bridge_29_edge_protection"));
  EXPECT_EQ(1u, names.count("adaptive_cascade_micro_contribution_headroom"));
}

TEST(ConfigKeys, NamesOutsideTheInstancesAreNotMatched) {
  // The number must be written exactly as the formatter writes it. Leading zeros, a sign, stray
  // spaces, another case or a number past 30 would otherwise let two spellings reach one setting.
  for (const char* name : {"layer_31_intensity", "layer_0_intensity", "layer_01_intensity",
                           "layer_+1_intensity", "layer__intensity", "layer_100_intensity",
                           "layer_1_intensity ", " layer_1_intensity", "Layer_1_intensity"}) {
    EXPECT_FALSE(MatchKeyName(Key("layer_%d_intensity"), name, nullptr)) << name;
  }
  // Bridges end at 29, one fewer than the passes.
  for (const char* name : {"depth_bridge_30_enabled", "depth_bridge_0_enabled"}) {
    EXPECT_FALSE(MatchKeyName(Key("depth_bridge_%d_enabled"), name, nullptr)) << name;
  }
  for (const char* name : {"adaptive_cascade_Micro_gain", "adaptive_cascade_extra_gain",
                           "adaptive_cascade__gain"}) {
    EXPECT_FALSE(MatchKeyName(Key("adaptive_cascade_%s_gain"), name, nullptr)) << name;
  }
  int32_t index = -1;
  EXPECT_TRUE(MatchKeyName(Key("layer_%d_intensity"), "layer_30_intensity", &index));
  EXPECT_EQ(29, index);
  // "layer_1_intensity" needs 17 characters and a terminator; a name that does not fit is refused
  // with 0 and not cut short, since a shortened key could not be read back.
  char small[8];
  EXPECT_EQ(0u, FormatKeyName(Key("layer_%d_intensity"), 0, small, sizeof small));
  EXPECT_EQ(0u, FormatKeyName(Key("layer_%d_intensity"), 30, small, sizeof small));
}

// The orders are built from ranks; gaps or repeats would drop or duplicate keys.
TEST(ConfigKeys, MatchAndWriteOrdersHoldEachKeyOnce) {
  // The first and last names anchor each order. A main file is read with 52 top-level keys but
  // written with 47, so the two orders cannot stand in for each other.
  const struct {
    std::span<const ConfigKeyDesc* const> order;
    std::size_t size;
    const char* first;
    const char* last;
  } orders[] = {
      {TopLevelReadOrder(kFileMain), 52, "config_schema", "detail_color_coupling"},
      {TopLevelReadOrder(kFilePreset), 36, "preset_schema", "detail_color_coupling"},
      {TopLevelWriteOrder(kFileMain), 47, "config_schema", "glow_suppression"},
      {TopLevelWriteOrder(kFilePreset), 36, "preset_schema", "glow_suppression"},
      {TopLevelWriteOrder(kFileProfile), 1, "profile_display_name", "profile_display_name"},
  };
  for (const auto& o : orders) {
    // Stops here on a wrong size, as front() and back() below are undefined on an empty order.
    ASSERT_EQ(o.size, o.order.size()) << o.first;
    EXPECT_STREQ(o.first, o.order.front()->name);
    EXPECT_STREQ(o.last, o.order.back()->name);
    // The set is of addresses, so a description listed twice makes it smaller than the order.
    std::set<const ConfigKeyDesc*> seen(o.order.begin(), o.order.end());
    EXPECT_EQ(o.order.size(), seen.size()) << o.first;
  }
  // Main-mode writing covers every line of a saved configuration file: 663.
  std::size_t main_lines = TopLevelWriteOrder(kFileMain).size();
  std::size_t preset_lines = TopLevelWriteOrder(kFilePreset).size();
  for (const ConfigKeyDesc& k : ConfigKeyTable()) {
    // These keys are already counted through TopLevelWriteOrder. The rest add 616 lines to either
    // file: 47 + 616 = 663 and 36 + 616 = 652.
    if (k.reader == KeyReader::kTopLevel || k.reader == KeyReader::kResidualControls) continue;
    if (k.write_files & kFileMain) main_lines += static_cast<std::size_t>(KeyInstanceCount(k));
    if (k.write_files & kFilePreset) preset_lines += static_cast<std::size_t>(KeyInstanceCount(k));
  }
  EXPECT_EQ(663u, main_lines);
  EXPECT_EQ(652u, preset_lines);
}

// Completeness is judged from these bits; a wrong or repeated bit would make files incomplete.
TEST(ConfigKeys, PresenceBitsCoverTheCompletenessMasks) {
  // One accumulator per presence word. Bits need to be unique only within a word, so a pass key
  // and a bridge key may share a bit number.
  uint64_t pass_bits = 0, bridge_bits = 0, environment_bits = 0, balance_bits = 0;
  int pass_bit_count = 0;
  for (const ConfigKeyDesc& k : ConfigKeyTable()) {
    switch (k.reader) {
      case KeyReader::kPass:
        EXPECT_EQ(0u, pass_bits & k.presence) << k.name;
        pass_bits |= k.presence;
        // Bits are counted, not keys, because one key may carry several: layer_%d_intensity sets
        // bits 7 and 34.
        pass_bit_count += std::popcount(k.presence);
        break;
      case KeyReader::kDepthBridge:
        EXPECT_EQ(0u, bridge_bits & k.presence) << k.name;
        bridge_bits |= k.presence;
        break;
      case KeyReader::kEnvironmentDetail:
        EXPECT_EQ(0u, environment_bits & k.presence) << k.name;
        environment_bits |= k.presence;
        break;
      // The remaining readers share one word; any bit other than the six balance ones would show
      // up in the final mask.
      default:
        EXPECT_EQ(0u, balance_bits & k.presence) << k.name;
        balance_bits |= k.presence;
    }
  }
  // Bit 43 is named separately from the two completeness masks, and some pass key has to carry it
  // as well.
  EXPECT_EQ(kPassKeysLegacyComplete | kPassKeysComplete | (uint64_t{1} << 43), pass_bits);
  // 39 bits are spread over 34 pass keys, so some keys count towards more than one of them.
  EXPECT_EQ(27 + 12, pass_bit_count);
  EXPECT_EQ(kBridgeKeysComplete, bridge_bits);
  EXPECT_EQ(kEnvironmentDetailKeysComplete, environment_bits);
  EXPECT_EQ(0x3Fu, balance_bits);  // auto_balance_profile and the five balance values
}

// ---- Reading ----

// Where the keys of one line end up: the members of a main-file image, a profile and the records.
struct Targets {
  LiveSettingsRecord live;
  SettingsProfile profile;
  AdaptiveCascadeSettings cascade;
  EnvironmentDetailSettings environment;
  // Presence words start at zero, unlike the records, so that after one line they hold just the
  // bits of that line.
  uint32_t environment_presence = 0;
  DepthBridgeSettings bridges[kDepthBridgeCount];
  BridgeKeyPresence bridge_presence[kDepthBridgeCount] = {};
  PassSettings passes[kPassSettingsCount];
  PassKeyPresence pass_presence[kPassSettingsCount] = {};
  // Becomes 1 once a pass key has been taken, whichever pass it names.
  int32_t any_pass_key = 0;

  // Two fresh objects hold identical records, which lets a test compare against an untouched one.
  // Read as a float the pattern is about -2.9e-16 and not a NaN, so an unchanged float still
  // equals itself.
  Targets() {
    // A pattern no read produces, so that every store is visible.
    std::memset(static_cast<void*>(&live), 0xA5, sizeof live);
    // The cast to void* tells the compiler that overwriting a class object byte by byte is
    // intended.
    std::memset(static_cast<void*>(&profile), 0xA5, sizeof profile);
    std::memset(static_cast<void*>(&cascade), 0xA5, sizeof cascade);
    std::memset(static_cast<void*>(&environment), 0xA5, sizeof environment);
    std::memset(static_cast<void*>(bridges), 0xA5, sizeof bridges);
    std::memset(static_cast<void*>(passes), 0xA5, sizeof passes);
  }
};

// One line through the readers of a file, in the file's order; returns the reader that took it.
std::optional<KeyReader> ReadLine(uint8_t file, std::string_view key, std::string_view value,
                                  Targets& t) {
  // Top-level keys come first. One whose value does not convert is not rejected at once but falls
  // through to the record readers.
  if (const ConfigKeyDesc* k = FindTopLevelKey(key, file)) {
    // Residual controls bypass ConvertKeyValue and StoreKeyField: their reader gets the whole
    // group, as the values are sanitised together.
    if (k->reader == KeyReader::kResidualControls) {
      ResidualControls& controls =
          file == kFileMain ? t.live.residual_controls : t.profile.residual;
      return ReadResidualControlKey(key, value, controls) ? std::optional(k->reader) : std::nullopt;
    }
    KeyValue v;
    if (ConvertKeyValue(*k, value, file, &v)) {
      // One description holds a field for each destination; using the wrong one would apply an
      // offset meant for another record.
      const FieldRef field = file == kFileMain ? k->live : k->profile;
      // A key may have no member in this destination. Its line still counts as taken, since the
      // caller deals with the converted value itself.
      if (field.kind != FieldKind::kNone)
        StoreKeyField(
            field, file == kFileMain ? static_cast<void*>(&t.live) : static_cast<void*>(&t.profile),
            v);
      return KeyReader::kTopLevel;
    }
  }
  // From here on the file kind no longer matters: these readers fill the same record types for
  // main and preset files.
  if (ReadCascadeSettingKey(key, value, t.cascade)) return KeyReader::kCascade;
  if (ReadEnvironmentDetailKey(key, value, t.environment, &t.environment_presence)) {
    return KeyReader::kEnvironmentDetail;
  }
  if (ReadDepthBridgeKey(key, value, t.bridges, &t.bridge_presence)) return KeyReader::kDepthBridge;
  if (ReadPassSettingKey(key, value, t.passes, &t.any_pass_key, &t.pass_presence)) {
    return KeyReader::kPass;
  }
  return std::nullopt;
}

// A value text inside the key's range (so no clamp applies) and what it reads as.
std::string SampleValue(const ConfigKeyDesc& k, KeyValue* expected) {
  switch (k.read) {
    case KeyRead::kBool:
    case KeyRead::kStrictBool:
      expected->i = 1;
      return "1";
    case KeyRead::kDecimal:
      expected->i = 123456;
      return "123456";
    // Stored in tenths, so 2.5 is expected as 25.
    case KeyRead::kPassTenths:
      expected->i = 25;
      return "2.5";
    case KeyRead::kInt: {
      // 7 serves keys with no range. A bounded key uses its upper bound and a set its last member,
      // which must come back unchanged and so also prove that the limit itself is allowed.
      int32_t v = 7;
      if (k.range == KeyRange::kClamp || k.range == KeyRange::kInRangeElse)
        v = static_cast<int32_t>(k.high);
      if (k.range == KeyRange::kUnsignedMax) v = static_cast<int32_t>(k.high);
      if (k.range == KeyRange::kOneOf) v = k.set[k.set_count - 1];
      expected->i = v;
      return std::to_string(v);
    }
    case KeyRead::kFloat:
    case KeyRead::kFloatDiscarded: {
      // The midpoint stays clear of both clamp ends; 0.375 is exact in binary.
      const float v = k.range == KeyRange::kClamp ? (k.low + k.high) / 2 : 0.375f;
      char buffer[32];
      const std::string text(buffer, FormatFixed(buffer, sizeof buffer, v, 9));
      // The expected value is parsed back from the text, not taken from v. Nine decimals may not
      // reproduce v exactly, and the later comparison allows no tolerance.
      ParseCFloat(text, &expected->f);
      return text;
    }
    case KeyRead::kText:
      return "name";
  }
  return {};
}

// The member a key's instance was stored into, read back.
KeyValue StoredValue(const ConfigKeyDesc& k, int32_t index, uint8_t file, Targets& t) {
  // The record field is relative to a single element, so the instance index must pick the array
  // element first.
  switch (k.reader) {
    case KeyReader::kTopLevel:
    case KeyReader::kResidualControls:
      return file == kFileMain ? LoadKeyField(k.live, &t.live)
                               : LoadKeyField(k.profile, &t.profile);
    case KeyReader::kCascade:
      // Cascade keys come in two shapes: a per-band field is relative to one band, any other to
      // the whole settings record.
      return LoadKeyField(k.record, k.scope == KeyScope::kPerBand
                                         ? static_cast<const void*>(&t.cascade.bands[index])
                                         : static_cast<const void*>(&t.cascade));
    case KeyReader::kEnvironmentDetail:
      return LoadKeyField(k.record, &t.environment);
    case KeyReader::kDepthBridge:
      return LoadKeyField(k.record, &t.bridges[index]);
    case KeyReader::kPass:
      return LoadKeyField(k.record, &t.passes[index]);
    case KeyReader::kNone:
      break;
  }
  return {};
}

// Widens the three kinds of presence word to 64 bits so they compare with the description
// directly. Readers that keep no presence report 0.
uint64_t StoredPresence(const ConfigKeyDesc& k, int32_t index, const Targets& t) {
  switch (k.reader) {
    case KeyReader::kEnvironmentDetail:
      return t.environment_presence;
    case KeyReader::kDepthBridge:
      return t.bridge_presence[index];
    case KeyReader::kPass:
      return t.pass_presence[index];
    default:
      return 0;
  }
}

// Thousandths count as float because their text is a fraction, yet the member holds an integer.
// Callers must therefore handle kThousandths before reading the f member of such a value.
bool IsFloatField(FieldRef f) {
  return f.kind == FieldKind::kFloat || f.kind == FieldKind::kThousandths;
}

TEST(ConfigKeys, EveryKeyAFileCarriesIsTakenByThatFilesReaderIntoItsMember) {
  for (uint8_t file : {kFileMain, kFilePreset}) {
    for (const Instance& in : AllInstances()) {
      const ConfigKeyDesc& k = *in.key;
      SCOPED_TRACE(in.name + (file == kFileMain ? " (main)" : " (preset)"));
      // A new object for each key, so nothing stored by an earlier key can make a missing store
      // look right.
      Targets t;
      KeyValue expected;
      const std::string value = SampleValue(k, &expected);
      const std::optional<KeyReader> reader = ReadLine(file, in.name, value, t);
      // A key that this kind of file does not carry must be refused by the whole chain, not just
      // by the top-level lookup.
      if ((k.read_files & file) == 0) {
        EXPECT_FALSE(reader.has_value());
        continue;
      }
      ASSERT_TRUE(reader.has_value());
      EXPECT_EQ(k.reader, *reader);
      const FieldRef field =
          k.reader == KeyReader::kTopLevel || k.reader == KeyReader::kResidualControls
              ? (file == kFileMain ? k.live : k.profile)
              : k.record;
      if (field.kind != FieldKind::kNone) {
        const KeyValue stored = StoredValue(k, in.index, file, t);
        if (field.kind == FieldKind::kThousandths) {
          // The live record keeps some fractions as whole thousandths, so 0.25 is expected as 250.
          EXPECT_EQ(ToLiveThousandths(expected.f), stored.i);
        } else if (IsFloatField(field)) {
          // Exact equality is right here: both sides parse the same text, and the sample lies
          // inside the range.
          EXPECT_EQ(expected.f, stored.f);
        } else {
          EXPECT_EQ(expected.i, stored.i);
        }
      }
      if (k.reader == KeyReader::kEnvironmentDetail || k.reader == KeyReader::kDepthBridge ||
          k.reader == KeyReader::kPass) {
        // Equality, not a subset test: a bit belonging to another key would make a file look more
        // complete than it is.
        EXPECT_EQ(k.presence, StoredPresence(k, in.index, t));
        EXPECT_NE(0u, k.presence);
      }
      if (k.reader == KeyReader::kPass) {
        EXPECT_EQ(1, t.any_pass_key);
      }
    }
  }
}

TEST(ConfigKeys, ValuesThatDoNotConvertLeaveTheRecordsAlone) {
  for (const Instance& in : AllInstances()) {
    const ConfigKeyDesc& k = *in.key;
    if (k.reader == KeyReader::kTopLevel || k.reader == KeyReader::kNone) continue;
    // These two kinds turn unreadable text into a value instead of failing: "true" reads as 0 for
    // a strict bool, and a bad colour as its fallback.
    if (k.read == KeyRead::kStrictBool || k.read == KeyRead::kDecimal) continue;
    Targets t;
    // Never passed to a reader; it keeps the fill pattern as the reference for the comparisons.
    const Targets before;
    const std::optional<KeyReader> reader = ReadLine(kFilePreset, in.name, "x", t);
    if (k.reader == KeyReader::kResidualControls) {
      EXPECT_EQ(KeyReader::kResidualControls, reader) << in.name;  // recognised even so
      continue;
    }
    EXPECT_FALSE(reader.has_value()) << in.name;
    EXPECT_TRUE(std::equal(std::begin(before.passes), std::end(before.passes), std::begin(t.passes))) << in.name;
    EXPECT_TRUE(std::equal(std::begin(before.bridges), std::end(before.bridges), std::begin(t.bridges))) << in.name;
    EXPECT_EQ(before.cascade, t.cascade) << in.name;
    // Pass indexes run to 29 but there are only 29 bridges, so the remainder keeps the lookup
    // inside the array: 29 becomes 0.
    EXPECT_EQ(0u, t.environment_presence | t.bridge_presence[in.index % kDepthBridgeCount] |
                      t.pass_presence[in.index]);
    EXPECT_EQ(0, t.any_pass_key);
  }
}

// A read through the file's readers, returning the integer (or float) stored.
struct Read {
  uint8_t file;
  const char* key;
  const char* value;
  // A double holds every int32_t and every float exactly, so one column serves both.
  double expected;
};

// Reads one line into fresh records, finds the instance with that name and returns its member as a
// number. Fields kept in thousandths come back in thousandths.
double ReadBack(const Read& r) {
  Targets t;
  std::string name(r.key);
  EXPECT_TRUE(ReadLine(r.file, name, r.value, t).has_value()) << r.key << "=" << r.value;
  for (const Instance& in : AllInstances()) {
    if (in.name != name) continue;
    const ConfigKeyDesc& k = *in.key;
    const FieldRef field =
        k.reader == KeyReader::kTopLevel || k.reader == KeyReader::kResidualControls
            ? (r.file == kFileMain ? k.live : k.profile)
            : k.record;
    if (field.kind == FieldKind::kNone) {  // set aside by the loader: the converted value
      KeyValue v;
      // ReadLine stored nothing for such a key, so the text is converted a second time to see the
      // value.
      EXPECT_TRUE(ConvertKeyValue(k, r.value, r.file, &v));
      return k.read == KeyRead::kFloat ? v.f : v.i;
    }
    const KeyValue v = StoredValue(k, in.index, r.file, t);
    // Must come before the IsFloatField check, which is also true for thousandths and would pick
    // the wrong member.
    if (field.kind == FieldKind::kThousandths) return v.i;
    return IsFloatField(field) ? v.f : v.i;
  }
  // Reached when a name is taken by a reader but is not among the expanded instances.
  ADD_FAILURE() << "no key " << r.key;
  return 0;
}

// Seen as unsigned, -1 is 4294967295 and lies above any limit, so one upper check covers both
// ends. The result is the key's fallback, not the nearest bound: hook_mode gives 3 for both -1 and
// 4, and auto_balance_profile gives 1.
TEST(ConfigKeys, UnsignedRangeReadersSendNegativeValuesToTheFallback) {
  const Read cases[] = {
      {kFilePreset, "layer_4_nr_preset", "-1", 0},
      {kFilePreset, "layer_4_nr_preset", "3", 3},
      {kFilePreset, "layer_4_nr_preset", "4", 0},
      {kFileMain, "layer_4_nr_style", "-2", 0},
      {kFileMain, "layer_4_depth_convention", "2", 2},
      {kFileMain, "layer_4_depth_convention", "-2147483648", 0},
      {kFileMain, "depth_bridge_1_mode", "-1", 0},
      {kFileMain, "depth_bridge_1_mode", "1", 1},
      {kFilePreset, "auto_balance_profile", "4", 1},
      {kFileMain, "auto_balance_profile", "-1", 1},
      {kFilePreset, "creative_lut", "5", 0},
      {kFilePreset, "creative_lut", "-1", 0},
      {kFileMain, "creative_lut", "4", 4},
      {kFileMain, "early_load_policy", "3", 0},
      {kFileMain, "early_load_policy", "2", 2},
      {kFileMain, "hook_mode", "-1", 3},
      {kFileMain, "hook_mode", "2", 2},
      {kFileMain, "hook_mode", "4", 3},
      {kFileMain, "toggle_hotkey_modifiers", "8", 0},
      {kFileMain, "toggle_hotkey_modifiers", "-1", 0},
      {kFileMain, "toggle_hotkey_modifiers", "7", 7},
      {kFilePreset, "ui_correction_mode", "-1", 0},
      {kFilePreset, "neural_placement_mode", "3", 0},
      {kFileMain, "neural_correction_domain", "3", 3},
      {kFileMain, "neural_correction_domain", "-3", 0},
  };
  for (const Read& r : cases) EXPECT_EQ(r.expected, ReadBack(r)) << r.key << "=" << r.value;
}

TEST(ConfigKeys, ClampedAndSpecialReadsTakeTheirBoundOrFallback) {
  const double inf = std::numeric_limits<double>::infinity();
  (void)inf;
  // Out-of-range numbers meet two different rules. A pass amount of 0.4 becomes 4 tenths and is
  // raised to 10, and 31 becomes 310 and is lowered to 300; a neural_work_divisor of 3 is not in
  // its set and falls back to 1. For menu_accent_rgb, 16777216 is one more than 24 bits can hold
  // and gives the fallback 4364026.
  const Read cases[] = {
      // Pass amount: floor(value x 10 + 0.5) in float arithmetic, 10 to 300.
      {kFileMain, "passes", "2.35", 24},
      {kFileMain, "passes", "0.4", 10},
      {kFilePreset, "passes", "31", 300},
      {kFilePreset, "passes", "-5", 10},
      {kFileMain, "passes", "1e30", 300},
      {kFileMain, "layers", "0", 1},
      {kFileMain, "layers", "31", 30},
      {kFileMain, "neural_work_percent", "9", 10},
      {kFilePreset, "neural_work_percent", "151", 150},
      {kFileMain, "neural_work_divisor", "3", 1},
      {kFileMain, "neural_work_divisor", "4", 4},
      {kFileMain, "toggle_hotkey_vk", "65", 0},
      {kFileMain, "toggle_hotkey_vk", "112", 112},
      {kFileMain, "toggle_hotkey_vk", "19", 19},
      {kFileMain, "native_vulkan_enabled", "1 ", 1},
      {kFileMain, "native_vulkan_enabled", "1.0", 0},
      {kFileMain, "native_vulkan_enabled", "true", 0},
      {kFileMain, "nr_interpolation_enabled", "", 0},
      {kFileMain, "menu_accent_rgb", "0x4296FA", 4364026},
      {kFileMain, "menu_accent_rgb", "16777216", 4364026},
      {kFileMain, "menu_accent_rgb", "255\r\n", 255},
      {kFileMain, "enabled", "-3", 1},
      // Floats: range bounds and non-finite fallbacks.
      {kFileMain, "depth_bridge_1_start", "1.0", 0.999f},
      {kFileMain, "depth_bridge_29_far_limit", "0", 0.001f},
      {kFilePreset, "depth_bridge_2_strength", "nan", 0.5f},
      {kFileMain, "layer_1_intensity", "nan", 1},
      {kFileMain, "layer_1_intensity", "11", 10},
      {kFileMain, "layer_30_diffusion_radius", "0.1", 0.5f},
      {kFileMain, "layer_2_range_high", "inf", 4},
      {kFileMain, "layer_2_surface_diffusion", "-inf", 0},
      {kFileMain, "layer_3_mvec_scale_x_multiplier", "5", 4},
      {kFilePreset, "environment_detail_threshold", "nan", 0.18f},
      {kFilePreset, "environment_detail_edge_boost", "3", 2},
      {kFileMain, "motion_stability_strength", "nan", 0.65f},
      {kFileMain, "motion_stability_detail_retention", "inf", 0.9f},
      {kFileMain, "scene_paper_white_scale", "0", 0.001f},
      {kFileMain, "scene_paper_white_scale", "nan", 1.765f},
      {kFileMain, "detail_color_coupling", "nan", 0},
      {kFilePreset, "detail_color_coupling", "4", 3},
      {kFileMain, "texture_boost_strength", "-1", 0},
      {kFileMain, "preserve_native_tone_color_strength", "0.25", 250},  // live thousandths
      {kFileMain, "preserve_native_tone_color_strength", "nan", 1000},
      // Residual controls: sanitised together after the line.
      {kFileMain, "residual_shadow_multiplier", "5", 2},
      {kFilePreset, "glow_suppression", "-1", 0},
      {kFilePreset, "glow_suppression", "nan", 0},
      // Cascade keys are stored raw.
      {kFileMain, "adaptive_cascade_quality", "9", 9},
      {kFileMain, "adaptive_cascade_maximum_depth", "0", 0},
      {kFilePreset, "adaptive_cascade_micro_gain", "7.5", 7.5},
  };
  for (const Read& r : cases) {
    // Both sides are narrowed to float first, since the table mixes float and double literals.
    EXPECT_FLOAT_EQ(static_cast<float>(r.expected), static_cast<float>(ReadBack(r)))
        << r.key << "=" << r.value;
  }
  // A cascade NaN is kept for the normaliser, which gives the field's default.
  Targets t;
  ASSERT_TRUE(ReadCascadeSettingKey("adaptive_cascade_fine_tone", "nan", t.cascade));
  // "fine" is band 2. Reading keeps raw cascade values, so whoever uses them must run
  // NormalizeCascadeSettings first.
  EXPECT_TRUE(std::isnan(t.cascade.bands[2].tone));
  // A non-finite pass amount does not convert.
  KeyValue v;
  EXPECT_FALSE(ConvertKeyValue(Key("passes"), "nan", kFileMain, &v));
  EXPECT_FALSE(ConvertKeyValue(Key("passes"), "-inf", kFilePreset, &v));
}

// A main file keeps the 5 as written. A preset limits it to 2, or to 1 for
// balance_detail_retention, and turns NaN into 1.
TEST(ConfigKeys, BalanceValuesAreClampedWhileReadingOnlyInPresets) {
  for (const char* name : {"balance_pass_cleanup", "balance_pass_halo", "balance_scale_sharpen",
                           "balance_scale_halo", "balance_detail_retention"}) {
    KeyValue main_value, preset_value;
    ASSERT_TRUE(ConvertKeyValue(Key(name), "5", kFileMain, &main_value));
    ASSERT_TRUE(ConvertKeyValue(Key(name), "5", kFilePreset, &preset_value));
    EXPECT_EQ(5.0f, main_value.f) << name;
    EXPECT_EQ(std::string(name) == "balance_detail_retention" ? 1.0f : 2.0f, preset_value.f)
        << name;
    ASSERT_TRUE(ConvertKeyValue(Key(name), "nan", kFilePreset, &preset_value));
    EXPECT_EQ(1.0f, preset_value.f) << name;
  }
}

// The arrays end at pass 30 and bridge 29, so a higher number must be refused before it becomes an
// index.
TEST(ConfigKeys, PassAndBridgeKeysBeyondTheLastInstanceAreIgnored) {
  Targets t;
  const Targets before;
  for (uint8_t file : {kFileMain, kFilePreset}) {
    EXPECT_FALSE(ReadLine(file, "layer_31_intensity", "2", t).has_value());
    EXPECT_FALSE(ReadLine(file, "layer_31_nr_preset", "2", t).has_value());
    EXPECT_FALSE(ReadLine(file, "layer_0_intensity", "2", t).has_value());
    EXPECT_FALSE(ReadLine(file, "depth_bridge_30_enabled", "1", t).has_value());
    EXPECT_FALSE(ReadLine(file, "depth_bridge_0_enabled", "1", t).has_value());
  }
  // Compared after all the refused lines, so a stray write by any of them to either array shows up
  // here.
  EXPECT_TRUE(std::equal(std::begin(before.passes), std::end(before.passes), std::begin(t.passes)));
  EXPECT_TRUE(std::equal(std::begin(before.bridges), std::end(before.bridges), std::begin(t.bridges)));
  EXPECT_EQ(0, t.any_pass_key);
  ASSERT_EQ(KeyReader::kPass, ReadLine(kFileMain, "layer_30_intensity", "2", t));
  EXPECT_EQ(2.0f, t.passes[29].intensity);
  // The intensity key sets two bits at once, and they land in the word of pass 30, index 29.
  EXPECT_EQ((uint64_t{1} << 34) | (uint64_t{1} << 7), t.pass_presence[29]);
  ASSERT_EQ(KeyReader::kDepthBridge, ReadLine(kFileMain, "depth_bridge_29_enabled", "1", t));
  EXPECT_EQ(1, t.bridges[28].enabled);
}

// Both presence pointers and the any-key flag are optional; a caller that only wants the values
// passes null.
TEST(ConfigKeys, ReadersWithoutPresenceStillStore) {
  PassSettings passes[kPassSettingsCount];
  InitDefaultPassSettings(passes);
  EXPECT_TRUE(ReadPassSettingKey("layer_2_local_tone", "0.25", passes, nullptr, nullptr));
  EXPECT_EQ(0.25f, passes[1].local_tone);
  EXPECT_TRUE(ReadPassSettingKey("layer_2_blend", "0.5", passes, nullptr, nullptr));
  // Empty text is no number, so the line is refused although the key is known.
  EXPECT_FALSE(ReadPassSettingKey("layer_2_blend", "", passes, nullptr, nullptr));
  DepthBridgeSettings bridges[kDepthBridgeCount];
  SetDefaultDepthBridges(bridges);
  EXPECT_TRUE(ReadDepthBridgeKey("depth_bridge_3_curve", "9", bridges, nullptr));
  // The curve is still clamped, from 9 to 8, and bridge 3 is stored at index 2.
  EXPECT_EQ(8.0f, bridges[2].curve);
  EnvironmentDetailSettings env = DefaultEnvironmentDetailSettings();
  EXPECT_TRUE(ReadEnvironmentDetailKey("environment_detail", "2", env, nullptr));
  // Non-zero input is stored as 1, not as the number written.
  EXPECT_EQ(1, env.enabled);
}

TEST(ConfigKeys, RecordKeyDefaultsComeFromTheDefaultRecords) {
  KeyValue v;
  // A default can depend on the instance: chaining is off for the first pass, which has none
  // before it, and on for the second.
  ASSERT_TRUE(KeyDefault(Key("layer_%d_chain_previous_color"), 0, &v));
  EXPECT_EQ(0, v.i);
  ASSERT_TRUE(KeyDefault(Key("layer_%d_chain_previous_color"), 1, &v));
  EXPECT_EQ(1, v.i);
  ASSERT_TRUE(KeyDefault(Key("adaptive_cascade_%s_tone"), 0, &v));
  EXPECT_FLOAT_EQ(0.35f, v.f);
  ASSERT_TRUE(KeyDefault(Key("adaptive_cascade_%s_tone"), 3, &v));
  EXPECT_FLOAT_EQ(0.0f, v.f);
  ASSERT_TRUE(KeyDefault(Key("depth_bridge_%d_start"), 28, &v));
  EXPECT_FLOAT_EQ(0.65f, v.f);
  ASSERT_TRUE(KeyDefault(Key("passes"), 0, &v));
  // In tenths, so the default amount is 1.0.
  EXPECT_EQ(10, v.i);
  // Three ways to have no default: two keys without one, and a known key asked for an instance
  // past the last. Callers must check the result before using the value.
  EXPECT_FALSE(KeyDefault(Key("layer_%d_blend"), 0, &v));
  EXPECT_FALSE(KeyDefault(Key("stage_b_blend"), 0, &v));
  EXPECT_FALSE(KeyDefault(Key("layer_%d_intensity"), 30, &v));
  // The cascade keys' non-finite fallback is the normaliser's default.
  EXPECT_FLOAT_EQ(0.85f, Key("adaptive_cascade_novelty").non_finite);
}

TEST(ConfigKeys, ToggleHotkeyTable) {
  EXPECT_STREQ("Unbound", ToggleHotkeyTable[0].name);
  EXPECT_TRUE(IsToggleHotkeyCode(0x7B));
  EXPECT_TRUE(IsToggleHotkeyCode(0x13));
  // 0x41 is 65, the value that toggle_hotkey_vk reads as 0 in the cases above; 0x7C lies just past
  // the accepted 0x7B.
  EXPECT_FALSE(IsToggleHotkeyCode(0x41));
  EXPECT_FALSE(IsToggleHotkeyCode(0x7C));
  std::set<int32_t> codes;
  for (const ToggleHotkey& h : ToggleHotkeyTable) {
    // Includes the "Unbound" entry, so its code has to count as valid too, or an unbound key could
    // not be loaded again.
    EXPECT_TRUE(IsToggleHotkeyCode(h.code));
    codes.insert(h.code);
  }
  // A set drops repeats, so two entries sharing a code would make it smaller than the table.
  EXPECT_EQ(static_cast<std::size_t>(kToggleHotkeyCount), codes.size());
}

}  // namespace
}  // namespace qvn
