/*
 * Turns the model's stub calls into calls on the kevda memory service and copies the service's
 * records back into the model's own result types. An asynchronous call takes one path: check the
 * looper, look up the service, copy the arguments, hand the call itself to a service callback, and
 * on the answer test whether it may still be delivered, convert it and finish. The service is
 * looked up anew for each call and not stored. Configuration changes travel the other way, through
 * a notification put in by OnInitialize and taken out by OnUnInitialize, and leave as an event.
 */
#include "quenmark/models/memory/memory_biz_model_impl.h"

#include <memory>
#include <utility>
#include <vector>

#include "base/cancellation_token.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/memory/memory_biz_service.h"
#include "quenmark/models/memory/memory_log.h"

// Ends in an open stream, so the caller goes on with << and closes the statement itself.
#define MEMORY_MODEL_LOG(level)                                     \
  MEMORY_LOG("quenmark/models/memory/memory_biz_model_impl", level) \
      << "[MEMORY] "

namespace tv::Memory {
namespace {

using Stub = MemoryBizModelStub;

// Service answers and the configuration notification arrive on kevda's main
// looper; a call from anywhere else is a caller's fault worth a line.
void CheckOnMainLooper(const char* what) {
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  // With no main looper there is nothing to compare with, and the check stays silent. It only
  // logs: the call goes on even from another thread.
  if (main && !base::threading::LooperThread::IsCurrentLooper(main)) {
    MEMORY_MODEL_LOG(1) << what << " called off kevda's main looper";
  }
}

const char* Flag(bool value) {
  return value ? "1" : "0";
}

// Builds new records in the order received; an empty page gives an empty vector, and the service's
// list stays as it was.
std::vector<MemoryItem> Convert(
    const std::vector<kevda::CGIMemoryItemInfo>& items) {
  std::vector<MemoryItem> out;
  out.reserve(items.size());
  for (const kevda::CGIMemoryItemInfo& item : items) {
    MemoryItem converted;
    converted.memory_id = item.memory_id;
    converted.memory_content = item.memory_content;
    // Only a service status of 2 becomes kOther; any other number counts as kNormal. Statuses 0,
    // 1, 2, 3 thus become 1, 1, 2, 1.
    converted.status = item.status == 2
                           ? static_cast<int64_t>(MemoryStatus::kOther)
                           : static_cast<int64_t>(MemoryStatus::kNormal);
    converted.update_at = item.update_at;
    converted.cid = item.cid;
    converted.msg_id = item.msg_id;
    converted.update_id = item.update_id;
    out.push_back(std::move(converted));
  }
  return out;
}

// True when the answer may reach the caller: the call was not cancelled and
// the model is still there.
template <typename Call>
bool Deliverable(const Call& call, const std::weak_ptr<kevda::Model>& weak) {
  // A call may come without a token; it then counts as not cancelled.
  if (call.token && call.token->IsCancelled())
    return false;
  // The model is only tested, not locked, since the answer callbacks do not use it. Finish empties
  // the callback, so a second answer to the same call is turned away here too.
  return !weak.expired() && call.callback;
}

// Delivers the result and uses up the call: the callback is taken out and nulled before it runs,
// so it cannot run twice. The answer lambdas are mutable because this changes the call they hold.
template <typename Call, typename Result>
void Finish(Call& call, Result&& result) {
  std::exchange(call.callback, nullptr)(std::forward<Result>(result));
}

// Without the service every asynchronous call answers at once as failed, so
// that no page waits for an answer that cannot come.
template <typename Result, typename Call>
void AnswerNoService(Call& call, const char* what) {
  MEMORY_MODEL_LOG(1) << what << ": memory service not found";
  // Without a callback the log line is all that happens.
  if (!call.callback)
    return;
  // Fields other than success and error keep their defaults. The callback runs before this
  // function returns, so the answer is given while the asynchronous call is still being started.
  Result result;
  result.success = false;
  result.error.code = MemoryBizModelImpl::kNoServiceCode;
  result.error.message = MemoryBizModelImpl::kNoServiceMessage;
  Finish(call, std::move(result));
}

}  // namespace

MemoryBizModelImpl::MemoryBizModelImpl() = default;
MemoryBizModelImpl::~MemoryBizModelImpl() = default;

void MemoryBizModelImpl::OnInitialize() {
  // The base class is set up first here and taken down last in OnUnInitialize, so this model's own
  // part runs only while the base is ready.
  MemoryBizModelStub::OnInitialize();
  MEMORY_MODEL_LOG(6) << "OnInitialize";
  CheckOnMainLooper("OnInitialize");
  kevda::MemoryBizService* service = kevda::QueryMemoryBizService();
  if (!service)
    return;
  // The service keeps the notification, so a shared pointer in it would keep the model alive for
  // as long as it stays registered. weak_from_this also needs an object already owned by a
  // shared_ptr, so this could not move into the constructor.
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  service->RegisterMemoryConfigChangeNotify(
      [weak](const kevda::GetMemoryConfigResult& config) {
        // The lock holds the model until FireEvent is done, even if its last other owner lets go
        // meanwhile.
        std::shared_ptr<kevda::Model> model = weak.lock();
        if (!model)
          return;
        auto event = std::make_unique<MemoryConfigChangedEvent>();
        event->enable = config.enable_memory;
        event->is_full = config.is_limit_reached;
        event->description = config.limit_reached_desc;
        event->more_info_url = config.jump_url;
        // The weak pointer is typed as the base kevda::Model; the cast back holds because it was
        // made from this very object.
        static_cast<MemoryBizModelImpl*>(model.get())
            ->FireEvent(kEventMemoryConfigChangedEvent, std::move(event));
      });
}

void MemoryBizModelImpl::OnUnInitialize() {
  MEMORY_MODEL_LOG(6) << "OnUnInitialize";
  // The service keeps one notification: an empty one takes this model's
  // place.
  if (kevda::MemoryBizService* service = kevda::QueryMemoryBizService())
    service->RegisterMemoryConfigChangeNotify(nullptr);
  MemoryBizModelStub::OnUnInitialize();
}

Stub::GetMemoryConfigDirectResult
MemoryBizModelImpl::OnInvokeCallGetMemoryConfigDirect(
    GetMemoryConfigDirectArgs&&) {
  GetMemoryConfigDirectResult result;
  kevda::MemoryBizService* service = kevda::QueryMemoryBizService();
  // No error is set for a missing service: the caller gets a default result, with the switch off
  // and no URL.
  if (!service)
    return result;
  kevda::GetMemoryConfigResult config = service->GetMemoryConfigDirect();
  result.enable = config.enable_memory;
  result.is_full = config.is_limit_reached;
  result.description = config.limit_reached_desc;
  result.more_info_url = config.jump_url;
  MEMORY_MODEL_LOG(6) << "get memory config, enable: " << Flag(result.enable)
                      << ", full: " << Flag(result.is_full)
                      << ", description: " << result.description
                      << ", more info url: " << result.more_info_url;
  return result;
}

// Passes the ids on as an event and does not call the memory service, so nothing is deleted here.
// The event is fired for an empty list as well.
Stub::NotifyMemorySearchResultDeletedResult
MemoryBizModelImpl::OnInvokeCallNotifyMemorySearchResultDeleted(
    NotifyMemorySearchResultDeletedArgs&& args) {
  auto event = std::make_unique<MemorySearchResultOnDeleteEvent>();
  event->memory_ids = args.memory_ids;
  FireEvent(kEventMemorySearchResultOnDeleteEvent, std::move(event));
  return {};
}

void MemoryBizModelImpl::OnInvokeAsyncCallGetMemoryList(
    kevda::AsyncCall<GetMemoryListArgs, GetMemoryListResult&&> call) {
  CheckOnMainLooper("GetMemoryList");
  kevda::MemoryBizService* service = kevda::QueryMemoryBizService();
  if (!service)
    return AnswerNoService<GetMemoryListResult>(call, "get memory list");
  MEMORY_MODEL_LOG(6) << "get memory list, page size: " << call.args.page_size
                      << " last update id: " << call.args.last_update_id;
  // Copied out first: the call is moved into the callback below, and references into call.args
  // would be left pointing at a moved-from call.
  const int page_size = call.args.page_size;
  const std::string last_update_id = call.args.last_update_id;
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  // The callback owns the call, so its token and reply callback live as long as the service keeps
  // the callback; the model is held only weakly.
  service->GetMemoryList(
      page_size, last_update_id,
      [weak, call = std::move(call)](bool success,
                                     kevda::MemoryListResult& record) mutable {
        // Tested before the conversion and the log line, so a dropped answer costs no copy and is
        // not logged as a success.
        if (!Deliverable(call, weak))
          return;
        GetMemoryListResult result;
        result.success = success;
        // Code and message are copied on success as well; whether the call failed is told by
        // success alone.
        result.error.code = record.code;
        result.error.message = record.message;
        result.has_more = record.has_more;
        // The total is the service's own number, not the size of this page: 4 items can come with
        // a total of 9.
        result.total_count = record.total_count;
        result.memory_list = Convert(record.memory_list);
        MEMORY_MODEL_LOG(6) << "get memory list success: " << Flag(success)
                            << ", size: " << result.memory_list.size();
        Finish(call, std::move(result));
      });
}

// Cancelling does not stop a deletion once it is handed over, as the token is read only when the
// answer comes back. No event is fired here either; a deletion is announced by a separate
// NotifyMemorySearchResultDeleted call.
void MemoryBizModelImpl::OnInvokeAsyncCallDeleteMemory(
    kevda::AsyncCall<DeleteMemoryArgs, DeleteMemoryResult&&> call) {
  CheckOnMainLooper("DeleteMemory");
  kevda::MemoryBizService* service = kevda::QueryMemoryBizService();
  if (!service)
    return AnswerNoService<DeleteMemoryResult>(call, "delete memory");
  MEMORY_MODEL_LOG(6) << "delete memory, ids count: "
                      << call.args.memory_ids.size()
                      << " op type: " << call.args.op_type;
  const int op_type = call.args.op_type;
  const std::vector<std::string> ids = call.args.memory_ids;
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  service->DeleteMemory(
      op_type, ids,
      [weak, call = std::move(call)](
          bool success, const kevda::DeleteMemoryResult& record) mutable {
        if (!Deliverable(call, weak))
          return;
        DeleteMemoryResult result;
        result.success = success;
        result.error.code = record.code;
        result.error.message = record.message;
        MEMORY_MODEL_LOG(6)
            << "delete memory success: " << Flag(success)
            << ", code: " << record.code << ", msg: " << record.message;
        Finish(call, std::move(result));
      });
}

void MemoryBizModelImpl::OnInvokeAsyncCallSearchMemory(
    kevda::AsyncCall<SearchMemoryArgs, SearchMemoryResult&&> call) {
  CheckOnMainLooper("SearchMemory");
  kevda::MemoryBizService* service = kevda::QueryMemoryBizService();
  if (!service)
    return AnswerNoService<SearchMemoryResult>(call, "search memory");
  // What the user searches for is theirs: release builds keep level 6, so
  // only its length is written there.
  MEMORY_MODEL_LOG(6) << "search memory, keyword length: "
                      << call.args.keyword.size()
                      << " page size: " << call.args.page_size;
  MEMORY_MODEL_LOG(7) << "search memory, keyword: " << call.args.keyword;
  // As in the list call, these copies must be taken before the call moves into the callback.
  const std::string keyword = call.args.keyword;
  const int page_size = call.args.page_size;
  const std::string last_update_id = call.args.last_update_id;
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  service->SearchMemory(
      keyword, page_size, last_update_id,
      [weak, call = std::move(call)](
          bool success, const kevda::SearchMemoryResult& record) mutable {
        if (!Deliverable(call, weak))
          return;
        SearchMemoryResult result;
        result.success = success;
        result.error.code = record.code;
        result.error.message = record.message;
        result.has_more = record.has_more;
        result.search_content = record.search_content;
        result.memory_list = Convert(record.memory_list);
        MEMORY_MODEL_LOG(6) << "search memory success: " << Flag(success)
                            << ", size: " << result.memory_list.size();
        Finish(call, std::move(result));
      });
}

void MemoryBizModelImpl::OnInvokeAsyncCallGetMemoryConfig(
    kevda::AsyncCall<GetMemoryConfigArgs, GetMemoryConfigResult&&> call) {
  CheckOnMainLooper("GetMemoryConfig");
  kevda::MemoryBizService* service = kevda::QueryMemoryBizService();
  if (!service)
    return AnswerNoService<GetMemoryConfigResult>(call, "get memory config");
  MEMORY_MODEL_LOG(6) << "get memory config";
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  service->GetMemoryConfig(
      [weak, call = std::move(call)](
          bool success, const kevda::GetMemoryConfigResult& record) mutable {
        if (!Deliverable(call, weak))
          return;
        GetMemoryConfigResult result;
        result.success = success;
        result.error.code = record.code;
        result.error.message = record.message;
        // The four values are copied even when the request failed, so a reader has to look at
        // success before using them.
        result.enable = record.enable_memory;
        result.is_full = record.is_limit_reached;
        result.description = record.limit_reached_desc;
        result.more_info_url = record.jump_url;
        MEMORY_MODEL_LOG(6) << "get memory config success: " << Flag(success)
                            << ", enable: " << Flag(result.enable)
                            << ", full: " << Flag(result.is_full);
        Finish(call, std::move(result));
      });
}

// The answer carries only success and error. The configuration that results reaches the pages
// through the notification set up in OnInitialize, as an event.
void MemoryBizModelImpl::OnInvokeAsyncCallUpdateMemoryConfig(
    kevda::AsyncCall<UpdateMemoryConfigArgs, UpdateMemoryConfigResult&&> call) {
  CheckOnMainLooper("UpdateMemoryConfig");
  kevda::MemoryBizService* service = kevda::QueryMemoryBizService();
  if (!service) {
    return AnswerNoService<UpdateMemoryConfigResult>(call,
                                                     "update memory config");
  }
  MEMORY_MODEL_LOG(6) << "update memory config, enable: "
                      << Flag(call.args.enable);
  const bool enable = call.args.enable;
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  service->UpdateMemoryConfig(
      enable,
      [weak, call = std::move(call)](
          bool success, const kevda::UpdateMemoryConfigResult& record) mutable {
        if (!Deliverable(call, weak))
          return;
        UpdateMemoryConfigResult result;
        result.success = success;
        result.error.code = record.code;
        result.error.message = record.message;
        MEMORY_MODEL_LOG(6)
            << "update memory config success: " << Flag(success)
            << ", code: " << record.code << ", msg: " << record.message;
        Finish(call, std::move(result));
      });
}

}  // namespace tv::Memory
