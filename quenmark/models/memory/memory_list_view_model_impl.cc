/*
 * Fetches the user's memories from kMemory page by page and publishes the rows, the counts and the
 * selection as states the page observes. A handler copies the published list, changes the copy and
 * passes it to UpdateMemoryList, which recomputes the selected count and replaces the state as a
 * whole. Requests and the delete event hang on async_scope_, which OnCreate makes and OnDispose
 * drops, so kMemory is used only between the two. The selection has three parts that must agree:
 * the tick on a row, the published is_select_all, and all_select_mode_, under which memories not
 * yet loaded count as ticked.
 */
#include "quenmark/models/memory/memory_list_view_model_impl.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "quenmark/models/memory/memory_data.h"
#include "quenmark/models/memory/memory_log.h"
#include "quenmark/models/memory/memory_report.h"

#define MEMORY_LIST_LOG(level) MEMORY_LOG("memory_list_view_model_impl", level)

namespace tv::Memory {
namespace {

const char* Flag(bool value) {
  return value ? "1" : "0";
}

// A negative count becomes 0; a plain cast would turn -1 into 4294967295 and has_more would stay
// true.
uint32_t ServerCount(int32_t count) {
  return count < 0 ? 0u : static_cast<uint32_t>(count);
}

// Ids without a row in the list are ignored, so callers may pass memories that were never loaded.
// The set keeps this to one pass over the rows however many ids there are.
void RemoveIds(std::vector<Memorydata>& list,
               const std::vector<std::string>& ids) {
  std::unordered_set<std::string> gone(ids.begin(), ids.end());
  std::erase_if(
      list, [&](const Memorydata& row) { return gone.count(row.memory_id); });
}

}  // namespace

MemoryListViewModelImpl::MemoryListViewModelImpl() = default;
MemoryListViewModelImpl::~MemoryListViewModelImpl() = default;

void MemoryListViewModelImpl::OnCreate() {
  MemoryListViewModelStub::OnCreate();
  // The scope has to exist before GetMemoryList and the subscription below, since Client() refuses
  // to work without one. Dropping the old one first ends what an earlier creation still had
  // pending.
  async_scope_.reset();
  async_scope_ = std::make_unique<kevda::AsyncScope>();
  GetMemoryList("");
  InitMemoryInfoUrl();
  if (std::optional<MemoryBizModelProxy> client = Client("subscribe")) {
    client->SubscribeMemorySearchResultOnDeleteEvent(
        *async_scope_,
        [this](const MemoryBizModelStub::MemorySearchResultOnDeleteEvent& e) {
          OnMemorySearchResultDeleteEvent(e);
        });
  }
}

void MemoryListViewModelImpl::OnDispose() {
  MemoryListViewModelStub::OnDispose();
  // The pending callbacks capture this; letting go of their scope keeps a late answer from
  // changing the states. From here on Client() returns empty.
  async_scope_.reset();
  // Cleared so that a page loaded after another OnCreate does not arrive ticked.
  all_select_mode_ = false;
}

std::optional<MemoryBizModelProxy> MemoryListViewModelImpl::Client(
    const char* what) {
  // Callers dereference async_scope_ as soon as they get a client, so a non-empty return must also
  // mean that the scope exists.
  if (!async_scope_) {
    MEMORY_LIST_LOG(1) << "[memory list] " << what << " after dispose";
    return std::nullopt;
  }
  std::optional<MemoryBizModelProxy> client = MemoryBizModelProxy::Create();
  if (!client) {
    MEMORY_LIST_LOG(1) << "[memory list] " << what << ": kMemory not found";
  }
  return client;
}

// HandleLoadMore reads this state as its guard against a second request, so an answer has to set
// it back to kNone, on failure too, or further pages would be ignored.
void MemoryListViewModelImpl::SetMemoryLoading(MemoryLoadingType type) {
  MemoryLoading loading;
  loading.type = static_cast<int64_t>(type);
  memory_loading_->Set(std::move(loading));
}

void MemoryListViewModelImpl::ShowToast(MemoryToastType type,
                                        const std::string& message) {
  MemoryToast toast;
  toast.type = static_cast<int64_t>(type);
  toast.message = message;
  toast_->Set(std::move(toast));
}

// With 45 memories of which 20 are loaded: select-all gives 45; all_select_mode_ with one row
// unticked gives 45 - 1 = 44; otherwise the ticked rows are counted. It reads all_select_mode_, so
// a handler must set that flag before it calls UpdateMemoryList.
uint32_t MemoryListViewModelImpl::GetSelectedTotalCount(
    const std::vector<Memorydata>& list,
    uint32_t total,
    bool is_select_all) const {
  if (is_select_all)
    return total;
  if (all_select_mode_) {
    const auto unselected =
        std::count_if(list.begin(), list.end(),
                      [](const Memorydata& r) { return !r.is_selected; });
    return LowerCount(total, static_cast<uint64_t>(unselected));
  }
  return static_cast<uint32_t>(
      std::count_if(list.begin(), list.end(),
                    [](const Memorydata& r) { return r.is_selected; }));
}

void MemoryListViewModelImpl::UpdateMemoryList(std::vector<Memorydata> list,
                                               uint32_t total_count,
                                               bool is_select_all,
                                               bool has_more) {
  MEMORY_LIST_LOG(6) << "[memory list] update memory list, memory list size: "
                     << list.size() << ", has more: " << Flag(has_more);
  // The empty view follows the total and not the loaded rows, so it can show while a row is still
  // listed.
  empty_view_visible_->Set(total_count == 0);
  MemoryList value;
  // Counted before the list is moved into the value on the next line; afterwards there would be no
  // rows left to count.
  value.selected_total_count =
      GetSelectedTotalCount(list, total_count, is_select_all);
  value.memory_list = std::move(list);
  value.has_more = has_more;
  value.total_count = total_count;
  value.is_select_all = is_select_all;
  memory_list_->Set(std::move(value));
}

void MemoryListViewModelImpl::GetMemoryList(const std::string& last_update_id) {
  std::optional<MemoryBizModelProxy> client = Client("get memory list");
  if (!client)
    return;
  MEMORY_LIST_LOG(6) << "[memory list] get memory list, last id: "
                     << last_update_id;
  // Set only once a client is at hand. Without one no answer would come to clear it, and the page
  // would seem to load for good.
  SetMemoryLoading(last_update_id.empty() ? MemoryLoadingType::kFirstPage
                                          : MemoryLoadingType::kNextPage);
  MemoryBizModelStub::GetMemoryListArgs args;
  args.page_size = kPageSize;
  args.last_update_id = last_update_id;
  // The id is captured by value: the caller's reference may point into the published list, which
  // can be replaced before the answer arrives.
  client->GetMemoryList(*async_scope_, std::move(args))
      ->OnResult([this, last_update_id](
                     const MemoryBizModelStub::GetMemoryListResult& result) {
        OnMemoryListResult(last_update_id, result);
      });
}

void MemoryListViewModelImpl::OnMemoryListResult(
    const std::string& last_update_id,
    const MemoryBizModelStub::GetMemoryListResult& result) {
  MEMORY_LIST_LOG(6) << "[memory list] result: " << Flag(result.success)
                     << ", total_count: " << result.total_count
                     << ", memory_list size: " << result.memory_list.size()
                     << ", err msg: " << result.error.message;
  SetMemoryLoading(MemoryLoadingType::kNone);
  if (!result.success) {
    // Code -1 stands for a failed transfer, such as an HTTP 500; a refusal by the server, such as
    // body code 1001, gets the other toast. Both leave the rows and has_more as they were, so the
    // same page can be asked for again.
    ShowToast(result.error.code == -1 ? MemoryToastType::kNetworkFailed
                                      : MemoryToastType::kFailed,
              result.error.message);
    return;
  }
  const MemoryList& current = memory_list_->value();
  std::vector<Memorydata> list = current.memory_list;
  // After a select-all, later pages come in ticked. Otherwise the unticked rows that
  // GetSelectedTotalCount subtracts would include memories the user never touched.
  for (const MemoryItem& item : result.memory_list)
    list.push_back(ToMemorydata(item, all_select_mode_));
  const uint32_t total = ServerCount(result.total_count);
  // 20 rows of 45 leave more to fetch; 45 of 45 end the paging.
  const bool has_more = total != list.size();
  const bool is_select_all = current.is_select_all;
  UpdateMemoryList(std::move(list), total, is_select_all, has_more);
  // An empty id marks the first page, so opening the list reports once and scrolling does not. The
  // report carries the server's count as received, before ServerCount().
  if (last_update_id.empty()) {
    base::variant::Variant properties =
        Mv58(std::to_string(result.total_count));
    ReportMemoryEvent("OnPageMod#MemoryListPage#main_mod#null", &properties);
  }
}

void MemoryListViewModelImpl::HandleAllSelect(AllSelectArgs&&) {
  const MemoryList& current = memory_list_->value();
  // Anything short of a full selection turns into a full one: with 44 of 45 ticked, the click
  // ticks the last one rather than clearing the rest.
  const bool select = !current.is_select_all;
  MEMORY_LIST_LOG(6) << "[memory list] all select: " << Flag(select);
  std::vector<Memorydata> list = current.memory_list;
  for (Memorydata& row : list)
    row.is_selected = select;
  // Must come before UpdateMemoryList. When deselecting 20 loaded rows of 45 with the flag still
  // set, the count would be 45 - 20 = 25 instead of 0.
  all_select_mode_ = select;
  UpdateMemoryList(std::move(list), current.total_count, select,
                   current.has_more);
  ReportMemoryEvent("OnPageClick#MemoryListPage#multiple#all");
}

void MemoryListViewModelImpl::HandleSingleSelect(SingleSelectArgs&& args) {
  SingleSelect(args.memory_id);
}

void MemoryListViewModelImpl::SingleSelect(const std::string& memory_id) {
  MEMORY_LIST_LOG(6) << "[memory list] single select memory id: " << memory_id;
  const MemoryList& current = memory_list_->value();
  std::vector<Memorydata> list = current.memory_list;
  for (Memorydata& row : list) {
    // Flips the tick, so a second call with the same id undoes the first. An id that is not loaded
    // changes no row.
    if (row.memory_id == memory_id) {
      row.is_selected = !row.is_selected;
      break;
    }
  }
  bool is_all = std::all_of(list.begin(), list.end(),
                            [](const Memorydata& r) { return r.is_selected; });
  // Outside all_select_mode_ the ticks speak for loaded rows only, so the total must match as
  // well: 3 ticked rows of 3 are everything, 20 of 45 are not. Within the mode the unloaded
  // memories count as ticked already, and ticking the last unticked row completes the selection.
  if (is_all && !all_select_mode_)
    is_all = list.size() == current.total_count;
  MEMORY_LIST_LOG(6) << "[memory list] single select, is all: " << Flag(is_all);
  // The flag is set here but not cleared when a row is unticked. That is what lets "everything but
  // m7" be counted and deleted without loading the remaining pages.
  if (is_all)
    all_select_mode_ = true;
  UpdateMemoryList(std::move(list), current.total_count, is_all,
                   current.has_more);
}

void MemoryListViewModelImpl::HandleDelete(DeleteArgs&&) {
  const MemoryList& current = memory_list_->value();
  std::vector<std::string> selected;
  std::vector<std::string> unselected;
  for (const Memorydata& row : current.memory_list)
    (row.is_selected ? selected : unselected).push_back(row.memory_id);
  if (selected.empty()) {
    MEMORY_LIST_LOG(6) << "[memory list] no selected memories";
    ShowToast(MemoryToastType::kNoSelection, "");
    return;
  }
  std::optional<MemoryBizModelProxy> client = Client("delete");
  if (!client)
    return;
  SetMemoryLoading(MemoryLoadingType::kDeleting);
  // Three ways to name the same selection. Ticked rows are sent by id; a full selection is sent as
  // kDeleteAll; after a select-all with m7 unticked the request is kDeleteAllExcept with ["m7"],
  // the memories to keep, because the ids of unloaded pages are not known here.
  int32_t type = kDeleteListed;
  std::vector<std::string> ids = selected;
  if (current.is_select_all) {
    type = kDeleteAll;
  } else if (all_select_mode_) {
    type = kDeleteAllExcept;
    ids = unselected;
  }
  MEMORY_LIST_LOG(6) << "[memory list] delete, type: " << type
                     << ", size: " << selected.size();
  MemoryBizModelStub::DeleteMemoryArgs delete_args;
  delete_args.memory_ids = std::move(ids);
  delete_args.op_type = type;
  // The split made at the click travels with the callback. Ticks changed while the request runs
  // therefore do not alter which rows are removed when it succeeds.
  client->DeleteMemory(*async_scope_, std::move(delete_args))
      ->OnResult([this, selected = std::move(selected),
                  unselected = std::move(unselected),
                  type](const MemoryBizModelStub::DeleteMemoryResult& result) {
        OnDeleteResult(selected, unselected, type, result);
      });
}

void MemoryListViewModelImpl::OnDeleteResult(
    const std::vector<std::string>& selected,
    const std::vector<std::string>& unselected,
    int32_t type,
    const MemoryBizModelStub::DeleteMemoryResult& result) {
  MEMORY_LIST_LOG(6) << "[memory list] result: " << Flag(result.success)
                     << ", err msg: " << result.error.message;
  SetMemoryLoading(MemoryLoadingType::kNone);
  // On failure the rows, the ticks and the editing mode stay, so the user can try again.
  if (!result.success) {
    ShowToast(MemoryToastType::kFailed, result.error.message);
    return;
  }
  ShowToast(MemoryToastType::kDeleted, "");
  is_editing_mode_->Set(false);
  // The selection has been used up. If the flag stayed set, pages loaded later would arrive
  // ticked.
  all_select_mode_ = false;
  const MemoryList& current = memory_list_->value();
  std::vector<Memorydata> list = current.memory_list;
  if (type == kDeleteAll) {
    UpdateMemoryList({}, 0, false, false);
    return;
  }
  RemoveIds(list, selected);
  // The total drops by the number of ids sent, and unloaded pages remain to be fetched, so
  // has_more is kept.
  if (type == kDeleteListed) {
    UpdateMemoryList(std::move(list),
                     LowerCount(current.total_count, selected.size()),
                     current.is_select_all, current.has_more);
  } else {
    // What survives on the server is the list of ids that was sent to be kept, so their number is
    // the new total and no page is left. With 40 of 45 loaded and m7 unticked, the total becomes
    // 1.
    UpdateMemoryList(std::move(list), static_cast<uint32_t>(unselected.size()),
                     false, false);
  }
}

void MemoryListViewModelImpl::HandleLoadMore(LoadMoreArgs&&) {
  const MemoryList& current = memory_list_->value();
  const int64_t loading = memory_loading_->value().type;
  // A page already on its way would arrive twice and every memory of it
  // would be listed (and later deleted) twice.
  if (loading == static_cast<int64_t>(MemoryLoadingType::kFirstPage) ||
      loading == static_cast<int64_t>(MemoryLoadingType::kNextPage)) {
    MEMORY_LIST_LOG(4) << "[memory list] page loading, load more ignored";
    return;
  }
  if (!current.has_more) {
    MEMORY_LIST_LOG(3) << "[memory list] no more";
    return;
  }
  // The next request needs the last row's update_id as its cursor, and back() on an empty vector
  // is undefined.
  if (current.memory_list.empty()) {
    MEMORY_LIST_LOG(3) << "[memory list] memory_list empty";
    return;
  }
  // After rows m0 to m19 the cursor is the update_id of m19, and the answer is appended behind it.
  GetMemoryList(current.memory_list.back().update_id);
}

// Deletes one memory by id whatever is ticked. Unlike OnDeleteResult, success leaves the editing
// mode, all_select_mode_ and the other rows' ticks alone.
void MemoryListViewModelImpl::HandleSingleDelete(SingleDeleteArgs&& args) {
  std::optional<MemoryBizModelProxy> client = Client("single delete");
  if (!client)
    return;
  SetMemoryLoading(MemoryLoadingType::kDeleting);
  MEMORY_LIST_LOG(6) << "[memory list] single delete, memory id: "
                     << args.memory_id;
  MemoryBizModelStub::DeleteMemoryArgs delete_args;
  delete_args.memory_ids = {args.memory_id};
  delete_args.op_type = kDeleteListed;
  // The id is copied into the callback because args is gone by the time the answer arrives.
  client->DeleteMemory(*async_scope_, std::move(delete_args))
      ->OnResult([this, id = args.memory_id](
                     const MemoryBizModelStub::DeleteMemoryResult& result) {
        MEMORY_LIST_LOG(6) << "[memory list] single delete result: "
                           << Flag(result.success)
                           << ", err msg: " << result.error.message;
        SetMemoryLoading(MemoryLoadingType::kNone);
        if (!result.success) {
          ShowToast(MemoryToastType::kFailed, result.error.message);
          return;
        }
        ShowToast(MemoryToastType::kDeleted, "");
        const MemoryList& current = memory_list_->value();
        std::vector<Memorydata> list = current.memory_list;
        RemoveIds(list, {id});
        UpdateMemoryList(std::move(list), LowerCount(current.total_count, 1),
                         current.is_select_all, current.has_more);
      });
}

void MemoryListViewModelImpl::HandleEnterEditingModel(
    EnterEditingModelArgs&& args) {
  MEMORY_LIST_LOG(6) << "[memory list] enter editing model: "
                     << Flag(args.enable)
                     << ", selected_memory_id: " << args.selected_memory_id;
  if (args.enable) {
    // Returns before is_editing_mode_ is set, so an account without memories never enters the
    // mode.
    if (memory_list_->value().total_count == 0) {
      ShowToast(MemoryToastType::kNothingToEdit, "");
      return;
    }
    if (!args.selected_memory_id.empty()) {
      // Goes through the same toggle as a click, so the row's tick is flipped and is_select_all is
      // worked out again; a single memory in total becomes a full selection at once.
      SingleSelect(args.selected_memory_id);
      ReportMemoryEvent("OnPageClick#MemoryListPage#long_press_mod#multiple");
    } else {
      ReportMemoryEvent("OnPageClick#MemoryListPage#option#multiple");
    }
  } else {
    // Leaving the mode drops the selection. The flag goes first, since the count below would
    // otherwise be the total minus the unticked rows rather than 0.
    all_select_mode_ = false;
    const MemoryList& current = memory_list_->value();
    std::vector<Memorydata> list = current.memory_list;
    for (Memorydata& row : list)
      row.is_selected = false;
    UpdateMemoryList(std::move(list), current.total_count, false,
                     current.has_more);
    ReportMemoryEvent("OnPageClick#MemoryListPage#multiple#cancel");
  }
  is_editing_mode_->Set(args.enable);
}

void MemoryListViewModelImpl::InitMemoryInfoUrl() {
  std::optional<MemoryBizModelProxy> client = MemoryBizModelProxy::Create();
  if (!client) {
    MEMORY_LIST_LOG(3) << "init memory info url fail: model not exists!";
    return;
  }
  // This call returns the configuration directly instead of through a callback, so it needs no
  // scope. With no configuration the link state keeps its value.
  auto config = client->GetMemoryConfigDirect({});
  if (!config)
    return;
  MEMORY_LIST_LOG(6) << "init memory info url : " << config->more_info_url;
  memory_info_url_->Set(config->more_info_url);
}

void MemoryListViewModelImpl::OnMemorySearchResultDeleteEvent(
    const MemoryBizModelStub::MemorySearchResultOnDeleteEvent& event) {
  MEMORY_LIST_LOG(6) << "[memory list] search page delete memory: "
                     << event.memory_ids.size();
  const MemoryList& current = memory_list_->value();
  std::vector<Memorydata> list = current.memory_list;
  RemoveIds(list, event.memory_ids);
  // The total covers unloaded memories too, so it falls by the number of ids and not by the rows
  // removed. With 20 of 45 loaded, deleting one loaded and one unloaded memory leaves 19 rows and
  // a total of 43.
  UpdateMemoryList(std::move(list),
                   LowerCount(current.total_count, event.memory_ids.size()),
                   current.is_select_all, current.has_more);
}

}  // namespace tv::Memory
