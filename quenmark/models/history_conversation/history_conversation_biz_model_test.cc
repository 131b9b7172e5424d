// "kHistoryConversation" on the real kevda runtime: its selection state
// through the synchronous methods, event 0 on the main looper, and the batch
// clear and favorite calls against recording services registered in the
// runtime. Calls are made on kevda's main looper, as the exports make them.
#include "quenmark/models/history_conversation/history_conversation_biz_model.h"

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/util/kevda_utils.h"
#include "quenmark/models/api_peer_as_base_for_test.h"
#include "quenmark/models/app_services_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/history_conversation/async_answer_for_test.h"
#include "quenmark/models/history_conversation/recording_services_for_test.h"
#include "quenmark/models/project/project_biz_model.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"
#include "util/time/time_util.h"

namespace tv {
namespace {

using base::variant::Variant;
using Env = test::BizModelEnvForTest;
using test::CallAsync;
using HistoryService =
    test::ScopedRecordingService<kevda::HistoryConversationBizService,
                                 test::RecordingHistoryService>;
using FavoriteService =
    test::ScopedRecordingService<kevda::FavoriteBizService,
                                 test::RecordingFavoriteService>;

// Leaves map keys in the model's order, unlike SortedJson, so it is used here for single values
// and arrays.
std::string Json(const Variant& value) {
  return base::json::VariantToJsonStr(value);
}

// Gives each test a model on recording services and collects its event 0. The events arrive on the
// main looper while the test reads them from its own thread, so the list is guarded by mutex_.
class HistoryConversationTest : public ::testing::Test {
 protected:
  void SetUp() override { Remake(); }

  // Table tests call this for each row to start from an untouched selection. Events of the
  // previous model stay in events_; a test that compares events has to clear them afterwards.
  void Remake() {
    model_ = env_.Make<HistoryConversationBizModel>("kHistoryConversation");
    RunOnMainLooperAndWait(FROM_HERE, [this] {
      model_->Subscribe(0, 5, [this](const Variant* payload) {
        std::lock_guard lock(mutex_);
        // An event without a payload is recorded as the largest number, which no expected list
        // contains, so it cannot pass for a count of 0.
        events_.push_back(payload ? payload->AsUint64() : ~0ull);
      });
    });
  }

  // The synchronous answer: "false" when refused, else the result's JSON
  // ("null" when none was written).
  std::string Sync(int method, const std::string& json) {
    // A refusal and an accepted call whose result is false both read "false". On a fresh model
    // method 1 gives it as its result, while method 5 gives it by refusing.
    Variant result;
    if (!Env::Call(*model_, method, json, &result))
      return "false";
    return Json(result);
  }

  // Expects the call to be accepted, so that a refusal is not mistaken for a count of 0.
  uint64_t Count() {
    Variant result;
    EXPECT_TRUE(Env::Call(*model_, 10, "", &result));
    return result.AsUint64();
  }

  // A toggle posts its event, so the looper is run first to let it arrive. That happens before the
  // lock is taken, because the subscriber needs the same mutex on the looper's thread.
  std::vector<uint64_t> Events() {
    Env::RunMainLooper();
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Running the looper first keeps an event that is still pending from arriving after the list was
  // emptied.
  void ClearEvents() {
    Env::RunMainLooper();
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  // Finds the service the way the model does, on the main looper. If the registered service were
  // not the recording one, the cast would give null.
  test::RecordingHistoryService* History() {
    return CallOnMainLooper<test::RecordingHistoryService*>(
        FROM_HERE,
        [] {
          return dynamic_cast<test::RecordingHistoryService*>(
              kevda::QueryHistoryConversationBizService());
        },
        nullptr);
  }
  test::RecordingFavoriteService* Favorites() {
    return CallOnMainLooper<test::RecordingFavoriteService*>(
        FROM_HERE,
        [] {
          return dynamic_cast<test::RecordingFavoriteService*>(
              kevda::QueryFavoriteBizService());
        },
        nullptr);
  }

  // Runs a script of steps: "total N", "sel ID", "all", "cancel",
  // "add ID" / "del ID" (method 7), "rm ID" (method 9).
  void Run(const std::string& script) {
    // Steps are separated by semicolons, and each is an operation with an optional word. "rm "
    // without an id leaves arg empty and sends an empty cid, which one row of the transitions
    // table uses.
    std::istringstream in(script);
    std::string step;
    while (std::getline(in, step, ';')) {
      std::istringstream words(step);
      std::string op, arg;
      words >> op >> arg;
      if (op == "total")
        EXPECT_TRUE(Env::Call(*model_, 0, arg)) << step;
      else if (op == "sel")
        EXPECT_TRUE(Env::Call(*model_, 4, "\"" + arg + "\"")) << step;
      else if (op == "all")
        EXPECT_TRUE(Env::Call(*model_, 5, "")) << step;
      else if (op == "cancel")
        EXPECT_TRUE(Env::Call(*model_, 6, "")) << step;
      else if (op == "add" || op == "del")
        EXPECT_TRUE(Env::Call(*model_, 7,
                              R"({"project_id": "", "cid": ")" + arg +
                                  R"(", "add": )" +
                                  (op == "add" ? "true" : "false") + "}"))
            << step;
      else if (op == "rm")
        EXPECT_TRUE(Env::Call(*model_, 9, R"({"cid": ")" + arg + "\"}"))
            << step;
      else
        ADD_FAILURE() << "unknown step " << step;
    }
  }

  // Which of `ids` method 1 calls selected, as a string of 0 and 1.
  std::string Selected(const std::string& ids) {
    // Each character is one id, so this works for ids of a single letter. After "total 2;sel a;sel
    // b;sel a" the ids "abcd" give "0100".
    std::string out;
    for (char id : ids)
      out += Sync(1, std::string("\"") + id + "\"") == "true" ? '1' : '0';
    return out;
  }

  // Members are destroyed in reverse order: the model goes before the services it may be listening
  // to, and env_ goes last.
  Env env_;
  HistoryService history_service_;
  FavoriteService favorite_service_;
  std::shared_ptr<HistoryConversationBizModel> model_;
  std::mutex mutex_;
  std::vector<uint64_t> events_;
};

TEST_F(HistoryConversationTest, AFreshModelSelectsNothing) {
  EXPECT_EQ(Sync(2, ""), "false");
  EXPECT_EQ(Sync(3, ""), "false");
  EXPECT_EQ(Sync(10, ""), "0");
  EXPECT_EQ(Sync(1, "\"any\""), "false");
  // The synchronous methods are numbered 0 to 10, so 11 is the first number that has to be
  // refused.
  EXPECT_EQ(Sync(11, ""), "false");
  // Nothing to select all of.
  EXPECT_EQ(Sync(5, ""), "false");
  // Shows that select-all was refused by the check of the total and not for some other reason.
  EXPECT_EQ(env_.log().Count("HC total_count should not 0"), 1u);
  EXPECT_TRUE(Events().empty());
}

TEST_F(HistoryConversationTest, SelectionModesFollowTheirTransitions) {
  // The counts follow from mode, set and total. In "total 3;all;sel a;add d" the mode is exclude
  // with a and d in the set, so the count is 3 - 2 = 1, and of "abcd" just b and c read as
  // selected. Select-all rows report "1111" even with a total of 3, because method 1 does not
  // check whether an id exists.
  const struct {
    const char* script;
    uint64_t count;
    const char* all_selected;
    // Method 1 for the ids "abcd".
    const char* selected;
  } cases[] = {
      {"total 5;all", 5, "true", "1111"},
      {"total 5;all;all", 0, "false", "0000"},
      // All but one, then the one back: all again.
      {"total 3;all;sel a", 2, "false", "0111"},
      {"total 3;all;sel a;sel a", 3, "true", "1111"},
      // Unticking as many as there are leaves nothing selected.
      {"total 2;all;sel a;sel b", 0, "false", "0000"},
      {"total 2;sel a;sel b", 2, "true", "1100"},
      {"total 2;sel a;sel b;sel a", 1, "false", "0100"},
      // The page lowered the total below the unticked ones.
      {"total 3;all;sel a;sel b;total 1", 0, "false", "0011"},
      // A new conversation is not selected by select-all ...
      {"total 3;all;add d", 2, "false", "1110"},
      {"total 3;all;sel a;add d", 1, "false", "0110"},
      // ... and added to an include selection changes nothing.
      {"total 3;sel a;add d", 1, "false", "1000"},
      {"total 3;sel a;sel b;del a", 1, "false", "0100"},
      {"total 3;all;sel a;rm a", 3, "false", "1111"},
      {"total 3;sel a;rm x;rm ", 1, "false", "1000"},
      {"total 3;sel a;cancel", 0, "false", "0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Without a new model a row would start with the mode, ids and total that the row before it
    // left behind.
    Remake();
    Run(c.script);
    EXPECT_EQ(Count(), c.count);
    EXPECT_EQ(Sync(2, ""), c.all_selected);
    // Whether something can be deleted has to agree with the count in every row.
    EXPECT_EQ(Sync(3, ""), c.count != 0 ? "true" : "false");
    EXPECT_EQ(Selected("abcd"), c.selected);
  }
  // Logged by the row whose total drops to 1 with two ids unticked. Each request for the count
  // logs it again, hence at least one.
  EXPECT_GE(env_.log().Count("HC total_count:1 cid_size:2"), 1u);
}

TEST_F(HistoryConversationTest, EventZeroCarriesTheCountOfEachChange) {
  // The first event of each row comes from the total changing from 0 while nothing is ticked. An
  // event carries the count at the moment it fires, so {0, 1, 2} also shows that the event of the
  // first toggle ran before the second toggle.
  const struct {
    const char* script;
    std::vector<uint64_t> events;
  } cases[] = {
      // A new total with nothing selected: the count is still 0.
      {"total 5", {0}},
      // An unchanged total fires nothing.
      {"total 5;total 5", {0}},
      {"total 5;all;all", {0, 5, 0}},
      {"total 5;all;total 6", {0, 5, 6}},
      {"total 4;sel a;sel b", {0, 1, 2}},
      {"total 4;sel a;cancel", {0, 1, 0}},
      // Method 7 and 9 fire nothing.
      {"total 4;all;add x;rm x", {0, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Remake();
    // Drops what the previous row's model reported, as events_ outlives the model.
    ClearEvents();
    Run(c.script);
    EXPECT_EQ(Events(), c.events);
  }
}

TEST_F(HistoryConversationTest, ATogglesEventIsPostedAndDroppedWithTheModel) {
  ASSERT_TRUE(Env::Call(*model_, 0, "2"));
  // Setting the total fired an event with 0, which must not be counted among those of the toggle.
  ClearEvents();
  // The toggle returns before its event: still none when the call is done,
  // on the same task.
  size_t during = 99;
  // The toggle and the check share one looper task, so the posted event cannot run between them.
  // Starting from 99 makes the test fail if the lambda is never run.
  RunOnMainLooperAndWait(FROM_HERE, [&] {
    Variant id("a");
    model_->Call(4, &id, nullptr);
    std::lock_guard lock(mutex_);
    during = events_.size();
  });
  EXPECT_EQ(during, 0u);
  EXPECT_EQ(Events(), std::vector<uint64_t>{1});

  // A model released before its posted event runs fires nothing (and is not
  // touched: ASan would see it).
  RunOnMainLooperAndWait(FROM_HERE, [&] {
    Variant id("b");
    model_->Call(4, &id, nullptr);
    // Released inside the same task, after the event was posted and before it can run. If the
    // event still fired, the list below would hold a second entry.
    model_.reset();
  });
  EXPECT_EQ(Events(), std::vector<uint64_t>{1});
}

TEST_F(HistoryConversationTest, SynchronousArgumentRules) {
  // "null" stands for a call that was accepted and wrote no result, "false" for a refusal.
  const struct {
    int method;
    const char* args;
    const char* answer;
  } cases[] = {
      {7, R"({"project_id": "p1", "cid": "a", "add": true})", "false"},
      {7, R"(["a"])", "false"},
      {7, "", "false"},
      {9, R"("a")", "false"},
      {9, R"({"cid": ""})", "null"},
      {8, R"({"id": "p"})", "false"},
      {8, R"({"project_id": "p"})", "null"},
      // A count that is not a non-negative integer, or an id that is not a
      // text, is refused: never stored as 0 or toggled as "".
      {0, R"("3")", "false"},
      {0, "-1", "false"},
      {0, "1.5", "false"},
      {0, "", "false"},
      {1, "5", "false"},
      {4, "5", "false"},
      {4, "", "false"},
      {4, R"({"cid": "b"})", "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.method) + " " + c.args);
    Remake();
    // Every row starts with "a" ticked out of 3, so a call that changed the selection or the total
    // although it was refused shows up in the checks below.
    Run("total 3;sel a");
    EXPECT_EQ(Sync(c.method, c.args), c.answer);
    EXPECT_EQ(Selected("ab"), "10");
    EXPECT_EQ(Count(), 1u);
    // Had a bad total been stored as 1, the one ticked id would equal it and method 2 would say
    // "true". This catches "1.5" cut down to 1, for instance.
    EXPECT_EQ(Sync(2, ""), "false") << "the total is still 3";
  }
  // Comes from the one row that calls method 8 without a project_id; the valid call must not log
  // it.
  EXPECT_EQ(env_.log().Count(
                "InvokeCallSetOperationProjectInfo fail, invalid params: "),
            1u);
  // OnSetTotalCount logs the old and the new total on entry, and the old one is 3 in every row
  // here. No such line means that none of the bad totals reached the method.
  EXPECT_EQ(env_.log().Count("total_count:3->"), 0u);
}

TEST_F(HistoryConversationTest, BatchClearChecksItsArgumentsAndPassesThemOn) {
  const struct {
    const char* args;
    bool accepted;
    // The service's request, "-" when none was made.
    const char* request;
  } cases[] = {
      {R"({"project_id": "", "operation_type": 0, "clear_timestamp": 77})",
       true, "0 77  []"},
      {R"({"project_id": "", "operation_type": 1, "clear_timestamp": 77,
           "cid_list": ["a", 3, "b"]})",
       true, "1 77  [a,b]"},
      // A project's list needs no timestamp and sends 0.
      {R"({"project_id": "p", "operation_type": 2, "cid_list": ["a"]})", true,
       "2 0 p [a]"},
      {R"({"project_id": "", "operation_type": 1, "clear_timestamp": 7,
           "cid_list": []})",
       false, "-"},
      {R"({"project_id": "", "operation_type": 0})", false, "-"},
      {R"({"project_id": 1, "operation_type": 0})", false, "-"},
      {R"({"project_id": "", "operation_type": "0"})", false, "-"},
      // A list that is not an array is refused, not read as "no ids".
      {R"({"project_id": "p", "operation_type": 0, "cid_list": "a"})", false,
       "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The service keeps its records across rows, so each row compares with the number there was
    // before its own call.
    const size_t before = History()->clears().size();
    auto call = CallAsync(*model_, 1, c.args);
    EXPECT_EQ(call.accepted, c.accepted);
    auto clears = History()->clears();
    if (!c.accepted) {
      // Peek does not wait: a refused call must have answered by the time it returns. SortedJson
      // puts the keys in order, hence code, msg, suc.
      EXPECT_EQ(call.answer->Peek(), R"({"code":-1,"msg":"","suc":false})");
      EXPECT_EQ(clears.size(), before);
      continue;
    }
    ASSERT_EQ(clears.size(), before + 1);
    const test::ClearRecord& r = clears.back();
    // Written as type, timestamp, project and ids. An empty project leaves two spaces in a row, as
    // in "0 77  []".
    std::string ids;
    for (const std::string& id : r.ids)
      ids += (ids.empty() ? "" : ",") + id;
    EXPECT_EQ(std::to_string(static_cast<int>(r.type)) + " " +
                  std::to_string(r.timestamp) + " " + r.project_id + " [" +
                  ids + "]",
              c.request);
    // The service has the request but has not responded, so the page must not have been told
    // anything yet.
    EXPECT_EQ(call.answer->Peek(), "no answer");
    // The response is given on the main looper, where the services answer.
    RunOnMainLooperAndWait(FROM_HERE, [&] {
      kevda::history_conversation::CommonResponse response{false, 4, "busy"};
      r.callback(&response);
    });
    EXPECT_EQ(call.answer->Get(), R"({"code":4,"msg":"busy","suc":false})");
  }
}

TEST_F(HistoryConversationTest, ClearAnswersWithTheSelectionOfItsCompletion) {
  // Leaves exclude mode with "a" as the one exception, so the request has to carry "a" as the id
  // to keep.
  Run("total 4;all;sel a");
  auto call = CallAsync(*model_, 0, R"({"project_id": ""})");
  ASSERT_TRUE(call.accepted);
  auto clears = History()->clears();
  ASSERT_EQ(clears.size(), 1u);
  EXPECT_EQ(clears[0].type,
            kevda::history_conversation::OperationType::kDeleteAllExceptListed);
  EXPECT_EQ(clears[0].ids, std::vector<std::string>{"a"});
  // No "kProject" here: the list's time is the server's.
  EXPECT_NEAR(static_cast<double>(clears[0].timestamp),
              static_cast<double>(util::time::GetServerTimestamp(1)), 5.0);
  // The selection changes while the request runs.
  Run("sel b");
  RunOnMainLooperAndWait(FROM_HERE, [&] {
    kevda::history_conversation::CommonResponse response{true, 0, "ok"};
    clears[0].callback(&response);
  });
  // The request went out with "a" alone, while the reply also lists "b", unticked since. The count
  // is 4 - 2 = 2.
  EXPECT_EQ(call.answer->Get(),
            R"({"delete_list":[],"is_delete_all":false,"keep_list":["a","b"],)"
            R"("msg":"ok","operation_count":2,"suc":true})");
}

TEST_F(HistoryConversationTest, ACompletionAfterTheModelIsGoneSendsNothing) {
  Run("total 2;sel a");
  auto call = CallAsync(*model_, 0, R"({"project_id": ""})");
  ASSERT_TRUE(call.accepted);
  // A copy of the records, which keeps the service's callback at hand after the model is gone.
  auto clears = History()->clears();
  ASSERT_EQ(clears.size(), 1u);
  // Released on the main looper, where the model's calls and events run.
  RunOnMainLooperAndWait(FROM_HERE, [&] { model_.reset(); });
  RunOnMainLooperAndWait(FROM_HERE, [&] {
    kevda::history_conversation::CommonResponse response{true, 0, "ok"};
    clears[0].callback(&response);
  });
  // Runs the looper once more, so that an answer posted by the late completion would have arrived
  // before the check.
  Env::RunMainLooper();
  // "no answer" and not "released", because the recorded callback still holds the reply.
  EXPECT_EQ(call.answer->Peek(), "no answer");
}

TEST_F(HistoryConversationTest, BatchFavoriteSendsOneFavoriteOfType6) {
  Run("total 3;sel a;sel b");
  // Without cid_list and operate_type the call is refused, but the callback still gets a failure
  // reply.
  auto refused =
      CallAsync(*model_, 3, R"({"agent_id": "ag", "project_id": ""})");
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.answer->Peek(), R"({"code":-1,"msg":"","suc":false})");
  EXPECT_EQ(env_.log().Count("add favorite failed, invalid params: "), 1u);

  // The number in cid_list must be dropped on the way, leaving "a" and "b" in the favorite.
  auto call = CallAsync(*model_, 3,
                        R"({"agent_id": "ag", "project_id": "p",
                            "cid_list": ["a", 1, "b"], "operate_type": 1})");
  ASSERT_TRUE(call.accepted);
  auto adds = Favorites()->adds();
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].type, 6);
  EXPECT_EQ(adds[0].agent_id, "ag");
  // Parsed and checked field by field, because the text contains the current time and cannot be
  // compared whole. The time itself is allowed to differ a little, as the clock runs on between
  // the call and the check.
  Variant ext = base::json::JsonStrToVariant(adds[0].ext);
  EXPECT_EQ(ext.GetInt32("operate_type"), 1);
  EXPECT_EQ(Json(ext.Get("conversation_ids")), R"(["a","b"])");
  EXPECT_EQ(ext.GetString("project_id"), "p");
  EXPECT_NEAR(static_cast<double>(ext.GetInteger("favorite_timestamp")),
              static_cast<double>(util::time::GetServerTimestamp(1)), 5.0);
  RunOnMainLooperAndWait(FROM_HERE, [&] {
    kevda::CommonFavoriteResult result;
    result.code = 0;
    result.message = "done";
    adds[0].callback(true, result);
  });
  // The count of 2 comes from the two conversations ticked at the start, not from the length of
  // cid_list.
  EXPECT_EQ(call.answer->Get(),
            R"({"code":0,"msg":"done","operation_count":2,"suc":true})");
}

TEST_F(HistoryConversationTest,
       UnknownAsynchronousMethodsAreRefusedUnanswered) {
  auto call = CallAsync(*model_, 4, R"({"project_id": ""})");
  EXPECT_FALSE(call.accepted);
  // Nobody called the callback. It was destroyed with the refused call, which the guard in
  // CallAsync reports as "released".
  EXPECT_EQ(call.answer->Peek(), "released");
}

TEST_F(HistoryConversationTest, ListensToTheServiceAndResetsOnLogout) {
  auto listeners = History()->listeners();
  ASSERT_FALSE(listeners.empty());
  // The model has several base classes, so its listener part can have an address of its own. The
  // cast gives the pointer that was registered with the service.
  EXPECT_EQ(listeners.back(),
            static_cast<kevda::HistoryConversationBizListener*>(model_.get()));
  Run("total 3;all");
  ClearEvents();
  // Called on the listener that the service holds, so this also shows that the registration leads
  // to this model. The count goes from 3 to 0.
  RunOnMainLooperAndWait(FROM_HERE, [&] { listeners.back()->OnLogout(); });
  EXPECT_EQ(Count(), 0u);
  EXPECT_EQ(Sync(1, "\"a\""), "false");
  // A logout resets silently; OnCancel would have fired an event with 0.
  EXPECT_TRUE(Events().empty());
  RunOnMainLooperAndWait(FROM_HERE, [&] { model_->UnInit(); });
  // listeners is a copy from before UnInit, so a shorter list now means that the model has removed
  // itself.
  EXPECT_TRUE(History()->listeners().size() < listeners.size());
}

// Without the services or "kProject" every batch method answers its failure
// at once: a page that waited for an answer would never hear one.
class HistoryWithoutPeersTest : public ::testing::Test {
 protected:
  HistoryWithoutPeersTest()
      : history_(kevda::ServiceKeyOf<kevda::HistoryConversationBizService>::kId,
                 nullptr),
        favorite_(kevda::ServiceKeyOf<kevda::FavoriteBizService>::kId,
                  nullptr) {}

  // The factories are fetched before Remove takes them out of the runtime, so that TearDown can
  // put them back. The model is made last, so its Init already finds no history service and
  // registers no listener.
  void SetUp() override {
    previous_history_ = kevda::FindServiceFactory(
        kevda::kBizServiceCategory,
        kevda::ServiceKeyOf<kevda::HistoryConversationBizService>::kId);
    previous_favorite_ = kevda::FindServiceFactory(
        kevda::kBizServiceCategory,
        kevda::ServiceKeyOf<kevda::FavoriteBizService>::kId);
    history_.Remove();
    favorite_.Remove();
    model_ = env_.Make<HistoryConversationBizModel>("kHistoryConversation");
  }
  // The factories belong to the whole process. Without this, tests that run later would find
  // neither service.
  void TearDown() override {
    kevda::internal::AddServiceFactory(
        kevda::kBizServiceCategory,
        kevda::ServiceKeyOf<kevda::HistoryConversationBizService>::kId,
        previous_history_);
    kevda::internal::AddServiceFactory(
        kevda::kBizServiceCategory,
        kevda::ServiceKeyOf<kevda::FavoriteBizService>::kId,
        previous_favorite_);
  }

  Env env_;
  test::ScopedServiceForTest history_;
  test::ScopedServiceForTest favorite_;
  kevda::ServiceFactory previous_history_;
  kevda::ServiceFactory previous_favorite_;
  std::shared_ptr<HistoryConversationBizModel> model_;
};

TEST_F(HistoryWithoutPeersTest, EveryBatchMethodAnswersItsFailureAtOnce) {
  // One conversation is ticked, so a reply that reads the selection has a count of 1. The favorite
  // reply does; the clear reply says 0, because it is made before OnClear looks at the selection.
  ASSERT_TRUE(Env::Call(*model_, 0, "3"));
  ASSERT_TRUE(Env::Call(*model_, 4, "\"a\""));
  const struct {
    int method;
    const char* args;
    const char* answer;
  } cases[] = {
      {0, R"({"project_id": ""})",
       R"({"code":-1,"delete_list":[],"is_delete_all":false,"keep_list":[],)"
       R"("msg":"history conversation service not found","operation_count":0,)"
       R"("suc":false})"},
      {1, R"({"project_id": "p", "operation_type": 0})",
       R"({"code":-1,"msg":"history conversation service not found",)"
       R"("suc":false})"},
      {2, R"({"source_project_id": "", "target_project_id": "p"})",
       R"({"code":-1,"msg":"project model not found","suc":false})"},
      {3,
       R"({"agent_id": "ag", "project_id": "", "cid_list": ["a"],
           "operate_type": 1})",
       R"({"code":-1,"msg":"favorite service not found",)"
       R"("operation_count":1,"suc":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto call = CallAsync(*model_, c.method, c.args);
    // Accepted although the work cannot be done: the failure travels in the reply, which is there
    // without waiting.
    EXPECT_TRUE(call.accepted);
    EXPECT_EQ(call.answer->Peek(), c.answer);
  }
}

// The batch move through the real "kProject" and its service, the move
// request answered by the API peer.
class HistoryMoveTest : public ::testing::Test {
 protected:
  // peer_ refers to the peer inside api_, so api_ has to be declared before it.
  HistoryMoveTest() : peer_(api_.peer) {}

  void SetUp() override {
    RegisterProjectModels(runtime_.bindings());
    runtime_.Init("");
    RunOnMainLooperAndWait(FROM_HERE, [] {
      Variant info(base::variant::kVariantTypeMap);
      info["user_id"] = "user-1";
      info["token"] = "token-1";
      kevda::PlatformLoginSucceeded(info);
    });
    // The token becomes visible some time after the login call. Waiting for it keeps a test from
    // starting while no account is logged in.
    ASSERT_TRUE(base::threading::test::WaitUntil(
        [] { return kevda::utils::GetCurrentAccountToken() == "token-1"; },
        10000));
    // Fetched from the runtime by name, as the model itself finds the project model, so both
    // belong to the same runtime. The pointer is not owned here.
    model_ = CallOnMainLooper<kevda::BaseModel*>(
        FROM_HERE, [] { return BizModelOf("kHistoryConversation"); }, nullptr);
    ASSERT_NE(model_, nullptr);
  }
  // The account is logged out again, so that the next test starts without one.
  void TearDown() override {
    RunOnMainLooperAndWait(FROM_HERE, [] { kevda::PlatformLogout(); });
  }

  // The peer keeps the requests of all rows, so the last one to the move path wins. If there is
  // none the result is null, and the default of -1 makes the check of the type fail.
  Variant LastMoveBody() {
    Variant body;
    for (const base::json::JsonValue& request : peer_.Requests()) {
      if (request["path"].AsString() == kMovePath)
        body = base::json::JsonStrToVariant(request["body"].AsString());
    }
    return body;
  }

  static constexpr char kMovePath[] = "/api/user/agent/conversation/batchMove";
  test::PeerAsApiBase api_;
  kevda::test::ApiPeer& peer_;
  Env env_;
  test::ScopedTestRuntime runtime_;
  kevda::BaseModel* model_ = nullptr;
};

TEST_F(HistoryMoveTest, MovesTheSelectionThroughTheProjectModel) {
  // type and sent_ids are what the server has to receive, answer is what the page has to hear.
  // Ticking "b" before "a" still sends ["a","b"], since the set is sorted.
  const struct {
    const char* script;
    const char* reply;
    // The reply's keys other than "last_reply_at" and "last_cid".
    const char* answer;
    int32_t type;
    const char* sent_ids;
  } cases[] = {
      // Everything selected: the server moves the whole list, no ids.
      {"total 3;all",
       R"({"body": {"code": 0, "message": "ok",
                    "data": {"last_cid": "c9", "last_reply_at": 55}}})",
       R"({"last_cid":"c9","last_reply_at":55,"msg":"ok",)"
       R"("operate_cid_list":[],"operation_count":3,"operation_type":0,)"
       R"("suc":true})",
       0, "[]"},
      {"total 3;sel b;sel a",
       R"({"body": {"code": 0, "message": "ok",
                    "data": {"last_cid": "a", "last_reply_at": 7}}})",
       R"({"last_cid":"a","last_reply_at":7,"msg":"ok",)"
       R"("operate_cid_list":["a","b"],"operation_count":2,)"
       R"("operation_type":1,"suc":true})",
       1, R"(["a","b"])"},
      // A refusal carries only the outcome and the message.
      {"total 3;sel a", R"({"body": {"code": 10004, "message": "no such"}})",
       R"({"msg":"no such","suc":false})", 1, R"(["a"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // All rows share one model here, so the selection and total of the previous row are cancelled
    // first.
    ASSERT_TRUE(Env::Call(*model_, 6, ""));
    std::istringstream in(c.script);
    for (std::string step; std::getline(in, step, ';');) {
      std::istringstream words(step);
      std::string op, arg;
      words >> op >> arg;
      if (op == "total")
        ASSERT_TRUE(Env::Call(*model_, 0, arg));
      else if (op == "all")
        ASSERT_TRUE(Env::Call(*model_, 5, ""));
      else
        ASSERT_TRUE(Env::Call(*model_, 4, "\"" + arg + "\""));
    }
    // The peer's reply is set under the move path before the call, so that it is ready when the
    // request arrives.
    peer_.Script(std::string("{\"") + kMovePath + "\": " + c.reply + "}");
    auto call = CallAsync(
        *model_, 2, R"({"source_project_id": "", "target_project_id": "p1"})");
    EXPECT_TRUE(call.accepted);
    // Waits, because the answer comes back through the project model, its service and the peer,
    // and is not there when the call returns.
    EXPECT_EQ(call.answer->Get(), c.answer);
    const Variant body = LastMoveBody();
    // The default of -1 tells a missing type from type 0, which the first row expects.
    EXPECT_EQ(body.GetInt32("operation_type", -1), c.type);
    EXPECT_EQ(Json(body.Get("source_cids")), c.sent_ids);
    EXPECT_EQ(body.GetString("target_project_id"), "p1");
    // No list time is known: the move is stamped with the server time.
    EXPECT_NEAR(static_cast<double>(body.GetInteger("move_timestamp")),
                static_cast<double>(util::time::GetServerTimestamp(1)), 5.0);
  }
}

}  // namespace
}  // namespace tv
