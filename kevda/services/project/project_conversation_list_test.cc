// The conversation lists of projects: pages from the API peer, reconciled
// into a real history database, and pages read back from it.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/services/project/conversation_database/conversation_database_manager.h"
#include "kevda/services/project/project_service_fixture_for_test.h"

namespace kevda {
namespace project_conversation_list_test {
namespace {

using base::variant::Variant;
using Params = ProjectBizService::GetConversationListParams;

constexpr char kListPath[] = "api/user/agent/conversation/v3/list";
// The largest cursor a uint64_t can hold. No row can lie above it, and a lower bound worked out as
// cursor + 1 would wrap round to 0 and cover every row.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// The tests wait for one more of these lines before they look at the table, because the reply to
// the caller does not show that the database work behind it has finished.
constexpr char kTrimmed[] =
    "[ConversationDB] DeleteExcessHistoryConversation CallBack success!";
// Only the start of the line, since the bounds that follow it can differ from page to page.
constexpr char kRanges[] = "clear db data by time interval last_replied_at(";

// One conversation in short form. A nonzero top_time makes the row pinned; with 0 it is placed by
// last_replied_at. So {"t500", 500, 10} is pinned and {"u950", 0, 950} is not.
struct Row {
  const char* id;
  uint64_t top_time;
  uint64_t last_replied_at;
};

// Builds the form that the database calls take, with snake_case keys, while ListReply writes the
// same rows with the camelCase keys of the API. Both derive the title from the id, so row "b" is
// "title b" until a test renames it.
Variant Rows(const std::vector<Row>& rows) {
  Variant list(base::variant::kVariantTypeArray);
  for (const Row& row : rows) {
    Variant map(base::variant::kVariantTypeMap);
    map.Set("id", row.id);
    map.Set("title", std::string("title ") + row.id);
    map.Set("top_time", row.top_time);
    map.Set("last_replied_at", row.last_replied_at);
    list.Add(std::move(map));
  }
  return list;
}

// The API's page of these rows.
std::string ListReply(const std::vector<Row>& rows) {
  // The JSON is joined by hand without escaping, so ids must hold no quotes or backslashes. The
  // comma goes in front of each item but the first, which keeps the reply valid for no rows, as
  // "list": [].
  std::string items;
  for (const Row& row : rows) {
    items += std::string(items.empty() ? "" : ",") + "{\"id\": \"" + row.id +
             "\", \"title\": \"title " + row.id +
             "\", \"topTime\": " + std::to_string(row.top_time) +
             ", \"lastRepliedAt\": " + std::to_string(row.last_replied_at) +
             "}";
  }
  return R"({"body": {"code": 0, "message": "ok", "data": {"total_count": )" +
         std::to_string(rows.size()) + R"(, "list": [)" + items + "]}}}";
}

// Takes the list by value because it sorts it. Sorting makes the order of the notices irrelevant:
// "p1/u950" followed by "p1/t450" still gives "p1/t450,p1/u950".
std::string Joined(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (const std::string& id : ids)
    out += (out.empty() ? "" : ",") + id;
  return out;
}

// Records the removal notices of the service and turns its callback methods into calls that wait
// and return an outcome. The usual course of a test is to seed the table, script a reply, fetch,
// wait for the trim line, and then compare Stored and Removed with literals.
class ProjectConversationListTest : public test::ProjectServiceTest {
 protected:
  void SetUp() override {
    // The base comes first because service_ is used right after it. A fatal failure there ends
    // SetUp, and gtest then skips the test body.
    ASSERT_NO_FATAL_FAILURE(test::ProjectServiceTest::SetUp());
    OnMain([this] {
      service_->RegisterConversationRemoveNotify(
          [this](const std::string& project,
                 const std::vector<std::string>& ids) {
            // Removed and Seed touch removed_ from the test's side, hence the lock. The project is
            // put in front of the id so that a notice naming the wrong project would show.
            std::lock_guard lock(mutex_);
            for (const std::string& id : ids)
              removed_.push_back(project + "/" + id);
          });
    });
  }

  // The history database holds exactly `rows` for "p1" and one row for
  // "p2".
  void Seed(const std::vector<Row>& rows) {
    // Runs one database call and waits for its answer, so that the three steps below take effect
    // in order. An ASSERT in here returns from this lambda alone; the ASSERT_NO_FATAL_FAILURE
    // around Seed is what ends the test.
    auto run =
        [&](const std::function<void(ConversationDatabaseManager::Callback)>&
                call) {
          test::Answer answer;
          OnMain([&] {
            call([&answer](bool ok, Variant& data) { answer.Set(ok, data); });
          });
          ASSERT_TRUE(answer.Wait());
          ASSERT_TRUE(answer.success);
        };
    ConversationDatabaseManager* db =
        ConversationDatabaseManager::GetInstance();
    // Emptying comes first because inserting replaces only rows with the same id: "new", stored by
    // one case of the paging test, would otherwise still be there in the next.
    run([&](auto cb) { db->DeleteConversationByProjectId({"p1", "p2"}, cb); });
    run([&](auto cb) {
      db->InsertOrReplaceConversationInfo("p1", Rows(rows), cb);
    });
    // A last reply at 950 lies inside the range that a first page of p1 starting at 900 clears, so
    // a delete that forgot the project would take this row too.
    run([&](auto cb) {
      db->InsertOrReplaceConversationInfo("p2", Rows({{"o1", 0, 950}}), cb);
    });
    // Cleared last, so that notices from an earlier case or from the delete above are not counted
    // for the test.
    std::lock_guard lock(mutex_);
    removed_.clear();
  }

  // The inner SELECT sorts the ids so that the result can be compared with a literal. Without
  // rows, group_concat gives NULL in SQLite, which the tests expect to read as an empty string.
  std::string Stored(const std::string& project) {
    return Query(history_file_,
                 "SELECT group_concat(id, ',') FROM (SELECT id FROM "
                 "conversation_list WHERE project_id = '" +
                     project + "' ORDER BY id)");
  }

  std::string Removed() {
    std::lock_guard lock(mutex_);
    return Joined(removed_);
  }

  // Asks for a page by way of the API, so a reply has to be scripted first. The callback writes
  // into a reply on this stack, which is why the method waits before it takes the outcome.
  test::Outcome Fetch(const Params& params) {
    test::Reply reply;
    OnMain([&] {
      service_->GetConversationList(
          params,
          [&reply](bool ok, const project::GetConversationListResult& r) {
            reply.Set(ok, r);
          });
    });
    EXPECT_TRUE(reply.Wait());
    return reply.Take();
  }

  // Waits like Fetch but reads the stored rows, so no scripted reply is needed.
  test::Outcome FromDatabase(const Params& params) {
    test::Reply reply;
    OnMain([&] {
      service_->GetConversationListFromDatabase(
          params,
          [&reply](bool ok, const project::GetConversationListResult& r) {
            reply.Set(ok, r);
          });
    });
    EXPECT_TRUE(reply.Wait());
    return reply.Take();
  }

  std::mutex mutex_;
  std::vector<std::string> removed_;
};

// Pinned t500, t450, t400, t300; unpinned u950 .. u600.
const std::vector<Row> kStored = {
    {"t500", 500, 10}, {"t450", 450, 10}, {"t400", 400, 10},
    {"t300", 300, 10}, {"u950", 0, 950},  {"u900", 0, 900},
    {"u800", 0, 800},  {"u700", 0, 700},  {"u600", 0, 600},
};

// A page speaks for a range of pin times and a range of reply times. Stored rows inside a range
// but absent from the page are deleted, and rows outside stay. In the first case the pins reach
// down to 400, so t450 goes and t300 stays; the replies reach down to 900, so u950 goes and u800
// stays.
TEST_F(ProjectConversationListTest, PagesReconcileTheRangesTheyCover) {
  struct Case {
    const char* name;
    // True pages towards lower times, false towards higher ones, and the cursor itself is not
    // covered. From 800 down to a page holding u600, u700 goes but u800 stays. An empty page
    // clears all on its side of the cursor: true with top_time 400 removes t300, false with
    // last_replied_at 900 removes u950. Without cursors, true starts at the top and false covers
    // nothing.
    bool direction;
    uint64_t top_time;
    uint64_t last_replied_at;
    std::vector<Row> page;
    const char* removed;
    // What is left after the page has been stored as well, so "new" is listed in the second case
    // although kStored lacks it.
    const char* left;
  } cases[] = {
      {"first page with pinned rows",
       true,
       0,
       0,
       {{"t500", 500, 10}, {"t400", 400, 10}, {"u900", 0, 900}},
       "p1/t450,p1/u950",
       "t300,t400,t500,u600,u700,u800,u900"},
      {"first page without pinned rows",
       true,
       0,
       0,
       {{"u900", 0, 900}, {"new", 0, 850}},
       "p1/t300,p1/t400,p1/t450,p1/t500,p1/u950",
       "new,u600,u700,u800,u900"},
      {"empty first page",
       true,
       0,
       0,
       {},
       "p1/t300,p1/t400,p1/t450,p1/t500,p1/u600,p1/u700,p1/u800,p1/u900,"
       "p1/u950",
       ""},
      {"next page by last reply",
       true,
       0,
       800,
       {{"u600", 0, 600}},
       "p1/u700",
       "t300,t400,t450,t500,u600,u800,u900,u950"},
      {"next page by pin time, empty",
       true,
       400,
       0,
       {},
       "p1/t300",
       "t400,t450,t500,u600,u700,u800,u900,u950"},
      {"previous page by last reply, empty",
       false,
       0,
       900,
       {},
       "p1/u950",
       "t300,t400,t450,t500,u600,u700,u800,u900"},
      {"previous page without cursors",
       false,
       0,
       0,
       {},
       "",
       "t300,t400,t450,t500,u600,u700,u800,u900,u950"},
      {"previous page from the last-reply end",
       false,
       0,
       kMax,
       {},
       "",
       "t300,t400,t450,t500,u600,u700,u800,u900,u950"},
      {"previous page from the pin-time end",
       false,
       kMax,
       0,
       {},
       "",
       "t300,t400,t450,t500,u600,u700,u800,u900,u950"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Seed(kStored));
    Script(kListPath, ListReply(c.page));
    // Counted before the fetch, since the trim may log its line before Fetch returns. The log also
    // keeps the lines of earlier cases, so only the difference means anything.
    const size_t trimmed = log_.Count(kTrimmed);
    Params params;
    params.project_id = "p1";
    params.direction = c.direction;
    params.top_time = c.top_time;
    params.last_replied_at = c.last_replied_at;
    test::Outcome reply = Fetch(params);
    EXPECT_TRUE(reply.ok);
    // The trim takes no row here: nine rows and one new one are well below the default limit of
    // 100.
    ASSERT_TRUE(WaitForLog(kTrimmed, trimmed + 1));
    EXPECT_EQ(Removed(), c.removed);
    EXPECT_EQ(Stored("p1"), c.left);
    EXPECT_EQ(Stored("p2"), "o1");
  }
}

TEST_F(ProjectConversationListTest, AnEmptyRemovalListenerIsRemoved) {
  ASSERT_NO_FATAL_FAILURE(Seed(kStored));
  OnMain([this] { service_->RegisterConversationRemoveNotify(nullptr); });
  // An empty first page clears the whole project, so there are nine removals that could be
  // reported. The empty table below shows that they took place, and the empty Removed that no one
  // was told.
  Script(kListPath, ListReply({}));
  const size_t trimmed = log_.Count(kTrimmed);
  Params params;
  params.project_id = "p1";
  params.direction = true;
  EXPECT_TRUE(Fetch(params).ok);
  ASSERT_TRUE(WaitForLog(kTrimmed, trimmed + 1));
  EXPECT_EQ(Stored("p1"), "");
  EXPECT_EQ(Removed(), "");
}

TEST_F(ProjectConversationListTest, APageReachesTheCallerAsTheConversationMap) {
  // With p1 emptied, the ids found in the table later can only come from this page.
  ASSERT_NO_FATAL_FAILURE(Seed({}));
  // The bare 7 in the list is no object and has to be dropped, so two entries are expected while
  // total_count stays at the API's 7. The trace id is taken from the reply's headers.
  Script(kListPath, R"({"body": {"code": 0, "message": "ok", "data": {
      "total_count": 7, "list": [
        {"id": "c1", "title": "T", "modelId": "m", "modelVersion": "v",
         "agentId": "a", "agentName": "A", "chatType": 3,
         "firstRepliedAt": 5, "lastRepliedAt": 9, "deletedAt": 0,
         "dataTimeTag": "d", "topTime": 4, "chatModelId": "cm",
         "chatModelExtInfo": "x", "lastReplyContent": "last words",
         "conversationType": 2},
        7,
        {"id": "c2", "lastRepliedAt": 8}]}},
      "headers": {"X-Traceid": "trace-9"}})");
  Params params;
  params.project_id = "p1";
  params.agent_id = "agent-1";
  params.limit = 15;
  params.top_time = 11;
  params.last_replied_at = 12;
  params.direction = true;
  const size_t trimmed = log_.Count(kTrimmed);
  test::Outcome reply = Fetch(params);
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.code, 0);
  const Variant& data = reply.data;
  EXPECT_EQ(data.GetString("project_id"), "p1");
  EXPECT_TRUE(data.GetBoolean("direction"));
  EXPECT_EQ(data.GetInteger("total_count"), 7);
  EXPECT_EQ(data.GetString("trace_id"), "trace-9");
  const Variant& list = data["list"];
  ASSERT_EQ(list.AsArray().size(), 2u);
  std::vector<std::string> keys;
  for (const auto& entry : list.AsArray()[0].AsMap())
    keys.push_back(entry.first);
  // The vectors are compared by position, so the order of the keys matters as well as their names.
  // The reply has no counterpart for last_replied_tag: the service adds it, and a reply time of 9
  // gives "earlier".
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "id", "title", "model_id", "model_version", "agent_id",
                "agent_name", "chat_type", "first_replied_at",
                "last_replied_at", "last_replied_tag", "deleted_at",
                "data_time_tag", "top_time", "chat_model_id",
                "chat_model_ext_info", "description", "conversation_type"}));
  const Variant& first = list.AsArray()[0];
  EXPECT_EQ(first.GetString("description"), "last words");
  EXPECT_EQ(first.GetInt32("chat_type"), 3);
  EXPECT_EQ(first.GetUint64("top_time"), 4u);
  EXPECT_EQ(first.GetString("last_replied_tag"), "earlier");
  EXPECT_EQ(Peer().last_project_id(), "p1");

  std::vector<base::json::JsonValue> bodies = BodiesTo(kListPath);
  ASSERT_EQ(bodies.size(), 1u);
  // The order of the keys is checked here too. The limit travels as page_size, and direction true
  // as action 1.
  EXPECT_EQ(KeysOf(bodies[0]), (std::vector<std::string>{
                                   "agent_id", "project_id", "last_replied_at",
                                   "top_time", "page_size", "action"}));
  EXPECT_EQ(bodies[0]["agent_id"].AsString(), "agent-1");
  EXPECT_EQ(bodies[0]["last_replied_at"].AsInteger(), 12);
  EXPECT_EQ(bodies[0]["top_time"].AsInteger(), 11);
  EXPECT_EQ(bodies[0]["page_size"].AsInteger(), 15);
  EXPECT_EQ(bodies[0]["action"].AsInteger(), 1);

  // The page is stored, and read back in the same form.
  ASSERT_TRUE(WaitForLog(kTrimmed, trimmed + 1));
  EXPECT_EQ(Stored("p1"), "c1,c2");
  // The cursors of the fetch fit the stored rows as well: c1 has pin time 4, below 11, and c2 has
  // reply time 8, below 12.
  test::Outcome stored = FromDatabase(params);
  ASSERT_TRUE(stored.ok);
  EXPECT_EQ(stored.data.GetString("project_id"), "p1");
  // The total is now 2 instead of the API's 7, and there is no trace id, which only a network
  // reply brings.
  EXPECT_EQ(stored.data.GetInteger("total_count"), 2);
  EXPECT_EQ(stored.data.GetString("trace_id"), "");
  ASSERT_TRUE(stored.data["list"].IsArray());
  for (const Variant& entry : stored.data["list"].AsArray())
    EXPECT_EQ(entry.GetString("last_replied_tag"), "earlier");
}

TEST_F(ProjectConversationListTest, AReplyThatIsNoPageDeletesNothing) {
  // The request is for a first page, where an empty list would clear the project. Each of these
  // replies must therefore fail and not pass for an empty page.
  struct Case {
    const char* reply;
    // A refusal in the body keeps its own code and message, as 1001 and "refused" do; the other
    // cases give -1 and the network error. A status of 500 outweighs a body whose code is 0.
    int32_t code;
    const char* message;
  } cases[] = {
      {R"({"body": {"code": 0, "message": "ok", "data": {"total_count": 0}})",
       -1, test::kNetworkError},
      {R"({"body": {"code": 0, "message": "ok", "data": {"list": {}}}})", -1,
       test::kNetworkError},
      {R"({"body": {"code": 0, "message": "ok", "data": [1, 2]}})", -1,
       test::kNetworkError},
      {R"({"body": {"code": 0, "message": "ok"}})", -1, test::kNetworkError},
      {R"({"body": {"code": 1001, "message": "refused", "data": {"list": []}}})",
       1001, "refused"},
      {R"({"status": 500, "body": {"code": 0, "data": {"list": []}}})", -1,
       test::kNetworkError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    ASSERT_NO_FATAL_FAILURE(Seed(kStored));
    Script(kListPath, c.reply);
    const size_t ranges = log_.Count(kRanges);
    Params params;
    params.project_id = "p1";
    params.direction = true;
    test::Outcome reply = Fetch(params);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.message, c.message);
    EXPECT_TRUE(reply.data.IsMap());
    EXPECT_TRUE(reply.data.AsMap().empty());
    EXPECT_EQ(log_.Count(kRanges), ranges) << "nothing reconciled";
    EXPECT_EQ(Removed(), "");
    EXPECT_EQ(Stored("p1"), "t300,t400,t450,t500,u600,u700,u800,u900,u950");
  }
}

TEST_F(ProjectConversationListTest, StoresAreTrimmedToThePerProjectLimit) {
  Configure(
      test::kConversationDbKey,
      std::string(R"({"db_cache_enable": true, "per_project_limit": 3})"));
  // Stops here if the setting has not arrived, since under the default of 100 five rows would not
  // be trimmed.
  ASSERT_EQ(Peer().per_project_limit(), 3);
  ASSERT_NO_FATAL_FAILURE(Seed({}));
  const size_t trimmed = log_.Count(kTrimmed);
  test::Reply reply;
  OnMain([&] {
    // Five rows go in under a limit of 3. Those with reply times 3, 4 and 5 stay; a and b, with 1
    // and 2, go.
    service_->InsertOrReplaceConversationListToDatabase(
        "p1",
        Rows({{"a", 0, 1}, {"b", 0, 2}, {"c", 9, 3}, {"d", 0, 4}, {"e", 0, 5}}),
        [&reply](bool ok, const project::CommonProjectResult& r) {
          reply.Set(ok, r);
        });
  });
  ASSERT_TRUE(reply.Wait());
  EXPECT_TRUE(reply.ok);
  ASSERT_TRUE(WaitForLog(kTrimmed, trimmed + 1));
  EXPECT_EQ(Stored("p1"), "c,d,e");
}

TEST_F(ProjectConversationListTest, TheDatabaseOperationsChangeTheirRows) {
  ASSERT_NO_FATAL_FAILURE(Seed({{"a", 0, 1}, {"b", 0, 2}, {"c", 0, 3}}));
  // Waits for each operation and returns its success, so the steps below run strictly one after
  // another.
  auto run = [&](const std::function<void(ProjectBizService::CB)>& call) {
    test::Reply reply;
    OnMain([&] {
      call([&reply](bool ok, const project::CommonProjectResult& r) {
        reply.Set(ok, r);
      });
    });
    EXPECT_TRUE(reply.Wait());
    return reply.ok;
  };
  EXPECT_TRUE(run([&](auto cb) {
    service_->ModifyConversationsFromDatabase("b", "renamed", std::move(cb));
  }));
  EXPECT_EQ(Query(history_file_,
                  "SELECT title FROM conversation_list WHERE id = 'b'"),
            "renamed");
  EXPECT_TRUE(run(
      [&](auto cb) { service_->DeleteConversations({"a"}, std::move(cb)); }));
  EXPECT_EQ(Stored("p1"), "b,c");
  // An empty id list counts as a success and deletes nothing. The trim after it leaves both rows
  // too, as two are below the limit.
  EXPECT_TRUE(run([&](auto cb) {
    service_->DeleteConversationsByIdFromDatabase({}, std::move(cb));
  }));
  EXPECT_TRUE(run([&](auto cb) {
    service_->DeleteExcessHistoryConversation(std::move(cb));
  }));
  EXPECT_EQ(Stored("p1"), "b,c");
  const std::string done =
      "[ConversationDB] DeleteConversationByProjectId CallBack success!";
  // This delete takes no callback, so its log line is the only sign of its end.
  const size_t before = log_.Count(done);
  OnMain([&] { service_->DeleteConversationsByProjectIdFromDatabase("p1"); });
  ASSERT_TRUE(WaitForLog(done, before + 1));
  EXPECT_EQ(Stored("p1"), "");
  EXPECT_EQ(Stored("p2"), "o1");
}

TEST_F(ProjectConversationListTest,
       WithTheSwitchOffEveryOperationAnswersAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Seed({{"a", 0, 1}}));
  Configure(test::kConversationDbKey,
            std::string(R"({"db_cache_enable": false})"));
  ASSERT_FALSE(Peer().conversation_switch());
  struct Case {
    const char* name;
    // A refused read still hands over a map as its data, a refused write does not.
    bool read;
    std::function<void(project::ProjectBizServiceImpl*, test::Reply&)> call;
  } cases[] = {
      {"list", true,
       [](auto* s, test::Reply& r) {
         Params params;
         params.project_id = "p1";
         s->GetConversationListFromDatabase(
             params,
             [&r](bool ok, const project::GetConversationListResult& x) {
               r.Set(ok, x);
             });
       }},
      {"interval", true,
       [](auto* s, test::Reply& r) {
         Variant interval(base::variant::kVariantTypeMap);
         interval.Set("project_id", "p1");
         s->QueryConversationByTimeInterval(
             interval, [&r](bool ok, const project::CommonProjectResult& x) {
               r.Set(ok, x);
             });
       }},
      {"store", false,
       [](auto* s, test::Reply& r) {
         s->InsertOrReplaceConversationListToDatabase(
             "p1", Rows({{"b", 0, 2}}),
             [&r](bool ok, const project::CommonProjectResult& x) {
               r.Set(ok, x);
             });
       }},
      {"delete", false,
       [](auto* s, test::Reply& r) {
         s->DeleteConversations(
             {"a"}, [&r](bool ok, const project::CommonProjectResult& x) {
               r.Set(ok, x);
             });
       }},
      {"trim", false,
       [](auto* s, test::Reply& r) {
         s->DeleteExcessHistoryConversation(
             [&r](bool ok, const project::CommonProjectResult& x) {
               r.Set(ok, x);
             });
       }},
      {"rename", false,
       [](auto* s, test::Reply& r) {
         s->ModifyConversationsFromDatabase(
             "a", "x", [&r](bool ok, const project::CommonProjectResult& x) {
               r.Set(ok, x);
             });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Reply reply;
    // Answered inside the call, not later.
    OnMain([&] {
      c.call(service_, reply);
      EXPECT_EQ(reply.Calls(), 1);
    });
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.code, -1);
    EXPECT_EQ(reply.message, "database cache disabled");
    EXPECT_EQ(reply.data.IsMap(), c.read);
  }
  // Neither the refused store of b nor the refused delete of a has reached the table.
  EXPECT_EQ(Stored("p1"), "a");

  // Without a callback the switch still says why nothing was done.
  const std::function<void(project::ProjectBizServiceImpl*)> silent[] = {
      [](auto* s) {
        Variant interval(base::variant::kVariantTypeMap);
        s->QueryConversationByTimeInterval(interval, {});
      },
      [](auto* s) {
        s->InsertOrReplaceConversationListToDatabase("p1", Rows({}), {});
      },
      [](auto* s) { s->DeleteConversationsByIdFromDatabase({"a"}, {}); },
      [](auto* s) { s->DeleteExcessHistoryConversation({}); },
      [](auto* s) { s->ModifyConversationsFromDatabase("a", "x", {}); },
  };
  // Calling an empty std::function throws, so the operations have to test the callback before they
  // answer; the log line is then the only trace of the refusal.
  for (const auto& call : silent) {
    const size_t before = log_.Count("database cache disabled");
    OnMain([&] { call(service_); });
    EXPECT_EQ(log_.Count("database cache disabled"), before + 1);
  }

  // A fetched page still has its ranges worked out, but a switched-off cache
  // is not reported as a failed database query.
  Script(kListPath, ListReply({{"b", 0, 2}}));
  const size_t ranges = log_.Count(kRanges);
  const size_t disabled = log_.Count("database cache disabled");
  Params params;
  params.project_id = "p1";
  EXPECT_TRUE(Fetch(params).ok);
  EXPECT_EQ(log_.Count(kRanges), ranges + 1);
  // The whole fetch logs a single refusal and still succeeds for the caller, while row b stays out
  // of the table.
  EXPECT_EQ(log_.Count("database cache disabled"), disabled + 1);
  EXPECT_EQ(log_.Count("[ConversationDB] QueryConversationByTimeInterval fail"),
            0u);
  EXPECT_EQ(Stored("p1"), "a");
}

TEST_F(ProjectConversationListTest, ConfigurationTextsChangeOnlyWhatTheyHold) {
  // The cases build on one another, so their order matters: the 7 set by the fourth text still
  // holds for the three after it. Each field is judged alone, so a switch of "no" is ignored while
  // the 7 beside it is taken.
  struct Case {
    const char* text;
    bool switch_on;
    int64_t limit;
  } cases[] = {
      {R"({"db_cache_enable": true})", true, 100},
      {R"({})", true, 100},
      {R"({"per_project_limit": "7"})", true, 100},
      {R"({"per_project_limit": 7, "db_cache_enable": "no"})", true, 7},
      {"not json", true, 7},
      {R"([false])", true, 7},
      {R"({"db_cache_enable": false})", false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Configure(test::kConversationDbKey, std::string(c.text));
    EXPECT_EQ(Peer().conversation_switch(), c.switch_on);
    EXPECT_EQ(Peer().per_project_limit(), c.limit);
  }
  // The last text turned the conversation switch off, yet this one is still on: the two are
  // separate settings, and this one takes a plain boolean instead of JSON text.
  EXPECT_TRUE(Peer().project_switch());
  Configure(test::kProjectDbKey, false);
  EXPECT_FALSE(Peer().project_switch());
}

}  // namespace
}  // namespace project_conversation_list_test
}  // namespace kevda
