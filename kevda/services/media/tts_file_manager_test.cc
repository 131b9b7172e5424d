/*
 * Drives the real process-wide manager from the main and file loopers and checks what listeners
 * hear, what the queries answer, what is logged and what stays on disk. The fixture registers one
 * recording listener per case and hands out session ids, which it deletes again at the end. Many
 * steps are posted, so a case calls Settle before it looks at their results. Buffers are mostly
 * 3200 bytes of 16 kHz mono 16-bit audio, which is 100 ms each, and a file starts with a 44-byte
 * header; the expected sizes and times follow from that.
 */
#include "kevda/services/media/tts_file_manager.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/location.h"
#include "base/threading/looper.h"
#include "kevda/services/media/tts_file_fixture_for_test.h"

namespace kevda::test {
namespace tts_file_manager_test {
namespace {

using base::threading::LooperThread;

// With this codec value the manager's file gets the .wav ending and the 44-byte header that the
// expected sizes include.
constexpr uint32_t kPcmCodec = 0;

bool OnFileLooper() {
  return LooperThread::IsCurrentLooper(LooperThread::FileLooper());
}
bool OnMainLooper() {
  return LooperThread::IsCurrentLooper(LooperThread::MainLooper());
}

// Stores every report with the looper it came on. Reports arrive on looper threads while the test
// thread reads them, so the lists are guarded and handed out as copies.
class RecordingListener : public ITTSFileManagerListener {
 public:
  struct Bytes {
    uint64_t index = 0;
    uint64_t file_size = 0;
    bool eof = false;
    bool local = false;
    bool on_file_looper = false;
    // Compares all five fields, the looper included, so one EXPECT_EQ on a report also checks the
    // thread it arrived on.
    bool operator==(const Bytes&) const = default;
  };
  struct End {
    TTSErrorType type = TTSErrorType::kServerEOF;
    int32_t status = 0;
    std::string message;
    bool on_main_looper = false;
  };

  void OnReceivedBytesInfo(const std::string& session_id,
                           uint64_t index,
                           uint64_t file_size,
                           bool is_eof,
                           bool is_local_file) override {
    // The hook runs before the mutex is taken, so it may call the manager, or read this listener,
    // without blocking on it.
    if (on_bytes)
      on_bytes(session_id, file_size);
    std::lock_guard lock(mutex_);
    bytes_.push_back(
        {session_id,
         {index, file_size, is_eof, is_local_file, OnFileLooper()}});
  }
  void OnFileEOF(const std::string& session_id,
                 TTSErrorType error_type,
                 int32_t status,
                 const std::string& message) override {
    if (on_end)
      on_end(session_id);
    std::lock_guard lock(mutex_);
    ends_.push_back(
        {session_id, {error_type, status, message, OnMainLooper()}});
  }

  // Keeps the order of arrival, which lets the cases compare whole sequences.
  std::vector<Bytes> BytesOf(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    std::vector<Bytes> found;
    for (const auto& [id, bytes] : bytes_) {
      if (id == session_id)
        found.push_back(bytes);
    }
    return found;
  }
  std::vector<End> EndsOf(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    std::vector<End> found;
    for (const auto& [id, end] : ends_) {
      if (id == session_id)
        found.push_back(end);
    }
    return found;
  }

  // Set before the listener is registered; called on the listener's looper.
  std::function<void(const std::string&, uint64_t)> on_bytes;
  // Like on_bytes it is read without the lock, so it must not change once reports can arrive.
  std::function<void(const std::string&)> on_end;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Bytes>> bytes_;
  std::vector<std::pair<std::string, End>> ends_;
};

// Counts the blocks it hands out: a shared object's control block stays
// while a weak reference to it does.
template <typename T>
struct CountingAllocator {
  using value_type = T;
  explicit CountingAllocator(std::atomic<int>* blocks) : blocks(blocks) {}
  // allocate_shared converts the allocator to one for its own internal block type. The copy has to
  // point at the same counter, or that block would go uncounted.
  template <typename U>
  CountingAllocator(const CountingAllocator<U>& other)  // NOLINT
      : blocks(other.blocks) {}
  T* allocate(size_t n) {
    // Counts blocks, not bytes: one allocate call adds one, whatever n is.
    ++*blocks;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    --*blocks;
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const CountingAllocator<U>& other) const {
    return blocks == other.blocks;
  }
  std::atomic<int>* blocks;
};

// The manager outlives each case, so whatever a case adds to it, sessions and listeners alike, has
// to be taken out again before the next one.
class TTSFileManagerTest : public TTSFileCacheTest {
 protected:
  void SetUp() override {
    TTSFileCacheTest::SetUp();
    // A fatal failure in the base SetUp does not leave this function by itself. Returning here
    // keeps manager_ null, which TearDown checks.
    if (HasFatalFailure())
      return;
    manager_ = TTSFileManager::GetInstance();
    listener_ = std::make_shared<RecordingListener>();
    ASSERT_TRUE(manager_->AddFileListener(listener_));
    // Adding a listener is only posted; without this wait the first report of a case could come
    // before the listener is in the list.
    Settle();
  }
  void TearDown() override {
    if (manager_) {
      // Sessions that the case already deleted, or never managed to open, are harmless here, as
      // deleting an unknown id just returns true.
      for (const std::string& id : sessions_)
        OnMain([&] { manager_->DeleteFile(id); });
      manager_->RemoveFileListener(listener_.get());
      // Lets the posted deletions and the listener's removal run while the fixture is still in
      // place.
      Settle();
    }
    TTSFileCacheTest::TearDown();
  }

  // A session id of this case; the manager is the process's, so ids differ
  // from case to case.
  std::string NewSession() {
    // The running number makes ids unique within a case, and the test name makes them unique
    // between cases, for example "tts-file-manager-QueriesFollowTheFirstBuffer-1".
    const std::string id =
        std::string("tts-file-manager-") +
        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
        std::to_string(sessions_.size() + 1);
    sessions_.push_back(id);
    return id;
  }
  bool Init(const std::string& id, const TTSUserConfig& config) {
    return FromMain(
        [&] { return manager_->InitFileContext(id, kVoice, kSource, config); });
  }
  // Writes all the buffers within one OnFile call, since WriteFile refuses other threads. The
  // expectation holds even for a closed file, because the manager's true only means that the
  // buffer was handed on.
  void Write(const std::string& id, int buffers) {
    OnFile([&] {
      for (int i = 0; i < buffers; ++i) {
        EXPECT_TRUE(manager_->WriteFile(id, TTSPcm(3200, i), kPcmCodec, 16000,
                                        1, 2, 0));
      }
    });
  }
  // As the session manager hands work over: posted to the file looper.
  void PostWrite(const std::string& id) {
    // Returns without waiting and does not check the answer, so cases can queue work behind a held
    // looper or write while another thread reads.
    file_looper_->PostTask(FROM_HERE, [this, id] {
      manager_->WriteFile(id, TTSPcm(3200), kPcmCodec, 16000, 1, 2, 0);
    });
  }
  void End(const std::string& id,
           int32_t error_type,
           int32_t status,
           const std::string& message = "") {
    OnFile([&] {
      EXPECT_TRUE(manager_->FileEOF(id, error_type, status, message));
    });
    // The end reaches listeners on the main looper, later than the call on the file looper, so it
    // is waited for here.
    Settle();
  }

  TTSFileManager* manager_ = nullptr;
  std::shared_ptr<RecordingListener> listener_;
  std::vector<std::string> sessions_;
};

// The caller's error type, status and message must arrive unchanged, and only status 0 makes the
// file finished. A failed end still reports its bytes and keeps its time length.
TEST_F(TTSFileManagerTest, StreamReachesListenersWithTheCallersEnd) {
  struct Row {
    const char* name;
    int32_t error_type;
    int32_t status;
    const char* message;
    bool finished;
  };
  const Row rows[] = {
      {"server end", 2, 0, "", true},
      {"server error", 2, 200, "server error", false},
      {"first frame timeout", 5, 401, "first frame timeout", false},
      {"close timeout", 5, 403, "close timeout", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = NewSession();
    // Each row has its own text and so its own file. With a shared text, the finished file of the
    // first row would be found again by the next.
    ASSERT_TRUE(Init(id, Config(std::string("road ") + row.name)));
    Write(id, 3);
    End(id, row.error_type, row.status, row.message);

    const auto bytes = listener_->BytesOf(id);
    // Three buffers give three reports, and the end gives a fourth.
    ASSERT_EQ(bytes.size(), 4u);
    for (uint64_t i = 0; i < 3; ++i) {
      // The header is counted once, so the sizes run 3244, 6444, 9644 with indexes 0, 1 and 2.
      EXPECT_EQ(bytes[i], (RecordingListener::Bytes{i, 44 + 3200 * (i + 1),
                                                    false, false, true}));
    }
    // At the end, the index is the number of buffers written and the size has not changed since
    // the last one.
    EXPECT_EQ(bytes[3], (RecordingListener::Bytes{3, 9644, true, false, true}));
    const auto ends = listener_->EndsOf(id);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(static_cast<int32_t>(ends[0].type), row.error_type);
    EXPECT_EQ(ends[0].status, row.status);
    EXPECT_EQ(ends[0].message, row.message);
    EXPECT_TRUE(ends[0].on_main_looper);
    EXPECT_EQ(FromMain([&] { return manager_->FileIsFinished(id); }),
              row.finished);
    // 9600 bytes of audio at 32000 bytes a second make 300 ms; the header is not counted.
    EXPECT_EQ(FromMain([&] { return manager_->GetCurrentTimeLength(id); }),
              300u);
  }
}

// Covers the two ways of treating a call from the wrong looper: WriteFile refuses it, CloseFile
// and FileEOF post themselves.
TEST_F(TTSFileManagerTest, FileWorkFromTheMainLooperRunsOnTheFileLooper) {
  const std::string id = NewSession();
  ASSERT_TRUE(Init(id, Config("from main")));

  // A buffer cannot be posted on its own: it would overtake the ones the
  // session manager already posted.
  EXPECT_FALSE(FromMain([&] {
    return manager_->WriteFile(id, TTSPcm(3200), kPcmCodec, 16000, 1, 2, 0);
  }));
  EXPECT_EQ(
      LogCount("write file must run on the file looper! session_id = " + id),
      1u);
  // The refused buffer left no trace, so the next one is still the first frame and will bring the
  // header.
  EXPECT_TRUE(FromMain([&] { return manager_->IsFirstFrame(id); }));

  Write(id, 2);
  EXPECT_TRUE(FromMain([&] { return manager_->CloseFile(id); }));
  Settle();
  EXPECT_EQ(LogCount("close file, session_id = " + id), 1u);
  // The count is taken before the write and compared afterwards, so earlier lines of the same text
  // do not matter.
  const size_t not_open =
      LogCount("write next buffer failed! file output stream not open!");
  Write(id, 1);
  EXPECT_EQ(LogCount("write next buffer failed! file output stream not open!"),
            not_open + 1)
      << "the close ran before the next buffer";

  // The file is already closed at this point, yet the end must still reach the listener, with its
  // bytes report marked as the last.
  EXPECT_TRUE(FromMain(
      [&] { return manager_->FileEOF(id, 5, 402, "inter frame timeout"); }));
  Settle();
  const auto ends = listener_->EndsOf(id);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].type, TTSErrorType::kHandlerEOF);
  EXPECT_EQ(ends[0].status, 402);
  ASSERT_FALSE(listener_->BytesOf(id).empty());
  EXPECT_TRUE(listener_->BytesOf(id).back().eof);
}

TEST_F(TTSFileManagerTest, SecondContextForASessionIsRefused) {
  const std::string id = NewSession();
  ASSERT_TRUE(Init(id, Config("first")));
  Write(id, 1);
  EXPECT_FALSE(Init(id, Config("second")));
  EXPECT_EQ(
      LogCount("init file context failed! already exist, session_id = " + id),
      1u);
  // Size and path still belong to the first context, so the refused call did not replace the file:
  // 44 + 3200 = 3244.
  EXPECT_EQ(FromMain([&] { return manager_->GetFileSize(id); }), 3244u);
  EXPECT_EQ(FromMain([&] { return manager_->GetURI(id); }),
            ContentPath(Config("first")) + ".wav");
}

// DeleteFile returns before the entry leaves the map, and until then the id cannot be used again.
TEST_F(TTSFileManagerTest, SessionIdIsTakenUntilTheDeletionRan) {
  const std::string id = NewSession();
  const TTSUserConfig config = Config("taken");
  ASSERT_TRUE(Init(id, config));
  Write(id, 1);
  {
    // Held, so that the deletion cannot have run before the second look.
    base::threading::test::LooperHold hold(file_looper_);
    // Both calls run back to back on the main looper while the file looper is held, so the entry
    // is certain to be there for the second.
    EXPECT_FALSE(FromMain([&] {
      manager_->DeleteFile(id);
      return manager_->InitFileContext(id, kVoice, kSource, config);
    }));
  }
  Settle();
  // The stream had no end, so the file counts as unfinished and the deletion takes it off the
  // disk.
  EXPECT_FALSE(std::filesystem::exists(ContentPath(config) + ".wav"));
  ASSERT_TRUE(Init(id, config));
  // The same id and text start from nothing: first frame again and size 0, not the 3244 bytes of
  // the deleted file.
  EXPECT_TRUE(FromMain([&] { return manager_->IsFirstFrame(id); }));
  EXPECT_EQ(FromMain([&] { return manager_->GetFileSize(id); }), 0u);
}

// A file stays on disk only if its end got through before the deletion. An end that waits behind
// the deletion mark must not complete the file.
TEST_F(TTSFileManagerTest, DeleteFileAgainstTheEndOfTheStream) {
  enum class When { kEndWritten, kEndQueued, kEndBehindTheDeletion };
  struct Row {
    const char* name;
    When when;
    bool kept;
  };
  const Row rows[] = {
      {"end already written", When::kEndWritten, true},
      {"end queued before the deletion", When::kEndQueued, true},
      {"deletion before the end", When::kEndBehindTheDeletion, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = NewSession();
    const TTSUserConfig config = Config(std::string("delete ") + row.name);
    const std::string wav = ContentPath(config) + ".wav";
    ASSERT_TRUE(Init(id, config));
    Write(id, 2);
    if (row.when == When::kEndWritten) {
      End(id, 2, 0);
      OnMain([&] { EXPECT_TRUE(manager_->DeleteFile(id)); });
    } else {
      const bool end_first = row.when == When::kEndQueued;
      base::threading::test::LooperHold gate(file_looper_, [&] {
        if (end_first)
          manager_->FileEOF(id, 2, 0, "");
      });
      // The gate holds the file looper, so this buffer and this end are still waiting when
      // DeleteFile marks the session from the main looper. When they run, they must do nothing.
      if (!end_first) {
        PostWrite(id);
        file_looper_->PostTask(FROM_HERE,
                               [this, id] { manager_->FileEOF(id, 2, 0, ""); });
      }
      OnMain([&] { EXPECT_TRUE(manager_->DeleteFile(id)); });
      gate.Release();
    }
    Settle();

    EXPECT_EQ(std::filesystem::exists(wav), row.kept);
    // 200 matches the length of the two buffers in milliseconds: 6400 bytes at 32 bytes per ms.
    EXPECT_EQ(RecordOf(wav), row.kept ? 200 : -1);
    // The callback belongs to removing a file from disk, so a finished file that is kept must not
    // log it.
    EXPECT_EQ(
        LogCount("delete file callback, session_id = " + id + ", result = 0"),
        row.kept ? 0u : 1u);
    EXPECT_EQ(LogCount("delete file, session_id = " + id), 1u);
    EXPECT_EQ(FromMain([&] { return manager_->GetURI(id); }), "")
        << "the session left the map";
    if (!row.kept) {
      // The two reports are those of the buffers written before the gate; the queued buffer and
      // end added none.
      EXPECT_TRUE(listener_->EndsOf(id).empty());
      EXPECT_EQ(listener_->BytesOf(id).size(), 2u)
          << "nothing queued was written";
    }
  }
}

// Pairs each call with its default answer and its log line. Every call is made from the main
// looper, so it also shows that WriteFile checks the session before the looper.
TEST_F(TTSFileManagerTest, UnknownSessionAnswersDefaults) {
  const std::string id = "tts-file-manager-unknown";
  struct Row {
    std::string line;
    std::function<std::string()> call;
    std::string answer;
  };
  TTSFileManager* m = manager_;
  // The order of rows matters. LogCount finds text within a line, and "file no exist, session_id =
  // " also occurs in the GetURI line, so the FileIsFinished row must be checked before the GetURI
  // row adds a second match.
  const Row rows[] = {
      {"write file failed! no exist, session_id = " + id + ", length = 3",
       [&] {
         return std::to_string(m->WriteFile(id, "abc", 0, 16000, 1, 2, 0));
       },
       "0"},
      {"file eof failed! no exist, session_id = " + id +
           ", status = 7, msg = x",
       [&] { return std::to_string(m->FileEOF(id, 2, 7, "x")); }, "0"},
      // The service's end message stays on its line.
      {"file eof failed! no exist, session_id = " + id +
           ", status = 7, msg = bad\\n[E] forged",
       [&] { return std::to_string(m->FileEOF(id, 2, 7, "bad\n[E] forged")); },
       "0"},
      {"sensitive file failed! no exist, session_id = " + id,
       [&] { return std::to_string(m->SetFileSensitiveFlag(id, true)); }, "0"},
      {"close file failed! no exist, session_id = " + id,
       [&] { return std::to_string(m->CloseFile(id)); }, "0"},
      {"file no exist, session_id = " + id,
       [&] { return std::to_string(m->FileIsFinished(id)); }, "0"},
      {"is first frame failed! no exist, session_id = " + id,
       [&] { return std::to_string(m->IsFirstFrame(id)); }, "0"},
      {"get codec type failed! no exist, session_id = " + id,
       [&] { return std::to_string(m->GetCodecType(id)); }, "-1"},
      {"get file header size no exist, session_id = " + id,
       [&] { return std::to_string(m->GetFileHeaderSize(id)); }, "0"},
      {"get file size failed! no exist, session_id = " + id,
       [&] { return std::to_string(m->GetFileSize(id)); }, "0"},
      {"get time length failed! no exist, session_id = " + id,
       [&] { return std::to_string(m->GetCurrentTimeLength(id)); }, "0"},
      {"get uri failed! file no exist, session_id = " + id,
       [&] { return m->GetURI(id); }, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(FromMain(row.call), row.answer);
    EXPECT_EQ(LogCount(row.line), 1u);
  }
  // Counting every line that contains the id, before and after, shows that the deletion logs
  // nothing at all, whatever the wording might be.
  const size_t lines = LogCount(id);
  EXPECT_TRUE(FromMain([&] { return m->DeleteFile(id); }));
  Settle();
  EXPECT_EQ(LogCount(id), lines) << "an unknown deletion is silent";
}

TEST_F(TTSFileManagerTest, QueriesFollowTheFirstBuffer) {
  const std::string id = NewSession();
  const TTSUserConfig config = Config("queries");
  ASSERT_TRUE(Init(id, config));
  // Joins the answers in a fixed order: first frame, codec, header size, file size, milliseconds,
  // path. One string comparison then covers the whole state.
  auto state = [&] {
    return FromMain([&] {
      return std::to_string(manager_->IsFirstFrame(id)) + " " +
             std::to_string(manager_->GetCodecType(id)) + " " +
             std::to_string(manager_->GetFileHeaderSize(id)) + " " +
             std::to_string(manager_->GetFileSize(id)) + " " +
             std::to_string(manager_->GetCurrentTimeLength(id)) + " " +
             manager_->GetURI(id);
    });
  };
  // Before any buffer the codec is unknown, so the answer is -1 and the path has no extension yet.
  EXPECT_EQ(state(), "1 -1 0 0 0 " + ContentPath(config));
  Write(id, 1);
  // One buffer settles the codec and with it the extension; 3200 bytes and the header make 3244,
  // and the audio lasts 100 ms.
  EXPECT_EQ(state(), "0 0 44 3244 100 " + ContentPath(config) + ".wav");
}

// The list does not filter duplicates, so each entry gets its own call, yet a single removal takes
// out every entry of that listener.
TEST_F(TTSFileManagerTest, ListenerAddedTwiceHearsTwiceUntilRemoved) {
  auto twice = std::make_shared<RecordingListener>();
  manager_->AddFileListener(twice);
  manager_->AddFileListener(twice);
  Settle();
  const std::string id = NewSession();
  ASSERT_TRUE(Init(id, Config("twice")));
  Write(id, 1);
  EXPECT_EQ(twice->BytesOf(id).size(), 2u);
  EXPECT_EQ(listener_->BytesOf(id).size(), 1u);

  manager_->RemoveFileListener(twice.get());
  Settle();
  Write(id, 1);
  // Two reports came from the first buffer and none from the second, while the fixture's listener
  // heard both.
  EXPECT_EQ(twice->BytesOf(id).size(), 2u) << "both entries went";
  EXPECT_EQ(listener_->BytesOf(id).size(), 2u);
}

TEST_F(TTSFileManagerTest, ExpiredListenerIsSkippedThenSwept) {
  std::atomic<int> blocks{0};
  // Object and control block share one allocation here, so the counter stays at 1 until the last
  // weak reference is gone, even after the listener itself is destroyed.
  auto gone = std::allocate_shared<RecordingListener>(
      CountingAllocator<RecordingListener>(&blocks));
  manager_->AddFileListener(gone);
  Settle();
  gone.reset();
  EXPECT_EQ(blocks.load(), 1) << "the list still holds a weak reference";

  const std::string id = NewSession();
  ASSERT_TRUE(Init(id, Config("expired")));
  Write(id, 1);
  End(id, 2, 0);
  // One buffer and one end make two reports: the expired entry did not stop the walk for the live
  // listener.
  EXPECT_EQ(listener_->BytesOf(id).size(), 2u);
  EXPECT_EQ(listener_->EndsOf(id).size(), 1u);

  // Any removal sweeps the expired entries.
  RecordingListener other;
  // This listener was never added and only lends its address, so whatever leaves the list does so
  // because it expired.
  manager_->RemoveFileListener(&other);
  Settle();
  EXPECT_EQ(blocks.load(), 0);
}

TEST_F(TTSFileManagerTest, NotifyLocalFileBytesInfoReportsTheWholeFile) {
  const TTSUserConfig config = Config("local");
  const std::string first = NewSession();
  ASSERT_TRUE(Init(first, config));
  Write(first, 10);
  End(first, 2, 0);
  // The stream ended with status 0, so this removes the session but leaves the file for the next
  // one.
  OnMain([&] { manager_->DeleteFile(first); });
  Settle();

  const std::string id = NewSession();
  ASSERT_TRUE(Init(id, config));
  // A new session for the same text finds the complete file and is finished without a single
  // write.
  EXPECT_TRUE(FromMain([&] { return manager_->FileIsFinished(id); }));
  OnMain([&] { manager_->NotifyLocalFileBytesInfo(id); });
  Settle();
  // The report is the only one for this session and carries the whole file: 44 + 10 * 3200 =
  // 32044, with index 0.
  EXPECT_EQ(
      listener_->BytesOf(id),
      (std::vector<RecordingListener::Bytes>{{0, 32044, true, true, true}}));

  const std::string unknown = "tts-file-manager-local-unknown";
  OnMain([&] { manager_->NotifyLocalFileBytesInfo(unknown); });
  Settle();
  // An unknown session is still reported as a complete local file, of size 0; the failed size
  // query leaves the log line checked below.
  EXPECT_EQ(listener_->BytesOf(unknown),
            (std::vector<RecordingListener::Bytes>{{0, 0, true, true, true}}));
  EXPECT_EQ(LogCount("get file size failed! no exist, session_id = " + unknown),
            1u);
}

TEST_F(TTSFileManagerTest, WithoutAUserNoContextIsMade) {
  SignOut();
  // Listing the names before and after shows that the refused session wrote nothing into the
  // working directory.
  const std::vector<std::string> before = CacheNamesInWorkingDir();
  const std::string id = NewSession();
  EXPECT_FALSE(Init(id, Config("nobody")));
  EXPECT_EQ(
      LogCount("init file context failed! no user directory, session_id = " +
               id),
      1u);
  EXPECT_EQ(FromMain([&] { return manager_->GetURI(id); }), "");
  EXPECT_EQ(CacheNamesInWorkingDir(), before);
}

// The manager's mutex is not recursive, so a listener called while it is held would hang on its
// first query. The case passes only if the calls are made outside it.
TEST_F(TTSFileManagerTest, ListenersMayCallTheManagerBack) {
  const std::string id = NewSession();
  auto caller = std::make_shared<RecordingListener>();
  std::vector<std::pair<uint64_t, uint64_t>> sizes;  // reported, read back
  std::vector<bool> finished;
  // The hook catches local variables by reference and so must not be called after the test ends;
  // the removal and Settle below see to that.
  caller->on_bytes = [&](const std::string& session, uint64_t size) {
    if (session == id)
      sizes.emplace_back(size, manager_->GetFileSize(id));
  };
  caller->on_end = [&](const std::string& session) {
    if (session == id)
      finished.push_back(manager_->FileIsFinished(id));
  };
  manager_->AddFileListener(caller);
  Settle();
  ASSERT_TRUE(Init(id, Config("call back")));
  Write(id, 2);
  End(id, 2, 0);
  manager_->RemoveFileListener(caller.get());
  Settle();
  // Both numbers of each pair agree because the report runs on the file looper, where no further
  // buffer can be written in the meantime. The third pair is the end, with the size unchanged.
  EXPECT_EQ(sizes, (std::vector<std::pair<uint64_t, uint64_t>>{
                       {3244, 3244}, {6444, 6444}, {6444, 6444}}));
  // By the time listeners hear of the end, the file already answers as finished.
  EXPECT_EQ(finished, std::vector<bool>{true});
}

// The reader asks without pause while the file grows and other sessions come and go in the map.
// The size it sees may stand still but must not go back.
TEST_F(TTSFileManagerTest, QueriesFromAnotherThreadWhileTheFileIsWritten) {
  const std::string id = NewSession();
  ASSERT_TRUE(Init(id, Config("raced")));
  std::atomic<bool> stop{false};
  std::atomic<bool> shrank{false};
  std::atomic<uint64_t> reads{0};
  // As the player's decoding thread asks while the file looper writes.
  std::thread reader([&] {
    // Starts at 0, the size of a file without buffers, so the first answer cannot count as
    // shrinking.
    uint64_t last = 0;
    while (!stop.load()) {
      const uint64_t size = manager_->GetFileSize(id);
      if (size < last)
        shrank = true;
      last = size;
      manager_->GetCurrentTimeLength(id);
      manager_->FileIsFinished(id);
      manager_->GetCodecType(id);
      manager_->GetFileHeaderSize(id);
      manager_->GetURI(id);
      ++reads;
    }
  });
  for (int i = 0; i < 20; ++i)
    PostWrite(id);
  file_looper_->PostTask(FROM_HERE,
                         [this, id] { manager_->FileEOF(id, 2, 0, ""); });
  // Meanwhile the map changes under the reader.
  for (int i = 0; i < 5; ++i) {
    // Each round adds and erases a map entry, so the lookups of the reader run against a map that
    // is changing.
    const std::string other = NewSession();
    ASSERT_TRUE(Init(other, Config("other " + std::to_string(i))));
    OnMain([&] { manager_->DeleteFile(other); });
  }
  Settle();
  // The reader may not have had a turn yet; without this wait the case could pass without a single
  // query having been made.
  ASSERT_TRUE(
      base::threading::test::WaitUntil([&] { return reads.load() > 0; }));
  stop = true;
  reader.join();
  EXPECT_FALSE(shrank.load());
  // 44 + 20 * 3200 = 64044: no buffer was lost or written twice while the queries ran.
  EXPECT_EQ(FromMain([&] { return manager_->GetFileSize(id); }),
            44u + 20u * 3200u);
  EXPECT_EQ(listener_->EndsOf(id).size(), 1u);
}

}  // namespace
}  // namespace tts_file_manager_test
}  // namespace kevda::test
