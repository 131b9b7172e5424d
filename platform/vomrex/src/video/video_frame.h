// One picture on its way from a camera to the encoder: 8-bit I420 (a full
// size luma plane, then the two chroma planes at half size each way,
// rounded up), planes packed one after the other without padding.
//
// Threads: a frame is written by the one camera thread that makes it and
// shared read-only afterwards (the send streams hold it by a shared
// pointer to const).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vomrex::video {

struct VideoFrame {
  int width = 0;
  int height = 0;
  // When the picture was taken: steady clock, microseconds.
  int64_t capture_us = 0;
  // The camera's count of the frames it made since it started, from 0.
  uint64_t number = 0;
  // The rate the camera was asked for, frames a second.
  int fps = 30;
  std::vector<uint8_t> data;

  static int ChromaWidth(int width) { return (width + 1) / 2; }
  static int ChromaHeight(int height) { return (height + 1) / 2; }
  static size_t SizeOf(int width, int height) {
    return static_cast<size_t>(width) * static_cast<size_t>(height) +
           2 * static_cast<size_t>(ChromaWidth(width)) *
               static_cast<size_t>(ChromaHeight(height));
  }

  // Sizes the buffer for `w` × `h`; the content is left as it was.
  void Resize(int w, int h) {
    width = w;
    height = h;
    data.resize(SizeOf(w, h));
  }

  uint8_t* y() { return data.data(); }
  uint8_t* u() { return y() + static_cast<size_t>(width) * height; }
  uint8_t* v() {
    return u() + static_cast<size_t>(ChromaWidth(width)) * ChromaHeight(height);
  }
  const uint8_t* y() const { return data.data(); }
  const uint8_t* u() const { return y() + static_cast<size_t>(width) * height; }
  const uint8_t* v() const {
    return u() + static_cast<size_t>(ChromaWidth(width)) * ChromaHeight(height);
  }
  int y_stride() const { return width; }
  int uv_stride() const { return ChromaWidth(width); }
};

}  // namespace vomrex::video
