// The join as the caller asked for it: its parameters and the voice service's
// URL read into a JoinRequest, the keys' random bytes and the TLS context
// the connection checks the server with. Called on the network thread and
// on the caller's.
#include "transport/ws_channel.h"

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>

#include "layer_log_line.h"

namespace vomrex::internal {
namespace transport {
namespace {

// "https://host[:port][/path]"; false leaves the scheme refused.
bool ReadUrl(const std::string& url, JoinRequest& join_request) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) {
    return false;
  }
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) {
      return false;
    }
  }
  std::string_view rest = std::string_view(url).substr(kScheme.size());
  const size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string target(rest.substr(slash));
    // The fragment is cut off, and a target that starts with a query gets its slash: "?x=1#top"
    // becomes "/?x=1". It is stored before the host is checked, so a false return can leave a new
    // target behind.
    target = target.substr(0, target.find('#'));
    join_request.target =
        target.empty() || target[0] != '/' ? "/" + target : target;
  }
  if (authority.find('@') != std::string_view::npos) {
    return false;
  }
  std::string_view host = authority;
  std::string_view port;
  // Brackets mark an IPv6 literal, whose own colons would mislead the port split below:
  // "[::1]:8443" gives host "::1" and port "8443".
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        return false;
      }
      port = after.substr(1);
    }
  } else if (const size_t colon = authority.rfind(':');
             colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) {
    return false;
  }
  if (!port.empty()) {
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(),
                     [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string(port)) == 0 ||
        std::stoul(std::string(port)) > 65535) {
      return false;
    }
    join_request.port = std::string(port);
  }
  join_request.host = std::string(host);
  return true;
}

}  // namespace

// The type comes from the caller because it sits in different places: beside "auth_info" in a
// join, inside the dictionary in the stored reconnect info.
Auth ReadAuth(const vomrex_variant* info, int32_t type) {
  Auth auth;
  auth.type = type;
  auth.bits = DictInt32(info, "auth_bits").value_or(0);
  if (const vomrex_variant* b = FindEntry(info, "auth_buffer");
      b != nullptr && b->type == VOMREX_TYPE_BUFFER) {
    auth.buffer = b->bytes;
  }
  return auth;
}

JoinRequest ReadJoin(const vomrex_variant* p) {
  JoinRequest join_request;
  if (const vomrex_variant* v = FindEntry(p, "role")) {
    join_request.role = v->bytes;
  }
  if (const vomrex_variant* v = FindEntry(p, "appid")) {
    join_request.appid = v->number.u32;
  }
  if (const vomrex_variant* v = FindEntry(p, "identifier")) {
    join_request.identifier = v->number.u64;
  }
  if (const vomrex_variant* v = FindEntry(p, "relation_id")) {
    join_request.relation_id = v->number.u32;
  }
  join_request.auth = ReadAuth(FindEntry(p, "auth_info"),
                               DictInt32(p, "auth_type").value_or(0));
  const vomrex_variant* sso = FindEntry(p, "sso");
  if (const vomrex_variant* url = FindEntry(sso, "vosket-url")) {
    join_request.url = url->bytes;
  }
  // A refused URL does not stop the reading; the result is kept in https. A missing URL is refused
  // too, being shorter than the scheme.
  join_request.https = ReadUrl(join_request.url, join_request);
  if (const vomrex_variant* any = FindEntry(sso, "vosket-anycast")) {
    std::string_view list = any->bytes;
    while (!list.empty()) {
      const size_t comma = list.find(',');
      std::string item(list.substr(0, comma));
      item.erase(0, item.find_first_not_of(' '));
      // For an item of spaces the line above erases everything; npos + 1 is then 0, so this erase
      // is harmless and the item is skipped.
      item.erase(item.find_last_not_of(' ') + 1);
      if (!item.empty()) {
        join_request.anycast.push_back(item);
      }
      list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
    }
  }
  return join_request;
}

std::string RandomBytes(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()),
                 static_cast<int>(n)) != 1) {
    VOMREX_LOG(1) << "[vomrex transport] no random bytes";
  }
  return bytes;
}

uint32_t RandomSsrc() {
  const std::string bytes = RandomBytes(4);
  uint32_t n = 0;
  for (char c : bytes) {
    // The cast stops a negative char from sign-extending over the bytes already shifted in. Bytes
    // 12 34 56 78 (hex) make 0x12345678, which the mask turns into 0x12345670.
    n = (n << 8) | static_cast<uint8_t>(c);
  }
  // Clear of the top bit and of 0, so that the SSRCs that follow do not wrap.
  n &= 0x7FFFFFF0;
  return n == 0 ? 0x10 : n;
}

// The trust of the base layer's HTTP client: the system's roots and the CA
// files given to base::net::AddTrustedCaFile.
std::shared_ptr<ssl::context> MakeTlsContext(
    const std::vector<std::string>& ca_files) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_options(ssl::context::default_workarounds |
                   ssl::context::no_compression);
  boost::system::error_code ec;
  // The error_code overload logs a failure instead of throwing, so the CA files below can still
  // supply the trust.
  ctx->set_default_verify_paths(ec);
  if (ec) {
    VOMREX_LOG(3) << "[vomrex transport] no system trust store: "
                  << ec.message();
  }
  for (const std::string& file : ca_files) {
    ctx->load_verify_file(file, ec);
    if (ec) {
      VOMREX_LOG(3) << "[vomrex transport] cannot trust " << file << ": "
                    << ec.message();
    }
  }
  // An OpenSSL client does not by default fail the handshake over a certificate it cannot verify;
  // this mode makes it fail.
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

}  // namespace transport
}  // namespace vomrex::internal
