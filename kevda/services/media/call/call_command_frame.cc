/*
 * Puts an 8-byte header in front of a call command's JSON text and takes it off again. Building
 * copies the text into a new string, while parsing hands out a view that is valid only as long as
 * the message's bytes are. Neither function looks inside the JSON.
 */
#include "kevda/services/media/call/call_command_frame.h"

#include <cstdint>
#include <limits>

namespace kevda {

std::string BuildCallCommandFrame(std::string_view json) {
  if (json.size() > std::numeric_limits<uint32_t>::max())
    return {};
  const auto length = static_cast<uint32_t>(json.size());
  std::string frame;
  frame.reserve(kCallCommandFrameHeaderSize + json.size());
  frame.append(kCallCommandFrameMagic);
  // Highest byte first: a length of 0x1234 goes out as 00 00 12 34.
  for (int shift = 24; shift >= 0; shift -= 8)
    frame.push_back(static_cast<char>((length >> shift) & 0xff));
  frame.append(json);
  return frame;
}

CallCommandFrameError ParseCallCommandFrame(std::string_view message,
                                            std::string_view* json) {
  *json = {};
  // Must come first: the substr past the header would throw on a shorter message.
  if (message.size() < kCallCommandFrameHeaderSize)
    return CallCommandFrameError::kTooShort;
  if (message.substr(0, kCallCommandFrameMagic.size()) !=
      kCallCommandFrameMagic) {
    return CallCommandFrameError::kNotArtc;
  }
  uint32_t length = 0;
  for (size_t i = kCallCommandFrameMagic.size();
       i < kCallCommandFrameHeaderSize; ++i) {
    // Without the cast, a byte such as 0xff would be sign-extended where char is signed and spoil
    // the higher bytes.
    length = (length << 8) | static_cast<unsigned char>(message[i]);
  }
  const std::string_view rest = message.substr(kCallCommandFrameHeaderSize);
  if (rest.size() != length)
    return CallCommandFrameError::kLengthMismatch;
  *json = rest;
  return CallCommandFrameError::kNone;
}

const char* CallCommandFrameErrorText(CallCommandFrameError error) {
  switch (error) {
    case CallCommandFrameError::kNone:
      return "none";
    case CallCommandFrameError::kTooShort:
      return "too short";
    case CallCommandFrameError::kNotArtc:
      return "not ARTC";
    case CallCommandFrameError::kLengthMismatch:
      return "length mismatch";
  }
  return "unknown";
}

}  // namespace kevda
