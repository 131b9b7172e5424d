// The media players: one per media-player device the caller adds
// (vomrex_add_device, class 7). A player decodes its file (the "uri" of
// "device.media-player.%s.setting") on a thread of its own into a bounded
// ring of 48 kHz mono samples; a send stream pulls 20 ms frames out of it
// through MediaPlayerSource (frame_source.h), so a pull never waits for the
// disk.
//
// What the caller writes reaches the players through the store's listener,
// registered when the library is loaded:
//   "setting" {"uri", "loop", "volume", "enable-volume-notify"}  (update)
//   "preview" true starts, false stops and rewinds              (set)
//   "pause"   true pauses where it is, false resumes            (execute)
//   "flush"   drops what has been decoded and not played        (execute)
// and a player publishes "jitter-buffer-state": 1 while it plays (started,
// a file set, not paused, not at the end), else 0.
//
// Events ("event.device", type 7, class 7, "source" the player's name, "name"
// "player-volume"): with "enable-volume-notify", "volume" (int32 0..100, the
// RMS of what was played as a percentage of full scale) every
// "preference.audio.volume-callback-gap" frames played (3 when unset or not
// positive); at the end of a file that does not loop, "dialogue-end" uint32
// 1 (with "volume" 0 when notifications are on), and the player stops.
//
// A uri "vs://<stream id>" plays an incoming stream instead of a file: the
// transport hands the stream's data frames (audio chunks, PROTOCOL.md
// "Audio on a reliable stream") to the player, which queues their Opus
// packets and decodes them on its thread into the same ring. There the end
// of each dialogue raises "dialogue-end" once it has been played out, and
// the player stays started for the next one; "jitter-buffer-state" is 1
// only while a dialogue is under way.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "media/frame_source.h"
#include "vomrex/vomrex.h"

namespace vomrex::devices {
class MediaFileSource;
}

namespace vomrex::media {

class OpusFrameDecoder;

class MediaPlayer final : public FrameSource {
 public:
  // Frames the ring holds ahead of the pulls.
  static constexpr size_t kRingFrames = 16;
  static constexpr int32_t kDefaultNotifyGap = 3;
  // Opus packets of a stream held ahead of the ring: 60 s of 20 ms.
  static constexpr size_t kStreamQueuePackets = 3000;

  // What became of a stream's chunks since its uri was set.
  struct StreamCounts {
    uint64_t chunks = 0;     // placed in their dialogue
    uint64_t malformed = 0;  // dropped whole, or their audio dropped
    uint64_t missing = 0;    // chunks a gap skipped
    uint64_t late = 0;       // numbered behind their dialogue, or after its end
    uint64_t flushed = 0;    // of a dialogue a flush cut, arriving after it
    uint64_t overflow = 0;   // audio beyond what the queue holds
    uint64_t unplayed = 0;   // arrived while the player was stopped
    uint64_t undecodable = 0;  // packets libopus refused (concealed)
    uint64_t dialogue_ends = 0;
  };

  // Starts the player's thread; it decodes nothing until a file is set and
  // the player started.
  explicit MediaPlayer(std::string name);
  ~MediaPlayer() override;
  MediaPlayer(const MediaPlayer&) = delete;
  MediaPlayer& operator=(const MediaPlayer&) = delete;

  const std::string& name() const { return name_; }

  // The caller's calls, on the caller's thread (the store's listener).
  //
  // Opens `uri` to check it (only an existing regular local media file is
  // taken); -1 with a log line when it is refused, and the player keeps
  // what it had. A taken file replaces the one playing, from its start.
  // "vs://<stream id>" is taken for any stream id of 1 to 255 bytes, also
  // one not announced yet; the stream it already plays changes nothing.
  int32_t SetUri(const std::string& uri);
  void SetLoop(bool loop);
  void SetVolume(uint32_t volume);  // 0..100; more is 100
  void SetVolumeNotify(bool enabled);
  void SetNotifyGap(int32_t frames);
  // true starts (from the start of the file after a stop or an end); false
  // stops, drops what is held and rewinds.
  void Preview(bool start);
  void Pause(bool paused);
  void Flush();
  // Stops the thread for good; ReadFrame gives false from then on. Called
  // when the device is removed; the object may live on in a send stream
  // that still holds it.
  void Shutdown();

  // Whether it plays, as "jitter-buffer-state" shows it.
  bool playing() const;
  // Samples decoded and not pulled yet.
  size_t buffered_samples() const;
  // Stores "jitter-buffer-state" from the state now.
  void PublishState();

  // FrameSource, on the media thread.
  bool ReadFrame(int16_t* samples, size_t count) override;

  // The speaker's side of a file that does not loop. What the last pulls
  // gave is still on its way to the speaker when the file runs out, so the
  // one that plays the player locally holds the end: the player then gives
  // nothing more, still counts as playing, and stops and raises its end
  // only at ReleaseEnd (once the speaker has played what was written).
  // Holding off releases an end that is due. Any thread.
  void HoldEnd(bool hold);
  // The last frame was pulled and the end waits for ReleaseEnd.
  bool end_due() const;
  void ReleaseEnd();

  // The stream the uri names; empty while the player plays a file.
  std::string stream_id() const;
  // One data frame of that stream, on the network or the filter thread.
  void TakeChunk(std::string_view payload);
  StreamCounts stream_counts() const;
  // Packets of the stream not yet decoded into the ring (the one being
  // decoded included).
  size_t queued_packets() const;

 private:
  struct Notice {
    int32_t level = 0;
    bool end = false;
    bool with_level = false;
    // An end's: samples played since the previous end or the start, and
    // the stream's counts then (a file has none).
    uint64_t played_samples = 0;
    std::optional<StreamCounts> stream_counts;
  };
  // An Opus packet of the stream, or (empty, `end`) the end of a dialogue.
  struct Queued {
    std::string packet;
    bool end = false;
  };

  void Run();
  // Under mu_.
  bool PlayingLocked() const;
  void EndLocked();
  // The end of a file, now or, while held, at ReleaseEnd.
  void FileEndLocked();
  void DropRingLocked();
  size_t RingFree() const { return ring_.size() - ring_count_; }
  void RingPush(const int16_t* in, size_t count);
  void RingPop(int16_t* out, size_t count);
  void Raise(const Notice& notice);
  // The record of an end, on the player's thread.
  void RaiseEndRecord(const Notice& notice) const;
  // Under mu_: the stream's parts.
  void ResetStreamLocked();
  void QueueEndLocked();
  // Turns the dialogue ends that playback has reached into notices.
  void CheckEndsLocked();
  void CountLevelLocked(const int16_t* samples, size_t count);
  // Whether the state differs from the one last published.
  bool StateStaleLocked() const;

  const std::string name_;
  const std::string state_path_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool shutdown_ = false;
  // What the caller set.
  std::string uri_;
  bool loop_ = false;
  uint32_t volume_ = 100;
  bool notify_ = false;
  int32_t notify_gap_ = kDefaultNotifyGap;
  bool started_ = false;
  bool paused_ = false;
  // A checked, open file handed to the thread, which takes it over.
  std::unique_ptr<devices::MediaFileSource> incoming_;
  // Counts the changes (a new file, a stop, a flush) after which a frame
  // the thread was decoding meanwhile is thrown away.
  uint64_t generation_ = 0;
  bool rewind_ = false;        // the thread goes back to the file's start
  bool flush_source_ = false;  // the thread drops the source's own queue
  bool decoder_ended_ = false;
  bool hold_end_ = false;
  bool end_due_ = false;  // held: the end waits for ReleaseEnd
  // Pulled frames since the last level notice and their energy.
  int32_t level_frames_ = 0;
  double level_energy_ = 0;
  size_t level_samples_ = 0;
  std::vector<Notice> notices_;
  // The ring.
  std::vector<int16_t> ring_;
  size_t ring_head_ = 0;
  size_t ring_count_ = 0;

  // Orders the state publications, so the last one stored is the newest.
  std::mutex publish_mu_;

  int32_t published_state_ = -1;

  // The stream ("vs://" uris).
  std::string stream_id_;
  bool close_source_ = false;  // the thread drops the file it had
  std::deque<Queued> queue_;
  size_t queued_packets_ = 0;
  // Samples pushed into the ring and pulled out of it since the last drop;
  // a dialogue ends when `pulled_` reaches its place in `ends_`.
  uint64_t pushed_ = 0;
  uint64_t pulled_ = 0;
  // Where in `pulled_` the latest end was, for the next end's record.
  uint64_t last_end_at_ = 0;
  std::deque<uint64_t> ends_;
  // The dialogue the latest chunk belonged to.
  bool dialogue_known_ = false;
  uint16_t dialogue_ = 0;
  uint32_t last_chunk_ = 0;
  bool dialogue_open_ = false;  // its end flag not seen yet
  bool dialogue_cut_ = false;   // flushed: the rest of it is dropped
  StreamCounts counts_;

  // Owned by the thread only.
  std::unique_ptr<devices::MediaFileSource> source_;
  std::unique_ptr<OpusFrameDecoder> decoder_;

  std::thread thread_;
};

// For a check before the store takes a write of
// "device.media-player.%s.setting" (the keys given): -1 with a log line
// when its "uri" would be refused, 0 otherwise.
int32_t CheckMediaPlayerSetting(const std::string& name,
                                const vomrex_variant* value);

// The player of that name, or null.
std::shared_ptr<MediaPlayer> FindMediaPlayer(const std::string& name);

// Whether a player's uri names the stream `stream_id` ("vs://" + it): the
// transport then hands the stream's frames to DeliverStreamChunk instead of
// the stream's output devices.
bool StreamHasPlayer(const std::string& stream_id);
// Hands one data frame's payload to every player of the stream; false when
// none names it (any more).
bool DeliverStreamChunk(const std::string& stream_id, std::string_view payload);

}  // namespace vomrex::media
