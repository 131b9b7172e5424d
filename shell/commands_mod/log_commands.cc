/*
 * Lets pages write to the shell's log, one record or a batch per call. Both commands decode with
 * parse_log_content and write only after it succeeds; otherwise the invoke is rejected with the
 * error's text.
 */
#include <vector>

#include "commands_mod/commands.h"
#include "log/shell_log.h"
#include "webshell/app.h"

namespace tavelin::commands_mod {

void register_log_commands(webshell::CommandRegistry& table) {
  // The page's record is its "log" arguments under their page names.
  table.Register("log", [](const webshell::Invocation& call,
                           webshell::CommandResponder responder) {
    base::json::JsonValue record(base::json::kJsonObject);
    for (const auto& [page, own] :
         {std::pair<const char*, const char*>{"level", "level"},
          {"message", "message"},
          {"location", "location"},
          {"file", "file"},
          {"line", "line"},
          {"keyValues", "key_values"}}) {
      // A name the page left out stays out of `record`, so parse_log_content decides what that
      // means. {"line": 7, "keyValues": {}} becomes {"line": 7, "key_values": {}}; names outside
      // the list are dropped.
      if (call.args.Contain(page))
        record.SetJsonObject(own, call.args[page]);
    }
    ShellResult<log::LogContent> content = log::parse_log_content(record);
    if (!content.ok()) {
      responder.Reject(content.error().Display());
      return;
    }
    log::write_log_content(content.value());
    responder.Resolve();
  });
  table.Register("log_many", [](const webshell::Invocation& call,
                                webshell::CommandResponder responder) {
    const base::json::JsonValue& list = call.args["contents"];
    if (!list.IsArray()) {
      responder.Reject(
          ShellError::InvalidParamWithNameValue("contents", "not an array")
              .Display());
      return;
    }
    // Every record is decoded before any line is written.
    std::vector<log::LogContent> contents;
    for (size_t i = 0; i < list.Size(); ++i) {
      // Records go to the parser as sent: unlike in "log", `keyValues` is not turned into
      // `key_values` here.
      ShellResult<log::LogContent> content = log::parse_log_content(list[i]);
      if (!content.ok()) {
        responder.Reject(content.error().Display());
        return;
      }
      contents.push_back(std::move(content).value());
    }
    // Reached only when all records decoded; an empty array also gets here and resolves with
    // nothing written.
    for (const log::LogContent& content : contents)
      log::write_log_content(content);
    responder.Resolve();
  });
}

}  // namespace tavelin::commands_mod
