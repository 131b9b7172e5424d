#include "tests/peers/dbus/private_bus_for_test.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "base/threading/future.h"
#include "base/threading/looper_test_util.h"

// The bus, process and sound-server client libraries are not built for the
// race detector and hand data between their threads with primitives it cannot
// see; reports come from our own code only.
extern "C" const char* __tsan_default_options() {
  return "ignore_noninstrumented_modules=1";
}

namespace tavelin::test {

namespace {

// The leak check at exit reads every live thread's stack and thread storage
// for pointers, finding each thread by its kernel id. A thread that was given
// the kernel id of one of the program's ended threads (ids come round quickly
// on a busy machine) is taken for the ended one and not read at all; what
// only it points to, as GLib's per-thread caches, then counts as leaked.
// The threads that live until exit are therefore started here, before any
// thread of the program has ended: GLib's worker thread, which watches child
// processes, GDBus's shared thread, which GLib never ends, and the futures'
// time-out thread, which the base library keeps for the process's life.
bool StartLongLivedThreads() {
  // A child watch starts GLib's worker thread.
  if (GSubprocess* child =
          g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, nullptr, "true", nullptr)) {
    g_subprocess_wait(child, nullptr, nullptr);
    g_object_unref(child);
  }
  // Any connection starts GDBus's thread, a bus or not: one end of a socket
  // pair, with no authentication and nothing sent.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
    if (GSocket* socket = g_socket_new_from_fd(fds[0], nullptr)) {
      GSocketConnection* stream =
          g_socket_connection_factory_create_connection(socket);
      GDBusConnection* connection = g_dbus_connection_new_sync(
          G_IO_STREAM(stream), nullptr, G_DBUS_CONNECTION_FLAGS_NONE, nullptr,
          nullptr, nullptr);
      if (connection != nullptr) {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
      }
      g_object_unref(stream);
      g_object_unref(socket);  // closes fds[0]
    } else {
      ::close(fds[0]);
    }
    ::close(fds[1]);
  }
  base::future::internal::CancelTimeout(
      base::future::internal::ScheduleTimeout(60000, [] {}));
  return true;
}

[[maybe_unused]] const bool g_long_lived_threads_started =
    StartLongLivedThreads();

GSubprocessLauncher* MakeLauncher(const std::map<std::string, std::string>& env,
                                  GSubprocessFlags flags) {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(flags);
  // A child must never reach the user's buses or display.
  g_subprocess_launcher_setenv(launcher, "DBUS_SESSION_BUS_ADDRESS",
                               "unix:path=/nonexistent/tavelin-test-bus", TRUE);
  g_subprocess_launcher_setenv(launcher, "DBUS_SYSTEM_BUS_ADDRESS",
                               "unix:path=/nonexistent/tavelin-test-bus", TRUE);
  g_subprocess_launcher_unsetenv(launcher, "DISPLAY");
  g_subprocess_launcher_unsetenv(launcher, "WAYLAND_DISPLAY");
  for (const auto& [key, value] : env) {
    g_subprocess_launcher_setenv(launcher, key.c_str(), value.c_str(), TRUE);
  }
  // A test that dies (a time-out, a crash) takes its children with it.
  g_subprocess_launcher_set_child_setup(
      launcher, [](gpointer) { ::prctl(PR_SET_PDEATHSIG, SIGTERM); }, nullptr,
      nullptr);
  return launcher;
}

std::vector<const char*> Argv(const std::vector<std::string>& argv) {
  std::vector<const char*> out;
  for (const auto& a : argv)
    out.push_back(a.c_str());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcessForTest::ChildProcessForTest(
    const std::vector<std::string>& argv,
    const std::map<std::string, std::string>& env,
    bool capture_stdout) {
  GSubprocessLauncher* launcher =
      MakeLauncher(env, capture_stdout ? G_SUBPROCESS_FLAGS_STDOUT_PIPE
                                       : G_SUBPROCESS_FLAGS_STDOUT_SILENCE);
  auto args = Argv(argv);
  GError* error = nullptr;
  process_ = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
  g_object_unref(launcher);
  if (process_ == nullptr) {
    g_error_free(error);
    return;
  }
  if (capture_stdout) {
    out_ = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
  }
}

ChildProcessForTest::~ChildProcessForTest() {
  if (out_ != nullptr)
    g_object_unref(out_);
  if (process_ == nullptr)
    return;
  g_subprocess_send_signal(process_, SIGTERM);
  g_subprocess_wait(process_, nullptr, nullptr);
  g_object_unref(process_);
}

std::string ChildProcessForTest::ReadLine() {
  if (out_ == nullptr)
    return {};
  gsize length = 0;
  char* line = g_data_input_stream_read_line(out_, &length, nullptr, nullptr);
  if (line == nullptr)
    return {};
  std::string text(line, length);
  g_free(line);
  return text;
}

bool RunCommandForTest(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env,
                       std::string* output) {
  GSubprocessLauncher* launcher = MakeLauncher(
      env, static_cast<GSubprocessFlags>(
               (output != nullptr ? G_SUBPROCESS_FLAGS_STDOUT_PIPE
                                  : G_SUBPROCESS_FLAGS_STDOUT_SILENCE) |
               G_SUBPROCESS_FLAGS_STDERR_SILENCE));
  auto args = Argv(argv);
  GSubprocess* process =
      g_subprocess_launcher_spawnv(launcher, args.data(), nullptr);
  g_object_unref(launcher);
  if (process == nullptr)
    return false;
  if (output != nullptr) {
    // Read here, not through GLib's communicate, which copies the pipe on a
    // thread of GLib's pool started at first use: a thread started this late
    // may get the kernel id of an ended thread, and the exit's leak check
    // then reads neither it nor GLib's per-thread blocks it holds.
    output->clear();
    GInputStream* out = g_subprocess_get_stdout_pipe(process);
    char buffer[4096];
    gssize got = 0;
    while ((got = g_input_stream_read(out, buffer, sizeof(buffer), nullptr,
                                      nullptr)) > 0) {
      output->append(buffer, static_cast<size_t>(got));
    }
  }
  bool ok = g_subprocess_wait_check(process, nullptr, nullptr);
  g_object_unref(process);
  return ok;
}

PrivateBusForTest::PrivateBusForTest() {
  if (dir_.path().empty())
    return;
  const std::string config = dir_.Path("bus.conf");
  {
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
           "Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/"
           "busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:dir="
        << dir_.path()
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
  }
  daemon_ =
      new ChildProcessForTest({"dbus-daemon", "--nofork", "--print-address=1",
                               "--config-file=" + config},
                              {}, true);
  if (!daemon_->started())
    return;
  std::string address = daemon_->ReadLine();
  if (address.empty())
    return;
  GError* error = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(
          G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection_ == nullptr) {
    g_error_free(error);
    return;
  }
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
  address_ = address;
}

PrivateBusForTest::~PrivateBusForTest() {
  for (auto* mock : mocks_)
    delete mock;
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  delete daemon_;
}

bool PrivateBusForTest::StartMock(const std::string& template_arg,
                                  const std::string& bus_name,
                                  const std::string& parameters) {
  if (!ok())
    return false;
  std::vector<std::string> argv = {DBUSMOCK_PYTHON, "-m",         "dbusmock",
                                   "--system",      "--template", template_arg};
  if (!parameters.empty()) {
    argv.push_back("--parameters");
    argv.push_back(parameters);
  }
  auto* mock =
      new ChildProcessForTest(argv, {{"DBUS_SYSTEM_BUS_ADDRESS", address_},
                                     {"DBUS_SESSION_BUS_ADDRESS", address_}});
  mocks_.push_back(mock);
  if (!mock->started())
    return false;
  return base::threading::test::WaitUntil(
      [&] {
        GVariant* reply = Call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner",
                               g_variant_new("(s)", bus_name.c_str()));
        if (reply == nullptr)
          return false;
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned == TRUE;
      },
      30000);
}

GVariant* PrivateBusForTest::Call(const std::string& destination,
                                  const std::string& path,
                                  const std::string& interface,
                                  const std::string& method,
                                  GVariant* params,
                                  std::string* error) {
  if (connection_ == nullptr) {
    if (params != nullptr)
      g_variant_unref(g_variant_ref_sink(params));
    if (error != nullptr)
      *error = "no bus";
    return nullptr;
  }
  GError* e = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, destination.c_str(), path.c_str(), interface.c_str(),
      method.c_str(), params, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      &e);
  if (reply == nullptr) {
    if (error != nullptr)
      *error = e->message;
    g_error_free(e);
  }
  return reply;
}

}  // namespace tavelin::test
