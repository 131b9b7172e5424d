// Tests only: a directed push handed to the server push service as the long
// connection hands it (an encoded DirectedPush under the "directed" key:
// field 1 the type, field 2 the content). Call on the main looper.
#pragma once

#include <cstdint>
#include <string>

#include "kevda/services/server_push/server_push_service_impl.h"

namespace kevda::test {

inline std::string DirectedPushBytes(uint32_t type,
                                     const std::string& content) {
  auto varint = [](uint64_t value, std::string& out) {
    while (value >= 0x80) {
      out.push_back(static_cast<char>((value & 0x7f) | 0x80));
      value >>= 7;
    }
    out.push_back(static_cast<char>(value));
  };
  std::string bytes;
  bytes.push_back(0x08);
  varint(type, bytes);
  bytes.push_back(0x12);
  varint(content.size(), bytes);
  return bytes + content;
}

inline bool FeedDirectedPush(uint32_t type, const std::string& content) {
  auto* push = dynamic_cast<server_push::ServerPushServiceImpl*>(
      server_push::QueryServerPushService());
  if (push == nullptr)
    return false;
  return push->OnLongConnectionPush("directed",
                                    DirectedPushBytes(type, content));
}

}  // namespace kevda::test
