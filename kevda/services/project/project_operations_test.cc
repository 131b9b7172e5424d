// The project operations on the real runtime: the API peer answers, the
// project database is a real file, and the memory cache reads a clock the
// test moves.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "kevda/services/project/project_cache_peer_for_test.h"
#include "kevda/services/project/project_service_fixture_for_test.h"
#include "kevda/util/domain/static_domains.h"

namespace kevda {
namespace project_operations_test {
namespace {

using base::variant::Variant;
using project::CommonProjectNotify;
using project::CommonProjectResult;
using project::GetProjectListResult;

constexpr char kListPath[] = "api/v5/projectLogic/project/get-user-projects";
constexpr char kUpdatePath[] = "api/v5/projectLogic/project/update";
constexpr char kCreatePath[] = "api/v5/projectLogic/project/create";
constexpr char kDeletePath[] = "api/v5/projectLogic/project/delete";
constexpr char kStopped[] = "project list paging stopped";

std::string Envelope(const std::string& data, int code = 0) {
  return R"({"body": {"code": )" + std::to_string(code) +
         R"(, "message": "ok", "data": )" + data + "}}";
}

std::string Folders(const std::vector<std::string>& ids) {
  std::string items;
  for (const std::string& id : ids) {
    items += std::string(items.empty() ? "" : ",") + R"({"project_id": ")" +
             id + R"(", "name": "name-)" + id +
             R"(", "type": 2, "create_time": 5, "top_time": 0})";
  }
  return R"({"items": [)" + items + "]}";
}

std::vector<std::string> Numbered(const std::string& prefix, int count) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i)
    ids.push_back(prefix + std::to_string(i));
  return ids;
}

// The server's list of `ids` in pages of `page_size`, chosen by the
// request's offset; `pinned` (when given) carries a top time.
std::string Pages(const std::vector<std::string>& ids,
                  size_t page_size,
                  const std::string& pinned = "") {
  std::string cases;
  for (size_t offset = 0; offset < ids.size(); offset += page_size) {
    const size_t end = std::min(ids.size(), offset + page_size);
    std::string page = Folders(
        std::vector<std::string>(ids.begin() + offset, ids.begin() + end));
    if (!pinned.empty()) {
      const std::string plain =
          R"("project_id": ")" + pinned + R"(", "name": "name-)" + pinned +
          R"(", "type": 2, "create_time": 5, "top_time": 0)";
      const size_t at = page.find(plain);
      if (at != std::string::npos) {
        page.replace(at, plain.size(),
                     plain.substr(0, plain.size() - 1) + "1700000000");
      }
    }
    cases += std::string(cases.empty() ? "" : ",") + "\"" +
             std::to_string(offset) + "\": " + Envelope(page);
  }
  return R"({"match": "offset", "cases": {)" + cases + R"(}, "default": )" +
         Envelope(Folders({})) + "}";
}

std::vector<std::string> Ids(const Variant& list) {
  std::vector<std::string> ids;
  if (list.IsArray()) {
    for (const Variant& project : list.AsArray())
      ids.push_back(project.GetString("project_id"));
  }
  return ids;
}

// Every answer a list callback receives. The answers live as long as the
// last callback holding them: a database answer may come after its case.
struct ListCalls {
  struct Call {
    bool ok;
    int32_t code;
    std::string message;
    bool from_db;
    bool null_data;
    std::vector<std::string> ids;
  };
  struct Calls {
    std::mutex mutex;
    std::vector<Call> calls;
  };
  std::shared_ptr<Calls> state = std::make_shared<Calls>();

  ProjectBizService::ProjectListCallback Callback() {
    return [state = state](bool ok, const GetProjectListResult& result) {
      std::lock_guard lock(state->mutex);
      state->calls.push_back({ok, result.code, result.message, result.from_db,
                              result.data.IsNull(), Ids(result.data)});
    };
  }
  std::vector<Call> All() {
    std::lock_guard lock(state->mutex);
    return state->calls;
  }
  // The answers that did not come from the database.
  std::vector<Call> Server() {
    std::vector<Call> out;
    for (const Call& call : All()) {
      if (!call.from_db)
        out.push_back(call);
    }
    return out;
  }
  bool WaitServer(size_t count) {
    return base::threading::test::WaitUntil(
        [&] { return Server().size() >= count; }, 20000);
  }
};

class ProjectOperationsTest : public test::ProjectServiceTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(test::ProjectServiceTest::SetUp());
    OnMain([this] {
      project::ProjectCacheTestPeer::SetClock(Peer().cache(),
                                              [this] { return now_.load(); });
      service_->RegisterProjectNotify([this](const CommonProjectNotify& n) {
        std::lock_guard lock(mutex_);
        notes_.push_back(std::to_string(n.type) + ":" +
                         std::to_string(n.data.GetInt32("reason")) + ":" +
                         n.data.GetString("project_id"));
      });
    });
  }

  std::vector<std::string> Notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }

  std::vector<int64_t> Offsets() {
    std::vector<int64_t> offsets;
    for (base::json::JsonValue& body : BodiesTo(kListPath))
      offsets.push_back(body["offset"].AsInteger());
    return offsets;
  }

  // A request of another kind through the same service, sent after the
  // case's own: a list request those had started, a next page say, would
  // have reached the peer before this one is answered.
  void Sentinel() {
    test::Reply reply;
    OnMain([&] {
      service_->GetProjectPrompt(
          "sentinel", [&reply](bool ok, const CommonProjectResult& r) {
            reply.Set(ok, r);
          });
    });
    ASSERT_TRUE(reply.Wait());
  }

  // A complete refresh of `ids` at the clock's present time.
  void FillCache(const std::vector<std::string>& ids) {
    Script(kListPath, Envelope(Folders(ids)));
    ListCalls calls;
    OnMain([&] { service_->GetProjectList(true, 0, 20, calls.Callback()); });
    ASSERT_TRUE(calls.WaitServer(1));
    OnMain([&] { ASSERT_TRUE(Peer().cache().HasProjectListCache()); });
    peer_.ClearRequests();
  }

  std::atomic<uint64_t> now_{1'000'000};
  std::mutex mutex_;
  std::vector<std::string> notes_;
};

TEST_F(ProjectOperationsTest, ACachedListIsRefreshedOnlyAfter180Seconds) {
  struct Case {
    uint64_t age;
    size_t calls_at_once;
    size_t calls;
    size_t requests;
  } cases[] = {{60, 1, 1, 0}, {200, 1, 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age);
    ASSERT_NO_FATAL_FAILURE(FillCache({"a", "b"}));
    now_ += c.age;
    ListCalls calls;
    OnMain([&] {
      service_->GetProjectList(true, 0, 20, calls.Callback());
      EXPECT_EQ(calls.Server().size(), c.calls_at_once);
    });
    ASSERT_TRUE(calls.WaitServer(c.calls));
    ASSERT_NO_FATAL_FAILURE(Sentinel());
    EXPECT_EQ(calls.Server().size(), c.calls);
    EXPECT_EQ(BodiesTo(kListPath).size(), c.requests);
    for (const auto& call : calls.Server()) {
      EXPECT_TRUE(call.ok);
      EXPECT_EQ(call.ids, (std::vector<std::string>{"a", "b"}));
    }
  }
}

// A server that answers every offset with the same full page: the refresh
// asks for the next page once and ends when it brings nothing new.
TEST_F(ProjectOperationsTest, AFullPageAsksForTheNextUntilNothingIsNew) {
  Script(kListPath, Envelope(Folders({"a", "b"})));
  ListCalls calls;
  OnMain([&] { service_->GetProjectList(true, 0, 2, calls.Callback()); });
  ASSERT_TRUE(calls.WaitServer(1));
  ASSERT_NO_FATAL_FAILURE(Sentinel());
  EXPECT_EQ(Offsets(), (std::vector<int64_t>{0, 2}));
  const auto server = calls.Server();
  ASSERT_EQ(server.size(), 1u);
  EXPECT_TRUE(server[0].ok);
  EXPECT_EQ(server[0].ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(log_.Count(kStopped), 1u);
  OnMain([&] {
    EXPECT_TRUE(Peer().cache().HasProjectListCache());
    EXPECT_FALSE(Peer().cache().ShouldUpdateProjectListCache());
  });
}

// 45 projects take three pages of 20. A refresh starts again at offset 0,
// where every project is one the list already holds: it reads on to the
// last page, and neither the list nor the database loses a project. The
// same holds for the list a database page filled (as after a restart) and
// for the reload after a pin, which moves a project to the front.
TEST_F(ProjectOperationsTest, RefreshingAListOfManyPagesKeepsEveryProject) {
  const std::vector<std::string> all = Numbered("p", 45);
  const auto saved = [&](size_t pages) {
    return WaitForLog("add project to db success!", pages);
  };
  const auto stored = [&] {
    return Query(project_file_, "SELECT COUNT(*) FROM project_list");
  };
  Script(kListPath, Pages(all, 20));
  ListCalls first;
  OnMain([&] { service_->GetProjectList(true, 0, 20, first.Callback()); });
  ASSERT_TRUE(first.WaitServer(1));
  ASSERT_NO_FATAL_FAILURE(Sentinel());
  EXPECT_EQ(Offsets(), (std::vector<int64_t>{0, 20, 40}));
  ASSERT_EQ(first.Server().size(), 1u);
  EXPECT_EQ(first.Server()[0].ids, all);
  ASSERT_TRUE(saved(3));
  EXPECT_EQ(stored(), "45");

  struct Case {
    const char* name;
    bool from_database;  // the cache is filled from the database first
    uint64_t age;
  } cases[] = {{"a refresh 185 s later", false, 185},
               {"the database's list after a restart", true, 0}};
  size_t pages = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.from_database) {
      ListCalls loaded;
      OnMain([&] {
        Peer().cache().ClearProjectListCache();
        Peer().tasks()[0] = false;
        Peer().Load(0, 100, loaded.Callback());
      });
      ASSERT_TRUE(base::threading::test::WaitUntil(
          [&] { return !loaded.All().empty(); }, 20000));
      ASSERT_EQ(loaded.All()[0].ids.size(), 45u);
      OnMain([&] { Peer().tasks().clear(); });
    }
    now_ += c.age;
    peer_.ClearRequests();
    ListCalls calls;
    OnMain([&] { service_->GetProjectList(true, 0, 20, calls.Callback()); });
    // The cached list at once (when there is one), then the refreshed one.
    const size_t answers = c.from_database ? 1 : 2;
    ASSERT_TRUE(calls.WaitServer(answers));
    ASSERT_NO_FATAL_FAILURE(Sentinel());
    EXPECT_EQ(Offsets(), (std::vector<int64_t>{0, 20, 40}));
    ASSERT_EQ(calls.Server().size(), answers);
    for (const auto& call : calls.Server())
      EXPECT_EQ(call.ids, all);
    pages += 3;
    ASSERT_TRUE(saved(pages));
    EXPECT_EQ(stored(), "45");
    // A later call answers from the cache, still whole.
    now_ += 10;
    ListCalls later;
    OnMain([&] { service_->GetProjectList(true, 0, 20, later.Callback()); });
    ASSERT_TRUE(later.WaitServer(1));
    EXPECT_EQ(later.Server()[0].ids, all);
  }

  // Pinning p30 reloads the first 40: p30 is first now, the rest follow.
  std::vector<std::string> pinned = {"p30"};
  for (const std::string& id : all) {
    if (id != "p30")
      pinned.push_back(id);
  }
  peer_.Script(std::string("{\"/") + kUpdatePath +
               "\": " + Envelope(R"({"top_time": 1700000000})") + ", \"/" +
               kListPath + "\": " + Pages(pinned, 40, "p30") + "}");
  peer_.ClearRequests();
  test::Reply done;
  OnMain([&] {
    service_->ModifyProjectTop(
        "p30", project::kPinOperationPin,
        [&](bool ok, const CommonProjectResult& r) { done.Set(ok, r); });
  });
  ASSERT_TRUE(done.Wait());
  EXPECT_TRUE(done.Take().ok);
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] {
        const auto notes = Notes();
        return std::find(notes.begin(), notes.end(), "6:4:p30") != notes.end();
      },
      20000));
  ASSERT_NO_FATAL_FAILURE(Sentinel());
  EXPECT_EQ(Offsets(), (std::vector<int64_t>{0, 40}));
  OnMain([&] {
    EXPECT_EQ(Ids(service_->GetCachedProjectList()), pinned);
    EXPECT_EQ(
        service_->GetCachedProjectList().AsArray()[0].GetUint64("top_time"),
        1700000000u);
  });
  ASSERT_TRUE(saved(pages + 2));
  EXPECT_EQ(stored(), "45");
  EXPECT_EQ(log_.Count("delete project id"), 0u);
  EXPECT_EQ(log_.Count(kStopped), 0u);
}

TEST_F(ProjectOperationsTest, ListAnswersReachTheCallerAsTheServerMeantThem) {
  struct Case {
    const char* name;
    bool use_cache;
    bool network_down;
    std::string reply;
    bool ok;
    int32_t code;
    std::string message;
    bool null_data;
  } cases[] = {
      {"business code 200 is a success", true, false,
       Envelope(Folders({"a"}), 200), true, 200, "ok", false},
      {"no network, with the cache", true, true, "", true, 0,
       test::kNetworkError, false},
      {"no network, without the cache", false, true, "", false, -1,
       test::kNetworkError, true},
      {"a page alone without the cache", false, false, Envelope(Folders({"x"})),
       true, 0, "ok", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnMain([&] {
      Peer().cache().ClearProjectListCache();
      utils::domain::StaticDomainsInterceptorImpl::GetInstance()->SetDomain(
          utils::domain::kApi, c.network_down
                                   ? std::string("a.test:1")
                                   : "a.test:" + std::to_string(peer_.port()));
    });
    if (!c.network_down)
      Script(kListPath, c.reply);
    ListCalls calls;
    OnMain([&] {
      service_->GetProjectList(c.use_cache, 0, 20, calls.Callback());
    });
    ASSERT_TRUE(calls.WaitServer(1));
    const auto call = calls.Server()[0];
    EXPECT_EQ(call.ok, c.ok);
    EXPECT_EQ(call.code, c.code);
    EXPECT_EQ(call.message, c.message);
    EXPECT_EQ(call.null_data, c.null_data);
    if (!c.use_cache)
      OnMain([&] { EXPECT_FALSE(Peer().cache().HasProjectListCache()); });
  }
}

// With the project database off, the caller hears the server alone: no
// answer of a database read that is not made.
TEST_F(ProjectOperationsTest, WithoutTheDatabaseOnlyTheServerAnswers) {
  Configure(test::kProjectDbKey, false);
  OnMain([&] { ASSERT_FALSE(Peer().project_switch()); });
  Script(kListPath, Envelope(Folders({"a"})));
  ListCalls calls;
  OnMain([&] { service_->GetProjectList(true, 0, 20, calls.Callback()); });
  ASSERT_TRUE(calls.WaitServer(1));
  // A database page would be read on the worker looper and told on the main
  // one: neither holds one.
  ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(
      base::threading::LooperThread::WorkerLooper()));
  OnMain([] {});
  const auto all = calls.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].ok);
  EXPECT_EQ(all[0].ids, std::vector<std::string>{"a"});
}

TEST_F(ProjectOperationsTest, AListAnswerAfterSignOutIsStillDelivered) {
  Script(kListPath, R"({"delay_ms": 400, "body": {"code": 0, "data": )" +
                        Folders({"a"}) + "}}");
  ListCalls calls;
  OnMain([&] { service_->GetProjectList(true, 0, 20, calls.Callback()); });
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return !BodiesTo(kListPath).empty(); }, 20000));
  OnMain([&] { service_->OnLogout(); });
  ASSERT_TRUE(calls.WaitServer(1));
  EXPECT_TRUE(calls.Server()[0].ok);
  EXPECT_EQ(calls.Server()[0].ids, std::vector<std::string>{"a"});
  EXPECT_EQ(log_.Count("task has cleared"), 1u);
}

TEST_F(ProjectOperationsTest, ProjectChangesReachCacheDatabaseAndListener) {
  ASSERT_NO_FATAL_FAILURE(FillCache({"a", "b"}));
  OnMain([&] { Peer().Save(Variant(service_->GetCachedProjectList())); });
  ASSERT_TRUE(WaitForLog("add project to db success!", 1));

  // Created: notification 2, then 6, both of reason 1.
  Script(kCreatePath,
         Envelope(R"({"project_id": "n", "name": "new", "type": 2})"));
  test::Reply created;
  OnMain([&] {
    service_->CreateNormalProject(
        "new",
        [&](bool ok, const CommonProjectResult& r) { created.Set(ok, r); });
  });
  ASSERT_TRUE(created.Wait());
  EXPECT_EQ(created.Take().data.GetString("project_id"), "n");
  EXPECT_EQ(Notes(), (std::vector<std::string>{"2:1:n", "6:1:n"}));
  OnMain([&] {
    EXPECT_EQ(Ids(service_->GetCachedProjectList()),
              (std::vector<std::string>{"n", "a", "b"}));
  });

  // Removing a project the cache does not hold tells nobody.
  Script(kDeletePath, Envelope("{}"));
  for (const char* id : {"uncached", "a"}) {
    test::Reply deleted;
    OnMain([&] {
      service_->DeleteProject(id, [&](bool ok, const CommonProjectResult& r) {
        deleted.Set(ok, r);
      });
    });
    ASSERT_TRUE(deleted.Wait());
  }
  EXPECT_EQ(Notes(),
            (std::vector<std::string>{"2:1:n", "6:1:n", "2:2:a", "6:2:a"}));

  // Unpinned: the database keeps 0 whatever the server answers, and the
  // first 40 projects are read again.
  OnMain([&] { Peer().Pin("b", 1234); });
  ASSERT_TRUE(WaitForLog("update project top status to db success!", 1));
  peer_.Script(std::string("{\"/") + kUpdatePath +
               "\": " + Envelope(R"({"top_time": 1700000000})") + ", \"/" +
               kListPath + "\": " + Envelope(Folders({"n", "b"})) + "}");
  peer_.ClearRequests();
  test::Reply unpinned;
  OnMain([&] {
    service_->ModifyProjectTop(
        "b", project::kPinOperationUnpin,
        [&](bool ok, const CommonProjectResult& r) { unpinned.Set(ok, r); });
  });
  ASSERT_TRUE(unpinned.Wait());
  EXPECT_TRUE(unpinned.Take().ok);
  ASSERT_TRUE(WaitForLog("update project top status to db success!", 2));
  EXPECT_EQ(Query(project_file_,
                  "SELECT top_time FROM project_list WHERE project_id='b'"),
            "0");
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return !BodiesTo(kListPath).empty(); }, 20000));
  EXPECT_EQ(BodiesTo(kListPath)[0]["page_size"].AsInteger(), 40);
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return Notes().size() == 6; }, 20000));
  EXPECT_EQ(Notes()[4], "2:4:b");
  EXPECT_EQ(Notes()[5], "6:4:b");
}

// A page's sign-in tells the account listeners on the shell's thread: the
// service does its part on the main looper.
// The shell signs in and out from its own thread; the account service
// brings both to the project service on the main looper.
TEST_F(ProjectOperationsTest, SignOutFromAnotherThreadClearsOnTheMainLooper) {
  // The conversation service says "user login" too: only this service's
  // lines count.
  const auto project_logins = [&] {
    std::istringstream lines(log_.Text());
    size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("project_biz_service_impl") != std::string::npos &&
          line.find("user login") != std::string::npos)
        ++count;
    }
    return count;
  };
  ASSERT_NO_FATAL_FAILURE(FillCache({"a"}));
  std::thread shell([] { PlatformLogout(); });
  shell.join();
  OnMain([] {});
  OnMain([&] { EXPECT_FALSE(Peer().cache().HasProjectListCache()); });
  const size_t logins = project_logins();
  std::thread again([] {
    Variant info(base::variant::kVariantTypeMap);
    info["user_id"] = "u2";
    info["token"] = "t-u2";
    PlatformLoginSucceeded(info);
  });
  again.join();
  OnMain([] {});
  EXPECT_EQ(project_logins(), logins + 1);
}

// Project names are the user's words: release logs (level 6) name the
// project by its id alone, from the service as from its cache.
TEST_F(ProjectOperationsTest, ProjectNamesStayOutOfReleaseLogs) {
  ASSERT_NO_FATAL_FAILURE(FillCache({"a"}));
  base::log::SetLogLevel(6);
  Script(kCreatePath, Envelope(R"({"project_id": "n", "name": "SecretNew",
                                   "type": 2})"));
  test::Reply created;
  OnMain([&] {
    service_->CreateNormalProject(
        "SecretNew",
        [&](bool ok, const CommonProjectResult& r) { created.Set(ok, r); });
  });
  ASSERT_TRUE(created.Wait());
  Script(kUpdatePath, Envelope(R"({"name": "SecretRenamed"})"));
  test::Reply renamed;
  OnMain([&] {
    service_->ModifyProjectName(
        "a", "SecretRenamed",
        [&](bool ok, const CommonProjectResult& r) { renamed.Set(ok, r); });
  });
  ASSERT_TRUE(renamed.Wait());
  base::log::SetLogLevel(7);
  EXPECT_TRUE(created.Take().ok);
  EXPECT_TRUE(renamed.Take().ok);
  OnMain([&] {
    EXPECT_EQ(service_->GetCachedProjectList().AsArray()[1].GetString("name"),
              "SecretRenamed");
  });
  for (const char* secret : {"SecretNew", "SecretRenamed"})
    EXPECT_EQ(log_.Count(secret), 0u) << secret;
  EXPECT_EQ(log_.Count("modify project a name in cache"), 1u);
}

TEST_F(ProjectOperationsTest, ARefusedRenameChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(FillCache({"a"}));
  Script(kUpdatePath, R"({"body": {"code": 10001, "message": "名称重复"}})");
  test::Reply renamed;
  OnMain([&] {
    service_->ModifyProjectName(
        "a", "other",
        [&](bool ok, const CommonProjectResult& r) { renamed.Set(ok, r); });
  });
  ASSERT_TRUE(renamed.Wait());
  const test::Outcome outcome = renamed.Take();
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.code, 10001);
  EXPECT_EQ(outcome.message, "名称重复");
  EXPECT_TRUE(Notes().empty());
  OnMain([&] {
    EXPECT_EQ(service_->GetCachedProjectList().AsArray()[0].GetString("name"),
              "name-a");
  });
}

}  // namespace
}  // namespace project_operations_test
}  // namespace kevda
