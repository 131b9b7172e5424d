/*
 * Drives the memory list view model through its actions on the real runtime, with the API peer
 * answering its requests. A test scripts the reply for a path, sends an action on the main looper,
 * waits until loading is back to 0, then checks the published states, the requests the peer
 * received and the log. The reply has to be scripted before the action, because the request leaves
 * at once. States are touched on the main looper only, through Act(), List() and Read().
 */
#include "quenmark/models/memory/memory_list_view_model_impl.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenmark/models/memory/memory_fixture_for_test.h"

namespace tv::Memory {
namespace {

using test::JsonValue;
using test::ListData;
using test::Memories;
using test::OnMain;
using test::Reply;
using test::WaitOnMain;
using Vm = MemoryListViewModelStub;

// Reads the states the page observes and runs the page's creation.
class ListProbe : public MemoryListViewModelImpl {
 public:
  const MemoryList& list() const { return memory_list_->value(); }
  int64_t loading() const { return memory_loading_->value().type; }
  const MemoryToast& toast() const { return toast_->value(); }
  bool editing() const { return is_editing_mode_->value(); }
  bool empty_view() const { return empty_view_visible_->value(); }
  const std::string& info_url() const { return memory_info_url_->value(); }
  // OnCreate and OnDispose are protected, so the probe opens them to the tests, which decide when
  // the page starts and ends.
  void Create() { OnCreate(); }
  void Dispose() { OnDispose(); }
};

std::vector<std::string> Ids(const MemoryList& list) {
  std::vector<std::string> ids;
  for (const Memorydata& row : list.memory_list)
    ids.push_back(row.memory_id);
  return ids;
}

class MemoryListViewModelTest : public test::MemoryRuntimeTest {
 protected:
  explicit MemoryListViewModelTest(bool bind = true)
      : test::MemoryRuntimeTest(bind) {}
  // Runs before the base destructor, so the view model and its scope are released on the main
  // looper while the runtime is still up.
  ~MemoryListViewModelTest() override {
    OnMain([&] { vm_.reset(); });
  }

  // Opens the page on a first page of `first` memories out of `total`.
  void Open(int first, int total) {
    // Scripted first, because Create() asks for the first page right away.
    Script(test::kListPath, Reply(ListData(Memories(0, first), total)));
    OnMain([&] {
      vm_ = std::make_shared<ListProbe>();
      vm_->Create();
    });
    Settle();
  }
  // Waits until nothing loads or deletes any more.
  void Settle() {
    // 0 is MemoryLoadingType::kNone. Act() returns after the handler has run, so a request it
    // started has already set a non-zero type and this cannot pass too early.
    EXPECT_TRUE(WaitOnMain([&] { return vm_->loading() == 0; }))
        << env_.log().Text();
  }
  template <typename Args>
  void Act(int32_t action, Args args) {
    // Capturing by reference works because OnMain() waits for the work to finish.
    OnMain([&] { vm_->Handle(action, std::move(args)); });
  }
  void Select(const std::string& id) {
    Vm::SingleSelectArgs args;
    args.memory_id = id;
    Act(Vm::kActionSingleSelect, std::move(args));
  }
  // Returns a copy made on the main looper, so a test can compare it while the view model goes on
  // publishing.
  MemoryList List() {
    MemoryList out;
    OnMain([&] { out = vm_->list(); });
    return out;
  }
  // For getters that return by value. Those returning a reference, such as toast() and info_url(),
  // are read inside OnMain() instead.
  template <typename T>
  T Read(T (ListProbe::*getter)() const) {
    T out{};
    OnMain([&] { out = ((*vm_).*getter)(); });
    return out;
  }

  std::shared_ptr<ListProbe> vm_;
};

TEST_F(MemoryListViewModelTest, FirstPageReportsAndLaterPagesAppend) {
  // 20 of 45 loaded: 20 differs from 45, so has_more is true.
  Open(20, 45);
  MemoryList list = List();
  EXPECT_EQ(list.memory_list.size(), 20u);
  EXPECT_TRUE(list.has_more);
  EXPECT_EQ(list.total_count, 45u);
  EXPECT_FALSE(Read(&ListProbe::empty_view));
  OnMain([&] { EXPECT_EQ(vm_->info_url(), "https://x.test/m"); });
  auto first = RequestsTo(test::kListPath);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["pageSize"].AsInteger(), 20);
  EXPECT_EQ(first[0]["lastUpdateId"].AsString(), "");

  // The new script replaces the first page's reply for the same path, so the next LoadMore gets
  // m20 to m39.
  Script(test::kListPath, Reply(ListData(Memories(20, 40), 45)));
  Act(Vm::kActionLoadMore, Vm::LoadMoreArgs());
  Settle();
  Script(test::kListPath, Reply(ListData(Memories(40, 45), 45)));
  Act(Vm::kActionLoadMore, Vm::LoadMoreArgs());
  Settle();
  list = List();
  ASSERT_EQ(list.memory_list.size(), 45u);
  EXPECT_FALSE(list.has_more);
  EXPECT_EQ(list.memory_list[44].memory_id, "m44");
  auto pages = RequestsTo(test::kListPath);
  ASSERT_EQ(pages.size(), 3u);
  // The cursor is the update id of the last row loaded so far: m19 after one page, m39 after two.
  EXPECT_EQ(pages[1]["lastUpdateId"].AsString(), "u-m19");
  EXPECT_EQ(pages[2]["lastUpdateId"].AsString(), "u-m39");
  // Only the first page reports; a further LoadMore sends nothing.
  EXPECT_EQ(Reports(),
            (std::vector<std::string>{
                R"(OnPageMod#MemoryListPage#main_mod#null {"MV58":"45"})"}));
  Act(Vm::kActionLoadMore, Vm::LoadMoreArgs());
  OnMain([] {});
  // Still three requests: with 45 of 45 rows has_more is false and the handler stops before it
  // needs a client.
  EXPECT_EQ(RequestsTo(test::kListPath).size(), 3u);
  EXPECT_EQ(Logged("[memory list] no more"), 1u);
}

TEST_F(MemoryListViewModelTest, LoadMoreWhileAPageLoadsSendsNothing) {
  Open(20, 45);
  JsonValue slow = Reply(ListData(Memories(20, 40), 45));
  // The delay keeps the first LoadMore unanswered while the second one arrives.
  slow.SetJsonObject("delay_ms", 400);
  Script(test::kListPath, slow);
  Act(Vm::kActionLoadMore, Vm::LoadMoreArgs());
  // 2 is kNextPage, one of the two types that make HandleLoadMore turn a request away.
  EXPECT_EQ(Read(&ListProbe::loading), 2);
  Act(Vm::kActionLoadMore, Vm::LoadMoreArgs());
  Settle();
  MemoryList list = List();
  // 40 rows and not 60: a second request would have appended m20 to m39 twice.
  EXPECT_EQ(list.memory_list.size(), 40u);
  EXPECT_EQ(RequestsTo(test::kListPath).size(), 2u);
  EXPECT_EQ(Logged("load more ignored"), 1u);
}

TEST_F(MemoryListViewModelTest, FailedPageShowsToastAndKeepsRows) {
  Open(20, 45);
  // HTTP status 500 with body code 0, so the failure comes from the transfer and not from the
  // server's own code.
  Script(test::kListPath, Reply(ListData({}, 0), 0, 500));
  Act(Vm::kActionLoadMore, Vm::LoadMoreArgs());
  Settle();
  MemoryToast toast;
  OnMain([&] { toast = vm_->toast(); });
  EXPECT_EQ(toast.type, static_cast<int64_t>(MemoryToastType::kNetworkFailed));
  EXPECT_EQ(toast.message, "network error");
  EXPECT_EQ(List().memory_list.size(), 20u);
  // A body code other than -1 is the other toast.
  Script(test::kListPath, Reply(ListData({}, 0), 1001));
  // The failed page left has_more and the last row alone, so the same request goes out again and
  // now meets body code 1001.
  Act(Vm::kActionLoadMore, Vm::LoadMoreArgs());
  Settle();
  OnMain([&] { toast = vm_->toast(); });
  EXPECT_EQ(toast.type, static_cast<int64_t>(MemoryToastType::kFailed));
  EXPECT_EQ(List().memory_list.size(), 20u);
}

TEST_F(MemoryListViewModelTest, AllSelectThenDeselectOneDeletesAllExceptIt) {
  Open(20, 45);
  Act(Vm::kActionAllSelect, Vm::AllSelectArgs());
  MemoryList list = List();
  EXPECT_TRUE(list.is_select_all);
  // The count is the total of 45 although 20 rows are loaded.
  EXPECT_EQ(list.selected_total_count, 45u);
  // The next page arrives selected.
  Script(test::kListPath, Reply(ListData(Memories(20, 40), 45)));
  Act(Vm::kActionLoadMore, Vm::LoadMoreArgs());
  Settle();
  list = List();
  ASSERT_EQ(list.memory_list.size(), 40u);
  // Row 39 came with the second page, after the select-all, and was ticked on arrival.
  EXPECT_TRUE(list.memory_list[39].is_selected);
  Select("m7");
  list = List();
  EXPECT_FALSE(list.is_select_all);
  // 45 - 1: the five memories still unloaded count as selected.
  EXPECT_EQ(list.selected_total_count, 44u);
  Script(test::kDeletePath, Reply(JsonValue(base::json::kJsonObject)));
  Act(Vm::kActionDelete, Vm::DeleteArgs());
  Settle();
  auto deletes = RequestsTo(test::kDeletePath);
  ASSERT_EQ(deletes.size(), 1u);
  // 2 is kDeleteAllExcept, so the id list names the memory to keep, not those to delete.
  EXPECT_EQ(deletes[0]["deleteOp"].AsInteger(), 2);
  EXPECT_EQ(deletes[0]["memoryIdList"].ToCompactString(), R"(["m7"])");
  list = List();
  EXPECT_EQ(Ids(list), std::vector<std::string>{"m7"});
  // The kept memory is all that remains. The five unloaded ones went too, hence no further page.
  EXPECT_EQ(list.total_count, 1u);
  EXPECT_FALSE(list.has_more);
  EXPECT_FALSE(Read(&ListProbe::editing));
}

TEST_F(MemoryListViewModelTest, SelectingEveryMemoryDeletesAll) {
  Open(3, 3);
  Vm::EnterEditingModelArgs enter;
  enter.enable = true;
  // Entering with an id ticks that row, so m0 is selected before the two clicks below.
  enter.selected_memory_id = "m0";
  Act(Vm::kActionEnterEditingModel, std::move(enter));
  EXPECT_TRUE(Read(&ListProbe::editing));
  Select("m1");
  // Two of three rows are ticked, so this is not yet a full selection.
  EXPECT_FALSE(List().is_select_all);
  Select("m2");
  // The third tick makes the rows ticked and the total both 3, which switches to select-all
  // without the AllSelect action.
  EXPECT_TRUE(List().is_select_all);
  Script(test::kDeletePath, Reply(JsonValue(base::json::kJsonObject)));
  Act(Vm::kActionDelete, Vm::DeleteArgs());
  Settle();
  auto deletes = RequestsTo(test::kDeletePath);
  ASSERT_EQ(deletes.size(), 1u);
  // 1 is kDeleteAll, chosen although the rows were ticked one by one.
  EXPECT_EQ(deletes[0]["deleteOp"].AsInteger(), 1);
  MemoryList list = List();
  EXPECT_TRUE(list.memory_list.empty());
  EXPECT_EQ(list.total_count, 0u);
  EXPECT_TRUE(Read(&ListProbe::empty_view));
  std::vector<std::string> reports = Reports();
  // The first page's report and the long press; ticking rows and deleting report nothing.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1],
            "OnPageClick#MemoryListPage#long_press_mod#multiple {}");
}

TEST_F(MemoryListViewModelTest, SingleDeleteKeepsTheEditingMode) {
  Open(3, 10);
  Vm::EnterEditingModelArgs enter;
  enter.enable = true;
  // No id is given, so the mode starts with nothing ticked, which the last step of this test
  // relies on.
  Act(Vm::kActionEnterEditingModel, std::move(enter));
  Script(test::kDeletePath, Reply(JsonValue(base::json::kJsonObject)));
  Vm::SingleDeleteArgs one;
  one.memory_id = "m1";
  Act(Vm::kActionSingleDelete, std::move(one));
  Settle();
  auto deletes = RequestsTo(test::kDeletePath);
  ASSERT_EQ(deletes.size(), 1u);
  // 3 is kDeleteListed, sent with the one id.
  EXPECT_EQ(deletes[0]["deleteOp"].AsInteger(), 3);
  MemoryList list = List();
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"m0", "m2"}));
  // 10 - 1: the total counts the seven unloaded memories as well, while two rows stay listed.
  EXPECT_EQ(list.total_count, 9u);
  EXPECT_TRUE(Read(&ListProbe::editing));
  OnMain([&] {
    EXPECT_EQ(vm_->toast().type,
              static_cast<int64_t>(MemoryToastType::kDeleted));
  });
  // Delete with nothing ticked sends nothing.
  Act(Vm::kActionDelete, Vm::DeleteArgs());
  OnMain([&] {
    EXPECT_EQ(vm_->toast().type,
              static_cast<int64_t>(MemoryToastType::kNoSelection));
  });
  // Still the one request from the single delete: an empty selection ends in a toast before a
  // client is made.
  EXPECT_EQ(RequestsTo(test::kDeletePath).size(), 1u);
}

TEST_F(MemoryListViewModelTest, SearchPageDeletionLowersTheTotalDownToZero) {
  Open(2, 2);
  MemoryBizModelProxy client = Client();
  // Sends the notice through kMemory, so the view model receives it by its subscription and not by
  // a direct call.
  auto notify = [&](std::vector<std::string> ids) {
    OnMain([&] {
      MemoryBizModelStub::NotifyMemorySearchResultDeletedArgs args;
      args.memory_ids = std::move(ids);
      client.NotifyMemorySearchResultDeleted(std::move(args));
    });
  };
  // One loaded and one not loaded.
  notify({"m0", "elsewhere"});
  MemoryList list = List();
  EXPECT_EQ(Ids(list), std::vector<std::string>{"m1"});
  // 2 - 2 = 0, since both ids lower the total, although only m0 had a row and m1 is still listed.
  EXPECT_EQ(list.total_count, 0u);
  // More than the total holds: the count stops at 0 and does not wrap.
  Act(Vm::kActionAllSelect, Vm::AllSelectArgs());
  notify({"x", "y", "z"});
  list = List();
  // Three ids taken from a total of 0; without the stop in LowerCount the count would be
  // 4294967293.
  EXPECT_EQ(list.total_count, 0u);
  EXPECT_LE(list.selected_total_count, 1u);
  EXPECT_TRUE(Read(&ListProbe::empty_view));
}

TEST_F(MemoryListViewModelTest, EnteringEditingOnAnEmptyAccountShowsToast) {
  Open(0, 0);
  EXPECT_TRUE(Read(&ListProbe::empty_view));
  Vm::EnterEditingModelArgs enter;
  enter.enable = true;
  Act(Vm::kActionEnterEditingModel, std::move(enter));
  // The mode must stay off, as the handler returns with the toast before it sets the state.
  EXPECT_FALSE(Read(&ListProbe::editing));
  OnMain([&] {
    EXPECT_EQ(vm_->toast().type,
              static_cast<int64_t>(MemoryToastType::kNothingToEdit));
  });
}

TEST_F(MemoryListViewModelTest, ResultsAfterDisposeChangeNothing) {
  Open(20, 45);
  JsonValue slow = Reply(ListData(Memories(20, 40), 45));
  slow.SetJsonObject("delay_ms", 300);
  Script(test::kListPath, slow);
  // Opening the page has already logged one answer, so the wait below looks for a count above this
  // one.
  const size_t answered = Logged(test::kListAnswered);
  Act(Vm::kActionLoadMore, Vm::LoadMoreArgs());
  // Disposed while the delayed answer is still on its way, so the callback is dropped with its
  // scope.
  OnMain([&] { vm_->Dispose(); });
  // Makes sure the second request really left; otherwise the unchanged rows would prove nothing.
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return RequestsTo(test::kListPath).size() == 2; }, 20000));
  // The second page's answer came back, and what it posted has run.
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return Logged(test::kListAnswered) > answered; }, 20000));
  ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(
      base::threading::LooperThread::MainLooper()));
  // 20 rows and not 40: the answer reached the service but not the view model.
  EXPECT_EQ(List().memory_list.size(), 20u);
  // An action after dispose is refused, not a crash.
  Act(Vm::kActionLoadMore, Vm::LoadMoreArgs());
  Act(Vm::kActionAllSelect, Vm::AllSelectArgs());
  Vm::SingleDeleteArgs one;
  one.memory_id = "m1";
  // Goes straight to Client(), which finds no scope and writes the line counted below.
  Act(Vm::kActionSingleDelete, std::move(one));
  EXPECT_GE(Logged("after dispose"), 1u);
}

class MemoryListUnboundTest : public MemoryListViewModelTest {
 protected:
  // Passes false so that neither kMemory nor the view models are bound; the signed-in user and the
  // peer are there as usual.
  MemoryListUnboundTest() : MemoryListViewModelTest(false) {}
};

TEST_F(MemoryListUnboundTest, WithoutKMemoryEveryUseIsLoggedAndStatesStay) {
  OnMain([&] {
    vm_ = std::make_shared<ListProbe>();
    vm_->Create();
  });
  // GetMemoryList gives up before it sets a loading type, so the page does not hang in a loading
  // state.
  EXPECT_EQ(Read(&ListProbe::loading), 0);
  Act(Vm::kActionAllSelect, Vm::AllSelectArgs());
  // With no rows this ends at the empty selection and never looks for kMemory, so it adds nothing
  // to the count below.
  Act(Vm::kActionDelete, Vm::DeleteArgs());
  Vm::SingleDeleteArgs one;
  one.memory_id = "m1";
  Act(Vm::kActionSingleDelete, std::move(one));
  EXPECT_EQ(Read(&ListProbe::loading), 0);
  // Creation alone logs it twice, for the first page and for the subscription; the single delete
  // adds another.
  EXPECT_GE(Logged("kMemory not found"), 2u);
  // The link lookup makes its own client and has its own log line, written once by creation.
  EXPECT_EQ(Logged("init memory info url fail: model not exists!"), 1u);
}

}  // namespace
}  // namespace tv::Memory
