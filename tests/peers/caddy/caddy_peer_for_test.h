// Caddy as the HTTP/3 server of the tests: started as a child process on
// 127.0.0.1 with its own CA ("tls internal"), serving HTTP/1.1, HTTP/2 and
// HTTP/3 on one port. Routes:
//   /file/<name>  files of www_dir()
//   /sse/...      proxied, flushed at once, to the event-stream peer
//   anything else proxied to the HTTP peer (tests/peers/http/http_peer.py)
// The test trusts root_ca() and reaches the site as "localhost": a site named
// by a bare IP address ends the handshake. caddyfile.py writes the same site
// for a Caddy that the cases of a test program share (shared_peers.py).
// ready() once a TLS handshake with the site has completed: Caddy takes
// connections as soon as its CA exists, but issues the site's own
// certificate beside the listener and ends every handshake until it has
// one, and a client under load would use up its attempts in that gap.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/net/loopback_for_test.h"

namespace test {

class CaddyPeer {
 public:
  // `dir`: an empty folder of the test's own. `http_port` and `sse_port`:
  // the backends (0 for none). `protocols`: Caddy's "protocols" line ("h1 h2"
  // for a site whose UDP port is closed).
  CaddyPeer(const std::string& dir,
            int http_port,
            int sse_port,
            const std::string& protocols = "h1 h2 h3")
      : dir_(dir) {
    std::filesystem::create_directories(dir_ + "/www");
    std::filesystem::create_directories(dir_ + "/home");
    // The port is one that was closed a moment ago: another process may
    // take it before Caddy binds it, and Caddy then exits at once. Started
    // again on another port, a few times.
    for (int attempt = 0; attempt < kStartAttempts && !ready_; ++attempt) {
      if (attempt > 0)
        std::fprintf(stderr, "caddy peer: port %d was taken, trying another\n",
                     port_);
      port_ = base::net::test::ClosedLoopbackPort();
      if (!Start(http_port, sse_port, protocols))
        break;
    }
  }

  // The Caddy that the cases of this test program share under `key` when
  // the environment names shared peers (TAVELIN_SHARED_PEERS, see
  // tests/peers/shared_peers.py), else one of this process as above. Not
  // ready() when the named peers cannot be read or that one does not
  // answer.
  static std::unique_ptr<CaddyPeer> SharedOrOwn(const std::string& key,
                                                const std::string& dir,
                                                int http_port,
                                                int sse_port) {
    const char* state = std::getenv("TAVELIN_SHARED_PEERS");
    if (!state || !*state)
      return std::make_unique<CaddyPeer>(dir, http_port, sse_port);
    std::ifstream in(state);
    const std::string prefix = "peer " + key + " ";
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) != 0)
        continue;
      const size_t space = line.find(' ', prefix.size());
      std::unique_ptr<CaddyPeer> shared(new CaddyPeer());
      shared->port_ = std::atoi(line.c_str() + prefix.size());
      if (space != std::string::npos)
        shared->dir_ = line.substr(space + 1);
      // Started by someone else, perhaps a moment ago: its certificate may
      // still be on the way.
      shared->ready_ =
          shared->port_ > 0 && !shared->dir_.empty() &&
          std::filesystem::exists(shared->root_ca()) &&
          base::net::test::LoopbackAccepts(shared->port_) &&
          shared->ServesTls(std::chrono::steady_clock::now() + kStartBound);
      if (!shared->ready_)
        std::fprintf(stderr, "shared peers: %s does not answer\n", key.c_str());
      return shared;
    }
    if (!in) {
      std::fprintf(stderr, "shared peers: cannot read %s\n", state);
      return std::unique_ptr<CaddyPeer>(new CaddyPeer());
    }
    return std::make_unique<CaddyPeer>(dir, http_port, sse_port);
  }

  ~CaddyPeer() {
    if (pid_ <= 0)
      return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  CaddyPeer(const CaddyPeer&) = delete;
  CaddyPeer& operator=(const CaddyPeer&) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string root_ca() const {
    return dir_ + "/storage/pki/authorities/local/root.crt";
  }
  std::string www_dir() const { return dir_ + "/www"; }
  // Serves `content` as /file/<name>. Written beside it and renamed over
  // it: a case that shares the server meanwhile reads the whole file, never
  // one being written.
  bool PutFile(const std::string& name, const std::string& content) const {
    const std::string path = www_dir() + "/" + name;
    const std::string part = path + ".part" + std::to_string(getpid());
    {
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      out << content;
      if (!out.flush())
        return false;
    }
    return std::rename(part.c_str(), path.c_str()) == 0;
  }
  std::string Url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
  }

 private:
  // Generous: on two cores with every slot of the test run busy, Caddy's
  // start (its CA, its certificates, a checked handshake) once took longer
  // than 30 s. The bound only ends a start that will never come.
  static constexpr std::chrono::seconds kStartBound{90};
  static constexpr int kStartAttempts = 3;

  // One that someone else runs and stops.
  CaddyPeer() = default;

  // Writes the site for port_ and runs Caddy on it until it serves TLS
  // (ready_). True when Caddy exited before it did (the port was taken),
  // so that another port is worth a try.
  bool Start(int http_port, int sse_port, const std::string& protocols) {
    {
      std::ofstream out(dir_ + "/Caddyfile");
      out << "{\n"
          << "\tadmin off\n"
          << "\tlocal_certs\n"
          << "\tskip_install_trust\n"
          << "\tauto_https disable_redirects\n"
          << "\tstorage file_system " << dir_ << "/storage\n"
          << "\tservers {\n\t\tprotocols " << protocols << "\n\t}\n"
          << "}\n"
          << "https://localhost:" << port_ << " {\n"
          << "\tbind 127.0.0.1\n"
          << "\ttls internal\n"
          << "\thandle_path /file/* {\n"
          << "\t\troot * " << dir_ << "/www\n"
          << "\t\tfile_server\n"
          << "\t}\n";
      if (sse_port) {
        out << "\thandle /sse/* {\n"
            << "\t\treverse_proxy 127.0.0.1:" << sse_port << " {\n"
            << "\t\t\tflush_interval -1\n"
            << "\t\t}\n"
            << "\t}\n";
      }
      if (http_port) {
        out << "\thandle {\n"
            << "\t\treverse_proxy 127.0.0.1:" << http_port << "\n"
            << "\t}\n";
      }
      out << "}\n";
    }
    // Everything the child needs is made before the fork: a child of a
    // process with other threads may not allocate (a lock held at the fork
    // stays held in it, and it would hang before it runs caddy).
    const std::string log_path = dir_ + "/caddy.log";
    const std::string config = dir_ + "/Caddyfile";
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
      const std::string_view line(*entry);
      if (!line.starts_with("HOME=") && !line.starts_with("XDG_CONFIG_HOME=") &&
          !line.starts_with("XDG_DATA_HOME=")) {
        env.emplace_back(line);
      }
    }
    for (const char* name : {"HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME="})
      env.push_back(name + dir_ + "/home");
    std::vector<char*> envp;
    for (std::string& entry : env)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
    const char* const argv[] = {"caddy",        "run",       "--config",
                                config.c_str(), "--adapter", "caddyfile",
                                nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int log =
          open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
      execve("/usr/bin/caddy", const_cast<char* const*>(argv), envp.data());
      _exit(127);
    }
    // Up once its CA exists, the port takes TCP connections and, when it
    // serves HTTP/3, its UDP socket is bound (Caddy opens that one after the
    // TCP one; a bound socket queues a first QUIC packet until Caddy reads
    // it), and then a handshake completes. Caddy is another process:
    // polled, 50 ms apart.
    const bool h3 = protocols.find("h3") != std::string::npos;
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Exited())
        return true;
      if (std::filesystem::exists(root_ca()) &&
          base::net::test::LoopbackAccepts(port_) &&
          (!h3 || base::net::test::LoopbackUdpBound(port_))) {
        // A port someone else holds accepts too, but never with this CA's
        // certificate, and Caddy itself exits.
        while (!Handshakes(deadline)) {
          if (Exited())
            return true;
          if (std::chrono::steady_clock::now() >= deadline)
            return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ready_ = true;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Whether the Caddy started last has exited; reaped if so.
  bool Exited() {
    if (pid_ <= 0 || waitpid(pid_, nullptr, WNOHANG) != pid_)
      return false;
    pid_ = -1;
    return true;
  }

  // Whether a handshake with the site completes before `deadline`, tried
  // again 50 ms after each one that fails.
  bool ServesTls(std::chrono::steady_clock::time_point deadline) const {
    while (!Handshakes(deadline)) {
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // One TLS handshake with the site over TCP as a client does it: the
  // system's TLS client run as a child, which checks the certificate
  // against root_ca() and the name "localhost" and exits with 0 only when
  // the handshake completed. Ended at `deadline` if it is still running.
  bool Handshakes(std::chrono::steady_clock::time_point deadline) const {
    const std::string address = "127.0.0.1:" + std::to_string(port_);
    const std::string ca = root_ca();
    const char* const argv[] = {"openssl",
                                "s_client",
                                "-connect",
                                address.c_str(),
                                "-servername",
                                "localhost",
                                "-verify_hostname",
                                "localhost",
                                "-CAfile",
                                ca.c_str(),
                                "-verify_return_error",
                                "-brief",
                                nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                     O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null",
                                     O_WRONLY, 0);
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr,
                                     const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      std::fprintf(stderr, "caddy peer: cannot run openssl: %s\n",
                   std::strerror(spawned));
      return false;
    }
    int status = 0;
    for (;;) {
      const pid_t ended = waitpid(child, &status, WNOHANG);
      if (ended == child)
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (ended < 0 && errno != EINTR)
        return false;
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
};

}  // namespace test
