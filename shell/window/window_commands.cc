#include "window/window_commands.h"

#include <cstdint>
#include <string>

#include "cppext/kevda_signpost.h"
#include "screen_capture/screen_capture.h"
#include "webshell/app.h"
#include "webshell/command_args.h"
#include "window/window_registry.h"

namespace tavelin::window {

using webshell::Invocation;
using webshell::InvokeResult;
using webshell::SyncCommand;

void register_window_commands(webshell::App& app, appstate::AppState& state) {
  webshell::CommandRegistry& commands = app.commands();
  commands.Register(
      "report_event_page_load",
      SyncCommand<std::string, std::string, std::string, int32_t, std::string>(
          {"page", "url", "step", "errcode", "errorMessage"},
          [](const Invocation&, std::string page, std::string url,
             std::string step, int32_t errcode, std::string message) {
            report_event_page_load(page, url, step, errcode, message);
            return InvokeResult::Ok();
          }));
  commands.Register("signpost_begin_event",
                    SyncCommand<std::string, std::string, uint64_t>(
                        {"category", "name", "code"},
                        [](const Invocation&, std::string category,
                           std::string name, uint64_t code) {
                          cppext::signpost_begin_event(category, name, code);
                          return InvokeResult::Ok();
                        }));
  commands.Register("signpost_end_event",
                    SyncCommand<std::string, std::string, uint64_t>(
                        {"category", "name", "code"},
                        [](const Invocation&, std::string category,
                           std::string name, uint64_t code) {
                          cppext::signpost_end_event(category, name, code);
                          return InvokeResult::Ok();
                        }));
  screen_capture::register_screen_capture_commands(app, state);
}

}  // namespace tavelin::window
