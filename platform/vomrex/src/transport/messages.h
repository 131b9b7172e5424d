// The control leg's messages as they travel (PROTOCOL.md): reading the
// server's text and binary messages, and writing the client's. Nothing here
// touches a socket, so the parse of outside bytes can be driven on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vomrex::internal::transport {

inline constexpr std::string_view kSubprotocol = "vomrex.v1";
inline constexpr std::string_view kSrtpSuite = "AES_CM_128_HMAC_SHA1_80";
inline constexpr int kProtocolVersion = 1;
inline constexpr size_t kSrtpKeyBytes = 30;  // 16 key + 14 salt
inline constexpr size_t kTextLimit = 64 * 1024;
inline constexpr size_t kPayloadLimit = 1 << 20;
inline constexpr size_t kStreamIdLimit = 255;
inline constexpr size_t kFrameHead = 1 + 1 + 2 + 4;
inline constexpr size_t kBinaryLimit =
    kFrameHead + kStreamIdLimit + kPayloadLimit;
// "raw " in memory order, the four-char code of raw data streams.
inline constexpr int32_t kRawFourcc = 544694642;

// WebSocket close codes the control leg uses.
enum CloseCode : uint16_t {
  kCloseNormal = 1000,
  kCloseBadData = 1007,
  kClosePolicy = 1008,
  kCloseTooBig = 1009,
  kCloseVersion = 4400,
  kCloseAuthFailed = 4401,
  kCloseJoinTimeout = 4408,
  kCloseTooManySessions = 4429,
};

struct ServerMessage {
  enum class Op {
    kUnknown,  // an op this client does not know: ignored
    kJoined,
    kRefused,
    kReconnect,
    kStreamAdded,
    kStreamState,
    kStreamRemoved,
    kBye,
  };
  Op op = Op::kUnknown;
  std::string op_name;

  // joined
  std::string session;
  std::string media_host;
  uint16_t media_port = 0;
  std::string server_key;  // kSrtpKeyBytes bytes
  uint32_t ssrc_base = 0;

  // refused, bye
  int32_t code = 0;
  std::string reason;  // also reconnect's

  // stream.added, stream.state, stream.removed
  std::string id;
  int32_t type = 0;
  int32_t state = 0;
  std::optional<uint32_t> ssrc;
  int32_t channels = 0;
  std::string reply_to;
};

// Reads one text message. 0 when it is a message this client can act on (or
// an unknown op, to be ignored); kCloseBadData when it is not a JSON object
// with a string `op`, or a known op lacks a member it cannot do without.
// The caller checks the size limit before.
uint16_t ParseServerText(std::string_view text, ServerMessage& out);

struct DataFrame {
  std::string stream_id;
  uint32_t seq = 0;
  std::string_view payload;  // into the parsed bytes
};

// Reads one binary message: 0, or the close code it calls for (kCloseBadData
// for a header that does not parse, kCloseVersion for another version,
// kCloseTooBig for a payload over its limit).
uint16_t ParseDataFrame(std::string_view bytes, DataFrame& out);
std::string EncodeDataFrame(std::string_view stream_id,
                            uint32_t seq,
                            std::string_view payload);

// Standard base64 with padding; Decode refuses anything else.
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

bool StreamIdFits(std::string_view id);

}  // namespace vomrex::internal::transport
