// Tests only: listeners on 127.0.0.1 for the cases that must tell whether
// anything connected: one that never accepts, one that hands its
// connections to a callback, and over it a plain HTTP server standing for an
// origin that nothing should reach. It answers every request with 200
// "elsewhere", counts its connections and keeps every byte it was sent (a TLS
// client's handshake included), so that a case can tell whether anything (a
// connection, a header, a body) got there.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace base::net::test {

// A socket listening on a free port of 127.0.0.1 with `backlog`, its port in
// `*port` (0 when it could not listen).
inline int ListenOnLoopback(int backlog, int* port) {
  *port = 0;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd >= 0 &&
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      listen(fd, backlog) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    *port = ntohs(address.sin_port);
  return fd;
}

// A TCP listener on 127.0.0.1 that accepts nothing: a connection made to it
// waits in its backlog, where Reached() sees it. port() is 0 when it could
// not listen.
class IdleListener {
 public:
  IdleListener() { fd_ = ListenOnLoopback(4, &port_); }
  ~IdleListener() { close(fd_); }
  IdleListener(const IdleListener&) = delete;
  IdleListener& operator=(const IdleListener&) = delete;

  int port() const { return port_; }
  // Whether a connection was made to it.
  bool Reached() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) != 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP listener on 127.0.0.1 whose thread hands each connection it accepts
// to `serve`, one at a time, until the listener stops; `serve` owns the
// socket it is given. port() is 0 when it could not listen.
class LoopbackListener {
 public:
  explicit LoopbackListener(std::function<void(int client)> serve)
      : serve_(std::move(serve)) {
    fd_ = ListenOnLoopback(16, &port_);
    if (port_ == 0)
      return;
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
          continue;
        const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0)
          serve_(client);
      }
    });
  }
  ~LoopbackListener() {
    Stop();
    close(fd_);
  }
  // Ends the accepting thread (a `serve` under way sees stopping()); no
  // call of `serve` follows.
  void Stop() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }
  bool stopping() const { return stop_; }
  int port() const { return port_; }

 private:
  std::function<void(int client)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class RecordingServer {
 public:
  int port() const { return listener_.port(); }
  // An address of this server; an https one reaches it too (it never
  // answers the handshake, but counts the connection and its bytes).
  std::string Url(const std::string& path, bool https = false) const {
    return (https ? "https://127.0.0.1:" : "http://127.0.0.1:") +
           std::to_string(port()) + path;
  }
  int connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
  }
  // Every byte received, of all connections.
  std::string received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  // One request (head and a Content-Length body), one answer, then close.
  void Serve(int client) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++connections_;
    }
    std::string data;
    size_t want = std::string::npos;
    while (!listener_.stopping() && data.size() < want) {
      pollfd p{client, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0)
        continue;
      char buffer[4096];
      const ssize_t n = read(client, buffer, sizeof(buffer));
      if (n <= 0)
        break;
      data.append(buffer, static_cast<size_t>(n));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.append(buffer, static_cast<size_t>(n));
      }
      const size_t end = data.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        size_t body = 0;
        std::string lower = data.substr(0, end);
        for (char& c : lower)
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t field = lower.find("\r\ncontent-length:");
        if (field != std::string::npos)
          body = std::stoul(lower.substr(field + 17));
        want = end + 4 + body;
      }
    }
    static constexpr char kAnswer[] =
        "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
        "elsewhere";
    (void)!write(client, kAnswer, sizeof(kAnswer) - 1);
    close(client);
  }

  std::mutex mutex_;
  int connections_ = 0;
  std::string received_;
  // Last, so that its thread ends before what Serve uses goes.
  LoopbackListener listener_{[this](int client) { Serve(client); }};
};

}  // namespace base::net::test
