#include "kevda/services/media/tts_file_clean_up_manager.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/location.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "base/zkv/zkv.h"
#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/util/database/database_for_test.h"
#include "util/file/file_util.h"
#include "util/time/time_util.h"

namespace kevda::test {
namespace tts_file_clean_up_manager_test {
namespace {

namespace fs = std::filesystem;
using base::threading::LooperThread;

constexpr uint64_t kDay = TTSFileCleanUpManager::kDefaultIntervalSeconds;
constexpr uint64_t kWeek = TTSFileCleanUpManager::kDefaultExpiredSeconds;

// The runtime with its main looper on its own thread, the test user signed
// in, and a manager of the case's own whose wall clock the case sets.
class TTSFileCleanUpManagerTest : public ApiClientTest {
 protected:
  void SetUp() override {
    ApiClientTest::SetUp();
    if (HasFatalFailure())
      return;
    SignIn("user-1", "token-1");
    OnMain([this] {
      manager_ = std::make_unique<TTSFileCleanUpManager>(
          [this] { return now_.load(); });
    });
  }

  void TearDown() override {
    // The manager's tasks hold it by plain pointer: they run first.
    Settle();
    OnMain([this] { manager_.reset(); });
    ApiClientTest::TearDown();
  }

  // Lets the main looper and then the file looper run what the manager
  // posted (a check from another thread goes through the main looper).
  void Settle() {
    RunMain();
    if (auto file = LooperThread::FileLooper())
      base::threading::test::RunLooperUntilIdle(file);
    RunMain();
  }
  // A stopped read-aloud session, as the session manager reports it.
  void Check() {
    OnMain([this] { manager_->SetupCleanUp(); });
    Settle();
  }

  // The configuration text, pushed as the remote configuration does.
  void PushConfig(const std::string& text) {
    adapters_.config->Set(TTSFileCleanUpManager::kConfigKey, text);
    adapters_.config->Fire(TTSFileCleanUpManager::kConfigKey,
                           TTSFileCleanUpManager::kConfigKey);
    RunMain();
  }
  std::pair<uint64_t, uint64_t> Limits() {
    TTSFileCleanUpManager* manager = manager_.get();
    return FromMain([manager] {
      return std::make_pair(manager->expired_time(), manager->interval_time());
    });
  }

  static std::string UserDir() {
    return FromMain([] { return GetCurrentUserDirPath().value_or(""); });
  }
  static std::string TtsDir(const std::string& user_dir) {
    return util::file::MakeChildDirPath(user_dir, "tts");
  }
  static std::string CacheDir(const std::string& user_dir) {
    return util::file::MakeChildDirPath(TtsDir(user_dir), "audio");
  }
  static std::string StorePath(const std::string& user_dir) {
    return util::file::MakeFilePath(TtsDir(user_dir),
                                    TTSFileCleanUpManager::kRecordStoreName);
  }

  // Makes the file `name` in the cache directory of `user_dir` and answers
  // its creation time as the clean-up reads it.
  static uint64_t MakeCacheFile(const std::string& user_dir,
                                const std::string& name) {
    fs::create_directories(CacheDir(user_dir));
    const std::string path = CacheDir(user_dir) + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "audio";
    util::file::BasicFileInfo info;
    EXPECT_EQ(util::file::GetFileInformation(path, info), 0) << path;
    return info.create_time;
  }
  static bool InCache(const std::string& user_dir, const std::string& name) {
    return fs::exists(fs::symlink_status(CacheDir(user_dir) + name));
  }

  // The stored start of the last pass as the sqlite3 tool reads it; empty
  // when there is none.
  static std::string StoredTimestamp(const std::string& user_dir) {
    return database::test::RunSqliteTool(
        StorePath(user_dir), std::string("SELECT value FROM kv WHERE key = '") +
                                 TTSFileCleanUpManager::kTimestampKey + "'");
  }
  // Rewrites it behind the manager's back, as an earlier run left it.
  static void StoreTimestamp(const std::string& user_dir, uint64_t seconds) {
    ASSERT_EQ(database::test::RunSqliteTool(
                  StorePath(user_dir),
                  std::string("INSERT OR REPLACE INTO kv(key, type, value) "
                              "VALUES('") +
                      TTSFileCleanUpManager::kTimestampKey + "', " +
                      std::to_string(base::zkv::kZKVTypeUInt64) + ", " +
                      std::to_string(seconds) + ")"),
              "");
  }

  std::atomic<int64_t> now_{util::time::GetTimestamp()};
  std::unique_ptr<TTSFileCleanUpManager> manager_;
};

TEST_F(TTSFileCleanUpManagerTest, PassRemovesOnlyExpiredCacheFiles) {
  PushConfig(R"({"expired_time": 1})");
  const std::string user = UserDir();
  const std::string cache = CacheDir(user);
  uint64_t newest = 0;
  for (const char* name : {"a.wav", "b.aac", "c.txt", "d.WAV", "e.mp3",
                           "f.wav.tmp", "g.aac.part"}) {
    newest = std::max(newest, MakeCacheFile(user, name));
  }
  // Neither a directory named like a cache file, nor what is below it, nor
  // a link, nor the completion store beside the files is a cache file.
  fs::create_directories(cache + "h.wav");
  std::ofstream(cache + "h.wav/i.wav") << "audio";
  const std::string outside = log_.temp().Path("outside.wav");
  std::ofstream(outside) << "audio";
  fs::create_symlink(outside, cache + "j.wav");
  {
    std::unique_ptr<base::zkv::ZKV> store = base::zkv::ZKV::Create(
        cache + "tts_file_zkv",
        base::zkv::ZKVVersionConfig::
            KeepOldVersionAndUseLatestVersionForNewFile());
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->SetInt64("d41d8cd98f00b204e9800998ecf8427e", 1000));
  }
  // Two seconds on from the newest file.
  now_ = static_cast<int64_t>(newest) + 2;

  Check();

  EXPECT_FALSE(InCache(user, "a.wav"));
  EXPECT_FALSE(InCache(user, "b.aac"));
  for (const char* kept : {"c.txt", "d.WAV", "e.mp3", "f.wav.tmp", "g.aac.part",
                           "h.wav", "h.wav/i.wav", "j.wav", "tts_file_zkv"}) {
    EXPECT_TRUE(InCache(user, kept)) << kept;
  }
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(database::test::RunSqliteTool(cache + "tts_file_zkv",
                                          "SELECT value FROM kv WHERE key = "
                                          "'d41d8cd98f00b204e9800998ecf8427e'"),
            "1000");
  EXPECT_EQ(StoredTimestamp(user), std::to_string(now_.load()));
  EXPECT_EQ(log_.Count("[tts file clean up] remove file, result = 0, path = " +
                       cache + "a.wav"),
            1u);
}

// One file per row, aged against its own creation time; every row gets a
// pass of its own (interval 0, the stored time taken back each time).
TEST_F(TTSFileCleanUpManagerTest, AgeDecidesAgainstTheExpiredTime) {
  struct Row {
    const char* config;
    int64_t age;  // the pass's start minus the file's creation time
    bool removed;
  };
  const Row rows[] = {
      {R"({"expired_time": 1, "interval_time": 0})", 2, true},
      {R"({"expired_time": 1, "interval_time": 0})", 1, false},
      {R"({"expired_time": 5, "interval_time": 0})", 5, false},
      {R"({"expired_time": 5, "interval_time": 0})", 6, true},
      {R"({"expired_time": 0, "interval_time": 0})", 0, false},
      {R"({"expired_time": 0, "interval_time": 0})", 1, true},
      {R"({"interval_time": 0})", static_cast<int64_t>(kWeek), false},
      {R"({"interval_time": 0})", static_cast<int64_t>(kWeek) + 1, true},
      // Created after the pass's start: the clock went back since.
      {R"({"expired_time": 60, "interval_time": 0})", -10, true},
  };
  const std::string user = UserDir();
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(std::string(row.config) + " age " + std::to_string(row.age));
    PushConfig(row.config);
    const std::string name = "row" + std::to_string(i) + ".wav";
    const uint64_t created = MakeCacheFile(user, name);
    now_ = static_cast<int64_t>(created) + row.age;
    if (fs::exists(StorePath(user)))
      StoreTimestamp(user, 0);

    Check();

    EXPECT_EQ(StoredTimestamp(user), std::to_string(now_.load()))
        << "no pass ran";
    EXPECT_EQ(InCache(user, name), !row.removed);
  }
}

TEST_F(TTSFileCleanUpManagerTest, PassIsDueOnlyPastTheIntervalSinceTheLast) {
  PushConfig(R"({"expired_time": 1})");
  const std::string user = UserDir();
  // Files made now are old at this clock.
  const int64_t now = util::time::GetTimestamp() + 1000;
  now_ = now;
  Check();  // The first check of this user: no stored time, a pass is due.
  ASSERT_EQ(StoredTimestamp(user), std::to_string(now));

  struct Row {
    const char* what;
    int64_t stored;
    bool due;
  };
  const int64_t day = static_cast<int64_t>(kDay);
  const Row rows[] = {
      {"exactly the interval", now - day, false},
      {"a second past the interval", now - day - 1, true},
      {"just now", now, false},
      {"a second ahead (clock set back)", now + 1, false},
      {"more than the interval ahead", now + day + 1, false},
      {"long ago", 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    MakeCacheFile(user, "due.wav");
    StoreTimestamp(user, static_cast<uint64_t>(row.stored));

    Check();

    EXPECT_EQ(InCache(user, "due.wav"), !row.due);
    EXPECT_EQ(StoredTimestamp(user),
              std::to_string(row.due ? now : row.stored));
  }

  // A stored time ahead holds until the clock has passed it by the
  // interval.
  MakeCacheFile(user, "due.wav");
  StoreTimestamp(user, static_cast<uint64_t>(now + 10));
  now_ = now + 10 + day;
  Check();
  EXPECT_TRUE(InCache(user, "due.wav"));
  now_ = now + 10 + day + 1;
  Check();
  EXPECT_FALSE(InCache(user, "due.wav"));
  EXPECT_EQ(StoredTimestamp(user), std::to_string(now_.load()));
}

// A pass that finds no cache directory must not leave the process without
// clean-up for good.
TEST_F(TTSFileCleanUpManagerTest, PassWithoutDirectoryLeavesLaterPassesFree) {
  PushConfig(R"({"expired_time": 1})");
  const std::string user = UserDir();
  const int64_t now = util::time::GetTimestamp() + 1000;
  now_ = now;
  {
    // The directory goes between the due-check and the pass.
    base::threading::test::LooperHold hold(LooperThread::FileLooper());
    OnMain([this] { manager_->SetupCleanUp(); });
    ASSERT_TRUE(fs::exists(CacheDir(user)));
    fs::remove_all(CacheDir(user));
    hold.Release();
  }
  Settle();
  EXPECT_EQ(log_.Count("directory does not exist: " + CacheDir(user)), 1u);
  // The pass ran: its start restarts the interval.
  EXPECT_EQ(StoredTimestamp(user), std::to_string(now));

  MakeCacheFile(user, "late.wav");
  now_ = now + static_cast<int64_t>(kDay) + 1;
  Check();
  EXPECT_FALSE(InCache(user, "late.wav"));
  EXPECT_EQ(StoredTimestamp(user), std::to_string(now_.load()));
}

// The speech records' store damaged before a start (a torn write cut it to
// half; random bytes): the first check of the user sets it aside and opens
// a new one, and its pass runs and is recorded there.
TEST_F(TTSFileCleanUpManagerTest, ADamagedRecordStoreIsSetAsideAndThePassRuns) {
  PushConfig(R"({"expired_time": 1})");
  const std::string user = UserDir();
  int64_t now = util::time::GetTimestamp() + 1000;
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "cut to half" : "random bytes");
    now += 2 * static_cast<int64_t>(kDay);
    now_ = now;
    Check();
    ASSERT_EQ(StoredTimestamp(user), std::to_string(now));
    // A new start: the store is closed, then damaged.
    Settle();
    OnMain([this] {
      manager_ = std::make_unique<TTSFileCleanUpManager>(
          [this] { return now_.load(); });
    });
    const std::string store = StorePath(user);
    const uintmax_t size = fs::file_size(store);
    if (cut) {
      fs::resize_file(store, size / 2);
    } else {
      std::string bytes(std::max<uintmax_t>(size, 4096), '\0');
      uint32_t seed = 179;
      for (char& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
      }
      std::ofstream(store, std::ios::binary | std::ios::trunc) << bytes;
    }
    MakeCacheFile(user, "old.wav");
    now += 2 * static_cast<int64_t>(kDay);
    now_ = now;

    Check();

    EXPECT_FALSE(InCache(user, "old.wav"));
    EXPECT_EQ(StoredTimestamp(user), std::to_string(now));
    // The copies set aside, without their journal files.
    size_t aside = 0;
    const std::string prefix =
        std::string(TTSFileCleanUpManager::kRecordStoreName) + ".damaged-";
    for (const auto& entry : fs::directory_iterator(TtsDir(user))) {
      const std::string name = entry.path().filename().string();
      const bool side = name.ends_with("-wal") || name.ends_with("-shm") ||
                        name.ends_with("-journal");
      if (name.starts_with(prefix) && !side)
        ++aside;
    }
    EXPECT_EQ(aside, cut ? 1u : 2u);
  }
}

TEST_F(TTSFileCleanUpManagerTest, ConfigurationSetsOnlyUsableLimits) {
  struct Row {
    const char* text;
    uint64_t expired;
    uint64_t interval;
  };
  const Row rows[] = {
      {R"({"expired_time": 1, "interval_time": 60})", 1, 60},
      {R"({"interval_time": 60})", kWeek, 60},
      {R"({"expired_time": 5})", 5, kDay},
      {R"({"expired_time": 0, "interval_time": 0})", 0, 0},
      {R"({})", kWeek, kDay},
      {"", kWeek, kDay},
      {"not json", kWeek, kDay},
      {R"({"expired_time": 1,)", kWeek, kDay},
      {R"([1, 2])", kWeek, kDay},
      {"7", kWeek, kDay},
      {R"({"expired_time": "100", "interval_time": 1.5})", kWeek, kDay},
      {R"({"expired_time": true, "interval_time": null})", kWeek, kDay},
      {R"({"expired_time": {"s": 1}, "interval_time": [1]})", kWeek, kDay},
      // Negative would wrap to "never": the clean-up would stop for good.
      {R"({"expired_time": -1, "interval_time": -5})", kWeek, kDay},
      {R"({"expired_time": -1, "interval_time": 30})", kWeek, 30},
      // So would a year: the cache would never be cleaned.
      {R"({"expired_time": 31536000, "interval_time": 31536000})", kWeek, kDay},
      {R"({"expired_time": 2592001, "interval_time": 604801})", kWeek, kDay},
      {R"({"expired_time": 2592000, "interval_time": 604800})", 2592000,
       604800},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Every row starts from limits that differ from both defaults.
    PushConfig(R"({"expired_time": 7, "interval_time": 8})");
    ASSERT_EQ(Limits(), std::make_pair(uint64_t{7}, uint64_t{8}));
    PushConfig(row.text);
    EXPECT_EQ(Limits(), std::make_pair(row.expired, row.interval));
  }
}

TEST_F(TTSFileCleanUpManagerTest, LimitsAreReadAtTheFirstCheckOfAUser) {
  adapters_.config->Set(TTSFileCleanUpManager::kConfigKey,
                        std::string(R"({"interval_time": 60})"));
  EXPECT_EQ(Limits(), std::make_pair(kWeek, kDay));
  Check();
  EXPECT_EQ(Limits(), std::make_pair(kWeek, uint64_t{60}));
}

TEST_F(TTSFileCleanUpManagerTest, NobodySignedInMeansNoCheck) {
  PushConfig(R"({"expired_time": 1})");
  const std::string user = UserDir();
  const uint64_t created = MakeCacheFile(user, "kept.wav");
  now_ = static_cast<int64_t>(created) + 100;
  PlatformLogout();
  RunMain();

  Check();

  EXPECT_TRUE(InCache(user, "kept.wav"));
  EXPECT_FALSE(fs::exists(StorePath(user)));
  EXPECT_EQ(log_.Count(", , current user dir path null."), 1u);

  SignIn("user-1", "token-1");
  Check();
  EXPECT_FALSE(InCache(user, "kept.wav"));
  EXPECT_EQ(StoredTimestamp(user), std::to_string(now_.load()));
}

// Each user keeps a cache and an interval of their own.
TEST_F(TTSFileCleanUpManagerTest, FollowsTheSignedInUser) {
  PushConfig(R"({"expired_time": 1})");
  const std::string first = UserDir();
  const int64_t now = util::time::GetTimestamp() + 1000;
  now_ = now;
  Check();
  ASSERT_EQ(StoredTimestamp(first), std::to_string(now));
  MakeCacheFile(first, "first.wav");

  PlatformLogout();
  RunMain();
  SignIn("user-2", "token-2");
  const std::string second = UserDir();
  ASSERT_NE(second, first);
  MakeCacheFile(second, "second.wav");
  now_ = now + 1;
  Check();

  EXPECT_FALSE(InCache(second, "second.wav"));
  EXPECT_EQ(StoredTimestamp(second), std::to_string(now + 1));
  EXPECT_TRUE(InCache(first, "first.wav"));
  EXPECT_EQ(StoredTimestamp(first), std::to_string(now));
}

TEST_F(TTSFileCleanUpManagerTest, CheckFromAnotherThreadRunsOnTheMainLooper) {
  PushConfig(R"({"expired_time": 1})");
  const std::string user = UserDir();
  const uint64_t created = MakeCacheFile(user, "a.aac");
  now_ = static_cast<int64_t>(created) + 2;
  ASSERT_FALSE(LooperThread::IsCurrentLooper(LooperThread::MainLooper()));

  manager_->SetupCleanUp();
  Settle();

  EXPECT_FALSE(InCache(user, "a.aac"));
  EXPECT_EQ(StoredTimestamp(user), std::to_string(now_.load()));
}

}  // namespace
}  // namespace tts_file_clean_up_manager_test
}  // namespace kevda::test
