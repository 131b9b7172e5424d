// The generator refuses tables whose shape, numbering, types, names or rows do
// not hold together, naming the file and the place, instead of writing code
// that fails to compile or numbers wrongly.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "quenmark/idl/gen_models_run_for_test.h"

namespace {

using quenmark::gen_models_test::Files;
using quenmark::gen_models_test::Generate;
using quenmark::gen_models_test::GenRun;

// Pastes its arguments as raw JSON text inside the three lists, so an argument is zero or more
// objects joined by commas, and an empty string leaves an empty list. Nothing is checked or
// escaped here, which lets a case hand in malformed entries. The area and the single type model
// are both named Example in what comes out. `more` lands after the view_models list and before the
// closing brace, so it must start with its own comma, as in `, "field_lists": [...]`.
std::string Table(const std::string& records,
                  const std::string& methods,
                  const std::string& view_model,
                  const std::string& more = "") {
  // With "" and the two constants below, this gives an object whose records list is empty, whose
  // type model Example has the one method Add, and whose view_models list holds the one entry
  // Example.
  return R"({"area": "Example", "records": [)" + records +
         R"(], "type_models": [{"name": "Example", "methods": [)" + methods +
         R"(]}], "view_models": [)" + view_model + "]" + more + "}";
}

// Id 0 is the only id the first method of a list can have, since the generator numbers methods by
// their place. kIdsOk repeats the name Add and the id, so a change here needs one there.
const char kMethodOk[] = R"({"id": 0, "name": "Add", "kind": "sync"})";
// The type id must equal the one in the view-model row for tv::Example::ExampleViewModelStub in
// the real registry. The case below that uses 2 instead is refused because the row says 1.
const char kViewModelOk[] =
    R"({"name": "Example", "type_id": 1, "states": [], "actions": []})";
// The ids of the table made of the two above.
const char kIdsOk[] =
    R"({"type_models": {"Example": {"methods": {"Add": 0}}},
        "view_models": {"Example": {}}})";
// The path is relative to the tables' folder, and its file name must match example.json, the name
// both helpers below give the table. The generator looks for the ids of a table under
// interface_ids by that same name.
const char kIds[] = "interface_ids/example.json";

// Leaves out the ids file, so this fits faults that the generator reports before it looks for ids.
// A consistent table with interfaces given this way is still refused, with "no
// interface_ids/example.json", and one case below counts on that.
Files AreaOnly(const std::string& table) {
  return {{"example.json", table}};
}
// The default ids fit a table whose only names are method Add and view model Example. A table that
// declares other methods, states, actions or interfaces must bring its own ids, because a name
// found on one side only is refused.
Files WithIds(const std::string& table, const std::string& ids = kIdsOk) {
  return {{"example.json", table}, {kIds, ids}};
}

// Runs the generator once for each case, in a folder of its own, so no case sees the files of
// another. A refusal counts only if the run fails, its message starts with the expected file and
// place, and no Python traceback follows.
TEST(GenModelsTest, RefusesBadTablesNamingFileAndPlace) {
  struct Case {
    // Shown only when an expectation fails. The loop has no other label for the case, so keep each
    // text distinct.
    const char* what;
    // Paths and contents as Generate takes them. A case can hold several tables, as the last one
    // does with example.json and other.json.
    Files files;
    std::string error;  // the whole refusal after "gen_models: "
  };
  // A case passes only when its own fault is the first one reported, so the rest of its table
  // should hold together up to that check. Numeric cases sit right at the edge: 2147483648 is one
  // more than the largest int32, and 4294967296 one more than the largest uint32. Columns in
  // syntax errors count from 1: in the second case the brace that stands where a value should be
  // is the 17th character, hence 1:17.
  const Case cases[] = {
      // The table's own shape.
      {"JSON syntax error", AreaOnly(R"({"area": "Example" "records": []})"),
       "example.json:1:20: JSON syntax error: Expecting ',' delimiter"},
      {"syntax error in the ids",
       WithIds(Table("", kMethodOk, kViewModelOk), R"({"type_models": })"),
       "interface_ids/example.json:1:17: JSON syntax error"},
      {"table not an object", AreaOnly("[]"),
       "example.json: the table must be a JSON object"},
      {"misspelt key", AreaOnly(R"({"area": "Example", "evnts": []})"),
       R"(example.json: unknown key "evnts")"},
      {"missing kind",
       AreaOnly(Table("", R"({"id": 0, "name": "Add"})", kViewModelOk)),
       R"(example.json: type model Example: method Add: missing key "kind")"},
      {"missing id",
       AreaOnly(Table("", R"({"name": "Add", "kind": "sync"})", kViewModelOk)),
       R"(example.json: type model Example: method Add: missing key "id")"},
      {"methods not a list",
       AreaOnly(
           R"({"area": "Example", "type_models": [{"name": "Example", "methods": 3}]})"),
       R"(example.json: type model Example: "methods" must be a list)"},
      {"method not an object", AreaOnly(Table("", R"("Add")", kViewModelOk)),
       "example.json: type model Example: method 0 must be a JSON object"},
      {"type not a text",
       AreaOnly(Table(R"({"name": "R", "fields": [{"name": "f", "type": 5}]})",
                      kMethodOk, kViewModelOk)),
       R"(example.json: record R: field f: "type" must be a text)"},
      {"type id as text",
       AreaOnly(Table("", kMethodOk, R"({"name": "Example", "type_id": "1"})")),
       R"(example.json: view model Example: "type_id" must be an integer)"},
      {"targeted as text",
       AreaOnly(R"({"area": "Example", "type_models": [{"name": "Example",
                    "events": [{"id": 0, "name": "E", "targeted": "yes"}]}]})"),
       R"(example.json: type model Example: event E: "targeted" must be a bool)"},
      // Numbering.
      {"id out of order",
       AreaOnly(Table("",
                      R"({"id": 0, "name": "A", "kind": "sync"},
                         {"id": 2, "name": "B", "kind": "async"})",
                      kViewModelOk)),
       "example.json: type model Example: method B: method B has id 2, its "
       "place gives 1"},
      {"hole out of order",
       AreaOnly(Table("", R"({"id": 1, "unused": "not fired"})", kViewModelOk)),
       "example.json: type model Example: method 0: method (unused) has id 1, "
       "its place "
       "gives 0"},
      {"kind neither sync nor async",
       AreaOnly(Table("", R"({"id": 0, "name": "A", "kind": "later"})",
                      kViewModelOk)),
       "example.json: type model Example: method A: method A must be sync or "
       "async"},
      // Types, defaults and states.
      {"unknown field type",
       AreaOnly(
           Table(R"({"name": "R", "fields": [{"name": "f", "type": "Nope"}]})",
                 kMethodOk, kViewModelOk)),
       "example.json: record R: field f: unknown type Nope"},
      {"unknown area",
       AreaOnly(Table(
           R"({"name": "R", "fields": [{"name": "f", "type": "Other.Thing"}]})",
           kMethodOk, kViewModelOk)),
       "example.json: record R: field f: unknown area Other in Other.Thing"},
      {"records holding each other",
       AreaOnly(Table(R"({"name": "R", "fields": [{"name": "s", "type": "S"}]},
                         {"name": "S", "fields": [{"name": "r", "type": "list<R>"}]})",
                      kMethodOk, kViewModelOk)),
       "example.json: records hold each other in a cycle: R, S"},
      {"out-of-range default",
       AreaOnly(Table(
           R"({"name": "R", "fields": [{"name": "n", "type": "int32", "default": 2147483648}]})",
           kMethodOk, kViewModelOk)),
       "example.json: record R: field n: default 2147483648 is not a int32"},
      {"text default for a flag",
       AreaOnly(Table(
           R"({"name": "R", "fields": [{"name": "b", "type": "bool", "default": "yes"}]})",
           kMethodOk, kViewModelOk)),
       "example.json: record R: field b: a bool default must be true or false"},
      {"state of a list",
       AreaOnly(Table("", kMethodOk,
                      R"({"name": "Example", "type_id": 1,
                          "states": [{"id": 0, "name": "s", "type": "list<string>"}]})")),
       "example.json: view model Example: state s: state s has a type that "
       "states do not "
       "take: list<string>"},
      {"state named twice",
       AreaOnly(Table("", kMethodOk,
                      R"({"name": "Example", "type_id": 1,
                          "states": [{"id": 0, "name": "s", "type": "bool"},
                                     {"id": 1, "name": "s", "type": "bool"}]})")),
       "example.json: view model Example: state s: state s declared twice"},
      {"state names that give one constant",
       AreaOnly(Table("", kMethodOk,
                      R"({"name": "Example", "type_id": 1,
                          "states": [{"id": 0, "name": "is_on", "type": "bool"},
                                     {"id": 1, "name": "isOn", "type": "bool"}]})")),
       "example.json: view model Example: two state names give one constant: "
       "is_on, isOn"},
      // Enumerations.
      {"enumeration declared twice",
       AreaOnly(R"({"area": "Example", "enums": [{"name": "Mood", "values": []},
                                                 {"name": "Mood", "values": []}]})"),
       "example.json: enumeration Mood: enumeration Mood declared twice"},
      {"enumeration and record of one name",
       AreaOnly(
           R"({"area": "Example", "enums": [{"name": "Mood", "values": []}],
                    "records": [{"name": "Mood", "fields": []}]})"),
       "example.json: record Mood: Mood declared twice (records and "
       "enumerations share one "
       "namespace)"},
      {"enum annotation naming no enumeration",
       AreaOnly(Table(
           R"({"name": "R", "fields": [{"name": "f", "type": "int32", "enum": "Nope"}]})",
           kMethodOk, kViewModelOk)),
       "example.json: record R: field f: enum annotation names unknown "
       "enumeration Nope"},
      {"enum annotation on a text",
       AreaOnly(
           R"({"area": "Example", "enums": [{"name": "Mood", "values": []}],
                    "records": [{"name": "R", "fields": [
                      {"name": "f", "type": "string", "enum": "Mood"}]}]})"),
       "example.json: record R: field f: an enum annotation goes with an "
       "integer width (int32, "
       "uint32, int64, uint64), not string"},
      {"enumerator wider than its field", AreaOnly(R"({"area": "Example",
                    "enums": [{"name": "Mood", "values": [{"name": "kHuge", "value": 4294967296}]}],
                    "records": [{"name": "R", "fields": [
                      {"name": "f", "type": "uint32", "enum": "Mood"}]}]})"),
       "example.json: record R: field f: enumerator kHuge = 4294967296 does "
       "not fit in uint32"},
      // Names.
      {"record named by a keyword",
       AreaOnly(Table(R"({"name": "class", "fields": []})", kMethodOk,
                      kViewModelOk)),
       R"(example.json: record class: "name" class is a C++ keyword)"},
      {"field named by a keyword",
       AreaOnly(Table(
           R"({"name": "R", "fields": [{"name": "default", "type": "bool"}]})",
           kMethodOk, kViewModelOk)),
       R"(example.json: record R: "name" default is a C++ keyword)"},
      {"method named by a keyword",
       AreaOnly(Table("", R"({"id": 0, "name": "delete", "kind": "sync"})",
                      kViewModelOk)),
       R"(example.json: type model Example: method delete: "name" delete is a C++ keyword)"},
      {"event named by a keyword",
       AreaOnly(R"({"area": "Example", "type_models": [{"name": "Example",
                    "events": [{"id": 0, "name": "new"}]}]})"),
       R"(example.json: type model Example: event new: "name" new is a C++ keyword)"},
      {"enumerator named by a keyword",
       AreaOnly(R"({"area": "Example", "enums": [{"name": "Mood",
                    "values": [{"name": "true", "value": 1}]}]})"),
       R"(example.json: enumeration Mood: enumerator true: "name" true is a C++ keyword)"},
      {"event named like a method's arguments",
       AreaOnly(R"({"area": "Example", "type_models": [{"name": "Example",
                    "methods": [{"id": 0, "name": "Add", "kind": "sync"}],
                    "events": [{"id": 0, "name": "AddArgs"}]}]})"),
       "example.json: type model Example: class ExampleBizModelStub: AddArgs "
       "(event record) "
       "clashes with AddArgs (arguments of method Add)"},
      {"event named like a type of the base",
       AreaOnly(R"({"area": "Example", "type_models": [{"name": "Example",
                    "events": [{"id": 0, "name": "ResultCallback"}]}]})"),
       "example.json: type model Example: class ExampleBizModelStub: "
       "ResultCallback (event "
       "record) clashes with ResultCallback (the framework's base class)"},
      {"record named like a stub",
       AreaOnly(Table(R"({"name": "ExampleBizModelStub", "fields": []})",
                      kMethodOk, kViewModelOk)),
       "example.json: namespace tv::Example: ExampleBizModelStub (stub of type "
       "model Example) "
       "clashes with ExampleBizModelStub (record)"},
      {"host parameter taken by a field",
       AreaOnly(
           R"({"area": "Example", "platform_channels": [{"name": "Example", "channel": "k",
                    "methods": [{"id": 0, "name": "Show", "kind": "sync",
                                 "args": [{"name": "context", "type": "string"}]}]}]})"),
       "example.json: platform channel Example: method Show: args: field "
       "context: the name "
       "context is taken by the generated code around it"},
      // Field lists.
      {"unknown field list",
       AreaOnly(Table(R"({"name": "R", "fields": [{"use": "Nope"}]})",
                      kMethodOk, kViewModelOk)),
       "example.json: record R: unknown field list Nope"},
      {"field list that uses itself",
       AreaOnly(Table(
           R"({"name": "R", "fields": [{"use": "L"}]})", kMethodOk,
           kViewModelOk,
           R"(, "field_lists": [{"name": "L", "fields": [{"use": "L"}]}])")),
       "example.json: field list L: field list L uses itself"},
      {"field given twice through a list",
       AreaOnly(
           Table(R"({"name": "R", "fields": [{"name": "code", "type": "int32"},
                                                   {"use": "L"}]})",
                 kMethodOk, kViewModelOk,
                 R"(, "field_lists": [{"name": "L", "fields": [
                             {"name": "code", "type": "int32"}]}])")),
       "example.json: field list L: field code declared twice"},
      // Rows and ids.
      {"no ids file", AreaOnly(Table("", kMethodOk, kViewModelOk)),
       "example.json: no interface_ids/example.json"},
      {"method without an id in the ids file",
       WithIds(
           Table("", kMethodOk, kViewModelOk),
           R"({"type_models": {"Example": {"methods": {}}}, "view_models": {"Example": {}}})"),
       "interface_ids/example.json: type_models: Example: methods: Add has no "
       "id here"},
      {"ids file naming what the table lacks",
       WithIds(
           Table("", kMethodOk, kViewModelOk),
           R"({"type_models": {"Example": {"methods": {"Add": 0, "Sub": 1}}},
                   "view_models": {"Example": {}}})"),
       "interface_ids/example.json: type_models: Example: methods: Sub is not "
       "declared in "
       "example.json"},
      {"view model without a row",
       WithIds(Table("", kMethodOk, R"({"name": "Unlisted", "type_id": 1})"),
               R"({"type_models": {"Example": {"methods": {"Add": 0}}},
                   "view_models": {"Unlisted": {}}})"),
       "registry.json: no view-model row names "
       "tv::Example::UnlistedViewModelStub"},
      {"type model without a row",
       WithIds(R"({"area": "Example", "type_models": [{"name": "Nobody"}]})",
               R"({"type_models": {"Nobody": {}}})"),
       "registry.json: no type-model row names "
       "tv::Example::NobodyBizModelStub"},
      // An interface said to have no row must not have one: its client
      // would never find the model the row binds.
      {"unregistered type model with a row",
       WithIds(R"({"area": "Example", "type_models": [{"name": "Example",
                   "unregistered": true, "methods": [)" +
                   std::string(kMethodOk) + "]}]}",
               R"({"type_models": {"Example": {"methods": {"Add": 0}}}})"),
       "registry.json: tv::Example::ExampleBizModelStub is unregistered in "
       "example.json but has a type-model row"},
      {"unregistered not a truth value",
       WithIds(R"({"area": "Example", "type_models": [{"name": "Nobody",
                   "unregistered": "yes"}]})",
               R"({"type_models": {"Nobody": {}}})"),
       R"(example.json: type model Nobody: "unregistered" must be)"},
      {"view model under another id than its row",
       WithIds(Table("", kMethodOk, R"({"name": "Example", "type_id": 2})")),
       "registry.json: tv::Example::ExampleViewModelStub has type id 2 in "
       "example.json and 1 "
       "here"},
      {"wrapper-only view model under an id with no adapter",
       WithIds(
           Table(
               "", kMethodOk,
               std::string(kViewModelOk) +
                   R"(, {"name": "Mask", "type_id": 18, "wrapper_only": true})"),
           R"({"type_models": {"Example": {"methods": {"Add": 0}}},
                   "view_models": {"Example": {}, "Mask": {}}})"),
       "example.json: view model Mask: wrapper-only type id 18 is not in the "
       "adapter_only_ids "
       "of registry.json"},
      {"areas whose records hold each other",
       {{"example.json",
         Table(R"({"name": "R", "fields": [{"name": "o", "type": "Other.O"}]})",
               kMethodOk, kViewModelOk)},
        {kIds, kIdsOk},
        {"other.json", R"({"area": "Other", "records": [
                             {"name": "O", "fields": [{"name": "r", "type": "Example.R"}]}]})"}},
       "other.json: records of these areas hold each other: Example -> Other "
       "-> Example"},
  };
  for (const Case& c : cases) {
    // No case brings a registry.json, so Generate copies the real one and the row cases depend on
    // its contents. It must keep a type-model row for Example, give view model Example the id 1,
    // have no rows for Unlisted and Nobody, and leave 18 out of adapter_only_ids.
    GenRun run = Generate(c.files);
    // The value comes from std::system, which may encode the exit code rather than return it
    // plainly; on POSIX systems an exit code of 1 usually arrives as 256. Compare it with 0 only.
    EXPECT_NE(run.status, 0) << c.what;
    // Searching backwards from position 0 can match only at the very start, so this is a
    // starts-with test and whatever follows is ignored. That is why some expected texts stop
    // early, such as the one ending in "JSON syntax error", which leaves out the parser's own
    // wording.
    EXPECT_EQ(run.errors.rfind("gen_models: " + c.error, 0), 0u)
        << c.what << ": " << run.errors;
    // An uncaught Python exception also ends the run with a non-zero status, so the status alone
    // does not tell a refusal from a crash.
    EXPECT_EQ(run.errors.find("Traceback"), std::string::npos) << c.what;
  }
}

// The counterpart of the refusals: without it, a generator that turned down all input would pass
// the test above.
TEST(GenModelsTest, AcceptsAConsistentTable) {
  // The result type R is a record of the same table, and -1 is a default that a signed width
  // takes. The default ids still fit although the method is now async and has a result, because
  // they list only names and ids.
  GenRun run = Generate(WithIds(Table(
      R"({"name": "R", "fields": [{"name": "n", "type": "int64", "default": -1}]})",
      R"({"id": 0, "name": "Add", "kind": "async", "result": [{"name": "r", "type": "R"}]})",
      kViewModelOk)));
  EXPECT_EQ(run.status, 0) << run.errors;
  // Only the error stream is captured, so this asks for a run without warnings there; anything
  // printed to standard output goes unnoticed.
  EXPECT_EQ(run.errors, "");
}

// Tables fill up over time: a registry table with no rows yet is written
// like any other.
TEST(GenModelsTest, AcceptsARegistryWithEmptyTables) {
  std::string golden;
  // Giving registry.json here keeps Generate from copying the real one. The area declares no
  // interfaces, and the run is expected to succeed without an ids file, unlike the "no ids file"
  // case above, whose table has a method and a view model.
  GenRun run = Generate(
      {{"example.json", R"({"area": "Example", "records": []})"},
       {"registry.json",
        R"({"biz_models": [], "type_models": [], "view_models": []})"}},
      "model_registry_table_golden_test.cc", &golden);
  EXPECT_EQ(run.status, 0) << run.errors;
  // The generated golden test checks the number of rows, so an empty table must still produce its
  // size check, with 0 as the count.
  EXPECT_NE(golden.find("ASSERT_EQ(kBizModels.size(), 0u);"),
            std::string::npos);
}

// The adapters registered at load are named by registry row; a partial
// folder of tables registers only what it generates.
TEST(GenModelsTest, AdapterIdsNameViewModelRows) {
  std::stringstream real;
  // The temporary stream lives until the end of this statement, long enough for its whole buffer
  // to be copied. If the file cannot be opened, nothing is copied and the text stays empty, which
  // the assertion below catches.
  real << std::ifstream(std::string(TAVELIN_SOURCE_DIR) +
                        "/idl/models/registry.json")
              .rdbuf();
  const std::string registry = real.str();
  // Must match the registry's spelling and spacing exactly. The opening quote and full key keep it
  // from matching adapter_only_ids, and the bracket at the end puts the insertion point just
  // inside the list.
  const std::string list = "\"adapter_ids\": [";
  // Has to stop the test here. If the text were absent, find would return npos, and adding the 16
  // characters of `list` would wrap round to 15, so the loop would insert its prefix at an
  // unrelated place instead of failing clearly.
  ASSERT_NE(registry.find(list), std::string::npos);
  // Each prefix goes in front of the real entries and ends in a comma, so the real list must not
  // be empty or the JSON would break. "4, " is refused as a duplicate because the real list
  // already holds 4. The quoted "4" is refused for being a text, before its value matters.
  const struct {
    const char* prefix;
    const char* error;
  } refused[] = {
      {"99, ",
       "registry.json: adapter_ids: adapter id 99 is not the id of a "
       "view-model row nor one of adapter_only_ids"},
      {"18, ",
       "registry.json: adapter_ids: adapter id 18 is not the id of a "
       "view-model row nor one of adapter_only_ids"},
      {"4, ", "registry.json: adapter_ids: adapter id 4 listed twice"},
      {"\"4\", ", "registry.json: adapter_ids: a list of view-model type ids"},
  };
  // Table and ids agree with each other and with the real registry, so the changed adapter list is
  // the only thing left to refuse.
  Files files = WithIds(Table("", kMethodOk, kViewModelOk));
  for (const auto& c : refused) {
    // Starts from the unchanged registry on each turn; inserting into one shared text would pile
    // up the prefixes, and the 99 of the first turn would be reported again in the later ones.
    std::string text = registry;
    text.insert(text.find(list) + list.size(), c.prefix);
    // Replaces the entry of the previous turn, and its presence makes Generate write this text
    // instead of copying the real registry.
    files["registry.json"] = text;
    GenRun run = Generate(files);
    EXPECT_NE(run.status, 0) << c.prefix;
    // Compares the whole error output, newline included, so a second message or a traceback would
    // fail here without a separate check.
    EXPECT_EQ(run.errors, "gen_models: " + std::string(c.error) + "\n");
  }
  // Only the example table is in the folder: of the registry's adapters
  // only type 1's is made, the others' tables are missing.
  std::string registration;
  // Built anew without a registry.json, since `files` still holds the last refused one. This run
  // uses the real registry.
  GenRun run = Generate(WithIds(Table("", kMethodOk, kViewModelOk)),
                        "view_model_wrappers_registration.cc", &registration);
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_NE(registration.find("void RegisterGeneratedViewModelWrappers()"),
            std::string::npos);
  const std::string type_1 =
      "RegistryViewModelInstance(1, "
      "tv::Example::ExampleViewModelWrapperInstance());";
  // The two checks after this one need it. If no registration were written at all, their searches
  // would both give npos on either side and compare equal.
  EXPECT_NE(registration.find(type_1), std::string::npos) << registration;
  // The first registration call, and below it the last one, must both start where the call for
  // type 1 starts. Together they show that there is exactly one call in the file.
  EXPECT_EQ(registration.find("RegistryViewModelInstance("),
            registration.find(type_1));
  EXPECT_EQ(registration.rfind("RegistryViewModelInstance("),
            registration.find(type_1));
}

// An id of adapter_only_ids in adapter_ids: the adapter of the wrapper-only
// view model that takes it is made and registered, with no view model.
TEST(GenModelsTest, AdapterOnlyIdsRegisterTheirWrapperOnlyAdapter) {
  // Two view models in one argument: the usual Example and, after a comma, Mask. Mask's type id
  // must stand in both adapter_only_ids and adapter_ids of the real registry; 18, used in a
  // refused case above, is not in the first of them.
  const std::string mask =
      std::string(kViewModelOk) +
      R"(, {"name": "Mask", "type_id": 10, "wrapper_only": true,
            "states": [{"id": 0, "name": "shown", "type": "bool"}],
            "actions": [{"id": 0, "name": "SetShown",
                         "args": [{"name": "shown", "type": "bool"}]}]})";
  // Mask needs its state and its action listed here by name even though it is wrapper-only, so the
  // default ids would not do.
  const std::string ids =
      R"({"type_models": {"Example": {"methods": {"Add": 0}}},
          "view_models": {"Example": {}, "Mask": {"states": {"shown": 0},
                                                  "actions": {"SetShown": 0}}}})";
  std::string registration;
  // The real registry is used, and it is its adapter_ids list that calls for the registration of
  // id 10.
  GenRun run = Generate(WithIds(Table("", kMethodOk, mask), ids),
                        "view_model_wrappers_registration.cc", &registration);
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_NE(registration.find("RegistryViewModelInstance(10, "
                              "tv::Example::MaskViewModelWrapperInstance());"),
            std::string::npos)
      << registration;
  std::string wrappers;
  // Generate hands back one output file for each run, so looking at the wrappers takes a second
  // run over the same input.
  run = Generate(WithIds(Table("", kMethodOk, mask), ids),
                 "example/example_view_model_wrappers.cc", &wrappers);
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_NE(wrappers.find("MaskViewModelWrapper::MaskViewModelWrapper()"),
            std::string::npos);
  // The quotes are part of what is searched for: the name must appear as a string literal in the
  // generated code. It starts with upper-case TV, while the C++ names in the registration use the
  // namespace tv.
  EXPECT_NE(wrappers.find("\"TV::Example::MaskViewModelStub::SetShownArgs\""),
            std::string::npos);
}

// A double may be marked optional for the JSON readers; nothing else may,
// and nothing is marked required.
TEST(GenModelsTest, OnlyADoubleMayBeOptional) {
  // Puts the field under test in as the only argument of the action Go. The closing text ends, in
  // order, the argument list, the action, the list of actions and the view model.
  auto table = [](const std::string& field) {
    return Table("", kMethodOk,
                 R"({"name": "Example", "type_id": 1, "states": [],
                     "actions": [{"id": 0, "name": "Go", "args": [)" +
                     field + "]}]}");
  };
  // The default ids know no action Go, and the accepted case would be refused without it.
  const std::string ids =
      R"({"type_models": {"Example": {"methods": {"Add": 0}}},
          "view_models": {"Example": {"actions": {"Go": 0}}}})";
  // The errors are fragments without file or place, matched anywhere in the output. The last case
  // gives a text where a truth value belongs, and asks only that the message mention the key.
  const struct {
    const char* field;
    const char* error;  // null: accepted
  } cases[] = {
      {R"({"name": "at", "type": "double", "required": false})", nullptr},
      {R"({"name": "at", "type": "double", "required": true})",
       "\"required\" is only ever false"},
      {R"({"name": "n", "type": "int64", "required": false})",
       "only a double may be \"required\": false, not int64"},
      {R"({"name": "t", "type": "string", "required": false})",
       "only a double may be \"required\": false, not string"},
      {R"({"name": "at", "type": "double", "required": "no"})", "required"},
  };
  for (const auto& c : cases) {
    std::string json;
    GenRun run = Generate(WithIds(table(c.field), ids),
                          "example/example_view_model_json.cc", &json);
    if (!c.error) {
      EXPECT_EQ(run.status, 0) << run.errors;
      // Reading through ReadOptionalMember is the visible effect of the mark, so this shows that
      // it reached the generated reader and was not just accepted.
      EXPECT_NE(
          json.find(R"(vm_json::ReadOptionalMember(object, "at", record.at))"),
          std::string::npos)
          << json;
    } else {
      EXPECT_NE(run.status, 0) << c.field;
      EXPECT_NE(run.errors.find(c.error), std::string::npos) << run.errors;
      // Needed beside the fragment search: a Python traceback prints source lines, which could
      // contain the very words looked for.
      EXPECT_EQ(run.errors.find("Traceback"), std::string::npos);
    }
  }
}

// An integer field marked plain is written as a bare JSON number, its
// unmarked neighbour still as the typed object; only an integer whose every
// value is a JSON integer may be marked, and an enumeration needs no mark.
TEST(GenModelsTest, OnlyAnIntegerMayBePlain) {
  // Field n comes from the case, and m is its unmarked neighbour in the same record. Enumeration E
  // is declared for all cases so that the one using it fails on the rule about "plain" and not on
  // an unknown enumeration.
  auto table = [](const std::string& field) {
    return Table(
        R"({"name": "R", "fields": [)" + field +
            R"(, {"name": "m", "type": "int32"}]})",
        kMethodOk, kViewModelOk,
        R"(, "enums": [{"name": "E", "values": [{"name": "kA", "value": 0}]}])");
  };
  // A long long holds all values of int32, uint32 and int64, so the cast loses nothing for the
  // three accepted widths. A uint64 can reach 18446744073709551615, past the 9223372036854775807
  // of a 64-bit long long.
  const char kPlain[] =
      R"(object.SetJsonObject("n", base::json::JsonValue(static_cast<long long>(record.n)));)";
  const char kTyped[] =
      R"(object.SetJsonObject("m", vm_json::ValueToJson(record.m));)";
  // The mark is either true or left out: an explicit false is refused, and so is 1, which Python
  // treats as equal to True and a loose comparison would let through. The accepted int64 case also
  // carries a default, showing that the two go together.
  const struct {
    const char* field;
    const char* error;  // null: accepted
  } cases[] = {
      {R"({"name": "n", "type": "int32", "plain": true})", nullptr},
      {R"({"name": "n", "type": "uint32", "plain": true})", nullptr},
      {R"({"name": "n", "type": "int64", "plain": true, "default": -1})",
       nullptr},
      {R"({"name": "n", "type": "uint64", "plain": true})",
       "only an int32, uint32 or int64 may be \"plain\", not uint64"},
      {R"({"name": "n", "type": "double", "plain": true})",
       "only an int32, uint32 or int64 may be \"plain\", not double"},
      {R"({"name": "n", "type": "list<int32>", "plain": true})",
       "only an int32, uint32 or int64 may be \"plain\", not list<int32>"},
      {R"({"name": "n", "type": "int32", "enum": "E", "plain": true})",
       "\"plain\" does not go with an enum annotation"},
      {R"({"name": "n", "type": "int32", "plain": false})",
       "\"plain\" is only ever true"},
      {R"({"name": "n", "type": "int32", "plain": 1})", "\"plain\" must be"},
  };
  for (const auto& c : cases) {
    // Adds the field's JSON to each failure in this turn, since most messages below print only the
    // output and would not tell which case it was.
    SCOPED_TRACE(c.field);
    std::string json;
    GenRun run = Generate(WithIds(table(c.field)),
                          "example/example_view_model_json.cc", &json);
    if (!c.error) {
      EXPECT_EQ(run.status, 0) << run.errors;
      // Both forms are looked for in the same file, so a mark on n that also changed how m is
      // written would be caught.
      EXPECT_NE(json.find(kPlain), std::string::npos) << json;
      EXPECT_NE(json.find(kTyped), std::string::npos) << json;
      // Read as any integer of its width.
      EXPECT_NE(json.find(R"(vm_json::ReadMember(object, "n", record.n))"),
                std::string::npos)
          << json;
    } else {
      EXPECT_NE(run.status, 0);
      EXPECT_NE(run.errors.find(c.error), std::string::npos) << run.errors;
      EXPECT_EQ(run.errors.find("Traceback"), std::string::npos);
    }
  }
}

// Clients call methods by id and implementations override the pure
// operations in a fixed order: ids follow the declaration whatever the kind,
// the operations list the synchronous methods first.
TEST(GenModelsTest, InterleavedMethodsKeepTheirIdsAndListSynchronousOnesFirst) {
  // Kinds alternate here so that order by id and order by kind differ; with the synchronous
  // methods declared first, the two would look the same.
  std::string header;
  GenRun run = Generate(
      WithIds(
          Table(
              "",
              R"({"id": 0, "name": "A", "kind": "async"}, {"id": 1, "name": "B", "kind": "sync"},
                       {"id": 2, "name": "C", "kind": "async"}, {"id": 3, "name": "D", "kind": "sync"})",
              kViewModelOk),
          R"({"type_models": {"Example": {"methods": {"A": 0, "B": 1, "C": 2, "D": 3}}},
                  "view_models": {"Example": {}}})"),
      "example/example_type_models.h", &header);
  ASSERT_EQ(run.status, 0) << run.errors;
  // Constants come by id, A to D, and then the operations by kind: B and D, which are synchronous,
  // before A and C. Within each kind the declared order stays. The trailing characters, such as
  // the bracket, keep a piece from matching a longer name.
  const char* in_order[] = {
      "kMethodA = 0;",       "kMethodB = 1;",       "kMethodC = 2;",
      "kMethodD = 3;",       "OnInvokeCallB(",      "OnInvokeCallD(",
      "OnInvokeAsyncCallA(", "OnInvokeAsyncCallC(",
  };
  size_t at = 0;
  for (const char* piece : in_order) {
    // Each search starts where the previous piece was found, so a piece that stands only earlier
    // in the header counts as not found. Were the operations listed by id, OnInvokeAsyncCallA(
    // would come before OnInvokeCallB( and the search for it after OnInvokeCallD( would fail.
    size_t found = header.find(piece, at);
    // Stops at the first piece out of place, because npos as the next starting point would make
    // the remaining searches fail too and hide the cause.
    ASSERT_NE(found, std::string::npos) << piece << " missing or out of order";
    at = found;
  }
}

// The golden test compares the constants with the ids written apart from the
// table, so a table renumbered by mistake fails there.
TEST(GenModelsTest, GoldenTestTakesTheIdsFromTheIdsFile) {
  std::string golden;
  // The table gives Add the id 0 and the ids file gives it 5. The generator accepts this, as it
  // matches the two by name, and leaves the difference in value to the generated test.
  GenRun run =
      Generate(WithIds(Table("", kMethodOk, kViewModelOk),
                       R"({"type_models": {"Example": {"methods": {"Add": 5}}},
                  "view_models": {"Example": {}}})"),
               "example/example_golden_test.cc", &golden);
  ASSERT_EQ(run.status, 0) << run.errors;
  // The 5 can only have come from the ids file, so the expected value is not copied from the table
  // whose constant it is there to check.
  EXPECT_NE(golden.find("ExampleBizModelStub::kMethodAdd, 5);"),
            std::string::npos)
      << golden;
}

// A field list stands where it is used, in its own order, in every record
// that uses it.
TEST(GenModelsTest, FieldListsExpandInPlace) {
  std::string records;
  // The list is used between two ordinary fields, so putting its fields at the start or the end of
  // the record would show.
  GenRun run = Generate(
      WithIds(
          Table(R"({"name": "R", "fields": [{"name": "first", "type": "string"},
                                                 {"use": "Outcome"},
                                                 {"name": "last", "type": "bool"}]})",
                kMethodOk, kViewModelOk,
                R"(, "field_lists": [{"name": "Outcome", "fields": [
                           {"name": "success", "type": "bool", "default": true},
                           {"name": "status_code", "type": "int32", "default": 200}]}])")),
      "example/example_records.h", &records);
  ASSERT_EQ(run.status, 0) << run.errors;
  // One unbroken text, line ends and indents included, so nothing may stand between the four
  // members. It also fixes the initial values: the listed defaults true and 200 are carried over,
  // a bool without a default becomes false, and a string gets no initializer.
  EXPECT_NE(records.find("  std::string first;\n"
                         "  bool success = true;\n"
                         "  int32_t status_code = 200;\n"
                         "  bool last = false;\n"),
            std::string::npos)
      << records;
}

}  // namespace
