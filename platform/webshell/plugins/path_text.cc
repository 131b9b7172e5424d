/*
 * Works on path texts alone, so links are not considered and "a/link/.." is simply "a". Joining,
 * resolving and DirName all end in NormalizePath, while ExtName and BaseName take the last part as
 * written.
 */
#include "webshell/plugins/path_text.h"

namespace webshell::plugins {

std::string NormalizePath(std::string_view path) {
  bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes path.size(), so an empty path or a trailing slash gives one last empty
  // part, which is skipped.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos)
      slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".")
      continue;
    if (part == "..") {
      // "a/../../b" becomes "../b", while "/../b" becomes "/b", as nothing lies above the root.
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k)
      out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPaths(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) {
    if (p.empty())
      continue;
    if (!joined.empty())
      joined += '/';
    joined += p;
  }
  return NormalizePath(joined);
}

std::string ResolvePaths(const std::string& cwd,
                         const std::vector<std::string>& parts) {
  std::string resolved;
  // With parts "a", "/b", "c" the text grows from "c" to "/b/c" and stops there; "a" and `cwd` are
  // not used.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->empty())
      continue;
    resolved = resolved.empty() ? *it : *it + "/" + resolved;
    if (IsAbsolutePath(*it))
      return NormalizePath(resolved);
  }
  return NormalizePath(resolved.empty() ? cwd : cwd + "/" + resolved);
}

std::string DirName(std::string_view path) {
  std::string norm = NormalizePath(path);
  if (norm == "/")
    return "/";
  size_t slash = norm.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : norm.substr(0, slash);
}

namespace {
// Trailing slashes are ignored: "a/b//" gives "b", and "/" gives "". The result points into
// `path`.
std::string_view LastPart(std::string_view path) {
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/")
    return path == "/" ? std::string_view() : path;
  return path.substr(slash + 1);
}
}  // namespace

// Only the last dot counts: "a.tar.gz" gives "gz".
std::string ExtName(std::string_view path) {
  std::string_view name = LastPart(path);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
    return "";
  return std::string(name.substr(dot + 1));
}

std::string BaseName(std::string_view path, std::string_view ext) {
  std::string_view name = LastPart(path);
  // `ext` is compared as given, dot included: "b.txt" with ".txt" gives "b", with "txt" it gives
  // "b.".
  if (!ext.empty() && name.size() > ext.size() &&
      name.substr(name.size() - ext.size()) == ext)
    name.remove_suffix(ext.size());
  return std::string(name);
}

bool IsAbsolutePath(std::string_view path) {
  return !path.empty() && path[0] == '/';
}

}  // namespace webshell::plugins
