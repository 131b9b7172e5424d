// A loopback HTTP/1.1 server whose answers never end: a status line, the
// header fields it was given, then zero bytes for as long as the client
// reads. Only for tests.
//
// A download that never stops would still end the test: each answer closes
// its connection after `cap` body bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace base::net::test {

class EndlessBodyServer {
 public:
  // `fields`: header lines, each ending in CR LF ("Content-Length: 5\r\n").
  explicit EndlessBodyServer(std::string fields = "",
                             uint64_t cap = 256ull << 20)
      : fields_(std::move(fields)), cap_(cap) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
            0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~EndlessBodyServer() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    if (fd_ >= 0)
      ::close(fd_);
  }
  EndlessBodyServer(const EndlessBodyServer&) = delete;
  EndlessBodyServer& operator=(const EndlessBodyServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Body bytes the sockets took, over all answers.
  uint64_t sent() const { return sent_; }
  int answers() const { return answers_; }

 private:
  // Waits for `events` on `fd`, giving up when the server stops.
  bool WaitFor(int fd, short events) {
    while (!stop_) {
      pollfd p{fd, events, 0};
      const int ready = ::poll(&p, 1, 20);
      if (ready > 0)
        return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 ||
               (p.revents & events) != 0;
      if (ready < 0)
        return false;
    }
    return false;
  }

  void Serve() {
    while (!stop_) {
      if (!WaitFor(fd_, POLLIN))
        continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0)
        continue;
      Answer(client);
      ::close(client);
    }
  }

  void Answer(int client) {
    std::string head;
    char in[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!WaitFor(client, POLLIN))
        return;
      const ssize_t got = ::recv(client, in, sizeof(in), 0);
      if (got <= 0)
        return;
      head.append(in, static_cast<size_t>(got));
    }
    ++answers_;
    const std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: "
        "application/octet-stream\r\nConnection: close\r\n" +
        fields_ + "\r\n";
    if (!SendAll(client, out.data(), out.size(), false))
      return;
    const std::vector<char> zeros(64 * 1024, '\0');
    uint64_t body = 0;
    while (body < cap_) {
      const size_t piece =
          static_cast<size_t>(std::min<uint64_t>(zeros.size(), cap_ - body));
      if (!SendAll(client, zeros.data(), piece, true))
        return;
      body += piece;
    }
  }

  bool SendAll(int client, const char* data, size_t size, bool is_body) {
    while (size > 0) {
      if (!WaitFor(client, POLLOUT))
        return false;
      const ssize_t put = ::send(client, data, size, MSG_NOSIGNAL);
      if (put <= 0)
        return false;
      if (is_body)
        sent_ += static_cast<uint64_t>(put);
      data += put;
      size -= static_cast<size_t>(put);
    }
    return true;
  }

  const std::string fields_;
  const uint64_t cap_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::atomic<int> answers_{0};
  std::thread thread_;
};

}  // namespace base::net::test
