#include "config/glob_pattern.h"

#include <utility>

namespace tavelin::config {

std::optional<GlobPattern> GlobPattern::Compile(std::string_view text,
                                                std::string* error) {
  auto pattern = std::make_shared<Compiled>();
  pattern->text = text;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    Token token;
    token.kind = Token::kLiteral;
    if (c == '*') {
      // Consecutive stars mean the same as one.
      if (!pattern->tokens.empty() &&
          pattern->tokens.back().kind == Token::kAnyRun) {
        continue;
      }
      token.kind = Token::kAnyRun;
    } else if (c == '?') {
      token.kind = Token::kAnyOne;
    } else if (c == '[') {
      token.kind = Token::kSet;
      size_t j = i + 1;
      if (j < text.size() && text[j] == '!') {
        token.negated = true;
        ++j;
      }
      size_t first = j;
      while (j < text.size() && (text[j] != ']' || j == first)) {
        char low = text[j];
        if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
          token.ranges.emplace_back(low, text[j + 2]);
          j += 3;
        } else {
          token.ranges.emplace_back(low, low);
          ++j;
        }
      }
      if (j >= text.size()) {
        if (error != nullptr)
          *error = "unclosed character set in glob pattern \"" +
                   std::string(text) + "\"";
        return std::nullopt;
      }
      i = j;  // at the closing "]"
    } else {
      token.literal = c;
    }
    pattern->tokens.push_back(std::move(token));
  }
  return GlobPattern(std::move(pattern));
}

bool GlobPattern::TokenMatches(const Token& token, char c) const {
  switch (token.kind) {
    case Token::kLiteral:
      return token.literal == c;
    case Token::kAnyOne:
      return true;
    case Token::kSet: {
      bool in = false;
      for (const auto& [low, high] : token.ranges) {
        if (c >= low && c <= high) {
          in = true;
          break;
        }
      }
      return in != token.negated;
    }
    case Token::kAnyRun:
      break;
  }
  return false;
}

bool GlobPattern::Matches(std::string_view label) const {
  // Greedy matching with one backtrack point, the last star seen: linear in
  // practice and never exponential.
  const std::vector<Token>& tokens = compiled_->tokens;
  size_t t = 0, s = 0;
  size_t star_token = std::string::npos, star_text = 0;
  while (s < label.size()) {
    if (t < tokens.size() && tokens[t].kind == Token::kAnyRun) {
      star_token = t++;
      star_text = s;
    } else if (t < tokens.size() && TokenMatches(tokens[t], label[s])) {
      ++t;
      ++s;
    } else if (star_token != std::string::npos) {
      t = star_token + 1;
      s = ++star_text;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].kind == Token::kAnyRun)
    ++t;
  return t == tokens.size();
}

}  // namespace tavelin::config
