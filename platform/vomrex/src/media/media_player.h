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
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/frame_source.h"
#include "vomrex/vomrex.h"

namespace vomrex::devices {
class MediaFileSource;
}

namespace vomrex::media {

class MediaPlayer final : public FrameSource {
 public:
  // Frames the ring holds ahead of the pulls.
  static constexpr size_t kRingFrames = 16;
  static constexpr int32_t kDefaultNotifyGap = 3;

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

 private:
  struct Notice {
    int32_t level = 0;
    bool end = false;
    bool with_level = false;
  };

  void Run();
  // Under mu_.
  bool PlayingLocked() const;
  void EndLocked();
  void DropRingLocked();
  size_t RingFree() const { return ring_.size() - ring_count_; }
  void RingPush(const int16_t* in, size_t count);
  void RingPop(int16_t* out, size_t count);
  void Raise(const Notice& notice);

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

  // Owned by the thread only.
  std::unique_ptr<devices::MediaFileSource> source_;

  std::thread thread_;
};

// For a check before the store takes a write of
// "device.media-player.%s.setting" (the keys given): -1 with a log line
// when its "uri" would be refused, 0 otherwise.
int32_t CheckMediaPlayerSetting(const std::string& name,
                                const vomrex_variant* value);

}  // namespace vomrex::media
