// Tests only: a plain HTTP server on 127.0.0.1 standing for an origin that
// nothing should reach. It answers every request with 200 "elsewhere",
// counts its connections and keeps every byte it was sent (a TLS client's
// handshake included), so that a case can tell whether anything (a
// connection, a header, a body) got there.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <thread>

namespace base::net::test {

class RecordingServer {
 public:
  RecordingServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
            0 ||
        listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
          continue;
        const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0)
          Serve(client);
      }
    });
  }
  ~RecordingServer() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // An address of this server; an https one reaches it too (it never
  // answers the handshake, but counts the connection and its bytes).
  std::string Url(const std::string& path, bool https = false) const {
    return (https ? "https://127.0.0.1:" : "http://127.0.0.1:") +
           std::to_string(port_) + path;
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
    while (!stop_ && data.size() < want) {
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

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  int connections_ = 0;
  std::string received_;
};

}  // namespace base::net::test
