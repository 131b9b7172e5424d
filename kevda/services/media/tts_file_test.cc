/*
 * Drives TTSFile through streaming, ending, reopening, replacing, interrupting and deleting cached
 * speech audio, and checks the bytes on disk, the duration record in the store and the callbacks.
 * A test usually makes a file on the main looper, feeds it buffers on the file looper, ends it,
 * then makes a second file with the same config to see whether the first one's audio counts as
 * complete. That link works because the path follows the config, so tests and table rows use their
 * own config text to stay apart. FileProbe collects callbacks from both loopers under a mutex, and
 * Settle has to run before results that arrive asynchronously are read.
 */
#include "kevda/services/media/tts_file.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "kevda/services/media/tts_file_fixture_for_test.h"

namespace kevda::test {
namespace tts_file_test {
namespace {

using base::threading::LooperThread;

// PCM ends up as a .wav with a 44-byte header and takes its duration from the sample format; AAC
// ends up as a raw .aac and takes the duration passed with the buffer.
constexpr int32_t kPcmCodec = 0;
constexpr int32_t kAacCodec = 3;

// What a file told its owner, and on which looper.
class FileProbe {
 public:
  // For a buffer, index counts from 0 and file_size includes that buffer. In the eof report index
  // equals the number of buffers written, so ten buffers give 0 to 9 and then 10.
  struct Progress {
    uint64_t file_size = 0;
    uint64_t index = 0;
    bool eof = false;
    bool on_file_looper = false;
  };
  struct End {
    TTSErrorType type = TTSErrorType::kServerEOF;
    int32_t status = 0;
    std::string message;
    bool on_main_looper = false;
  };
  struct Deletion {
    int32_t result = 0;
    bool on_file_looper = false;
  };

  // The callbacks capture this probe, so it has to outlive the file's last callback. The tests
  // declare the probe before the file, which destroys it after their own reference to the file.
  void Attach(TTSFile& file) {
    file.SetReceivedBytesInfoCallback(
        [this](const std::string&, uint64_t size, uint64_t index, bool eof) {
          std::lock_guard lock(mutex_);
          // The looper is tested inside the callback because the answer depends on the calling
          // thread; asked later from the test it would say nothing about the delivery.
          progress_.push_back({size, index, eof, OnLooper(Loop::kFile)});
        });
    file.SetWriteEOFCallback([this](const std::string&, TTSErrorType type,
                                    int32_t status,
                                    const std::string& message) {
      std::lock_guard lock(mutex_);
      ends_.push_back({type, status, message, OnLooper(Loop::kMain)});
    });
    file.SetDeleteFileCallback([this](const std::string&, int32_t result) {
      std::lock_guard lock(mutex_);
      deletions_.push_back({result, OnLooper(Loop::kFile)});
    });
  }

  // Returns a copy taken under the lock, so a test can walk the result while a looper may still be
  // adding reports. The copy does not grow; call again after more work.
  std::vector<Progress> progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  std::vector<End> ends() const {
    std::lock_guard lock(mutex_);
    return ends_;
  }
  std::vector<Deletion> deletions() const {
    std::lock_guard lock(mutex_);
    return deletions_;
  }

 private:
  enum class Loop { kMain, kFile };
  static bool OnLooper(Loop loop) {
    return LooperThread::IsCurrentLooper(loop == Loop::kMain
                                             ? LooperThread::MainLooper()
                                             : LooperThread::FileLooper());
  }

  mutable std::mutex mutex_;
  std::vector<Progress> progress_;
  std::vector<End> ends_;
  std::vector<Deletion> deletions_;
};

class TTSFileTest : public TTSFileCacheTest {
 protected:
  // A file for `config`, made on the main looper as the manager makes it.
  std::shared_ptr<TTSFile> Make(const TTSUserConfig& config,
                                FileProbe* probe = nullptr) {
    auto file = FromMain([&] {
      return std::make_shared<TTSFile>("session-1", kVoice, kSource, config);
    });
    // Attached before the file is handed out, so reports from the first buffer on are caught.
    if (probe)
      probe->Attach(*file);
    return file;
  }
  // The defaults make 100 ms per buffer: 3200 bytes / (16000 * 1 * 2) bytes per second. The
  // duration argument is 0, so time_length() has to come from the format. The fill number i
  // restarts at 0 on each call, which matters when the expected samples are rebuilt.
  void WritePcm(const std::shared_ptr<TTSFile>& file,
                int buffers,
                size_t bytes = 3200,
                int32_t rate = 16000,
                int32_t channels = 1,
                int32_t width = 2) {
    OnFile([&] {
      for (int i = 0; i < buffers; ++i)
        file->WriteFile(TTSPcm(bytes, i), kPcmCodec, rate, channels, width, 0);
    });
  }
  // EOFFile has to run on the file looper, while the end callback arrives on the main looper.
  // Settle lets that callback land before the test reads the probe.
  void End(const std::shared_ptr<TTSFile>& file,
           int32_t status,
           const std::string& message = "",
           TTSErrorType type = TTSErrorType::kServerEOF) {
    OnFile([&] { file->EOFFile(status, message, type); });
    Settle();
  }
  // A complete file of `buffers` PCM buffers of 100 ms for `config`.
  void MakeComplete(const TTSUserConfig& config, int buffers) {
    // No probe is attached here. The local file is released on return, so a later Make with this
    // config has to learn everything from the disk and the store.
    auto file = Make(config);
    WritePcm(file, buffers);
    End(file, 0);
    ASSERT_TRUE(file->is_finished());
  }
  void MakeCompleteAac(const TTSUserConfig& config, const std::string& aac) {
    auto file = Make(config);
    OnFile([&] {
      // A step of size / 4 + 1 cuts the stream into four pieces once it is longer than 12 bytes:
      // 101 bytes give steps of 26, starting at 0, 26, 52 and 78. Four pieces of 250 ms make a
      // record of 1000 ms.
      for (size_t at = 0; at < aac.size(); at += aac.size() / 4 + 1)
        file->WriteFile(aac.substr(at, aac.size() / 4 + 1), kAacCodec, 16000, 1,
                        2, 250);
    });
    End(file, 0);
    ASSERT_TRUE(file->is_finished());
  }
};

TEST_F(TTSFileTest, PcmStreamGrowsBehindAStreamingHeaderAndEndsComplete) {
  const TTSUserConfig config = Config("ten buffers");
  const std::string wav = ContentPath(config) + ".wav";
  FileProbe probe;
  auto file = Make(config, &probe);
  EXPECT_EQ(file->uri(), ContentPath(config));
  EXPECT_TRUE(file->is_first_frame());
  EXPECT_EQ(file->codec_type(), -1);

  WritePcm(file, 1);
  // The extension is added only when the first buffer tells the codec; until then uri() is the
  // bare content path and codec_type() is -1.
  EXPECT_EQ(file->uri(), wav);
  EXPECT_EQ(file->file_size(), 3244u);
  EXPECT_EQ(file->time_length(), 100u);
  EXPECT_EQ(file->GetFileHeaderSize(), 44);
  EXPECT_EQ(std::filesystem::file_size(wav), 3244u);
  // A reader of the growing file sees "no end yet" in both sizes.
  EXPECT_EQ(TTSFileWord(wav, 4), 0xFFFFFFBFu);
  // The two placeholders keep the usual WAV relation, in which the RIFF size is the data size plus
  // 36: 0xFFFFFF9B + 0x24 = 0xFFFFFFBF.
  EXPECT_EQ(TTSFileWord(wav, 40), 0xFFFFFF9Bu);
  EXPECT_EQ(TTSFileWord(wav, 24), 16000u);
  EXPECT_EQ(TTSFileWord(wav, 28), 32000u);
  // Two little-endian 16-bit fields read as one word: block align 2 in the low half, 16 bits per
  // sample in the high half.
  EXPECT_EQ(TTSFileWord(wav, 32), 2u | (16u << 16));  // block align, bits
  EXPECT_EQ(RecordOf(wav), -1) << "no record while the stream grows";

  WritePcm(file, 9);
  End(file, 0);
  EXPECT_EQ(TTSSoxi("-t", wav), "wav");
  EXPECT_EQ(TTSSoxi("-r", wav), "16000");
  EXPECT_EQ(TTSSoxi("-c", wav), "1");
  EXPECT_EQ(TTSSoxi("-b", wav), "16");
  EXPECT_EQ(TTSSoxi("-s", wav), "16000");
  // The end writes the true sizes over the placeholders: ten buffers of 3200 bytes are 32000 bytes
  // of data, and 36 more give the RIFF size.
  EXPECT_EQ(TTSFileWord(wav, 4), 32036u);
  EXPECT_EQ(TTSFileWord(wav, 40), 32000u);
  // The first buffer came from its own WritePcm call and the other nine from a second one that
  // counted from 0 again, so fill 0 is expected twice and the last fill is 8.
  std::string audio = TTSPcm(3200, 0);
  for (int i = 0; i < 9; ++i)
    audio += TTSPcm(3200, i);
  EXPECT_TRUE(TTSFileBytes(wav).substr(44) == audio)
      << "the samples are the buffers in order";
  EXPECT_EQ(RecordOf(wav), 1000);
  EXPECT_TRUE(file->is_finished());

  const auto progress = probe.progress();
  // Ten buffer reports and one report for the end.
  ASSERT_EQ(progress.size(), 11u);
  for (uint64_t i = 0; i < 10; ++i) {
    EXPECT_EQ(progress[i].index, i);
    EXPECT_EQ(progress[i].file_size, 44 + 3200 * (i + 1));
    EXPECT_FALSE(progress[i].eof);
    EXPECT_TRUE(progress[i].on_file_looper);
  }
  EXPECT_EQ(progress[10].index, 10u);
  EXPECT_EQ(progress[10].file_size, 32044u);
  EXPECT_TRUE(progress[10].eof);
  const auto ends = probe.ends();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].status, 0);
  EXPECT_TRUE(ends[0].on_main_looper);

  // The same content read again finds its audio on disk.
  auto again = Make(config);
  EXPECT_TRUE(again->is_finished());
  EXPECT_EQ(again->uri(), wav);
  EXPECT_EQ(again->file_size(), 32044u);
  EXPECT_EQ(again->time_length(), 1000u);
  EXPECT_EQ(again->codec_type(), kPcmCodec);
  // Audio found on disk does not count as a frame of this session's stream, so the flag is still
  // set although the file is finished.
  EXPECT_TRUE(again->is_first_frame());
}

TEST_F(TTSFileTest, PcmFormatsGiveTheirHeaderAndDuration) {
  struct Row {
    int32_t rate;
    int32_t channels;
    int32_t width;
    size_t bytes;
    uint64_t ms;
  };
  // Each row is 100 ms of audio. The last has 4801 bytes at 48000 bytes per second, which is
  // 100.02 ms and is recorded as 100, while the header still carries the full 4801 bytes.
  const Row rows[] = {
      {16000, 1, 2, 3200, 100},
      {48000, 2, 2, 19200, 100},
      {8000, 1, 1, 800, 100},
      {24000, 1, 2, 4801, 100},  // a partial millisecond rounds down
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.rate) + "/" + std::to_string(row.channels) +
                 "/" + std::to_string(row.width));
    const TTSUserConfig config = Config("format " + std::to_string(row.rate));
    const std::string wav = ContentPath(config) + ".wav";
    auto file = Make(config);
    WritePcm(file, 1, row.bytes, row.rate, row.channels, row.width);
    End(file, 0);
    EXPECT_EQ(file->time_length(), row.ms);
    EXPECT_EQ(RecordOf(wav), static_cast<int64_t>(row.ms));
    EXPECT_EQ(TTSSoxi("-r", wav), std::to_string(row.rate));
    EXPECT_EQ(TTSSoxi("-c", wav), std::to_string(row.channels));
    EXPECT_EQ(TTSSoxi("-b", wav), std::to_string(row.width * 8));
    EXPECT_EQ(TTSFileWord(wav, 28),
              static_cast<uint32_t>(row.rate * row.channels * row.width));
    EXPECT_EQ(TTSFileWord(wav, 40), row.bytes);
  }
}

TEST_F(TTSFileTest, PcmBufferWithoutFormatCountsNoTime) {
  struct Row {
    int32_t rate;
    int32_t channels;
    int32_t width;
  };
  // A zero or negative factor would make the bytes per second zero or negative, so no duration can
  // be divided out of it. The buffer then counts 0 ms but its bytes are still written.
  const Row rows[] = {{0, 1, 2}, {16000, 0, 2}, {16000, 1, 0}, {-16000, 1, 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.rate) + "/" + std::to_string(row.channels) +
                 "/" + std::to_string(row.width));
    // The count is taken anew for each row because lines logged by earlier rows remain; the two
    // buffers must add exactly two.
    const size_t lines = LogCount("pcm buffer without format, counted as 0 ms");
    auto file =
        Make(Config("no format " + std::to_string(row.rate) +
                    std::to_string(row.channels) + std::to_string(row.width)));
    WritePcm(file, 2, 3200, row.rate, row.channels, row.width);
    EXPECT_EQ(file->time_length(), 0u);
    EXPECT_EQ(file->file_size(), 44u + 6400u) << "the audio is still kept";
    EXPECT_EQ(LogCount("pcm buffer without format, counted as 0 ms"),
              lines + 2);
  }
}

TEST_F(TTSFileTest, AacStreamIsStoredRaw) {
  const std::string aac = MakeAac();
  // Guards the split below: a very short stream would give fewer than four pieces, and the 1000 ms
  // and five reports expected later would not hold.
  ASSERT_GT(aac.size(), 100u);
  const TTSUserConfig config = Config("aac");
  const std::string path = ContentPath(config) + ".aac";
  FileProbe probe;
  auto file = Make(config, &probe);
  OnFile([&] {
    for (size_t at = 0; at < aac.size(); at += aac.size() / 4 + 1)
      file->WriteFile(aac.substr(at, aac.size() / 4 + 1), kAacCodec, 16000, 1,
                      2, 250);
  });
  End(file, 0);
  EXPECT_EQ(file->uri(), path);
  EXPECT_EQ(file->GetFileHeaderSize(), 0);
  EXPECT_TRUE(TTSFileBytes(path) == aac) << "the buffers, nothing else";
  EXPECT_EQ(TTSToolOutput("ffprobe -v error -show_entries "
                          "stream=codec_name,sample_rate,channels -of "
                          "default=nw=1 " +
                          TTSQuoted(path)),
            "codec_name=aac\nsample_rate=16000\nchannels=1");
  EXPECT_EQ(RecordOf(path), 1000);
  EXPECT_TRUE(file->is_finished());
  const auto progress = probe.progress();
  ASSERT_EQ(progress.size(), 5u);
  EXPECT_EQ(progress[4].file_size, aac.size());
  EXPECT_TRUE(progress[4].eof);
}

TEST_F(TTSFileTest, CodecWithoutExtensionIsNeverKeptAsCache) {
  constexpr uint32_t kOpus = 1;
  const TTSUserConfig config = Config("opus");
  const std::string base = ContentPath(config);
  FileProbe probe;
  auto file = Make(config, &probe);
  OnFile([&] {
    file->WriteFile("opus-1", kOpus, 16000, 1, 2, 100);
    file->WriteFile("opus-2", kOpus, 16000, 1, 2, 100);
  });
  End(file, 0);
  // Two buffers but one line, so the extension is looked up once for the stream and not for each
  // buffer.
  EXPECT_EQ(LogCount("get file extension failed! codec_type = 1"), 1u);
  EXPECT_EQ(file->uri(), base);
  EXPECT_EQ(TTSFileBytes(base), "opus-1opus-2") << "no header, no extension";
  EXPECT_EQ(file->time_length(), 200u);
  // A normal end with 200 ms of audio is not enough: without an extension the file gets no record,
  // so a later session cannot take it as complete.
  EXPECT_FALSE(file->is_finished());
  EXPECT_EQ(RecordOf(base), -1);
  ASSERT_EQ(probe.ends().size(), 1u);

  // Unfinished, it goes with its session.
  OnMain([&] { file->DeleteFile(); });
  Settle();
  EXPECT_TRUE(AudioFiles().empty());
}

// Audio on disk counts as complete only with a positive duration record and a length above zero.
// Each row breaks one of these conditions on a file that was complete, and the constructor must
// then drop both the audio and the record.
TEST_F(TTSFileTest, UnfinishedLeftoverIsRemovedAtConstruction) {
  struct Row {
    const char* name;
    std::function<void(const std::string& wav)> damage;
  };
  const Row rows[] = {
      {"no record",
       [this](const std::string& wav) {
         StoreSql("DELETE FROM kv WHERE key = '" + TTSMd5Sum(wav) + "'");
       }},
      {"record 0",
       [this](const std::string& wav) {
         StoreSql("UPDATE kv SET value = 0 WHERE key = '" + TTSMd5Sum(wav) +
                  "'");
       }},
      {"length 0",
       [](const std::string& wav) { std::filesystem::resize_file(wav, 0); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TTSUserConfig config = Config(std::string("leftover ") + row.name);
    const std::string wav = ContentPath(config) + ".wav";
    MakeComplete(config, 2);
    row.damage(wav);

    auto file = Make(config);
    EXPECT_FALSE(file->is_finished());
    EXPECT_EQ(file->file_size(), 0u);
    EXPECT_EQ(file->time_length(), 0u);
    EXPECT_EQ(file->uri(), ContentPath(config));
    EXPECT_EQ(file->codec_type(), kPcmCodec) << "the leftover's codec";
    // The state of the new object is right at once, but the disk and the store are checked only
    // after the pending work has run.
    Settle();
    EXPECT_FALSE(std::filesystem::exists(wav));
    EXPECT_EQ(RecordOf(wav), -1);
  }
}

// When both extensions exist, construction looks at the .wav first and does not fall back to the
// .aac in the same pass. The bad .wav is removed, so only the next construction finds the complete
// .aac.
TEST_F(TTSFileTest, WavBesideAacIsTheCandidate) {
  const std::string aac = MakeAac();
  const TTSUserConfig config = Config("both");
  const std::string base = ContentPath(config);
  MakeCompleteAac(config, aac);
  log_.temp().Write("stray", "not a wave");
  std::filesystem::copy_file(log_.temp().Path("stray"), base + ".wav");

  auto file = Make(config);
  EXPECT_FALSE(file->is_finished()) << "the .wav has no record";
  EXPECT_EQ(file->codec_type(), kPcmCodec);
  Settle();
  EXPECT_FALSE(std::filesystem::exists(base + ".wav"));
  EXPECT_TRUE(TTSFileBytes(base + ".aac") == aac) << "the .aac is kept";

  auto again = Make(config);
  EXPECT_TRUE(again->is_finished());
  EXPECT_EQ(again->uri(), base + ".aac");
  EXPECT_EQ(again->codec_type(), kAacCodec);
  EXPECT_EQ(again->time_length(), 1000u);
}

TEST_F(TTSFileTest, EndBeforeAnyBufferWritesNothing) {
  const TTSUserConfig config = Config("empty");
  FileProbe probe;
  auto file = Make(config, &probe);
  End(file, 1001, "eof without media data", TTSErrorType::kHandlerEOF);
  EXPECT_TRUE(AudioFiles().empty());
  EXPECT_TRUE(Records().empty());
  EXPECT_FALSE(file->is_finished());
  const auto progress = probe.progress();
  // The end is reported even when nothing was written: one progress report with size 0, index 0
  // and eof set, plus the end callback with the caller's status, message and type.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].file_size, 0u);
  EXPECT_EQ(progress[0].index, 0u);
  EXPECT_TRUE(progress[0].eof);
  const auto ends = probe.ends();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].type, TTSErrorType::kHandlerEOF);
  EXPECT_EQ(ends[0].status, 1001);
  EXPECT_EQ(ends[0].message, "eof without media data");

  // A normal end with no audio is no complete file either.
  auto other = Make(Config("empty, ended well"));
  End(other, 0);
  EXPECT_FALSE(other->is_finished());
  EXPECT_TRUE(Records().empty());
}

// After the first end the audio is fixed, but a further buffer or end still produces another end
// report. A late buffer repeats the earlier status, and a second end reports its own.
TEST_F(TTSFileTest, LaterBuffersAndEndsRepeatTheEnd) {
  struct Step {
    bool end = false;  // else one more buffer
    int32_t status = 0;
    const char* message = "";
  };
  struct Row {
    const char* name;
    std::vector<Step> after_two_buffers;
    std::vector<int32_t> end_statuses;
    bool finished;
    size_t not_open_lines;
  };
  // Completeness is gained by a normal end and not lost again: status 0 then 7 stays finished, and
  // 5 then 0 becomes finished. Only the row without a normal end leaves no record.
  const Row rows[] = {
      {"buffer after the end", {{true, 0}, {false}}, {0, 0}, true, 1},
      {"second end", {{true, 0}, {true, 7, "late"}}, {0, 7}, true, 0},
      {"failed end, then a normal one",
       {{true, 5, "cut"}, {true, 0}},
       {5, 0},
       true,
       0},
      {"failed end only", {{true, 5, "cut"}}, {5}, false, 0},
  };
  constexpr char kNotOpen[] =
      "write next buffer failed! file output stream not open!";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TTSUserConfig config = Config(std::string("repeat ") + row.name);
    const std::string wav = ContentPath(config) + ".wav";
    const size_t not_open = LogCount(kNotOpen);
    FileProbe probe;
    auto file = Make(config, &probe);
    WritePcm(file, 2);
    for (const Step& step : row.after_two_buffers) {
      if (step.end)
        End(file, step.status, step.message);
      else
        WritePcm(file, 1);
      // WritePcm does not settle by itself, and a late buffer also triggers an end callback on the
      // main looper.
      Settle();
    }
    EXPECT_EQ(file->is_finished(), row.finished);
    EXPECT_EQ(RecordOf(wav), row.finished ? 200 : -1);
    // 44 + 2 * 3200 in every row, so the late buffer added nothing. The data size of 6400 is also
    // written after a failed end.
    EXPECT_EQ(std::filesystem::file_size(wav), 6444u);
    EXPECT_EQ(TTSFileWord(wav, 40), 6400u);
    EXPECT_EQ(LogCount(kNotOpen), not_open + row.not_open_lines);
    std::vector<int32_t> statuses;
    for (const auto& end : probe.ends())
      statuses.push_back(end.status);
    EXPECT_EQ(statuses, row.end_statuses);
    size_t eof_reports = 0;
    for (const auto& progress : probe.progress()) {
      if (progress.eof) {
        ++eof_reports;
        EXPECT_EQ(progress.file_size, 6444u);
        EXPECT_EQ(progress.index, 2u);
      }
    }
    EXPECT_EQ(eof_reports, row.end_statuses.size());
  }
}

// A new stream over complete audio must withdraw the old file and its record at the first buffer,
// also when the extension changes. Otherwise a session opened during the stream could take a
// partial file for a complete one.
TEST_F(TTSFileTest, NewStreamReplacesTheCompleteFileUnderOneName) {
  const std::string aac = MakeAac();
  struct Row {
    const char* name;
    int32_t old_codec;
    int32_t new_codec;
    bool ends_well;
    int64_t new_ms;
  };
  const Row rows[] = {
      {"wav over wav", kPcmCodec, kPcmCodec, true, 100},
      {"wav over aac", kAacCodec, kPcmCodec, true, 100},
      {"aac over wav", kPcmCodec, kAacCodec, true, 500},
      {"cut stream over wav", kPcmCodec, kPcmCodec, false, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TTSUserConfig config = Config(std::string("replace ") + row.name);
    const std::string base = ContentPath(config);
    const std::string old_path =
        base + (row.old_codec == kPcmCodec ? ".wav" : ".aac");
    const std::string new_path =
        base + (row.new_codec == kPcmCodec ? ".wav" : ".aac");
    const std::string name = std::filesystem::path(new_path).filename();
    if (row.old_codec == kPcmCodec)
      MakeComplete(config, 10);
    else
      MakeCompleteAac(config, aac);

    auto file = Make(config);
    ASSERT_TRUE(file->is_finished());
    // One buffer is enough to start the replacement. It is shorter than the old audio, so the new
    // record of 100 or 500 ms cannot be mistaken for the old 1000.
    OnFile([&] {
      if (row.new_codec == kPcmCodec)
        file->WriteFile(TTSPcm(3200), kPcmCodec, 16000, 1, 2, 0);
      else
        file->WriteFile(aac.substr(0, aac.size() / 2), kAacCodec, 16000, 1, 2,
                        500);
    });
    EXPECT_EQ(file->uri(), new_path);
    EXPECT_FALSE(file->is_finished());
    EXPECT_EQ(AudioFiles(), std::vector<std::string>{name})
        << "one file, one extension";
    EXPECT_EQ(RecordOf(old_path), -1);
    EXPECT_EQ(RecordOf(new_path), -1)
        << "a growing file must not look complete";

    End(file, row.ends_well ? 0 : 5, row.ends_well ? "" : "cut");
    EXPECT_EQ(file->is_finished(), row.ends_well);
    EXPECT_EQ(RecordOf(new_path), row.new_ms);

    // The next session of this content takes what the last stream left.
    auto next = Make(config);
    EXPECT_EQ(next->is_finished(), row.ends_well);
    if (row.ends_well) {
      EXPECT_EQ(next->uri(), new_path);
      EXPECT_EQ(next->file_size(), std::filesystem::file_size(new_path));
    } else {
      Settle();
      EXPECT_TRUE(AudioFiles().empty()) << "the cut stream is removed";
    }
    // Clears the directory for the next row, which expects to list exactly one file. The name is
    // appended directly, so cache_dir_ has to end with a separator.
    Settle();
    for (const std::string& left : AudioFiles())
      std::filesystem::remove(cache_dir_ + left);
  }
}

// The record is found by path, so one that outlived its audio would match a new file of the same
// name. If the old 1000 ms stayed, a 300 ms stream that was never ended would look complete to the
// next session.
TEST_F(TTSFileTest, RecordLeftByACleanedFileDoesNotCoverANewStream) {
  struct Row {
    const char* name;
    std::optional<int32_t> end;  // none: the application quit mid-stream
    int64_t record;
  };
  const Row rows[] = {
      {"stream never ended", std::nullopt, -1},
      {"stream broke", 208, -1},
      {"stream ended well", 0, 300},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TTSUserConfig config = Config(std::string("cleaned ") + row.name);
    const std::string wav = ContentPath(config) + ".wav";
    MakeComplete(config, 10);
    // What the clean-up does: the audio goes, the store is not its to touch.
    std::filesystem::remove(wav);
    ASSERT_EQ(RecordOf(wav), 1000);

    auto file = Make(config);
    ASSERT_FALSE(file->is_finished());
    WritePcm(file, 3);
    EXPECT_EQ(RecordOf(wav), -1) << "the old duration went with the new start";
    if (row.end)
      End(file, *row.end);
    EXPECT_EQ(RecordOf(wav), row.record);
    // Drops the test's reference without an end in the first row, standing in for an application
    // that quit.
    file.reset();

    auto next = Make(config);
    EXPECT_EQ(next->is_finished(), row.record > 0);
    if (row.record > 0) {
      EXPECT_EQ(next->time_length(), 300u);
    }
  }
}

TEST_F(TTSFileTest, LostAudioNeverMakesACompleteFile) {
  // The disk refuses every byte: the name leads to a full device.
  const TTSUserConfig config = Config("disk full");
  const std::string wav = ContentPath(config) + ".wav";
  auto file = Make(config);
  // The link is made only after construction, which would otherwise meet a .wav without a record
  // and treat it as a leftover to remove.
  Settle();
  ASSERT_EQ(::symlink("/dev/full", wav.c_str()), 0);
  WritePcm(file, 3);
  End(file, 0);
  // Only a lower bound, since stream buffering can decide at which write or flush the full device
  // is noticed. The normal end status must not outweigh the lost bytes.
  EXPECT_GE(LogCount("[tts file] write file failed!"), 1u);
  EXPECT_FALSE(file->is_finished());
  EXPECT_EQ(RecordOf(wav), -1);
}

TEST_F(TTSFileTest, WithoutAUserNothingIsWritten) {
  SignOut();
  // A path built without a cache directory would be relative, so the working directory is compared
  // before and after to show that no audio landed there.
  const std::vector<std::string> before = CacheNamesInWorkingDir();
  const size_t lines = LogCount("get current user dir path failed");
  EXPECT_EQ(FromMain([] { return TTSFile::GetURIPrefix(); }), "");
  FileProbe probe;
  auto file = Make(Config("nobody"), &probe);
  EXPECT_FALSE(file->HasDirectory());
  EXPECT_EQ(file->uri(), "");
  // One line comes from the GetURIPrefix call and at least one more from the construction.
  EXPECT_GE(LogCount("get current user dir path failed"), lines + 2);
  WritePcm(file, 2);
  End(file, 0);
  // One line per refused buffer; the end adds none.
  EXPECT_EQ(LogCount("write file failed! no cache directory"), 2u);
  EXPECT_FALSE(file->is_finished());
  EXPECT_EQ(CacheNamesInWorkingDir(), before);
  EXPECT_TRUE(AudioFiles().empty());
}

TEST_F(TTSFileTest, FileLooperWorkElsewhereIsRefused) {
  FileProbe probe;
  const TTSUserConfig config = Config("elsewhere");
  auto file = Make(config, &probe);
  struct Row {
    const char* line;
    std::function<void()> call;
  };
  const Row rows[] = {
      {"write file must run on the file looper!",
       [&] { file->WriteFile(TTSPcm(3200), kPcmCodec, 16000, 1, 2, 0); }},
      {"eof file must run on the file looper!", [&] { file->EOFFile(0, ""); }},
      {"close file must run on the file looper!", [&] { file->CloseFile(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    const size_t lines = LogCount(row.line);
    OnMain(row.call);
    EXPECT_EQ(LogCount(row.line), lines + 1);
  }
  EXPECT_TRUE(file->is_first_frame());
  EXPECT_TRUE(AudioFiles().empty());
  // The refused end was not kept for the next buffer to act on.
  WritePcm(file, 1);
  Settle();
  EXPECT_TRUE(probe.ends().empty());
  EXPECT_FALSE(file->is_finished());
}

// The flag is set on the main looper between writes. From then on buffers and the end are dropped
// without a callback, so the file stays at 44 + 3200 bytes, one progress report exists and no
// record is written.
TEST_F(TTSFileTest, InterruptStopsWritingAndEnding) {
  const TTSUserConfig config = Config("interrupted");
  FileProbe probe;
  auto file = Make(config, &probe);
  WritePcm(file, 1);
  OnMain([&] { file->MarkInterruptFlag(); });
  WritePcm(file, 2);
  End(file, 0);
  EXPECT_EQ(file->file_size(), 3244u);
  EXPECT_EQ(std::filesystem::file_size(ContentPath(config) + ".wav"), 3244u);
  EXPECT_EQ(probe.progress().size(), 1u);
  EXPECT_TRUE(probe.ends().empty());
  EXPECT_FALSE(file->is_finished());
  EXPECT_TRUE(Records().empty());
}

TEST_F(TTSFileTest, DeleteFileRemovesOnlyTheAudio) {
  MakeComplete(Config("kept"), 1);
  const auto records = Records();
  struct Row {
    const char* name;
    int buffers;
  };
  // Deletion must report success even with no buffers, when there is no audio file to remove.
  for (const Row& row : {Row{"after a buffer", 1}, Row{"before any", 0}}) {
    SCOPED_TRACE(row.name);
    const TTSUserConfig config = Config(std::string("deleted ") + row.name);
    FileProbe probe;
    auto file = Make(config, &probe);
    WritePcm(file, row.buffers);
    OnMain([&] { file->DeleteFile(); });
    Settle();
    EXPECT_FALSE(std::filesystem::exists(ContentPath(config) + ".wav"));
    const auto deletions = probe.deletions();
    ASSERT_EQ(deletions.size(), 1u);
    EXPECT_EQ(deletions[0].result, 0);
    EXPECT_TRUE(deletions[0].on_file_looper);
    // The deleted stream never had a record, so the store must still hold just what the completed
    // file put there.
    EXPECT_EQ(Records(), records);
  }
}

}  // namespace
}  // namespace tts_file_test
}  // namespace kevda::test
