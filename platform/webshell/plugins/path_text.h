// POSIX path texts, without touching the file system. Internal to
// webshell/plugins.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace webshell::plugins {

// Collapses "//", "." and "dir/.." ; keeps leading ".." of relative paths;
// "" becomes "."; a trailing "/" is dropped (except for "/").
std::string NormalizePath(std::string_view path);
// The non-empty parts joined with "/" and normalized ("." when none).
std::string JoinPaths(const std::vector<std::string>& parts);
// Right to left up to the first absolute part, `cwd` when none is; the
// result normalized.
std::string ResolvePaths(const std::string& cwd,
                         const std::vector<std::string>& parts);
std::string DirName(std::string_view path);
// The last part's extension without the dot; "" for none, ".hidden" files
// and names ending in ".".
std::string ExtName(std::string_view path);
// The last part, with `ext` cut off its end when it ends so (and is not
// all of it).
std::string BaseName(std::string_view path, std::string_view ext = "");
bool IsAbsolutePath(std::string_view path);

}  // namespace webshell::plugins
