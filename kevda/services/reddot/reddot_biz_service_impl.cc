#include "kevda/services/reddot/reddot_biz_service_impl.h"

#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "kevda/framework/runtime/log_mask.h"
#include "kevda/framework/runtime/service_factory.h"

namespace kevda {

using base::json::JsonValue;

namespace {

template <typename List>
std::string Joined(const List& list) {
  std::string text;
  for (const std::string& entry : list)
    text += entry + ",";
  return text;
}

std::string KeysOf(const std::map<std::string, int32_t>& paths) {
  std::string text;
  for (const auto& [path, kind] : paths)
    text += path + ",";
  return text;
}

std::string ItemText(const ReddotItem& item) {
  return "content:" + item.content + ",is_show:" + (item.is_show ? "1" : "0") +
         "num:" + std::to_string(item.num) + ",path:" + item.path +
         "path_id:" + std::to_string(item.path_id) +
         ",type:" + std::to_string(item.type) +
         "has_next_level:" + std::to_string(item.has_next_level);
}

}  // namespace

void RegisterReddotServices() {
  RegisterService<ReddotBizService, ReddotBizServiceImpl>();
}

ReddotBizServiceImpl::ReddotBizServiceImpl()
    : request_scope_(cgi::MakeHttpRequestScope()) {}

void ReddotBizServiceImpl::OnInit() {
  CHECK_ON_LOOPER(checker_, "OnInit");
  KLOG(6) << "[REDDOT] OnInit";
  if (server_push::ServerPushService* push =
          server_push::QueryServerPushService())
    push->Subscribe(kPushType, static_cast<RawDataPushDelegate*>(this));
  if (AccountService* account = QueryAccountService())
    account->AddAccountListener(this);
  if (signal::SignalService* signal = signal::QuerySignalService())
    signal->AddListener(this);
}

void ReddotBizServiceImpl::OnUnInit() {
  CHECK_ON_LOOPER(checker_, "OnUnInit");
  KLOG(6) << "[REDDOT] OnUnInit";
  if (server_push::ServerPushService* push =
          server_push::QueryServerPushService())
    push->Unsubscribe(kPushType, static_cast<RawDataPushDelegate*>(this));
  if (AccountService* account = QueryAccountService())
    account->RemoveAccountListener(this);
  if (signal::SignalService* signal = signal::QuerySignalService())
    signal->RemoveListener(this);
}

template <typename Fn>
void ReddotBizServiceImpl::ForEachListener(Fn&& fn) {
  // The model's callbacks reach the pages, which may call back in and add or
  // remove listeners: walk a copy, and tell only those still registered when
  // their turn comes.
  const std::vector<ReddotBizListener*> receivers(listeners_.begin(),
                                                  listeners_.end());
  for (ReddotBizListener* listener : receivers) {
    if (listeners_.count(listener))
      fn(*listener);
  }
}

bool ReddotBizServiceImpl::IsListenPath(const std::string& path) const {
  if (path.find('#') == std::string::npos)
    return listen_paths_.count(path) > 0;
  for (const std::string& listened : listen_paths_) {
    if (path.find(listened) != std::string::npos)
      return true;
  }
  return false;
}

std::map<std::string, ReddotItem> ReddotBizServiceImpl::FindCacheReddotInfos(
    const std::string& path) const {
  std::map<std::string, ReddotItem> found;
  for (const auto& [key, item] : cache_reddot_) {
    if (key.find(path) != std::string::npos)
      found.emplace(key, item);
  }
  return found;
}

void ReddotBizServiceImpl::UpdateCacheReddotInfo(const ReddotItem& item) {
  cache_reddot_[item.path] = item;
}

void ReddotBizServiceImpl::ListenPath(const std::string& path) {
  if (!IsListenPath(path)) {
    KLOG(6) << "[REDDOT] add listen path:" << path;
    listen_paths_.insert(path);
  } else {
    KLOG(6) << "[REDDOT] path is exist listen path map,path:" << path;
  }
}

void ReddotBizServiceImpl::InitReddot(
    const std::map<std::string, int32_t>& paths) {
  CHECK_ON_LOOPER(checker_, "InitReddot");
  if (!cache_reddot_.empty()) {
    KLOG(6) << "[REDDOT] cache_reddot_ not empty, maybe flush web, clean cache";
    cache_reddot_.clear();
    listen_paths_.clear();
  }
  std::vector<std::string> default_paths;
  std::vector<std::string> sub_paths;
  for (const auto& [path, kind] : paths) {
    if (kind == kReddotPathDefault && !path.empty()) {
      listen_paths_.insert(path);
      default_paths.push_back(path);
    } else if (kind == kReddotPathHasSub && !path.empty()) {
      listen_paths_.insert(path);
      sub_paths.push_back(path);
    } else {
      KLOG(3) << "[REDDOT] unknown type:" << kind;
    }
  }
  KLOG(6) << "[REDDOT] init reddot,reddot_default_paths:"
          << Joined(default_paths) << ",size:" << default_paths.size();
  KLOG(6) << "[REDDOT] init reddot,reddot_has_sub_paths:" << Joined(sub_paths)
          << ",size:" << sub_paths.size();
  if (!default_paths.empty())
    PullPathList(default_paths, false, true);
  for (const std::string& path : sub_paths)
    PullSubDynamicItems(path, true);
}

void ReddotBizServiceImpl::ListenReddotPath(
    const std::map<std::string, int32_t>& paths,
    int32_t listen_notify_type) {
  CHECK_ON_LOOPER(checker_, "ListenReddotPath");
  KLOG(6) << "[REDDOT] listen reddot path:" << KeysOf(paths)
          << ",size:" << paths.size();
  KLOG(6) << "[REDDOT] listen_notify_type:" << listen_notify_type;
  std::map<std::string, ReddotItem> result;
  std::vector<std::string> default_paths;
  std::vector<std::string> sub_paths;
  for (const auto& [path, kind] : paths) {
    ListenPath(path);
    std::map<std::string, ReddotItem> matches = FindCacheReddotInfos(path);
    if (!matches.empty()) {
      auto own = matches.find(path);
      KLOG(6) << "[REDDOT] result cache reddot info:"
              << ItemText(own != matches.end() ? own->second : ReddotItem())
              << ",size:" << matches.size();
      result.insert(matches.begin(), matches.end());
      if (kind == kReddotPathHasSub)
        PullSubDynamicItems(path, true);
      continue;
    }
    KLOG(6) << "[REDDOT] cache not exist,need pull,path:" << path;
    if (kind == kReddotPathDefault) {
      default_paths.push_back(path);
    } else if (kind == kReddotPathHasSub) {
      PullSubDynamicItems(path, true);
      sub_paths.push_back(path);
    } else {
      KLOG(1) << "[REDDOT] error type:" << kind;
    }
  }
  if (!default_paths.empty())
    PullPathList(default_paths, false, true);
  KLOG(6) << "[REDDOT] listen default path:" << Joined(default_paths)
          << ",size:" << default_paths.size();
  KLOG(6) << "[REDDOT] listen has sub path:" << Joined(sub_paths)
          << ",size:" << sub_paths.size();
  if (listen_notify_type == 1) {
    const std::map<std::string, ReddotItem> all = cache_reddot_;
    ForEachListener([&](ReddotBizListener& listener) {
      listener.OnUpdateReddotInfos(all);
    });
  } else if (listen_notify_type == 2 && !result.empty()) {
    ForEachListener([&](ReddotBizListener& listener) {
      listener.OnUpdateReddotInfos(result);
    });
  }
}

void ReddotBizServiceImpl::GetReddotInfo(
    const std::map<std::string, int32_t>& paths) {
  CHECK_ON_LOOPER(checker_, "GetReddotInfo");
  std::vector<std::string> cache_paths;
  std::vector<std::string> request_paths;
  std::map<std::string, ReddotItem> result;
  for (const auto& [path, kind] : paths) {
    if (kind == kReddotPathDefault) {
      cache_paths.push_back(path);
      KLOG(6) << "need get cache path:" << path;
    } else if (kind == kReddotPathHasSub) {
      request_paths.push_back(path);
      KLOG(6) << "need request path:" << path;
    } else {
      KLOG(3) << "unknown type, path:" << path;
    }
    ListenPath(path);
  }
  for (const std::string& path : cache_paths) {
    std::map<std::string, ReddotItem> matches = FindCacheReddotInfos(path);
    if (matches.empty()) {
      KLOG(6) << "[REDDOT] cache not exist,need pull,path:" << path;
      request_paths.push_back(path);
      continue;
    }
    auto own = matches.find(path);
    KLOG(6) << "[REDDOT] result cache reddot info:"
            << ItemText(own != matches.end() ? own->second : ReddotItem())
            << ",size:" << matches.size();
    result.insert(matches.begin(), matches.end());
  }
  if (!result.empty()) {
    ForEachListener([&](ReddotBizListener& listener) {
      listener.OnUpdateReddotInfos(result);
    });
  }
  if (!request_paths.empty())
    PullPathList(request_paths, false, false);
}

void ReddotBizServiceImpl::PullPathList(const std::vector<std::string>& paths,
                                        bool pull_sub,
                                        bool notify_all) {
  KLOG(6) << "[REDDOT] pull list:" << Joined(paths) << ",pull_sub:" << pull_sub;
  auto request = std::make_shared<ReddotPullListRequest>(
      [weak = weak_from_this(), paths, pull_sub, notify_all](
          int /*status*/, const ReddotListResponseParam& result) {
        std::shared_ptr<ReddotBizServiceImpl> self = weak.lock();
        if (!self)
          return;
        KLOG(6) << "[REDDOT] pull list callback";
        self->HandlePullPathListResponse(result, paths, pull_sub, notify_all);
      });
  request->Request(request_scope_, paths);
}

void ReddotBizServiceImpl::PullSubDynamicItems(const std::string& path,
                                               bool pull_sub) {
  PullSubInChain(path, pull_sub, std::make_shared<SubChain>(), 1);
}

void ReddotBizServiceImpl::PullSubInChain(const std::string& path,
                                          bool pull_sub,
                                          std::shared_ptr<SubChain> chain,
                                          int level) {
  KLOG(6) << "[REDDOT] pull sub dynamic items list,path:" << path
          << ",pull_sub:" << pull_sub;
  chain->pulled.insert(path);
  auto request = std::make_shared<ReddotPullSubDynamicItemsRequest>(
      [weak = weak_from_this(), path, pull_sub, chain, level](
          int /*status*/, const ReddotListResponseParam& result) {
        std::shared_ptr<ReddotBizServiceImpl> self = weak.lock();
        if (!self)
          return;
        KLOG(6) << "[REDDOT] sub dynamic items callback";
        self->HandlePullSubDynamicItemsResponse(result, path, pull_sub, chain,
                                                level);
      });
  request->Request(request_scope_, path);
}

void ReddotBizServiceImpl::ResetReddotPath(const std::string& path) {
  CHECK_ON_LOOPER(checker_, "ResetReddotPath");
  KLOG(6) << "[REDDOT] reset reddot,path:" << path;
  auto request = std::make_shared<ReddotResetRequest>(
      [weak = weak_from_this(), path](int status,
                                      const ReddotResetResponseParam& result) {
        std::shared_ptr<ReddotBizServiceImpl> self = weak.lock();
        if (!self)
          return;
        KLOG(6) << "[REDDOT] reset callback";
        self->HandleResetReddotResponse(status, result, path);
      });
  request->Request(request_scope_, path);
}

void ReddotBizServiceImpl::HandlePullPathListResponse(
    const ReddotListResponseParam& result,
    const std::vector<std::string>& paths,
    bool pull_sub,
    bool notify_all) {
  KLOG(6) << "[REDDOT] pull list complete, success:" << result.success;
  if (!result.success) {
    ForEachListener([&](ReddotBizListener& listener) {
      listener.OnUpdateError(paths, result.code, result.message,
                             kReddotRequestPullList, result.biz_code);
    });
    return;
  }
  auto chain = std::make_shared<SubChain>();
  chain->pulled.insert(paths.begin(), paths.end());
  HandleReddotInfoResult(result.items, paths, pull_sub, notify_all,
                         std::move(chain), 1);
}

void ReddotBizServiceImpl::HandlePullSubDynamicItemsResponse(
    const ReddotListResponseParam& result,
    const std::string& path,
    bool pull_sub,
    const std::shared_ptr<SubChain>& chain,
    int level) {
  if (!result.success) {
    ForEachListener([&](ReddotBizListener& listener) {
      listener.OnUpdateError({path}, result.code, result.message,
                             kReddotRequestPullSub, result.biz_code);
    });
    return;
  }
  HandleReddotInfoResult(result.items, {path}, pull_sub, true, chain, level);
}

void ReddotBizServiceImpl::HandleResetReddotResponse(
    int32_t status,
    const ReddotResetResponseParam& result,
    const std::string& path) {
  KLOG(6) << "[REDDOT] reset complete, success:" << result.success;
  if (!result.success) {
    ForEachListener([&](ReddotBizListener& listener) {
      listener.OnUpdateError({path}, result.code, result.message,
                             kReddotRequestReset, result.biz_code);
    });
    return;
  }
  KLOG(6) << "[REDDOT] reddot reset success, path:" << path;
  ForEachListener([&](ReddotBizListener& listener) {
    listener.OnResetResponse(status, result.message, path, result.biz_code);
  });
}

void ReddotBizServiceImpl::HandleReddotInfoResult(
    const std::vector<ReddotItem>& items,
    const std::vector<std::string>& paths,
    bool pull_sub,
    bool notify_all,
    std::shared_ptr<SubChain> chain,
    int level) {
  KLOG(6) << "[REDDOT] ";
  std::vector<std::string> next_paths;
  for (const ReddotItem& item : items) {
    UpdateCacheReddotInfo(item);
    if (item.has_next_level == 1)
      next_paths.push_back(item.path);
  }
  NotifyUpdateReddotInfos(paths, notify_all);
  if (next_paths.empty() || !pull_sub) {
    KLOG(6) << "[REDDOT] not pull sub path,pull_sub:" << pull_sub
            << ", path_list:" << Joined(paths);
    return;
  }
  KLOG(6) << "[REDDOT] fetch sub path, path:" << Joined(paths);
  if (level >= kMaxSubLevels) {
    KLOG(3) << "[REDDOT] sub path chain stopped at level " << level
            << ", path_list:" << Joined(next_paths);
    return;
  }
  for (const std::string& next : next_paths) {
    // A reply that names a path its chain has pulled already would pull
    // for ever.
    if (chain->pulled.count(next)) {
      KLOG(3) << "[REDDOT] sub path already pulled in this chain, path:"
              << next;
      continue;
    }
    PullSubInChain(next, true, chain, level + 1);
  }
}

void ReddotBizServiceImpl::NotifyUpdateReddotInfos(
    const std::vector<std::string>& paths,
    bool notify_all) {
  KLOG(6) << "[REDDOT] notify update infos, path:" << Joined(paths);
  KLOG(6) << "[REDDOT] current listen path: " << Joined(listen_paths_);
  std::map<std::string, ReddotItem> result;
  if (notify_all) {
    for (const auto& [key, item] : cache_reddot_) {
      if (IsListenPath(key))
        result.emplace(key, item);
      else
        KLOG(3) << "can not find path:" << key << ",check request return value";
    }
  } else {
    for (const std::string& path : paths) {
      if (!IsListenPath(path)) {
        KLOG(3) << "can not find path:" << path
                << ",check request return value";
        continue;
      }
      // A listened path the reply left out is remembered as having no dot,
      // so that the next cache read finds it.
      ReddotItem& cached = cache_reddot_[path];
      result[path] = cached;
    }
  }
  ForEachListener([&](ReddotBizListener& listener) {
    listener.OnUpdateReddotInfos(result);
  });
}

void ReddotBizServiceImpl::CleanReddotCache() {
  CHECK_ON_LOOPER(checker_, "CleanReddotCache");
  if (cache_reddot_.empty())
    return;
  cache_reddot_.clear();
  KLOG(6) << "[REDDOT] Clean Reddot cache";
}

void ReddotBizServiceImpl::AddReddotBizListener(ReddotBizListener* listener) {
  CHECK_ON_LOOPER(checker_, "AddReddotBizListener");
  KLOG(6) << "[REDDOT] add listener:" << static_cast<const void*>(listener);
  if (listener)
    listeners_.insert(listener);
}

void ReddotBizServiceImpl::RemoveReddotBizListener(
    ReddotBizListener* listener) {
  CHECK_ON_LOOPER(checker_, "RemoveReddotBizListener");
  KLOG(6) << "[REDDOT] remove listener:" << static_cast<const void*>(listener);
  listeners_.erase(listener);
}

bool ReddotBizServiceImpl::IsSignalStateConnected() {
  signal::SignalService* signal = signal::QuerySignalService();
  return signal != nullptr && signal->GetState() == signal::kConnected;
}

void ReddotBizServiceImpl::OnPushResult(uint32_t type,
                                        const std::string& content) {
  CHECK_ON_LOOPER(checker_, "OnPushResult");
  KLOG(6) << "[REDDOT] recv push,type:" << type << ",data:" << content;
  if (type == kPushType)
    HandlePushResult(content);
}

void ReddotBizServiceImpl::HandlePushResult(const std::string& content) {
  KLOG(6) << "[REDDOT] recv push_content:" << content;
  if (content.empty()) {
    KLOG(1) << "push_content is empty";
    return;
  }
  JsonValue push;
  if (push.ParseFromJson(content, content.size(), 2, true) != 0) {
    KLOG(1) << "json parse failed!,data:" << content;
    return;
  }
  const JsonValue& path_info = push["path_info"];
  if (!path_info.IsArray()) {
    KLOG(1) << "push_content not array, check data: " << content;
    return;
  }
  std::vector<std::string> list_paths;
  std::vector<std::string> sub_paths;
  for (size_t i = 0; i < path_info.Size(); ++i) {
    const JsonValue& element = path_info[i];
    std::string path;
    if (element["path"].IsString())
      path = element["path"].AsString();
    if (!element["type"].IsInteger()) {
      KLOG(1) << "erro type:" << 0;
      continue;
    }
    const JsonValue& kind_value = element["type"];
    const uint64_t bits = kind_value.GetType() == base::json::kJsonUnsigned
                              ? kind_value.AsUInt64()
                              : static_cast<uint64_t>(kind_value.AsInteger());
    const int32_t kind = static_cast<int32_t>(bits);
    if (kind == 1) {
      list_paths.push_back(path);
    } else if (kind == 2) {
      sub_paths.push_back(path);
    } else if (kind == 3) {
      list_paths.push_back(path);
      sub_paths.push_back(path);
    } else {
      KLOG(1) << "erro type:" << kind;
    }
  }
  if (!list_paths.empty())
    PullPathList(list_paths, false, true);
  for (const std::string& path : sub_paths)
    PullSubDynamicItems(path, false);
}

void ReddotBizServiceImpl::OnLoginSucceeded(const AccountInfo& info) {
  CHECK_ON_LOOPER(checker_, "OnLoginSucceeded");
  // The id names the user: the line shows it masked, as every service does.
  KLOG(6) << "[REDDOT] login successed :"
          << MaskIdentifyingValue(info.user_id());
}

void ReddotBizServiceImpl::OnLogout() {
  CHECK_ON_LOOPER(checker_, "OnLogout");
  KLOG(6) << "[REDDOT] logout clean cache";
  CleanReddotCache();
}

void ReddotBizServiceImpl::OnSignalStateChanged(
    signal::SignalState state,
    signal::SignalState /*last_state*/,
    signal::SignalError /*error*/) {
  CHECK_ON_LOOPER(checker_, "OnSignalStateChanged");
  if (state != signal::kConnected)
    return;
  ForEachListener(
      [](ReddotBizListener& listener) { listener.OnSignalStateConnected(); });
}

}  // namespace kevda
