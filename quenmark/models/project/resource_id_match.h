// Finds the resource id in a resource URL: the first match of the ECMAScript
// pattern "resource\S+=([^&]+)", by hand. The URLs come from the server and
// from pages; a backtracking matcher recurses once per character and a long
// address would run it out of stack, so this one makes a single pass.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tv::knowledge {

struct ResourceIdMatch {
  size_t begin = 0;  // of the capture
  size_t length = 0;
};

inline bool IsPatternSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// The capture of the pattern's first match, or nothing.
//
// A match begins at an occurrence of "resource"; "\S+" then runs inside the
// blank-free run holding that occurrence, and being greedy it settles on the
// last "=" of the run that lies past the occurrence's first following
// character and has a character other than "&" after it. Every later
// occurrence in the same run has fewer "=" to choose from, so one look per
// run decides it.
inline std::optional<ResourceIdMatch> MatchResourceId(std::string_view url) {
  constexpr std::string_view kWord = "resource";
  const size_t n = url.size();
  size_t run_begin = 0;
  while (run_begin < n) {
    while (run_begin < n && IsPatternSpace(url[run_begin]))
      ++run_begin;
    size_t run_end = run_begin;
    while (run_end < n && !IsPatternSpace(url[run_end]))
      ++run_end;
    const std::string_view run = url.substr(run_begin, run_end - run_begin);
    const size_t word = run.find(kWord);
    if (word != std::string_view::npos) {
      // "\S+" takes at least one character after the word.
      const size_t first_eq = run_begin + word + kWord.size() + 1;
      for (size_t k = run_end; k-- > first_eq;) {
        if (url[k] == '=' && k + 1 < n && url[k + 1] != '&') {
          size_t end = k + 1;
          while (end < n && url[end] != '&')
            ++end;
          return ResourceIdMatch{k + 1, end - (k + 1)};
        }
      }
    }
    run_begin = run_end;
  }
  return std::nullopt;
}

}  // namespace tv::knowledge
