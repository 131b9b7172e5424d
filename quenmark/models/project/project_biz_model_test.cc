// "kProject" on the real kevda runtime: the project service as the registry
// makes it, its pages from the API peer, a real history database (the
// conversation switch turned on through the fake remote configuration) and
// a signed-in user. Calls are made on kevda's main looper, as the exports
// make them; answers and events are read on the test's thread.
#include "quenmark/models/project/project_biz_model.h"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/services/project/project_biz_service_impl.h"
#include "kevda/util/database/database_for_test.h"
#include "kevda/util/kevda_utils.h"
#include "quenmark/models/api_peer_as_base_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace kevda::project {
// Reaches the service's notification path, as its own tests do.
class ProjectBizServiceTestPeer {
 public:
  static void Notify(ProjectBizServiceImpl* service,
                     int32_t type,
                     const base::variant::Variant& data) {
    service->HandleNotifyCallback(type, data);
  }
};
}  // namespace kevda::project

namespace tv {
namespace project_biz_model_test {
namespace {

using base::variant::Variant;

constexpr char kListPath[] = "/api/user/agent/conversation/v3/list";
constexpr char kConversationDbKey[] =
    "session.project.conversation_list_db_cache_map";

struct Conv {
  std::string id;
  uint64_t top_time;
  uint64_t last_replied_at;
};

std::vector<Conv> Range(const char* prefix,
                        int first,
                        int count,
                        uint64_t newest) {
  std::vector<Conv> out;
  for (int i = 0; i < count; ++i) {
    out.push_back({prefix + std::to_string(first + i), 0,
                   newest - static_cast<uint64_t>(i) * 10});
  }
  return out;
}

// The API's page of these conversations.
std::string ListReply(const std::vector<Conv>& convs,
                      int total,
                      int delay_ms = 0) {
  std::string items;
  for (const Conv& c : convs) {
    items += std::string(items.empty() ? "" : ",") + "{\"id\": \"" + c.id +
             "\", \"title\": \"title " + c.id +
             "\", \"agentId\": \"naQivTmsDa\", \"lastReplyContent\": \"r\"" +
             ", \"topTime\": " + std::to_string(c.top_time) +
             ", \"lastRepliedAt\": " + std::to_string(c.last_replied_at) + "}";
  }
  return "{\"delay_ms\": " + std::to_string(delay_ms) +
         ", \"body\": {\"code\": 0, \"message\": \"ok\", \"data\": "
         "{\"total_count\": " +
         std::to_string(total) + ", \"list\": [" + items + "]}}}";
}

std::string Ids(const Variant& list) {
  std::string out;
  if (!list.IsArray())
    return "<not a list>";
  for (const Variant& record : list.AsArray())
    out += (out.empty() ? "" : ",") + record.GetString("id");
  return out;
}

std::vector<std::string> KeysOf(const Variant& map) {
  std::vector<std::string> keys;
  if (map.IsMap()) {
    for (const auto& entry : map.AsMap())
      keys.push_back(entry.first);
  }
  return keys;
}

const std::vector<std::string> kReplyKeys = {"success", "data", "code", "msg"};

class ProjectBizModelTest : public ::testing::Test {
 protected:
  ProjectBizModelTest() : peer_(api_.peer) {}
  ~ProjectBizModelTest() override {
    // The platform keeps the signed-in user for the whole process: sign out
    // while the services still listen, so that they close this user's
    // databases and the next case starts signed out.
    OnMain([] { kevda::PlatformLogout(); });
  }

  void SetUp() override {
    env_.remote().Set(kConversationDbKey,
                      std::string(R"({"db_cache_enable": true})"));
    RegisterProjectModels(runtime_.bindings());
    runtime_.Init("");
    Variant info(base::variant::kVariantTypeMap);
    info["user_id"] = "user-1";
    info["token"] = "token-1";
    kevda::PlatformLoginSucceeded(info);
    ASSERT_TRUE(Wait(
        [] { return kevda::utils::GetCurrentAccountToken() == "token-1"; }));
    OnMain([this] {
      env_.remote().Fire(kConversationDbKey, kConversationDbKey);
      service_ = dynamic_cast<kevda::project::ProjectBizServiceImpl*>(
          kevda::QueryProjectBizService());
      model_ = BizModelOf("kProject");
      ASSERT_NE(model_, nullptr);
      for (unsigned event = 1; event <= 9; ++event) {
        model_->Subscribe(event, 77, [this, event](const Variant* payload) {
          std::lock_guard lock(mutex_);
          events_.emplace_back(event, payload ? *payload : Variant());
          cv_.notify_all();
        });
      }
    });
    ASSERT_NE(service_, nullptr);
  }

  static void OnMain(std::function<void()> work) {
    ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, std::move(work)));
  }
  static bool Wait(const std::function<bool()>& done, int ms = 20000) {
    return base::threading::test::WaitUntil(done, ms);
  }

  // Calls asynchronous method `method`; its replies are kept in order.
  bool Async(int method, const std::string& json) {
    Variant args = base::json::JsonStrToVariant(json);
    return CallOnMainLooper<bool>(
        FROM_HERE,
        [&] {
          return model_->AsyncCall(
              method, &args,
              [this, method](Variant&& reply) {
                std::lock_guard lock(mutex_);
                replies_.emplace_back(method, std::move(reply));
                cv_.notify_all();
              },
              nullptr);
        },
        false);
  }

  size_t Replies() {
    std::lock_guard lock(mutex_);
    return replies_.size();
  }
  Variant ReplyAt(size_t i) {
    std::lock_guard lock(mutex_);
    return i < replies_.size() ? replies_[i].second : Variant();
  }
  bool WaitReplies(size_t n, int ms = 20000) {
    return Wait([&] { return Replies() >= n; }, ms);
  }
  std::vector<std::pair<unsigned, Variant>> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::pair<unsigned, Variant>> EventsOf(unsigned id) {
    std::vector<std::pair<unsigned, Variant>> out;
    for (auto& event : Events()) {
      if (event.first == id)
        out.push_back(event);
    }
    return out;
  }

  void Script(const std::string& reply) {
    peer_.Script(std::string("{\"") + kListPath + "\": " + reply + "}");
  }
  std::vector<Variant> ListBodies() {
    std::vector<Variant> bodies;
    for (const base::json::JsonValue& request : peer_.Requests()) {
      if (request["path"].AsString() != kListPath)
        continue;
      bodies.push_back(
          base::json::JsonStrToVariant(request["body"].AsString()));
    }
    return bodies;
  }

  // Stores `convs` as home-drawer rows of the history database.
  void Seed(const std::string& project, const std::vector<Conv>& convs) {
    Variant list(base::variant::kVariantTypeArray);
    for (const Conv& c : convs) {
      Variant map(base::variant::kVariantTypeMap);
      map.Set("id", c.id);
      map.Set("title", "db " + c.id);
      map.Set("agent_id", "naQivTmsDa");
      map.Set("top_time", Variant(c.top_time));
      map.Set("last_replied_at", Variant(c.last_replied_at));
      list.Add(std::move(map));
    }
    std::atomic<int> done{0};
    std::atomic<bool> ok{false};
    OnMain([&] {
      service_->InsertOrReplaceConversationListToDatabase(
          project, list,
          [&](bool success, const kevda::project::CommonProjectResult&) {
            ok = success;
            done = 1;
          });
    });
    ASSERT_TRUE(Wait([&] { return done.load() == 1; }));
    ASSERT_TRUE(ok.load());
  }

  void Notify(int32_t type, const std::string& json) {
    Variant data = base::json::JsonStrToVariant(json);
    OnMain([&] {
      kevda::project::ProjectBizServiceTestPeer::Notify(service_, type, data);
    });
  }

  tv::test::PeerAsApiBase api_;
  kevda::test::ApiPeer& peer_;
  // What the model's callbacks write: they outlive the runtime, whose end
  // releases the model, so that a late answer or event (a database page
  // after the case's last check) never writes into freed members.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<int, Variant>> replies_;
  std::vector<std::pair<unsigned, Variant>> events_;
  tv::test::BizModelEnvForTest env_;
  tv::test::ScopedTestRuntime runtime_;
  kevda::project::ProjectBizServiceImpl* service_ = nullptr;
  kevda::BaseModel* model_ = nullptr;
};

TEST_F(ProjectBizModelTest, HomeDrawerShowsTheDatabasePageThenTheServers) {
  Seed("", Range("d", 1, 2, 500));
  Script(ListReply(Range("s", 1, 3, 900), 3, 600));
  ASSERT_TRUE(Async(26, "{}"));
  ASSERT_TRUE(WaitReplies(1));
  // The database page reached the view first, as event 8.
  auto list_events = EventsOf(8);
  ASSERT_EQ(list_events.size(), 1u);
  EXPECT_EQ(Ids(list_events[0].second.Get("list")), "d1,d2");
  EXPECT_EQ(list_events[0].second.GetString("project_id", "?"), "");
  EXPECT_FALSE(list_events[0].second.Has("show_start_new_conv"));
  // The server's page is the answer and replaces the database's.
  const Variant reply = ReplyAt(0);
  EXPECT_EQ(KeysOf(reply), kReplyKeys);
  EXPECT_TRUE(reply.GetBoolean("success"));
  EXPECT_EQ(Ids(reply["data"]["list"]), "s1,s2,s3");
  EXPECT_EQ(reply["data"].GetUint64("total_count"), 3u);
  EXPECT_FALSE(reply["data"].GetBoolean("show_start_new_conv", true));
  const std::vector<Variant> bodies = ListBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].GetString("agent_id"), "naQivTmsDa");
  EXPECT_EQ(bodies[0].GetInt32("action"), 1);
  // The list's update time is now known to the history model's question.
  Variant when;
  EXPECT_TRUE(tv::test::BizModelEnvForTest::Call(*model_, 1, "\"\"", &when));
  EXPECT_GT(when.AsUint64(), 0u);
  EXPECT_FALSE(tv::test::BizModelEnvForTest::Call(*model_, 1, "\"p\"", &when));
}

TEST_F(ProjectBizModelTest, AServerPageFirstDropsTheDatabasePage) {
  Seed("", Range("d", 1, 2, 500));
  Script(ListReply(Range("s", 1, 2, 900), 2));
  // The history database answers on the worker looper: hold it until the
  // server's page has been answered.
  std::atomic<bool> released{false};
  base::threading::LooperThread::WorkerLooper()->PostTask(FROM_HERE, [&] {
    Wait([&] { return Replies() >= 1; }, 10000);
    released = true;
  });
  ASSERT_TRUE(Async(26, "{}"));
  ASSERT_TRUE(WaitReplies(1));
  ASSERT_TRUE(Wait([&] { return released.load(); }));
  OnMain([] {});
  ASSERT_TRUE(env_.RunMainLooper());
  OnMain([] {});
  EXPECT_EQ(Ids(ReplyAt(0)["data"]["list"]), "s1,s2");
  EXPECT_TRUE(EventsOf(8).empty()) << "the database page came too late";
}

TEST_F(ProjectBizModelTest, OnlyTheLaterOfTwoLoadsReachesTheCache) {
  Script(ListReply(Range("s", 1, 3, 900), 3, 500));
  // Two loads of the home drawer whose queries differ (page size): both go
  // out, the earlier one is overtaken.
  ASSERT_TRUE(Async(26, R"({"page_size": 20})"));
  ASSERT_TRUE(Wait([&] { return ListBodies().size() == 1; }));
  Script(ListReply(Range("n", 1, 2, 800), 2, 0));
  ASSERT_TRUE(Async(26, R"({"page_size": 5})"));
  ASSERT_TRUE(WaitReplies(2));
  OnMain([] {});
  // The API client sends one request of a host at a time: the overtaken
  // page comes back first. Its caller still hears how its load ended, with
  // the list as the cache holds it (nothing yet); the page stays out.
  const Variant earlier = ReplyAt(0);
  const Variant later = ReplyAt(1);
  EXPECT_EQ(KeysOf(earlier), kReplyKeys);
  EXPECT_TRUE(earlier.GetBoolean("success"));
  EXPECT_EQ(Ids(earlier["data"]["list"]), "");
  EXPECT_EQ(Ids(later["data"]["list"]), "n1,n2");
  ASSERT_TRUE(Async(22, R"({"project_id": ""})"));
  ASSERT_TRUE(WaitReplies(3));
  EXPECT_EQ(Ids(ReplyAt(2)["data"]["list"]), "n1,n2");
}

TEST_F(ProjectBizModelTest, AProjectSwitchAnswersTheOldLoadWithTheNewList) {
  Script(ListReply(Range("a", 1, 2, 900), 2, 600));
  ASSERT_TRUE(Async(21, R"({"project_id": "A", "agent_id": "ag"})"));
  ASSERT_TRUE(Wait([&] { return ListBodies().size() == 1; }));
  Script(ListReply(Range("b", 1, 1, 800), 1, 0));
  ASSERT_TRUE(Async(21, R"({"project_id": "B", "agent_id": "ag"})"));
  ASSERT_TRUE(WaitReplies(2));
  // A's page comes back first and is answered with B's list as it stands
  // (nothing yet), with A's outcome.
  const Variant a = ReplyAt(0);
  const Variant b = ReplyAt(1);
  EXPECT_TRUE(a.GetBoolean("success"));
  EXPECT_EQ(Ids(a["data"]["list"]), "");
  EXPECT_EQ(Ids(b["data"]["list"]), "b1");
  EXPECT_EQ(b["data"].GetString("project_id"), "B");
  EXPECT_FALSE(b["data"].GetBoolean("show_start_new_conv", true));
  EXPECT_EQ(env_.log().Count("last request project: A is different from B"),
            1u);
}

TEST_F(ProjectBizModelTest, TheCheckoutRouteJoinsThePagesAroundAPosition) {
  Script(ListReply({{"x", 0, 300}, {"y", 0, 200}}, 2));
  ASSERT_TRUE(Async(21, R"({"project_id": "P", "agent_id": "ag",
                             "last_replied_at": 250, "page_size": 7})"));
  ASSERT_TRUE(WaitReplies(1));
  const Variant reply = ReplyAt(0);
  EXPECT_TRUE(reply.GetBoolean("success"));
  // Both pages carried the same conversations: each appears once.
  EXPECT_EQ(Ids(reply["data"]["list"]), "x,y");
  const std::vector<Variant> bodies = ListBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].GetInt32("action"), 1);
  EXPECT_EQ(bodies[0].GetUint64("last_replied_at"), 251u);
  EXPECT_EQ(bodies[1].GetInt32("action"), 0);
  EXPECT_EQ(bodies[1].GetUint64("last_replied_at"), 250u);
  for (const Variant& body : bodies)
    EXPECT_EQ(body.GetInt32("page_size"), 7);
  EXPECT_EQ(env_.log().Count("update route_source to kFromCheckOut"), 1u);
  // route_source 2 without a position is refused.
  EXPECT_FALSE(Async(21, R"({"project_id": "P", "route_source": 2})"));
}

TEST_F(ProjectBizModelTest, ThePageAfterTheLastPositionDoesNotWrapToTheStart) {
  Script(ListReply({}, 0));
  ASSERT_TRUE(Async(21, R"({"project_id": "P", "route_source": 2,
                             "last_replied_at": 18446744073709551615})"));
  ASSERT_TRUE(WaitReplies(1));
  const std::vector<Variant> bodies = ListBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].GetInt32("action"), 1);
  EXPECT_EQ(bodies[0]["last_replied_at"], bodies[1]["last_replied_at"])
      << "the next page starts past the end, not at 0";
  EXPECT_NE(bodies[0].GetUint64("last_replied_at"), 0u);
}

TEST_F(ProjectBizModelTest, ASignOutCleanUpDropsAPageOnItsWay) {
  Script(ListReply(Range("s", 1, 2, 900), 2));
  ASSERT_TRUE(Async(26, "{}"));
  ASSERT_TRUE(WaitReplies(1));
  Script(ListReply(Range("late", 1, 2, 800), 2, 600));
  ASSERT_TRUE(Async(26, "{}"));
  ASSERT_TRUE(Wait([&] { return ListBodies().size() == 2; }));
  // The next page is on its way; the user signs out.
  OnMain([] { kevda::PlatformLogout(); });
  ASSERT_TRUE(WaitReplies(2));
  OnMain([] {});
  EXPECT_EQ(env_.log().Count("service notify clear cache"), 1u);
  EXPECT_EQ(Ids(ReplyAt(1)["data"]["list"]), "") << "the page stayed out";
  ASSERT_TRUE(Async(22, R"({"project_id": ""})"));
  ASSERT_EQ(Replies(), 3u);
  EXPECT_EQ(Ids(ReplyAt(2)["data"]["list"]), "");
}

TEST_F(ProjectBizModelTest, NotificationsBecomeEventsAndListChanges) {
  Script(ListReply({{"h1", 0, 900}, {"h2", 0, 800}}, 2));
  ASSERT_TRUE(Async(26, "{}"));
  ASSERT_TRUE(WaitReplies(1));
  OnMain([] {});
  // The empty database page may have been shown before the server's.
  const size_t shown = EventsOf(8).size();
  for (int type : {1, 4, 5})
    Notify(type, R"({"k": )" + std::to_string(type) + "}");
  Notify(2, R"({"reason": 1, "project_id": "x"})");
  Notify(6, "{}");
  Notify(7, R"({"last_project_id": ""})");
  Notify(0, "{}");
  Notify(8, "{}");
  std::vector<unsigned> ids;
  for (const auto& event : Events()) {
    if (event.first != 8)
      ids.push_back(event.first);
  }
  EXPECT_EQ(ids, (std::vector<unsigned>{1, 4, 5, 2, 6}));
  EXPECT_EQ(EventsOf(4)[0].second.GetInt32("k"), 4);
  EXPECT_EQ(env_.log().Count("unsupported notify type:"), 2u);

  // A rename of a conversation with a description changes it in place.
  Notify(3, R"({"reason": "rename", "cid": "h2", "project_id": "zz",
               "title": "Renamed"})");
  auto lists = EventsOf(8);
  ASSERT_EQ(lists.size(), shown + 1);
  EXPECT_EQ(lists.back().second["list"].AsArray()[1].GetString("title"),
            "Renamed");
  // A deletion removes it.
  Notify(3, R"({"reason": "delete", "cid": "h1", "project_id": ""})");
  lists = EventsOf(8);
  ASSERT_EQ(lists.size(), shown + 2);
  EXPECT_EQ(Ids(lists.back().second["list"]), "h2");
  EXPECT_EQ(lists.back().second.GetUint64("total_count"), 1u);
  // An addition reloads the top and shows the new conversation first.
  Script(ListReply({{"new", 0, 999}, {"h2", 0, 800}}, 2));
  Notify(3, R"({"reason": "add", "cid": "new", "project_id": ""})");
  // The database's top, without the new one, may be shown first.
  ASSERT_TRUE(Wait([&] {
    const auto shown_now = EventsOf(8);
    return shown_now.size() > shown + 2 &&
           Ids(shown_now.back().second["list"]) == "new,h2";
  }));
  // A pin change asks for two conversations around it.
  const size_t before = ListBodies().size();
  Notify(3, R"({"reason": "top_changed", "cid": "h2", "project_id": ""})");
  ASSERT_TRUE(Wait([&] { return ListBodies().size() == before + 1; }));
  EXPECT_EQ(ListBodies().back().GetInt32("page_size"), 2);
  // Unknown reasons and moves into an uncached project only fire event 3.
  Notify(3, R"({"reason": "other", "cid": "h2", "project_id": ""})");
  Notify(3, R"({"reason": "moved", "cid": "zz", "project_id": "nowhere"})");
  EXPECT_EQ(EventsOf(3).size(), 6u);
}

// A conversation the history database refuses is fired to the pages as
// not saved, and a page that asks later hears the same; once it is written
// the pages hear of an empty list.
TEST_F(ProjectBizModelTest, ConversationsTheDatabaseRefusedReachThePages) {
  Variant none;
  Variant before;
  OnMain([&] { ASSERT_TRUE(model_->Call(2, &none, &before)); });
  EXPECT_TRUE(before["conversations"].IsArray());
  EXPECT_TRUE(before["conversations"].AsArray().empty());

  ASSERT_NO_FATAL_FAILURE(Seed("", {{"kept", 0, 100}}));
  const auto dir = kevda::GetCurrentUserDatabaseDirPath();
  ASSERT_TRUE(dir.has_value());
  const std::string file = *dir + "history_conversation.db";
  ASSERT_EQ(kevda::database::test::RunSqliteTool(
                file,
                "CREATE TRIGGER no_ins BEFORE INSERT ON conversation_list "
                "BEGIN SELECT RAISE(ABORT,'full'); END;"),
            "");
  Variant list(base::variant::kVariantTypeArray);
  Variant row(base::variant::kVariantTypeMap);
  row.Set("id", "refused");
  row.Set("title", "A refused one");
  list.Add(std::move(row));
  OnMain([&] {
    service_->InsertOrReplaceConversationListToDatabase(
        "", list, [](bool, const kevda::project::CommonProjectResult&) {});
  });
  ASSERT_TRUE(Wait([&] { return !EventsOf(9).empty(); }));
  const Variant fired = EventsOf(9).back().second;
  ASSERT_EQ(fired["conversations"].AsArray().size(), 1u);
  EXPECT_EQ(fired["conversations"].AsArray()[0].GetString("id"), "refused");
  EXPECT_EQ(fired["conversations"].AsArray()[0].GetString("title"),
            "A refused one");
  EXPECT_TRUE(fired["disk_full"].IsBoolean());
  Variant asked;
  OnMain([&] { ASSERT_TRUE(model_->Call(2, &none, &asked)); });
  EXPECT_EQ(asked["conversations"].AsArray().size(), 1u);
  EXPECT_EQ(asked["conversations"].AsArray()[0].GetString("id"), "refused");

  ASSERT_EQ(kevda::database::test::RunSqliteTool(file, "DROP TRIGGER no_ins;"),
            "");
  ASSERT_NO_FATAL_FAILURE(Seed("", {{"later", 0, 200}}));
  ASSERT_TRUE(Wait([&] {
    const auto events = EventsOf(9);
    return events.size() >= 2 &&
           events.back().second["conversations"].AsArray().empty();
  }));
  EXPECT_EQ(kevda::database::test::RunSqliteTool(
                file,
                "SELECT count(*) FROM conversation_list WHERE id="
                "'refused'"),
            "1");
}

// "default_scene" alone says whether the server's default scene applies (no
// scene is sent) or the given "scene" does; left out, it is true.
TEST_F(ProjectBizModelTest, SetProjectPromptSendsTheSceneDefaultSceneAsksFor) {
  constexpr char kSetPromptPath[] =
      "/api/v5/projectLogic/prompt/set-project-prompt";
  peer_.Script(std::string("{\"") + kSetPromptPath +
               R"(": {"body": {"code": 0, "message": "ok", "data": {}}}})");
  struct Case {
    const char* args;
    int64_t scene;  // -1: no scene is sent
  } cases[] = {
      {R"("default_scene": true, "scene": 3)", -1},
      {R"("default_scene": true)", -1},
      {R"("default_scene": false, "scene": 3)", 3},
      {R"("default_scene": false)", 0},
      {R"("scene": 5)", -1},
      {R"("default_scene": false, "scene": 0)", 0},
      {R"("prompt_title": "t")", -1},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.args);
    ASSERT_TRUE(Async(
        14,
        std::string(R"({"project_id": "p", "prompt": "q", )") + c.args + "}"));
    ASSERT_TRUE(WaitReplies(i + 1));
    EXPECT_TRUE(ReplyAt(i).GetBoolean("success"));
    std::vector<Variant> bodies;
    for (const base::json::JsonValue& request : peer_.Requests()) {
      if (request["path"].AsString() == kSetPromptPath) {
        bodies.push_back(
            base::json::JsonStrToVariant(request["body"].AsString()));
      }
    }
    ASSERT_EQ(bodies.size(), i + 1);
    const Variant& body = bodies.back();
    EXPECT_EQ(body.GetString("project_id"), "p");
    EXPECT_EQ(body.Has("scene"), c.scene >= 0);
    if (c.scene >= 0) {
      EXPECT_EQ(body.GetInteger("scene", -1), c.scene);
    }
  }
}

// A plain list request asks for the next page when "direction" says so, or,
// without "direction", when "action" is 1: a "direction" given as false is
// a top reload whatever "action" holds.
TEST_F(ProjectBizModelTest, AListRequestsDirectionWinsOverItsAction) {
  Script(ListReply(Range("s", 1, 1, 900), 1));
  struct Case {
    const char* keys;
    int64_t action;  // what the list request sends
  } cases[] = {
      {"", 0},
      {R"(, "action": 1)", 1},
      {R"(, "action": 0)", 0},
      {R"(, "direction": true)", 1},
      {R"(, "direction": true, "action": 0)", 1},
      {R"(, "direction": false, "action": 1)", 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.keys);
    ASSERT_TRUE(Async(6, std::string(R"({"agent_id": "a", "project_id": "p")") +
                             c.keys + "}"));
    ASSERT_TRUE(WaitReplies(i + 1));
    const std::vector<Variant> bodies = ListBodies();
    ASSERT_EQ(bodies.size(), i + 1);
    EXPECT_EQ(bodies.back().GetInteger("action", -1), c.action);
  }
}

TEST_F(ProjectBizModelTest, RefusedArgumentsAnswerAtOnce) {
  struct Case {
    int method;
    const char* args;
  };
  const std::vector<Case> cases = {
      {10, R"({"conversation_id": "c", "project_id": "", "top_operate": 3})"},
      {10, R"({"conversation_id": "c", "project_id": "", "top_operate": "1"})"},
      {24, R"({"project_id": "p", "top_operate": 0})"},
      {23, R"({"source_cids": [], "source_project_id": "a",
               "target_project_id": "b", "operation_type": 1})"},
      {23, R"({"source_cids": ["c"], "source_project_id": "",
               "target_project_id": "b", "operation_type": 1})"},
      // A missing key the method needs, a mistyped one and a number wider
      // than the method reads are refused by one rule, never sent as an
      // empty or cut-down value.
      {5, R"({"project_id": "p"})"},
      {4, R"({"project_id": 7})"},
      {3, "null"},
      {14, R"({"project_id": "p", "prompt": "q", "default_scene": "false",
               "scene": 3})"},
      {14, R"({"project_id": "p", "default_scene": false, "scene": 3})"},
      {14, R"({"project_id": "p", "prompt": "q", "default_scene": false,
               "scene": 4294967299})"},
      {10, R"({"conversation_id": "c", "project_id": "",
               "top_operate": 4294967297})"},
      {24, R"({"project_id": "p", "top_operate": 1.0})"},
      {2, R"({"offset": 0, "page_size": "40"})"},
      {6, R"({"agent_id": "a", "direction": 1})"},
      {11, R"({"cid": "c"})"},
      {12, R"({"agent_id": "a", "cid": "c", "project_id": ["p"]})"},
      {15, R"({"project_id": "p", "type": true})"},
      {18, R"({"project_id": "p", "keyword": "k", "page_index": -2147483649})"},
      {20, R"({"agent_id": "a", "cid": "c"})"},
      {22, R"({"force": "yes", "project_id": ""})"},
      {23, R"({"source_cids": "c", "source_project_id": "a",
               "target_project_id": "b", "operation_type": 1})"},
      {23, R"({"source_cids": ["c"], "source_project_id": "",
               "target_project_id": "b", "operation_type": 1,
               "move_timestamp": "9"})"},
      {25, R"({"project_id": "", "operation_type": "1", "cid_list": ["c"]})"},
      // A load whose position or project is missing.
      {21, R"({"project_id": "P", "route_source": 2})"},
      {21, R"({"agent_id": "ag"})"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].args);
    EXPECT_FALSE(Async(cases[i].method, cases[i].args));
    ASSERT_EQ(Replies(), i + 1);
    const Variant reply = ReplyAt(i);
    EXPECT_EQ(KeysOf(reply), kReplyKeys);
    EXPECT_FALSE(reply.GetBoolean("success", true));
    EXPECT_EQ(reply.GetInt32("code"), -1);
    EXPECT_TRUE(reply["data"].IsNull());
  }
  for (int method : {0, 7, 8, 9, 27})
    EXPECT_FALSE(Async(method, "{}"));
  EXPECT_EQ(Replies(), cases.size());
  // The list load without a project says what it lacks.
  EXPECT_EQ(env_.log().Count("project id should not be empty, params: "), 1u);
}

// Without a project service (before the runtime starts) every call answers
// the page exactly once instead of leaving it waiting: the calls that need
// the service with its absence, the two local ones with what they did.
TEST(ProjectBizModelWithoutServiceTest, EveryCallAnswersOnce) {
  auto model = std::make_shared<ProjectBizModel>();
  model->SetType("kProject");
  model->Init();
  // Arguments that pass every method's own checks.
  const Variant args = base::json::JsonStrToVariant(
      R"({"conversation_id": "c", "project_id": "p", "top_operate": 1,
          "source_cids": ["c"], "source_project_id": "p",
          "target_project_id": "q", "operation_type": 1, "agent_id": "a",
          "name": "n", "cid": "c", "meeting_id": "m", "prompt": "t",
          "keyword": "k", "cid_list": ["c"]})");
  struct Case {
    int method;
    bool accepted;
    bool success;
    int32_t code;
    const char* msg;
  };
  std::vector<Case> cases;
  for (int method : {1,  2,  3,  4,  5,  6,  10, 11, 12, 13, 14,
                     15, 16, 17, 18, 19, 20, 21, 23, 24, 26}) {
    cases.push_back({method, true, false, -1, "project service invalid"});
  }
  // 22 clears the cache of its own; 25 finds no list of "p" to change.
  cases.push_back({22, true, true, 0, ""});
  cases.push_back({25, false, false, 0, ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    std::vector<Variant> replies;
    EXPECT_EQ(model->AsyncCall(
                  c.method, &args,
                  [&](Variant&& reply) { replies.push_back(reply); }, nullptr),
              c.accepted);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(KeysOf(replies[0]), kReplyKeys);
    EXPECT_EQ(replies[0].GetBoolean("success", !c.success), c.success);
    EXPECT_EQ(replies[0].GetInt32("code", 99), c.code);
    EXPECT_EQ(replies[0].GetString("msg", "?"), c.msg);
  }
  model->UnInit();
}

}  // namespace
}  // namespace project_biz_model_test
}  // namespace tv
