// Path scopes of the file-system and opener commands: which real paths a
// page may touch. Internal to webshell/plugins.
//
// A scope entry is a path pattern, given as a JSON text or as an object with
// a text member `path` (other entries, such as the opener's URL entries, are
// not path entries and are skipped). A pattern is absolute, or begins with a
// base-directory variable ("$APPDATA/**"), which stands for that directory
// taken literally (glob characters in the directory's name match only
// themselves). After the variable:
//   *     any run of characters within one path component
//   ?     one character within a component
//   [..]  one character of a class ("[!..]" negates it)
//   **    as a whole component: zero or more components
// So "$APPDATA" is the folder alone, "$APPDATA/*" the folder's direct
// entries and "$APPDATA/**" everything below it. A wildcard never matches a
// component that begins with "." (hidden files and folders must be named
// with a literal dot: "$HOME/.config/**"); in deny entries they do. An entry
// with an unknown or unresolvable variable, a relative pattern or a ".."
// component matches nothing.
//
// Paths are matched after ResolveRealPath: absolute, with ".", ".." and
// symbolic links resolved, so neither ".." nor a link can lead a granted
// pattern out of its folder. Base directories and the literal heads of
// absolute patterns are resolved the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"

namespace webshell::plugins {

// `path` (absolute) with ".", ".." and symbolic links resolved, the way the
// system would walk it. The part that does not exist yet is appended
// lexically. With `follow_last` false a link in the last component is kept
// as it is (for lstat, remove, rename). nullopt, with `error` set, for a
// relative path, a link loop or an unreadable component.
std::optional<std::string> ResolveRealPath(std::string_view path,
                                           bool follow_last,
                                           std::string* error);

// One compiled path pattern.
class PathPattern {
 public:
  // nullopt when the entry can match nothing (see above).
  static std::optional<PathPattern> Parse(std::string_view pattern,
                                          const std::string& identifier);
  // `path`: an absolute path as ResolveRealPath gives it. With
  // `match_hidden` wildcards match components beginning with "." too (deny
  // entries are read so: "$HOME/**" denies "$HOME/.ssh" as well).
  bool Matches(std::string_view path, bool match_hidden = false) const;

 private:
  struct Part {
    enum Kind { kLiteral, kGlob, kAny } kind = kLiteral;
    std::string text;
  };
  bool MatchFrom(size_t part,
                 const std::vector<std::string_view>& names,
                 size_t name,
                 bool match_hidden) const;

  std::vector<Part> parts_;
};

// The allow and deny entries of one invocation. Deny wins; a path no allow
// entry matches is refused.
class PathScope {
 public:
  // `allow` and `deny`: JSON arrays of scope entries, or null.
  PathScope(const base::json::JsonValue& allow,
            const base::json::JsonValue& deny,
            const std::string& identifier);

  bool Allows(std::string_view real_path) const;
  bool empty() const { return allow_.empty(); }

 private:
  std::vector<PathPattern> allow_;
  std::vector<PathPattern> deny_;
};

}  // namespace webshell::plugins
