/*
 * Exercises the database library on real files and checks most results twice: through the
 * library's own reads, and through the sqlite3 command line tool as an independent reader. Row and
 * its binding define the shared table layout, DatabaseTest gives each test a fresh folder and
 * path, and QueryFormsTest adds a filled table on top. Tests commonly create the table, write,
 * read back, then close the database before handing the file to the tool. The global trace
 * callbacks are process-wide state, so the fixture clears them after each test.
 */
#include "mardb/database.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace MARDB {
namespace {

namespace fs = std::filesystem;

// One record with text, signed, unsigned, boolean and 32-bit members, so a round trip covers each
// conversion. The defaults matter: a column that is null in the file is expected to read back as
// the empty value.
struct Row {
  std::string id;
  std::string group;
  int64_t rank = 0;
  bool flag = false;
  uint64_t big = 0;
  int32_t small = 0;

  static const Binding& GetBinding() {
    // Built once on first use and deliberately not deleted, so references to the binding and its
    // fields stay valid until the process ends. Registration order is the column order the schema
    // and columnList() tests expect.
    static Binding* const binding = [] {
      auto* b = new Binding;
      b->registerField(&Row::id, StringView::makeConstant("id"));
      b->registerField(&Row::group, StringView::makeConstant("group"));
      b->registerField(&Row::rank, StringView::makeConstant("rank"));
      b->registerField(&Row::flag, StringView::makeConstant("flag"));
      b->registerField(&Row::big, StringView::makeConstant("big"));
      b->registerField(&Row::small, StringView::makeConstant("small"));
      // The key is what makes insertOrReplace replace: a second row with the same id takes the
      // place of the first.
      b->getColumnDef("id").constraint.primaryKey();
      return b;
    }();
    return *binding;
  }
  // An unregistered name still yields a field here; the failure only shows when a statement is
  // made from it, as the "nope" test relies on.
  static const Field& F(const char* name) { return GetBinding().field(name); }
};

Row MakeRow(std::string id, std::string group = "", int64_t rank = 0) {
  Row r;
  r.id = std::move(id);
  r.group = std::move(group);
  r.rank = rank;
  return r;
}

// Runs the SQL in a separate process and returns its output. The SQL sits inside shell double
// quotes, so it must contain no double quote, dollar sign or backquote; that is why queries here
// write [group] for the reserved word. Error output is merged in, so a failing command shows up as
// a mismatch in the caller's comparison.
std::string RunTool(const std::string& db, const std::string& sql) {
  const std::string command =
      "/usr/bin/sqlite3 -batch '" + db + "' \"" + sql + "\" 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0)
    out.append(buf, n);
  // Waits for the tool to exit, so its connection to the file is gone before the caller goes on.
  pclose(pipe);
  // Trimming line ends lets callers compare with plain "ok", and turns a blank result line into an
  // empty string.
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under the run's temporary folder (TMPDIR), which the test command
    // lists for what a test left behind.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "mardb_test_XXXXXX").string();
    // mkdtemp writes the unique suffix into the buffer itself, so `pattern` has to be a mutable
    // string and names the real folder afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/rows.db";
  }
  void TearDown() override {
    // The callbacks set by tests capture locals by reference. Left installed, they would be called
    // by a later test's database after those locals are gone.
    Database::globalTraceError(nullptr);
    Database::globalTraceDatabaseOperation(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Reads through the library, by ascending rank unless told otherwise, so tests can index the
  // result. A failed read is recorded as a test failure and gives an empty vector, so check the
  // size before indexing.
  std::vector<Row> Rows(Database& db,
                        const Expression& where = {},
                        const OrderingTerms& orders = {Row::F("rank").asc()},
                        std::optional<int64_t> limit = {},
                        std::optional<int64_t> offset = {}) {
    auto rows = db.getAllObjects<Row>("Rows", Row::GetBinding(), where, orders,
                                      limit, offset);
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<Row>());
  }

  std::string dir_;
  std::string path_;
};

TEST_F(DatabaseTest, RecordsRoundTripThroughConditionsOrdersAndLimits) {
  auto db = std::make_shared<Database>(path_);
  ASSERT_TRUE(db->canOpen());
  ASSERT_TRUE(db->createTable("Rows", Row::GetBinding()));
  std::vector<Row> rows;
  for (int i = 0; i < 10; ++i) {
    Row r;
    r.id = "id" + std::to_string(i);
    r.group = i % 2 ? "odd" : "even";
    r.rank = i;
    r.flag = i % 3 == 0;
    // Values near the top of the unsigned range lie beyond what SQLite's signed 64-bit INTEGER can
    // represent directly, so reading them back equal shows that the conversion loses nothing.
    r.big = UINT64_MAX - static_cast<uint64_t>(i);
    r.small = -i;
    rows.push_back(r);
  }
  // Text that would end a literal stays a value.
  rows[0].group = "x'); DROP TABLE \"Rows\"; --";
  ASSERT_TRUE(db->insertOrReplaceObjects(rows, "Rows", Row::GetBinding()));

  auto all = Rows(*db);
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all[0].group, rows[0].group);
  EXPECT_EQ(all[3].big, UINT64_MAX - 3);
  EXPECT_EQ(all[3].small, -3);
  EXPECT_TRUE(all[3].flag);
  EXPECT_FALSE(all[4].flag);

  // The odd rows below rank 8 are 7, 5, 3 and 1; descending with a limit of 2 leaves 7 and 5.
  auto page = Rows(
      *db, Row::F("group") == std::string("odd") && Row::F("rank") < int64_t{8},
      {Row::F("rank").desc()}, 2);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].rank, 7);
  EXPECT_EQ(page[1].rank, 5);
  // Limit 3 after skipping 8 of ten rows can only return the two that remain, ranks 8 and 9.
  auto skipped = Rows(*db, {}, {Row::F("rank").asc()}, 3, 8);
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].rank, 8);

  // Replacing by key keeps one row with the second values.
  Row again = rows[1];
  again.rank = 100;
  ASSERT_TRUE(db->insertOrReplaceObjects(std::vector<Row>{again}, "Rows",
                                         Row::GetBinding()));
  EXPECT_EQ(Rows(*db).size(), 10u);
  EXPECT_EQ(Rows(*db, Row::F("id") == std::string("id1"))[0].rank, 100);

  // Removes id1, id3, id5, id7 and id9, including the row just moved to rank 100. Ranks 0, 2, 4, 6
  // and 8 stay.
  ASSERT_TRUE(db->deleteObjects("Rows", Row::F("group") == std::string("odd")));
  EXPECT_EQ(Rows(*db).size(), 5u);
  // Order and limit apply to deletion too: the two highest ranks, 8 and 6, go, and three rows are
  // left for the tool to count.
  ASSERT_TRUE(db->deleteObjects("Rows", {}, {Row::F("rank").desc()}, 2));
  EXPECT_EQ(Rows(*db).size(), 3u);
  // An empty batch counts as success, so callers need not test for it.
  EXPECT_TRUE(db->insertOrReplaceObjects(std::vector<Row>(), "Rows",
                                         Row::GetBinding()));
  db->close();

  EXPECT_EQ(RunTool(path_, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(RunTool(path_, "SELECT count(*) FROM Rows"), "3");
  // WAL mode is recorded in the database file, so a separate process sees it after the library has
  // closed.
  EXPECT_EQ(RunTool(path_, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(RunTool(path_, "SELECT sql FROM sqlite_master WHERE name='Rows'"),
            "CREATE TABLE \"Rows\"(\"id\" TEXT PRIMARY KEY, \"group\" TEXT, "
            "\"rank\" INTEGER, \"flag\" INTEGER, \"big\" INTEGER, \"small\" "
            "INTEGER)");
}

TEST_F(DatabaseTest, InvalidNamesAndConditionsFailWithoutAStatement) {
  auto db = std::make_shared<Database>(path_);
  ASSERT_TRUE(db->createTable("Rows", Row::GetBinding()));
  EXPECT_FALSE(db->getAllObjects<Row>("Rows", Row::GetBinding(),
                                      Row::F("nope") == int64_t{1})
                   .has_value());
  EXPECT_EQ(db->getError().code, 21);  // misuse
  EXPECT_FALSE(db->deleteObjects("", {}));
  // Unlike the cases above, this name is well formed and the failure comes from SQLite itself, as
  // its generic error 1. The error keeps the statement text, which lets a log reader see which
  // table was meant.
  EXPECT_FALSE(db->getAllObjects<Row>("Missing", Row::GetBinding()));
  EXPECT_EQ(db->getError().code, 1);
  EXPECT_FALSE(db->getError().getMessage().empty());
  EXPECT_NE(db->getError().getSQL().find("Missing"), std::string::npos);
}

TEST_F(DatabaseTest, OlderFileGainsColumnsAndKeepsItsRows) {
  // Sets up a table with only two of the six bound columns. The tool prints nothing for these
  // statements, so any text would be an error message.
  ASSERT_EQ(RunTool(path_,
                    "CREATE TABLE Rows(id TEXT PRIMARY KEY, rank INTEGER);"
                    "INSERT INTO Rows VALUES('a', 5), ('b', 6);"),
            "");
  auto db = std::make_shared<Database>(path_);
  ASSERT_TRUE(db->createTable("Rows", Row::GetBinding()));
  auto rows = Rows(*db);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "a");
  EXPECT_EQ(rows[1].rank, 6);
  EXPECT_EQ(rows[1].group, "");  // null reads back as the empty value
  db->close();
  // Missing columns are appended after the existing ones, so the file's order differs from the
  // binding's, where group comes before rank. Code that reads such a table must go by column name,
  // not position.
  EXPECT_EQ(RunTool(path_,
                    "SELECT group_concat(name) FROM "
                    "pragma_table_info('Rows')"),
            "id,rank,group,flag,big,small");
  EXPECT_EQ(RunTool(path_, "PRAGMA integrity_check"), "ok");
}

TEST_F(DatabaseTest, KeptStatementsAreResetBoundedAndGoWithTheConnection) {
  auto db = std::make_shared<Database>(path_);
  ASSERT_TRUE(db->createTable("Rows", Row::GetBinding()));
  std::vector<Row> rows;
  for (int i = 0; i < 10; ++i)
    rows.push_back(MakeRow("id" + std::to_string(i), "g", i));
  ASSERT_TRUE(db->insertOrReplaceObjects(rows, "Rows", Row::GetBinding()));
  ASSERT_EQ(Rows(*db).size(), 10u);
  // Baseline taken after the schema, insert and plain read statements have run, so the later
  // difference counts new statement texts only.
  const size_t kept = db->keptStatementCount();
  EXPECT_GT(kept, 0u);
  // The same reads again, with other values: no statement more.
  for (int64_t i = 0; i < 3; ++i)
    EXPECT_EQ(Rows(*db, Row::F("rank") == i).size(), 1u);
  // The three filtered reads differ only in the compared value, 0, 1 and 2. That value is bound
  // rather than written into the text, so together they add one statement.
  EXPECT_EQ(db->keptStatementCount(), kept + 1);
  // A kept statement holds no read transaction: another process can
  // checkpoint the log all the way.
  EXPECT_EQ(RunTool(path_, "PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0");
  // A write after the reads sees the rows the reads left as they were.
  ASSERT_TRUE(db->deleteObjects("Rows", Row::F("rank") == int64_t{0}));
  EXPECT_EQ(Rows(*db, Row::F("rank") == int64_t{0}).size(), 0u);

  // Many distinct statements keep a bounded number.
  for (int t = 0; t < 150; ++t)
    ASSERT_TRUE(db->createTable("T" + std::to_string(t), Row::GetBinding()));
  // The table name is part of the text, so this makes 150 different reads, more than the 96 that
  // the expectation below allows to be kept.
  for (int t = 0; t < 150; ++t) {
    ASSERT_TRUE(
        db->getAllObjects<Row>("T" + std::to_string(t), Row::GetBinding())
            .has_value());
  }
  EXPECT_EQ(db->keptStatementCount(), 96u);

  // Closing finalises them: the connection lets go of the file.
  db->close();
  EXPECT_EQ(db->keptStatementCount(), 0u);
  // Each entry links to a file this process has open. Matching on the start of the target also
  // catches the -wal and -shm companions, whose names begin with the same path.
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(fd.path(), ec);
    EXPECT_NE(target.string().rfind(path_, 0), 0u) << target;
  }
  // And the next use opens again with fresh statements.
  EXPECT_EQ(Rows(*db).size(), 9u);
}

TEST_F(DatabaseTest, NewFilesAreOwnerOnly) {
  auto db = std::make_shared<Database>(path_);
  ASSERT_TRUE(db->createTable("Rows", Row::GetBinding()));
  ASSERT_TRUE(db->insertOrReplaceObjects(std::vector<Row>{MakeRow("a")}, "Rows",
                                         Row::GetBinding()));
  // Checked while the connection is open, because SQLite normally removes the two companion files
  // when the last connection closes.
  for (const std::string& file : {path_, path_ + "-wal", path_ + "-shm"}) {
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
    // The mask drops the file type bits, leaving only the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

TEST_F(DatabaseTest, CipherKeyMustBeEmpty) {
  auto db = std::make_shared<Database>(path_);
  EXPECT_TRUE(db->setCipherKey("", 0, 4096, 0));
  EXPECT_TRUE(db->canOpen());
  const std::string key = "secret";
  EXPECT_FALSE(db->setCipherKey(key.data(), key.size(), 4096, 0));
  EXPECT_NE(db->getError().getMessage().find("not supported"),
            std::string::npos);
  // A refused key leaves the database closed and unusable: opening and table creation fail as
  // well, so a caller that ignores the result does not go on writing an unencrypted file.
  EXPECT_FALSE(db->isOpened());
  EXPECT_FALSE(db->canOpen());
  EXPECT_FALSE(db->createTable("Rows", Row::GetBinding()));
}

TEST_F(DatabaseTest, TransactionsCommitOrRollBackAsTheBodySays) {
  auto db = std::make_shared<Database>(path_);
  ASSERT_TRUE(db->createTable("Rows", Row::GetBinding()));
  // Writes through the handle passed to the body, so the row belongs to the transaction that is
  // running.
  auto put = [](Handle& h, const char* id) {
    return h.insertOrReplaceObjects(std::vector<Row>{MakeRow(id)}, "Rows",
                                    Row::GetBinding());
  };
  // The body's return value decides the outcome and is also what runTransaction reports: false
  // here means the row is undone and the call returns false.
  EXPECT_FALSE(db->runTransaction([&](Handle& h) {
    put(h, "gone");
    return false;
  }));
  EXPECT_TRUE(db->runTransaction([&](Handle& h) {
    put(h, "kept");
    // An inner part that fails is rolled back alone.
    EXPECT_FALSE(db->runTransaction([&](Handle& inner) {
      put(inner, "inner");
      return false;
    }));
    return true;
  }));
  auto rows = Rows(*db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "kept");
}

TEST_F(DatabaseTest, SavepointsOfOneDepthEachRollBackAlone) {
  auto db = std::make_shared<Database>(path_);
  ASSERT_TRUE(db->createTable("Rows", Row::GetBinding()));
  auto put = [](Handle& h, const std::string& id) {
    return h.insertOrReplaceObject(MakeRow(id), "Rows", Row::GetBinding());
  };
  // Writes two rows, id and id-inner, and undoes both when `keep` is false, even though the inner
  // part by itself succeeded.
  auto part = [&](const std::string& id, bool keep) {
    return db->runTransaction([&, id, keep](Handle& h) {
      put(h, id);
      // A part inside the part that keeps its row only when both do.
      db->runTransaction(
          [&](Handle& inner) { return put(inner, id + "-inner"); });
      return keep;
    });
  };
  // Runs four parts one after another at the same depth inside one transaction. Undoing b must not
  // take a with it, and c must still be kept after b was undone.
  auto run = [&](int n) {
    const std::string round = std::to_string(n);
    return db->runTransaction([&](Handle&) {
      EXPECT_TRUE(part("a" + round, true));
      EXPECT_FALSE(part("b" + round, false));
      EXPECT_TRUE(part("c" + round, true));
      EXPECT_FALSE(part("d" + round, false));
      return true;
    });
  };
  ASSERT_TRUE(run(1));
  // Measured after one full round. If savepoint names changed from one transaction to the next,
  // each round would add texts and the count would grow.
  const size_t kept = db->keptStatementCount();
  // Transactions of the same shape add no statement texts of their own.
  for (int n = 2; n <= 5; ++n)
    ASSERT_TRUE(run(n));
  EXPECT_EQ(db->keptStatementCount(), kept);

  std::set<std::string> ids;
  for (const Row& r : Rows(*db))
    ids.insert(r.id);
  std::set<std::string> expected;
  // Each of the five rounds keeps a and c with their inner rows, so twenty ids are expected and
  // none starting with b or d.
  for (int n = 1; n <= 5; ++n) {
    for (const char* p : {"a", "c"}) {
      expected.insert(p + std::to_string(n));
      expected.insert(p + std::to_string(n) + "-inner");
    }
  }
  EXPECT_EQ(ids, expected);
}

TEST_F(DatabaseTest, OneRecordIsWrittenWhole) {
  auto db = std::make_shared<Database>(path_);
  ASSERT_TRUE(db->createTable("Rows", Row::GetBinding()));
  // In a transaction that rolls back, the record goes with it.
  EXPECT_FALSE(db->runTransaction([&](Handle& h) {
    EXPECT_TRUE(
        h.insertOrReplaceObject(MakeRow("gone"), "Rows", Row::GetBinding()));
    return false;
  }));
  // One mebibyte of text, so the value spans many database pages and must still come back whole.
  Row big = MakeRow("big", std::string(1 << 20, 'x'), 3);
  big.group[12345] = '\0';  // text is stored with its length, not to a NUL
  ASSERT_TRUE(db->insertOrReplaceObject(big, "Rows", Row::GetBinding()));
  ASSERT_TRUE(db->insertOrReplaceObject(MakeRow("empty", "", 1), "Rows",
                                        Row::GetBinding()));
  Row again = MakeRow("empty", "", 2);
  ASSERT_TRUE(db->insertOrReplaceObject(again, "Rows", Row::GetBinding()));
  const auto rows = Rows(*db);
  // The two writes of "empty" share a key and leave one row, with rank 2. It sorts ahead of "big",
  // whose rank is 3.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "empty");
  EXPECT_EQ(rows[0].rank, 2);
  EXPECT_EQ(rows[1].group, big.group);
  db->close();
  // Empty text is stored as text, never as null.
  EXPECT_EQ(RunTool(path_, "SELECT typeof([group]) FROM Rows WHERE id='empty'"),
            "text");
}

TEST(BindingTest, ColumnListQuotesEveryRegisteredName) {
  struct Odd {
    std::string a;
    int64_t b = 0;
  };
  Binding binding;
  EXPECT_EQ(binding.columnList(), "");
  binding.registerField(&Odd::a, StringView::makeConstant("we\"ird"));
  binding.registerField(&Odd::b, StringView::makeConstant("b"));
  // A second column of a registered name is ignored.
  binding.registerField(&Odd::b, StringView::makeConstant("b"));
  // The quote inside the first name is doubled, as SQL requires within a quoted identifier, and b
  // appears once despite being registered twice.
  EXPECT_EQ(binding.columnList(), "\"we\"\"ird\", \"b\"");
  EXPECT_EQ(Row::GetBinding().columnList(),
            "\"id\", \"group\", \"rank\", \"flag\", \"big\", \"small\"");
}

TEST_F(DatabaseTest, GarbageHeaderIsDepositedAndTheNewestThreeKept) {
  for (int round = 0; round < 5; ++round) {
    {
      // Replaces whatever the previous round left at the path with bytes that carry no SQLite
      // header. The earlier Database object was destroyed at the end of its round, so nothing
      // holds the old file open.
      std::ofstream out(path_, std::ios::binary | std::ios::trunc);
      out << std::string(8192, 'x');
    }
    auto db = std::make_shared<Database>(path_);
    std::vector<Error> traced;
    db->traceError([&](const Error& e) { traced.push_back(e); });
    ASSERT_FALSE(db->canOpen());
    const Error error = db->getError();
    EXPECT_TRUE(error.isCorruption());
    // SQLite's code for a file that is not a database. isCorruption() has to cover it as well as
    // the damaged-page code 11.
    EXPECT_EQ(error.code, 26);
    EXPECT_EQ(error.level, Error::Level::kFatal);
    ASSERT_FALSE(traced.empty());
    EXPECT_TRUE(db->checkIfCorrupted());
    // Moves the bad file aside under a deposit name, which frees the path; the next open then
    // creates a new, empty database there.
    ASSERT_TRUE(db->deposit());
    EXPECT_FALSE(fs::exists(path_));
    ASSERT_TRUE(db->canOpen());
    EXPECT_FALSE(db->checkIfCorrupted());
    ASSERT_TRUE(db->createTable("Rows", Row::GetBinding()));
    ASSERT_TRUE(db->insertOrReplaceObjects(std::vector<Row>{MakeRow("new")},
                                           "Rows", Row::GetBinding()));
  }
  std::set<std::string> deposits;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("rows.db.deposit-", 0) == 0)
      deposits.insert(name);
  }
  // Five rounds make five deposits, of which three are left.
  EXPECT_EQ(deposits.size(), 3u);
  // The leading bytes show that a deposit holds the original garbage, not the database that
  // replaced it.
  for (const auto& name : deposits) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::string head(4, '\0');
    in.read(head.data(), 4);
    EXPECT_EQ(head, "xxxx");
  }
  EXPECT_EQ(RunTool(path_, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(RunTool(path_, "SELECT id FROM Rows"), "new");
}

TEST_F(DatabaseTest, DamageFoundByAStatementIsAnnouncedOnItsThreadAfterIt) {
  {
    auto db = std::make_shared<Database>(path_);
    ASSERT_TRUE(db->createTable("Rows", Row::GetBinding()));
    std::vector<Row> rows;
    // 2000 rows of more than 200 bytes come to over 400,000 bytes, about a hundred 4096-byte
    // pages, so the range overwritten below lies well inside the file.
    for (int i = 0; i < 2000; ++i)
      rows.push_back(
          MakeRow("id" + std::to_string(i), std::string(200, 'g'), i));
    ASSERT_TRUE(db->insertOrReplaceObjects(rows, "Rows", Row::GetBinding()));
    // Closing the last connection lets SQLite fold the log into the main file, so the bytes
    // overwritten next are the ones a later read depends on.
    db->close();
  }
  // Overwrite pages in the middle of the table's b-tree.
  {
    std::fstream io(path_, std::ios::binary | std::ios::in | std::ios::out);
    // Skips the first 20 pages and overwrites the next 20. The header stays intact, so the file
    // still opens and the damage only appears once a scan reaches those pages.
    io.seekp(4096 * 20);
    const std::string junk(4096 * 20, '\x5a');
    io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  std::vector<Error> global;
  Database::globalTraceError([&](const Error& e) { global.push_back(e); });
  auto db = std::make_shared<Database>(path_);
  std::thread::id notified_on;
  int notifications = 0;
  bool inside_operation = false;
  db->setNotificationWhenCorrupted([&](Database& d) {
    ++notifications;
    notified_on = std::this_thread::get_id();
    // The failed operation has ended: the database can be deposited here.
    inside_operation = !d.deposit();
  });
  std::thread worker([&] {
    auto rows = db->getAllObjects<Row>("Rows", Row::GetBinding());
    EXPECT_FALSE(rows.has_value());
  });
  const auto worker_id = worker.get_id();
  // The join orders the worker's writes before the checks below, which is why the plain variables
  // shared with the callback need no lock.
  worker.join();
  EXPECT_EQ(notifications, 1);
  EXPECT_EQ(notified_on, worker_id);
  EXPECT_FALSE(inside_operation);
  ASSERT_FALSE(global.empty());
  EXPECT_EQ(global.back().code, 11);
  EXPECT_EQ(global.back().level, Error::Level::kFatal);
  EXPECT_NE(global.back().ext_code, 0);
  EXPECT_EQ(global.back().path, path_);
  // The path is a fresh database now.
  ASSERT_TRUE(db->createTable("Rows", Row::GetBinding()));
  EXPECT_TRUE(Rows(*db).empty());
}

TEST_F(DatabaseTest, OperationTraceSeesCreationAndOpening) {
  std::vector<std::pair<Database::Operation, std::string>> seen;
  // Installed before the Database is constructed, so that its creation can be observed as well as
  // its opening.
  Database::globalTraceDatabaseOperation(
      [&](Database& db, Database::Operation op, const std::string&) {
        seen.emplace_back(op, db.getPath());
      });
  auto db = std::make_shared<Database>(path_);
  ASSERT_TRUE(db->canOpen());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, Database::Operation::kCreate);
  EXPECT_EQ(seen[1].first, Database::Operation::kOpen);
  EXPECT_EQ(seen[0].second, path_);
}

TEST_F(DatabaseTest, RemoveFilesDeletesTheFileAndItsCompanions) {
  auto db = std::make_shared<Database>(path_);
  ASSERT_TRUE(db->createTable("Rows", Row::GetBinding()));
  // Makes sure a companion file exists beforehand; otherwise its absence after removeFiles() would
  // prove nothing.
  ASSERT_TRUE(fs::exists(path_ + "-wal"));
  ASSERT_TRUE(db->removeFiles());
  EXPECT_FALSE(db->isOpened());
  for (const std::string& file : {path_, path_ + "-wal", path_ + "-shm"})
    EXPECT_FALSE(fs::exists(file)) << file;
}

// A writer killed at a random moment leaves a whole file holding every row
// whose commit it reported. MARDB_KILL_TRIALS raises the number of trials.
TEST_F(DatabaseTest, WriterKilledMidWriteLeavesEveryReportedRow) {
  int trials = 4;
  // atoi gives 0 for text that is no number, and the lower bound of 1 keeps the test from passing
  // without a trial.
  if (const char* env = std::getenv("MARDB_KILL_TRIALS"))
    trials = std::max(1, std::atoi(env));
  std::mt19937 random(std::random_device{}());
  for (int trial = 0; trial < trials; ++trial) {
    std::error_code ec;
    // Each trial starts from no file at all. The error code overload lets the first trial go on
    // when there is nothing to remove.
    for (const char* side : {"", "-wal", "-shm"})
      fs::remove(path_ + side, ec);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _exit or the kill, so it never runs the test framework's exit
    // handlers or flushes stdio buffers copied from the parent. Each failure has its own exit
    // status.
    if (child == 0) {
      close(fds[0]);
      Database db(path_);
      if (!db.createTable("Rows", Row::GetBinding()))
        _exit(2);
      // Batch i writes five rows sharing that number; batch 3 gives r3_0 to r3_4.
      for (int i = 0;; ++i) {
        std::vector<Row> rows;
        for (int k = 0; k < 5; ++k) {
          rows.push_back(
              MakeRow("r" + std::to_string(i) + "_" + std::to_string(k),
                      std::string(300, 'p'), i));
        }
        if (!db.insertOrReplaceObjects(rows, "Rows", Row::GetBinding()))
          _exit(3);
        // Sent only after the insert has returned success, so a number in the pipe stands for a
        // commit the library has reported.
        const std::string line = std::to_string(i) + "\n";
        if (write(fds[1], line.data(), line.size()) < 0)
          _exit(4);
      }
    }
    // The parent must drop its copy of the write end, or the draining loop after the kill would
    // never reach end of file.
    close(fds[1]);
    // Varying how many batches are awaited moves the kill to a different point of the writer's
    // work in each trial.
    const int stop_after = std::uniform_int_distribution<int>(1, 60)(random);
    FILE* in = fdopen(fds[0], "r");
    std::vector<int> logged;
    int value = 0;
    while (static_cast<int>(logged.size()) < stop_after &&
           fscanf(in, "%d", &value) == 1) {
      logged.push_back(value);
    }
    kill(child, SIGKILL);
    // Collects numbers still in the pipe when the child died. Their commits were reported too, so
    // their rows are owed as well.
    while (fscanf(in, "%d", &value) == 1)
      logged.push_back(value);
    fclose(in);
    int status = 0;
    waitpid(child, &status, 0);
    // True only when the signal ended the child; an exit with status 2, 3 or 4 means that a
    // library call or the pipe write failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped on its own";
    ASSERT_FALSE(logged.empty());

    ASSERT_EQ(RunTool(path_, "PRAGMA integrity_check"), "ok")
        << "trial " << trial;
    auto db = std::make_shared<Database>(path_);
    auto rows = db->getAllObjects<Row>("Rows", Row::GetBinding());
    ASSERT_TRUE(rows.has_value());
    std::set<std::string> ids;
    for (const Row& r : *rows)
      ids.insert(r.id);
    // Checks only the reported batches. A further one may be present, since the kill can fall
    // between a commit and its report.
    for (int i : logged) {
      for (int k = 0; k < 5; ++k) {
        ASSERT_TRUE(
            ids.count("r" + std::to_string(i) + "_" + std::to_string(k)))
            << "trial " << trial << " row " << i;
      }
    }
  }
}

}  // namespace
}  // namespace MARDB

namespace MARDB {
namespace {

// Holds an open database with eight rows: id0 to id3 in group a, id4 to id7 in group b, ranks
// 0,1,2,3,4,0,1,2 and big from 0 to 70 in tens. Ranks repeat, so an ordering by rank needs id to
// break ties.
class QueryFormsTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    db_ = std::make_shared<Database>(path_);
    ASSERT_TRUE(db_->createTable("Rows", Row::GetBinding()));
    std::vector<Row> rows;
    for (int i = 0; i < 8; ++i) {
      Row r = MakeRow("id" + std::to_string(i), i < 4 ? "a" : "b", i % 5);
      r.big = static_cast<uint64_t>(i) * 10;
      rows.push_back(r);
    }
    ASSERT_TRUE(db_->insertOrReplaceObjects(rows, "Rows", Row::GetBinding()));
  }
  // Joins the ids with commas, the format group_concat gives in ToolIds, so the two strings
  // compare directly.
  std::string Ids(const Expression& where, const OrderingTerms& orders) {
    std::string out;
    for (const Row& r : Rows(*db_, where, orders))
      out += (out.empty() ? "" : ",") + r.id;
    return out;
  }
  // Closes the library's connection first; the next read through db_ opens it again. The inner
  // query sorts the rows before they are joined.
  std::string ToolIds(const std::string& tail) {
    db_->close();
    return RunTool(
        path_,
        "SELECT group_concat(id, ',') FROM (SELECT id FROM Rows " + tail + ")");
  }
  std::shared_ptr<Database> db_;
};

// Each condition and ordering gives the rows the sqlite3 tool gives for the
// same clause written by hand.
TEST_F(QueryFormsTest, ConditionsAndOrderingsSelectWhatSqliteSelects) {
  const OrderingTerms by_id = {Row::F("id").asc()};
  const OrderingTerms two = {Row::F("rank").desc(), Row::F("id").desc()};
  struct Case {
    Expression where;
    OrderingTerms orders;
    const char* tail;
  } cases[] = {
      {Row::F("rank") > int64_t{2}, by_id, "WHERE rank > 2 ORDER BY id"},
      {Row::F("rank") >= int64_t{2}, by_id, "WHERE rank >= 2 ORDER BY id"},
      {Row::F("rank") <= int64_t{2}, by_id, "WHERE rank <= 2 ORDER BY id"},
      {Row::F("rank") != int64_t{2}, by_id, "WHERE rank != 2 ORDER BY id"},
      {Row::F("big").between(int64_t{20}, int64_t{50}), by_id,
       "WHERE big BETWEEN 20 AND 50 ORDER BY id"},
      {Row::F("big").between(int64_t{50}, int64_t{20}), by_id,
       "WHERE big BETWEEN 50 AND 20 ORDER BY id"},
      {Row::F("id").notIn({std::string("id1"), std::string("id6")}) &&
           Row::F("group") == std::string("b"),
       by_id, "WHERE id NOT IN ('id1','id6') AND [group]='b' ORDER BY id"},
      {Row::F("id").notIn({}), by_id, "ORDER BY id"},
      {Row::F("id").in({std::string("id2"), std::string("x")}), by_id,
       "WHERE id IN ('id2','x') ORDER BY id"},
      {Expression(), two, "ORDER BY rank DESC, id DESC"},
  };
  // Empty results agree as well: for the reversed range 50 to 20, Ids returns an empty string and
  // the tool prints a blank line that RunTool trims. An empty notIn list excludes nothing, so its
  // clause has no WHERE.
  for (const Case& c : cases) {
    const std::string ours = Ids(c.where, c.orders);
    EXPECT_EQ(ours, ToolIds(c.tail)) << c.tail;
  }
}

TEST_F(QueryFormsTest, OneColumnCountUpdateAndPagesOfRows) {
  auto groups = db_->getOneColumn("Rows", Row::GetBinding(), "group", {}, {},
                                  {}, {}, /*distinct=*/true);
  ASSERT_TRUE(groups.has_value());
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ(std::get<std::string>((*groups)[0]), "a");
  auto ranks = db_->getOneColumn("Rows", Row::GetBinding(), "rank",
                                 Row::F("group") == std::string("b"),
                                 {Row::F("rank").desc()}, 2, 1);
  ASSERT_TRUE(ranks.has_value());
  // Sorted descending, group b's ranks are 4, 2, 1, 0; skipping one and taking two gives 2 and 1.
  ASSERT_EQ(ranks->size(), 2u);
  EXPECT_EQ(std::get<int64_t>((*ranks)[0]), 2);  // ranks 4,0,1,2 -> 2 after 4
  EXPECT_FALSE(
      db_->getOneColumn("Rows", Row::GetBinding(), "nope").has_value());

  EXPECT_EQ(db_->count("Rows"), 8);
  EXPECT_EQ(db_->count("Rows", Row::F("group") == std::string("a")), 4);
  // No matching row is a count of zero, while a missing table gives no value, so callers can tell
  // the two apart.
  EXPECT_EQ(db_->count("Rows", Row::F("group") == std::string("z")), 0);
  EXPECT_FALSE(db_->count("Nope").has_value());

  // The id, rank and big set here differ from the stored ones on purpose: any of them reaching the
  // table would show in the final query.
  Row change = MakeRow("ignored", "changed", 99);
  change.big = 7;
  ASSERT_TRUE(db_->updateObject(change, {"group"}, "Rows", Row::GetBinding(),
                                Row::F("id") == std::string("id3")));
  // One unknown column refuses the whole update, and so does the empty column list below.
  EXPECT_FALSE(db_->updateObject(change, {"group", "nope"}, "Rows",
                                 Row::GetBinding(),
                                 Row::F("id") == std::string("id3")));
  EXPECT_FALSE(db_->updateObject(change, {}, "Rows", Row::GetBinding()));
  const auto page = Rows(*db_, {}, {Row::F("id").asc()}, 3, 2);
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0].id, "id2");
  db_->close();
  // Only the named column changed, and only in the matching row.
  EXPECT_EQ(RunTool(path_,
                    "SELECT id || ':' || [group] || ':' || rank || ':' || "
                    "big FROM Rows WHERE [group]='changed'"),
            "id3:changed:3:30");
}

}  // namespace
}  // namespace MARDB
