// The generator refuses tables whose shape, numbering, types, names or rows do
// not hold together, naming the file and the place, instead of writing code
// that fails to compile or numbers wrongly.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "quenmark/generated/biz_models/probe_biz_model_base.h"
#include "util/file/temp_dir_for_test.h"

namespace {

struct GenRun {
  int status = 0;
  std::string errors;
};

using Files = std::map<std::string, std::string>;

// Runs the generator over `files` (paths under the tables' folder); the real
// registry stands in unless `files` has one. When `generated` is given,
// reads that output file into `text`.
GenRun Generate(const Files& files,
                const std::string& generated = "",
                std::string* text = nullptr) {
  util::file::TempDirForTest temp;
  std::string idl = temp.Path("idl");
  std::filesystem::create_directories(idl + "/interface_ids");
  if (!files.count("registry.json")) {
    std::filesystem::copy_file(
        std::string(TAVELIN_SOURCE_DIR) + "/idl/models/registry.json",
        idl + "/registry.json");
  }
  for (const auto& [path, content] : files) {
    std::filesystem::create_directories(
        std::filesystem::path(idl + "/" + path).parent_path());
    std::ofstream(idl + "/" + path) << content;
  }
  std::string errors = temp.Path("errors.txt");
  std::string command = std::string(TAVELIN_PYTHON) + " " + TAVELIN_SOURCE_DIR +
                        "/tools/gen_models/gen_models.py --idl " + idl +
                        " --out " + temp.Path("out") + " 2> " + errors;
  GenRun run;
  run.status = std::system(command.c_str());
  std::stringstream read;
  read << std::ifstream(errors).rdbuf();
  run.errors = read.str();
  if (text) {
    std::stringstream out;
    out << std::ifstream(temp.Path("out") + "/" + generated).rdbuf();
    *text = out.str();
  }
  return run;
}

std::string Table(const std::string& records,
                  const std::string& methods,
                  const std::string& view_model,
                  const std::string& more = "") {
  return R"({"area": "Example", "records": [)" + records +
         R"(], "type_models": [{"name": "Example", "methods": [)" + methods +
         R"(]}], "view_models": [)" + view_model + "]" + more + "}";
}

const char kMethodOk[] = R"({"id": 0, "name": "Add", "kind": "sync"})";
const char kViewModelOk[] =
    R"({"name": "Example", "type_id": 1, "states": [], "actions": []})";
// The ids of the table made of the two above.
const char kIdsOk[] =
    R"({"type_models": {"Example": {"methods": {"Add": 0}}},
        "view_models": {"Example": {}}})";
const char kIds[] = "interface_ids/example.json";

Files AreaOnly(const std::string& table) {
  return {{"example.json", table}};
}
Files WithIds(const std::string& table, const std::string& ids = kIdsOk) {
  return {{"example.json", table}, {kIds, ids}};
}

TEST(GenModelsTest, RefusesBadTablesNamingFileAndPlace) {
  struct Case {
    const char* what;
    Files files;
    std::string error;  // the whole refusal after "gen_models: "
  };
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
    GenRun run = Generate(c.files);
    EXPECT_NE(run.status, 0) << c.what;
    EXPECT_EQ(run.errors.rfind("gen_models: " + c.error, 0), 0u)
        << c.what << ": " << run.errors;
    EXPECT_EQ(run.errors.find("Traceback"), std::string::npos) << c.what;
  }
}

TEST(GenModelsTest, AcceptsAConsistentTable) {
  GenRun run = Generate(WithIds(Table(
      R"({"name": "R", "fields": [{"name": "n", "type": "int64", "default": -1}]})",
      R"({"id": 0, "name": "Add", "kind": "async", "result": [{"name": "r", "type": "R"}]})",
      kViewModelOk)));
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(run.errors, "");
}

// Tables fill up over time: a registry table with no rows yet is written
// like any other.
TEST(GenModelsTest, AcceptsARegistryWithEmptyTables) {
  std::string golden;
  GenRun run = Generate(
      {{"example.json", R"({"area": "Example", "records": []})"},
       {"registry.json",
        R"({"biz_models": [], "type_models": [], "view_models": []})"}},
      "model_registry_table_golden_test.cc", &golden);
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_NE(golden.find("ASSERT_EQ(kBizModels.size(), 0u);"),
            std::string::npos);
}

// The adapters registered at load are named by registry row; a partial
// folder of tables registers only what it generates.
TEST(GenModelsTest, AdapterIdsNameViewModelRows) {
  std::stringstream real;
  real << std::ifstream(std::string(TAVELIN_SOURCE_DIR) +
                        "/idl/models/registry.json")
              .rdbuf();
  const std::string registry = real.str();
  const std::string list = "\"adapter_ids\": [";
  ASSERT_NE(registry.find(list), std::string::npos);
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
  Files files = WithIds(Table("", kMethodOk, kViewModelOk));
  for (const auto& c : refused) {
    std::string text = registry;
    text.insert(text.find(list) + list.size(), c.prefix);
    files["registry.json"] = text;
    GenRun run = Generate(files);
    EXPECT_NE(run.status, 0) << c.prefix;
    EXPECT_EQ(run.errors, "gen_models: " + std::string(c.error) + "\n");
  }
  // Only the example table is in the folder: of the registry's adapters
  // only type 1's is made, the others' tables are missing.
  std::string registration;
  GenRun run = Generate(WithIds(Table("", kMethodOk, kViewModelOk)),
                        "view_model_wrappers_registration.cc", &registration);
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_NE(registration.find("void RegisterGeneratedViewModelWrappers()"),
            std::string::npos);
  const std::string type_1 =
      "RegistryViewModelInstance(1, "
      "tv::Example::ExampleViewModelWrapperInstance());";
  EXPECT_NE(registration.find(type_1), std::string::npos) << registration;
  EXPECT_EQ(registration.find("RegistryViewModelInstance("),
            registration.find(type_1));
  EXPECT_EQ(registration.rfind("RegistryViewModelInstance("),
            registration.find(type_1));
}

// An id of adapter_only_ids in adapter_ids: the adapter of the wrapper-only
// view model that takes it is made and registered, with no view model.
TEST(GenModelsTest, AdapterOnlyIdsRegisterTheirWrapperOnlyAdapter) {
  const std::string mask =
      std::string(kViewModelOk) +
      R"(, {"name": "Mask", "type_id": 10, "wrapper_only": true,
            "states": [{"id": 0, "name": "shown", "type": "bool"}],
            "actions": [{"id": 0, "name": "SetShown",
                         "args": [{"name": "shown", "type": "bool"}]}]})";
  const std::string ids =
      R"({"type_models": {"Example": {"methods": {"Add": 0}}},
          "view_models": {"Example": {}, "Mask": {"states": {"shown": 0},
                                                  "actions": {"SetShown": 0}}}})";
  std::string registration;
  GenRun run = Generate(WithIds(Table("", kMethodOk, mask), ids),
                        "view_model_wrappers_registration.cc", &registration);
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_NE(registration.find("RegistryViewModelInstance(10, "
                              "tv::Example::MaskViewModelWrapperInstance());"),
            std::string::npos)
      << registration;
  std::string wrappers;
  run = Generate(WithIds(Table("", kMethodOk, mask), ids),
                 "example/example_view_model_wrappers.cc", &wrappers);
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_NE(wrappers.find("MaskViewModelWrapper::MaskViewModelWrapper()"),
            std::string::npos);
  EXPECT_NE(wrappers.find("\"TV::Example::MaskViewModelStub::SetShownArgs\""),
            std::string::npos);
}

// A double may be marked optional for the JSON readers; nothing else may,
// and nothing is marked required.
TEST(GenModelsTest, OnlyADoubleMayBeOptional) {
  auto table = [](const std::string& field) {
    return Table("", kMethodOk,
                 R"({"name": "Example", "type_id": 1, "states": [],
                     "actions": [{"id": 0, "name": "Go", "args": [)" +
                     field + "]}]}");
  };
  const std::string ids =
      R"({"type_models": {"Example": {"methods": {"Add": 0}}},
          "view_models": {"Example": {"actions": {"Go": 0}}}})";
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
      EXPECT_NE(
          json.find(R"(vm_json::ReadOptionalMember(object, "at", record.at))"),
          std::string::npos)
          << json;
    } else {
      EXPECT_NE(run.status, 0) << c.field;
      EXPECT_NE(run.errors.find(c.error), std::string::npos) << run.errors;
      EXPECT_EQ(run.errors.find("Traceback"), std::string::npos);
    }
  }
}

// An integer field marked plain is written as a bare JSON number, its
// unmarked neighbour still as the typed object; only an integer whose every
// value is a JSON integer may be marked, and an enumeration needs no mark.
TEST(GenModelsTest, OnlyAnIntegerMayBePlain) {
  auto table = [](const std::string& field) {
    return Table(
        R"({"name": "R", "fields": [)" + field +
            R"(, {"name": "m", "type": "int32"}]})",
        kMethodOk, kViewModelOk,
        R"(, "enums": [{"name": "E", "values": [{"name": "kA", "value": 0}]}])");
  };
  const char kPlain[] =
      R"(object.SetJsonObject("n", base::json::JsonValue(static_cast<long long>(record.n)));)";
  const char kTyped[] =
      R"(object.SetJsonObject("m", vm_json::ValueToJson(record.m));)";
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
    SCOPED_TRACE(c.field);
    std::string json;
    GenRun run = Generate(WithIds(table(c.field)),
                          "example/example_view_model_json.cc", &json);
    if (!c.error) {
      EXPECT_EQ(run.status, 0) << run.errors;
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
  const char* in_order[] = {
      "kMethodA = 0;",       "kMethodB = 1;",       "kMethodC = 2;",
      "kMethodD = 3;",       "OnInvokeCallB(",      "OnInvokeCallD(",
      "OnInvokeAsyncCallA(", "OnInvokeAsyncCallC(",
  };
  size_t at = 0;
  for (const char* piece : in_order) {
    size_t found = header.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << " missing or out of order";
    at = found;
  }
}

// The golden test compares the constants with the ids written apart from the
// table, so a table renumbered by mistake fails there.
TEST(GenModelsTest, GoldenTestTakesTheIdsFromTheIdsFile) {
  std::string golden;
  GenRun run =
      Generate(WithIds(Table("", kMethodOk, kViewModelOk),
                       R"({"type_models": {"Example": {"methods": {"Add": 5}}},
                  "view_models": {"Example": {}}})"),
               "example/example_golden_test.cc", &golden);
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_NE(golden.find("ExampleBizModelStub::kMethodAdd, 5);"),
            std::string::npos)
      << golden;
}

// A field list stands where it is used, in its own order, in every record
// that uses it.
TEST(GenModelsTest, FieldListsExpandInPlace) {
  std::string records;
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
  EXPECT_NE(records.find("  std::string first;\n"
                         "  bool success = true;\n"
                         "  int32_t status_code = 200;\n"
                         "  bool last = false;\n"),
            std::string::npos)
      << records;
}

}  // namespace

// A business model's call numbers come from its table: the C++ constants
// and the pages' module are written from it, and a table that would number
// wrongly or name a model nobody registered is refused.
TEST(GenModelsTest, BusinessModelNumbersAreCheckedAndWritten) {
  const std::string area = R"({"area": "Example", "records": []})";
  const std::string path = "biz_model_methods/kProject.json";
  struct Case {
    const char* what;
    std::string file;
    std::string table;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"accepted", path,
       R"({"name": "kProject", "sync": [{"id": 1, "name": "GetTime"}],
           "async": [{"id": 26, "name": "GetHomeDrawer"}],
           "events": [{"id": 8, "name": "HomeDrawerChanged"}]})",
       ""},
      {"a number twice", path,
       R"({"name": "kProject", "async": [{"id": 2, "name": "A"}, {"id": 2, "name": "B"}]})",
       "biz_model_methods/kProject.json: async[1]: id 2 is listed twice"},
      {"a name twice", path,
       R"({"name": "kProject", "events": [{"id": 1, "name": "A"}, {"id": 2, "name": "A"}]})",
       "biz_model_methods/kProject.json: events[1]: A is listed twice"},
      {"a negative number", path,
       R"({"name": "kProject", "sync": [{"id": -1, "name": "A"}]})",
       R"(biz_model_methods/kProject.json: sync[0]: "id" is not a non-negative integer)"},
      {"a name that is no identifier", path,
       R"({"name": "kProject", "sync": [{"id": 1, "name": "get time"}]})",
       R"(biz_model_methods/kProject.json: sync[0]: "name" is not a CamelCase identifier)"},
      {"a misspelt list", path, R"({"name": "kProject", "evnts": []})",
       "biz_model_methods/kProject.json: unknown member evnts"},
      {"a file named after another model", "biz_model_methods/kOther.json",
       R"({"name": "kProject"})",
       "biz_model_methods/kOther.json: the table of kProject is named "
       "kProject.json"},
      {"a model with no row", "biz_model_methods/kNobody.json",
       R"({"name": "kNobody"})",
       "biz_model_methods/kNobody.json: kNobody has no row in registry.json's "
       "biz_models"},
  };
  for (const Case& c : cases) {
    std::string header;
    GenRun run = Generate({{"example.json", area}, {c.file, c.table}},
                          "biz_model_methods.h", &header);
    if (c.error.empty()) {
      EXPECT_EQ(run.status, 0) << c.what << ": " << run.errors;
      EXPECT_NE(header.find("struct Project {"), std::string::npos) << header;
      EXPECT_NE(header.find("kGetHomeDrawer = 26,"), std::string::npos);
      EXPECT_NE(header.find("enum : unsigned {\n      kHomeDrawerChanged = 8,"),
                std::string::npos)
          << header;
      continue;
    }
    EXPECT_NE(run.status, 0) << c.what;
    EXPECT_EQ(run.errors, "gen_models: " + c.error + "\n") << c.what;
  }
}

// The rules of a business model's dispatch are checked where the table is
// read: a table whose argument rules or answers could not be written is
// refused with its file and place.
TEST(GenModelsTest, BusinessModelDispatchRulesAreChecked) {
  const std::string path = "biz_model_methods/kProject.json";
  const std::string service =
      R"("service": {"type": "kevda::S", "header": "s.h", "query": "kevda::Q",
                     "missing": "gone"},
         "reply": {"failure": {"suc": false, "msg": ""}, "text_key": "msg"})";
  auto with = [&](const std::string& sync) {
    return R"({"name": "kProject", )" + service + R"(, "sync": [)" + sync +
           "]}";
  };
  const std::string where = "gen_models: biz_model_methods/kProject.json: ";
  const struct {
    const char* what;
    std::string table;
    std::string error;  // empty: accepted
  } cases[] = {
      {"accepted",
       with(R"({"id": 1, "name": "A", "args": [{"key": "n", "type": "int32",
               "min": 0, "max": 9, "optional": true, "default": 3}]})"),
       ""},
      {"an unknown type",
       with(R"({"id": 1, "name": "A", "args": [{"key": "n", "type": "int"}]})"),
       R"(sync[0]: args[0]: "type" "int" is not one of any, array, )"
       R"(array<string>, bits64, bool, double, int32, int64, object, string, )"
       R"(uint32, uint64)"},
      {"a default or a range of a 64-bit pattern",
       with(R"({"id": 1, "name": "A", "args": [{"key": "n", "type": "bits64",
               "optional": true, "default": 1}]})"),
       R"(sync[0]: args[0]: a bits64 argument takes no "default" (its empty )"
       R"(value is 0))"},
      {"a default of a required argument",
       with(R"({"id": 1, "name": "A", "args": [{"key": "n", "type": "bool",
               "default": true}]})"),
       R"(sync[0]: args[0]: a "default" is for an optional argument)"},
      {"a range wider than the type",
       with(R"({"id": 1, "name": "A", "args": [{"key": "n", "type": "int32",
               "max": 3000000000}]})"),
       "sync[0]: args[0]: the range -2147483648..3000000000 is not within a "
       "int32"},
      {"a default out of range",
       with(R"({"id": 1, "name": "A", "args": [{"key": "n", "type": "int32",
               "optional": true, "default": 12, "max": 9}]})"),
       "sync[0]: args[0]: the default 12 is outside -2147483648..9"},
      {"a default of another type",
       with(R"({"id": 1, "name": "A", "args": [{"key": "n", "type": "string",
               "optional": true, "default": 1}]})"),
       "sync[0]: args[0]: the default 1 is not a string"},
      {"non_empty on a number",
       with(R"({"id": 1, "name": "A", "args": [{"key": "n", "type": "int64",
               "non_empty": true}]})"),
       R"(sync[0]: args[0]: "non_empty" is for a string or an array)"},
      {"two keys for one field",
       with(
           R"({"id": 1, "name": "A", "args": [{"key": "agentId", "type": "string"},
               {"key": "agent_id", "type": "string"}]})"),
       "sync[0]: args[1]: the field agent_id is there twice"},
      {"keys and a whole argument",
       with(R"({"id": 1, "name": "A", "args": [], "arg": {"type": "string"}})"),
       R"(sync[0]: "args" (keys of a map) or "arg" (the whole argument), not both)"},
      {"a reply of a synchronous method",
       with(R"({"id": 1, "name": "A", "reply": {"failure": false}})"),
       R"(sync[0]: a synchronous method fails by answering false; it has no "reply")"},
      {"presence of a required argument",
       with(R"({"id": 1, "name": "A", "args": [{"key": "n", "type": "bool",
               "presence": true}]})"),
       R"(sync[0]: args[0]: "presence" is for an optional argument without a )"
       R"("default")"},
      {"presence beside a default",
       with(R"({"id": 1, "name": "A", "args": [{"key": "n", "type": "bool",
               "optional": true, "default": true, "presence": true}]})"),
       R"(sync[0]: args[0]: "presence" is for an optional argument without a )"
       R"("default")"},
      {"presence clashing with a field",
       with(R"({"id": 1, "name": "A", "args": [{"key": "has_n", "type": "bool"},
               {"key": "n", "type": "bool", "optional": true, "presence": true}]})"),
       "sync[0]: args[1]: the field has_n is there twice"},
      {"a misspelt rule", with(R"({"id": 1, "name": "A", "optinal": true})"),
       "sync[0]: unknown member optinal"},
      {"rules without a service",
       R"({"name": "kProject", "sync": [{"id": 1, "name": "A",
           "args": [{"key": "n", "type": "bool"}]}]})",
       R"(sync[0]: argument rules need the table's "service")"},
      {"a service without its reply",
       R"({"name": "kProject", "service": {"type": "S", "header": "s.h",
           "query": "Q", "missing": "gone"}})",
       R"(a table with a "service" gives its "reply")"},
      {"a text key the failure does not hold",
       R"({"name": "kProject", "service": {"type": "S", "header": "s.h",
           "query": "Q", "missing": "gone"},
           "reply": {"failure": {"suc": false}, "text_key": "msg"}})",
       R"(reply: "text_key" msg is not a text member of the failure)"},
      {"a service query that is no C++ name",
       R"x({"name": "kProject", "service": {"type": "S", "header": "s.h",
           "query": "Query()", "missing": "gone"}, "reply": {"failure": false}})x",
       R"(service "query" is not a qualified C++ name)"},
      {"a key whose field would be a C++ keyword",
       with(R"({"id": 1, "name": "A", "args": [{"key": "n", "type": "int32"},
               {"key": "default", "type": "string", "optional": true}]})"),
       R"(sync[0]: args[1]: the field default is a C++ keyword; give the )"
       R"(argument another "field")"},
      {"a field that is a C++ keyword",
       with(R"({"id": 1, "name": "A", "args": [{"key": "n", "type": "int32",
               "field": "int"}]})"),
       R"(sync[0]: args[0]: the field int is a C++ keyword; give the )"
       R"(argument another "field")"},
      {"a masked rule that is no boolean",
       with(R"({"id": 1, "name": "A", "args": [{"key": "n", "type": "int32",
               "masked": "yes"}]})"),
       R"(sync[0]: args[0]: "masked" is true or false)"},
      {"any thread for an asynchronous method",
       R"({"name": "kProject", )" + service +
           R"(, "async": [{"id": 1, "name": "A", "any_thread": true}]})",
       R"(async[0]: "any_thread" is for a synchronous method; an )"
       R"(asynchronous one answers on kevda's main looper)"},
      {"a method that needs the service a table says it has not",
       R"({"name": "kProject", "service": "none",
           "sync": [{"id": 1, "name": "A", "service": "required"}]})",
       R"(sync[0]: "service" required in a table without a service)"},
      {"asynchronous methods of a table without a service or reply",
       R"({"name": "kProject", "service": "none",
           "async": [{"id": 1, "name": "A"}]})",
       R"(a table with asynchronous methods gives its "reply")"},
  };
  const std::string area = R"({"area": "Example", "records": []})";
  for (const auto& c : cases) {
    std::string base;
    GenRun run = Generate({{"example.json", area}, {path, c.table}},
                          "biz_models/project_biz_model_base.h", &base);
    if (c.error.empty()) {
      EXPECT_EQ(run.status, 0) << c.what << ": " << run.errors;
      EXPECT_NE(base.find("int32_t n = int32_t{3};"), std::string::npos)
          << base;
      continue;
    }
    EXPECT_NE(run.status, 0) << c.what;
    EXPECT_EQ(run.errors, where + c.error + "\n") << c.what;
  }

  // A table without a service gets the whole dispatch but the lookup: its
  // handlers take no service, and nothing names one.
  const std::string table = R"({"name": "kProject", "service": "none",
                  "reply": {"failure": false},
                  "sync": [{"id": 1, "name": "A", "args": [{"key": "n",
                            "type": "int32", "optional": true, "default": 3}]}],
                  "async": [{"id": 1, "name": "B"}]})";
  std::string base;
  GenRun run = Generate({{"example.json", area}, {path, table}},
                        "biz_models/project_biz_model_base.h", &base);
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_NE(base.find("int32_t n = int32_t{3};"), std::string::npos) << base;
  EXPECT_NE(base.find("virtual bool OnA(const AArgs& args, Variant* result)"),
            std::string::npos)
      << base;
  EXPECT_NE(base.find("virtual bool OnB(AsyncReply reply, Token token)"),
            std::string::npos)
      << base;
  EXPECT_EQ(base.find("Service"), std::string::npos) << base;

  // The reply copies the caller's token and the handler's own argument
  // moves it: the reply is made in a statement of its own before the call,
  // as a call's arguments are evaluated in no set order (in one compiler's
  // order the reply's copy was empty, and a caller who had cancelled heard
  // the answer).
  std::string source;
  run = Generate({{"example.json", area}, {path, table}},
                 "biz_models/project_biz_model_base.cc", &source);
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_NE(source.find("  AsyncReply reply(std::move(callback), token, "),
            std::string::npos)
      << source;
  std::istringstream lines(source);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.find("std::move(token)") != std::string::npos &&
                 line.find("AsyncReply(") != std::string::npos)
        << line;
  }
}

// The model of the generator's dispatch test table
// (tools/gen_models/testdata/dispatch): each handler records what reached
// it and answers as the case asks.
namespace gen_test {

ProbeService* g_probe_service = nullptr;
ProbeService* QueryProbeService() {
  return g_probe_service;
}

}  // namespace gen_test

namespace tv {

class ProbeBizModel : public biz_dispatch::ProbeBase {
 public:
  // What the next asynchronous handler does with its reply.
  enum class Then { kAnswer, kAnswerTwice, kDrop, kKeep };
  Then then = Then::kAnswer;
  std::vector<std::string> handled;
  SetArgs set;
  bool ping_had_service = false;
  AsyncReply::Callback kept;

  using BaseModel::AsyncCall;
  void Changed(const Variant& payload) { FireChanged(payload); }

 protected:
  bool OnSet(Service*, const SetArgs& args, Variant*) override {
    handled.push_back("Set");
    set = args;
    return true;
  }
  bool OnLabel(Service*, const LabelArgs& args, Variant* result) override {
    handled.push_back("Label " + args.value);
    if (result)
      *result = Variant(args.value);
    return true;
  }
  bool OnPing(Service* service, Variant*) override {
    handled.push_back("Ping");
    ping_had_service = service != nullptr;
    return true;
  }
  // Called from any thread: touches nothing of the model.
  bool OnPeek(Variant* result) override {
    if (result)
      *result = Variant("peeked");
    return true;
  }
  bool OnFetch(Service*, FetchArgs args, AsyncReply reply, Token) override {
    handled.push_back("Fetch " + std::to_string(args.id));
    Finish(std::move(reply));
    return true;
  }
  bool OnCreate(Service*, AsyncReply reply, Token) override {
    handled.push_back("Create");
    Finish(std::move(reply));
    return true;
  }
  bool OnWatch(Service*, AsyncReply reply, Token) override {
    handled.push_back("Watch");
    kept = reply.TakeCallback();
    return true;
  }
  bool OnUpload(Service*, Token) override {
    handled.push_back("Upload");
    return true;
  }

 private:
  void Finish(AsyncReply reply) {
    switch (then) {
      case Then::kAnswerTwice:
        reply.Answer(Variant("first"));
        reply.Answer(Variant("second"));
        break;
      case Then::kAnswer:
        reply.Answer(Variant("answer"));
        break;
      case Then::kDrop:
        break;
      case Then::kKeep: {
        // Handed on to a copyable completion that is dropped uncalled.
        std::function<void()> completion = [shared = std::move(reply).Share()] {
          shared.Answer(Variant("late"));
        };
        completion = nullptr;
        break;
      }
    }
  }
};

namespace {

using kevda::Variant;

Variant Json(const char* text) {
  return base::json::JsonStrToVariant(text);
}

class GenDispatchTest : public ::testing::Test {
 protected:
  GenDispatchTest() {
    gen_test::g_probe_service = &service_;
    model_->SetType("kProbe");
    model_->Init();
  }
  ~GenDispatchTest() override {
    model_->UnInit();
    gen_test::g_probe_service = nullptr;
  }

  bool Sync(int method, const char* args, Variant* result = nullptr) {
    const Variant value = Json(args);
    return model_->Call(method, &value, result);
  }
  // The replies of one asynchronous call, and what the call returned.
  std::vector<std::string> Async(
      int method,
      const char* args,
      bool* taken = nullptr,
      std::shared_ptr<base::CancellationToken> token = nullptr) {
    const Variant value = Json(args);
    std::vector<std::string> replies;
    const bool result = model_->AsyncCall(
        method, &value,
        [&replies](Variant&& reply) { replies.push_back(reply.ToString()); },
        std::move(token));
    if (taken)
      *taken = result;
    return replies;
  }

  kevda::test::LogCaptureForTest log_;
  gen_test::ProbeService service_;
  std::shared_ptr<ProbeBizModel> model_ = std::make_shared<ProbeBizModel>();
};

// Every argument is read by one rule into the handler's typed arguments; a
// missing, mistyped or out-of-range one never reaches the handler and is
// logged with the table's text.
TEST_F(GenDispatchTest, ArgumentsAreReadByTheTablesRule) {
  const struct {
    const char* args;
    const char* error;  // null: handled
  } cases[] = {
      {R"({"count": 3, "name": "n"})", nullptr},
      {R"({"count": 10, "name": "n", "big": 18446744073709551615,
           "ratio": 2, "on": false, "tags": ["a"], "extra": {}})",
       nullptr},
      {R"({"name": "n"})", "set failed: "},
      {R"({"count": null, "name": "n"})", "set failed: "},
      {R"({"count": "3", "name": "n"})", "set failed: "},
      {R"({"count": 0, "name": "n"})", "set failed: "},
      {R"({"count": 11, "name": "n"})", "set failed: "},
      {R"({"count": 3})", "bad name: "},
      {R"({"count": 3, "name": ""})", "bad name: "},
      {R"({"count": 3, "name": 5})", "bad name: "},
      {R"({"count": 3, "name": "n", "big": -1})", "set failed: "},
      {R"({"count": 3, "name": "n", "bits": "1"})", "set failed: "},
      {R"({"count": 3, "name": "n", "bits": 1.5})", "set failed: "},
      {R"({"count": 3, "name": "n", "ratio": "x"})", "set failed: "},
      {R"({"count": 3, "name": "n", "on": 1})", "set failed: "},
      {R"({"count": 3, "name": "n", "tags": ["a", 1]})", "set failed: "},
      {R"({"count": 3, "name": "n", "extra": []})", "set failed: "},
      {R"(["count", 3])", "set failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    model_->handled.clear();
    const size_t logged = c.error ? log_.Count(c.error) : 0;
    EXPECT_EQ(Sync(1, c.args), c.error == nullptr);
    EXPECT_EQ(model_->handled.size(), c.error ? 0u : 1u);
    if (c.error) {
      EXPECT_EQ(log_.Count(c.error), logged + 1);
    }
  }
  // The defaults, and the values of the second case.
  Sync(1, R"({"count": 3, "name": "n"})");
  EXPECT_EQ(model_->set.big, 7u);
  EXPECT_EQ(model_->set.ratio, 0.5);
  EXPECT_TRUE(model_->set.on);
  EXPECT_TRUE(model_->set.tags.empty());
  Sync(1, R"({"count": 10, "name": "m", "big": 18446744073709551615,
              "ratio": 2, "on": false, "tags": ["a"], "extra": {"k": 1}})");
  EXPECT_EQ(model_->set.count, 10);
  EXPECT_EQ(model_->set.name, "m");
  EXPECT_EQ(model_->set.big, UINT64_MAX);
  EXPECT_EQ(model_->set.ratio, 2.0);
  EXPECT_FALSE(model_->set.on);
  EXPECT_EQ(model_->set.tags, std::vector<std::string>{"a"});
  EXPECT_EQ(model_->set.extra.GetInt32("k"), 1);
  // A 64-bit pattern: signed as it is, unsigned as the same bits, 0 unsent.
  EXPECT_EQ(model_->set.bits, 0);
  const struct {
    const char* value;
    int64_t bits;
  } patterns[] = {{"-5", -5},
                  {"9223372036854775807", INT64_MAX},
                  {"-9223372036854775808", INT64_MIN},
                  {"18446744073709551615", -1}};
  for (const auto& p : patterns) {
    SCOPED_TRACE(p.value);
    const std::string args =
        std::string(R"({"count": 3, "name": "n", "bits": )") + p.value + "}";
    ASSERT_TRUE(Sync(1, args.c_str()));
    EXPECT_EQ(model_->set.bits, p.bits);
  }
  // An argument whose absence leaves something as it was says whether it
  // came; null counts as not given.
  const struct {
    const char* args;
    bool given;
    int32_t limit;
  } presence[] = {
      {R"({"count": 3, "name": "n"})", false, 0},
      {R"({"count": 3, "name": "n", "limit": null})", false, 0},
      {R"({"count": 3, "name": "n", "limit": 0})", true, 0},
      {R"({"count": 3, "name": "n", "limit": 4})", true, 4},
  };
  for (const auto& p : presence) {
    SCOPED_TRACE(p.args);
    ASSERT_TRUE(Sync(1, p.args));
    EXPECT_EQ(model_->set.has_limit, p.given);
    EXPECT_EQ(model_->set.limit, p.limit);
  }
  EXPECT_FALSE(Sync(1, R"({"count": 3, "name": "n", "limit": true})"));

  // A masked value stays out of every argument line of the model, also of
  // a method it was sent to by mistake; the other values are shown.
  EXPECT_FALSE(
      Sync(1, R"({"count": 0, "name": "shown", "pin": "secret-pin-1"})"));
  EXPECT_FALSE(Async(1, R"({"id": "x", "pin": "secret-pin-2"})").empty());
  EXPECT_EQ(log_.Text().find("secret-pin"), std::string::npos) << log_.Text();
  EXPECT_EQ(log_.Count(R"("pin":"***")"), 2u) << log_.Text();
  EXPECT_EQ(log_.Count(R"("name":"shown")"), 1u) << log_.Text();

  // The whole argument as one value.
  Variant label;
  EXPECT_TRUE(Sync(2, R"("shown")", &label));
  EXPECT_EQ(label.AsStr(), "shown");
  EXPECT_FALSE(Sync(2, "5"));
  EXPECT_FALSE(Sync(2, R"({"value": "x"})"));

  // Unknown numbers answer false and reach no handler.
  model_->handled.clear();
  EXPECT_FALSE(Sync(9, "{}"));
  bool taken = true;
  EXPECT_TRUE(Async(9, "{}", &taken).empty());
  EXPECT_FALSE(taken);
  EXPECT_TRUE(model_->handled.empty());
}

// Without the service every method is answered by the dispatch, the handler
// is not reached, and an asynchronous caller hears the failure exactly once
// in the model's own reply shape; a method that works without the service
// is handed a null one.
TEST_F(GenDispatchTest, AMissingServiceIsAnsweredForEveryMethod) {
  gen_test::g_probe_service = nullptr;
  EXPECT_FALSE(Sync(1, R"({"count": 3, "name": "n"})"));
  EXPECT_FALSE(Sync(2, R"("x")"));
  EXPECT_TRUE(Sync(3, "{}"));
  EXPECT_FALSE(model_->ping_had_service);
  EXPECT_EQ(model_->handled, std::vector<std::string>{"Ping"});

  const struct {
    int method;
    const char* args;
    const char* reply;  // null: no answer, events only
  } cases[] = {
      {1, R"({"id": 4})",
       R"({"suc":false,"data":null,"code":-1,"msg":"probe service not found"})"},
      {2, "{}",
       R"({"success":false,"id":"","biz_code":-1,)"
       R"("msg":"probe service not found"})"},
      {3, "{}",
       R"({"suc":false,"data":null,"code":-1,"msg":"probe service not found"})"},
      {4, "{}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    bool taken = false;
    const std::vector<std::string> replies = Async(c.method, c.args, &taken);
    EXPECT_TRUE(taken);
    if (c.reply)
      EXPECT_EQ(replies, std::vector<std::string>{c.reply});
    else
      EXPECT_TRUE(replies.empty());
  }
  EXPECT_EQ(model_->handled.size(), 1u);
  EXPECT_GE(log_.Count("probe service not found"), 6u);
}

// An asynchronous caller hears exactly one answer: the handler's first, or
// the failure when the handler lets its reply go unanswered (also through a
// completion dropped uncalled), or nothing once its token is cancelled. A
// bad argument answers the failure and the call is not taken.
TEST_F(GenDispatchTest, AnAsyncCallerHearsExactlyOnce) {
  const std::string failure = R"({"suc":false,"data":null,"code":-1,"msg":""})";
  const std::string create_failure =
      R"({"success":false,"id":"","biz_code":0,"msg":""})";
  using Then = ProbeBizModel::Then;
  const struct {
    int method;
    Then then;
    bool cancelled;
    std::vector<std::string> replies;
  } cases[] = {
      {1, Then::kAnswer, false, {R"("answer")"}},
      {1, Then::kAnswerTwice, false, {R"("first")"}},
      {1, Then::kDrop, false, {failure}},
      {1, Then::kKeep, false, {failure}},
      {2, Then::kDrop, false, {create_failure}},
      {1, Then::kDrop, true, {}},
      {1, Then::kAnswer, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.method << " " << static_cast<int>(c.then) << " "
                 << c.cancelled);
    model_->then = c.then;
    std::shared_ptr<base::CancellationToken> token;
    if (c.cancelled) {
      token = base::CancellationToken::Create();
      token->Cancel();
    }
    bool taken = false;
    EXPECT_EQ(Async(c.method, R"({"id": 4})", &taken, token), c.replies);
    EXPECT_TRUE(taken);
  }

  bool taken = true;
  EXPECT_EQ(Async(1, R"({"id": "4"})", &taken),
            std::vector<std::string>{failure});
  EXPECT_FALSE(taken);
  EXPECT_EQ(log_.Count("invalid params: "), 1u);

  // A binding keeps its callback and answers each change; an events-only
  // method never calls it.
  EXPECT_TRUE(Async(3, "{}").empty());
  ASSERT_TRUE(model_->kept);
  int events = 0;
  model_->Subscribe(3, 1, [&events](const Variant*) { ++events; });
  model_->Changed(Variant(1));
  EXPECT_EQ(events, 1);
  EXPECT_TRUE(Async(4, "{}", &taken).empty());
  EXPECT_TRUE(taken);
}

// Only a method the table marks for any thread is let past the looper check:
// from a thread that is not the main looper's, it answers, and any other
// method ends the process naming the model.
TEST(GenDispatchDeathTest, OnlyAMethodForAnyThreadSkipsTheLooperCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto model = std::make_shared<ProbeBizModel>();
  model->SetType("kProbe");
  // The main looper runs on a thread of its own; this one is the test's.
  base::threading::test::LooperEnvironment loopers;
  Variant result;
  EXPECT_TRUE(model->Call(4, nullptr, &result));
  EXPECT_EQ(result.AsStr(), "peeked");
  EXPECT_DEATH(model->Call(3, nullptr, nullptr),
               "ProbeBizModel::OnCall called on thread .* off its looper");
}

}  // namespace
}  // namespace tv
