// Where the developer mock layer sends its traffic: the build setting
// TAVELIN_MOCK_BACKEND ("host:port", no default). A build that names no
// backend has no mock layer, whatever the stored switch says: the switch
// lives in a store that pages could reach, and must not be able to send the
// requests' token headers anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kevda::mock {

struct MockBackend {
  std::string host;
  int32_t port = 0;
  // Plain HTTP and a plain socket only towards a loopback host; any other
  // host is reached over TLS with its certificate verified.
  bool secure = true;

  // "http://host:port" or "https://host:port", with brackets around an IPv6
  // host.
  std::string BaseUrl() const;
};

// Reads "host:port" (the host may be a bracketed IPv6 address). Empty when
// the text is empty or malformed (no port, a port outside 1..65535, a host
// with characters a host name cannot have).
std::optional<MockBackend> ParseMockBackend(const std::string& address);

// The backend of this build; empty when the build names none.
std::optional<MockBackend> GetMockBackend();

// The backend address GetMockBackend reads in place of the build setting.
// Only the tests' peer (mock_backend_for_test.h) gives one, their stand-in
// backend's.
class MockBackendOverride {
 private:
  friend class MockBackendTestPeer;
  // An empty optional restores the build setting.
  static void Set(std::optional<std::string> address);
};

}  // namespace kevda::mock
