#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenmark/models/memory/memory_config_view_model_impl.h"
#include "quenmark/models/memory/memory_fixture_for_test.h"
#include "quenmark/models/memory/memory_list_view_model_impl.h"
#include "quenmark/models/memory/memory_search_view_model_impl.h"

namespace tv::Memory {
namespace memory_search_and_config_view_models_test {
namespace {

using test::ConfigData;
using test::JsonValue;
using test::ListData;
using test::Memories;
using test::OnMain;
using test::Reply;
using test::SearchData;
using test::WaitOnMain;
using Search = MemorySearchViewModelStub;
using Config = MemoryConfigViewModelStub;

class SearchProbe : public MemorySearchViewModelImpl {
 public:
  const SearchResult& result() const { return search_result_->value(); }
  bool loading() const { return is_loading_data_->value(); }
  bool empty_view() const { return empty_view_visible_->value(); }
  bool error_view() const { return error_view_visible_->value(); }
  const MemoryToast& toast() const { return toast_->value(); }
  void Create() { OnCreate(); }
  void Dispose() { OnDispose(); }
};

class ListProbe : public MemoryListViewModelImpl {
 public:
  const MemoryList& list() const { return memory_list_->value(); }
  int64_t loading() const { return memory_loading_->value().type; }
  void Create() { OnCreate(); }
};

class ConfigProbe : public MemoryConfigViewModelImpl {
 public:
  const MemoryConfigResult& config() const { return config_result_->value(); }
  bool loading() const { return is_loading_->value(); }
  void Create() { OnCreate(); }
  void Dispose() { OnDispose(); }
};

std::vector<std::string> Ids(const std::vector<Memorydata>& rows) {
  std::vector<std::string> ids;
  for (const Memorydata& row : rows)
    ids.push_back(row.memory_id);
  return ids;
}

class MemorySearchViewModelTest : public test::MemoryRuntimeTest {
 protected:
  MemorySearchViewModelTest() {
    OnMain([&] {
      vm_ = std::make_shared<SearchProbe>();
      vm_->Create();
    });
  }
  ~MemorySearchViewModelTest() override {
    OnMain([&] {
      vm_.reset();
      list_.reset();
    });
  }
  void SearchFor(const std::string& keyword) {
    Search::SearchArgs args;
    args.keyword = keyword;
    starts_before_ = Logged(kSearchStarted);
    search_pending_ = true;
    OnMain([&] { vm_->Handle(Search::kActionSearch, std::move(args)); });
  }
  template <typename Args>
  void Act(int32_t action, Args args) {
    OnMain([&] { vm_->Handle(action, std::move(args)); });
  }
  // Waits until the search page has its answer.
  void Settle() {
    // A search starts once its delay has passed (it says so, and is loading
    // from then on).
    if (search_pending_) {
      EXPECT_TRUE(base::threading::test::WaitUntil(
          [&] { return Logged(kSearchStarted) > starts_before_; }, 20000))
          << env_.log().Text();
      search_pending_ = false;
    }
    EXPECT_TRUE(WaitOnMain([&] { return !vm_->loading(); }))
        << env_.log().Text();
  }
  // Waits until the service has had `count` search answers in all, then
  // lets the main looper run what they posted.
  void AwaitSearchAnswers(size_t count) {
    ASSERT_TRUE(base::threading::test::WaitUntil(
        [&] { return Logged(test::kSearchAnswered) >= count; }, 20000))
        << env_.log().Text();
    ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(
        base::threading::LooperThread::MainLooper()));
  }
  std::vector<std::string> Shown() {
    std::vector<std::string> ids;
    OnMain([&] { ids = Ids(vm_->result().result_list); });
    return ids;
  }

  static constexpr char kSearchStarted[] = "start search : ";
  std::shared_ptr<SearchProbe> vm_;
  std::shared_ptr<ListProbe> list_;
  size_t starts_before_ = 0;
  bool search_pending_ = false;
};

TEST_F(MemorySearchViewModelTest, KeysWithinTheDelaySendOneSearch) {
  std::vector<test::ServerMemory> found = Memories(0, 20);
  Script(test::kSearchPath, Reply(SearchData(found, "abc")));
  SearchFor("a");
  SearchFor("ab");
  SearchFor("abc");
  Settle();
  auto searches = RequestsTo(test::kSearchPath);
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0]["searchContent"].AsString(), "abc");
  EXPECT_EQ(searches[0]["pageSize"].AsInteger(), 20);
  EXPECT_EQ(Shown().size(), 20u);
  OnMain([&] { EXPECT_EQ(vm_->result().keyword, "abc"); });
  // The search text stays out of the information lines.
  EXPECT_EQ(Logged("start search : abc"), 0u);
}

TEST_F(MemorySearchViewModelTest, ALaterSearchCancelsTheEarlierOne) {
  JsonValue slow = Reply(SearchData(Memories(0, 2), "first"));
  slow.SetJsonObject("delay_ms", 700);
  Script(test::kSearchPath, slow);
  const size_t answered = Logged(test::kSearchAnswered);
  SearchFor("first");
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return RequestsTo(test::kSearchPath).size() == 1; }, 20000));
  Script(test::kSearchPath, Reply(SearchData(Memories(5, 6), "second")));
  SearchFor("second");
  Settle();
  // The first answer arrives later and is dropped.
  AwaitSearchAnswers(answered + 2);
  EXPECT_EQ(Shown(), std::vector<std::string>{"m5"});
  OnMain([&] { EXPECT_EQ(vm_->result().keyword, "second"); });
}

TEST_F(MemorySearchViewModelTest, ARepeatedMemoryIsListedOnceAtItsNewPlace) {
  // A full page means more may follow.
  Script(test::kSearchPath, Reply(SearchData(Memories(0, 20), "tea")));
  SearchFor("tea");
  Settle();
  std::vector<test::ServerMemory> next = Memories(20, 22);
  next.push_back({"m5", "memory 5"});
  Script(test::kSearchPath, Reply(SearchData(next, "tea")));
  Act(Search::kActionLoadMore, Search::LoadMoreArgs());
  Settle();
  auto searches = RequestsTo(test::kSearchPath);
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[1]["lastUpdateId"].AsString(), "u-m19");
  EXPECT_EQ(searches[1]["searchContent"].AsString(), "tea");
  std::vector<std::string> expected;
  for (int i = 0; i < 22; ++i) {
    if (i != 5)
      expected.push_back("m" + std::to_string(i));
  }
  expected.push_back("m5");
  EXPECT_EQ(Shown(), expected);
  // The short page said there is no more: LoadMore sends nothing.
  Act(Search::kActionLoadMore, Search::LoadMoreArgs());
  OnMain([] {});
  EXPECT_EQ(RequestsTo(test::kSearchPath).size(), 2u);
}

TEST_F(MemorySearchViewModelTest, FailedFirstPageShowsTheErrorView) {
  Script(test::kSearchPath, Reply(SearchData({}, "x"), 0, 500));
  SearchFor("x");
  Settle();
  OnMain([&] {
    EXPECT_TRUE(vm_->error_view());
    EXPECT_FALSE(vm_->loading());
  });
  // A search that finds nothing shows the empty view.
  Script(test::kSearchPath, Reply(SearchData({}, "y")));
  SearchFor("y");
  Settle();
  OnMain([&] {
    EXPECT_FALSE(vm_->error_view());
    EXPECT_TRUE(vm_->empty_view());
    EXPECT_TRUE(vm_->result().result_list.empty());
  });
}

TEST_F(MemorySearchViewModelTest, CancelDuringARequestEmptiesAndDropsIt) {
  JsonValue slow = Reply(SearchData(Memories(0, 2), "tea"));
  slow.SetJsonObject("delay_ms", 500);
  Script(test::kSearchPath, slow);
  const size_t answered = Logged(test::kSearchAnswered);
  SearchFor("tea");
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return RequestsTo(test::kSearchPath).size() == 1; }, 20000));
  Act(Search::kActionCancelSearch, Search::CancelSearchArgs());
  // The answer still comes back to the service, and goes no further.
  AwaitSearchAnswers(answered + 1);
  EXPECT_TRUE(Shown().empty());
  OnMain([&] { EXPECT_TRUE(vm_->result().keyword.empty()); });
}

TEST_F(MemorySearchViewModelTest, DeletingAResultRemovesItFromTheListPage) {
  Script(test::kListPath, Reply(ListData(Memories(0, 5), 5)));
  OnMain([&] {
    list_ = std::make_shared<ListProbe>();
    list_->Create();
  });
  ASSERT_TRUE(WaitOnMain([&] { return list_->loading() == 0; }));
  Script(test::kSearchPath, Reply(SearchData(Memories(2, 4), "tea")));
  SearchFor("tea");
  Settle();
  Script(test::kDeletePath, Reply(JsonValue(base::json::kJsonObject)));
  Search::DeleteMemoryArgs del;
  del.id = "m3";
  Act(Search::kActionDeleteMemory, std::move(del));
  ASSERT_TRUE(
      WaitOnMain([&] { return vm_->result().result_list.size() == 1; }));
  EXPECT_EQ(Shown(), std::vector<std::string>{"m2"});
  OnMain([&] {
    EXPECT_EQ(Ids(list_->list().memory_list),
              (std::vector<std::string>{"m0", "m1", "m2", "m4"}));
    EXPECT_EQ(list_->list().total_count, 4u);
    EXPECT_EQ(vm_->toast().type,
              static_cast<int64_t>(MemoryToastType::kDeleted));
  });
  auto deletes = RequestsTo(test::kDeletePath);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0]["deleteOp"].AsInteger(), 3);
}

TEST_F(MemorySearchViewModelTest, APendingTimerAfterDisposeDoesNothing) {
  // The search's delay falls due by this clock: the case moves time on.
  base::threading::test::ManualClock clock;
  Script(test::kSearchPath, Reply(SearchData(Memories(0, 2), "tea")));
  SearchFor("tea");
  OnMain([&] { vm_->Dispose(); });
  // Past the time the search would have started at; a start would have
  // asked the service on the main looper then, and sent the request.
  clock.Advance(
      std::chrono::milliseconds(2 * MemorySearchViewModelImpl::kSearchDelayMs));
  ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(
      base::threading::LooperThread::MainLooper()));
  EXPECT_EQ(Logged("SearchMemory url: "), 0u);
  EXPECT_TRUE(RequestsTo(test::kSearchPath).empty());
}

class MemoryConfigViewModelTest : public test::MemoryRuntimeTest {
 protected:
  void Open() {
    OnMain([&] {
      vm_ = std::make_shared<ConfigProbe>();
      vm_->Create();
    });
  }
  ~MemoryConfigViewModelTest() override {
    OnMain([&] { vm_.reset(); });
  }
  void Click() {
    OnMain([&] {
      vm_->Handle(Config::kActionOpenSwitch, Config::OpenSwitchArgs());
    });
  }
  std::shared_ptr<ConfigProbe> vm_;
};

TEST_F(MemoryConfigViewModelTest, CreationShowsTheHeldSwitchAndReports) {
  Open();
  OnMain([&] {
    EXPECT_TRUE(vm_->config().enable);
    EXPECT_EQ(vm_->config().more_info_url, "https://x.test/m");
    EXPECT_FALSE(vm_->loading());
  });
  EXPECT_EQ(Reports(),
            (std::vector<std::string>{
                R"(OnPageMod#MemoryManagePage#main_mod#null {"MV58":"1"})"}));
}

TEST_F(MemoryConfigViewModelTest, TwoClicksSendTheSameRequestTwice) {
  Open();
  // Held so that neither answer arrives between the clicks.
  JsonValue slow = Reply(JsonValue(base::json::kJsonObject));
  slow.SetJsonObject("delay_ms", 300);
  Script(test::kUpdatePath, slow);
  Click();
  Click();
  OnMain([&] { EXPECT_TRUE(vm_->loading()); });
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return RequestsTo(test::kUpdatePath).size() == 2; }, 20000));
  for (const JsonValue& body : RequestsTo(test::kUpdatePath))
    EXPECT_TRUE(body["closeMemorySwitch"].AsBoolean());
  ASSERT_TRUE(WaitOnMain([&] { return !vm_->loading(); }));
  OnMain([&] { EXPECT_FALSE(vm_->config().enable); });
  std::vector<std::string> reports = Reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(
      reports[1],
      R"(OnPageClick#MemoryManagePage#main_mod#memory_switch {"MV58":"0"})");
  EXPECT_EQ(reports[2], reports[1]);
}

TEST_F(MemoryConfigViewModelTest, FailedSwitchRequestFreesTheSwitch) {
  Open();
  Script(test::kUpdatePath, Reply(JsonValue(base::json::kJsonObject), 0, 500));
  int published = 0;
  OnMain([&] {
    vm_->ObserveDataStructState(
        Config::kStateConfigResult,
        [&](std::shared_ptr<kevda::TypedDataStruct>) { ++published; });
  });
  Click();
  ASSERT_TRUE(WaitOnMain([&] { return !vm_->loading(); })) << env_.log().Text();
  OnMain([&] {
    EXPECT_TRUE(vm_->config().enable);
    // Once on observing, once more when the failure shows the switch again.
    EXPECT_EQ(published, 2);
  });
}

TEST_F(MemoryConfigViewModelTest, EveryFullEventReportsTheLimit) {
  Open();
  Script(test::kConfigPath, Reply(ConfigData(true, true, "full", "u")));
  Script(test::kUpdatePath, Reply(JsonValue(base::json::kJsonObject)));
  // A fetched configuration that differs is announced.
  OnMain([&] {
    vm_->Handle(Config::kActionGetMemoryConfig, Config::GetMemoryConfigArgs());
  });
  ASSERT_TRUE(WaitOnMain([&] { return vm_->config().is_full; }));
  Click();
  ASSERT_TRUE(WaitOnMain([&] { return !vm_->config().enable; }));
  size_t full = 0;
  for (const std::string& r : Reports())
    full += r.rfind("OnPageMod#MemoryManagePage#main_mod#amount_max", 0) == 0;
  EXPECT_EQ(full, 2u);
}

TEST_F(MemoryConfigViewModelTest, ActionsAfterDisposeAreRefused) {
  Open();
  JsonValue slow = Reply(ConfigData(false, false));
  slow.SetJsonObject("delay_ms", 300);
  Script(test::kConfigPath, slow);
  const size_t answered = Logged(test::kConfigAnswered);
  OnMain([&] {
    vm_->Handle(Config::kActionGetMemoryConfig, Config::GetMemoryConfigArgs());
    vm_->Dispose();
  });
  // The answer came back to the service, and what it posted has run.
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return Logged(test::kConfigAnswered) > answered; }, 20000));
  ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(
      base::threading::LooperThread::MainLooper()));
  OnMain([&] { EXPECT_TRUE(vm_->config().enable); });
  Click();
  OnMain([&] {
    vm_->Handle(Config::kActionGetMemoryConfig, Config::GetMemoryConfigArgs());
  });
  EXPECT_EQ(RequestsTo(test::kUpdatePath).size(), 0u);
  EXPECT_EQ(Logged("refused: the view model is disposed"), 2u);
}

}  // namespace
}  // namespace memory_search_and_config_view_models_test
}  // namespace tv::Memory
