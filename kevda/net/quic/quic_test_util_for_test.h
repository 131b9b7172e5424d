// Helpers of the QUIC connection tests: a looper to run connections on, a
// connection delegate that records what it is told, the quality events the
// connections report, and test certificates for the QUIC echo peer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/net/net_connection.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "quic_echo/quic_echo_peer.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda::net::test {

using Params = std::unordered_map<std::string, std::string>;

struct Reported {
  std::string code;
  Params params;
};

// Quality events handed to the event reporter while an instance lives.
class ReportJournal {
 public:
  ReportJournal() {
    std::lock_guard<std::mutex> lock(Mutex());
    Events().clear();
    MutableRuntimeHooks().report_event = &Record;
  }
  ~ReportJournal() {
    MutableRuntimeHooks().report_event = nullptr;
    std::lock_guard<std::mutex> lock(Mutex());
    Events().clear();
  }

  std::vector<Reported> Of(const std::string& code) const {
    std::lock_guard<std::mutex> lock(Mutex());
    std::vector<Reported> found;
    for (const auto& event : Events())
      if (event.code == code)
        found.push_back(event);
    return found;
  }

 private:
  static void Record(int32_t type, const std::string& code, Params&& params) {
    if (type != 1)
      return;
    std::lock_guard<std::mutex> lock(Mutex());
    Events().push_back({code, std::move(params)});
  }
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<Reported>& Events() {
    static std::vector<Reported> events;
    return events;
  }
};

// Records the events of one connection, as text, in order.
class RecordingConnectionDelegate : public base::net::NetConnection::Delegate {
 public:
  void OnConnected() override { Add("connected"); }
  void OnTlsHandshaked() override { Add("tls"); }
  void OnDataSent(size_t size) override { Add("sent " + std::to_string(size)); }
  void OnDataReceived(const char* data, int32_t len) override {
    std::lock_guard<std::mutex> lock(mutex_);
    data_.append(data, static_cast<size_t>(len));
    changed_.notify_all();
  }
  void OnDisconnected(int32_t code, int32_t detail) override {
    Add("disconnected " + std::to_string(code) + " " + std::to_string(detail));
  }
  void OnRequestFinish() override { Add("finish"); }

  // Waits up to 20 seconds for an event that starts with `prefix`.
  bool WaitFor(const std::string& prefix) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& event : events_)
        if (event.rfind(prefix, 0) == 0)
          return true;
      return false;
    });
  }
  bool WaitForData(size_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return data_.size() >= size; });
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::string data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }

 private:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::string data_;
};

// Runs `task` on `looper` and waits for it.
inline void RunOn(const std::shared_ptr<base::threading::Looper>& looper,
                  std::function<void()> task) {
  std::promise<void> done;
  looper->PostTask(FROM_HERE, [&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

// Lets the tasks queued on `looper` so far run.
inline void Drain(const std::shared_ptr<base::threading::Looper>& looper) {
  for (int i = 0; i < 3; ++i)
    RunOn(looper, [] {});
}

// A UDP socket on 127.0.0.1 that takes packets and never answers.
class SilentUdpSocket {
 public:
  SilentUdpSocket() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentUdpSocket() { close(fd_); }
  SilentUdpSocket(const SilentUdpSocket&) = delete;
  SilentUdpSocket& operator=(const SilentUdpSocket&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A UDP port on 127.0.0.1 where nothing listens.
inline int ClosedUdpPort() {
  SilentUdpSocket socket;
  return socket.port();
}

// Certificates for the echo peer: "good" for localhost, "other" for another
// name, both from CAs the base layer (and so the QUIC library) trusts.
class PeerCertificates {
 public:
  PeerCertificates() {
    ok_ = base::net::test::MakeTestCertificates(dir_.path(), "good",
                                                "localhost") &&
          base::net::test::MakeTestCertificates(dir_.path(), "other",
                                                "other.test") &&
          base::net::AddTrustedCaFile(dir_.path() + "/good_ca.pem") &&
          base::net::AddTrustedCaFile(dir_.path() + "/other_ca.pem");
  }
  bool ok() const { return ok_; }

  ::test::QuicEchoPeer::Options Options(::test::QuicEchoPeer::Behaviour b,
                                        const std::string& alpn,
                                        const std::string& cert = "good") {
    ::test::QuicEchoPeer::Options options;
    options.alpn = alpn;
    options.cert_file = dir_.path() + "/" + cert + "_cert.pem";
    options.key_file = dir_.path() + "/" + cert + "_key.pem";
    options.behaviour = b;
    return options;
  }

 private:
  util::file::TempDirForTest dir_;
  bool ok_ = false;
};

}  // namespace kevda::net::test
