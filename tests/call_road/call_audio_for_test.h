// Tests only: the sound a call road test plays and hears, on a sound server
// of the test's own, and the test-command line of the voice service the
// stand-in runs in its process.
//
// The sound server has two null sinks: "mic_in", whose monitor is the
// default source (what a program records as its microphone is what the test
// plays into "mic_in"), and "spk", the default sink (what a program plays
// the test records from its monitor). Nothing reaches the user's own sound
// server: the server's socket is in a temporary folder and every tool runs
// with it in its environment.
//
// Both sinks run in blocks of 10 ms for as long as the server runs (a
// recorder of each monitor, kept open, asks for that): a null sink left to
// itself renders up to 2 s ahead, and a new recorder of its monitor would
// wait that long for its first samples. A block is rendered at most 10 ms
// before its time, which is how early a monitor's samples can come.
//
// Levels are in sample units (full scale 32767), as the voice service's
// "rms" in its report: a sine of amplitude a (of full scale) has the rms
// 32767 * a / sqrt(2).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json_value.h"

namespace vomrex::devices::test {
class ChildProcess;
class PrivateSoundServer;
}  // namespace vomrex::devices::test

namespace call_road {

// A recording of one source (mono, 16-bit) that runs until Stop or the end
// of this object.
class SpeakerRecording {
 public:
  ~SpeakerRecording();
  SpeakerRecording(const SpeakerRecording&) = delete;
  SpeakerRecording& operator=(const SpeakerRecording&) = delete;

  // Ends the recording and returns every sample; later calls return the
  // same samples.
  std::vector<int16_t> Stop();
  int rate() const { return rate_; }
  // The samples so far, the recording going on (for waiting on energy).
  std::vector<int16_t> Snapshot() const;
  // The samples from index `from` on (none when there are no more): a
  // reader that keeps what it read before copies only what is new.
  std::vector<int16_t> SamplesFrom(size_t from) const;
  // The steady-clock time of sample 0: the latest time that every block of
  // samples read so far allows (a block cannot arrive before the server
  // rendered its last sample), so it is late by at most the smallest
  // delivery delay seen, and early by at most the render-ahead above.
  // Sample i was taken at start_time() + i / rate().
  std::chrono::steady_clock::time_point start_time() const;
  // The steady-clock time of `sample_index` by start_time().
  std::chrono::steady_clock::time_point TimeOfSample(size_t sample_index) const;
  // The index of the sample taken at the steady-clock time `t` by
  // start_time() (0 for a time before it): ask again as the recording goes
  // on, start_time() may move earlier.
  size_t SampleAt(std::chrono::steady_clock::time_point t) const;

 private:
  friend class CallSoundServer;
  SpeakerRecording(int rate, int fifo_fd);
  void ReadLoop();

  const int rate_;
  int fifo_fd_ = -1;
  std::unique_ptr<vomrex::devices::test::ChildProcess> process_;
  mutable std::mutex mutex_;
  std::vector<int16_t> samples_;
  // An odd byte left over from the last read.
  std::string partial_;
  bool have_start_ = false;
  std::chrono::steady_clock::time_point start_;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
  bool stopped_ = false;
};

class CallSoundServer {
 public:
  static constexpr int kRate = 48000;

  // Starts the private server with "mic_in" and "spk" and returns once
  // samples flow on both monitors (about 2 s: the blocks the sinks rendered
  // ahead before their keepers came); null and `error` set when it does not
  // come up.
  static std::unique_ptr<CallSoundServer> Start(std::string* error);
  ~CallSoundServer();
  CallSoundServer(const CallSoundServer&) = delete;
  CallSoundServer& operator=(const CallSoundServer&) = delete;

  // What a program (tavelin) needs in its environment to use this server:
  // only PULSE_* entries (PULSE_SERVER, PULSE_RUNTIME_PATH,
  // PULSE_STATE_PATH), so that the caller's own HOME and XDG_* stay. With
  // PULSE_SERVER set the client library does not start a server of its own.
  const std::map<std::string, std::string>& env() const { return env_; }

  // Plays a sine of `amplitude` (of full scale, 0..1) into "mic_in"; returns
  // when it has been played out (false and `error` on a failure or after a
  // bounded wait). The player's start and connection come before the tone:
  // to know when the tone entered "mic_in", record "mic_in.monitor" beside
  // it (RecordMicrophone).
  bool PlayTone(double hz, int ms, double amplitude, std::string* error);
  // The same into any sink (e.g. "spk", standing in for a program's
  // playback).
  bool PlayToneTo(const std::string& sink,
                  double hz,
                  int ms,
                  double amplitude,
                  std::string* error);

  // Starts recording the monitor of "spk" (mono 16-bit at kRate); returns
  // once the recorder is connected and samples flow.
  std::unique_ptr<SpeakerRecording> RecordSpeaker(std::string* error);
  // The monitor of "mic_in": what reaches a program's microphone.
  std::unique_ptr<SpeakerRecording> RecordMicrophone(std::string* error);
  // Any source ("@DEFAULT_SOURCE@" is what a program records by default).
  std::unique_ptr<SpeakerRecording> Record(const std::string& source,
                                           std::string* error);

  // pactl against this server.
  bool Pactl(std::vector<std::string> args, std::string* output = nullptr);

 private:
  CallSoundServer();

  std::unique_ptr<vomrex::devices::test::PrivateSoundServer> server_;
  std::map<std::string, std::string> env_;
  // The environment of this file's own tools: the server's, and a client
  // configuration of its own.
  std::map<std::string, std::string> tools_env_;
  // The monitors' keepers, ended before the server.
  std::vector<std::unique_ptr<vomrex::devices::test::ChildProcess>> keepers_;
};

// The strongest frequency between `lo` and `hi` Hz in the sounding part of
// the samples (1 Hz steps); 0 when the samples hold no sound.
double DominantHz(const std::vector<int16_t>& samples,
                  int rate,
                  double lo,
                  double hi);
// The seconds of 20 ms windows (consecutive, from sample 0; a short last
// window by its own length) whose rms is at least `rms_threshold`.
double SecondsOfSound(const std::vector<int16_t>& samples,
                      int rate,
                      double rms_threshold);
// The time (ms from the recording's start) of the first 20 ms window whose
// rms is at least `rms_threshold`, or -1.
double FirstSoundMs(const std::vector<int16_t>& samples,
                    int rate,
                    double rms_threshold);

// The index of the first sample of the first sound from sample `from` on:
// the first sample at `level` or above (absolute) in, or just before, the
// first whole 20 ms window (counted from `from`) whose rms is at `level`;
// -1 when there is none.
long FirstSoundSample(const std::vector<int16_t>& samples,
                      int rate,
                      double level,
                      size_t from = 0);
// Where sound is in the samples, in ms from sample 0: where the first whole
// 20 ms window (from sample 0) whose rms is at `rms_threshold` begins and
// where the last one ends; -1 when none. Only the windows from the one
// holding `from_ms` on that begin before `to_ms` count.
struct SoundSpan {
  double first = -1;
  double last = -1;
};
SoundSpan SoundBetween(const std::vector<int16_t>& samples,
                       int rate,
                       double rms_threshold,
                       double from_ms = 0,
                       double to_ms = 1e12);
// How long the samples last, in ms.
double DurationMs(const std::vector<int16_t>& samples, int rate);
// Whether the last `ms` of the recording so far hold no sample at `level`
// or above (and it holds that much).
bool QuietFor(const SpeakerRecording& recording, int ms, double level);

// The voice service's test-command line (the commands at the top of
// tests/peers/voice/voice_peer.py), on the port the stand-in writes to its
// --voice-control-file.
class VoiceControl {
 public:
  // Waits up to `wait` (stretched in slower builds) for `port_file` to hold
  // a port and connects to it on 127.0.0.1.
  static std::unique_ptr<VoiceControl> Open(
      const std::string& port_file,
      std::string* error,
      std::chrono::milliseconds wait = std::chrono::seconds(30));
  ~VoiceControl();
  VoiceControl(const VoiceControl&) = delete;
  VoiceControl& operator=(const VoiceControl&) = delete;

  // Sends one command and reads its answer line into `answer`. True when
  // the answer says {"ok": true}; otherwise false with `error` (the
  // service's "error", or what went wrong on the line; `answer` holds the
  // service's answer when one came). The answer is waited for up to `wait`
  // (stretched in slower builds), which outlasts the service's slowest
  // command, "video_key_frame" (ffmpeg, bounded at 60 s by the service). A
  // command left unanswered closes the line: every later one fails rather
  // than read the late answer as its own.
  bool Send(const base::json::JsonValue& command,
            base::json::JsonValue* answer,
            std::string* error,
            std::chrono::milliseconds wait = std::chrono::seconds(90));

 private:
  explicit VoiceControl(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace call_road
