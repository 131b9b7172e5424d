#include "quenmark/models/reddot/reddot_biz_model.h"

#include <utility>

#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/models/reddot/reddot_path_list.h"

namespace tv {

using kevda::Variant;

namespace {

// The path list of a call as text for a log line.
std::string PathListText(const Variant& path_list) {
  return "{\"path_list\":" + kevda::VariantToString(&path_list) + "}";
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

bool ReddotBizModel::OnInitReddot(Service* service,
                                  const InitReddotArgs& args,
                                  Variant* /*result*/) {
  const std::string text = PathListText(args.path_list);
  KLOG(6) << "[REDDOT] init reddot:" << text;
  const std::map<std::string, int32_t> paths =
      reddot::VariantArrayToPathTypeMap(args.path_list);
  if (paths.empty()) {
    KLOG(1) << "[REDDOT] check params:" << text;
    return false;
  }
  if (service)
    service->InitReddot(paths);
  return true;
}

bool ReddotBizModel::OnListenReddot(Service* service,
                                    const ListenReddotArgs& args,
                                    Variant* /*result*/) {
  const std::string text = PathListText(args.path_list);
  KLOG(6) << "[REDDOT] listen reddot:" << text;
  const std::map<std::string, int32_t> paths =
      reddot::VariantArrayToPathTypeMap(args.path_list);
  if (paths.empty()) {
    KLOG(1) << "[REDDOT] check params:" << text;
    return false;
  }
  const int32_t listen_type =
      args.listen_type.IsInteger() ? args.listen_type.AsInt32() : 1;
  if (service)
    service->ListenReddotPath(paths, listen_type);
  return true;
}

bool ReddotBizModel::OnGetReddotInfo(Service* service,
                                     const GetReddotInfoArgs& args,
                                     Variant* /*result*/) {
  const std::string text = PathListText(args.path_list);
  KLOG(6) << "[REDDOT] get reddot info:" << text;
  const std::map<std::string, int32_t> paths =
      reddot::VariantArrayToPathTypeMap(args.path_list);
  if (paths.empty()) {
    KLOG(1) << "[REDDOT] check params:" << text;
    return false;
  }
  if (service)
    service->GetReddotInfo(paths);
  return true;
}

bool ReddotBizModel::OnCleanReddotCache(Service* service, Variant* /*result*/) {
  if (service)
    service->CleanReddotCache();
  return true;
}

bool ReddotBizModel::OnResetReddot(Service* service,
                                   const ResetReddotArgs& args,
                                   Variant* /*result*/) {
  return Reset(service, args.value);
}

bool ReddotBizModel::Reset(Service* service, const Variant& args) {
  if (service == nullptr) {
    KLOG(1) << "service is nil";
    return false;
  }
  KLOG(6) << "[REDDOT] reset reddot:" << kevda::VariantToString(&args);
  if (args.Has("need_connected") && args.Get("need_connected").IsBoolean() &&
      !service->IsSignalStateConnected()) {
    KLOG(6) << "not SignalState connected ";
    // The three oldest held resets stay; the newest takes the fourth place.
    if (reset_cache_.size() >= kMaxHeldResets)
      reset_cache_.pop_back();
    reset_cache_.push_back(args);
    return false;
  }
  const std::vector<std::string> paths =
      args.Has("path_list")
          ? reddot::VariantArrayToStringVector(args.Get("path_list"))
          : std::vector<std::string>();
  if (paths.empty()) {
    KLOG(1) << "[REDDOT] check params:" << kevda::VariantToString(&args);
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
    Reset(kevda::QueryReddotBizService(), args);
}

bool ReddotBizModel::OnAsyncCall(int method,
                                 const Variant* args,
                                 ResultCallback callback,
                                 Token token) {
  if (method == biz_methods::Reddot::Async::kUnBindPath && args != nullptr &&
      args->IsMap() && args->Has("path") && args->Get("path").IsString() &&
      args->Get("path").AsStr().empty()) {
    KLOG(1) << "[REDDOT] unbind reddot path, invalid params: "
            << kevda::VariantToString(args);
    MakeAsyncCallback(callback, false, Variant(), -1, "");
    return false;
  }
  // The dispatch answers refused arguments itself; the refusal passes
  // through the answer line here. A bound path's updates are answered (and
  // written down) by OnUpdateReddotInfos and always succeed.
  if (callback && (method == biz_methods::Reddot::Async::kBindPath ||
                   method == biz_methods::Reddot::Async::kUnBindPath)) {
    callback = [inner = std::move(callback)](Variant&& answer) {
      if (!answer.GetBoolean("suc", false)) {
        MakeAsyncCallback(inner, false, answer.Get("data"),
                          answer.GetInt32("code", 0),
                          answer.GetString("msg", ""));
        return;
      }
      inner(std::move(answer));
    };
  }
  return ReddotBase::OnAsyncCall(method, args, std::move(callback),
                                 std::move(token));
}

bool ReddotBizModel::OnBindPath(BindPathArgs args,
                                AsyncReply reply,
                                Token /*token*/) {
  if (bind_map_.count(args.path)) {
    KLOG(1) << "[REDDOT] reddot path:" << args.path << " already exist";
  } else {
    KLOG(6) << "[REDDOT] add path:" << args.path << " to bind map";
  }
  // Kept: it answers every later update of the path, until the unbind.
  bind_map_[args.path] = reply.TakeCallback();
  return true;
}

bool ReddotBizModel::OnUnBindPath(UnBindPathArgs args,
                                  AsyncReply reply,
                                  Token /*token*/) {
  bind_map_.erase(args.path);
  // The unbind itself is not answered: its callback is let go.
  reply.TakeCallback();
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
  FireUpdateReddotInfo(list);
  FireUpdateReddotInfoMap(by_path);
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
  FireUpdateError(payload);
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
  FireResetResponse(payload);
}

}  // namespace tv
