// Helpers of the connection strategy's tests: a network the test sets by
// hand, and a Caddy site on 127.0.0.1 whose protocols and Alt-Svc header the
// test chooses (the HTTP/3 tests' own fixture serves h1, h2 and h3 always).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/net/loopback_for_test.h"
#include "kevda/net/http_connection_strategy_impl.h"

namespace kevda::net::test {

class FakeNetworkView : public StrategyNetworkView {
 public:
  util::networkinfo::NetworkType GetActiveNetworkType() override {
    return type_.load();
  }
  bool IsActiveNetworkConnected() override { return connected_.load(); }
  std::string GetCurrentWifiSsid() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return ssid_;
  }
  void AddNetworkListener(
      util::networkinfo::INetworkListener* listener) override {
    listener_ = listener;
  }
  void RemoveNetworkListener(
      util::networkinfo::INetworkListener* listener) override {
    if (listener_ == listener)
      listener_ = nullptr;
  }

  void Set(util::networkinfo::NetworkType type,
           bool connected,
           const std::string& ssid = "") {
    type_ = type;
    connected_ = connected;
    std::lock_guard<std::mutex> lock(mutex_);
    ssid_ = ssid;
  }
  // Changes the network and tells the listener, as the system's notice does.
  void Change(util::networkinfo::NetworkType type,
              bool connected,
              const std::string& ssid = "") {
    Set(type, connected, ssid);
    Info info(type, connected);
    if (auto* listener = listener_.load())
      listener->OnConnectivityChanged(&info);
  }

 private:
  class Info : public util::networkinfo::INetworkInfo {
   public:
    Info(util::networkinfo::NetworkType type, bool connected)
        : type_(type), connected_(connected) {}
    util::networkinfo::NetworkType GetNetworkType() const override {
      return type_;
    }
    bool IsConnected() const override { return connected_; }
    bool IsAvailable() const override { return connected_; }
    bool HasDetail() const override { return false; }
    int32_t GetInterfaceIndex() const override { return 0; }
    int32_t GetIPStack() const override { return 1; }

   private:
    util::networkinfo::NetworkType type_;
    bool connected_;
  };

  std::atomic<util::networkinfo::NetworkType> type_{
      util::networkinfo::kNetworkTypeEthernet};
  std::atomic<bool> connected_{true};
  std::atomic<util::networkinfo::INetworkListener*> listener_{nullptr};
  std::mutex mutex_;
  std::string ssid_;
};

// A Caddy site "https://<host>:<port>" on 127.0.0.1 with its own CA,
// answering every path with 200 and "ok".
class CaddySite {
 public:
  struct Options {
    // Caddy's "protocols" line.
    std::string protocols = "h1 h2 h3";
    // A header every answer carries; empty for none.
    std::string alt_svc;
    // The port to serve on; 0 for a free one.
    int port = 0;
    // The site's name; a client that resolves it to 127.0.0.1 reaches it.
    std::string host = "localhost";
  };

  CaddySite(const std::string& dir, const Options& options)
      : dir_(dir), host_(options.host) {
    std::filesystem::create_directories(dir_ + "/home");
    // A port of the site's own choosing may be taken before Caddy binds it:
    // a free TCP port may be a UDP one in use (a client's QUIC socket of
    // another test), and either may go to someone else in between. Caddy
    // then ends at once, and another port is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = options.port ? options.port : FreeLoopbackPort();
      if (Start(options) || options.port || pid_ > 0)
        break;
    }
  }
  ~CaddySite() {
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
  CaddySite(const CaddySite&) = delete;
  CaddySite& operator=(const CaddySite&) = delete;

  bool ready() const { return ready_; }
  // Caddy ended before it served (a port it could not bind, taken by
  // someone else): a site on another port may come up.
  bool ended() const { return !ready_ && pid_ <= 0; }
  // Why the site is not ready, for a failure's message; empty when it is.
  const std::string& why() const { return why_; }
  int port() const { return port_; }
  std::string root_ca() const {
    return dir_ + "/storage/pki/authorities/local/root.crt";
  }
  std::string Url(const std::string& path) const {
    return "https://" + host_ + ":" + std::to_string(port_) + path;
  }

  // A port on 127.0.0.1 free for TCP and for UDP just now.
  static int FreeLoopbackPort() {
    int port = base::net::test::ClosedLoopbackPort();
    for (int i = 0; i < 20 && base::net::test::LoopbackUdpBound(port); ++i)
      port = base::net::test::ClosedLoopbackPort();
    return port;
  }

 private:
  // Caddy serves some 20 ms of processor time after its start, its
  // certificates made: the bound leaves room for a machine busy many times
  // over, and a site not serving by then is a fault worth naming.
  static constexpr std::chrono::seconds kServeWithin{30};

  // The end of Caddy's log: where it says why it ended or what it waits
  // for.
  std::string LogTail() const {
    std::ifstream in(dir_ + "/caddy.log");
    std::string text((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
    constexpr size_t kTail = 2000;
    return text.size() > kTail ? text.substr(text.size() - kTail) : text;
  }

  // Runs Caddy on port_ and waits until it serves; false when it ended
  // before that (a port it could not bind: pid_ is cleared then) or was not
  // ready in time.
  bool Start(const Options& options) {
    {
      std::ofstream out(dir_ + "/Caddyfile");
      out << "{\n\tadmin off\n\tlocal_certs\n\tskip_install_trust\n"
          << "\tauto_https disable_redirects\n"
          << "\tstorage file_system " << dir_ << "/storage\n"
          << "\tservers {\n\t\tprotocols " << options.protocols << "\n\t}\n"
          << "}\n"
          << "https://" << host_ << ":" << port_ << " {\n"
          << "\tbind 127.0.0.1\n\ttls internal\n";
      if (!options.alt_svc.empty())
        out << "\theader Alt-Svc `" << options.alt_svc << "`\n";
      out << "\trespond \"ok\" 200\n}\n";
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
    // Caddy opens its HTTP/3 socket after the TCP one: until it is bound a
    // first QUIC packet meets a closed port, and the client under test would
    // count a QUIC loss the case did not mean. A bound socket queues the
    // packet until Caddy reads it. It also serves before its internal CA
    // has issued the site's certificate, and a handshake in between fails:
    // the site's certificate is waited for too.
    const std::string site_cert =
        dir_ + "/storage/certificates/local/" + host_ + "/" + host_ + ".crt";
    const bool h3 = options.protocols.find("h3") != std::string::npos;
    const auto deadline = std::chrono::steady_clock::now() + kServeWithin;
    bool has_ca = false, has_cert = false, accepts = false, udp = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        why_ = "Caddy on port " + std::to_string(port_) + " ended (" +
               (WIFEXITED(status)
                    ? "exit code " + std::to_string(WEXITSTATUS(status))
                    : "signal " + std::to_string(WTERMSIG(status))) +
               "):\n" + LogTail();
        return false;
      }
      has_ca = std::filesystem::exists(root_ca());
      has_cert = std::filesystem::exists(site_cert);
      accepts = base::net::test::LoopbackAccepts(port_);
      udp = !h3 || base::net::test::LoopbackUdpBound(port_);
      if (has_ca && has_cert && accepts && udp) {
        ready_ = true;
        why_.clear();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ready_) {
      why_ = "Caddy on port " + std::to_string(port_) + " not serving in " +
             std::to_string(kServeWithin.count()) + " s (root CA " +
             (has_ca ? "yes" : "no") + ", certificate " +
             (has_cert ? "yes" : "no") + ", TCP " + (accepts ? "yes" : "no") +
             ", UDP " + (udp ? "yes" : "no") + "):\n" + LogTail();
    }
    return ready_;
  }

  std::string dir_;
  std::string host_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
  std::string why_;
};

// A UDP socket on 127.0.0.1:`port` that takes packets and never answers.
class SilentUdpPort {
 public:
  explicit SilentUdpPort(int port) : port_(port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ =
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~SilentUdpPort() { close(fd_); }
  SilentUdpPort(const SilentUdpPort&) = delete;
  SilentUdpPort& operator=(const SilentUdpPort&) = delete;
  bool bound() const { return bound_; }
  int port() const { return port_; }

 private:
  const int port_;
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace kevda::net::test
