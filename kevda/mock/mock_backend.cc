#include "kevda/mock/mock_backend.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <mutex>

#ifndef TAVELIN_MOCK_BACKEND
#define TAVELIN_MOCK_BACKEND ""
#endif

namespace kevda::mock {

namespace {

// The address GetMockBackend reads: the build setting unless a test gave
// its stand-in's.
struct Backend {
  std::mutex mutex;
  std::string address = TAVELIN_MOCK_BACKEND;
};

Backend& GetBackend() {
  static Backend* value = new Backend();
  return *value;
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost")
    return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
    return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool IsHostText(const std::string& host) {
  if (host.empty() || host.size() > 253)
    return false;
  for (char c : host) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' ||
                    c == '-' || c == ':';
    if (!ok)
      return false;
  }
  return true;
}

}  // namespace

std::string MockBackend::BaseUrl() const {
  const bool v6 = host.find(':') != std::string::npos;
  return std::string(secure ? "https://" : "http://") +
         (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<MockBackend> ParseMockBackend(const std::string& address) {
  std::string host;
  std::string port_text;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() ||
        address[close + 1] != ':')
      return std::nullopt;
    host = address.substr(1, close - 1);
    port_text = address.substr(close + 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1)
      return std::nullopt;
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos)
      return std::nullopt;
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
    if (host.find(':') != std::string::npos)
      return std::nullopt;
  }
  if (!IsHostText(host) || port_text.empty())
    return std::nullopt;
  int32_t port = 0;
  const char* end = port_text.data() + port_text.size();
  auto [ptr, ec] = std::from_chars(port_text.data(), end, port);
  if (ec != std::errc() || ptr != end || port < 1 || port > 65535)
    return std::nullopt;
  MockBackend backend;
  backend.host = host;
  backend.port = port;
  backend.secure = !IsLoopbackHost(host);
  return backend;
}

std::optional<MockBackend> GetMockBackend() {
  Backend& value = GetBackend();
  std::lock_guard lock(value.mutex);
  return ParseMockBackend(value.address);
}

void MockBackendOverride::Set(std::optional<std::string> address) {
  Backend& value = GetBackend();
  std::lock_guard lock(value.mutex);
  value.address = address ? std::move(*address) : TAVELIN_MOCK_BACKEND;
}

}  // namespace kevda::mock
