#include "kevda/services/project/conversation_database/conversation_database_manager.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "kevda/services/project/conversation_database/conversation_db_router_handler_factory.h"
#include "kevda/services/project/history_database_fixture_for_test.h"
#include "kevda/util/database/database_error_report.h"

namespace kevda {
namespace {

namespace fs = std::filesystem;
using base::variant::Variant;
using test::Answer;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

Variant Conv(const std::string& id, uint64_t top, uint64_t replied) {
  Variant v(base::variant::kVariantTypeMap);
  v.Set("id", Variant(id));
  v.Set("title", Variant("title " + id));
  v.Set("top_time", Variant(top));
  v.Set("last_replied_at", Variant(replied));
  v.Set("description", Variant("reply of " + id));
  v.Set("last_reply_content", Variant("not read"));
  v.Set("chat_type", Variant(uint64_t{3}));
  return v;
}

// Ids of a page, the ids of each run of rows with one sort key sorted, since
// SQL leaves the order within a tie open.
std::string Ids(const Variant& rows) {
  std::string out;
  const auto& list = rows.AsArray();
  for (size_t i = 0; i < list.size();) {
    size_t j = i;
    std::vector<std::string> run;
    while (j < list.size() &&
           list[j].GetUint64("top_time") == list[i].GetUint64("top_time") &&
           list[j].GetUint64("last_replied_at") ==
               list[i].GetUint64("last_replied_at")) {
      run.push_back(list[j].GetString("id"));
      ++j;
    }
    std::sort(run.begin(), run.end());
    for (const auto& id : run)
      out += (out.empty() ? "" : ",") + id;
    i = j;
  }
  return out;
}

// Ids of a page in the order given.
std::string OrderedIds(const Variant& rows) {
  std::string out;
  for (const Variant& v : rows.AsArray())
    out += (out.empty() ? "" : ",") + v.GetString("id");
  return out;
}

std::string Strings(const Variant& rows) {
  std::string out;
  for (const Variant& v : rows.AsArray())
    out += (out.empty() ? "" : ",") + v.AsStr();
  return out;
}

class ConversationDatabaseTest : public test::HistoryDatabaseRuntimeTest {
 protected:
  // Time moves only when a case moves it: a failed write's retry comes when
  // the case says, never in the middle of what it checks.
  base::threading::test::ManualClock clock_;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartRuntime());
    file_ = dir_ + "history_conversation.db";
  }
  void TearDown() override {
    OnMain([] {
      ConversationDatabaseManager::GetInstance()->UnInitDatabaseManager();
    });
    StopRuntime();
  }
  static ConversationDatabaseManager* M() {
    return ConversationDatabaseManager::GetInstance();
  }
  // Runs `call` on the main looper with a callback into `a`, then waits.
  void Run(
      Answer& a,
      const std::function<void(ConversationDatabaseManager::Callback)>& call) {
    OnMain([&] { call([&a](bool ok, Variant& data) { a.Set(ok, data); }); });
    ASSERT_TRUE(a.Wait());
  }
  bool Insert(const std::string& project, const Variant& list) {
    Answer a;
    Run(a, [&](auto cb) {
      M()->InsertOrReplaceConversationInfo(project, list, cb);
    });
    return a.success;
  }
  Variant Page(const ConversationReqInfo& req, bool* ok = nullptr) {
    Answer a;
    Run(a, [&](auto cb) { M()->QueryConversationInfoList(req, cb); });
    if (ok)
      *ok = a.success;
    return a.data;
  }
  Variant Window(const QueryConversationTimeIntervalReqInfo& req,
                 bool* ok = nullptr) {
    Answer a;
    Run(a, [&](auto cb) { M()->QueryConversationByTimeInterval(req, cb); });
    if (ok)
      *ok = a.success;
    return a.data;
  }
  std::string Tool(const std::string& sql) {
    return test::HistoryDatabaseRuntimeTest::Tool(file_, sql);
  }
  void InsertSample() {
    Variant list(base::variant::kVariantTypeArray);
    for (const auto& [id, top, replied] :
         std::vector<std::tuple<const char*, uint64_t, uint64_t>>{
             {"A", 300, 50},
             {"B", 200, 60},
             {"C", 100, 40},
             {"X", 150, 80},
             {"D", 0, 90},
             {"E", 0, 80},
             {"F", 0, 80},
             {"G", 0, 80},
             {"H", 0, 70},
             {"I", 0, 40}}) {
      list.Add(Conv(id, top, replied));
    }
    ASSERT_TRUE(Insert("p", list));
    Variant other(base::variant::kVariantTypeArray);
    other.Add(Conv("Q1", 0, 85));
    ASSERT_TRUE(Insert("q", other));
  }

  // The page of `req` worked out by the sqlite3 tool on the same file: the
  // first select of the cursor table, the crossing into the other group when
  // the first falls short, then the rows tied with the page's last row. Ids
  // in the order the tool gave them.
  std::string ToolPage(const ConversationReqInfo& req) {
    const std::string p = "project_id='" + req.project_id + "'";
    const std::string order =
        req.direction != 0 ? " ORDER BY top_time DESC, last_replied_at DESC"
                           : " ORDER BY top_time ASC, last_replied_at ASC";
    const std::string l = std::to_string(req.last_replied_at);
    const std::string t = std::to_string(req.top_time);
    std::string where = p;
    bool may_continue = false;
    if (req.last_replied_at != 0) {
      if (req.top_time != 0 && req.direction != 0) {
        where += " AND top_time<" + t + " AND top_time>0";
        may_continue = true;
      } else if (req.top_time != 0) {
        where += " AND top_time>" + t;
      } else if (req.direction != 0) {
        where += " AND last_replied_at<" + l + " AND top_time=0";
      } else {
        where += " AND last_replied_at>" + l + " AND top_time=0";
        may_continue = true;
      }
    }
    struct ToolRow {
      std::string id;
      uint64_t top, replied;
    };
    std::vector<ToolRow> rows;
    auto select = [&](const std::string& cond, const std::string& limit) {
      std::istringstream lines(
          Tool("SELECT id||' '||top_time||' '||last_replied_at FROM "
               "conversation_list WHERE " +
               cond + order + limit));
      size_t got = 0;
      for (ToolRow r; lines >> r.id >> r.top >> r.replied; ++got)
        rows.push_back(r);
      return got;
    };
    const uint32_t n = static_cast<uint32_t>(req.page_size);
    if (select(where, " LIMIT " + std::to_string(n)) == 0)
      return "";
    if (may_continue && rows.size() < n)
      select(p + (req.top_time != 0 ? " AND top_time=0" : " AND top_time>0"),
             "");
    const ToolRow last = rows.back();
    std::string seen;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      const bool same = last.top != 0
                            ? it->top == last.top
                            : it->top == 0 && it->replied == last.replied;
      if (!same)
        break;
      seen += (seen.empty() ? "'" : ",'") + it->id + "'";
    }
    select(p + " AND id NOT IN (" + seen + ")" +
               (last.top != 0
                    ? " AND top_time=" + std::to_string(last.top)
                    : " AND last_replied_at=" + std::to_string(last.replied) +
                          " AND top_time=0"),
           "");
    std::string out;
    for (const ToolRow& r : rows)
      out += (out.empty() ? "" : ",") + r.id;
    return out;
  }

  std::string file_;
};

TEST_F(ConversationDatabaseTest, TableHoldsSeventeenColumnsAndTheRowsGiven) {
  ASSERT_NO_FATAL_FAILURE(InsertSample());
  EXPECT_EQ(Tool(".schema conversation_list"),
            "CREATE TABLE IF NOT EXISTS \"conversation_list\"(\"project_id\" "
            "TEXT, \"id\" TEXT PRIMARY KEY, \"title\" TEXT, \"model_id\" "
            "TEXT, \"model_version\" TEXT, \"agent_id\" TEXT, \"agent_name\" "
            "TEXT, \"chat_type\" INTEGER, \"first_replied_at\" INTEGER, "
            "\"last_replied_at\" INTEGER, \"deleted_at\" INTEGER, "
            "\"data_time_tag\" TEXT, \"top_time\" INTEGER, \"chat_model_id\" "
            "TEXT, \"chat_model_ext_info\" TEXT, \"last_reply_content\" TEXT, "
            "\"conversation_type\" INTEGER);\n"
            "CREATE INDEX \"conversation_list_project_page\" ON "
            "\"conversation_list\"(\"project_id\", \"top_time\", "
            "\"last_replied_at\");\n"
            "CREATE INDEX \"conversation_list_project_replied\" ON "
            "\"conversation_list\"(\"project_id\", \"last_replied_at\");");
  EXPECT_EQ(Tool("SELECT project_id||':'||title||':'||last_reply_content||':'||"
                 "chat_type FROM conversation_list WHERE id='E'"),
            "p:title E:reply of E:3");
  EXPECT_EQ(Tool("PRAGMA integrity_check"), "ok");
  ConversationReqInfo req;
  req.project_id = "p";
  req.page_size = 1;
  const Variant page = Page(req);
  EXPECT_EQ(page.GetUint64("total_count"), 10u);
  const Variant& row = page["data"].AsArray().at(0);
  EXPECT_EQ(row.GetString("description"), "reply of A");
  EXPECT_FALSE(row.Has("last_reply_content"));
  EXPECT_EQ(row.AsMap().size(), 17u);
  // A successful answer is reported too.
  const auto events =
      database::test::EventSink::With("conversation_database_error");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().params.at("MV501"), kRouteConversationQueryList);
  EXPECT_EQ(events.back().params.at("MV502"), "0");
}

TEST_F(ConversationDatabaseTest, PagesFollowTheirCursorsAndKeepTiesTogether) {
  ASSERT_NO_FATAL_FAILURE(InsertSample());
  // Order descending: A(300) B(200) X(150) C(100) | D(90) E F G(80) H(70)
  // I(40); X is pinned with the last_replied_at of E, F and G.
  const struct {
    uint64_t l, t;
    int32_t n, d;
    const char* ids;
  } cases[] = {
      {0, 0, 3, 1, "A,B,X"},
      // The page ends inside the unpinned tie: all three, X not again.
      {0, 0, 6, 1, "A,B,X,C,D,E,F,G"},
      {0, 0, 2, 0, "I,H"},
      {60, 200, 2, 1, "X,C"},
      // Fewer pinned rows than asked below T: every unpinned row follows.
      {60, 200, 5, 1, "X,C,D,E,F,G,H,I"},
      {80, 150, 5, 0, "B,A"},
      // One of three tied unpinned rows fits; pinned X shares their time.
      {90, 0, 1, 1, "E,F,G"},
      {70, 0, 10, 0, "E,F,G,D,C,X,B,A"},
      // An empty first select has no continuation.
      {60, 100, 5, 1, ""},
      {0, 0, 0, 1, ""},
  };
  for (const auto& c : cases) {
    ConversationReqInfo req;
    req.project_id = "p";
    req.last_replied_at = c.l;
    req.top_time = c.t;
    req.page_size = c.n;
    req.direction = c.d;
    bool ok = false;
    const Variant page = Page(req, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(Ids(page["data"]), c.ids)
        << "L=" << c.l << " T=" << c.t << " N=" << c.n << " D=" << c.d;
    // The same selects by the sqlite3 tool on the same file give the same
    // rows in the same order.
    EXPECT_EQ(OrderedIds(page["data"]), ToolPage(req))
        << "L=" << c.l << " T=" << c.t << " N=" << c.n << " D=" << c.d;
    EXPECT_EQ(page.GetUint64("total_count"), 10u);
  }
}

TEST_F(ConversationDatabaseTest, TimeWindowsIncludeTheirEndsAndJudgePinsByTop) {
  ASSERT_NO_FATAL_FAILURE(InsertSample());
  const struct {
    uint64_t top_start, top_end, replied_start, replied_end;
    const char* ids;
  } cases[] = {
      {0, kMax, 0, kMax, "X,B,A,C,D,E,F,G,H,I"},
      {kMax, 0, kMax, 0, ""},
      // X is pinned: its last_replied_at of 80 does not count.
      {150, 200, 80, 80, "B,X,E,F,G"},
      {0, 0, 70, 70, "H"},
  };
  for (const auto& c : cases) {
    QueryConversationTimeIntervalReqInfo req;
    req.project_id = "p";
    req.top_time_start = c.top_start;
    req.top_time_end = c.top_end;
    req.last_replied_at_start = c.replied_start;
    req.last_replied_at_end = c.replied_end;
    bool ok = false;
    const Variant ids = Window(req, &ok);
    EXPECT_TRUE(ok);
    std::string got = Strings(ids);
    // Rows of one last_replied_at come in either order.
    std::string expected = c.ids;
    auto sorted = [](std::string s) {
      std::sort(s.begin(), s.end());
      return s;
    };
    EXPECT_EQ(sorted(got), sorted(expected)) << got;
    EXPECT_EQ(ids.AsArray().size(),
              expected.empty()
                  ? 0u
                  : static_cast<size_t>(
                        std::count(expected.begin(), expected.end(), ',') + 1));
  }
  // Pinned ids come first, each group by last_replied_at descending.
  QueryConversationTimeIntervalReqInfo all;
  all.project_id = "p";
  all.top_time_end = kMax;
  all.last_replied_at_end = kMax;
  const std::string got = Strings(Window(all));
  EXPECT_EQ(got.substr(0, 8), "X,B,A,C,");
  EXPECT_EQ(got.substr(got.size() - 4), ",H,I");
}

TEST_F(ConversationDatabaseTest, ExcessDeletionKeepsTheLatestOfEveryProject) {
  const struct {
    uint64_t keep;
    const char* counts;
  } cases[] = {
      {0, ":3,a:5,b:2"},
      {5, ":3,a:5,b:2"},
      {2, ":2,a:2,b:2"},
  };
  for (const auto& c : cases) {
    for (const auto& [project, n] : std::vector<std::pair<std::string, int>>{
             {"a", 5}, {"b", 2}, {"", 3}}) {
      Variant list(base::variant::kVariantTypeArray);
      for (int i = 0; i < n; ++i)
        list.Add(Conv(project + std::to_string(i), 0, 10 + i));
      ASSERT_TRUE(Insert(project, list));
    }
    Answer a;
    Run(a,
        [&](auto cb) { M()->DeleteExcessHistoryConversation({c.keep}, cb); });
    EXPECT_TRUE(a.success);
    EXPECT_EQ(Tool("SELECT group_concat(c, ',') FROM (SELECT project_id||':'||"
                   "count(*) AS c FROM conversation_list GROUP BY project_id "
                   "ORDER BY project_id)"),
              c.counts)
        << "K=" << c.keep;
    if (c.keep == 2) {
      EXPECT_EQ(Tool("SELECT group_concat(id, ',') FROM (SELECT id FROM "
                     "conversation_list WHERE project_id='a' ORDER BY id)"),
                "a3,a4");
    }
  }
}

// A trigger made with the sqlite3 tool refuses one id: the request fails
// with its code and none of its rows changes.
TEST_F(ConversationDatabaseTest, AFailingRowRollsBackTheWholeRequest) {
  Variant seed(base::variant::kVariantTypeArray);
  for (const char* id : {"k1", "bad", "k3"})
    seed.Add(Conv(id, 0, 5));
  ASSERT_TRUE(Insert("p", seed));
  ASSERT_EQ(Tool("CREATE TRIGGER no_ins BEFORE INSERT ON conversation_list "
                 "WHEN NEW.id='bad' BEGIN SELECT RAISE(ABORT,'refused'); END;"
                 "CREATE TRIGGER no_upd BEFORE UPDATE ON conversation_list "
                 "WHEN NEW.id='bad' BEGIN SELECT RAISE(ABORT,'refused'); END;"
                 "CREATE TRIGGER no_del BEFORE DELETE ON conversation_list "
                 "WHEN OLD.id='bad' BEGIN SELECT RAISE(ABORT,'refused'); END;"),
            "");
  const std::string before = Tool(
      "SELECT group_concat(id||':'||title||':'||last_replied_at, ',') "
      "FROM (SELECT * FROM conversation_list ORDER BY id)");
  Variant three(base::variant::kVariantTypeArray);
  for (const char* id : {"n1", "bad", "n3"})
    three.Add(Conv(id, 0, 9));
  Variant renames(base::variant::kVariantTypeArray);
  for (const char* id : {"k1", "bad", "k3"}) {
    Variant v(base::variant::kVariantTypeMap);
    v.Set("id", Variant(id));
    v.Set("title", Variant("renamed"));
    renames.Add(v);
  }
  const struct {
    const char* route;
    const char* code;
    std::function<void(ConversationDatabaseManager::Callback)> call;
  } cases[] = {
      {kRouteConversationInsert, "1",
       [&](auto cb) { M()->InsertOrReplaceConversationInfo("p", three, cb); }},
      {kRouteConversationUpdateName, "3",
       [&](auto cb) { M()->UpdateConversationInfo(renames, cb); }},
      {kRouteConversationDeleteById, "2",
       [&](auto cb) {
         M()->DeleteConversationById({"k1", "bad", "k3"}, cb);
       }},
  };
  for (const auto& c : cases) {
    database::test::EventSink::Clear();
    Answer a;
    Run(a, c.call);
    EXPECT_FALSE(a.success) << c.route;
    EXPECT_EQ(Tool("SELECT group_concat(id||':'||title||':'||last_replied_at, "
                   "',') FROM (SELECT * FROM conversation_list ORDER BY id)"),
              before)
        << c.route;
    const auto events =
        database::test::EventSink::With("conversation_database_error");
    ASSERT_EQ(events.size(), 1u) << c.route;
    EXPECT_EQ(events[0].params.at("MV501"), c.route);
    EXPECT_EQ(events[0].params.at("MV502"), c.code);
  }
  EXPECT_FALSE(database::test::EventSink::With("conversation_database_response")
                   .empty());
  EXPECT_EQ(Tool("PRAGMA integrity_check"), "ok");
}

// A transaction whose commit fails, or which cannot begin, must answer the
// route's failure code: an answer of 0 would tell the projects service the
// rows are cached when none of them is.
TEST_F(ConversationDatabaseTest, ACommitThatFailsOrCannotBeginAnswersFailure) {
  ASSERT_NO_FATAL_FAILURE(InsertSample());
  const std::string stored =
      "SELECT count(*) FROM conversation_list WHERE id='big'";
  // A row far below the page cache stays in memory until COMMIT writes it
  // to the write-ahead log, which may not grow that far.
  Variant big(base::variant::kVariantTypeArray);
  big.Add(Conv("big", 0, 7));
  big.AsArray()[0].Set("title", Variant(std::string(1 << 20, 'x')));
  {
    database::test::EventSink::Clear();
    bool inserted = true;
    {
      test::FileSizeLimit cap(test::LargestFile(dir_) + (256 << 10));
      ASSERT_TRUE(cap.ok());
      inserted = Insert("p", big);
    }
    EXPECT_FALSE(inserted);
    EXPECT_EQ(Tool(stored), "0");
    const auto events =
        database::test::EventSink::With("conversation_database_error");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].params.at("MV502"), "1");
    const auto errors =
        database::test::EventSink::With("conversation_database_response");
    ASSERT_FALSE(errors.empty());
  }
  // Another writer holds the write lock longer than the busy time-out:
  // the transaction cannot begin.
  {
    database::test::EventSink::Clear();
    test::WriteLockHolder writer(file_);
    ASSERT_TRUE(writer.held());
    const bool inserted = Insert("p", big);
    writer.Release();
    EXPECT_FALSE(inserted);
    EXPECT_EQ(Tool(stored), "0");
    const auto events =
        database::test::EventSink::With("conversation_database_error");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].params.at("MV502"), "1");
  }
  // Neither left the database unusable.
  EXPECT_TRUE(Insert("p", big));
  EXPECT_EQ(Tool(stored), "1");
  EXPECT_EQ(Tool("PRAGMA integrity_check"), "ok");
}

// A select that fails must not read as an empty page: the projects service
// would delete what the page seems to lack.
TEST_F(ConversationDatabaseTest, AFailedSelectAnswersFailureNotAnEmptyPage) {
  ASSERT_NO_FATAL_FAILURE(InsertSample());
  ASSERT_EQ(Tool("ALTER TABLE conversation_list RENAME TO gone"), "");
  ConversationReqInfo req;
  req.project_id = "p";
  bool ok = true;
  EXPECT_TRUE(Page(req, &ok).IsNull());
  EXPECT_FALSE(ok);
  QueryConversationTimeIntervalReqInfo window;
  window.project_id = "p";
  window.top_time_end = kMax;
  window.last_replied_at_end = kMax;
  ok = true;
  EXPECT_TRUE(Window(window, &ok).IsNull());
  EXPECT_FALSE(ok);
  const auto events =
      database::test::EventSink::With("conversation_database_error");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back().params.at("MV502"), "4");
}

TEST_F(ConversationDatabaseTest, DamagedOrRemovedFilesAreReplaced) {
  fs::create_directories(dir_);
  {
    std::ofstream garbage(file_, std::ios::binary);
    garbage << std::string(8192, 'g');
  }
  ASSERT_NO_FATAL_FAILURE(InsertSample());
  bool deposited = false;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path().filename().string().find("history_conversation.db.deposit-") ==
        0)
      deposited = true;
  }
  EXPECT_TRUE(deposited);
  EXPECT_EQ(Tool("SELECT count(*) FROM conversation_list"), "11");

  for (const char* side : {"", "-wal", "-shm"})
    fs::remove(file_ + side);
  Variant one(base::variant::kVariantTypeArray);
  one.Add(Conv("again", 0, 1));
  ASSERT_TRUE(Insert("p", one));
  EXPECT_EQ(Tool("SELECT group_concat(id) FROM conversation_list"), "again");
  EXPECT_GE(log_.Count("CheckConversationRouter database by !IsFileExist"), 1u);
}

TEST_F(ConversationDatabaseTest, ClearRefusesOperationsUntilItHasEnded) {
  const struct {
    bool open;
    bool with_file;
  } cases[] = {{true, true}, {false, true}, {false, false}};
  for (const auto& c : cases) {
    if (c.with_file) {
      ASSERT_NO_FATAL_FAILURE(InsertSample());
    }
    if (!c.open)
      OnMain([] { M()->UnInitDatabaseManager(); });
    Answer cleared;
    Answer during;
    OnMain([&] {
      M()->ClearDatabase([&](bool ok) {
        // Heard only once the file is gone and operations run again.
        cleared.Set(ok && !fs::exists(file_) && !M()->is_clearing(), Variant());
      });
      ConversationReqInfo req;
      req.project_id = "p";
      M()->QueryConversationInfoList(
          req, [&](bool ok, Variant& data) { during.Set(ok, data); });
    });
    ASSERT_TRUE(cleared.Wait());
    EXPECT_TRUE(cleared.success);
    ASSERT_TRUE(during.Wait());
    if (c.with_file) {
      EXPECT_FALSE(during.success);
      EXPECT_TRUE(during.data.IsNull());
      EXPECT_FALSE(fs::exists(file_));
    }
    ConversationReqInfo req;
    req.project_id = "p";
    bool ok = false;
    const Variant page = Page(req, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(Ids(page["data"]), "");
    EXPECT_EQ(Tool("SELECT count(*) FROM conversation_list"), "0");
    OnMain([] { M()->UnInitDatabaseManager(); });
    for (const char* side : {"", "-wal", "-shm"})
      fs::remove(file_ + side);
  }
}

TEST_F(ConversationDatabaseTest, EmptyListsAndEmptyRows) {
  Answer a;
  Run(a, [&](auto cb) { M()->DeleteConversationById({}, cb); });
  EXPECT_TRUE(a.success);
  EXPECT_TRUE(
      database::test::EventSink::With("conversation_database_error").empty());
  Answer b;
  Run(b, [&](auto cb) {
    M()->InsertOrReplaceConversationInfo(
        "p", Variant(base::variant::kVariantTypeArray), cb);
  });
  EXPECT_TRUE(b.success);
  ConversationColumnInfoList list;
  EXPECT_EQ(list.Front().id, "");
  EXPECT_EQ(list.Back().top_time, 0u);
  EXPECT_EQ(list.At(0), nullptr);
  list.column_info_list.resize(2);
  list.column_info_list[1].id = "last";
  EXPECT_EQ(list.At(-1), nullptr);
  EXPECT_EQ(list.At(2), nullptr);
  EXPECT_EQ(list.Back().id, "last");
}

// Each route answers 8 without a payload, 7 before a database is open; an
// unknown route finds no handler.
TEST_F(ConversationDatabaseTest, RoutesAnswerTheirCodesForMissingParts) {
  auto router = base::datarouter::CreateDataRouter(
      base::threading::LooperThread::WorkerLooper(), FROM_HERE);
  auto owned =
      std::make_unique<ConversationPushDBDataRouteHandlerFactory>(dir_);
  ConversationPushDBDataRouteHandlerFactory* factory = owned.get();
  router->RegisterService(database::CreateDataRouteService(std::move(owned)));
  router->Start(FROM_HERE);
  const std::pair<const char*, int32_t> cases[] = {
      {kRouteConversationInsert, 8},
      {kRouteConversationDeleteById, 8},
      {kRouteConversationDeleteByProjectId, 8},
      {kRouteConversationQueryList, 8},
      {kRouteConversationQueryByTimeInterval, 8},
      {kRouteConversationDeleteDatabase, 8},
      {kRouteConversationUpdateName, 8},
      {kRouteConversationDeleteExcess, 8},
      {"dataroute:conversation:nope", base::datarouter::kErrorNoHandler},
  };
  auto send = [&](const char* route) {
    Answer a;
    std::shared_ptr<base::datarouter::DataRouter::Request> request;
    OnMain([&] {
      request = base::datarouter::CreateDataRouterRequest(
          router, route,
          base::datarouter::DataRouter::ReqPacket::Payload(nullptr, nullptr));
      request->Send(
          [&a](base::datarouter::DataRouter::Request*,
               std::shared_ptr<base::datarouter::DataRouter::RspPacket> rsp) {
            a.Set(rsp->GetCode() == 0, Variant(rsp->GetCode()));
          },
          FROM_HERE);
    });
    EXPECT_TRUE(a.Wait());
    OnMain([&] { request.reset(); });
    return a.data.AsInteger();
  };
  for (const auto& [route, code] : cases)
    EXPECT_EQ(send(route), code) << route;
  // Corruption notices swap the handle on another thread while requests
  // are served: a handler finds the new database or, when the one it was
  // given has gone meanwhile, answers 7.
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop)
      factory->OnDBCorrupted();
  });
  for (int i = 0; i < 20; ++i) {
    const int64_t code = send(kRouteConversationQueryList);
    EXPECT_TRUE(code == 7 || code == 8) << code;
  }
  stop = true;
  swapper.join();
  OnMain([&] { router.reset(); });
}

// What the manager last said of the conversations it could not store yet.
struct UnsavedSeen {
  std::mutex mutex;
  int calls = 0;
  bool disk_full = false;
  std::string conversations;  // "id:title,..."

  std::function<void(const UnsavedConversations&)> Listener() {
    return [this](const UnsavedConversations& unsaved) {
      std::lock_guard lock(mutex);
      ++calls;
      disk_full = unsaved.disk_full;
      conversations.clear();
      for (const auto& c : unsaved.conversations)
        conversations +=
            (conversations.empty() ? "" : ",") + c.id + ":" + c.title;
    };
  }
  std::string Last() {
    std::lock_guard lock(mutex);
    return conversations;
  }
  bool WaitFor(const std::string& expected) {
    return base::threading::test::WaitUntil([&] { return Last() == expected; },
                                            20000);
  }
};

class ConversationDatabaseUnsavedTest : public ConversationDatabaseTest {
 protected:
  void SetUp() override {
    ConversationDatabaseTest::SetUp();
    Variant seed(base::variant::kVariantTypeArray);
    seed.Add(Conv("old", 0, 5));
    ASSERT_TRUE(Insert("p", seed));
    OnMain([&] { M()->SetUnsavedListener(seen_.Listener()); });
  }
  void TearDown() override {
    OnMain([] { M()->SetUnsavedListener({}); });
    ConversationDatabaseTest::TearDown();
  }
  // The database refuses every new row and every rename, as a full disk
  // refuses the pages they need.
  void Refuse() {
    ASSERT_EQ(Tool("CREATE TRIGGER no_ins BEFORE INSERT ON conversation_list "
                   "BEGIN SELECT RAISE(ABORT,'full'); END;"
                   "CREATE TRIGGER no_upd BEFORE UPDATE ON conversation_list "
                   "BEGIN SELECT RAISE(ABORT,'full'); END;"),
              "");
  }
  void Accept() {
    ASSERT_EQ(Tool("DROP TRIGGER no_ins; DROP TRIGGER no_upd;"), "");
  }
  bool Rename(const std::string& id, const std::string& title) {
    Variant list(base::variant::kVariantTypeArray);
    Variant v(base::variant::kVariantTypeMap);
    v.Set("id", Variant(id));
    v.Set("title", Variant(title));
    list.Add(v);
    Answer a;
    Run(a, [&](auto cb) { M()->UpdateConversationInfo(list, cb); });
    return a.success;
  }
  static Variant One(const std::string& id) {
    Variant list(base::variant::kVariantTypeArray);
    list.Add(Conv(id, 0, 10));
    return list;
  }
  std::string Stored() {
    return Tool(
        "SELECT group_concat(id||':'||title, ',') FROM (SELECT * FROM "
        "conversation_list ORDER BY id)");
  }

  UnsavedSeen seen_;
};

// A conversation whose row the database refused is written once it takes
// rows again, without a further call; until then the listener names it.
TEST_F(ConversationDatabaseUnsavedTest, ARefusedRowIsWrittenByTheRetry) {
  ASSERT_NO_FATAL_FAILURE(Refuse());
  EXPECT_FALSE(Insert("p", One("new")));
  ASSERT_TRUE(seen_.WaitFor("new:title new"));
  {
    std::lock_guard lock(seen_.mutex);
    EXPECT_FALSE(seen_.disk_full);  // the temporary folder has room
  }
  // A retry while the database still refuses keeps the row and says so
  // again only when something changed.
  const int calls_before = [&] {
    std::lock_guard lock(seen_.mutex);
    return seen_.calls;
  }();
  database::test::EventSink::Clear();
  clock_.Advance(
      std::chrono::milliseconds(ConversationDatabaseManager::kFirstRetryMs));
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [] {
        return !database::test::EventSink::With("conversation_database_error")
                    .empty();
      },
      20000));
  EXPECT_EQ(Stored(), "old:title old");
  EXPECT_EQ(seen_.Last(), "new:title new");
  {
    std::lock_guard lock(seen_.mutex);
    EXPECT_EQ(seen_.calls, calls_before);
  }
  ASSERT_NO_FATAL_FAILURE(Accept());
  // The second retry waits twice as long.
  clock_.Advance(std::chrono::milliseconds(
      2 * ConversationDatabaseManager::kFirstRetryMs));
  ASSERT_TRUE(seen_.WaitFor(""));
  EXPECT_EQ(Stored(), "new:title new,old:title old");
  EXPECT_EQ(Tool("PRAGMA integrity_check"), "ok");
}

// The next write of the database carries the refused rows along; the
// caller's own row of a conversation is the newer one and wins.
TEST_F(ConversationDatabaseUnsavedTest, TheNextWriteCarriesTheRefusedRows) {
  ASSERT_NO_FATAL_FAILURE(Refuse());
  EXPECT_FALSE(Insert("p", One("a")));
  Variant b = One("b");
  EXPECT_FALSE(Insert("q", b));
  ASSERT_TRUE(seen_.WaitFor("a:title a,b:title b"));
  ASSERT_NO_FATAL_FAILURE(Accept());
  Variant newer = One("a");
  newer.AsArray()[0].Set("title", Variant("newer a"));
  EXPECT_TRUE(Insert("p", newer));
  ASSERT_TRUE(seen_.WaitFor(""));
  EXPECT_EQ(Stored(), "a:newer a,b:title b,old:title old");
  // Each row kept the project it was written for.
  EXPECT_EQ(Tool("SELECT project_id FROM conversation_list WHERE id='b'"), "q");
}

// A page of the server's list is refused whole. Only the conversations the
// file lacks, or holds with something the user chose otherwise (a title, a
// pin, a project), are named; one it holds as sent waits no more, and one it
// holds with an older reply is not named but still written by the retry.
TEST_F(ConversationDatabaseUnsavedTest, ARefusedPageNamesOnlyWhatTheFileLacks) {
  Variant before(base::variant::kVariantTypeArray);
  for (const char* id : {"replied", "renamed", "pinned", "moved"})
    before.Add(Conv(id, 0, 6));
  ASSERT_TRUE(Insert("p", before));
  ASSERT_NO_FATAL_FAILURE(Refuse());

  const struct {
    const char* id;
    std::function<void(Variant&)> change;
    const char* project;
  } page[] = {
      {"old", [](Variant&) {}, "p"},
      {"replied",
       [](Variant& v) {
         v.Set("last_replied_at", Variant(uint64_t{30}));
         v.Set("description", Variant("a later reply"));
         v.Set("data_time_tag", Variant("today"));
       },
       "p"},
      {"renamed", [](Variant& v) { v.Set("title", Variant("given later")); },
       "p"},
      {"pinned", [](Variant& v) { v.Set("top_time", Variant(uint64_t{9})); },
       "p"},
      {"moved", [](Variant&) {}, "q"},
      {"new",
       [](Variant& v) { v.Set("last_replied_at", Variant(uint64_t{40})); },
       "p"},
  };
  for (const auto& row : page) {
    Variant list(base::variant::kVariantTypeArray);
    list.Add(Conv(row.id, 0, row.id == std::string("old") ? 5 : 6));
    row.change(list.AsArray()[0]);
    EXPECT_FALSE(Insert(row.project, list)) << row.id;
  }
  // Newest reply first; the rest in the order of their ids.
  EXPECT_TRUE(
      seen_.WaitFor("new:title new,moved:title moved,pinned:title "
                    "pinned,renamed:given later"))
      << seen_.Last();

  // The same page again, in one write as the list sends it: still only
  // those four.
  Variant whole(base::variant::kVariantTypeArray);
  for (const auto& row : page) {
    if (row.project != std::string("p"))
      continue;
    whole.Add(Conv(row.id, 0, row.id == std::string("old") ? 5 : 6));
    row.change(whole.AsArray().back());
  }
  EXPECT_FALSE(Insert("p", whole));
  EXPECT_EQ(seen_.Last(),
            "new:title new,moved:title moved,pinned:title pinned,"
            "renamed:given later");

  ASSERT_NO_FATAL_FAILURE(Accept());
  clock_.Advance(
      std::chrono::milliseconds(ConversationDatabaseManager::kFirstRetryMs));
  ASSERT_TRUE(seen_.WaitFor(""));
  EXPECT_EQ(Tool("SELECT group_concat(id||':'||project_id||':'||title||':'||"
                 "top_time||':'||last_replied_at||':'||last_reply_content||"
                 "':'||data_time_tag, ',') FROM (SELECT * FROM "
                 "conversation_list ORDER BY id)"),
            "moved:q:title moved:0:6:reply of moved:,"
            "new:p:title new:0:40:reply of new:,"
            "old:p:title old:0:5:reply of old:,"
            "pinned:p:title pinned:9:6:reply of pinned:,"
            "renamed:p:given later:0:6:reply of renamed:,"
            "replied:p:title replied:0:30:a later reply:today");
}

// A refused rename is retried too, and a rename of a row that waits for its
// retry goes into that row, so that the old title does not come back.
TEST_F(ConversationDatabaseUnsavedTest, RefusedRenamesAreRetriedAndKept) {
  ASSERT_NO_FATAL_FAILURE(Refuse());
  EXPECT_FALSE(Rename("old", "renamed old"));
  EXPECT_FALSE(Insert("p", One("new")));
  EXPECT_FALSE(Rename("new", "renamed new"));
  ASSERT_TRUE(seen_.WaitFor("new:renamed new,old:renamed old")) << seen_.Last();
  ASSERT_NO_FATAL_FAILURE(Accept());
  clock_.Advance(
      std::chrono::milliseconds(ConversationDatabaseManager::kFirstRetryMs));
  ASSERT_TRUE(seen_.WaitFor(""));
  EXPECT_EQ(Stored(), "new:renamed new,old:renamed old");
}

// What waits is dropped when it must not be written any more: the
// conversation was deleted, its project was, the user signed out.
TEST_F(ConversationDatabaseUnsavedTest, WhatWaitsGoesWithItsConversation) {
  const struct {
    const char* what;
    std::function<void()> drop;
  } cases[] = {
      {"deleted",
       [] { M()->DeleteConversationById({"new"}, [](bool, Variant&) {}); }},
      {"project deleted",
       [] {
         M()->DeleteConversationByProjectId({"p"}, [](bool, Variant&) {});
       }},
      {"signed out", [] { M()->UnInitDatabaseManager(); }},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(Refuse());
    EXPECT_FALSE(Insert("p", One("new"))) << c.what;
    ASSERT_TRUE(seen_.WaitFor("new:title new")) << c.what;
    OnMain(c.drop);
    ASSERT_TRUE(seen_.WaitFor("")) << c.what;
    OnMain([] { M()->CheckConversationRouter(); });
    ASSERT_NO_FATAL_FAILURE(Accept());
    clock_.Advance(std::chrono::milliseconds(
        ConversationDatabaseManager::kLongestRetryMs));
    EXPECT_TRUE(Insert("p", One("other"))) << c.what;
    EXPECT_EQ(Tool("SELECT count(*) FROM conversation_list WHERE id='new'"),
              "0")
        << c.what;
  }
}

class ConversationDatabaseSignedOutTest
    : public test::HistoryDatabaseRuntimeTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartRuntime(false)); }
  void TearDown() override { StopRuntime(); }
};

TEST_F(ConversationDatabaseSignedOutTest, EveryOperationIsAnsweredAtOnce) {
  auto* m = ConversationDatabaseManager::GetInstance();
  int answered = 0;
  OnMain([&] {
    auto expect_false = [&](bool ok, Variant& data) {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(data.IsNull());
      ++answered;
    };
    const Variant list(base::variant::kVariantTypeArray);
    m->InsertOrReplaceConversationInfo("p", list, expect_false);
    m->DeleteConversationById({"x"}, expect_false);
    m->DeleteConversationByProjectId({"p"}, expect_false);
    m->DeleteExcessHistoryConversation({100}, expect_false);
    m->QueryConversationInfoList({}, expect_false);
    m->QueryConversationByTimeInterval({}, expect_false);
    m->UpdateConversationInfo(list, expect_false);
    m->ClearDatabase([&](bool ok) {
      EXPECT_TRUE(ok);  // nothing stored
      ++answered;
    });
  });
  EXPECT_EQ(answered, 8);
  EXPECT_TRUE(
      database::test::EventSink::With("conversation_database_error").empty());
}

}  // namespace
}  // namespace kevda
