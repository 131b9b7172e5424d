// Tests only: reading a page probe's reports from the shell's log.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json_value.h"

namespace tavelin::test {

// A probe's reports in `logs`, oldest first: the lines after `mark_marker`,
// long ones joined from the parts after `part_marker`.
inline std::vector<base::json::JsonValue> MarksIn(const std::string& logs,
                                                  const char* mark_marker,
                                                  const char* part_marker) {
  std::vector<base::json::JsonValue> marks;
  // Kept across lines, so the parts of several reports may interleave; a report with a part
  // missing adds nothing.
  std::map<std::string, std::vector<std::string>> parts;
  std::istringstream lines(logs);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(part_marker);
    if (at != std::string::npos) {
      std::istringstream head(line.substr(at + std::strlen(part_marker)));
      std::string id;
      size_t k = 0, n = 0;
      // Parts count from zero: after the marker, "7 1 3 abc" makes "abc" the second of three
      // pieces of report 7. The check keeps `pieces[k]` in range.
      if (!(head >> id >> k >> n) || k >= n || n > 10000)
        continue;
      // Drops only the one separator after the count, so spaces that begin a piece survive the
      // join.
      head.get();
      std::vector<std::string>& pieces = parts[id];
      pieces.resize(n);
      std::getline(head, pieces[k]);
      // An empty piece stands for one not read yet.
      bool whole = true;
      for (const std::string& piece : pieces)
        whole = whole && !piece.empty();
      if (!whole)
        continue;
      // The joined text replaces the line and is searched below, so it must itself contain
      // `mark_marker`.
      line.clear();
      for (const std::string& piece : pieces)
        line += piece;
      parts.erase(id);
    }
    at = line.find(mark_marker);
    if (at == std::string::npos)
      continue;
    base::json::JsonValue value;
    const std::string text = line.substr(at + std::strlen(mark_marker));
    if (value.ParseFromJson(text.data(), text.size()) == 0)
      marks.push_back(std::move(value));
  }
  // Reports with equal "t" stay in the order their lines completed them.
  std::stable_sort(
      marks.begin(), marks.end(),
      [](const base::json::JsonValue& a, const base::json::JsonValue& b) {
        return a["t"].AsInteger() < b["t"].AsInteger();
      });
  return marks;
}

}  // namespace tavelin::test
