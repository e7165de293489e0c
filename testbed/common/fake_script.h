// The script language of the scriptable fakes: rules separated by ';' or new lines, each
// "entry[#n]: action, action, ..." with an action "key" or "key=value"; empty rules and rules
// starting with '#' are skipped. Numbers are decimal or 0x-prefixed hexadecimal.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

namespace testbed {

inline std::string_view TrimScript(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

inline bool ParseScriptU32(std::string_view text, uint32_t* out) {
  text = TrimScript(text);
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  return error == std::errc() && end == text.data() + text.size();
}

// One rule: its head names one of `entry_names` (into rule->entry) and optionally the 1-based call
// "#n" it applies to (into rule->nth; 0 when absent). Each action goes to
// action(key, has_value, value, rule), the key and value trimmed; false from it rejects the rule.
template <typename Rule, typename Action>
bool ParseScriptRule(std::string_view text, const char* const* entry_names, int entry_count, Rule* rule,
                     Action&& action) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view head = TrimScript(text.substr(0, colon));
  const size_t hash = head.find('#');
  if (hash != std::string_view::npos) {
    uint32_t nth = 0;
    if (!ParseScriptU32(head.substr(hash + 1), &nth) || nth == 0 || nth > 0x7FFFFFFF) return false;
    rule->nth = static_cast<int>(nth);
    head = TrimScript(head.substr(0, hash));
  }
  rule->entry = -1;
  for (int i = 0; i < entry_count; ++i)
    if (head == entry_names[i]) rule->entry = i;
  if (rule->entry < 0) return false;
  std::string_view actions = text.substr(colon + 1);
  while (!actions.empty()) {
    const size_t comma = actions.find(',');
    std::string_view item = TrimScript(actions.substr(0, comma));
    actions = comma == std::string_view::npos ? std::string_view() : actions.substr(comma + 1);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    const std::string_view key = TrimScript(item.substr(0, eq));
    const bool has_value = eq != std::string_view::npos;
    const std::string_view value = has_value ? TrimScript(item.substr(eq + 1)) : std::string_view();
    if (!action(key, has_value, value, rule)) return false;
  }
  return true;
}

// The whole script, rule by rule, appended to `rules`; false on the first rule that does not parse.
template <typename Rule, typename Action>
bool ParseScriptRules(std::string_view script, const char* const* entry_names, int entry_count,
                      std::vector<Rule>* rules, Action&& action) {
  while (!script.empty()) {
    const size_t end = script.find_first_of(";\n");
    std::string_view text = TrimScript(script.substr(0, end));
    script = end == std::string_view::npos ? std::string_view() : script.substr(end + 1);
    if (text.empty() || text.front() == '#') continue;
    Rule rule;
    if (!ParseScriptRule(text, entry_names, entry_count, &rule, action)) return false;
    rules->push_back(rule);
  }
  return true;
}

}  // namespace testbed
