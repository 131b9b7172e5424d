#include "call_audio_for_test.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "devices/sound_server_for_test.h"
#include "devices/tone_for_test.h"

namespace call_road {
namespace call_audio_for_test {
namespace {

namespace dt = vomrex::devices::test;
using Clock = std::chrono::steady_clock;

constexpr double kWindowSeconds = 0.02;

size_t WindowSamples(int rate) {
  return std::max<size_t>(
      1, static_cast<size_t>(std::lround(rate * kWindowSeconds)));
}

// Calls `each(first, count)` for every 20 ms window from sample 0.
template <typename Each>
void ForEachWindow(const std::vector<int16_t>& samples, int rate, Each each) {
  const size_t window = WindowSamples(rate);
  for (size_t first = 0; first < samples.size(); first += window) {
    if (!each(first, std::min(window, samples.size() - first)))
      return;
  }
}

void SetError(std::string* error, const std::string& text) {
  if (error)
    *error = text;
}

std::atomic<int> next_file_number{0};

std::string NextName(const std::string& stem, const std::string& suffix) {
  return stem + "_" + std::to_string(next_file_number++) + suffix;
}

}  // namespace
}  // namespace call_audio_for_test

namespace cat = call_audio_for_test;

// ---- SpeakerRecording ------------------------------------------------------

SpeakerRecording::SpeakerRecording(int rate, int fifo_fd)
    : rate_(rate), fifo_fd_(fifo_fd) {}

SpeakerRecording::~SpeakerRecording() {
  Stop();
  if (fifo_fd_ >= 0)
    ::close(fifo_fd_);
}

void SpeakerRecording::ReadLoop() {
  char buffer[65536];
  for (;;) {
    pollfd p = {fifo_fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, 20);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0) {
      // Before the recorder opens its end there is nothing, not even an
      // end; after Stop nothing more comes.
      if (stopping_)
        return;
      continue;
    }
    const ssize_t n = ::read(fifo_fd_, buffer, sizeof(buffer));
    const cat::Clock::time_point arrived = cat::Clock::now();
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      return;
    }
    if (n == 0) {
      // The recorder ended (a FIFO reports no end before its writer came).
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    partial_.append(buffer, static_cast<size_t>(n));
    const size_t whole = partial_.size() / 2;
    const size_t old_size = samples_.size();
    samples_.resize(old_size + whole);
    std::memcpy(samples_.data() + old_size, partial_.data(), whole * 2);
    partial_.erase(0, whole * 2);
    // The last sample of the block was taken no later than it arrived, so
    // sample 0 was taken no later than that less the samples before it.
    const auto before = std::chrono::duration_cast<cat::Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(samples_.size()) /
                                      rate_));
    const cat::Clock::time_point bound = arrived - before;
    if (!have_start_ || bound < start_) {
      start_ = bound;
      have_start_ = true;
    }
  }
}

std::vector<int16_t> SpeakerRecording::Stop() {
  if (!stopped_) {
    stopped_ = true;
    // The recorder's end first, so that what it wrote before is still read.
    if (process_)
      process_->Stop(SIGTERM);
    stopping_ = true;
    if (reader_.joinable())
      reader_.join();
  }
  return Snapshot();
}

std::vector<int16_t> SpeakerRecording::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_;
}

std::vector<int16_t> SpeakerRecording::SamplesFrom(size_t from) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (from >= samples_.size())
    return {};
  return std::vector<int16_t>(samples_.begin() + static_cast<ptrdiff_t>(from),
                              samples_.end());
}

std::chrono::steady_clock::time_point SpeakerRecording::start_time() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return start_;
}

std::chrono::steady_clock::time_point SpeakerRecording::TimeOfSample(
    size_t sample_index) const {
  return start_time() + std::chrono::duration_cast<cat::Clock::duration>(
                            std::chrono::duration<double>(
                                static_cast<double>(sample_index) / rate_));
}

size_t SpeakerRecording::SampleAt(
    std::chrono::steady_clock::time_point t) const {
  const double seconds =
      std::chrono::duration<double>(t - start_time()).count();
  return seconds <= 0 ? 0 : static_cast<size_t>(std::floor(seconds * rate_));
}

// ---- CallSoundServer -------------------------------------------------------

CallSoundServer::CallSoundServer() = default;
CallSoundServer::~CallSoundServer() = default;

std::unique_ptr<CallSoundServer> CallSoundServer::Start(std::string* error) {
  const std::string format =
      " format=s16le channels=1 rate=" + std::to_string(kRate);
  std::unique_ptr<CallSoundServer> out(new CallSoundServer());
  out->server_ = std::make_unique<cat::dt::PrivateSoundServer>(
      std::vector<std::string>{"module-null-sink sink_name=mic_in" + format,
                               "module-null-sink sink_name=spk" + format});
  if (out->server_->folder().path().empty()) {
    cat::SetError(error, "no temporary folder for the sound server");
    return nullptr;
  }
  if (!out->server_->Start()) {
    cat::SetError(error,
                  "the private sound server did not answer (pulseaudio and "
                  "pactl of the pulseaudio packages)");
    return nullptr;
  }
  if (!out->Pactl({"set-default-source", "mic_in.monitor"}) ||
      !out->Pactl({"set-default-sink", "spk"})) {
    cat::SetError(error, "could not set the default source and sink");
    return nullptr;
  }
  // Only the sound server's entries: the caller's program keeps the HOME and
  // XDG_* folders of its own.
  for (const auto& [key, value] : out->server_->env()) {
    if (key.rfind("PULSE_", 0) == 0)
      out->env_[key] = value;
  }
  // The tools here pass samples through the socket rather than through
  // shared memory: memfd blocks the server may not have registered yet it
  // reports as an error on every such block, then copies anyway; and its
  // count of imported POSIX shared-memory blocks has been seen to fail an
  // assertion on a loaded machine, which ends the server.
  out->tools_env_ = out->server_->env();
  out->tools_env_["PULSE_CLIENTCONFIG"] = out->server_->folder().Write(
      "tools_client.conf", "enable-memfd = no\nenable-shm = no\n");
  for (const char* monitor : {"mic_in.monitor", "spk.monitor"}) {
    out->keepers_.push_back(std::make_unique<cat::dt::ChildProcess>(
        std::vector<std::string>{"parec", "--server=" + out->server_->server(),
                                 std::string("--device=") + monitor, "--raw",
                                 "--latency-msec=10"},
        out->tools_env_, "/dev/null"));
  }
  // The blocks rendered ahead before the keepers came: samples flow on each
  // monitor once they are through.
  for (const char* monitor : {"mic_in.monitor", "spk.monitor"}) {
    if (!out->Record(monitor, error))
      return nullptr;
  }
  return out;
}

bool CallSoundServer::Pactl(std::vector<std::string> args,
                            std::string* output) {
  return server_->Pactl(std::move(args), output);
}

bool CallSoundServer::PlayTone(double hz,
                               int ms,
                               double amplitude,
                               std::string* error) {
  return PlayToneTo("mic_in", hz, ms, amplitude, error);
}

bool CallSoundServer::PlayToneTo(const std::string& sink,
                                 double hz,
                                 int ms,
                                 double amplitude,
                                 std::string* error) {
  if (ms <= 0 || amplitude < 0 || amplitude > 1 || hz <= 0 ||
      hz >= kRate / 2.0) {
    cat::SetError(error, "a tone needs ms > 0, 0 < hz < " +
                             std::to_string(kRate / 2) +
                             " and an amplitude of 0..1");
    return false;
  }
  const auto samples = static_cast<size_t>(
      std::llround(static_cast<double>(kRate) * ms / 1000.0));
  const std::string wav = server_->folder().Write(
      cat::NextName("tone", ".wav"),
      cat::dt::WavBytes(
          kRate, 1,
          cat::dt::MakeTone(hz, kRate, samples, amplitude * 32767.0)));
  // The player drains the tone before it exits; `timeout` bounds the wait
  // should the server stop answering.
  const auto bound = cat::dt::Scaled(std::chrono::milliseconds(ms + 10000));
  const std::string seconds =
      std::to_string((bound.count() + 999) / 1000) + "s";
  // A buffer of more than twice the tone: the server asks for the whole tone
  // at once and starts it (its prebuffer being most of the buffer) only
  // when the player drains at the end of its file. With a short buffer a
  // player kept from the processor on a loaded machine runs dry, and the
  // sink fills the gap with silence inside the tone.
  const std::string latency = "--latency-msec=" + std::to_string(2 * ms + 500);
  std::string output;
  const bool ok = cat::dt::RunCommand(
      {"timeout", "--kill-after=2s", seconds, "pacat", "--playback",
       "--server=" + server_->server(), "--device=" + sink, "--file-format=wav",
       latency, wav},
      tools_env_, &output);
  ::unlink(wav.c_str());
  if (!ok) {
    cat::SetError(error, "pacat did not play the tone into \"" + sink +
                             "\" within " + seconds);
    return false;
  }
  return true;
}

std::unique_ptr<SpeakerRecording> CallSoundServer::RecordSpeaker(
    std::string* error) {
  return Record("spk.monitor", error);
}

std::unique_ptr<SpeakerRecording> CallSoundServer::RecordMicrophone(
    std::string* error) {
  return Record("mic_in.monitor", error);
}

std::unique_ptr<SpeakerRecording> CallSoundServer::Record(
    const std::string& source,
    std::string* error) {
  // The recorder writes into a FIFO that a thread of ours reads as the
  // samples come, so that each block's arrival time is known.
  const std::string fifo =
      server_->folder().Path(cat::NextName("record", ".fifo"));
  if (::mkfifo(fifo.c_str(), 0600) != 0) {
    cat::SetError(error, "mkfifo: " + std::string(std::strerror(errno)));
    return nullptr;
  }
  // Opened without blocking before the recorder exists: its own blocking
  // open of the write end then goes through at once.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    cat::SetError(error, "open the FIFO: " + std::string(std::strerror(errno)));
    ::unlink(fifo.c_str());
    return nullptr;
  }
  std::unique_ptr<SpeakerRecording> recording(new SpeakerRecording(kRate, fd));
  recording->process_ = std::make_unique<cat::dt::ChildProcess>(
      std::vector<std::string>{
          "parec", "--server=" + server_->server(), "--device=" + source,
          "--raw", "--format=s16le", "--channels=1",
          "--rate=" + std::to_string(kRate), "--latency-msec=10"},
      tools_env_, fifo);
  if (!recording->process_->started()) {
    cat::SetError(error, "parec did not start");
    ::unlink(fifo.c_str());
    return nullptr;
  }
  recording->reader_ = std::thread([r = recording.get()] { r->ReadLoop(); });
  const bool flowing = cat::dt::WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(recording->mutex_);
        return !recording->samples_.empty();
      },
      std::chrono::seconds(10));
  ::unlink(fifo.c_str());
  if (!flowing) {
    cat::SetError(error, "no samples from \"" + source + "\"");
    return nullptr;
  }
  return recording;
}

// ---- Measures --------------------------------------------------------------

double DominantHz(const std::vector<int16_t>& samples,
                  int rate,
                  double lo,
                  double hi) {
  if (rate <= 0 || samples.empty() || hi < lo)
    return 0;
  // The powers of 100 ms segments added up (Bartlett), over the segments
  // that sound, at most 10 of them spread over the recording, so that a long
  // recording costs no more than 1 s of sound. First on the segments' first
  // halves (a main lobe of about ±20 Hz) in steps of 10 Hz, then on the
  // whole segments (±10 Hz) in steps of 1 Hz around the best.
  const auto segment = static_cast<size_t>(std::max(1, rate / 10));
  std::vector<double> levels;
  for (size_t first = 0; first + segment <= samples.size(); first += segment)
    levels.push_back(vomrex::devices::test::Rms(&samples[first], segment));
  if (levels.empty()) {
    levels.push_back(
        vomrex::devices::test::Rms(samples.data(), samples.size()));
  }
  const double loudest = *std::max_element(levels.begin(), levels.end());
  if (loudest <= 0)
    return 0;
  std::vector<size_t> sounding;
  for (size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] >= loudest * 0.1)
      sounding.push_back(i);
  }
  constexpr size_t kMostSegments = 10;
  if (sounding.size() > kMostSegments) {
    std::vector<size_t> spread;
    for (size_t i = 0; i < kMostSegments; ++i)
      spread.push_back(sounding[i * sounding.size() / kMostSegments]);
    sounding.swap(spread);
  }
  const auto part = [&](size_t index, size_t length) {
    const size_t first = index * segment;
    const size_t count = std::min(length, samples.size() - first);
    return std::vector<int16_t>(
        samples.begin() + static_cast<ptrdiff_t>(first),
        samples.begin() + static_cast<ptrdiff_t>(first + count));
  };
  const auto best_of = [&](const std::vector<std::vector<int16_t>>& parts,
                           double from, double to, double step) {
    double best = from, best_power = -1;
    for (double hz = from; hz <= to + 1e-9; hz += step) {
      double power = 0;
      for (const auto& p : parts) {
        power +=
            vomrex::devices::test::Goertzel(p, static_cast<uint32_t>(rate), hz);
      }
      if (power > best_power) {
        best_power = power;
        best = hz;
      }
    }
    return best;
  };
  std::vector<std::vector<int16_t>> halves, wholes;
  for (size_t index : sounding) {
    halves.push_back(part(index, segment / 2));
    wholes.push_back(part(index, segment));
  }
  const double coarse = best_of(halves, lo, hi, 10);
  return best_of(wholes, std::max(lo, coarse - 10), std::min(hi, coarse + 10),
                 1);
}

double SecondsOfSound(const std::vector<int16_t>& samples,
                      int rate,
                      double rms_threshold) {
  if (rate <= 0)
    return 0;
  size_t loud = 0;
  cat::ForEachWindow(samples, rate, [&](size_t first, size_t count) {
    if (vomrex::devices::test::Rms(&samples[first], count) >= rms_threshold)
      loud += count;
    return true;
  });
  return static_cast<double>(loud) / rate;
}

double FirstSoundMs(const std::vector<int16_t>& samples,
                    int rate,
                    double rms_threshold) {
  if (rate <= 0)
    return -1;
  double at = -1;
  cat::ForEachWindow(samples, rate, [&](size_t first, size_t count) {
    if (vomrex::devices::test::Rms(&samples[first], count) < rms_threshold)
      return true;
    at = 1000.0 * static_cast<double>(first) / rate;
    return false;
  });
  return at;
}

long FirstSoundSample(const std::vector<int16_t>& samples,
                      int rate,
                      double level,
                      size_t from) {
  const size_t window = static_cast<size_t>(rate) / 50;
  if (window == 0)
    return -1;
  for (size_t at = from; at + window <= samples.size(); at += window) {
    if (vomrex::devices::test::Rms(&samples[at], window) < level)
      continue;
    // The sound may begin in the quiet window before: a window's rms rises
    // to the level some samples after the sound began.
    const size_t begin = at >= from + window ? at - window : from;
    for (size_t i = begin; i < at + window; ++i) {
      if (std::abs(static_cast<int>(samples[i])) >= level)
        return static_cast<long>(i);
    }
    return static_cast<long>(at);
  }
  return -1;
}

SoundSpan SoundBetween(const std::vector<int16_t>& samples,
                       int rate,
                       double rms_threshold,
                       double from_ms,
                       double to_ms) {
  const size_t window = static_cast<size_t>(rate) / 50;
  SoundSpan span;
  if (window == 0)
    return span;
  const size_t begin =
      static_cast<size_t>(std::max(0.0, from_ms) * rate / 1000);
  for (size_t at = begin - begin % window; at + window <= samples.size();
       at += window) {
    const double start_ms = static_cast<double>(at) * 1000.0 / rate;
    if (start_ms >= to_ms)
      break;
    if (vomrex::devices::test::Rms(&samples[at], window) >= rms_threshold) {
      if (span.first < 0)
        span.first = start_ms;
      span.last = start_ms + 1000.0 * static_cast<double>(window) / rate;
    }
  }
  return span;
}

double DurationMs(const std::vector<int16_t>& samples, int rate) {
  return rate <= 0 ? 0 : static_cast<double>(samples.size()) * 1000.0 / rate;
}

bool QuietFor(const SpeakerRecording& recording, int ms, double level) {
  const std::vector<int16_t> now = recording.Snapshot();
  const size_t span = static_cast<size_t>(recording.rate()) * ms / 1000;
  if (now.size() < span)
    return false;
  return std::all_of(now.end() - static_cast<ptrdiff_t>(span), now.end(),
                     [&](int16_t s) { return std::abs(s) < level; });
}

// ---- VoiceControl ----------------------------------------------------------

namespace call_audio_for_test {
namespace {

// The port the file holds: decimal digits and a new line (the stand-in
// writes the file whole, by a rename).
int ReadPort(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line) || line.empty() || line.size() > 5 ||
      !std::all_of(line.begin(), line.end(),
                   [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return 0;
  }
  const int port = std::stoi(line);
  return port > 0 && port < 65536 ? port : 0;
}

}  // namespace
}  // namespace call_audio_for_test

VoiceControl::~VoiceControl() {
  if (fd_ >= 0)
    ::close(fd_);
}

std::unique_ptr<VoiceControl> VoiceControl::Open(
    const std::string& port_file,
    std::string* error,
    std::chrono::milliseconds wait) {
  int port = 0;
  if (!cat::dt::WaitFor([&] { return (port = cat::ReadPort(port_file)) > 0; },
                        wait)) {
    cat::SetError(error, "no port in " + port_file);
    return nullptr;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    cat::SetError(error, "socket: " + std::string(std::strerror(errno)));
    return nullptr;
  }
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                sizeof(address)) != 0) {
    cat::SetError(error, "connect to 127.0.0.1:" + std::to_string(port) + ": " +
                             std::strerror(errno));
    ::close(fd);
    return nullptr;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return std::unique_ptr<VoiceControl>(new VoiceControl(fd));
}

bool VoiceControl::Send(const base::json::JsonValue& command,
                        base::json::JsonValue* answer,
                        std::string* error,
                        std::chrono::milliseconds wait) {
  if (answer)
    *answer = base::json::JsonValue();
  if (fd_ < 0) {
    cat::SetError(error,
                  "the command line was closed after a command that "
                  "got no answer");
    return false;
  }
  const std::string line = command.ToCompactString() + "\n";
  for (size_t sent = 0; sent < line.size();) {
    const ssize_t n =
        ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      cat::SetError(error, "send: " + std::string(std::strerror(errno)));
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  const auto deadline = cat::Clock::now() + cat::dt::Scaled(wait);
  size_t end;
  while ((end = buffer_.find('\n')) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - cat::Clock::now());
    if (left.count() <= 0) {
      // Its answer may still come: read as the next command's, it would
      // answer the wrong command.
      ::close(fd_);
      fd_ = -1;
      buffer_.clear();
      cat::SetError(error, "no answer to " + command.ToCompactString());
      return false;
    }
    pollfd p = {fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0) {
      cat::SetError(error, "poll: " + std::string(std::strerror(errno)));
      return false;
    }
    if (ready == 0)
      continue;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      cat::SetError(error, "the command line closed");
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  const std::string text = buffer_.substr(0, end);
  buffer_.erase(0, end + 1);
  base::json::JsonValue parsed;
  if (parsed.ParseFromJson(text, text.size()) != base::json::kJsonParseOk ||
      !parsed.IsObject()) {
    cat::SetError(error, "an answer that is no JSON object: " + text);
    return false;
  }
  const bool ok = parsed["ok"].IsBoolean() && parsed["ok"].AsBoolean();
  if (!ok) {
    const std::string said = parsed["error"].AsString();
    cat::SetError(error, said.empty() ? "refused: " + text : said);
  }
  if (answer)
    *answer = std::move(parsed);
  return ok;
}

}  // namespace call_road
