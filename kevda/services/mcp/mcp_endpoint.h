#pragma once

#include <optional>
#include <string>

namespace kevda::mcp {

// The address that a server's announced `endpoint` names, read against
// `sse_url` as a URI reference (relative forms are merged with the SSE
// URL's path). Empty when either does not parse or the result is not of the
// SSE URL's scheme, host and port: a server may not send the client's posts
// anywhere else.
std::optional<std::string> ResolveMcpEndpoint(const std::string& sse_url,
                                              const std::string& endpoint);

}  // namespace kevda::mcp
