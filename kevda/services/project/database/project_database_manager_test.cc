/*
 * Drives the project routes end to end, from a manager call on the main looper down to the
 * database file and back to the callback. The test thread starts each call through OnMain and then
 * blocks in an Answer until the callback fills it. What was stored is checked apart from the
 * manager, by running SQL on the same file through Tool, and error codes are read from the
 * reported events. OnMain has to finish its closure before returning, because the closures capture
 * the test's locals by reference. Further tests cover a lost file, clearing, and a runtime started
 * signed out.
 */
#include "kevda/services/project/database/project_database_manager.h"

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "kevda/services/project/conversation_database/conversation_database_manager.h"
#include "kevda/services/project/database/project_db_router_handler_factory.h"
#include "kevda/services/project/history_database_fixture_for_test.h"

namespace kevda {
namespace project_database_manager_test {
namespace {

namespace fs = std::filesystem;
using base::variant::Variant;
using test::Answer;

// Every column gets a value that can be told from its neighbours: Project("top", 9, 0) is named
// "name top", with create_time 0, update_time 1, type 2 and top_time 9.
Variant Project(const std::string& id,
                uint64_t top,
                uint64_t created,
                uint32_t type = 2) {
  Variant v(base::variant::kVariantTypeMap);
  v.Set("project_id", Variant(id));
  v.Set("name", Variant("name " + id));
  v.Set("create_time", Variant(created));
  v.Set("update_time", Variant(created + 1));
  v.Set("type", Variant(type));
  v.Set("top_time", Variant(top));
  return v;
}

// Joins the ids in row order, so one string comparison checks both which rows came and how they
// were sorted. An empty array gives an empty string.
std::string Ids(const Variant& rows) {
  std::string out;
  for (const Variant& v : rows.AsArray())
    out += (out.empty() ? "" : ",") + v.GetString("project_id");
  return out;
}

// The managers come from GetInstance and are not owned by the fixture, so TearDown uninitialises
// both, on the main looper they belong to, before the runtime stops. Otherwise they would still be
// set up when their loopers end.
class ProjectDatabaseTest : public test::HistoryDatabaseRuntimeTest {
 protected:
  void SetUp() override {
    // A fatal assertion leaves only the function it stands in. The wrapper makes a failed
    // StartRuntime end SetUp too, before a path is built from dir_.
    ASSERT_NO_FATAL_FAILURE(StartRuntime());
    file_ = dir_ + "project.db";
  }
  void TearDown() override {
    OnMain([] {
      ProjectDatabaseManager::GetInstance()->UnInitDatabaseManager();
      ConversationDatabaseManager::GetInstance()->UnInitDatabaseManager();
    });
    StopRuntime();
  }
  static ProjectDatabaseManager* M() {
    return ProjectDatabaseManager::GetInstance();
  }
  void Run(Answer& a,
           const std::function<void(ProjectDatabaseManager::Callback)>& call) {
    // The wait below stays outside OnMain: the completion runs on the main looper, so blocking
    // there would keep it from ever arriving. The callback writes into the caller's Answer by
    // reference, which must therefore live until it has been answered.
    OnMain([&] { call([&a](bool ok, Variant& data) { a.Set(ok, data); }); });
    ASSERT_TRUE(a.Wait());
  }
  bool Insert(const Variant& rows) {
    Answer a;
    Run(a, [&](auto cb) { M()->InsertProjectInfo(rows, cb); });
    return a.success;
  }
  // Hands back the data whether or not the read succeeded; a test that cares about the outcome
  // passes `ok`.
  Variant Query(const ProjectReqInfo& req, bool* ok = nullptr) {
    Answer a;
    Run(a, [&](auto cb) { M()->QueryProjectList(req, cb); });
    if (ok)
      *ok = a.success;
    return a.data;
  }
  std::string Tool(const std::string& sql) {
    // The one-argument Tool hides the base's version, so the base has to be named here.
    return test::HistoryDatabaseRuntimeTest::Tool(file_, sql);
  }
  std::string file_;
};

// Sorting is by top_time, then create_time, both descending. "top" (9) leads, "pin_new" (5,
// created 2) comes before "pin_old" (5, created 1), and the unpinned rows follow with "new" (30)
// before "old" (10).
TEST_F(ProjectDatabaseTest, ListComesPinnedFirstThenNewestInPages) {
  Variant rows(base::variant::kVariantTypeArray);
  rows.Add(Project("old", 0, 10));
  rows.Add(Project("new", 0, 30));
  rows.Add(Project("pin_old", 5, 1));
  rows.Add(Project("pin_new", 5, 2));
  rows.Add(Project("top", 9, 0));
  ASSERT_TRUE(Insert(rows));
  // The primary key on project_id is what lets a second insert of the same project replace its
  // row.
  EXPECT_EQ(Tool(".schema project_list"),
            "CREATE TABLE IF NOT EXISTS \"project_list\"(\"project_id\" TEXT "
            "PRIMARY KEY, \"name\" TEXT, \"create_time\" INTEGER, "
            "\"update_time\" INTEGER, \"type\" INTEGER, \"top_time\" "
            "INTEGER);");
  // A page size of 0 means no rows, not no limit. Offset 4 of five rows leaves only "old", and
  // offset 9 lies past the end, which is still a success with an empty array.
  const struct {
    int32_t size;
    int64_t offset;
    const char* ids;
  } cases[] = {
      {40, 0, "top,pin_new,pin_old,new,old"},
      {0, 0, ""},
      {2, 1, "pin_new,pin_old"},
      {2, 4, "old"},
      {2, 9, ""},
  };
  for (const auto& c : cases) {
    bool ok = false;
    const Variant page = Query({c.size, c.offset}, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(Ids(page), c.ids) << c.size << "/" << c.offset;
  }
  const Variant first = Query({1, 0});
  const Variant& row = first.AsArray().at(0);
  EXPECT_EQ(row.GetString("name"), "name top");
  EXPECT_EQ(row.GetUint64("update_time"), 1u);
  // The type has to come back as an unsigned 32-bit value, as it was put in, and not widened by
  // its trip through an INTEGER column.
  EXPECT_EQ(row["type"].GetType(), base::variant::kVariantTypeUint32);
  EXPECT_EQ(row.GetUint32("type"), 2u);
  // Successful requests report an event as well, with code 0, so the last event belongs to the
  // query just made.
  const auto events = database::test::EventSink::With("project_database_error");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().params.at("MV501"), kRouteProjectQueryList);
  EXPECT_EQ(events.back().params.at("MV502"), "0");
}

// Rows p100 to p144 are created at times 100 to 144. The default request takes the 40 newest, from
// p144 down to p105, and leaves out the five oldest.
TEST_F(ProjectDatabaseTest, DefaultRequestReadsFortyFromTheStart) {
  Variant rows(base::variant::kVariantTypeArray);
  for (int i = 0; i < 45; ++i)
    rows.Add(Project("p" + std::to_string(100 + i), 0, 100 + i));
  ASSERT_TRUE(Insert(rows));
  const Variant page = Query(ProjectReqInfo());
  ASSERT_EQ(page.AsArray().size(), 40u);
  EXPECT_EQ(page.AsArray().front().GetString("project_id"), "p144");
}

TEST_F(ProjectDatabaseTest, UpdatesChangeTheirColumnOnly) {
  Variant rows(base::variant::kVariantTypeArray);
  rows.Add(Project("a", 0, 10));
  ASSERT_TRUE(Insert(rows));
  Variant rename(base::variant::kVariantTypeArray);
  Variant r(base::variant::kVariantTypeMap);
  r.Set("project_id", Variant("a"));
  r.Set("name", Variant("renamed"));
  // The same row carries a new name and a new top_time. The rename must ignore the 77, and only
  // the second update, given the very same rows, may store it.
  r.Set("top_time", Variant(uint64_t{77}));
  rename.Add(r);
  Answer a;
  Run(a, [&](auto cb) { M()->UpdateProjectName(rename, cb); });
  EXPECT_TRUE(a.success);
  EXPECT_EQ(Tool("SELECT name||':'||top_time||':'||create_time FROM "
                 "project_list"),
            "renamed:0:10");
  Answer b;
  Run(b, [&](auto cb) { M()->UpdateProjectTopTime(rename, cb); });
  EXPECT_TRUE(b.success);
  EXPECT_EQ(Tool("SELECT name||':'||top_time||':'||create_time FROM "
                 "project_list"),
            "renamed:77:10");
  // A whole row replaces the stored one, pin included.
  Variant again(base::variant::kVariantTypeArray);
  again.Add(Project("a", 0, 11));
  ASSERT_TRUE(Insert(again));
  EXPECT_EQ(Tool("SELECT name||':'||top_time||':'||create_time FROM "
                 "project_list"),
            "name a:0:11");
}

TEST_F(ProjectDatabaseTest, AFailingRowRollsBackTheWholeRequest) {
  Variant seed(base::variant::kVariantTypeArray);
  for (const char* id : {"k1", "bad", "k3"})
    seed.Add(Project(id, 0, 1));
  ASSERT_TRUE(Insert(seed));
  // The triggers come after the seed, which itself holds a "bad" row that no_ins would refuse. In
  // each request "bad" is the second row, so the first has already been written when the failure
  // comes and must be undone.
  ASSERT_EQ(Tool("CREATE TRIGGER no_ins BEFORE INSERT ON project_list WHEN "
                 "NEW.project_id='bad' BEGIN SELECT RAISE(ABORT,'no'); END;"
                 "CREATE TRIGGER no_upd BEFORE UPDATE ON project_list WHEN "
                 "NEW.project_id='bad' BEGIN SELECT RAISE(ABORT,'no'); END;"
                 "CREATE TRIGGER no_del BEFORE DELETE ON project_list WHEN "
                 "OLD.project_id='bad' BEGIN SELECT RAISE(ABORT,'no'); END;"),
            "");
  // The inner ORDER BY fixes the order of the joined text, so that equal content gives equal
  // strings before and after.
  const std::string all =
      "SELECT group_concat(project_id||':'||name||':'||create_time, ',') FROM "
      "(SELECT * FROM project_list ORDER BY project_id)";
  const std::string before = Tool(all);
  Variant three(base::variant::kVariantTypeArray);
  for (const char* id : {"n1", "bad", "n3"})
    three.Add(Project(id, 0, 9));
  Variant renames(base::variant::kVariantTypeArray);
  for (const char* id : {"k1", "bad", "k3"}) {
    Variant v = Project(id, 0, 1);
    v.Set("name", Variant("renamed"));
    renames.Add(v);
  }
  const struct {
    const char* route;
    const char* code;
    std::function<void(ProjectDatabaseManager::Callback)> call;
  } cases[] = {
      {kRouteProjectInsert, "1",
       [&](auto cb) { M()->InsertProjectInfo(three, cb); }},
      {kRouteProjectUpdateName, "8",
       [&](auto cb) { M()->UpdateProjectName(renames, cb); }},
      {kRouteProjectDelete, "2",
       [&](auto cb) { M()->DeleteProjectInfo(renames, cb); }},
  };
  for (const auto& c : cases) {
    // Emptying the sink for each case lets the size check below prove that one failed request
    // reports exactly one event.
    database::test::EventSink::Clear();
    Answer a;
    Run(a, c.call);
    EXPECT_FALSE(a.success) << c.route;
    EXPECT_EQ(Tool(all), before) << c.route;
    const auto events =
        database::test::EventSink::With("project_database_error");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].params.at("MV501"), c.route);
    EXPECT_EQ(events[0].params.at("MV502"), c.code);
  }
  EXPECT_EQ(Tool("PRAGMA integrity_check"), "ok");
}

// A commit that fails, and a transaction that cannot begin for another
// writer's lock, answer the insert's failure code and keep nothing.
TEST_F(ProjectDatabaseTest, ACommitThatFailsOrCannotBeginAnswersFailure) {
  // This first insert creates the file and its table, so that the failures below strike the write
  // of "big" and not the creation of the database.
  Variant seed(base::variant::kVariantTypeArray);
  seed.Add(Project("k1", 0, 1));
  ASSERT_TRUE(Insert(seed));
  const std::string stored =
      "SELECT count(*) FROM project_list WHERE project_id='big'";
  // Far below the page cache, the row is written to the log only at COMMIT.
  Variant big(base::variant::kVariantTypeArray);
  big.Add(Project("big", 0, 2));
  // 1 << 20 makes the name 1,048,576 bytes long, far more than the room left by the size limit
  // below.
  big.AsArray()[0].Set("name", Variant(std::string(1 << 20, 'x')));
  for (const bool lock : {false, true}) {
    database::test::EventSink::Clear();
    bool inserted = true;
    if (lock) {
      // The lock here and the size limit in the other branch last only for their block. Both are
      // gone before Tool reads the file and before the final insert.
      test::WriteLockHolder writer(file_);
      ASSERT_TRUE(writer.held());
      inserted = Insert(big);
    } else {
      // The limit leaves 256 << 10, or 262,144 bytes, above the largest file, a quarter of what
      // the name alone needs, so the commit cannot write the row.
      test::FileSizeLimit cap(test::LargestFile(dir_) + (256 << 10));
      ASSERT_TRUE(cap.ok());
      inserted = Insert(big);
    }
    EXPECT_FALSE(inserted) << lock;
    EXPECT_EQ(Tool(stored), "0") << lock;
    const auto events =
        database::test::EventSink::With("project_database_error");
    ASSERT_EQ(events.size(), 1u) << lock;
    EXPECT_EQ(events[0].params.at("MV502"), "1") << lock;
  }
  // The same row goes in once nothing stands in the way, which shows that neither failure left a
  // transaction open on the manager's connection.
  EXPECT_TRUE(Insert(big));
  EXPECT_EQ(Tool(stored), "1");
  EXPECT_EQ(Tool("PRAGMA integrity_check"), "ok");
}

TEST_F(ProjectDatabaseTest, AFailedSelectAnswersFailureAndAnEmptyArray) {
  Variant rows(base::variant::kVariantTypeArray);
  rows.Add(Project("a", 0, 1));
  ASSERT_TRUE(Insert(rows));
  // Renaming the table makes the select itself fail while the file stays in place. That must be
  // told apart from an empty list: code 3 and success false, though the data is an empty array in
  // both cases.
  ASSERT_EQ(Tool("ALTER TABLE project_list RENAME TO gone"), "");
  bool ok = true;
  const Variant page = Query({}, &ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(page.IsArray());
  EXPECT_TRUE(page.AsArray().empty());
  EXPECT_EQ(database::test::EventSink::With("project_database_error")
                .back()
                .params.at("MV502"),
            "3");
}

TEST_F(ProjectDatabaseTest, RemovedFileIsCreatedAgainAndClearsEnd) {
  Variant rows(base::variant::kVariantTypeArray);
  rows.Add(Project("a", 0, 1));
  ASSERT_TRUE(Insert(rows));
  // The "-wal" and "-shm" files are SQLite's write-ahead log and its index. They go with the main
  // file, so that nothing of the old database remains for the next one.
  for (const char* side : {"", "-wal", "-shm"})
    fs::remove(file_ + side);
  ASSERT_TRUE(Insert(rows));
  EXPECT_EQ(Tool("SELECT count(*) FROM project_list"), "1");
  EXPECT_GE(log_.Count("uninit database by !IsFileExist"), 1u);

  // The first pass clears a database in use, the second one whose manager has just been
  // uninitialised. The insert at the top of the second pass also shows that writes work again
  // after a clear.
  for (bool open : {true, false}) {
    ASSERT_TRUE(Insert(rows));
    if (!open)
      OnMain([] { M()->UnInitDatabaseManager(); });
    Answer cleared;
    Answer during;
    // Clear and query are issued in one turn of the main looper, so the query surely meets a clear
    // still in progress. It is refused, yet still answered with an array.
    OnMain([&] {
      M()->ClearDatabase([&](bool ok) {
        // Checked inside the callback: by the time it runs the file must be gone and the clearing
        // flag already down, so that a caller may start new work from there.
        cleared.Set(ok && !fs::exists(file_) && !M()->is_clearing(), Variant());
      });
      M()->QueryProjectList(
          {}, [&](bool ok, Variant& data) { during.Set(ok, data); });
    });
    ASSERT_TRUE(cleared.Wait());
    EXPECT_TRUE(cleared.success);
    EXPECT_FALSE(fs::exists(file_));
    ASSERT_TRUE(during.Wait());
    EXPECT_FALSE(during.success);
    EXPECT_TRUE(during.data.IsArray());
    EXPECT_EQ(Ids(Query({})), "");
  }
}

// The clean-cache tasks remove their databases and hand on the outcome.
TEST_F(ProjectDatabaseTest, CleanCacheTasksClearBothDatabases) {
  Variant rows(base::variant::kVariantTypeArray);
  rows.Add(Project("a", 0, 1));
  ASSERT_TRUE(Insert(rows));
  Answer conv;
  OnMain([&] {
    Variant list(base::variant::kVariantTypeArray);
    Variant c(base::variant::kVariantTypeMap);
    c.Set("id", Variant("c1"));
    list.Add(c);
    ConversationDatabaseManager::GetInstance()->InsertOrReplaceConversationInfo(
        "a", list, [&](bool ok, Variant& d) { conv.Set(ok, d); });
  });
  ASSERT_TRUE(conv.Wait());
  ASSERT_TRUE(conv.success);
  const std::string history = dir_ + "history_conversation.db";
  // The file has to exist first, or its absence at the end would prove nothing.
  ASSERT_TRUE(fs::exists(history));
  // Written on the main looper and polled by the test thread, hence atomic. -1 means not answered
  // yet, 0 a failed clear and 1 a successful one; only 1 from both ends the wait early.
  std::atomic<int> projects_cleared{-1};
  std::atomic<int> conversations_cleared{-1};
  OnMain([&] {
    ClearProjectListDBCache([&](bool ok) { projects_cleared = ok; });
    ClearProjectConversationListDBCache(
        [&](bool ok) { conversations_cleared = ok; });
  });
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return projects_cleared == 1 && conversations_cleared == 1; },
      20000));
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_FALSE(fs::exists(history));
}

// Starts the runtime with false, the signed-out case. No database is expected to open, so there is
// no file path to keep and no manager to uninitialise.
class ProjectDatabaseSignedOutTest : public test::HistoryDatabaseRuntimeTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartRuntime(false)); }
  void TearDown() override { StopRuntime(); }
};

TEST_F(ProjectDatabaseSignedOutTest, EveryOperationIsAnsweredAtOnce) {
  auto* m = ProjectDatabaseManager::GetInstance();
  int answered = 0;
  OnMain([&] {
    const Variant rows(base::variant::kVariantTypeArray);
    auto expect_null = [&](bool ok, Variant& data) {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(data.IsNull());
      ++answered;
    };
    m->InsertProjectInfo(rows, expect_null);
    m->DeleteProjectInfo(rows, expect_null);
    m->UpdateProjectName(rows, expect_null);
    m->UpdateProjectTopTime(rows, expect_null);
    m->QueryProjectList({}, [&](bool ok, Variant& data) {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(data.IsArray());
      ++answered;
    });
  });
  // Nothing waits for the callbacks: the count is read as soon as OnMain returns, so all five must
  // have been answered within the calls themselves. The writes answer null, the query an empty
  // array.
  EXPECT_EQ(answered, 5);
  EXPECT_TRUE(
      database::test::EventSink::With("project_database_error").empty());
}

}  // namespace
}  // namespace project_database_manager_test
}  // namespace kevda
