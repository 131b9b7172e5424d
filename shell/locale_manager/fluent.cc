#include "locale_manager/fluent.h"

#include <algorithm>
#include <cctype>

namespace tavelin::locale {

namespace {

// References that loop back are cut off here.
constexpr int kMaxDepth = 16;
// References resolved for one message. Depth alone does not bound the work:
// a message that names the next one twice, sixteen deep, would be written
// out 65536 times over, and a locale file is outside input.
constexpr int kMaxReferences = 256;

bool IsIdStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsIdChar(char c) {
  return IsIdStart(c) || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool IsBlank(char c) {
  return c == ' ';
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

bool IsAttributeLine(std::string_view line) {
  line = TrimBlanks(line);
  return !line.empty() && line.front() == '.';
}

// Reads an identifier at the start of `s`; empty when there is none.
std::string_view ReadId(std::string_view s) {
  if (s.empty() || !IsIdStart(s.front()))
    return {};
  size_t n = 1;
  while (n < s.size() && IsIdChar(s[n]))
    ++n;
  return s.substr(0, n);
}

// Reads one placeable's inside ("{ ... }" without the braces).
bool ParsePlaceable(std::string_view inside,
                    PatternElement* out,
                    std::string* error) {
  inside = TrimBlanks(inside);
  if (inside.empty()) {
    *error = "Expected an inline expression";
    return false;
  }
  if (inside.front() == '"') {
    if (inside.size() < 2 || inside.back() != '"') {
      *error = "Unterminated string literal";
      return false;
    }
    std::string value;
    for (size_t i = 1; i + 1 < inside.size(); ++i) {
      char c = inside[i];
      if (c == '"') {
        *error = "Unexpected quote in string literal";
        return false;
      }
      if (c == '\\') {
        if (i + 2 >= inside.size() ||
            (inside[i + 1] != '\\' && inside[i + 1] != '"')) {
          *error = "Unknown escape sequence";
          return false;
        }
        c = inside[++i];
      }
      value += c;
    }
    *out = {PatternElement::Kind::kStringLiteral, value};
    return true;
  }
  const char first = inside.front();
  if (first == '-' && inside.size() > 1 &&
      (inside[1] >= '0' && inside[1] <= '9')) {
    // A negative number.
  } else if (first == '$' || first == '-') {
    std::string_view id = ReadId(inside.substr(1));
    if (id.empty() || id.size() + 1 != inside.size()) {
      *error = first == '$' ? "Expected a variable name"
                            : "Expected a term reference";
      return false;
    }
    *out = {first == '$' ? PatternElement::Kind::kVariable
                         : PatternElement::Kind::kTermRef,
            std::string(id)};
    return true;
  } else if (IsIdStart(first)) {
    std::string_view id = ReadId(inside);
    if (id.size() != inside.size()) {
      *error = "Unsupported inline expression";
      return false;
    }
    *out = {PatternElement::Kind::kMessageRef, std::string(id)};
    return true;
  }
  size_t i = first == '-' ? 1 : 0;
  bool digits = false;
  bool dot = false;
  for (; i < inside.size(); ++i) {
    if (inside[i] >= '0' && inside[i] <= '9') {
      digits = true;
    } else if (inside[i] == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (!digits || i != inside.size()) {
    *error = "Unsupported inline expression";
    return false;
  }
  *out = {PatternElement::Kind::kNumber, std::string(inside)};
  return true;
}

// Turns the text of a value (lines joined by "\n") into a pattern.
bool ParsePattern(std::string_view text, Pattern* out, std::string* error) {
  std::string plain;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '}') {
      *error = "Unbalanced closing brace";
      return false;
    }
    if (c != '{') {
      plain += c;
      ++i;
      continue;
    }
    // A placeable ends at the first "}" outside a string literal.
    size_t j = i + 1;
    bool in_string = false;
    for (; j < text.size(); ++j) {
      if (in_string && text[j] == '\\') {
        ++j;
      } else if (text[j] == '"') {
        in_string = !in_string;
      } else if (!in_string && (text[j] == '}' || text[j] == '{')) {
        break;
      }
    }
    if (j >= text.size() || text[j] != '}') {
      *error = j < text.size() ? "Nested placeables are not supported"
                               : "Unterminated placeable";
      return false;
    }
    PatternElement element;
    if (!ParsePlaceable(text.substr(i + 1, j - i - 1), &element, error))
      return false;
    if (!plain.empty())
      out->push_back({PatternElement::Kind::kText, std::move(plain)});
    plain.clear();
    out->push_back(std::move(element));
    i = j + 1;
  }
  if (!plain.empty())
    out->push_back({PatternElement::Kind::kText, std::move(plain)});
  return true;
}

struct Line {
  size_t number;
  std::string_view text;
};

// The value that starts with `first` (the rest of the entry's line) and
// goes on in the indented lines `more`: common indentation removed, blank
// lines kept inside, trailing blank lines dropped.
std::string JoinValue(std::string_view first,
                      const std::vector<std::string_view>& more) {
  std::vector<std::string_view> lines;
  first = TrimBlanks(first);
  size_t indent = std::string_view::npos;
  for (std::string_view l : more) {
    if (TrimBlanks(l).empty())
      continue;
    size_t n = 0;
    while (n < l.size() && IsBlank(l[n]))
      ++n;
    indent = std::min(indent, n);
  }
  if (!first.empty())
    lines.push_back(first);
  for (std::string_view l : more) {
    if (TrimBlanks(l).empty()) {
      lines.push_back({});
      continue;
    }
    std::string_view body = l.substr(indent);
    while (!body.empty() && (body.back() == ' ' || body.back() == '\t'))
      body.remove_suffix(1);
    lines.push_back(body);
  }
  while (!lines.empty() && lines.back().empty())
    lines.pop_back();
  while (!lines.empty() && lines.front().empty())
    lines.erase(lines.begin());
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0)
      out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string SyntaxError::Debug() const {
  std::string escaped;
  for (char c : message) {
    if (c == '"' || c == '\\')
      escaped += '\\';
    escaped += c;
  }
  return "SyntaxError { line: " + std::to_string(line) + ", message: \"" +
         escaped + "\" }";
}

Resource ParseResource(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    text.remove_prefix(3);
  std::vector<Line> lines;
  size_t number = 1;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back({number++, line});
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }

  Resource resource;
  size_t i = 0;
  while (i < lines.size()) {
    const Line& line = lines[i];
    std::string_view t = line.text;
    if (TrimBlanks(t).empty() || t.front() == '#') {
      ++i;
      continue;
    }
    // An entry: its own line and the indented (or blank) lines after it.
    size_t next = i + 1;
    while (next < lines.size() &&
           (lines[next].text.empty() || IsBlank(lines[next].text.front()) ||
            lines[next].text.front() == '\t')) {
      ++next;
    }
    auto fail = [&](const std::string& message) {
      resource.errors.push_back({line.number, message});
    };
    const bool is_term = t.front() == '-';
    std::string_view id = ReadId(is_term ? t.substr(1) : t);
    std::string_view rest = TrimBlanks(t.substr(id.size() + (is_term ? 1 : 0)));
    if (id.empty() || rest.empty() || rest.front() != '=') {
      fail(id.empty() ? "Expected an entry start" : "Expected \"=\"");
      i = next;
      continue;
    }
    rest.remove_prefix(1);
    // Split the indented lines into the value's own lines and attributes.
    Entry entry{std::string(id), is_term, std::nullopt, {}};
    std::vector<std::string_view> value_lines;
    std::string error;
    size_t k = i + 1;
    while (k < next && !IsAttributeLine(lines[k].text)) {
      if (!TrimBlanks(lines[k].text).empty() && lines[k].text.front() == '\t') {
        error = "Tabs cannot indent a value";
      }
      value_lines.push_back(lines[k].text);
      ++k;
      while (k < next && TrimBlanks(lines[k].text).empty()) {
        value_lines.push_back(lines[k].text);
        ++k;
      }
    }
    const std::string value = JoinValue(rest, value_lines);
    if (error.empty() && !value.empty()) {
      Pattern pattern;
      if (ParsePattern(value, &pattern, &error))
        entry.value = std::move(pattern);
    }
    while (error.empty() && k < next) {
      std::string_view attr = TrimBlanks(lines[k].text);
      std::vector<std::string_view> attr_lines;
      for (++k; k < next && !IsAttributeLine(lines[k].text); ++k) {
        attr_lines.push_back(lines[k].text);
      }
      std::string_view name = ReadId(attr.substr(1));
      std::string_view after = TrimBlanks(attr.substr(1 + name.size()));
      if (name.empty() || after.empty() || after.front() != '=') {
        error = "Expected an attribute";
        break;
      }
      Pattern pattern;
      const std::string attr_value = JoinValue(after.substr(1), attr_lines);
      if (attr_value.empty()) {
        error = "Expected a value for attribute " + std::string(name);
        break;
      }
      if (!ParsePattern(attr_value, &pattern, &error))
        break;
      entry.attributes[std::string(name)] = std::move(pattern);
    }
    if (error.empty() && !entry.value && (is_term || entry.attributes.empty()))
      error = is_term
                  ? "Expected a value for term " + entry.id
                  : "Expected a value or attributes for message " + entry.id;
    if (!error.empty())
      fail(error);
    else
      resource.entries.push_back(std::move(entry));
    i = next;
  }
  return resource;
}

ShellResult<void> Bundle::AddResource(const Resource& resource) {
  for (size_t i = 0; i < resource.entries.size(); ++i) {
    const Entry& entry = resource.entries[i];
    const auto& existing = entry.is_term ? terms_ : messages_;
    bool seen_before = existing.count(entry.id) > 0;
    for (size_t j = 0; j < i && !seen_before; ++j) {
      seen_before = resource.entries[j].is_term == entry.is_term &&
                    resource.entries[j].id == entry.id;
    }
    if (seen_before)
      return ShellError::InvalidParam();
  }
  for (const Entry& entry : resource.entries)
    (entry.is_term ? terms_ : messages_).emplace(entry.id, entry);
  return {};
}

bool Bundle::HasMessage(std::string_view id) const {
  return messages_.find(id) != messages_.end();
}

std::optional<std::string> Bundle::FormatMessage(std::string_view id) const {
  auto it = messages_.find(id);
  if (it == messages_.end() || !it->second.value)
    return std::nullopt;
  int references_left = kMaxReferences;
  return Format(*it->second.value, 0, &references_left);
}

std::string Bundle::Format(const Pattern& pattern,
                           int depth,
                           int* references_left) const {
  std::string out;
  for (const PatternElement& element : pattern) {
    switch (element.kind) {
      case PatternElement::Kind::kText:
      case PatternElement::Kind::kStringLiteral:
      case PatternElement::Kind::kNumber:
        out += element.text;
        break;
      case PatternElement::Kind::kVariable:
        out += "{$" + element.text + "}";
        break;
      case PatternElement::Kind::kMessageRef:
      case PatternElement::Kind::kTermRef: {
        const bool term = element.kind == PatternElement::Kind::kTermRef;
        const auto& table = term ? terms_ : messages_;
        auto it = table.find(element.text);
        if (depth >= kMaxDepth || *references_left <= 0 || it == table.end() ||
            !it->second.value) {
          out += "{" + std::string(term ? "-" : "") + element.text + "}";
          break;
        }
        --*references_left;
        out += Format(*it->second.value, depth + 1, references_left);
        break;
      }
    }
  }
  return out;
}

}  // namespace tavelin::locale
