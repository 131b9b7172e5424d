/*
 * Keeps the subtitle of a page in step with the evaluation of one message. A fetch records which
 * message is meant; if the server has no evaluation yet, its result leads to a creation, and the
 * finished evaluation comes later through the event subscribed in OnCreate. Fetch results and
 * events both end in TryUpdateSubTitleWithInfo, which drops whatever is not for the recorded
 * message. Result callbacks hold the view model weakly, since an answer may come after it is gone.
 */
#include "quenmark/models/photo_correct/photo_correct_view_model_impl.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/util/photo_address_for_log.h"
#include "quenmark/generated/photo_correct/photo_correct_type_models.h"

namespace tv::PhotoCorrect {

namespace {

using Model = PhotoCorrectBizModelStub;

// The server has no evaluation of the message yet.
constexpr int32_t kEvaluationMissingCode = 200001;
// The server could not take the creation now; worth one more try.
constexpr int32_t kCreateBusyCode = 200501;
// The evaluation is finished and may be shown.
constexpr int32_t kEvaluationReadyStatus = 1;

// glibc's %p already writes the "0x" (and "(nil)" for none).
std::string AddressOf(const void* self) {
  // A 64-bit address takes at most 18 characters, "0x" and 16 digits, so it fits with its
  // terminator.
  char text[32];
  std::snprintf(text, sizeof(text), "%p", self);
  return text;
}

}  // namespace

PhotoCorrectViewModelImpl::PhotoCorrectViewModelImpl() = default;
PhotoCorrectViewModelImpl::~PhotoCorrectViewModelImpl() = default;

void PhotoCorrectViewModelImpl::OnCreate() {
  // Without the type model the view model still comes up, but gets no updates.
  std::optional<PhotoCorrectBizModelProxy> model =
      PhotoCorrectBizModelProxy::Create();
  if (!model)
    return;
  // The subscription belongs to the view model's scope, which ends before
  // the view model does.
  model->SubscribeEvaluationInfoUpdatedEvent(
      view_model_scope(), [this](const Model::EvaluationInfoUpdatedEvent& e) {
        TryUpdateSubTitleWithInfo(e.info);
      });
}

void PhotoCorrectViewModelImpl::HandleGetEvaluationInfo(
    GetEvaluationInfoArgs&& args) {
  KLOG(6) << "photoCorrect getEvaluationInfo, conversationId:"
          << args.conversation_id << "messageId:" << args.message_id;
  // Stored before anything can fail: a later update of this message must
  // match even when this fetch was not sent.
  conversation_id_ = args.conversation_id;
  message_id_ = args.message_id;
  std::optional<PhotoCorrectBizModelProxy> model =
      PhotoCorrectBizModelProxy::Create();
  if (!model) {
    KLOG(1) << "NOTREACHED() hit."
            << "PhotoCorrectBizModel is null";
    return;
  }
  Model::GetEvaluationInfoArgs fetch;
  fetch.cid = args.conversation_id;
  fetch.msg_id = args.message_id;
  auto job = model->GetEvaluationInfo(view_model_scope(), std::move(fetch));
  if (!job)
    return;
  std::weak_ptr<kevda::ViewModel> weak = weak_from_this();
  // The arguments travel with the callback because a missing evaluation needs the photo address
  // and trace id for the creation.
  job->OnResult([weak, args = std::move(args)](
                    const Model::GetEvaluationInfoResult& result) {
    // Locked for the whole callback, so self stays valid through the calls below. For a released
    // view model self is null, and the log lines still write it.
    std::shared_ptr<kevda::ViewModel> alive = weak.lock();
    auto* self = static_cast<PhotoCorrectViewModelImpl*>(alive.get());
    // A success whose evaluation is not finished falls through as well: with status 0 and code 0
    // it is logged below and goes no further.
    if (result.success && result.info.status == kEvaluationReadyStatus) {
      KLOG(6) << "vm getEvaluationInfo success, self" << AddressOf(self);
      if (self)
        self->TryUpdateSubTitleWithInfo(result.info);
      return;
    }
    KLOG(6) << "getEvaluationInfo onResult error:" << result.code
            << "status:" << result.info.status << " self " << AddressOf(self);
    // Code 200001 goes on to a creation, while 5001 ends here and leaves the subtitle as it was.
    if (result.code != kEvaluationMissingCode || !self)
      return;
    RequestCreateEvaluationArgs create;
    create.conversation_id = args.conversation_id;
    create.message_id = args.message_id;
    create.img_url = args.img_url;
    create.trace_id = args.trace_id;
    self->HandleRequestCreateEvaluation(std::move(create));
  });
}

void PhotoCorrectViewModelImpl::HandleRequestCreateEvaluation(
    RequestCreateEvaluationArgs&& args) {
  std::optional<PhotoCorrectBizModelProxy> model =
      PhotoCorrectBizModelProxy::Create();
  if (!model) {
    KLOG(1) << "NOTREACHED() hit."
            << "vm createEvaluation PhotoCorrectBizModel is null";
    return;
  }
  // Logged once per attempt, so a repeated creation writes this line twice.
  KLOG(6) << "vm createEvaluation cid:" << args.conversation_id
          << " messageId: " << args.message_id
          << " imgUrl: " << kevda::PhotoAddressForLog(args.img_url)
          << " traceId: " << args.trace_id;
  Model::RequestCreateEvaluationArgs create;
  create.cid = args.conversation_id;
  create.msg_id = args.message_id;
  create.img_url = args.img_url;
  create.chat_trace_id = args.trace_id;
  auto job =
      model->RequestCreateEvaluation(view_model_scope(), std::move(create));
  if (!job)
    return;
  std::weak_ptr<kevda::ViewModel> weak = weak_from_this();
  job->OnResult([weak, args = std::move(args)](
                    const Model::RequestCreateEvaluationResult& result) {
    KLOG(6) << "createEvaluation onResult success:" << result.success
            << " errorCode:" << result.code;
    // A created evaluation arrives later as an update.
    if (result.success)
      return;
    std::shared_ptr<kevda::ViewModel> alive = weak.lock();
    if (!alive)
      return;
    auto* self = static_cast<PhotoCorrectViewModelImpl*>(alive.get());
    KLOG(6) << "createEvaluation error hasRetry:" << self->has_retry_;
    // The flag belongs to the view model, not to a message, and is not reset here. The first
    // 200501 sets it and sends again; a second 200501 stops at this check, which keeps a busy
    // server from being asked without end.
    if (result.code != kCreateBusyCode || self->has_retry_)
      return;
    // Set before the new attempt, whose result is judged by the same check.
    self->has_retry_ = true;
    // The captured arguments are const inside the callback, so the new attempt gets a copy that it
    // can move from.
    RequestCreateEvaluationArgs again = args;
    self->HandleRequestCreateEvaluation(std::move(again));
  });
}

void PhotoCorrectViewModelImpl::TryUpdateSubTitleWithInfo(
    const EvaluationInfo& info) {
  // Events may concern other messages, and a slow fetch may answer after a newer one has changed
  // the ids. Both ids must match, or another message's value would be shown.
  if (info.cid != conversation_id_ || info.msg_id != message_id_) {
    KLOG(6) << "evaluationInfoUpdate info unmatch: cid: " << conversation_id_
            << " info.cid: " << info.cid << "messageId: " << message_id_
            << " info.messageId: " << info.msg_id;
    return;
  }
  KLOG(6) << "TryUpdateCorrectInfo, title:" << info.title
          << "value:" << info.value;
  // Only the value reaches the page; the title is just logged.
  subTitle_->SetValue(info.value);
}

}  // namespace tv::PhotoCorrect
