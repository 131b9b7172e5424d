// The favorites service on the real runtime against the API peer, with the
// favorites database file: add, delete, detail, the push, sign-out, and the
// list's paging and merge of the local and the server page.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/threading/looper_test_util.h"
#include "kevda/services/favorite/favorite_service_fixture_for_test.h"
#include "util/time/time_util.h"

namespace kevda {
namespace {

using base::variant::Variant;

constexpr char kBusy[] = "操作频繁，请稍后再试";
constexpr char kListDropped[] = "task for query favorite list is canceled";

// One answer of an add, delete or detail.
struct Common {
  std::mutex mutex;
  std::condition_variable cv;
  int calls = 0;
  bool success = false;
  int32_t code = 0;
  std::string message;
  Variant data;

  template <typename Result>
  std::function<void(bool, const Result&)> Callback() {
    return [this](bool ok, const Result& result) {
      std::lock_guard lock(mutex);
      ++calls;
      success = ok;
      code = result.code;
      message = result.message;
      data = result.data;
      cv.notify_all();
    };
  }
  bool Wait() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20),
                       [&] { return calls > 0; });
  }
};

// Non-reload list requests go out once per whole second of the local clock,
// process-wide: start the next one in a fresh second.
bool WaitForNextSecond() {
  const int64_t now = util::time::GetTimestamp();
  return base::threading::test::WaitUntil(
      [now] { return util::time::GetTimestamp() != now; }, 5000);
}

class FavoriteBizServiceTest : public test::FavoriteServiceTest {
 protected:
  void ScriptList(const std::string& reply) { Script(test::kListPath, reply); }

  std::vector<int64_t> ListRequestSeqs() {
    std::vector<int64_t> seqs;
    for (const auto& body : BodiesTo(test::kListPath))
      seqs.push_back(body["seq_id"].AsInteger());
    return seqs;
  }

  void Add(Common& answer, int32_t type, const std::string& ext = "{}") {
    OnMain([&] {
      favorites_->AddFavorite(type, "agent", ext,
                              answer.Callback<CommonFavoriteResult>());
    });
    ASSERT_TRUE(answer.Wait());
  }
};

TEST_F(FavoriteBizServiceTest, TheRegistryMakesBusinessServiceOneOnce) {
  FavoriteBizService* again = nullptr;
  OnMain([&] { again = QueryFavoriteBizService(); });
  EXPECT_EQ(again, favorites_);
  EXPECT_TRUE(Fav().db_switch());
}

TEST_F(FavoriteBizServiceTest, AddedItemsByTheirType) {
  const struct {
    int32_t type;
    bool success;
    int32_t code;
    const char* message;
    bool data;
    const char* stored;
  } cases[] = {
      {7, false, -2, "暂不支持的收藏类型", false, ""},
      {6, true, 0, "ok", false, ""},
      {3, true, 0, "ok", true, "3"},
  };
  for (const auto& c : cases) {
    Script(test::kAddPath,
           "{\"body\": {\"code\": 0, \"message\": \"ok\", \"data\": " +
               test::FavoriteServiceTest::Item(c.type == 3 ? 3 : 60 + c.type,
                                               c.type) +
               "}}");
    const size_t writes = log_.Count("add favorite to db success!");
    Common answer;
    Add(answer, c.type);
    EXPECT_EQ(answer.success, c.success) << c.type;
    EXPECT_EQ(answer.code, c.code) << c.type;
    EXPECT_EQ(answer.message, c.message) << c.type;
    EXPECT_EQ(answer.data.IsMap(), c.data) << c.type;
    if (c.data) {
      EXPECT_EQ(answer.data.GetString("favorite_id"), "f3");
      ASSERT_TRUE(WaitForLog("add favorite to db success!", writes + 1));
    }
    EXPECT_EQ(StoredSeqs(), c.stored) << c.type;
  }
  EXPECT_EQ(CachedSeqs(), "");  // an add leaves the memory list alone
  const auto bodies = BodiesTo(test::kAddPath);
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(KeysOf(bodies[0]),
            (std::vector<std::string>{"type", "agent_id", "ext"}));
  EXPECT_EQ(bodies[0]["ext"].AsString(), "{}");
}

TEST_F(FavoriteBizServiceTest, ServerFailuresAsTheCallerSeesThem) {
  const struct {
    const char* reply;
    int32_t code;
    const char* message;
  } cases[] = {
      {R"({"status": 500, "body": {}})", -4, "网络异常，操作失败"},
      {R"({"text": "not json"})", -1, "数据异常，操作失败"},
      {R"({"body": {"code": 7, "message": "server says no"}})", 7,
       "server says no"},
  };
  for (const auto& c : cases) {
    Script(test::kAddPath, c.reply);
    Common answer;
    Add(answer, 1);
    EXPECT_FALSE(answer.success) << c.reply;
    EXPECT_EQ(answer.code, c.code) << c.reply;
    EXPECT_EQ(answer.message, c.message) << c.reply;
  }
}

TEST_F(FavoriteBizServiceTest, DeleteRemovesEveryListedIdFromTheFile) {
  StoreRows({5, 4, 3});
  ScriptList(Page(5, 1));  // only f5 reaches the memory list
  test::ListCalls calls;
  FetchAll(calls, true, 1, 1);
  ASSERT_EQ(CachedSeqs(), "5");

  // f4 is on disk but not in memory: it must leave the file as well.
  Script(test::kDeletePath,
         R"({"body": {"error_code": 0, "error_msg": "ok",
                       "delete_list": ["f5", "f4"]}})");
  const size_t deletes = log_.Count("delete favorites from db success!");
  Common answer;
  OnMain([&] {
    favorites_->DeleteFavorites({"f5", "f4"},
                                answer.Callback<CommonFavoriteResult>());
  });
  ASSERT_TRUE(answer.Wait());
  EXPECT_TRUE(answer.success);
  ASSERT_TRUE(answer.data.IsArray());
  ASSERT_EQ(answer.data.AsArray().size(), 2u);
  EXPECT_EQ(answer.data.AsArray()[0].AsStr(), "f5");
  EXPECT_EQ(answer.data.AsArray()[1].AsStr(), "f4");
  EXPECT_EQ(CachedSeqs(), "");
  ASSERT_TRUE(WaitForLog("delete favorites from db success!", deletes + 1));
  EXPECT_EQ(StoredSeqs(), "3");
  EXPECT_EQ(BodiesTo(test::kDeletePath).back()["delete_list"].Size(), 2u);

  // A reply listing no id is a failure with an empty array.
  Script(
      test::kDeletePath,
      R"({"body": {"error_code": 0, "error_msg": "ok", "delete_list": []}})");
  Common none;
  OnMain([&] {
    favorites_->DeleteFavorites({"f3"}, none.Callback<CommonFavoriteResult>());
  });
  ASSERT_TRUE(none.Wait());
  EXPECT_FALSE(none.success);
  EXPECT_EQ(none.code, 0);
  ASSERT_TRUE(none.data.IsArray());
  EXPECT_TRUE(none.data.AsArray().empty());
  EXPECT_EQ(StoredSeqs(), "3");
}

TEST_F(FavoriteBizServiceTest, ANewerDetailReplacesTheOneInFlight) {
  Script(test::kDetailPath,
         R"({"delay_ms": 400, "body": {"code": 0, "message": "", "data":
             {"seq_id": 9, "favorite_id": "b", "type": 2, "title": "T",
              "detail": "D", "showRepeatPaging": true}}})");
  Common a, a_again, b;
  OnMain([&] {
    favorites_->FetchFavoriteDetail("a",
                                    a.Callback<FetchFavoriteDetailResult>());
    favorites_->FetchFavoriteDetail(
        "a", a_again.Callback<FetchFavoriteDetailResult>());
    EXPECT_EQ(a_again.calls, 1);  // refused at once
    favorites_->FetchFavoriteDetail("b",
                                    b.Callback<FetchFavoriteDetailResult>());
  });
  EXPECT_FALSE(a_again.success);
  EXPECT_EQ(a_again.code, -3);
  EXPECT_EQ(a_again.message, kBusy);
  ASSERT_TRUE(b.Wait());
  EXPECT_TRUE(b.success);
  EXPECT_EQ(b.data.GetString("detail"), "D");
  EXPECT_TRUE(b.data.GetBoolean("show_repeat_paging"));
  EXPECT_EQ(b.data.GetInteger("seq_id"), 9);
  // a's answer has come too by now (both were sent together); it was dropped.
  ASSERT_TRUE(
      WaitForLog("task for query favorite detail is canceled, id:a", 1));
  EXPECT_EQ(a.calls, 0);
  EXPECT_EQ(Fav().detail_tasks(), 0u);
}

TEST_F(FavoriteBizServiceTest, OnlyPushTypeOneIsReported) {
  database::test::EventSink::Clear();
  OnMain([&] {
    favorites_->OnPushResult(2, "x");
    favorites_->OnPushResult(1, "ignored");
  });
  const auto events = database::test::EventSink::With("favorite_directed_push");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params,
            (std::unordered_map<std::string, std::string>{{"MV501", "1"}}));
}

TEST_F(FavoriteBizServiceTest, SignOutDropsTheListAndItsRequests) {
  ScriptList(Page(50, 2));
  test::ListCalls calls;
  FetchAll(calls, true, 1, 2);
  ASSERT_EQ(CachedSeqs(), "50,49");
  ScriptList(Held(Page(48, 2)));
  test::ListCalls late;
  ASSERT_TRUE(WaitForNextSecond());
  const size_t dropped = log_.Count(kListDropped);
  OnMain([&] { favorites_->FetchFavoriteList(false, 1, 2, late.Callback()); });
  OnMain([] { PlatformLogout(); });
  EXPECT_EQ(CachedSeqs(), "");
  EXPECT_EQ(Fav().list_state(), 0u);
  EXPECT_EQ(Fav().next_start_seq(), 0);
  EXPECT_EQ(Fav().current_type(), 0);
  EXPECT_EQ(Fav().query_tasks(), 0u);
  // The server's answer comes after the sign-out and is dropped, in the turn
  // of the main looper that says so (the local page may have come before
  // the sign-out).
  ReleaseHeld();
  ASSERT_TRUE(WaitForLog(kListDropped, dropped + 1));
  OnMain([] {});
  // The caller heard of the end once, as a failure at the sign-out: the
  // late server page answers nobody (the local page may have come before).
  std::vector<test::ListCalls::Call> heard = late.Take();
  ASSERT_FALSE(heard.empty());
  for (size_t i = 0; i + 1 < heard.size(); ++i)
    EXPECT_TRUE(heard[i].from_db);
  EXPECT_FALSE(heard.back().from_db);
  EXPECT_FALSE(heard.back().success);
  EXPECT_EQ(heard.back().code, -4);
  EXPECT_EQ(CachedSeqs(), "");
}

// ---- The list ------------------------------------------------------------

TEST_F(FavoriteBizServiceTest, TheLocalPageShowsFirstThenTheServerPage) {
  StoreRows({100, 99, 98, 97});
  ScriptList(Held(PageOf({100, 98, 96})));
  test::ListCalls calls;
  FetchLocalFirst(calls, true, 1, 5);
  const auto got = calls.Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].success);
  EXPECT_TRUE(got[0].from_db);
  EXPECT_EQ(SeqsOf(got[0].cache), "100,99,98,97");
  EXPECT_TRUE(got[1].success);
  EXPECT_FALSE(got[1].from_db);
  EXPECT_EQ(SeqsOf(got[1].cache), "100,98,96");
  EXPECT_EQ(Fav().list_state(), 3u);
  EXPECT_EQ(Fav().query_tasks(), 0u);
  // The short page's window is everything: 99 and 97 are gone on the server.
  ASSERT_TRUE(WaitForLog("add favorite to db success!", 1));
  ASSERT_TRUE(WaitForLog("delete favorites from db success!", 1));
  EXPECT_EQ(StoredSeqs(), "100,98,96");

  // Everything is loaded: a further page is refused as a success, a reload
  // still goes out.
  test::ListCalls more;
  Fetch(more, false, 1, 5, 1);
  EXPECT_TRUE(more.Take()[0].success);
  EXPECT_EQ(more.Take()[0].code, 0);
  EXPECT_EQ(ListRequestSeqs().size(), 1u);
  test::ListCalls again;
  FetchAll(again, true, 1, 5);
  EXPECT_EQ(ListRequestSeqs().size(), 2u);
}

TEST_F(FavoriteBizServiceTest, AServerPageFirstLeavesTheLocalAnswerSilent) {
  StoreRows({10, 9});
  Fav().SetSwitchQuietly(false);  // the test answers for the database
  ScriptList(Page(10, 1));
  test::ListCalls calls;
  Fetch(calls, true, 1, 5, 1);
  ASSERT_EQ(CachedSeqs(), "10");
  ASSERT_EQ(Fav().query_tasks(), 1u);  // the database part is still due

  Fav().SetSwitchQuietly(true);
  Variant rows(base::variant::kVariantTypeArray);
  for (int64_t seq : {10, 9}) {
    Variant row(base::variant::kVariantTypeMap);
    row.Set("seq_id", Variant(seq));
    row.Set("favorite_id", Variant("f" + std::to_string(seq)));
    row.Set("type", Variant(1));
    row.Set("ext", Variant(""));
    rows.Add(std::move(row));
  }
  const auto cb = calls.Callback();
  OnMain([&] { Fav().DeliverDatabasePage(true, rows, cb); });
  EXPECT_EQ(calls.Take().size(), 1u);
  EXPECT_EQ(CachedSeqs(), "10");
  EXPECT_EQ(Fav().query_tasks(), 0u);
  ASSERT_TRUE(WaitForLog("delete favorites from db success!", 1));
  EXPECT_EQ(StoredSeqs(), "10");
}

TEST_F(FavoriteBizServiceTest, AFailedReloadKeepsTheLocalPage) {
  StoreRows({30, 29});
  ScriptList(Held(R"({"status": 500, "body": {}})"));
  test::ListCalls calls;
  FetchLocalFirst(calls, true, 1, 20);
  const auto got = calls.Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].from_db);
  EXPECT_FALSE(got[1].success);
  EXPECT_EQ(got[1].code, -4);
  EXPECT_EQ(got[1].message, "网络异常，操作失败");
  EXPECT_EQ(SeqsOf(got[1].cache), "30,29");
  EXPECT_EQ(StoredSeqs(), "30,29");
}

TEST_F(FavoriteBizServiceTest, WithTheSwitchOffOnlyTheServerAnswers) {
  Configure(test::kFavoriteDbKey, false);
  ASSERT_FALSE(Fav().db_switch());
  ScriptList(Page(8, 2));
  test::ListCalls calls;
  Fetch(calls, true, 1, 20, 1);
  // A database page would be read on the worker looper and told on the main
  // one: neither holds one.
  ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(
      base::threading::LooperThread::WorkerLooper()));
  OnMain([] {});
  ASSERT_EQ(calls.Take().size(), 1u);
  EXPECT_FALSE(calls.Take()[0].from_db);
  EXPECT_EQ(CachedSeqs(), "8,7");
  EXPECT_EQ(Fav().query_tasks(), 1u);  // until the next request
  EXPECT_EQ(log_.Count("add favorites to db"), 0u);

  const size_t inits = log_.Count("init db by switch");
  Configure(test::kFavoriteDbKey, true);
  EXPECT_TRUE(Fav().db_switch());
  EXPECT_GT(log_.Count("init db by switch"), inits);
}

TEST_F(FavoriteBizServiceTest, ATypeChangeIsAReloadForTheNewType) {
  ScriptList(Page(20, 2, 0));
  test::ListCalls first;
  FetchAll(first, true, 1, 2);
  ASSERT_EQ(Fav().next_start_seq(), 19);
  ScriptList(Page(5, 1, 0));
  test::ListCalls other;
  FetchAll(other, false, 4, 2);
  EXPECT_EQ(Fav().current_type(), 4);
  EXPECT_EQ(ListRequestSeqs(), (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(BodiesTo(test::kListPath).back()["type"].AsInteger(), 4);
  EXPECT_EQ(CachedSeqs(), "5");
}

TEST_F(FavoriteBizServiceTest, DuplicateAndTooFrequentRequestsAreRefused) {
  // A reload while the previous reload's server part still runs.
  ScriptList(Page(40, 2, 600));
  test::ListCalls first, second;
  OnMain([&] {
    favorites_->FetchFavoriteList(true, 1, 2, first.Callback());
    favorites_->FetchFavoriteList(true, 1, 2, second.Callback());
  });
  ASSERT_TRUE(second.WaitFor(1));
  EXPECT_FALSE(second.Take()[0].success);
  EXPECT_EQ(second.Take()[0].code, -3);
  EXPECT_EQ(second.Take()[0].message, kBusy);
  ASSERT_NO_FATAL_FAILURE(WaitAll(first));

  // Two further pages within one second: the second is refused, however
  // long a loaded machine took over the first (its answer here comes after
  // the wall second turned; the rule reads the second that had just begun
  // for both asks).
  ScriptList(Page(38, 2, 1100));
  ASSERT_TRUE(WaitForNextSecond());
  const int64_t now = util::time::GetTimestamp();
  OnMain([&] { Fav().ScriptRuleSeconds({now, now}); });
  test::ListCalls page2;
  FetchAll(page2, false, 1, 2);
  test::ListCalls page3;
  Fetch(page3, false, 1, 2, 1);
  EXPECT_EQ(page3.Take()[0].code, -3);
  EXPECT_EQ(page3.Take()[0].message, kBusy);
  EXPECT_EQ(log_.Count("request too frequently, skip."), 1u);
  EXPECT_EQ(ListRequestSeqs(), (std::vector<int64_t>{0, 39}));
}

TEST_F(FavoriteBizServiceTest, ASecondPageDropsLocalRowsTheServerLost) {
  StoreRows({100, 99, 98, 97, 96, 95});
  ScriptList(Page(100, 3));
  test::ListCalls first;
  FetchAll(first, true, 1, 3);
  ASSERT_EQ(CachedSeqs(), "100,99,98");
  ASSERT_EQ(Fav().next_start_seq(), 98);
  ASSERT_EQ(Fav().list_state(), 2u);

  ScriptList(Held(PageOf({97, 95, 94})));
  ASSERT_TRUE(WaitForNextSecond());
  test::ListCalls second;
  FetchLocalFirst(second, false, 1, 3);
  const auto got = second.Take();
  EXPECT_TRUE(got[0].from_db);
  EXPECT_EQ(SeqsOf(got[0].cache), "100,99,98,97,96,95");
  EXPECT_FALSE(got[1].from_db);
  EXPECT_EQ(SeqsOf(got[1].cache), "100,99,98,97,95,94");
  EXPECT_EQ(Fav().next_start_seq(), 94);
  ASSERT_TRUE(WaitForLog("delete favorites from db success!", 1));
  ASSERT_TRUE(WaitForLog("add favorite to db success!", 2));
  EXPECT_EQ(StoredSeqs(), "100,99,98,97,95,94");
}

TEST_F(FavoriteBizServiceTest, ASecondPageAbove32BitsReadsItsOwnWindow) {
  const int64_t a = (int64_t{1} << 33) + 10;
  StoreRows({a, a - 1, a - 2, a - 3, 5, 4});
  ScriptList(Page(a, 2));
  test::ListCalls first;
  FetchAll(first, true, 1, 2);
  ASSERT_EQ(Fav().next_start_seq(), a - 1);

  ScriptList(Held(Page(a - 2, 2)));
  ASSERT_TRUE(WaitForNextSecond());
  test::ListCalls second;
  FetchLocalFirst(second, false, 1, 2);
  const auto got = second.Take();
  ASSERT_TRUE(got[0].from_db);
  const std::string window = std::to_string(a) + "," + std::to_string(a - 1) +
                             "," + std::to_string(a - 2) + "," +
                             std::to_string(a - 3);
  EXPECT_EQ(SeqsOf(got[0].cache), window);
  EXPECT_EQ(ListRequestSeqs().back(), a - 1);
  ASSERT_TRUE(WaitForLog("add favorite to db success!", 2));
  EXPECT_EQ(StoredSeqs(), window + ",5,4");
}

TEST_F(FavoriteBizServiceTest, ClearingTheCacheDropsTheRequestInFlight) {
  // The server's page must still be on its way when the cache is cleared,
  // however slowly a loaded machine reaches the clear.
  ScriptList(Page(10, 2, 2000));
  test::ListCalls calls;
  OnMain([&] { favorites_->FetchFavoriteList(true, 1, 2, calls.Callback()); });
  ASSERT_TRUE(calls.WaitFor(1));  // the local page, empty
  OnMain([&] { favorites_->ClearFavoriteListCache(); });
  ASSERT_TRUE(WaitForLog(kListDropped, 1));
  // The local page, then the failure of the request the clear cut off;
  // the server's late page adds nothing.
  const std::vector<test::ListCalls::Call> heard = calls.Take();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_TRUE(heard[0].from_db);
  EXPECT_FALSE(heard[1].success);
  EXPECT_EQ(heard[1].code, -4);
  EXPECT_EQ(CachedSeqs(), "");
  EXPECT_EQ(Fav().list_state(), 1u);
}

TEST_F(FavoriteBizServiceTest, RequestBodiesStayAtTheDebugLevel) {
  // A batch's ext text names the user's conversations: at the information
  // level only the request's address is written.
  base::log::SetLogLevel(6);
  Script(test::kAddPath,
         R"({"body": {"code": 0, "message": "ok", "data": {"type": 6}}})");
  Common answer;
  Add(answer, 6, R"({"conversation_ids": ["secret-conversation"]})");
  base::log::SetLogLevel(7);
  ASSERT_TRUE(answer.success);
  EXPECT_GE(log_.Count("Favorite Cgi Service AddFavorite url: "), 1u);
  EXPECT_EQ(log_.Count("secret-conversation"), 0u);
}

// Favorites hold the user's words in their titles, descriptions, ext texts
// and details, whether they come from the server, the local file or the
// caller: at the information level (and below) only ids, types, sequences
// and counts are written.
TEST_F(FavoriteBizServiceTest, ReleaseLogsCarryNoFavoriteText) {
  ASSERT_TRUE(WaitForLog("Create favorite database, ret: 1", 1));
  // A row of a type this build does not show, as a newer build left it, and
  // one it shows.
  for (const char* row :
       {"(21, 9, 'Zebra-Quartz-OddTitle', 1, 'Zebra-Quartz-OddDesc', "
        "'{\"q\": \"Zebra-Quartz-OddExt\"}', 'f21')",
        "(20, 1, 'Zebra-Quartz-DbTitle', 1, 'Zebra-Quartz-DbDesc', "
        "'{\"q\": \"Zebra-Quartz-DbExt\"}', 'f20')"}) {
    EXPECT_EQ(Query(favorite_file_,
                    std::string("INSERT INTO favorite_list (seq_id, type, "
                                "title, timestamp, [desc], ext, favorite_id) "
                                "VALUES ") +
                        row),
              "");
  }
  const auto item = [](int64_t seq, int32_t type, const std::string& word) {
    return "{\"seq_id\": " + std::to_string(seq) + ", \"favorite_id\": \"f" +
           std::to_string(seq) + "\", \"type\": " + std::to_string(type) +
           ", \"title\": \"Zebra-Quartz-" + word +
           "Title\", \"timestamp\": 7, \"desc\": \"Zebra-Quartz-" + word +
           "Desc\", \"ext\": \"{\\\"q\\\": \\\"Zebra-Quartz-" + word +
           "Ext\\\"}\"}";
  };
  base::log::SetLogLevel(6);

  Script(test::kAddPath,
         "{\"body\": {\"code\": 0, \"message\": \"ok\", "
         "\"data\": " +
             item(30, 1, "Added") + "}}");
  const size_t writes = log_.Count("add favorite to db success!");
  Common added;
  Add(added, 1, R"({"conversation_ids": ["c1"], "q": "Zebra-Quartz-Sent"})");
  ASSERT_TRUE(added.success);
  ASSERT_TRUE(WaitForLog("add favorite to db success!", writes + 1));

  // The server's page (with an item of an unknown type) after the local one.
  ScriptList(
      Held("{\"body\": {\"error_code\": 0, "
           "\"error_msg\": \"ok\", \"favorite_list\": [" +
           item(30, 1, "Added") + ", " + item(29, 1, "Listed") + ", " +
           item(28, 8, "Unknown") + ", " + item(20, 1, "Db") + "]}}"));
  test::ListCalls listed;
  FetchLocalFirst(listed, true, 1, 5);
  ASSERT_TRUE(listed.Take()[1].success);
  ASSERT_EQ(CachedSeqs(), "30,29,20");
  // Every type at once reads the row of the unknown type from the file. The
  // server lists what the file holds, so that no row is dropped before the
  // deletion below.
  ScriptList(
      Held("{\"body\": {\"error_code\": 0, "
           "\"error_msg\": \"ok\", \"favorite_list\": [" +
           item(30, 1, "Added") + ", " + item(29, 1, "Listed") + ", " +
           item(20, 1, "Db") + "]}}"));
  test::ListCalls all;
  FetchLocalFirst(all, true, 0, 5);
  ASSERT_TRUE(all.Take()[1].success);
  ASSERT_TRUE(WaitForLog("detect an unsupported item", 2));

  Script(test::kDetailPath,
         R"({"body": {"code": 0, "message": "", "data": {"seq_id": 29,
             "favorite_id": "f29", "type": 1,
             "title": "Zebra-Quartz-DetailTitle",
             "detail": "Zebra-Quartz-DetailBody", "showRepeatPaging": false}}})");
  Common detail;
  OnMain([&] {
    favorites_->FetchFavoriteDetail(
        "f29", detail.Callback<FetchFavoriteDetailResult>());
  });
  ASSERT_TRUE(detail.Wait());
  ASSERT_TRUE(detail.success);

  Script(test::kDeletePath,
         R"({"body": {"error_code": 0, "error_msg": "ok",
             "delete_list": ["f30", "f20"]}})");
  const size_t deletes = log_.Count("delete favorites from db success!");
  Common deleted;
  OnMain([&] {
    favorites_->DeleteFavorites({"f30", "f20"},
                                deleted.Callback<CommonFavoriteResult>());
  });
  ASSERT_TRUE(deleted.Wait());
  ASSERT_TRUE(deleted.success);
  ASSERT_TRUE(WaitForLog("delete favorites from db success!", deletes + 1));
  base::log::SetLogLevel(7);

  const std::string text = log_.Text();
  for (const char* word :
       {"Sent", "AddedTitle", "AddedDesc", "AddedExt", "ListedTitle",
        "ListedDesc", "ListedExt", "UnknownTitle", "UnknownDesc", "UnknownExt",
        "DbTitle", "DbDesc", "DbExt", "OddTitle", "OddDesc", "OddExt",
        "DetailTitle", "DetailBody"}) {
    EXPECT_EQ(text.find(std::string("Zebra-Quartz-") + word), std::string::npos)
        << word;
  }
  // What tells one favorite from another stays.
  EXPECT_NE(text.find("detect an unsupported item, type:9, id:f21, seq:21"),
            std::string::npos);
  EXPECT_NE(text.find("detect an unsupported item, type:8, id:f28, seq:28"),
            std::string::npos);
  EXPECT_NE(text.find("delete favorites, size:2"), std::string::npos);
}

}  // namespace
}  // namespace kevda
