#include "transport/messages.h"

#include <array>

#include "base/json/json_value.h"

namespace vomrex::internal::transport {
namespace {

using base::json::JsonValue;

// An unsigned member below 2^bits, given as a number or a decimal string
// (how integers above 2^53 travel).
std::optional<uint64_t> Unsigned(const JsonValue& value, int bits) {
  uint64_t n = 0;
  if (value.IsInteger()) {
    if (value.GetType() == base::json::kJsonInteger && value.AsInteger() < 0) {
      return std::nullopt;
    }
    n = value.AsUInt64();
  } else if (value.IsString()) {
    const std::string text = value.AsString();
    if (text.empty() || text.size() > 20) {
      return std::nullopt;
    }
    for (char c : text) {
      if (c < '0' || c > '9') {
        return std::nullopt;
      }
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      if (n > (UINT64_MAX - digit) / 10) {
        return std::nullopt;
      }
      n = n * 10 + digit;
    }
  } else {
    return std::nullopt;
  }
  if (bits < 64 && n >= (uint64_t{1} << bits)) {
    return std::nullopt;
  }
  return n;
}

std::optional<int32_t> Int32(const JsonValue& value) {
  if (value.GetType() != base::json::kJsonInteger) {
    return std::nullopt;
  }
  const int64_t n = value.AsInteger();
  if (n < INT32_MIN || n > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<int32_t>(n);
}

bool ReadJoined(const JsonValue& m, ServerMessage& out) {
  const JsonValue& media = m["media"];
  const JsonValue& srtp = m["srtp"];
  std::optional<uint64_t> port = Unsigned(media["port"], 16);
  std::optional<uint64_t> base = Unsigned(m["ssrc_base"], 32);
  if (!m["session"].IsString() || !media["host"].IsString() || !port ||
      *port == 0 || !base || srtp["suite"].AsString() != kSrtpSuite ||
      !srtp["key"].IsString()) {
    return false;
  }
  std::optional<std::string> key = Base64Decode(srtp["key"].AsString());
  if (!key || key->size() != kSrtpKeyBytes) {
    return false;
  }
  out.session = m["session"].AsString();
  out.media_host = media["host"].AsString();
  out.media_port = static_cast<uint16_t>(*port);
  out.server_key = std::move(*key);
  out.ssrc_base = static_cast<uint32_t>(*base);
  return true;
}

bool ReadStream(const JsonValue& m, ServerMessage& out) {
  if (!m["id"].IsString() || !StreamIdFits(m["id"].AsString())) {
    return false;
  }
  out.id = m["id"].AsString();
  return true;
}

}  // namespace

bool StreamIdFits(std::string_view id) {
  return !id.empty() && id.size() <= kStreamIdLimit;
}

uint16_t ParseServerText(std::string_view text, ServerMessage& out) {
  out = ServerMessage();
  JsonValue m;
  if (m.ParseFromJson(text.data(), text.size()) != base::json::kJsonParseOk ||
      !m.IsObject() || !m["op"].IsString()) {
    return kCloseBadData;
  }
  out.op_name = m["op"].AsString();
  const std::string& op = out.op_name;
  bool fits = true;
  if (op == "joined") {
    out.op = ServerMessage::Op::kJoined;
    fits = ReadJoined(m, out);
  } else if (op == "refused") {
    out.op = ServerMessage::Op::kRefused;
    // A refusal without a usable code is still a refusal.
    out.code = Int32(m["code"]).value_or(0);
    out.reason = m["reason"].AsString();
  } else if (op == "reconnect") {
    out.op = ServerMessage::Op::kReconnect;
    out.reason = m["reason"].AsString();
  } else if (op == "bye") {
    out.op = ServerMessage::Op::kBye;
    out.code = Int32(m["code"]).value_or(0);
    out.reason = m["reason"].AsString();
  } else if (op == "stream.added") {
    out.op = ServerMessage::Op::kStreamAdded;
    std::optional<int32_t> type = Int32(m["type"]);
    fits = ReadStream(m, out) && type.has_value();
    out.type = type.value_or(0);
    if (std::optional<uint64_t> ssrc = Unsigned(m["ssrc"], 32)) {
      out.ssrc = static_cast<uint32_t>(*ssrc);
    }
    out.channels = Int32(m["channels"]).value_or(0);
    if (m["reply_to"].IsString()) {
      out.reply_to = m["reply_to"].AsString();
    }
  } else if (op == "stream.state") {
    out.op = ServerMessage::Op::kStreamState;
    std::optional<int32_t> state = Int32(m["state"]);
    fits = ReadStream(m, out) && state.has_value();
    out.state = state.value_or(0);
  } else if (op == "stream.removed") {
    out.op = ServerMessage::Op::kStreamRemoved;
    fits = ReadStream(m, out);
  }
  return fits ? 0 : kCloseBadData;
}

uint16_t ParseDataFrame(std::string_view bytes, DataFrame& out) {
  out = DataFrame();
  if (bytes.size() < kFrameHead) {
    return kCloseBadData;
  }
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  if (byte(0) != kProtocolVersion) {
    return kCloseVersion;
  }
  if (byte(1) != 1) {
    return kCloseBadData;
  }
  const size_t length = (size_t{byte(2)} << 8) | byte(3);
  if (length < 1 || length > kStreamIdLimit ||
      bytes.size() < kFrameHead + length) {
    return kCloseBadData;
  }
  const size_t at = 4 + length;
  if (bytes.size() - kFrameHead - length > kPayloadLimit) {
    return kCloseTooBig;
  }
  out.stream_id.assign(bytes.substr(4, length));
  out.seq = (uint32_t{byte(at)} << 24) | (uint32_t{byte(at + 1)} << 16) |
            (uint32_t{byte(at + 2)} << 8) | uint32_t{byte(at + 3)};
  out.payload = bytes.substr(at + 4);
  return 0;
}

std::string EncodeDataFrame(std::string_view stream_id,
                            uint32_t seq,
                            std::string_view payload) {
  std::string out;
  out.reserve(kFrameHead + stream_id.size() + payload.size());
  out.push_back(static_cast<char>(kProtocolVersion));
  out.push_back(1);
  out.push_back(static_cast<char>((stream_id.size() >> 8) & 0xFF));
  out.push_back(static_cast<char>(stream_id.size() & 0xFF));
  out.append(stream_id);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((seq >> shift) & 0xFF));
  }
  out.append(payload);
  return out;
}

namespace {
constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) |
                       (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
    if (rest == 2) {
      n |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
    }
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::array<int8_t, 256> value;
  value.fill(-1);
  for (int i = 0; i < 64; ++i) {
    value[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    uint32_t n = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        ++pad;
        n <<= 6;
        continue;
      }
      const int8_t v = value[static_cast<uint8_t>(c)];
      if (v < 0 || pad > 0) {
        return std::nullopt;
      }
      n = (n << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) {
      out.push_back(static_cast<char>((n >> 8) & 0xFF));
    }
    if (pad < 1) {
      out.push_back(static_cast<char>(n & 0xFF));
    }
  }
  return out;
}

}  // namespace vomrex::internal::transport
