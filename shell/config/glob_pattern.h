// A glob pattern over window and web-view labels, compiled once.
//
// "*" matches any run of characters (slashes included: "launchbox*" matches
// "launchbox/quillbay"), "?" exactly one, "[...]" one character of a set with
// ranges ("[a-z]") and negation ("[!0-9]"); a "]" right after "[" or "[!" is
// a member. Everything else matches itself, so "main" matches "main" only.
#pragma once

#include <memory>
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

  // Copies share the compiled form, which never changes: the permission
  // tables hold a capability's window patterns in each of its command
  // entries. A pattern moved from stays the pattern it was.
  GlobPattern(const GlobPattern&) = default;
  GlobPattern& operator=(const GlobPattern&) = default;

  bool Matches(std::string_view label) const;
  const std::string& text() const { return compiled_->text; }

 private:
  struct Token {
    enum Kind { kLiteral, kAnyOne, kAnyRun, kSet } kind = kLiteral;
    char literal = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges;  // inclusive
  };
  struct Compiled {
    std::string text;
    std::vector<Token> tokens;
  };

  explicit GlobPattern(std::shared_ptr<const Compiled> compiled)
      : compiled_(std::move(compiled)) {}
  bool TokenMatches(const Token& token, char c) const;

  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace tavelin::config
