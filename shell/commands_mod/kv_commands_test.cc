// The pages' web key-value commands on the real library's stores: what a
// page stores is read back by the next run of the process, the global and
// the per-user store keep values of their own, and a removed key reads as
// empty.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "commands_mod/commands.h"
#include "content/store_test_support.h"
#include "webshell/app.h"

namespace tavelin::commands_mod {
namespace {

using bridge::testing::PrivateTree;
using bridge::testing::RunInChildProcess;
using tavelin::testing::BoundLibrary;

struct Step {
  const char* command;
  const char* args;
  // What load commands answer; nullptr for the others.
  const char* value;
};

// Runs `steps` in a new process whose folders are under `root`, with the
// library bound; every step must succeed.
void RunProcess(const std::string& root, const std::vector<Step>& steps) {
  RunInChildProcess([&] {
    PrivateTree tree;
    tavelin::testing::PointXdgAt(root);
    BoundLibrary library(tree);
    ASSERT_TRUE(library.ok());
    webshell::CommandRegistry table;
    register_kv_commands(table);
    for (const Step& step : steps) {
      const webshell::CommandHandler* handler = table.Find(step.command);
      ASSERT_TRUE(handler) << step.command;
      webshell::Invocation call;
      call.command = step.command;
      call.window_label = "main";
      call.webview_label = "main";
      call.local = true;
      const std::string args = step.args;
      ASSERT_EQ(call.args.ParseFromJson(args.data(), args.size()), 0) << args;
      std::optional<webshell::InvokeResult> answer;
      (*handler)(call, webshell::CommandResponder(
                           [&answer](webshell::InvokeResult result) {
                             answer = std::move(result);
                           }));
      ASSERT_TRUE(answer) << step.command << " " << args;
      ASSERT_TRUE(answer->ok())
          << step.command << " " << args << ": " << answer->error();
      // Every answer is {"code", "data", "message"}: code 0, no message.
      const base::json::JsonValue& result = answer->value();
      EXPECT_EQ(result["code"].AsInteger(), 0)
          << step.command << " " << args << ": " << result.ToCompactString();
      EXPECT_EQ(result["message"].AsString(), "") << step.command;
      if (step.value) {
        EXPECT_EQ(result["data"].AsString(), step.value)
            << step.command << " " << args;
      } else {
        EXPECT_TRUE(result["data"].IsNull()) << step.command;
      }
    }
  });
}

TEST(KvCommandsTest, ValuesRoundTripThroughTheLibrarysStoresAcrossARestart) {
  // Both children work in one tree: the first makes it, the second (a new
  // process, as after a restart) finds it through the environment.
  std::string pattern_path =
      (std::filesystem::temp_directory_path() / "kv_commands_XXXXXX").string();
  char* pattern = pattern_path.data();
  const char* inherited = getenv("SHELL_KV_COMMANDS_TEST_TREE");
  const std::string root = inherited ? inherited : mkdtemp(pattern);
  setenv("SHELL_KV_COMMANDS_TEST_TREE", root.c_str(), 1);
  RunProcess(
      root,
      {
          {"store_key_value", R"({"key":"theme","value":"dark \"x\" ü"})",
           nullptr},
          {"user_store_key_value", R"({"key":"theme","value":"light"})",
           nullptr},
          {"store_key_value", R"({"key":"gone","value":"soon"})", nullptr},
          {"load_value", R"({"key":"gone"})", "soon"},
          {"remove_key_value", R"({"key":"gone"})", nullptr},
          {"load_value", R"({"key":"gone"})", ""},
          {"load_value", R"({"key":"theme"})", "dark \"x\" ü"},
          {"user_load_value", R"({"key":"theme"})", "light"},
          // A key of the other store is not this one's.
          {"user_store_key_value", R"({"key":"mine","value":"1"})", nullptr},
          {"load_value", R"({"key":"mine"})", ""},
      });
  RunProcess(root, {
                       {"load_value", R"({"key":"theme"})", "dark \"x\" ü"},
                       {"user_load_value", R"({"key":"theme"})", "light"},
                       {"user_load_value", R"({"key":"mine"})", "1"},
                       {"load_value", R"({"key":"gone"})", ""},
                       {"user_remove_key_value", R"({"key":"mine"})", nullptr},
                       {"user_load_value", R"({"key":"mine"})", ""},
                       {"load_value", R"({"key":"never"})", ""},
                   });
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  unsetenv("SHELL_KV_COMMANDS_TEST_TREE");
}

}  // namespace
}  // namespace tavelin::commands_mod
