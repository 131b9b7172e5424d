// Test support for the local databases: a temporary folder and a recording
// sink in the quality-event slot of the runtime hooks.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kevda/framework/runtime/runtime_hooks.h"

namespace kevda::database::test {

struct RecordedEvent {
  std::string code;
  std::unordered_map<std::string, std::string> params;
};

class EventSink {
 public:
  EventSink() {
    Clear();
    MutableRuntimeHooks().report_event =
        [](int32_t type, const std::string& code,
           std::unordered_map<std::string, std::string>&& params) {
          if (type != 1)
            return;
          std::lock_guard lock(Mutex());
          Events().push_back({code, std::move(params)});
        };
  }
  ~EventSink() { MutableRuntimeHooks().report_event = nullptr; }

  static void Clear() {
    std::lock_guard lock(Mutex());
    Events().clear();
  }
  static std::vector<RecordedEvent> With(const std::string& code) {
    std::lock_guard lock(Mutex());
    std::vector<RecordedEvent> out;
    for (const auto& e : Events()) {
      if (e.code == code)
        out.push_back(e);
    }
    return out;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<RecordedEvent>& Events() {
    static std::vector<RecordedEvent> events;
    return events;
  }
};

class TempDir {
 public:
  TempDir() {
    std::string pattern_path =
        (std::filesystem::temp_directory_path() / "kevda_db_XXXXXX").string();
    char* pattern = pattern_path.data();
    if (mkdtemp(pattern))
      path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // With a trailing separator.
  std::string dir() const { return path_ + "/"; }

 private:
  std::string path_;
};

// Output of Debian's sqlite3 tool for `sql` on `db`, without the last line
// break. The tool waits up to 10 s for a lock the program under test holds
// (a write of its own loopers in flight), as another writer on the machine
// would, rather than failing at once on a busy machine.
inline std::string RunSqliteTool(const std::string& db,
                                 const std::string& sql) {
  const std::string command =
      "/usr/bin/sqlite3 -batch -cmd '.timeout 10000' '" + db + "' \"" + sql +
      "\" 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0)
    out.append(buf, n);
  pclose(pipe);
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

// Overwrites pages in the middle of a database file.
inline void DamagePages(const std::string& path) {
  std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
  io.seekp(4096 * 4);
  const std::string junk(4096 * 40, '\x5a');
  io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

}  // namespace kevda::database::test
