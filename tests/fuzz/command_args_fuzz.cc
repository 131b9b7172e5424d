// The argument objects that pages pass to commands (JSON text), decoded into
// typed arguments before a handler runs.
//
// Contract: a handler runs exactly when every argument is present (or
// optional) and of its declared type and range, and then with the values the
// page sent; otherwise the invoke is rejected with a reason naming the first
// bad argument.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "base/variant/variant.h"
#include "fuzz_check.h"
#include "webshell/command.h"
#include "webshell/command_args.h"

using base::json::JsonValue;

namespace {

bool IsSigned64(const JsonValue& v) {
  return v.GetType() == base::json::kJsonInteger;
}

// Whether `name` decodes by the documented rules, written out apart from the
// decoder.
bool Int32Ok(const JsonValue& args, const char* name) {
  if (!args.Contain(name) || !IsSigned64(args[name]))
    return false;
  const int64_t i = args[name].AsInteger();
  return i >= std::numeric_limits<int32_t>::min() &&
         i <= std::numeric_limits<int32_t>::max();
}

bool Uint64Ok(const JsonValue& args, const char* name) {
  if (!args.Contain(name) || !args[name].IsInteger())
    return false;
  return args[name].GetType() == base::json::kJsonUnsigned ||
         args[name].AsInteger() >= 0;
}

bool OptionalStringOk(const JsonValue& args, const char* name) {
  return !args.Contain(name) || args[name].IsNull() || args[name].IsString();
}

bool Int64VectorOk(const JsonValue& args, const char* name) {
  if (!args.Contain(name) || !args[name].IsArray())
    return false;
  for (size_t i = 0; i < args[name].Size(); ++i) {
    if (!IsSigned64(args[name][i]))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webshell::Invocation inv;
  inv.command = "fuzz";
  if (inv.args.ParseFromJson(reinterpret_cast<const char*>(data), size) != 0)
    inv.args = JsonValue(base::json::kJsonObject);
  const JsonValue& args = inv.args;

  bool ran = false;
  webshell::CommandHandler handler =
      webshell::SyncCommand<int32_t, uint64_t, std::optional<std::string>,
                            std::vector<int64_t>, double, bool,
                            base::variant::Variant>(
          {"a", "b", "c", "d", "e", "f", "g"},
          [&](const webshell::Invocation&, int32_t a, uint64_t b,
              std::optional<std::string> c, std::vector<int64_t> d, double e,
              bool f, base::variant::Variant) {
            ran = true;
            FUZZ_CHECK(a == args["a"].AsInteger(), "a 32-bit integer changed");
            FUZZ_CHECK(b == args["b"].AsUInt64(), "a 64-bit integer changed");
            FUZZ_CHECK(c.has_value() == args["c"].IsString() &&
                           (!c || *c == args["c"].AsString()),
                       "an optional text changed");
            FUZZ_CHECK(d.size() == args["d"].Size(), "an array changed length");
            for (size_t i = 0; i < d.size(); ++i)
              FUZZ_CHECK(d[i] == args["d"][i].AsInteger(),
                         "an element changed");
            FUZZ_CHECK(e == args["e"].AsReal() || (e != e), "a number changed");
            FUZZ_CHECK(f == args["f"].AsBoolean(), "a boolean changed");
            return webshell::InvokeResult::Ok();
          });

  std::optional<webshell::InvokeResult> answer;
  handler(inv, webshell::CommandResponder(
                   [&](webshell::InvokeResult r) { answer = std::move(r); }));
  FUZZ_CHECK(answer.has_value(), "an invoke was not answered");

  const std::pair<const char*, bool> checks[] = {
      {"a", Int32Ok(args, "a")},
      {"b", Uint64Ok(args, "b")},
      {"c", OptionalStringOk(args, "c")},
      {"d", Int64VectorOk(args, "d")},
      {"e", args.Contain("e") && (args["e"].IsInteger() || args["e"].IsReal())},
      {"f", args.Contain("f") && args["f"].IsBoolean()},
      {"g", args.Contain("g")},
  };
  const char* first_bad = nullptr;
  for (const auto& [name, ok] : checks) {
    if (!ok) {
      first_bad = name;
      break;
    }
  }
  FUZZ_CHECK(ran == (first_bad == nullptr),
             "a handler ran with bad arguments, or not with good ones");
  FUZZ_CHECK(answer->ok() == ran, "the answer does not match the handler");
  if (first_bad) {
    const std::string quoted = std::string("`") + first_bad + "`";
    FUZZ_CHECK(answer->error().find(quoted) != std::string::npos,
               "the rejection does not name the first bad argument");
  }
  return 0;
}
