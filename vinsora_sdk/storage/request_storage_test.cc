/*
 * Runs the request store against real SQLite files in a temporary folder and checks the rows from
 * outside with the sqlite3 command line tool. Tests either record through the store or insert rows
 * by hand, then compare what a load returns with what the file holds. Locks are process-wide
 * state, so the fixture releases them around each test, and tests that imitate a new process
 * release them in between. Two tests fork real children, to cover a second process of a key and a
 * process killed while its row is marked running.
 */
#include "vinsora_sdk/storage/request_storage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/looper_test_util.h"
#include "base/threading/thread_state_for_test.h"
#include "util/scoped_env_for_test.h"
#include "vinsora_sdk/storage/request_storage_for_test.h"
#include "vinsora_sdk/storage/stored_params.h"
#include "vinsora_sdk/transport/request.h"
#include "vinsora_sdk/vinsora_config.h"

namespace vinsora {
namespace {

namespace fs = std::filesystem;

// The tests need their own copy, since the one in the store is local to its source file.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class RequestStorageTest : public ::testing::Test {
 protected:
  // Each test gets its own data folder and its own runtime folder, so its lock files cannot meet
  // those of a real client or of a parallel test run.
  void SetUp() override {
    std::string pattern = fs::temp_directory_path() / "vinsora_store_XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ + "/runtime");
    runtime_ = std::make_unique<util::ScopedEnvForTest>("XDG_RUNTIME_DIR",
                                                        dir_ + "/runtime");
    config_.app_key = "STOREKEY";
    config_.use_database = true;
    ReleaseInstanceLocksForTest();
  }
  void TearDown() override {
    ReleaseInstanceLocksForTest();
    fs::remove_all(dir_);
  }

  std::string DbPath() const { return dir_ + "/dt_STOREKEY_10.db"; }

  // Runs `sql` with the sqlite3 tool on the queue file and gives its output.
  std::string Sql(const std::string& sql) const {
    // The SQL goes through a file because it contains single quotes, which would end the quoting
    // on a shell command line.
    const std::string script = dir_ + "/script.sql";
    std::ofstream(script, std::ios::trunc) << sql << "\n";
    const std::string command =
        "sqlite3 -batch '" + DbPath() + "' < '" + script + "'";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
      out.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << sql;
    // The tool ends its output with a newline; without it, results compare directly with plain
    // literals.
    while (!out.empty() && out.back() == '\n')
      out.pop_back();
    return out;
  }

  // Writes a row past the store, for states that it would not record itself, such as broken
  // content or an old failure time. The values are pasted into SQL literals, so code and content
  // must not contain a single quote.
  void InsertRow(const std::string& code,
                 int priority,
                 int count,
                 int64_t failed_time,
                 const std::string& content = R"({"MV1":"a"})",
                 int running = 0) {
    Sql("INSERT INTO vinsora_events (event_code, priority, report_count, "
        "event_time, event_content, last_upload_failed_time, running, "
        "app_key) VALUES ('" +
        code + "', " + std::to_string(priority) + ", " + std::to_string(count) +
        ", 1700, '" + content + "', " + std::to_string(failed_time) + ", " +
        std::to_string(running) + ", 'STOREKEY');");
  }

  // The parameters include a non-ASCII value, so that storing and loading are checked for more
  // than plain ASCII. The row id is not set here; tests that update a row must copy it in.
  static std::shared_ptr<VinsoraRequest> Request(const std::string& code,
                                                 int32_t priority = 0) {
    auto request =
        VinsoraRequest::Create(code, {{"MV1", "a"}, {"A3", "é"}}, "STOREKEY");
    request->set_priority(priority);
    request->set_event_time(1700);
    return request;
  }

  static std::vector<std::string> Codes(
      const std::vector<std::shared_ptr<VinsoraRequest>>& requests) {
    std::vector<std::string> codes;
    for (const auto& r : requests)
      codes.push_back(r->event_code());
    return codes;
  }

  std::string dir_;
  std::unique_ptr<util::ScopedEnvForTest> runtime_;
  VinsoraConfig config_;
};

TEST_F(RequestStorageTest, FreshFolderGetsTheTableInWriteAheadMode) {
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(dir_, config_));
  EXPECT_EQ(storage.path(), DbPath());
  // The journal mode is stored in the file, so a separate connection sees what the store has set.
  EXPECT_EQ(Sql("PRAGMA journal_mode;"), "wal");
  EXPECT_EQ(Sql("SELECT count(*) FROM vinsora_events;"), "0");
}

TEST_F(RequestStorageTest, RecordStoresTheRowAsTheQueueReadsIt) {
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(dir_, config_));
  auto request = Request("ev_record", 2);
  int64_t row = 0;
  ASSERT_TRUE(storage.RecordRequest(*request, 1, &row));
  EXPECT_GT(row, 0);
  // Content is written as a blob, hence the cast. A3 comes before MV1 although the request lists
  // them the other way round, because the encoded parameters are in key order.
  EXPECT_EQ(Sql("SELECT event_code, priority, report_count, event_time, "
                "CAST(event_content AS TEXT), last_upload_failed_time, "
                "running, app_key FROM vinsora_events;"),
            "ev_record|2|0|1700|{\"A3\":\"é\",\"MV1\":\"a\"}|0|1|STOREKEY");
}

TEST_F(RequestStorageTest, ExistingFileKeepsItsRowsAndTheFirstProcessResets) {
  {
    // The inner scope closes the first connection before the row is inserted and the file is
    // opened again.
    RequestStorage storage;
    ASSERT_TRUE(storage.Init(dir_, config_));
  }
  InsertRow("kept", 0, 1, 0, R"({"MV1":"a"})", /*running=*/1);
  // The lock outlives the storage object. Without this release the second Init would find the key
  // held and leave running at 1.
  ReleaseInstanceLocksForTest();  // as a new process would start
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(dir_, config_));
  EXPECT_EQ(Sql("SELECT event_code, running FROM vinsora_events;"), "kept|0");
}

TEST_F(RequestStorageTest, LateRowsWaitForTheSquareOfTheirCountBack) {
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(dir_, config_));
  // Taken once, so that all rows are aged from the same moment. The ages lie 4 to 6 seconds from
  // the limits, which leaves room for a slow run: c10_60 would become eligible only after more
  // than 4 further seconds.
  const int64_t now = NowSeconds();
  // (attempts - 2)^2 seconds: 64 after the 10th attempt, 100 after the 12th.
  InsertRow("c9_now", 0, 9, now);
  InsertRow("c10_60", 0, 10, now - 60);
  InsertRow("c10_70", 0, 10, now - 70);
  InsertRow("c12_95", 0, 12, now - 95);
  InsertRow("c12_105", 0, 12, now - 105);
  // The first row failed just now, yet it loads because 9 attempts are below the limit of 10.
  // Priorities are equal, so the order is that of insertion.
  EXPECT_EQ(Codes(storage.LoadPendingRequests(10)),
            (std::vector<std::string>{"c9_now", "c10_70", "c12_105"}));
}

TEST_F(RequestStorageTest, LoadsHigherPriorityFirstThenOldestAndMarksRunning) {
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(dir_, config_));
  for (auto [code, priority] : std::vector<std::pair<const char*, int>>{
           {"old_low", 1}, {"old_high", 2}, {"new_low", 1}, {"new_high", 2}}) {
    int64_t row = 0;
    ASSERT_TRUE(storage.RecordRequest(*Request(code, priority), 0, &row));
  }
  // A limit of 3 cuts inside priority 1: both rows of priority 2 come first, then the older of the
  // two low ones.
  const auto loaded = storage.LoadPendingRequests(3);
  EXPECT_EQ(Codes(loaded),
            (std::vector<std::string>{"old_high", "new_high", "old_low"}));
  ASSERT_FALSE(loaded.empty());
  EXPECT_EQ(loaded[0]->priority(), 2);
  EXPECT_EQ(loaded[0]->params().at("A3"), "é");
  EXPECT_EQ(Sql("SELECT event_code FROM vinsora_events WHERE running = 0;"),
            "new_low");
  // The first three are marked running by now, so a second load gets only the remaining row, and a
  // third gets none.
  EXPECT_EQ(Codes(storage.LoadPendingRequests(10)),
            (std::vector<std::string>{"new_low"}));
  EXPECT_TRUE(storage.LoadPendingRequests(10).empty());
}

TEST_F(RequestStorageTest, UnreadableRowsAreDeletedAndTheOthersLoad) {
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(dir_, config_));
  InsertRow("good_1", 0, 0, 0);
  // The bad rows fail in different ways: broken JSON, JSON that is no object, and an object whose
  // value is not a text. They sit between good rows to show that the load goes on after them.
  InsertRow("not_json", 0, 0, 0, "{oops");
  InsertRow("array", 0, 0, 0, "[1]");
  InsertRow("number_value", 0, 0, 0, R"({"MV1":1})");
  InsertRow("good_2", 0, 0, 0);
  EXPECT_EQ(Codes(storage.LoadPendingRequests(10)),
            (std::vector<std::string>{"good_1", "good_2"}));
  EXPECT_EQ(Sql("SELECT group_concat(event_code || ':' || running) FROM "
                "vinsora_events;"),
            "good_1:1,good_2:1");
}

TEST_F(RequestStorageTest, FailureUpdatesCountTimeAndRunning) {
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(dir_, config_));
  auto request = Request("ev_fail");
  int64_t row = 0;
  ASSERT_TRUE(storage.RecordRequest(*request, 1, &row));
  // Both updates find their row through the request's own id, which RecordRequest only hands out
  // through its pointer.
  request->set_row_id(row);
  request->set_attempt_count(2);
  request->SetParam("report_count", "2");
  ASSERT_TRUE(storage.UpdateRequest(*request));
  // An update before an immediate retry leaves running at 1, so no other load can pick up the row
  // meanwhile.
  EXPECT_EQ(Sql("SELECT report_count, running, "
                "CAST(event_content AS TEXT) FROM vinsora_events;"),
            "2|1|{\"A3\":\"é\",\"MV1\":\"a\",\"report_count\":\"2\"}");
  request->set_attempt_count(3);
  ASSERT_TRUE(storage.UpdateFailedRequest(*request));
  // The failure time is taken from the clock inside the store, so it is compared with a tolerance
  // of 5 seconds.
  EXPECT_EQ(Sql("SELECT report_count, running, "
                "abs(last_upload_failed_time - strftime('%s','now')) < 5 "
                "FROM vinsora_events;"),
            "3|0|1");
  EXPECT_TRUE(storage.DeleteRequest(row));
  // Row 0 is a request whose recording failed: nothing to touch.
  EXPECT_FALSE(storage.DeleteRequest(0));
  EXPECT_FALSE(storage.DeleteRequest(row));
}

TEST_F(RequestStorageTest, WriteWaitsForAnotherConnectionsLock) {
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(dir_, config_));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(DbPath().c_str(), &other), SQLITE_OK);
  // IMMEDIATE takes the write lock at once, without waiting for a first write, so the store is
  // certain to meet it.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The other connection commits once the write sleeps waiting for its lock:
  // a write that gave up at the lock, or never met it, fails the case.
  const pid_t writer = static_cast<pid_t>(::gettid());
  std::atomic<bool> writing{false};
  std::thread release([other, writer, &writing] {
    base::threading::test::WaitUntil([&] {
      return writing && base::threading::test::ThreadState(writer) == 'S';
    });
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  int64_t row = 0;
  // Set only now, right before the write, so that an earlier sleep of this thread is not mistaken
  // for the wait on the lock.
  writing = true;
  EXPECT_TRUE(storage.RecordRequest(*Request("ev_busy"), 1, &row));
  EXPECT_GT(row, 0);
  // The thread uses other, so it must have ended before the connection is closed.
  release.join();
  sqlite3_close(other);
}

TEST_F(RequestStorageTest, SecondProcessOfTheKeyKeepsTheFirstOnesRows) {
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(dir_, config_));
  int64_t row = 0;
  ASSERT_TRUE(storage.RecordRequest(*Request("held"), 1, &row));
  auto child_init = [this](const std::string& key) {
    const pid_t child = fork();
    if (child == 0) {
      // The child forgets the lock it inherited, as a process of its own.
      ReleaseInstanceLocksForTest();
      VinsoraConfig config = config_;
      config.app_key = key;
      RequestStorage second;
      // _exit ends the child without running the parent's exit handlers or the rest of the test
      // program.
      _exit(second.Init(dir_, config) ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child that died from a signal gives -1, which matches neither of its exit codes.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  ASSERT_EQ(child_init("STOREKEY"), 0);
  EXPECT_EQ(Sql("SELECT running FROM vinsora_events;"), "1");
  // For a new key the child is the first process and does reset flags, but in that key's own file,
  // so the held row here stays at 1.
  ASSERT_EQ(child_init("OTHERKEY"), 0);
  EXPECT_TRUE(fs::exists(dir_ + "/dt_OTHERKEY_10.db"));
  EXPECT_EQ(Sql("SELECT running FROM vinsora_events;"), "1");
}

TEST_F(RequestStorageTest, RowOfAKilledProcessSurvives) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    RequestStorage storage;
    int64_t row = 0;
    const bool ok = storage.Init(dir_, config_) &&
                    storage.RecordRequest(*Request("survivor"), 1, &row);
    const char byte = ok ? '1' : '0';
    (void)!write(ready[1], &byte, 1);
    // Keeps the child alive with its storage open, so that SIGKILL ends it before any destructor
    // or close can run.
    pause();
    _exit(0);
  }
  char byte = 0;
  // Blocks until the child reports, so the kill cannot come before the row is recorded.
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  // Checked only after the child has been reaped and the pipe closed, so a failure here leaves
  // neither behind.
  ASSERT_EQ(byte, '1');
  EXPECT_EQ(Sql("SELECT event_code FROM vinsora_events;"), "survivor");
}

TEST_F(RequestStorageTest, EmptyFolderMeansTheUsersDataFolder) {
  util::ScopedEnvForTest data("XDG_DATA_HOME", dir_ + "/data");
  EXPECT_EQ(RequestStoragePath("", "KEY"),
            dir_ + "/data/Halvenor/vinsora/dt_KEY_10.db");
  EXPECT_TRUE(fs::is_directory(dir_ + "/data/Halvenor/vinsora"));
  // A trailing slash in the given folder must not be doubled in the path.
  EXPECT_EQ(RequestStoragePath(dir_ + "/", "KEY"), dir_ + "/dt_KEY_10.db");
}

TEST(StoredParamsTest, DecodesOnlyObjectsOfTexts) {
  ParamMap params;
  std::string error;
  // Quotes and a non-ASCII letter go through a round trip. The encoded form escapes the quotes,
  // keeps the letter as it is, and lists a before b.
  const ParamMap sample{{"b", "2"}, {"a", "\"q\" ü"}};
  ASSERT_TRUE(DecodeStoredParams(EncodeStoredParams(sample), &params, &error));
  EXPECT_EQ(params, sample);
  EXPECT_EQ(EncodeStoredParams(sample), R"({"a":"\"q\" ü","b":"2"})");
  // Besides broken JSON, this covers valid JSON of the wrong shape, null and nested values, and a
  // text with the byte FF, which is never valid in UTF-8.
  for (const char* bad : {"", "{", "[]", "\"x\"", R"({"a":null})",
                          R"({"a":{"b":"c"}})", "{\"a\":\"\xff\"}"}) {
    EXPECT_FALSE(DecodeStoredParams(bad, &params, &error)) << bad;
  }
}

}  // namespace
}  // namespace vinsora
