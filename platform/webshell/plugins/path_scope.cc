/*
 * Turns scope entries into lists of component patterns and tests real paths against them.
 * PathScope compiles its entries once, through PathPattern::Parse, which sends the literal head of
 * a pattern through ResolveRealPath; Allows only compares text, so the caller has to resolve a
 * path before asking. Inside the resolver the root is the empty string, and "/" is put back only
 * on return. Matching works component by component, so no wildcard but a whole "**" can cross a
 * slash.
 */
#include "webshell/plugins/path_scope.h"

#include <errno.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <utility>

#include "webshell/base_directory.h"

namespace webshell::plugins {
namespace {

// Links followed in one resolution before it is taken for a loop (the
// system's own limit).
constexpr int kMaxLinks = 40;

// The views point into `path`, so its text must outlive them. Empty pieces are dropped: "/a//b/"
// gives "a" and "b".
std::vector<std::string_view> SplitComponents(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos)
      j = path.size();
    if (j > i)
      out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// "/a/b" gives "/a", and both "/a" and "" give "", so ".." at the root stays at the root.
std::string ParentOf(const std::string& resolved) {
  size_t slash = resolved.rfind('/');
  return slash == std::string::npos ? std::string() : resolved.substr(0, slash);
}

// The backslash counts because fnmatch reads it as an escape; a component holding one must go
// through fnmatch instead of a plain comparison.
bool HasGlob(std::string_view component) {
  return component.find_first_of("*?[\\") != std::string_view::npos;
}

}  // namespace

std::optional<std::string> ResolveRealPath(std::string_view path,
                                           bool follow_last,
                                           std::string* error) {
  if (path.empty() || path[0] != '/') {
    *error = "not an absolute path";
    return std::nullopt;
  }
  std::deque<std::string> todo;
  for (std::string_view c : SplitComponents(path))
    todo.emplace_back(c);
  // `out` is "" for the root, else "/a/b" with every component real.
  std::string out;
  bool missing = false;
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".")
      continue;
    if (name == "..") {
      out = ParentOf(out);
      // Back from a part that does not exist into one that may: links
      // there are followed again.
      if (missing) {
        struct stat st;
        missing = lstat(out.empty() ? "/" : out.c_str(), &st) != 0;
      }
      continue;
    }
    // `out` keeps the parent until the component is known not to be a followed link, since a
    // relative target starts from that parent.
    std::string candidate = out + "/" + name;
    if (missing) {
      out = std::move(candidate);
      continue;
    }
    struct stat st;
    if (lstat(candidate.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) {
        *error = std::string("cannot read ") + candidate + ": " +
                 std::strerror(errno);
        return std::nullopt;
      }
      // From here on names are appended without asking the system, until a ".." leads back to
      // something that exists.
      missing = true;
      out = std::move(candidate);
      continue;
    }
    if (S_ISLNK(st.st_mode) && (follow_last || !todo.empty())) {
      if (++links > kMaxLinks) {
        *error = "too many levels of symbolic links";
        return std::nullopt;
      }
      // The reported size can be 0 for some links, hence the spare room. A result that fills the
      // whole buffer may be cut short and is refused below.
      std::string target(
          static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
      ssize_t n = readlink(candidate.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<size_t>(n) >= target.size()) {
        *error = std::string("cannot read link ") + candidate;
        return std::nullopt;
      }
      target.resize(static_cast<size_t>(n));
      std::vector<std::string_view> parts = SplitComponents(target);
      // Pushed in reverse so that the target is walked in order before what was left: target "x/y"
      // with "z" pending gives x, y, z. An absolute target then restarts from the root.
      for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        todo.emplace_front(*it);
      if (!target.empty() && target[0] == '/')
        out.clear();
      continue;
    }
    out = std::move(candidate);
  }
  return out.empty() ? std::string("/") : out;
}

std::optional<PathPattern> PathPattern::Parse(std::string_view pattern,
                                              const std::string& identifier) {
  std::string head;  // The literal head, resolved below.
  std::string_view rest;
  if (!pattern.empty() && pattern[0] == '$') {
    size_t slash = pattern.find('/');
    std::string_view var = pattern.substr(0, slash);
    auto dir = BaseDirectoryFromVariable(var);
    if (!dir)
      return std::nullopt;
    auto resolved = ResolveBaseDirectory(*dir, identifier);
    if (!resolved || resolved->empty() || (*resolved)[0] != '/')
      return std::nullopt;
    head = *resolved;
    rest = slash == std::string_view::npos ? std::string_view()
                                           : pattern.substr(slash);
  } else if (!pattern.empty() && pattern[0] == '/') {
    rest = pattern;
  } else {
    return std::nullopt;
  }

  std::vector<std::string_view> components = SplitComponents(rest);
  size_t i = 0;
  // The glob-free components after the variable belong to the head.
  for (; i < components.size() && !HasGlob(components[i]); ++i) {
    // Has to be refused before the head is resolved, as ResolveRealPath would quietly fold the
    // ".." away.
    if (components[i] == "..")
      return std::nullopt;
    if (components[i] == ".")
      continue;
    head += "/";
    head += components[i];
  }
  PathPattern out;
  if (!head.empty()) {
    std::string error;
    auto real = ResolveRealPath(head, true, &error);
    if (!real)
      return std::nullopt;
    // Stored as literals without a HasGlob test, so a "*" in a real directory name matches only
    // itself.
    for (std::string_view c : SplitComponents(*real))
      out.parts_.push_back({Part::kLiteral, std::string(c)});
  }
  for (; i < components.size(); ++i) {
    std::string_view c = components[i];
    if (c == "..")
      return std::nullopt;
    if (c == ".")
      continue;
    // Neighbouring "**" parts mean the same as one, and folding them spares MatchFrom needless
    // retries. A mixed component such as "a**" is an ordinary glob within one name.
    if (c == "**") {
      if (out.parts_.empty() || out.parts_.back().kind != Part::kAny)
        out.parts_.push_back({Part::kAny, {}});
      continue;
    }
    out.parts_.push_back(
        {HasGlob(c) ? Part::kGlob : Part::kLiteral, std::string(c)});
  }
  return out;
}

bool PathPattern::Matches(std::string_view path, bool match_hidden) const {
  if (path.empty() || path[0] != '/')
    return false;
  return MatchFrom(0, SplitComponents(path), 0, match_hidden);
}

// Matches parts_ from `part` on against names from `name` on; both must run out together.
bool PathPattern::MatchFrom(size_t part,
                            const std::vector<std::string_view>& names,
                            size_t name,
                            bool match_hidden) const {
  if (part == parts_.size())
    return name == names.size();
  const Part& p = parts_[part];
  if (p.kind == Part::kAny) {
    for (size_t k = name;; ++k) {
      if (MatchFrom(part + 1, names, k, match_hidden))
        return true;
      if (k == names.size() || (!match_hidden && names[k].front() == '.'))
        return false;
    }
  }
  if (name == names.size())
    return false;
  if (p.kind == Part::kLiteral) {
    if (names[name] != p.text)
      return false;
  } else {
    // fnmatch needs a terminated string, which a view into the path is not.
    std::string subject(names[name]);
    if (fnmatch(p.text.c_str(), subject.c_str(),
                match_hidden ? 0 : FNM_PERIOD) != 0)
      return false;
  }
  return MatchFrom(part + 1, names, name + 1, match_hidden);
}

namespace {

void AddEntries(const base::json::JsonValue& entries,
                const std::string& identifier,
                std::vector<PathPattern>* out) {
  // A null value is no array and leaves the list empty.
  if (!entries.IsArray())
    return;
  for (size_t i = 0; i < entries.Size(); ++i) {
    const base::json::JsonValue& entry = entries[i];
    std::string text;
    if (entry.IsString())
      text = entry.AsString();
    else if (entry.IsObject() && entry["path"].IsString())
      text = entry["path"].AsString();
    else
      continue;
    if (auto pattern = PathPattern::Parse(text, identifier))
      out->push_back(std::move(*pattern));
  }
}

}  // namespace

PathScope::PathScope(const base::json::JsonValue& allow,
                     const base::json::JsonValue& deny,
                     const std::string& identifier) {
  AddEntries(allow, identifier, &allow_);
  AddEntries(deny, identifier, &deny_);
}

bool PathScope::Allows(std::string_view real_path) const {
  // Deny entries come first, so a hit here is final whatever the allow entries say.
  for (const auto& pattern : deny_) {
    if (pattern.Matches(real_path, /*match_hidden=*/true))
      return false;
  }
  for (const auto& pattern : allow_) {
    if (pattern.Matches(real_path))
      return true;
  }
  return false;
}

}  // namespace webshell::plugins
