// The mock backend's answers (the JSON envelope of "headers" and "body")
// and the backend address setting.
//
// Contract: an answer is read exactly when it is a JSON object; its headers
// are the string forms of its "headers" members in order; a body that is
// the string "{}" reads as empty. An address is accepted only with a port in
// 1..65535 and a host free of characters that could change a URL's meaning,
// and plain transport is chosen only for a loopback host.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json/json_value.h"
#include "fuzz_check.h"
#include "kevda/mock/http_mocker_interceptor.h"
#include "kevda/mock/mock_backend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  base::json::JsonValue value;
  const bool object = size > 0 &&
                      value.ParseFromJson(text.data(), text.size()) == 0 &&
                      value.IsObject();
  auto envelope = kevda::mock::ReadBackendEnvelope(data, size);
  FUZZ_CHECK(envelope.has_value() == object, "read a non-object or lost one");
  if (envelope) {
    size_t i = 0;
    for (const auto& [name, header] : value["headers"]) {
      FUZZ_CHECK(i < envelope->headers.size() &&
                     envelope->headers[i].first == name &&
                     envelope->headers[i].second == header.AsString(),
                 "headers changed");
      ++i;
    }
    FUZZ_CHECK(i == envelope->headers.size(), "headers invented");
    FUZZ_CHECK(envelope->body != "\"{}\"", "the empty-body mark came through");
    // What goes back to the backend from it reads again.
    kevda::mock::MockerRequestData message;
    message.headers = envelope->headers;
    message.body = envelope->body;
    const std::string json = kevda::mock::BuildBackendJson(message);
    base::json::JsonValue again;
    FUZZ_CHECK(again.ParseFromJson(json.data(), json.size()) == 0,
               "the backend message is not JSON");
  }

  auto backend = kevda::mock::ParseMockBackend(text);
  if (backend) {
    FUZZ_CHECK(backend->port >= 1 && backend->port <= 65535, "port range");
    FUZZ_CHECK(fuzz::IsSafeHost(backend->host) &&
                   backend->host.find_first_of("?#@[]") == std::string::npos,
               "unsafe host");
    if (!backend->secure) {
      in_addr v4{};
      in6_addr v6{};
      const char* host = backend->host.c_str();
      const bool loopback =
          backend->host == "localhost" ||
          (inet_pton(AF_INET, host, &v4) == 1 &&
           (ntohl(v4.s_addr) >> 24) == 127) ||
          (inet_pton(AF_INET6, host, &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6));
      FUZZ_CHECK(loopback, "plain transport towards a non-loopback host");
    }
  }
  return 0;
}
