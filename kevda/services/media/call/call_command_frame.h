// The frame of the call's control commands on the control stream: the ASCII
// letters "ARTC", the length of the JSON text as an unsigned 32-bit number
// in network byte order, then the JSON text itself (UTF-8, no terminator).
// The call controller and the call business model frame and unframe every
// command with these two functions, so that both refuse the same messages.
//
// No state, no log; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kevda {

inline constexpr std::string_view kCallCommandFrameMagic = "ARTC";
inline constexpr size_t kCallCommandFrameHeaderSize = 8;

// The frame around `json`. A text of 4 GiB or more is no command: its length
// does not fit the field, and the frame is empty.
std::string BuildCallCommandFrame(std::string_view json);

enum class CallCommandFrameError {
  kNone = 0,
  kTooShort,        // fewer than 8 bytes
  kNotArtc,         // the first 4 bytes are not "ARTC"
  kLengthMismatch,  // the length field is not the length of the rest
};

// The JSON text of one received control message, in `*json` (a view into
// `message`). A message that is not exactly one frame is refused, `*json`
// left empty, and the error says why; the caller drops it.
CallCommandFrameError ParseCallCommandFrame(std::string_view message,
                                            std::string_view* json);

// "too short", "not ARTC", "length mismatch", or "none": for the caller's
// line about a refused message.
const char* CallCommandFrameErrorText(CallCommandFrameError error);

}  // namespace kevda
