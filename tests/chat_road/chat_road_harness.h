// One run of the real shell against the service stand-in: tavelin with the
// real libquenmark.so on an X server of its own, HOME and XDG_* in a fresh
// temporary folder, the test page as the whole content package, the API
// hosts pointed at the stand-in over TLS with a certificate authority of the
// run (trusted through SSL_CERT_FILE), as scripts/run.sh does. The page's
// record comes back through the library's log files, the stand-in's through
// its request record.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "webshell/testing/log_texts.h"

namespace webshell::testing {
class TestDisplay;
}

namespace chat_road {

// What the page handed out: its state record, its own steps and its summary.
struct PageRecord {
  bool done = false;
  base::json::JsonValue summary;
  std::vector<base::json::JsonValue> states;
  std::vector<base::json::JsonValue> marks;
};

// The text of a recorded answer (an event-stream recording): the "msg" of
// its text events, in order.
std::string RecordedAnswerText(const std::string& recording_path);

class ChatRoadRun {
 public:
  // The test user the page signs in.
  static constexpr char kUserId[] = "road-user";
  static constexpr char kToken[] = "road-user-token";

  ChatRoadRun();
  ~ChatRoadRun();
  ChatRoadRun(const ChatRoadRun&) = delete;
  ChatRoadRun& operator=(const ChatRoadRun&) = delete;

  // Before Start: the content package is copied from `source_dir` instead of
  // the test page, and `prepare` may change the copy (its folder given)
  // before tavelin starts.
  void UsePackage(std::string source_dir,
                  std::function<void(const std::string&)> prepare);

  // Before Start: the stand-in also serves the remote configuration, with
  // `items` (key: value text) beside its own, under a key pair of the run
  // and signed with the stand-in build's texts, as run.sh sets it up; the
  // shell pulls it as it starts.
  void ServeRemoteConfig(std::map<std::string, std::string> items);

  // Before Start: `environment` (name: value) beside this process's own
  // for tavelin, set for its start alone.
  void UseShellEnvironment(std::map<std::string, std::string> environment);

  // Starts the stand-in with `control` as its chat_road.json, writes the
  // package with `scenario` (the page's window.chatRoadScenario; "port",
  // "user_id" and "token" are added) and starts tavelin. False, with
  // `error` set, when a part does not come up.
  bool Start(const base::json::JsonValue& control,
             base::json::JsonValue scenario,
             std::string* error);

  // Reads the library's logs until the page's "chat_road_done" line is
  // there or `limit` (stretched by the build's test time factor) passes.
  PageRecord WaitForPage(std::chrono::seconds limit);
  // Reads the library's logs until they hold `text` or `limit` (stretched
  // likewise) passes; whether they came to hold it.
  bool WaitForLog(const std::string& text, std::chrono::seconds limit);

  // Ends tavelin (SIGTERM, then SIGKILL after 60 s); its exit status, or -1.
  int Stop();
  // Ends tavelin as Stop does and judges how it ended: true when it exited
  // with status 0 and its output holds no sanitizer report (a report the
  // tool lets the program survive leaves the status at 0); otherwise false,
  // with `error` giving the status and the report, or the output's end.
  bool EndShell(std::string* error);

  // The stand-in's request record, one object per line.
  std::vector<base::json::JsonValue> StandinRecord() const;

  // The library's log files as text, and tavelin's own output.
  std::string Logs() const;
  std::string Output() const;

  int port() const { return port_; }
  const std::string& root() const;
  pid_t shell_pid() const { return shell_pid_; }
  // The content package folder that holds the test page.
  const std::string& package_dir() const { return package_dir_; }

 private:
  bool StartStandin(const base::json::JsonValue& control, std::string* error);
  // The library's logs once they hold `text`, or as they are when `limit`
  // (stretched by the build's test time factor) passed.
  std::string LogsWith(const std::string& text,
                       std::chrono::seconds limit) const;
  // The remote configuration's documents in the stand-in's folder, and the
  // stand-in's environment for them (NAME, VALUE).
  bool MakeRemoteConfig(
      std::vector<std::pair<std::string, std::string>>* standin_env,
      std::string* error);

  std::unique_ptr<webshell::testing::TestDisplay> display_;
  std::string standin_dir_;
  std::string package_dir_;
  std::string package_source_;
  std::function<void(const std::string&)> prepare_package_;
  std::map<std::string, std::string> remote_config_;
  std::map<std::string, std::string> shell_environment_;
  pid_t standin_pid_ = -1;
  pid_t shell_pid_ = -1;
  int port_ = 0;
  // The log files as read so far (Logs).
  mutable webshell::testing::LogTexts log_texts_;
};

}  // namespace chat_road
