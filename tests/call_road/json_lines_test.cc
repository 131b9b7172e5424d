// JsonLines, which the road tests poll the stand-in's records with: a reading
// keeps what it parsed before and reads only what was appended, so every
// way a record can change between two readings must still give the lines
// the file holds then.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "road_run_for_test.h"
#include "util/file/temp_dir_for_test.h"

namespace call_road {
namespace json_lines_test {
namespace {

// What happens to the file before a reading.
enum class Change {
  kAppend,   // `text` added at its end
  kRewrite,  // opened for writing (cut to nothing), `text` written
  kReplace,  // another file with `text` renamed over it
  kRemove,   // no file any more
};

struct Step {
  Change change;
  std::string text;
  // The "n" of each entry the reading gives, in order.
  std::vector<int> expected;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

std::vector<int> Numbers(const std::vector<base::json::JsonValue>& entries) {
  std::vector<int> out;
  for (const base::json::JsonValue& entry : entries)
    out.push_back(static_cast<int>(entry["n"].AsInteger()));
  return out;
}

void Apply(const std::string& path, const Step& step) {
  switch (step.change) {
    case Change::kAppend:
      std::ofstream(path, std::ios::app | std::ios::binary) << step.text;
      break;
    case Change::kRewrite:
      std::ofstream(path, std::ios::trunc | std::ios::binary) << step.text;
      break;
    case Change::kReplace:
      std::ofstream(path + ".new", std::ios::trunc | std::ios::binary)
          << step.text;
      ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
      break;
    case Change::kRemove:
      ::unlink(path.c_str());
      break;
  }
}

TEST(JsonLinesTest, EachReadingGivesTheLinesTheFileHoldsThen) {
  const std::string a = "{\"n\":1}\n", b = "{\"n\":2}\n", c = "{\"n\":3}\n";
  const std::vector<Case> cases = {
      {"lines appended between readings",
       {{Change::kAppend, a, {1}},
        {Change::kAppend, "", {1}},
        {Change::kAppend, b + c, {1, 2, 3}}}},
      {"a line that does not parse is left out, the next is read",
       {{Change::kAppend, a + "not json\n", {1}},
        {Change::kAppend, b, {1, 2}}}},
      {"an unfinished last line counts once it parses, once",
       {{Change::kAppend, a + "{\"n\":", {1}},
        {Change::kAppend, "2}", {1, 2}},
        {Change::kAppend, "\n", {1, 2}},
        {Change::kAppend, c, {1, 2, 3}}}},
      {"a file written anew longer is read from its start",
       {{Change::kAppend, a, {1}},
        {Change::kRewrite, "{\"n\":7}\n{\"n\":8}\n", {7, 8}},
        {Change::kAppend, c, {7, 8, 3}}}},
      {"a file written anew as long is read from its start",
       {{Change::kAppend, a + b, {1, 2}},
        {Change::kRewrite, "{\"n\":5}\n{\"n\":6}\n", {5, 6}}}},
      {"a file cut shorter is read from its start",
       {{Change::kAppend, a + b, {1, 2}}, {Change::kRewrite, c, {3}}}},
      {"a file cleared, then appended to",
       {{Change::kAppend, a + b, {1, 2}},
        {Change::kRewrite, "", {}},
        {Change::kAppend, c, {3}}}},
      {"another file renamed over it",
       {{Change::kAppend, a + b, {1, 2}},
        {Change::kReplace, a + b + c, {1, 2, 3}},
        {Change::kReplace, c, {3}}}},
      {"no file, then a file",
       {{Change::kAppend, a, {1}},
        {Change::kRemove, "", {}},
        {Change::kAppend, b, {2}}}},
  };
  util::file::TempDirForTest dir;
  int file = 0;
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    const std::string path =
        dir.path() + "/record" + std::to_string(file++) + ".jsonl";
    for (size_t i = 0; i < one.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      Apply(path, one.steps[i]);
      EXPECT_EQ(Numbers(JsonLines(path)), one.steps[i].expected);
      // A reading with nothing new gives the same.
      EXPECT_EQ(Numbers(JsonLines(path)), one.steps[i].expected);
    }
  }
}

TEST(JsonLinesTest, ALongRecordIsReadWhole) {
  util::file::TempDirForTest dir;
  const std::string path = dir.path() + "/long.jsonl";
  // More than one buffer's worth between two readings.
  std::vector<int> expected;
  std::string text;
  const std::string padding(300, 'x');
  for (int n = 0; n < 1000; ++n) {
    text += "{\"n\":" + std::to_string(n) + ",\"p\":\"" + padding + "\"}\n";
    expected.push_back(n);
  }
  EXPECT_TRUE(JsonLines(path).empty());
  std::ofstream(path, std::ios::binary) << text;
  EXPECT_EQ(Numbers(JsonLines(path)), expected);
}

}  // namespace
}  // namespace json_lines_test
}  // namespace call_road
