// A Caddy peer seen on another loopback address, 127.0.0.2, at the same port:
// TCP passes through untouched, while UDP (QUIC) can be cut, either half of
// the path, or lose a share of its datagrams both ways. A test whose resolver
// answers 127.0.0.2 for the site so reaches it over a path that dies under
// its kept HTTP/3 connection while TCP stays up, as when a network drops UDP.
// TCP can be held instead: its connections are taken in but reach the peer
// only once the hold ends, so that a race of both is won by QUIC whatever
// the load, not by whichever handshake the scheduler lets finish first.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace test {

class PathRelay {
 public:
  static constexpr const char* kAddress = "127.0.0.2";

  // `port`: the peer's on 127.0.0.1, TCP and UDP alike.
  explicit PathRelay(int port) : port_(port) {
    udp_ = Bound(SOCK_DGRAM, kAddress, port);
    tcp_ = Bound(SOCK_STREAM, kAddress, port);
    if (udp_ < 0 || tcp_ < 0 || listen(tcp_, 16) != 0)
      return;
    ready_ = true;
    udp_thread_ = std::thread([this] { RunUdp(); });
    accept_thread_ = std::thread([this] { RunAccept(); });
  }

  ~PathRelay() {
    stop_ = true;
    if (udp_thread_.joinable())
      udp_thread_.join();
    if (accept_thread_.joinable())
      accept_thread_.join();
    {
      // Unblocks the pipes' reads; each pipe then ends.
      std::lock_guard<std::mutex> lock(pipes_mutex_);
      for (int fd : stream_fds_)
        shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& pipe : pipes_)
      pipe.join();
    for (int fd : stream_fds_)
      close(fd);
    for (auto& [client, back] : backs_)
      close(back);
    if (udp_ >= 0)
      close(udp_);
    if (tcp_ >= 0)
      close(tcp_);
  }

  PathRelay(const PathRelay&) = delete;
  PathRelay& operator=(const PathRelay&) = delete;

  bool ready() const { return ready_; }

  // Datagrams from the clients towards the peer are dropped.
  std::atomic<bool> drop_to_server{false};
  // Datagrams from the peer back to the clients are dropped.
  std::atomic<bool> drop_to_client{false};
  // A share of the datagrams of either way is dropped.
  std::atomic<int> loss_percent{0};
  // Datagrams that arrived from clients, dropped or not.
  std::atomic<uint64_t> datagrams_from_clients{0};
  // While set, TCP connections are taken in and left waiting: nothing of
  // theirs reaches the peer, so no handshake over TCP completes. Once it is
  // cleared each one is passed on, within one turn of the relay's loop.
  std::atomic<bool> hold_tcp{false};
  // TCP connections taken in, held or not.
  std::atomic<uint64_t> tcp_accepted{0};

 private:
  static sockaddr_in Address(const char* ip, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &address.sin_addr);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
  }

  static int Bound(int type, const char* ip, int port) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address = Address(ip, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  int Upstream(int type) const {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in peer = Address("127.0.0.1", port_);
    if (fd >= 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  bool Lost() {
    return static_cast<int>(random_() % 100) < loss_percent.load();
  }

  // Each client address gets a socket of its own towards the peer, so that
  // the peer tells the clients' connections apart as it would without us.
  void RunUdp() {
    std::vector<char> buffer(65536);
    while (!stop_) {
      std::vector<pollfd> fds{{udp_, POLLIN, 0}};
      std::vector<sockaddr_in> clients;
      for (const auto& [key, back] : backs_) {
        fds.push_back({back, POLLIN, 0});
        sockaddr_in client{};
        client.sin_family = AF_INET;
        client.sin_addr.s_addr = key.first;
        client.sin_port = key.second;
        clients.push_back(client);
      }
      if (poll(fds.data(), fds.size(), 50) <= 0)
        continue;
      // Each ready socket is drained, up to a batch, before the next poll:
      // one datagram a turn would make the relay the slowest hop of a bulk
      // transfer on a loaded machine.
      for (int batch = 0; batch < kBatch && (fds[0].revents & POLLIN);
           ++batch) {
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const ssize_t n =
            recvfrom(udp_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0)
          break;
        if (n > 0) {
          ++datagrams_from_clients;
          const std::pair<uint32_t, uint16_t> key{from.sin_addr.s_addr,
                                                  from.sin_port};
          auto back = backs_.find(key);
          if (back == backs_.end()) {
            const int fd = Upstream(SOCK_DGRAM);
            if (fd >= 0)
              back = backs_.emplace(key, fd).first;
          }
          if (back != backs_.end() && !drop_to_server && !Lost())
            send(back->second, buffer.data(), static_cast<size_t>(n), 0);
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN))
          continue;
        for (int batch = 0; batch < kBatch; ++batch) {
          const ssize_t n =
              recv(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
          if (n < 0)
            break;
          if (n > 0 && !drop_to_client && !Lost())
            sendto(udp_, buffer.data(), static_cast<size_t>(n), 0,
                   reinterpret_cast<const sockaddr*>(&clients[i - 1]),
                   sizeof(sockaddr_in));
        }
      }
    }
  }

  void RunAccept() {
    // Taken in while TCP was held; only this thread uses it.
    std::vector<int> held;
    while (!stop_) {
      if (!hold_tcp) {
        for (int client : held)
          PassOn(client);
        held.clear();
      }
      pollfd fd{tcp_, POLLIN, 0};
      if (poll(&fd, 1, 50) <= 0)
        continue;
      const int client = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0)
        continue;
      ++tcp_accepted;
      if (hold_tcp)
        held.push_back(client);
      else
        PassOn(client);
    }
    for (int client : held)
      close(client);
  }

  // Connects the client to the peer and copies both ways.
  void PassOn(int client) {
    const int server = Upstream(SOCK_STREAM);
    if (server < 0) {
      close(client);
      return;
    }
    std::lock_guard<std::mutex> lock(pipes_mutex_);
    stream_fds_.push_back(client);
    stream_fds_.push_back(server);
    pipes_.emplace_back([client, server] { Pipe(client, server); });
    pipes_.emplace_back([client, server] { Pipe(server, client); });
  }

  // Copies one direction until its end, then ends that direction onwards.
  static void Pipe(int from, int to) {
    std::vector<char> buffer(65536);
    for (;;) {
      const ssize_t n = recv(from, buffer.data(), buffer.size(), 0);
      if (n <= 0)
        break;
      for (ssize_t sent = 0; sent < n;) {
        const ssize_t m = send(to, buffer.data() + sent,
                               static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (m <= 0) {
          shutdown(from, SHUT_RD);
          return;
        }
        sent += m;
      }
    }
    shutdown(to, SHUT_WR);
  }

  static constexpr int kBatch = 64;

  const int port_;
  int udp_ = -1;
  int tcp_ = -1;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::minstd_rand random_{20240601};
  // Only the UDP thread uses it until the destructor.
  std::map<std::pair<uint32_t, uint16_t>, int> backs_;
  std::mutex pipes_mutex_;
  std::vector<int> stream_fds_;     // under pipes_mutex_ until the destructor
  std::vector<std::thread> pipes_;  // likewise
  std::thread udp_thread_;
  std::thread accept_thread_;
};

}  // namespace test
