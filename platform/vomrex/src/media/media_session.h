// The media leg of joined channels (PROTOCOL.md, "The media leg"): per
// channel one UDP socket to the server's media address with RTP and RTCP on
// it, SRTP both ways with the keys of the join, the caller's enabled audio
// send streams (a microphone through the voice processor, or an external
// PCM device the caller feeds; Opus with FEC), its enabled video send
// streams (a camera's frames in VP8, video/video_send_stream.h; key frames
// on the server's PLI), and the server's audio
// streams decoded, mixed and played on the speakers their outputs name
// ("device.speaker.default" the default one, "" none). Also the process's
// sound devices, which the library starts with vomrex_startup, and the
// device paths that act on them: a started microphone's frames handed to
// the external device its output names, and the media players that play on
// the speaker while they preview (media_session_devices.h).
//
// Threads: the channel hooks run on the transport's network thread; the
// device and stream paths on the caller's (as store listener); each session
// has a media thread of its own for the socket, the 20 ms playout, the RTCP
// reports, the streams fed by external devices and every change to its
// streams; a send stream that captures runs its frames on the sound
// devices' thread, and so does a started microphone's; a video stream
// encodes and sends on a thread of its own. None of the calls
// below waits for the network thread, so any thread may make them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "transport/ws_transport.h"

namespace vomrex::media {

// vomrex_startup: the sound devices and the cameras (video/cameras.h),
// their events (as "event.device") and properties, and the listener for the
// paths below. Again after a stop.
void StartMediaLeg();
// Ends every session, the sound devices and the cameras, whose threads have
// ended when it returns (vomrex_shutdown).
void StopMediaLeg();
// The sound server the next StartMediaLeg reaches ("" the client library's
// default, which is what the library's users run on; its tests give a
// private server of their own).
void SetSoundServer(const std::string& server);

// The transport's hooks. A join whose leg (session, address, keys) differs
// from the running one replaces it; the same leg again is no change.
void OnChannelJoined(const std::string& channel,
                     const internal::transport::MediaLeg& leg);
void OnChannelLeft(const std::string& channel);
// A server stream announced on the channel's session; audio streams
// (`ssrc` set) are received and played.
void OnServerStreamAdded(const std::string& channel,
                         const std::string& id,
                         std::optional<uint32_t> ssrc,
                         int channels);
void OnServerStreamRemoved(const std::string& channel, const std::string& id);

// What a channel's session counted, for tests and the quality records.
struct MediaSessionCounters {
  uint16_t local_port = 0;
  uint64_t rtp_sent = 0;
  uint64_t rtcp_sent = 0;
  uint64_t rtp_received = 0;   // authenticated and taken
  uint64_t rtcp_received = 0;  // authenticated and parsed
  uint64_t auth_failures = 0;  // SRTP or SRTCP refused (tag, replay)
  uint64_t malformed = 0;      // not RTP/RTCP, or not parsing after SRTP
  uint64_t oversize = 0;
  uint64_t foreign = 0;  // from an address other than the server's
  uint64_t unknown_ssrc = 0;
  uint64_t frames_played = 0;  // 20 ms frames written to a speaker
  uint64_t frames_captured = 0;
  uint64_t decoded = 0;
  uint64_t fec = 0;
  uint64_t concealed = 0;
  uint64_t voice_activity_events = 0;
  uint64_t frames_processed = 0;  // cleaned by the voice processor
  uint64_t voice_frames = 0;      // of those, with a voice heard
  // The server's latest loss fraction (0..255) about our first send stream,
  // and the expected loss the encoder was given from it.
  int32_t reported_fraction_lost = -1;
  int32_t expected_loss_percent = 0;
  // The render-to-capture delay the first send stream's echo canceller was
  // told last (the speaker's ring and buffer, the microphone's buffer); -1
  // while it was told none.
  int32_t stream_delay_ms = -1;
  int send_streams = 0;
  int receive_streams = 0;
  // The caller's video streams (PROTOCOL.md, "Video").
  int video_send_streams = 0;
  uint64_t video_frames_sent = 0;
  uint64_t video_key_frames_sent = 0;
  uint64_t key_frame_requests = 0;  // PLIs about one of them
};
std::optional<MediaSessionCounters> MediaCountersOf(const std::string& channel);

// Media threads alive in the process (sessions' and none else).
int LiveMediaThreadCount();

// How long a sending session may hear nothing authentic from the server
// before its streams' transport is said lost (PROTOCOL.md); 5 s unless a
// test shortens it (0 or less: back to that). Taken at the next check.
void SetReceiveTimeout(std::chrono::milliseconds timeout);

}  // namespace vomrex::media
