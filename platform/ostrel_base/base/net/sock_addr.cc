/*
 * Converts between raw socket addresses, IP texts and IPSockAddr, which holds either family in one
 * sockaddr_storage. The family field decides how the bytes are read, and length how many of them
 * count. Both factories return null rather than a half-filled object, and SockaddrToIp builds on
 * the raw one for its checks.
 */
#include "base/net/sock_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace base::net {

int32_t IPSockAddr::port() const {
  // Ports are stored in network byte order. A default-constructed object has a zeroed family,
  // matches neither branch and gives 0.
  if (storage.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

std::shared_ptr<IPSockAddr> CreateIPSockAddr(const void* address) {
  if (!address)
    return nullptr;
  sa_family_t family;
  // Copied out bytewise, since the caller's pointer carries no promise of type or alignment.
  std::memcpy(&family,
              static_cast<const char*>(address) + offsetof(sockaddr, sa_family),
              sizeof(family));
  size_t length = 0;
  if (family == AF_INET)
    length = sizeof(sockaddr_in);
  else if (family == AF_INET6)
    length = sizeof(sockaddr_in6);
  else
    return nullptr;
  auto result = std::make_shared<IPSockAddr>();
  // Copies just the family's own size; taking a whole sockaddr_storage would read past a caller's
  // smaller sockaddr_in.
  std::memcpy(&result->storage, address, length);
  result->length = static_cast<socklen_t>(length);
  return result;
}

std::shared_ptr<IPSockAddr> CreateIPSockAddr(const std::string& ip,
                                             int32_t port) {
  if (port < 0 || port > 65535)
    return nullptr;
  auto result = std::make_shared<IPSockAddr>();
  // Both pointers view the same zeroed storage, so fields not set below, such as the IPv6 scope
  // id, stay 0.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&result->storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&result->storage);
  // IPv4 is tried first: "2001:db8::1" fails here and is parsed as IPv6 below, while a host name
  // fails both and gives null.
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    result->length = sizeof(sockaddr_in);
    return result;
  }
  if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    result->length = sizeof(sockaddr_in6);
    return result;
  }
  return nullptr;
}

std::string SockaddrToIp(const void* address) {
  std::shared_ptr<IPSockAddr> copy = CreateIPSockAddr(address);
  if (!copy)
    return std::string();
  // INET6_ADDRSTRLEN covers the longest IPv6 text with its terminator, so IPv4 fits too.
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw =
      copy->storage.ss_family == AF_INET
          ? static_cast<const void*>(
                &reinterpret_cast<const sockaddr_in*>(&copy->storage)->sin_addr)
          : static_cast<const void*>(
                &reinterpret_cast<const sockaddr_in6*>(&copy->storage)
                     ->sin6_addr);
  if (!inet_ntop(copy->storage.ss_family, raw, text, sizeof(text)))
    return std::string();
  return text;
}

}  // namespace base::net
