// Tests only: the log lines the chat type model wrote, picked out of a log
// capture's text.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace tv::Chat::test {

inline constexpr char kChatModelSource[] =
    "quenmark/models/chat/chat_biz_model_impl";

// The model's lines whose level letter is `letter` ('E' for levels 1 to 3,
// 'I' for 6), in the order written.
inline std::vector<std::string> ModelLines(const std::string& text,
                                           char letter) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  const std::string head = std::string("[") + letter + "]";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(head, 0) == 0 &&
        line.find(std::string("[") + kChatModelSource + ":") !=
            std::string::npos)
      lines.push_back(line);
  }
  return lines;
}

// How many of the model's `letter` lines hold `needle`.
inline size_t ModelLineCount(const std::string& text,
                             char letter,
                             const std::string& needle) {
  size_t count = 0;
  for (const std::string& line : ModelLines(text, letter))
    count += line.find(needle) != std::string::npos;
  return count;
}

}  // namespace tv::Chat::test
