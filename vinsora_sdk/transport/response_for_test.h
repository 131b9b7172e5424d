// Tests only: answers of the collection server built the way the server
// builds them, to feed ParseResponse.
#pragma once

#include <cstdint>
#include <string>

#include "vinsora_sdk/codec/tlv.h"
#include "vinsora_sdk/transport/envelope.h"

namespace vinsora::test {

// A socket response package around `body`, framed.
inline std::string FrameResponseBody(const std::string& body) {
  TlvStream s;
  s.WriteInt32(0, 0);
  s.WriteStringMap(TlvMap("string", "string"), 1);
  s.WriteBytes(body.data(), static_cast<uint32_t>(body.size()), 2);
  std::string frame;
  FrameSocketPackage(s.bytes(), &frame);
  return frame;
}

// The envelope bytes whose data map holds "detail": a ResponsePackage with
// `result` (or, without `with_detail`, another entry only).
inline std::string MakeEnvelope(int32_t result, bool with_detail = true) {
  TlvStream verdict;
  verdict.WriteInt32(result, 0);
  verdict.WriteString("", 1);
  verdict.WriteInt64(0, 2);
  verdict.WriteString("", 3);
  TlvStream detail;
  detail.WriteHead(TypeStructBegin, 0);
  detail.AppendRaw(verdict.bytes().data(),
                   static_cast<uint32_t>(verdict.bytes().size()));
  detail.WriteHead(TypeStructEnd, 0);
  TlvStream payload;
  payload.WriteHead(TypeMap, 0);
  payload.WriteInt32(1, 0);
  payload.WriteString(with_detail ? "detail" : "other", 0);
  payload.WriteBytes(detail.bytes().data(),
                     static_cast<uint32_t>(detail.bytes().size()), 1);
  TlvStream envelope;
  envelope.WriteShort(2, 1);
  envelope.WriteInt32(0, 4);
  envelope.WriteString("", 5);
  envelope.WriteString("", 6);
  envelope.WriteBytes(payload.buffer(), 7);
  const uint32_t n = static_cast<uint32_t>(envelope.bytes().size()) + 4;
  std::string bytes = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  bytes.append(envelope.bytes());
  return bytes;
}

// A whole framed answer under `key_text` (16 characters).
inline std::string MakeResponse(const std::string& key_text,
                                int32_t result,
                                bool with_detail = true) {
  std::string body = GzipCompress(MakeEnvelope(result, with_detail));
  PadPkcs7(&body);
  std::string encrypted;
  AesCbcEncrypt(&encrypted, body, key_text.data(), key_text.data());
  return FrameResponseBody(encrypted);
}

}  // namespace vinsora::test
