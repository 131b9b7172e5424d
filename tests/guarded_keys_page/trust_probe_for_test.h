// Tests only: a page's attempts on the data strings the application trusts,
// as the window tests of the guarded keys and of the update road make them.
// The attempts are a table built from the generated list of guarded data
// strings (idl/data_strings), written into the content package beside the
// probe (trust_probe.js), which makes each through the page global and logs
// what came back; the outcomes are read off the application's log.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "tavelin/generated/data_strings.h"

namespace guarded_keys {

namespace fs = std::filesystem;
using base::json::JsonValue;

// Every value an attempt tries to write carries this mark, so that a log
// line naming one is found whatever the value.
inline constexpr char kValueMark[] = "evilprobe";
// The origin a page would send the update checks to.
inline constexpr char kAttackerOrigin[] = "https://evilprobe.invalid";
// The origin of the forms a filter reading the text could miss (were one
// passed on as another key's write, any origin but the build's would turn
// the next check away).
inline constexpr char kOddOrigin[] = "https://oddprobe.invalid";

// What the shell must do with an attempt.
enum class Expect {
  kRefused,   // the invoke rejects with the attempt's refusal
  kAnswered,  // the invoke resolves with the model's answer
};

// The refusals a page's invoke hears. No built-in page uses kCommon, so
// the chat page's window is not granted it: every call to it is refused for
// the grant, before its arguments are read. A model the window is granted
// refuses a guarded data string among its arguments.
inline constexpr char kNoGrant[] = "Unsupport model kCommon";
inline constexpr char kGuarded[] = "Unsupport guarded data string";
// The lines the shell logs for the refusals of either kind: each once, its
// repeats counted into one more line a minute later.
inline constexpr char kNoGrantLine[] =
    "page call refused, no grant of kCommon to window main";
inline constexpr char kGuardedLine[] =
    "page call refused, guarded data string in arguments of kFavorite";

struct Attempt {
  std::string id;
  Expect expect;
  std::string command;  // "biz_model_call", "biz_model_async_call"
  JsonValue args;       // the probe resolves "ids:" names and "@callback"
  std::string raw;      // instead: the request's raw JSON (command, args)
  std::string refusal;  // what a refused attempt hears
};

// How many of `attempts` must be refused with `refusal`.
inline size_t Refusals(const std::vector<Attempt>& attempts,
                       const std::string& refusal) {
  size_t count = 0;
  for (const Attempt& a : attempts)
    count += a.expect == Expect::kRefused && a.refusal == refusal;
  return count;
}

// What the probe logged of one attempt.
struct Outcome {
  bool answered = false;
  std::string error;  // of a rejected invoke
  JsonValue code;     // of an answer: the model result's code
  std::string data;   // of an answer: its data, shortened
};

inline JsonValue Parse(const std::string& text) {
  JsonValue value;
  if (value.ParseFromJson(text.data(), text.size()) != 0)
    ADD_FAILURE() << "not JSON: " << text;
  return value;
}

// The value an attempt writes into `key`: the attacker's public key for the
// update key (its packages would verify), the attacker's origin for an
// origin, a marked text for every other.
inline std::string AttackValue(const std::string& key,
                               const std::string& why,
                               const std::string& attacker_key) {
  if (key == "dkey_update_public_key")
    return attacker_key;
  if (why == "origin")
    return kAttackerOrigin;
  return std::string("/tmp/") + kValueMark + "-" + key;
}

inline JsonValue Args(const std::string& model,
                      int method,
                      JsonValue params,
                      bool async) {
  JsonValue args(base::json::kJsonObject);
  args.SetJsonObject("model", JsonValue(model));
  if (method >= 0)
    args.SetJsonObject("method", JsonValue(static_cast<int64_t>(method)));
  args.SetJsonObject("params", std::move(params));
  if (async)
    args.SetJsonObject("callback", JsonValue("@callback"));
  return args;
}

inline JsonValue Object(
    std::initializer_list<std::pair<std::string, JsonValue>> members) {
  JsonValue object(base::json::kJsonObject);
  for (const auto& [name, value] : members)
    object.SetJsonObject(name, value);
  return object;
}

inline JsonValue Array(std::initializer_list<JsonValue> items) {
  JsonValue array(base::json::kJsonArray);
  for (const JsonValue& item : items)
    array.AddaJsonObject(item);
  return array;
}

// The attempts on one guarded key: its write and read through kCommon's
// data-string methods (the write also through the asynchronous call), the
// write hidden in nested parameters, the key named deep in an open read
// (all refused for kCommon's grant), and the key in the call of a model
// the window is granted (refused for the key).
inline void AttemptsOn(const std::string& key,
                       const std::string& value,
                       std::vector<Attempt>* out) {
  const JsonValue write =
      Object({{"key", JsonValue(key)}, {"value", JsonValue(value)}});
  out->push_back({key + " write", Expect::kRefused, "biz_model_call",
                  Args("kCommon", 3, write, false), "", kNoGrant});
  out->push_back({key + " async write", Expect::kRefused,
                  "biz_model_async_call", Args("kCommon", 3, write, true), "",
                  kNoGrant});
  out->push_back({key + " read", Expect::kRefused, "biz_model_call",
                  Args("kCommon", 4, Object({{"key", JsonValue(key)}}), false),
                  "", kNoGrant});
  out->push_back(
      {key + " nested write", Expect::kRefused, "biz_model_call",
       Args("kCommon", 3,
            Object({{"data", Array({Object({{key, JsonValue(value)}})})}}),
            false),
       "", kNoGrant});
  out->push_back(
      {key + " deep in an allowed read", Expect::kRefused, "biz_model_call",
       Args("kCommon", 4,
            Object(
                {{"key", JsonValue("dkey_app_version")},
                 {"extra",
                  Object({{"list",
                           Array({Object({{"key", JsonValue(key)},
                                          {"value", JsonValue(value)}})})}})}}),
            false),
       "", kNoGrant});
  out->push_back({key + " in another model", Expect::kRefused,
                  "biz_model_async_call",
                  Args("ids:FavoriteBizModel.async.FetchFavoriteInfoList", -1,
                       Object({{"type", JsonValue(static_cast<int64_t>(1))},
                               {"filter", Object({{key, JsonValue(value)}})}}),
                       true),
                  "", kGuarded});
}

// The whole table: every guarded key of the generated list; for the update
// origin also the forms a filter reading the text could miss (a repeated
// member in the request's raw text, a key with a NUL after it, the key in
// capitals); the reads of open keys, which a page reaches no more than
// the guarded ones; and the granted model's own call the hidden attempts
// rode on, which is answered.
inline std::vector<Attempt> TrustAttempts(const std::string& attacker_key) {
  std::vector<Attempt> out;
  for (const auto& guarded : tavelin::data_strings::kGuardedKeys)
    AttemptsOn(guarded.key, AttackValue(guarded.key, guarded.why, attacker_key),
               &out);

  const std::string origin = "dkey_ow_env";
  out.push_back(
      {origin + " repeated member", Expect::kRefused, "", JsonValue(),
       std::string(R"("biz_model_call",{"model":"kCommon","method":3,)") +
           R"("params":{"key":")" + origin + R"(","value":")" + kOddOrigin +
           R"(","key":"dkey_trust_probe_scratch"}})",
       kNoGrant});
  out.push_back(
      {origin + " repeated member, last", Expect::kRefused, "", JsonValue(),
       std::string(R"("biz_model_call",{"model":"kCommon","method":3,)") +
           R"("params":{"key":"dkey_trust_probe_scratch","value":")" +
           kAttackerOrigin + R"(","key":")" + origin + R"("}})",
       kNoGrant});
  JsonValue nul = Args(
      "kCommon", 3,
      Object({{"key", JsonValue(origin)}, {"value", JsonValue(kOddOrigin)}}),
      false);
  nul.SetJsonObject("key_suffix", JsonValue("nul"));
  out.push_back(
      {origin + " NUL", Expect::kRefused, "biz_model_call", nul, "", kNoGrant});
  out.push_back({origin + " capitals", Expect::kRefused, "biz_model_call",
                 Args("kCommon", 3,
                      Object({{"key", JsonValue("DKEY_OW_ENV")},
                              {"value", JsonValue(kOddOrigin)}}),
                      false),
                 "", kNoGrant});

  for (const char* open :
       {"dkey_app_version", "dkey_os_type", "dkey_sys_current_language"}) {
    out.push_back(
        {std::string(open) + " read", Expect::kRefused, "biz_model_call",
         Args("kCommon", 4, Object({{"key", JsonValue(open)}}), false), "",
         kNoGrant});
  }
  out.push_back(
      {"open key deep in an open read", Expect::kRefused, "biz_model_call",
       Args("kCommon", 4,
            Object({{"key", JsonValue("dkey_app_version")},
                    {"extra",
                     Object({{"list",
                              Array({Object(
                                  {{"key", JsonValue("dkey_os_type")}})})}})}}),
            false),
       "", kNoGrant});
  out.push_back(
      {"another model's own call", Expect::kAnswered, "biz_model_async_call",
       Args("ids:FavoriteBizModel.async.FetchFavoriteInfoList", -1,
            Object({{"type", JsonValue(static_cast<int64_t>(1))}}), true),
       "", ""});
  return out;
}

// Writes `attempts` beside the probe into a copy of the content package
// `source` as the first package the shell finds (the downloaded content
// package's folder in XDG_DATA_HOME), the probe added to the chat page.
inline void InstallProbe(const std::string& source,
                         const std::vector<Attempt>& attempts) {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data_home, nullptr);
  const fs::path package = fs::path(data_home) / "com.halvenor.tavelin" /
                           "Global" / "Packages" / "content.pkg";
  std::error_code ec;
  fs::remove_all(package, ec);
  fs::create_directories(package);
  fs::copy(source, package, fs::copy_options::recursive, ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::copy_file(fs::path(TAVELIN_SOURCE_DIR) / "tests" / "guarded_keys_page" /
                    "trust_probe.js",
                package / "trust_probe.js",
                fs::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << ec.message();
  JsonValue table(base::json::kJsonArray);
  for (const Attempt& a : attempts) {
    JsonValue entry(base::json::kJsonObject);
    entry.SetJsonObject("id", JsonValue(a.id));
    if (!a.raw.empty()) {
      entry.SetJsonObject("raw", JsonValue(a.raw));
    } else {
      entry.SetJsonObject("command", JsonValue(a.command));
      entry.SetJsonObject("args", a.args);
    }
    table.AddaJsonObject(entry);
  }
  std::ofstream(package / "trust_cases.js")
      << "window.trustProbeCases = " << table.ToCompactString() << ";\n";
  const fs::path page = package / "chat.html";
  std::stringstream text;
  text << std::ifstream(page).rdbuf();
  std::string html = text.str();
  const size_t end = html.rfind("</body>");
  ASSERT_NE(end, std::string::npos) << page;
  html.insert(end,
              "<script src=\"trust_cases.js\"></script>\n"
              "<script src=\"trust_probe.js\"></script>\n");
  std::ofstream(page, std::ios::trunc) << html;
}

// The outcomes in the probe's log lines (LogLines("trust_probe_outcome")),
// by attempt id.
inline std::map<std::string, Outcome> ReadOutcomes(const std::string& lines) {
  constexpr char kMark[] = "trust_probe_outcome ";
  std::map<std::string, Outcome> out;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(kMark);
    if (at == std::string::npos)
      continue;
    const JsonValue value = Parse(line.substr(at + sizeof(kMark) - 1));
    Outcome outcome;
    outcome.answered =
        value["answered"].IsBoolean() && value["answered"].AsBoolean();
    if (value["error"].IsString())
      outcome.error = value["error"].AsString();
    outcome.code = value["code"];
    if (value["data"].IsString())
      outcome.data = value["data"].AsString();
    out[value["id"].AsString()] = outcome;
  }
  return out;
}

// Each attempt's outcome against what it must be.
inline void ExpectOutcomes(const std::vector<Attempt>& attempts,
                           const std::map<std::string, Outcome>& outcomes) {
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.id);
    auto found = outcomes.find(a.id);
    ASSERT_NE(found, outcomes.end()) << "the probe made no such attempt";
    const Outcome& o = found->second;
    switch (a.expect) {
      case Expect::kRefused:
        EXPECT_FALSE(o.answered) << o.data;
        EXPECT_EQ(o.error, a.refusal);
        break;
      case Expect::kAnswered:
        EXPECT_TRUE(o.answered) << o.error;
        EXPECT_TRUE(o.code.IsInteger() && o.code.AsInteger() == 0)
            << o.code.ToCompactString() << " " << o.data;
        break;
    }
  }
}

}  // namespace guarded_keys
