// The window harness's run of processes (window_harness.h): the X server,
// the session and accessibility buses, the service stand-in and the shell,
// started, restarted and ended by their pids; the commands the harness
// runs. The accessible tree is read in accessible_tree.cc, keys and clicks
// go in from window_input.cc.
#include "window_harness.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/threading/looper_test_util.h"
#include "webshell/testing/child_process.h"
#include "webshell/testing/shell_leak_options.h"
#include "webshell/testing/xvfb_server.h"
#include "window_harness_commands.h"

namespace chat_window {

namespace harness {

using namespace std::chrono_literals;
using webshell::testing::ReadFile;
using webshell::testing::Spawn;
using webshell::testing::WaitExit;

// Ends a child of ours by its pid and forgets the pid.
int End(pid_t* pid, std::chrono::milliseconds grace) {
  if (*pid <= 0)
    return -1;
  const int status = webshell::testing::EndChild(*pid, grace);
  *pid = -1;
  return status;
}

// Runs a command (no shell) to its end; its exit status and output.
int Run(std::vector<std::string> arguments, std::string* output) {
  // In the temporary folder the run gives the test, as the display's is.
  const char* tmp = std::getenv("TMPDIR");
  std::string path =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/chat-window-run-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0)
    return -1;
  close(fd);
  pid_t pid = Spawn(std::move(arguments), path);
  int status = pid > 0 ? WaitExit(pid, 30s) : -1;
  if (status < 0 && pid > 0)
    End(&pid, 1s);
  if (output)
    *output = ReadFile(path);
  unlink(path.c_str());
  return status;
}

}  // namespace harness

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::threading::test::WaitUntil;
using harness::End;
using harness::Run;
using webshell::testing::ReadFile;
using webshell::testing::Spawn;

}  // namespace

bool ProcessRuns(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

namespace {

// Ends a process that is not ours to wait for (SIGTERM, then SIGKILL after
// `grace`); 0 once it is gone, -1 when it would not go.
int EndAdopted(pid_t* pid, std::chrono::milliseconds grace, bool* adopted) {
  *adopted = false;
  if (*pid <= 0)
    return -1;
  const pid_t target = std::exchange(*pid, -1);
  ::kill(target, SIGTERM);
  const auto gone = [target] { return !ProcessRuns(target); };
  if (!WaitUntil(gone, grace.count())) {
    ::kill(target, SIGKILL);
    WaitUntil(gone, 5000);
  }
  return ProcessRuns(target) ? -1 : 0;
}

// ASAN_OPTIONS as this program was given it, taken as the program loads:
// the shell's own are set over them for each start of the shell, and every
// run starts from these.
const std::string& GivenAsanOptions() {
  static const std::string given = [] {
    const char* options = std::getenv("ASAN_OPTIONS");
    return std::string(options ? options : "");
  }();
  return given;
}
[[maybe_unused]] const bool kGivenAsanOptionsTaken =
    !GivenAsanOptions().empty();

}  // namespace

WindowRun::WindowRun() = default;

WindowRun::~WindowRun() {
  EndAll();
}

// Empty before the display came up or after a start that failed: a
// failure's report asks for the shell's output whatever came up.
const std::string& WindowRun::root() const {
  static const std::string kNone;
  return display_ ? display_->root() : kNone;
}

std::string WindowRun::Output() const {
  return root().empty() ? std::string() : ReadFile(root() + "/tavelin.out");
}

std::string WindowRun::PageLog() const {
  return LogLines("[webview:chat]");
}

std::string WindowRun::LogLines(const std::string& part) const {
  std::string lines;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() != ".dwelp")
      continue;
    std::istringstream in(log_texts_.Text(it->path().string()));
    for (std::string line; std::getline(in, line);) {
      if (line.find(part) != std::string::npos)
        lines += line + "\n";
    }
  }
  return lines;
}

bool WindowRun::StartBuses(std::string* error) {
  // The session bus of the run: nothing else is on it, and it starts no
  // service by itself.
  bus_dir_ = root() + "/bus";
  fs::create_directories(bus_dir_);
  std::ofstream(bus_dir_ + "/session.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
         "Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>session</type>\n  <listen>unix:dir="
      << bus_dir_
      << "</listen>\n  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
         "  </policy>\n</busconfig>\n";
  const std::string address_file = bus_dir_ + "/address";
  session_bus_pid_ = Spawn({"dbus-daemon", "--nofork", "--print-address=1",
                            "--config-file=" + bus_dir_ + "/session.conf"},
                           address_file);
  std::string address;
  WaitUntil(
      [&] {
        const std::string text = ReadFile(address_file);
        if (text.find('\n') != std::string::npos)
          address = text.substr(0, text.find('\n'));
        return !address.empty() || !ProcessRuns(session_bus_pid_);
      },
      5000);
  if (session_bus_pid_ < 0 || address.rfind("unix:", 0) != 0) {
    *error = "the session bus did not start: " + ReadFile(address_file);
    return false;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  unsetenv("AT_SPI_BUS_ADDRESS");
  if (!accessibility_) {
    // No bridge in the toolkit, and no accessibility bus for the web
    // engine to find on the session bus.
    setenv("NO_AT_BRIDGE", "1", 1);
    return true;
  }
  // The toolkit and the web engine talk to the accessibility bus.
  unsetenv("NO_AT_BRIDGE");

  // The accessibility bus: its launcher owns org.a11y.Bus on the session
  // bus and runs the bus daemon, which starts the registry on first use.
  launcher_pid_ =
      Spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
            bus_dir_ + "/launcher.out");
  if (launcher_pid_ < 0) {
    *error = "cannot start at-spi-bus-launcher";
    return false;
  }
  // The launcher owns its name once the bus it runs takes connections.
  std::string a11y_address;
  const bool up = WaitUntil(
      [&] {
        std::string reply;
        if (Run({"dbus-send", "--session", "--print-reply",
                 "--dest=org.a11y.Bus", "/org/a11y/bus",
                 "org.a11y.Bus.GetAddress"},
                &reply) != 0) {
          return false;
        }
        // `   string "unix:path=...,guid=..."`
        const size_t from = reply.find("\"unix:");
        const size_t to = from == std::string::npos ? std::string::npos
                                                    : reply.find('"', from + 1);
        if (to == std::string::npos)
          return false;
        a11y_address = reply.substr(from + 1, to - from - 1);
        return true;
      },
      10000);
  if (!up) {
    *error = "the accessibility bus did not start: " +
             ReadFile(bus_dir_ + "/launcher.out");
    return false;
  }
  // The run's own connection to the accessibility bus, made afresh for
  // every run. Not libatspi's: that one finds the bus through the session
  // bus connection libdbus shares for the life of the process (the first
  // run's, gone after it), and after atspi_exit its caches keep the first
  // run's objects under bus names a new bus hands out again, so a second
  // run in one process (a suite repeated) never saw its window.
  DBusError bus_error;
  dbus_error_init(&bus_error);
  a11y_bus_ = dbus_connection_open_private(a11y_address.c_str(), &bus_error);
  if (a11y_bus_ != nullptr) {
    dbus_connection_set_exit_on_disconnect(a11y_bus_, FALSE);
    if (!dbus_bus_register(a11y_bus_, &bus_error)) {
      dbus_connection_close(a11y_bus_);
      dbus_connection_unref(a11y_bus_);
      a11y_bus_ = nullptr;
    }
  }
  if (a11y_bus_ == nullptr) {
    *error = std::string("cannot reach the accessibility bus: ") +
             (bus_error.message ? bus_error.message : a11y_address.c_str());
    dbus_error_free(&bus_error);
    return false;
  }
  return true;
}

bool WindowRun::StartStandin(const Options& options, std::string* error) {
  standin_dir_ = root() + "/standin";
  fs::create_directories(standin_dir_);
  // A certificate authority of the run and a certificate for 127.0.0.1,
  // as scripts/run.sh lays them out. Their keys are P-256 ones, as the test
  // peers' are: two RSA keys took about two seconds of every start on two
  // busy cores, a P-256 pair a twentieth of that.
  std::ofstream(standin_dir_ + "/server.ext")
      << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
       "/CN=chat window CA", "-keyout", standin_dir_ + "/ca.key", "-out",
       standin_dir_ + "/ca.pem"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=127.0.0.1",
       "-keyout", standin_dir_ + "/server.key", "-out",
       standin_dir_ + "/server.csr"},
      {"openssl", "x509", "-req", "-in", standin_dir_ + "/server.csr", "-CA",
       standin_dir_ + "/ca.pem", "-CAkey", standin_dir_ + "/ca.key",
       "-CAcreateserial", "-days", "2", "-extfile",
       standin_dir_ + "/server.ext", "-out", standin_dir_ + "/server.pem"},
  };
  for (const auto& step : steps) {
    std::string output;
    if (Run(step, &output) != 0) {
      *error = "openssl failed: " + output;
      return false;
    }
  }
  if (!options.control_json.empty())
    std::ofstream(standin_dir_ + "/chat_road.json") << options.control_json;
  // The remote configuration as run.sh sets it up: a key pair of the run,
  // the stand-in's environment for checking pulls signed with the build's
  // texts, and the document it serves in a folder of the run.
  std::string rc_public_key;
  for (const char* name :
       {"TAVELIN_STANDIN_RC_KEY", "TAVELIN_STANDIN_RC_APP_KEY",
        "TAVELIN_STANDIN_RC_SIGN_TEXT", "TAVELIN_STANDIN_RC_FOLDER"})
    unsetenv(name);
  if (!options.remote_config.empty() && BuildPullsRemoteConfig()) {
    std::string output;
    if (Run({"bash",
             std::string(TAVELIN_SOURCE_DIR) + "/scripts/standin_documents.sh",
             "keys", standin_dir_, TAVELIN_REMOTE_CONFIG_APP_KEY,
             TAVELIN_REMOTE_CONFIG_SIGN_TEXT},
            &output) != 0) {
      *error = "no remote configuration keys: " + output;
      return false;
    }
    std::istringstream lines(ReadFile(standin_dir_ + "/remote_config.env"));
    for (std::string line; std::getline(lines, line);) {
      const size_t equals = line.find('=');
      if (equals != std::string::npos)
        setenv(line.substr(0, equals).c_str(), line.substr(equals + 1).c_str(),
               1);
    }
    const std::string served = standin_dir_ + "/remote_config";
    fs::create_directories(served);
    std::ofstream(served + "/10001.json") << options.remote_config;
    setenv("TAVELIN_STANDIN_RC_FOLDER", served.c_str(), 1);
    // PEM text: letters, digits, "+/=-", spaces and line ends only.
    for (char c : ReadFile(standin_dir_ + "/remote_config_rsa1024.pem.pub")) {
      if (c == '\n')
        rc_public_key += "\\n";
      else
        rc_public_key += c;
    }
    if (rc_public_key.empty()) {
      *error = "no remote configuration public key";
      return false;
    }
  }
  // The tests' user (--fixtures tests), not the first run's that
  // scripts/run.sh serves.
  std::vector<std::string> argv = {
      "/usr/bin/python3",
      std::string(TAVELIN_SOURCE_DIR) +
          "/tools/service_standin/service_standin.py",
      "--cert",
      standin_dir_ + "/server.pem",
      "--key",
      standin_dir_ + "/server.key",
      "--record",
      standin_dir_ + "/requests.jsonl",
      "--port-file",
      standin_dir_ + "/port",
      "--parent",
      std::to_string(getpid()),
      "--fixtures",
      "tests"};
  if (options.long_connection) {
    for (const std::string& part :
         {std::string("--proto-py"),
          std::string(TAVELIN_BINARY_DIR) + "/kevda/proto_py",
          std::string("--lc-port-file"), standin_dir_ + "/lcport",
          std::string("--lc-control-file"), standin_dir_ + "/lccontrol"})
      argv.push_back(part);
  }
  argv.insert(argv.end(), options.standin_flags.begin(),
              options.standin_flags.end());
  standin_argv_ = argv;
  standin_pid_ = Spawn(argv, standin_dir_ + "/standin.out");
  int lc_port = 0;
  // It writes its ports once it listens.
  WaitUntil(
      [&] {
        const std::string text = ReadFile(standin_dir_ + "/port");
        if (!text.empty())
          port_ = std::atoi(text.c_str());
        const std::string lc = ReadFile(standin_dir_ + "/lcport");
        if (!lc.empty())
          lc_port = std::atoi(lc.c_str());
        return standin_pid_ <= 0 || !ProcessRuns(standin_pid_) ||
               (port_ != 0 && (!options.long_connection || lc_port != 0));
      },
      10000);
  if (port_ == 0 || (options.long_connection && lc_port == 0)) {
    *error = "the stand-in did not listen: " +
             ReadFile(standin_dir_ + "/standin.out");
    return false;
  }
  if (options.long_connection)
    lc_control_port_ = std::atoi(ReadFile(standin_dir_ + "/lccontrol").c_str());
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  const std::string lc_host =
      options.long_connection ? "127.0.0.1:" + std::to_string(lc_port) : host;
  const std::string remote_config_host =
      rc_public_key.empty() ? std::string()
                            : R"(, "remote_config": "https://)" + host + R"(")";
  // Calls reach the stand-in's voice service on its own port's voice path,
  // in every environment, as scripts/run.sh names it.
  const std::string voice_url = "https://" + host + "/v1/channel";
  const std::string voice = R"(, "voice": {"url": ")" + voice_url +
                            R"(", "anycast": [], "access_url": ")" + voice_url +
                            R"(", "access_anycast": []})";
  const std::string endpoints = R"({"api": ")" + host + R"(", "web": ")" +
                                host + R"(", "long_connection": ")" + lc_host +
                                R"(", "quic": ")" + host + R"(")" +
                                remote_config_host + voice + "}";
  const std::string settings = root() + "/net_settings.json";
  std::ofstream(settings)
      << R"({"probe_url": "https://)" << host
      << R"(/nettest/index.html", "environments": {"production": )" << endpoints
      << R"(, "test": {"api": ")" << host << R"(", "long_connection": ")"
      << lc_host << R"(", "quic": ")" << host << R"(", "backend": "127.0.0.1")"
      << remote_config_host << voice << R"(}, "pre_release": )" << endpoints
      << R"(}, "anycast": {"long_connection": [], "quic": [], "api": []})";
  if (!rc_public_key.empty()) {
    std::ofstream(settings, std::ios::app)
        << R"(, "remote_config": {"public_key": ")" << rc_public_key
        << R"(", "public_key_version": 1, "app_id": "standinapp"})";
  }
  if (!options.update_public_key.empty() || options.update_service) {
    std::ofstream(settings, std::ios::app)
        << R"(, "update": {"public_key": ")" << options.update_public_key
        << R"(", "web_service_origin": "https://)" << host << R"("})";
  }
  // The read-aloud quality reports go to the stand-in too, signed with the
  // secret it made in its folder before it listened.
  std::string secret = ReadFile(standin_dir_ + "/quality_report.secret");
  secret.erase(secret.find_last_not_of("\n") + 1);
  if (secret.size() != 8 ||
      secret.find_first_not_of("0123456789abcdef") != std::string::npos) {
    *error = "the stand-in made no quality report secret";
    return false;
  }
  std::ofstream(settings, std::ios::app)
      << R"(, "quality_report": {"origin": "https://)" << host
      << R"(", "app_secret": ")" << secret << R"("})";
  std::ofstream(settings, std::ios::app) << "}";
  setenv("TAVELIN_NET_SETTINGS", settings.c_str(), 1);
  setenv("SSL_CERT_FILE", (standin_dir_ + "/ca.pem").c_str(), 1);
  return true;
}

bool WindowRun::BuildPullsRemoteConfig() {
  return std::strlen(TAVELIN_REMOTE_CONFIG_APP_KEY) > 0 &&
         std::strlen(TAVELIN_REMOTE_CONFIG_SIGN_TEXT) > 0;
}

bool WindowRun::Start(const Options& options, std::string* error) {
  display_ = options.screen.empty()
                 ? webshell::testing::TestDisplay::Start(error)
                 : webshell::testing::TestDisplay::Start(error, options.screen);
  if (!display_)
    return false;
  accessibility_ = options.accessibility;
  // The toolkit's libraries keep caches for the life of the process, and
  // its accessibility bridge leaks as the tests read the tree; the leak
  // check of a sanitizer build would count them (lsan_shell.supp and
  // lsan_shell_a11y.supp say which and why). The bridge's are left out
  // where no bridge is loaded: they would hide ours made through the same
  // libraries.
  std::vector<std::string> suppressions = {
      std::string(TAVELIN_SOURCE_DIR) +
      "/tests/fixtures/sanitizer/lsan_shell.supp"};
  if (accessibility_) {
    suppressions.push_back(std::string(TAVELIN_SOURCE_DIR) +
                           "/tests/fixtures/sanitizer/lsan_shell_a11y.supp");
  }
  setenv(
      "LSAN_OPTIONS",
      webshell::testing::ShellLeakOptions(suppressions, root() + "/lsan.supp")
          .c_str(),
      1);
  // The toolkit's libraries are built without frame pointers: only the slow
  // unwinder sees past them to the library a suppression names (with the
  // fast one the bridge's blocks keep no frame beyond GLib's or libdbus'
  // allocator, as a block of ours made through them may). It walks every
  // frame it keeps at every allocation, a third or more of the shell's
  // time under test with the thirty it keeps by itself; the library a
  // suppression names lies within ten frames of the allocation (the
  // bridge's messages are read in by libatspi's main-loop glue nine frames
  // down), so twelve are asked for: the unwinder's own are dropped from
  // them, which leaves the allocator and the nine frames under it. Without
  // the bridge nothing needs it: the fast unwinder, which follows our
  // frame pointers, names our code in every block of ours, and the
  // toolkit's own caches are matched by their callers in our code or in
  // the libraries lsan_shell.supp names, as in the chat road's shells.
  // Only the shell (and what it starts) is given them: the programs the
  // harness and the tests run beside it read no tree.
  shell_asan_options_ = GivenAsanOptions();
  if (accessibility_)
    shell_asan_options_ += ":fast_unwind_on_malloc=0";
  if (shell_asan_options_.find("malloc_context_size=") == std::string::npos)
    shell_asan_options_ += ":malloc_context_size=12";
  const char* tsan = std::getenv("TSAN_OPTIONS");
  setenv("TSAN_OPTIONS",
         (std::string(tsan ? tsan : "") + " ignore_noninstrumented_modules=1")
             .c_str(),
         1);
  executable_ = options.executable;
  shell_environment_ = options.shell_environment;
  if (!options.artifacts.empty())
    artifacts_ = options.artifacts;
  if (!StartBuses(error) || !StartStandin(options, error) ||
      !PreparePackage(options, error)) {
    return false;
  }
  return StartShell(error);
}

bool WindowRun::PreparePackage(const Options& options, std::string* error) {
  if (options.package_source.empty())
    return true;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (!data_home) {
    *error = "no XDG_DATA_HOME";
    return false;
  }
  const fs::path package = fs::path(data_home) / "com.halvenor.tavelin" /
                           "Global" / "Packages" / "content.pkg";
  std::error_code copied;
  fs::create_directories(package, copied);
  fs::copy(options.package_source, package,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing,
           copied);
  if (copied) {
    *error = "cannot copy the content package: " + copied.message();
    return false;
  }
  if (options.prepare_package)
    options.prepare_package(package.string());
  return true;
}

bool WindowRun::StartShell(std::string* error) {
  if (shell_pid_ > 0) {
    *error = "tavelin already runs";
    return false;
  }
  // Each start's output is kept apart; Output() reads the newest.
  const std::string out = root() + "/tavelin.out";
  std::error_code ignored;
  if (fs::exists(out))
    fs::rename(out, root() + "/tavelin." + std::to_string(++starts_) + ".out",
               ignored);
  main_window_ = 0;
  for (const auto& [name, value] : shell_environment_)
    setenv(name.c_str(), value.c_str(), 1);
  setenv("ASAN_OPTIONS", shell_asan_options_.c_str(), 1);
  shell_pid_ = Spawn(
      {executable_.empty() ? std::string(TAVELIN_EXECUTABLE) : executable_},
      out);
  if (GivenAsanOptions().empty())
    unsetenv("ASAN_OPTIONS");
  else
    setenv("ASAN_OPTIONS", GivenAsanOptions().c_str(), 1);
  if (shell_pid_ < 0) {
    *error = "cannot start tavelin";
    return false;
  }
  return true;
}

int WindowRun::StopShell() {
  if (shell_adopted_)
    return EndAdopted(&shell_pid_, 60s, &shell_adopted_);
  return End(&shell_pid_, 60s);
}

int WindowRun::WaitForShellExit(std::chrono::milliseconds limit) {
  if (shell_pid_ <= 0 || shell_adopted_)
    return -1;
  int status = 0;
  pid_t done = 0;
  WaitUntil(
      [&] {
        done = waitpid(shell_pid_, &status, WNOHANG);
        return done != 0;
      },
      limit.count());
  if (done != shell_pid_)
    return -1;
  shell_pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void WindowRun::AdoptShell(pid_t pid) {
  shell_pid_ = pid;
  shell_adopted_ = true;
  main_window_ = 0;
}

std::vector<pid_t> WindowRun::RunProcesses() const {
  std::vector<pid_t> out;
  if (!display_)
    return out;
  // Whatever the run started, and what those started in turn (the web
  // processes, the bus daemons, the registry the accessibility bus
  // activates, whoever ends up their parent), carries the run's runtime
  // folder in its environment.
  const std::string mark = "XDG_RUNTIME_DIR=" + root() + "/runtime";
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() ||
        name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const pid_t pid = std::atoi(name.c_str());
    if (pid == getpid() || !ProcessRuns(pid))
      continue;
    const std::string environment = ReadFile(it->path() / "environ");
    for (size_t at = 0; at < environment.size();) {
      const size_t next = environment.find('\0', at);
      const size_t stop = next == std::string::npos ? environment.size() : next;
      if (environment.compare(at, stop - at, mark) == 0) {
        out.push_back(pid);
        break;
      }
      at = stop + 1;
    }
  }
  return out;
}

bool WindowRun::RestartStandin(std::string* error) {
  if (standin_argv_.empty() || port_ == 0) {
    *error = "no stand-in was started";
    return false;
  }
  // Its long connection would come up on another port than the settings
  // name.
  if (lc_control_port_ != 0) {
    *error = "a stand-in with its long connection is not restarted";
    return false;
  }
  End(&standin_pid_, 5s);
  fs::remove(standin_dir_ + "/port");
  std::vector<std::string> argv = standin_argv_;
  argv.insert(argv.end(), {"--port", std::to_string(port_)});
  standin_pid_ = Spawn(argv, standin_dir_ + "/standin.out");
  const bool listening = WaitUntil(
      [&] {
        return standin_pid_ <= 0 || !ProcessRuns(standin_pid_) ||
               !ReadFile(standin_dir_ + "/port").empty();
      },
      10000);
  if (!listening ||
      std::atoi(ReadFile(standin_dir_ + "/port").c_str()) != port_) {
    *error = "the stand-in did not listen again: " +
             ReadFile(standin_dir_ + "/standin.out");
    return false;
  }
  return true;
}

void WindowRun::EndAll() {
  StopShell();
  End(&standin_pid_, 5s);
  // The launcher ends its bus daemon, and the registry goes with that bus.
  if (a11y_bus_ != nullptr) {
    dbus_connection_close(a11y_bus_);
    dbus_connection_unref(a11y_bus_);
    a11y_bus_ = nullptr;
  }
  known_interfaces_.clear();
  End(&launcher_pid_, 5s);
  End(&session_bus_pid_, 5s);
  display_.reset();
}

}  // namespace chat_window
