// The base addresses of the product's servers for the environment the
// application runs against. The data strings "dkey_env" (API server) and
// "cgi-env" (web site) choose a test or pre-release environment when they
// hold an address that starts with "https://"; otherwise the production
// origins of config/service_hosts.h apply. The data strings are read at
// every call. Any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/net/http_client.h"
#include "bridge/shell_error.h"

namespace tavelin::util {

// The web base address followed directly by `path` (which brings its own
// leading "/").
std::string get_cgi_web_host(std::string_view path);

// A POST request to the API base address followed directly by `path`, with
// "Content-Type: application/json", "x-route-env" when "dkey_x_route_env"
// is set, and "X-Instance-ID: 1"; no body and no time-out of its own. The
// caller adds the body and sends it with a client of the base library.
// OperationFailed, logged, when the base and the path make no URL: nothing
// may be sent to a half-parsed address.
ShellResult<std::unique_ptr<base::net::HttpRequest>> build_api_request(
    std::string_view path);

}  // namespace tavelin::util
