/*
 * Checks the authorizer against the real built-in authority instead of a stub, so the expectations
 * also depend on the built-in catalogue and capability. Ask builds a request and returns the whole
 * decision; the tests then look at the verdict, the refusal text and the two scopes.
 */
#include "config/shell_command_authorizer.h"

#include <gtest/gtest.h>

namespace tavelin::config {
namespace {

// One label serves as both window and webview, and the page counts as local unless the caller says
// otherwise.
webshell::AuthorizationDecision Ask(
    const ShellCommandAuthorizer& authorizer,
    std::string_view window,
    std::string_view command,
    bool local = true,
    std::string_view url = "halvenor://tavelin/") {
  webshell::AuthorizationRequest request;
  request.window_label = window;
  request.webview_label = window;
  request.url = url;
  request.local = local;
  request.command = command;
  return authorizer.Authorize(request);
}

TEST(ShellCommandAuthorizerTest, DecidesThroughTheAuthority) {
  CommandAuthority authority = BuildBuiltinCommandAuthority();
  ShellCommandAuthorizer authorizer(&authority);

  // The same command gets opposite answers for two windows, which shows that the window label
  // reaches the authority.
  EXPECT_TRUE(Ask(authorizer, "guide", "plugin:window|destroy").allowed);
  const auto refused = Ask(authorizer, "main", "plugin:window|destroy");
  EXPECT_FALSE(refused.allowed);
  EXPECT_FALSE(refused.refusal.empty());
  // No scope values: the framework hands null to the command.
  const auto plain = Ask(authorizer, "guide", "plugin:window|destroy");
  EXPECT_TRUE(plain.scope_allow.IsNull());
  EXPECT_TRUE(plain.scope_deny.IsNull());
}

TEST(ShellCommandAuthorizerTest, HandsCommandAndPluginScopesOn) {
  CommandAuthority authority = BuildBuiltinCommandAuthority();
  std::string error;
  ASSERT_TRUE(authority.AddCapabilityJson(
      R"({"identifier": "files", "windows": ["files"],
          "permissions": ["fs:allow-app-read",
            {"identifier": "fs:allow-read-file",
             "allow": [{"path": "$TEMP/**"}]}]})",
      &error))
      << error;
  ShellCommandAuthorizer authorizer(&authority);

  const auto read = Ask(authorizer, "files", "plugin:fs|read_file");
  ASSERT_TRUE(read.allowed);
  ASSERT_TRUE(read.scope_allow.IsArray());
  // The command's own value first, then the plugin-wide ones.
  EXPECT_EQ(read.scope_allow[0]["path"].AsString(), "$TEMP/**");
  // The capability text above gives the command one value of its own, so a size over 1 shows that
  // plugin-wide values were appended.
  EXPECT_GT(read.scope_allow.Size(), 1u);
  EXPECT_TRUE(read.scope_deny.IsNull());

  // A remote page is not the shell's own page.
  EXPECT_FALSE(Ask(authorizer, "files", "plugin:fs|read_file", false,
                   "https://example.invalid/")
                   .allowed);
}

}  // namespace
}  // namespace tavelin::config
