#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/log/outside_text.h"
#include "base/log/repeated_lines.h"
#include "commands_mod/commands.h"
#include "util/core_test_support.h"
#include "webshell/app.h"

namespace tavelin::commands_mod {
namespace model_commands_test {
namespace {

using base::json::JsonValue;

JsonValue Parse(const std::string& text) {
  JsonValue json;
  EXPECT_EQ(json.ParseFromJson(text.data(), text.size()), 0) << text;
  return json;
}

// A page's invocation of `command` (no application needed: every case here
// is answered before anything reaches a page), answered synchronously or
// not at all.
std::optional<webshell::InvokeResult> InvokeJson(
    const webshell::CommandRegistry& table,
    const std::string& command,
    JsonValue args,
    const std::string& window = "main",
    bool local = true) {
  const webshell::CommandHandler* handler = table.Find(command);
  EXPECT_TRUE(handler) << command;
  if (!handler)
    return std::nullopt;
  std::optional<webshell::InvokeResult> answer;
  webshell::Invocation call;
  call.command = command;
  call.window_label = window;
  call.webview_label = window;
  call.local = local;
  call.args = std::move(args);
  (*handler)(call, webshell::CommandResponder(
                       [&answer](webshell::InvokeResult result) {
                         answer = std::move(result);
                       }));
  return answer;
}

std::optional<webshell::InvokeResult> Invoke(
    const webshell::CommandRegistry& table,
    const std::string& command,
    const std::string& args,
    const std::string& window = "main",
    bool local = true) {
  return InvokeJson(table, command, Parse(args), window, local);
}

// A page may not reach the platform's own model, nor read or write a data
// string that decides trust, a folder or an origin, nor a model its window
// is not granted; every other call reaches the library (which is not bound
// here, so it fails with the binding's error instead).
TEST(ModelCommandsTest, PagesCannotReachPlatformOnlyModelsOrGuardedKeys) {
  webshell::CommandRegistry table;
  register_model_commands(table);
  testing::LogLines log;
  struct Case {
    const char* command;
    const char* args;
    bool refused;
  } cases[] = {
      {"biz_model_call",
       R"({"model":"kDynamicManager","method":1,"params":{"res_id":"x",
           "first_load_handler":1,"update_handler":1}})",
       true},
      {"biz_model_async_call",
       R"({"model":"kDynamicManager","method":1,"params":{},"callback":3})",
       true},
      {"biz_model_subscribe",
       R"({"model":"kDynamicManager","event":1,"token":1,"callback":3})", true},
      {"biz_model_call",
       R"({"model":"kCommon","method":3,
           "params":{"key":"dkey_root_data_dir","value":"/tmp/x"}})",
       true},
      {"biz_model_call",
       R"({"model":"kCommon","method":3,"params":{"data":
           [{"dkey_temp_dir":"/tmp/y"}]}})",
       true},
      // The version names the folder the crash agent is loaded from.
      {"biz_model_call",
       R"({"model":"kCommon","method":3,
           "params":{"key":"dkey_app_full_version","value":"../x"}})",
       true},
      // A key or origin of the page's own would have its own package
      // verified and installed; the device's ids are not a page's to read.
      {"biz_model_call",
       R"({"model":"kCommon","method":3,"params":{
           "key":"dkey_update_public_key","value":"attacker-key"}})",
       true},
      {"biz_model_call",
       R"({"model":"kCommon","method":3,"params":{"data":
           [{"dkey_ow_env":"https://attacker.example"}]}})",
       true},
      {"biz_model_call",
       R"({"model":"kCommon","method":4,"params":{"key":"dkey_device_id"}})",
       true},
      {"biz_model_async_call",
       R"({"model":"kUpdate","method":3,"params":{"extra":
           {"cgi-env":"https://attacker.example"}},"callback":3})",
       true},
      // A plain key is the page's own (kFavorite is the main window's).
      {"biz_model_call",
       R"({"model":"kFavorite","method":4,"params":{"key":"dkey_theme"}})",
       false},
      // No window's pages use the stores or the update service: granted
      // to none.
      {"biz_model_call", R"({"model":"kZkv","method":3,"params":{}})", true},
      // The update service's start and stop are the shell's own.
      {"biz_model_call",
       R"({"model":"kUpdate","method":1,"params":{"cgi_url":"https://x",
           "data_path":"/home","temp_path":"/","app_version":"1"}})",
       true},
      {"biz_model_async_call",
       R"({"model":"kUpdate","method":1,"params":{},"callback":3})", true},
      {"biz_model_call", R"({"model":"kUpdate","method":2,"params":{}})", true},
      {"biz_model_call",
       R"({"model":"kUpdate","method":3,"params":{"from_where":1}})", true},
      {"biz_model_call",
       R"({"model":"kUpdate","method":4,"params":{"confirmation":true}})",
       true},
      {"biz_model_call", R"({"model":"kUpdate","method":5,"params":{}})", true},
      // The open web views are the shell's to tell; a page's lag is its own.
      {"biz_model_call",
       R"({"model":"kPerformance","method":2,"params":{"webview_name":"x",
           "count":1}})",
       true},
      {"biz_model_call",
       R"({"model":"kPerformance","method":3,"params":{"msg_type":"longtask",
           "value":"40","window_label":"main"}})",
       false},
      // The shell's own mark would open its stores (the sign-in record).
      {"biz_model_call",
       R"({"model":"kZkv","method":1,"params":{"path":"/x/tv_au_inf",
           "store_owner":"native"}})",
       true},
      {"biz_model_call",
       R"({"model":"kZkv","method":3,"params":{"key":"auth","zkv":1,
           "store_owner":"page"}})",
       true},
  };
  for (const Case& c : cases) {
    std::optional<webshell::InvokeResult> answer =
        Invoke(table, c.command, c.args);
    ASSERT_TRUE(answer) << c.args;
    if (c.refused) {
      // Refused before the library: the invoke itself fails.
      ASSERT_FALSE(answer->ok()) << c.args;
      EXPECT_NE(answer->error().find("Unsupport"), std::string::npos)
          << c.args << " -> " << answer->error();
    } else {
      // Reached the bridge: the model family's answer carries the failure.
      ASSERT_TRUE(answer->ok()) << c.args << " -> " << answer->error();
      EXPECT_EQ(answer->value().ToCompactString(),
                R"({"code":1,"data":null,"message":"Initialize failed, )"
                R"(operation:Get T function"})")
          << c.args;
    }
  }
  // One line per reason: the repeats are counted, not written.
  EXPECT_EQ(log.With("page call refused").size(), 5u);
  for (const char* what : {"kDynamicManager", "kCommon", "kUpdate", "kZkv",
                           "kPerformance method 2"}) {
    EXPECT_EQ(log.With("page call refused, no grant of " + std::string(what) +
                       " to window main")
                  .size(),
              1u)
        << what;
  }
  for (const std::string& line : log.With("page call refused")) {
    EXPECT_EQ(line.find("attacker"), std::string::npos) << line;
    EXPECT_EQ(line.find("/tmp/"), std::string::npos) << line;
  }
}

// The chat doors (every page-type model of the registry) are granted to
// the own pages of the windows whose pages use them; every command of the
// family checks the grant before the library is asked.
TEST(ModelCommandsTest, OnlyGrantedPagesReachTheChatDoors) {
  ASSERT_GE(page_type_model_names().size(), 2u);
  webshell::CommandRegistry table;
  register_model_commands(table);
  testing::LogLines log;
  // The select-text note asks about a selection through kChat and has no
  // input box of the chat page's; the chat page checks its answers' links
  // through kWeb.
  struct Case {
    const char* window;
    bool local;
    std::set<std::string> granted;
  } cases[] = {
      {"main", true, {"kChat", "kChatInput", "kWeb"}},
      {"select-text-note", true, {"kChat"}},
      {"sysmenu", true, {}},
      {"chatlite", true, {}},
      {"main", false, {}},  // a page served from outside in the window
  };
  // "@" stands for the model's name.
  const char* calls[][2] = {
      {"biz_model_call", R"({"model":"@","method":16,"params":{}})"},
      {"biz_model_async_call",
       R"({"model":"@","method":20,"params":{"conversation_id":"c1"},
           "callback":3})"},
      {"biz_model_subscribe",
       R"({"model":"@","event":2,"token":1,"callback":3})"},
      {"biz_model_unsubscribe", R"({"model":"@","event":2,"token":1})"},
  };
  // The windows each model was refused to: one line each, however many
  // commands were refused.
  std::map<std::string, std::set<std::string>> refusals;
  for (std::string_view name : page_type_model_names()) {
    const std::string model(name);
    for (const Case& c : cases) {
      for (const auto& [command, pattern] : calls) {
        SCOPED_TRACE(model + " " + c.window + " " + command);
        std::string args = pattern;
        args.replace(args.find('@'), 1, model);
        std::optional<webshell::InvokeResult> answer =
            Invoke(table, command, args, c.window, c.local);
        ASSERT_TRUE(answer);
        if (!c.granted.count(model)) {
          refusals[model].insert(c.window);
          ASSERT_FALSE(answer->ok());
          EXPECT_NE(answer->error().find("Unsupport"), std::string::npos)
              << answer->error();
        } else {
          // Past the grant, in the family's form: the unbound library's
          // failure, or (unsubscribing) the token this window never held.
          ASSERT_TRUE(answer->ok()) << answer->error();
          const std::string text = answer->value().ToCompactString();
          EXPECT_TRUE(text.find("Get T function") != std::string::npos ||
                      text.find("token") != std::string::npos)
              << text;
        }
      }
    }
  }
  for (std::string_view name : page_type_model_names()) {
    const std::string model(name);
    EXPECT_EQ(log.With("page call refused, no grant of " + model + " ").size(),
              refusals[model].size())
        << model;
  }
}

// A model the window is granted still refuses what no page may pass: a
// guarded data string, however deep, and the shell's native store mark.
// The grant is checked first: the same arguments to a model the window is
// not granted are refused for the grant alone, with one line that names no
// key.
TEST(ModelCommandsTest, GrantedModelsRefuseGuardedKeysAfterTheGrant) {
  webshell::CommandRegistry table;
  register_model_commands(table);
  testing::LogLines log;
  struct Form {
    const char* params;
    const char* refusal;  // of the granted model
  } forms[] = {
      {R"({"key":"dkey_update_public_key","value":"k"})",
       "Unsupport guarded data string"},
      {R"({"data":[{"dkey_ow_env":"https://x.invalid"}]})",
       "Unsupport guarded data string"},
      {R"({"key":"dkey_theme","extra":{"list":[{"key":"dkey_device_id"}]}})",
       "Unsupport guarded data string"},
      {R"({"type":1,"filter":{"dkey_root_data_dir":"/x"}})",
       "Unsupport guarded data string"},
      {R"({"key":"k","store_owner":"native"})", "Unsupport store_owner"},
  };
  // "@" stands for the model, "#" for the parameters.
  const char* calls[][2] = {
      {"biz_model_call", R"({"model":"@","method":4,"params":#})"},
      {"biz_model_async_call",
       R"({"model":"@","method":3,"params":#,"callback":3})"},
  };
  // kFavorite is the main window's whole; no window's pages use kCommon.
  for (const char* model : {"kFavorite", "kCommon"}) {
    const bool granted = std::string(model) == "kFavorite";
    for (const Form& form : forms) {
      for (const auto& [command, pattern] : calls) {
        SCOPED_TRACE(std::string(model) + " " + command + " " + form.params);
        std::string args = pattern;
        args.replace(args.find('@'), 1, model);
        args.replace(args.find('#'), 1, form.params);
        std::optional<webshell::InvokeResult> answer =
            Invoke(table, command, args);
        ASSERT_TRUE(answer);
        ASSERT_FALSE(answer->ok());
        EXPECT_EQ(answer->error(),
                  granted ? std::string(form.refusal)
                          : "Unsupport model " + std::string(model));
      }
    }
  }
  // Each reason once: the repeats are counted, not written.
  EXPECT_EQ(log.With("page call refused").size(), 3u);
  EXPECT_EQ(log.With("guarded data string in arguments of kFavorite").size(),
            1u);
  EXPECT_EQ(log.With("native store mark in arguments of kFavorite").size(), 1u);
  EXPECT_EQ(log.With("no grant of kCommon to window main").size(), 1u);
  EXPECT_TRUE(log.With("arguments of kCommon").empty());
  for (const std::string& line : log.With("page call refused"))
    EXPECT_EQ(line.find("dkey_"), std::string::npos) << line;
}

// A page calls in a loop with names of its own making: a model name of a
// mebibyte with a forged line in it, a window label as long, and a name
// that changes every call. Each refusal line stays one line of bounded
// length, a repeated refusal is written once (its count comes with the next
// period), and varied names are written up to the period's budget only.
TEST(ModelCommandsTest, AFloodOfRefusalsWritesFewBoundedLines) {
  webshell::CommandRegistry table;
  register_model_commands(table);
  testing::LogLines log;
  const std::string huge(1 << 20, 'k');
  const std::string forged = "\n5 page call refused, forged";
  auto call = [&](const std::string& model, const std::string& window) {
    JsonValue args(base::json::kJsonObject);
    args.SetJsonObject("model", JsonValue(model));
    args.SetJsonObject("method", JsonValue(1));
    args.SetJsonObject("params", JsonValue(base::json::kJsonObject));
    std::optional<webshell::InvokeResult> answer =
        InvokeJson(table, "biz_model_call", std::move(args), window);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->ok());
  };
  for (int i = 0; i < 100; ++i)
    call(huge + forged, "main");
  for (int i = 0; i < 10000; ++i)
    call("kNone" + forged, "main");
  call("kNone", huge + forged);
  const std::vector<std::string> lines = log.With("page call refused");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "5 page call refused, no grant of " +
                          std::string(base::log::kOutsideTextLogBytes, 'k') +
                          "... (" +
                          std::to_string(huge.size() + forged.size()) +
                          " bytes) to window main");
  EXPECT_EQ(lines[1],
            "5 page call refused, no grant of kNone\\n5 page call refused, "
            "forged to window main");
  EXPECT_EQ(lines[2].find("5 page call refused, no grant of kNone to window "
                          "kkkk"),
            0u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_LT(line.size(), 2 * base::log::kOutsideTextLogBytes + 100);
  }
  for (int i = 0; i < 10000; ++i)
    call("kNone" + std::to_string(i), "main");
  EXPECT_LE(log.With("page call refused").size(),
            base::log::kDistinctLinesPerPeriod);
}

TEST(ModelCommandsTest, ViewModelsOfOtherPagesCannotBeDriven) {
  webshell::CommandRegistry table;
  register_model_commands(table);
  for (const char* command :
       {"view_model_handle", "view_model_observe", "view_model_release"}) {
    std::optional<webshell::InvokeResult> answer =
        Invoke(table, command,
               R"({"handle":4096,"action":1,"state_id":1,"callback":1})");
    ASSERT_TRUE(answer) << command;
    EXPECT_FALSE(answer->ok()) << command;
    EXPECT_NE(answer->error().find("handle"), std::string::npos)
        << answer->error();
  }
}

}  // namespace
}  // namespace model_commands_test
}  // namespace tavelin::commands_mod
