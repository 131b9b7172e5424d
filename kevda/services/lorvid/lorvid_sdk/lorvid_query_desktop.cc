#include "kevda/services/lorvid/lorvid_sdk/lorvid_query_desktop.h"

#include <unordered_map>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/services/common/common_config.h"
#include "kevda/util/report_util.h"

namespace kevda {

LorvidQuery::Holder::Holder() {
  KLOG(6) << "lorvid: new, holder = " << static_cast<const void*>(this);
  client_ = std::make_unique<LorvidSdkImpl>(this);
}

LorvidQuery::Holder::~Holder() {
  KLOG(6) << "lorvid: destroy, holder = " << static_cast<const void*>(this);
  internal::ClearLorvidListener(this);
  callback_ = nullptr;
  app_key_.clear();
  client_.reset();
}

bool LorvidQuery::Holder::Init(const std::string& app_key, bool enable_audit) {
  app_key_ = app_key;
  enable_audit_ = enable_audit;
  state_ = kInitialising;
  const std::string version =
      Config::Instance()->GetStringConfig("dkey_app_full_version");
  KLOG(6) << " app_version: " << version
          << " enable_audit: " << (enable_audit ? "1" : "0");
  if (client_->Init(app_key, version, enable_audit)) {
    KLOG(6) << "lorvid sdk init success.";
    state_ = kReady;
    return true;
  }
  KLOG(1) << "lorvid sdk init fail.";
  state_ = kNotReady;
  return false;
}

bool LorvidQuery::Holder::Fetch(Callback callback) {
  KLOG(6) << "sdk state:" << state_.load();
  {
    std::lock_guard lock(callback_mutex_);
    callback_ = std::move(callback);
  }
  KLOG(6) << "get lorvid info now";
  client_->GetLorvidInfo();
  return true;
}

void LorvidQuery::Holder::OnLorvidResponse(const LorvidResponse& response) {
  CallbackResult result;
  if (!response.lorvid36.empty()) {
    result = std::make_shared<LorvidQueryData>();
    result->lorvid36 = response.lorvid36;
  } else {
    KLOG(3) << "query fail, result is empty. ";
    // The token is the library's credential and stays in the process: the
    // event tells only whether there was one.
    utils::ReportQualityEvent(
        "query_lorvid_failed",
        {{"MV501", response.lorvid36},
         {"MV502", std::to_string(response.token.size())}});
  }
  Callback callback;
  {
    std::lock_guard lock(callback_mutex_);
    callback = callback_;
  }
  if (callback)
    callback(result);
}

std::string LorvidQuery::Holder::GetUSKeyInfo(const std::string& lorvid36,
                                              const std::string& bus_text) {
  return client_->GetUSKeyInfo(lorvid36, bus_text);
}

LorvidQuery::LorvidQuery() {
  KLOG(6) << "lorvid: new, query = " << static_cast<const void*>(this);
}

LorvidQuery::~LorvidQuery() {
  KLOG(6) << "lorvid: destroy, query = " << static_cast<const void*>(this);
}

bool LorvidQuery::Init(const std::string& app_key, bool enable_audit) {
  auto holder = std::make_shared<Holder>();
  if (!holder->Init(app_key, enable_audit)) {
    KLOG(6) << "init holder error";
    return false;
  }
  {
    std::lock_guard lock(holder_mutex_);
    holder_ = std::move(holder);
  }
  KLOG(6) << "init holder succ";
  return true;
}

std::shared_ptr<LorvidQuery::Holder> LorvidQuery::CurrentHolder() const {
  std::lock_guard lock(holder_mutex_);
  return holder_;
}

bool LorvidQuery::IsReady() const {
  auto holder = CurrentHolder();
  return holder && holder->state() == Holder::kReady;
}

bool LorvidQuery::Fetch(Callback callback) {
  auto holder = CurrentHolder();
  if (!holder || holder->state() != Holder::kReady) {
    KLOG(6) << "holder is not ready";
    return false;
  }
  KLOG(6) << "lorvid: fetch bind, query = " << static_cast<const void*>(this)
          << ", holder = " << static_cast<const void*>(holder.get());
  return holder->Fetch(std::move(callback));
}

std::string LorvidQuery::GetUSKeyInfo(const std::string& lorvid36,
                                      const std::string& bus_text) const {
  auto holder = CurrentHolder();
  if (!holder || holder->state() != Holder::kReady) {
    KLOG(1) << "holder is not ready";
    return std::string();
  }
  return holder->GetUSKeyInfo(lorvid36, bus_text);
}

}  // namespace kevda
