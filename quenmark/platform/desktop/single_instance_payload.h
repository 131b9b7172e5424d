// The text that a later start of the application hands to the running one:
// its working directory, then its program path and arguments, joined by "|".
//
// A "|" or "\" inside a field is written as "\|" or "\\", so that a field
// keeps its own "|" on the receiving side. Both ends belong to the
// application; the receiver splits with DecodeHandOverPayload, never on a bare
// "|". Header-only so that the shell, which loads the library at run time,
// decodes with the same rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tv {

inline void AppendHandOverField(std::string& out, std::string_view field) {
  for (char c : field) {
    if (c == '|' || c == '\\')
      out.push_back('\\');
    out.push_back(c);
  }
}

// The directory first, then every element of `args` (program path first).
inline std::string EncodeHandOverPayload(std::string_view working_dir,
                                         const std::vector<std::string>& args) {
  std::string out;
  AppendHandOverField(out, working_dir);
  for (const std::string& arg : args) {
    out.push_back('|');
    AppendHandOverField(out, arg);
  }
  return out;
}

// Every field is kept, empty ones included; an empty text is one empty field.
// A "\" before any other character, or a lone "\" at the end, stands for
// itself.
inline std::vector<std::string> DecodeHandOverPayload(
    std::string_view payload) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < payload.size(); ++i) {
    char c = payload[i];
    if (c == '\\' && i + 1 < payload.size() &&
        (payload[i + 1] == '|' || payload[i + 1] == '\\')) {
      fields.back().push_back(payload[++i]);
    } else if (c == '|') {
      fields.emplace_back();
    } else {
      fields.back().push_back(c);
    }
  }
  return fields;
}

}  // namespace tv
