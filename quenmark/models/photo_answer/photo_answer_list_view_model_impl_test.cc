#include "quenmark/models/photo_answer/photo_answer_list_view_model_impl.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "quenmark/models/photo_answer/photo_answer_view_model_fixture_for_test.h"

namespace tv::PhotoAnswer {
namespace {

using test::OnMain;
using test::QuestionOf;

// Reads the states the page observes and runs what the page's creation runs.
class ListProbe : public PhotoAnswerListViewModelImpl {
 public:
  int32_t count() const { return question_count_->GetValue(); }
  int32_t selected() const { return current_selected_index_->GetValue(); }
  SelectEditData edit() const { return select_edit_data_->GetValue(); }
  void Create() { OnCreate(); }
};

// A network as the adapter reports it.
class FakeNetwork : public util::networkinfo::INetworkInfo {
 public:
  explicit FakeNetwork(bool connected) : connected_(connected) {}
  util::networkinfo::NetworkType GetNetworkType() const override {
    return connected_ ? util::networkinfo::kNetworkTypeEthernet
                      : util::networkinfo::kNetworkTypeNone;
  }
  bool IsConnected() const override { return connected_; }
  bool IsAvailable() const override { return connected_; }
  bool HasDetail() const override { return false; }
  int32_t GetInterfaceIndex() const override { return 0; }
  int32_t GetIPStack() const override { return 0; }

 private:
  bool connected_;
};

class PhotoAnswerListViewModelTest : public test::PhotoAnswerViewModelTest {
 protected:
  PhotoAnswerListViewModelTest() {
    OnMain([&] {
      vm_ = std::make_shared<ListProbe>();
      vm_->Create();
    });
  }
  ~PhotoAnswerListViewModelTest() override {
    OnMain([&] {
      vm_.reset();
      model()->AnswerLoads(true);
    });
  }

 public:
  template <typename Args>
  void Act(int32_t action, Args args) {
    OnMain([&] { vm_->Handle(action, std::move(args)); });
  }
  void Init(std::vector<std::string> cids, int32_t preload) {
    PhotoAnswerListViewModelStub::InitQuestionsArgs args;
    for (const std::string& cid : cids)
      args.questions.questions.push_back(QuestionOf(cid));
    args.preload_count = preload;
    Act(PhotoAnswerListViewModelStub::kActionInitQuestions, std::move(args));
  }
  void Select(int32_t index) {
    PhotoAnswerListViewModelStub::SelectQuestionArgs args;
    args.index = index;
    Act(PhotoAnswerListViewModelStub::kActionSelectQuestion, args);
  }
  void Clear() {
    Act(PhotoAnswerListViewModelStub::kActionClear,
        PhotoAnswerListViewModelStub::ClearArgs());
  }
  void ReSelect(int32_t index, const std::string& url) {
    PhotoAnswerListViewModelStub::ReSelectArgs args;
    args.index = index;
    args.media.url = url;
    Act(PhotoAnswerListViewModelStub::kActionReSelect, args);
  }
  // The conversations that were sent a load, in order.
  std::vector<std::string> Loads() {
    std::vector<std::string> ids;
    for (const auto& r : model()->Requests()) {
      if (r.method == "load")
        ids.push_back(r.conversation_id);
    }
    return ids;
  }
  // Runs `step` and answers what it loaded, so later steps start clean.
  void Settled(const std::function<void()>& step) {
    step();
    OnMain([&] { model()->AnswerLoads(true); });
  }
  // Waits (bounded) until `needle` was logged `n` times.
  bool WaitLogged(const std::string& needle, size_t n) {
    return base::threading::test::WaitUntil([&] { return Logged(needle) >= n; },
                                            5000);
  }

  static bool RunMainLooper() {
    return base::threading::test::RunLooperUntilIdle(
        base::threading::LooperThread::MainLooper());
  }

  std::shared_ptr<ListProbe> vm_;
};

// One step of the page, and what the list is after it.
struct Step {
  const char* what;
  std::function<void(PhotoAnswerListViewModelTest*)> act;
  int32_t count;
  int32_t selected;
  std::vector<std::string> loads;  // every load so far
  const char* log_line;            // written by this step, or null
};

TEST_F(PhotoAnswerListViewModelTest, StepsOfThePage) {
  using T = PhotoAnswerListViewModelTest;
  const Step steps[] = {
      {"no questions",
       [](T* t) { t->Init({}, 3); },
       0,
       -1,
       {},
       "questions is empty"},
      {"preload two of three",
       [](T* t) {
         t->Init({"a", "b", "c"}, 2);
       },
       3,
       0,
       {"a", "b"},
       "preload conversations with count:2"},
      {"index 0 is already selected",
       [](T* t) { t->Select(0); },
       3,
       0,
       {"a", "b"},
       "index is same as current selected index, skip"},
      {"past the end",
       [](T* t) { t->Select(3); },
       3,
       0,
       {"a", "b"},
       "index out of range\xEF\xBC\x8Cindex:3, question size:3"},
      {"negative",
       [](T* t) { t->Select(-1); },
       3,
       0,
       {"a", "b"},
       "index out of range\xEF\xBC\x8Cindex:-1, question size:3"},
      {"select the third",
       [](T* t) { t->Select(2); },
       3,
       2,
       {"a", "b", "c"},
       "index:2, question size:3, current selected index:0"},
      {"more questions append",
       [](T* t) { t->Init({"d"}, 1); },
       4,
       0,
       {"a", "b", "c"},
       "init questions with count:1"},
      {"reselect the selected one",
       [](T* t) { t->ReSelect(0, "https://x/2"); },
       4,
       0,
       {"a", "b", "c"},
       "reselect index:0, question size:4, last index:0"},
      {"reselect past the end",
       [](T* t) { t->ReSelect(4, "https://x/3"); },
       4,
       0,
       {"a", "b", "c"},
       "index out of range index:4,4"},
      {"clear starts over",
       [](T* t) { t->Clear(); },
       0,
       -1,
       {"a", "b", "c"},
       "clear"},
      {"after a clear the first is loaded again",
       [](T* t) {
         t->Init({"e", "f"}, 1);
       },
       2,
       0,
       {"a", "b", "c", "e"},
       "preload conversations with count:1"},
      {"and the second can be selected",
       [](T* t) { t->Select(1); },
       2,
       1,
       {"a", "b", "c", "e", "f"},
       nullptr},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const size_t lines = s.log_line ? Logged(s.log_line) : 0;
    Settled([&] { s.act(this); });
    int32_t count = 0, selected = 0;
    OnMain([&] {
      count = vm_->count();
      selected = vm_->selected();
    });
    EXPECT_EQ(count, s.count);
    EXPECT_EQ(selected, s.selected);
    EXPECT_EQ(Loads(), s.loads);
    if (s.log_line) {
      EXPECT_EQ(Logged(s.log_line), lines + 1);
    }
  }
  // Only the selected question was re-asked, and the clear dropped every
  // conversation of the first list.
  EXPECT_EQ(model()->Count("reselect"), 1u);
  EXPECT_EQ(model()->Count("clear"), 4u);
}

// The preload's history load is still unanswered when the page selects the
// same question: the question is asked once.
TEST_F(PhotoAnswerListViewModelTest, SelectionBeforeTheHistoryReply) {
  Init({"a", "b"}, 1);
  Select(1);
  Select(0);
  EXPECT_EQ(Loads(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Logged("is still loading, no second request"), 1u);
}

TEST_F(PhotoAnswerListViewModelTest, SwitchesReachTheirModels) {
  PhotoAnswerListViewModelStub::SetAnswerMaskStateArgs mask;
  mask.show_answer_mask = true;
  Act(PhotoAnswerListViewModelStub::kActionSetAnswerMaskState, mask);
  PhotoAnswerListViewModelStub::InitReportDataArgs report;
  report.source = 2;
  report.trid = "tr";
  report.page_id = "p";
  Act(PhotoAnswerListViewModelStub::kActionInitReportData, report);
  OnMain([] {
    EXPECT_EQ(test::ParentalVerifyStandIn::Get()->masks,
              std::vector<bool>{true});
    EXPECT_EQ(test::PhotoAnswerReportStandIn::Get()->data.source, 2);
    EXPECT_EQ(test::PhotoAnswerReportStandIn::Get()->data.trid, "tr");
    EXPECT_EQ(test::PhotoAnswerReportStandIn::Get()->data.page_id, "p");
  });
}

TEST_F(PhotoAnswerListViewModelTest, EditStateFollowsTheCurrentConversation) {
  Chat::SelectMode editing;
  editing.in_select_mode = true;
  editing.select_type = 1;
  OnMain([&] {
    model()->SetCurrent("cur");
    Chat::test::ChatSelectedStandIn::Get()->FireSelectMode(editing, "other");
  });
  SelectEditData data;
  OnMain([&] { data = vm_->edit(); });
  EXPECT_FALSE(data.is_editing);

  OnMain([&] {
    Chat::test::ChatSelectedStandIn::Get()->FireSelectMode(editing, "cur");
    data = vm_->edit();
  });
  EXPECT_TRUE(data.is_editing);
  EXPECT_EQ(data.edit_type, 1);
  EXPECT_EQ(Logged("conversation_id: cur, edit_type: 1, is_editing: 1"), 1u);
}

TEST_F(PhotoAnswerListViewModelTest, NullNetworkInfoStartsNoTimer) {
  vm_->OnConnectivityChanged(nullptr);
  EXPECT_EQ(Logged("i_network_info is nullptr"), 1u);
}

// The resume timer's delay.
constexpr std::chrono::milliseconds kDelay(
    PhotoAnswerListViewModelImpl::kResumeDelayMs);

// The network adapter reports from a thread of its own: the selected
// question resumes once, on kevda's main looper, 500 ms after the last
// report, and a report before any selection resumes nothing.
TEST_F(PhotoAnswerListViewModelTest, ReconnectionResumesOnceOnTheMainLooper) {
  // The resume timer falls due by this clock: the case moves time on.
  base::threading::test::ManualClock clock;
  FakeNetwork up(true), down(false);
  std::thread early([&] { vm_->OnConnectivityChanged(&up); });
  early.join();
  ASSERT_TRUE(RunMainLooper());  // the report's task starts the timer
  clock.Advance(kDelay);
  ASSERT_TRUE(
      WaitLogged("current_selected_index_ is invalid\xEF\xBC\x8C-1, skip", 1));

  Settled([&] { Init({"a", "b"}, 1); });
  ASSERT_EQ(Loads().size(), 1u);
  std::thread adapter([&] {
    vm_->OnConnectivityChanged(&up);
    vm_->OnConnectivityChanged(&down);  // a disconnection does nothing
    vm_->OnConnectivityChanged(&up);
  });
  adapter.join();
  ASSERT_TRUE(RunMainLooper());
  const char kResumed[] =
      "resume when network connected, current selected index:0, question "
      "size:2";
  // Not before 500 ms after the last report.
  clock.Advance(kDelay - std::chrono::milliseconds(1));
  ASSERT_TRUE(RunMainLooper());
  EXPECT_EQ(Logged(kResumed), 0u);
  EXPECT_EQ(model()->Requests().size(), 1u);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(WaitLogged(kResumed, 1));
  // A second timer would have fired by now.
  clock.Advance(2 * kDelay);
  ASSERT_TRUE(RunMainLooper());
  auto requests = model()->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "load");
  EXPECT_EQ(requests[1].conversation_id, "a");
  EXPECT_TRUE(requests[1].on_main_looper);
  EXPECT_EQ(Logged("resume when network connected"), 1u);
}

// A report whose task reaches the main looper after the view model went
// away does nothing.
TEST_F(PhotoAnswerListViewModelTest, ReportQueuedBeforeTheEndReachesNothing) {
  base::threading::test::ManualClock clock;
  Settled([&] { Init({"a"}, 1); });
  FakeNetwork up(true);
  OnMain([&] {
    vm_->OnConnectivityChanged(&up);
    vm_.reset();
  });
  ASSERT_TRUE(RunMainLooper());
  // Past the time a timer the report started would have fired at.
  clock.Advance(2 * kDelay);
  ASSERT_TRUE(RunMainLooper());
  EXPECT_EQ(Logged("resume when network connected"), 0u);
  EXPECT_EQ(Loads().size(), 1u);
}

}  // namespace
}  // namespace tv::PhotoAnswer
