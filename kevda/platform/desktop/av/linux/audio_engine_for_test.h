// Tests only: what the audio engine's tests play through. A sound server of
// the test's own whose default output "spk" (and a second output "spk2")
// the tests record; tone sources as WAV and ADTS bytes; and a loader that
// serves bytes as they arrive, reporting progress from the file looper as
// the read-aloud cache writer does.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/location.h"
#include "base/threading/looper.h"
#include "kevda/platform/desktop/av/linux/media_resource_loader.h"
#include "platform/vomrex/src/devices/sound_server_for_test.h"
#include "platform/vomrex/src/devices/tone_for_test.h"
#include "util/scoped_env_for_test.h"

namespace kevda::audio::test {

inline constexpr uint32_t kRecordRate = 48000;
inline constexpr size_t kRecordFrame = 960;  // 20 ms
inline constexpr double kLoudRms = 2000;
inline constexpr uint64_t kWaitMs = 60000;

using vomrex::devices::test::WavBytes;

inline std::string ToneWav(double hz,
                           uint32_t rate,
                           uint32_t channels,
                           uint32_t ms) {
  return WavBytes(rate, channels,
                  vomrex::devices::test::MakeTone(
                      hz, rate, size_t{rate} * ms / 1000, 12000, channels));
}

// Whole, in blocks: the recordings grow by 96 KB a second and are read
// again and again while a case waits on them, which a character at a time
// under the sanitizers made a good part of a case's time.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

class EngineSoundForTest {
 public:
  static constexpr char kSpeaker[] = "spk";
  static constexpr char kOtherSpeaker[] = "spk2";

  // `sinks`: without, the server has no output at all.
  explicit EngineSoundForTest(bool sinks = true)
      : server_(
            sinks ? std::vector<std::string>{std::string(
                                                 "module-null-sink rate=48000 "
                                                 "sink_name=") +
                                                 kSpeaker,
                                             std::string(
                                                 "module-null-sink rate=48000 "
                                                 "sink_name=") +
                                                 kOtherSpeaker}
                  : std::vector<std::string>{}),
        sinks_(sinks) {}

  bool Start() {
    if (!server_.Start())
      return false;
    if (sinks_ && !server_.Pactl({"set-default-sink", kSpeaker}))
      return false;
    // A null output with no stream sleeps for a block of two seconds, and
    // a stream that comes then waits for the block to end. Silence played
    // at a short latency keeps the outputs awake, as a sound card is.
    for (const char* sink : {kSpeaker, kOtherSpeaker}) {
      if (!sinks_)
        break;
      keep_awake_.push_back(
          std::make_unique<vomrex::devices::test::ChildProcess>(
              std::vector<std::string>{
                  "pacat", "-s", server_.server(), "--playback", "--raw",
                  "--format=s16le", "--rate=48000", "--channels=1",
                  "--latency-msec=10", std::string("--device=") + sink,
                  "/dev/zero"},
              server_.env()));
      if (!keep_awake_.back()->started())
        return false;
    }
    if (sinks_) {
      // Its first block ends with everything it took in meanwhile; past
      // that, the output plays in short steps.
      const std::string probe = server_.folder().Path("probe.raw");
      vomrex::devices::test::ChildProcess recorder(
          {"parec", "-s", server_.server(), "--raw", "--format=s16le",
           "--rate=48000", "--channels=1",
           std::string("--device=") + kSpeaker + ".monitor"},
          server_.env(), probe);
      if (!vomrex::devices::test::WaitFor([&] {
            std::error_code error;
            return std::filesystem::file_size(probe, error) >=
                       kRecordRate * 2 &&
                   !error;
          })) {
        return false;
      }
    }
    env_.emplace("PULSE_SERVER", server_.server());
    return true;
  }

  // Records what `sink` plays from now on.
  bool Record(const std::string& sink) {
    const std::string path = server_.folder().Path(sink + ".raw");
    recordings_[sink] = path;
    recorders_[sink] = std::make_unique<vomrex::devices::test::ChildProcess>(
        std::vector<std::string>{"parec", "-s", server_.server(), "--raw",
                                 "--format=s16le", "--rate=48000",
                                 "--channels=1", "--latency-msec=10",
                                 "--device=" + sink + ".monitor"},
        server_.env(), path);
    return recorders_[sink]->started();
  }

  std::vector<int16_t> Recording(const std::string& sink) const {
    const std::string bytes = ReadAll(recordings_.at(sink));
    std::vector<int16_t> samples(bytes.size() / 2);
    if (!samples.empty())
      std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
  }

  // Whether each 20 ms frame recorded so far holds sound.
  std::vector<bool> LoudFrames(const std::string& sink) const {
    const std::vector<int16_t> all = Recording(sink);
    std::vector<bool> loud;
    for (size_t i = 0; i + kRecordFrame <= all.size(); i += kRecordFrame) {
      loud.push_back(vomrex::devices::test::Rms(all.data() + i, kRecordFrame) >
                     kLoudRms);
    }
    return loud;
  }

  // Whether the recording has gone on quiet for `frames` frames after its
  // last loud one since frame `from` (no sound since then does not count).
  bool QuietAfterSound(const std::string& sink,
                       size_t frames,
                       size_t from = 0) const {
    const std::vector<bool> loud = LoudFrames(sink);
    size_t quiet = 0;
    for (auto it = loud.rbegin(); it != loud.rend() && !*it; ++it)
      ++quiet;
    return loud.size() > from && quiet >= frames && quiet < loud.size() - from;
  }

  size_t LoudCount(const std::string& sink, size_t from = 0) const {
    const std::vector<bool> loud = LoudFrames(sink);
    return static_cast<size_t>(std::count(
        loud.begin() + static_cast<ptrdiff_t>(std::min(from, loud.size())),
        loud.end(), true));
  }

  // The loud frames' samples, joined.
  std::vector<int16_t> LoudSamples(const std::string& sink) const {
    const std::vector<int16_t> all = Recording(sink);
    std::vector<int16_t> out;
    for (size_t i = 0; i + kRecordFrame <= all.size(); i += kRecordFrame) {
      if (vomrex::devices::test::Rms(all.data() + i, kRecordFrame) > kLoudRms)
        out.insert(out.end(), all.begin() + static_cast<ptrdiff_t>(i),
                   all.begin() + static_cast<ptrdiff_t>(i + kRecordFrame));
    }
    return out;
  }

  vomrex::devices::test::PrivateSoundServer& server() { return server_; }

 private:
  vomrex::devices::test::PrivateSoundServer server_;
  bool sinks_;
  std::optional<util::ScopedEnvForTest> env_;
  std::vector<std::unique_ptr<vomrex::devices::test::ChildProcess>> keep_awake_;
  std::map<std::string, std::unique_ptr<vomrex::devices::test::ChildProcess>>
      recorders_;
  std::map<std::string, std::string> recordings_;
};

// AAC in ADTS frames of a 16-bit tone, made by ffmpeg.
inline std::string ToneAdts(const vomrex::devices::test::TempFolder& folder,
                            double hz,
                            uint32_t rate,
                            uint32_t ms,
                            const std::string& bitrate = "256k",
                            uint32_t channels = 1) {
  auto tone = vomrex::devices::test::MakeTone(
      hz, rate, size_t{rate} * ms / 1000, 12000, channels);
  // A little noise under the tone: a pure tone compresses to far fewer
  // bytes than speech, which would stretch every byte threshold.
  uint32_t seed = 1;
  for (int16_t& v : tone) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<int16_t>(v + static_cast<int32_t>(seed >> 20) % 2000 -
                             1000);
  }
  const std::string raw = folder.Write(
      "tone.raw",
      std::string(reinterpret_cast<const char*>(tone.data()), tone.size() * 2));
  const std::string out = folder.Path("tone.aac");
  if (!vomrex::devices::test::RunCommand({"ffmpeg",
                                          "-nostdin",
                                          "-loglevel",
                                          "error",
                                          "-y",
                                          "-f",
                                          "s16le",
                                          "-ar",
                                          std::to_string(rate),
                                          "-ac",
                                          std::to_string(channels),
                                          "-i",
                                          raw,
                                          "-c:a",
                                          "aac",
                                          "-b:a",
                                          bitrate,
                                          "-f",
                                          "adts",
                                          out},
                                         {})) {
    return "";
  }
  return ReadAll(out);
}

// Serves `bytes` as they arrive. Progress goes out on the caller of Arrive
// (the file looper when Feed drives it).
class GrowingLoader : public MediaResourceLoader,
                      public std::enable_shared_from_this<GrowingLoader> {
 public:
  explicit GrowingLoader(std::string bytes) : bytes_(std::move(bytes)) {}

  bool Open(uint64_t request_id, const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    opened_.push_back(request_id);
    opened_paths_.push_back(path);
    return open_result_;
  }
  int32_t SeekTo(uint64_t request_id, uint64_t position) override {
    std::lock_guard<std::mutex> lock(mutex_);
    seeks_.push_back(request_id);
    if (seek_result_ == 0)
      read_ = std::min<uint64_t>(position, bytes_.size());
    return seek_result_;
  }
  void UpdatePlayProgress(float, int64_t) override {}
  ReadResult Read(uint64_t request_id, uint64_t size) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (holding_) {
      ++held_reads_;
      released_.wait(lock, [&] { return !holding_; });
    }
    reads_.push_back(request_id);
    ReadResult result;
    if (forced_status_) {
      result.status = *forced_status_;
      return result;
    }
    if (read_ < arrived_) {
      const uint64_t n = std::min<uint64_t>(size, arrived_ - read_);
      chunk_.assign(bytes_.data() + read_, n);
      read_ += n;
      result.status = ReadResult::kSuccess;
      result.data = reinterpret_cast<const uint8_t*>(chunk_.data());
      result.size = n;
      return result;
    }
    result.status = arrived_ == bytes_.size() ? ReadResult::kEndOfStream
                                              : ReadResult::kTryAgain;
    if (result.status == ReadResult::kTryAgain)
      ++starved_reads_;
    return result;
  }
  void Close(uint64_t request_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_.push_back(request_id);
  }
  bool FileIsFinished() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrived_ == bytes_.size();
  }
  // Held across each call of the function, so it never returns while one
  // runs.
  void SetProgressCallback(ProgressCallback callback) override {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    callback_ = std::move(callback);
    ++callback_sets_;
  }

  // While held, a read waits until the hold is let go: a loader slow to
  // answer. Reads that have waited so far.
  void HoldReads(bool hold) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      holding_ = hold;
    }
    released_.notify_all();
  }
  uint64_t held_reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_reads_;
  }

  // `n` more bytes have arrived (all of them, past the end).
  void Arrive(uint64_t n) {
    uint64_t arrived;
    bool finished;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      arrived_ = std::min<uint64_t>(arrived_ + n, bytes_.size());
      arrived = arrived_;
      finished = arrived_ == bytes_.size();
    }
    Report(arrived, finished);
  }
  void Report(uint64_t arrived, bool finished) {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    if (callback_)
      callback_("cache", 0, arrived, finished);
  }

  // Feeds `per_second` bytes a second from the file looper, in steps of
  // 100 ms, until all have arrived or the loader is gone.
  void Feed(uint64_t per_second) {
    auto file = base::threading::LooperThread::FileLooper();
    std::weak_ptr<GrowingLoader> weak = weak_from_this();
    file->PostTask(FROM_HERE, [weak, per_second] {
      if (auto self = weak.lock())
        self->FeedStep(per_second / 10);
    });
  }

  void set_forced_status(std::optional<int32_t> status) {
    std::lock_guard<std::mutex> lock(mutex_);
    forced_status_ = status;
  }
  void set_open_result(bool ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_result_ = ok;
  }
  void set_seek_result(int32_t result) {
    std::lock_guard<std::mutex> lock(mutex_);
    seek_result_ = result;
  }
  // Reads that found everything arrived taken already.
  uint64_t starved_reads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return starved_reads_;
  }
  std::vector<uint64_t> opened() const { return Get(opened_); }
  std::vector<uint64_t> closed() const { return Get(closed_); }
  std::vector<uint64_t> reads() const { return Get(reads_); }
  std::vector<uint64_t> seeks() const { return Get(seeks_); }
  bool has_callback() {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    return static_cast<bool>(callback_);
  }
  size_t size() const { return bytes_.size(); }

 private:
  void FeedStep(uint64_t step) {
    Arrive(step);
    if (FileIsFinished())
      return;
    std::weak_ptr<GrowingLoader> weak = weak_from_this();
    base::threading::LooperThread::FileLooper()->PostTask(
        FROM_HERE,
        [weak, step] {
          if (auto self = weak.lock())
            self->FeedStep(step);
        },
        100);
  }
  std::vector<uint64_t> Get(const std::vector<uint64_t>& v) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return v;
  }

  const std::string bytes_;
  mutable std::mutex mutex_;
  uint64_t arrived_ = 0;
  uint64_t read_ = 0;
  uint64_t starved_reads_ = 0;
  bool holding_ = false;
  uint64_t held_reads_ = 0;
  std::condition_variable released_;
  std::string chunk_;
  std::optional<int32_t> forced_status_;
  bool open_result_ = true;
  int32_t seek_result_ = 0;
  std::vector<uint64_t> opened_, closed_, reads_, seeks_;
  std::vector<std::string> opened_paths_;
  std::mutex callback_mutex_;
  ProgressCallback callback_;
  int callback_sets_ = 0;
};

}  // namespace kevda::audio::test
