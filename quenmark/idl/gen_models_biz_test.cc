// The business models' tables: their call numbers are written into the C++
// constants and the pages' module, and a table that would number or
// dispatch wrongly is refused with its file and place.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "quenmark/idl/gen_models_run_for_test.h"

namespace {

using quenmark::gen_models_test::Files;
using quenmark::gen_models_test::Generate;
using quenmark::gen_models_test::GenRun;

}  // namespace

// A business model's call numbers come from its table: the C++ constants
// and the pages' module are written from it, and a table that would number
// wrongly or name a model nobody registered is refused.
TEST(GenModelsTest, BusinessModelNumbersAreCheckedAndWritten) {
  // An area with no records goes in beside every table, so the cases differ only in the table and
  // its file name.
  const std::string area = R"({"area": "Example", "records": []})";
  // Serves both as the place the table is handed to the generator and as the start of the expected
  // error texts. The file must be named after the table's "name"; the kOther.json case pairs
  // another file name with kProject to show the refusal.
  const std::string path = "biz_model_methods/kProject.json";
  // One generator run per case. The file name is part of the case because two of the refusals
  // depend on it.
  struct Case {
    const char* what;
    // Path under which the table is handed in.
    std::string file;
    std::string table;
    // Only the text between the "gen_models: " prefix and the final line break, which the loop
    // adds.
    std::string error;  // empty: accepted
  };
  // Places in the errors count from zero, so async[1] is the second entry, the one that repeats
  // the first. Ids and names are compared within one list. The kNobody table has a file name that
  // agrees with its "name", so it gets past that rule and is refused for its absent registry row.
  // A new refused case must cause exactly one reported error, because the whole error output is
  // compared.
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
    // Fresh for each case, so the text of one run cannot satisfy the searches of another.
    std::string header;
    // The files are given as pairs of path and text. The generated file named here comes back
    // through the pointer, the exit status and error text through the returned run.
    GenRun run = Generate({{"example.json", area}, {c.file, c.table}},
                          "biz_model_methods.h", &header);
    if (c.error.empty()) {
      EXPECT_EQ(run.status, 0) << c.what << ": " << run.errors;
      // The leading k of the model's name is dropped for the struct: kProject gives Project. A
      // method or event gains one, so GetHomeDrawer gives kGetHomeDrawer.
      EXPECT_NE(header.find("struct Project {"), std::string::npos) << header;
      // The comma ends the number; without it a wrong 260 would match as well.
      EXPECT_NE(header.find("kGetHomeDrawer = 26,"), std::string::npos);
      // The search spans a line break and the indentation after it. It therefore holds
      // kHomeDrawerChanged to the first place in an unsigned enum, and a change of the generator's
      // layout fails here too.
      EXPECT_NE(header.find("enum : unsigned {\n      kHomeDrawerChanged = 8,"),
                std::string::npos)
          << header;
      // An accepted table has no error to compare; going on would demand a failing status of it.
      continue;
    }
    // The status is checked apart from the text: a run that printed its complaint and still exited
    // with 0 would fail here.
    EXPECT_NE(run.status, 0) << c.what;
    // Equality, not a search, so a second message or a missing line break fails. The negative
    // number, for one, must give exactly one line, from "gen_models: " to "non-negative integer".
    EXPECT_EQ(run.errors, "gen_models: " + c.error + "\n") << c.what;
  }
}

// The rules of a business model's dispatch are checked where the table is
// read: a table whose argument rules or answers could not be written is
// refused with its file and place.
TEST(GenModelsTest, BusinessModelDispatchRulesAreChecked) {
  // The same for every case here, so the expected errors can share one prefix.
  const std::string path = "biz_model_methods/kProject.json";
  // Two members without enclosing braces, to be spliced into a table after its "name". The
  // "text_key" must name a text member of the failure, here the empty "msg"; a case below leaves
  // that member out and is refused.
  const std::string service =
      R"("service": {"type": "kevda::S", "header": "s.h", "query": "kevda::Q",
                     "missing": "gone"},
         "reply": {"failure": {"suc": false, "msg": ""}, "text_key": "msg"})";
  // Wraps the given methods in a table that has a service and a reply. They land in the "sync"
  // list, so the errors of these cases start at sync[0]. Cases about the service, the reply or the
  // "async" list write their table out in full.
  auto with = [&](const std::string& sync) {
    return R"({"name": "kProject", )" + service + R"(, "sync": [)" + sync +
           "]}";
  };
  // Holds the file's path as well, so the expected errors below begin with the place inside the
  // table, or with the rule itself when it concerns the whole table.
  const std::string where = "gen_models: biz_model_methods/kProject.json: ";
  // A bound that is not given is the type's own: with only "max" 9 an int32 runs from -2147483648
  // to 9, and the default 12 falls outside. A "max" of 3000000000 is beyond the int32 limit of
  // 2147483647, so the range itself is refused.
  const struct {
    const char* what;
    // Keys become snake_case fields, so agentId and agent_id both give agent_id and clash.
    // "presence" adds a field of its own, has_n for the key n, which clashes with a key has_n. The
    // table with "Query()" needs the delimiter x, because its text contains the two characters
    // that would end a plain raw string.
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
      {"a fixed asynchronous answer of another name",
       R"({"name": "kProject", "async_form": "ignore", )" + service + "}",
       R"("async_form" is "accept" or "refuse")"},
      {"a fixed asynchronous answer beside asynchronous methods",
       R"({"name": "kProject", "async_form": "accept", )" + service +
           R"(, "async": [{"id": 1, "name": "A"}]})",
       R"("async_form" is for a table without asynchronous methods)"},
      {"a fixed asynchronous answer of a table without dispatch",
       R"({"name": "kProject", "async_form": "refuse"})",
       R"("async_form" needs the table's "service")"},
  };
  const std::string area = R"({"area": "Example", "records": []})";
  for (const auto& c : cases) {
    // Receives the generated header of this case alone.
    std::string base;
    GenRun run = Generate({{"example.json", area}, {path, c.table}},
                          "biz_models/project_biz_model_base.h", &base);
    // The accepted table gives n the range 0 to 9 and the default 3. The default has to appear as
    // the field's initializer, which is the value a handler sees when the caller sends no n.
    if (c.error.empty()) {
      EXPECT_EQ(run.status, 0) << c.what << ": " << run.errors;
      EXPECT_NE(base.find("int32_t n = int32_t{3};"), std::string::npos)
          << base;
      continue;
    }
    EXPECT_NE(run.status, 0) << c.what;
    // For the string argument with a numeric default, the whole output is the shared prefix, then
    // "sync[0]: args[0]: the default 1 is not a string" and a line break.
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
  // A and B are both numbered 1 and the table is accepted: the synchronous and asynchronous lists
  // are numbered apart.
  GenRun run = Generate({{"example.json", area}, {path, table}},
                        "biz_models/project_biz_model_base.h", &base);
  // Stops the test here, since searching the output of a failed run would only add misleading
  // failures. The loops use EXPECT so that the remaining cases still run.
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_NE(base.find("int32_t n = int32_t{3};"), std::string::npos) << base;
  // The argument struct is named after the method, A giving AArgs, and the arguments come first
  // because no service pointer precedes them.
  EXPECT_NE(base.find("virtual bool OnA(const AArgs& args, Variant* result)"),
            std::string::npos)
      << base;
  // B lists no arguments, so its handler has no argument struct and takes just the reply and the
  // token.
  EXPECT_NE(base.find("virtual bool OnB(AsyncReply reply, Token token)"),
            std::string::npos)
      << base;
  // The search is case-sensitive and covers the whole header, so a type, a parameter or a comment
  // containing "Service" would fail it.
  EXPECT_EQ(base.find("Service"), std::string::npos) << base;

  // The reply copies the caller's token and the handler's own argument
  // moves it: the reply is made in a statement of its own before the call,
  // as a call's arguments are evaluated in no set order (in one compiler's
  // order the reply's copy was empty, and a caller who had cancelled heard
  // the answer).
  std::string source;
  // The same table again, this time for the source file, as each run hands back one generated
  // file.
  run = Generate({{"example.json", area}, {path, table}},
                 "biz_models/project_biz_model_base.cc", &source);
  ASSERT_EQ(run.status, 0) << run.errors;
  // The callback is moved because the reply takes it over, while the token is named without a
  // move: the handler still needs it afterwards.
  EXPECT_NE(source.find("  AsyncReply reply(std::move(callback), token, "),
            std::string::npos)
      << source;
  std::istringstream lines(source);
  // Goes through the source line by line, so the two texts searched for count only when they share
  // a line.
  for (std::string line; std::getline(lines, line);) {
    // "AsyncReply(" matches a reply built as a temporary inside the call. The named declaration
    // reads "AsyncReply reply(" and does not match. Moving the token in the handler's call is
    // allowed as long as no reply is built on that line.
    EXPECT_FALSE(line.find("std::move(token)") != std::string::npos &&
                 line.find("AsyncReply(") != std::string::npos)
        << line;
  }
}
