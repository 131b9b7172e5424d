// A peer script of tests/peers run as a child process on 127.0.0.1, for the
// http and updater plugin tests only. Started through g_spawn with an
// argument vector; port() is 0 when it did not print "PORT <n>" within 10
// seconds.
#pragma once

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace webshell::plugins::test {

// Spawns a peer script and reads its stdout until the first full line gives the port; the
// destructor ends the child. A test checks port() before it uses Url(), since a failed start
// leaves port 0 and does not throw.
class PeerProcess {
 public:
  PeerProcess(const std::string& script, const std::vector<std::string>& args) {
    // argv points into these strings, so the vector must not change once the pointers are taken.
    std::vector<std::string> all = {
        TAVELIN_PYTHON, std::string(TAVELIN_SOURCE_DIR) + "/" + script};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : all)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    gint out = -1;
    GError* error = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD, GLib would reap the child itself and the destructor's
    // waitpid could not.
    if (!g_spawn_async_with_pipes(
            nullptr, argv.data(), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD |
                                     G_SPAWN_STDERR_TO_DEV_NULL),
            nullptr, nullptr, &pid_, nullptr, &out, nullptr, &error)) {
      g_clear_error(&error);
      pid_ = 0;
      return;
    }
    std::string line;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      // Waits in slices of 100 ms so that the deadline is looked at again while the child is
      // silent.
      pollfd fd{out, POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0)
        continue;
      char buffer[64];
      const ssize_t n = read(out, buffer, sizeof(buffer));
      if (n <= 0)
        break;
      line.append(buffer, static_cast<size_t>(n));
    }
    close(out);
    // For "PORT 8123\n" the rest is "8123\n", and stoi stops at the line break.
    if (line.rfind("PORT ", 0) == 0)
      port_ = std::stoi(line.substr(5));
  }
  ~PeerProcess() {
    if (pid_ <= 0)
      return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    g_spawn_close_pid(pid_);
  }
  // A copy would signal and reap the same pid twice.
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  GPid pid_ = 0;
  int port_ = 0;
};

}  // namespace webshell::plugins::test
