// A socket address (IPv4 or IPv6) that can be copied and kept: what the
// connection pool hands to NetConnection::Connect.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

namespace base::net {

struct IPSockAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;  // 0: holds no address

  bool IsValid() const { return length != 0; }
  // The address in the form NetConnection::Connect takes.
  void* address() { return &storage; }
  const void* address() const { return &storage; }
  int32_t port() const;
};

// A copy of the IPv4 or IPv6 socket address at `address`; null for a null
// pointer or another family.
std::shared_ptr<IPSockAddr> CreateIPSockAddr(const void* address);

// The socket address of an IP text and port; null when `ip` is not an IPv4 or
// IPv6 literal or the port is outside 0..65535.
std::shared_ptr<IPSockAddr> CreateIPSockAddr(const std::string& ip,
                                             int32_t port);

// The IP text of the socket address at `address` ("192.0.2.1",
// "2001:db8::1"); empty for a null pointer or another family.
std::string SockaddrToIp(const void* address);

}  // namespace base::net
