/*
 * Keeps the table of handlers by name and gives an invocation a single answer. Resolve() and
 * Reject() both go through Answer(), where the first call takes the callback and later ones do
 * nothing; a pending responder that is destroyed or overwritten answers with an error.
 */
#include "webshell/command.h"

namespace webshell {

CommandResponder::CommandResponder(
    base::OnceCallback<void(InvokeResult)> deliver)
    : deliver_(std::move(deliver)) {}

CommandResponder& CommandResponder::operator=(
    CommandResponder&& other) noexcept {
  // Without this test, assigning a pending responder to itself would answer it with an error.
  if (this != &other) {
    if (deliver_)
      Answer(InvokeResult::Error("command ended without an answer"));
    deliver_ = std::move(other.deliver_);
  }
  return *this;
}

CommandResponder::~CommandResponder() {
  if (deliver_)
    Answer(InvokeResult::Error("command ended without an answer"));
}

void CommandResponder::Resolve(base::json::JsonValue value) {
  Answer(InvokeResult::Ok(std::move(value)));
}

void CommandResponder::Reject(std::string message) {
  Answer(InvokeResult::Error(std::move(message)));
}

void CommandResponder::Answer(InvokeResult result) {
  if (!deliver_)
    return;
  // The member is emptied before the call, so an answer given from inside the callback finds
  // nothing pending.
  auto deliver = std::move(deliver_);
  deliver_ = nullptr;
  deliver(std::move(result));
}

bool CommandRegistry::Register(const std::string& name,
                               CommandHandler handler) {
  if (name.empty() || !handler)
    return false;
  // emplace() leaves a handler already under this name in place and reports false.
  return handlers_.emplace(name, std::move(handler)).second;
}

bool CommandRegistry::Unregister(const std::string& name) {
  return handlers_.erase(name) > 0;
}

bool CommandRegistry::Has(std::string_view name) const {
  return handlers_.find(name) != handlers_.end();
}

std::vector<std::string> CommandRegistry::Names() const {
  std::vector<std::string> names;
  names.reserve(handlers_.size());
  for (const auto& [name, handler] : handlers_)
    names.push_back(name);
  return names;
}

const CommandHandler* CommandRegistry::Find(std::string_view name) const {
  // Map nodes stay put, so the returned pointer holds until this name is unregistered.
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : &it->second;
}

bool IsPluginCommand(std::string_view name) {
  // Anything under the prefix counts, well-formed or not: a malformed key
  // must meet the authority too rather than pass as an application command.
  return name.substr(0, 7) == "plugin:";
}

}  // namespace webshell
