#include "quenmark/models/reddot/reddot_biz_model.h"

#include <utility>

#include "base/log/log_writer.h"
#include "base/variant/variant_util.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/models/biz_model_family.h"
#include "quenmark/models/reddot/reddot_path_list.h"

namespace tv {

using kevda::Variant;

namespace {

using Methods = biz_methods::Reddot;

std::map<std::string, int32_t> PathTypeMapOf(const Variant* args) {
  if (!base::variant::IsValidMap(args) || !args->Has("path_list"))
    return {};
  return reddot::VariantArrayToPathTypeMap(args->Get("path_list"));
}

Variant InfoItem(const kevda::ReddotItem& info) {
  Variant item(base::variant::kVariantTypeMap);
  item.Set("content", info.content);
  item.Set("is_show", info.is_show);
  item.Set("num", Variant(static_cast<unsigned long long>(info.num)));
  item.Set("path", info.path);
  item.Set("path_id", Variant(static_cast<unsigned long long>(info.path_id)));
  item.Set("type", info.type);
  return item;
}

void MakeAsyncCallback(const kevda::BaseModel::ResultCallback& callback,
                       bool success,
                       Variant data,
                       int32_t code,
                       const std::string& msg) {
  if (!callback)
    return;
  KLOG(6) << "[REDDOT] reddot callback, result:" << success << ", code:" << code
          << ", msg:" << msg;
  Variant reply(base::variant::kVariantTypeMap);
  reply.Set("suc", success);
  reply.Set("data", std::move(data));
  reply.Set("code", code);
  reply.Set("msg", msg);
  callback(std::move(reply));
}

void FailureAnswer(const kevda::BaseModel::ResultCallback& callback) {
  MakeAsyncCallback(callback, false, Variant(), -1, "");
}

}  // namespace

ReddotBizModel::~ReddotBizModel() {
  StopListening();
}

void ReddotBizModel::Init() {
  if (kevda::ReddotBizService* service = kevda::QueryReddotBizService()) {
    service->AddReddotBizListener(this);
    listening_ = true;
  }
}

void ReddotBizModel::UnInit() {
  StopListening();
}

void ReddotBizModel::StopListening() {
  if (!listening_)
    return;
  listening_ = false;
  if (kevda::ReddotBizService* service = kevda::QueryReddotBizService())
    service->RemoveReddotBizListener(this);
}

bool ReddotBizModel::OnCall(int method,
                            const Variant* args,
                            Variant* /*result*/) {
  switch (method) {
    case Methods::Sync::kInitReddot:
      return InvokeCallInitReddot(args);
    case Methods::Sync::kListenReddot:
      return InvokeCallListenReddot(args);
    case Methods::Sync::kResetReddot:
      return InvokeCallResetReddot(args);
    case Methods::Sync::kCleanReddotCache:
      if (kevda::ReddotBizService* service = kevda::QueryReddotBizService())
        service->CleanReddotCache();
      return true;
    case Methods::Sync::kGetReddotInfo:
      return InvokeCallGetReddotInfo(args);
    default:
      return false;
  }
}

bool ReddotBizModel::InvokeCallInitReddot(const Variant* args) {
  KLOG(6) << "[REDDOT] init reddot:" << kevda::VariantToString(args);
  const std::map<std::string, int32_t> paths = PathTypeMapOf(args);
  if (paths.empty()) {
    KLOG(1) << "[REDDOT] check params:" << kevda::VariantToString(args);
    return false;
  }
  if (kevda::ReddotBizService* service = kevda::QueryReddotBizService())
    service->InitReddot(paths);
  return true;
}

bool ReddotBizModel::InvokeCallListenReddot(const Variant* args) {
  KLOG(6) << "[REDDOT] listen reddot:" << kevda::VariantToString(args);
  const std::map<std::string, int32_t> paths = PathTypeMapOf(args);
  if (paths.empty()) {
    KLOG(1) << "[REDDOT] check params:" << kevda::VariantToString(args);
    return false;
  }
  int32_t listen_type = 1;
  if (args->Has("listen_type") && args->Get("listen_type").IsInteger())
    listen_type = args->Get("listen_type").AsInt32();
  if (kevda::ReddotBizService* service = kevda::QueryReddotBizService())
    service->ListenReddotPath(paths, listen_type);
  return true;
}

bool ReddotBizModel::InvokeCallGetReddotInfo(const Variant* args) {
  KLOG(6) << "[REDDOT] get reddot info:" << kevda::VariantToString(args);
  const std::map<std::string, int32_t> paths = PathTypeMapOf(args);
  if (paths.empty()) {
    KLOG(1) << "[REDDOT] check params:" << kevda::VariantToString(args);
    return false;
  }
  if (kevda::ReddotBizService* service = kevda::QueryReddotBizService())
    service->GetReddotInfo(paths);
  return true;
}

bool ReddotBizModel::InvokeCallResetReddot(const Variant* args) {
  if (!base::variant::IsValidMap(args)) {
    KLOG(1) << "params fail";
    return false;
  }
  kevda::ReddotBizService* service = kevda::QueryReddotBizService();
  if (service == nullptr) {
    KLOG(1) << "service is nil";
    return false;
  }
  KLOG(6) << "[REDDOT] reset reddot:" << kevda::VariantToString(args);
  if (args->Has("need_connected") && args->Get("need_connected").IsBoolean() &&
      !service->IsSignalStateConnected()) {
    KLOG(6) << "not SignalState connected ";
    // The three oldest held resets stay; the newest takes the fourth place.
    if (reset_cache_.size() >= kMaxHeldResets)
      reset_cache_.pop_back();
    reset_cache_.push_back(*args);
    return false;
  }
  const std::vector<std::string> paths =
      args->Has("path_list")
          ? reddot::VariantArrayToStringVector(args->Get("path_list"))
          : std::vector<std::string>();
  if (paths.empty()) {
    KLOG(1) << "[REDDOT] check params:" << kevda::VariantToString(args);
    return false;
  }
  for (const std::string& path : paths)
    service->ResetReddotPath(path);
  return true;
}

void ReddotBizModel::OnSignalStateConnected() {
  if (reset_cache_.empty())
    return;
  KLOG(6) << "connected! reset cache reddot_path";
  std::vector<Variant> held = std::exchange(reset_cache_, {});
  for (const Variant& args : held)
    InvokeCallResetReddot(&args);
}

bool ReddotBizModel::OnAsyncCall(int method,
                                 const Variant* args,
                                 ResultCallback callback,
                                 std::shared_ptr<base::CancellationToken>) {
  switch (method) {
    case Methods::Async::kBindPath:
      return InvokeAsyncCallBindPath(args, std::move(callback));
    case Methods::Async::kUnBindPath:
      return InvokeAsyncCallUnBindPath(args, callback);
    default:
      return false;
  }
}

bool ReddotBizModel::InvokeAsyncCallBindPath(const Variant* args,
                                             ResultCallback callback) {
  const std::string path =
      VariantMapHasField(args, "path") ? args->GetString("path") : "";
  if (path.empty()) {
    KLOG(1) << "[REDDOT] bind reddot path failed, invalid params: "
            << kevda::VariantToString(args);
    FailureAnswer(callback);
    return false;
  }
  if (bind_map_.count(path)) {
    KLOG(1) << "[REDDOT] reddot path:" << path << " already exist";
  } else {
    KLOG(6) << "[REDDOT] add path:" << path << " to bind map";
  }
  bind_map_[path] = std::move(callback);
  return true;
}

bool ReddotBizModel::InvokeAsyncCallUnBindPath(const Variant* args,
                                               const ResultCallback& callback) {
  if (!VariantMapHasField(args, "path")) {
    KLOG(1) << "[REDDOT] unbind reddot path failed, invalid params: "
            << kevda::VariantToString(args);
    FailureAnswer(callback);
    return false;
  }
  const std::string path = args->GetString("path");
  if (path.empty()) {
    KLOG(1) << "[REDDOT] unbind reddot path, invalid params: "
            << kevda::VariantToString(args);
    FailureAnswer(callback);
    return false;
  }
  bind_map_.erase(path);
  return true;
}

void ReddotBizModel::OnUpdateReddotInfos(
    const std::map<std::string, kevda::ReddotItem>& infos) {
  Variant list;
  Variant by_path;
  for (const auto& [path, info] : infos) {
    Variant item = InfoItem(info);
    if (list.IsNull())
      list = Variant(base::variant::kVariantTypeArray);
    list.Add(item);
    if (!info.path.empty()) {
      if (by_path.IsNull())
        by_path = Variant(base::variant::kVariantTypeMap);
      by_path.Set(info.path, item);
    }
    auto bound = bind_map_.find(path);
    if (bound != bind_map_.end()) {
      // A copy: the page's answer may bind or unbind and so change the map.
      const ResultCallback callback = bound->second;
      MakeAsyncCallback(callback, true, item, 0, "success");
    }
  }
  KLOG(6) << "[REDDOT] fire event kUpdateReddotInfo, result:"
          << kevda::VariantToString(&list);
  FireEvent(Methods::Event::kUpdateReddotInfo, &list);
  FireEvent(Methods::Event::kUpdateReddotInfoMap, &by_path);
}

void ReddotBizModel::OnUpdateError(const std::vector<std::string>& paths,
                                   int32_t error_code,
                                   const std::string& error_msg,
                                   int32_t biz_type,
                                   int64_t biz_code) {
  Variant list(base::variant::kVariantTypeArray);
  for (const std::string& path : paths)
    list.Add(Variant(path));
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("path_list", std::move(list));
  payload.Set("error_code", error_code);
  payload.Set("error_msg", error_msg);
  payload.Set("biz_code", Variant(static_cast<unsigned long long>(biz_code)));
  payload.Set("biz_type", biz_type);
  KLOG(6) << "[REDDOT] fire event kUpdateError, result:"
          << kevda::VariantToString(&payload);
  FireEvent(Methods::Event::kUpdateError, &payload);
}

void ReddotBizModel::OnResetResponse(int32_t error_code,
                                     const std::string& error_msg,
                                     const std::string& path,
                                     int64_t biz_code) {
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("path", path);
  payload.Set("error_code", error_code);
  payload.Set("error_msg", error_msg);
  payload.Set("biz_code", Variant(static_cast<unsigned long long>(biz_code)));
  KLOG(6) << "[REDDOT] fire event kResetResponse,path << " << path
          << ",result:" << kevda::VariantToString(&payload);
  FireEvent(Methods::Event::kResetResponse, &payload);
}

}  // namespace tv
