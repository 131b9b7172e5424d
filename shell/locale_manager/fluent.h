// A small reader of Fluent message files, enough for the shell's own texts:
// comments, messages and terms whose values span one or more lines,
// attributes, and placeables holding a string or number literal, a message
// or term reference, or a variable. Select expressions and call arguments
// are syntax errors here.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/shell_error.h"

namespace tavelin::locale {

// One piece of a value: plain text, or a placeable.
struct PatternElement {
  enum class Kind {
    kText,
    kStringLiteral,
    kNumber,
    kMessageRef,
    kTermRef,
    kVariable
  };
  Kind kind = Kind::kText;
  // The text, the literal's value, or the referenced name.
  std::string text;
};
using Pattern = std::vector<PatternElement>;

struct Entry {
  std::string id;  // a term's without its "-"
  bool is_term = false;
  std::optional<Pattern> value;
  std::map<std::string, Pattern> attributes;
};

struct SyntaxError {
  size_t line = 0;  // from 1
  std::string message;
  // "SyntaxError { line: <n>, message: \"...\" }"
  std::string Debug() const;
};

struct Resource {
  std::vector<Entry> entries;
  std::vector<SyntaxError> errors;
};

// Reads `text` (UTF-8; a leading byte-order mark is skipped). Entries that
// parse are kept beside the errors of those that do not.
Resource ParseResource(std::string_view text);

// The messages and terms of the resources added to it.
class Bundle {
 public:
  Bundle() = default;
  explicit Bundle(std::vector<std::string> locales)
      : locales_(std::move(locales)) {}

  // InvalidParam, with nothing added, when an id of `resource` is already
  // present (messages and terms count apart).
  ShellResult<void> AddResource(const Resource& resource);

  bool HasMessage(std::string_view id) const;
  // The message's value formatted without arguments; none when the message
  // is missing or has no value. A placeable that cannot be resolved (a
  // missing message, a loop, or past the bound on the references one
  // message may resolve) writes
  // "{" + what it names + "}" in its place.
  std::optional<std::string> FormatMessage(std::string_view id) const;

  const std::vector<std::string>& locales() const { return locales_; }
  size_t size() const { return messages_.size() + terms_.size(); }

 private:
  std::string Format(const Pattern& pattern,
                     int depth,
                     int* references_left) const;

  std::vector<std::string> locales_;
  std::map<std::string, Entry, std::less<>> messages_;
  std::map<std::string, Entry, std::less<>> terms_;
};

}  // namespace tavelin::locale
