#include "vinsora_sdk/codec/packages.h"

namespace vinsora {

namespace {

// Runs the steps in order and gives the first failing status.
template <typename... Steps>
int FirstFailure(Steps&&... steps) {
  int status = kTlvOk;
  ((status == kTlvOk ? (status = steps(), 0) : 0), ...);
  return status;
}

}  // namespace

int EventRecord::Write(TlvStream& s) const {
  return FirstFailure([&] { return s.WriteString(reserved0, 0); },
                      [&] { return s.WriteString(reserved1, 1); },
                      [&] { return s.WriteString(reserved2, 2); },
                      [&] { return s.WriteString(eventCode, 3); },
                      [&] { return s.WriteInt32(reserved4, 4); },
                      [&] { return s.WriteStringMap(params, 5); },
                      [&] { return s.WriteBytes(reserved6, 6); },
                      [&] { return s.WriteInt64(eventTime, 7); },
                      [&] { return s.WriteBool(reserved8, 8); },
                      [&] { return s.WriteInt32(reserved9, 9); },
                      [&] { return s.WriteString(reserved10, 10); });
}

int RequestPackage::Write(TlvStream& s) const {
  return FirstFailure([&] { return s.WriteInt32(platformCode, 0); },
                      [&] { return s.WriteString(appKey, 1); },
                      [&] { return s.WriteString(appVersion, 2); },
                      [&] { return s.WriteString(sdkVersion, 3); },
                      [&] { return s.WriteList(events, 4); },
                      [&] { return s.WriteString(reserved5, 5); },
                      [&] { return s.WriteStringMap(reserved6, 6); },
                      [&] { return s.WriteString(osName, 7); },
                      [&] { return s.WriteString(osVersion, 8); },
                      [&] { return s.WriteString(reserved9, 9); },
                      [&] { return s.WriteString(platformName, 10); });
}

int SocketRequestPackage::Write(TlvStream& s) const {
  return FirstFailure([&] { return s.WriteStringMap(headers, 0); },
                      [&] { return s.WriteBytes(body, 1); });
}

int SocketResponsePackage::Read(TlvStream& s) {
  return FirstFailure([&] { return s.ReadInt32(&reserved0, 0, true); },
                      [&] { return s.ReadStringMap(&headers, 1, true); },
                      [&] { return s.ReadBytes(&body, 2, true); },
                      [&] { return s.ReadString(&reserved3, 3, false); });
}

int ResponsePackage::Read(TlvStream& s) {
  return FirstFailure([&] { return s.ReadInt32(&result, 0, true); },
                      [&] { return s.ReadString(&reserved1, 1, true); },
                      [&] { return s.ReadInt64(&reserved2, 2, true); },
                      [&] { return s.ReadString(&reserved3, 3, true); });
}

int ResponseEnvelope::Decode(const void* bytes, uint32_t n) {
  if (!bytes || n < 4)
    return kTlvDecodeError;
  const auto* b = static_cast<const uint8_t*>(bytes);
  TlvStream s;
  int status = s.Load(b + 4, n - 4);
  if (status != kTlvOk)
    return status;
  status =
      FirstFailure([&] { return s.ReadShort(&reserved1, 1, true); },
                   [&] { return s.ReadChar(&reserved2, 2, false); },
                   [&] { return s.ReadInt32(&reserved3, 3, false); },
                   [&] { return s.ReadInt32(&reserved4, 4, true); },
                   [&] { return s.ReadString(&reserved5, 5, true); },
                   [&] { return s.ReadString(&reserved6, 6, true); },
                   [&] { return s.ReadBytes(&payload, 7, true); },
                   [&] { return s.ReadInt32(&reserved8, 8, false); },
                   [&] { return s.ReadStringMap(&reserved9, 9, false); },
                   [&] { return s.ReadStringMap(&reserved10, 10, false); });
  if (status != kTlvOk)
    return status;
  status = s.Load(payload.data(), payload.length());
  if (status != kTlvOk)
    return status;
  data.Clear();
  status = s.ReadBytesMap(&data, 0, false);
  length_prefix = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
                  (uint32_t{b[2]} << 8) | b[3];
  return status;
}

}  // namespace vinsora
