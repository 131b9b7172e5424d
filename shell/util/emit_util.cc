/*
 * Carries events to the pages by posting a task to the main thread that logs and then emits. The
 * app handle is looked up on the calling thread, so with an empty slot the event is dropped before
 * anything is logged or queued. listen_window_event posts nothing: it registers directly and tells
 * the caller whether that worked.
 */
#include "util/emit_util.h"

#include <utility>

#include "log/shell_log.h"
#include "util/app_handle.h"

namespace tavelin::util {

namespace emit_util_internal {
namespace {

constexpr char kLogFile[] = "util/emit_util";

}  // namespace
}  // namespace emit_util_internal

void emit_to_webview_event(const std::string& label,
                           const std::string& event,
                           base::json::JsonValue payload) {
  webshell::App* app = get_global_app_handle();
  if (app == nullptr)
    return;
  // The task owns copies of the strings and the payload, since the caller's references may be gone
  // when it runs.
  app->PostToMainThread(FROM_HERE, [app, label, event,
                                    payload = std::move(payload)] {
    // Logged before the send, so the line appears even when no window has the label.
    log::shell_log(log::kInfo, emit_util_internal::kLogFile,
                   "emit_to_webview_event label:" + label + " event:" + event);
    app->EmitTo(label, event, payload);
  });
}

void emit_to_webview_event(const std::string& label, const std::string& event) {
  // The default JsonValue reaches listeners as the text "null".
  emit_to_webview_event(label, event, base::json::JsonValue());
}

void emit_to_global_event(const std::string& event,
                          base::json::JsonValue payload) {
  webshell::App* app = get_global_app_handle();
  if (app == nullptr)
    return;
  app->PostToMainThread(FROM_HERE, [app, event, payload = std::move(payload)] {
    log::shell_log(log::kInfo, emit_util_internal::kLogFile,
                   "emit_to_global_event event:" + event);
    app->Emit(event, payload);
  });
}

void emit_to_global_event(const std::string& event) {
  emit_to_global_event(event, base::json::JsonValue());
}

bool listen_window_event(const std::string& label,
                         const std::string& event,
                         std::function<void(const webshell::Event&)> handler) {
  webshell::App* app = get_global_app_handle();
  if (app == nullptr || !app->GetWindow(label))
    return false;
  // Listen answers 0 when nothing was registered.
  return app->Listen(label, event, std::move(handler)) != 0;
}

}  // namespace tavelin::util
