// What the layer itself says of the voice service's transport, beside the
// events the server's messages turn into (PROTOCOL.md, "What the client
// tells its caller"): the transport state of one of the caller's streams
// ("event.custom" of type "vosket-trans-state") and the layer's records of
// a media session ("event.exception" of the two report types). Raised from
// any thread (the transport's network thread, a session's media thread);
// the engine hands them to the caller's handlers in order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vomrex::internal {

// Error codes of a transport state.
inline constexpr int32_t kTransStateOk = 0;
// The control leg broke, or the server ended the session.
inline constexpr int32_t kTransStateControlLost = 1;
// The media leg heard nothing for the receive time-out.
inline constexpr int32_t kTransStateMediaSilent = 2;

void RaiseTransState(const std::string& stream_id, bool connected, int32_t err);

// The report types: a record taken when something went wrong, and one
// taken when a media session ends.
inline constexpr std::string_view kReportImmediately = "report.immediately";
inline constexpr std::string_view kReportLeaveChannel = "report.leave-channel";

// The record of the server's audio as a session received it.
inline constexpr std::string_view kAudioReceiveRecord =
    "e#ai_audio_stream_recv_info";
// The record of the caller's video as a session encoded and sent it.
inline constexpr std::string_view kVideoSendRecord =
    "video_encoder_base_info_stats";

// The record of the sound devices a session captured from and played on.
inline constexpr std::string_view kSessionDevicesRecord =
    "e#meeting_audio_device_info";
// The record of the system's own sound devices: one appeared or went, or
// the sound server went or came back.
inline constexpr std::string_view kSystemDeviceRecord = "e#vomrex_sys_device";
// The record of a session's microphone clean-up (echo, noise, gain).
inline constexpr std::string_view kPreprocessRecord = "e#ai_audio_preprocess";
// The record of a microphone's capture starting (or failing to) and
// stopping.
inline constexpr std::string_view kAudioDeviceRecord = "e#ai_audio_device_info";
// The record of a media player reaching the end of what it played.
inline constexpr std::string_view kPlayerRecord = "e#ai_audio_player_info";

// Keys and values, each sent as "key=value"; neither may hold a secret.
using ReportFields = std::vector<std::pair<std::string, std::string>>;

void RaiseReport(std::string_view type,
                 std::string_view code,
                 const ReportFields& fields);

}  // namespace vomrex::internal
