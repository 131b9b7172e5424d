// The receive half of a channel's media session: the server's audio streams
// by SSRC, each with its receiver statistics and its jitter buffer (which
// decodes, rebuilding single losses from FEC and concealing the rest), and
// the 20 ms playout that mixes what plays on the same speaker.
//
// Not thread-safe: the session's media thread owns it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/rtp.h"

namespace vomrex::media {

class JitterBuffer;

class MediaReceiver {
 public:
  MediaReceiver();
  ~MediaReceiver();
  MediaReceiver(const MediaReceiver&) = delete;
  MediaReceiver& operator=(const MediaReceiver&) = delete;

  // A server stream (stream.added): its packets are taken from now on; one
  // already known keeps its queue and only takes the new speaker. A stream
  // without a speaker ("" is the default one) is decoded all the same and
  // plays nowhere.
  using Speaker = std::optional<std::string>;
  void AddStream(const std::string& id,
                 uint32_t ssrc,
                 int channels,
                 const Speaker& speaker);
  void RemoveStream(const std::string& id);
  void SetSpeaker(const std::string& id, const Speaker& speaker);
  bool Knows(uint32_t ssrc) const { return by_ssrc_.count(ssrc) != 0; }
  std::vector<std::string> StreamIds() const;

  // An authenticated RTP packet; false when it is not one of ours (unknown
  // SSRC, a payload type other than Opus) or does not parse.
  bool OnRtp(std::span<const uint8_t> packet, uint32_t arrival_48k);
  // The server's SR for one of its streams.
  void OnSenderReport(uint32_t ssrc, uint64_t sr_ntp, uint64_t arrival_ntp);
  // Report blocks for the streams that have packets.
  std::vector<ReportBlock> MakeReportBlocks(uint64_t now_ntp);

  // One 20 ms step of every stream: mono frames of kMediaFrameSamples mixed
  // per speaker ("" the default speaker); speakers with nothing but
  // silence, and the streams that play nowhere, are left out. A speaker
  // for which `takes` says no cannot take a frame now: its streams are not
  // pulled this step, so that their frames wait in their jitter buffers
  // (within those buffers' bounds) rather than be lost. `takes` is asked
  // once per speaker and step.
  using TakesFrame = std::function<bool(const std::string& speaker)>;
  std::map<std::string, std::vector<int16_t>> Playout(const TakesFrame& takes);

  struct Totals {
    uint64_t decoded = 0;
    uint64_t fec = 0;
    uint64_t concealed = 0;
    uint64_t late = 0;
  };
  Totals totals() const;

 private:
  struct Stream {
    std::string id;
    uint32_t ssrc = 0;
    int channels = 1;
    Speaker speaker;
    ReceiverStatistics statistics;
    std::unique_ptr<JitterBuffer> jitter;
  };
  std::map<uint32_t, std::unique_ptr<Stream>> by_ssrc_;
  std::vector<int16_t> frame_;
  Totals gone_;  // of streams removed
};

}  // namespace vomrex::media
