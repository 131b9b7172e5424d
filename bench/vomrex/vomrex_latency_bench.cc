// The audio library's latency through its C interface, on a sound server of
// the benchmark's own, against the test voice service:
//
//   MouthToPeer   a 1 kHz onset written into the microphone's sink to the
//                 first decoded frame of it the service takes off the wire;
//   PeerToEar     the service's first 600 Hz packet leaving to the onset in
//                 the speaker sink's monitor;
//
// each beside the sound server's own loopback doing the copy at the
// library's buffer settings (a record stream of the microphone's monitor,
// fragments of 20 ms, written to a playback stream of the speaker sink, 60
// ms target length, 20 ms requests): the 1 kHz onset written into the
// microphone's sink to its onset in the speaker sink's monitor.
//
// The benchmark's own streams write the onsets (a 20 ms playback stream,
// stamped when the onset's bytes are handed over) and find them in the
// speaker's monitor (5 ms fragments, each sample stamped by its chunk's read
// time less what follows it); both are the same for every side. One figure
// per onset (manual time); five onsets a round, rounds alternated. After the
// usual table a summary gives, per direction, ours and the loopback as
// median [min-max] over every onset, and their difference per round
// (round's median less the loopback's) as median [min-max].
//
//   vomrex_latency_bench [--benchmark_repetitions=N]
#include <pulse/pulseaudio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "alternated_runs.h"
#include "base/json/json_value.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "devices/sound_server_for_test.h"
#include "tests/peers/voice/voice_peer_for_test.h"
#include "vomrex/vomrex.h"
#include "vomrex/vomrex_test_hooks.h"

namespace {

using base::json::JsonValue;
using vomrex::devices::test::PrivateSoundServer;
using vomrex::devices::test::TempFolder;

constexpr uint32_t kRate = 48000;
constexpr uint32_t kFrame = kRate / 50;  // 20 ms, the media leg's frame
constexpr const char* kChannel = "bench-channel";
constexpr uint64_t kIdentifier = 0x100000009ull;
constexpr const char* kMicFeed = "micfeed";
constexpr const char* kSpeaker = "callspeaker";
constexpr double kMicHz = 1000;
constexpr double kPeerHz = 600;
constexpr int kToneMs = 300;
// Written silence before each onset: longer than any way through, so that
// the last onset's tail is gone everywhere.
constexpr uint32_t kQuietBefore = kRate * 6 / 10;
// A watch's threshold, a fraction of full scale (tones are 0.3 to 0.37).
constexpr double kLevel = 0.05;
constexpr int kOnsetsPerRound = 5;
constexpr int kWaitMs = 20000;

int64_t WallNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// The amplitude (of full scale) of `hz` in `n` samples.
double ToneLevel(const int16_t* samples, size_t n, double hz) {
  const double c = 2 * std::cos(2 * M_PI * hz / kRate);
  double s1 = 0;
  double s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    const double s = samples[i] + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return std::sqrt(std::max(power, 0.0)) * 2 / static_cast<double>(n) / 32767;
}

// Scoped variants of the C interface.
struct Unref {
  void operator()(vomrex_variant_t* v) const { vomrex_variant_unref(v); }
};
using Var = std::unique_ptr<vomrex_variant_t, Unref>;
vomrex_variant_t* S(const char* v) {
  return vomrex_variant_string_alloc(v);
}
vomrex_variant_t* I32(int32_t v) {
  return vomrex_variant_int32_alloc(v);
}
vomrex_variant_t* D(
    std::initializer_list<std::pair<const char*, vomrex_variant_t*>> entries) {
  vomrex_variant_t* d = vomrex_variant_dict_alloc();
  for (const auto& [key, value] : entries) {
    vomrex_variant_dict_set(d, key, value);
    vomrex_variant_unref(value);
  }
  return d;
}
vomrex_variant_t* A(std::initializer_list<vomrex_variant_t*> items) {
  vomrex_variant_t* a = vomrex_variant_array_alloc();
  for (vomrex_variant_t* item : items) {
    vomrex_variant_array_append(a, item);
    vomrex_variant_unref(item);
  }
  return a;
}

// Waits on `cv` until `done` holds or the bound passes.
template <typename Done>
bool WaitOn(std::condition_variable& cv,
            std::unique_lock<std::mutex>& lock,
            Done done) {
  return cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), done);
}

// The benchmark's own client of the sound server: the mouth (a playback
// stream into the microphone's sink), the ear (a record stream of the
// speaker's monitor) and the loopback's two streams.
class Sound {
 public:
  bool Start(const std::string& server) {
    loop_ = pa_threaded_mainloop_new();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_),
                              "vomrex-latency-bench");
    pa_context_set_state_callback(
        context_,
        [](pa_context*, void* self) {
          pa_threaded_mainloop_signal(static_cast<Sound*>(self)->loop_, 0);
        },
        this);
    if (pa_context_connect(context_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0 ||
        pa_threaded_mainloop_start(loop_) < 0) {
      return false;
    }
    pa_threaded_mainloop_lock(loop_);
    pa_context_state_t state;
    while ((state = pa_context_get_state(context_)) != PA_CONTEXT_READY &&
           PA_CONTEXT_IS_GOOD(state)) {
      pa_threaded_mainloop_wait(loop_);
    }
    bool ok = state == PA_CONTEXT_READY;
    if (ok) {
      // The mouth writes 20 ms ahead: what it stamps is when its bytes
      // went in, at most that much before the sink plays them.
      mouth_ = Playback(kMicFeed, kFrame * 2, kFrame, &Sound::OnMouthWrite);
      // The ear's fragments are small for its stamps' sake.
      ear_ = Record(std::string(kSpeaker) + ".monitor", kFrame / 4 * 2,
                    &Sound::OnEarRead);
      ok = mouth_ && ear_;
    }
    pa_threaded_mainloop_unlock(loop_);
    return ok;
  }

  void Stop() {
    if (!loop_)
      return;
    pa_threaded_mainloop_lock(loop_);
    for (pa_stream** s : {&mouth_, &ear_, &loop_in_, &loop_out_}) {
      if (*s) {
        pa_stream_disconnect(*s);
        pa_stream_unref(*s);
        *s = nullptr;
      }
    }
    pa_context_disconnect(context_);
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

  // The loopback at the library's settings: capture fragments of 20 ms,
  // playback of 60 ms target length and 20 ms requests, each fragment
  // written on as it is read.
  void StartLoopback() {
    pa_threaded_mainloop_lock(loop_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      looped_ = 0;
    }
    loop_out_ = Playback(kSpeaker, kFrame * 3 * 2, kFrame * 2, nullptr);
    loop_in_ = Record(std::string(kMicFeed) + ".monitor", kFrame * 2,
                      &Sound::OnLoopRead);
    pa_threaded_mainloop_unlock(loop_);
    // Running once a second has gone through (the playback's start).
    std::unique_lock<std::mutex> lock(mu_);
    WaitOn(cv_, lock, [&] { return looped_ >= kRate; });
  }

  void StopLoopback() {
    pa_threaded_mainloop_lock(loop_);
    for (pa_stream** s : {&loop_in_, &loop_out_}) {
      if (*s) {
        pa_stream_disconnect(*s);
        pa_stream_unref(*s);
        *s = nullptr;
      }
    }
    pa_threaded_mainloop_unlock(loop_);
  }

  // Waits until the mouth has written silence long enough and the ear has
  // heard quiet for 200 ms; then watches the ear for the next rise at `hz`
  // (when given) and, with `tone`, starts a tone at the mouth. False when
  // the quiet did not come.
  bool Prepare(std::optional<double> watch_hz, bool tone) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!WaitOn(cv_, lock, [&] {
          return tone_left_ == 0 && !tone_pending_ &&
                 quiet_written_ >= kQuietBefore && quiet_heard_ >= kRate / 5;
        })) {
      return false;
    }
    ear_onset_ns_ = 0;
    watch_hz_ = watch_hz.value_or(0);
    watch_was_loud_ = std::nullopt;
    if (tone) {
      mouth_onset_ns_ = 0;
      tone_pending_ = true;
    }
    return true;
  }

  // What the streams counted, for a round that failed.
  std::string Describe() {
    std::lock_guard<std::mutex> lock(mu_);
    return "written quiet " + std::to_string(quiet_written_) +
           ", heard quiet " + std::to_string(quiet_heard_) + ", tone left " +
           std::to_string(tone_left_) + ", looped " + std::to_string(looped_) +
           ", heard " + std::to_string(heard_) + ", last peak " +
           std::to_string(last_peak_);
  }

  // When the mouth handed the tone's first bytes over (0 on time-out).
  int64_t MouthOnset() {
    std::unique_lock<std::mutex> lock(mu_);
    WaitOn(cv_, lock, [&] { return mouth_onset_ns_ != 0; });
    return mouth_onset_ns_;
  }
  // When the watched rise reached the ear (0 on time-out).
  int64_t EarOnset() {
    std::unique_lock<std::mutex> lock(mu_);
    WaitOn(cv_, lock, [&] { return ear_onset_ns_ != 0; });
    watch_hz_ = 0;
    return ear_onset_ns_;
  }

 private:
  using Callback = void (Sound::*)(pa_stream*, size_t);

  static pa_sample_spec SampleFormat() { return {PA_SAMPLE_S16LE, kRate, 1}; }

  pa_stream* Connect(pa_stream* stream, Callback callback) {
    callbacks_[stream] = callback;
    if (callback) {
      auto trampoline = [](pa_stream* s, size_t bytes, void* self) {
        auto* sound = static_cast<Sound*>(self);
        (sound->*sound->callbacks_[s])(s, bytes);
      };
      pa_stream_set_write_callback(stream, trampoline, this);
      pa_stream_set_read_callback(stream, trampoline, this);
    }
    pa_stream_set_state_callback(
        stream,
        [](pa_stream*, void* self) {
          pa_threaded_mainloop_signal(static_cast<Sound*>(self)->loop_, 0);
        },
        this);
    return stream;
  }

  bool WaitReady(pa_stream* stream) {
    pa_stream_state_t state;
    while ((state = pa_stream_get_state(stream)) != PA_STREAM_READY &&
           PA_STREAM_IS_GOOD(state)) {
      pa_threaded_mainloop_wait(loop_);
    }
    return state == PA_STREAM_READY;
  }

  // Under the loop's lock.
  pa_stream* Playback(const std::string& sink,
                      uint32_t tlength_bytes,
                      uint32_t minreq_bytes,
                      Callback callback) {
    const pa_sample_spec format = SampleFormat();
    pa_stream* stream = pa_stream_new(context_, "playback", &format, nullptr);
    Connect(stream, callback);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof(attr));
    attr.tlength = tlength_bytes;
    attr.minreq = minreq_bytes;
    if (pa_stream_connect_playback(
            stream, sink.c_str(), &attr,
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                           PA_STREAM_DONT_MOVE),
            nullptr, nullptr) < 0 ||
        !WaitReady(stream)) {
      pa_stream_unref(stream);
      return nullptr;
    }
    return stream;
  }

  pa_stream* Record(const std::string& source,
                    uint32_t fragment_bytes,
                    Callback callback) {
    const pa_sample_spec format = SampleFormat();
    pa_stream* stream = pa_stream_new(context_, "record", &format, nullptr);
    Connect(stream, callback);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof(attr));
    attr.fragsize = fragment_bytes;
    if (pa_stream_connect_record(
            stream, source.c_str(), &attr,
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                           PA_STREAM_DONT_MOVE)) < 0 ||
        !WaitReady(stream)) {
      pa_stream_unref(stream);
      return nullptr;
    }
    return stream;
  }

  void OnMouthWrite(pa_stream* stream, size_t bytes) {
    const size_t n = bytes / 2;
    std::vector<int16_t> samples(n, 0);
    {
      std::lock_guard<std::mutex> lock(mu_);
      size_t i = 0;
      if (tone_pending_ && tone_left_ == 0) {
        tone_pending_ = false;
        tone_left_ = kRate * kToneMs / 1000;
        mouth_onset_ns_ = WallNs();
      }
      for (; i < n && tone_left_ > 0; ++i, --tone_left_, ++phase_) {
        samples[i] = static_cast<int16_t>(
            12000 *
            std::sin(2 * M_PI * kMicHz * static_cast<double>(phase_) / kRate));
      }
      if (i > 0)
        quiet_written_ = 0;
      quiet_written_ += n - i;
    }
    pa_stream_write(stream, samples.data(), n * 2, nullptr, 0,
                    PA_SEEK_RELATIVE);
    cv_.notify_all();
  }

  void OnEarRead(pa_stream* stream, size_t) {
    const int64_t read_ns = WallNs();
    const void* data = nullptr;
    size_t bytes = 0;
    // All that is readable now after what was left of the last read, so
    // that each sample's stamp counts what follows it.
    std::vector<int16_t> chunk = std::move(ear_left_);
    ear_left_.clear();
    while (pa_stream_readable_size(stream) > 0 &&
           pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
      const size_t at = chunk.size();
      // Holes (no data) count as quiet.
      chunk.resize(at + bytes / 2, 0);
      if (data)
        std::memcpy(chunk.data() + at, data, bytes / 2 * 2);
      pa_stream_drop(stream);
    }
    Hear(chunk, read_ns);
    cv_.notify_all();
  }

  // Blocks of 5 ms: one with energy resets the quiet; a watched rise is
  // stamped by the block's first sample.
  void Hear(std::vector<int16_t> chunk, int64_t read_ns) {
    constexpr size_t kBlock = kRate / 200;
    std::lock_guard<std::mutex> lock(mu_);
    size_t at = 0;
    for (; at + kBlock <= chunk.size(); at += kBlock) {
      const int16_t* block = chunk.data() + at;
      int peak = 0;
      for (size_t i = 0; i < kBlock; ++i)
        peak = std::max(peak, std::abs(static_cast<int>(block[i])));
      quiet_heard_ = peak < 300 ? quiet_heard_ + kBlock : 0;
      heard_ += kBlock;
      last_peak_ = peak;
      if (watch_hz_ <= 0 || ear_onset_ns_ != 0)
        continue;
      const bool loud = ToneLevel(block, kBlock, watch_hz_) >= kLevel;
      if (loud && watch_was_loud_ == false) {
        const auto behind = static_cast<int64_t>(chunk.size() - at);
        ear_onset_ns_ = read_ns - behind * 1000000000 / kRate;
      }
      watch_was_loud_ = loud;
    }
    ear_left_.assign(chunk.begin() + static_cast<ptrdiff_t>(at), chunk.end());
  }

  void OnLoopRead(pa_stream* stream, size_t) {
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0 &&
           pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
      std::vector<int16_t> silence;
      if (!data) {
        silence.assign(bytes / 2, 0);
        data = silence.data();
      }
      if (loop_out_)
        pa_stream_write(loop_out_, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
      pa_stream_drop(stream);
      std::lock_guard<std::mutex> lock(mu_);
      looped_ += bytes / 2;
    }
    cv_.notify_all();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* mouth_ = nullptr;
  pa_stream* ear_ = nullptr;
  pa_stream* loop_in_ = nullptr;
  pa_stream* loop_out_ = nullptr;
  std::map<pa_stream*, Callback> callbacks_;

  std::mutex mu_;
  std::condition_variable cv_;
  // The mouth.
  bool tone_pending_ = false;
  uint32_t tone_left_ = 0;
  uint64_t phase_ = 0;
  uint64_t quiet_written_ = 0;
  int64_t mouth_onset_ns_ = 0;
  // The ear.
  uint64_t quiet_heard_ = 0;
  uint64_t heard_ = 0;
  std::vector<int16_t> ear_left_;  // the ear thread's own
  int last_peak_ = 0;
  double watch_hz_ = 0;
  std::optional<bool> watch_was_loud_;
  int64_t ear_onset_ns_ = 0;
  // The loopback.
  uint64_t looped_ = 0;
};

// Everything the rounds share, made once.
struct Bench {
  std::unique_ptr<TempFolder> certs;
  std::unique_ptr<PrivateSoundServer> server;
  std::unique_ptr<test::VoicePeer> peer;
  Sound sound;
  bool ready = false;
  std::string error;
  // Per side, per round: the onsets' figures in milliseconds.
  std::map<std::string, std::vector<std::vector<double>>> figures;
};

Bench* g_bench = nullptr;

size_t CountEntries(const std::string& event) {
  return g_bench->peer->Entries(event).size();
}

// Waits for the peer's record to hold more than `known` entries of `event`;
// the newest one's stamp `field`, 0 on time-out.
int64_t NewStamp(const std::string& event,
                 size_t known,
                 const std::string& field) {
  int64_t stamp = 0;
  base::threading::test::WaitUntil(
      [&] {
        std::vector<JsonValue> entries = g_bench->peer->Entries(event);
        if (entries.size() <= known)
          return false;
        stamp = entries.back()[field].AsInteger();
        return true;
      },
      kWaitMs);
  return stamp;
}

bool SetUp(Bench* b) {
  b->certs = std::make_unique<TempFolder>();
  if (!base::net::test::MakeTestCertificates(b->certs->path(), "voice",
                                             "voice.test") ||
      !base::net::AddTrustedCaFile(b->certs->Path("voice_ca.pem"))) {
    b->error = "test certificates";
    return false;
  }
  b->server = std::make_unique<PrivateSoundServer>(std::vector<std::string>{
      std::string("module-null-sink rate=48000 sink_name=") + kMicFeed,
      std::string("module-null-sink rate=48000 sink_name=") + kSpeaker});
  if (!b->server->Start() || !b->sound.Start(b->server->server())) {
    b->error = "sound server";
    return false;
  }
  b->peer = std::make_unique<test::VoicePeer>(
      b->certs->path(), "voice", std::vector<std::string>{"--rtcp-ms", "500"});
  if (b->peer->port() <= 0) {
    b->error = "voice peer";
    return false;
  }
  // The library reaches the benchmark's sound server as a program would
  // reach its user's: by the client library's own setting.
  setenv("PULSE_SERVER", b->server->server().c_str(), 1);
  Var start(D({{"product-id", S("tavelin-bench")}}));
  if (vomrex_initialize() != VOMREX_OK ||
      vomrex_startup(start.get()) != VOMREX_OK) {
    b->error = "library start";
    return false;
  }
  const std::string url =
      "https://voice.test:" + std::to_string(b->peer->port()) + "/v";
  const std::string auth = test::VoicePeer::AuthBuffer(kIdentifier);
  Var parameters(D(
      {{"role", S("user")},
       {"appid", vomrex_variant_uint32_alloc(7)},
       {"identifier", vomrex_variant_uint64_alloc(kIdentifier)},
       {"relation_id", vomrex_variant_uint32_alloc(5)},
       {"auth_info", D({{"auth_bits", I32(-1)},
                        {"auth_buffer", vomrex_variant_buf_owned_alloc(
                                            auth.data(), static_cast<uint32_t>(
                                                             auth.size()))}})},
       {"auth_type", I32(1)},
       {"sso", D({{"vosket-url", S(url.c_str())},
                  {"vosket-anycast", S("127.0.0.1")}})}}));
  if (vomrex_join_channel(kChannel, parameters.get()) != VOMREX_OK ||
      !base::threading::test::WaitUntil(
          [&] { return !b->peer->Entries("latched").empty(); }, kWaitMs)) {
    b->error = "join";
    return false;
  }
  // The microphone stream.
  Var settings(D({{"type", I32(1)},
                  {"source-type", I32(0)},
                  {"direct", I32(0)},
                  {"up-only", vomrex_variant_bool_alloc(0)},
                  {"channels", I32(1)}}));
  Var input(A({S((std::string(kMicFeed) + ".monitor").c_str())}));
  // The replies ("mic-recv") play on the channel's speaker.
  Var speaker(S(kSpeaker));
  Var enabled(D({{"enabled", vomrex_variant_bool_alloc(1)}}));
  if (vomrex_add_stream("session", "mic", settings.get()) != VOMREX_OK ||
      vomrex_set_property("stream.mic.input", input.get()) != VOMREX_OK ||
      vomrex_set_property(
          (std::string("channel.") + kChannel + ".audio.output").c_str(),
          speaker.get()) != VOMREX_OK ||
      vomrex_set_property("stream.mic.enabled", enabled.get()) != VOMREX_OK) {
    b->error = "microphone stream";
    return false;
  }
  // Media both ways before the first round.
  const bool flowing = base::threading::test::WaitUntil(
      [&] {
        JsonValue answer = b->peer->Command(R"({"cmd": "report"})");
        const JsonValue& sessions = answer["sessions"];
        for (size_t s = 0; s < sessions.Size(); ++s) {
          const JsonValue& in = sessions[s]["streams_in"];
          for (size_t i = 0; i < in.Size(); ++i) {
            if (in[i]["id"].AsString() == "mic" &&
                in[i]["packets"].AsInteger() >= 50)
              return true;
          }
        }
        return false;
      },
      kWaitMs);
  if (!flowing) {
    b->error = "no media from the microphone";
    return false;
  }
  return true;
}

void TearDown() {
  if (!g_bench)
    return;
  if (g_bench->ready)
    vomrex_test_reset();
  g_bench->sound.Stop();
  g_bench->peer.reset();
  g_bench->server.reset();
  g_bench->certs.reset();
}

// One round of a side: `measure` gives one onset's figure in ms (negative:
// it failed).
template <typename Measure>
void Round(benchmark::State& state, const std::string& side, Measure measure) {
  if (!g_bench->ready) {
    state.SkipWithError(g_bench->error.c_str());
    return;
  }
  std::vector<double> round;
  for (auto _ : state) {
    const double ms = measure();
    if (ms < 0) {
      state.SkipWithError(
          ("no onset: " + side + " (" + g_bench->sound.Describe() + ")")
              .c_str());
      break;
    }
    round.push_back(ms);
    state.SetIterationTime(ms / 1000);
  }
  if (!round.empty())
    g_bench->figures[side].push_back(round);
}

double Ms(int64_t from_ns, int64_t to_ns) {
  if (from_ns == 0 || to_ns == 0)
    return -1;
  return static_cast<double>(to_ns - from_ns) / 1e6;
}

double MouthToPeerOnce() {
  Sound& sound = g_bench->sound;
  if (!sound.Prepare(std::nullopt, false))
    return -1;
  const size_t known = CountEntries("onset");
  const std::string arm =
      std::string(R"({"cmd": "onset", "stream": "mic", "freq": )") +
      std::to_string(kMicHz) + R"(, "level": )" + std::to_string(kLevel) + "}";
  if (!g_bench->peer->Ok(arm) || !sound.Prepare(std::nullopt, true))
    return -1;
  const int64_t written = sound.MouthOnset();
  return Ms(written, NewStamp("onset", known, "arrival_ns"));
}

double PeerToEarOnce() {
  Sound& sound = g_bench->sound;
  if (!sound.Prepare(kPeerHz, false))
    return -1;
  const size_t known = CountEntries("tone_first_packet");
  const std::string tone =
      std::string(R"({"cmd": "tone", "stream": "mic-recv", "freq": )") +
      std::to_string(kPeerHz) + R"(, "ms": )" + std::to_string(kToneMs) + "}";
  if (!g_bench->peer->Ok(tone))
    return -1;
  const int64_t heard = sound.EarOnset();
  return Ms(NewStamp("tone_first_packet", known, "t_ns"), heard);
}

double LoopbackOnce() {
  Sound& sound = g_bench->sound;
  if (!sound.Prepare(kMicHz, true))
    return -1;
  const int64_t written = sound.MouthOnset();
  return Ms(written, sound.EarOnset());
}

void BM_MouthToPeer(benchmark::State& state) {
  Round(state, "MouthToPeer/ours", MouthToPeerOnce);
}
void BM_PeerToEar(benchmark::State& state) {
  Round(state, "PeerToEar/ours", PeerToEarOnce);
}
void Loopback(benchmark::State& state, const std::string& comparison) {
  if (g_bench->ready)
    g_bench->sound.StartLoopback();
  Round(state, comparison + "/loopback", LoopbackOnce);
  if (g_bench->ready)
    g_bench->sound.StopLoopback();
}

double Median(std::vector<double> v) {
  return alternated_runs::internal::Median(std::move(v));
}

std::string Figure(const std::vector<double>& v) {
  if (v.empty())
    return "-";
  char text[96];
  const auto [low, high] = std::minmax_element(v.begin(), v.end());
  std::snprintf(text, sizeof(text), "%.1f ms [%.1f-%.1f]", Median(v), *low,
                *high);
  return text;
}

const std::vector<std::vector<double>>& RoundsOf(const std::string& side) {
  static const std::vector<std::vector<double>> kNone;
  auto found = g_bench->figures.find(side);
  return found == g_bench->figures.end() ? kNone : found->second;
}

void Summary() {
  if (!g_bench)
    return;
  std::printf(
      "\nOnset latency: median [min-max] over every onset; difference = "
      "ours - loopback per round (round medians); target: difference "
      "<= 100 ms\n");
  std::printf("%-12s %-26s %-26s %-26s %s\n", "direction", "ours", "loopback",
              "difference", "target");
  for (const char* direction : {"MouthToPeer", "PeerToEar"}) {
    const auto& ours = RoundsOf(std::string(direction) + "/ours");
    const auto& peer = RoundsOf(std::string(direction) + "/loopback");
    std::vector<double> all_ours;
    std::vector<double> all_peer;
    for (const auto& r : ours)
      all_ours.insert(all_ours.end(), r.begin(), r.end());
    for (const auto& r : peer)
      all_peer.insert(all_peer.end(), r.begin(), r.end());
    std::vector<double> differences;
    for (size_t r = 0; r < std::min(ours.size(), peer.size()); ++r)
      differences.push_back(Median(ours[r]) - Median(peer[r]));
    const bool met = !differences.empty() && Median(differences) <= 100;
    std::printf("%-12s %-26s %-26s %-26s %s\n", direction,
                Figure(all_ours).c_str(), Figure(all_peer).c_str(),
                Figure(differences).c_str(),
                differences.empty() ? "-" : (met ? "met" : "missed"));
  }
  // Every onset in its order, rounds apart: a figure well off the others
  // (a talk-spurt played at once, a late start) shows where it fell.
  for (const auto& [side, rounds] : g_bench->figures) {
    std::printf("%-22s", side.c_str());
    for (const auto& round : rounds) {
      std::printf(" |");
      for (double ms : round)
        std::printf(" %.1f", ms);
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  g_bench = new Bench;
  g_bench->ready = SetUp(g_bench);
  if (!g_bench->ready)
    std::fprintf(stderr, "set-up failed: %s\n", g_bench->error.c_str());
  auto configure = [](benchmark::internal::Benchmark* b) {
    b->Iterations(kOnsetsPerRound)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  alternated_runs::Comparison mouth{
      "MouthToPeer",
      configure,
      {{"ours", BM_MouthToPeer}, {"loopback", [](benchmark::State& state) {
                                    Loopback(state, "MouthToPeer");
                                  }}}};
  alternated_runs::Add(mouth);
  alternated_runs::Comparison ear{
      "PeerToEar",
      configure,
      {{"ours", BM_PeerToEar}, {"loopback", [](benchmark::State& state) {
                                  Loopback(state, "PeerToEar");
                                }}}};
  alternated_runs::Add(ear);
  return alternated_runs::Main(argc, argv, [] {
    Summary();
    TearDown();
  });
}
