/*
 * Carries calls, events and answers between the shell and the library's models as JSON text.
 * Synchronous calls copy the answer on the calling thread. Asynchronous calls and subscriptions
 * wrap the callback in a context behind a descriptor; the library hands its text to
 * biz_model_result_callback, which posts it to the main thread, and gives the context back through
 * release_callback_context. Page subscriptions add a per-thread table of owners on top, so that a
 * window can end only its own. The analytics, resource, log upload and login functions build on
 * these calls or on the library's own entry points.
 */
#include "bridge/biz_model.h"

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "bridge/main_thread.h"
#include "bridge/mod.h"
#include "log/shell_log.h"

namespace tavelin::bridge {

namespace {

constexpr char kLogFile[] = "bridge/biz_model";

// What an asynchronous call's context knows of its one answer. A model may
// take a call and let its callback go uncalled; the caller then still gets
// an answer, the failure kNoAnswer, unless the call was refused (the caller
// learnt that from the call itself).
struct OneAnswer {
  // Atomic because different threads may touch them: the library's callback sets `answered`, the
  // caller sets `refused`, and the release and its main-thread task read them.
  std::atomic<bool> answered{false};
  std::atomic<bool> refused{false};
};

constexpr char kNoAnswer[] = "the model let the call go without an answer";

// The context behind a descriptor. The callback is shared with the tasks
// already posted, so that the library may release the descriptor before
// they run. `one_answer` is set for an asynchronous call, not for an event
// subscription (which ends without a last answer).
struct CallbackContext {
  std::shared_ptr<BizModelCallback> callback;
  std::shared_ptr<OneAnswer> one_answer;
};

ShellResult<ArcDescriptor*> create_arc_descriptor(
    BizModelCallback callback,
    std::shared_ptr<OneAnswer> one_answer) {
  // Checked before the context is allocated, so this early return has nothing to free.
  ShellResult<const KevdaFunctions*> table = kevda_table();
  if (!table)
    return table.error();
  // A raw pointer, since it travels through a C interface; release_callback_context is its one
  // deleter.
  void* context = new CallbackContext{
      std::make_shared<BizModelCallback>(std::move(callback)),
      std::move(one_answer)};
  ArcDescriptor* descriptor = table.value()->KEVDACreateArcDescriptor(
      context, &release_callback_context);
  if (!descriptor) {
    release_callback_context(context);
    return ShellError::OperationFailed("Failed to create arc descriptor");
  }
  return descriptor;
}

// Callers still test for null themselves and pass a null pointer then, so the library can tell "no
// arguments" from empty text.
std::string ArgsText(const base::json::JsonValue& args) {
  return args.IsNull() ? std::string() : args.ToCompactString();
}

// What every call on a model needs first: the library's table and the
// model's name as C text.
struct ModelTarget {
  // Borrowed from the loaded library, while c_model owns its text; keep the ModelTarget alive for
  // as long as c_model.c_str() is in use.
  const KevdaFunctions* table;
  std::string c_model;
};

// The table is looked up first, so without a library the caller gets that error even when the
// model name is bad too.
ShellResult<ModelTarget> model_target(std::string_view model) {
  ShellResult<const KevdaFunctions*> table = kevda_table();
  if (!table)
    return table.error();
  std::optional<std::string> c_model = to_c_text(model);
  if (!c_model)
    return ShellError::InvalidParam();
  return ModelTarget{table.value(), std::move(*c_model)};
}

// The page subscriptions of the calling thread's windows, by model, event
// and token, each with its window's label.
using PageSubscriptionKey = std::tuple<std::string, uint32_t, uint64_t>;

// Each thread has its own table. A subscription recorded on one thread is unknown on another, so
// subscribing, unsubscribing and releasing for a window must happen on the same thread.
std::map<PageSubscriptionKey, std::string>& PageSubscriptions() {
  thread_local std::map<PageSubscriptionKey, std::string> table;
  return table;
}

}  // namespace

ShellResult<std::string> biz_model_call_json(
    std::string_view model,
    int method,
    const base::json::JsonValue& args) {
  ShellResult<ModelTarget> target = model_target(model);
  if (!target)
    return target.error();
  // Held in a local so that the pointer passed below stays valid during the call.
  std::string args_text = ArgsText(args);
  // Stays null when the library succeeds without setting a text; the caller then gets an empty
  // string, not an error.
  const char* answer = nullptr;
  if (!target.value().table->KEVDABizModelCall(
          target.value().c_model.c_str(), method,
          args.IsNull() ? nullptr : args_text.c_str(), &answer)) {
    return ShellError::OperationFailed("Failed to call biz model " +
                                       target.value().c_model + " method " +
                                       std::to_string(method));
  }
  // The library's text lives only until this thread's next call: copy it.
  std::string copy = answer ? answer : "";
  if (!is_utf8(copy))
    return ShellError::OperationFailed("string encode type");
  return copy;
}

// Meant for events: with no OneAnswer attached, releasing the descriptor posts no final failure.
ShellResult<ArcDescriptor*> kevda_create_arc_descriptor(
    BizModelCallback callback) {
  return create_arc_descriptor(std::move(callback), nullptr);
}

// Gives the bare context without a descriptor. Whoever takes it must see that
// release_callback_context gets it exactly once.
void* new_callback_context(BizModelCallback callback) {
  return new CallbackContext{
      std::make_shared<BizModelCallback>(std::move(callback)), nullptr};
}

extern "C" void release_callback_context(void* ctx) {
  // Takes ownership, so the context is freed on each path out. The task posted below holds its own
  // shares of the callback and the flags and does not need the context.
  std::unique_ptr<CallbackContext> context(static_cast<CallbackContext*>(ctx));
  if (!context || !context->one_answer || context->one_answer->answered)
    return;
  // Posted after every answer already posted; it runs on the main thread
  // after the call's own return has told whether the call was refused.
  // Without a main thread (the shell is going down) there is nobody left
  // to answer.
  post_to_main_thread(FROM_HERE, [callback = context->callback,
                                  one_answer = context->one_answer]() {
    // Read when the task runs, not when it is posted: the library may release the descriptor
    // inside the call, before the caller could mark it refused.
    if (!one_answer->refused)
      (*callback)(ShellError::OperationFailed(kNoAnswer));
  });
}

// Does not free the context, because a subscription brings many calls with the same one. Null JSON
// is delivered as a successful empty text.
extern "C" void biz_model_result_callback(const char* json, void* ctx) {
  auto* context = static_cast<CallbackContext*>(ctx);
  if (!context)
    return;
  // Set before the result is posted, so a release that follows finds it and adds no second answer.
  // Text that is not UTF-8 counts as an answer too; it arrives as a failure.
  if (context->one_answer)
    context->one_answer->answered = true;
  // The task runs later, so it must own the text and not keep the library's pointer.
  std::string text = json ? json : "";
  ShellResult<std::string> result =
      is_utf8(text) ? ShellResult<std::string>(std::move(text))
                    : ShellResult<std::string>(
                          ShellError::OperationFailed("string encode type"));
  if (!post_to_main_thread(
          FROM_HERE, [callback = context->callback,
                      result = std::move(result)]() { (*callback)(result); })) {
    log::shell_log(log::kWarn, kLogFile,
                   "no main thread: biz model result dropped");
  }
}

ShellResult<void> biz_model_async_call_with_callback(
    std::string_view model,
    int method,
    const base::json::JsonValue& args,
    BizModelCallback callback) {
  ShellResult<ModelTarget> target = model_target(model);
  if (!target)
    return target.error();
  // Shared with the context, because the library may already have freed the context when the call
  // returns; `refused` is then still written to live memory.
  auto one_answer = std::make_shared<OneAnswer>();
  ShellResult<ArcDescriptor*> descriptor =
      create_arc_descriptor(std::move(callback), one_answer);
  if (!descriptor)
    return descriptor.error();
  std::string args_text = ArgsText(args);
  ShellResult<void> started = kevda_biz_model_async_call(
      target.value().c_model.c_str(), method,
      args.IsNull() ? nullptr : args_text.c_str(), descriptor.value());
  // Example on the main thread: the library refuses and releases the descriptor, which posts a
  // task; the call returns and this is set; the task then runs, sees it and leaves the callback
  // alone. The caller has only the returned error.
  if (!started)
    one_answer->refused = true;
  return started;
}

// The result has two layers: an error means the library was not reached, while a value of false is
// the library's own refusal. Callers have to look at both.
ShellResult<bool> kevda_biz_model_subscribe(std::string_view model,
                                            uint32_t event,
                                            uint64_t token,
                                            ArcDescriptor* descriptor) {
  ShellResult<ModelTarget> target = model_target(model);
  if (!target)
    return target.error();
  return target.value().table->KEVDABizModelSubscribe(
      target.value().c_model.c_str(), event, token, &biz_model_result_callback,
      descriptor);
}

ShellResult<bool> subscribe_biz_model_event(std::string_view model,
                                            uint32_t event,
                                            uint64_t token,
                                            BizModelCallback callback) {
  ShellResult<const KevdaFunctions*> table = kevda_table();
  if (!table)
    return table.error();
  ShellResult<ArcDescriptor*> descriptor =
      kevda_create_arc_descriptor(std::move(callback));
  if (!descriptor)
    return descriptor.error();
  return kevda_biz_model_subscribe(model, event, token, descriptor.value());
}

ShellResult<bool> unsubscribe_biz_model_event(std::string_view model,
                                              uint32_t event,
                                              uint64_t token) {
  ShellResult<ModelTarget> target = model_target(model);
  if (!target)
    return target.error();
  return target.value().table->KEVDABizModelUnSubscribe(
      target.value().c_model.c_str(), event, token);
}

// Puts an owner check in front of the plain subscription. If one window holds model M, event 5,
// token 9, another window asking for the same three is refused, but may have token 10. The holder
// itself passes the check again, and its request goes to the library once more.
ShellResult<bool> subscribe_page_event(const std::string& label,
                                       std::string_view model,
                                       uint32_t event,
                                       uint64_t token,
                                       BizModelCallback callback) {
  PageSubscriptionKey key{std::string(model), event, token};
  auto held = PageSubscriptions().find(key);
  if (held != PageSubscriptions().end() && held->second != label) {
    log::shell_log(log::kError, kLogFile,
                   "page subscription refused, token of another window, "
                   "event " +
                       std::to_string(event));
    return ShellError::InvalidParamWithNameValue("token",
                                                 "held by another window");
  }
  ShellResult<bool> subscribed =
      subscribe_biz_model_event(model, event, token, std::move(callback));
  // Recorded only after the library has agreed, so a refused request does not block the token for
  // other windows.
  if (subscribed.ok() && subscribed.value())
    PageSubscriptions()[std::move(key)] = label;
  return subscribed;
}

// A token that nobody holds and one held by another window get the same error, and neither reaches
// the library.
ShellResult<bool> unsubscribe_page_event(const std::string& label,
                                         std::string_view model,
                                         uint32_t event,
                                         uint64_t token) {
  auto held = PageSubscriptions().find(
      PageSubscriptionKey{std::string(model), event, token});
  if (held == PageSubscriptions().end() || held->second != label) {
    log::shell_log(log::kError, kLogFile,
                   "page unsubscription refused, not this window's token, "
                   "event " +
                       std::to_string(event));
    return ShellError::InvalidParamWithNameValue("token", "not this window's");
  }
  PageSubscriptions().erase(held);
  return unsubscribe_biz_model_event(model, event, token);
}

void release_page_subscriptions(const std::string& label) {
  // The keys are collected first and the library is called after the loop, so nothing that happens
  // during those calls can disturb the iteration.
  std::vector<PageSubscriptionKey> ended;
  for (auto it = PageSubscriptions().begin();
       it != PageSubscriptions().end();) {
    if (it->second == label) {
      ended.push_back(it->first);
      // erase() invalidates the iterator it is given and returns the next one, which is why only
      // the other branch increments.
      it = PageSubscriptions().erase(it);
    } else {
      ++it;
    }
  }
  // Results are dropped, so one failed unsubscription does not keep the rest from being ended.
  for (const auto& [model, event, token] : ended)
    (void)unsubscribe_biz_model_event(model, event, token);
  if (!ended.empty()) {
    log::shell_log(log::kInfo, kLogFile,
                   "page subscriptions ended with window " + label + ": " +
                       std::to_string(ended.size()));
  }
}

// Walks the calling thread's table only; each comparison adds 0 or 1.
size_t page_subscription_count(const std::string& label) {
  size_t count = 0;
  for (const auto& [key, owner] : PageSubscriptions())
    count += owner == label;
  return count;
}

// A synchronous call on the caller's thread whose failure is dropped. The set-up report, for
// example, becomes type 0, event_code "auto_launched" and properties {"MV60":"0","MV58":"1"}.
void report_analytics_event(int32_t kind,
                            std::string_view event_code,
                            const AnalyticsParams& params) {
  base::json::JsonValue properties(base::json::kJsonObject);
  for (const auto& [key, value] : params)
    properties.SetJsonObject(key, base::json::JsonValue(value));
  base::json::JsonValue args(base::json::kJsonObject);
  args.SetJsonObject("type", base::json::JsonValue(kind));
  args.SetJsonObject("event_code", base::json::JsonValue(event_code));
  args.SetJsonObject("properties", std::move(properties));
  (void)biz_model_call_json("kAnalytics", 3, args);
}

void report_analytics_event_on_main(std::string_view event_code,
                                    AnalyticsParams params) {
  // On the main thread the event is sent before this returns; from other threads it is queued, and
  // lost if there is no main thread. The queued task copies the code, since the view may be gone
  // by then.
  if (is_main_thread()) {
    report_analytics_event(1, event_code, params);
    return;
  }
  (void)post_to_main_thread(
      FROM_HERE, [code = std::string(event_code), params = std::move(params)] {
        report_analytics_event(1, code, params);
      });
}

ShellResult<uint64_t> first_load_handler(std::string_view resource_id) {
  // The function's address travels as a JSON number, which works only because the library lives in
  // the same process. One function serves both the first load and later updates.
  auto handler = reinterpret_cast<uintptr_t>(&on_dynamic_resource_updated);
  base::json::JsonValue args(base::json::kJsonObject);
  args.SetJsonObject("res_id", base::json::JsonValue(resource_id));
  args.SetJsonObject("first_load_handler",
                     base::json::JsonValue(static_cast<uint64_t>(handler)));
  args.SetJsonObject("update_handler",
                     base::json::JsonValue(static_cast<uint64_t>(handler)));
  ShellResult<std::string> answer =
      biz_model_call_json("kDynamicManager", 1, args);
  if (!answer)
    return answer.error();
  log::shell_log(log::kInfo, kLogFile,
                 "biz_model_call result: " + answer.value());
  base::json::JsonValue json;
  // The field is looked at only if parsing succeeded. {"subscribe_id":7} returns 7;
  // {"subscribe_id":"7"} or a missing field becomes an error that carries the whole answer.
  if (json.ParseFromJson(answer.value(), answer.value().size()) != 0 ||
      !json["subscribe_id"].IsInteger()) {
    return ShellError::InvalidParamWithNameValue("subscribe_id",
                                                 answer.value());
  }
  return json["subscribe_id"].AsUInt64();
}

void init_log_collect_files() {
  // The empty callback discards the later result; only a call that could not be started is logged.
  ShellResult<void> started = biz_model_async_call_with_callback(
      "kUploadLog", 3, base::json::JsonValue(),
      [](ShellResult<std::string>) {});
  if (!started) {
    log::shell_log(
        log::kError, kLogFile,
        "init log collect files failed: " + started.error().Display());
  }
}

// Adds the library's key names beside the page's own. {"mv_user":"42"} gains "user_id":"42".
base::json::JsonValue login_record_for_library(
    const base::json::JsonValue& login) {
  base::json::JsonValue record = login;
  for (const auto& [page_key, library_key] :
       {std::pair<const char*, const char*>{"mv_user", "user_id"},
        {"mv_token", "token"}}) {
    // A key that is already there wins: with "user_id":"7" present, "mv_user" is not copied.
    // Values that are not strings are left out.
    if (!record.Contain(library_key) && login[page_key].IsString())
      record.SetJsonObject(library_key, login[page_key]);
  }
  return record;
}

ShellResult<void> notify_user_login(const std::string& login_info_json) {
  base::json::JsonValue login;
  // Valid JSON of another kind, such as [1], is turned away as well, because the record is built
  // by key.
  if (login.ParseFromJson(login_info_json.data(), login_info_json.size()) !=
          0 ||
      !login.IsObject()) {
    return ShellError::InvalidParam();
  }
  // The optional owns the text, so it stays valid while the library reads it below.
  std::optional<std::string> c_text =
      to_c_text(login_record_for_library(login).ToCompactString());
  if (!c_text)
    return ShellError::InvalidParam();
  return kevda_on_user_login(c_text->c_str());
}

void notify_user_logout() {
  // Logged under "bridge/mod" and not under kLogFile, as is the unauthenticated notice below; the
  // library's result is ignored in both.
  log::shell_log(log::kInfo, "bridge/mod", "user logout");
  (void)kevda_on_user_logout();
}

void notify_user_unauthenticated() {
  log::shell_log(log::kInfo, "bridge/mod", "user unauthenticated");
  (void)kevda_on_user_unauthenticated();
}

}  // namespace tavelin::bridge
