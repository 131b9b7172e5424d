// The Wi-Fi SSID from nl80211 over generic netlink.
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/nl80211.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "util/deviceinfo/device_info.h"
#include "util/deviceinfo/wifi_ssid_internal.h"

namespace util::deviceinfo {
namespace wifi_ssid_internal {
namespace {

// One request and its answers on a generic netlink socket; `on_message` sees
// each answer. False on any failure of the socket or of the kernel.
bool Exchange(mnl_socket* nl,
              nlmsghdr* request,
              mnl_cb_t on_message,
              void* data) {
  // Every answer is matched against this port and the request's sequence number, so mnl_cb_run
  // fails on a message that belongs to another exchange.
  const unsigned port = mnl_socket_get_portid(nl);
  if (mnl_socket_sendto(nl, request, request->nlmsg_len) < 0)
    return false;
  char buffer[MNL_SOCKET_BUFFER_SIZE];
  // A dump is a few messages per interface; the bound only guards against a
  // kernel that never ends it.
  for (int i = 0; i < 1024; ++i) {
    ssize_t n = mnl_socket_recvfrom(nl, buffer, sizeof buffer);
    // A receive that runs into the timeout set by GetWifiSSID comes back negative too, so a silent
    // kernel ends here instead of blocking the caller.
    if (n <= 0)
      return false;
    // mnl_cb_run gives 1 while more is to come, 0 at the end of a dump or at an ack without error,
    // and -1 on failure. Only 0 counts as success, which is why the family lookup has to ask for
    // an ack.
    int rc = mnl_cb_run(buffer, n, request->nlmsg_seq, port, on_message, data);
    if (rc <= MNL_CB_STOP)
      return rc == MNL_CB_STOP;
  }
  return false;
}

// Writes both headers at the start of `buffer` and returns a pointer into it. The caller keeps the
// buffer alive until the request is sent; attributes put afterwards grow nlmsg_len.
nlmsghdr* StartRequest(char* buffer,
                       uint16_t type,
                       uint16_t flags,
                       uint8_t cmd,
                       unsigned seq) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buffer);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | flags;
  nlh->nlmsg_seq = seq;
  auto* genl = static_cast<genlmsghdr*>(
      mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  genl->cmd = cmd;
  genl->version = 1;
  return nlh;
}

// Calls `fn` with each attribute after the generic netlink header.
template <typename Fn>
void ForEachAttribute(const nlmsghdr* nlh, Fn fn) {
  // Attributes carry no count, so the message's end bounds the walk: each one is checked against
  // the bytes left before `fn` sees it.
  const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  for (auto* attr = static_cast<const nlattr*>(
           mnl_nlmsg_get_payload_offset(nlh, sizeof(genlmsghdr)));
       mnl_attr_ok(
           attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr)));
       attr = mnl_attr_next(attr)) {
    fn(attr);
  }
}

// `id` stays unset when no valid id arrives, so the caller checks it as well as the result of
// Exchange.
int OnFamily(const nlmsghdr* nlh, void* data) {
  auto* id = static_cast<std::optional<uint16_t>*>(data);
  ForEachAttribute(nlh, [&](const nlattr* attr) {
    if (mnl_attr_get_type(attr) == CTRL_ATTR_FAMILY_ID &&
        mnl_attr_validate(attr, MNL_TYPE_U16) >= 0) {
      *id = mnl_attr_get_u16(attr);
    }
  });
  return MNL_CB_OK;
}

int OnInterface(const nlmsghdr* nlh, void* data) {
  auto* ssid = static_cast<std::optional<std::string>*>(data);
  // The first match wins, yet the dump still runs on to its end marker, which is what makes
  // Exchange report success.
  if (*ssid)
    return MNL_CB_OK;
  // Type and SSID are collected first and judged after the walk, so their order in the message
  // does not matter.
  std::optional<uint32_t> type;
  std::optional<std::string_view> raw;
  ForEachAttribute(nlh, [&](const nlattr* attr) {
    switch (mnl_attr_get_type(attr)) {
      case NL80211_ATTR_IFTYPE:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0)
          type = mnl_attr_get_u32(attr);
        break;
      case NL80211_ATTR_SSID:
        // This views the receive buffer by length, as an SSID may hold zero bytes; SsidText copies
        // it before the buffer is reused.
        raw = std::string_view(
            static_cast<const char*>(mnl_attr_get_payload(attr)),
            mnl_attr_get_payload_len(attr));
        break;
    }
  });
  // Only a client's SSID is the network we are on; an access point of ours
  // or a monitor is not.
  if (raw && !raw->empty() && raw->size() <= 32 && type &&
      (*type == NL80211_IFTYPE_STATION || *type == NL80211_IFTYPE_P2P_CLIENT)) {
    *ssid = SsidText(*raw);
  }
  return MNL_CB_OK;
}

}  // namespace
}  // namespace wifi_ssid_internal

std::string SsidText(std::string_view raw) {
  std::string out;
  size_t i = 0;
  auto hex = [&](unsigned char c) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  };
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so three. A
    // stray continuation byte such as 0x80 fits no case and gets 0.
    size_t len = c < 0x80         ? 1
                 : (c >> 5) == 6  ? 2
                 : (c >> 4) == 14 ? 3
                 : (c >> 3) == 30 ? 4
                                  : 0;
    bool ok = len > 0 && i + len <= raw.size();
    for (size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
      uint32_t cp = c & (0x7F >> len);
      // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 =
      // 0xE9.
      for (size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(raw[i + k]) & 0x3F);
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    // Escaping the backslash keeps a typed "\x41" distinct from an escaped byte.
    if (ok && len == 1 && (c < 0x20 || c == 0x7F || c == '\\'))
      ok = false;
    if (!ok) {
      // Just one byte is consumed, so a valid character right after a broken lead byte survives.
      hex(c);
      ++i;
      continue;
    }
    out.append(raw.substr(i, len));
    i += len;
  }
  return out;
}

// Asks for nl80211's family id by name, then dumps the interfaces with that id. Each failure
// yields an empty string, the same as not being connected.
std::string GetWifiSSID() {
  mnl_socket* nl = mnl_socket_open(NETLINK_GENERIC);
  if (nl == nullptr)
    return {};
  // Two seconds for each receive, not for the whole exchange.
  timeval timeout{2, 0};
  setsockopt(mnl_socket_get_fd(nl), SOL_SOCKET, SO_RCVTIMEO, &timeout,
             sizeof timeout);
  std::optional<std::string> ssid;
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) >= 0) {
    char buffer[MNL_SOCKET_BUFFER_SIZE];
    unsigned seq = static_cast<unsigned>(std::time(nullptr));
    nlmsghdr* nlh = wifi_ssid_internal::StartRequest(
        buffer, GENL_ID_CTRL, NLM_F_ACK, CTRL_CMD_GETFAMILY, seq);
    mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, NL80211_GENL_NAME);
    std::optional<uint16_t> family;
    // Without cfg80211 the family is unknown: no Wi-Fi on this machine.
    if (wifi_ssid_internal::Exchange(nl, nlh, wifi_ssid_internal::OnFamily,
                                     &family) &&
        family) {
      nlh = wifi_ssid_internal::StartRequest(
          buffer, *family, NLM_F_DUMP, NL80211_CMD_GET_INTERFACE, seq + 1);
      // The result is not needed: an SSID found before a failure still counts.
      wifi_ssid_internal::Exchange(nl, nlh, wifi_ssid_internal::OnInterface,
                                   &ssid);
    }
  }
  mnl_socket_close(nl);
  return ssid.value_or(std::string());
}

}  // namespace util::deviceinfo
