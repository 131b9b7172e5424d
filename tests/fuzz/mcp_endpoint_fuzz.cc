// The "endpoint" event of an MCP server, read against the event stream's
// URL to give the address of every later post.
//
// Input: the SSE URL's path and query (after its first "/"), a NUL, the
// endpoint text (without a NUL the whole input is the endpoint, against a fixed
// stream URL). Contract: an accepted address is an absolute URL of the stream's
// scheme, host and port, without user information and without characters that
// could split a request line.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/url/parse.hpp>

#include "fuzz_check.h"
#include "kevda/services/mcp/mcp_endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string sse_url =
      "http://127.0.0.1:8080/" + (split == std::string::npos
                                      ? std::string("mcp/sse")
                                      : input.substr(0, split));
  const std::string endpoint =
      split == std::string::npos ? input : input.substr(split + 1);
  std::optional<std::string> post =
      kevda::mcp::ResolveMcpEndpoint(sse_url, endpoint);
  if (!post)
    return 0;
  auto parsed = boost::urls::parse_uri(*post);
  FUZZ_CHECK(parsed.has_value(), "the address is an absolute URL");
  FUZZ_CHECK(parsed->scheme() == "http", "the stream's scheme");
  FUZZ_CHECK(parsed->encoded_host() == "127.0.0.1", "the stream's host");
  FUZZ_CHECK(parsed->port() == "8080", "the stream's port");
  FUZZ_CHECK(!parsed->has_userinfo(), "no user information");
  FUZZ_CHECK(!parsed->has_fragment(), "no fragment");
  for (char c : *post) {
    const auto u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u > 0x20 && u != 0x7f, "no blank or control character");
  }
  return 0;
}
