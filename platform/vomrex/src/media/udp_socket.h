// The media leg's UDP socket: bound to an ephemeral port of the server's
// address family and sending to the server's media address. It is left
// unconnected on purpose, so that a datagram from any other address is seen
// and counted rather than silently filtered by the kernel; only the
// server's own address is handed on.
//
// Threads: one reader at a time; Send may run beside the reader.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vomrex::media {

// The largest datagram the media leg takes (PROTOCOL.md, Limits).
inline constexpr size_t kMaxMediaDatagram = 1500;

class UdpSocket {
 public:
  enum class ReadResult {
    kPacket,    // *out holds a datagram of the server
    kNone,      // nothing waiting
    kForeign,   // a datagram of another address, dropped
    kOversize,  // a datagram over kMaxMediaDatagram, dropped
    kError,
  };

  // `host` is an IPv4 or IPv6 literal (the join answer's). Null when it is
  // not one or no socket can be had.
  static std::unique_ptr<UdpSocket> Open(const std::string& host,
                                         uint16_t port);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  uint16_t local_port() const { return local_port_; }

  bool Send(std::span<const uint8_t> datagram);
  // Non-blocking.
  ReadResult Read(std::vector<uint8_t>* out);

 private:
  UdpSocket(int fd, const sockaddr_storage& server, socklen_t server_length);

  int fd_;
  sockaddr_storage server_;
  socklen_t server_length_;
  uint16_t local_port_ = 0;
};

// Media sockets open in the process, for tests that check a leave closes
// its socket.
int OpenUdpSocketCount();

}  // namespace vomrex::media
