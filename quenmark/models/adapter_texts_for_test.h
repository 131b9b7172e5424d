// Tests only: the texts the view-model adapters exchange with a page, read
// as the tables of the adapter tests write them.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "base/json/json_value.h"

namespace tv::test {

// `text` as compact JSON, so that tables may space their expected texts as
// they like; a text that is not JSON says so, which no expectation equals.
inline std::string CompactJson(const std::string& text) {
  base::json::JsonValue value;
  if (value.ParseFromJson(text, text.size()) != base::json::kJsonParseOk)
    return "not JSON: " + text;
  return value.ToCompactString();
}

// The parts of a table cell that lists several texts, split at '|'.
inline std::vector<std::string> SplitAtBars(const std::string& text) {
  std::vector<std::string> parts;
  std::istringstream split(text);
  for (std::string part; std::getline(split, part, '|');)
    parts.push_back(part);
  return parts;
}

}  // namespace tv::test
