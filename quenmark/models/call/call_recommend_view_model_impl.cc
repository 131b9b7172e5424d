#include "quenmark/models/call/call_recommend_view_model_impl.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/location.h"
#include "base/log/log.h"
#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/async_scope.h"
#include "kevda/framework/mvvm/model.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/generated/call/call_type_models.h"
#include "quenmark/models/call/call_model_subscription.h"
#include "quenmark/models/call/call_view_models_detail.h"

// Every line names this file and starts with the view model's address.
#define RECOMMEND_VM_RAW_LOG(level) \
  KLOG_WITH(level, "call_recommend_view_model_impl", ::base::log::PrintLog)
#define RECOMMEND_VM_LOG(level) \
  RECOMMEND_VM_RAW_LOG(level)   \
      << static_cast<const void*>(this) << " [call recommend vm] "

namespace tv::Call {
namespace recommend_vm_detail {
namespace {

using base::variant::Variant;
using LegacyCall = biz_methods::Call;

constexpr int32_t kLegacyStatusConnected = 2;

bool LegacyCallConnected() {
  kevda::BaseModel* legacy = LegacyCallModel();
  if (!legacy)
    return false;
  Variant result;
  legacy->Call(LegacyCall::Sync::kCallStatus, nullptr, &result);
  return result.GetInt32("status") == kLegacyStatusConnected;
}

bool LegacyVideoOn() {
  kevda::BaseModel* legacy = LegacyCallModel();
  if (!legacy)
    return false;
  Variant result;
  legacy->Call(LegacyCall::Sync::kGetVideoOn, nullptr, &result);
  return result.GetBoolean("video_on", false);
}

bool RecommendEnabled() {
  std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
  if (!call)
    return false;
  auto answer = call->GetIsRecommendEnable({});
  return answer && answer->enable;
}

bool MiravelO() {
  std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
  if (!call)
    return false;
  auto answer = call->GetIsMiravelO({});
  return answer && answer->is_miravel_o;
}

std::vector<CallRecommendInfo> CurrentRecommendations() {
  std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
  if (!call)
    return {};
  auto answer = call->GetRecommendList({});
  if (!answer)
    return {};
  return std::move(answer->recommend_list);
}

}  // namespace
}  // namespace recommend_vm_detail

CallRecommendViewModelImpl::CallRecommendViewModelImpl() = default;

CallRecommendViewModelImpl::~CallRecommendViewModelImpl() = default;

void CallRecommendViewModelImpl::OnCreate() {
  CHECK_ON_LOOPER(checker_, "OnCreate");
  kevda::ViewModel::OnCreate();
  RECOMMEND_VM_LOG(6) << "on create";
  UpdateRecommendList();
  UpdateRecommendVisible();

  if (std::optional<CallBizModelProxy> call = CallBizModelProxy::Create()) {
    call->SubscribeOnRecommendListEvent(
        view_model_scope(),
        call_vm_detail::WhileAlive(
            *this, [](CallRecommendViewModelImpl& self,
                      const CallBizModelStub::OnRecommendListEvent&) {
              self.OnRecommendListChanged();
            }));
  }
  // A question the user asks hides the list for good; it comes as a
  // subtitle update of kind 1. No subtitle model is bound in this library,
  // so the lookup usually finds none and this step is skipped.
  if (std::optional<SubtitleBizModelProxy> subtitles =
          SubtitleBizModelProxy::Create()) {
    subtitles->SubscribeSubtitleInfoUpdateEvent(
        view_model_scope(),
        call_vm_detail::WhileAlive(
            *this,
            [](CallRecommendViewModelImpl& self,
               const SubtitleBizModelStub::SubtitleInfoUpdateEvent& event) {
              self.OnSubtitleInfoUpdate(event.kind);
            }));
  }

  // Ended at dispose, and with the scope for a view model released without
  // one.
  CallModelSubscription subscriptions(view_model_scope(),
                                      CallModelSubscriberKey(this));
  subscriptions.On(
      biz_methods::Call::Event::kCallStatusChanged,
      call_vm_detail::WhileAlive(
          *this, &CallRecommendViewModelImpl::OnCallStatusChanged));
  subscriptions.On(
      biz_methods::Call::Event::kVideoStateChanged,
      call_vm_detail::WhileAlive(
          *this, &CallRecommendViewModelImpl::OnVideoStateChanged));
}

void CallRecommendViewModelImpl::OnDispose() {
  CHECK_ON_LOOPER(checker_, "OnDispose");
  if (kevda::BaseModel* legacy = LegacyCallModel())
    legacy->UnsubscribeAll(CallModelSubscriberKey(this));
  kevda::ViewModel::OnDispose();
}

void CallRecommendViewModelImpl::HandleClickItem(ClickItemArgs&& args) {
  CHECK_ON_LOOPER(checker_, "HandleClickItem");
  RECOMMEND_VM_LOG(6) << "item click, " << args.item_id;
  clicked_ = true;
  if (std::optional<CallBizModelProxy> call = CallBizModelProxy::Create()) {
    CallBizModelStub::RecommendItemClickArgs click;
    click.item_id = args.item_id;
    call->RecommendItemClick(std::move(click));
  }
  UpdateRecommendVisible();
  // The text as the model holds it now; an item it no longer holds is not
  // reported.
  for (const CallRecommendInfo& entry :
       recommend_vm_detail::CurrentRecommendations()) {
    if (entry.item_id != args.item_id)
      continue;
    call_vm_detail::ReportCallEvent(kClickEvent, {{kTextsKey, entry.text}});
    RECOMMEND_VM_RAW_LOG(6)
        << "cms_id: " << entry.item_id << ", text: " << entry.text;
    break;
  }
}

void CallRecommendViewModelImpl::HandleSwipeList(SwipeListArgs&&) {
  CHECK_ON_LOOPER(checker_, "HandleSwipeList");
  call_vm_detail::ReportCallEvent(kSwipeEvent, {});
}

void CallRecommendViewModelImpl::UpdateRecommendList() {
  if (!recommend_vm_detail::RecommendEnabled()) {
    RECOMMEND_VM_LOG(6) << " switch disable";
    return;
  }
  std::vector<CallRecommendInfo> entries =
      recommend_vm_detail::CurrentRecommendations();
  RECOMMEND_VM_LOG(6) << "recommend list size: "
                      << static_cast<uint64_t>(entries.size());
  RecommendList list;
  list.recommend_list.reserve(entries.size());
  for (CallRecommendInfo& entry : entries) {
    RecommendInfo info;
    info.item_id = std::move(entry.item_id);
    info.text = std::move(entry.text);
    list.recommend_list.push_back(std::move(info));
  }
  recommend_list_->SetValue(std::move(list));
}

const char* CallRecommendViewModelImpl::HiddenCause() const {
  if (!recommend_vm_detail::RecommendEnabled())
    return " off cause, switch disable";
  if (question_received_)
    return " off cause, question recived";
  if (clicked_)
    return " off cause, selected";
  if (!recommend_vm_detail::LegacyCallConnected())
    return " off cause, not connected";
  if (recommend_vm_detail::LegacyVideoOn())
    return " off cause, video on";
  if (!recommend_vm_detail::MiravelO())
    return " off cause, not miravel-o";
  if (recommend_list_->value().recommend_list.empty())
    return " off cause, list empty";
  return nullptr;
}

void CallRecommendViewModelImpl::UpdateRecommendVisible() {
  const char* cause = HiddenCause();
  const bool visible = cause == nullptr;
  if (cause)
    RECOMMEND_VM_LOG(6) << cause;
  // Exposed once per showing: a list that stays visible is not reported
  // again.
  if (visible && !recommend_visible_->value()) {
    std::string texts;
    for (const RecommendInfo& entry : recommend_list_->value().recommend_list)
      texts += entry.text + ";";
    call_vm_detail::ReportCallEvent(kExposureEvent,
                                    {{kTextsKey, std::move(texts)}});
  }
  RECOMMEND_VM_LOG(6) << "item visible, " << visible
                      << " this = " << static_cast<const void*>(this);
  recommend_visible_->SetValue(visible);
  if (std::optional<CallBizModelProxy> call = CallBizModelProxy::Create()) {
    CallBizModelStub::SetRecommendVisibleArgs args;
    args.visible = recommend_visible_->value();
    call->SetRecommendVisible(std::move(args));
  }
}

void CallRecommendViewModelImpl::OnCallStatusChanged(
    const base::variant::Variant*) {
  CHECK_ON_LOOPER(checker_, "OnCallStatusChanged");
  RECOMMEND_VM_LOG(6) << "status changed";
  UpdateRecommendList();
  UpdateRecommendVisible();
}

void CallRecommendViewModelImpl::OnVideoStateChanged(
    const base::variant::Variant*) {
  CHECK_ON_LOOPER(checker_, "OnVideoStateChanged");
  RECOMMEND_VM_LOG(6) << "video changed";
  // Video coming on over a hidden list, or going off under a visible one,
  // cannot change what shows.
  if (recommend_vm_detail::LegacyVideoOn() && !recommend_visible_->value())
    return;
  if (!recommend_vm_detail::LegacyVideoOn() && recommend_visible_->value())
    return;
  UpdateRecommendVisible();
}

void CallRecommendViewModelImpl::OnSubtitleInfoUpdate(int64_t kind) {
  CHECK_ON_LOOPER(checker_, "OnSubtitleInfoUpdate");
  if (kind != kSubtitleKindQuestion || question_received_)
    return;
  RECOMMEND_VM_LOG(6) << "question recived";
  question_received_ = true;
  UpdateRecommendList();
  UpdateRecommendVisible();
}

void CallRecommendViewModelImpl::OnRecommendListChanged() {
  CHECK_ON_LOOPER(checker_, "OnRecommendListChanged");
  RECOMMEND_VM_LOG(6) << "recommend list update";
  UpdateRecommendList();
  UpdateRecommendVisible();
}

}  // namespace tv::Call
