// Business-model calls, subscriptions and notices of the bridge.
//
// Threads: the library runs every model on its own main looper and hands
// results and events over on its threads. The bridge checks that each text
// is UTF-8, copies it at once and posts it to GTK's main thread
// (main_thread.h), where the shell's callback runs, in arrival order. No
// library thread waits for the shell. Synchronous answers are copied before
// the call returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "bridge/kevda_functions.h"
#include "bridge/shell_error.h"

namespace tavelin::bridge {

// Receives one answer or event text (or the bridge's failure for it) on the
// main thread.
using BizModelCallback = std::function<void(ShellResult<std::string> result)>;

// Synchronous call; the answer's JSON text. OperationFailed when the model
// refuses the call or is unknown.
ShellResult<std::string> biz_model_call_json(std::string_view model,
                                             int method,
                                             const base::json::JsonValue& args);

// A descriptor whose context delivers to `callback` on the main thread; the
// library releases it (and the callback with it) once.
ShellResult<ArcDescriptor*> kevda_create_arc_descriptor(
    BizModelCallback callback);

// The static C callback given with every descriptor made above: checks the
// text ("string encode type" when it is not UTF-8), copies it and posts it.
extern "C" void biz_model_result_callback(const char* json, void* ctx);

// The context and release function of those descriptors.
void* new_callback_context(BizModelCallback callback);
extern "C" void release_callback_context(void* ctx);

// Starts an asynchronous call whose answer reaches `callback`.
// "Failed to create arc descriptor" when no descriptor could be made. A call
// the model took and let go unanswered reaches `callback` as an
// OperationFailed; a refused call (the error returned here) does not.
ShellResult<void> biz_model_async_call_with_callback(
    std::string_view model,
    int method,
    const base::json::JsonValue& args,
    BizModelCallback callback);

// Subscribes `descriptor` (taken in every case) to event `event` of `model`
// under `token`; the library's answer.
ShellResult<bool> kevda_biz_model_subscribe(std::string_view model,
                                            uint32_t event,
                                            uint64_t token,
                                            ArcDescriptor* descriptor);
// `callback` receives every firing of the event until unsubscribed.
ShellResult<bool> subscribe_biz_model_event(std::string_view model,
                                            uint32_t event,
                                            uint64_t token,
                                            BizModelCallback callback);
ShellResult<bool> unsubscribe_biz_model_event(std::string_view model,
                                              uint32_t event,
                                              uint64_t token);

// --- Subscriptions of the windows' pages (registry of the calling thread)
// A page's subscription belongs to its window: its token names it for that
// window only, and it ends when the window reloads or closes, so that no
// event reaches a released page.
//
// InvalidParam "token" when another window holds the token on that event;
// otherwise subscribe_biz_model_event's answer, recorded when true.
ShellResult<bool> subscribe_page_event(const std::string& label,
                                       std::string_view model,
                                       uint32_t event,
                                       uint64_t token,
                                       BizModelCallback callback);
// InvalidParam "token" when window `label` holds no such subscription.
ShellResult<bool> unsubscribe_page_event(const std::string& label,
                                         std::string_view model,
                                         uint32_t event,
                                         uint64_t token);
// Ends every subscription of the window; failures are ignored.
void release_page_subscriptions(const std::string& label);
// How many subscriptions the calling thread's registry holds for `label`.
size_t page_subscription_count(const std::string& label);

using AnalyticsParams = std::vector<std::pair<std::string, std::string>>;

// One analytics event through "kAnalytics" method 3; failures are dropped.
void report_analytics_event(int32_t kind,
                            std::string_view event_code,
                            const AnalyticsParams& params);
// report_analytics_event with kind 1, on the main thread (posted when called
// from another).
void report_analytics_event_on_main(std::string_view event_code,
                                    AnalyticsParams params);

// First load of a dynamic resource and a subscription to its updates
// ("kDynamicManager" method 1); the subscription id.
ShellResult<uint64_t> first_load_handler(std::string_view resource_id);

// The notice handler given to first_load_handler's subscriptions
// (bridge/dynamic_resource.h says where the notices go).
extern "C" void on_dynamic_resource_updated(const char* a,
                                            const char* b,
                                            const char* c,
                                            const char* d,
                                            const char* e);

// Prepares the log files for a later upload ("kUploadLog" method 3); a
// failure is logged.
void init_log_collect_files();

// Login notices of the library stack. The pages' login object names the
// user id "mv_user" and the session token "mv_token"; the library reads
// "user_id" and "token", which the notice adds (an object that has them
// keeps its own). InvalidParam for text that is not a JSON object.
ShellResult<void> notify_user_login(const std::string& login_info_json);
base::json::JsonValue login_record_for_library(
    const base::json::JsonValue& login);
void notify_user_logout();
void notify_user_unauthenticated();

}  // namespace tavelin::bridge
