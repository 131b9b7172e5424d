/*
 * Relays banner pushes to registered listeners, fetches banner lists for them and reports banner
 * states. A push only hands its url and req_param to the listeners; no fetch starts here until a
 * caller asks for one. Each fetch or report makes its own request object, whose callback holds the
 * service weakly and passes the reply to a handler. A successful list goes to the listeners, while
 * a failed list or any report reply ends in the log. The listener set is shared by both relay
 * paths and is guarded by looper checks at the entry points, not by a lock.
 */
#include "kevda/services/operation_push/operation_push_biz_service_impl.h"

#include <utility>
#include <vector>

#include "base/json/json_convert.h"
#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/util/json_string.h"

namespace kevda {

using base::json::JsonValue;
using base::variant::Variant;

void RegisterOperationPushServices() {
  RegisterService<OperationPushBizService, OperationPushBizServiceImpl>();
}

// Fills only what it finds, so msg should come in freshly constructed. The push is JSON in two
// layers: "content" is a string that is itself parsed. {"type":3,"content":"{\"url\":\"api/x\"}"}
// gives type 3, url "api/x" and a null req_param.
bool OperationPushMsg::FromJson(const JsonValue& push, OperationPushMsg& msg) {
  const JsonValue& type = push["type"];
  // A "type" sent as text, such as "3", is not an integer and leaves msg.type as it was.
  if (type.IsInteger())
    msg.type = static_cast<int32_t>(type.AsInteger());
  const std::string content_text = push["content"].AsString();
  JsonValue content;
  // The parse result is not looked at: when the text is no JSON, the lookups below find nothing,
  // url keeps its value and req_param becomes null.
  content.ParseFromJson(content_text, content_text.size(), 2, true);
  TryGetJsonString(content["url"], msg.url);
  msg.req_param = base::json::JsonToVariant(content["req_param"]);
  return true;
}

OperationPushBizServiceImpl::OperationPushBizServiceImpl()
    : request_scope_(cgi::MakeHttpRequestScope()) {}

void OperationPushBizServiceImpl::OnInit() {
  CHECK_ON_LOOPER(checker_, "OnInit");
  // Without a push service the subscription is skipped. The cast picks the delegate base of this
  // object; OnUnInit passes the same pointer to undo it.
  if (server_push::ServerPushService* push =
          server_push::QueryServerPushService())
    push->Subscribe(kPushType, static_cast<RawDataPushDelegate*>(this));
}

void OperationPushBizServiceImpl::OnUnInit() {
  CHECK_ON_LOOPER(checker_, "OnUnInit");
  if (server_push::ServerPushService* push =
          server_push::QueryServerPushService())
    push->Unsubscribe(kPushType, static_cast<RawDataPushDelegate*>(this));
}

void OperationPushBizServiceImpl::AddOperationPushBizListener(
    OperationPushBizListener* listener) {
  CHECK_ON_LOOPER(checker_, "AddOperationPushBizListener");
  KLOG(6) << "";
  // A null listener would crash the next push or list.
  if (listener)
    listeners_.insert(listener);
}

// The set holds raw pointers, so a listener must be removed before it is destroyed. Removing one
// that is not registered does nothing.
void OperationPushBizServiceImpl::RemoveOperationPushBizListener(
    OperationPushBizListener* listener) {
  CHECK_ON_LOOPER(checker_, "RemoveOperationPushBizListener");
  KLOG(6) << "";
  listeners_.erase(listener);
}

template <typename Fn>
void OperationPushBizServiceImpl::ForEachListener(Fn&& fn) {
  // A listener may leave (a model's UnInit) while another is told; each is
  // told only while it is still registered.
  const std::vector<OperationPushBizListener*> receivers(listeners_.begin(),
                                                         listeners_.end());
  for (OperationPushBizListener* listener : receivers) {
    // Looks the pointer up before using it, so a listener removed and destroyed earlier in this
    // round is not touched.
    if (listeners_.count(listener))
      fn(*listener);
  }
}

void OperationPushBizServiceImpl::FetchOperationNotifications(
    const std::string& path,
    const std::string& task_id) {
  CHECK_ON_LOOPER(checker_, "FetchOperationNotifications");
  KLOG(6) << "FetchOperationNotifications";
  Variant params(base::variant::kVariantTypeMap);
  params.Set("message_type", Variant("11"));
  // An empty id leaves the key out, so the body is {"message_type":"11"} alone.
  if (!task_id.empty())
    params.Set("task_id", Variant(task_id));
  FetchOperationNotificationsWithParams(path, params);
}

void OperationPushBizServiceImpl::FetchOperationNotificationsWithParams(
    const std::string& path,
    const Variant& params) {
  CHECK_ON_LOOPER(checker_, "FetchOperationNotificationsWithParams");
  KLOG(6) << "FetchOperationNotificationsWithParams";
  // The weak pointer keeps a pending reply from extending the service's life; a reply that finds
  // the service gone is dropped. weak_from_this() yields a usable pointer only when a shared_ptr
  // owns the service.
  auto request = std::make_shared<OperationNotificationRequest>(
      [weak = weak_from_this()](
          int32_t, const OperationNotificationListResponseParam& result) {
        std::shared_ptr<OperationPushBizServiceImpl> self = weak.lock();
        if (!self)
          return;
        KLOG(6) << "FetchOperationNotificationsWithParams callback";
        self->HandleFetchNotificationsResponse(result);
      });
  request->RequestWithParams(request_scope_, path, params);
}

void OperationPushBizServiceImpl::HandleFetchNotificationsResponse(
    const OperationNotificationListResponseParam& result) {
  KLOG(6) << "fetch operation notifications complete, success:"
          << (result.success ? "1" : "0");
  // Listeners hear nothing about a failure. An empty list is a success and is passed on.
  if (!result.success) {
    KLOG(4) << "fetch operation notifications failed";
    return;
  }
  ForEachListener([&](OperationPushBizListener& listener) {
    listener.ReceiveOperationNotifications(result.msg_info_list);
  });
}

void OperationPushBizServiceImpl::UpdateOperationNotificationState(
    int32_t action,
    const std::string& task_id,
    const std::string& banner_id) {
  CHECK_ON_LOOPER(checker_, "UpdateOperationNotificationState");
  KLOG(6) << "UpdateOperationNotificationState";
  auto request = std::make_shared<OperationNotificationReportRequest>(
      [weak = weak_from_this()](
          int32_t status,
          const OperationNotificationReportResponseParam& result) {
        std::shared_ptr<OperationPushBizServiceImpl> self = weak.lock();
        if (!self)
          return;
        KLOG(6) << "UpdateOperationNotificationState callback";
        self->HandleUpdateOPNotificationStateResponse(status, result.success);
      });
  // The report takes arrays, so each id becomes a list of one, and an empty id an empty list whose
  // key PostReport omits. Task "T" with no banner and action 2 gives {"action":2,"task_id":["T"]}.
  std::vector<Variant> task_ids;
  if (!task_id.empty())
    task_ids.emplace_back(task_id);
  std::vector<Variant> banner_ids;
  if (!banner_id.empty())
    banner_ids.emplace_back(banner_id);
  request->PostReport(request_scope_, action, std::move(task_ids),
                      std::move(banner_ids));
}

void OperationPushBizServiceImpl::HandleUpdateOPNotificationStateResponse(
    int32_t status,
    bool success) {
  KLOG(6) << "HandleUpdateOPNotificationStateResponse, success:"
          << (success ? "1" : "0") << ", with code " << status;
}

// The cheap checks come first: a push of another type, or one nobody listens for, is dropped
// before its text is parsed.
void OperationPushBizServiceImpl::OnPushResult(uint32_t type,
                                               const std::string& content) {
  CHECK_ON_LOOPER(checker_, "OnPushResult");
  if (type != kPushType) {
    KLOG(6) << "type:" << type;
    return;
  }
  if (listeners_.empty()) {
    KLOG(6) << "no listeners";
    return;
  }
  JsonValue push;
  // Zero means parsed. Only the outer text is judged here; bad text inside "content" still reaches
  // the listeners as a message with an empty url.
  if (push.ParseFromJson(content, content.size(), 2, true) != 0) {
    KLOG(6) << "data parse error, json result: " << content;
    return;
  }
  KLOG(6) << "OperationPushBizServiceImpl::OnPushResult: "
          << push.ToStyledString();
  OperationPushMsg msg;
  // The return value is ignored because FromJson returns true on every path.
  OperationPushMsg::FromJson(push, msg);
  ForEachListener([&](OperationPushBizListener& listener) {
    listener.ReceiveOperationPushMsg(msg);
  });
}

}  // namespace kevda
