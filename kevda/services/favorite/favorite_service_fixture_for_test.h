// Tests only: the favorites service as the registry makes it, on a started
// runtime whose main looper runs on its own thread, with the HTTPS API peer
// behind a.test, the favorites database file and the fake remote
// configuration.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "base/threading/test_time_factor.h"
#include "base/variant/variant.h"
#include "kevda/services/favorite/database/favorite_database_manager.h"
#include "kevda/services/favorite/favorite_biz_service_impl.h"
#include "kevda/services/project/project_service_fixture_for_test.h"

namespace kevda {

// Reaches the service's private parts from the tests.
class FavoriteBizServiceTestPeer {
 public:
  explicit FavoriteBizServiceTestPeer(FavoriteBizServiceImpl* service)
      : service_(service) {}
  uint32_t list_state() const { return service_->list_state_; }
  int64_t next_start_seq() const { return service_->next_start_seq_; }
  int32_t current_type() const { return service_->current_type_; }
  size_t query_tasks() const { return service_->query_tasks_.size(); }
  size_t detail_tasks() const { return service_->detail_tasks_.size(); }
  bool db_switch() const { return service_->enable_db_cache_; }
  FavoriteCacheManager& cache() { return service_->cache_manager_; }
  // The one list task in flight, or none.
  const FavoriteBizServiceImpl::FavoriteListTask* task() const {
    if (service_->query_tasks_.empty())
      return nullptr;
    return &service_->query_tasks_.begin()->second;
  }
  // Answers the list task in flight as the database would.
  void DeliverDatabasePage(bool success,
                           base::variant::Variant rows,
                           const FavoriteBizService::FetchListCallback& cb) {
    const auto* t = task();
    ASSERT_NE(t, nullptr);
    const FavoriteBizServiceImpl::QueryOption option = t->option;
    service_->OnDatabasePage(option, cb, success, rows);
  }
  void SetSwitchQuietly(bool on) { service_->enable_db_cache_ = on; }
  // The whole seconds the one-ask-a-second rule reads next, one an ask,
  // before the wall clock again.
  void ScriptRuleSeconds(std::deque<int64_t> seconds) {
    service_->rule_seconds_ = std::move(seconds);
  }

 private:
  FavoriteBizServiceImpl* service_;
};

namespace test {

// The answers of one list request, in order.
struct ListCalls {
  struct Call {
    bool success = false;
    int32_t code = 0;
    std::string message;
    bool from_db = false;
    base::variant::Variant cache;  // the memory list when it was told
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Call> calls;

  FavoriteBizService::FetchListCallback Callback() {
    return [this](bool success, const FetchFavoriteListResult& result) {
      FavoriteBizService* service = QueryFavoriteBizService();
      std::lock_guard lock(mutex);
      calls.push_back({success, result.code, result.message, result.from_db,
                       service ? service->GetCachedFavoriteList()
                               : base::variant::Variant()});
      cv.notify_all();
    };
  }
  bool WaitFor(size_t count) {
    return WaitUntil([&] { return calls.size() >= count; });
  }
  // The server's answer is a request's last one; the local page is told
  // only when it comes first, and a loaded machine may bring it later.
  bool WaitForServer() {
    return WaitUntil([&] {
      for (const Call& call : calls)
        if (!call.from_db)
          return true;
      return false;
    });
  }
  std::vector<Call> Take() {
    std::lock_guard lock(mutex);
    return calls;
  }

 private:
  template <typename Pred>
  bool WaitUntil(Pred done) {
    std::unique_lock lock(mutex);
    return cv.wait_for(
        lock,
        base::threading::test::ScaledForBuild(std::chrono::milliseconds(20000)),
        done);
  }
};

constexpr char kFavoriteDbKey[] = "enable_favorite_db_cache";
constexpr char kListPath[] = "api/user/agent/favorite/list";
constexpr char kAddPath[] = "api/user/agent/favorite/add";
constexpr char kDeletePath[] = "api/user/agent/favorite/delete";
constexpr char kDetailPath[] = "api/user/agent/favorite/detail";

class FavoriteServiceTest : public ProjectServiceTest {
 protected:
  void SetUp() override {
    adapters_.config->Set(kFavoriteDbKey, db_switch_);
    ASSERT_NO_FATAL_FAILURE(ProjectServiceTest::SetUp());
    OnMain([this] {
      favorites_ =
          dynamic_cast<FavoriteBizServiceImpl*>(QueryFavoriteBizService());
    });
    ASSERT_NE(favorites_, nullptr);
    favorite_file_ = dir_ + "favorite.db";
  }
  void TearDown() override {
    favorites_ = nullptr;
    ProjectServiceTest::TearDown();
  }

  FavoriteBizServiceTestPeer Fav() {
    return FavoriteBizServiceTestPeer(favorites_);
  }

  // One favorite as the server lists it.
  static std::string Item(int64_t seq, int32_t type = 1) {
    return "{\"seq_id\": " + std::to_string(seq) + ", \"favorite_id\": \"f" +
           std::to_string(seq) + "\", \"type\": " + std::to_string(type) +
           ", \"title\": \"t" + std::to_string(seq) +
           "\", \"timestamp\": " + std::to_string(1000 + seq) +
           ", \"desc\": \"d\", \"ext\": \"\"}";
  }
  // A list reply of the items with these sequences, answered after
  // `delay_ms`.
  static std::string PageOf(const std::vector<int64_t>& seqs,
                            int delay_ms = 0) {
    std::string items;
    for (int64_t seq : seqs)
      items += (items.empty() ? "" : ", ") + Item(seq);
    return "{\"delay_ms\": " + std::to_string(delay_ms) +
           ", \"body\": {\"error_code\": 0, \"error_msg\": \"ok\", "
           "\"favorite_list\": [" +
           items + "]}}";
  }
  // `count` items with sequences from `first` down.
  static std::string Page(int64_t first, int count, int delay_ms = 0) {
    std::vector<int64_t> seqs;
    for (int i = 0; i < count; ++i)
      seqs.push_back(first - i);
    return PageOf(seqs, delay_ms);
  }

  // Rows written straight into the file, as an earlier run left them.
  void StoreRows(const std::vector<int64_t>& seqs, int32_t type = 1) {
    ASSERT_TRUE(WaitForLog("Create favorite database, ret: 1", 1));
    for (int64_t seq : seqs) {
      const std::string s = std::to_string(seq);
      EXPECT_EQ(Query(favorite_file_,
                      "INSERT OR REPLACE INTO favorite_list (seq_id, type, "
                      "title, timestamp, [desc], ext, favorite_id) VALUES (" +
                          s + ", " + std::to_string(type) + ", 'local" + s +
                          "', 1, 'd', '', 'f" + s + "')"),
                "");
    }
  }
  std::string StoredSeqs() {
    EXPECT_TRUE(WaitForLog("Create favorite database, ret: 1", 1));
    return Query(favorite_file_,
                 "SELECT group_concat(seq_id, ',') FROM (SELECT seq_id FROM "
                 "favorite_list ORDER BY seq_id DESC)");
  }
  static std::string SeqsOf(const base::variant::Variant& list) {
    std::string out;
    if (!list.IsArray())
      return "not a list";
    for (const auto& item : list.AsArray())
      out +=
          (out.empty() ? "" : ",") + std::to_string(item.GetInteger("seq_id"));
    return out;
  }
  std::string CachedSeqs() {
    std::string out;
    OnMain([&] { out = SeqsOf(favorites_->GetCachedFavoriteList()); });
    return out;
  }
  // Waits for a list request's answers; `count` of them.
  void Fetch(ListCalls& calls,
             bool reload,
             int32_t type,
             int32_t limit,
             size_t count) {
    OnMain([&] {
      favorites_->FetchFavoriteList(reload, type, limit, calls.Callback());
    });
    ASSERT_TRUE(calls.WaitFor(count));
  }
  // Waits for a list request's server answer and, with the database on, for
  // its local page too, whichever came first: the next request then finds
  // the service idle.
  void FetchAll(ListCalls& calls, bool reload, int32_t type, int32_t limit) {
    OnMain([&] {
      favorites_->FetchFavoriteList(reload, type, limit, calls.Callback());
    });
    ASSERT_NO_FATAL_FAILURE(WaitAll(calls));
  }
  void WaitAll(ListCalls& calls) {
    ASSERT_TRUE(calls.WaitForServer());
    if (Fav().db_switch())
      ASSERT_TRUE(base::threading::test::WaitUntilOnMainLooper(
          [&] { return Fav().query_tasks() == 0; }, 20000));
  }

  // `reply` (a script of PageOf's form) held by the peer until
  // FetchLocalFirst lets it go: for a case about the local page coming
  // first, which a loaded machine would otherwise bring after the server's.
  std::string Held(const std::string& reply) {
    held_ = "list" + std::to_string(++holds_);
    return "{\"hold\": \"" + held_ + "\", " + reply.substr(1);
  }
  // Lets the peer send the reply scripted Held last.
  void ReleaseHeld() {
    std::ofstream(log_.temp().Path("") + "/released-" + held_);
  }
  // A list request whose server reply was scripted Held: waits for the
  // local page, then lets the server answer and waits for that answer.
  void FetchLocalFirst(ListCalls& calls,
                       bool reload,
                       int32_t type,
                       int32_t limit) {
    ASSERT_FALSE(held_.empty());
    OnMain([&] {
      favorites_->FetchFavoriteList(reload, type, limit, calls.Callback());
    });
    const bool local = calls.WaitFor(1);
    // Released before any assertion can end the case, so that the peer's
    // thread does not wait out its bound.
    ReleaseHeld();
    ASSERT_TRUE(local);
    ASSERT_TRUE(calls.Take()[0].from_db);
    ASSERT_TRUE(calls.WaitFor(2));
  }

  bool db_switch_ = true;
  FavoriteBizServiceImpl* favorites_ = nullptr;
  int holds_ = 0;
  std::string held_;
  std::string favorite_file_;
};

}  // namespace test
}  // namespace kevda
