// Our JSON reader and writers against Python's json module, over the shared
// documents of tests/fixtures/json (cases.tsv says what each must give).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_convert.h"
#include "base/json/json_value.h"

namespace base::json {
namespace {

namespace fs = std::filesystem;

// Both paths start at the source directory, so the test does not depend on the working directory.
const fs::path kFixtures = fs::path(TAVELIN_SOURCE_DIR) / "tests/fixtures/json";
const fs::path kScript =
    fs::path(TAVELIN_SOURCE_DIR) / "tests/tools/json_reference.py";

// One row of cases.tsv. Validity is kept apart for our reader and for Python, as the two may judge
// a document differently. `mode` goes to the script unchanged.
struct Case {
  std::string file;
  bool ours_valid = false;
  bool python_valid = false;
  std::string mode;
};

// Binary mode keeps line ends and odd bytes as they are on disk. A file that cannot be opened
// gives an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is flushed and closed on return, so the script finds the whole text.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Keeps empty fields in the middle but gives none after a final separator: "a\n" is one field, not
// two. The line counts checked after RunReference rely on this.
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
    // The first line that is neither empty nor a comment holds the column names.
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string> fields = Split(line, '\t');
    // An empty last column also ends up here, since Split drops it. The row is reported and the
    // rest of the table still read.
    if (fields.size() < 4) {
      ADD_FAILURE() << "bad line in cases.tsv: " << line;
      continue;
    }
    cases.push_back(
        {fields[0], fields[1] == "valid", fields[2] == "valid", fields[3]});
  }
  return cases;
}

// Keeps a path with spaces a single word for the shell that popen starts.
std::string Quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// The script's canonical form of each document of `list`, in order.
std::vector<std::string> RunReference(const fs::path& list) {
  std::string command = Quoted(TAVELIN_PYTHON) + " " + Quoted(kScript) +
                        " --list " + Quoted(list);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    // ASSERT macros need a void function, so the failure is recorded and an empty list returned,
    // which the size checks of the callers then stop on.
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  std::string output;
  char buffer[65536];
  size_t count;
  // Reads until the script closes its output, so that it is never stuck on a full pipe while
  // pclose waits for it.
  while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    output.append(buffer, count);
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  return Split(output, '\n');
}

class JsonReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's files.
    dir_ = fs::path(::testing::TempDir()) /
           ("json_reference_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With an error code, remove_all reports a failed clean-up there instead of throwing.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

// Works in two passes, so that the script starts once for all documents: the first reads each case
// and writes our texts, the second compares the script's answers.
TEST_F(JsonReferenceTest, ReaderAndWritersAgreeWithPython) {
  std::vector<Case> cases = ReadCases();
  // Without cases the loops below would pass having checked nothing.
  ASSERT_FALSE(cases.empty());

  // Documents for the script: each original, then our texts of the valid
  // ones; `texts[i]` lists the lines holding case i's texts.
  std::string list;
  std::vector<std::vector<size_t>> texts(cases.size());
  size_t line = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.file);
    // Listed even if our reader refuses it, since Python's verdict is checked for every case.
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
    // The tail would change the result if the reader looked past the given size: its first quote,
    // for one, would close an unfinished string.
    std::string with_tail = text + "\"\\u12\xff]} 1";
    with_tail.reserve(with_tail.size() + 4096);
    JsonValue from_roomy;
    JsonValue from_pointer;
    JsonValue from_tail;
    EXPECT_EQ(from_roomy.ParseFromJson(roomy, roomy.size()), result);
    EXPECT_EQ(from_pointer.ParseFromJson(text.data(), text.size()), result);
    EXPECT_EQ(from_tail.ParseFromJson(with_tail, text.size()), result);
    // For a refused document this is "null", so the comparisons below hold for invalid input as
    // well.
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
  // One answer per listed line. The loop below indexes by line, so a different count has to stop
  // the test here.
  ASSERT_EQ(canonical.size(), line);

  line = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.file);
    // Steps over the original. The inner loop then steps over each of our texts, which leaves
    // `line` at the original of the next case.
    const std::string& original = canonical[line++];
    EXPECT_EQ(original != "invalid", c.python_valid)
        << "cases.tsv disagrees with Python";
    for (size_t text_line : texts[i]) {
      EXPECT_EQ(canonical[text_line], original);
      ++line;
    }
  }
}

// Random documents in every shape the reader walks: each kind of value
// after each other kind in arrays and objects, containers empty and nested,
// objects large enough to find repeated keys by hashing, integers at the
// edges of the int64 and uint64 ranges and beyond, reals, escapes and raw
// UTF-8, white space between tokens.
class DocumentGenerator {
 public:
  // A given seed always yields the same sequence from std::mt19937, so a failing document can be
  // produced again.
  explicit DocumentGenerator(uint32_t seed) : random_(seed) {}

  std::string Document() {
    std::string text;
    Value(0, &text);
    return text;
  }

 private:
  // Gives 0 to limit - 1; `limit` must not be zero.
  size_t Below(size_t limit) { return random_() % limit; }

  void Space(std::string* text) {
    // Covers the four white space characters of JSON. Three of the seven entries are empty, so
    // tokens often touch.
    static const char* const kSpaces[] = {"",     "",   "",    " ",
                                          "\n  ", "\t", "\r\n"};
    *text += kSpaces[Below(std::size(kSpaces))];
  }

  void String(std::string* text) {
    // Doubled backslashes put an escape into the document, while the other pieces are raw text.
    // The surrogate pair is one piece, so no lone half is ever written.
    static const char* const kPieces[] = {
        "a",          "key",
        "message_id", "completion_tokens",
        "\\n",        "\\\"",
        "\\\\",       "\\/",
        "\\u00e9",    "\\ud83d\\ude00",
        "\\u0000",    "Überblick",
        "回答",       "😀",
        " ",          "a longer piece of text"};
    *text += '"';
    const size_t pieces = Below(6);
    for (size_t i = 0; i < pieces; ++i)
      *text += kPieces[Below(std::size(kPieces))];
    *text += '"';
  }

  void Number(std::string* text) {
    // Pairs of neighbours around each limit: 9223372036854775807 is the last int64 and the next
    // number needs a uint64; 18446744073709551615 is the last uint64 and the next fits neither.
    static const char* const kEdges[] = {"0",
                                         "-0",
                                         "9223372036854775807",
                                         "-9223372036854775808",
                                         "9223372036854775808",
                                         "18446744073709551615",
                                         "18446744073709551616",
                                         "-9223372036854775809",
                                         "123456789012345678901234567890",
                                         "0.1",
                                         "-2.5e-3",
                                         "1E+300",
                                         "4.9e-324",
                                         "1.7976931348623157e308",
                                         "0.30000000000000004"};
    switch (Below(3)) {
      case 0:
        *text += kEdges[Below(std::size(kEdges))];
        break;
      // Widened before the arithmetic, so nothing wraps: the result lies between about -2^44 and
      // 2^32 and is mostly negative.
      case 1:
        *text += std::to_string(static_cast<int64_t>(random_()) -
                                static_cast<int64_t>(random_()) * 4096);
        break;
      default: {
        char real[32];
        // Seventeen significant digits are enough to read the same double back. The exponent runs
        // from -60 to 19.
        std::snprintf(real, sizeof(real), "%.17g",
                      std::ldexp(static_cast<double>(random_()),
                                 static_cast<int>(Below(80)) - 60));
        *text += real;
        // A whole number such as 8 prints without point or exponent and would read as an integer;
        // it becomes 8.5.
        if (std::string_view(real).find_first_of(".e") == std::string::npos)
          *text += ".5";
      }
    }
  }

  void Value(int depth, std::string* text) {
    // Kinds 0 to 4 are scalars, 5 to 7 containers. From depth 5 on only scalars are drawn, which
    // ends the recursion after at most five nested containers.
    const size_t kind = Below(depth >= 5 ? 5 : 8);
    Space(text);
    switch (kind) {
      case 0:
        String(text);
        break;
      case 1:
        Number(text);
        break;
      case 2:
        *text += "true";
        break;
      case 3:
        *text += "false";
        break;
      case 4:
        *text += "null";
        break;
      case 5:
      case 6: {
        *text += '[';
        const size_t count = Below(4) == 0 ? 0 : Below(12);
        for (size_t i = 0; i < count; ++i) {
          if (i > 0)
            *text += ',';
          Value(depth + 1, text);
        }
        Space(text);
        *text += ']';
        break;
      }
      default: {
        *text += '{';
        // Now and then an object beyond the size whose keys are scanned.
        const size_t count = Below(4) == 0 ? 0 : Below(6) == 0 ? 40 : Below(8);
        // With a count of 40 the keys come from k0 to k41, so 40 draws almost surely repeat some.
        for (size_t i = 0; i < count; ++i) {
          if (i > 0)
            *text += ',';
          Space(text);
          // Few distinct keys, so that some repeat.
          *text += "\"k" + std::to_string(Below(count + 2)) + "\"";
          Space(text);
          *text += ':';
          Value(depth + 1, text);
        }
        Space(text);
        *text += '}';
        break;
      }
    }
    Space(text);
  }

  std::mt19937 random_;
};

// Python reads a repeated key in what we write as it reads the original, so
// the comparison alone would not see one left in: look for it.
bool HasRepeatedKey(const JsonValue& value) {
  // The views point into the keys of `value`, which does not change during the call.
  std::set<std::string_view> keys;
  for (const auto& [key, member] : value) {
    if (!keys.insert(key).second || HasRepeatedKey(member))
      return true;
  }
  // Size() serves objects too, so IsArray() in the condition keeps this loop away from them.
  for (size_t i = 0; value.IsArray() && i < value.Size(); ++i) {
    if (HasRepeatedKey(value[i]))
      return true;
  }
  return false;
}

bool HasRepeatedKey(const variant::Variant& value) {
  std::set<std::string_view> keys;
  // Both loops run whatever the kind of `value`, so AsMap() and AsArray() have to give an empty
  // container for other kinds.
  for (const auto& [key, member] : value.AsMap()) {
    if (!keys.insert(key).second || HasRepeatedKey(member))
      return true;
  }
  for (const variant::Variant& item : value.AsArray()) {
    if (HasRepeatedKey(item))
      return true;
  }
  return false;
}

// Python must read each random document and our two rewritings of it as the same value. All files
// are written first and go through the script in one run.
TEST_F(JsonReferenceTest, GeneratedDocumentsReadAsPythonReadsThem) {
  constexpr int kDocuments = 300;
  DocumentGenerator generator(20261218);
  std::string list;
  for (int i = 0; i < kDocuments; ++i) {
    const std::string text = generator.Document();
    SCOPED_TRACE(text);
    JsonValue value;
    // The generator writes only valid JSON, so a refusal is an error of the reader and ends the
    // test.
    ASSERT_EQ(value.ParseFromJson(text, text.size()), kJsonParseOk);
    variant::Variant as_variant;
    ASSERT_TRUE(JsonStrToVariant(text, as_variant));
    EXPECT_FALSE(HasRepeatedKey(value));
    EXPECT_FALSE(HasRepeatedKey(as_variant));

    const fs::path original = dir_ / (std::to_string(i) + ".json");
    WriteFile(original, text);
    list += "big-int-as-real\t" + original.string() + "\n";
    // The order matters: the JsonValue text is answered at i + 1 below and the Variant text at i +
    // 2.
    const std::string ours[] = {value.ToCompactString(),
                                VariantToJsonStr(as_variant)};
    for (size_t k = 0; k < std::size(ours); ++k) {
      const fs::path path =
          dir_ / (std::to_string(i) + "_" + std::to_string(k) + ".json");
      WriteFile(path, ours[k]);
      list += "-\t" + path.string() + "\n";
    }
  }
  const fs::path list_path = dir_ / "list.tsv";
  WriteFile(list_path, list);
  std::vector<std::string> canonical = RunReference(list_path);
  ASSERT_EQ(canonical.size(), size_t{kDocuments} * 3);
  // Steps by document, three lines each: for document 1, canonical[3] is the original,
  // canonical[4] the JsonValue text and canonical[5] the Variant text.
  for (size_t i = 0; i < canonical.size(); i += 3) {
    SCOPED_TRACE(ReadFile(dir_ / (std::to_string(i / 3) + ".json")));
    // Otherwise three answers of "invalid" would count as agreement.
    ASSERT_NE(canonical[i], "invalid");
    EXPECT_EQ(canonical[i + 1], canonical[i]) << "JsonValue";
    EXPECT_EQ(canonical[i + 2], canonical[i]) << "Variant";
  }
}

}  // namespace
}  // namespace base::json
