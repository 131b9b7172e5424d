#include "kevda/services/media/resource_loader.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "kevda/services/media/resource_loader_fixture_for_test.h"

namespace kevda::test {
namespace resource_loader_test {
namespace {

using base::threading::LooperThread;

class ResourceLoaderTest : public TTSSessionFileTest {
 protected:
  // A loader on `session_id` whose clock is the case's own and whose events
  // go to `events_`.
  std::shared_ptr<ResourceLoader> MakeLoader(const std::string& session_id) {
    auto loader = std::make_shared<ResourceLoader>(
        session_id, [this] { return now_ms_.load(); });
    OnMain([&] {
      loader->SetErrorHandler([this](const std::string& id, TTSErrorCode code,
                                     const std::string& message) {
        events_.Add({id, "loader", code, message});
      });
    });
    return loader;
  }

  // One progress report, on the main looper as the player manager's tick
  // gives it.
  void Progress(const std::shared_ptr<ResourceLoader>& loader,
                float speed,
                int64_t position_ms) {
    OnMain([&] { loader->UpdatePlayProgress(speed, position_ms); });
  }

  // Reads until the loader has nothing more for now; the bytes read.
  static std::string Drain(const std::shared_ptr<ResourceLoader>& loader,
                           uint64_t request_id) {
    std::string out;
    for (;;) {
      const ReadResult result = loader->Read(request_id, 100000);
      if (result.status != ReadResult::kSuccess)
        return out;
      out.append(reinterpret_cast<const char*>(result.data), result.size);
    }
  }

  // Starts a lack of data with the player 100 ms before the end of what is
  // written: a report at `end - 110`, then one 10 ms further (a stall).
  // Returns the position of the stall.
  int64_t StartLack(const std::shared_ptr<ResourceLoader>& loader,
                    const std::string& session_id) {
    const int64_t stall = static_cast<int64_t>(TimeLengthOf(session_id)) - 100;
    Progress(loader, 1.0f, stall - 10);
    Progress(loader, 1.0f, stall);
    return stall;
  }

  std::atomic<uint64_t> now_ms_{1'000'000};
  TTSEventRecord events_;
};

TEST_F(ResourceLoaderTest, ReadsFollowTheGrowingFileAndEndWithIt) {
  const std::string id = "s_read";
  StartSession(id, "read");
  WritePcm(id, 1000);  // 32000 bytes behind the header
  auto loader = MakeLoader(id);
  ASSERT_TRUE(loader->Open(1, UriOf(id)));
  EXPECT_EQ(loader->GetFileHeaderSize(), 44u);

  // Each step: what is written before it, the size asked, the status and
  // size the read gives.
  struct Step {
    uint32_t write_ms;
    bool end;
    bool own_buffer;
    uint64_t ask;
    int32_t status;
    uint64_t size;
  };
  const Step steps[] = {
      // Asked for more than is written: only what is written.
      {0, false, false, 100000, ReadResult::kSuccess, 32044},
      // At the end of a growing file: nothing yet.
      {0, false, false, 100000, ReadResult::kTryAgain, 0},
      // 64000 bytes more: the loader's buffer caps a read at 32768.
      {2000, false, false, 100000, ReadResult::kSuccess, 32768},
      {0, false, true, 10, ReadResult::kSuccess, 10},
      {0, false, false, 100000, ReadResult::kSuccess, 64000 - 32768 - 10},
      {0, false, false, 16384, ReadResult::kTryAgain, 0},
      // The same place once the stream has ended: its end.
      {0, true, false, 16384, ReadResult::kEndOfStream, 0},
  };
  std::string read;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    if (step.write_ms > 0)
      WritePcm(id, step.write_ms);
    if (step.end) {
      EXPECT_FALSE(loader->IsEndOfStream(1));
      EndSession(id);
    }
    char own[64];
    const ReadResult result = step.own_buffer ? loader->Read(1, own, step.ask)
                                              : loader->Read(1, step.ask);
    EXPECT_EQ(result.status, step.status);
    EXPECT_EQ(result.size, step.size);
    if (result.status == ReadResult::kSuccess) {
      ASSERT_NE(result.data, nullptr);
      EXPECT_EQ(result.data, step.own_buffer
                                 ? reinterpret_cast<const uint8_t*>(own)
                                 : result.data);
      read.append(reinterpret_cast<const char*>(result.data), result.size);
    } else {
      EXPECT_EQ(result.data, nullptr);
    }
  }
  EXPECT_TRUE(loader->IsEndOfStream(1));
  EXPECT_EQ(LogCount("[tts resource loader] end of stream: position = 96044 "
                     "downloaded = 96044"),
            1u);

  // What was read is the file, but for the sizes the end patched in.
  const std::string disk = TTSFileBytes(UriOf(id));
  ASSERT_EQ(read.size(), disk.size());
  EXPECT_EQ(read.substr(0, 4), "RIFF");
  EXPECT_EQ(read.substr(8, 32), disk.substr(8, 32));
  EXPECT_EQ(read.substr(44), disk.substr(44));

  // A seek moves the next read.
  EXPECT_EQ(loader->SeekTo(1, 44), 0);
  const ReadResult again = loader->Read(1, 8);
  ASSERT_EQ(again.status, ReadResult::kSuccess);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(again.data), 8),
            disk.substr(44, 8));
  EXPECT_FALSE(loader->IsEndOfStream(1));
}

TEST_F(ResourceLoaderTest, RequestsOpenAndCloseTheFile) {
  const std::string id = "s_open";
  StartSession(id, "open");
  WritePcm(id, 100);
  auto loader = MakeLoader(id);

  // Without a file every operation says so.
  EXPECT_FALSE(loader->Open(7, "/nonexistent/answer.wav"));
  EXPECT_EQ(LogCount("[tts resource loader] open file failed, url: "
                     "/nonexistent/answer.wav, error: No such file or "
                     "directory"),
            1u);
  EXPECT_EQ(loader->Read(7, 100).status, ReadResult::kError);
  EXPECT_EQ(LogCount("no fp"), 1u);
  EXPECT_EQ(loader->SeekTo(7, 0), -1);

  ASSERT_TRUE(loader->Open(8, UriOf(id)));
  EXPECT_EQ(loader->GetResourceInfo().path, UriOf(id));
  // An id never opened is only logged; nor does the failed request close the
  // file the other one reads.
  loader->Close(99);
  EXPECT_EQ(LogCount("[tts resource loader] not contains request id 99"), 1u);
  loader->Close(7);
  EXPECT_EQ(loader->Read(8, 10).status, ReadResult::kSuccess);
  // The last request closes it.
  loader->Close(8);
  EXPECT_EQ(loader->Read(8, 10).status, ReadResult::kError);
  loader->Close(8);
  EXPECT_EQ(LogCount("[tts resource loader] not contains request id 8"), 1u);
}

TEST_F(ResourceLoaderTest, ContentTypeAndInfoFollowTheCacheFile) {
  struct Case {
    const char* name;
    int32_t codec;  // -1: nothing written yet
    const char* type;
  };
  const Case cases[] = {
      {"none", -1, "audio/wav"},
      {"pcm", static_cast<int32_t>(kPcmCodec), "audio/wav"},
      {"aac", static_cast<int32_t>(kAacCodec), "audio/aac"},
  };
  const std::string aac = MakeAac();
  ASSERT_FALSE(aac.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("s_type_") + c.name;
    StartSession(id, c.name);
    if (c.codec == static_cast<int32_t>(kPcmCodec))
      WritePcm(id, 100);
    else if (c.codec == static_cast<int32_t>(kAacCodec))
      WriteBytes(id, aac, kAacCodec, 1000);
    auto loader = MakeLoader(id);
    EXPECT_EQ(loader->ContentType(), c.type);
    EXPECT_EQ(LogCount(std::string("resource content type: ") + c.type +
                       " of codec type: " + std::to_string(c.codec)),
              1u);
    EXPECT_EQ(loader->content_length(), -1);

    const MediaResourceLoader::ResourceInfo info = loader->GetResourceInfo();
    EXPECT_EQ(info.path, UriOf(id));
    EXPECT_EQ(info.loaded_bytes, FileSizeOf(id));
    EXPECT_FALSE(info.finished);
  }
}

TEST_F(ResourceLoaderTest, EachLackHoldsReadsUntilMoreAudioIsAhead) {
  const std::string id = "s_hold";
  StartSession(id, "hold");
  WritePcm(id, 1000);
  auto loader = MakeLoader(id);
  ASSERT_TRUE(loader->Open(1, UriOf(id)));
  Drain(loader, 1);

  // The lack's number and the milliseconds that must be buffered ahead of
  // the player before reads go on.
  struct Row {
    int32_t lack;
    int64_t threshold;
  };
  const Row rows[] = {{1, 2000}, {2, 3000}, {3, 5000}, {4, 5000}};
  for (const Row& row : rows) {
    SCOPED_TRACE("lack " + std::to_string(row.lack));
    const int64_t stall = StartLack(loader, id);
    ASSERT_TRUE(loader->lacking());
    EXPECT_EQ(loader->lack_count(), row.lack);

    // 100 ms short of the threshold: held although bytes are there.
    WritePcm(id, static_cast<uint32_t>(row.threshold - 200));
    EXPECT_EQ(static_cast<int64_t>(TimeLengthOf(id)) - stall,
              row.threshold - 100);
    EXPECT_EQ(loader->Read(1, 100).status, ReadResult::kTryAgain);
    WritePcm(id, 100);
    EXPECT_EQ(loader->Read(1, 100).status, ReadResult::kSuccess);
    Drain(loader, 1);

    // The player moves on at its pace: the lack ends.
    Progress(loader, 1.0f, stall + 100);
    EXPECT_FALSE(loader->lacking());
  }
  std::vector<int32_t> expected;
  for (size_t i = 0; i < std::size(rows); ++i) {
    expected.push_back(kTTSResourceLoaderLackStart);
    expected.push_back(kTTSResourceLoaderLackStop);
  }
  EXPECT_EQ(events_.LoaderCodes(id), expected);
  EXPECT_EQ(LogCount("[tts resource loader] lack of data occurs in "), 4u);
  EXPECT_EQ(LogCount("lack_time = 4"), 1u);
  EXPECT_EQ(LogCount("[tts resource loader] fire event: 300, msg = resource "
                     "loader lack start"),
            4u);

  // The end of the stream lifts the hold at once, and the next report ends
  // the lack though the player still stands.
  const int64_t stall = StartLack(loader, id);
  WritePcm(id, 100);
  EXPECT_EQ(loader->Read(1, 100).status, ReadResult::kTryAgain);
  EndSession(id);
  EXPECT_EQ(loader->Read(1, 100).status, ReadResult::kSuccess);
  Progress(loader, 1.0f, stall);
  EXPECT_FALSE(loader->lacking());
  EXPECT_EQ(LogCount("is_file_finished = 1"), 1u);
  EXPECT_EQ(events_.LoaderCodes(id).size(), 2 * std::size(rows) + 2);
  EXPECT_EQ(events_.LoaderCodes(id).back(), kTTSResourceLoaderLackStop);
}

TEST_F(ResourceLoaderTest, ALackLongerThanSpeedTimesTenSecondsIsReportedOnce) {
  struct Row {
    float speed;
    uint64_t limit_ms;
  };
  const Row rows[] = {{1.0f, 10000}, {2.0f, 20000}, {0.5f, 5000}};
  for (const Row& row : rows) {
    SCOPED_TRACE("speed " + std::to_string(row.speed));
    const std::string id = "s_timeout_" + std::to_string(row.limit_ms);
    StartSession(id, id);
    WritePcm(id, 1000);
    auto loader = MakeLoader(id);
    // 10 ms in a tick is a stall at each speed, 50 ms ahead too little.
    Progress(loader, row.speed, 940);
    Progress(loader, row.speed, 950);
    ASSERT_TRUE(loader->lacking());

    now_ms_ += row.limit_ms;
    Progress(loader, row.speed, 950);
    EXPECT_EQ(events_.LoaderCodes(id),
              std::vector<int32_t>{kTTSResourceLoaderLackStart});
    now_ms_ += 1;
    Progress(loader, row.speed, 950);
    now_ms_ += 5000;
    Progress(loader, row.speed, 950);
    EXPECT_EQ(LogCount("[tts resource loader] lack of data timeout: " +
                       std::to_string(row.limit_ms + 1)),
              1u);

    // Once the lack ends, the next one may be reported again.
    Progress(loader, row.speed, 1950);
    Progress(loader, row.speed, 1950);
    now_ms_ += row.limit_ms + 1;
    Progress(loader, row.speed, 1950);
    EXPECT_EQ(events_.LoaderCodes(id),
              (std::vector<int32_t>{
                  kTTSResourceLoaderLackStart, kTTSResourceLoaderLackTimeout,
                  kTTSResourceLoaderLackStop, kTTSResourceLoaderLackStart,
                  kTTSResourceLoaderLackTimeout}));
    EXPECT_EQ(loader->lack_count(), 2);
  }
}

TEST_F(ResourceLoaderTest, OnlyAStallWithLittleAudioAheadStartsALack) {
  const std::string id = "s_stall";
  StartSession(id, "stall");
  WritePcm(id, 1000);
  ASSERT_EQ(TimeLengthOf(id), 1000u);
  // Two reports in a row; the file holds 1000 ms.
  struct Row {
    const char* name;
    float speed;
    int64_t first;
    int64_t second;
    bool lack;
  };
  const Row rows[] = {
      {"plenty ahead", 1.0f, 500, 510, false},
      {"190 ms ahead", 1.0f, 800, 810, true},
      {"200 ms ahead", 1.0f, 790, 800, false},
      {"half a tick is no stall", 1.0f, 900, 950, false},
      {"just under half a tick", 1.0f, 900, 949, true},
      {"twice the speed, 99 ms", 2.0f, 800, 899, true},
      {"twice the speed, 400 ms ahead", 2.0f, 590, 600, false},
      {"twice the speed, 399 ms ahead", 2.0f, 591, 601, true},
      {"first report at 0", 1.0f, 0, 990, false},
      {"report of 0", 1.0f, 990, 0, false},
      {"player moved back", 1.0f, 995, 990, false},
      {"player past the written audio", 1.0f, 1200, 1200, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto loader = MakeLoader(id);
    Progress(loader, row.speed, row.first);
    Progress(loader, row.speed, row.second);
    EXPECT_EQ(loader->lacking(), row.lack);
    EXPECT_EQ(loader->lack_count(), row.lack ? 1 : 0);
    EXPECT_EQ(loader->last_play_position(), row.second);
  }
  size_t lacks = 0;
  for (const Row& row : rows)
    lacks += row.lack ? 1 : 0;
  EXPECT_EQ(events_.Count(id, "loader", kTTSResourceLoaderLackStart), lacks);
  // Nothing else was raised: no lack ended or lasted.
  EXPECT_EQ(events_.Events().size(), lacks);
}

TEST_F(ResourceLoaderTest, PassesOnTheFileManagersReportsOfItsSession) {
  struct Report {
    uint64_t index;
    uint64_t file_size;
    bool eof;
    bool on_file_looper;
    bool operator==(const Report&) const = default;
  };
  std::mutex mutex;
  std::vector<Report> reports;
  const std::string id = "s_reports";
  StartSession(id, "reports");
  StartSession("s_other", "other");
  auto loader = MakeLoader(id);
  loader->RegisterFileListener();
  loader->SetProgressCallback([&](const std::string& session, uint64_t index,
                                  uint64_t file_size, bool eof) {
    EXPECT_EQ(session, id);
    std::lock_guard<std::mutex> lock(mutex);
    reports.push_back(
        {index, file_size, eof,
         LooperThread::IsCurrentLooper(LooperThread::FileLooper())});
  });
  WritePcm(id, 200);
  WritePcm("s_other", 100);
  EndSession(id);
  OnMain([&] { TTSFileManager::GetInstance()->NotifyLocalFileBytesInfo(id); });
  Settle();
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(reports, (std::vector<Report>{{0, 3244, false, true},
                                            {1, 6444, false, true},
                                            {2, 6444, true, true},
                                            {0, 6444, true, true}}));
  }

  // Removed, and then gone: reports find nobody.
  loader->SetProgressCallback({});
  OnMain([&] { TTSFileManager::GetInstance()->NotifyLocalFileBytesInfo(id); });
  Settle();
  loader.reset();
  OnMain([&] { TTSFileManager::GetInstance()->NotifyLocalFileBytesInfo(id); });
  Settle();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(reports.size(), 4u);
}

}  // namespace
}  // namespace resource_loader_test
}  // namespace kevda::test
