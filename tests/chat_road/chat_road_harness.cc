#include "chat_road_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

#include "base/threading/looper_test_util.h"
#include "webshell/testing/child_process.h"
#include "webshell/testing/sanitizer_report.h"
#include "webshell/testing/shell_leak_options.h"
#include "webshell/testing/xvfb_server.h"

extern char** environ;

namespace chat_road {

std::string RecordedAnswerText(const std::string& recording_path) {
  std::ifstream in(recording_path);
  std::string text;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("data: {", 0) != 0)
      continue;
    base::json::JsonValue event;
    if (event.ParseFromJson(line.data() + 6, line.size() - 6) != 0)
      continue;
    if (event["type"].IsString() && event["type"].AsString() == "text")
      text += event["msg"].AsString();
  }
  return text;
}
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;
using namespace std::chrono_literals;
using webshell::testing::ReadFile;
using webshell::testing::Spawn;
using webshell::testing::WaitExit;

constexpr char kDoneMarker[] = "chat_road_done ";
constexpr char kStateMarker[] = "chat_road_record ";
constexpr char kStepMarker[] = "chat_road_mark ";
constexpr char kPartMarker[] = "chat_road_part ";

// Ends a child of ours: SIGTERM, then SIGKILL after `grace`.
int End(pid_t pid, std::chrono::milliseconds grace) {
  return webshell::testing::EndChild(pid, grace);
}

// The files MakeCertificates leaves in its folder.
constexpr const char* kCertificateFiles[] = {"ca.pem", "ca.key", "server.pem",
                                             "server.key"};

// A certificate authority of this run and a certificate for 127.0.0.1 that
// it signed, as scripts/run.sh lays them out. Their keys are P-256 ones, as
// the test peers' are: an RSA-2048 key took about a second on two busy
// cores, a P-256 one a twentieth of that. Every case starts a stand-in, so
// the cases of one test program still share the first case's files (kept
// in memory: nothing is left behind when the program ends).
bool MakeCertificates(const std::string& dir, std::string* error) {
  static std::map<std::string, std::string>* made = nullptr;
  if (made) {
    for (const auto& [name, text] : *made)
      std::ofstream(dir + "/" + name, std::ios::binary) << text;
    return true;
  }
  // Written here, not by a shell step: each step's output goes to /dev/null.
  std::ofstream(dir + "/server.ext")
      << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  const std::string quiet = " >/dev/null 2>&1";
  const std::string in = "cd '" + dir + "' && ";
  const char* steps[] = {
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -days 2 -subj '/CN=chat road CA' -keyout ca.key -out ca.pem",
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-subj '/CN=127.0.0.1' -keyout server.key -out server.csr",
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
      "-CAcreateserial -days 2 -extfile server.ext -out server.pem",
  };
  for (const char* step : steps) {
    if (std::system((in + step + quiet).c_str()) != 0) {
      *error = std::string("failed: ") + step;
      return false;
    }
  }
  auto files = std::make_unique<std::map<std::string, std::string>>();
  for (const char* name : kCertificateFiles)
    (*files)[name] = ReadFile(dir + "/" + name);
  made = files.release();  // for the life of the process
  return true;
}

// The network settings that send every road to the stand-in; with
// `remote_config_key` (the PEM public key) the remote configuration too.
std::string NetSettings(int port, const std::string& remote_config_key) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string config =
      remote_config_key.empty()
          ? std::string()
          : R"(, "remote_config": "https://)" + host + R"(")";
  std::string text =
      R"({"probe_url": "https://)" + host +
      R"(/nettest/index.html", "environments": {"production": {"api": ")" +
      host + R"(", "web": ")" + host + R"(", "long_connection": ")" + host +
      R"(", "quic": ")" + host + R"(")" + config + R"(}, "test": {"api": ")" +
      host + R"(", "long_connection": ")" + host + R"(", "quic": ")" + host +
      R"(", "backend": "127.0.0.1")" + config +
      R"(}, "pre_release": {"api": ")" + host + R"(", "web": ")" + host +
      R"(", "long_connection": ")" + host + R"(", "quic": ")" + host + R"(")" +
      config +
      R"(}}, "anycast": {"long_connection": [], "quic": [], "api": []})";
  if (!remote_config_key.empty()) {
    text += R"(, "remote_config": {"public_key": )" +
            JsonValue(remote_config_key).ToCompactString() +
            R"(, "public_key_version": 1, "app_id": "standinapp"})";
  }
  return text + "}";
}

bool ParseAfter(const std::string& line,
                const char* marker,
                std::vector<JsonValue>* into) {
  const size_t at = line.find(marker);
  if (at == std::string::npos)
    return false;
  JsonValue value;
  const std::string text = line.substr(at + std::strlen(marker));
  if (value.ParseFromJson(text.data(), text.size()) != 0)
    value = JsonValue(text);  // kept, so that the test sees what it was
  into->push_back(std::move(value));
  return true;
}

}  // namespace

ChatRoadRun::ChatRoadRun() = default;

ChatRoadRun::~ChatRoadRun() {
  if (shell_pid_ > 0)
    Stop();
  if (standin_pid_ > 0)
    End(standin_pid_, 5s);
}

void ChatRoadRun::ServeRemoteConfig(std::map<std::string, std::string> items) {
  remote_config_ = std::move(items);
}

bool ChatRoadRun::MakeRemoteConfig(
    std::vector<std::pair<std::string, std::string>>* standin_env,
    std::string* error) {
  // The key pair and the stand-in's environment as run.sh makes them (the
  // certificates made above are kept).
  const std::string documents =
      std::string(TAVELIN_SOURCE_DIR) + "/scripts/standin_documents.sh";
  if (std::system(("bash '" + documents + "' keys '" + standin_dir_ +
                   "' >/dev/null 2>&1")
                      .c_str()) != 0) {
    *error = "cannot make the remote configuration's keys";
    return false;
  }
  std::ifstream env(standin_dir_ + "/remote_config.env");
  for (std::string line; std::getline(env, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos)
      standin_env->emplace_back(line.substr(0, equals),
                                line.substr(equals + 1));
  }
  if (standin_env->empty()) {
    *error = "no remote configuration environment";
    return false;
  }
  // The stand-in's own items of the shell's system, and the run's.
  const std::string system = "10001.json";
  const std::string shipped =
      ReadFile(std::string(TAVELIN_SOURCE_DIR) +
               "/tools/service_standin/remote_config/" + system);
  JsonValue document;
  if (document.ParseFromJson(shipped.data(), shipped.size()) != 0 ||
      !document["configs"].IsArray()) {
    *error = "cannot read the stand-in's " + system;
    return false;
  }
  JsonValue configs = document["configs"];
  for (const auto& [key, value] : remote_config_) {
    JsonValue item;
    item.SetJsonObject("config_value_type", JsonValue(static_cast<int64_t>(1)));
    item.SetJsonObject("config_value", JsonValue(value));
    JsonValue config;
    config.SetJsonObject("key", JsonValue(key));
    config.SetJsonObject("op", JsonValue(static_cast<int64_t>(1)));
    config.SetJsonObject("value", JsonValue(item.ToCompactString()));
    configs.AddaJsonObject(config);
  }
  document.SetJsonObject("configs", configs);
  document.SetJsonObject("context", JsonValue("chat-road-1"));
  const std::string folder = standin_dir_ + "/remote_config";
  fs::create_directories(folder);
  std::ofstream(folder + "/" + system) << document.ToCompactString();
  standin_env->emplace_back("TAVELIN_STANDIN_RC_FOLDER", folder);
  return true;
}

void ChatRoadRun::UsePackage(std::string source_dir,
                             std::function<void(const std::string&)> prepare) {
  package_source_ = std::move(source_dir);
  prepare_package_ = std::move(prepare);
}

void ChatRoadRun::UseShellEnvironment(
    std::map<std::string, std::string> environment) {
  shell_environment_ = std::move(environment);
}

const std::string& ChatRoadRun::root() const {
  return display_->root();
}

bool ChatRoadRun::StartStandin(const JsonValue& control, std::string* error) {
  standin_dir_ = root() + "/standin";
  fs::create_directories(standin_dir_);
  if (!MakeCertificates(standin_dir_, error))
    return false;
  std::ofstream(standin_dir_ + "/chat_road.json") << control.ToCompactString();
  // The stand-in's own environment: set for its start only, so that no
  // later run of this process inherits it.
  std::vector<std::pair<std::string, std::string>> standin_env;
  if (!remote_config_.empty() && !MakeRemoteConfig(&standin_env, error))
    return false;
  for (const auto& [name, value] : standin_env)
    setenv(name.c_str(), value.c_str(), 1);
  // The tests' user (--fixtures tests): the pages' tests page through its
  // long lists and look for its names with markup in them.
  standin_pid_ =
      Spawn({"/usr/bin/python3",
             std::string(TAVELIN_SOURCE_DIR) +
                 "/tools/service_standin/service_standin.py",
             "--cert", standin_dir_ + "/server.pem", "--key",
             standin_dir_ + "/server.key", "--record",
             standin_dir_ + "/requests.jsonl", "--port-file",
             standin_dir_ + "/port", "--parent", std::to_string(getpid()),
             "--fixtures", "tests", "--instant", "--recording",
             std::string(TAVELIN_SOURCE_DIR) +
                 "/tests/fixtures/chat_road/answer_2000_tokens.txt"},
            standin_dir_ + "/standin.out");
  for (const auto& [name, value] : standin_env)
    unsetenv(name.c_str());
  if (standin_pid_ < 0) {
    *error = "cannot start the stand-in";
    return false;
  }
  base::threading::test::WaitUntil([&] {
    const std::string text = ReadFile(standin_dir_ + "/port");
    port_ = text.empty() ? 0 : std::atoi(text.c_str());
    return port_ != 0;
  });
  if (port_ == 0) {
    *error = "the stand-in did not listen: " +
             ReadFile(standin_dir_ + "/standin.out");
    return false;
  }
  return true;
}

bool ChatRoadRun::Start(const JsonValue& control,
                        JsonValue scenario,
                        std::string* error) {
  display_ = webshell::testing::TestDisplay::Start(error);
  if (!display_)
    return false;
  // The toolkit's libraries keep caches for the life of the process; the
  // leak check of a sanitizer build would count them (lsan_shell.supp says
  // which), beside what the build suppresses for every program.
  setenv("LSAN_OPTIONS",
         webshell::testing::ShellLeakOptions(
             {std::string(TAVELIN_SOURCE_DIR) +
              "/tests/fixtures/sanitizer/lsan_shell.supp"},
             root() + "/lsan.supp")
             .c_str(),
         1);
  // The toolkit and the web engine are not built for the race detector.
  const char* tsan = std::getenv("TSAN_OPTIONS");
  setenv("TSAN_OPTIONS",
         (std::string(tsan ? tsan : "") + " ignore_noninstrumented_modules=1")
             .c_str(),
         1);

  if (!StartStandin(control, error))
    return false;
  const std::string settings = root() + "/net_settings.json";
  std::ofstream(settings) << NetSettings(
      port_, remote_config_.empty()
                 ? std::string()
                 : ReadFile(standin_dir_ + "/remote_config_rsa1024.pem.pub"));
  setenv("TAVELIN_NET_SETTINGS", settings.c_str(), 1);
  setenv("SSL_CERT_FILE", (standin_dir_ + "/ca.pem").c_str(), 1);

  // The test page is the whole content package, found before the built-in
  // one.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (!data_home) {
    *error = "no XDG_DATA_HOME";
    return false;
  }
  const fs::path package = fs::path(data_home) / "com.halvenor.tavelin" /
                           "Global" / "Packages" / "content.pkg";
  fs::create_directories(package);
  package_dir_ = package.string();
  std::error_code copied;
  const fs::path source =
      package_source_.empty()
          ? fs::path(TAVELIN_SOURCE_DIR) / "tests" / "chat_road" / "page"
          : fs::path(package_source_);
  fs::copy(source, package, fs::copy_options::recursive, copied);
  if (copied) {
    *error = "cannot copy the page: " + copied.message();
    return false;
  }
  // The test page takes its view-model ids from the module the build writes
  // into the built-in package, and is the main window's first page too.
  if (package_source_.empty()) {
    fs::copy_file(package / "launch.html", package / "chat.html",
                  fs::copy_options::overwrite_existing, copied);
    if (copied) {
      *error = "cannot copy the page: " + copied.message();
      return false;
    }
    fs::copy_file(fs::path(TAVELIN_CONTENT_DIR) / "model-ids.js",
                  package / "model-ids.js",
                  fs::copy_options::overwrite_existing, copied);
    if (copied) {
      *error = "cannot copy the page's model ids: " + copied.message();
      return false;
    }
  }
  scenario.SetJsonObject("port", JsonValue(static_cast<int64_t>(port_)));
  scenario.SetJsonObject("user_id", JsonValue(kUserId));
  scenario.SetJsonObject("token", JsonValue(kToken));
  std::ofstream(package / "scenario.js")
      << "window.chatRoadScenario = " << scenario.ToCompactString() << ";\n";
  if (prepare_package_)
    prepare_package_(package_dir_);

  // As the stand-in's: no later run of this process inherits it.
  for (const auto& [name, value] : shell_environment_)
    setenv(name.c_str(), value.c_str(), 1);
  shell_pid_ = Spawn({TAVELIN_EXECUTABLE}, root() + "/tavelin.out");
  for (const auto& [name, value] : shell_environment_)
    unsetenv(name.c_str());
  if (shell_pid_ < 0) {
    *error = "cannot start tavelin";
    return false;
  }
  return true;
}

std::string ChatRoadRun::Logs() const {
  std::string text;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() == ".dwelp")
      text += log_texts_.Text(it->path().string());
  }
  return text;
}

std::string ChatRoadRun::Output() const {
  return ReadFile(root() + "/tavelin.out");
}

bool ChatRoadRun::WaitForLog(const std::string& text,
                             std::chrono::seconds limit) {
  return LogsWith(text, limit).find(text) != std::string::npos;
}

std::string ChatRoadRun::LogsWith(const std::string& text,
                                  std::chrono::seconds limit) const {
  const auto end =
      std::chrono::steady_clock::now() +
      base::threading::test::ScaledForBuild(std::chrono::milliseconds(limit));
  std::string logs;
  while (std::chrono::steady_clock::now() < end) {
    logs = Logs();
    if (logs.find(text) != std::string::npos)
      break;
    // The log is another process's: a poll, a quarter of a second apart
    // (the page's run takes many seconds).
    std::this_thread::sleep_for(250ms);
  }
  return logs;
}

PageRecord ChatRoadRun::WaitForPage(std::chrono::seconds limit) {
  PageRecord page;
  const std::string logs = LogsWith(kDoneMarker, limit);
  std::istringstream lines(logs);
  std::vector<JsonValue> summary;
  // Parts of a long line: id -> the pieces so far.
  std::map<std::string, std::vector<std::string>> parts;
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(kPartMarker);
    if (at != std::string::npos) {
      std::istringstream head(line.substr(at + std::strlen(kPartMarker)));
      std::string id;
      size_t k = 0, n = 0;
      if (!(head >> id >> k >> n) || k >= n || n > 100000)
        continue;
      head.get();  // the space before the piece
      std::vector<std::string>& pieces = parts[id];
      pieces.resize(n);
      std::getline(head, pieces[k]);
      if (std::any_of(pieces.begin(), pieces.end(),
                      [](const std::string& p) { return p.empty(); })) {
        continue;
      }
      line.clear();
      for (const std::string& piece : pieces)
        line += piece;
      parts.erase(id);
    }
    if (!ParseAfter(line, kStateMarker, &page.states) &&
        !ParseAfter(line, kStepMarker, &page.marks)) {
      ParseAfter(line, kDoneMarker, &summary);
    }
  }
  // Lines in one batch may reach the log in any order.
  std::stable_sort(page.states.begin(), page.states.end(),
                   [](const JsonValue& a, const JsonValue& b) {
                     return a["index"].AsInteger() < b["index"].AsInteger();
                   });
  std::stable_sort(page.marks.begin(), page.marks.end(),
                   [](const JsonValue& a, const JsonValue& b) {
                     return a["t"].AsReal() < b["t"].AsReal();
                   });
  page.done = !summary.empty();
  if (page.done)
    page.summary = summary.back();
  return page;
}

int ChatRoadRun::Stop() {
  if (shell_pid_ <= 0)
    return -1;
  const int status = End(shell_pid_, 60s);
  shell_pid_ = -1;
  return status;
}

bool ChatRoadRun::EndShell(std::string* error) {
  const int status = Stop();
  const std::string output = Output();
  const std::string report = webshell::testing::SanitizerReport(output);
  if (status == 0 && report.empty())
    return true;
  const size_t tail = 4000;
  *error =
      "tavelin ended with status " + std::to_string(status) +
      (report.empty()
           ? "; its output ends:\n" +
                 output.substr(output.size() > tail ? output.size() - tail : 0)
           : "; it reported:\n" + report);
  return false;
}

std::vector<JsonValue> ChatRoadRun::StandinRecord() const {
  std::vector<JsonValue> entries;
  std::istringstream lines(ReadFile(standin_dir_ + "/requests.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    JsonValue entry;
    if (entry.ParseFromJson(line.data(), line.size()) == 0)
      entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace chat_road
