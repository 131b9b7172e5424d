/*
 * Keeps which conversations of a history list are ticked, as a mode plus a set of ids, and turns
 * that state into clear and move requests. Toggles change the mode, the set or both, and
 * DeleteCount, OperationType and CidArray translate them, with the total the page reported, into
 * what requests, replies and event 0 carry. Batch clear and batch favorite take their ids from the
 * arguments instead. Each asynchronous method hands its work to a service or to the project model
 * and answers the page from the completion. After a successful clear or move the project model is
 * told to drop the same conversations from its cache.
 */
#include "quenmark/models/history_conversation/history_conversation_biz_model.h"

#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "kevda/services/favorite/favorite_biz_service.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/models/biz_model_family.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "util/time/time_util.h"

namespace tv {

namespace {

using ProjectMethods = biz_methods::Project;

using kevda::Variant;
using kevda::history_conversation::CommonResponse;
using OpType = kevda::history_conversation::OperationType;

// Starts the log lines of the selection state. The tests count some of those lines by their full
// text, such as "HC total_count should not 0", so a change here must be made there too.
constexpr char kTag[] = "HC";
constexpr int32_t kBatchFavoriteType = 6;
// What a page hears at once when the model's peer is missing: a call that
// returned true and never answered would leave the page waiting for good.
constexpr char kProjectModelMissing[] = "project model not found";
constexpr char kFavoriteServiceMissing[] = "favorite service not found";

// Keeps the order it is given. Ids taken from cid_set_ therefore come out sorted: ticking "b" and
// then "a" gives ["a","b"].
Variant StringArray(const std::vector<std::string>& ids) {
  Variant array(base::variant::kVariantTypeArray);
  for (const std::string& id : ids)
    array.Add(Variant(id));
  return array;
}

// Items that are not strings are skipped, so ["a",3,"b"] gives a and b. A value that is not an
// array gives an empty list, which a caller cannot tell from an array without ids.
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
// After UnInit listening_ is false, so the listener is not removed a second time here.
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
  // Without the service the selection still works, but listening_ stays false and no logout
  // reaches the model to reset it.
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
  // Cleared even when the service could not be found, so that the destructor does not try again.
  listening_ = false;
  BaseModel::UnInit();
}

// Login leaves the selection as it is; OnLogout is what clears it.
void HistoryConversationBizModel::OnLoginSucceeded() {}

// Unlike OnCancel this fires no count event, so a page learns that the count is 0 when it asks or
// at the next change.
void HistoryConversationBizModel::OnLogout() {
  KLOG(6) << kTag << " logout, init all data";
  ResetSelectState();
}

// --- selection state ---------------------------------------------------------

uint64_t HistoryConversationBizModel::DeleteCount() const {
  // How many conversations an operation would touch. With a total of 5 and two ids in the set,
  // include mode gives 2 and exclude mode gives 3; select-all ignores the set and gives 5.
  switch (select_mode_) {
    case kSelectAll:
      return total_count_;
    case kSelectInclude:
      return cid_set_.size();
    case kSelectExclude:
      // The page may lower the total below the number of unticked ids. The counts are unsigned, so
      // 1 - 2 would wrap to a huge number; the answer is 0 instead.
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

// Tells a service or the project model how to read the ids sent along: not at all, as the ones to
// take, or as the ones to keep. It has to be sent with the ids of the same moment, because the
// same set means opposite things in include and exclude mode.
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
      // An unknown mode falls back to the listed ids, the choice that cannot reach conversations
      // outside the set.
      return OpType::kDeleteListed;
  }
}

uint64_t HistoryConversationBizModel::ListTimestamp() const {
  // The server time stands unless the project model exists, accepts the call and gives an integer.
  // If one of the three fails, the operation is still stamped with a usable time.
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

// Builds a fresh array at each call, so a caller that keeps it has a snapshot that later toggles
// do not change.
Variant HistoryConversationBizModel::CidArray() const {
  return StringArray({cid_set_.begin(), cid_set_.end()});
}

// The count is worked out when the event fires, not when the toggle happened. If two toggles run
// before their posted events, both events carry the final count.
void HistoryConversationBizModel::FireCountEvent() {
  FireSelectedCountChanged(Variant(DeleteCount()));
}

// Unticking one conversation while all are selected: the mode turns to exclude and this id becomes
// the one exception. With a total of 3, unticking "a" leaves 2 selected.
void HistoryConversationBizModel::SelectCidAllMode(const std::string& cid) {
  // Ids left over from before would be read as unticked once the mode is exclude, and the count
  // would come out too low.
  if (!cid_set_.empty()) {
    KLOG(1) << kTag << " all mode cid_set should empty";
    cid_set_.clear();
  }
  select_mode_ = kSelectExclude;
  cid_set_.insert(cid);
}

void HistoryConversationBizModel::SelectCidIncludeMode(const std::string& cid) {
  // erase returns 0 when the id was not in the set, which is when it has to be added, so one call
  // toggles. Ticking the last conversation does not switch to select-all; OnIsAllSelected compares
  // sizes for that.
  if (cid_set_.erase(cid) == 0)
    cid_set_.insert(cid);
}

// The set holds the unticked ids here, so adding an id unticks it and erasing one ticks it again.
void HistoryConversationBizModel::SelectCidExcludeMode(const std::string& cid) {
  if (cid_set_.erase(cid) == 0)
    cid_set_.insert(cid);
  if (cid_set_.empty()) {
    // The last exception was ticked again, which is the same as everything selected.
    select_mode_ = kSelectAll;
  } else if (cid_set_.size() == total_count_) {
    // Everything has been unticked. With a total of 2, unticking "a" and "b" ends in include mode
    // with an empty set, so the next tick selects just that one conversation.
    select_mode_ = kSelectInclude;
    cid_set_.clear();
  }
}

// The total goes back to 0 too, so OnSelectAll is refused until the page reports a total again.
void HistoryConversationBizModel::ResetSelectState() {
  select_mode_ = kSelectInclude;
  cid_set_.clear();
  total_count_ = 0;
  operation_project_id_.clear();
}

// --- synchronous methods -----------------------------------------------------

bool HistoryConversationBizModel::OnSetTotalCount(const SetTotalCountArgs& args,
                                                  Variant*) {
  const uint64_t count = args.value;
  KLOG(6) << kTag << " total_count:" << total_count_ << "->" << count;
  // An unchanged total fires nothing. A changed one fires even if the count stays the same, as
  // when nothing is ticked; in select-all mode the count follows the total, from 5 to 6 for
  // instance. The mode and the set are kept.
  if (count != total_count_) {
    total_count_ = count;
    FireCountEvent();
  }
  return true;
}

bool HistoryConversationBizModel::OnIsSelected(const IsSelectedArgs& args,
                                               Variant* result) {
  const std::string& cid = args.value;
  bool selected = false;
  // The id is not checked against any list: in select-all mode every id is selected, and in
  // exclude mode so is any id not in the set, even one the page never showed.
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

bool HistoryConversationBizModel::OnIsAllSelected(Variant* result) {
  KLOG(6) << kTag << " mode:" << select_mode_ << " total_count:" << total_count_
          << " cid_set_size:" << static_cast<uint64_t>(cid_set_.size());
  bool all = false;
  // Ticking every conversation one by one counts as all: with a total of 2, "a" and "b" in include
  // mode give true. The check for an empty set keeps a fresh model, where both sizes are 0, from
  // reporting all selected.
  if (select_mode_ == kSelectAll)
    all = true;
  else if (select_mode_ == kSelectInclude)
    all = !cid_set_.empty() && cid_set_.size() == total_count_;
  if (result)
    *result = Variant(all);
  return true;
}

bool HistoryConversationBizModel::OnIsDeletable(Variant* result) {
  const uint64_t count = DeleteCount();
  KLOG(6) << kTag << " delete_count:" << count;
  if (result)
    *result = Variant(count != 0);
  return true;
}

bool HistoryConversationBizModel::OnSelect(const SelectArgs& args, Variant*) {
  const std::string& cid = args.value;
  KLOG(6) << kTag << " before select:" << cid << " mode:" << select_mode_
          << " cid_set_size:" << static_cast<uint64_t>(cid_set_.size());
  // The helpers may change select_mode_ themselves, so one tap can move the state from select-all
  // to exclude, or from exclude to either of the others.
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
  // Posted, so the call returns to the page before the event is heard. The task is tied to the
  // model: if the model is released before the task runs, nothing fires.
  PostToModelOnMainLooper<HistoryConversationBizModel>(
      FROM_HERE, this,
      [](HistoryConversationBizModel& model) { model.FireCountEvent(); });
  return true;
}

bool HistoryConversationBizModel::OnSelectAll(Variant*) {
  // Refused before anything changes, so a page that has not sent its total keeps the selection it
  // had.
  if (total_count_ == 0) {
    KLOG(1) << kTag << " total_count should not 0";
    return false;
  }
  const bool was_all = select_mode_ == kSelectAll;
  // The set is emptied in both directions, since ids collected in one mode would mean something
  // else in the next. From select-all this gives an empty include selection; from either other
  // mode it selects everything, including ids unticked before.
  cid_set_.clear();
  const int32_t mode = was_all ? kSelectInclude : kSelectAll;
  KLOG(6) << kTag << " mode:" << select_mode_ << "->" << mode;
  select_mode_ = mode;
  FireCountEvent();
  return true;
}

// The total is dropped along with the selection, so the page has to send it again before the next
// select-all.
bool HistoryConversationBizModel::OnCancel(Variant*) {
  KLOG(6) << kTag << " cancel delete";
  ResetSelectState();
  FireCountEvent();
  return true;
}

bool HistoryConversationBizModel::OnConversationChanged(
    const ConversationChangedArgs& args,
    Variant*) {
  // Only the history list that belongs to no project is selected here.
  const Variant& change = args.value;
  if (!change.GetString("project_id").empty())
    return false;
  const std::string cid = change.GetString("cid");
  if (change.GetBoolean("add")) {
    // A conversation that appears after select-all was not among those the user saw, so it is
    // entered as unticked. The total is left to the page: with 3 selected and "d" added the count
    // is 2 until the page reports 4, and then 3. Include mode needs nothing, as the new id is not
    // in the set.
    if (select_mode_ == kSelectAll)
      SelectCidAllMode(cid);
    else if (select_mode_ == kSelectExclude)
      cid_set_.insert(cid);
  } else {
    // A conversation that is gone must not stay in the set, where it would still be counted and
    // sent as an id. No count event is fired for this.
    cid_set_.erase(cid);
  }
  return true;
}

bool HistoryConversationBizModel::OnSetOperationProjectInfo(
    const SetOperationProjectInfoArgs& args,
    Variant*) {
  operation_project_id_ =
      args.project_id.IsString() ? args.project_id.AsStr() : std::string();
  return true;
}

bool HistoryConversationBizModel::OnRemoveCid(const RemoveCidArgs& args,
                                              Variant*) {
  const std::string cid = args.value.GetString("cid");
  // A missing or empty cid is accepted and changes nothing. No event is fired here either, so a
  // page that shows the count has to ask for it.
  if (!cid.empty())
    cid_set_.erase(cid);
  return true;
}

bool HistoryConversationBizModel::OnGetSelectedCount(Variant* result) {
  const uint64_t count = DeleteCount();
  KLOG(6) << kTag << " get delete_count:" << count;
  if (result)
    *result = Variant(count);
  return true;
}

// --- asynchronous methods ----------------------------------------------------

bool HistoryConversationBizModel::OnClear(Service* service,
                                          ClearArgs args,
                                          AsyncReply reply,
                                          Token token) {
  // Ids and type are read together, before the request goes out, so that they describe the same
  // selection.
  std::vector<std::string> ids(cid_set_.begin(), cid_set_.end());
  const OpType type = OperationType();
  const uint64_t timestamp = ListTimestamp();
  const std::string project_id =
      args.project_id.IsString() ? args.project_id.AsStr() : std::string();
  // Kept for the project model, so that its cache loses what this request named even if the
  // selection changes meanwhile. It has to be filled before ids is moved into the service call.
  Variant params(base::variant::kVariantTypeMap);
  params.Set("operation_type", static_cast<int32_t>(type));
  params.Set("project_id", project_id);
  params.Set("clear_timestamp", Variant(timestamp));
  params.Set("cid_list", StringArray(ids));
  KLOG(6) << kTag
          << " clear conversation operate_type :" << static_cast<int32_t>(type)
          << ", cid_list size : " << static_cast<uint64_t>(ids.size())
          << " timestamp:" << timestamp << " project_id:" << project_id;
  // The completion holds the model weakly: if the model is gone by the time the service answers,
  // HandleClearResponse does not run and the page hears nothing.
  service->ClearConversation(
      type, static_cast<int64_t>(timestamp), project_id, std::move(ids),
      WeakCompletion<HistoryConversationBizModel, const CommonResponse*>(
          this, std::move(token),
          [reply = std::move(reply).Share(), params = std::move(params)](
              HistoryConversationBizModel& model,
              const CommonResponse* response) {
            model.HandleClearResponse(reply, params, response);
          }));
  return true;
}

void HistoryConversationBizModel::HandleClearResponse(
    const AsyncReply::Shared& reply,
    const Variant& params,
    const CommonResponse* response) {
  if (!response)
    return;
  Variant empty(base::variant::kVariantTypeArray);
  Variant answer(base::variant::kVariantTypeMap);
  answer.Set("suc", response->success);
  answer.Set("msg", response->message);
  // These fields come from the selection at completion, while params holds that of the request. If
  // all but "a" of 4 were cleared and "b" was unticked meanwhile, the reply has keep_list
  // ["a","b"] and a count of 2.
  answer.Set("is_delete_all", select_mode_ == kSelectAll);
  answer.Set("delete_list",
             select_mode_ == kSelectInclude ? CidArray() : empty);
  answer.Set("keep_list", select_mode_ == kSelectExclude ? CidArray() : empty);
  answer.Set("operation_count", Variant(DeleteCount()));
  reply.Answer(std::move(answer));
  if (!response->success)
    return;
  // Reached after a successful clear; a failed one leaves the cache as it was. Without a project
  // model the step is skipped, the page having been answered already.
  if (kevda::BaseModel* project = BizModelOf(ProjectMethods::kName))
    project->AsyncCall(ProjectMethods::Async::kRemoveConversationsFromCache,
                       &params, nullptr, nullptr);
}

bool HistoryConversationBizModel::OnBatchClear(Service* service,
                                               BatchClearArgs args,
                                               AsyncReply reply,
                                               Token token) {
  // The home list (no project) is cleared up to a time the page must give.
  if (args.project_id.empty() && !args.clear_timestamp.IsInteger()) {
    KLOG(1) << kTag << " invalid params, clear_timestamp is null";
    // The refusal is answered as well as returned, so the page's callback gets a failure reply.
    reply.Answer(FailureReply(""));
    return false;
  }
  std::vector<std::string> ids = StringsOf(args.cid_list);
  // Type 0 takes the whole list and needs no ids. For the others the check is on the strings
  // found, so a list such as [3] is refused like an empty one.
  if (args.operation_type != 0 && ids.empty()) {
    KLOG(1) << kTag
            << " conversation_list can be empty only if the type is all "
               "selected";
    reply.Answer(FailureReply(""));
    return false;
  }
  // A project's list may come without a timestamp; the service is then sent 0.
  const uint64_t timestamp = args.clear_timestamp.AsUint64();
  KLOG(6) << kTag << " batch clear conversation, operation_type :"
          << args.operation_type
          << ", cid_list size : " << static_cast<uint64_t>(ids.size())
          << " timestamp:" << timestamp;
  // What "kProject" removes from its cache once the clear succeeded.
  Variant copy(base::variant::kVariantTypeMap);
  // Optional keys are copied when the page gave them. The list goes on as it came, while the
  // service gets just its strings.
  copy.Set("project_id", args.project_id);
  copy.Set("operation_type", args.operation_type);
  if (args.clear_timestamp.IsInteger())
    copy.Set("clear_timestamp", args.clear_timestamp);
  if (!args.cid_list.IsNull())
    copy.Set("cid_list", args.cid_list);
  service->ClearConversation(
      static_cast<OpType>(args.operation_type), static_cast<int64_t>(timestamp),
      args.project_id, std::move(ids),
      WeakCompletion<HistoryConversationBizModel, const CommonResponse*>(
          this, std::move(token),
          [reply = std::move(reply).Share(), copy = std::move(copy)](
              HistoryConversationBizModel& model,
              const CommonResponse* response) {
            model.HandleBatchClearResponse(reply, copy, response);
          }));
  return true;
}

void HistoryConversationBizModel::HandleBatchClearResponse(
    const AsyncReply::Shared& reply,
    const Variant& args,
    const CommonResponse* response) {
  if (!response)
    return;
  KLOG(6) << kTag << " batch clear conversation complete, success : "
          << Bit(response->success) << ", code : " << response->code
          << ", msg : " << response->message;
  // The page named the conversations itself, so the reply carries the outcome without lists or a
  // count.
  Variant answer(base::variant::kVariantTypeMap);
  answer.Set("suc", response->success);
  answer.Set("code", response->code);
  answer.Set("msg", response->message);
  reply.Answer(std::move(answer));
  if (!response->success)
    return;
  if (kevda::BaseModel* project = BizModelOf(ProjectMethods::kName))
    project->AsyncCall(ProjectMethods::Async::kRemoveConversationsFromCache,
                       &args, nullptr, nullptr);
}

bool HistoryConversationBizModel::OnBatchMove(BatchMoveArgs args,
                                              AsyncReply reply,
                                              Token) {
  const OpType type = OperationType();
  kevda::BaseModel* project = BizModelOf(ProjectMethods::kName);
  if (!project) {
    // The failure has been answered, so the call still counts as accepted.
    reply.Answer(FailureReply(kProjectModelMissing));
    return true;
  }
  const uint64_t timestamp = ListTimestamp();
  const uint64_t count = DeleteCount();
  Variant request(base::variant::kVariantTypeMap);
  request.Set("operation_type", static_cast<int32_t>(type));
  request.Set("source_project_id", args.source_project_id);
  request.Set("target_project_id", args.target_project_id);
  request.Set("move_timestamp", Variant(timestamp));
  request.Set("source_cids", CidArray());
  // A separate map for the log, so that the line names the two projects without the list of
  // conversation ids.
  Variant logged(base::variant::kVariantTypeMap);
  logged.Set("source_project_id", args.source_project_id);
  logged.Set("target_project_id", args.target_project_id);
  KLOG(6) << kTag << " batch move conversation operation_type : "
          << static_cast<int32_t>(type) << ", operation_conv_count : " << count
          << ", latest_update_timestamp : " << timestamp
          << ", params : " << ArgsText(&logged);
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  // Type, count and ids are captured now and used again in the completion, so the reply and the
  // cache removal describe what was moved even if the user ticks something else meanwhile.
  project->AsyncCall(
      ProjectMethods::Async::kBatchMoveConversations, &request,
      [weak, type, count, cids = CidArray(),
       reply = std::move(reply).Share()](Variant&& answer) {
        // The project model may answer after this model is released; the answer is then dropped.
        auto strong = weak.lock();
        if (!strong)
          return;
        // An answer without "success" counts as a failure.
        if (!answer.GetBoolean("success", false)) {
          Variant out(base::variant::kVariantTypeMap);
          out.Set("suc", false);
          out.Set("msg", answer.GetString("msg", ""));
          reply.Answer(std::move(out));
          return;
        }
        // For "all except listed" the ids are those that stayed behind, so the page has to read
        // operate_cid_list together with operation_type.
        const bool listed = type == OpType::kDeleteListed ||
                            type == OpType::kDeleteAllExceptListed;
        Variant out(base::variant::kVariantTypeMap);
        out.Set("suc", true);
        out.Set("msg", answer.GetString("msg", ""));
        out.Set("operate_cid_list",
                listed ? cids : Variant(base::variant::kVariantTypeArray));
        out.Set("operation_count", Variant(count));
        out.Set("operation_type", static_cast<int32_t>(type));
        const Variant& data = answer.Get("data");
        out.Set("last_reply_at", data.Get("last_reply_at"));
        out.Set("last_cid", data.Get("last_cid"));
        reply.Answer(std::move(out));
        // Looked up again instead of captured, since the pointer used for the request need not be
        // valid by now.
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

bool HistoryConversationBizModel::OnBatchFavorite(BatchFavoriteArgs args,
                                                  AsyncReply reply,
                                                  Token token) {
  const std::string project_id =
      args.project_id.IsString() ? args.project_id.AsStr() : std::string();
  const std::string agent_id =
      args.agent_id.IsString() ? args.agent_id.AsStr() : std::string();
  base::json::JsonValue body(base::json::kJsonObject);
  // The favorite's details travel as one JSON text. Its ids are the strings of the page's
  // cid_list, while the operation_count of the reply comes from the ticked selection.
  body.SetJsonObject("operate_type",
                     base::json::JsonValue(args.operate_type.AsInt32()));
  base::json::JsonValue ids(base::json::kJsonArray);
  for (const std::string& id : StringsOf(args.cid_list))
    ids.AddaJsonObject(base::json::JsonValue(id));
  body.SetJsonObject("conversation_ids", std::move(ids));
  body.SetJsonObject("favorite_timestamp",
                     base::json::JsonValue(static_cast<int64_t>(
                         util::time::GetServerTimestamp(1))));
  body.SetJsonObject("project_id", base::json::JsonValue(project_id));
  const std::string ext = body.ToStyledString();
  KLOG(6) << kTag << " BatchFavorite operate_type :"
          << static_cast<int32_t>(OperationType())
          << ", cid_list size : " << static_cast<uint64_t>(cid_set_.size())
          << " ext_body:" << ext;
  // Taken before the request, so the reply gives the count at the time of the call.
  const uint64_t count = DeleteCount();
  auto* service = kevda::QueryFavoriteBizService();
  if (!service) {
    Variant answer = FailureReply(kFavoriteServiceMissing);
    // Added to the plain failure so that the page finds the same key as in a reply from the
    // service.
    answer.Set("operation_count", Variant(count));
    reply.Answer(std::move(answer));
    return true;
  }
  service->AddFavorite(kBatchFavoriteType, agent_id, ext,
                       WeakCompletion<HistoryConversationBizModel, bool,
                                      const kevda::CommonFavoriteResult&>(
                           this, std::move(token),
                           [reply = std::move(reply).Share(), count](
                               HistoryConversationBizModel&, bool success,
                               const kevda::CommonFavoriteResult& result) {
                             KLOG(6) << "add favorite response: "
                                     << result.ToString();
                             Variant answer(base::variant::kVariantTypeMap);
                             answer.Set("suc", success);
                             answer.Set("msg", result.message);
                             answer.Set("code", result.code);
                             answer.Set("operation_count", Variant(count));
                             reply.Answer(std::move(answer));
                           }));
  return true;
}

}  // namespace tv
