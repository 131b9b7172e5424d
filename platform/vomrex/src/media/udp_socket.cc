#include "media/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace vomrex::media {
namespace {

std::atomic<int> g_open{0};

bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) {
    return false;
  }
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0;
  }
  return false;
}

}  // namespace

std::unique_ptr<UdpSocket> UdpSocket::Open(const std::string& host,
                                           uint16_t port) {
  sockaddr_storage server{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&server);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&server);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    return nullptr;
  }
  if (port == 0) {
    return nullptr;
  }
  const int fd =
      socket(server.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return nullptr;
  }
  sockaddr_storage local{};
  local.ss_family = server.ss_family;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0) {
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<UdpSocket>(new UdpSocket(fd, server, length));
}

UdpSocket::UdpSocket(int fd,
                     const sockaddr_storage& server,
                     socklen_t server_length)
    : fd_(fd), server_(server), server_length_(server_length) {
  ++g_open;
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    local_port_ = ntohs(local.ss_family == AF_INET
                            ? reinterpret_cast<sockaddr_in&>(local).sin_port
                            : reinterpret_cast<sockaddr_in6&>(local).sin6_port);
  }
}

UdpSocket::~UdpSocket() {
  close(fd_);
  --g_open;
}

bool UdpSocket::Send(std::span<const uint8_t> datagram) {
  const ssize_t n =
      sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&server_), server_length_);
  return n == static_cast<ssize_t>(datagram.size());
}

UdpSocket::ReadResult UdpSocket::Read(std::vector<uint8_t>* out) {
  // Room for one byte past the limit: a datagram that fills it is over.
  out->resize(kMaxMediaDatagram + 1);
  sockaddr_storage from{};
  socklen_t from_length = sizeof(from);
  const ssize_t n = recvfrom(fd_, out->data(), out->size(), MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&from), &from_length);
  if (n < 0) {
    out->clear();
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR
               ? ReadResult::kNone
               : ReadResult::kError;
  }
  if (!SameAddress(from, server_)) {
    out->clear();
    return ReadResult::kForeign;
  }
  if (static_cast<size_t>(n) > kMaxMediaDatagram) {
    out->clear();
    return ReadResult::kOversize;
  }
  out->resize(static_cast<size_t>(n));
  return ReadResult::kPacket;
}

int OpenUdpSocketCount() {
  return g_open.load();
}

}  // namespace vomrex::media
