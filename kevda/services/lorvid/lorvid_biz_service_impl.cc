#include "kevda/services/lorvid/lorvid_biz_service_impl.h"

#include <cctype>
#include <limits>
#include <utility>

#include "base/async/async.h"
#include "base/async/async_task_scope.h"
#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/timer.h"
#include "base/zkv/zkv.h"
#include "kevda/framework/runtime/log_mask.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/common/common_biz_service.h"
#include "kevda/util/kevda_utils.h"
#include "kevda/util/report_util.h"
#include "util/crypto/crypto.h"
#include "util/file/file_util.h"
#include "util/time/time_util.h"

#ifndef TAVELIN_LORVID_APP_KEY
#define TAVELIN_LORVID_APP_KEY ""
#endif

namespace kevda {

// No looper check: the identity and its requests are guarded by their mutexes
// for every thread.

namespace {

constexpr char kCacheName[] = "lorvid_config";
constexpr char kZeroLorvid36[] = "000000000000000000000000000000000000";

bool IsUsableLorvid36(const std::string& lorvid36) {
  if (lorvid36.empty())
    return false;
  for (unsigned char ch : lorvid36) {
    if (!std::isalnum(ch))
      return false;
  }
  return true;
}

std::string CurrentLorvid36() {
  LorvidBizService* service = QueryLorvidBizService();
  return service ? service->GetLorvid36() : std::string();
}

std::string CurrentDeviceKey() {
  LorvidBizService* service = QueryLorvidBizService();
  return service ? service->GetCurrentUSKeyInfo().uskey : std::string();
}

}  // namespace

LorvidBizServiceImpl::USKeyTask::USKeyTask() = default;
LorvidBizServiceImpl::USKeyTask::~USKeyTask() = default;
LorvidBizServiceImpl::USKeyTask::USKeyTask(USKeyTask&&) = default;
LorvidBizServiceImpl::USKeyTask& LorvidBizServiceImpl::USKeyTask::operator=(
    USKeyTask&&) = default;

LorvidBizServiceImpl::LorvidBizServiceImpl() = default;
LorvidBizServiceImpl::~LorvidBizServiceImpl() = default;

void LorvidBizServiceImpl::OnInit() {
  app_key_ = AppKey();
  KLOG(6) << "[LORVID] init lorvid query, enable audit:"
          << "1";
  if (!query_.Init(app_key_, true)) {
    KLOG(1) << "init query error";
  }
  if (!startup_timer_) {
    std::weak_ptr<LorvidBizServiceImpl> weak = weak_from_this();
    startup_timer_ = base::threading::CreateTimer(
        [weak] {
          if (auto self = weak.lock())
            self->OnStartupWatchdog();
        },
        FROM_HERE);
    if (startup_timer_->Start(kStartupWatchdogMs, false))
      startup_delay_ms_ = kStartupWatchdogMs;
  }
  InitLorvidService();
}

void LorvidBizServiceImpl::OnStartupWatchdog() {
  if (GetLorvid36().empty())
    utils::ReportQualityEvent("get_lorvid_failed", {});
}

std::mutex& LorvidBizServiceImpl::AppKeyMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string LorvidBizServiceImpl::BuildAppKey() {
  return TAVELIN_LORVID_APP_KEY;
}

std::string& LorvidBizServiceImpl::AppKeyOfNewServices() {
  static std::string app_key = BuildAppKey();
  return app_key;
}

std::string LorvidBizServiceImpl::AppKey() {
  std::lock_guard lock(AppKeyMutex());
  return AppKeyOfNewServices();
}

void LorvidBizServiceImpl::InitLorvidService() {
  KLOG(6) << "[LORVID]"
          << " InitLorvidService";
  if (CommonBizService* common = QueryCommonBizService())
    cache_dir_ = common->GetDatabaseDir();
  if (LoadLorvidCache()) {
    KLOG(6) << "lorvid cache valid";
    NotifyLorvidInfo();
  } else {
    KLOG(6) << "lorvid cache invalid";
    need_refresh_ = true;
  }
  OnRealtimeConfigureChange();
}

void LorvidBizServiceImpl::OnRealtimeConfigureChange() {
  KLOG(6) << "LorvidBizServiceImpl::OnRealtimeConfigureChange";
  if (need_refresh_) {
    FetchDataAsync();
    need_refresh_ = false;
  } else {
    KLOG(6) << "lorvid fetch unable: "
            << "lorvid_switch: "
            << "1"
            << " need_refresh: "
            << "0";
  }
}

void LorvidBizServiceImpl::FetchDataAsync() {
  KLOG(6) << "lorvid fetch";
  if (!query_.IsReady()) {
    KLOG(6) << "query is invalid";
    return;
  }
  std::weak_ptr<LorvidBizServiceImpl> weak = weak_from_this();
  bool fetched =
      query_.Fetch([weak](const LorvidQuery::CallbackResult& result) {
        auto self = weak.lock();
        if (!self)
          return;
        if (result) {
          self->SaveLorvidCache(*result);
          self->NotifyLorvidInfo();
        }
        KLOG(6) << "fetch end";
      });
  if (!fetched) {
    KLOG(1) << "fetch failed";
  }
}

void LorvidBizServiceImpl::MakeSureZkvDbCreated() {
  if (cache_ || cache_dir_.empty())
    return;
  const std::string path = util::file::MakeFilePath(cache_dir_, kCacheName);
  KLOG(6) << "lorvid config file path: " << HomeMaskedPath(path);
  cache_ = base::zkv::ZKV::Create(
      path, base::zkv::ZKVVersionConfig::ClearIncompatibleVersionData(2));
}

bool LorvidBizServiceImpl::LoadLorvidCache() {
  MakeSureZkvDbCreated();
  if (!cache_)
    return false;
  const std::string text = cache_->GetString(kCacheName, "");
  base::json::JsonValue json;
  if (json.ParseFromJson(text, text.size()) != base::json::kJsonParseOk)
    return false;
  const int64_t query_time = json["query_time"].AsInteger();
  const std::string lorvid16 = json["lorvid_16"].AsString();
  const std::string lorvid36 = json["lorvid_36"].AsString();
  const uint64_t age = static_cast<uint64_t>(util::time::GetTimestampMsec()) -
                       static_cast<uint64_t>(query_time);
  if (age >= static_cast<uint64_t>(kCacheLifetimeMs))
    need_refresh_ = true;
  if (lorvid36.empty())
    return false;
  SetLorvidInfo(lorvid16, lorvid36);
  MakeSureLorvid36Valid();
  return true;
}

void LorvidBizServiceImpl::SaveLorvidCache(
    const LorvidQuery::LorvidQueryData& data) {
  MakeSureZkvDbCreated();
  if (cache_) {
    base::json::JsonValue json(base::json::kJsonObject);
    json.SetJsonObject("lorvid_16", data.lorvid16);
    json.SetJsonObject("lorvid_36", data.lorvid36);
    json.SetJsonObject("query_time",
                       static_cast<int64_t>(util::time::GetTimestampMsec()));
    cache_->SetString(kCacheName, json.ToStyledString(), 5);
  }
  SetLorvidInfo(data.lorvid16, data.lorvid36);
  MakeSureLorvid36Valid();
}

void LorvidBizServiceImpl::SetLorvidInfo(const std::string& lorvid16,
                                         const std::string& lorvid36) {
  LorvidQuery::LorvidQueryData copy;
  {
    std::lock_guard lock(identity_mutex_);
    if (identity_.lorvid16 == lorvid16 && identity_.lorvid36 == lorvid36)
      return;
    identity_.lorvid16 = lorvid16;
    identity_.lorvid36 = lorvid36;
    copy = identity_;
  }
  LorvidInfoCallback callback;
  {
    std::lock_guard lock(callback_mutex_);
    callback = callback_;
  }
  if (callback)
    callback(std::move(copy));
}

void LorvidBizServiceImpl::NotifyLorvidInfo() {
  LorvidInfoCallback callback;
  {
    std::lock_guard lock(callback_mutex_);
    callback = callback_;
  }
  if (!callback)
    return;
  LorvidQuery::LorvidQueryData copy;
  {
    std::lock_guard lock(identity_mutex_);
    copy = identity_;
  }
  callback(std::move(copy));
}

void LorvidBizServiceImpl::MakeSureLorvid36Valid() {
  std::lock_guard lock(identity_mutex_);
  if (IsUsableLorvid36(identity_.lorvid36))
    return;
  KLOG(6) << "lorvid36 is invalid, reset lorvid36";
  identity_.lorvid36 = kZeroLorvid36;
  // The placeholder is served only until the library gives a usable
  // identity: without this the zeros would stay for as long as the cache is
  // young.
  need_refresh_ = true;
}

void LorvidBizServiceImpl::SetLorvidInfoCallback(LorvidInfoCallback callback) {
  {
    std::lock_guard lock(callback_mutex_);
    callback_ = callback;
  }
  if (callback) {
    LorvidQuery::LorvidQueryData copy;
    {
      std::lock_guard lock(identity_mutex_);
      copy = identity_;
    }
    callback(std::move(copy));
  }
}

void LorvidBizServiceImpl::UnInitLorvidService() {
  KLOG(6) << "[LORVID]"
          << " UnInitLorvidService";
}

std::string LorvidBizServiceImpl::GetLorvid36() {
  std::lock_guard lock(identity_mutex_);
  return identity_.lorvid36;
}

USKeyInfo LorvidBizServiceImpl::QueryUSKeyInfo(std::string lorvid36) {
  USKeyInfo info;
  info.timestamp = static_cast<uint64_t>(util::time::GetTimestampMsec());
  LorvidInfo identity;
  identity.lorvid36 = lorvid36;
  const std::string bus = utils::BuildBusParams(identity, info.timestamp);
  info.uskey = query_.GetUSKeyInfo(lorvid36, bus);
  info.bus_params_md5 = util::crypto::Md5(bus);
  return info;
}

USKeyInfo LorvidBizServiceImpl::GetCurrentUSKeyInfo() {
  return QueryUSKeyInfo(GetLorvid36());
}

void LorvidBizServiceImpl::GetUSKeyInfo(USKeyCallback callback) {
  if (!callback)
    return;
  int64_t id = 0;
  {
    std::lock_guard lock(task_mutex_);
    id = next_request_id_;
    next_request_id_ = next_request_id_ == std::numeric_limits<int64_t>::max()
                           ? 1
                           : next_request_id_ + 1;
    last_request_id_ = id;
  }
  auto main = base::threading::LooperThread::MainLooper();
  if (!main)
    return;
  // The work's reply and the time-out both run on the main looper, which is
  // what makes the callback run once: whichever comes first ends the other.
  std::weak_ptr<LorvidBizServiceImpl> weak = weak_from_this();
  main->PostTask(FROM_HERE, [weak, id, lorvid36 = GetLorvid36(),
                             callback = std::make_shared<USKeyCallback>(
                                 std::move(callback))]() mutable {
    if (auto self = weak.lock())
      self->StartUSKeyTask(id, std::move(lorvid36), std::move(callback));
  });
}

void LorvidBizServiceImpl::StartUSKeyTask(
    int64_t id,
    std::string lorvid36,
    std::shared_ptr<USKeyCallback> callback) {
  std::weak_ptr<LorvidBizServiceImpl> weak = weak_from_this();
  USKeyTask task;
  task.scope = std::make_unique<base::AsyncTaskScope>();
  base::async::Async::PostTaskWithScope(
      *task.scope,
      [weak, lorvid36]() -> USKeyInfo {
        KLOG(6) << "GetUSKeyInfo IO start!";
        if (auto self = weak.lock())
          return self->QueryUSKeyInfo(lorvid36);
        KLOG(1) << "Lorvid BizServiceImpl weak_self is nullptr!";
        return USKeyInfo();
      },
      [weak, id, callback](USKeyInfo info) {
        KLOG(6) << "GetUSKeyInfo Callback current task_id: " << id;
        (*callback)(info.uskey, info.bus_params_md5, info.timestamp, false);
        auto self = weak.lock();
        if (!self)
          return;
        std::lock_guard lock(self->task_mutex_);
        auto found = self->tasks_.find(id);
        if (found != self->tasks_.end()) {
          if (found->second.timer)
            found->second.timer->Stop();
          self->tasks_.erase(found);
        }
      },
      FROM_HERE);
  task.timer = base::threading::CreateTimer(
      base::threading::LooperThread::MainLooper(),
      [weak, id, callback] {
        KLOG(1) << "GetUSKeyInfo time out! current task_id: " << id;
        (*callback)(std::string(), std::string(), 0, true);
        auto self = weak.lock();
        if (!self)
          return;
        USKeyTask ended;
        {
          std::lock_guard lock(self->task_mutex_);
          auto found = self->tasks_.find(id);
          if (found == self->tasks_.end())
            return;
          if (found->second.scope)
            found->second.scope->Reset();
          ended = std::move(found->second);
          self->tasks_.erase(found);
        }
        // This task belongs to the entry's timer: the entry is let go after
        // it has returned.
        if (auto main = base::threading::LooperThread::MainLooper())
          main->PostTask(FROM_HERE, [ended = std::move(ended)] {});
      },
      FROM_HERE);
  task.timer->Start(kUSKeyTimeoutMs, false);
  std::lock_guard lock(task_mutex_);
  tasks_[id] = std::move(task);
}

void LorvidBizServiceImpl::OnUnInit() {
  KLOG(6) << "[LORVID]"
          << " OnUnInit";
  if (startup_timer_) {
    startup_timer_->Stop();
    startup_timer_.reset();
  }
}

void RegisterLorvidServices() {
  RegisterService<LorvidBizService, LorvidBizServiceImpl>();
  RuntimeHooks& hooks = MutableRuntimeHooks();
  hooks.current_lorvid36 = &CurrentLorvid36;
  hooks.current_device_key = &CurrentDeviceKey;
}

}  // namespace kevda
