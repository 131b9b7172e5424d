// A glob pattern over window and web-view labels, compiled once.
//
// "*" matches any run of characters (slashes included: "launchbox*" matches
// "launchbox/quillbay"), "?" exactly one, "[...]" one character of a set with
// ranges ("[a-z]") and negation ("[!0-9]"); a "]" right after "[" or "[!" is
// a member. Everything else matches itself, so "main" matches "main" only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelin::config {

class GlobPattern {
 public:
  // nullopt, with `error` set, for an unclosed "[".
  static std::optional<GlobPattern> Compile(std::string_view text,
                                            std::string* error = nullptr);

  bool Matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  struct Token {
    enum Kind { kLiteral, kAnyOne, kAnyRun, kSet } kind = kLiteral;
    char literal = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges;  // inclusive
  };

  GlobPattern() = default;
  bool TokenMatches(const Token& token, char c) const;

  std::string text_;
  std::vector<Token> tokens_;
};

}  // namespace tavelin::config
