#include "window_builder/page_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <vector>

#include "log/shell_log.h"

namespace tavelin::window {

namespace {
constexpr char kContentUrlPrefix[] = "halvenor://tavelin/";
}  // namespace

std::string content_url_prefix() {
  return kContentUrlPrefix;
}

ShellResult<std::string> build_content_url(std::string_view page_path) {
  auto refused = [&] {
    return ShellError::InvalidParamWithNameValue("page_path",
                                                 std::string(page_path));
  };
  std::string prefix = content_url_prefix();
  auto base = boost::urls::parse_uri(prefix);
  auto reference = boost::urls::parse_relative_ref(page_path);
  if (!base || !reference)
    return refused();
  // Resolving removes dot segments: a page never lies outside the root.
  boost::urls::url url;
  if (!boost::urls::resolve(*base, *reference, url))
    return refused();
  if (url.scheme() != "halvenor" || url.encoded_host() != "tavelin")
    return refused();
  // Segments that climb above the root are dropped, as RFC 3986 says.
  std::vector<std::string> segments;
  for (auto segment : url.encoded_segments()) {
    if (segment == "..") {
      if (!segments.empty())
        segments.pop_back();
    } else if (segment != ".") {
      segments.emplace_back(segment);
    }
  }
  std::string path = "/";
  for (size_t i = 0; i < segments.size(); ++i)
    path += (i ? "/" : "") + segments[i];
  if (path != url.encoded_path())
    url.set_encoded_path(path);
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
