/*
 * Finds the usable IP families by connecting a UDP socket per family and looking at the source
 * address the kernel chose. Each family is probed on its own and adds its bit to the result.
 * Nothing is cached, so each call reflects the routes of that moment.
 */
#include "base/net/dns/local_ip_stack.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace base::net {

namespace {

// Public resolver addresses; only the route to them is looked up, a UDP
// connect sends nothing.
constexpr char kProbeV4[] = "8.8.8.8";
constexpr char kProbeV6[] = "2001:4860:4860::8888";
constexpr uint16_t kProbePort = 53;

bool CanReach(int family) {
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  // No socket for this family, for instance with IPv6 turned off, counts as unreachable.
  if (fd < 0)
    return false;
  sockaddr_storage target{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&target);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(kProbePort);
    inet_pton(AF_INET, kProbeV4, &v4->sin_addr);
    length = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&target);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(kProbePort);
    inet_pton(AF_INET6, kProbeV6, &v6->sin6_addr);
    length = sizeof(sockaddr_in6);
  }
  bool reachable = false;
  // Connecting fails when no route leads to the target; on success the socket is bound to a source
  // address, which getsockname then reads.
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), length) == 0) {
    sockaddr_storage source{};
    socklen_t source_length = sizeof(source);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&source), &source_length) ==
        0) {
      if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&source);
        uint32_t ip = ntohl(v4->sin_addr.s_addr);
        bool loopback = (ip >> 24) == 127;
        bool link_local = (ip >> 16) == 0xA9FE;  // 169.254/16
        reachable = ip != 0 && !loopback && !link_local;
      } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&source);
        const in6_addr& ip = v6->sin6_addr;
        // Unique local addresses such as fd77::1 pass, as private IPv4 ones do above.
        reachable = !IN6_IS_ADDR_UNSPECIFIED(&ip) &&
                    !IN6_IS_ADDR_LOOPBACK(&ip) && !IN6_IS_ADDR_LINKLOCAL(&ip);
      }
    }
  }
  close(fd);
  return reachable;
}

}  // namespace

LocalIPStack GetLocalIPStack() {
  // Kept as an int because the bits are combined with |=; 1 | 2 gives 3, which is
  // kLocalIPStackDual.
  int stack = kLocalIPStackNone;
  if (CanReach(AF_INET))
    stack |= kLocalIPStackV4;
  if (CanReach(AF_INET6))
    stack |= kLocalIPStackV6;
  return static_cast<LocalIPStack>(stack);
}

}  // namespace base::net
