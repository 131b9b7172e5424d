#include "kevda/services/config/core_config_service_impl.h"

#include <utility>
#include <vector>

#include "base/cancellation_token.h"
#include "base/json/json_convert.h"
#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/util/domain/static_domains.h"
#include "util/time/time_util.h"

namespace kevda {

// No looper check: the start-up thread sends the first request and OnResume
// comes from the life-cycle thread.

namespace {
const char* Flag(bool value) {
  return value ? "1" : "0";
}
}  // namespace

CoreConfigServiceImpl::CoreConfigServiceImpl()
    : CoreConfigServiceImpl([] {
        return static_cast<uint64_t>(util::time::GetTickTimestampMsec());
      }) {}

CoreConfigServiceImpl::CoreConfigServiceImpl(
    std::function<uint64_t()> tick_clock)
    : tick_clock_(std::move(tick_clock)) {}

CoreConfigServiceImpl::~CoreConfigServiceImpl() = default;

void CoreConfigServiceImpl::OnInit() {
  util::applifecycle::AddAppLifecycleListener(this);
  std::shared_ptr<Service> service =
      QueryService(kCoreServiceCategory, ServiceKeyOf<AccountService>::kId);
  if (auto* account = dynamic_cast<AccountService*>(service.get())) {
    account->AddAccountListener(this);
    account_service_ = service;
  }
}

void CoreConfigServiceImpl::OnUnInit() {
  util::applifecycle::RemoveAppLifecycleListener(this);
  // The very service it registered with, even when lookups already answer
  // null at shut-down.
  if (std::shared_ptr<Service> service = account_service_.lock()) {
    if (auto* account = dynamic_cast<AccountService*>(service.get()))
      account->RemoveAccountListener(this);
  }
  account_service_.reset();
}

void CoreConfigServiceImpl::StartRequest() {
  const uint64_t now = tick_clock_();
  std::optional<uint64_t>& last =
      need_auth_ ? last_auth_request_time_ : last_request_time_;
  if (last && now - *last <= kMinRequestIntervalMs) {
    KLOG(6) << "Request ignored due to high frequency."
            << " need_auth_: " << Flag(need_auth_);
    return;
  }
  // Taken before sending: a request that fails still holds back the next one
  // of its kind for a minute.
  last = now;

  // The sender builds the same address; it is named here so that the line
  // tells which server environment the request goes to.
  const std::string url = MakeCgiCommonUrlPath(kRequestPath);
  const bool https_only = url.size() >= 5 && url.compare(0, 5, "https") == 0;
  KLOG(6) << "start request config, url: " << url
          << ", https_only :" << Flag(https_only)
          << ", need_auth_: " << Flag(need_auth_);

  CoreConfigRequest request;
  request.url_path = kRequestPath;
  request.need_auth = need_auth_;
  if (need_auth_) {
    if (cancel_token_) {
      KLOG(6) << "cancel last not need auth request";
      cancel_token_->Cancel();
      cancel_token_.reset();
    }
  } else {
    cancel_token_ = base::CancellationToken::Create();
    request.cancel_token = cancel_token_;
  }

  auto send = GetRuntimeHooks().send_core_config_request;
  if (!send) {
    KLOG(4) << "no API client, core config request not sent";
    return;
  }
  // The reply may outlive the service: it holds a weak reference and is
  // handled on the main looper.
  std::weak_ptr<CoreConfigService> weak = weak_from_this();
  send(request, [weak](int32_t http_status, int64_t code,
                       const base::json::JsonValue& data) {
    auto handle = [weak, http_status,
                   code](const base::json::JsonValue& reply_data) {
      auto self = std::static_pointer_cast<CoreConfigServiceImpl>(weak.lock());
      if (self)
        self->ParseCoreConfigResponse(http_status, code, reply_data);
    };
    if (base::IsInMainThread()) {
      handle(data);
      return;
    }
    auto main = base::threading::LooperThread::MainLooper();
    if (!main)
      return;
    main->PostTask(FROM_HERE, [handle, copy = data] { handle(copy); });
  });
}

bool CoreConfigServiceImpl::ParseCoreConfigResponse(
    int32_t http_status,
    int64_t code,
    const base::json::JsonValue& data) {
  if (http_status != 200 || (code != 0 && code != 200)) {
    KLOG(3) << "core config request failed, status code: " << http_status
            << ", code:" << code;
    return false;
  }
  KLOG(6) << "core config parse response, response_body : "
          << data.ToStyledString();
  UpdateKeyValue(data);
  return true;
}

void CoreConfigServiceImpl::UpdateKeyValue(const base::json::JsonValue& data) {
  if (!data.IsObject()) {
    KLOG(1) << "json is not object!";
    return;
  }
  for (const auto& [key, json] : data) {
    base::variant::Variant value = base::json::JsonToVariant(json);
    auto it = values_.find(key);
    if (it == values_.end()) {
      values_.emplace(key, std::move(value));
    } else if (it->second != value) {
      it->second = std::move(value);
    } else {
      continue;
    }
    NotifyKey(key);
  }
}

void CoreConfigServiceImpl::NotifyKey(const std::string& key) {
  auto it = listeners_.find(key);
  if (it == listeners_.end())
    return;
  // A listener may add or remove listeners: walk a copy, and call each one
  // only while it is still registered for the key.
  const std::vector<CoreConfigListener*> snapshot(it->second.begin(),
                                                  it->second.end());
  for (CoreConfigListener* listener : snapshot) {
    auto live = listeners_.find(key);
    if (live == listeners_.end() || !live->second.count(listener))
      continue;
    listener->OnCoreConfigChanged(key);
  }
}

void CoreConfigServiceImpl::AddCoreConfigListener(
    const std::string& key,
    CoreConfigListener* listener) {
  if (!listener) {
    KLOG(1) << "listener is nullptr";
    return;
  }
  listeners_[key].insert(listener);
}

void CoreConfigServiceImpl::RemoveCoreConfigListener(
    const std::string& key,
    CoreConfigListener* listener) {
  auto it = listeners_.find(key);
  if (it != listeners_.end())
    it->second.erase(listener);
}

std::string CoreConfigServiceImpl::GetStringValue(
    const std::string& key,
    const std::string& default_value) {
  auto it = values_.find(key);
  if (it == values_.end())
    return default_value;
  if (it->second.IsString())
    return it->second.AsStr();
  KLOG(1) << "not string type! please check!";
  return default_value;
}

bool CoreConfigServiceImpl::GetBooleanValue(const std::string& key,
                                            bool default_value) {
  auto it = values_.find(key);
  if (it == values_.end())
    return default_value;
  if (it->second.IsBoolean())
    return it->second.AsBoolean();
  KLOG(1) << "not boolean type! please check!";
  return default_value;
}

void CoreConfigServiceImpl::OnLoginSucceeded(const AccountInfo& /*info*/) {
  need_auth_ = true;
  KLOG(6) << "start request core config by OnLoginSucceeded";
  StartRequest();
}

void CoreConfigServiceImpl::OnLogout() {
  KLOG(6) << "enter OnLogout";
  need_auth_ = false;
  values_.clear();
  last_request_time_.reset();
  last_auth_request_time_.reset();
}

void CoreConfigServiceImpl::OnResume(uint64_t /*frozen_ms*/) {
  KLOG(6) << "start request core config by OnResume";
  StartRequest();
}

}  // namespace kevda
