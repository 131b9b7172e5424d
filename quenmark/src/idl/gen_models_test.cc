// The generator refuses tables whose numbering, types or rows do not hold
// together, naming the fault, instead of writing code that compiles and
// numbers wrongly.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "util/file/temp_dir_for_test.h"

namespace {

// status is the raw value from std::system, not a decoded exit code, so tests should compare it
// with 0 only. errors holds what the generator wrote to its error stream.
struct GenRun {
  int status = 0;
  std::string errors;
};

// Runs the generator over `area_table` (as example.json) and the real
// registry; when `generated` is given, reads that output file into `text`.
GenRun Generate(const std::string& area_table,
                const std::string& generated = "",
                std::string* text = nullptr) {
  // Each run works in a directory of its own. Whatever the caller needs is copied into strings
  // before returning, while the directory still exists.
  util::file::TempDirForTest temp;
  std::string idl = temp.Path("idl");
  // copy_file does not create directories, so this must come first.
  std::filesystem::create_directories(idl);
  // The real registry makes the view-model cases depend on its contents: it must have a row for
  // the Example view model under type id 1 and none for Unlisted.
  std::filesystem::copy_file(
      std::string(TAVELIN_SOURCE_DIR) + "/idl/models/registry.json",
      idl + "/registry.json");
  // The temporary stream is closed at the end of this statement, so the table is fully on disk
  // before the generator starts.
  std::ofstream(idl + "/example.json") << area_table;
  std::string errors = temp.Path("errors.txt");
  // The redirection relies on std::system running the command through a shell.
  std::string command = std::string(TAVELIN_PYTHON) + " " + TAVELIN_SOURCE_DIR +
                        "/tools/gen_models/gen_models.py --idl " + idl +
                        " --out " + temp.Path("out") + " 2> " + errors;
  GenRun run;
  run.status = std::system(command.c_str());
  std::stringstream read;
  // An empty error file inserts nothing and sets the stream's fail bit, but str() still gives "",
  // which the accepting test compares with.
  read << std::ifstream(errors).rdbuf();
  run.errors = read.str();
  // A missing output file leaves the text empty, so the caller's searches fail instead of this
  // helper.
  if (text) {
    std::stringstream out;
    out << std::ifstream(temp.Path("out") + "/" + generated).rdbuf();
    *text = out.str();
  }
  return run;
}

// Pastes the pieces into the JSON unchecked. Each argument is the inside of an array: objects
// separated by commas, or "" for an empty array, as in "records": [].
std::string Table(const std::string& records,
                  const std::string& methods,
                  const std::string& view_model) {
  return R"({"area": "Example", "records": [)" + records +
         R"(], "type_models": [{"name": "Example", "methods": [)" + methods +
         R"(]}], "view_models": [)" + view_model + "]}";
}

// Valid filler for the parts a case does not test, so that its one fault is what the generator
// meets.
const char kMethodOk[] = R"({"name": "Add", "kind": "sync"})";
const char kViewModelOk[] =
    R"({"name": "Example", "type_id": 1, "states": [], "actions": []})";

TEST(GenModelsTest, RefusesInconsistentTables) {
  struct Case {
    const char* what;
    std::string table;
    std::string error;
  };
  // Each case pairs a table with a fragment of the expected message. Ids count from 0, so B in
  // second place should be 1, not 2. 2147483648 is one above the int32 maximum. R holds S and S
  // holds a list of R, which shows that a list does not break a cycle.
  const Case cases[] = {
      {"id out of order",
       Table(
           "",
           R"({"name": "A", "kind": "sync"}, {"id": 2, "name": "B", "kind": "async"})",
           kViewModelOk),
       "method B has id 2, its place gives 1"},
      {"kind neither sync nor async",
       Table("", R"({"name": "A", "kind": "later"})", kViewModelOk),
       "method A must be sync or async"},
      {"unknown field type",
       Table(R"({"name": "R", "fields": [{"name": "f", "type": "Nope"}]})",
             kMethodOk, kViewModelOk),
       "unknown type Nope"},
      {"records holding each other",
       Table(R"({"name": "R", "fields": [{"name": "s", "type": "S"}]},
                {"name": "S", "fields": [{"name": "r", "type": "list<R>"}]})",
             kMethodOk, kViewModelOk),
       "cycle"},
      {"out-of-range default",
       Table(
           R"({"name": "R", "fields": [{"name": "n", "type": "int32", "default": 2147483648}]})",
           kMethodOk, kViewModelOk),
       "is not a int32"},
      {"text default for a flag",
       Table(
           R"({"name": "R", "fields": [{"name": "b", "type": "bool", "default": "yes"}]})",
           kMethodOk, kViewModelOk),
       "a bool default must be true or false"},
      {"state of a list",
       Table(
           "", kMethodOk,
           R"({"name": "Example", "type_id": 1, "states": [{"name": "s", "type": "list<string>"}]})"),
       "states do not take"},
      {"state named twice",
       Table("", kMethodOk,
             R"({"name": "Example", "type_id": 1,
                 "states": [{"name": "s", "type": "bool"}, {"name": "s", "type": "bool"}]})"),
       "state s declared twice"},
      {"field named by a keyword",
       Table(
           R"({"name": "R", "fields": [{"name": "default", "type": "bool"}]})",
           kMethodOk, kViewModelOk),
       "field default is a C++ keyword"},
      {"state names that give one constant",
       Table("", kMethodOk,
             R"({"name": "Example", "type_id": 1,
                 "states": [{"name": "is_on", "type": "bool"}, {"name": "isOn", "type": "bool"}]})"),
       "two state names give one constant: is_on, isOn"},
      {"view model without a row",
       Table("", kMethodOk, R"({"name": "Unlisted", "type_id": 1})"),
       "no view-model row names tv::Example::UnlistedViewModelStub"},
      {"view model under another id than its row",
       Table("", kMethodOk, R"({"name": "Example", "type_id": 2})"),
       "has type id 2 in example.json and 1 here"},
  };
  for (const Case& c : cases) {
    GenRun run = Generate(c.table);
    EXPECT_NE(run.status, 0) << c.what;
    // The text is checked besides the status, since a generator that crashed would also return
    // non-zero. Only a fragment has to match, so the wording around it may change.
    EXPECT_NE(run.errors.find(c.error), std::string::npos)
        << c.what << ": " << run.errors;
  }
}

// Uses near misses of the refused cases: an explicit id that equals its place, a negative default
// that fits int64, and a result whose type is a declared record.
TEST(GenModelsTest, AcceptsAConsistentTable) {
  GenRun run = Generate(Table(
      R"({"name": "R", "fields": [{"name": "n", "type": "int64", "default": -1}]})",
      R"({"id": 0, "name": "Add", "kind": "async", "result": [{"name": "r", "type": "R"}]})",
      kViewModelOk));
  EXPECT_EQ(run.status, 0) << run.errors;
  // Even a warning on the error stream fails an accepted table.
  EXPECT_EQ(run.errors, "");
}

// Clients call methods by id and implementations override the pure
// operations in a fixed order: ids follow the declaration whatever the kind,
// the operations list the synchronous methods first.
TEST(GenModelsTest, InterleavedMethodsKeepTheirIdsAndListSynchronousOnesFirst) {
  std::string header;
  GenRun run = Generate(
      Table("",
            R"({"name": "A", "kind": "async"}, {"name": "B", "kind": "sync"},
                                 {"name": "C", "kind": "async"}, {"name": "D", "kind": "sync"})",
            kViewModelOk),
      "example/example_type_models.h", &header);
  // Stops here on failure, as the header would then be empty or incomplete.
  ASSERT_EQ(run.status, 0) << run.errors;
  // With A and C asynchronous, the ids run A, B, C, D as 0 to 3, while the operations run B, D, A,
  // C.
  const char* in_order[] = {
      "kMethodA = 0;",       "kMethodB = 1;",       "kMethodC = 2;",
      "kMethodD = 3;",       "OnInvokeCallB(",      "OnInvokeCallD(",
      "OnInvokeAsyncCallA(", "OnInvokeAsyncCallC(",
  };
  size_t at = 0;
  for (const char* piece : in_order) {
    // Each search starts where the last piece was found, so a piece that stands only before its
    // predecessor counts as missing.
    size_t found = header.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << " missing or out of order";
    at = found;
  }
}

}  // namespace
