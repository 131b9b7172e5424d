// Events from native code to the pages. Both senders may be called from any
// thread: the send happens in a task on the main thread, in the order the
// tasks were posted from one thread, and writes its Info line there. An
// empty emitter slot, a failed post, a missing window and a failed send are
// dropped silently; nothing is reported to the caller.
#pragma once

#include <functional>
#include <string>

#include "base/json/json_value.h"
#include "webshell/app.h"

namespace tavelin::util {

// To the page of the window (or web view) labelled `label` only.
void emit_to_webview_event(const std::string& label,
                           const std::string& event,
                           base::json::JsonValue payload);
void emit_to_webview_event(const std::string& label, const std::string& event);

// To every page open when the main-thread task runs.
void emit_to_global_event(const std::string& event,
                          base::json::JsonValue payload);
void emit_to_global_event(const std::string& event);

// Registers `handler` for events named `event` aimed at the window labelled
// `label`; the framework calls it on the main thread until the window ends.
// false, with the handler dropped, when the emitter slot is empty or no
// window has the label. Main thread.
bool listen_window_event(const std::string& label,
                         const std::string& event,
                         std::function<void(const webshell::Event&)> handler);

}  // namespace tavelin::util
