// A pattern over the addresses of remote pages, for capabilities that apply
// to pages loaded from other sites ("https://*.example.com",
// "https://portal.example.com/").
//
// A pattern is scheme://host[:port][/path][?query][#fragment]; "*" in any
// part matches any run of characters. Scheme and host are compared without
// regard to case. A part the pattern leaves out matches anything, except the
// port: no port means the scheme's default port only ("*" allows any). A
// path of "/" alone, or none, matches every path, so a bare origin covers
// all pages of that origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavelin::config {

class UrlPattern {
 public:
  // nullopt, with `error` set, when `text` has no scheme or no host, or
  // carries user information.
  static std::optional<UrlPattern> Compile(std::string_view text,
                                           std::string* error = nullptr);

  // False for an address that is not absolute.
  bool Matches(std::string_view url) const;
  const std::string& text() const { return text_; }

 private:
  UrlPattern() = default;

  std::string text_;
  std::string scheme_;
  std::string host_;
  std::string port_;  // "" for the default port
  std::optional<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// "*" matches any run of characters, everything else itself.
bool WildcardMatch(std::string_view pattern, std::string_view text);

}  // namespace tavelin::config
