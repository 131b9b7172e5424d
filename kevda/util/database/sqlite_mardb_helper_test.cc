#include "kevda/util/database/sqlite_mardb_helper.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/util/database/database_for_test.h"
#include "kevda/util/database/sqlite_performance_monitor.h"
#include "mardb/database.h"

namespace kevda::database {
namespace {

struct Item {
  std::string id;
  std::string text;
  static const MARDB::Binding& GetBinding() {
    static MARDB::Binding* const binding = [] {
      auto* b = new MARDB::Binding;
      b->registerField(&Item::id, MARDB::StringView::makeConstant("id"));
      b->registerField(&Item::text, MARDB::StringView::makeConstant("text"));
      b->getColumnDef("id").constraint.primaryKey();
      return b;
    }();
    return *binding;
  }
};

class ItemHelper : public SQLiteMARDBHelper {
 public:
  int upgrades = 0;

 protected:
  void OnCreateOrUpgrade(std::shared_ptr<MARDB::Database> db) override {
    ++upgrades;
    db->createTable("Items", Item::GetBinding());
  }
};

class RecordingDelegate : public SqliteMARDBDelegate {
 public:
  void OnDBCorrupted() override {
    ++calls;
    thread = std::this_thread::get_id();
  }
  std::atomic<int> calls{0};
  std::thread::id thread;
};

bool WriteItems(MARDB::Database& db, int count) {
  std::vector<Item> items;
  for (int i = 0; i < count; ++i)
    items.push_back({"item" + std::to_string(i), std::string(300, 't')});
  return db.insertOrReplaceObjects(items, "Items", Item::GetBinding());
}

class SQLiteMARDBHelperTest : public ::testing::Test {
 protected:
  std::string Path() const { return temp_.dir() + "items.db"; }
  test::TempDir temp_;
  test::EventSink sink_;
};

TEST_F(SQLiteMARDBHelperTest, OpensAPlainFileWithEmptyKey) {
  EXPECT_EQ(SQLiteMARDBHelper::PrepareKey(""), "");
  ItemHelper helper;
  EXPECT_FALSE(helper.GetDatabase());
  ASSERT_TRUE(helper.OpenOrCreate(Path(), "", nullptr));
  EXPECT_EQ(helper.upgrades, 1);
  auto db = helper.GetDatabase();
  ASSERT_TRUE(db);
  ASSERT_TRUE(WriteItems(*db, 3));
  db->close();
  EXPECT_EQ(test::RunSqliteTool(Path(), "SELECT count(*) FROM Items"), "3");
  EXPECT_TRUE(
      test::EventSink::With("kevda_e#sqlite_mardb_open_exception").empty());
}

TEST_F(SQLiteMARDBHelperTest, GarbageHeaderIsDepositedAndAFreshFileUsed) {
  {
    std::ofstream out(Path(), std::ios::binary);
    out << std::string(5000, 'g');
  }
  ItemHelper helper;
  ASSERT_TRUE(helper.OpenOrCreate(Path(), "", nullptr));
  auto db = helper.GetDatabase();
  ASSERT_TRUE(db);
  EXPECT_TRUE(WriteItems(*db, 2));
  db->close();
  EXPECT_EQ(test::RunSqliteTool(Path(), "PRAGMA integrity_check"), "ok");
  auto reports = test::EventSink::With("kevda_e#sqlite_mardb_open_exception");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].params["MV501"], Path());
  EXPECT_EQ(reports[0].params["MV502"], "26");
  int deposits = 0;
  for (const auto& e : std::filesystem::directory_iterator(temp_.dir()))
    deposits += e.path().filename().string().rfind("items.db.deposit-", 0) == 0;
  EXPECT_EQ(deposits, 1);
}

// A file that cannot be opened used to count as opened.
TEST_F(SQLiteMARDBHelperTest, UnopenablePathIsAFailureWithoutHandle) {
  for (const std::string& path :
       {temp_.dir() + "missing/dir/items.db", temp_.dir()}) {
    ItemHelper helper;
    EXPECT_FALSE(helper.OpenOrCreate(path, "", nullptr)) << path;
    EXPECT_FALSE(helper.GetDatabase()) << path;
    EXPECT_EQ(helper.upgrades, 0);
  }
  EXPECT_FALSE(
      test::EventSink::With("kevda_e#sqlite_mardb_open_exception").empty());
}

TEST_F(SQLiteMARDBHelperTest, NonEmptyKeyMaterialIsRefused) {
  ItemHelper helper;
  EXPECT_FALSE(helper.OpenOrCreate(Path(), "material", nullptr));
  EXPECT_FALSE(helper.GetDatabase());
  EXPECT_FALSE(std::filesystem::exists(Path()));
}

TEST_F(SQLiteMARDBHelperTest, LaterDamageReachesTheLastDelegateOnItsThread) {
  RecordingDelegate first, second;
  std::shared_ptr<MARDB::Database> db;
  {
    ItemHelper helper;
    ASSERT_TRUE(helper.OpenOrCreate(Path(), "", &first));
    ASSERT_TRUE(WriteItems(*helper.GetDatabase(), 2000));
    helper.GetDatabase()->close();
  }
  {
    ItemHelper helper;
    ASSERT_TRUE(helper.OpenOrCreate(Path(), "", &second));
    db = helper.GetDatabase();
    db->close();
  }
  test::DamagePages(Path());
  std::thread::id worker_id;
  std::thread worker([&] {
    worker_id = std::this_thread::get_id();
    EXPECT_FALSE(db->getAllObjects<Item>("Items", Item::GetBinding()));
  });
  worker.join();
  EXPECT_EQ(first.calls, 0);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(second.thread, worker_id);
  auto corrupted =
      test::EventSink::With("kevda_e#sqlite_mardb_corrupted_exception");
  ASSERT_EQ(corrupted.size(), 1u);
  EXPECT_EQ(corrupted[0].params["MV501"], Path());
  EXPECT_FALSE(test::EventSink::With("kevda_e#sqlite_mardb_exception").empty());
  // The damaged file went aside; the path opens fresh.
  ItemHelper again;
  ASSERT_TRUE(again.OpenOrCreate(Path(), "", &second));
  EXPECT_TRUE(again.GetDatabase()
                  ->getAllObjects<Item>("Items", Item::GetBinding())
                  ->empty());
  SQLitePrefMonitor::GetInstance()->RemoveDelegate(Path(), &second);
}

// The registry used to keep pointers to delegates that were gone.
TEST_F(SQLiteMARDBHelperTest, RemovedDelegateIsNotCalled) {
  auto delegate = std::make_unique<RecordingDelegate>();
  std::shared_ptr<MARDB::Database> db;
  {
    ItemHelper helper;
    ASSERT_TRUE(helper.OpenOrCreate(Path(), "", delegate.get()));
    db = helper.GetDatabase();
    ASSERT_TRUE(WriteItems(*db, 2000));
    db->close();
  }
  SQLitePrefMonitor::GetInstance()->RemoveDelegate(Path(), delegate.get());
  delegate.reset();
  test::DamagePages(Path());
  EXPECT_FALSE(db->getAllObjects<Item>("Items", Item::GetBinding()));
  EXPECT_EQ(
      test::EventSink::With("kevda_e#sqlite_mardb_corrupted_exception").size(),
      1u);
}

TEST_F(SQLiteMARDBHelperTest, WithoutDelegateADamagedFileIsDepositedAtOpen) {
  {
    ItemHelper helper;
    ASSERT_TRUE(helper.OpenOrCreate(Path(), "", nullptr));
    ASSERT_TRUE(WriteItems(*helper.GetDatabase(), 2000));
    helper.GetDatabase()->close();
  }
  test::DamagePages(Path());
  ItemHelper helper;
  ASSERT_TRUE(helper.OpenOrCreate(Path(), "", nullptr));
  auto items =
      helper.GetDatabase()->getAllObjects<Item>("Items", Item::GetBinding());
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
}

// The repair has to be seen by a process that is refused access, which root
// never is: it runs in a child that has given up root. The child names the
// file from inside its folder, since the folders above (a private TMPDIR)
// may be closed to the user it becomes.
TEST_F(SQLiteMARDBHelperTest, UnreadableFileIsGivenBackToItsOwner) {
  const std::string path = Path();
  { std::ofstream(path) << ""; }
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(temp_.dir().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (chdir(temp_.dir().c_str()) != 0)
      _exit(3);
    if (root && (setgid(65534) != 0 || setuid(65534) != 0))
      _exit(2);
    SQLiteMARDBHelper::EnsureFileAccess("items.db");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kevda::database
