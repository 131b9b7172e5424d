/*
 * Runs key-value stores on real SQLite files and checks what survives reopening, concurrent use,
 * damage and failed writes. The fixture gives each test a directory of its own and installs a
 * recording analyser, so a test can tell a silent default from a reported SQLite failure. Tests
 * reach a store file from three sides: through ZKV handles, through the sqlite3 command line tool
 * as a second process, and as raw bytes read or overwritten on disk. A handle is closed before its
 * file is changed as raw bytes, and reopened to show that a value came from the file. The sqlite3
 * tool must be on the PATH.
 */
#include "base/zkv/zkv.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/analytics/analyser.h"
#include "util/crypto/crypto.h"

namespace base::zkv {
namespace {

namespace fs = std::filesystem;

struct Event {
  std::string name;
  std::map<std::string, std::string> properties;
};

// Keeps reported events in order of arrival. Stores used from several threads may report at the
// same time, so the list is guarded by the mutex.
class RecordingAnalyser : public analytics::Analyser {
 public:
  void LogEventWithProperties(
      const std::string& name,
      std::map<std::string, std::string>&& properties) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({name, std::move(properties)});
  }
  // Returns a copy taken under the lock, so callers can loop over it while other threads go on
  // reporting.
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

// Runs a shell command and returns what it printed; the test fails when the
// command does.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    // The ASSERT macros need a function returning void, so a failure is recorded here and an empty
    // text returned.
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buffer[4096];
  size_t n;
  // Drains the pipe to its end before pclose waits for the child; a child blocked on a full pipe
  // would never exit.
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

// Binary mode keeps each byte as it is, which the before-and-after comparisons need. A file that
// cannot be opened reads as empty text.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces the whole file. The stream closes on return, so the bytes are written out before a
// store opens the path.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

ZKVVersionConfig Keep() {
  return ZKVVersionConfig::KeepOldVersionAndUseLatestVersionForNewFile();
}

class ZKVTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("zkv_" + util::crypto::Random());
    fs::create_directories(dir_);
    analyser_ = std::make_shared<RecordingAnalyser>();
    // Installed before a test opens a store, so failures during opening are recorded too.
    analytics::InitializeOstrelLogEventReport(analyser_);
  }
  void TearDown() override {
    analytics::InitializeOstrelLogEventReport(nullptr);
    std::error_code ec;
    // The error_code overload does not throw, so a failed cleanup does not fail the test.
    fs::remove_all(dir_, ec);
  }

  std::string PathOf(const std::string& name) const {
    return (dir_ / name).string();
  }
  // The copies a damaged `name` was set aside as, oldest first (their
  // journal files left out).
  std::vector<std::string> DamagedCopiesOf(const std::string& name) const {
    std::vector<std::string> copies;
    const std::string prefix = name + ".damaged-";
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string file = entry.path().filename().string();
      // Finding the prefix at position 0 means "starts with": "store" matches "store.damaged-..."
      // but not "store2.damaged-...".
      if (file.rfind(prefix, 0) == 0 &&
          file.find("-wal") == std::string::npos &&
          file.find("-shm") == std::string::npos)
        copies.push_back(file);
    }
    // The names differ only after the common prefix, where the time stands, so text order gives
    // the age order that callers rely on.
    std::sort(copies.begin(), copies.end());
    return copies;
  }
  // Calling this twice with one name gives two handles on the same file. The result is null when
  // the store refuses to open.
  std::unique_ptr<ZKV> Open(const std::string& name = "store",
                            const ZKVVersionConfig& config = Keep()) {
    return ZKV::Concurrent(PathOf(name), config);
  }
  // Asks the sqlite3 tool, a separate process, to run `sql` on a store file.
  std::string Sql(const std::string& name, const std::string& sql) {
    // The timeout lets the tool wait up to 20 seconds for a lock instead of failing at once. The
    // SQL stands in double quotes for the shell, so it may hold single-quoted SQL text but no
    // double quotes, dollar signs or backticks. Error output is merged in, so that a failure
    // message shows it.
    return RunCommand("sqlite3 -batch -cmd '.timeout 20000' '" + PathOf(name) +
                      "' \"" + sql + "\" 2>&1");
  }
  size_t SqliteEvents() {
    size_t n = 0;
    for (const auto& e : analyser_->events())
      n += e.name == "sqlite_exception";
    return n;
  }

  fs::path dir_;
  std::shared_ptr<RecordingAnalyser> analyser_;
};

TEST_F(ZKVTest, TypedValuesSurviveReopening) {
  // The explicit length is needed: without it the string would end at the NUL and hold only "a".
  const std::string binary("a\0b\xff", 4);
  {
    auto store = Open();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->SetString("s", "text", 3));
    EXPECT_TRUE(store->SetString("binary", binary));
    // A default string_view has a null data pointer. It must still be stored as an empty text that
    // is present, which the default "x" tells apart on reading.
    EXPECT_TRUE(store->SetString("empty", std::string_view()));
    EXPECT_TRUE(store->SetInt32("i32", std::numeric_limits<int32_t>::min()));
    EXPECT_TRUE(store->SetInt64("i64", std::numeric_limits<int64_t>::max()));
    // This value is beyond SQLite's signed 64-bit integers, so it tests that the store carries the
    // full unsigned range.
    EXPECT_TRUE(store->SetUInt64("u64", std::numeric_limits<uint64_t>::max()));
    EXPECT_TRUE(store->SetDouble("d", -2.5));
    EXPECT_TRUE(store->SetDouble("inf", INFINITY));
    // SQLite turns a NaN bound as a double into NULL, so this value returns only if the store
    // treats it specially.
    EXPECT_TRUE(store->SetDouble("nan", NAN));
    EXPECT_TRUE(store->SetBool("b", true));
    EXPECT_TRUE(store->SetString(std::string("k\0ey", 4), "nul in key"));
    EXPECT_TRUE(store->SetString("", "empty key"));
  }
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->GetString("s", "x"), "text");
  EXPECT_EQ(store->GetString("binary"), binary);
  EXPECT_EQ(store->GetString("empty", "x"), "");
  EXPECT_EQ(store->GetInt32("i32", 7), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(store->GetInt64("i64", 7), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(store->GetUInt64("u64", 7), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(store->GetDouble("d", 7), -2.5);
  EXPECT_EQ(store->GetDouble("inf", 7), INFINITY);
  EXPECT_TRUE(std::isnan(store->GetDouble("nan", 7)));
  EXPECT_TRUE(store->GetBool("b", false));
  EXPECT_EQ(store->GetString(std::string("k\0ey", 4)), "nul in key");
  // The key with a NUL inside must not be cut to "k", which would make this lookup find "nul in
  // key".
  EXPECT_EQ(store->GetString("k"), "");
  EXPECT_EQ(store->GetString(""), "empty key");
  EXPECT_EQ(store->size(), 12u);
  EXPECT_EQ(store->implementation_version(), 1);
  EXPECT_EQ(store->path(), PathOf("store"));
  EXPECT_EQ(SqliteEvents(), 0u);
}

TEST_F(ZKVTest, ReadersAnswerTheirDefaultForAbsentOrOtherKinds) {
  auto store = Open();
  ASSERT_TRUE(store);
  store->SetString("text", "12");
  store->SetBool("flag", true);
  store->SetDouble("real", 1.5);
  // 2^40 is too large for int32_t but fits int64_t.
  store->SetInt64("big", int64_t{1} << 40);
  store->SetInt64("negative", -1);
  // 2^63 is one more than the largest int64_t.
  store->SetUInt64("huge", uint64_t{1} << 63);
  store->SetInt32("small", 42);

  EXPECT_EQ(store->GetString("absent", "dflt"), "dflt");
  EXPECT_EQ(store->GetString("small", "dflt"), "dflt");
  // Text is not parsed as a number: "12" answers the default 5.
  EXPECT_EQ(store->GetInt64("text", 5), 5);
  EXPECT_EQ(store->GetInt64("flag", 5), 5);
  EXPECT_EQ(store->GetInt64("real", 5), 5);
  EXPECT_EQ(store->GetBool("small", false), false);
  EXPECT_EQ(store->GetDouble("small", 0.25), 0.25);
  // Integers cross between the integer readers while the value fits.
  EXPECT_EQ(store->GetInt64("small", 5), 42);
  EXPECT_EQ(store->GetUInt64("small", 5), 42u);
  EXPECT_EQ(store->GetInt32("big", 5), 5);
  EXPECT_EQ(store->GetInt64("big", 5), int64_t{1} << 40);
  // Reinterpreting the bits of -1 would give 2^64 - 1; the reader must answer its default instead.
  EXPECT_EQ(store->GetUInt64("negative", 5), 5u);
  EXPECT_EQ(store->GetInt64("huge", 5), 5);
  EXPECT_EQ(store->GetUInt64("huge", 5), uint64_t{1} << 63);
}

TEST_F(ZKVTest, TypesPresenceRemovalAndKeys) {
  auto store = Open();
  ASSERT_TRUE(store);
  // A stored false counts as present, so Has must look for the key and not at the value.
  store->SetBool("b", false);
  store->SetInt32("i32", 1);
  store->SetInt64("i64", 1);
  store->SetDouble("d", 1);
  // The value would fit a smaller type, but the kind follows the writer that was called, not the
  // size of the number.
  store->SetUInt64("u64", 1);
  store->SetString("s", "1");
  const struct {
    const char* key;
    int32_t type;
  } cases[] = {{"absent", kZKVTypeNone}, {"b", kZKVTypeBool},
               {"i32", kZKVTypeInt32},   {"i64", kZKVTypeInt64},
               {"d", kZKVTypeDouble},    {"u64", kZKVTypeUInt64},
               {"s", kZKVTypeString}};
  for (const auto& c : cases) {
    EXPECT_EQ(store->GetValueType(c.key), c.type) << c.key;
    EXPECT_EQ(store->Has(c.key), c.type != kZKVTypeNone) << c.key;
  }
  EXPECT_EQ(store->AllKeys(),
            (std::vector<std::string>{"b", "d", "i32", "i64", "s", "u64"}));

  // A write of another kind replaces the value and its kind.
  store->SetString("b", "now text");
  EXPECT_EQ(store->GetValueType("b"), kZKVTypeString);

  EXPECT_TRUE(store->Remove("b"));
  EXPECT_TRUE(store->Remove("never there"));
  EXPECT_FALSE(store->Has("b"));
  // Six keys were written and "b" removed. Overwriting "b" with text added none, and neither did
  // removing an absent key.
  EXPECT_EQ(store->size(), 5u);
}

TEST_F(ZKVTest, AllStringsAnswersWhatGetStringAnswersForEveryKey) {
  auto store = Open();
  auto other = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(other);
  store->SetString("s", "text");
  store->SetString("", "empty key");
  store->SetString("empty", "");
  store->SetString("nul", std::string("a\0b", 3));
  store->SetBool("b", true);
  store->SetInt32("i32", 7);
  store->SetDouble("d", 1.5);
  store->SetDouble("nan", std::nan(""));
  store->SetUInt64("u64", uint64_t{1} << 63);
  // Another handle's write is seen, like every read's.
  other->SetString("from other", "seen");

  const auto items = store->AllStrings();
  std::vector<std::string> keys;
  // Compares each value with a separate GetString call, whose default is the empty text.
  for (const auto& [key, value] : items) {
    keys.push_back(key);
    EXPECT_EQ(value, store->GetString(key)) << key;
  }
  EXPECT_EQ(keys, store->AllKeys());
  // Spelled out as well, since the comparison above would pass if both methods were wrong in the
  // same way.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"", "empty key"},
      {"b", ""},
      {"d", ""},
      {"empty", ""},
      {"from other", "seen"},
      {"i32", ""},
      {"nan", ""},
      {"nul", std::string("a\0b", 3)},
      {"s", "text"},
      {"u64", ""}};
  EXPECT_EQ(items, expected);

  auto empty = Open("empty_store");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->AllStrings().empty());
  // AllStrings is also empty when a file cannot be read, so the lack of events shows that the
  // empty store was really read.
  EXPECT_EQ(SqliteEvents(), 0u);
}

TEST_F(ZKVTest, FileIsAPlainDatabaseThatOtherProcessesShare) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SetString("greeting", "hello"));
  ASSERT_TRUE(store->SetInt64("answer", 42));
  // Another process sees each committed write at once...
  EXPECT_EQ(Sql("store",
                "PRAGMA journal_mode; SELECT type, value FROM kv "
                "ORDER BY key;"),
            "wal\n2|42\n7|hello\n");
  // ...and writes that this handle sees at its next read.
  Sql("store", "INSERT OR REPLACE INTO kv VALUES('greeting', 7, 'from cli');");
  // A handle that kept values in memory would still answer "hello" here.
  EXPECT_EQ(store->GetString("greeting"), "from cli");
  EXPECT_EQ(Sql("store", "PRAGMA quick_check;"), "ok\n");
}

TEST_F(ZKVTest, HandlesAndProcessesWritingTogetherLoseNothing) {
  constexpr int kPerWriter = 100;
  auto first = Open();
  auto second = Open();
  ASSERT_TRUE(first && second);

  // An outside process writes its own keys, one transaction each, while
  // threads of this process write through both handles.
  std::string script;
  // Without a BEGIN, the tool commits each INSERT as its own transaction, so it takes the write
  // lock 100 times.
  for (int i = 0; i < kPerWriter; ++i) {
    script += "INSERT INTO kv VALUES('cli" + std::to_string(i) + "', 2, " +
              std::to_string(i) + ");";
  }
  // Sql blocks until the tool exits, so it runs on its own thread to overlap with the writers
  // below.
  std::thread cli([&] { Sql("store", script); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      // Threads 1 and 3 write through first, 0 and 2 through second, so each handle is shared by
      // two threads while the handles also compete for the file.
      ZKV& store = t % 2 ? *first : *second;
      for (int i = 0; i < kPerWriter; ++i) {
        const std::string key =
            "t" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_TRUE(store.SetInt64(key, i));
        // A write through one handle is visible through the other at once.
        ZKV& other = t % 2 ? *second : *first;
        EXPECT_EQ(other.GetInt64(key, -1), i);
      }
    });
  }
  for (auto& t : threads)
    t.join();
  cli.join();

  // Four threads and the tool wrote 100 distinct keys each, 500 in all, so a lost write shows in
  // the count.
  EXPECT_EQ(first->size(), 5u * kPerWriter);
  EXPECT_EQ(second->GetInt64("cli99", -1), 99);
  // Waiting for another writer's lock must not surface as a failure.
  EXPECT_EQ(SqliteEvents(), 0u);
}

TEST_F(ZKVTest, ForeignOrUnreachableFilesAreRefusedUntouched) {
  // A database of some other program.
  Sql("foreign", "CREATE TABLE notes(x); INSERT INTO notes VALUES(1);");
  // A store whose schema someone extended.
  ASSERT_TRUE(Open("tampered"));
  // The trigger leaves a sound database with a different schema, so the file must be refused and
  // not set aside as damaged.
  Sql("tampered", "CREATE TRIGGER t AFTER INSERT ON kv BEGIN SELECT 1; END;");

  for (const char* name : {"foreign", "tampered"}) {
    const std::string before = ReadFile(dir_ / name);
    const size_t events = SqliteEvents();
    EXPECT_FALSE(Open(name)) << name;
    EXPECT_FALSE(ZKV::Create(PathOf(name), Keep())) << name;
    // Compares the main file byte for byte. Even switching a foreign database to WAL mode would
    // change its header.
    EXPECT_EQ(ReadFile(dir_ / name), before) << name;
    EXPECT_GT(SqliteEvents(), events) << name;
    EXPECT_TRUE(DamagedCopiesOf(name).empty()) << name;
  }
  EXPECT_FALSE(Open("missing_dir/store"));
  // SQLite itself takes an empty name as a private temporary database, which would lose its data
  // on closing, so the store must refuse it.
  EXPECT_FALSE(ZKV::Create("", Keep()));
  EXPECT_FALSE(ZKV::Create(dir_.string(), Keep()));  // a directory

  for (const auto& e : analyser_->events()) {
    EXPECT_EQ(e.properties.size(), 2u);
    EXPECT_FALSE(e.properties.at("action").empty());
    EXPECT_FALSE(e.properties.at("message").empty());
  }
}

// A damaged store would be refused at every start and keep no write: it is
// set aside as it was, and an empty store takes its place.
TEST_F(ZKVTest, ADamagedStoreIsSetAsideAndStartedAnew) {
  // Text that is no database at all.
  WriteFile(dir_ / "text", std::string(8192, 'x'));
  // A store with a page overwritten in the middle of its data.
  {
    auto store = Open("damaged");
    ASSERT_TRUE(store);
    for (int i = 0; i < 300; ++i) {
      store->SetString("key" + std::to_string(i), std::string(100, 'v'));
    }
  }
  // Moves all pages from the journal into the main file and empties the journal, so the bytes read
  // next are the whole store and no journal can repair the damage.
  Sql("damaged", "PRAGMA wal_checkpoint(TRUNCATE);");
  const std::string whole = ReadFile(dir_ / "damaged");
  std::string damaged = whole;
  ASSERT_GT(damaged.size(), 3u * 4096);
  // Overwrites the third 4096-byte block, bytes 8192 to 12287. The header at the start stays
  // intact, so the file still looks like a database.
  for (size_t i = 2 * 4096; i < 3 * 4096; ++i)
    damaged[i] = '\x5a';
  WriteFile(dir_ / "damaged", damaged);
  // A store cut to half by a torn write, and one with its header cut short.
  WriteFile(dir_ / "torn", whole.substr(0, whole.size() / 2));
  // An SQLite header takes 100 bytes, so 50 cut it in half.
  WriteFile(dir_ / "short", whole.substr(0, 50));

  for (const char* name : {"text", "damaged", "torn", "short"}) {
    SCOPED_TRACE(name);
    const std::string before = ReadFile(dir_ / name);
    auto store = Open(name);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->size(), 0u);
    EXPECT_TRUE(store->SetString("new", "kept"));
    const std::vector<std::string> copies = DamagedCopiesOf(name);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(ReadFile(dir_ / copies[0]), before);
    // Closes the handle, so that the next one has to read the value from the file.
    store.reset();
    // The new store is the one every later start opens.
    auto again = Open(name);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->GetString("new"), "kept");
    // Reopening the fresh store must not set it aside again.
    EXPECT_EQ(DamagedCopiesOf(name).size(), 1u);
  }
  size_t set_aside = 0;
  for (const auto& e : analyser_->events())
    set_aside += e.properties.at("action") == "set_aside";
  // One event for each of the four damaged files; the second openings add none.
  EXPECT_EQ(set_aside, 4u);
}

// A file that keeps breaking does not fill the disk with copies.
TEST_F(ZKVTest, OnlyTheNewestDamagedCopiesAreKept) {
  for (int i = 0; i < 5; ++i) {
    // The number at the start identifies each broken file later. It overwrites the fresh store
    // that the previous round left at this path.
    WriteFile(dir_ / "store",
              "broken " + std::to_string(i) + std::string(8192, 'x'));
    ASSERT_TRUE(Open("store"));
  }
  const std::vector<std::string> copies = DamagedCopiesOf("store");
  // Of copies 0 to 4, the three newest are 2, 3 and 4.
  ASSERT_EQ(copies.size(), 3u);
  // The oldest went first.
  EXPECT_EQ(ReadFile(dir_ / copies.back()).substr(0, 8), "broken 4");
  EXPECT_EQ(ReadFile(dir_ / copies.front()).substr(0, 8), "broken 2");
}

TEST_F(ZKVTest, FailedWriteKeepsTheEarlierValue) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SetString("k", "old"));

  // Let no file of this process grow past 64 KiB, so the next big write
  // fails inside SQLite.
  struct sigaction ignore {};
  // A write past the size limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an error that SQLite can report.
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limit = saved;
  // Lowers only the soft limit, since an unprivileged process could not raise the hard one again.
  limit.rlim_cur = 64 * 1024;
  setrlimit(RLIMIT_FSIZE, &limit);
  // 1 MiB is sixteen times the limit. The result is kept and checked only after the limit and
  // signal handler are restored, so neither affects the test's own output.
  const bool written = store->SetString("k", std::string(1 << 20, 'n'));
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_FALSE(written);
  EXPECT_EQ(store->GetString("k"), "old");
  EXPECT_GE(SqliteEvents(), 1u);
  const auto events = analyser_->events();
  ASSERT_FALSE(events.empty());
  // The failed write itself must be reported first, whatever further events follow from it.
  EXPECT_EQ(events.front().properties.at("action"), "set");
  // Closing and reopening shows that the file, too, still holds the old value and accepts writes
  // again.
  store.reset();

  auto reopened = Open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->GetString("k"), "old");
  EXPECT_TRUE(reopened->SetString("k", "new"));
  EXPECT_EQ(reopened->GetString("k"), "new");
}

TEST_F(ZKVTest, DataVersionPolicyClearsOnlyOtherVersions) {
  {
    auto store = Open("s", Keep());
    ASSERT_TRUE(store);
    store->SetString("k", "unversioned");
  }
  // Keeping: the data stays whatever config opened it before.
  EXPECT_EQ(Open("s", Keep())->GetString("k"), "unversioned");

  // Used for three openings below, before and after the file is marked with version 3.
  auto v2 = ZKVVersionConfig::ClearIncompatibleVersionData(2);
  {
    auto store = Open("s", v2);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->size(), 0u);  // data of no version is cleared
    store->SetString("k", "v2 data");
  }
  EXPECT_EQ(Open("s", v2)->GetString("k"), "v2 data");
  // Keep ignores the version mark, so data marked with 2 stays readable.
  EXPECT_EQ(Open("s", Keep())->GetString("k"), "v2 data");
  EXPECT_EQ(
      Open("s", ZKVVersionConfig::ClearIncompatibleVersionData(3))->size(), 0u);
  // Opening with version 3 emptied the file and marked it 3, so going back to version 2 does not
  // bring "v2 data" back.
  EXPECT_EQ(Open("s", v2)->size(), 0u);
}

}  // namespace
}  // namespace base::zkv
