/*
 * Plays local media files and incoming speech streams as PCM frames that a consumer pulls with
 * ReadFrame. One thread per player, in Run, decodes ahead into a ring; the setters, chunk
 * deliveries and pulls change state under mu_ and notify wake_, on which that thread sleeps.
 * Levels and ends are noted under the lock and raised later by the thread, so a pull does not
 * raise events itself. Streams add a queue of packets and end markers ahead of the ring. A
 * directory listening to the store creates and removes players, passes on what the caller writes
 * and finds the players of a stream.
 */
#include "media/media_player.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "devices/device_events.h"
#include "devices/media_file_source.h"
#include "devices/sound_devices.h"
#include "engine.h"
#include "layer_log.h"
#include "media/opus_codec.h"
#include "media/speech_chunk.h"
#include "property_store.h"
#include "transport/transport_events.h"
#include "variant.h"

namespace vomrex::media {
namespace {

using internal::LayerLog;

// The store hands listeners the pattern rather than the filled-in path, so these are compared
// whole. The gap's path has no player name in it and applies to every player.
constexpr char kSettingPattern[] = "device.media-player.%s.setting";
constexpr char kPreviewPattern[] = "device.media-player.%s.preview";
constexpr char kPausePattern[] = "device.media-player.%s.pause";
constexpr char kFlushPattern[] = "device.media-player.%s.flush";
constexpr char kGapPath[] = "preference.audio.volume-callback-gap";
constexpr char kPlayerEventName[] = "player-volume";

// A stream packet enters the ring only if it decodes to exactly this many samples; the last read
// of a file may be shorter.
constexpr size_t kPlayerFrame = devices::kFrameSamples;

// Incoming streams: "vs://" and the stream id.
constexpr std::string_view kStreamScheme = "vs://";
constexpr size_t kStreamIdLimit = 255;
// Drops of one kind past this many a player are counted, not logged.
constexpr uint64_t kLoggedDrops = 20;

// The stream id of a "vs://" uri; nullopt for any other uri, "" for a
// stream uri whose id is empty or too long.
std::optional<std::string> StreamOfUri(std::string_view uri) {
  if (uri.substr(0, kStreamScheme.size()) != kStreamScheme)
    return std::nullopt;
  std::string_view id = uri.substr(kStreamScheme.size());
  if (id.empty() || id.size() > kStreamIdLimit)
    return std::string();
  return std::string(id);
}

// Name "p1" and leaf "setting" give "device.media-player.p1.setting", the same shape as the
// patterns above.
std::string PlayerPath(const std::string& name, std::string_view leaf) {
  std::string path = "device.media-player.";
  path += name;
  path += '.';
  path += leaf;
  return path;
}

// Null stands for a missing value, a value that is no dict and a key that is not there, so callers
// need only one test.
const vomrex_variant* Entry(const vomrex_variant* dict, std::string_view key) {
  return dict != nullptr && dict->type == VOMREX_TYPE_DICT
             ? internal::FindEntry(dict, key)
             : nullptr;
}

// Checks a uri by opening it, as the player will.
std::unique_ptr<devices::MediaFileSource> OpenChecked(const std::string& player,
                                                      const std::string& uri) {
  // The source comes back open: SetUri plays this very one, while the settings check only wants to
  // know that it opened and drops it.
  auto source = std::make_unique<devices::MediaFileSource>();
  if (source->Open(uri, 1) != 0) {
    LayerLog(3, "[media player] refused " + uri + " for player " + player +
                    ": not a readable regular local media file");
    return nullptr;
  }
  return source;
}

}  // namespace

// The thread starts in the body, once every member is built, because Run uses the lock, the ring
// and the flags from its first step.
MediaPlayer::MediaPlayer(std::string name)
    : name_(std::move(name)),
      state_path_(PlayerPath(name_, "jitter-buffer-state")),
      ring_(kRingFrames * kPlayerFrame) {
  thread_ = std::thread([this] { Run(); });
}

MediaPlayer::~MediaPlayer() {
  Shutdown();
}

// Runs twice for a removed player, from the directory and again from the destructor; the second
// call finds nothing to join. The lock is let go before the join because Run needs it to see
// shutdown_. It must not be called on the player's own thread, which would then join itself.
void MediaPlayer::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    shutdown_ = true;
    DropRingLocked();
    // Events not yet raised are dropped with the player.
    notices_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

// Returns 0 when taken and -1 when refused; a refusal leaves what the player has untouched. A
// stream is only named here, its audio coming later through TakeChunk, while a file is opened here
// on the caller's thread.
int32_t MediaPlayer::SetUri(const std::string& uri) {
  if (std::optional<std::string> stream = StreamOfUri(uri)) {
    if (stream->empty()) {
      LayerLog(3, "[media player] refused " + uri + " for player " + name_ +
                      ": not a stream id of 1 to 255 bytes");
      return -1;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stream_id_ == *stream)
        return 0;  // set again as each enable does: what is held stays
      uri_ = uri;
      stream_id_ = *stream;
      incoming_.reset();
      // The thread may be reading source_ without the lock at this moment, so closing it is left
      // to that thread.
      close_source_ = true;
      DropRingLocked();
      ResetStreamLocked();
      counts_ = StreamCounts{};
      rewind_ = false;
      flush_source_ = false;
      decoder_ended_ = false;
    }
    wake_.notify_all();
    LayerLog(6, "[media player] player " + name_ + " plays stream " + *stream);
    PublishState();
    return 0;
  }
  // Opened before the lock is taken, so that a slow disk does not hold up a pull.
  std::unique_ptr<devices::MediaFileSource> source = OpenChecked(name_, uri);
  if (!source)
    return -1;
  {
    std::lock_guard<std::mutex> lock(mu_);
    uri_ = uri;
    // An empty stream id is what marks the player as a file player everywhere else.
    stream_id_.clear();
    ResetStreamLocked();
    // Only the thread touches source_; it swaps this one in on its next pass.
    incoming_ = std::move(source);
    DropRingLocked();
    // The new source is at its start already, so a rewind or flush asked of the old one must not
    // reach it.
    rewind_ = false;
    flush_source_ = false;
    decoder_ended_ = false;
  }
  wake_.notify_all();
  LayerLog(6, "[media player] player " + name_ + " plays " + uri);
  PublishState();
  return 0;
}

// The thread hands the flag to the source before each read, so it counts from the next one. Set
// after the file's last frame was decoded, it no longer keeps that run from ending. Streams ignore
// it.
void MediaPlayer::SetLoop(bool loop) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    loop_ = loop;
  }
  wake_.notify_all();
}

// A percentage, capped: 150 is kept as 100. It is applied when a frame is pulled, not when it is
// decoded, so a change is heard at the next pull despite what the ring holds.
void MediaPlayer::SetVolume(uint32_t volume) {
  std::lock_guard<std::mutex> lock(mu_);
  volume_ = std::min<uint32_t>(volume, 100);
}

void MediaPlayer::SetVolumeNotify(bool enabled) {
  std::lock_guard<std::mutex> lock(mu_);
  notify_ = enabled;
  // The measuring starts over, so the first level reported covers only frames pulled after this
  // call.
  level_frames_ = 0;
  level_energy_ = 0;
  level_samples_ = 0;
}

// Counted in pulled frames; zero or a negative number brings back the default.
void MediaPlayer::SetNotifyGap(int32_t frames) {
  std::lock_guard<std::mutex> lock(mu_);
  notify_gap_ = frames > 0 ? frames : kDefaultNotifyGap;
}

// Repeating the current state does nothing. After a file has ended by itself the player counts as
// stopped, so a start then plays it again without a stop in between.
void MediaPlayer::Preview(bool start) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (start == started_)
      return;
    started_ = start;
    if (!start) {
      // A stopped player starts over: what it held is of the old run.
      DropRingLocked();
      ResetStreamLocked();
      rewind_ = true;
      // The old run's end is not the next one's: a pull between the next
      // start and the thread's rewind would otherwise end that run at once.
      decoder_ended_ = false;
      // A pause does not outlast a stop: the next start plays at once.
      paused_ = false;
    }
  }
  wake_.notify_all();
  LayerLog(
      6, "[media player] player " + name_ + (start ? " started" : " stopped"));
  PublishState();
}

// What is held stays. While paused, ReadFrame gives nothing, but the thread goes on decoding until
// the ring is full.
void MediaPlayer::Pause(bool paused) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    paused_ = paused;
    // An end reached while paused (nothing was left before it) is due now.
    CheckEndsLocked();
  }
  wake_.notify_all();
  PublishState();
}

// Drops the audio held without stopping the player. For a stream, the ends still waiting go too,
// so a flushed dialogue raises no end of its own.
void MediaPlayer::Flush() {
  bool stale = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    DropRingLocked();
    flush_source_ = true;
    if (!stream_id_.empty()) {
      queue_.clear();
      queued_packets_ = 0;
      // What the server still sends of this dialogue was flushed too.
      dialogue_cut_ = dialogue_open_;
    }
    // Only a stream's state changes: it held the dialogue under way.
    stale = StateStaleLocked();
  }
  wake_.notify_all();
  if (stale)
    PublishState();
}

// The state published as 1 or 0. A started file counts as playing even while the ring is empty or
// its end is held; a stream does only while something is queued, buffered or still expected.
bool MediaPlayer::PlayingLocked() const {
  if (shutdown_ || !started_ || paused_ || uri_.empty())
    return false;
  if (stream_id_.empty())
    return true;
  // A stream plays while a dialogue is under way.
  return !queue_.empty() || ring_count_ > 0 || !ends_.empty() ||
         (dialogue_open_ && !dialogue_cut_);
}

// Lets Flush and TakeChunk publish only on a change, instead of once for each chunk.
bool MediaPlayer::StateStaleLocked() const {
  return !shutdown_ && published_state_ != (PlayingLocked() ? 1 : 0);
}

std::string MediaPlayer::stream_id() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stream_id_;
}

MediaPlayer::StreamCounts MediaPlayer::stream_counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

size_t MediaPlayer::queued_packets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queued_packets_;
}

// Forgets the dialogue but keeps counts_, which run on until another stream is set. A dialogue met
// again halfway after a stop counts as new, its earlier chunks as missing.
void MediaPlayer::ResetStreamLocked() {
  queue_.clear();
  queued_packets_ = 0;
  ends_.clear();
  dialogue_known_ = false;
  dialogue_open_ = false;
  dialogue_cut_ = false;
  last_chunk_ = 0;
}

// The marker queues behind the dialogue's packets because its place in the ring is known only when
// the thread has pushed all of them.
void MediaPlayer::QueueEndLocked() {
  Queued end;
  end.end = true;
  queue_.push_back(std::move(end));
}

// ends_ holds sample positions counted as pushed_ and pulled_ are, from the last drop of the ring,
// in rising order. With ends at 4800 and 9600 and 4800 samples pulled, only the first is due; the
// second later reports 9600 - 4800 = 4800 samples played.
void MediaPlayer::CheckEndsLocked() {
  if (!started_ || paused_)
    return;
  while (!ends_.empty() && ends_.front() <= pulled_) {
    const uint64_t at = ends_.front();
    ends_.pop_front();
    ++counts_.dialogue_ends;
    Notice notice;
    notice.end = true;
    notice.with_level = notify_;
    // The min keeps the unsigned subtraction from wrapping.
    notice.played_samples = at - std::min(at, last_end_at_);
    last_end_at_ = at;
    notice.stream_counts = counts_;
    notices_.push_back(notice);
    // The next dialogue's first level must not mix in frames of this one.
    level_frames_ = 0;
    level_energy_ = 0;
    level_samples_ = 0;
  }
}

// The chunk is parsed before the lock is taken, place then decides under it what to keep, and
// logging and publishing wait until it is released. PublishState takes mu_ itself, so calling it
// from inside place would deadlock.
void MediaPlayer::TakeChunk(std::string_view payload) {
  SpeechChunk chunk;
  std::string why;
  const SpeechChunkRead read = ReadSpeechChunk(payload, chunk, why);
  std::vector<std::string> lines;
  // Under the lock; true when the state to publish changed.
  auto place = [&]() -> bool {
    std::lock_guard<std::mutex> lock(mu_);
    if (shutdown_ || stream_id_.empty())
      return false;
    // The count is passed after it was raised, so a player's 20th malformed chunk is still logged
    // and the 21st only counted.
    auto note = [&](uint64_t count, std::string line) {
      if (count <= kLoggedDrops)
        lines.push_back("[media player] player " + name_ + ", stream " +
                        stream_id_ + ": " + std::move(line));
    };
    if (read == SpeechChunkRead::kBadHeader) {
      note(++counts_.malformed, "chunk dropped, " + why);
      return false;
    }
    // Comes before the dialogue is looked at: chunks that arrive while the player is stopped leave
    // no trace in the numbering.
    if (!started_) {
      ++counts_.unplayed;
      return false;
    }
    if (read == SpeechChunkRead::kBadAudio) {
      note(++counts_.malformed, "audio of chunk " +
                                    std::to_string(chunk.number) +
                                    " dropped, " + why);
      // The header was readable, so the chunk goes on without audio: its number keeps the sequence
      // and its end flag still ends the dialogue.
      chunk.packets.clear();
    }
    if (dialogue_known_ && chunk.dialogue == dialogue_) {
      // Covers duplicates, chunks out of order and anything after the dialogue's end chunk.
      if (!dialogue_open_ || chunk.number <= last_chunk_) {
        note(++counts_.late,
             "late chunk " + std::to_string(chunk.number) + " dropped");
        return false;
      }
      // After chunk 4, chunk 7 adds 7 - 4 - 1 = 2 to the missing ones, logged as "chunks 5 to 6".
      // Playback does not wait for them.
      if (chunk.number > last_chunk_ + 1) {
        counts_.missing += chunk.number - last_chunk_ - 1;
        note(counts_.missing, "chunks " + std::to_string(last_chunk_ + 1) +
                                  " to " + std::to_string(chunk.number - 1) +
                                  " missing");
      }
    } else {
      // A new dialogue; one left open ends where the next begins.
      if (dialogue_known_ && dialogue_open_ && !dialogue_cut_)
        QueueEndLocked();
      dialogue_known_ = true;
      dialogue_ = chunk.dialogue;
      dialogue_open_ = true;
      dialogue_cut_ = false;
      // Chunk numbers start at 0, so a dialogue first heard at chunk 3 has missed three, 0 to 2.
      if (chunk.number > 0) {
        counts_.missing += chunk.number;
        note(counts_.missing,
             "chunks 0 to " + std::to_string(chunk.number - 1) + " missing");
      }
    }
    // Updated before the cut is tested, so that flushed chunks are not reported as missing later.
    last_chunk_ = chunk.number;
    ++counts_.chunks;
    if (chunk.end)
      dialogue_open_ = false;
    // The end flag has closed the dialogue above, but no end is queued for one that was flushed.
    if (dialogue_cut_) {
      ++counts_.flushed;
      return false;
    }
    if (!chunk.packets.empty()) {
      // A chunk's audio is taken whole or not at all. Its end is queued below in either case, or
      // the dialogue would never finish.
      if (queued_packets_ + chunk.packets.size() > kStreamQueuePackets) {
        note(++counts_.overflow, "audio of chunk " +
                                     std::to_string(chunk.number) +
                                     " dropped, 60 s held already");
      } else {
        for (std::string_view packet : chunk.packets) {
          Queued queued;
          // Copied, since the packets are views and the queue outlives this call.
          queued.packet.assign(packet);
          queue_.push_back(std::move(queued));
        }
        queued_packets_ += chunk.packets.size();
      }
    }
    if (chunk.end)
      QueueEndLocked();
    return StateStaleLocked();
  };
  const bool stale = place();
  wake_.notify_all();
  for (const std::string& line : lines)
    LayerLog(4, line);
  if (stale)
    PublishState();
}

bool MediaPlayer::playing() const {
  std::lock_guard<std::mutex> lock(mu_);
  return PlayingLocked();
}

size_t MediaPlayer::buffered_samples() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ring_count_;
}

// publish_mu_ is held from reading the state to storing it, so two threads cannot store their
// states in the wrong order. It is taken before mu_, hence callers must not hold mu_, and mu_ is
// free again while the store is called.
void MediaPlayer::PublishState() {
  std::lock_guard<std::mutex> publishing(publish_mu_);
  int32_t state = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shutdown_)
      return;  // the device is gone with its paths
    state = PlayingLocked() ? 1 : 0;
    published_state_ = state;
  }
  vomrex_variant* value = vomrex_variant_int32_alloc(state);
  internal::PublishProperty(state_path_.c_str(), value);
  vomrex_variant_unref(value);
}

// Every position restarts from zero together; a waiting end measured from the old zero would come
// at the wrong time.
void MediaPlayer::DropRingLocked() {
  ring_head_ = 0;
  ring_count_ = 0;
  pushed_ = 0;
  pulled_ = 0;
  last_end_at_ = 0;
  ends_.clear();
  // A held end is of what was dropped.
  end_due_ = false;
  // Tells the thread that the frame it is decoding without the lock belongs to what was just
  // dropped.
  ++generation_;
}

// The caller must have checked that count samples fit. In a ring of 10 with its head at 8 and one
// sample held, two new ones go to places 9 and 0.
void MediaPlayer::RingPush(const int16_t* in, size_t count) {
  const size_t size = ring_.size();
  size_t tail = (ring_head_ + ring_count_) % size;
  for (size_t i = 0; i < count; ++i) {
    ring_[tail] = in[i];
    tail = tail + 1 == size ? 0 : tail + 1;
  }
  ring_count_ += count;
}

// count must not exceed ring_count_, which is unsigned and would wrap.
void MediaPlayer::RingPop(int16_t* out, size_t count) {
  const size_t size = ring_.size();
  for (size_t i = 0; i < count; ++i) {
    out[i] = ring_[ring_head_];
    ring_head_ = ring_head_ + 1 == size ? 0 : ring_head_ + 1;
  }
  ring_count_ -= count;
}

// True means that count samples were written, padded with silence if need be; false means that
// samples was left untouched. It does no decoding and waits for no data.
bool MediaPlayer::ReadFrame(int16_t* samples, size_t count) {
  std::unique_lock<std::mutex> lock(mu_);
  // An end being held keeps the player silent until it is released or dropped.
  if (shutdown_ || !started_ || paused_ || end_due_)
    return false;
  const bool stream = !stream_id_.empty();
  // A stream short of a frame waits for its next chunk (its dialogues end
  // on whole packets, so there is no last part frame to fill); a file is
  // short before its end when the thread is behind. Nothing now, so that
  // the frame after is whole rather than cut in two by silence.
  if (stream && ring_count_ < count) {
    CheckEndsLocked();
    lock.unlock();
    wake_.notify_all();
    return false;
  }
  if (ring_count_ < count && !decoder_ended_) {
    lock.unlock();
    wake_.notify_all();
    return false;
  }
  if (ring_count_ == 0) {
    // The end came with nothing left to play (a flush dropped the rest).
    FileEndLocked();
    lock.unlock();
    wake_.notify_all();
    return false;
  }
  // At a file's end, with 300 samples left and 960 asked for, 300 are copied and 660 zeroed.
  // pulled_ grows by 300 only, so the time played leaves out the padding.
  const size_t take = std::min(count, ring_count_);
  RingPop(samples, take);
  pulled_ += take;
  std::fill(samples + take, samples + count, int16_t{0});
  if (volume_ < 100) {
    for (size_t i = 0; i < take; ++i) {
      // Done in 32 bits, where the product fits, and rounded towards zero: -5 at volume 50 becomes
      // -2.
      samples[i] = static_cast<int16_t>(static_cast<int32_t>(samples[i]) *
                                        static_cast<int32_t>(volume_) / 100);
    }
  }
  // Measured after the volume and with the padding, so the level is that of the frame handed out.
  if (notify_)
    CountLevelLocked(samples, count);
  if (stream)
    CheckEndsLocked();  // after the frame's level: the level comes first
  else if (decoder_ended_ && ring_count_ == 0)
    FileEndLocked();
  lock.unlock();
  // Room in the ring, or notices to raise: the thread has work either way.
  wake_.notify_all();
  return true;
}

// Gathers energy over notify_gap_ frames, then notes their RMS as a percentage of full scale and
// starts over. Samples that all stand at 16384 give 0.5, reported as 50.
void MediaPlayer::CountLevelLocked(const int16_t* samples, size_t count) {
  for (size_t i = 0; i < count; ++i)
    level_energy_ += static_cast<double>(samples[i]) * samples[i];
  level_samples_ += count;
  if (++level_frames_ < notify_gap_)
    return;
  const double rms = std::sqrt(level_energy_ / level_samples_) / 32768.0;
  Notice notice;
  notice.with_level = true;
  notice.level =
      static_cast<int32_t>(std::clamp<long>(std::lround(rms * 100), 0, 100));
  notices_.push_back(notice);
  level_frames_ = 0;
  level_energy_ = 0;
  level_samples_ = 0;
}

// With the end held, started_ stays set, so the player still counts as playing until the end is
// given. Only file ends are held; those of dialogues are not.
void MediaPlayer::FileEndLocked() {
  if (hold_end_)
    end_due_ = true;
  else
    EndLocked();
}

// Giving up the hold lets a waiting end through at once.
void MediaPlayer::HoldEnd(bool hold) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (hold_end_ == hold)
      return;
    hold_end_ = hold;
    if (hold || !std::exchange(end_due_, false))
      return;
    EndLocked();
  }
  wake_.notify_all();
}

bool MediaPlayer::end_due() const {
  std::lock_guard<std::mutex> lock(mu_);
  return end_due_;
}

// Gives the one end that is waiting and keeps the hold for later ones. If none waits, or a flush
// or stop dropped it, nothing happens.
void MediaPlayer::ReleaseEnd() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!std::exchange(end_due_, false))
      return;
    EndLocked();
  }
  // The thread raises the end's notices.
  wake_.notify_all();
}

void MediaPlayer::EndLocked() {
  // The last of a file that does not loop: the player stops, and the next
  // start plays it again from its start.
  Notice notice;
  notice.end = true;
  notice.with_level = notify_;
  // pulled_ runs on when the file is started again after its end, so the previous end is
  // subtracted: ends at 48000 and 96000 report 48000 samples each.
  notice.played_samples = pulled_ - std::min(pulled_, last_end_at_);
  last_end_at_ = pulled_;
  notices_.push_back(notice);
  started_ = false;
  rewind_ = true;
  decoder_ended_ = false;
  level_frames_ = 0;
  level_energy_ = 0;
  level_samples_ = 0;
}

// Called without mu_, so whoever handles the event can ask the player for its state.
void MediaPlayer::Raise(const Notice& notice) {
  vomrex_variant* event = vomrex_variant_dict_alloc();
  auto put = [event](const char* key, vomrex_variant* value) {
    internal::PutEntry(event, key, value);
  };
  put("type", vomrex_variant_int32_alloc(devices::kDeviceCustom));
  put("class", vomrex_variant_int32_alloc(VOMREX_DEVICE_MEDIA_PLAYER));
  put("source", vomrex_variant_string_alloc(name_.c_str()));
  put("name", vomrex_variant_string_alloc(kPlayerEventName));
  // An end carries volume 0 when levels are wanted and no volume otherwise.
  if (notice.with_level)
    put("volume", vomrex_variant_int32_alloc(notice.end ? 0 : notice.level));
  if (notice.end)
    put("dialogue-end", vomrex_variant_uint32_alloc(1));
  internal::RaiseEvent("event.device", event);
}

// Only stream ends carry counts, which is how the kind is told. The counts are totals since the
// stream was set, while the time played is that of the one dialogue or run.
void MediaPlayer::RaiseEndRecord(const Notice& notice) const {
  internal::ReportFields fields = {
      {"kind", notice.stream_counts ? "stream" : "file"},
      {"played_ms",
       std::to_string(notice.played_samples * 1000 / devices::kSampleRate)},
  };
  if (const std::optional<StreamCounts>& c = notice.stream_counts) {
    for (const auto& [key, count] :
         {std::pair<const char*, uint64_t>{"chunks", c->chunks},
          {"malformed", c->malformed},
          {"missing", c->missing},
          {"late", c->late},
          {"flushed", c->flushed},
          {"overflow", c->overflow},
          {"unplayed", c->unplayed},
          {"undecodable", c->undecodable},
          {"dialogue_ends", c->dialogue_ends}}) {
      fields.emplace_back(key, std::to_string(count));
    }
  }
  internal::RaiseReport(internal::kReportImmediately, internal::kPlayerRecord,
                        fields);
}

// Does one piece of work a pass, starting over after each unlock because anything may have changed
// meanwhile. Notices come first, so events are not kept waiting by decoding. source_ and decoder_
// are used by this thread alone, which is why they need no lock.
void MediaPlayer::Run() {
  std::vector<int16_t> frame(kPlayerFrame);
  std::vector<int16_t> stream_frame;
  std::unique_lock<std::mutex> lock(mu_);
  while (!shutdown_) {
    if (!notices_.empty()) {
      std::vector<Notice> notices = std::move(notices_);
      // A moved-from vector may hold anything; clearing it makes sure that no notice is raised
      // twice.
      notices_.clear();
      const bool ended = std::any_of(notices.begin(), notices.end(),
                                     [](const Notice& n) { return n.end; });
      lock.unlock();
      if (ended) {
        // Stored before the event goes out, so a caller that asks on the
        // event sees the player stopped.
        PublishState();
        LayerLog(6, "[media player] player " + name_ + " reached the end");
      }
      for (const Notice& notice : notices) {
        Raise(notice);
        if (notice.end)
          RaiseEndRecord(notice);
      }
      lock.lock();
      continue;
    }
    // Must come before incoming_ is taken: when a stream and then a file are set in quick
    // succession, the flag means the old source and would otherwise close the new one.
    if (close_source_) {
      close_source_ = false;
      std::unique_ptr<devices::MediaFileSource> old = std::move(source_);
      lock.unlock();
      old.reset();
      lock.lock();
      continue;
    }
    if (!stream_id_.empty()) {
      // An end marker needs no room in the ring; a packet waits for a whole free frame.
      const bool wanted = started_ && !queue_.empty() &&
                          (queue_.front().end || RingFree() >= kPlayerFrame);
      if (!wanted) {
        wake_.wait(lock);
        continue;
      }
      Queued next = std::move(queue_.front());
      queue_.pop_front();
      if (next.end) {
        // The end's place is after everything pushed so far.
        ends_.push_back(pushed_);
        CheckEndsLocked();
        continue;
      }
      const uint64_t generation = generation_;
      lock.unlock();
      // Made at the first packet and then kept. If that fails, the packet counts as undecodable
      // and the next one tries again.
      if (!decoder_)
        decoder_ = OpusFrameDecoder::Create(1);
      bool decoded = false;
      if (decoder_) {
        decoded = decoder_->Decode(
            std::span<const uint8_t>(
                reinterpret_cast<const uint8_t*>(next.packet.data()),
                next.packet.size()),
            &stream_frame);
      }
      lock.lock();
      // Whatever raised the generation has also set queued_packets_ to zero, so lowering it here
      // would wrap.
      if (generation != generation_)
        continue;  // flushed, stopped or replaced meanwhile
      --queued_packets_;
      if (!decoded)
        ++counts_.undecodable;
      // A packet libopus refused is concealed: the dialogue keeps its time.
      if (stream_frame.size() == kPlayerFrame) {
        RingPush(stream_frame.data(), kPlayerFrame);
        pushed_ += kPlayerFrame;
      }
      continue;
    }
    if (incoming_) {
      std::unique_ptr<devices::MediaFileSource> old = std::move(source_);
      source_ = std::move(incoming_);
      lock.unlock();
      old.reset();  // closing a file is disk work: not under the lock
      lock.lock();
      continue;
    }
    if (source_ && (rewind_ || flush_source_)) {
      // Both flags are taken before the unlock, so a stop or flush that comes during the disk work
      // sets them again and gets a pass of its own.
      const bool rewind = std::exchange(rewind_, false);
      flush_source_ = false;
      const std::string uri = uri_;
      lock.unlock();
      bool ok = true;
      // A source that cannot seek is opened anew; only when both fail does the rewind fail.
      if (rewind && source_->Seek(0) != 0)
        ok = source_->Open(uri, 1) == 0;
      if (!rewind)
        source_->Flush();
      lock.lock();
      // A file set meanwhile starts afresh whatever became of this one.
      if (rewind && !incoming_)
        decoder_ended_ = !ok;
      if (!ok) {
        LayerLog(3, "[media player] player " + name_ +
                        " cannot go back to the start of " + uri);
      }
      continue;
    }
    // A full ring, a stopped player and a finished file all sleep here until a pull or a setter
    // notifies.
    const bool wanted =
        source_ && started_ && !decoder_ended_ && RingFree() >= kPlayerFrame;
    if (!wanted) {
      wake_.wait(lock);
      continue;
    }
    const uint64_t generation = generation_;
    source_->SetLoop(loop_);
    lock.unlock();
    const int32_t got = source_->ReadFrame(frame.data());
    lock.lock();
    if (generation != generation_)
      continue;  // flushed, stopped or replaced meanwhile
    // The room was checked before the unlock and still holds, since only this thread pushes and a
    // pull can only free more.
    if (got > 0)
      RingPush(frame.data(), static_cast<size_t>(got));
    // A short frame is the last of a file that does not loop (a looping one
    // starts over within the next call), or the decoder gave up.
    if (got <= 0 || source_->ended()) {
      decoder_ended_ = true;
      // Everything was played already: the end is now, not at a next pull.
      if (ring_count_ == 0 && started_ && !paused_)
        FileEndLocked();
    }
  }
}

namespace {

// Settings keys the player took, so that a refused write can be undone in
// the store.
struct TakenSettings {
  // A flag is set once its key has been taken, and Restore writes back only those, so keys the
  // caller never wrote do not appear.
  bool uri = false;
  bool loop = false;
  bool volume = false;
  bool notify = false;
  std::string uri_value;
  bool loop_value = false;
  uint32_t volume_value = 100;
  bool notify_value = false;
};

struct PlayerEntry {
  std::shared_ptr<MediaPlayer> player;
  TakenSettings taken;
};

// The store's listener: makes and drops the players and hands them what the
// caller writes.
class PlayerDirectory : public internal::StoreListener {
 public:
  // The caller shares ownership, so a player removed meanwhile stays valid; being shut down, it
  // just gives no more frames.
  std::shared_ptr<MediaPlayer> Find(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = players_.find(name);
    return it == players_.end() ? nullptr : it->second.player;
  }

  // Takes each player's lock under the directory's, so nothing may enter the directory while
  // holding a player's lock. Several players may play the same stream.
  std::vector<std::shared_ptr<MediaPlayer>> OfStream(
      const std::string& stream_id) {
    std::vector<std::shared_ptr<MediaPlayer>> found;
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [name, entry] : players_) {
      if (entry.player->stream_id() == stream_id)
        found.push_back(entry.player);
    }
    return found;
  }

  void OnDeviceAdded(int32_t device_class, const std::string& name) override {
    if (device_class != VOMREX_DEVICE_MEDIA_PLAYER)
      return;
    auto player = std::make_shared<MediaPlayer>(name);
    // A gap written earlier reached only the players that existed then, so a new one reads it from
    // the store.
    player->SetNotifyGap(ReadGap());
    std::shared_ptr<MediaPlayer> old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      PlayerEntry& entry = players_[name];
      // A player left over from before a test reset of the store.
      old = std::exchange(entry.player, player);
      entry.taken = TakenSettings{};
    }
    if (old)
      old->Shutdown();
    // Stores the first state, 0, so the property is there before the player is ever started.
    player->PublishState();
    LayerLog(6, "[media player] added player " + name);
  }

  void OnDeviceRemoved(int32_t device_class, const std::string& name) override {
    if (device_class != VOMREX_DEVICE_MEDIA_PLAYER)
      return;
    std::shared_ptr<MediaPlayer> player;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = players_.find(name);
      if (it == players_.end())
        return;
      player = std::move(it->second.player);
      players_.erase(it);
    }
    // Outside the lock, because it waits for the player's thread, which may be in the middle of
    // raising an event.
    player->Shutdown();
    LayerLog(6, "[media player] removed player " + name);
  }

  // A file the player cannot open refuses the write itself (-1).
  int32_t CheckWrite(std::string_view pattern,
                     const std::string& name,
                     const vomrex_variant* value) override {
    return pattern == kSettingPattern ? CheckMediaPlayerSetting(name, value)
                                      : 0;
  }

  void OnPropertyWritten(std::string_view pattern,
                         const std::string& name,
                         const vomrex_variant* value) override {
    // This path names no player, so it is handled before the lookup.
    if (pattern == kGapPath) {
      if (value->type == VOMREX_TYPE_INT32)
        SetGapOfAll(value->number.i32);
      return;
    }
    std::shared_ptr<MediaPlayer> player = Find(name);
    if (!player)
      return;
    if (pattern == kSettingPattern) {
      Update(*player, value);
    } else if (pattern == kPreviewPattern) {
      player->Preview(value->number.b);
    } else if (pattern == kPausePattern) {
      player->Pause(value->number.b);
    } else if (pattern == kFlushPattern) {
      player->Flush();
    }
  }

 private:
  static int32_t ReadGap() {
    vomrex_variant* gap = internal::ReadStoredProperty(kGapPath);
    const int32_t frames = gap != nullptr && gap->type == VOMREX_TYPE_INT32
                               ? gap->number.i32
                               : MediaPlayer::kDefaultNotifyGap;
    vomrex_variant_unref(gap);
    return frames;
  }

  void SetGapOfAll(int32_t frames) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [name, entry] : players_)
      entry.player->SetNotifyGap(frames);
  }

  void Update(MediaPlayer& player, const vomrex_variant* value) {
    const vomrex_variant* uri = Entry(value, "uri");
    // The uri goes first, so a refused write changes none of the other settings. CheckWrite has
    // opened the file once already, but it can be gone by this second open.
    if (uri != nullptr && player.SetUri(uri->bytes) != 0) {
      // The store has taken the write already: put back what the player
      // has, so that no key of a refused write stays.
      Restore(player.name());
      return;
    }
    const vomrex_variant* loop = Entry(value, "loop");
    const vomrex_variant* volume = Entry(value, "volume");
    const vomrex_variant* notify = Entry(value, "enable-volume-notify");
    if (loop != nullptr)
      player.SetLoop(loop->number.b);
    if (volume != nullptr)
      player.SetVolume(volume->number.u32);
    if (notify != nullptr)
      player.SetVolumeNotify(notify->number.b);
    std::lock_guard<std::mutex> lock(mu_);
    // Looked up again, as the player may have been removed while the settings were applied without
    // this lock.
    auto it = players_.find(player.name());
    if (it == players_.end())
      return;
    TakenSettings& taken = it->second.taken;
    if (uri != nullptr) {
      taken.uri = true;
      taken.uri_value = uri->bytes;
    }
    if (loop != nullptr) {
      taken.loop = true;
      taken.loop_value = loop->number.b;
    }
    if (volume != nullptr) {
      taken.volume = true;
      taken.volume_value = volume->number.u32;
    }
    if (notify != nullptr) {
      taken.notify = true;
      taken.notify_value = notify->number.b;
    }
  }

  // Copies the settings under the lock and writes to the store after releasing it.
  void Restore(const std::string& name) {
    TakenSettings taken;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = players_.find(name);
      if (it == players_.end())
        return;
      taken = it->second.taken;
    }
    vomrex_variant* dict = vomrex_variant_dict_alloc();
    if (taken.uri)
      internal::PutEntry(dict, "uri",
                         vomrex_variant_string_alloc(taken.uri_value.c_str()));
    if (taken.loop)
      internal::PutEntry(dict, "loop",
                         vomrex_variant_bool_alloc(taken.loop_value));
    if (taken.volume)
      internal::PutEntry(dict, "volume",
                         vomrex_variant_uint32_alloc(taken.volume_value));
    if (taken.notify)
      internal::PutEntry(dict, "enable-volume-notify",
                         vomrex_variant_bool_alloc(taken.notify_value));
    internal::PublishProperty(PlayerPath(name, "setting").c_str(), dict);
    vomrex_variant_unref(dict);
  }

  std::mutex mu_;
  std::map<std::string, PlayerEntry> players_;
};

// The listener is added inside the static's initialiser, which the language runs once even if
// several threads get here together.
std::shared_ptr<PlayerDirectory>& Directory() {
  // Never destroyed: players may still be pulled while the process ends.
  static auto* directory = [] {
    auto* held = new std::shared_ptr<PlayerDirectory>(
        std::make_shared<PlayerDirectory>());
    internal::AddStoreListener(*held);
    return held;
  }();
  return *directory;
}

// The players must hear the first device the caller adds: the listener is in
// place once the library is loaded.
[[maybe_unused]] const bool g_directory_registered = (Directory(), true);

}  // namespace

// Runs before the store takes the write and touches no player. A write without a uri passes; a
// stream is checked by its id alone, and a file by opening and closing it.
int32_t CheckMediaPlayerSetting(const std::string& name,
                                const vomrex_variant* value) {
  const vomrex_variant* uri = Entry(value, "uri");
  if (uri == nullptr || uri->type != VOMREX_TYPE_STRING)
    return 0;
  if (std::optional<std::string> stream = StreamOfUri(uri->bytes)) {
    if (!stream->empty())
      return 0;
    LayerLog(3, "[media player] refused " + uri->bytes + " for player " + name +
                    ": not a stream id of 1 to 255 bytes");
    return -1;
  }
  return OpenChecked(name, uri->bytes) ? 0 : -1;
}

bool StreamHasPlayer(const std::string& stream_id) {
  return !Directory()->OfStream(stream_id).empty();
}

// True means that some player is set to the stream, not that the chunk was played: each player
// parses it for itself and may drop it. The directory's lock is free again by the time they do.
bool DeliverStreamChunk(const std::string& stream_id,
                        std::string_view payload) {
  std::vector<std::shared_ptr<MediaPlayer>> players =
      Directory()->OfStream(stream_id);
  for (const std::shared_ptr<MediaPlayer>& player : players)
    player->TakeChunk(payload);
  return !players.empty();
}

std::shared_ptr<MediaPlayer> FindMediaPlayer(const std::string& name) {
  return Directory()->Find(name);
}

// Null for an unknown name. The caller shares the player, which stays valid to pull from after its
// removal.
std::shared_ptr<FrameSource> MediaPlayerSource(const std::string& name) {
  return Directory()->Find(name);
}

}  // namespace vomrex::media
