#include "quenmark/models/history_conversation/history_conversation_biz_model.h"

#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/variant/variant_util.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "kevda/services/favorite/favorite_biz_service.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/models/biz_model_family.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "util/time/time_util.h"

namespace tv {

namespace {

using Methods = biz_methods::HistoryConversation;
using ProjectMethods = biz_methods::Project;

using base::variant::IsValidMapWithFieldArrayValue;
using base::variant::IsValidMapWithFieldIntegerValue;
using base::variant::IsValidMapWithFieldStringValue;
using kevda::Variant;
using kevda::history_conversation::CommonResponse;
using OpType = kevda::history_conversation::OperationType;

constexpr char kTag[] = "HC";
constexpr int32_t kBatchFavoriteType = 6;
// What a page hears at once when the model's peer is missing: a call that
// returned true and never answered would leave the page waiting for good.
constexpr char kHistoryServiceMissing[] =
    "history conversation service not found";
constexpr char kProjectModelMissing[] = "project model not found";
constexpr char kFavoriteServiceMissing[] = "favorite service not found";

Variant StringArray(const std::vector<std::string>& ids) {
  Variant array(base::variant::kVariantTypeArray);
  for (const std::string& id : ids)
    array.Add(Variant(id));
  return array;
}

std::vector<std::string> StringsOf(const Variant& array) {
  std::vector<std::string> out;
  if (!array.IsArray())
    return out;
  for (const Variant& item : array.AsArray()) {
    if (item.IsString())
      out.push_back(item.AsStr());
  }
  return out;
}

const char* Bit(bool value) {
  return value ? "1" : "0";
}

}  // namespace

HistoryConversationBizModel::HistoryConversationBizModel() = default;
HistoryConversationBizModel::~HistoryConversationBizModel() {
  // The provider releases models at shut-down without UnInit; the service
  // must not keep a pointer to a model that is gone.
  if (auto* service = kevda::QueryHistoryConversationBizService();
      service && listening_) {
    service->RemoveHistoryConversationBizListener(this);
  }
}

void HistoryConversationBizModel::Init() {
  BaseModel::Init();
  if (auto* service = kevda::QueryHistoryConversationBizService()) {
    service->AddHistoryConversationBizListener(this);
    listening_ = true;
  }
}

void HistoryConversationBizModel::UnInit() {
  if (auto* service = kevda::QueryHistoryConversationBizService();
      service && listening_) {
    service->RemoveHistoryConversationBizListener(this);
  }
  listening_ = false;
  BaseModel::UnInit();
}

void HistoryConversationBizModel::OnLoginSucceeded() {}

void HistoryConversationBizModel::OnLogout() {
  KLOG(6) << kTag << " logout, init all data";
  ResetSelectState();
}

// --- dispatch ----------------------------------------------------------------

bool HistoryConversationBizModel::OnCall(int method,
                                         const Variant* args,
                                         Variant* result) {
  switch (method) {
    case Methods::Sync::kSetTotalCount:
      return InvokeCallSetTotalCount(args, result);
    case Methods::Sync::kIsSelected:
      return InvokeCallIsSelected(args, result);
    case Methods::Sync::kIsAllSelected:
      return InvokeCallIsAllSelected(args, result);
    case Methods::Sync::kIsDeletable:
      return InvokeCallIsDeletable(args, result);
    case Methods::Sync::kSelect:
      return InvokeCallSelect(args, result);
    case Methods::Sync::kSelectAll:
      return InvokeCallSelectAll(args, result);
    case Methods::Sync::kCancel:
      return InvokeCallCancel(args, result);
    case Methods::Sync::kConversationChanged:
      return InvokeCallConversationChanged(args, result);
    case Methods::Sync::kSetOperationProjectInfo:
      return InvokeCallSetOperationProjectInfo(args, result);
    case Methods::Sync::kRemoveCid:
      return InvokeCallRemoveCid(args, result);
    case Methods::Sync::kGetSelectedCount:
      return InvokeCallGetSelectedCount(args, result);
    default:
      return false;
  }
}

bool HistoryConversationBizModel::OnAsyncCall(int method,
                                              const Variant* args,
                                              ResultCallback callback,
                                              Token token) {
  switch (method) {
    case Methods::Async::kClear:
      return InvokeAsyncCallClear(args, std::move(callback), std::move(token));
    case Methods::Async::kBatchClear:
      return InvokeAsyncCallBatchClear(args, std::move(callback),
                                       std::move(token));
    case Methods::Async::kBatchMove:
      return InvokeAsyncCallBatchMove(args, std::move(callback),
                                      std::move(token));
    case Methods::Async::kBatchFavorite:
      return InvokeAsyncCallBatchFavorite(args, std::move(callback),
                                          std::move(token));
    default:
      return false;
  }
}

// --- selection state ---------------------------------------------------------

uint64_t HistoryConversationBizModel::DeleteCount() const {
  switch (select_mode_) {
    case kSelectAll:
      return total_count_;
    case kSelectInclude:
      return cid_set_.size();
    case kSelectExclude:
      if (total_count_ < cid_set_.size()) {
        KLOG(1) << kTag << " total_count:" << total_count_
                << " cid_size:" << static_cast<uint64_t>(cid_set_.size());
        return 0;
      }
      return total_count_ - cid_set_.size();
    default:
      return 0;
  }
}

OpType HistoryConversationBizModel::OperationType() const {
  switch (select_mode_) {
    case kSelectAll:
      return OpType::kDeleteAll;
    case kSelectInclude:
      return OpType::kDeleteListed;
    case kSelectExclude:
      return OpType::kDeleteAllExceptListed;
    default:
      KLOG(1) << kTag << " should not go here";
      return OpType::kDeleteListed;
  }
}

uint64_t HistoryConversationBizModel::ListTimestamp() const {
  auto timestamp = static_cast<uint64_t>(util::time::GetServerTimestamp(1));
  if (kevda::BaseModel* project = BizModelOf(ProjectMethods::kName)) {
    Variant home_list("");
    Variant time;
    if (project->Call(ProjectMethods::Sync::kGetConversationUpdateTime,
                      &home_list, &time) &&
        time.IsInteger())
      timestamp = time.AsUint64();
  }
  return timestamp;
}

Variant HistoryConversationBizModel::CidArray() const {
  return StringArray({cid_set_.begin(), cid_set_.end()});
}

void HistoryConversationBizModel::FireCountEvent() {
  Variant count(DeleteCount());
  FireEvent(Methods::Event::kSelectedCountChanged, &count);
}

void HistoryConversationBizModel::SelectCidAllMode(const std::string& cid) {
  if (!cid_set_.empty()) {
    KLOG(1) << kTag << " all mode cid_set should empty";
    cid_set_.clear();
  }
  select_mode_ = kSelectExclude;
  cid_set_.insert(cid);
}

void HistoryConversationBizModel::SelectCidIncludeMode(const std::string& cid) {
  if (cid_set_.erase(cid) == 0)
    cid_set_.insert(cid);
}

void HistoryConversationBizModel::SelectCidExcludeMode(const std::string& cid) {
  if (cid_set_.erase(cid) == 0)
    cid_set_.insert(cid);
  if (cid_set_.empty()) {
    select_mode_ = kSelectAll;
  } else if (cid_set_.size() == total_count_) {
    select_mode_ = kSelectInclude;
    cid_set_.clear();
  }
}

void HistoryConversationBizModel::ResetSelectState() {
  select_mode_ = kSelectInclude;
  cid_set_.clear();
  total_count_ = 0;
  operation_project_id_.clear();
}

// --- synchronous methods -----------------------------------------------------

bool HistoryConversationBizModel::InvokeCallSetTotalCount(const Variant* args,
                                                          Variant*) {
  // Only a count the page really sent is stored: a mistyped or negative one
  // would otherwise read as 0 (or wrap) and reset the selection's total.
  if (!args || !args->IsInteger() ||
      (args->GetType() != base::variant::kVariantTypeUint64 &&
       args->AsInteger() < 0)) {
    KLOG(1) << kTag << " InvokeCallSetTotalCount fail, invalid params: "
            << ArgsText(args);
    return false;
  }
  const uint64_t count = args->AsUint64();
  KLOG(6) << kTag << " total_count:" << total_count_ << "->" << count;
  if (count != total_count_) {
    total_count_ = count;
    FireCountEvent();
  }
  return true;
}

bool HistoryConversationBizModel::InvokeCallIsSelected(const Variant* args,
                                                       Variant* result) {
  if (!args || !args->IsString())
    return false;
  const std::string cid = args->AsStr();
  bool selected = false;
  switch (select_mode_) {
    case kSelectAll:
      selected = true;
      break;
    case kSelectInclude:
      selected = cid_set_.count(cid) != 0;
      break;
    case kSelectExclude:
      selected = cid_set_.count(cid) == 0;
      break;
    default:
      break;
  }
  if (result)
    *result = Variant(selected);
  return true;
}

bool HistoryConversationBizModel::InvokeCallIsAllSelected(const Variant*,
                                                          Variant* result) {
  KLOG(6) << kTag << " mode:" << select_mode_ << " total_count:" << total_count_
          << " cid_set_size:" << static_cast<uint64_t>(cid_set_.size());
  bool all = false;
  if (select_mode_ == kSelectAll)
    all = true;
  else if (select_mode_ == kSelectInclude)
    all = !cid_set_.empty() && cid_set_.size() == total_count_;
  if (result)
    *result = Variant(all);
  return true;
}

bool HistoryConversationBizModel::InvokeCallIsDeletable(const Variant*,
                                                        Variant* result) {
  const uint64_t count = DeleteCount();
  KLOG(6) << kTag << " delete_count:" << count;
  if (result)
    *result = Variant(count != 0);
  return true;
}

bool HistoryConversationBizModel::InvokeCallSelect(const Variant* args,
                                                   Variant*) {
  // An id that is not a text would toggle "" into the selection.
  if (!args || !args->IsString()) {
    KLOG(1) << kTag
            << " InvokeCallSelect fail, invalid params: " << ArgsText(args);
    return false;
  }
  const std::string cid = args->AsStr();
  KLOG(6) << kTag << " before select:" << cid << " mode:" << select_mode_
          << " cid_set_size:" << static_cast<uint64_t>(cid_set_.size());
  switch (select_mode_) {
    case kSelectAll:
      SelectCidAllMode(cid);
      break;
    case kSelectInclude:
      SelectCidIncludeMode(cid);
      break;
    case kSelectExclude:
      SelectCidExcludeMode(cid);
      break;
    default:
      break;
  }
  KLOG(6) << kTag << " after select mode:" << select_mode_
          << " cid_set_size:" << static_cast<uint64_t>(cid_set_.size());
  PostToModelOnMainLooper<HistoryConversationBizModel>(
      FROM_HERE, this,
      [](HistoryConversationBizModel& model) { model.FireCountEvent(); });
  return true;
}

bool HistoryConversationBizModel::InvokeCallSelectAll(const Variant*,
                                                      Variant*) {
  if (total_count_ == 0) {
    KLOG(1) << kTag << " total_count should not 0";
    return false;
  }
  const bool was_all = select_mode_ == kSelectAll;
  cid_set_.clear();
  const int32_t mode = was_all ? kSelectInclude : kSelectAll;
  KLOG(6) << kTag << " mode:" << select_mode_ << "->" << mode;
  select_mode_ = mode;
  FireCountEvent();
  return true;
}

bool HistoryConversationBizModel::InvokeCallCancel(const Variant*, Variant*) {
  KLOG(6) << kTag << " cancel delete";
  ResetSelectState();
  FireCountEvent();
  return true;
}

bool HistoryConversationBizModel::InvokeCallConversationChanged(
    const Variant* args,
    Variant*) {
  if (!base::variant::IsValidMap(args) ||
      !args->GetString("project_id").empty()) {
    return false;
  }
  const std::string cid = args->GetString("cid");
  if (args->GetBoolean("add")) {
    if (select_mode_ == kSelectAll)
      SelectCidAllMode(cid);
    else if (select_mode_ == kSelectExclude)
      cid_set_.insert(cid);
  } else {
    cid_set_.erase(cid);
  }
  return true;
}

bool HistoryConversationBizModel::InvokeCallSetOperationProjectInfo(
    const Variant* args,
    Variant*) {
  if (!VariantMapHasField(args, "project_id")) {
    KLOG(1) << "InvokeCallSetOperationProjectInfo fail, invalid params: "
            << ArgsText(args);
    return false;
  }
  operation_project_id_ = args->GetString("project_id");
  return true;
}

bool HistoryConversationBizModel::InvokeCallRemoveCid(const Variant* args,
                                                      Variant*) {
  if (!base::variant::IsValidMap(args))
    return false;
  const std::string cid = args->GetString("cid");
  if (!cid.empty())
    cid_set_.erase(cid);
  return true;
}

bool HistoryConversationBizModel::InvokeCallGetSelectedCount(const Variant*,
                                                             Variant* result) {
  const uint64_t count = DeleteCount();
  KLOG(6) << kTag << " get delete_count:" << count;
  if (result)
    *result = Variant(count);
  return true;
}

// --- asynchronous methods ----------------------------------------------------

void HistoryConversationBizModel::ReplyCommonResult(
    const ResultCallback& callback,
    bool success,
    int32_t code,
    const std::string& msg) {
  Variant reply(base::variant::kVariantTypeMap);
  reply.Set("suc", success);
  reply.Set("code", code);
  reply.Set("msg", msg);
  Reply(callback, std::move(reply));
}

bool HistoryConversationBizModel::InvokeAsyncCallClear(const Variant* args,
                                                       ResultCallback callback,
                                                       Token token) {
  if (!VariantMapHasField(args, "project_id")) {
    KLOG(1) << "InvokeAsyncCallClear fail, invalid params: " << ArgsText(args);
    ReplyCommonResult(callback, false, -1, "");
    return false;
  }
  std::vector<std::string> ids(cid_set_.begin(), cid_set_.end());
  auto* service = kevda::QueryHistoryConversationBizService();
  if (!service) {
    Variant reply(base::variant::kVariantTypeMap);
    reply.Set("suc", false);
    reply.Set("code", -1);
    reply.Set("msg", kHistoryServiceMissing);
    reply.Set("is_delete_all", false);
    reply.Set("delete_list", Variant(base::variant::kVariantTypeArray));
    reply.Set("keep_list", Variant(base::variant::kVariantTypeArray));
    reply.Set("operation_count", Variant(uint64_t{0}));
    Reply(callback, std::move(reply));
    return true;
  }
  const OpType type = OperationType();
  const uint64_t timestamp = ListTimestamp();
  const std::string project_id = args->GetString("project_id");
  Variant params(base::variant::kVariantTypeMap);
  params.Set("operation_type", static_cast<int32_t>(type));
  params.Set("project_id", project_id);
  params.Set("clear_timestamp", Variant(timestamp));
  params.Set("cid_list", StringArray(ids));
  KLOG(6) << kTag
          << " clear conversation operate_type :" << static_cast<int32_t>(type)
          << ", cid_list size : " << static_cast<uint64_t>(ids.size())
          << " timestamp:" << timestamp << " project_id:" << project_id;
  service->ClearConversation(
      type, static_cast<int64_t>(timestamp), project_id, std::move(ids),
      WeakCompletion<HistoryConversationBizModel, const CommonResponse*>(
          this, std::move(token),
          [callback = std::move(callback), params = std::move(params)](
              HistoryConversationBizModel& model,
              const CommonResponse* response) {
            model.HandleClearResponse(callback, params, response);
          }));
  return true;
}

void HistoryConversationBizModel::HandleClearResponse(
    const ResultCallback& callback,
    const Variant& params,
    const CommonResponse* response) {
  if (!response || !callback)
    return;
  Variant empty(base::variant::kVariantTypeArray);
  Variant reply(base::variant::kVariantTypeMap);
  reply.Set("suc", response->success);
  reply.Set("msg", response->message);
  reply.Set("is_delete_all", select_mode_ == kSelectAll);
  reply.Set("delete_list", select_mode_ == kSelectInclude ? CidArray() : empty);
  reply.Set("keep_list", select_mode_ == kSelectExclude ? CidArray() : empty);
  reply.Set("operation_count", Variant(DeleteCount()));
  callback(std::move(reply));
  if (!response->success)
    return;
  if (kevda::BaseModel* project = BizModelOf(ProjectMethods::kName))
    project->AsyncCall(ProjectMethods::Async::kRemoveConversationsFromCache,
                       &params, nullptr, nullptr);
}

bool HistoryConversationBizModel::InvokeAsyncCallBatchClear(
    const Variant* args,
    ResultCallback callback,
    Token token) {
  if (!IsValidMapWithFieldStringValue(args, "project_id") ||
      !IsValidMapWithFieldIntegerValue(args, "operation_type")) {
    KLOG(1) << kTag << " project_id or operation_type is invalid";
    ReplyCommonResult(callback, false, -1, "");
    return false;
  }
  const std::string project_id = args->GetString("project_id");
  if (project_id.empty() &&
      !IsValidMapWithFieldIntegerValue(args, "clear_timestamp")) {
    KLOG(1) << kTag << " invalid params, clear_timestamp is null";
    ReplyCommonResult(callback, false, -1, "");
    return false;
  }
  std::vector<std::string> ids = StringsOf(args->Get("cid_list"));
  const int32_t type = args->GetInt32("operation_type");
  if (type != 0 && ids.empty()) {
    KLOG(1) << kTag
            << " conversation_list can be empty only if the type is all "
               "selected";
    ReplyCommonResult(callback, false, -1, "");
    return false;
  }
  auto* service = kevda::QueryHistoryConversationBizService();
  if (!service) {
    ReplyCommonResult(callback, false, -1, kHistoryServiceMissing);
    return true;
  }
  const uint64_t timestamp = args->GetUint64("clear_timestamp", 0);
  KLOG(6) << kTag << " batch clear conversation, operation_type :" << type
          << ", cid_list size : " << static_cast<uint64_t>(ids.size())
          << " timestamp:" << timestamp;
  service->ClearConversation(
      static_cast<OpType>(type), static_cast<int64_t>(timestamp), project_id,
      std::move(ids),
      WeakCompletion<HistoryConversationBizModel, const CommonResponse*>(
          this, std::move(token),
          [callback = std::move(callback), copy = *args](
              HistoryConversationBizModel& model,
              const CommonResponse* response) {
            model.HandleBatchClearResponse(callback, copy, response);
          }));
  return true;
}

void HistoryConversationBizModel::HandleBatchClearResponse(
    const ResultCallback& callback,
    const Variant& args,
    const CommonResponse* response) {
  if (!response || !callback)
    return;
  KLOG(6) << kTag << " batch clear conversation complete, success : "
          << Bit(response->success) << ", code : " << response->code
          << ", msg : " << response->message;
  ReplyCommonResult(callback, response->success, response->code,
                    response->message);
  if (!response->success)
    return;
  if (kevda::BaseModel* project = BizModelOf(ProjectMethods::kName))
    project->AsyncCall(ProjectMethods::Async::kRemoveConversationsFromCache,
                       &args, nullptr, nullptr);
}

bool HistoryConversationBizModel::InvokeAsyncCallBatchMove(
    const Variant* args,
    ResultCallback callback,
    Token) {
  const OpType type = OperationType();
  kevda::BaseModel* project = BizModelOf(ProjectMethods::kName);
  if (!project) {
    ReplyCommonResult(callback, false, -1, kProjectModelMissing);
    return true;
  }
  const uint64_t timestamp = ListTimestamp();
  const uint64_t count = DeleteCount();
  const Variant& in = args ? *args : Variant();
  Variant request(base::variant::kVariantTypeMap);
  request.Set("operation_type", static_cast<int32_t>(type));
  request.Set("source_project_id", in.GetString("source_project_id"));
  request.Set("target_project_id", in.GetString("target_project_id"));
  request.Set("move_timestamp", Variant(timestamp));
  request.Set("source_cids", CidArray());
  KLOG(6) << kTag << " batch move conversation operation_type : "
          << static_cast<int32_t>(type) << ", operation_conv_count : " << count
          << ", latest_update_timestamp : " << timestamp
          << ", params : " << ArgsText(args);
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  project->AsyncCall(
      ProjectMethods::Async::kBatchMoveConversations, &request,
      [weak, type, count, cids = CidArray(),
       callback = std::move(callback)](Variant&& answer) {
        auto strong = weak.lock();
        if (!strong)
          return;
        if (!answer.GetBoolean("success", false)) {
          Variant reply(base::variant::kVariantTypeMap);
          reply.Set("suc", false);
          reply.Set("msg", answer.GetString("msg", ""));
          Reply(callback, std::move(reply));
          return;
        }
        const bool listed = type == OpType::kDeleteListed ||
                            type == OpType::kDeleteAllExceptListed;
        Variant reply(base::variant::kVariantTypeMap);
        reply.Set("suc", true);
        reply.Set("msg", answer.GetString("msg", ""));
        reply.Set("operate_cid_list",
                  listed ? cids : Variant(base::variant::kVariantTypeArray));
        reply.Set("operation_count", Variant(count));
        reply.Set("operation_type", static_cast<int32_t>(type));
        const Variant& data = answer.Get("data");
        reply.Set("last_reply_at", data.Get("last_reply_at"));
        reply.Set("last_cid", data.Get("last_cid"));
        Reply(callback, std::move(reply));
        if (kevda::BaseModel* project = BizModelOf(ProjectMethods::kName)) {
          Variant remove(base::variant::kVariantTypeMap);
          remove.Set("operation_type", static_cast<int32_t>(type));
          remove.Set("project_id", "");
          remove.Set("cid_list", cids);
          project->AsyncCall(
              ProjectMethods::Async::kRemoveConversationsFromCache, &remove,
              nullptr, nullptr);
        }
      },
      nullptr);
  return true;
}

bool HistoryConversationBizModel::InvokeAsyncCallBatchFavorite(
    const Variant* args,
    ResultCallback callback,
    Token token) {
  if (!VariantMapHasBothFields(args, "agent_id", "project_id") ||
      !IsValidMapWithFieldArrayValue(args, "cid_list") ||
      !args->Has("operate_type")) {
    KLOG(1) << "add favorite failed, invalid params: " << ArgsText(args);
    ReplyCommonResult(callback, false, -1, "");
    return false;
  }
  base::json::JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("operate_type",
                     base::json::JsonValue(args->GetInt32("operate_type")));
  base::json::JsonValue ids(base::json::kJsonArray);
  for (const std::string& id : StringsOf(args->Get("cid_list")))
    ids.AddaJsonObject(base::json::JsonValue(id));
  body.SetJsonObject("conversation_ids", std::move(ids));
  body.SetJsonObject("favorite_timestamp",
                     base::json::JsonValue(static_cast<int64_t>(
                         util::time::GetServerTimestamp(1))));
  body.SetJsonObject("project_id",
                     base::json::JsonValue(args->GetString("project_id")));
  const std::string ext = body.ToStyledString();
  KLOG(6) << kTag << " BatchFavorite operate_type :"
          << static_cast<int32_t>(OperationType())
          << ", cid_list size : " << static_cast<uint64_t>(cid_set_.size())
          << " ext_body:" << ext;
  const uint64_t count = DeleteCount();
  auto* service = kevda::QueryFavoriteBizService();
  if (!service) {
    Variant reply(base::variant::kVariantTypeMap);
    reply.Set("suc", false);
    reply.Set("msg", kFavoriteServiceMissing);
    reply.Set("code", -1);
    reply.Set("operation_count", Variant(count));
    Reply(callback, std::move(reply));
    return true;
  }
  service->AddFavorite(kBatchFavoriteType, args->GetString("agent_id"), ext,
                       WeakCompletion<HistoryConversationBizModel, bool,
                                      const kevda::CommonFavoriteResult&>(
                           this, std::move(token),
                           [callback = std::move(callback), count](
                               HistoryConversationBizModel&, bool success,
                               const kevda::CommonFavoriteResult& result) {
                             KLOG(6) << "add favorite response: "
                                     << result.ToString();
                             Variant reply(base::variant::kVariantTypeMap);
                             reply.Set("suc", success);
                             reply.Set("msg", result.message);
                             reply.Set("code", result.code);
                             reply.Set("operation_count", Variant(count));
                             Reply(callback, std::move(reply));
                           }));
  return true;
}

}  // namespace tv
