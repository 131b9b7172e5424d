// The invoke bridge: the channel the bridge script posts invokes to from its
// own script world, the key of each committed document that proves a
// message came from that document's bridge, and the road of one command
// from the message to its reply.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "util/crypto/crypto.h"
#include "webshell/app_internal.h"
#include "webshell/main_queue.h"
#include "webshell/page_script.h"

namespace webshell {

namespace {

constexpr size_t kKeyLength = 32;

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Holds a page's pending reply until a command answers it. Answers it on the
// main thread; one that is dropped elsewhere (its App's main loop has ended)
// hands the engine's objects back to the main thread.
class ReplyHolder {
 public:
  ReplyHolder(WebKitScriptMessageReply* reply,
              JSCContext* context,
              std::thread::id main,
              uint64_t generation)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        main_(main),
        generation_(generation) {}
  ~ReplyHolder() {
    if (std::this_thread::get_id() == main_) {
      Release(reply_, context_);
      return;
    }
    // An answer given on a worker once the main loop has ended is dropped
    // there, with this holder: the engine's reply and context are given
    // back on the main thread, the only one that may touch them.
    internal::MainQueue::Get().ReleaseOnMain(
        generation_,
        [reply = reply_, context = context_] { Release(reply, context); });
  }
  ReplyHolder(const ReplyHolder&) = delete;
  ReplyHolder& operator=(const ReplyHolder&) = delete;

  // The request's id, once the message has been read and found to come
  // from the bridge: from then on every answer is the page's to read.
  void set_request_id(int64_t id) { request_id_ = id; }

  void Send(const InvokeResult& result) {
    if (request_id_ < 0) {
      webkit_script_message_reply_return_error_message(
          reply_, result.ok() ? "invoke refused" : result.error().c_str());
      return;
    }
    // [id, value] or [id, null, error]: the bridge hands it to the page as
    // it is, and the page reads it with one parse.
    std::string text = "[";
    text += std::to_string(request_id_);
    text += ',';
    if (result.ok()) {
      text += result.value().ToCompactString();
    } else {
      text += "null,";
      text += base::json::JsonValue(result.error()).ToCompactString();
    }
    text += "]";
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  static void Release(WebKitScriptMessageReply* reply, JSCContext* context) {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::thread::id main_;
  uint64_t generation_;
  int64_t request_id_ = -1;
};

// Request ids are the page's counter; beyond the integers a double holds
// exactly, one could come back as another.
constexpr int64_t kMaxRequestId = (int64_t{1} << 53) - 1;
// The page script's document tokens are 32 hex digits; the bound keeps a
// page from making every answer it is sent carry a text of its choosing.
constexpr size_t kMaxPageTokenLength = 64;

gboolean OnInvokeMessage(WebKitUserContentManager*,
                         JSCValue* value,
                         WebKitScriptMessageReply* reply,
                         gpointer data) {
  auto* w = static_cast<Window::Impl*>(data);
  App::Impl* app = w->app;
  uint64_t generation = app->generation;
  auto holder = std::make_unique<ReplyHolder>(
      reply, jsc_value_get_context(value), app->main_thread, generation);
  ReplyHolder* reply_to = holder.get();
  std::thread::id main = app->main_thread;
  CommandResponder responder([holder = std::move(holder), generation,
                              main](InvokeResult r) mutable {
    if (std::this_thread::get_id() == main) {
      holder->Send(r);
      return;
    }
    internal::MainQueue::Get().Post(
        generation,
        [holder = std::move(holder), r = std::move(r)] { holder->Send(r); });
  });

  base::json::JsonValue message;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    std::string_view view(text ? text : "");
    // The bridge refuses a larger request before it leaves the page's
    // process; one that came all the same is not read, so that no page
    // holds up the main thread (and the other windows) for longer than a
    // request of the bound takes to read.
    const size_t size = view.size();
    if (size > internal::kMaxInvokeMessageBytes) {
      g_free(text);
      KLOG(1) << "invoke refused in " << w->label << ": a message of " << size
              << " bytes";
      responder.Reject(internal::kInvokeTooLarge);
      return TRUE;
    }
    if (message.ParseFromJson(view.data(), view.size()) != 0)
      message = base::json::JsonValue();
    g_free(text);
  }
  // Only the bridge of the committed document's main frame holds its key;
  // a message of an earlier document, still on its way when the next one
  // committed, carries a key that opens nothing any more.
  if (w->invoke_key.empty() || !message.IsObject() ||
      !message["k"].IsString() || !message["o"].IsString() ||
      !ConstantTimeEquals(message["k"].AsString(), w->invoke_key) ||
      message["o"].AsString() != w->committed_origin) {
    KLOG(1) << "invoke refused in " << w->label
            << ": not from the committed document's bridge";
    responder.Reject("invoke refused");
    return TRUE;
  }
  // The page's own part: [id, command, arguments, document token].
  const base::json::JsonValue& request = message["r"];
  const base::json::JsonValue& id = request[0];
  if (!request.IsArray() || !id.IsInteger() || id.AsInteger() < 0 ||
      id.AsInteger() > kMaxRequestId) {
    responder.Reject("malformed request");
    return TRUE;
  }
  reply_to->set_request_id(id.AsInteger());
  // The page script's token of its own document: the callbacks and events
  // this load is sent carry it back, and a document that committed in the
  // web process before this side heard of it is another and drops them. The
  // load's first token counts; one document's script has one token all its
  // life, so another is not that document's.
  const base::json::JsonValue& token = request[3];
  if (!token.IsNull()) {
    if (!token.IsString() || token.AsString().empty() ||
        token.AsString().size() > kMaxPageTokenLength) {
      responder.Reject("malformed request");
      return TRUE;
    }
    if (w->page_token.empty()) {
      w->page_token = token.AsString();
    } else if (token.AsString() != w->page_token) {
      KLOG(1) << "invoke refused in " << w->label
              << ": another document token than the load's";
      responder.Reject("invoke refused");
      return TRUE;
    }
  }
  const base::json::JsonValue& command = request[1];
  if (!command.IsString() || command.AsString().empty()) {
    responder.Reject("command name must be a non-empty string");
    return TRUE;
  }
  base::json::JsonValue args = request[2];
  if (args.IsNull())
    args = base::json::JsonValue(base::json::kJsonObject);
  if (!args.IsObject()) {
    responder.Reject("arguments of " + command.AsString() +
                     " must be an object");
    return TRUE;
  }
  app->HandleInvoke(w, command.AsString(), std::move(args),
                    std::move(responder));
  return TRUE;
}

}  // namespace

namespace internal {

std::string OriginOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      url.substr(colon + 1, 2) != "//")
    return "null";
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (scheme == "file")
    return "file://";
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos)
    authority = authority.substr(at + 1);
  std::string host(authority);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  size_t port = host.rfind(':');
  if (port != std::string::npos && host.find(']', port) == std::string::npos) {
    std::string_view number = std::string_view(host).substr(port + 1);
    if (number.empty() || (scheme == "http" && number == "80") ||
        (scheme == "https" && number == "443"))
      host.resize(port);
  }
  if (host.empty())
    return "null";
  return scheme + "://" + host;
}

void AttachInvokeBridge(Window::Impl* w) {
  w->dispatch_key = util::crypto::RandomBytes(kKeyLength);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      w->content, kInvokeChannel, kBridgeWorld);
  std::string signal =
      std::string("script-message-with-reply-received::") + kInvokeChannel;
  g_signal_connect(w->content, signal.c_str(), G_CALLBACK(OnInvokeMessage), w);
}

void DetachInvokeBridge(Window::Impl* w) {
  g_signal_handlers_disconnect_by_data(w->content, w);
  webkit_user_content_manager_unregister_script_message_handler_in_world(
      w->content, kInvokeChannel, kBridgeWorld);
}

void OnDocumentCommitted(Window::Impl* w, const std::string& url) {
  w->invoke_key = util::crypto::RandomBytes(kKeyLength);
  w->committed_origin = OriginOf(url);
  // The new document's callback ids start over at 1: what was queued for
  // the old one would run the new one's callbacks of the same numbers.
  w->page_load = ++w->app->last_page_load;
  w->page_token.clear();
  if (!w->pending_callbacks.empty()) {
    KLOG(7) << "page callbacks dropped in " << w->label
            << ": queued for the document before load " << w->page_load;
    w->pending_callbacks.clear();
  }
  if (!w->view)
    return;
  // Reaches the main frame's bridge only, and the document just committed
  // or a later one, which is given its own key in turn.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "k",
                        g_variant_new_string(w->invoke_key.c_str()));
  GVariant* variant = g_variant_ref_sink(g_variant_builder_end(&builder));
  webkit_web_view_call_async_javascript_function(w->view, KeyDeliveryBody(), -1,
                                                 variant, kBridgeWorld, nullptr,
                                                 nullptr, nullptr, nullptr);
  g_variant_unref(variant);
}

}  // namespace internal

void App::Impl::InstallScripts(Window::Impl* w) {
  webkit_user_content_manager_remove_all_scripts(w->content);
  auto add = [&](const std::string& source, ScriptFrames frames,
                 const char* world = nullptr) {
    WebKitUserContentInjectedFrames injected =
        frames == ScriptFrames::kAllFrames
            ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES
            : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(
                    source.c_str(), injected,
                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr,
                    nullptr)
              : webkit_user_script_new(
                    source.c_str(), injected,
                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                    nullptr);
    webkit_user_content_manager_add_script(w->content, script);
    webkit_user_script_unref(script);
  };
  add(internal::BuildBridgeScript(), ScriptFrames::kTopFrame,
      internal::kBridgeWorld);
  internal::PageGlobalParams params;
  params.dispatch_key = w->dispatch_key;
  params.window_label = w->label;
  params.webview_label = w->webview_label;
  add(internal::BuildPageGlobalScript(params), ScriptFrames::kTopFrame);
  for (const Script& s : scripts)
    add(s.source, s.frames);
  add(internal::BuildSealScript(), ScriptFrames::kTopFrame);
}

void App::Impl::HandleInvoke(Window::Impl* w,
                             std::string command,
                             base::json::JsonValue args,
                             CommandResponder responder) {
  Invocation inv;
  inv.app = self;
  inv.command = std::move(command);
  inv.window_label = w->label;
  inv.webview_label = w->webview_label;
  inv.url = w->committed_url;
  inv.local = IsLocal(inv.url);
  inv.page_load = w->page_load;
  inv.args = std::move(args);
  KLOG(7) << "invoke " << inv.command << " from " << inv.webview_label;

  if (IsPluginCommand(inv.command)) {
    if (!authorizer) {
      KLOG(4) << "plugin command refused, no authority: " << inv.command;
      responder.Reject("command " + inv.command + " not allowed");
      return;
    }
    AuthorizationRequest request;
    request.window_label = inv.window_label;
    request.webview_label = inv.webview_label;
    request.url = inv.url;
    request.local = inv.local;
    request.command = inv.command;
    AuthorizationDecision decision = authorizer->Authorize(request);
    if (!decision.allowed) {
      KLOG(4) << "plugin command refused: " << inv.command << " in "
              << inv.window_label;
      responder.Reject(decision.refusal.empty()
                           ? "command " + inv.command + " not allowed"
                           : decision.refusal);
      return;
    }
    inv.scope_allow = std::move(decision.scope_allow);
    inv.scope_deny = std::move(decision.scope_deny);
  } else if (!inv.local && !options.remote_pages_may_invoke_app_commands) {
    KLOG(4) << "command refused on a remote page: " << inv.command;
    responder.Reject("command " + inv.command +
                     " not allowed on pages of other origins");
    return;
  }

  const CommandHandler* handler = commands.Find(inv.command);
  if (!handler) {
    responder.Reject("command " + inv.command + " not found");
    return;
  }
  // A copy: the handler may unregister itself.
  CommandHandler run = *handler;
  run(inv, std::move(responder));
}

}  // namespace webshell
