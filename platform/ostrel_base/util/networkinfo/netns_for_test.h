// Tests that change links, addresses and routes do it in a network namespace
// of their own, on a thread that left the process's namespace: the machine's
// interfaces are never touched, and the namespace goes when the thread ends.
#pragma once

// <net/if.h> before the kernel's headers, which then leave its names alone.
#include <net/if.h>

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace util::networkinfo::test {

// Runs `body` on a new thread inside a fresh network namespace (only "lo",
// down). Returns false without running it when namespaces are not allowed
// here (no CAP_SYS_ADMIN). Threads started by `body` inherit the namespace.
inline bool RunInNewNetworkNamespace(const std::function<void()>& body) {
  bool entered = false;
  std::thread thread([&] {
    if (unshare(CLONE_NEWNET) != 0)
      return;
    entered = true;
    body();
  });
  thread.join();
  return entered;
}

// Rtnetlink requests of the calling thread's namespace; each returns the
// kernel's answer (0 or -errno).
class Rtnl {
 public:
  Rtnl() {
    socket_ = mnl_socket_open(NETLINK_ROUTE);
    if (socket_) {
      timeval timeout{5, 0};
      setsockopt(mnl_socket_get_fd(socket_), SOL_SOCKET, SO_RCVTIMEO, &timeout,
                 sizeof(timeout));
      mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID);
    }
  }
  ~Rtnl() {
    if (socket_)
      mnl_socket_close(socket_);
  }
  Rtnl(const Rtnl&) = delete;
  Rtnl& operator=(const Rtnl&) = delete;

  // A veth pair; both ends down.
  int AddVethPair(const std::string& name, const std::string& peer) {
    return Send(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, [&](nlmsghdr* message) {
      PutHeader<ifinfomsg>(message);
      mnl_attr_put_strz(message, IFLA_IFNAME, name.c_str());
      nlattr* link_info = mnl_attr_nest_start(message, IFLA_LINKINFO);
      mnl_attr_put_strz(message, IFLA_INFO_KIND, "veth");
      nlattr* data = mnl_attr_nest_start(message, IFLA_INFO_DATA);
      nlattr* peer_info = mnl_attr_nest_start(message, VETH_INFO_PEER);
      PutHeader<ifinfomsg>(message);
      mnl_attr_put_strz(message, IFLA_IFNAME, peer.c_str());
      mnl_attr_nest_end(message, peer_info);
      mnl_attr_nest_end(message, data);
      mnl_attr_nest_end(message, link_info);
    });
  }

  int SetLinkUp(const std::string& name, bool up) {
    return Send(RTM_NEWLINK, 0, [&](nlmsghdr* message) {
      auto* info = PutHeader<ifinfomsg>(message);
      info->ifi_change = IFF_UP;
      info->ifi_flags = up ? IFF_UP : 0;
      mnl_attr_put_strz(message, IFLA_IFNAME, name.c_str());
    });
  }

  // `ip` with its prefix length on `name`; IPv6 addresses skip duplicate
  // detection so they are usable at once.
  int AddAddress(const std::string& name, const std::string& ip, int prefix) {
    return ChangeAddress(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, name, ip,
                         prefix);
  }
  int RemoveAddress(const std::string& name,
                    const std::string& ip,
                    int prefix) {
    return ChangeAddress(RTM_DELADDR, 0, name, ip, prefix);
  }

  // A default route through `gateway` on `name`.
  int AddDefaultRoute(const std::string& name, const std::string& gateway) {
    int family = gateway.find(':') == std::string::npos ? AF_INET : AF_INET6;
    return Send(
        RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, [&](nlmsghdr* message) {
          auto* route = PutHeader<rtmsg>(message);
          route->rtm_family = family;
          route->rtm_table = RT_TABLE_MAIN;
          route->rtm_protocol = RTPROT_STATIC;
          route->rtm_scope = RT_SCOPE_UNIVERSE;
          route->rtm_type = RTN_UNICAST;
          unsigned char bytes[16];
          inet_pton(family, gateway.c_str(), bytes);
          mnl_attr_put(message, RTA_GATEWAY, family == AF_INET ? 4 : 16, bytes);
          mnl_attr_put_u32(message, RTA_OIF, if_nametoindex(name.c_str()));
        });
  }

 private:
  template <typename Header>
  static Header* PutHeader(nlmsghdr* message) {
    auto* header = static_cast<Header*>(
        mnl_nlmsg_put_extra_header(message, sizeof(Header)));
    std::memset(header, 0, sizeof(Header));
    return header;
  }

  int ChangeAddress(uint16_t type,
                    uint16_t flags,
                    const std::string& name,
                    const std::string& ip,
                    int prefix) {
    int family = ip.find(':') == std::string::npos ? AF_INET : AF_INET6;
    return Send(type, flags, [&](nlmsghdr* message) {
      auto* address = PutHeader<ifaddrmsg>(message);
      address->ifa_family = family;
      address->ifa_prefixlen = prefix;
      address->ifa_scope = RT_SCOPE_UNIVERSE;
      address->ifa_index = if_nametoindex(name.c_str());
      if (family == AF_INET6)
        address->ifa_flags = IFA_F_NODAD;
      unsigned char bytes[16];
      inet_pton(family, ip.c_str(), bytes);
      mnl_attr_put(message, IFA_LOCAL, family == AF_INET ? 4 : 16, bytes);
      mnl_attr_put(message, IFA_ADDRESS, family == AF_INET ? 4 : 16, bytes);
    });
  }

  int Send(uint16_t type,
           uint16_t flags,
           const std::function<void(nlmsghdr*)>& build) {
    if (!socket_)
      return -EBADF;
    alignas(nlmsghdr) char buffer[8192];
    nlmsghdr* message = mnl_nlmsg_put_header(buffer);
    message->nlmsg_type = type;
    message->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    message->nlmsg_seq = ++sequence_;
    build(message);
    if (mnl_socket_sendto(socket_, message, message->nlmsg_len) < 0)
      return -errno;
    ssize_t length = mnl_socket_recvfrom(socket_, buffer, sizeof(buffer));
    if (length < 0)
      return -errno;
    int result = mnl_cb_run(buffer, length, sequence_,
                            mnl_socket_get_portid(socket_), nullptr, nullptr);
    return result < 0 ? -errno : 0;
  }

  mnl_socket* socket_ = nullptr;
  uint32_t sequence_ = 0;
};

}  // namespace util::networkinfo::test
