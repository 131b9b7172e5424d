// Bytes of one stream from the moment they are queued until the peer has
// acknowledged them: the QUIC stack refers to them until then.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace pelorn::internal {

class SendBuffer {
 public:
  void Append(std::string bytes) {
    if (bytes.empty())
      return;
    end_ += bytes.size();
    chunks_.push_back(std::move(bytes));
  }

  // Up to `count` pieces of the bytes not handed out yet; returns how many.
  size_t Peek(ngtcp2_vec* vec, size_t count) {
    size_t filled = 0;
    uint64_t chunk_start = base_;
    for (auto& chunk : chunks_) {
      if (filled == count)
        break;
      const uint64_t chunk_end = chunk_start + chunk.size();
      if (chunk_end > next_) {
        const size_t skip =
            static_cast<size_t>(next_ > chunk_start ? next_ - chunk_start : 0);
        vec[filled].base = reinterpret_cast<uint8_t*>(chunk.data()) + skip;
        vec[filled].len = chunk.size() - skip;
        ++filled;
      }
      chunk_start = chunk_end;
    }
    return filled;
  }

  // `length` bytes were handed out.
  void Advance(uint64_t length) { next_ = std::min(next_ + length, end_); }

  // The next `length` bytes from the front were acknowledged.
  void Ack(uint64_t length) {
    acked_ = std::min(acked_ + length, next_);
    while (!chunks_.empty() && base_ + chunks_.front().size() <= acked_) {
      base_ += chunks_.front().size();
      chunks_.pop_front();
    }
  }

  uint64_t unsent() const { return end_ - next_; }

 private:
  std::deque<std::string> chunks_;
  uint64_t base_ = 0;   // offset of chunks_.front()
  uint64_t next_ = 0;   // first byte not handed out
  uint64_t acked_ = 0;  // first byte not acknowledged
  uint64_t end_ = 0;
};

}  // namespace pelorn::internal
