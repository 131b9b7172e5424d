// Our JSON reader and writers against Python's json module, over the shared
// documents of tests/fixtures/json (cases.tsv says what each must give).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json_convert.h"
#include "base/json/json_value.h"

namespace base::json {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(TAVELIN_SOURCE_DIR) / "tests/fixtures/json";
const fs::path kScript =
    fs::path(TAVELIN_SOURCE_DIR) / "tests/tools/json_reference.py";

struct Case {
  std::string file;
  bool ours_valid = false;
  bool python_valid = false;
  std::string mode;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  std::string field;
  while (std::getline(in, field, separator))
    fields.push_back(field);
  return fields;
}

std::vector<Case> ReadCases() {
  std::vector<Case> cases;
  std::istringstream table(ReadFile(kFixtures / "cases.tsv"));
  std::string line;
  bool header = true;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string> fields = Split(line, '\t');
    if (fields.size() < 4) {
      ADD_FAILURE() << "bad line in cases.tsv: " << line;
      continue;
    }
    cases.push_back(
        {fields[0], fields[1] == "valid", fields[2] == "valid", fields[3]});
  }
  return cases;
}

std::string Quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// The script's canonical form of each document of `list`, in order.
std::vector<std::string> RunReference(const fs::path& list) {
  std::string command = Quoted(TAVELIN_PYTHON) + " " + Quoted(kScript) +
                        " --list " + Quoted(list);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  std::string output;
  char buffer[65536];
  size_t count;
  while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    output.append(buffer, count);
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  return Split(output, '\n');
}

class JsonReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("json_reference_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

TEST_F(JsonReferenceTest, ReaderAndWritersAgreeWithPython) {
  std::vector<Case> cases = ReadCases();
  ASSERT_FALSE(cases.empty());

  // Documents for the script: each original, then our texts of the valid
  // ones; `texts[i]` lists the lines holding case i's texts.
  std::string list;
  std::vector<std::vector<size_t>> texts(cases.size());
  size_t line = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.file);
    list += c.mode + "\t" + (kFixtures / c.file).string() + "\n";
    ++line;

    std::string text = ReadFile(kFixtures / c.file);
    JsonValue value;
    int result = value.ParseFromJson(text, text.size(), 2, true);
    variant::Variant as_variant;
    bool variant_ok = JsonStrToVariant(text, as_variant);
    EXPECT_EQ(result == kJsonParseOk, c.ours_valid) << "result " << result;
    EXPECT_EQ(variant_ok, result == kJsonParseOk);

    // A string whose allocation has room past the text is read in place,
    // other text through a copy: every way in reads alike, whatever bytes
    // follow the text.
    std::string roomy = text;
    roomy.reserve(text.size() + 4096);
    std::string with_tail = text + "\"\\u12\xff]} 1";
    with_tail.reserve(with_tail.size() + 4096);
    JsonValue from_roomy;
    JsonValue from_pointer;
    JsonValue from_tail;
    EXPECT_EQ(from_roomy.ParseFromJson(roomy, roomy.size()), result);
    EXPECT_EQ(from_pointer.ParseFromJson(text.data(), text.size()), result);
    EXPECT_EQ(from_tail.ParseFromJson(with_tail, text.size()), result);
    const std::string variant_text = VariantToJsonStr(as_variant);
    EXPECT_EQ(VariantToJsonStr(JsonStrToVariant(roomy)), variant_text);
    EXPECT_EQ(VariantToJsonStr(JsonStrToVariant(
                  std::string_view(with_tail).substr(0, text.size()))),
              variant_text);
    if (result != kJsonParseOk)
      continue;

    std::string compact = value.ToCompactString();
    EXPECT_EQ(from_roomy.ToCompactString(), compact);
    EXPECT_EQ(from_pointer.ToCompactString(), compact);
    EXPECT_EQ(from_tail.ToCompactString(), compact);
    EXPECT_EQ(VariantToJsonStr(as_variant), compact)
        << "JsonValue and Variant write alike";
    // What we write reads back to the same text.
    JsonValue again;
    ASSERT_EQ(again.ParseFromJson(compact, compact.size()), kJsonParseOk);
    EXPECT_EQ(again.ToCompactString(), compact);

    const std::string outputs[] = {value.ToStyledString(), compact};
    for (size_t k = 0; k < std::size(outputs); ++k) {
      fs::path path = dir_ / (std::to_string(i) + "_" + std::to_string(k));
      WriteFile(path, outputs[k]);
      list += "-\t" + path.string() + "\n";
      texts[i].push_back(line++);
    }
  }
  fs::path list_path = dir_ / "list.tsv";
  WriteFile(list_path, list);
  std::vector<std::string> canonical = RunReference(list_path);
  ASSERT_EQ(canonical.size(), line);

  line = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.file);
    const std::string& original = canonical[line++];
    EXPECT_EQ(original != "invalid", c.python_valid)
        << "cases.tsv disagrees with Python";
    for (size_t text_line : texts[i]) {
      EXPECT_EQ(canonical[text_line], original);
      ++line;
    }
  }
}

}  // namespace
}  // namespace base::json
