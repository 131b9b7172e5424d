// Commands that pages invoke by name through the page global's invoke().
//
// A command is registered by name with a handler. The page's arguments
// arrive as one JSON object; the handler answers once through its
// CommandResponder, at once or later from any thread, and the answer settles
// the page's promise: a value resolves it (as JSON), an error rejects it with
// the error's message. Typed handlers that decode their arguments first are
// made with the adapters of webshell/command_args.h.
//
// Names of the form "plugin:<plugin>|<command>" are plugin commands: the
// installed CommandAuthorizer decides each of their invocations before the
// handler runs (webshell/command_authorizer.h).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/callback.h"
#include "base/json/json_value.h"

namespace webshell {

class App;

// One invocation of a command, as the framework saw it arrive.
struct Invocation {
  App* app = nullptr;
  std::string command;
  std::string window_label;
  std::string webview_label;
  // The committed address of the invoking page.
  std::string url;
  // The page was served by one of the application's own URI schemes.
  bool local = false;
  // The document load that invoked: each document committed in any window
  // gets a number of its own, never given again in the App's life. Answers
  // that come later carry it (App::CallPageCallback), so that they reach
  // this document and no later one.
  uint64_t page_load = 0;
  // The argument object ({} when the page passed none).
  base::json::JsonValue args;
  // Scope values of the grants that allowed a plugin command (null for the
  // application's own commands, or when the grants carry none).
  base::json::JsonValue scope_allow;
  base::json::JsonValue scope_deny;
};

// The answer of a command: a JSON value, or an error message.
class InvokeResult {
 public:
  static InvokeResult Ok(base::json::JsonValue value = {}) {
    InvokeResult r;
    r.ok_ = true;
    r.value_ = std::move(value);
    return r;
  }
  static InvokeResult Error(std::string message) {
    InvokeResult r;
    r.error_ = std::move(message);
    return r;
  }

  bool ok() const { return ok_; }
  const base::json::JsonValue& value() const { return value_; }
  const std::string& error() const { return error_; }

 private:
  bool ok_ = false;
  base::json::JsonValue value_;
  std::string error_;
};

// Answers one invocation, once. Movable to any thread. A responder that is
// destroyed unanswered answers with an error, so a page never waits for a
// handler that forgot it.
class CommandResponder {
 public:
  // `deliver` receives the answer on the thread that gives it.
  explicit CommandResponder(base::OnceCallback<void(InvokeResult)> deliver);
  CommandResponder(CommandResponder&& other) noexcept = default;
  CommandResponder& operator=(CommandResponder&& other) noexcept;
  CommandResponder(const CommandResponder&) = delete;
  CommandResponder& operator=(const CommandResponder&) = delete;
  ~CommandResponder();

  void Resolve(base::json::JsonValue value = {});
  void Reject(std::string message);
  void Answer(InvokeResult result);
  // Whether this responder still has to answer.
  bool pending() const { return static_cast<bool>(deliver_); }

 private:
  base::OnceCallback<void(InvokeResult)> deliver_;
};

using CommandHandler = std::function<void(const Invocation& invocation,
                                          CommandResponder responder)>;

// The command table. Main thread only.
class CommandRegistry {
 public:
  // false when the name is empty or taken.
  bool Register(const std::string& name, CommandHandler handler);
  bool Unregister(const std::string& name);
  bool Has(std::string_view name) const;
  // Null when not registered.
  const CommandHandler* Find(std::string_view name) const;
  // Every registered name, in byte order.
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, CommandHandler, std::less<>> handlers_;
};

// Whether the authorizer decides `name`: every name that begins with
// "plugin:".
bool IsPluginCommand(std::string_view name);

}  // namespace webshell
