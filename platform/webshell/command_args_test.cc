/*
 * Runs typed command handlers on JSON arguments and checks the decoded values and the exact
 * refusal texts. The first three tests wrap a lambda with SyncCommand, which returns its result,
 * or AsyncCommand, which answers through a CommandResponder, and pass it to Call. Call captures
 * the answer in a local variable, so a handler has to answer, or drop its responder, before it
 * returns. The last two tests use CommandResponder and IsPluginCommand directly.
 */
#include "webshell/command_args.h"

#include <gtest/gtest.h>

#include <thread>

namespace webshell {
namespace {

using base::json::JsonValue;

JsonValue Parse(const std::string& text) {
  JsonValue v;
  EXPECT_EQ(v.ParseFromJson(text, text.size()), 0) << text;
  return v;
}

// Runs `handler` on `args_json` and returns what the page would get.
InvokeResult Call(const CommandHandler& handler, const std::string& args_json) {
  Invocation inv;
  inv.command = "cmd";
  inv.args = Parse(args_json);
  // Stays in place when no answer arrives at all, which keeps that case apart from the error a
  // dropped responder gives.
  InvokeResult out = InvokeResult::Error("no answer");
  handler(inv, CommandResponder([&](InvokeResult r) { out = std::move(r); }));
  return out;
}

TEST(CommandArgsTest, DecodesTypedArgumentsOrRefusesBeforeRunning) {
  int runs = 0;
  CommandHandler handler =
      SyncCommand<std::string, int32_t, bool, std::optional<double>,
                  std::vector<uint32_t>>(
          {"s", "i", "b", "d", "list"},
          [&](const Invocation&, std::string s, int32_t i, bool b,
              std::optional<double> d, std::vector<uint32_t> list) {
            ++runs;
            JsonValue out(base::json::kJsonObject);
            out.SetJsonObject("s", JsonValue(s));
            out.SetJsonObject("i", JsonValue(i));
            out.SetJsonObject("b", JsonValue(b));
            out.SetJsonObject("d", d ? JsonValue(*d) : JsonValue());
            out.SetJsonObject("n", JsonValue(static_cast<int>(list.size())));
            return InvokeResult::Ok(out);
          });

  InvokeResult ok =
      Call(handler, R"({"s":"x","i":-5,"b":true,"d":1,"list":[1,2]})");
  ASSERT_TRUE(ok.ok()) << ok.error();
  // The integer 1 given for `d` is accepted as a double and so prints as 1.0, while `i` stays an
  // integer.
  EXPECT_EQ(ok.value().ToCompactString(),
            R"({"s":"x","i":-5,"b":true,"d":1.0,"n":2})");
  InvokeResult no_optional =
      Call(handler, R"({"s":"x","i":0,"b":false,"d":null,"list":[]})");
  ASSERT_TRUE(no_optional.ok()) << no_optional.error();
  EXPECT_TRUE(no_optional.value()["d"].IsNull());
  EXPECT_EQ(runs, 2);

  // All but one of these leave out `d`, so an absent optional is not what gets them refused.
  // 2147483648 is 2^31, one above the largest int32_t. One bad element, such as -1 for uint32_t,
  // refuses the whole list, and null for a list counts as invalid rather than missing.
  struct Case {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({"i":1,"b":true,"list":[]})",
       "missing argument `s` of command `cmd`"},
      {R"({"s":1,"i":1,"b":true,"list":[]})",
       "invalid argument `s` of command `cmd`: expected a string"},
      {R"({"s":"x","i":2147483648,"b":true,"list":[]})",
       "invalid argument `i` of command `cmd`: expected a 32-bit integer"},
      {R"({"s":"x","i":1.5,"b":true,"list":[]})",
       "invalid argument `i` of command `cmd`: expected a 32-bit integer"},
      {R"({"s":"x","i":1,"b":1,"list":[]})",
       "invalid argument `b` of command `cmd`: expected a boolean"},
      {R"({"s":"x","i":1,"b":true,"d":"1","list":[]})",
       "invalid argument `d` of command `cmd`: expected a number"},
      {R"({"s":"x","i":1,"b":true,"list":[1,-1]})",
       "invalid argument `list` of command `cmd`: expected an array"},
      {R"({"s":"x","i":1,"b":true,"list":null})",
       "invalid argument `list` of command `cmd`: expected an array"},
  };
  for (const Case& c : cases) {
    InvokeResult r = Call(handler, c.args);
    EXPECT_FALSE(r.ok()) << c.args;
    EXPECT_EQ(r.error(), c.error) << c.args;
  }
  EXPECT_EQ(runs, 2);
}

TEST(CommandArgsTest, IntegerRangesFollowTheType) {
  auto echo64 = SyncCommand<int64_t>({"v"}, [](const Invocation&, int64_t v) {
    return InvokeResult::Ok(JsonValue(static_cast<long long>(v)));
  });
  auto echou64 =
      SyncCommand<uint64_t>({"v"}, [](const Invocation&, uint64_t v) {
        return InvokeResult::Ok(JsonValue(static_cast<unsigned long long>(v)));
      });
  // The literals sit on the edges: -2^63 is the lowest int64_t, 2^63 is one above its highest, and
  // 2^64-1 is the highest uint64_t.
  EXPECT_TRUE(Call(echo64, R"({"v":-9223372036854775808})").ok());
  EXPECT_FALSE(Call(echo64, R"({"v":9223372036854775808})").ok());
  EXPECT_TRUE(Call(echou64, R"({"v":18446744073709551615})").ok());
  EXPECT_FALSE(Call(echou64, R"({"v":-1})").ok());
}

TEST(CommandArgsTest, AsyncHandlersAnswerFromAnotherThread) {
  auto later = AsyncCommand<std::string>(
      {"name"}, [](const Invocation&, std::string name, CommandResponder done) {
        // The join makes the answer come from another thread yet before the handler returns, while
        // the variable Call captured by reference still exists.
        std::thread([name, done = std::move(done)]() mutable {
          done.Resolve(JsonValue("later " + name));
        }).join();
      });
  InvokeResult r = Call(later, R"({"name":"n"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().AsString(), "later n");

  // The unnamed responder is destroyed unanswered, and that alone produces the error checked
  // below.
  auto dropped = AsyncCommand<>({}, [](const Invocation&, CommandResponder) {});
  InvokeResult d = Call(dropped, "{}");
  EXPECT_FALSE(d.ok());
  EXPECT_EQ(d.error(), "command ended without an answer");
}

TEST(CommandArgsTest, ResponderAnswersOnce) {
  int answers = 0;
  {
    // The inner scope ends the responder's life before the count is checked, so an extra answer
    // from its destruction would show too.
    CommandResponder responder([&](InvokeResult) { ++answers; });
    EXPECT_TRUE(responder.pending());
    responder.Resolve();
    responder.Reject("late");
    EXPECT_FALSE(responder.pending());
  }
  EXPECT_EQ(answers, 1);
}

TEST(CommandArgsTest, EveryPluginPrefixedNameIsAPluginCommand) {
  // The prefix alone decides, and its letter case matters: a name without `|`, or with nothing
  // after the colon, still counts.
  EXPECT_TRUE(IsPluginCommand("plugin:fs|read_file"));
  EXPECT_TRUE(IsPluginCommand("plugin:"));
  EXPECT_TRUE(IsPluginCommand("plugin:broken"));
  EXPECT_FALSE(IsPluginCommand("greet"));
  EXPECT_FALSE(IsPluginCommand("Plugin:fs|read_file"));
}

}  // namespace
}  // namespace webshell
