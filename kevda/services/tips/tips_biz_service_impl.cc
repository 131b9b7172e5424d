/*
 * Sends tips requests and passes their answers to the registered listeners, together with logins
 * and logouts. A request's callback goes through a Handle method to ForEachListener; a server push
 * is parsed into a list of types and takes the same path as a page's own fetch. The entry points
 * check the looper, and the listener set is used without a lock. The object must be owned by a
 * shared_ptr: without one weak_from_this() is empty, and every answer would be dropped.
 */
#include "kevda/services/tips/tips_biz_service_impl.h"

#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "kevda/framework/runtime/service_factory.h"

namespace kevda {

using base::json::JsonValue;

void RegisterTipsServices() {
  RegisterService<TipsBizService, TipsBizServiceImpl>();
}

TipsBizServiceImpl::TipsBizServiceImpl()
    : request_scope_(cgi::MakeHttpRequestScope()) {}

void TipsBizServiceImpl::OnInit() {
  CHECK_ON_LOOPER(checker_, "OnInit");
  KLOG(6) << "[TIPS] OnInit";
  // Either service may be absent; its events then simply never arrive, while requests still work.
  if (AccountService* account = QueryAccountService())
    account->AddAccountListener(this);
  if (server_push::ServerPushService* push =
          server_push::QueryServerPushService())
    push->Subscribe(kPushType, static_cast<RawDataPushDelegate*>(this));
}

void TipsBizServiceImpl::OnUnInit() {
  CHECK_ON_LOOPER(checker_, "OnUnInit");
  KLOG(6) << "[TIPS] OnUnInit";
  // Looked up again instead of kept from OnInit, so a service that is no longer there is skipped.
  if (AccountService* account = QueryAccountService())
    account->RemoveAccountListener(this);
  if (server_push::ServerPushService* push =
          server_push::QueryServerPushService())
    push->Unsubscribe(kPushType, static_cast<RawDataPushDelegate*>(this));
}

void TipsBizServiceImpl::GetTipsInfo(
    const std::vector<std::string>& tips_types) {
  CHECK_ON_LOOPER(checker_, "GetTipsInfo");
  // The weak pointer keeps a pending request from prolonging the service's life. The types are
  // captured by value because the caller's vector may be gone when the answer comes, and the
  // handler needs them to fill gaps. The status is ignored: whatever it is, an empty list reports
  // each asked type as not shown.
  auto request = std::make_shared<TipsInfoRequest>(
      [weak = weak_from_this(), tips_types](int32_t /*status*/,
                                            const CGITipsInfoResult& result) {
        // Holding the strong reference keeps the service alive through the whole listener walk,
        // even if a callback drops the last other owner.
        std::shared_ptr<TipsBizServiceImpl> self = weak.lock();
        if (!self)
          return;
        KLOG(6) << "[TIPS] tips info request callback";
        self->HandleTipsInfoResponse(result, tips_types);
      });
  request->Request(request_scope_, tips_types);
}

void TipsBizServiceImpl::GetTipsInfo(const std::string& tips_type) {
  GetTipsInfo(std::vector<std::string>{tips_type});
}

void TipsBizServiceImpl::CloseTips(const std::string& tips_type) {
  CHECK_ON_LOOPER(checker_, "CloseTips");
  // Unlike the fetch, this callback passes the status on, so listeners hear of failed closes too.
  auto request = std::make_shared<TipsResetRequest>(
      [weak = weak_from_this(), tips_type](int32_t status,
                                           const CGITipsResetResult& result) {
        std::shared_ptr<TipsBizServiceImpl> self = weak.lock();
        if (!self)
          return;
        KLOG(6) << "[TIPS] reset tips callback";
        self->HandleTipsResetResponse(status, result, tips_type);
      });
  request->Request(request_scope_, tips_type);
}

void TipsBizServiceImpl::AddTipsBizListener(TipsBizListener* listener) {
  CHECK_ON_LOOPER(checker_, "AddTipsBizListener");
  KLOG(6) << "[TIPS] add listener:" << static_cast<const void*>(listener);
  // Keeping null out of the set lets ForEachListener dereference every entry unchecked.
  if (listener)
    listeners_.insert(listener);
}

void TipsBizServiceImpl::RemoveTipsBizListener(TipsBizListener* listener) {
  CHECK_ON_LOOPER(checker_, "RemoveTipsBizListener");
  KLOG(6) << "[TIPS] remove listener:" << static_cast<const void*>(listener);
  listeners_.erase(listener);
}

template <typename Fn>
void TipsBizServiceImpl::ForEachListener(Fn&& fn) {
  // A listener's callback reaches the pages, which may bind or unbind models
  // and so add or remove listeners: walk a copy, and tell only those still
  // registered when their turn comes.
  const std::vector<TipsBizListener*> receivers(listeners_.begin(),
                                                listeners_.end());
  for (TipsBizListener* listener : receivers) {
    // With A, B and C registered, if A's callback removes C and adds D, C is skipped although it
    // is in the copy, and D is first told at the next event. The check also lets a listener be
    // destroyed once it is removed.
    if (listeners_.count(listener))
      fn(*listener);
  }
}

void TipsBizServiceImpl::HandleTipsInfoResponse(
    const CGITipsInfoResult& result,
    const std::vector<std::string>& tips_types) {
  std::map<std::string, TipsInfo> tips;
  // If a reply names a type twice, the later entry wins; types nobody asked for are passed on as
  // well.
  for (const TipsInfo& info : result.tips_info_list)
    tips[info.tips_type] = info;
  for (const std::string& type : tips_types) {
    // Listeners can thus rely on an entry for each asked type: asked for "a" and "b" with only "a"
    // in the reply, they also get "b" with empty content and is_show false.
    if (tips.count(type) == 0)
      tips[type] = TipsInfo{"", false, type};
  }
  ForEachListener(
      [&](TipsBizListener& listener) { listener.OnTipsInfoResponse(tips); });
}

void TipsBizServiceImpl::HandleTipsResetResponse(
    int32_t status,
    const CGITipsResetResult& result,
    const std::string& tips_type) {
  KLOG(6) << "[TIPS] HandleTipsResetResponse, code = " << status
          << ", biz_code = " << result.biz_code << ", msg = " << result.message
          << ",tip_type = " << tips_type;
  ForEachListener([&](TipsBizListener& listener) {
    // The request's status and the server's biz_code travel separately, so a listener can tell
    // them apart.
    listener.OnResetResponse(status, result.message, tips_type,
                             static_cast<int64_t>(result.biz_code));
  });
}

void TipsBizServiceImpl::OnPushResult(uint32_t type,
                                      const std::string& content) {
  CHECK_ON_LOOPER(checker_, "OnPushResult");
  KLOG(6) << "[TIPS] recv push,type:" << type << ",data:" << content;
  if (type != kPushType)
    return;
  HandlePushResult(content);
}

void TipsBizServiceImpl::HandlePushResult(const std::string& content) {
  JsonValue push;
  if (push.ParseFromJson(content, content.size(), 2, true) != 0) {
    KLOG(1) << "[TIPS] json parse failed!,data:" << content;
    return;
  }
  const JsonValue& types = push["tips_type"];
  // Anything but an array ends here without a request, and listeners are not told.
  if (!types.IsArray()) {
    KLOG(1) << "[TIPS] push_content not array, check data: " << content;
    return;
  }
  std::vector<std::string> tips_types;
  // Elements are taken in order, duplicates included; an empty array still goes on to GetTipsInfo
  // with an empty list.
  for (size_t i = 0; i < types.Size(); ++i)
    tips_types.push_back(types[i].AsString());
  // The answer goes to all listeners, and nothing in it tells that a push caused the fetch.
  GetTipsInfo(tips_types);
}

// The account details stop here, and no tips are fetched on login; a listener that wants them has
// to ask.
void TipsBizServiceImpl::OnLoginSucceeded(const AccountInfo& /*info*/) {
  CHECK_ON_LOOPER(checker_, "OnLoginSucceeded");
  ForEachListener(
      [](TipsBizListener& listener) { listener.OnLoginSucceeded(); });
}

void TipsBizServiceImpl::OnLogout() {
  CHECK_ON_LOOPER(checker_, "OnLogout");
  ForEachListener([](TipsBizListener& listener) { listener.OnLogout(); });
}

}  // namespace kevda
