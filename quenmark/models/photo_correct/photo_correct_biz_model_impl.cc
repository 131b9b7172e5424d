/*
 * Hands the calls of kPhotoCorrect to the photo-correction service and copies each reply into the
 * model's own result type. Both calls take the same path: fill the request, look up the service,
 * move the call into shared storage, and answer from the service's callback unless the model is
 * gone or the call was cancelled. Updates travel the other way, from OnEvaluationInfoUpdated into
 * FireEvent. The service may be absent, so it is looked up at each use and its pointer is not
 * kept.
 */
#include "quenmark/models/photo_correct/photo_correct_biz_model_impl.h"

#include <memory>
#include <string>
#include <utility>

#include "base/cancellation_token.h"
#include "base/log/log_writer.h"
#include "kevda/util/photo_address_for_log.h"
#include "quenmark/models/photo_correct/photo_correct_view_model_impl.h"
#include "quenmark/module_runtime/model_registry.h"

namespace tv::PhotoCorrect {

namespace {

// Not unique to this case: a creation that the server answers with status 502 also ends with -1,
// so only the message tells the two apart.
constexpr int32_t kNoServiceCode = -1;
constexpr char kNoServiceMessage[] = "photo correct service not found";

// A call without a token counts as not cancelled.
bool Cancelled(const std::shared_ptr<base::CancellationToken>& token) {
  return token && token->IsCancelled();
}

// A caller must learn that nothing was asked: an unanswered call would
// leave its page waiting for good.
template <typename A, typename R>
void AnswerNoService(kevda::AsyncCall<A, R&&>& call) {
  if (!call.callback)
    return;
  // Fields not set here, such as the evaluation of a fetch, keep their defaults.
  R result;
  result.success = false;
  result.code = kNoServiceCode;
  result.message = kNoServiceMessage;
  // The callback is emptied before it runs, so this call cannot be answered a second time, even
  // from inside the callback.
  std::exchange(call.callback, nullptr)(std::move(result));
}

}  // namespace

PhotoCorrectBizModelImpl::PhotoCorrectBizModelImpl() = default;

PhotoCorrectBizModelImpl::~PhotoCorrectBizModelImpl() {
  // The provider releases its models without UnInit, and the service keeps
  // a plain pointer: without this, an evaluation fetched later would call
  // freed memory. Only this model's own registration is cleared.
  if (kevda::PhotoCorrectService* service = kevda::QueryPhotoCorrectService())
    service->ClearListener(this);
}

void PhotoCorrectBizModelImpl::OnInitialize() {
  KLOG(6) << "init";
  PhotoCorrectBizModelStub::OnInitialize();
  // Without the service the model still comes up; its calls are then answered by AnswerNoService.
  if (kevda::PhotoCorrectService* service = kevda::QueryPhotoCorrectService())
    service->SetListener(this);
}

void PhotoCorrectBizModelImpl::OnUnInitialize() {
  KLOG(6) << "unInit";
  PhotoCorrectBizModelStub::OnUnInitialize();
  // The destructor clears once more, for models that are released without passing through here.
  if (kevda::PhotoCorrectService* service = kevda::QueryPhotoCorrectService())
    service->ClearListener(this);
}

void PhotoCorrectBizModelImpl::OnInvokeAsyncCallRequestCreateEvaluation(
    kevda::AsyncCall<RequestCreateEvaluationArgs,
                     RequestCreateEvaluationResult&&> call) {
  // The arguments are copied out here because the call is moved away before the service gets the
  // option.
  kevda::CreateEvaluationOption option;
  option.conversation_id = call.args.cid;
  option.msg_id = call.args.msg_id;
  option.image_url = call.args.img_url;
  option.chat_trace_id = call.args.chat_trace_id;
  // The address is masked because its query may carry a signature: a query of "sig=s3cret" is
  // written as "***(10)", after its ten characters.
  KLOG(6) << "OnInvokeAsyncCallRequestCreateEvaluation cid: "
          << option.conversation_id << ", msg_id: " << option.msg_id
          << ", img_url: " << kevda::PhotoAddressForLog(option.image_url)
          << ", chat_trace_id: " << option.chat_trace_id;
  kevda::PhotoCorrectService* service = kevda::QueryPhotoCorrectService();
  if (!service)
    return AnswerNoService(call);
  // Held weakly so that a request in flight does not keep a released model alive.
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  // The callback's own captures are const; the shared holder still lets it empty the call's
  // callback, and copies of the callback all refer to the same call.
  auto held = std::make_shared<decltype(call)>(std::move(call));
  service->RequestCreateEvaluation(
      option, [weak, held](bool success, kevda::CommonCorrectResult&& reply) {
        if (!weak.lock())
          return;
        if (Cancelled(held->token)) {
          KLOG(6) << "request create evaluation cancelled";
          return;
        }
        RequestCreateEvaluationResult result;
        // The service's verdict is passed on, not worked out from the code: a creation can succeed
        // with code 200.
        result.success = success;
        result.code = reply.code;
        result.message = reply.message;
        KLOG(6) << "request create evaluation success: " << success
                << " code: " << result.code << " msg: " << result.message;
        if (held->callback)
          std::exchange(held->callback, nullptr)(std::move(result));
      });
}

void PhotoCorrectBizModelImpl::OnInvokeAsyncCallGetEvaluationInfo(
    kevda::AsyncCall<GetEvaluationInfoArgs, GetEvaluationInfoResult&&> call) {
  // Copies, not references: the call that owns these strings is moved into the holder before the
  // service is asked.
  const std::string cid = call.args.cid;
  const std::string msg_id = call.args.msg_id;
  KLOG(6) << "OnInvokeAsyncCallGetEvaluationInfo cid: " << cid
          << " msg_id: " << msg_id;
  kevda::PhotoCorrectService* service = kevda::QueryPhotoCorrectService();
  if (!service)
    return AnswerNoService(call);
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  auto held = std::make_shared<decltype(call)>(std::move(call));
  service->GetEvaluationInfo(
      cid, msg_id,
      [weak, held](bool success, kevda::GetEvaluationInfoResult&& reply) {
        // Checked before the token, so a released model writes neither the cancelled line nor the
        // result line.
        if (!weak.lock())
          return;
        if (Cancelled(held->token)) {
          KLOG(6) << "get evaluation info cancelled";
          return;
        }
        GetEvaluationInfoResult result;
        result.success = success;
        result.code = reply.code;
        result.message = reply.message;
        KLOG(6) << "get evaluation info success: " << success
                << " code: " << result.code << " msg: " << result.message;
        // A failed reply still names the ids; the page gets defaults.
        if (success) {
          result.info.cid = reply.info.conversation_id;
          result.info.msg_id = reply.info.msg_id;
          result.info.status = reply.info.status;
          result.info.title = reply.info.performance_title;
          result.info.value = reply.info.performance_value;
        }
        if (held->callback)
          std::exchange(held->callback, nullptr)(std::move(result));
      });
}

void PhotoCorrectBizModelImpl::OnEvaluationInfoUpdated(
    const kevda::EvaluationInfo& info) {
  KLOG(6) << "OnEvaluationInfoUpdated cid: " << info.conversation_id
          << " msg_id: " << info.msg_id;
  // The service's record is copied into the generated event type, so subscribers see the same five
  // fields as the caller of a successful fetch.
  auto event = std::make_unique<EvaluationInfoUpdatedEvent>();
  event->info.cid = info.conversation_id;
  event->info.msg_id = info.msg_id;
  event->info.status = info.status;
  event->info.title = info.performance_title;
  event->info.value = info.performance_value;
  FireEvent(kEventEvaluationInfoUpdatedEvent, std::move(event));
}

void RegisterPhotoCorrectModels(ModelBindings& bindings) {
  bindings.BindTypeModel(RegisterTypeModel<PhotoCorrectBizModelImpl>());
  bindings.BindViewModel(RegisterViewModel<PhotoCorrectViewModelImpl>());
}

}  // namespace tv::PhotoCorrect
