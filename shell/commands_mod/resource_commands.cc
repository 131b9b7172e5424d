#include <cstdint>
#include <string>
#include <string_view>

#include "base/log/outside_text.h"
#include "bridge/dynamic_resource.h"
#include "commands_mod/args.h"
#include "commands_mod/commands.h"
#include "content/content_loader.h"
#include "log/shell_log.h"
#include "webshell/app.h"

namespace tavelin::commands_mod {
namespace {

using base::json::JsonValue;
constexpr char kResourceLogFile[] = "commands_mod/resource_commands";
constexpr char kSubscribeCommand[] = "subscribe_dynamic_resource";

// A subscription lasts for the process and every page hears its notices, so
// it is granted to the content package's own pages in the windows that show
// downloaded resources: the chat window and the launch box. A page served
// from elsewhere, even in one of these windows, is refused.
constexpr std::string_view kResourceWindows[] = {"main", "launchbox"};

ShellResult<void> CheckResourceGrant(const webshell::Invocation& call) {
  const std::string prefix = content::content_url_prefix();
  const bool own_page =
      call.local && call.url.compare(0, prefix.size(), prefix) == 0;
  if (own_page && is_shell_made_window(call)) {
    for (std::string_view window : kResourceWindows) {
      if (call.window_label == window)
        return {};
    }
  }
  log::shell_log(log::kError, kResourceLogFile,
                 std::string("page call refused, no grant of ") +
                     kSubscribeCommand + " to window " +
                     base::log::OutsideTextForLog(call.window_label) +
                     (own_page ? "" : ", page not of the content package"));
  return ShellError::Unsupport(std::string(kSubscribeCommand) +
                               " from this page");
}

// The library keys its resources by these ids and may name files after
// them, so a page's id is short, of letters, digits, '_', '.' and '-', and
// does not begin with a dot. The content package is the shell's own.
constexpr size_t kMaxResourceIdLength = 128;

bool IsResourceIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

ShellResult<std::string> ResourceIdArg(const webshell::Invocation& call) {
  constexpr char kName[] = "resId";
  ShellResult<std::string> id = TextArg(call, kName);
  if (!id.ok())
    return id.error();
  const std::string& text = id.value();
  if (text.empty())
    return ShellError::InvalidParamWithNameValue(kName, "empty");
  if (text.size() > kMaxResourceIdLength) {
    return ShellError::InvalidParamWithNameValue(
        kName,
        "longer than " + std::to_string(kMaxResourceIdLength) + " characters");
  }
  for (char c : text) {
    if (!IsResourceIdChar(c)) {
      return ShellError::InvalidParamWithNameValue(
          kName, "not only letters, digits, '_', '.' and '-'");
    }
  }
  if (text.front() == '.')
    return ShellError::InvalidParamWithNameValue(kName, "begins with '.'");
  if (text == bridge::kContentPackageResource) {
    return ShellError::InvalidParamWithNameValue(
        kName, std::string(bridge::kContentPackageResource) +
                   " is subscribed by the shell itself");
  }
  return id;
}

}  // namespace

void register_resource_commands(webshell::CommandRegistry& table) {
  // {"resId": id}: the id of the pages' subscription to the resource; its
  // first load and its updates reach every page as
  // "bridge_api://dynamic_resource_updated".
  table.Register(kSubscribeCommand, [](const webshell::Invocation& call,
                                       webshell::CommandResponder responder) {
    ShellResult<void> granted = CheckResourceGrant(call);
    if (!granted.ok()) {
      responder.Reject(granted.error().Display());
      return;
    }
    ShellResult<std::string> id = ResourceIdArg(call);
    if (!id.ok()) {
      responder.Reject(id.error().Display());
      return;
    }
    ShellResult<uint64_t> subscribed =
        bridge::subscribe_dynamic_resource_for_pages(id.value());
    if (!subscribed.ok()) {
      log::shell_log(log::kError, kResourceLogFile,
                     "subscribe dynamic resource " + id.value() +
                         " failed: " + subscribed.error().Display());
      responder.Reject(subscribed.error().Display());
      return;
    }
    responder.Resolve(JsonValue(subscribed.value()));
  });
}

}  // namespace tavelin::commands_mod
