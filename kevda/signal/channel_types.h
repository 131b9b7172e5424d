// The state and last error of one long-connection channel.
#pragma once

#include <cstdint>

namespace kevda::signal {

// -1 disconnected, 0 connecting (authentication not finished), 1 connected.
using ChannelState = int32_t;
inline constexpr ChannelState kChannelDisconnected = -1;
inline constexpr ChannelState kChannelConnecting = 0;
inline constexpr ChannelState kChannelConnected = 1;

// The channel's error codes; the server's result codes (conn_common's
// RetCode) and 400 + an X.509 verification code are carried the same way.
using ChannelErrCode = int32_t;
inline constexpr ChannelErrCode kChannelErrNone = 0;
inline constexpr ChannelErrCode kChannelErrDisconnect = 1;
inline constexpr ChannelErrCode kChannelErrAuthSerialize = 150;
inline constexpr ChannelErrCode kChannelErrBadData = 151;
inline constexpr ChannelErrCode kChannelErrTransport = 200;
inline constexpr ChannelErrCode kChannelErrStartFailed = 201;
inline constexpr ChannelErrCode kChannelErrHeartbeatBroken = 203;
inline constexpr ChannelErrCode kChannelErrTimeout = 204;
inline constexpr ChannelErrCode kChannelErrDnsFailed = 205;
inline constexpr ChannelErrCode kChannelErrAuthTimeout = 206;
inline constexpr ChannelErrCode kChannelErrConnectFailed = 207;
inline constexpr ChannelErrCode kChannelErrBroken = 211;
inline constexpr ChannelErrCode kChannelErrSendRefused = 249;
inline constexpr ChannelErrCode kChannelErrCertificate = 400;
inline constexpr ChannelErrCode kChannelErrNoProcessor = 999;

}  // namespace kevda::signal
