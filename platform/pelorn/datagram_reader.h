// Reads the datagrams of a UDP socket in batches: one recvmmsg() takes up to
// a batch's worth, and where the kernel coalesces datagrams of one sender
// (UDP GRO) a coalesced buffer is split again by its segment size. A busy
// connection then pays one system call per batch rather than per datagram.
//
// Datagrams larger than a slot come back truncated from the kernel; they are
// dropped (and counted), never handed on cut short.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace pelorn::internal {

struct Datagram {
  const uint8_t* data = nullptr;
  size_t size = 0;
  // The sender, as the kernel gave it (for a connected socket, the peer).
  const sockaddr_storage* from = nullptr;
  socklen_t from_len = 0;
};

// Calls `segment(data, size)` for each `segment_size` piece of `data`, the
// last one possibly shorter; once for the whole when `segment_size` is 0 or
// not smaller than `size`. Stops early when `segment` returns false, and then
// returns false.
template <typename F>
bool ForEachSegment(const uint8_t* data,
                    size_t size,
                    size_t segment_size,
                    F&& segment) {
  if (segment_size == 0 || segment_size >= size)
    return size == 0 || segment(data, size);
  for (size_t offset = 0; offset < size; offset += segment_size) {
    if (!segment(data + offset, std::min(segment_size, size - offset)))
      return false;
  }
  return true;
}

class DatagramReader {
 public:
  // Up to `batch` receive slots of `slot_size` bytes each. The slots are
  // allocated once and not cleared: the kernel writes them, and memory is
  // only backed as far as datagrams reach into it.
  explicit DatagramReader(size_t batch = 32, size_t slot_size = 65536);
  DatagramReader(const DatagramReader&) = delete;
  DatagramReader& operator=(const DatagramReader&) = delete;
  ~DatagramReader();

  // Lets `fd` hold up to `bytes` of datagrams that wait to be read (the
  // system's limit may allow less), so that a burst that comes while the
  // reading thread is busy or descheduled waits instead of being dropped: a
  // dropped datagram costs the sender a loss recovery and half its
  // congestion window. Gives the room the kernel granted (it counts its own
  // overhead in it).
  static int RaiseReceiveBuffer(int fd, int bytes);

  // Asks the kernel to coalesce arriving datagrams on `fd` (UDP_GRO). False
  // when the kernel has no such option; reading works the same without it.
  bool EnableGro(int fd);
  bool gro() const { return gro_; }

  struct Result {
    // Datagrams handed to the callback (segments of a coalesced buffer
    // count one each) and their bytes.
    size_t datagrams = 0;
    size_t bytes = 0;
    // Datagrams dropped because they did not fit in a slot.
    size_t truncated = 0;
    // Slots the kernel filled; fewer than the batch means the socket had no
    // more waiting.
    size_t slots = 0;
    // errno of a failed receive (0: none; EAGAIN is not an error: nothing
    // waited). Datagrams taken before the failure were handed on first.
    int error = 0;
    // The callback asked to stop.
    bool stopped = false;
  };

  // One batch: receives what waits on the non-blocking socket `fd`, up to
  // the batch size, and hands each datagram to `on_datagram` in arrival
  // order. The bytes are valid during the call only. `on_datagram` returns
  // false to stop; the rest of the batch is then dropped.
  Result Read(int fd, const std::function<bool(const Datagram&)>& on_datagram);

  size_t batch() const { return batch_; }
  size_t slot_size() const { return slot_size_; }

 private:
  struct Slots;
  const size_t batch_;
  const size_t slot_size_;
  std::unique_ptr<Slots> slots_;
  bool gro_ = false;
};

}  // namespace pelorn::internal
