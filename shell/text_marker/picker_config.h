// The per-application rules of the text picker: a map from an executable
// file name to the lists ("block", "browser", ...) the application belongs
// to, each optionally narrowed by filters on window properties. The map is
// owned and locked by the picker manager; these functions take it with the
// lock already held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavelin::text_marker {

// A bare JSON number or string: Integer, Float or Text, in that order.
using ConditionValue = std::variant<int64_t, double, std::string>;

struct AppCondition {
  std::string name;
  ConditionValue value;
  friend bool operator==(const AppCondition&, const AppCondition&) = default;
};

struct AppFilter {
  std::vector<AppCondition> conditions;
  friend bool operator==(const AppFilter&, const AppFilter&) = default;
};

struct AppProperty {
  std::vector<AppFilter> filters;
  friend bool operator==(const AppProperty&, const AppProperty&) = default;
};

struct AppItem {
  std::string name;
  // Spelled as the stored documents spell it.
  std::map<std::string, AppProperty> propeties;
  friend bool operator==(const AppItem&, const AppItem&) = default;
};

using PickerConfig = std::map<std::string, AppItem>;

struct ConfigSerializer {
  std::vector<AppItem> apps;
};

// The largest configured document that is read; a remote document is
// outside input, and a bigger one would be held whole in memory while read.
inline constexpr size_t kMaxConfigDocumentBytes = 1024 * 1024;

// Reads a document; on failure nothing, with `error` set to the reader's
// text ("missing field `apps`", "duplicate field `name`", "Expected number
// or string", "invalid JSON at byte 12").
std::optional<ConfigSerializer> read_config_serializer(std::string_view text,
                                                       std::string* error);

AppItem new_app_item(std::string name);
void add_default_app_list(PickerConfig& map,
                          const std::string& key,
                          const std::vector<std::string>& names);
// Writes the nine built-in lists.
void load_default_app_lists(PickerConfig& map);
// Replaces the map with a non-empty configured list; every outcome logged.
void load_app_list_json(PickerConfig& map, std::string_view text);

std::optional<std::vector<AppFilter>> get_app_filters(
    const PickerConfig& map,
    const std::string& app_name,
    const std::string& key);
bool filters_match(const std::vector<AppFilter>& filters,
                   std::string_view property,
                   const ConditionValue& value);

// The built-in lists (generated from idl/text_marker/default_app_lists.json),
// in their table order.
struct DefaultAppList {
  const char* key;
  std::vector<std::string> names;
};
struct DefaultTripleClick {
  const char* app;
  const char* title;
};
const std::vector<DefaultAppList>& default_app_lists();
const std::vector<DefaultTripleClick>& default_triple_click_titles();

}  // namespace tavelin::text_marker
