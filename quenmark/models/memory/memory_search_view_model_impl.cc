#include "quenmark/models/memory/memory_search_view_model_impl.h"

#include <unordered_set>
#include <utility>

#include "base/threading/looper.h"
#include "quenmark/models/memory/memory_data.h"
#include "quenmark/models/memory/memory_log.h"

#define MEMORY_SEARCH_LOG(level) \
  MEMORY_LOG("memory_search_view_model_impl", level) << "memory_search > "

namespace tv::Memory {
namespace memory_search_view_model_impl_internal {
namespace {

const char* Flag(bool value) {
  return value ? "1" : "0";
}

}  // namespace
}  // namespace memory_search_view_model_impl_internal

MemorySearchViewModelImpl::MemorySearchViewModelImpl() = default;

MemorySearchViewModelImpl::~MemorySearchViewModelImpl() {
  StopTimer();
}

void MemorySearchViewModelImpl::OnCreate() {
  async_scope_.reset();
  async_scope_ = std::make_unique<kevda::AsyncScope>();
  MemorySearchViewModelStub::OnCreate();
}

void MemorySearchViewModelImpl::OnDispose() {
  MemorySearchViewModelStub::OnDispose();
  async_scope_.reset();
  ClearEnvironment();
}

std::optional<MemoryBizModelProxy> MemorySearchViewModelImpl::Client(
    const char* what) {
  if (!async_scope_) {
    MEMORY_SEARCH_LOG(1) << what << " after dispose";
    return std::nullopt;
  }
  std::optional<MemoryBizModelProxy> client = MemoryBizModelProxy::Create();
  if (!client) {
    MEMORY_SEARCH_LOG(1) << what << ": kMemory not found";
  }
  return client;
}

void MemorySearchViewModelImpl::UpdateSearchResult() {
  SearchResult value;
  value.result_list = search_results_;
  value.keyword = result_keyword_;
  search_result_->Set(std::move(value));
}

void MemorySearchViewModelImpl::ClearSearchResult() {
  search_results_.clear();
  UpdateSearchResult();
}

void MemorySearchViewModelImpl::ShowToast(MemoryToastType type,
                                          const std::string& message) {
  MemoryToast toast;
  toast.type = static_cast<int64_t>(type);
  toast.message = message;
  toast_->Set(std::move(toast));
}

void MemorySearchViewModelImpl::StopTimer() {
  if (search_timer_) {
    search_timer_->Stop();
    search_timer_.reset();
  }
}

void MemorySearchViewModelImpl::HandleSearch(SearchArgs&& args) {
  empty_view_visible_->Set(false);
  search_keyword_ = args.keyword;
  if (args.keyword.empty())
    ClearSearchResult();
  StopTimer();
  std::weak_ptr<kevda::ViewModel> weak = weak_from_this();
  search_timer_ = base::threading::CreateTimer(
      base::threading::LooperThread::MainLooper(),
      [weak, keyword = args.keyword] {
        std::shared_ptr<kevda::ViewModel> self = weak.lock();
        if (!self)
          return;
        static_cast<MemorySearchViewModelImpl*>(self.get())
            ->StartSearchProcess(keyword);
      },
      FROM_HERE);
  search_timer_->Start(kSearchDelayMs, false);
}

void MemorySearchViewModelImpl::StartSearchProcess(const std::string& keyword) {
  // The search text is the user's own: its length at level 6, the text
  // only at the debugging level.
  MEMORY_SEARCH_LOG(6) << "start search : " << keyword.size() << " characters";
  MEMORY_SEARCH_LOG(7) << "start search : " << keyword;
  error_view_visible_->Set(false);
  if (keyword.empty()) {
    ClearSearchResult();
    return;
  }
  if (!Client("search"))
    return;
  is_loading_data_->Set(true);
  ClearSearchResult();
  MemoryBizModelStub::SearchMemoryArgs args;
  args.page_size = kPageSize;
  args.keyword = keyword;
  SearchData(std::move(args));
}

void MemorySearchViewModelImpl::SearchData(
    MemoryBizModelStub::SearchMemoryArgs args) {
  if (search_cancel_token_) {
    search_cancel_token_->Cancel();
    search_cancel_token_.reset();
  }
  std::optional<MemoryBizModelProxy> client = Client("search data");
  if (!client)
    return;
  auto job = client->SearchMemory(*async_scope_, std::move(args));
  search_cancel_token_ = job->token();
  job->OnResult([this](const MemoryBizModelStub::SearchMemoryResult& result) {
    if (result.success) {
      MEMORY_SEARCH_LOG(6) << "search memory result: success";
      OnSearchResult(result.memory_list, result.search_content,
                     result.has_more);
      return;
    }
    MEMORY_SEARCH_LOG(6) << "search memory result: fail, code = "
                         << result.error.code
                         << ", msg = " << result.error.message;
    is_loading_data_->Set(false);
    if (search_result_->value().result_list.empty())
      error_view_visible_->Set(true);
  });
}

void MemorySearchViewModelImpl::OnSearchResult(
    const std::vector<MemoryItem>& items,
    const std::string& search_text,
    bool has_more) {
  has_more_data_->Set(has_more);
  std::unordered_set<std::string> returned;
  for (const MemoryItem& item : items)
    returned.insert(item.memory_id);
  std::erase_if(search_results_, [&](const Memorydata& row) {
    return returned.count(row.memory_id) > 0;
  });
  for (const MemoryItem& item : items)
    search_results_.push_back(ToMemorydata(item, false));
  result_keyword_ = search_text;
  empty_view_visible_->Set(search_results_.empty());
  UpdateSearchResult();
  is_loading_data_->Set(false);
}

void MemorySearchViewModelImpl::HandleLoadMore(LoadMoreArgs&&) {
  const bool loading = is_loading_data_->value();
  const bool has_more = has_more_data_->value();
  MEMORY_SEARCH_LOG(6) << "handle load_more, is_loading_data = "
                       << memory_search_view_model_impl_internal::Flag(loading)
                       << ", has_more = "
                       << memory_search_view_model_impl_internal::Flag(
                              has_more);
  if (loading || !has_more)
    return;
  if (!Client("load more"))
    return;
  is_loading_data_->Set(true);
  MemoryBizModelStub::SearchMemoryArgs args;
  args.page_size = kPageSize;
  args.last_update_id =
      search_results_.empty() ? "" : search_results_.back().update_id;
  args.keyword = result_keyword_;
  SearchData(std::move(args));
}

void MemorySearchViewModelImpl::HandleRefresh(RefreshArgs&&) {
  MEMORY_SEARCH_LOG(6) << "refresh";
  search_results_.clear();
  error_view_visible_->Set(false);
  UpdateSearchResult();
  if (!search_keyword_.empty())
    StartSearchProcess(search_keyword_);
}

void MemorySearchViewModelImpl::HandleDeleteMemory(DeleteMemoryArgs&& args) {
  MEMORY_SEARCH_LOG(6) << "delete memory = " << args.id;
  std::optional<MemoryBizModelProxy> client = Client("delete memory");
  if (!client)
    return;
  MemoryBizModelStub::DeleteMemoryArgs delete_args;
  delete_args.memory_ids = {args.id};
  delete_args.op_type = 3;
  client->DeleteMemory(*async_scope_, std::move(delete_args))
      ->OnResult([this, id = args.id](
                     const MemoryBizModelStub::DeleteMemoryResult& result) {
        if (!result.success) {
          MEMORY_SEARCH_LOG(6)
              << "delete memory result: fail, code = " << result.error.code
              << ", msg = " << result.error.message;
          ShowToast(MemoryToastType::kFailed, result.error.message);
          return;
        }
        MEMORY_SEARCH_LOG(6) << "delete memory result: success";
        std::erase_if(search_results_, [&](const Memorydata& row) {
          return row.memory_id == id;
        });
        UpdateSearchResult();
        if (std::optional<MemoryBizModelProxy> notify =
                MemoryBizModelProxy::Create()) {
          MemoryBizModelStub::NotifyMemorySearchResultDeletedArgs deleted;
          deleted.memory_ids = {id};
          notify->NotifyMemorySearchResultDeleted(std::move(deleted));
        } else {
          MEMORY_SEARCH_LOG(1) << "notify deleted: kMemory not found";
        }
        ShowToast(MemoryToastType::kDeleted, "");
      });
}

void MemorySearchViewModelImpl::HandleCancelSearch(CancelSearchArgs&&) {
  ClearEnvironment();
}

void MemorySearchViewModelImpl::ClearEnvironment() {
  MEMORY_SEARCH_LOG(6) << "clear env";
  StopTimer();
  if (search_cancel_token_) {
    search_cancel_token_->Cancel();
    search_cancel_token_.reset();
  }
  search_results_.clear();
  result_keyword_.clear();
  search_keyword_.clear();
  UpdateSearchResult();
}

}  // namespace tv::Memory
