// The receive queue of one audio stream: authenticated, parsed RTP packets
// go in in whatever order the network delivers them; the playout clock takes
// one 20 ms frame out every 20 ms, in the sender's order. A frame whose
// packet is missing is rebuilt from the next packet's in-band FEC when that
// one is already here, else concealed by the decoder.
//
// Every packet is one 20 ms frame, as the media leg has it; a packet the
// decoder cannot fit in 20 ms is concealed. Not thread-safe: the stream's
// receive side owns it.
//
// Packets are placed by their RTP timestamp rather than their sequence
// number: a sender that stops during silence moves its timestamp on but not
// its sequence, and the queue must play that gap as the time it was.
//
// The delay it holds follows the path: it starts at one or two frames, and
// what it aims for is the larger of what the measured inter-arrival jitter
// asks and what late packets have asked lately (which falls back a frame at
// a time on a quiet link). When the queue runs dry while playing it waits
// for the missing frame rather than give its slot up (the delay grows by the
// frame concealed); when it holds more than the aim for a while it drops a
// frame, so a backlog does not stay in the delay.
#ifndef VOMREX_SRC_MEDIA_JITTER_BUFFER_H_
#define VOMREX_SRC_MEDIA_JITTER_BUFFER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "media/opus_codec.h"
#include "media/rtp.h"

namespace vomrex::media {

struct JitterBufferConfig {
  // What the queue holds ahead of the playout point, in 20 ms steps.
  int min_delay_ms = 20;
  int max_delay_ms = 200;
  // Where it starts; late packets raise it, calm periods lower it again.
  int initial_delay_ms = 40;
};

enum class FrameOrigin {
  kSilence,    // nothing to play: the queue is filling (or was never fed)
  kDecoded,    // the frame's own packet
  kFec,        // the FEC data of the next packet
  kConcealed,  // the decoder's packet-loss concealment
};

struct JitterBufferCounters {
  uint64_t decoded = 0;
  uint64_t fec = 0;
  uint64_t concealed = 0;
  uint64_t silence = 0;
  uint64_t late = 0;        // arrived after its frame was played
  uint64_t duplicates = 0;  // a frame already queued
  uint64_t overflow = 0;    // frames skipped to keep within the maximum
  uint64_t restarts = 0;    // the sender's timeline jumped back: started over
  uint64_t shed = 0;        // frames dropped to bring the delay back down
};

class JitterBuffer {
 public:
  // Null for channels other than 1 or 2, or delays outside 20 to 200 ms or
  // out of order.
  static std::unique_ptr<JitterBuffer> Create(int channels,
                                              const JitterBufferConfig& config);

  // Copies the packet's payload; an empty payload is ignored. `arrival_48k`
  // is when it came on the receiver's clock, in 48 kHz ticks (it may wrap).
  void Push(const RtpPacketView& packet, uint32_t arrival_48k);
  // The next 20 ms frame, kMediaFrameSamples * channels samples.
  FrameOrigin Pull(std::vector<int16_t>* frame);

  int target_delay_ms() const { return target_frames_ * kMediaFrameMs; }
  // The measured inter-arrival jitter, in 48 kHz ticks.
  uint32_t jitter_48k() const { return jitter_q4_ >> 4; }
  // The span queued from the playout point to the newest packet.
  int buffered_ms() const;
  bool playing() const { return playing_; }
  const JitterBufferCounters& counters() const { return counters_; }

 private:
  JitterBuffer(std::unique_ptr<OpusFrameDecoder> decoder,
               int min_frames,
               int max_frames,
               int initial_frames);

  int64_t SlotOf(uint32_t timestamp);
  void Restart();
  void RaiseTarget(int frames);
  void NoteArrival(const RtpPacketView& packet, uint32_t arrival_48k);
  void UpdateTarget();
  void ShedIfAbove();

  std::unique_ptr<OpusFrameDecoder> decoder_;
  const int min_frames_;
  const int max_frames_;
  int target_frames_;
  // What late packets asked for; falls back to the minimum on a calm link.
  int raised_frames_;

  // Extended timestamps: the first packet's is the origin, later ones are
  // placed within +-2^31 of the newest one seen.
  bool have_origin_ = false;
  int64_t origin_ = 0;
  int64_t newest_extended_ = 0;

  std::map<int64_t, std::vector<uint8_t>> queued_;  // slot -> Opus payload
  bool playing_ = false;
  int64_t next_slot_ = 0;
  bool have_played_ = false;
  int64_t last_real_slot_ = 0;  // the newest slot played from a packet
  int missing_in_a_row_ = 0;
  int late_in_a_row_ = 0;
  int pulls_since_late_ = 0;
  // Frames concealed while waiting for the one due (the queue ran dry).
  int held_ = 0;

  // The inter-arrival jitter as receiver reports estimate it (times 16, in
  // 48 kHz ticks), from each packet and the one that arrived before it.
  bool have_arrival_ = false;
  uint32_t last_arrival_ = 0;
  uint32_t last_timestamp_ = 0;
  uint32_t jitter_q4_ = 0;

  // The least the queue held over the pulls of the current window.
  int64_t least_depth_ = 0;
  int depth_pulls_ = 0;
  std::vector<int16_t> scratch_;
  JitterBufferCounters counters_;
};

}  // namespace vomrex::media

#endif  // VOMREX_SRC_MEDIA_JITTER_BUFFER_H_
