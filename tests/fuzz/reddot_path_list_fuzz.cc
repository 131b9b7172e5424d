// The red-dot model's readers of a page's "path_list" argument.
//
// Contract: a value that is not an array gives empty results. The path map
// holds exactly the distinct non-empty "path" texts of the elements, each cut
// at its first zero byte, with the "type" of the last element that names it;
// the string list holds the string elements, in order, and nothing else.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/json/json_convert.h"
#include "base/log/log.h"
#include "base/variant/variant.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "quenmark/models/reddot/reddot_path_list.h"

using base::variant::Variant;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool quiet = (base::log::SetLogLevel(-1), true);
  (void)quiet;
  fuzz::Input in(bytes, size);
  const uint8_t zero_at = in.Byte();
  const std::string text(in.Rest());
  Variant value;
  if (!base::json::JsonStrToVariant(text, value))
    value = Variant(text);
  // JSON text cannot carry a raw zero byte inside a string through every
  // reader, so one element's path may get one put in by hand.
  if (value.IsArray() && !value.AsArray().empty() && zero_at != 0) {
    Variant& first = value.AsArray()[0];
    if (first.IsMap() && first.Get("path").IsString()) {
      std::string path = first.GetString("path");
      path.insert(std::min<size_t>(zero_at % 8, path.size()), 1, '\0');
      first.Set("path", Variant(path));
    }
  }

  const std::map<std::string, int32_t> map =
      tv::reddot::VariantArrayToPathTypeMap(value);
  const std::vector<std::string> list =
      tv::reddot::VariantArrayToStringVector(value);

  std::map<std::string, int32_t> expected_map;
  std::vector<std::string> expected_list;
  if (value.IsArray()) {
    for (const Variant& item : value.AsArray()) {
      if (item.IsString())
        expected_list.push_back(item.AsStr());
      if (!item.IsMap() || !item.Get("path").IsString() ||
          item.Get("path").AsStr().empty()) {
        continue;
      }
      const std::string& path = item.Get("path").AsStr();
      expected_map[path.substr(0, path.find('\0'))] = item.GetInt32("type", 0);
    }
  }
  FUZZ_CHECK(value.IsArray() || (map.empty() && list.empty()),
             "a value that is not an array reads as nothing");
  FUZZ_CHECK(list == expected_list, "the string elements, in order");
  for (const auto& [path, type] : map) {
    (void)type;
    FUZZ_CHECK(path.find('\0') == std::string::npos,
               "a key ends before its path's first zero byte");
  }
  // Paths of other kinds follow the Variant getters, so only string paths
  // are held against the plain reading.
  for (const auto& [path, type] : expected_map) {
    auto it = map.find(path);
    FUZZ_CHECK(it != map.end(), "every non-empty string path is a key");
    FUZZ_CHECK(it->second == type, "the last element's type wins");
  }
  FUZZ_CHECK(map.size() <= (value.IsArray() ? value.AsArray().size() : 0),
             "at most one key per element");
  return 0;
}
