#include "window_builder/page_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "log/shell_log.h"

namespace tavelin::window {

namespace {
constexpr char kContentUrlPrefix[] = "halvenor://tavelin/";
}  // namespace

std::string content_url_prefix() {
  return kContentUrlPrefix;
}

ShellResult<std::string> build_content_url(std::string_view page_path) {
  std::string text = content_url_prefix();
  text.append(page_path);
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed || !parsed->has_scheme() || parsed->encoded_host() != "tavelin") {
    return ShellError::InvalidParamWithNameValue("page_path",
                                                 std::string(page_path));
  }
  boost::urls::url url(*parsed);
  url.normalize_path();
  return std::string(url.buffer());
}

std::string content_page_url(std::string_view page_path) {
  ShellResult<std::string> url = build_content_url(page_path);
  if (!url) {
    log::shell_log(log::kError, "window_builder/page_url",
                   "url error: " + url.error().Display());
    return content_url_prefix();
  }
  return std::move(url).value();
}

}  // namespace tavelin::window
