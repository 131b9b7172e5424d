/*
 * Sits between the callers and the request manager: it copies the caller's options into requests,
 * and turns replies into results with a code and a message. Each request carries a weak pointer to
 * the service, so a reply that arrives after its release is dropped without a call. A push of the
 * evaluation type takes the same fetch path as a caller's own request, and its result goes to the
 * listener instead of a callback. The push subscription is made in OnInit and undone in OnUnInit,
 * and the public entry points check that they run on the service's looper.
 */
#include "kevda/services/photo_correct/photo_correct_service_impl.h"

#include <string_view>
#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/photo_correct/photo_correct_cgi_manager.h"
#include "kevda/util/json_string.h"

namespace kevda {

namespace {

constexpr int32_t kHttpOk = 200;
// This code and the next are set by the service itself and share the result's code field with the
// codes the server sends.
constexpr int32_t kNoReplyCode = -1;
constexpr int32_t kNoPerformanceValueCode = -2;
constexpr char kNetworkErrorKey[] = "photo_correct_recommend_network_error";

// The service's message table; a key it does not hold gives "".
std::string MessageOf(std::string_view key) {
  if (key == kNetworkErrorKey)
    return "网络异常，操作失败";
  return std::string();
}

// A reply as the callers see it: the server's code and message, or the
// network-error text when no 200 came (the manager's own "http error"
// never leaves the service).
void ToCodeAndMessage(const PhotoCorrectCommonCgiResult& reply,
                      int32_t& code,
                      std::string& message) {
  // The HTTP status decides, not the success flag. Status 200 with server code 7 keeps 7 and the
  // server's message, though the request failed; status 404 and status 500 both become -1 with the
  // network text.
  if (reply.status_code == kHttpOk) {
    code = reply.biz_code;
    message = reply.msg;
  } else {
    code = kNoReplyCode;
    message = MessageOf(kNetworkErrorKey);
  }
}

}  // namespace

void RegisterPhotoCorrectServices() {
  RegisterService<PhotoCorrectService, PhotoCorrectServiceImpl>();
}

// The scope belongs to the service, so its requests are bound to the service's lifetime and not to
// that of the shared manager.
PhotoCorrectServiceImpl::PhotoCorrectServiceImpl()
    : request_scope_(cgi::MakeHttpRequestScope()) {}

PhotoCorrectServiceImpl::~PhotoCorrectServiceImpl() = default;

// The push service gets a raw pointer to this object, so OnUnInit has to run before the object is
// destroyed. Without a push service the step is skipped and the direct requests still work.
void PhotoCorrectServiceImpl::OnInit() {
  CHECK_ON_LOOPER(checker_, "OnInit");
  if (server_push::ServerPushService* push =
          server_push::QueryServerPushService())
    push->Subscribe(kEvaluationPushType, this);
}

void PhotoCorrectServiceImpl::OnUnInit() {
  CHECK_ON_LOOPER(checker_, "OnUnInit");
  if (server_push::ServerPushService* push =
          server_push::QueryServerPushService())
    push->Unsubscribe(kEvaluationPushType, this);
}

void PhotoCorrectServiceImpl::RequestCreateEvaluation(
    const CreateEvaluationOption& option,
    CreateCallback callback) {
  CHECK_ON_LOOPER(checker_, "RequestCreateEvaluation");
  CreateEvaluationRequest request;
  request.conversation_id = option.conversation_id;
  request.msg_id = option.msg_id;
  request.image_url = option.image_url;
  request.chat_trace_id = option.chat_trace_id;
  // Needs the service to be owned by a shared pointer. Otherwise the weak pointer is empty from
  // the start and the handler below drops every reply.
  std::weak_ptr<PhotoCorrectServiceImpl> weak = weak_from_this();
  PhotoCorrectCGIManager::GetInstance()->CreateEvaluation(
      *request_scope_, request,
      [weak, callback = std::move(callback)](
          const PhotoCorrectCommonCgiResult* reply) {
        // After a release the callback is not run at all, not even with a failure, since what it
        // refers to may be gone too.
        if (!weak.lock() || !reply)
          return;
        CommonCorrectResult result;
        ToCodeAndMessage(*reply, result.code, result.message);
        if (callback)
          callback(reply->success, std::move(result));
      });
}

void PhotoCorrectServiceImpl::GetEvaluationInfo(
    const std::string& conversation_id,
    const std::string& msg_id,
    GetCallback callback) {
  CHECK_ON_LOOPER(checker_, "GetEvaluationInfo");
  GetEvaluationRequest request{conversation_id, msg_id};
  std::weak_ptr<PhotoCorrectServiceImpl> weak = weak_from_this();
  PhotoCorrectCGIManager::GetInstance()->GetEvaluationInfo(
      *request_scope_, request,
      [weak, conversation_id, msg_id, callback = std::move(callback)](
          const PhotoCorrectCommonCgiResult* reply) {
        if (!weak.lock() || !reply)
          return;
        GetEvaluationInfoResult result;
        ToCodeAndMessage(*reply, result.code, result.message);
        // Filled in before success is examined, so a failed result also tells which message it
        // belongs to. The ids are those of the request, as the parsed reply holds none.
        result.info.conversation_id = conversation_id;
        result.info.msg_id = msg_id;
        if (!callback)
          return;
        if (!reply->success)
          return callback(false, std::move(result));
        // The manager hands the fetch's own record.
        const auto& evaluation =
            static_cast<const GetEvaluationCgiResult&>(*reply);
        // The server may report success while the result text is absent. A reply with status 200,
        // code 0 and no value ends as success false, code -2 and an empty message, and the status
        // and title it did carry are not passed on.
        if (evaluation.value.empty()) {
          KLOG(6) << "GetEvaluationInfo parse performance_value is error";
          result.code = kNoPerformanceValueCode;
          result.message.clear();
          return callback(false, std::move(result));
        }
        result.info.status = evaluation.status;
        result.info.performance_title = evaluation.title;
        result.info.performance_value = evaluation.value;
        callback(true, std::move(result));
      });
}

void PhotoCorrectServiceImpl::SetListener(IPhotoCorrectListener* listener) {
  CHECK_ON_LOOPER(checker_, "SetListener");
  // Kept as a raw pointer, so a listener must be cleared or replaced before it is destroyed.
  listener_ = listener;
}

void PhotoCorrectServiceImpl::ClearListener(IPhotoCorrectListener* listener) {
  CHECK_ON_LOOPER(checker_, "ClearListener");
  if (listener_ == listener)
    listener_ = nullptr;
}

void PhotoCorrectServiceImpl::OnPushResult(uint32_t type,
                                           const std::string& content) {
  CHECK_ON_LOOPER(checker_, "OnPushResult");
  // Pushes of other types are ignored.
  if (type == kEvaluationPushType)
    HandleEvaluationNotification(content);
}

// Takes only the two ids from the push and fetches the evaluation from the server, so the listener
// gets the same data a direct request would give.
void PhotoCorrectServiceImpl::HandleEvaluationNotification(
    const std::string& content) {
  // The push carries the user's photo address and the evaluation of it.
  KLOG(6) << "HandleEvaluationNotification, size: " << content.size();
  base::json::JsonValue push;
  if (push.ParseFromJson(content, content.size()) != base::json::kJsonParseOk) {
    KLOG(1) << "HandleEvaluationNotification parse json error";
    return;
  }
  std::string conversation_id;
  std::string msg_id;
  // The push spells its keys with underscores, unlike the "conversationId" and "msgId" of the
  // requests.
  TryGetJsonString(push["conversation_id"], conversation_id);
  TryGetJsonString(push["msg_id"], msg_id);
  // Both ids are needed for the fetch; a key that is absent or not a string leaves its id empty
  // and ends here.
  if (conversation_id.empty() || msg_id.empty()) {
    KLOG(1) << "HandleEvaluationNotification parse json error";
    return;
  }
  std::weak_ptr<PhotoCorrectServiceImpl> weak = weak_from_this();
  // The call is virtual, so it still reaches the method above and inherits its checks, the one for
  // an empty result text included.
  static_cast<PhotoCorrectService*>(this)->GetEvaluationInfo(
      conversation_id, msg_id,
      [weak](bool success, GetEvaluationInfoResult&& result) {
        // The strong pointer is held to the end of the handler, so the service outlives the
        // listener call even if the listener lets go of the last other reference.
        std::shared_ptr<PhotoCorrectServiceImpl> self = weak.lock();
        if (!self)
          return;
        // A failed fetch is only logged: the listener is not told and no new attempt is made here.
        if (!success) {
          KLOG(1) << "HandleEvaluationNotification get evaluation info error: "
                  << result.code << " " << result.message;
          return;
        }
        // Read when the answer arrives: a listener cleared meanwhile is not
        // called.
        if (self->listener_)
          self->listener_->OnEvaluationInfoUpdated(result.info);
      });
}

}  // namespace kevda
