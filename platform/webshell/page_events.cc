// Events to pages and to native listeners, the framework's own event
// commands, and calls of page callbacks.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "webshell/app_internal.h"
#include "webshell/command_args.h"
#include "webshell/page_script.h"

namespace webshell {

using base::json::JsonValue;

namespace internal {

// Names of events: letters, digits and "-/:_".
bool IsValidEventName(std::string_view name) {
  if (name.empty())
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '-' || c == '/' || c == ':' ||
           c == '_';
  });
}

}  // namespace internal

using internal::IsValidEventName;

void App::Impl::CallInPage(
    Window::Impl* w,
    const char* body,
    std::initializer_list<std::pair<const char*, std::string>> args) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "k",
                        g_variant_new_string(w->dispatch_key.c_str()));
  // What is sent is for the document this side last heard of; the page
  // script of a later one, already committed in the web process, holds
  // another token and drops it.
  g_variant_builder_add(&builder, "{sv}", "t",
                        g_variant_new_string(w->page_token.c_str()));
  for (const auto& [name, value] : args) {
    g_variant_builder_add(&builder, "{sv}", name,
                          g_variant_new_string(value.c_str()));
  }
  GVariant* variant = g_variant_ref_sink(g_variant_builder_end(&builder));
  webkit_web_view_call_async_javascript_function(
      w->view, body, -1, variant, nullptr, nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(variant);
}

void App::Impl::DeliverEvent(const std::string* target,
                             const std::string& name,
                             const std::string& payload) {
  std::vector<std::string> labels;
  for (const auto& [label, entry] : windows) {
    Window::Impl* w = entry.impl;
    if (target && *target != w->label && *target != w->webview_label)
      continue;
    labels.push_back(w->label);
    if (!w->view || w->listened.find(name) == w->listened.end())
      continue;
    // Callbacks made before the event stay before it.
    SendCallbacks(w);
    JsonValue ids(base::json::kJsonArray);
    for (const auto& [id, event] : w->page_listeners) {
      if (event == name)
        ids.AddaJsonObject(JsonValue(id));
    }
    CallInPage(w, internal::EventDispatchBody(),
               {{"e", name}, {"p", payload}, {"ids", ids.ToCompactString()}});
  }
  std::vector<std::function<void(const Event&)>> due;
  for (const auto& [id, l] : listeners) {
    if (l.event == name &&
        std::find(labels.begin(), labels.end(), l.label) != labels.end())
      due.push_back(l.handler);
  }
  if (due.empty())
    return;
  Event event{name, payload};
  for (auto& h : due)
    h(event);
}

void App::Impl::PostEvent(std::optional<std::string> target,
                          const std::string& name,
                          const base::json::JsonValue& payload) {
  if (!IsValidEventName(name)) {
    KLOG(1) << "event dropped, invalid name: " << name;
    return;
  }
  Post([this, target = std::move(target), name,
        text = payload.ToCompactString()] {
    DeliverEvent(target ? &*target : nullptr, name, text);
  });
}

void App::Impl::RegisterEventCommands() {
  commands.Register(
      "plugin:event|listen",
      SyncCommand<std::string, uint32_t, std::optional<JsonValue>>(
          {"event", "handler", "target"},
          // Only events sent to every window or to this page's own window
          // ever reach it, whatever target the page names.
          [this](const Invocation& inv, std::string event, uint32_t handler,
                 std::optional<JsonValue>) -> InvokeResult {
            if (!IsValidEventName(event))
              return InvokeResult::Error("invalid event name");
            Window::Impl* w = FindImpl(inv.webview_label);
            if (!w)
              return InvokeResult::Error("window is gone");
            auto [it, added] = w->page_listeners.emplace(handler, event);
            if (!added)
              return InvokeResult::Error("listener id in use");
            ++w->listened[event];
            return InvokeResult::Ok(base::json::JsonValue(handler));
          }));
  commands.Register(
      "plugin:event|unlisten",
      SyncCommand<std::string, uint32_t>(
          {"event", "eventId"},
          [this](const Invocation& inv, std::string event,
                 uint32_t id) -> InvokeResult {
            Window::Impl* w = FindImpl(inv.webview_label);
            if (!w)
              return InvokeResult::Ok();
            auto it = w->page_listeners.find(id);
            if (it == w->page_listeners.end() || it->second != event)
              return InvokeResult::Ok();
            w->page_listeners.erase(it);
            auto count = w->listened.find(event);
            if (count != w->listened.end() && --count->second <= 0)
              w->listened.erase(count);
            return InvokeResult::Ok();
          }));
  commands.Register("plugin:event|emit",
                    SyncCommand<std::string, base::json::JsonValue>(
                        {"event", "payload"},
                        [this](const Invocation&, std::string event,
                               base::json::JsonValue payload) -> InvokeResult {
                          if (!IsValidEventName(event))
                            return InvokeResult::Error("invalid event name");
                          PostEvent(std::nullopt, event, payload);
                          return InvokeResult::Ok();
                        }));
  commands.Register(
      "plugin:event|emit_to",
      SyncCommand<std::string, std::string, base::json::JsonValue>(
          {"target", "event", "payload"},
          [this](const Invocation&, std::string target, std::string event,
                 base::json::JsonValue payload) -> InvokeResult {
            if (!IsValidEventName(event))
              return InvokeResult::Error("invalid event name");
            PostEvent(std::move(target), event, payload);
            return InvokeResult::Ok();
          }));
}

void App::Emit(const std::string& event, const base::json::JsonValue& payload) {
  impl_->PostEvent(std::nullopt, event, payload);
}

void App::EmitTo(const std::string& label,
                 const std::string& event,
                 const base::json::JsonValue& payload) {
  impl_->PostEvent(label, event, payload);
}

App::ListenerId App::Listen(const std::string& label,
                            const std::string& event,
                            std::function<void(const Event&)> handler) {
  Window::Impl* w = impl_->FindImpl(label);
  if (!w || !handler || !IsValidEventName(event))
    return 0;
  ListenerId id = impl_->next_listener++;
  impl_->listeners[id] =
      Impl::NativeListener{w->label, event, std::move(handler)};
  return id;
}

void App::Unlisten(ListenerId id) {
  impl_->listeners.erase(id);
}

void App::Impl::QueueCallback(Window::Impl* w,
                              uint32_t callback,
                              const std::string& payload) {
  std::string& batch = w->pending_callbacks;
  // Only calls of one callback share a hand-over. The page runs a
  // hand-over's calls back to back, so the promise continuations that one
  // call starts (a page awaiting an answer) would run after a later call of
  // another callback (a newer event), which then sees its news undone;
  // hand-overs are separate tasks of the page, with those continuations run
  // in between.
  if (!batch.empty() && w->pending_callback != callback)
    SendCallbacks(w);
  if (batch.empty()) {
    batch += '[';
    if (!w->callbacks_listed) {
      w->callbacks_listed = true;
      windows_with_callbacks.push_back(w->label);
    }
  } else {
    batch += ',';
  }
  w->pending_callback = callback;
  batch += '[';
  batch += std::to_string(callback);
  batch += ',';
  batch += payload;
  batch += ']';
  if (!callbacks_posted)
    callbacks_posted = Post([this] { SendAllCallbacks(); });
}

void App::Impl::SendCallbacks(Window::Impl* w) {
  if (w->pending_callbacks.empty())
    return;
  std::string batch = std::move(w->pending_callbacks);
  w->pending_callbacks.clear();
  batch += ']';
  if (w->view)
    CallInPage(w, internal::CallbackDispatchBody(), {{"p", std::move(batch)}});
}

void App::Impl::SendAllCallbacks() {
  callbacks_posted = false;
  std::vector<std::string> labels;
  labels.swap(windows_with_callbacks);
  for (const std::string& label : labels) {
    if (Window::Impl* w = FindImpl(label)) {
      w->callbacks_listed = false;
      SendCallbacks(w);
    }
  }
}

void App::CallPageCallback(const std::string& label,
                           uint32_t callback,
                           const JsonValue& payload) {
  Impl* impl = impl_.get();
  impl_->Post([impl, label, callback, text = payload.ToCompactString()] {
    Window::Impl* w = impl->FindImpl(label);
    if (!w || !w->view)
      return;
    impl->QueueCallback(w, callback, text);
  });
}

void App::CallPageCallback(const std::string& label,
                           uint64_t page_load,
                           uint32_t callback,
                           const JsonValue& payload) {
  Impl* impl = impl_.get();
  impl_->Post(
      [impl, label, page_load, callback, text = payload.ToCompactString()] {
        Window::Impl* w = impl->FindImpl(label);
        if (!w || !w->view)
          return;
        // Checked where the window's loads change (the main thread): the
        // answer is queued for the document that asked or not at all, and a
        // queue outlives no commit (OnDocumentCommitted).
        if (w->page_load != page_load) {
          KLOG(7) << "page callback " << callback << " dropped in " << w->label
                  << ": asked by load " << page_load << ", showing load "
                  << w->page_load;
          return;
        }
        impl->QueueCallback(w, callback, text);
      });
}

void App::AfterPageCallbacks(const std::string& label, base::OnceClosure task) {
  Impl* impl = impl_.get();
  // Behind the tasks that the earlier calls posted, so their payloads are
  // queued by now; handed over here rather than by the batch's own task,
  // which may come after this one.
  impl_->Post([impl, label, task = std::move(task)]() mutable {
    if (Window::Impl* w = impl->FindImpl(label))
      impl->SendCallbacks(w);
    if (task)
      task();
  });
}

uint64_t App::PageLoad(const std::string& label) const {
  Window::Impl* w = impl_->FindImpl(label);
  return w ? w->page_load : 0;
}

}  // namespace webshell
