// A test case around one run of the shell (WindowRun): the stand-in's record
// of what it was asked, and bounded waits on the window's accessible tree
// that fail the test with what the window showed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "window_harness.h"

namespace chat_window {

// The last `size` bytes of `text` (logs in failure messages).
inline std::string TailOf(const std::string& text, size_t size = 4000) {
  return text.size() > size ? text.substr(text.size() - size) : text;
}

// Whether some node's text or name holds `part`.
inline bool ShowsPart(const AccessibleNode& tree, const std::string& part) {
  return FindNode(tree, [&](const AccessibleNode& node) {
           return TextOf(node).find(part) != std::string::npos ||
                  node.text.find(part) != std::string::npos ||
                  node.name.find(part) != std::string::npos;
         }) != nullptr;
}

// The application's log files under `root` with their sizes: while it is
// the same, so is what the log's reader would read from them.
inline std::string LogStamp(const std::string& root) {
  std::string stamp;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".dwelp")
      continue;
    std::error_code size_error;
    stamp +=
        it->path().string() + ":" +
        std::to_string(std::filesystem::file_size(it->path(), size_error)) +
        ";";
  }
  return stamp;
}

// The entries of a JSON-lines file that parse.
inline std::vector<base::json::JsonValue> JsonLines(const std::string& path) {
  std::vector<base::json::JsonValue> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    base::json::JsonValue entry;
    if (entry.ParseFromJson(line.data(), line.size()) == 0)
      out.push_back(std::move(entry));
  }
  return out;
}

class WindowRunTest : public ::testing::Test {
 protected:
  // The stand-in's record of requests and streams so far.
  std::vector<base::json::JsonValue> Record() const {
    return JsonLines(run_.standin_dir() + "/requests.jsonl");
  }

  // Waits at most `limit` until the record holds an entry `match` takes.
  bool WaitRecord(
      const std::function<bool(const base::json::JsonValue&)>& match,
      std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return base::threading::test::WaitUntil(
        [&] {
          for (const base::json::JsonValue& entry : Record()) {
            if (match(entry))
              return true;
          }
          return false;
        },
        limit.count());
  }

  // Waits at most `limit` for a tree `ready` takes; otherwise a test failure
  // naming `what` with the last tree and the shell's output.
  std::optional<AccessibleNode> WaitFor(
      const std::string& what,
      const std::function<bool(const AccessibleNode&)>& ready,
      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::optional<AccessibleNode> tree = run_.WaitForTree(ready, limit);
    if (tree && ready(*tree))
      return tree;
    ADD_FAILURE() << "timed out waiting for " << what << "\n"
                  << (tree ? Describe(*tree, 12000) : "no tree")
                  << TailOf(run_.Output());
    return std::nullopt;
  }

  WindowRun run_;
};

}  // namespace chat_window
