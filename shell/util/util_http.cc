#include "util/util_http.h"

#include <utility>

#include "bridge/kevda_functions.h"
#include "config/service_hosts.h"
#include "log/shell_log.h"

namespace tavelin::util {
namespace util_http_internal {
namespace {

constexpr char kLogFile[] = "util/util_http";

// A data string, or the fallback unless it is a secure web address. Only the
// lower-case scheme counts: the configuration writes it so, and anything
// else is a mistake that must not send requests elsewhere.
std::string base_address(std::string_view key, std::string_view fallback) {
  ShellResult<std::string> value = bridge::get_data_string(key);
  if (value && value.value().starts_with("https://"))
    return std::move(value).value();
  return std::string(fallback);
}

}  // namespace
}  // namespace util_http_internal

std::string get_cgi_web_host(std::string_view path) {
  return util_http_internal::base_address("cgi-env",
                                          config::kProductionWebOrigin) +
         std::string(path);
}

ShellResult<std::unique_ptr<base::net::HttpRequest>> build_api_request(
    std::string_view path) {
  const std::string url = util_http_internal::base_address(
                              "dkey_env", config::kProductionApiOrigin) +
                          std::string(path);
  std::unique_ptr<base::net::HttpRequest> request =
      base::net::CreateHttpRequest(url, base::net::HttpMethod::kPost,
                                   /*keep_alive=*/true);
  if (!request) {
    log::shell_log(log::kError, util_http_internal::kLogFile,
                   "invalid api request url: " + url);
    return ShellError::OperationFailed("invalid api request url: " + url);
  }
  log::shell_log(log::kInfo, util_http_internal::kLogFile, "request url" + url);
  request->AddHeader("Content-Type", "application/json");
  ShellResult<std::string> route = bridge::get_data_string("dkey_x_route_env");
  if (route && !route.value().empty())
    request->AddHeader("x-route-env", route.value());
  request->AddHeader("X-Instance-ID", "1");
  return request;
}

}  // namespace tavelin::util
