// PNG encoding of screen pictures, tuned for speed: the pictures live for
// one capture, so the encoder trades size for time (the "sub" filter, which
// suits screen content, and the fastest deflate level).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavelin::screen_capture {

// `pixels`: `height` rows of `width` pixels, `channels` (3 RGB or 4 RGBA)
// bytes each, rows `stride` bytes apart. None, with `error` set, when the
// encoder fails.
std::optional<std::vector<uint8_t>> encode_png(const uint8_t* pixels,
                                               int width,
                                               int height,
                                               int stride,
                                               int channels,
                                               std::string* error);

}  // namespace tavelin::screen_capture
