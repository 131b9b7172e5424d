// The end-to-end tests' check of the databases a run left: it finds every
// database by what it is, passes sound ones (also one a killed writer left
// with its write-ahead log) and names each one that is damaged, whether
// SQLite can still open it or not.
#include "sqlite_integrity_for_test.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace data_faults {
namespace {

namespace fs = std::filesystem;

void Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "");
  sqlite3_free(error);
}

// A database of a few dozen pages: a table with an index.
void MakeDatabase(const fs::path& path, bool wal = false) {
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  if (wal)
    Exec(db, "PRAGMA journal_mode=WAL");
  Exec(db,
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
       "CREATE INDEX t_v ON t(v);"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
       "WHERE i < 2000) INSERT INTO t SELECT i, printf('%08d-%s', i * 7919 % "
       "2000, hex(randomblob(20))) FROM n;");
  sqlite3_close(db);
}

void Overwrite(const fs::path& path, uintmax_t at, size_t size) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(at));
  file << std::string(size, '\x5a');
}

class SqliteIntegrityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (fs::temp_directory_path() / "sqlite_integrity_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(SqliteIntegrityTest, SoundDatabasesPassAndOtherFilesAreNotChecked) {
  ASSERT_NO_FATAL_FAILURE(MakeDatabase(root_ / "Global/Database/common"));
  ASSERT_NO_FATAL_FAILURE(MakeDatabase(root_ / "Users/1/chat.db"));
  std::ofstream(root_ / "Users/1/notes.txt") << "SQLite is not this";
  // A damaged copy set aside stays as it was found.
  fs::copy_file(root_ / "Users/1/chat.db",
                root_ / "Users/1/chat.db.damaged-20270102");
  fs::resize_file(root_ / "Users/1/chat.db.damaged-20270102", 100);

  const IntegrityReport report = CheckSqliteIntegrity(root_);
  EXPECT_EQ(report.checked, (std::vector<std::string>{"Global/Database/common",
                                                      "Users/1/chat.db"}));
  EXPECT_TRUE(report.failures.empty()) << report.failures.front();
  EXPECT_TRUE(EveryDatabaseIsSound(root_, 2));
  EXPECT_FALSE(EveryDatabaseIsSound(root_, 3));
  EXPECT_FALSE(EveryDatabaseIsSound(root_ / "missing"));
}

// A writer killed with its transactions in the write-ahead log: the next
// open takes them in, and the database is sound.
TEST_F(SqliteIntegrityTest, ADatabaseAKilledWriterLeftInItsLogPasses) {
  const fs::path path = root_ / "wal.db";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; CREATE TABLE t(v);"
                     "INSERT INTO t VALUES (randomblob(100000));",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
      _exit(1);
    }
    _exit(0);  // no close: the log is not checkpointed
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(fs::exists(root_ / "wal.db-wal"));
  EXPECT_TRUE(EveryDatabaseIsSound(root_));
}

TEST_F(SqliteIntegrityTest, EachDamagedDatabaseIsNamedWithWhatIsWrong) {
  struct Case {
    const char* name;
    void (*damage)(const fs::path&);
  };
  const Case cases[] = {
      // Pages in the middle overwritten: SQLite opens it, the check
      // finds the damage.
      {"overwritten",
       [](const fs::path& p) { Overwrite(p, fs::file_size(p) / 2, 8192); }},
      {"cut_to_half",
       [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
      // The header kept, its page size not a power of two: not opened.
      {"bad_header", [](const fs::path& p) { Overwrite(p, 16, 2); }},
  };
  ASSERT_NO_FATAL_FAILURE(MakeDatabase(root_ / "sound.db", true));
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(MakeDatabase(root_ / c.name));
    c.damage(root_ / c.name);
  }
  const IntegrityReport report = CheckSqliteIntegrity(root_);
  EXPECT_EQ(report.checked.size(), 4u);
  ASSERT_EQ(report.failures.size(), 3u)
      << ::testing::PrintToString(report.failures);
  for (size_t i = 0; i < report.failures.size(); ++i) {
    SCOPED_TRACE(report.failures[i]);
    // In the order of their paths, each with what SQLite said.
    EXPECT_EQ(report.failures[i].rfind(std::string(i == 0   ? "bad_header"
                                                   : i == 1 ? "cut_to_half"
                                                            : "overwritten") +
                                           ": ",
                                       0),
              0u);
    EXPECT_GT(report.failures[i].size(), std::string("overwritten: ").size());
  }
  EXPECT_FALSE(EveryDatabaseIsSound(root_));
}

}  // namespace
}  // namespace data_faults
