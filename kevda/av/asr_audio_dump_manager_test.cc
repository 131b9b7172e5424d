// The recognition dumps on the real runtime: main and file loopers on
// threads of their own, the test user signed in, so that the dumps live in
// "<case folder>/app/Users/<user>/audio_dump/". Dumps are read with sox,
// the clean-up store with the sqlite3 tool.
#include "kevda/av/asr_audio_dump_manager.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "base/zkv/zkv.h"
#include "kevda/av/asr_road_for_test.h"
#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/util/database/database_for_test.h"
#include "util/file/file_util.h"
#include "util/time/time_util.h"

namespace kevda::av {
// Named: the unity build puts several test files into one unit.
namespace asr_audio_dump_manager_test {
namespace {

namespace fs = std::filesystem;
using base::threading::LooperThread;
using base::threading::test::LooperHold;
using base::threading::test::RunOnLooper;

constexpr int64_t kHalfDay = AsrAudioDumpManager::kExpiredSeconds;
constexpr int64_t kDay = AsrAudioDumpManager::kCleanUpIntervalSeconds;

class AsrAudioDumpManagerTest : public kevda::test::ApiClientTest {
 protected:
  void SetUp() override {
    ApiClientTest::SetUp();
    if (HasFatalFailure())
      return;
    SignIn("user-1", "token-1");
    file_looper_ = LooperThread::FileLooper();
    ASSERT_NE(file_looper_, nullptr);
  }

  void TearDown() override {
    Settle();
    OnMain([&] { manager_.reset(); });
    Settle();
    file_looper_.reset();
    ApiClientTest::TearDown();
  }

  // A manager of the case's own whose wall clock the case sets, made on
  // the main looper as the handler makes it.
  void Make() {
    OnMain([&] {
      manager_ = AsrAudioDumpManager::Create([this] { return now_.load(); });
    });
    Settle();
  }
  void Settle() {
    for (int round = 0; round < 2; ++round) {
      if (file_looper_)
        base::threading::test::RunLooperUntilIdle(file_looper_);
      RunMain();
    }
  }
  void OnFile(std::function<void()> task) {
    ASSERT_TRUE(RunOnLooper(file_looper_, std::move(task)));
  }

  static std::string UserDir() {
    return FromMain([] { return GetCurrentUserDirPath().value_or(""); });
  }
  static std::string DumpDir() {
    return util::file::MakeChildDirPath(UserDir(), "audio_dump");
  }
  static std::string StorePath() {
    return DumpDir() + AsrAudioDumpManager::kRecordStoreName;
  }
  static std::string StoredTimestamp() {
    return database::test::RunSqliteTool(
        StorePath(), std::string("SELECT value FROM kv WHERE key = '") +
                         AsrAudioDumpManager::kTimestampKey + "'");
  }
  // As an earlier run left it.
  static void StoreTimestamp(int64_t seconds) {
    ASSERT_EQ(database::test::RunSqliteTool(
                  StorePath(),
                  std::string("INSERT OR REPLACE INTO kv(key, type, value) "
                              "VALUES('") +
                      AsrAudioDumpManager::kTimestampKey + "', " +
                      std::to_string(base::zkv::kZKVTypeInt64) + ", " +
                      std::to_string(seconds) + ")"),
              "");
  }
  // A file in the dump directory; its creation time as the pass reads it.
  static int64_t MakeDumpDirFile(const std::string& name) {
    fs::create_directories(DumpDir());
    const std::string path = DumpDir() + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "pcm";
    util::file::BasicFileInfo info;
    EXPECT_EQ(util::file::GetFileInformation(path, info), 0) << path;
    return static_cast<int64_t>(info.create_time);
  }
  static bool InDumpDir(const std::string& name) {
    return fs::exists(DumpDir() + name);
  }

  std::shared_ptr<base::threading::Looper> file_looper_;
  std::atomic<int64_t> now_{util::time::GetTimestamp()};
  std::shared_ptr<AsrAudioDumpManager> manager_;
};

// A recording of 1000 bytes, written in two pieces, reads back as 640 and
// 360 bytes, the same bytes in order; the file is the raw audio sox reads.
TEST_F(AsrAudioDumpManagerTest, ARecordingReadsBackIn640ByteChunks) {
  Make();
  OnMain([&] { manager_->InitDumpFile("u1_5_1700000000000_1"); });
  std::string audio(1000, '\0');
  for (size_t i = 0; i < audio.size(); ++i)
    audio[i] = static_cast<char>(i * 7);
  std::vector<AudioDumpChunk> chunks;
  OnFile([&] {
    manager_->WriteDumpFile("u1_5_1700000000000_1", audio.data(), 600);
    manager_->WriteDumpFile("u1_5_1700000000000_1", audio.data() + 600, 400);
    manager_->SaveDumpFile("u1_5_1700000000000_1");
    chunks = manager_->GetDumpFileData("u1_5_1700000000000_1");
  });
  const std::string path = DumpDir() + "u1_5_1700000000000_1.pcm";
  EXPECT_EQ(
      FromMain([&] { return manager_->GetFileUri("u1_5_1700000000000_1"); }),
      path);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size, 640u);
  EXPECT_EQ(chunks[1].size, 360u);
  EXPECT_EQ(std::string(chunks[0].data.get(), 640) +
                std::string(chunks[1].data.get(), 360),
            audio);
  EXPECT_EQ(test::FileBytes(path), audio);
  EXPECT_EQ(test::DumpStat(path, "Samples read"), "500");
  EXPECT_EQ(
      log_.Count("[audio dump file] dmp file saved, file_path_ = " + path), 1u);
}

// What a session's dump goes through and what is left of it.
TEST_F(AsrAudioDumpManagerTest, DumpsAreClosedRemovedAndRefusedAsTheyShould) {
  Make();
  const std::string dir = DumpDir();
  // A session that wrote nothing leaves no file.
  OnMain([&] { manager_->InitDumpFile("empty"); });
  Settle();
  EXPECT_TRUE(InDumpDir("empty.pcm"));
  OnFile([&] { manager_->SaveDumpFile("empty"); });
  EXPECT_FALSE(InDumpDir("empty.pcm"));
  EXPECT_EQ(
      log_.Count("[audio dump file] dmp file is empty, delete it, path = " +
                 dir + "empty.pcm, result = 0"),
      1u);

  // A recognised session's dump is deleted; its id is not taken again.
  OnMain([&] { manager_->InitDumpFile("done"); });
  OnFile([&] {
    manager_->WriteDumpFile("done", "abcd", 4);
    manager_->SaveDumpFile("done");
  });
  ASSERT_TRUE(InDumpDir("done.pcm"));
  OnMain([&] { manager_->RemoveDumpFile("done"); });
  Settle();
  EXPECT_FALSE(InDumpDir("done.pcm"));
  EXPECT_EQ(log_.Count("delete file callback, session_id = done, result = 0"),
            1u);
  OnMain([&] { manager_->InitDumpFile("done"); });
  Settle();
  EXPECT_FALSE(InDumpDir("done.pcm"));
  EXPECT_EQ(
      log_.Count("init file context failed! already exist, session_id = done"),
      1u);

  // An unknown session: one line, nothing made.
  OnFile([&] { manager_->WriteDumpFile("nobody", "abcd", 4); });
  EXPECT_EQ(log_.Count("dump file not exist, session_id: nobody"), 1u);
  EXPECT_FALSE(InDumpDir("nobody.pcm"));
  EXPECT_EQ(FromMain([&] { return manager_->GetFileUri("nobody"); }), "");

  // The file operations belong to the file looper.
  OnMain([&] { manager_->InitDumpFile("main"); });
  Settle();
  OnMain([&] { manager_->WriteDumpFile("main", "abcd", 4); });
  OnFile([&] { manager_->SaveDumpFile("main"); });
  EXPECT_FALSE(InDumpDir("main.pcm"));
  EXPECT_EQ(log_.Count("should never call write file interface operation not "
                       "in main-thread!"),
            1u);
}

// Without a signed-in user there is no dump directory, and no dump: nothing
// is written beside the process (its working directory), and the session's
// audio is dropped without a line for each piece.
TEST_F(AsrAudioDumpManagerTest, WithoutAUserNoDumpIsMade) {
  PlatformLogout();
  RunMain();
  ASSERT_EQ(UserDir(), "");
  const fs::path cwd = fs::current_path();
  const fs::path bare = cwd / "no-user.pcm";
  fs::remove(bare);
  Make();
  OnMain([&] { manager_->InitDumpFile("no-user"); });
  OnFile([&] {
    for (int i = 0; i < 10; ++i)
      manager_->WriteDumpFile("no-user", "abcd", 4);
    manager_->SaveDumpFile("no-user");
    EXPECT_TRUE(manager_->GetDumpFileData("no-user").empty());
  });
  EXPECT_FALSE(fs::exists(bare));
  EXPECT_EQ(FromMain([&] { return manager_->GetFileUri("no-user"); }), "");
  EXPECT_EQ(log_.Count("no user dir, no dump file, session_id = no-user"), 1u);
  EXPECT_EQ(log_.Count("[audio dump file] no dump directory, no dump, "
                       "session_id_ : no-user"),
            1u);
  EXPECT_EQ(log_.Count("dump file not exist"), 0u);
  EXPECT_EQ(log_.Count("[audio dump file] file is invalid"), 0u);
  // The manager's and the dump's.
  EXPECT_EQ(log_.Count("current user dir path null."), 2u);
}

// A pass removes the ".pcm" dumps created more than 12 hours before it
// started, and nothing else; each row gets a pass of its own.
TEST_F(AsrAudioDumpManagerTest, APassRemovesDumpsOlderThanTwelveHours) {
  const struct {
    const char* name;
    int64_t age;  // the pass's start minus the file's creation time
    bool removed;
  } rows[] = {
      {"exactly.pcm", kHalfDay, false},
      {"older.pcm", kHalfDay + 1, true},
      {"ancient.wav", 10 * kDay, false},
      {"ancient.PCM", 10 * kDay, false},
      {"recent.pcm", 60, false},
      // Created after the pass's start: the clock went back since.
      {"future.pcm", -10, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int64_t created = MakeDumpDirFile(row.name);
    now_ = created + row.age;
    if (fs::exists(StorePath()))
      StoreTimestamp(0);
    OnMain([&] { manager_.reset(); });
    Make();
    EXPECT_EQ(StoredTimestamp(), std::to_string(now_.load())) << "no pass ran";
    EXPECT_EQ(InDumpDir(row.name), !row.removed);
  }
  EXPECT_TRUE(fs::exists(StorePath()));
  EXPECT_EQ(log_.Count("remove file, result = 0, path = " + DumpDir() +
                       "older.pcm, create_time = "),
            1u);
}

// A pass is due only more than 24 hours after the stored start of the last
// one; a stored time ahead of the clock is never due.
TEST_F(AsrAudioDumpManagerTest, APassIsDueOnlyADayAfterTheLast) {
  const int64_t now = util::time::GetTimestamp() + 100 * kDay;
  now_ = now;
  Make();  // The first run: nothing stored, a pass.
  ASSERT_EQ(StoredTimestamp(), std::to_string(now));
  const struct {
    const char* what;
    int64_t stored;
    bool due;
  } rows[] = {
      {"exactly a day", now - kDay, false},
      {"a second more", now - kDay - 1, true},
      {"an hour ago", now - 3600, false},
      {"ahead of the clock", now + 10, false},
      {"never (0)", 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    MakeDumpDirFile("due.pcm");
    StoreTimestamp(row.stored);
    OnMain([&] { manager_.reset(); });
    Make();
    EXPECT_EQ(InDumpDir("due.pcm"), !row.due);
    EXPECT_EQ(StoredTimestamp(), std::to_string(row.due ? now : row.stored));
    if (!row.due) {
      EXPECT_GE(log_.Count("no need clean up, last_timestamp = " +
                           std::to_string(row.stored) +
                           ", current_timestamp = " + std::to_string(now)),
                1u);
    }
  }
}

// The tasks the manager posts hold it: a manager let go while its pass,
// its dumps' opening and its deletions wait on the file looper is still
// there when they run, and a dump known to it is still closed.
TEST_F(AsrAudioDumpManagerTest, TasksHoldTheManager) {
  now_ = util::time::GetTimestamp() + 100 * kDay;
  MakeDumpDirFile("old.pcm");
  {
    LooperHold hold(file_looper_);
    OnMain([&] {
      manager_ = AsrAudioDumpManager::Create([this] { return now_.load(); });
      manager_->InitDumpFile("held");
      manager_->RemoveDumpFile("held");
      manager_.reset();
    });
  }
  Settle();
  EXPECT_FALSE(InDumpDir("old.pcm"));
  EXPECT_EQ(StoredTimestamp(), std::to_string(now_.load()));
  EXPECT_EQ(log_.Count("delete file callback, session_id = held"), 0u);
  // Deleted though the deletion was asked for before the dump was opened.
  EXPECT_FALSE(InDumpDir("held.pcm"));
}

// Sessions are entered on the main looper while the file looper looks
// them up: the map is shared under its lock (ThreadSanitizer watches it).
TEST_F(AsrAudioDumpManagerTest, TheMapIsSharedBetweenTheLoopers) {
  Make();
  constexpr int kSessions = 200;
  std::atomic<bool> done{false};
  file_looper_->PostTask(FROM_HERE, [&] {
    for (int round = 0; round < 500 && !done.load(); ++round) {
      for (int i = 0; i < kSessions; i += 7) {
        const std::string id = "s" + std::to_string(i);
        manager_->WriteDumpFile(id, "ab", 2);
        (void)manager_->GetFileUri(id);
      }
    }
  });
  OnMain([&] {
    for (int i = 0; i < kSessions; ++i)
      manager_->InitDumpFile("s" + std::to_string(i));
  });
  done = true;
  Settle();
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = "s" + std::to_string(i);
    EXPECT_EQ(FromMain([&] { return manager_->GetFileUri(id); }),
              DumpDir() + id + ".pcm");
  }
}

}  // namespace
}  // namespace asr_audio_dump_manager_test
}  // namespace kevda::av
